#include "synth/units/oscillator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/golden.h"
#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

class OscillatorTest : public ::testing::Test {
protected:
    void SetUp() override { rate_constants_init(44100); }
    FpEnvGuard env_;
};

// An oscillator set from its six parameters (mode, ring, transpose, detune, color,
// volume) at a key, as the voice does it, with its running state reset.
Oscillator make_osc(int index, float key, float mode, float ring, float color, float volume,
                    float transpose = 64.0f, float detune = 64.0f) {
    Oscillator osc{};
    osc_init(osc, index);
    osc.note = key;
    const float prm[6] = {mode, ring, transpose, detune, color, volume};
    osc_set(osc, prm);
    return osc;
}

std::vector<float> render(Oscillator& osc, int n, float fill = 0.0f) {
    std::vector<float> buf(n, fill);
    const std::vector<float> silent_aux(2 * n, 0.0f);
    osc_render(osc, buf.data(), n, silent_aux.data(), silent_aux.data());
    return buf;
}

// ---- pitch and parameters ----

TEST_F(OscillatorTest, PhaseStepFollowsKeyTransposeAndDetune) {
    struct Case { float key, transpose, detune; uint32_t step; } cases[] = {
        {60, 64, 64, 12740060u},   // 130.81 Hz: pitch_base is half a cycle at middle C
        {72, 64, 64, 25480120u},   // one octave up doubles the step exactly
        {60, 76, 64, 25480120u},   // transpose +12 is the same octave
        {48, 64, 64, 6370030u},
        {60, 64, 0, 12377375u},    // detune -0.5 semitone: 12740060 * 2^(-1/24)
        {127, 127, 64, 0x80000000u},  // the step saturates at half a cycle per sample
    };
    for (const Case& c : cases) {
        Oscillator osc = make_osc(0, c.key, 1, 0, 64, 128, c.transpose, c.detune);
        EXPECT_EQ(osc.phase_step, c.step) << c.key << " " << c.transpose << " " << c.detune;
    }
    // The noise filter follows transpose and detune, not the key.
    EXPECT_EQ(make_osc(0, 30, 4, 0, 0, 128).noise_freq, 0.03125f);
    EXPECT_EQ(make_osc(0, 90, 4, 0, 0, 128).noise_freq, 0.03125f);
}

TEST_F(OscillatorTest, ColorSetsThresholdAndNoiseDamping) {
    struct Case { float color; uint32_t threshold; float damping; } cases[] = {
        {0, 0u, 1.0f},
        {32, 0x40000000u, 0.5f},
        {64, 0x80000000u, 1.0f - std::sqrt(0.5f)},
        {127, 0xFE000000u, 1.0f - std::sqrt(127.0f / 128.0f)},
        {128, 0u, 0.0f},  // 2^31 does not fit: 0x80000000, shifted out
    };
    for (const Case& c : cases) {
        Oscillator osc = make_osc(0, 60, 1, 0, c.color, 128);
        EXPECT_EQ(osc.color_threshold, c.threshold) << c.color;
        EXPECT_EQ(osc.noise_damping, c.damping) << c.color;
    }
}

TEST_F(OscillatorTest, SetLeavesRunningStateAlone) {
    Oscillator osc = make_osc(1, 60, 4, 0, 30, 100);
    render(osc, 7);
    osc.phase = 0x12345678u;
    const Oscillator before = osc;
    const float prm[6] = {2, 1, 70, 20, 90, 50};
    osc_set(osc, prm);
    EXPECT_EQ(osc.phase, before.phase);
    EXPECT_EQ(osc.noise_seed, before.noise_seed);
    EXPECT_EQ(osc.noise_low, before.noise_low);
    EXPECT_EQ(osc.noise_band, before.noise_band);
    EXPECT_EQ(osc.note, before.note);
}

// ---- band-limited tri/saw and pulse ----

