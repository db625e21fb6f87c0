// The short-buffer stream: the looping device buffer written ahead of its play
// position (the Windows device), and the stream's thread rendering, converting
// and writing whole blocks (here against the clock device).
#include "output/live_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/fake_sound_device.h"

namespace {

std::vector<int16_t> block_of(int16_t first) {
    std::vector<int16_t> pcm(2 * live_block_frames);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(first + int16_t(i));
    return pcm;
}

int16_t sample_at(uint32_t byte) {
    int16_t v;
    std::memcpy(&v, fake_device().buffer + byte, 2);
    return v;
}

void play_to(uint32_t byte) { __atomic_store_n(&fake_device().play_position, byte, __ATOMIC_RELEASE); }

TEST(LiveRing, WritesAheadOfThePlayPositionAndWraps) {
    FakeSoundDevice& fake = fake_device_reset();
    constexpr uint32_t block_bytes = live_block_frames * 4;
    LiveRing r;
    ASSERT_EQ(ring_open(r, fake_sound_device(), 16384, nullptr), 1);  // the fake's 65536 bytes
    EXPECT_EQ(fake.log[3], "create_stream_buffer 65536");
    EXPECT_EQ(sample_at(100), 0) << "the buffer starts silent";

    // The first block goes just past the granule being played; blocks follow
    // back to back while the buffer has room (the granule at the play position
    // stays untouched).
    uint32_t blocks = 0;
    while ((r.written - r.played) * 4 + block_bytes + 32 <= r.size) {
        const std::vector<int16_t> pcm = block_of(int16_t(blocks * 10));
        ASSERT_EQ(ring_write(r, pcm.data(), live_block_frames), 1);
        ++blocks;
    }
    EXPECT_EQ(blocks, 127u);
    EXPECT_EQ(sample_at(32), 0);
    EXPECT_EQ(sample_at(32 + 2), 1);
    EXPECT_EQ(sample_at(32 + block_bytes), 10);
    EXPECT_EQ(ring_queued(r), 8 + 127 * live_block_frames);

    // The device plays 4096 bytes: the next block wraps past the buffer's end.
    play_to(4096);
    EXPECT_EQ(ring_queued(r), 8 + 127 * live_block_frames - 1024);
    const std::vector<int16_t> pcm = block_of(1000);
    ASSERT_EQ(ring_write(r, pcm.data(), live_block_frames), 1);
    const uint32_t at = 32 + 127 * block_bytes;  // 65056: 480 bytes before the end
    EXPECT_EQ(fake.log.back(), "unlock 480 32");
    EXPECT_EQ(sample_at(at), 1000);
    EXPECT_EQ(sample_at(65534), 1000 + 239);
    EXPECT_EQ(sample_at(0), 1000 + 240);

    // Played past everything written (the writer was late): the writing goes on
    // from just ahead of the play position.
    play_to(40000);
    ring_queued(r);
    play_to(8192);  // round the loop once more
    EXPECT_EQ(ring_queued(r), 8u);
    EXPECT_EQ(r.dropouts, 1u);
    ASSERT_EQ(ring_write(r, pcm.data(), live_block_frames), 1);
    EXPECT_EQ(sample_at(8192 + 32), 1000);

    ring_close(r);
    EXPECT_EQ(fake.log.back(), "release device");
}

TEST(LiveRing, FailedOpenReleasesWhatExists) {
    FakeSoundDevice& fake = fake_device_reset();
    fake.fail_step = "play_looping";
    LiveRing r;
    EXPECT_EQ(ring_open(r, fake_sound_device(), 1024, nullptr), 0);
    const std::vector<std::string> tail(fake.log.end() - 3, fake.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"release stream", "release primary", "release device"}));
}

// The stream's thread against the clock: whole blocks of the callback's frames,
// no more than the clock has played and the buffer holds, and a write report whose
// queue never exceeds the buffer asked for.
struct Counting {
    std::atomic<uint32_t> blocks{0};
    std::atomic<uint32_t> largest_queue{0};
    std::atomic<bool> whole{true};
};

TEST(LiveOutput, RendersWholeBlocksInRealTime) {
    Counting c;
    LiveOutput out;
    const uint32_t buffer = 441;  // 10 ms
    auto render = [](uintptr_t param, float* buffer, uint32_t frames) {
        auto& c = *reinterpret_cast<Counting*>(param);
        if (frames != live_block_frames) c.whole = false;
        for (uint32_t i = 0; i < 2 * frames; ++i) buffer[i] = 0.25f;
        ++c.blocks;
    };
    auto written = [](uintptr_t param, int64_t, uint32_t queued) {
        auto& c = *reinterpret_cast<Counting*>(param);
        if (queued > c.largest_queue) c.largest_queue = queued;
    };
    const int64_t start = live_clock_ns();
    ASSERT_EQ(live_open(out, clock_live_device(), "", buffer, nullptr, render, written, reinterpret_cast<uintptr_t>(&c)),
              1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    live_close(out);
    const double seconds = double(live_clock_ns() - start) / 1e9;
    EXPECT_TRUE(c.whole.load());
    EXPECT_FALSE(live_failed(out));
    // No faster than the clock plays, plus the buffer filled at the start.
    EXPECT_LE(c.blocks.load() * live_block_frames, uint32_t(seconds * live_rate) + buffer + live_block_frames);
    EXPECT_GT(c.largest_queue.load(), 0u);
    EXPECT_LE(c.largest_queue.load(), buffer);
}

}  // namespace
