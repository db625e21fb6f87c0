/*
 * Checks each mode of the Distortion unit, chosen by the first parameter: overdrive 1, clip 2, bit
 * crusher 3, decimator 4, filter modes 5 to 15, and mode 0, which passes input through bit for
 * bit. Every unit comes from make_dist, so tests see exactly what distortion_set derives from a
 * freshly initialised unit. Results are read back through the mono and stereo render calls and the
 * fields set fills in, such as in_gain, bias, crush_xor and hold_step. The fixture fixes the rate
 * at 44100 before each test, and an FpEnvGuard lasts for the test's lifetime.
 */
#include "synth/effects/distortion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

class DistortionTest : public ::testing::Test {
protected:
    void SetUp() override { rate_constants_init(44100); }
    FpEnvGuard env;
};

// Parameters go in the order mode, drive, param_a, param_b, and init runs before set so that set
// works on cleared state.
Distortion make_dist(float mode, float drive, float a, float b) {
    Distortion d{};
    distortion_init(d);
    const float p[4] = {mode, drive, a, b};
    distortion_set(d, p);
    return d;
}

// The unit keeps whatever state this one-sample render leaves, so cases that share one Distortion
// also share its history.
float run_one(Distortion& d, float x) {
    distortion_render_mono(d, &x, &x, 1);
    return x;
}

// The seed advances before each draw, so the first sample comes from rand_next(seed), and equal
// seeds give equal vectors for comparing units.
std::vector<float> noise(int n, uint32_t seed, float amp) {
    std::vector<float> v(n);
    for (float& x : v) {
        seed = rand_next(seed);
        x = rand_bipolar(seed) * amp;
    }
    return v;
}

// The exact equalities at drive 32 show that no gain is applied: inside [-1, 1] the input returns
// unchanged, and beyond it the input is limited to plus or minus 1.
TEST_F(DistortionTest, ClipAtUnityPassesTheRangeAndLimitsTheRest) {
    Distortion d = make_dist(2, 32, 128, 64);
    const float cases[][2] = {{-3.0f, -1.0f}, {-1.0f, -1.0f}, {-0.3f, -0.3f}, {0.0f, 0.0f},
                              {0.7071f, 0.7071f}, {1.0f, 1.0f}, {1.0001f, 1.0f}, {40.0f, 1.0f}};
    for (const auto& c : cases) EXPECT_EQ(run_one(d, c[0]), c[1]) << c[0];
}

TEST_F(DistortionTest, OverdriveLevelAndDrive) {
    // param_a 0: silence for any input.
    Distortion mute = make_dist(1, 90, 0, 64);
    // Amplitude 2 drives the input well past unity, yet the output must still be exactly zero.
    std::vector<float> buf = noise(256, 5, 2.0f);
    distortion_render_mono(mute, buf.data(), buf.data(), 256);
    for (float x : buf) ASSERT_EQ(x, 0.0f);
    // drive 32: an input of 1 reaches param_a / 128, up to the 4.6e-6 by which the
    // fast arctangent of 1 falls short of the exact one.
    for (float a : {16.0f, 64.0f, 100.0f, 128.0f}) {
        Distortion d = make_dist(1, 32, a, 64);
        // The tolerance is relative to the level, so for example a 64 expects 0.5 within 2.5e-6.
        EXPECT_NEAR(run_one(d, 1.0f), a / 128.0f, 5e-6f * a / 128.0f) << a;
        EXPECT_NEAR(run_one(d, -1.0f), -a / 128.0f, 5e-6f * a / 128.0f) << a;
    }
}

TEST_F(DistortionTest, BiasTurnsSilenceIntoAConstant) {
    // drive 48: in_gain 2, so bias = (b - 64) / 64 * 2.
    struct Case { float mode, b, bias; } cases[] = {
        {1, 96, 1.0f}, {1, 80, 0.5f}, {1, 0, -2.0f}, {2, 80, 0.5f}, {2, 96, 1.0f}, {2, 0, -2.0f}, {2, 127, 1.96875f},
    };
    const float a = 100.0f;
    for (const Case& c : cases) {
        Distortion d = make_dist(c.mode, 48, a, c.b);
        EXPECT_EQ(d.in_gain, 2.0f);
        EXPECT_EQ(d.bias, c.bias);
        const float level = a / 128.0f;
        float expected;
        if (c.mode == 1) {
            // Overdrive gives the fast arctangent of the bias, scaled by level over the exact
            // arctangent of in_gain 2.
            expected = atan_approx(c.bias) * (level / static_cast<float>(std::atan(2.0)));
        } else {
            // Clip limits the bias first, so b 0 (bias -2) gives -level and b 127 (bias 1.96875)
            // gives +level.
            expected = std::fmax(-1.0f, std::fmin(1.0f, c.bias)) * level;
        }
        EXPECT_FLOAT_EQ(run_one(d, 0.0f), expected) << c.mode << " " << c.b;
    }
}

