// Player control: seeking by fast-forward, stopping, fading, and what a render does
// in each state.
#include <gtest/gtest.h>

#include <cmath>

#include "player/song_player.h"
#include "player_harness.h"
#include "support/song_builder.h"

namespace {

// Events at ticks 0, 128 (frame 22050), 256 (frame 44100 at the default tempo), 300
// and 512.
SongModel seek_song() {
    SongModel s;
    s.globals = global_params_neutral();
    s.patches = {patch_basic(), patch_basic()};
    ChannelModel& c = s.channels[0];
    c.programs = {{0, 1}, {256, 0}};
    c.notes = {{0, 60, 100}, {128, 60, 0}, {256, 64, 100}, {300, 62, 0}, {512, 64, 0}};
    c.controllers[6] = {{128, 90}};
    return s;
}

TEST(PlayerControl, FastForwardAppliesEarlierEventsAndContinuesAtTheTarget) {
    PlayerHarness ref(song_build(seek_song()));
    player_play(ref.p(), 0);
    ref.render(100000);
    ASSERT_EQ(ref.ticks.size(), 5u);
    EXPECT_EQ(ref.ticks[2].frame, 44100u);  // the tick at time 256

    PlayerHarness h(song_build(seek_song()));
    player_play(h.p(), 1000);  // 44100 frames
    EXPECT_EQ(player_is_playing(h.p()), 1);
    // The ticks before the target ran during the fast-forward, at their frames.
    ASSERT_EQ(h.ticks.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(h.ticks[i].fast_forward);
        EXPECT_EQ(h.ticks[i].frame, ref.ticks[i].frame);
        EXPECT_EQ(h.ticks[i].stream, ref.ticks[i].stream);
    }
    // A tick due exactly at the target is left to the first render call.
    h.render(100000 - 44100);
    ASSERT_EQ(h.ticks.size(), 5u);
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_FALSE(h.ticks[i].fast_forward);
        EXPECT_EQ(h.ticks[i].frame + 44100, ref.ticks[i].frame) << i;
        EXPECT_EQ(h.ticks[i].stream, ref.ticks[i].stream) << i;
    }
    EXPECT_EQ(h.ticks[2].frame, 0u);

    // A target between ticks: the render continues at 500 ms.
    PlayerHarness mid(song_build(seek_song()));
    player_play(mid.p(), 500);  // 22050 frames: exactly the tick at 128, left to the render
    EXPECT_EQ(mid.ticks.size(), 1u);
    EXPECT_EQ(mid.p().samples_to_tick, 0u);
    player_play(mid.p(), 501);  // 22094 frames: past it
    EXPECT_EQ(mid.ticks.size(), 1u + 2u);
    EXPECT_EQ(mid.p().samples_to_tick, 44100u - 22094u);
}

TEST(PlayerControl, NegativePlayTimeRunsToTheEnd) {
    PlayerHarness h(song_build(seek_song()));
    player_play(h.p(), -1);
    EXPECT_EQ(h.ticks.size(), 5u);
    EXPECT_EQ(h.p().play_state.load(), play_finished);
    EXPECT_EQ(player_is_playing(h.p()), 0);
    EXPECT_EQ(h.p().is_open.load(), 1);
}

// A stopped player with the add flag leaves the buffer to the fade alone, so a
// buffer of ones shows the gain of every frame.
TEST(PlayerControl, FadeStepsDownToZeroAndStops) {
    PlayerHarness h(song_build(seek_song()));
    player_play(h.p(), 0);
    player_stop(h.p(), 0);
    player_stop(h.p(), 1000);
    EXPECT_EQ(h.p().fade_step.load(), 1.0f / 44100.0f);
    std::vector<float> buf(2 * 50000, 1.0f);
    for (size_t at = 0; at < 50000; at += 944) {
        uint32_t n = uint32_t(std::min<size_t>(944, 50000 - at));
        player_render(h.p(), buf.data() + 2 * at, n, 1);
    }
    EXPECT_EQ(buf[0], 1.0f);  // the first faded frame keeps its level
    size_t audible = 0;
    while (audible < 50000 && buf[2 * audible] > 0.0f) {
        ASSERT_EQ(buf[2 * audible], buf[2 * audible + 1]);
        if (audible) {
            ASSERT_LT(buf[2 * audible], buf[2 * audible - 2]);
        }
        ++audible;
    }
    EXPECT_TRUE(audible == 44100 || audible == 44101) << audible;
    for (size_t i = audible; i < 50000; ++i) ASSERT_EQ(buf[2 * i], 0.0f) << i;
    EXPECT_EQ(h.p().fade_gain.load(), 0.0f);
}

