// The program's main thread traps invalid operations, division by zero and
// overflow in both the x87 and the SSE unit while it opens and starts the song.
// Here the same work runs with those exceptions masked, and their sticky flags
// show whether any of them would have trapped.
#include <gtest/gtest.h>

#include "format/song_check.h"
#include "player/song_player.h"
#include "song/song_data.h"
#include "synth/units/fp_env.h"

namespace {

constexpr uint32_t sse_trapped_flags = 0x1 | 0x4 | 0x8;  // invalid, divide by zero, overflow
constexpr uint16_t x87_trapped_flags = 0x1 | 0x4 | 0x8;

uint16_t x87_status() {
    uint16_t sw = 0;
    __asm__ volatile("fnstsw %0" : "=m"(sw));
    return sw;
}
void x87_clear_flags() { __asm__ volatile("fnclex"); }

TEST(MainThreadFp, OpeningAndStartingTheSongRaisesNoTrappedException) {
    if (const char* problem = song_check(song_image, song_image_size))
        GTEST_SKIP() << "the built-in song is not a complete image yet: " << problem;
    const uint32_t saved_mxcsr = fp_read_mxcsr();
    const uint16_t saved_cw = fp_read_x87_cw();
    fp_write_x87_cw(0x037F);  // extended precision, round to nearest, all masked
    fp_write_mxcsr(0x1F80);   // round to nearest, all masked, flags clear
    x87_clear_flags();

    SongPlayer& player = the_player();
    player_init(player, 1000);
    const int32_t accepted = player_open(player, song_image, 44100);
    player_play(player, 0);
    player_stop(player, 1000);

    const uint32_t sse_flags = fp_read_mxcsr() & sse_trapped_flags;
    const uint16_t x87_flags = x87_status() & x87_trapped_flags;
    player_stop(player, 0);
    x87_clear_flags();
    fp_write_mxcsr(saved_mxcsr);
    fp_write_x87_cw(saved_cw);

    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(sse_flags, 0u) << "SSE exception flags (1 invalid, 4 divide by zero, 8 overflow)";
    EXPECT_EQ(x87_flags, 0u) << "x87 exception flags (1 invalid, 4 divide by zero, 8 overflow)";
}

}  // namespace
