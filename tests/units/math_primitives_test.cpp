/*
 * Unit tests for the numeric primitives the synth units share. They cover float-to-int conversion,
 * base-2 powers and the results pow2 remembers, general powers, the sine and arctangent
 * approximations with their error bounds, phase and noise word conversions, double-precision
 * reference functions, per-rate constants, and the floating-point control-word guard. Most tests
 * create an FpEnvGuard first, so results are checked under the engine's control words. The pow2
 * test also switches the MXCSR rounding mode by hand to show that remembered results are not
 * shared across modes.
 */
#include "synth/units/math_primitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/units/fp_env.h"
#include "synth/units/rate_constants.h"

namespace {

// Comparing raw bits tells +0 from -0 and catches a difference in the last bit, which float
// equality would miss for signed zeros.
uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

TEST(FloatToInt, RoundsToNearestEvenAndSaturatesToMinInt) {
    FpEnvGuard env;
    // Halfway cases go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. Any value outside
    // the int32 range, as well as infinity and NaN, gives INT32_MIN, the same value that -2^31
    // converts to exactly. 2147483520 is the largest float below 2^31.
    struct Case { float in; int32_t out; } cases[] = {
        {2.5f, 2}, {3.5f, 4}, {-2.5f, -2}, {0.49999997f, 0}, {1.5f, 2}, {-0.5f, 0},
        {2147483648.0f, INT32_MIN}, {1e20f, INT32_MIN}, {-1e20f, INT32_MIN},
        {2147483520.0f, 2147483520}, {-2147483648.0f, INT32_MIN}, {NAN, INT32_MIN},
        {INFINITY, INT32_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(float_to_int(c.in), c.out) << c.in;
}

TEST(Pow2, SpansHitTheirExactPoints) {
    FpEnvGuard env;
    // pow2_span10(x) is 2^(10x - 10) at these points: 0 gives 2^-10, 0.5 gives 2^-5 and 1 gives 1.
    // pow2_span11 at 0 gives 2^-11.
    EXPECT_EQ(pow2_span10(0.0f), 0.0009765625f);
    EXPECT_EQ(pow2_span10(0.5f), 0.03125f);
    EXPECT_EQ(pow2_span10(1.0f), 1.0f);
    EXPECT_EQ(pow2_span11(0.0f), 1.0f / 2048.0f);
    EXPECT_NEAR(pow2_span10(127.0f / 128.0f), 0.94729f, 1e-5f);
    EXPECT_EQ(pow2(7.0f), 128.0f);
    EXPECT_EQ(pow2(-0.0f), 1.0f);
    EXPECT_EQ(pow2(-20.0f), std::ldexp(1.0f, -20));
}

TEST(Pow2, MatchesTheCorrectlyRoundedPowerForBothSigns) {
    FpEnvGuard env;
    // Every argument in steps of 0.0371 across [-20, 20] must equal exp2 taken in double and
    // rounded once to float.
    for (float x = -20.0f; x <= 20.0f; x += 0.0371f) {
        const float expected = static_cast<float>(std::exp2(static_cast<double>(x)));
        EXPECT_EQ(pow2(x), expected) << x;
    }
}

// pow2 remembers recent results by the argument's bits. Asked twice over more
// arguments than it remembers (so entries are replaced), it gives the series' bits
// each time, +0 included; under another rounding mode it neither serves nor keeps
// results of rounding to nearest.
TEST(Pow2, RemembersExactResultsOnlyUnderRoundingToNearest) {
    FpEnvGuard env;
    // The list holds signed zeros, a tiny value, and arguments whose powers are subnormal,
    // overflow or underflow. Then 5000 arguments follow across about [-18, 18.5], more than pow2
    // remembers.
    std::vector<float> args = {0.0f, -0.0f, 1e-30f, -126.5f, 300.5f, -400.0f};
    for (int i = 0; i < 5000; ++i) args.push_back(static_cast<float>(i) * 0.00731f - 18.0f);
    for (int round = 0; round < 2; ++round) {
        for (float x : args) ASSERT_EQ(bits_of(pow2(x)), bits_of(pow2_precise(static_cast<double>(x)))) << x;
    }
    int differing = 0;
    for (float x : args) {
        const float nearest = pow2(x);
        const uint32_t mxcsr = fp_read_mxcsr();
        fp_write_mxcsr((mxcsr & ~0x6000u) | 0x6000u);  // round toward zero
        const float toward_zero = pow2(x);
        const float series = pow2_precise(static_cast<double>(x));
        fp_write_mxcsr(mxcsr);
        // Under round toward zero, pow2 must match pow2_precise taken in the same mode and must
        // not return the result remembered from round to nearest.
        ASSERT_EQ(bits_of(toward_zero), bits_of(series)) << x;
        differing += bits_of(toward_zero) != bits_of(nearest);
        // After the mode is restored, the round-to-nearest result must come back unchanged, so the
        // toward-zero call did not replace it.
        ASSERT_EQ(bits_of(pow2(x)), bits_of(nearest)) << x;
    }
    EXPECT_GT(differing, 100);  // the modes do round differently
}

TEST(PowXY, IsExactForUnitExponentAndMatchesPowElsewhere) {
    FpEnvGuard env;
    const float bases[] = {0.9663845896720886f, 0.9581863880157471f, 0.9537839293479919f,
                           0.9509331583976746f, 0.9942600727081299f, 0.9980447292327881f};
    for (float b : bases) {
        // Exponent 1 returns the base bit for bit. Large and fractional exponents stay within 1e-7
        // of pow taken in double.
        EXPECT_EQ(pow_xy(b, 1.0f), b);
        EXPECT_NEAR(pow_xy(b, 4096.0f), std::pow(static_cast<double>(b), 4096.0), 1e-7);
        EXPECT_NEAR(pow_xy(b, 0.25f), std::pow(static_cast<double>(b), 0.25), 1e-7);
    }
}

TEST(SinApprox, EdgeValues) {
    FpEnvGuard env;
    EXPECT_EQ(sin_approx(0.0f), 0.0f);
    EXPECT_NEAR(sin_approx(1.0f), 0.8414689f, 1e-7f);
    EXPECT_NEAR(sin_approx(-6.0f), 0.2794158f, 1e-7f);
    // Arguments one two_pi_f apart give identical bits.
    EXPECT_EQ(sin_approx(-6.0f), sin_approx(-6.0f + two_pi_f));
    EXPECT_NEAR(sin_approx(1.5707963705062866f), 0.9999935f, 1e-7f);
}

TEST(SinApprox, ErrorBoundOverTheCircle) {
    FpEnvGuard env;
    float worst = 0.0f;
    float largest = 0.0f;
    for (int i = -20000; i <= 20000; ++i) {
        // The steps of 0.000785 cover about ±15.7, roughly five turns each way.
        const float x = static_cast<float>(i) * 0.000785f;
        const float y = sin_approx(x);
        worst = std::max(worst, static_cast<float>(std::fabs(y - std::sin(static_cast<double>(x)))));
        largest = std::max(largest, std::fabs(y));
    }
    // 6.5e-6 for the polynomial, plus the rounding of the float result.
    EXPECT_LT(worst, 6.6e-6f);
    // The approximation never reaches 1; its peak is 0.9999936.
    EXPECT_LE(largest, 0.9999936f);
}

TEST(AtanApprox, EdgeValuesOfBothForms) {
    FpEnvGuard env;
    // Reference values to seven decimals; one float step is 1.2e-7 near 1.5.
    EXPECT_NEAR(atan_approx(1.0f), 0.7853946f, 1e-7f);
    EXPECT_NEAR(atan_approx(0.5f), 0.4636495f, 1e-7f);
    EXPECT_NEAR(atan_approx(10.0f), 1.4711272f, 1.3e-7f);
    EXPECT_NEAR(atan_approx(-3.0f), -1.2490389f, 1.3e-7f);
    EXPECT_NEAR(atan_approx(1e6f), 1.5707953f, 1.3e-7f);
    EXPECT_EQ(atan_approx(-0.0f), -0.0f);
    EXPECT_TRUE(std::signbit(atan_approx(-0.0f)));
}

TEST(AtanApprox, ErrorBounds) {
    FpEnvGuard env;
    // Inside [-1, 1] the error stays under 6.5e-6. Beyond that the bound loosens to 1.5e-5, and
    // negative arguments mirror positive ones.
    for (float x = -1.0f; x < 1.0f; x += 0.001f)
        EXPECT_LT(std::fabs(atan_approx(x) - std::atan(static_cast<double>(x))), 6.5e-6) << x;
    for (float x = 1.0f; x < 1000.0f; x *= 1.01f) {
        EXPECT_LT(std::fabs(atan_approx(x) - std::atan(static_cast<double>(x))), 1.5e-5) << x;
        EXPECT_LT(std::fabs(atan_approx(-x) + std::atan(static_cast<double>(x))), 1.5e-5) << x;
    }
}

TEST(PhaseAndNoiseWords, EdgeValues) {
    // phase_fraction counts only the top 23 bits of the word. 0x1FF, below 512, gives 0, and the
    // all-ones word gives 1 - 2^-23. rand_bipolar maps 0 to -1 and all ones to 1 - 2^-22.
    EXPECT_EQ(phase_fraction(0xFFFFFFFFu), 1.0f - std::ldexp(1.0f, -23));
    EXPECT_EQ(phase_fraction(0x80000000u), 0.5f);
    EXPECT_EQ(phase_fraction(0x1FFu), 0.0f);
    EXPECT_EQ(rand_next(0), 907633515u);
    EXPECT_EQ(rand_bipolar(0), -1.0f);
    EXPECT_EQ(rand_bipolar(0xFFFFFFFFu), 1.0f - std::ldexp(1.0f, -22));
    EXPECT_EQ(bits_of(denormal_offset), bits_of(std::ldexp(1.0f, -18)));
}

TEST(PreciseFunctions, AgreeWithTheLibraryToNearlyDoublePrecision) {
    // Tolerances of 4e-16 absolute and 1e-15 relative leave only a few units in the last place of
    // a double.
    for (double x = -7.0; x < 7.0; x += 0.0123) {
        EXPECT_NEAR(precise_sin(x), std::sin(x), 4e-16) << x;
        EXPECT_NEAR(precise_cos(x), std::cos(x), 4e-16) << x;
        EXPECT_NEAR(precise_atan(x * 10.0), std::atan(x * 10.0), 4e-16) << x;
        EXPECT_NEAR(precise_exp(x) / std::exp(x), 1.0, 1e-15) << x;
        EXPECT_NEAR(precise_exp2(x * 3.0) / std::exp2(x * 3.0), 1.0, 1e-15) << x;
    }
    for (double x = 1e-6; x < 1e6; x *= 1.37)
        EXPECT_NEAR(precise_log2(x), std::log2(x), 4e-15) << x;
}

TEST(RateConstants, FrameSizeAndPitchBaseForCommonRates) {
    // The frame size agrees with 128 × rate / 44100 rounded up: 48000 gives 139.3, stored as 140,
    // and 96000 gives 278.6, stored as 279.
    struct Case { int rate; int frame; } cases[] = {{22050, 64}, {44100, 128}, {48000, 140}, {96000, 279}};
    for (const Case& c : cases) {
        rate_constants_init(c.rate);
        EXPECT_EQ(g_rate.frame_size, c.frame) << c.rate;
        EXPECT_EQ(g_rate.inv_frame_size, 1.0f / static_cast<float>(c.frame));
    }
    // Back at 44100, rate_ratio is exactly 1 and pitch_base rounds to 12740060, the key-60 phase
    // step the oscillator tests expect.
    rate_constants_init(44100);
    EXPECT_EQ(float_to_int(g_rate.pitch_base), 12740060);
    EXPECT_EQ(g_rate.rate_ratio, 1.0f);
    EXPECT_NEAR(g_rate.dc_pole, 0.9971429f, 1e-7f);
    EXPECT_NEAR(g_rate.bass_sin, std::sin(2 * 3.14159265358979 * 150 / 44100), 1e-7);
}

TEST(FpEnvGuard, SwitchesAndRestoresTheControlWords) {
    const uint32_t before = fp_read_mxcsr();
    fp_write_mxcsr((before & ~0x6000u) | 0x6000u);  // round toward zero
    {
        FpEnvGuard env;
        // Inside the guard the MXCSR, apart from its six exception flag bits, equals engine_mxcsr.
        // Conversion rounds 2.7 to 3 instead of truncating toward zero.
        EXPECT_EQ(fp_read_mxcsr() & 0xFFC0u, engine_mxcsr);
        EXPECT_EQ(float_to_int(2.7f), 3);
        EXPECT_EQ(fp_read_x87_cw() & 0x0F3Fu, engine_x87_cw & 0x0F3Fu);
    }
    // Leaving the scope restores the caller's toward-zero rounding; the original word is then
    // written back by hand.
    EXPECT_EQ(fp_read_mxcsr() & 0x6000u, 0x6000u);
    fp_write_mxcsr(before);
}

}  // namespace
