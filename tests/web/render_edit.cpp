// Renders a song image from its start as `tarn render --format f32 --seed N
// --frames F` does, with bytes of the image changed at given frames as the page
// changes them while it plays: a patch byte written between two renders is heard
// from the next engine frame, a global byte is set again at once. The browser
// tests compare the page's edits while playing with this.
// Usage: tarn_render_edit SONG OUT SEED FRAMES [FRAME:OFFSET:VALUE ...]
// OUT gets the samples as raw float32, left and right interleaved.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "authoring/song_model.h"
#include "format/song_check.h"
#include "player/song_player.h"
#include "synth/units/lfo.h"

namespace {

constexpr int32_t rate = 44100;

struct Edit {
    uint64_t frame;
    uint32_t offset, value;
};

bool read_file(const char* path, std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fputs("usage: tarn_render_edit SONG OUT SEED FRAMES [FRAME:OFFSET:VALUE ...]\n", stderr);
        return 2;
    }
    std::vector<uint8_t> image;
    if (!read_file(argv[1], image) || song_check(image.data(), image.size())) {
        std::fprintf(stderr, "tarn_render_edit: %s: not a song image\n", argv[1]);
        return 2;
    }
    std::vector<Edit> edits;
    for (int i = 5; i < argc; ++i) {
        unsigned long long frame;
        unsigned offset, value;
        if (std::sscanf(argv[i], "%llu:%u:%u", &frame, &offset, &value) != 3 || offset >= image.size() || value > 255) {
            std::fprintf(stderr, "tarn_render_edit: %s: not FRAME:OFFSET:VALUE\n", argv[i]);
            return 2;
        }
        edits.push_back({frame, offset, value});
    }
    lfo_fix_seed(true, uint32_t(std::strtoul(argv[3], nullptr, 10)));
    auto* p = new SongPlayer;
    player_init(*p, rate);
    if (!player_open(*p, image.data(), rate)) return 2;
    player_play(*p, 0);
    const uint64_t frames = std::strtoull(argv[4], nullptr, 10);
    const auto globals = size_t(p->view.global_params - image.data());
    std::vector<float> out(2 * frames);
    uint64_t done = 0;
    for (size_t e = 0; e <= edits.size(); ++e) {
        const uint64_t until = e < edits.size() && edits[e].frame < frames ? edits[e].frame : frames;
        while (done < until) {
            const auto n = uint32_t(until - done < 4096 ? until - done : 4096);
            player_render(*p, out.data() + 2 * done, n, 0);
            done += n;
        }
        if (e == edits.size() || until == frames) break;
        image[edits[e].offset] = uint8_t(edits[e].value);
        if (edits[e].offset >= globals && edits[e].offset < globals + engine_global_count)
            synth_set_globals(p->synth, p->view.global_params);
    }
    std::FILE* f = std::fopen(argv[2], "wb");
    const bool ok = f && std::fwrite(out.data(), sizeof(float), out.size(), f) == out.size();
    if (!f || std::fclose(f) != 0 || !ok) {
        std::perror("tarn_render_edit");
        return 1;
    }
    delete p;
    return 0;
}
