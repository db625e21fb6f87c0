// Song images from outside the program: the bounded check must refuse an image or
// the player must play it without reading outside it, without undefined behaviour
// and with finite samples only. Each accepted image is played from its start for
// render_frames frames in blocks of the output thread's size.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "format/song_check.h"
#include "player/song_player.h"
#include "synth/units/lfo.h"

namespace {

constexpr int32_t sample_rate = 44100;
constexpr uint32_t render_frames = 4096;  // 32 engine frames: notes start, effects fill
constexpr uint32_t block_frames = 944;    // about one pass of the output thread

SongPlayer* g_player = nullptr;
float g_buffer[2 * block_frames];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The LFOs' sample-and-hold seed comes from the cycle counter; a fixed one makes
    // every run of an input render the same samples.
    lfo_fix_seed(true, 1);
    g_player = static_cast<SongPlayer*>(::operator new(sizeof(SongPlayer)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // libFuzzer hands over a buffer of exactly size bytes, so a read past the image
    // is a heap overflow the address sanitizer reports.
    if (song_check(data, size)) return 0;

    // A fresh player for every input: nothing carries over from the one before.
    SongPlayer& p = *new (g_player) SongPlayer();
    player_init(p, 1000);
    if (!player_open(p, data, sample_rate)) {
        std::fprintf(stderr, "the reader refused an image the bounded check accepted\n");
        std::abort();
    }
    player_play(p, 0);
    for (uint32_t done = 0; done < render_frames; done += block_frames) {
        const uint32_t n = render_frames - done < block_frames ? render_frames - done : block_frames;
        player_render(p, g_buffer, n, 0);
        for (uint32_t i = 0; i < 2 * n; ++i) {
            if (std::isfinite(g_buffer[i])) continue;
            std::fprintf(stderr, "non-finite sample %g at frame %u (%s)\n", double(g_buffer[i]), done + i / 2,
                         i % 2 ? "right" : "left");
            std::abort();
        }
    }
    player_close(p);
    p.~SongPlayer();
    return 0;
}
