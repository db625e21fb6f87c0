#include "synth/effects/compressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

// Parameter order: mode, stereo, auto gain, lookahead, threshold, ratio, attack,
// release, output gain.
using Params = std::vector<float>;

// A compressor as the engine has it: cleared state, comp_init, then a set.
std::unique_ptr<Compressor> make_comp(const Params& p) {
    auto c = std::make_unique<Compressor>();
    std::memset(c.get(), 0, sizeof(Compressor));
    comp_init(*c);
    comp_set(*c, p.data());
    return c;
}

// Renders interleaved frames in place in blocks of 128 with a borrowed level buffer.
void run(Compressor& c, std::vector<float>& buf) {
    std::vector<float> level(2 * 128);
    const int frames = static_cast<int>(buf.size() / 2);
    for (int f = 0; f < frames; f += 128) comp_render(c, buf.data() + 2 * f, level.data(), std::min(128, frames - f));
}

std::vector<float> noise(int frames, uint32_t seed, float amp) {
    std::vector<float> v(2 * frames);
    for (float& x : v) x = rand_bipolar(seed = rand_next(seed)) * amp;
    return v;
}

class CompressorTest : public ::testing::Test {
protected:
    void SetUp() override { rate_constants_init(44100); }
    FpEnvGuard env;
};

TEST_F(CompressorTest, Mode0PassesUnchangedWithoutDelay) {
    for (float stereo : {0.0f, 1.0f}) {
        auto c = make_comp({0, stereo, 0, 50, 10, 128, 0, 0, 100});
        EXPECT_EQ(c->mode_word & 4, 4);
        const std::vector<float> in = noise(300, 4, 3.0f);
        std::vector<float> buf = in;
        run(*c, buf);
        EXPECT_EQ(buf, in);
        EXPECT_EQ(c->look_pos, 0);
        EXPECT_EQ(c->rms_pos, 0);
        EXPECT_EQ(c->peak_left, 0.0f);
    }
}

TEST_F(CompressorTest, LookaheadLength) {
    struct Case { float ms; int32_t len; } cases[] = {{0, 0}, {2, 88}, {127, 5601}, {128, 5645}, {255, comp_look_frames - 1}};
    for (const Case& c : cases) EXPECT_EQ(make_comp({1, 1, 0, c.ms, 64, 64, 0, 0, 64})->lookahead_len, c.len) << c.ms;
}

TEST_F(CompressorTest, Ratio0IsAPureDelayOfLookaheadPlusOne) {
    struct Case { float ms, auto_gain, out_gain; double gain; } cases[] = {
        {0, 0, 64, 1.0}, {2, 0, 64, 1.0}, {10, 0, 80, 2.0}, {3, 1, 64, 1.0 / 0.25}, {1, 1, 48, 0.5 / 0.25},
    };
    for (const Case& k : cases) {
        // Stereo peak: the first set resets the gains to 1. Threshold 64: T = 0.25.
        auto c = make_comp({1, 1, k.auto_gain, k.ms, 64, 0, 30, 30, k.out_gain});
        const int delay = c->lookahead_len + 1;
        const std::vector<float> in = noise(1200, 8, 2.0f);
        std::vector<float> buf = in;
        run(*c, buf);
        // The stored sample is divided by the threshold, the output scaled back.
        const float factor_check = c->inv_threshold * c->out_scale;
        EXPECT_NEAR(factor_check, k.gain, 1e-6 * k.gain) << k.ms;
        for (int i = 0; i < 2 * 1200; ++i) {
            const float expected = i < 2 * delay ? 0.0f : in[i - 2 * delay] * c->inv_threshold * c->out_scale * 1.0f;
            ASSERT_EQ(buf[i], expected) << k.ms << " at " << i;
        }
    }
}