TEST(PlayerControl, FadeEndStopsAPlayingSongAndPlayRestoresTheLevel) {
    PlayerHarness h(song_build(seek_song()));
    player_play(h.p(), 0);
    player_stop(h.p(), 500);
    EXPECT_EQ(player_is_playing(h.p()), 1);  // the song plays on while it fades
    h.render(22000);
    EXPECT_EQ(player_is_playing(h.p()), 1);
    EXPECT_GT(h.p().fade_gain.load(), 0.0f);
    h.render(100);
    EXPECT_EQ(h.p().play_state.load(), play_stopped);
    std::vector<float> out = h.render(1000);
    for (float x : out) ASSERT_EQ(x, 0.0f);

    // Play during a fade: full level, no fade.
    player_play(h.p(), 0);
    player_stop(h.p(), 1000);
    h.render(10000);
    EXPECT_LT(h.p().fade_gain.load(), 0.8f);
    player_play(h.p(), 0);
    EXPECT_EQ(h.p().fade_gain.load(), 1.0f);
    EXPECT_EQ(h.p().fade_step.load(), 0.0f);
    std::vector<float> ones(2 * 100, 1.0f);
    player_stop(h.p(), 0);
    player_render(h.p(), ones.data(), 100, 1);
    for (float x : ones) ASSERT_EQ(x, 1.0f);
}

TEST(PlayerControl, NullBufferAndZeroFramesDoNothing) {
    PlayerHarness h(song_build(seek_song()));
    player_play(h.p(), 0);
    player_stop(h.p(), 1000);
    player_render(h.p(), nullptr, 500, 0);
    EXPECT_EQ(h.ticks.size(), 0u);
    EXPECT_EQ(h.p().fade_gain.load(), 1.0f);
    float dummy[2] = {5.0f, 5.0f};
    player_render(h.p(), dummy, 0, 0);
    EXPECT_EQ(h.ticks.size(), 0u);  // the first tick waits for a frame to render
    EXPECT_EQ(h.p().fade_gain.load(), 1.0f);
    EXPECT_EQ(dummy[0], 5.0f);
    h.render(1);
    EXPECT_EQ(h.ticks.size(), 1u);
    EXPECT_LT(h.p().fade_gain.load(), 1.0f);
}

TEST(PlayerControl, FinishedKeepsRenderingTheEngine) {
    PlayerHarness h(song_build(seek_song()));
    player_play(h.p(), -1);
    ASSERT_EQ(h.p().play_state.load(), play_finished);
    // Point the engine's current state elsewhere; a render must go back to ours.
    auto other = std::make_unique<SynthState>();
    synth_init(*other, nullptr, 44100);
    ASSERT_EQ(synth_current(), other.get());
    h.render(300);
    EXPECT_EQ(synth_current(), &h.p().synth);
    EXPECT_EQ(h.ticks.size(), 5u);  // no tick runs
    synth_init(*other, nullptr, 44100);
    player_stop(h.p(), 0);
    h.render(300);
    EXPECT_EQ(synth_current(), other.get());  // stopped: the engine is left alone
}

// A note the song never releases keeps sounding after the last tick.
TEST(PlayerControl, UnreleasedNoteSoundsAfterTheEnd) {
    SongModel s;
    s.globals = global_params_neutral();
    s.patches = {patch_basic()};
    s.channels[0].notes = {{0, 69, 100}};
    PlayerHarness h(song_build(s));
    player_play(h.p(), 0);
    h.render(10);
    ASSERT_EQ(h.p().play_state.load(), play_finished);
    h.render(2 * 44100);
    std::vector<float> tail = h.render(4410);
    double sum = 0;
    for (float x : tail) sum += double(x) * x;
    EXPECT_GT(std::sqrt(sum / tail.size()), 0.01);
}

TEST(PlayerControl, ClosedOrRefusedPlayerIsSilentAndInert) {
    SongModel bad = seek_song();
    std::vector<uint8_t> image = song_build(bad);
    image_replace_block(image, song_layout(image).global_param_size, std::vector<uint8_t>(16385, 0));
    PlayerHarness h(image);
    EXPECT_EQ(h.open_result, 0);
    player_play(h.p(), 0);
    player_stop(h.p(), 1000);
    EXPECT_EQ(player_is_playing(h.p()), 0);
    EXPECT_EQ(h.p().fade_step.load(), 0.0f);
    std::vector<float> buf(64, 3.0f);
    player_render(h.p(), buf.data(), 32, 1);
    for (float x : buf) ASSERT_EQ(x, 3.0f);
    player_render(h.p(), buf.data(), 32, 0);
    for (float x : buf) ASSERT_EQ(x, 0.0f);
    EXPECT_EQ(h.ticks.size(), 0u);

    // Close stops and closes; a reopen needs a play to sound.
    PlayerHarness g(song_build(seek_song()));
    player_play(g.p(), 0);
    player_close(g.p());
    EXPECT_EQ(g.p().is_open.load(), 0);
    EXPECT_EQ(g.p().play_state.load(), play_stopped);
    EXPECT_EQ(player_open(g.p(), g.image.data(), 44100), 1);
    EXPECT_EQ(player_is_playing(g.p()), 0);
    g.render(100);
    EXPECT_EQ(g.ticks.size(), 0u);
}

TEST(PlayerControl, PlayWithoutSampleRateDoesNothing) {
    PlayerHarness h(song_build(seek_song()), 0);
    ASSERT_EQ(h.open_result, 1);
    player_play(h.p(), 0);
    EXPECT_EQ(player_is_playing(h.p()), 0);
    EXPECT_EQ(h.ticks.size(), 0u);
}

}  // namespace