// Mean of the ideal waveform over [p - d, p] (wrapping below 0) in double precision,
// by its antiderivative on [0, 1].
double ideal_mean(int mode, double p, double d, double c, double v) {
    auto integral = [&](double x) {
        if (mode == 1) {
            if (x <= c) return c > 0 ? -v * x + (v / c) * x * x : 0.0;
            return v * (x - c) - v * (x - c) * (x - c) / (1 - c);
        }
        return x <= c ? v * x : v * c - v * (x - c);
    };
    const double a = p - d;
    if (a >= 0) return (integral(p) - integral(a)) / d;
    return (integral(p) + integral(1.0) - integral(a + 1.0)) / d;
}


TEST_F(OscillatorTest, TriangleStartsFromPhaseZero) {
    Oscillator osc = make_osc(0, 60, 1, 0, 64, 128);
    const std::vector<float> y = render(osc, 4);
    // Values given to five digits.
    const float expected[4] = {-0.99407f, -0.99407f, -0.98220f, -0.97034f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], expected[i], 5e-6f) << i;
    EXPECT_EQ(osc.phase, 4u * 12740060u);
}

TEST_F(OscillatorTest, ColorZeroIsFallingSawAndConstantPulse) {
    // A step of 1/8 cycle puts a wrap in every eighth sample.
    Oscillator saw = make_osc(0, 60, 1, 0, 0, 96);
    saw.phase_step = 0x20000000u;
    saw.phase = 0x10000000u;
    const std::vector<float> y = render(saw, 16);
    const float v = 0.75f;
    // Samples end at phase 1/16 + k/8; the one whose interval holds the wrap averages
    // the +v and -v ends of the ramp.
    for (int i = 0; i < 16; ++i) {
        const double end = 1.0 / 16 + (i % 8) / 8.0;
        EXPECT_NEAR(y[i], ideal_mean(1, end, 0.125, 0.0, v), 1e-6) << i;
    }
    EXPECT_GT(y[1], 0.5f);   // just after the wrap: near +v
    EXPECT_LT(y[0], 0.05f);  // contains the wrap: near the middle
    Oscillator pulse = make_osc(0, 60, 2, 0, 0, 96);
    for (float s : render(pulse, 300)) EXPECT_EQ(s, -v);
}

TEST_F(OscillatorTest, ColorOneTwentyEightRendersAsColorZero) {
    for (float mode : {1.0f, 2.0f}) {
        Oscillator a = make_osc(0, 67, mode, 0, 0, 100);
        Oscillator b = make_osc(0, 67, mode, 0, 128, 100);
        a.phase = b.phase = 0x9000000u;
        EXPECT_EQ(render(a, 500), render(b, 500)) << mode;
    }
}

TEST_F(OscillatorTest, TriSawPeakBelowPhaseResolutionIsFallingSaw) {
    // A color just above 0 (reachable through modulation) puts the peak below phase
    // 512, where its fraction is 0: it renders as color 0 instead of dividing by it.
    for (uint32_t step : {12740060u, 300u}) {  // key 60, and a step below 512 (point samples)
        Oscillator a = make_osc(0, 60, 1, 0, 0, 100);
        Oscillator b = make_osc(0, 60, 1, 0, 1e-5f, 100);
        ASSERT_GT(b.color_threshold, 0u);
        ASSERT_LT(b.color_threshold, 512u);
        a.phase_step = b.phase_step = step;
        const std::vector<float> ya = render(a, 4096), yb = render(b, 4096);
        EXPECT_EQ(ya, yb) << step;
        for (float y : yb) ASSERT_TRUE(std::isfinite(y)) << step;
    }
}

TEST_F(OscillatorTest, PulseEdgeOnSampleBoundaryIsExact) {
    // Color 64 (edge at half a cycle), a step of 1/256 cycle: a sample ends exactly on
    // the edge, so the samples around it are pure +v and pure -v.
    Oscillator osc = make_osc(0, 60, 2, 0, 64, 80);
    osc.phase_step = 1u << 24;
    osc.phase = 0x7C000000u;
    const std::vector<float> y = render(osc, 8);
    const float v = 80.0f / 128.0f;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(y[i], i <= 4 ? v : -v) << i;
}

