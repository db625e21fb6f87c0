#include "synth/effects/mod_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

// A delay with its own lines: 2048 samples (channel) or 32768 (global).
struct DelayFixture {
    std::vector<float> left, right;
    ModDelay md{};
    DelayFixture(int len, std::initializer_list<float> prm) : left(len, 7.0f), right(len, 7.0f) {
        md.left_line = left.data();
        md.right_line = right.data();
        md.line_mask = len - 1;
        moddelay_init(md);
        set(prm);
    }
    void set(std::initializer_list<float> prm) {
        std::vector<float> p(prm);
        moddelay_set(md, p.data());
    }
    // Renders interleaved frames in place in blocks of 128.
    void run_channel(std::vector<float>& buf) {
        const int frames = static_cast<int>(buf.size() / 2);
        for (int f = 0; f < frames; f += 128) moddelay_render_channel(md, buf.data() + 2 * f, std::min(128, frames - f));
    }
};

class ModDelayTest : public ::testing::Test {
protected:
    void SetUp() override { rate_constants_init(44100); }
    FpEnvGuard env;
};

// Parameter order: amount, feedback, left time, right time, rate, depth, phase.

TEST_F(ModDelayTest, InitClearsTheLinesAndSetMapsTheParameters) {
    DelayFixture ch(2048, {64, 64, 62, 62, 64, 64, 0});
    EXPECT_TRUE(std::all_of(ch.left.begin(), ch.left.end(), [](float x) { return x == 0.0f; }));
    EXPECT_TRUE(std::all_of(ch.right.begin(), ch.right.end(), [](float x) { return x == 0.0f; }));
    EXPECT_EQ(ch.md.delay_left, 496);
    EXPECT_EQ(ch.md.depth_samples, 512);  // 511.5 rounds to even
    EXPECT_EQ(ch.md.phase_offset, 0x80000000u);
    DelayFixture gl(32768, {64, 64, 62, 1, 0, 128, 96});
    EXPECT_EQ(gl.md.delay_left, 15376);
    EXPECT_EQ(gl.md.delay_right, 248);
    EXPECT_EQ(gl.md.depth_samples, 1023);
    EXPECT_EQ(gl.md.phase_offset, 0x40000000u);

    struct Gains { float amount, wet, dry; } gains[] = {{64, 0, 1}, {128, 1, 0}, {0, -1, 0}, {96, 0.5f, 0.5f}};
    for (const Gains& g : gains) {
        ch.set({g.amount, 0, 0, 0, 0, 0, 64});
        EXPECT_EQ(ch.md.wet_gain, g.wet) << g.amount;
        EXPECT_EQ(ch.md.dry_gain, g.dry) << g.amount;
        EXPECT_EQ(ch.md.feedback_gain, -1.0f);
        EXPECT_EQ(ch.md.phase_offset, 0u);
    }
    // LFO rate in Hz = lfo_step * 44100 / 2^32.
    struct Rate { float p; double hz; } rates[] = {{0, 0.0198}, {64, 0.633}, {127, 19.2}, {128, 20.27}};
    for (const Rate& r : rates) {
        ch.set({64, 64, 0, 0, r.p, 0, 64});
        EXPECT_NEAR(ch.md.lfo_step * 44100.0 / 4294967296.0, r.hz, r.hz * 2e-3) << r.p;
    }
}

TEST_F(ModDelayTest, WithoutSweepTheSidesDelayByTheirTimesTheLeftOneSampleLess) {
    struct Case { float lt, rt; int left_at, right_at; } cases[] = {
        {1, 1, 7, 8}, {62, 10, 495, 80}, {3, 100, 23, 800},
        // Time 0: the right side reads the entry at write_index, written 2048
        // samples earlier; the left the one after it, written 2047 earlier.
        {0, 0, 2047, 2048},
    };
    for (const Case& c : cases) {
        DelayFixture ch(2048, {128, 64, c.lt, c.rt, 90, 0, 30});
        std::vector<float> buf(2 * 2200, 0.0f);
        buf[0] = buf[1] = 1.0f;
        ch.run_channel(buf);
        for (int i = 0; i < 2200; ++i) {
            // The pulse enters with the 2^-18 offset and returns exactly.
            const float pulse = 1.0f + denormal_offset;
            ASSERT_EQ(buf[2 * i] == pulse, i == c.left_at) << c.lt << " left " << i;
            ASSERT_EQ(buf[2 * i + 1] == pulse, i == c.right_at) << c.rt << " right " << i;
            if (i != c.left_at) {
                ASSERT_LT(std::fabs(buf[2 * i]), 1e-5f);
            }
            if (i != c.right_at) {
                ASSERT_LT(std::fabs(buf[2 * i + 1]), 1e-5f);
            }
        }
    }
}

TEST_F(ModDelayTest, AmountMixesWetAndDry) {
    struct Case { float amount, wet, dry; } cases[] = {{128, 1, 0}, {0, -1, 0}, {96, 0.5f, 0.5f}, {32, -0.5f, 0.5f}};
    for (const Case& c : cases) {
        DelayFixture ch(2048, {c.amount, 64, 2, 2, 0, 0, 64});
        std::vector<float> buf(2 * 256, 0.0f);
        buf[0] = buf[1] = 0.5f;
        ch.run_channel(buf);
        EXPECT_NEAR(buf[1], 0.5f * c.dry, 1e-5f) << c.amount;
        EXPECT_NEAR(buf[2 * 16 + 1], 0.5f * c.wet, 1e-5f) << c.amount;
        EXPECT_NEAR(buf[2 * 15], 0.5f * c.wet, 1e-5f) << c.amount;
    }
}

