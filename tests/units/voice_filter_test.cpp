/*
 * Checks the voice filter's coefficients and rendering for the bypass, state-variable, ladder and
 * higher mode numbers. Each filter is built with filter_init, given its mode, cutoff and resonance
 * through filter_set, then run with filter_render. The tests then compare the coefficients and the
 * settled output levels it produces, or check that output exactly matches another render or a
 * stored golden file. The fixture sets the rate constants to 44100 before every test, the rate the
 * sine helper assumes.
 */
#include "synth/units/voice_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/golden.h"
#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

class VoiceFilterTest : public ::testing::Test {
protected:
    // The sine helper hard-codes 44100, so the rate set here must match it for the tests'
    // frequencies to line up with the cutoffs.
    void SetUp() override { rate_constants_init(44100); }
    FpEnvGuard env_;
};

// filter_set reads its three floats in the order mode, cutoff, resonance; the filter is returned
// by value, so each caller gets its own state.
VoiceFilter make_filter(float mode, float cutoff, float resonance) {
    VoiceFilter flt{};
    filter_init(flt);
    const float prm[3] = {mode, cutoff, resonance};
    filter_set(flt, prm);
    return flt;
}

// Unlike make_filter this keeps the running state and the coefficients filter_set leaves alone,
// which the mode-switching tests depend on.
void set(VoiceFilter& flt, float mode, float cutoff, float resonance) {
    const float prm[3] = {mode, cutoff, resonance};
    filter_set(flt, prm);
}

std::vector<float> sine(double hz, float amplitude, int n) {
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * pi_d * hz * i / 44100.0));
    return x;
}

// Peak level over the second half of a render, after the filter has settled.
float settled_peak(VoiceFilter& flt, std::vector<float> x) {
    // Renders in place in blocks of at most 128 samples: 300 samples go as 128, 128 and 44. The
    // vector is taken by value, so the caller's input is left unchanged.
    for (size_t i = 0; i < x.size(); i += 128) {
        const int n = static_cast<int>(std::min<size_t>(128, x.size() - i));
        filter_render(flt, x.data() + i, x.data() + i, n);
    }
    float peak = 0.0f;
    // Only the second half counts: for 8192 samples, indices 4096 to 8191.
    for (size_t i = x.size() / 2; i < x.size(); ++i) peak = std::max(peak, std::fabs(x[i]));
    return peak;
}

// ---- coefficients ----

TEST_F(VoiceFilterTest, CutoffAndResonanceCoefficients) {
    // The expected frequencies grow by a factor of 32 for each 64 cutoff steps.
    struct Case { float cutoff; float freq; } cases[] = {
        {0, 0.0009765625f}, {64, 0.03125f}, {128, 1.0f}};
    for (const Case& c : cases) {
        EXPECT_EQ(make_filter(1, c.cutoff, 0).svf_freq, c.freq) << c.cutoff;
        // The ladder works with a quarter of F.
        const VoiceFilter lad = make_filter(6, c.cutoff, 0);
        const double f = c.freq / 4.0;
        // At cutoff 64, f is 0.0078125, so p is 0.0078125 + 0.9921875 × 0.0078125 × 0.8 ≈
        // 0.0140137, and k is about 0.97197.
        EXPECT_NEAR(lad.ladder_p, f + (1 - f) * f * 0.8, 1e-7) << c.cutoff;
        EXPECT_EQ(lad.ladder_k, 1.0f - 2.0f * lad.ladder_p);
        EXPECT_EQ(lad.ladder_feedback, 0.0f);
    }
    EXPECT_NEAR(make_filter(1, 127, 0).svf_freq, 0.947288f, 1e-6f);
    EXPECT_EQ(make_filter(1, 64, 0).svf_damping, 1.0f);
    // Damping falls from 1 at resonance 0 to 1/128 at resonance 127.
    EXPECT_EQ(make_filter(1, 64, 127).svf_damping, 0.0078125f);
    // Values given to four digits.
    EXPECT_NEAR(make_filter(7, 0, 127).ladder_feedback, 15.07f, 0.005f);
    EXPECT_NEAR(make_filter(7, 127, 127).ladder_feedback, 9.27f, 0.005f);
}

