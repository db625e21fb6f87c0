#include "synth/effects/reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

// Parameter order: time, high cut (damping), low cut, input.
std::unique_ptr<Reverb> make_reverb(std::initializer_list<float> prm) {
    auto r = std::make_unique<Reverb>();
    reverb_init(*r);
    std::vector<float> p(prm);
    reverb_set(*r, p.data());
    return r;
}

std::vector<float> noise(int n, uint32_t seed) {
    std::vector<float> v(n);
    for (float& x : v) x = rand_bipolar(seed = rand_next(seed)) * 0.5f;
    return v;
}

// Renders the bus into a zeroed stereo buffer in frames of 128.
std::vector<float> render(Reverb& r, const std::vector<float>& bus) {
    const int n = static_cast<int>(bus.size());
    std::vector<float> out(2 * n, 0.0f);
    for (int f = 0; f < n; f += 128) reverb_render(r, bus.data() + f, out.data() + 2 * f, std::min(128, n - f));
    return out;
}

const float base[6] = {0.9663845896720886f, 0.9581863880157471f, 0.9537839293479919f,
                       0.9509331583976746f, 0.9942600727081299f, 0.9980447292327881f};

class ReverbTest : public ::testing::Test {
protected:
    void SetUp() override { rate_constants_init(44100); }
    FpEnvGuard env;
};

TEST_F(ReverbTest, GainsArePowersOfTheBaseGains) {
    struct Case { float time; float e; } cases[] = {{0, 4096}, {31, 4}, {63, 1}, {127, 0.25f}};
    for (const Case& c : cases) {
        auto r = make_reverb({c.time, 128, 0, 128});
        for (int k = 0; k < 4; ++k) EXPECT_EQ(r->comb_gain[k], pow_xy(base[k], c.e)) << c.time << " comb " << k;
        for (int k = 0; k < 2; ++k) EXPECT_EQ(r->allpass_gain[k], pow_xy(base[4 + k], c.e)) << c.time;
    }
    auto r63 = make_reverb({63, 128, 0, 128});
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r63->comb_gain[k], base[k]);
    // Between the exact points: base^((64/43)^2).
    auto r42 = make_reverb({42, 128, 0, 128});
    EXPECT_NEAR(r42->comb_gain[0], std::pow(static_cast<double>(base[0]), std::pow(64.0 / 43.0, 2.0)), 1e-7);

    struct Coef { float p; float damping, lowcut, input; } coefs[] = {
        {0, 0, 0, 0}, {64, 0.5f, 0.0625f, 0.5f}, {128, 1, 1, 1},
    };
    for (const Coef& c : coefs) {
        auto r = make_reverb({63, c.p, c.p, c.p});
        EXPECT_EQ(r->damping, c.damping);
        EXPECT_EQ(r->lowcut_coef, c.lowcut);
        EXPECT_EQ(r->input_gain, c.input);
    }
}

TEST_F(ReverbTest, SilentUntilTheShortestCombReturns) {
    // The four comb outputs are s, -s, s, -s until the first echo: left exactly 0
    // for 1309 samples, right for 1327, whatever the input.
    for (auto prm : {std::initializer_list<float>{63, 128, 0, 128}, {20, 90, 40, 100}}) {
        auto r = make_reverb(prm);
        const std::vector<float> out = render(*r, noise(1400, 3));
        for (int i = 0; i < 1309; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
        for (int i = 0; i < 1327; ++i) ASSERT_EQ(out[2 * i + 1], 0.0f) << i;
        EXPECT_NE(out[2 * 1309], 0.0f);
        EXPECT_NE(out[2 * 1327 + 1], 0.0f);
    }
}

TEST_F(ReverbTest, DampingZeroIsSilent) {
    auto r = make_reverb({63, 0, 0, 128});
    const std::vector<float> out = render(*r, noise(6000, 5));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
}

TEST_F(ReverbTest, FullLowCutLeavesOnlyRoundingResidue) {
    const std::vector<float> bus = noise(8000, 6);
    auto open = make_reverb({63, 100, 0, 128});
    auto shut = make_reverb({63, 100, 128, 128});
    const std::vector<float> a = render(*open, bus), b = render(*shut, bus);
    float max_a = 0, max_b = 0;
    for (float x : a) max_a = std::max(max_a, std::fabs(x));
    for (float x : b) max_b = std::max(max_b, std::fabs(x));
    EXPECT_GT(max_a, 0.05f);
    EXPECT_LT(max_b, 1e-6f * max_a);  // a few float steps of the signal
}

TEST_F(ReverbTest, FrameThatStoresASubnormalResetsTheNetworkAfterwards) {
    // Undamped, unit input, no low cut; a bus of -2^-18 makes the comb input
    // exactly 0, so the only non-zero value is the one planted in comb 1's line.
    for (float planted : {FLT_MIN, 1.0f}) {
        auto r = make_reverb({63, 128, 0, 128});
        r->comb_line_left_0[0] = planted;
        const std::vector<float> bus(128, -denormal_offset);
        std::vector<float> out(256, 0.0f);
        reverb_render(*r, bus.data(), out.data(), 128);
        // The echo passes comb 1 (times its gain) and the all-passes at once.
        EXPECT_NE(out[0], 0.0f) << planted;
        EXPECT_EQ(r->comb_gain[0], base[0]);
        if (planted == FLT_MIN) {
            // FLT_MIN times the comb gain is subnormal: the network is cleared.
            EXPECT_EQ(r->comb_pos_left[0], 0);
            EXPECT_EQ(r->comb_line_left_0[0], 0.0f);
            EXPECT_EQ(r->comb_state_left[0], 0.0f);
            EXPECT_EQ(r->allpass_pos_right[1], 0);
        } else {
            EXPECT_EQ(r->comb_pos_left[0], 128);
            EXPECT_EQ(r->comb_line_left_0[0], r->comb_gain[0]);
            EXPECT_EQ(r->allpass_pos_left[0], 128);
            EXPECT_EQ(r->allpass_pos_right[1], 128 % 77);
        }
    }
}

TEST_F(ReverbTest, TailDecaysAtTheSetTime) {
    // time 63: about 10 dB per second; time 31: four times faster. A slight low cut
    // keeps the constant that the 2^-18 input offset builds up out of the measure.
    for (float time : {63.0f, 31.0f}) {
        auto r = make_reverb({time, 128, 16, 128});
        std::vector<float> bus(3 * 44100, 0.0f);
        bus[0] = 1.0f;
        const std::vector<float> out = render(*r, bus);
        auto energy = [&](int from) {
            double e = 0;
            for (int i = from; i < from + 4410; ++i) e += out[2 * i] * static_cast<double>(out[2 * i]);
            return e;
        };
        const double db = 10.0 * std::log10(energy(22050) / energy(3 * 22050));
        const double expected = time == 63.0f ? 10.0 : 40.0;
        EXPECT_NEAR(db, expected, 0.15 * expected) << time;
    }
}

}  // namespace