TEST_F(CompressorTest, LimitingBringsASteadyPeakToTheThreshold) {
    // ratio 128 with instant attack and release: gain 1/v, so the output sits at the
    // threshold T = 0.25, or at 1.0 with auto gain, times 2^((output gain - 64)/16).
    struct Case { float mode, stereo, auto_gain, out_gain; float level; } cases[] = {
        {1, 0, 0, 64, 0.25f}, {1, 1, 0, 64, 0.25f}, {1, 1, 1, 64, 1.0f}, {1, 0, 0, 80, 0.5f}, {1, 1, 1, 48, 0.5f},
    };
    for (const Case& k : cases) {
        auto c = make_comp({k.mode, k.stereo, k.auto_gain, 0, 64, 128, 0, 0, k.out_gain});
        std::vector<float> buf(2 * 512);
        for (int i = 0; i < 512; ++i) {
            buf[2 * i] = 0.8f;
            buf[2 * i + 1] = -0.8f * (k.stereo == 0 ? -1.0f : 1.0f);  // linked: same sign, mid 0.8
        }
        run(*c, buf);
        for (int i = 2; i < 2 * 512; ++i) ASSERT_NEAR(std::fabs(buf[i]), k.level, 2e-7f * k.level) << i;
    }
}

TEST_F(CompressorTest, LinkedPeakFirstSetStartsAtGainZero) {
    // Peak, linked decodes to 0, the value prev_mode_word already holds: no reset.
    auto c = make_comp({1, 0, 0, 0, 90, 64, 0, 64, 64});
    EXPECT_EQ(c->gain_left, 0.0f);
    EXPECT_EQ(c->gain_right, 0.0f);
    std::vector<float> buf(2 * 256, 0.0f);
    run(*c, buf);
    // Silence stays below the threshold: the gain rises at 2^-8 a sample toward 1.
    const double expected = 1.0 - std::pow(1.0 - 1.0 / 256.0, 256.0);
    EXPECT_NEAR(expected, 0.63, 0.005);
    EXPECT_NEAR(c->gain_left, expected, 1e-5);
    EXPECT_EQ(c->gain_left, c->gain_right);
    // Any other first mode resets to gain 1.
    EXPECT_EQ(make_comp({1, 1, 0, 0, 90, 64, 0, 64, 64})->gain_left, 1.0f);
}

TEST_F(CompressorTest, LinkedModesShareTheGainStereoModesDoNot) {
    for (float mode : {1.0f, 2.0f}) {
        for (float stereo : {0.0f, 1.0f}) {
            auto c = make_comp({mode, stereo, 0, 1, 40, 128, 0, 0, 64});  // T about 0.068
            std::vector<float> buf(2 * 1024);
            for (int i = 0; i < 1024; ++i) {
                buf[2 * i] = 0.9f * std::sin(0.05f * i);
                buf[2 * i + 1] = 0.01f;
            }
            run(*c, buf);
            if (stereo == 0.0f) {
                EXPECT_EQ(c->gain_left, c->gain_right) << mode;
                EXPECT_LT(c->gain_left, 1.0f) << mode;
            } else {
                EXPECT_EQ(c->gain_right, 1.0f) << mode;
                EXPECT_LT(c->gain_left, 0.6f) << mode;
            }
        }
    }
}

TEST_F(CompressorTest, ChangeOfDecodedModeResetsDetectorsAndGains) {
    auto c = make_comp({2, 1, 0, 3, 40, 100, 20, 60, 64});
    std::vector<float> buf = noise(600, 2, 1.0f);
    run(*c, buf);
    ASSERT_LT(c->gain_left, 1.0f);
    const float gain = c->gain_left, sum = c->rms_sum_left;
    const int32_t look = c->look_pos, rms = c->rms_pos;
    const Params same = {2, 1, 0, 5, 60, 30, 0, 0, 70};  // same mode, other settings
    comp_set(*c, same.data());
    EXPECT_EQ(c->gain_left, gain);
    EXPECT_EQ(c->rms_sum_left, sum);
    const Params other = {1, 1, 0, 5, 60, 30, 0, 0, 70};
    comp_set(*c, other.data());
    EXPECT_EQ(c->gain_left, 1.0f);
    EXPECT_EQ(c->gain_right, 1.0f);
    EXPECT_EQ(c->rms_sum_left, 0.0f);
    EXPECT_EQ(c->rms_sum_right, 0.0f);
    for (float w : c->rms_window) ASSERT_EQ(w, 0.0f);
    EXPECT_EQ(c->look_pos, look);  // the look-ahead position and the RMS slot stay
    EXPECT_EQ(c->rms_pos, rms);
}