TEST_F(VoiceFilterTest, HighModesPickCoefficientsBySignedLowByte) {
    // 8 to 13 compute ladder coefficients but run state-variable modes 0 to 5 with the
    // state-variable coefficients left from before.
    const VoiceFilter ladder = make_filter(6, 100, 90);
    for (int mode = 8; mode <= 13; ++mode) {
        VoiceFilter flt = make_filter(1, 64, 40);
        // The copy is taken before either set, so both start from the same state, and matching
        // renders show that mode 8 + k runs exactly as mode k.
        VoiceFilter ref = flt;
        set(flt, static_cast<float>(mode), 100, 90);
        set(ref, static_cast<float>(mode - 8), 64, 40);
        EXPECT_EQ(flt.svf_freq, ref.svf_freq) << mode;
        EXPECT_EQ(flt.svf_damping, ref.svf_damping) << mode;
        EXPECT_EQ(flt.ladder_p, ladder.ladder_p) << mode;
        EXPECT_EQ(flt.ladder_k, ladder.ladder_k) << mode;
        EXPECT_EQ(flt.ladder_feedback, ladder.ladder_feedback) << mode;
        std::vector<float> a = sine(300, 0.5f, 256), b = a, c = a;
        filter_render(flt, a.data(), b.data(), 256);
        filter_render(ref, a.data(), c.data(), 256);
        EXPECT_EQ(b, c) << mode;
    }
    // 128 computes state-variable coefficients and bypasses.
    VoiceFilter by = make_filter(6, 20, 20);
    set(by, 128, 100, 90);
    EXPECT_EQ(by.svf_freq, make_filter(1, 100, 90).svf_freq);
    EXPECT_EQ(by.svf_damping, make_filter(1, 100, 90).svf_damping);
    // y is filled with 7 first, so the equality shows that every one of the 64 samples was
    // overwritten with the input.
    std::vector<float> x = sine(300, 0.5f, 64), y(64, 7.0f);
    filter_render(by, x.data(), y.data(), 64);
    EXPECT_EQ(x, y);
}

// ---- state-variable filter ----

TEST_F(VoiceFilterTest, ConstantInputSettles) {
    // Low-pass, notch and peak pass the constant input, while band-pass and high-pass settle to
    // zero.
    struct Case { int mode; float target; } cases[] = {{1, 0.5f}, {2, 0.0f}, {3, 0.0f}, {4, 0.5f}, {5, 0.5f}};
    for (const Case& c : cases) {
        VoiceFilter flt = make_filter(c.mode, 64, 0);
        std::vector<float> x(128);
        for (int frame = 0; frame < 100; ++frame) {
            // The render works in place, so the buffer is refilled before each of the 100 frames,
            // 12800 samples in all.
            std::fill(x.begin(), x.end(), 0.5f);
            filter_render(flt, x.data(), x.data(), 128);
        }
        EXPECT_NEAR(x.back(), c.target, 1e-4f) << c.mode;
        // The offset, added twice and removed once per sample, leaves e / 2F in band.
        EXPECT_NEAR(flt.band, denormal_offset / (2 * 0.03125f), 1e-6f) << c.mode;
    }
}

TEST_F(VoiceFilterTest, StateVariableResponse) {
    // At cutoff 64 (about 439 Hz) the low-pass passes a tenth of the cutoff and falls by
    // about 40 dB a decade above it; the high-pass mirrors it.
    VoiceFilter lp = make_filter(1, 64, 0), hp = make_filter(3, 64, 0);
    // Each input gets a fresh filter because settled_peak changes the state of the filter it is
    // given.
    VoiceFilter lp2 = make_filter(1, 64, 0), hp2 = make_filter(3, 64, 0);
    EXPECT_NEAR(settled_peak(lp, sine(44, 0.5f, 8192)), 0.5f, 0.01f);
    // 4390 Hz is a decade above the cutoff, where 40 dB below 0.5 is 0.005, inside the 0.01 bound.
    EXPECT_LT(settled_peak(lp2, sine(4390, 0.5f, 8192)), 0.01f);
    EXPECT_NEAR(settled_peak(hp, sine(4390, 0.5f, 8192)), 0.5f, 0.01f);
    EXPECT_LT(settled_peak(hp2, sine(44, 0.5f, 8192)), 0.01f);
    // Resonance lifts the band around the cutoff: the peak mode adds (1 - Q) band.
    VoiceFilter flat = make_filter(5, 64, 0), res = make_filter(5, 64, 120);
    EXPECT_NEAR(settled_peak(flat, sine(439, 0.25f, 8192)), 0.25f, 0.005f);
    EXPECT_GT(settled_peak(res, sine(439, 0.25f, 8192)), 2.0f);
}

// ---- ladder ----

TEST_F(VoiceFilterTest, LadderHighPassIsInputMinusLowPass) {
    VoiceFilter lp = make_filter(6, 70, 100), hp = make_filter(7, 70, 100);
    std::vector<float> x(300);
    uint32_t s = 1;
    // Both filters get the same noise from seed 1, scaled to 0.8.
    for (float& v : x) v = rand_bipolar(s = rand_next(s)) * 0.8f;
    std::vector<float> y_lp(300), y_hp(300);
    filter_render(lp, x.data(), y_lp.data(), 300);
    filter_render(hp, x.data(), y_hp.data(), 300);
    // Exact equality requires the high-pass output to be formed as the input minus the low-pass
    // output, bit for bit.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(y_hp[i], x[i] - y_lp[i]) << i;
}