TEST_F(OscillatorTest, BandLimitedSampleIsMeanOfIdealWaveform) {
    std::mt19937 rng(1234);
    // Phases, steps and thresholds on multiples of 512, so that phase_fraction holds
    // them exactly and the reference sees the very interval the oscillator sees.
    auto word = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo >> 9, hi >> 9)(rng) << 9;
    };
    double worst_scaled = 0.0;
    for (int mode : {1, 2}) {
        for (int trial = 0; trial < 6000; ++trial) {
            Oscillator osc{};
            osc_init(osc, 0);
            osc.mode = mode;
            osc.ring = 0;
            osc.volume = std::uniform_real_distribution<float>(0.05f, 1.0f)(rng);
            osc.color_threshold = word(0, 0xFFFFFE00u);
            osc.phase_step = word(1u << 16, 0x80000000u);
            // A third of the trials end just after the wrap, a third just after the corner.
            const uint32_t step = osc.phase_step;
            switch (trial % 3) {
                case 0: osc.phase = word(0, 0xFFFFFE00u); break;
                case 1: osc.phase = word(0, step - 512); break;
                default: osc.phase = osc.color_threshold + word(0, step - 512); break;
            }
            const double p = phase_fraction(osc.phase);
            const double d = phase_fraction(step);
            const double c = phase_fraction(osc.color_threshold);
            const double expected = ideal_mean(mode, p, d, c, osc.volume);
            float y = 0.0f;
            osc_render(osc, &y, 1, nullptr, nullptr);
            // Float rounding of terms of size v that cancel to O(d v) before the
            // division by d: the error grows as 1/d.
            const double err = std::fabs(y - expected) / osc.volume;
            const double tol = 2e-7 * (1.0 + 1.0 / d);
            EXPECT_LE(err, tol) << "mode " << mode << " phase " << osc.phase << " step " << step
                                << " threshold " << osc.color_threshold;
            worst_scaled = std::max(worst_scaled, err / (1.0 + 1.0 / d));
            EXPECT_EQ(osc.phase, static_cast<uint32_t>(p * 4294967296.0) + step);
        }
    }
    std::printf("largest error / (1 + 1/d): %.3g\n", worst_scaled);
}

TEST_F(OscillatorTest, TinyStepIsPointSampleOfIdealWaveform) {
    // A step below 512 makes the interval shorter than the phase resolution (d = 0).
    for (int mode : {1, 2}) {
        Oscillator osc = make_osc(0, 60, mode, 0, 40, 128);
        osc.phase_step = 300;
        const uint32_t phases[] = {0u, 100u, 0x50000000u, 0x50000100u, 0xA0000000u, 0xFFFFFF00u};
        for (uint32_t ph : phases) {
            osc.phase = ph;
            float y = 0.0f;
            osc_render(osc, &y, 1, nullptr, nullptr);
            const double p = phase_fraction(ph);
            const double c = 40.0 / 128.0;
            const double ideal = mode == 1 ? (p < c ? -1 + 2 * p / c : 1 - 2 * (p - c) / (1 - c))
                                           : (p < c ? 1.0 : -1.0);
            EXPECT_NEAR(y, ideal, 1e-6) << mode << " " << ph;
        }
    }
}

// ---- sine, noise, FM, aux ----

TEST_F(OscillatorTest, SineAndFmSineFollowTheIdealSine) {
    // Oscillator 1 in FM mode sees a cleared buffer and is a plain sine.
    for (int mode : {3, 5}) {
        Oscillator osc = make_osc(0, 60, mode, 0, 0, 96);
        osc.phase_step = 0x01234567u;
        const std::vector<float> y = render(osc, 700);
        uint32_t ph = 0;
        for (int i = 0; i < 700; ++i, ph += 0x01234567u) {
            const double ideal = 0.75 * std::sin(2 * pi_d * ph / 4294967296.0);
            EXPECT_NEAR(y[i], ideal, 1e-5) << mode << " " << i;
        }
    }
    Oscillator osc = make_osc(0, 60, 3, 0, 0, 128);
    osc.phase = 0x40000000u;  // a quarter cycle
    EXPECT_NEAR(render(osc, 1)[0], 1.0f, 7e-6f);
}

