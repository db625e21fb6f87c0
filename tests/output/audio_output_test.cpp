#include "output/audio_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/fake_sound_device.h"
#include "synth/units/fp_env.h"

namespace {

// ---- conversion ----

TEST(OutputConvert, ScalesRoundsToEvenAndClips) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        int16_t out;
    };
    const Case cases[] = {
        {1.0f, 32600},           {0.5f, 16384},
        {-1.0f, -32600},         {2.0f, 32600},
        {-2.0f, -32600},         {0.0f, 0},
        {0.5f / 32768, 0},       {1.5f / 32768, 2},  // ties go to the even neighbour
        {2.5f / 32768, 2},       {-1.5f / 32768, -2},
        {32600.5f / 32768, 32600}, {32601.0f / 32768, 32600},  // the clip is 0x7F58, not 32767
        {-32601.0f / 32768, -32600},
        // NaN and values beyond the int32 range convert to 0x80000000: low clip.
        {nan, -32600},           {1e10f, -32600},
        {inf, -32600},           {-inf, -32600},
    };
    std::vector<float> in;
    for (const Case& c : cases) in.push_back(c.in);
    std::vector<int16_t> out(in.size(), 0x1234);
    convert_to_pcm(in.data(), out.data(), static_cast<uint32_t>(in.size()));
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], cases[i].out) << "input " << cases[i].in;
}

// ---- one pass against the fake device ----

// The callback's frames carry their sample index: sample i is (i + 1) / 32768, so
// the PCM value written for it is i + 1.
struct CallbackLog {
    int calls = 0;
    uint32_t frames = 0;
};
CallbackLog g_callback;

void numbered_samples(uintptr_t, float* buffer, uint32_t frames) {
    ++g_callback.calls;
    g_callback.frames = frames;
    for (uint32_t i = 0; i < 2 * frames; ++i) buffer[i] = static_cast<float>(i + 1) / 32768.0f;
}

class OutputPass : public ::testing::Test {
protected:
    void SetUp() override {
        fake = &fake_device_reset();
        g_callback = CallbackLog{};
        std::memset(&out, 0, sizeof out);
        out.sound_device = &fake_sound_device();
        out.stream_buffer = fake->buffer;
        out.callback = numbered_samples;
        out.output_scale = 32768.0f;
        ASSERT_TRUE(os_lock_init(out.output_lock));
    }
    void TearDown() override { os_lock_delete(out.output_lock); }

    int16_t sample_at(uint32_t byte_offset) const {
        int16_t v;
        std::memcpy(&v, fake->buffer + byte_offset, 2);
        return v;
    }
    // Bytes [from, to) still hold the fake's fill pattern.
    bool untouched(uint32_t from, uint32_t to) const {
        for (uint32_t i = from; i < to; ++i)
            if (fake->buffer[i] != 0xAB) return false;
        return true;
    }

    FakeSoundDevice* fake = nullptr;
    AudioOutput out;
};

TEST_F(OutputPass, RefillsWhatWasPlayedUpToTheRoundedPosition) {
    fake->play_position = 1000;
    output_pass(out);
    EXPECT_EQ(out.write_pos, 992u);
    EXPECT_EQ(g_callback.calls, 1);
    EXPECT_EQ(g_callback.frames, 248u);
    EXPECT_EQ(fake->log, (std::vector<std::string>{"lock 0 992 0", "unlock 992 0"}));
    for (uint32_t s = 0; s < 496; ++s) ASSERT_EQ(sample_at(2 * s), static_cast<int16_t>(s + 1)) << s;
    EXPECT_TRUE(untouched(992, 65536));

    // The next pass continues where this one ended.
    fake->log.clear();
    fake->play_position = 992 + 3840 + 31;  // 31 bytes into a block
    output_pass(out);
    EXPECT_EQ(out.write_pos, 4832u);
    EXPECT_EQ(g_callback.frames, 960u);
    EXPECT_EQ(fake->log, (std::vector<std::string>{"lock 992 3840 0", "unlock 3840 0"}));
    EXPECT_EQ(sample_at(992), 1);
}