TEST_F(DistortionTest, BitCrusherQuantisesClampsAndFlipsBits) {
    // Samples map to steps of 1/32768 and are limited to plus or minus 32767. Param_a 1 makes the
    // steps 257 units wide: 0.01 is 327.68 units, which is one step, and 0.003 is 98.3 units,
    // which is none. The xor acts on the integer before it converts back, so -1 xor 32768 gives
    // -32769.
    struct Case { float drive, a, b, in, out; } cases[] = {
        {32, 0, 0, 0.5f, 0.5f},
        {32, 0, 0, 1.5f, 32767.0f / 32768.0f},
        {32, 0, 0, -1.5f, -32767.0f / 32768.0f},
        {32, 0, 0, 0.30000001f, 9830.0f / 32768.0f},     // 0.3 * 32768 = 9830.4
        {32, 0, 64, 0.0f, 1.0f},                          // xor 32768
        {32, 0, 64, -1.0f / 32768.0f, -32769.0f / 32768.0f},
        {32, 1, 0, 0.01f, 257.0f / 32768.0f},             // one step of 257 units
        {32, 1, 0, 0.003f, 0.0f},
        // drive 128 and param_a 128: the integer product exceeds 32 bits and clamps.
        {128, 128, 0, 1e4f, 32767.0f / 32768.0f},
        {128, 128, 0, -1e4f, -32767.0f / 32768.0f},
    };
    for (const Case& c : cases) {
        Distortion d = make_dist(3, c.drive, c.a, c.b);
        EXPECT_EQ(run_one(d, c.in), c.out) << c.drive << " " << c.a << " " << c.b << " " << c.in;
    }
    Distortion d = make_dist(3, 32, 0, 127);
    // 127 * 512 = 65024, in line with param_b 64 giving the 32768 used above.
    EXPECT_EQ(d.crush_xor, 65024);
}

TEST_F(DistortionTest, DecimatorHoldsAtItsRate) {
    // By the formula given further down, param_a 64 gives 2^32 * 2^-5 = 2^27 and 0 gives 2^22; at
    // 128 the formula reaches 2^32, one past the 32-bit range, and the step reads 0.
    struct Case { float a; uint32_t step; } steps[] = {{64, 1u << 27}, {0, 1u << 22}, {128, 0}};
    for (const Case& c : steps) EXPECT_EQ(make_dist(4, 32, c.a, 64).hold_step, c.step) << c.a;

    Distortion d = make_dist(4, 32, 64, 64);  // renewed every 32 samples
    std::vector<float> in(200), out(200);
    for (int i = 0; i < 200; ++i) in[i] = 1.0f + i;
    distortion_render_mono(d, in.data(), out.data(), 200);
    for (int i = 0; i < 200; ++i) {
        // The 32nd addition (index 31) is the first to wrap.
        const float expected = i < 31 ? 0.0f : in[31 + (i - 31) / 32 * 32];
        ASSERT_EQ(out[i], expected) << i;
    }
    // param_a 128: the step is 0 and the last held value stays for ever.
    const float hold = 128.0f;
    const float p[4] = {4, 32, hold, 64};
    // Set keeps the running phase and held value, so the new render starts from in[191], the last
    // renewal (at 191 + 32 = 223 the next one would fall past the buffer).
    distortion_set(d, p);
    distortion_render_mono(d, in.data(), out.data(), 200);
    for (float x : out) ASSERT_EQ(x, in[191]);
}

TEST_F(DistortionTest, StereoDecimatorRenewsBothSidesOnTheSameFrames) {
    Distortion d = make_dist(4, 32, 70, 64);
    const int n = 300;
    std::vector<float> buf(2 * n);
    for (int i = 0; i < n; ++i) {
        buf[2 * i] = 1.0f + i;
        buf[2 * i + 1] = -1.0f - i;
    }
    // The right input is the negative of the left, so holding both on the same frames keeps each
    // right output the negative of its left one.
    distortion_render_stereo(d, buf.data(), buf.data(), n);
    int renewals = 0;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(buf[2 * i + 1], -buf[2 * i]) << i;
        if (buf[2 * i] == 1.0f + i) ++renewals;
    }
    // param_a 70: the step is 2^32 * 2^(10 (70/128 - 1)), a renewal about every 23 frames.
    EXPECT_GE(renewals, 10);
}

