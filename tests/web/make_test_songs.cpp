// Writes the song images that the WebAssembly renders are compared on, beside the
// embedded song and the speech demo:
//   small.song  two patches, one channel, a speech text: the tool tests' song
//   busy.song   every channel with its own patch drawn from a fixed sequence of
//               parameter bytes (every unit in some mode), modulation entries,
//               pitch bends, controllers, three tempos, reverb, delay, compressor
//               and speech on channel 16
// Usage: tarn_test_songs FOLDER
#include <cstdio>
#include <string>
#include <vector>

#include "support/small_song.h"
#include "support/song_builder.h"

namespace {

struct Draw {
    uint32_t state = 12345;
    uint8_t byte(int low, int high) {
        state = state * 1664525u + 1013904223u;
        return uint8_t(low + (state >> 8) % uint32_t(high - low + 1));
    }
};

SongModel busy_song() {
    SongModel s;
    Draw d;
    s.tempos = {{0, 461538}, {512, 400000}, {1024, 520000}};
    s.globals = global_params_neutral();
    s.globals[3] = 50;   // reverb input
    s.globals[4] = 80;   // delay wet
    s.globals[13] = 2;   // master compressor on
    for (int c = 0; c < 16; ++c) {
        PatchModel p = patch_basic();
        for (int i = 2; i < 32; ++i) p.params[i] = d.byte(0, 127);
        for (int i = 44; i < 58; ++i) p.params[i] = d.byte(0, 127);
        p.params[patch_env1 + 2] = d.byte(60, 127);  // sustain: keep the voice heard
        p.params[patch_env1 + 5] = 127;
        for (int i = 1; i < 29; ++i) channel_params(p)[i] = d.byte(0, 127);
        channel_params(p)[chan_volume] = d.byte(60, 110);
        p.polyphony = d.byte(1, 6);
        for (int m = 0; m < 3; ++m) p.mods.push_back({d.byte(0, 12), d.byte(0, 127), d.byte(0, 60)});
        s.patches.push_back(p);

        ChannelModel& ch = s.channels[c];
        ch.programs = {{0, uint8_t(c)}};
        for (uint32_t t = 0; t < 1536; t += 64 + 16 * uint32_t(c % 4)) {
            const uint8_t key = d.byte(36, 84);
            ch.notes.push_back({t, key, d.byte(40, 127)});
            ch.notes.push_back({t + d.byte(8, 60), key, 0});
        }
        for (uint32_t t = 0; t < 1536; t += 96) ch.bends.push_back({t, d.byte(0, 127), d.byte(0, 127)});
        for (int k = 0; k < 7; ++k)
            for (uint32_t t = 32 * uint32_t(k); t < 1536; t += 256) ch.controllers[k].push_back({t, d.byte(0, 127)});
    }
    s.speech_texts = {"hEH_lOW", "wER_ld", "tUW", "THrIY"};
    return s;
}

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tarn_test_songs FOLDER\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    if (!write(dir + "/small.song", song_build(small_song())) || !write(dir + "/busy.song", song_build(busy_song()))) {
        std::perror("tarn_test_songs");
        return 1;
    }
    return 0;
}