TEST_F(OscillatorTest, FmSineReadsTheBufferAsPhaseModulator) {
    Oscillator osc = make_osc(1, 60, 5, 0, 0, 128);
    osc.phase = 0x20000000u;  // 1/8 cycle
    std::vector<float> buf = {0.0f, 0.125f, -0.25f, 0.5f};
    const uint32_t step = osc.phase_step;
    osc_render(osc, buf.data(), 4, nullptr, nullptr);
    const float b[4] = {0.0f, 0.125f, -0.25f, 0.5f};
    for (int i = 0; i < 4; ++i) {
        const double ph = (0x20000000u + i * static_cast<double>(step)) / 4294967296.0;
        EXPECT_NEAR(buf[i], std::sin(2 * pi_d * (2 * b[i] + ph)), 1e-5) << i;
    }
}

TEST_F(OscillatorTest, NoiseAdvancesItsWordAndLeavesPhase) {
    Oscillator osc = make_osc(0, 60, 4, 0, 0, 128);
    osc.phase = 0x1234u;
    const std::vector<float> y = render(osc, 4);
    EXPECT_EQ(osc.noise_seed, 0xE3703053u);
    EXPECT_EQ(osc.phase, 0x1234u);
    // At color 0 the filter's summed outputs stay close to the white input.
    uint32_t s = 0xDEADBEEFu;
    for (int i = 0; i < 4; ++i) {
        s = rand_next(s);
        EXPECT_NEAR(y[i], rand_bipolar(s), 0.1f) << i;
    }
    // Oscillators 2 and 3 start from their own words.
    Oscillator o2 = make_osc(1, 60, 4, 0, 0, 128);
    Oscillator o3 = make_osc(2, 60, 4, 0, 0, 128);
    EXPECT_EQ(o2.noise_seed, 0xBAADF00Du);
    EXPECT_EQ(o3.noise_seed, 0xD3ADC0DEu);
}

TEST_F(OscillatorTest, AuxModesPlayTheBusSum) {
    float aux_a[8] = {0.1f, 0.2f, -0.5f, 0.25f, 1.0f, 1.0f, 0.0f, -0.3f};
    float aux_b[8] = {0.4f, 0.4f, 0.0f, 0.0f, -1.0f, 0.5f, 0.2f, 0.2f};
    for (int mode : {6, 7}) {
        const float* bus = mode == 6 ? aux_a : aux_b;
        Oscillator osc = make_osc(0, 60, mode, 0, 0, 64);
        const uint32_t phase = osc.phase;
        float buf[4] = {9, 9, 9, 9};
        osc_render(osc, buf, 4, aux_a, aux_b);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(buf[i], ((bus[2 * i] + bus[2 * i + 1]) * 0.5f) * 0.6f);
        EXPECT_EQ(osc.phase, phase);
        Oscillator ring = make_osc(0, 60, mode, 1, 0, 64);
        float rbuf[4] = {2, 2, 2, 2};
        osc_render(ring, rbuf, 4, aux_a, aux_b);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(rbuf[i], 2.0f * buf[i]);
    }
}

// ---- mixing into the buffer ----

TEST_F(OscillatorTest, ModeAndRingUseTheirLowBits) {
    auto run = [](float mode, float ring) {
        Oscillator osc = make_osc(0, 60, mode, ring, 64, 128);
        return render(osc, 64, 0.5f);
    };
    EXPECT_EQ(run(8, 0), std::vector<float>(64, 0.5f));  // 8 is off
    EXPECT_EQ(run(9, 0), run(1, 0));
    EXPECT_EQ(run(11, 2), run(3, 0));   // ring 2 adds
    EXPECT_EQ(run(3, 3), run(3, 1));    // ring 3 multiplies
    const std::vector<float> added = run(3, 0);
    const std::vector<float> ringed = run(3, 1);
    Oscillator plain = make_osc(0, 60, 3, 0, 64, 128);
    const std::vector<float> y = render(plain, 64);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(added[i], 0.5f + y[i]);
        EXPECT_EQ(ringed[i], 0.5f * y[i]);
    }
}