TEST_F(DistortionTest, ModeIsTakenModulo16) {
    Distortion d16 = make_dist(16, 90, 100, 30);
    EXPECT_EQ(d16.mode, 0);
    std::vector<float> in = noise(128, 3, 1.0f), out(128);
    distortion_render_mono(d16, in.data(), out.data(), 128);
    // Mode 16 wraps to 0, and mode 0 must leave every bit of the input unchanged.
    EXPECT_EQ(std::memcmp(in.data(), out.data(), sizeof(float) * 128), 0);

    Distortion d21 = make_dist(21, 90, 80, 30), d5 = make_dist(5, 90, 80, 30);
    EXPECT_EQ(d21.mode, 5);
    // Modes 21 and 5 must set up identical filter1 bytes and then render identical output.
    EXPECT_EQ(std::memcmp(&d21.filter1, &d5.filter1, sizeof(VoiceFilter)), 0);
    std::vector<float> a = in, b = in;
    distortion_render_mono(d21, a.data(), a.data(), 128);
    distortion_render_mono(d5, b.data(), b.data(), 128);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * 128), 0);
}

TEST_F(DistortionTest, StereoFilterModesKeepSeparateSidesAndMonoUsesFilter1Alone) {
    const int n = 128;
    const std::vector<float> left = noise(3 * n, 11, 0.8f), right = noise(3 * n, 12, 0.8f);
    for (int mode = 5; mode <= 15; ++mode) {
        Distortion st = make_dist(static_cast<float>(mode), 32, 70, 90);
        // Reference: two mono units, one per side, each running its filter1 only.
        Distortion ml = make_dist(static_cast<float>(mode), 32, 70, 90);
        Distortion mr = make_dist(static_cast<float>(mode), 32, 70, 90);
        // Mono use must ignore filter2 and held_right whatever they hold.
        for (Distortion* m : {&ml, &mr}) {
            m->filter2.low = 123.0f;
            m->filter2.band = -45.0f;
            m->filter2.stage[3] = 0.5f;
            m->held_right = 9.0f;
        }
        std::vector<float> stereo(6 * n), out(6 * n), l = left, r = right;
        for (int i = 0; i < 3 * n; ++i) {
            stereo[2 * i] = left[i];
            stereo[2 * i + 1] = right[i];
        }
        for (int f = 0; f < 3; ++f) {
            // In place for the first frames, out of place for the last.
            if (f < 2) {
                distortion_render_stereo(st, stereo.data() + 2 * n * f, stereo.data() + 2 * n * f, n);
            } else {
                distortion_render_stereo(st, stereo.data() + 2 * n * f, out.data() + 2 * n * f, n);
                std::memcpy(stereo.data() + 2 * n * f, out.data() + 2 * n * f, sizeof(float) * 2 * n);
            }
            distortion_render_mono(ml, l.data() + n * f, l.data() + n * f, n);
            distortion_render_mono(mr, r.data() + n * f, r.data() + n * f, n);
        }
        for (int i = 0; i < 3 * n; ++i) {
            ASSERT_EQ(stereo[2 * i], l[i]) << "mode " << mode << " left " << i;
            ASSERT_EQ(stereo[2 * i + 1], r[i]) << "mode " << mode << " right " << i;
        }
        // Rendering gives each filter a stride: 2 for interleaved stereo and 1 for mono.
        EXPECT_EQ(st.filter1.sample_step, 2);
        EXPECT_EQ(st.filter2.sample_step, 2);
        EXPECT_EQ(ml.filter1.sample_step, 1);
        // The filter does work: low-passing white noise at cutoff 70 (about 1.4 kHz)
        // removes most of its energy; mode 12 hands the filter its bypass.
        double e_in = 0, e_out = 0;
        for (int i = 0; i < 3 * n; ++i) {
            e_in += static_cast<double>(left[i]) * left[i];
            e_out += static_cast<double>(l[i]) * l[i];
        }
        if (mode == 5) {
            // For mode 5, the filtered output must keep under a fifth of the input energy.
            EXPECT_LT(e_out, 0.2 * e_in);
        }
        if (mode == 12) {
            // For mode 12, the bypass must give back exactly the input energy.
            EXPECT_EQ(e_out, e_in);
        }
    }
}

TEST_F(DistortionTest, StateSurvivesSetAndInitClearsIt) {
    Distortion d = make_dist(4, 32, 64, 64);
    std::vector<float> buf = noise(100, 7, 1.0f);
    distortion_render_mono(d, buf.data(), buf.data(), 100);
    const uint32_t phase = d.hold_phase;
    const float held = d.held_left;
    const float clip[4] = {2, 40, 100, 70};
    // Switching to clip mode must leave the decimator's phase and held value as they were.
    distortion_set(d, clip);
    EXPECT_EQ(d.hold_phase, phase);
    EXPECT_EQ(d.held_left, held);
    // Init, unlike set, clears the phase and both held values.
    distortion_init(d);
    EXPECT_EQ(d.hold_phase, 0u);
    EXPECT_EQ(d.held_left, 0.0f);
    EXPECT_EQ(d.held_right, 0.0f);
}

}  // namespace