TEST_F(VoiceFilterTest, LadderResponseAndClip) {
    // The clip sits inside the last stage's own recursion, where it acts with a gain of
    // about 1 / 2p: a small input keeps the pass band clean.
    VoiceFilter pass = make_filter(6, 64, 0), stop = make_filter(6, 64, 0);
    EXPECT_NEAR(settled_peak(pass, sine(20, 0.02f, 8192)), 0.02f, 0.0005f);
    EXPECT_LT(settled_peak(stop, sine(5000, 0.25f, 8192)), 0.001f);
    // Strongest resonance over the cutoff range with a full-scale input: the clip keeps
    // the ladder bounded.
    for (float cutoff : {0.0f, 40.0f, 80.0f, 127.0f}) {
        VoiceFilter flt = make_filter(6, cutoff, 127);
        std::vector<float> x(44100);
        // A full-scale square wave that flips every 100 samples, about 220.5 Hz.
        for (int i = 0; i < 44100; ++i) x[i] = (i / 100) % 2 ? 1.0f : -1.0f;
        const float peak = settled_peak(flt, x);
        EXPECT_TRUE(std::isfinite(peak)) << cutoff;
        EXPECT_LT(peak, 4.0f) << cutoff;
    }
}

// ---- mode changes, bypass, buffer walk ----

TEST_F(VoiceFilterTest, SwitchingKindsKeepsTheOtherKindsState) {
    VoiceFilter direct = make_filter(1, 50, 60);
    VoiceFilter swapped = direct;
    std::vector<float> x = sine(220, 0.7f, 128), a = x, b = x, c = x;
    filter_render(direct, a.data(), a.data(), 128);
    filter_render(swapped, b.data(), b.data(), 128);
    set(swapped, 6, 90, 30);
    // The state-variable state is saved after the switch, to check that the ladder render leaves
    // it untouched.
    const float low = swapped.low, band = swapped.band;
    filter_render(swapped, c.data(), c.data(), 128);
    EXPECT_EQ(swapped.low, low);
    EXPECT_EQ(swapped.band, band);
    set(swapped, 1, 50, 60);
    std::vector<float> a2 = x, b2 = x;
    filter_render(direct, a2.data(), a2.data(), 128);
    filter_render(swapped, b2.data(), b2.data(), 128);
    EXPECT_EQ(a2, b2);
}

TEST_F(VoiceFilterTest, BypassCopiesExactlyNFloats) {
    VoiceFilter flt = make_filter(0, 64, 0);
    // The bypass copies n contiguous floats, so the tail past 40 keeps its -3 and an in-place call
    // leaves the input as it was.
    flt.sample_step = 2;  // ignored by the copy
    const std::vector<float> x = sine(1000, 0.9f, 40);
    std::vector<float> y(48, -3.0f);
    filter_render(flt, x.data(), y.data(), 40);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(y[i], i < 40 ? x[i] : -3.0f) << i;
    std::vector<float> z = x;
    filter_render(flt, z.data(), z.data(), 40);
    EXPECT_EQ(z, x);
}

TEST_F(VoiceFilterTest, SampleStepFiltersOneSideOfStereo) {
    for (float mode : {2.0f, 6.0f}) {
        VoiceFilter mono = make_filter(mode, 60, 70);
        VoiceFilter side = mono;
        // With a step of 2, n counts processed samples, not floats, so 128 samples span the whole
        // 256-float buffer. Only the even floats are filtered, and the odd floats keep 0.25.
        side.sample_step = 2;
        const std::vector<float> left = sine(500, 0.5f, 128);
        std::vector<float> stereo(256);
        for (int i = 0; i < 128; ++i) {
            stereo[2 * i] = left[i];
            stereo[2 * i + 1] = 0.25f;
        }
        std::vector<float> y(128);
        filter_render(mono, left.data(), y.data(), 128);
        filter_render(side, stereo.data(), stereo.data(), 128);
        for (int i = 0; i < 128; ++i) {
            EXPECT_EQ(stereo[2 * i], y[i]) << mode << " " << i;
            EXPECT_EQ(stereo[2 * i + 1], 0.25f) << mode << " " << i;
        }
    }
}

// ---- reference renders ----

TEST_F(VoiceFilterTest, GoldenRenders) {
    const char* names[8] = {"bypass", "low_pass", "band_pass", "high_pass", "notch", "peak",
                            "ladder_low_pass", "ladder_high_pass"};
    for (int mode = 0; mode < 8; ++mode) {
        // A pulse-like input with noise, through three frames with a cutoff sweep and
        // strong resonance.
        VoiceFilter flt{};
        filter_init(flt);
        std::vector<float> out;
        uint32_t s = 99;
        for (int frame = 0; frame < 3; ++frame) {
            set(flt, static_cast<float>(mode), 30.0f + 35.0f * frame, 100.0f);
            float buf[96];
            for (int i = 0; i < 96; ++i) {
                const int t = frame * 96 + i;
                // A pulse that flips every 37 samples, plus noise from seed 99 scaled by 0.1.
                buf[i] = ((t / 37) % 2 ? 0.6f : -0.6f) + 0.1f * rand_bipolar(s = rand_next(s));
            }
            filter_render(flt, buf, buf, 96);
            out.insert(out.end(), buf, buf + 96);
        }
        // Each mode is compared with its own file, voice_filter_<name>.f32, and the message is
        // printed whether or not it matches.
        const GoldenResult r = golden_compare(std::string("voice_filter_") + names[mode] + ".f32", out);
        EXPECT_TRUE(r.ok) << r.message;
        std::printf("%s\n", r.message.c_str());
    }
}

}  // namespace