TEST_F(OutputPass, WrapsAroundTheBufferEndInTwoPieces) {
    out.write_pos = 65504;
    fake->play_position = 40;
    output_pass(out);
    EXPECT_EQ(out.write_pos, 32u);
    EXPECT_EQ(g_callback.frames, 16u);
    EXPECT_EQ(fake->log, (std::vector<std::string>{"lock 65504 64 0", "unlock 32 32"}));
    for (uint32_t s = 0; s < 16; ++s) EXPECT_EQ(sample_at(65504 + 2 * s), static_cast<int16_t>(s + 1));
    for (uint32_t s = 0; s < 16; ++s) EXPECT_EQ(sample_at(2 * s), static_cast<int16_t>(s + 17));
    EXPECT_TRUE(untouched(32, 65504));
}

TEST_F(OutputPass, PositionInTheSameBlockWritesNothing) {
    out.write_pos = 992;
    for (uint32_t position : {992u, 1000u, 1023u}) {
        fake->play_position = position;
        output_pass(out);
    }
    EXPECT_EQ(g_callback.calls, 0);
    EXPECT_TRUE(fake->log.empty());
    EXPECT_EQ(out.write_pos, 992u);
    EXPECT_TRUE(untouched(0, 65536));
}

TEST_F(OutputPass, LostBufferAtThePositionIsRestoredAndRead) {
    fake->lost_positions = 3;
    fake->play_position = 256;
    output_pass(out);
    EXPECT_EQ(fake->restores, 3);
    EXPECT_EQ(g_callback.frames, 64u);
    EXPECT_EQ(out.write_pos, 256u);
    EXPECT_EQ(sample_at(0), 1);
}

TEST_F(OutputPass, LostBufferAtTheLockSkipsThatRange) {
    fake->lost_locks = 1;
    fake->play_position = 512;
    output_pass(out);
    // write_pos moved on before the lock; the re-read position is in the same block.
    EXPECT_EQ(fake->restores, 1);
    EXPECT_EQ(out.write_pos, 512u);
    EXPECT_EQ(g_callback.calls, 0);
    EXPECT_EQ(fake->log, (std::vector<std::string>{"lock 0 512 0"}));
    EXPECT_TRUE(untouched(0, 65536));

    // Played on meanwhile: the next pass writes only the new part.
    fake->play_position = 640;
    output_pass(out);
    EXPECT_EQ(g_callback.frames, 32u);
    EXPECT_TRUE(untouched(0, 512));
    EXPECT_EQ(sample_at(512), 1);
}

TEST_F(OutputPass, FailedLockDropsTheRenderedFrames) {
    fake->failed_locks = 1;
    fake->play_position = 2048;
    output_pass(out);
    EXPECT_EQ(g_callback.calls, 1);  // rendered, then dropped
    EXPECT_EQ(g_callback.frames, 512u);
    EXPECT_EQ(out.write_pos, 2048u);
    EXPECT_EQ(fake->log, (std::vector<std::string>{"lock 0 2048 0"}));  // no unlock of nothing
    EXPECT_TRUE(untouched(0, 65536));
}

TEST_F(OutputPass, LargestPassFitsTheMixBuffer) {
    // One block short of a whole buffer: 16376 frames, the largest pass possible.
    out.write_pos = 32;
    fake->play_position = 0;
    output_pass(out);
    EXPECT_EQ(g_callback.frames, 16376u);
    EXPECT_EQ(fake->log, (std::vector<std::string>{"lock 32 65504 0", "unlock 65504 0"}));
    EXPECT_EQ(sample_at(65534), 32600);  // sample 32751 clips
    EXPECT_TRUE(untouched(0, 32));
}

// A refill keeps what lies just ahead of the play position and has the next pass
// render everything after it again, around to the play position.
TEST_F(OutputPass, RefillKeepsWhatIsAboutToPlayAndRendersTheRestAgain) {
    out.write_pos = 4096;             // a pass wrote everything up to 4096 a buffer on,
    fake->play_position = 4096 + 1000;  // and 1000 bytes of it have played since
    EXPECT_EQ(output_refill(out, 8192 + 5, 0), (65536u - 1000 + 8 - 8192) / 4);  // position and keep rounded to 32
    EXPECT_EQ(out.write_pos, 5088u + 8192);
    output_pass(out);
    EXPECT_EQ(g_callback.frames, (65536u - 8192) / 4);
    EXPECT_EQ(out.write_pos, 5088u);
    EXPECT_TRUE(untouched(5088, 5088 + 8192)) << "the kept part is not written again";
    EXPECT_EQ(sample_at(5088 + 8192), 1);
    EXPECT_EQ(sample_at(0), int16_t((65536 - 5088 - 8192) / 2 + 1));

    // No more than the keep lies ahead: nothing is dropped.
    fake->play_position = 5088 + 60000;
    EXPECT_EQ(output_refill(out, 8192, 0), 0u);
    EXPECT_EQ(out.write_pos, 5088u);
}