TEST_F(ModDelayTest, Amount64BypassesAndKeepsAllState) {
    DelayFixture ch(2048, {100, 90, 5, 7, 100, 50, 20});
    std::vector<float> warm(2 * 300);
    uint32_t seed = 9;
    for (float& x : warm) x = rand_bipolar(seed = rand_next(seed));
    ch.run_channel(warm);
    const ModDelay before = ch.md;
    const std::vector<float> left = ch.left, right = ch.right;
    ch.set({64, 90, 5, 7, 100, 50, 20});
    std::vector<float> buf = warm;
    ch.run_channel(buf);
    EXPECT_EQ(std::memcmp(buf.data(), warm.data(), buf.size() * sizeof(float)), 0);
    EXPECT_EQ(ch.md.write_index, before.write_index);
    EXPECT_EQ(ch.md.lfo_phase, before.lfo_phase);
    EXPECT_EQ(ch.left, left);
    EXPECT_EQ(ch.right, right);
}

TEST_F(ModDelayTest, FeedbackOfFullMagnitudeKeepsAPulseUndamped) {
    // feedback 128: every echo returns at +1; feedback 0: the sign alternates.
    for (float fb : {128.0f, 0.0f}) {
        DelayFixture ch(2048, {128, fb, 8, 8, 0, 0, 64});
        std::vector<float> buf(2 * 64 * 31, 0.0f);
        buf[0] = buf[1] = 1.0f;
        ch.run_channel(buf);
        // Each pass also carries the 2^-18 input offset round again, so the echoes
        // may grow by up to one offset per pass, but they never decay.
        float sign = 1.0f;
        const float drift = 31 * denormal_offset;
        for (int k = 1; k <= 30; ++k) {
            EXPECT_NEAR(buf[2 * 64 * k + 1], sign, drift) << fb << " echo " << k;
            EXPECT_GE(std::fabs(buf[2 * 64 * k + 1]), 1.0f) << fb << " echo " << k;
            // The left side is one sample shorter, so its echoes come every 63.
            EXPECT_NEAR(buf[2 * 63 * k], sign, drift) << fb << " echo " << k;
            if (fb == 0.0f) sign = -sign;
        }
    }
}

TEST_F(ModDelayTest, PhaseOffsetSweepsTheSidesTogetherOrOpposite) {
    // A ramp input turns every output into a reading of its own delay.
    for (float phase : {64.0f, 0.0f}) {
        DelayFixture ch(2048, {128, 64, 16, 16, 128, 64, phase});
        const int frames = 6000;
        std::vector<float> buf(2 * frames);
        for (int i = 0; i < frames; ++i) buf[2 * i] = buf[2 * i + 1] = static_cast<float>(i);
        ch.run_channel(buf);
        double lo = 1e9, hi = -1e9;
        for (int i = 1200; i < frames; ++i) {
            const double dl = i - buf[2 * i], dr = i - buf[2 * i + 1];
            lo = std::min(lo, dl);
            hi = std::max(hi, dl);
            if (phase == 64.0f) {
                ASSERT_NEAR(dr - dl, 1.0, 0.01) << i;  // same sweep, right one sample longer
            } else {
                // Half a cycle apart: (127 + tri * 512) + (128 + (1 - tri) * 512).
                ASSERT_NEAR(dl + dr, 767.0, 0.01) << i;
            }
        }
        EXPECT_NEAR(lo, 127.0, 1.0);   // base 128 less one sample on the left
        EXPECT_NEAR(hi, 127.0 + 512.0, 1.0);
    }
}

TEST_F(ModDelayTest, GlobalFormAddsOnlyTheWetSignal) {
    DelayFixture gl(32768, {0, 64, 1, 2, 40, 0, 64});  // wet -1, 248 and 496 samples
    const int frames = 640;
    std::vector<float> bus(frames, 0.0f), out(2 * frames), pattern(2 * frames);
    bus[0] = 1.0f;
    for (int i = 0; i < 2 * frames; ++i) pattern[i] = out[i] = 0.25f * std::sin(0.01f * i);
    for (int f = 0; f < frames; f += 128) moddelay_render_global(gl.md, bus.data() + f, out.data() + 2 * f, 128);
    for (int i = 0; i < frames; ++i) {
        const float dl = out[2 * i] - pattern[2 * i], dr = out[2 * i + 1] - pattern[2 * i + 1];
        ASSERT_NEAR(dl, i == 247 ? -1.0f : 0.0f, 1e-5f) << i;
        ASSERT_NEAR(dr, i == 496 ? -1.0f : 0.0f, 1e-5f) << i;
    }
    // Bypassed, it leaves the master alone.
    gl.set({64, 64, 1, 2, 40, 0, 64});
    const std::vector<float> before = out;
    moddelay_render_global(gl.md, bus.data(), out.data(), 128);
    EXPECT_EQ(out, before);
}

}  // namespace
