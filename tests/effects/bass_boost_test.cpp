#include "synth/effects/bass_boost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

class BassBoostTest : public ::testing::Test {
protected:
    void SetUp() override { rate_constants_init(44100); }
    FpEnvGuard env;
};

BassBoost make_boost(float boost) {
    BassBoost b{};
    bass_boost_set(b, &boost);
    return b;
}

std::vector<float> test_signal(int frames) {
    std::vector<float> buf(2 * frames);
    uint32_t seed = 1;
    for (float& v : buf) {
        seed = rand_next(seed);
        v = rand_bipolar(seed) * 0.5f;
    }
    return buf;
}

// Ratio of output to input RMS for a sine of freq Hz, measured after settling.
double sine_gain(float boost, double freq) {
    BassBoost b = make_boost(boost);
    const int frames = 44100;
    std::vector<float> buf(2 * frames);
    for (int i = 0; i < frames; ++i) {
        buf[2 * i] = buf[2 * i + 1] = static_cast<float>(0.1 * std::sin(2 * pi_d * freq * i / 44100.0));
    }
    const std::vector<float> in = buf;
    bass_boost_render(b, buf.data(), frames);
    double e_in = 0, e_out = 0;
    for (int i = frames / 2; i < frames; ++i) {
        e_in += in[2 * i] * static_cast<double>(in[2 * i]);
        e_out += buf[2 * i] * static_cast<double>(buf[2 * i]);
    }
    return std::sqrt(e_out / e_in);
}

TEST_F(BassBoostTest, RoundedParameterSwitchesItOffBitForBit) {
    struct Case { float boost; bool on; } cases[] = {{0.0f, false}, {0.4f, false}, {0.6f, true}, {64.0f, true}};
    for (const Case& c : cases) {
        BassBoost b = make_boost(c.boost);
        std::vector<float> buf = test_signal(128);
        const std::vector<float> in = buf;
        bass_boost_render(b, buf.data(), 128);
        const bool same = std::memcmp(buf.data(), in.data(), buf.size() * sizeof(float)) == 0;
        EXPECT_EQ(same, !c.on) << c.boost;
        if (!c.on) {
            EXPECT_EQ(b.out1_left, 0.0f) << "state must not move while off";
        }
    }
}

TEST_F(BassBoostTest, ShelfGainIsASquaredBelowAndUnityAbove) {
    // boost 127: A^2 = 2^(127/64), about +11.9 dB; at the 150 Hz corner the gain is A.
    const double a2 = std::exp2(127.0 / 64.0);
    EXPECT_NEAR(sine_gain(127.0f, 20.0), a2, 0.03 * a2);
    EXPECT_NEAR(sine_gain(127.0f, 150.0), std::sqrt(a2), 0.01 * a2);
    EXPECT_NEAR(sine_gain(127.0f, 10000.0), 1.0, 0.01);
    EXPECT_NEAR(sine_gain(1.0f, 20.0), std::exp2(1.0 / 64.0), 0.002);
}

TEST_F(BassBoostTest, Boost64DoublesAConstant) {
    BassBoost b = make_boost(64.0f);
    std::vector<float> buf(2 * 44100, 0.25f);
    bass_boost_render(b, buf.data(), 44100);
    // A^2 = 2 times (input + 2^-18): the offset enters the filter with the input.
    // 1 + a1 + a2 is about 3e-4, so float coefficients and recursion hold the DC
    // gain of 2 to about 1e-4 relative.
    const double expected = 2.0 * (0.25 + denormal_offset);
    EXPECT_NEAR(buf[2 * 44099], expected, 2e-4 * expected);
    EXPECT_NEAR(buf[2 * 44099 + 1], expected, 2e-4 * expected);
}

TEST_F(BassBoostTest, StateSurvivesOffAndOn) {
    // A unit switched off for the middle frame gives the same samples in frames 1
    // and 3 as a unit that never saw frame 2.
    const std::vector<float> sig = test_signal(384);
    BassBoost b = make_boost(100.0f);
    BassBoost ref = make_boost(100.0f);
    std::vector<float> out = sig, expect(sig.begin(), sig.begin() + 256);
    expect.insert(expect.end(), sig.begin() + 512, sig.end());

    bass_boost_render(b, out.data(), 128);
    const float off = 0.0f, on = 100.0f;
    bass_boost_set(b, &off);
    bass_boost_render(b, out.data() + 256, 128);
    bass_boost_set(b, &on);
    bass_boost_render(b, out.data() + 512, 128);

    bass_boost_render(ref, expect.data(), 128);
    bass_boost_render(ref, expect.data() + 256, 128);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(out[i], expect[i]) << i;
        ASSERT_EQ(out[256 + i], sig[256 + i]) << "off frame must pass unchanged " << i;
        ASSERT_EQ(out[512 + i], expect[256 + i]) << i;
    }
}

TEST_F(BassBoostTest, SidesAreIndependentAndSilenceCarriesOnlyTheOffset) {
    const int frames = 44100;
    std::vector<float> buf = test_signal(frames);
    for (int i = 0; i < frames; ++i) buf[2 * i + 1] = 0.0f;
    std::vector<float> silent(2 * frames, 0.0f);
    BassBoost b = make_boost(127.0f), ref = make_boost(127.0f);
    bass_boost_render(b, buf.data(), frames);
    bass_boost_render(ref, silent.data(), frames);
    for (int i = 0; i < frames; ++i) ASSERT_EQ(buf[2 * i + 1], silent[2 * i + 1]) << i;
    const double a2 = static_cast<double>(pow2(127.0f / 128.0f)) * pow2(127.0f / 128.0f);
    // Within the float precision of the DC gain (see Boost64DoublesAConstant).
    EXPECT_NEAR(buf[2 * frames - 1], denormal_offset * a2, 1e-3 * denormal_offset * a2);
}

}  // namespace