TEST_F(OscillatorTest, VoiceOrderRingSilenceAndOverwrite) {
    float aux[2 * 32] = {};
    for (int i = 0; i < 64; ++i) aux[i] = 0.01f * i;
    // Oscillator 1 with ring multiplies the cleared buffer: silence.
    for (float mode : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) {
        Oscillator o1 = make_osc(0, 60, mode, 1, 40, 128);
        std::vector<float> buf(32, 0.0f);
        osc_render(o1, buf.data(), 32, aux, aux);
        for (float s : buf) EXPECT_EQ(s, 0.0f) << mode;
    }
    // Overwriting modes discard what earlier oscillators rendered.
    for (float mode : {5.0f, 6.0f, 7.0f}) {
        Oscillator o1 = make_osc(0, 60, 1, 0, 64, 128);
        Oscillator o2 = make_osc(1, 60, 2, 0, 64, 128);
        Oscillator o3 = make_osc(2, 60, mode, 0, 0, 128);
        Oscillator alone = o3;
        std::vector<float> buf(32, 0.0f);
        osc_render(o1, buf.data(), 32, aux, aux);
        osc_render(o2, buf.data(), 32, aux, aux);
        osc_render(o3, buf.data(), 32, aux, aux);
        std::vector<float> ref(32, 0.0f);
        osc_render(alone, ref.data(), 32, aux, aux);
        if (mode == 5.0f) {
            EXPECT_NE(buf, ref);  // FM reads the sum as its modulator before overwriting it
            for (int i = 0; i < 32; ++i) EXPECT_LE(std::fabs(buf[i]), 1.0f);
        } else {
            EXPECT_EQ(buf, ref) << mode;
        }
    }
}

TEST_F(OscillatorTest, OffAndNoiseFreezeThePhase) {
    Oscillator osc = make_osc(0, 60, 1, 0, 64, 128);
    render(osc, 10);
    const uint32_t phase = osc.phase;
    for (float mode : {0.0f, 4.0f, 6.0f}) {
        const float prm[6] = {mode, 0, 64, 64, 64, 128};
        osc_set(osc, prm);
        render(osc, 50);
        EXPECT_EQ(osc.phase, phase) << mode;
    }
}

// ---- reference renders ----

TEST_F(OscillatorTest, GoldenRenders) {
    float aux_a[2 * 128], aux_b[2 * 128];
    for (int i = 0; i < 256; ++i) {
        aux_a[i] = sin_approx(0.05f * i);  // our own sine: the same bits on every build
        aux_b[i] = 0.5f - 0.004f * i;
    }
    const char* names[8] = {nullptr, "tri_saw", "pulse", "sine", "noise", "fm_sine", "aux_a", "aux_b"};
    for (int mode = 1; mode < 8; ++mode) {
        // Oscillator 1 at a moving color and pitch, two frames of 128, then the mode
        // under test on top of it (ring on the second frame).
        Oscillator o1 = make_osc(0, 48, 1, 0, 30, 100);
        Oscillator o2 = make_osc(1, 67, static_cast<float>(mode), 0, 20, 110, 64, 70);
        std::vector<float> out;
        for (int frame = 0; frame < 2; ++frame) {
            const float prm[6] = {static_cast<float>(mode), static_cast<float>(frame), 64, 70,
                                  20.0f + 50.0f * frame, 110};
            osc_set(o2, prm);
            float buf[128] = {};
            osc_render(o1, buf, 128, aux_a, aux_b);
            osc_render(o2, buf, 128, aux_a, aux_b);
            out.insert(out.end(), buf, buf + 128);
        }
        const GoldenResult r = golden_compare(std::string("oscillator_") + names[mode] + ".f32", out);
        EXPECT_TRUE(r.ok) << r.message;
        std::printf("%s\n", r.message.c_str());
    }
}

}  // namespace
