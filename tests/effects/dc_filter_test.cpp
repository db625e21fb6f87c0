#include "synth/effects/dc_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/units/fp_env.h"
#include "synth/units/rate_constants.h"

namespace {

class DcFilterTest : public ::testing::Test {
protected:
    void SetUp() override { rate_constants_init(44100); }
    FpEnvGuard env;
};

TEST_F(DcFilterTest, ConstantGivesItselfThenDecaysByThePole) {
    const float r = g_rate.dc_pole;
    EXPECT_NEAR(r, 0.9971429f, 6e-8f);  // 1 - 126/44100, stated to 7 digits
    DcFilter f;
    dc_clear(f);
    const float c = 0.5f;
    std::vector<float> buf(300, c);
    dc_render_mono(f, buf.data(), buf.data(), 300);
    EXPECT_EQ(buf[0], c);
    // While y stays above c/2, (R y1 - c) + c is exact and returns the rounded R y1;
    // beyond that the subtraction rounds and the decay holds within float steps.
    float y = c;
    for (int k = 1; k < 300; ++k) {
        y = r * y;
        if (k < 240) {
            ASSERT_EQ(buf[k], y) << k;
        }
        EXPECT_NEAR(buf[k], c * std::pow(static_cast<double>(r), k), 4e-7) << k;
    }
}

TEST_F(DcFilterTest, FlushesTinyValuesToExactlyZero) {
    struct Case { float in; float out; } cases[] = {
        {1e-30f, 0.0f}, {-1e-30f, 0.0f}, {std::ldexp(1.0f, -42), 0.0f},
        {std::ldexp(1.0f, -41), std::ldexp(1.0f, -41)}, {1e-40f, 0.0f},
    };
    for (const Case& c : cases) {
        DcFilter f;
        dc_clear(f);
        float x = c.in;
        dc_render_mono(f, &x, &x, 1);
        EXPECT_EQ(std::fabs(x), c.out) << c.in;
    }
}

TEST_F(DcFilterTest, StereoSidesKeepTheirOwnStateAndMatchMono) {
    std::vector<float> left(200), right(200), stereo(400);
    for (int i = 0; i < 200; ++i) {
        left[i] = std::sin(0.05f * i) + 0.25f;
        right[i] = (i % 7) * 0.1f - 0.3f;
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    DcFilter fs, fl, fr;
    dc_clear(fs);
    dc_clear(fl);
    dc_clear(fr);
    // Two calls, so that the state carried between calls matters too.
    dc_render_stereo(fs, stereo.data(), stereo.data(), 120);
    dc_render_stereo(fs, stereo.data() + 240, stereo.data() + 240, 80);
    dc_render_mono(fl, left.data(), left.data(), 200);
    dc_render_mono(fr, right.data(), right.data(), 200);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(stereo[2 * i], left[i]) << i;
        ASSERT_EQ(stereo[2 * i + 1], right[i]) << i;
    }
    EXPECT_EQ(fs.last_out_right, fr.last_out_left);
    EXPECT_EQ(fs.last_in_right, fr.last_in_left);
}

TEST_F(DcFilterTest, RemovesTheDenormalGuardOffset) {
    // A silent voice adds 2^-18 to every sample. The output decays until a step of
    // the decay is lost to the 2^-41 grid of the flush, far below audibility.
    DcFilter f;
    dc_clear(f);
    std::vector<float> buf(44100, 3.814697265625e-06f);
    dc_render_mono(f, buf.data(), buf.data(), 44100);
    EXPECT_LT(std::fabs(buf.back()), 2e-10f);
    EXPECT_EQ(std::fmod(buf.back(), std::ldexp(1.0f, -41)), 0.0f);
}

}  // namespace