// What the device has taken already (up to its write position) is heard whatever
// the buffer holds there now: the keep counts from the write position, and the
// refill tells how far from the play position the part rendered anew begins.
TEST_F(OutputPass, RefillKeepsWhatTheDeviceHasTaken) {
    out.write_pos = 4096;
    fake->play_position = 4096 + 1000;
    fake->write_lead = 3000;  // taken up to 8096: 3008 bytes counted in granules
    uint32_t kept = 0;
    EXPECT_EQ(output_refill(out, 8192, 0, &kept), (65536u - 1000 + 8 - 3008 - 8192) / 4);
    EXPECT_EQ(kept, (3008u + 8192) / 4);
    EXPECT_EQ(out.write_pos, 5088u + 3008 + 8192);
    output_pass(out);
    EXPECT_TRUE(untouched(5088, 5088 + 3008 + 8192)) << "the taken and the kept part are not written again";
    EXPECT_EQ(sample_at(5088 + 3008 + 8192), 1);

    // What lies ahead is no more than what was taken and the keep: nothing is
    // dropped, and the change begins after all that was written.
    fake->play_position = 5088 + 50016;
    fake->write_lead = 8000;
    kept = 0;
    EXPECT_EQ(output_refill(out, 8192, 0, &kept), 0u);
    EXPECT_EQ(kept, (65536u - 50016) / 4);
    EXPECT_EQ(out.write_pos, 5088u);
}

// In pieces: the part about to play is written first, each pass one piece, until
// the passes reach the play position; after that a pass writes all it may again.
TEST_F(OutputPass, RefillInPiecesWritesTheNearestPartFirst) {
    out.write_pos = 4096;
    fake->play_position = 4096;  // the buffer is full
    EXPECT_EQ(output_refill(out, 8192, 4096 + 7), (65536u - 8192) / 4);
    output_pass(out);
    EXPECT_EQ(g_callback.calls, 1);
    EXPECT_EQ(g_callback.frames, 1024u);
    EXPECT_EQ(out.write_pos, 4096u + 8192 + 4096);
    EXPECT_EQ(sample_at(4096 + 8192), 1);
    EXPECT_TRUE(untouched(4096 + 8192 + 4096, 65536)) << "only the first piece is written";
    int passes = 1;
    while (out.write_pos != 4096 && passes < 100) {
        output_pass(out);
        EXPECT_EQ(g_callback.frames, 1024u) << "pass " << passes;
        ++passes;
    }
    EXPECT_EQ(passes, (65536 - 8192) / 4096);
    EXPECT_EQ(sample_at(0), 1) << "the last piece wraps around";
    EXPECT_EQ(sample_at(4094), 2048) << "written up to the play position";

    fake->play_position = 4096 + 20000;  // played on: one pass writes it all
    output_pass(out);
    EXPECT_EQ(g_callback.frames, 5000u);
    EXPECT_EQ(out.write_pos, 4096u + 20000);
}

// ---- open and close ----

void silence(uintptr_t, float* buffer, uint32_t frames) { std::memset(buffer, 0, 8 * size_t{frames}); }

const std::vector<std::string> full_open_log = {
    "create_device",          "set_cooperative_level device", "create_primary_buffer",
    "create_stream_buffer 65536", "set_format primary",        "lock 0 0 2",
    "unlock 65536 0",         "play_looping stream",
};