TEST_F(CompressorTest, StereoRmsLevelCreepsUpInSilence) {
    auto c = make_comp({2, 1, 0, 0, 64, 64, 0, 0, 64});
    std::vector<float> level(2 * 128), buf(2 * 128, 0.0f);
    float last = 0.0f;
    for (int f = 1; f <= 160; ++f) {
        std::fill(buf.begin(), buf.end(), 0.0f);
        comp_render(*c, buf.data(), level.data(), 128);
        ASSERT_GT(level[2 * 127], last) << f;
        ASSERT_EQ(level[2 * 127], level[2 * 127 + 1]);
        last = level[2 * 127];
    }
    // 2^-18 per sample, never taken out again.
    EXPECT_NEAR(c->rms_sum_left, 160 * 128 * denormal_offset, 1e-4 * 160 * 128 * denormal_offset);
}

TEST_F(CompressorTest, NegativeRmsSumGivesLevelZeroNotNaN) {
    // A loud sample followed by one too small to register in the running sum: when
    // both have left the window the sum ends below zero.
    auto c = make_comp({2, 0, 0, 0, 20, 128, 10, 10, 64});
    std::vector<float> buf(2 * 8400, 0.0f), level(2 * 128);
    buf[0] = buf[1] = 1.0f;
    buf[2] = buf[3] = 1e-4f;
    bool went_negative = false;
    for (int f = 0; f < 8400; f += 128) {
        const int n = std::min(128, 8400 - f);
        comp_render(*c, buf.data() + 2 * f, level.data(), n);
        went_negative |= c->rms_sum_left < 0.0f;
        for (int i = 0; i < 2 * n; ++i) ASSERT_FALSE(std::isnan(level[i])) << f;
    }
    EXPECT_TRUE(went_negative);
    for (float x : buf) ASSERT_TRUE(std::isfinite(x));
    EXPECT_TRUE(std::isfinite(c->gain_left));
}

// A non-finite sample reaches the RMS window: -inf makes the running sum +inf (a
// level of +inf, a target of 0), and the NaN after it makes the sum NaN. A NaN sum is
// not below zero: its level is NaN, and so are the target and the running gain of
// every side that reads it. In stereo mode the right side stays finite.
TEST_F(CompressorTest, RmsLevelOfANaNSumIsNaN) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float stereo : {0.0f, 1.0f}) {
        auto c = make_comp({2, stereo, 0, 0, 64, 64, 10, 40, 64});
        std::vector<float> buf = {-inf, 0.5f, nan, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f};
        std::vector<float> level(buf.size());
        comp_render(*c, buf.data(), level.data(), 4);
        const bool linked = stereo == 0.0f;
        EXPECT_EQ(level[0], inf) << stereo;
        EXPECT_EQ(level[1] == inf, linked) << stereo;
        for (int i = 2; i < 8; i += 2) {
            EXPECT_TRUE(std::isnan(level[i])) << stereo << ", frame " << i / 2;
            EXPECT_EQ(std::isnan(level[i + 1]), linked) << stereo << ", frame " << i / 2;
        }
        EXPECT_TRUE(std::isnan(c->rms_sum_left)) << stereo;
        EXPECT_TRUE(std::isnan(c->gain_left)) << stereo;
        EXPECT_EQ(std::isnan(c->gain_right), linked) << stereo;
        EXPECT_EQ(std::isfinite(c->gain_right), !linked) << stereo;
        // The output lags by one sample; from the NaN gain on, the left side is NaN.
        EXPECT_EQ(buf[0], 0.0f);
        for (int i = 2; i < 8; i += 2) EXPECT_TRUE(std::isnan(buf[i])) << stereo << ", frame " << i / 2;
    }
}

// A sum below zero has the level 0, on either detector: its true value is about zero.
TEST_F(CompressorTest, RmsLevelOfANegativeSumIsZero) {
    for (float stereo : {0.0f, 1.0f}) {
        auto c = make_comp({2, stereo, 0, 0, 64, 64, 10, 40, 64});
        c->rms_sum_left = c->rms_sum_right = -1e-3f;
        std::vector<float> buf(2 * 4, 0.0f), level(buf.size());
        comp_render(*c, buf.data(), level.data(), 4);
        for (float v : level) EXPECT_EQ(v, 0.0f) << stereo;
        EXPECT_LT(c->rms_sum_left, 0.0f);
        EXPECT_EQ(c->gain_left, 1.0f);
        EXPECT_EQ(c->gain_right, 1.0f);
    }
}

}  // namespace
