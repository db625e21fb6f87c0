// Control operations beside rendering, for the thread sanitizer: the player's
// control calls on one thread while another thread renders it, as the player
// program does (start, then a fade-out stop while the output thread plays) and as
// a caller that seeks during playback does (player_play inside output_enter and
// output_leave). Run in the thread-sanitizer build by tests/stress/run_tsan.sh;
// any data race it sees fails the run. Without the sanitizer the tests still check
// that rendering goes on and every sample stays finite.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include "output/audio_output.h"
#include "output/os_thread.h"
#include "player/song_player.h"
#include "support/song_builder.h"

namespace {

constexpr int32_t sample_rate = 44100;

// About 8 s of four channels with notes every 8 ticks, controller changes and a
// second tempo record, so that renders cross many ticks and note starts.
std::vector<uint8_t> busy_song() {
    SongModel s;
    s.tempos = {{0, 500000}, {1024, 400000}};
    s.globals = global_params_neutral();
    s.globals[3] = 80;  // reverb input
    PatchModel p = patch_basic();
    channel_params(p)[chan_reverb_send] = 80;
    s.patches = {p, patch_basic()};
    for (int ch = 0; ch < 4; ++ch) {
        ChannelModel& c = s.channels[ch];
        c.programs = {{0, uint8_t(ch % 2)}};
        for (uint32_t t = 0; t < 2048; t += 8) {
            const uint8_t key = uint8_t(48 + (t / 8 + 5 * ch) % 24);
            c.notes.push_back({t + uint32_t(ch), key, 100});
            c.notes.push_back({t + 6 + uint32_t(ch), key, 0});
        }
        for (uint32_t t = 0; t < 2048; t += 64) c.controllers[6].push_back({t, uint8_t(60 + t % 60)});
    }
    return song_build(s);
}

bool all_finite(const float* buf, uint32_t frames) {
    for (uint32_t i = 0; i < 2 * frames; ++i) {
        if (!std::isfinite(buf[i])) return false;
    }
    return true;
}

// Waits until the counter has moved on by at least `by` from its value now.
void wait_for(const std::atomic<uint32_t>& counter, uint32_t by) {
    const uint32_t start = counter.load(std::memory_order_relaxed);
    for (int ms = 0; ms < 5000 && counter.load(std::memory_order_relaxed) - start < by; ++ms) os_sleep_ms(1);
}

// Waits until a fade has stopped the player.
bool wait_stopped(const SongPlayer& p) {
    for (int ms = 0; ms < 5000; ++ms) {
        if (p.play_state.load(std::memory_order_acquire) == play_stopped) return true;
        os_sleep_ms(1);
    }
    return false;
}

// ---- a render thread that never pauses ----

// Renders in a loop, holding `lock` around each call as the output thread holds
// its lock around each pass.
struct Renderer {
    SongPlayer* player;
    OsLock lock;
    std::atomic<int32_t> stop{0};
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> nonfinite{0};
    float buffer[2 * 1000];
};

int32_t render_loop(void* argument) {
    os_set_default_fp_env();
    Renderer& r = *static_cast<Renderer*>(argument);
    uint32_t frames = 1;
    while (!r.stop.load(std::memory_order_acquire)) {
        os_lock_enter(r.lock);
        player_render(*r.player, r.buffer, frames, 0);
        os_lock_leave(r.lock);
        if (!all_finite(r.buffer, frames)) r.nonfinite.fetch_add(1, std::memory_order_relaxed);
        r.calls.fetch_add(1, std::memory_order_relaxed);
        frames = frames * 7 % 1000 + 1;  // block sizes that fall anywhere between ticks
    }
    return 0;
}

// Once player_play has returned, nothing but a stop may end the playback or
// lower the level: the player is not stopped and its gain is full.
bool playing_at_full_level(const SongPlayer& p) {
    return p.play_state.load(std::memory_order_acquire) != play_stopped &&
           p.fade_gain.load(std::memory_order_relaxed) == 1.0f;
}

TEST(ControlStress, StartAndFadeOutBesideRendering) {
    // What the player program does, once per round on a player as the program
    // starts with it (every field zero): open the song, let the render thread run
    // on the stopped player, choose the meters and start playback beside it, then
    // stop with a fade and wait for the render that ends the fade to stop the
    // player. Starts at 0 and at later times (a fast-forward beside the renders),
    // fades of 1 to 30 ms.
    //
    // Then the song starts again after that fade has ended. An ended fade keeps
    // running on the stopped player and writes its gain at every render, so a
    // render beside this player_play could store a gain of 0 over the one it sets,
    // or end the new playback; this restart therefore holds the render thread's
    // lock, as a caller holds the output's.
    const std::vector<uint8_t> song = busy_song();
    auto renderer = std::make_unique<Renderer>();
    ASSERT_EQ(os_lock_init(renderer->lock), 1);

    constexpr int rounds = 100;
    int started = 0, stops = 0, restarted = 0, restops = 0;
    for (int round = 0; round < rounds; ++round) {
        auto player = std::make_unique<SongPlayer>();
        SongPlayer& p = *player;
        renderer->player = &p;
        player_init(p, 1000);
        ASSERT_EQ(player_open(p, song.data(), sample_rate), 1);
        renderer->stop.store(0, std::memory_order_relaxed);
        OsThread thread{};
        ASSERT_EQ(os_thread_start(thread, render_loop, renderer.get()), 1);
        wait_for(renderer->calls, 1 + round % 3);
        synth_set_meter_mode(p.synth, 1);
        player_play(p, (round % 5) * 1500);
        wait_for(renderer->calls, 1 + round % 7);
        if (playing_at_full_level(p)) ++started;
        player_stop(p, round % 30 + 1);
        if (wait_stopped(p)) ++stops;

        os_lock_enter(renderer->lock);
        player_play(p, (round % 4) * 2000);
        os_lock_leave(renderer->lock);
        wait_for(renderer->calls, 1 + round % 5);
        if (playing_at_full_level(p)) ++restarted;
        player_stop(p, (round * 7) % 30 + 1);
        if (wait_stopped(p)) ++restops;

        renderer->stop.store(1, std::memory_order_release);
        ASSERT_EQ(os_thread_join(thread, 5000), 1);
        player_close(p);
    }
    os_lock_delete(renderer->lock);
    EXPECT_EQ(started, rounds);  // no render undid a start
    EXPECT_EQ(stops, rounds);    // every fade ran to its end
    EXPECT_EQ(restarted, rounds);
    EXPECT_EQ(restops, rounds);
    EXPECT_EQ(renderer->nonfinite.load(), 0u);
    EXPECT_GT(renderer->calls.load(), uint32_t(2 * rounds));
}

// ---- the streaming output on a device that plays one pass a call ----

// A looping buffer in memory whose play position moves on by one output pass's
// worth of frames at every read, so that every pass of the output thread renders.
constexpr uint32_t pass_bytes = 944 * 4;
uint8_t g_device_buffer[stream_buffer_bytes];
uint32_t g_device_position;  // touched by the output thread only, once it runs
uint8_t g_device_object;

DeviceStatus create_device(void** device) {
    *device = &g_device_object;
    return device_ok;
}
DeviceStatus set_cooperative_level(void*, void*) { return device_ok; }
DeviceStatus create_primary_buffer(void*, void** buffer) {
    *buffer = &g_device_object;
    return device_ok;
}
DeviceStatus create_stream_buffer(void*, const WaveFormat&, uint32_t, void** buffer) {
    *buffer = g_device_buffer;
    return device_ok;
}
DeviceStatus set_format(void*, const WaveFormat&) { return device_ok; }
DeviceStatus lock(void*, uint32_t offset, uint32_t bytes, LockPieces& pieces, uint32_t flags) {
    if (flags & lock_entire_buffer) {
        offset = 0;
        bytes = stream_buffer_bytes;
    }
    pieces = ring_pieces(g_device_buffer, stream_buffer_bytes, offset, bytes);
    return device_ok;
}
DeviceStatus unlock(void*, const LockPieces&) { return device_ok; }
DeviceStatus play_looping(void*) { return device_ok; }
DeviceStatus get_play_position(void*, uint32_t* position) {
    g_device_position = (g_device_position + pass_bytes) % stream_buffer_bytes;
    *position = g_device_position;
    return device_ok;
}
DeviceStatus get_write_position(void*, uint32_t* position) {
    *position = g_device_position;
    return device_ok;
}
DeviceStatus restore(void*) { return device_ok; }
void release(void*) {}
uint32_t underruns() { return 0; }
const char* failure_text() { return ""; }

const SoundDevice stepping_device = {
    create_device, set_cooperative_level, create_primary_buffer, create_stream_buffer, set_format, lock, unlock,
    play_looping,  get_play_position,     get_write_position,    restore,              release,
    release,       underruns,             failure_text,
};

struct OutputSide {
    SongPlayer* player;
    std::atomic<uint32_t> passes{0};
    std::atomic<uint32_t> nonfinite{0};
};

void render_for_output(uintptr_t param, float* buffer, uint32_t frames) {
    OutputSide& side = *reinterpret_cast<OutputSide*>(param);
    player_render(*side.player, buffer, frames, 0);
    if (!all_finite(buffer, frames)) side.nonfinite.fetch_add(1, std::memory_order_relaxed);
    side.passes.fetch_add(1, std::memory_order_relaxed);
}

TEST(ControlStress, SeekAndFadeWhileTheOutputThreadPlays) {
    const std::vector<uint8_t> song = busy_song();
    auto player = std::make_unique<SongPlayer>();
    SongPlayer& p = *player;
    auto out = std::make_unique<AudioOutput>();
    OutputSide side;
    side.player = &p;
    g_device_position = 0;

    // The player program's start: open, start the output, choose the meters, play.
    player_init(p, 1000);
    ASSERT_EQ(player_open(p, song.data(), sample_rate), 1);
    ASSERT_EQ(output_open_on(*out, stepping_device, render_for_output, reinterpret_cast<uintptr_t>(&side), nullptr),
              -1);
    synth_set_meter_mode(p.synth, 1);
    player_play(p, 0);
    wait_for(side.passes, 3);

    // Seeks during playback hold the output's lock, so none overlaps a pass; fades
    // start beside the passes, and a seek during a fade restores the full level.
    for (int round = 0; round < 40; ++round) {
        output_enter(*out);
        player_play(p, (round * 977) % 8000);
        output_leave(*out);
        wait_for(side.passes, 1);
        if (round % 3 == 2) player_stop(p, 10 + round);
        os_sleep_ms(uint32_t(round % 4));
    }

    // The end of the program: a fade-out while the output keeps playing.
    output_enter(*out);
    player_play(p, 2000);
    output_leave(*out);
    player_stop(p, 100);
    EXPECT_TRUE(wait_stopped(p));
    wait_for(side.passes, 2);
    output_close_on(*out);

    EXPECT_EQ(side.nonfinite.load(), 0u);
    EXPECT_GT(side.passes.load(), 40u);
    // The last passes after the fade ended wrote silence.
    for (uint32_t i = 0; i < pass_bytes; ++i) {
        const uint32_t at = (g_device_position + stream_buffer_bytes - pass_bytes + i) % stream_buffer_bytes;
        ASSERT_EQ(g_device_buffer[at], 0) << i;
    }
}

}  // namespace