TEST(OutputOpen, OpensSilentLoopingBufferAndClosesInReverse) {
    FakeSoundDevice& fake = fake_device_reset();
    AudioOutput out;
    int window = 0;
    ASSERT_EQ(output_open_on(out, fake_sound_device(), silence, 7, &window), -1);
    EXPECT_EQ(out.callback_param, 7u);
    EXPECT_EQ(out.output_scale, 32768.0f);
    EXPECT_EQ(fake.window, &window);
    EXPECT_EQ(fake.stream_format.format_tag, 1);
    EXPECT_EQ(fake.stream_format.channels, 2);
    EXPECT_EQ(fake.stream_format.samples_per_sec, 44100u);
    EXPECT_EQ(fake.stream_format.avg_bytes_per_sec, 176400u);
    EXPECT_EQ(fake.stream_format.block_align, 4);
    EXPECT_EQ(fake.stream_format.bits_per_sample, 16);
    EXPECT_EQ(fake.stream_format.extra_size, 0);
    for (uint8_t byte : fake.buffer) ASSERT_EQ(byte, 0);
    // The play position stays at 0, so the thread's passes write nothing.
    output_close_on(out);
    std::vector<std::string> expected = full_open_log;
    expected.insert(expected.end(), {"release stream", "release primary", "release device"});
    EXPECT_EQ(fake.log, expected);
}

TEST(OutputOpen, FailedOpenReleasesOnlyWhatExists) {
    struct Case {
        const char* failing;
        int32_t result;
        std::vector<std::string> released;
    };
    const Case cases[] = {
        {"create_device", 0, {}},
        {"set_cooperative_level", 0, {"release device"}},
        {"create_primary_buffer", 0, {"release device"}},
        {"create_stream_buffer", 0, {"release primary", "release device"}},
        {"set_format", -1, {"release stream", "release primary", "release device"}},  // ignored
        {"lock", 0, {"release stream", "release primary", "release device"}},
        {"unlock", 0, {"release stream", "release primary", "release device"}},
        {"play_looping", 0, {"release stream", "release primary", "release device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        FakeSoundDevice& fake = fake_device_reset();
        fake.fail_step = c.failing;
        AudioOutput out;
        EXPECT_EQ(output_open_on(out, fake_sound_device(), silence, 0, nullptr), c.result);
        if (c.result == -1) output_close_on(out);
        // The log up to the failing call, then only releases.
        size_t opened = 0;
        while (opened < fake.log.size() && fake.log[opened].rfind("release", 0) != 0) ++opened;
        std::vector<std::string> releases(fake.log.begin() + static_cast<long>(opened), fake.log.end());
        EXPECT_EQ(releases, c.released);
        EXPECT_EQ(out.device, nullptr);
        EXPECT_EQ(out.primary_buffer, nullptr);
        EXPECT_EQ(out.stream_buffer, nullptr);
        EXPECT_FALSE(os_thread_exists(out.thread));
        // A second close after the failed one finds nothing to release.
        fake.log.clear();
        output_close_on(out);
        EXPECT_TRUE(fake.log.empty());
    }
}

TEST(OutputOpen, CloseOfANeverOpenedOutputDoesNothing) {
    FakeSoundDevice& fake = fake_device_reset();
    AudioOutput out;
    std::memset(&out, 0, sizeof out);
    output_close_on(out);
    EXPECT_TRUE(fake.log.empty());
}

// ---- the thread ----

std::atomic<int> g_thread_calls{0};
void nan_samples(uintptr_t, float* buffer, uint32_t frames) {
    for (uint32_t i = 0; i < 2 * frames; ++i) buffer[i] = std::numeric_limits<float>::quiet_NaN();
    g_thread_calls.fetch_add(1);
}

TEST(OutputThread, PassesInTheDefaultEnvironmentWhateverTheCreatorUses) {
    FakeSoundDevice& fake = fake_device_reset();
    fake.play_position = 4096;
    g_thread_calls = 0;
    // The creator traps invalid operations (as the program's main thread does); a
    // thread inheriting that would die converting NaN.
    const uint32_t saved = fp_read_mxcsr();
    fp_write_mxcsr(0x1900);
    AudioOutput out;
    int32_t opened = output_open_on(out, fake_sound_device(), nan_samples, 0, nullptr);
    fp_write_mxcsr(saved);
    ASSERT_EQ(opened, -1);
    for (int waited = 0; waited < 5000 && g_thread_calls.load() == 0; ++waited)
        os_sleep_ms(1);
    output_close_on(out);
    ASSERT_EQ(g_thread_calls.load(), 1) << "the output thread made no pass";
    for (uint32_t i = 0; i < 4096; i += 2) {
        int16_t v;
        std::memcpy(&v, fake.buffer + i, 2);
        ASSERT_EQ(v, -32600) << i;
    }
}

}  // namespace
