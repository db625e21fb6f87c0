#include "speech/formant.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "speech/speech.h"
#include "support/golden.h"
#include "synth/engine/synth.h"
#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

// The frame table as the speech synthesizer must hold it after a reset, one row per
// frame: f1 b1 f2 b2 f3 b3 fn av asp fric byp a1 a2 a3 a4 an a56 duration dominance.
// scripts/encode_frame_table.py reads these rows to produce the stored form.
constexpr int expected_frames[phoneme_frame_count][phoneme_frame_fields] = {
// frame table begin
    {  490,    60,  1480,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    64,    47,    40,   -16,    -1,     4,     2},  // 0
    {  790,   130,  1780,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    61,    52,    45,   -16,    -1,     5,     2},  // 1
    {  640,    60,  1600,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    59,    49,    43,   -16,    -1,     6,     2},  // 2
    {  640,    60,  2020,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    56,    52,    45,   -16,    -1,     6,     2},  // 3
    {  790,    60,   880,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    63,    43,    36,   -16,    -1,    15,     2},  // 4
    {  490,    60,   820,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    59,    36,    31,   -16,    -1,    10,     2},  // 5
    {  190,    60,   760,    90,  2500,   150,   270,    62,     0,     0,   -19,    38,   -16,   -16,   -16,   -16,    -1,    12,    26},  // 6
    {  190,    60,   760,    90,  2500,   150,   270,    62,     0,     0,   -19,    38,    63,    57,    52,   -16,    -1,     1,    29},  // 7
    {  190,    60,   760,    90,  2500,   150,   270,    62,     0,     0,   -19,   -16,   -16,   -16,   -16,   -16,    -1,     0,    26},  // 8
    {  190,    60,  1780,    90,  2680,   150,   270,     0,    60,    60,   -19,   -16,   -16,   -16,   -16,   -16,    45,     4,    23},  // 9
    {  400,    60,  2020,    90,  2560,   150,   270,     0,    60,    60,   -19,   -16,    45,    56,    45,   -16,    35,     8,    18},  // 10
    {  190,    60,  1780,    90,  2680,   150,   270,    62,     0,     0,   -19,    45,   -16,   -16,   -16,   -16,    35,     8,    26},  // 11
    {  280,    60,  1600,    90,  2560,   150,   270,    36,     0,    60,    51,    43,    45,    40,    42,   -16,    45,     4,    20},  // 12
    {  280,    60,  1600,    90,  2560,   150,   270,    62,     0,     0,   -19,    43,    45,    40,    42,   -16,    25,     4,    20},  // 13
    {  190,    60,  1780,    90,  2680,   150,   270,    62,     0,     0,   -19,    52,    52,    49,    59,   -16,    15,     1,    29},  // 14
    {  190,    60,  1780,    90,  2680,   150,   270,    62,     0,     0,   -19,    52,    42,    38,    49,   -16,    -1,     1,    26},  // 15
    {  640,    60,  2020,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    56,    52,    45,   -16,    -1,     4,     2},  // 16
    {  250,    60,  2320,    90,  3200,   150,   270,    62,     0,     0,   -19,    64,    47,    50,    45,   -16,    -1,     7,     2},  // 17
    {  490,    60,  1480,    90,  2500,   150,   270,     0,     0,     0,   -19,   -16,   -16,   -16,   -16,   -16,    -1,     5,    31},  // 18
    {  580,    60,  1420,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    59,    47,    40,   -16,    -1,    16,     2},  // 19
    {  400,    60,  1420,    90,  2560,   150,   270,     0,    32,    54,    51,   -16,    14,    14,   -16,   -16,    45,    12,    18},  // 20
    {  190,    60,  1480,    90,  2620,   150,   270,    62,     0,     0,   -19,    49,   -16,   -16,   -16,   -16,    -1,    12,    26},  // 21
    {  190,    60,  1480,    90,  2620,   150,   270,    62,     0,     0,   -19,    49,    59,    54,    38,   -16,    -1,     1,    29},  // 22
    {  190,    60,  1480,    90,  2620,   150,   270,    62,     0,     0,   -19,    49,    49,    43,    28,   -16,    -1,     2,    26},  // 23
    {  490,    60,  1480,    90,  2500,   150,   270,     0,    60,    60,   -19,    49,    50,    40,    36,   -16,    25,     5,     9},  // 24
    {  400,    60,  2080,    90,  2560,   150,   270,    62,     0,     0,   -19,    64,    50,    49,    43,   -16,    -1,     6,     2},  // 25
    {  310,    60,  2200,    90,  2920,   150,   270,    62,     0,     0,   -19,    64,    49,    50,    45,   -16,    -1,     6,     2},  // 26
    {  490,    60,  1480,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    64,    47,    40,   -16,    -1,     6,     2},  // 27
    {  790,    60,   880,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    63,    43,    36,   -16,    -1,     6,     2},  // 28
    {  190,    60,  1780,    90,  2680,   150,   270,    62,     0,     0,   -19,    45,   -16,   -16,   -16,   -16,    25,     4,    26},  // 29
    {  280,    60,  2020,    90,  2560,   150,   270,    62,     0,     0,   -19,    43,    40,    50,    40,   -16,    15,     3,    20},  // 30
    {  190,    60,  1480,    90,  2620,   150,   270,     0,    60,    60,   -19,   -16,   -16,   -16,   -16,   -16,    25,     8,    23},  // 31
    {  190,    60,  1480,    90,  2620,   150,   270,     0,    60,    60,   -19,   -16,    64,    64,    43,   -16,    25,     1,    29},  // 32
    {  190,    60,  1480,    90,  2620,   150,   270,     0,    60,    60,   -19,   -16,    54,    54,    33,   -16,    15,     4,    23},  // 33
    {  460,    60,  1480,    90,  2500,   150,   270,    62,     0,     0,   -19,    50,    40,    40,    35,   -16,    -1,     8,    11},  // 34
    {  460,    60,   940,    90,  2500,   150,   270,    62,     0,     0,   -19,    50,    40,    40,    35,   -16,    -1,     8,    11},  // 35
    {  480,    40,  1000,   170,  2200,   120,   360,    62,     0,     0,   -19,    40,    44,    47,   -16,    56,    -1,     8,    11},  // 36
    {  480,    40,  1780,   300,  2620,   260,   450,    62,     0,     0,   -19,    49,    49,    49,    34,    56,    -1,     8,    11},  // 37
    {  480,   160,   820,   150,  2800,   100,   360,    52,     0,     0,   -19,    34,    44,    49,    14,    56,    -1,     8,    11},  // 38
    {  610,    60,   880,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    61,    36,    29,   -16,    -1,     6,     2},  // 39
    {  490,    60,  1480,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    64,    47,    40,   -16,    -1,     6,     2},  // 40
    {  490,    60,   820,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    59,    36,    31,   -16,    -1,     6,     2},  // 41
    {  370,    60,  1000,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    56,    42,    36,   -16,    -1,     4,     2},  // 42
    {  370,    60,  1000,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    56,    42,    36,   -16,    -1,     6,     2},  // 43
    {  490,    60,   820,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    59,    36,    31,   -16,    -1,     6,     2},  // 44
    {  790,    60,  1300,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    61,    49,    42,   -16,    -1,     6,     2},  // 45
    {  370,    60,  1000,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    56,    42,    36,   -16,    -1,     6,     2},  // 46
    {  190,    60,   760,    90,  2500,   150,   270,     0,    60,    60,   -19,   -16,   -16,   -16,   -16,   -16,    -1,     8,    23},  // 47
    {  190,    60,   760,    90,  2500,   150,   270,     0,    60,    60,   -19,    38,    63,    57,    52,   -16,    -1,     1,    29},  // 48
    {  190,    60,   760,    90,  2500,   150,   270,     0,    60,    60,   -19,    38,    52,    47,    42,   -16,    -1,     2,    23},  // 49
    {  490,    60,  1480,    90,  2500,   150,   270,     0,     0,     0,   -19,   -16,   -16,   -16,   -16,   -16,    -1,     6,    29},  // 50
    {  280,    60,  1420,    90,  2560,   150,   270,    62,     0,     0,   -19,    43,    54,    50,    47,    40,    -1,     0,    30},  // 51
    {  490,    60,  1180,    90,  1600,   150,   270,    62,     0,     0,   -19,    56,    49,    49,   -16,   -16,    -1,    11,    10},  // 52
    {  490,    60,  1180,    90,  1600,    70,   270,    50,     0,     0,   -19,    56,    49,    49,   -16,   -16,    -1,    10,    10},  // 53
    {  400,   200,  1720,    90,  2620,   220,   270,     0,    32,    60,   -19,   -16,    42,    42,    54,    50,    45,    12,    18},  // 54
    {  400,    60,  2200,    90,  2560,   150,   270,     0,    60,    60,   -19,   -16,    45,    56,    45,    40,    25,    12,    18},  // 55
    {  190,    60,  1780,    90,  2680,   150,   270,     0,    60,    60,   -19,   -16,   -16,   -16,   -16,    50,    35,     6,    23},  // 56
    {  400,    60,  1780,    90,  2680,   150,   270,     0,    60,    60,   -19,   -16,    40,    42,    36,    40,    25,    15,    18},  // 57
    {  190,    60,  1780,    90,  2680,   150,   270,     0,    60,    60,   -19,   -16,   -16,    52,    64,    40,    -1,     1,    29},  // 58
    {  190,    60,  1780,    90,  2680,   150,   270,     0,    60,    60,   -19,   -16,   -16,    42,    54,    30,    -1,     2,    23},  // 59
    {  700,    60,  1360,    90,  2500,   150,   270,    62,     0,     0,   -19,    64,    57,    45,    38,   -16,    -1,     6,     2},  // 60
    {  250,    60,   880,    90,  2200,   150,   270,    62,     0,     0,   -19,    64,    52,    31,    24,   -16,    -1,     9,     2},  // 61
    {  280,    60,  1420,    90,  2560,   150,   270,    62,     0,     0,   -19,    43,    54,    50,    47,    40,    -1,     4,    20},  // 62
    {  190,    60,   760,    90,  2020,   150,   270,    62,     0,     0,   -19,    57,    42,    35,   -16,   -16,    -1,     8,    10},  // 63
    {  190,    60,  1480,    90,  2620,   150,   270,     0,    60,    60,   -19,   -16,    54,    54,    33,    30,    -1,    12,    18},  // 64
    {  250,    60,  2500,    90,  2980,   150,   270,    62,     0,     0,   -19,    64,    47,    52,    45,   -16,    -1,     7,    10},  // 65
    {  280,    60,  1720,    90,  2560,   150,   270,    40,    20,    60,   -19,    43,    38,    38,    50,    50,    -1,     4,    20},  // 66
    {  280,    60,  2020,    90,  2560,   150,   270,    62,     0,     0,   -19,    43,    40,    50,    40,    30,    25,     4,    20},  // 67
    {  280,    60,  1720,    90,  2560,   150,   270,    62,     0,     0,   -19,    43,    38,    38,    50,    30,    25,     4,    20},  // 68
};
// frame table end

// The 25 coefficients of a set as one array.
std::array<float, coef_set_size> values_of(const CoefSet& c) {
    std::array<float, coef_set_size> v;
    std::memcpy(v.data(), &c, sizeof c);
    return v;
}

// Float values of the rate constants known to 8 significant
// digits: equal within one float step.
void expect_within_float_step(float actual, float expected, int steps = 1) {
    EXPECT_LE(std::fabs(actual - expected), steps * std::nextafter(std::fabs(expected), INFINITY) -
                                                 steps * std::fabs(expected))
        << actual << " vs " << expected;
}

class SpeechFormant : public ::testing::Test {
protected:
    // The engine resets the speech synthesizer from its initialisation, in its
    // caller's floating-point environment; ticks and renders run in the engine's.
    void SetUp() override {
        env.reset();
        rate_constants_init(44100);
        speech_init(*sp, 44100);
        speech_reset(*sp);
        env.emplace();
    }

    void hold_frame(int frame) {
        speech_coefficients(*sp, g_speech.frames[frame], g_speech.frames[frame], 0.0f, sp->current);
        sp->target = sp->current;
    }

    std::optional<FpEnvGuard> env;
    std::unique_ptr<SpeechSynth> sp = std::make_unique<SpeechSynth>();
};

TEST_F(SpeechFormant, ResetRebuildsTheFrameTable) {
    std::memset(g_speech.frames, 0xFF, sizeof g_speech.frames);
    speech_reset(*sp);
    for (int f = 0; f < phoneme_frame_count; ++f) {
        for (int k = 0; k < phoneme_frame_fields; ++k) {
            EXPECT_EQ(g_speech.frames[f].*phoneme_frame_field[k], static_cast<float>(expected_frames[f][k]))
                << "frame " << f << " field " << k;
        }
    }
    // A few fields by name, read off the table by hand.
    EXPECT_EQ(g_speech.frames[36].fn, 360.0f);  // "m" raises the nasal formant
    EXPECT_EQ(g_speech.frames[36].an, 56.0f);
    EXPECT_EQ(g_speech.frames[37].fn, 450.0f);  // "n"
    EXPECT_EQ(g_speech.frames[60].f1, 700.0f);  // "ah"
    EXPECT_EQ(g_speech.frames[60].f2, 1360.0f);
    EXPECT_EQ(g_speech.frames[17].f3, 3200.0f);  // "iy"
    EXPECT_EQ(g_speech.frames[12].byp, 51.0f);   // the voiced "dh" frication
    EXPECT_EQ(g_speech.frames[18].dominance, 31.0f);
    EXPECT_EQ(g_speech.frames[68].a56, 25.0f);
}

TEST(SpeechLevels, LevelToGainHalvesEverySixUnits) {
    FpEnvGuard env;
    EXPECT_EQ(speech_gain(70.0f), 1.0f);
    EXPECT_EQ(speech_gain(64.0f), 0.5f);
    EXPECT_EQ(speech_gain(76.0f), 2.0f);
    expect_within_float_step(speech_gain(40.0f), 0.03125f);
    EXPECT_NEAR(speech_gain(-16.0f), 0.0000484f, 0.0000001f);
    EXPECT_NEAR(speech_gain(0.0f), 0.000308f, 0.000001f);  // the rest frame's loudest gain
}

TEST_F(SpeechFormant, RateValuesAndOutputFilterAt44100) {
    expect_within_float_step(g_speech.omega_scale, 0.00014247585f);
    expect_within_float_step(g_speech.damp_scale, -0.000071237926f);
    // Output filter: 12 kHz, 4 kHz wide, gain 2; stated to 8 digits.
    expect_within_float_step(g_speech.output_coefs[0], 3.5476985f, 2);
    expect_within_float_step(g_speech.output_coefs[1], -0.2082692f, 2);
    expect_within_float_step(g_speech.output_coefs[2], -0.5655801f, 2);

    speech_init(*sp, 48000);
    EXPECT_EQ(g_speech.omega_scale, static_cast<float>(2.0 * pi_d / 48000.0));
    EXPECT_EQ(g_speech.damp_scale, -0.5f * g_speech.omega_scale);
}

TEST_F(SpeechFormant, ResetComputesTheRestFrameBeforeTheFormantScaleIsSet) {
    // Right after the engine cleared the state formant_scale is 0, so the rest frame's
    // resonators all sit at 0 Hz: b = 2r exactly.
    auto fresh = std::make_unique<SpeechSynth>();
    speech_reset(*fresh);
    const float bandwidth[speech_resonator_count] = {100, 60, 90, 150, 200, 500, 800};
    for (int k = 0; k < speech_resonator_count; ++k) {
        const float r = static_cast<float>(std::exp(-pi_d / 44100.0 * bandwidth[k]));
        EXPECT_NEAR(fresh->current.res[k][1], 2.0f * r, 2e-7f) << k;
        EXPECT_NEAR(fresh->current.res[k][2], -r * r, 2e-7f) << k;
    }
    EXPECT_EQ(std::memcmp(&fresh->current, &fresh->target, sizeof(CoefSet)), 0);
    EXPECT_EQ(fresh->formant_scale, 1.0f);
    EXPECT_EQ(fresh->speed, 3);
    EXPECT_EQ(fresh->cur_frame, 18);
    EXPECT_EQ(fresh->prev_frame, 18);
    EXPECT_EQ(fresh->frame_slot, 4);
    ASSERT_NE(fresh->text_pos, nullptr);
    EXPECT_EQ(*fresh->text_pos, '\0');
    EXPECT_EQ(fresh->resonators[3].coefs, 3);
    EXPECT_EQ(fresh->output_resonator.coefs, resonator_output_coefs);

    // With formant_scale 1 the same frame has its formants in place: cos < 1.
    speech_voice_reset(*fresh);
    EXPECT_LT(fresh->current.res[1][1], 2.0f * std::sqrt(-fresh->current.res[1][2]) - 1e-4f);
}

uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The engine's initialisation resets the speech synthesizer in its caller's
// environment: the output filter and the rest frame are computed with wide
// intermediates and each stored value rounded once. The level gain G of a resonator
// is never stored, so a = G (1 - b - c) is rounded once as a whole, not after G.
// The reference below works the values out with the C library's functions in double
// and again in long double (no FpEnvGuard in this test: the library computes at its
// own precision); both, and exact arithmetic (60 decimal digits), give the bit
// patterns of the table.
TEST(SpeechReset, CoefficientsAreRoundedOnceFromWideIntermediates) {
    const double pi = 4.0 * std::atan(1.0);
    const float omega_scale = static_cast<float>(2.0 * pi / 44100.0);

    // Output filter, 12 kHz, 4 kHz wide, gain 2: a 3.5476985, b -0.208269209, c -0.56558007.
    const std::array<uint32_t, 3> output_bits = {0x40630d7eu, 0xbe554486u, 0xbf10c9dbu};
    // The rest frame, computed while formant_scale is still 0: every resonator at 0 Hz,
    // so a = G (1 - r)^2, b = 2r, c = -r^2. Nasal a = 2.4409965e-09. Rounding G to a
    // float first would give the a of formant 3 and of the 3200 Hz formant one step
    // lower (0x31bc0ac1, 0x32268e2d).
    const uint32_t rest_bits[coef_set_size] = {
        0x3127be77u, 0x3ffe2ecbu, 0xbf7c60e4u,  // nasal, 100 Hz wide, level -16
        0x30723d70u, 0x3ffee87bu, 0xbf7dd226u,  // formant 1, 60 Hz
        0x3107f828u, 0x3ffe5d2au, 0xbf7cbd02u,  // formant 2, 90 Hz
        0x31bc0ac2u, 0x3ffd476eu, 0xbf7a9644u,  // formant 3, 150 Hz
        0x32268e2eu, 0x3ffc60e4u, 0xbf78cee5u,  // 3200 Hz formant, 200 Hz, level -16
        0x34b424f9u, 0x3ff70ac2u, 0xbf6e65c4u,  // 4000 Hz formant, 500 Hz, level -1
        0x3561bf18u, 0x3ff1d184u, 0xbf646c26u,  // 6000 Hz formant, 800 Hz, level -1
        0x39a14515u, 0x39a14515u, 0x39a14515u,  // voiced, aspiration, frication at level 0
        0x380facd3u,                            // bypass at level -19
    };
    const int width[speech_resonator_count] = {100, 60, 90, 150, 200, 500, 800};
    const int level[speech_resonator_count] = {-16, -16, -16, -16, -16, -1, -1};

    auto reference = [&](auto zero, const char* type) {
        using T = decltype(zero);
        const T omega = omega_scale;
        const T damp = T{-0.5} * omega;
        auto resonator = [&](T f, T w, T g) {
            const T r = std::exp(damp * w);
            const T b = T{2} * r * std::cos(omega * f);
            const T c = -(r * r);
            return std::array<uint32_t, 3>{bits_of(static_cast<float>(g * ((T{1} - b) - c))),
                                           bits_of(static_cast<float>(b)), bits_of(static_cast<float>(c))};
        };
        // 2^x with x = (level - 70) * 0.16666667 formed exactly, kept wide.
        auto gain = [](T lvl) { return std::exp2((lvl - T{70}) * T{0.16666667f}); };
        EXPECT_EQ(resonator(12000, 4000, 2), output_bits) << type;
        for (int k = 0; k < speech_resonator_count; ++k) {
            const std::array<uint32_t, 3> expected = {rest_bits[3 * k], rest_bits[3 * k + 1], rest_bits[3 * k + 2]};
            EXPECT_EQ(resonator(0, width[k], gain(level[k])), expected) << type << ", resonator " << k;
        }
        // The source gains are stored: each is 2^x rounded once.
        EXPECT_EQ(bits_of(static_cast<float>(gain(0))), rest_bits[coef_av]) << type;
        EXPECT_EQ(bits_of(static_cast<float>(gain(-19))), rest_bits[coef_byp]) << type;
    };
    reference(0.0, "double");
    reference(0.0L, "long double");

    auto state = std::make_unique<SynthState>();
    synth_init(*state, nullptr, 44100);
    SpeechSynth& sp = speech_state_of(*state);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(bits_of(g_speech.output_coefs[k]), output_bits[k]) << k;
    const std::array<float, coef_set_size> current = values_of(sp.current), target = values_of(sp.target);
    for (int i = 0; i < coef_set_size; ++i) {
        EXPECT_EQ(bits_of(current[i]), rest_bits[i]) << "coefficient " << i << ": " << current[i];
        EXPECT_EQ(bits_of(target[i]), rest_bits[i]) << "coefficient " << i;
    }

    // A text change while rendering puts the voice on the rest frame in the engine's
    // single precision, where r is rounded before it is squared: with formant_scale 0
    // again the nasal a is 2.4399074e-09 and the bypass gain one step lower.
    sp.formant_scale = 0.0f;
    {
        FpEnvGuard env;
        speech_set_controller(sp, 4, 0);
    }
    EXPECT_EQ(bits_of(sp.current.res[0][0]), 0x3127ab4eu) << sp.current.res[0][0];
    EXPECT_EQ(bits_of(sp.current.byp), 0x380facd2u);
    EXPECT_EQ(bits_of(sp.current.res[0][1]), rest_bits[1]);  // b = 2r either way
}

// |H(f)| of y = a x + b y1 + c y2.
double response(const float coef[3], double hz) {
    const double w = 2.0 * pi_d * hz / 44100.0;
    const double re = 1.0 - coef[1] * std::cos(w) - coef[2] * std::cos(2 * w);
    const double im = coef[1] * std::sin(w) + coef[2] * std::sin(2 * w);
    return coef[0] / std::sqrt(re * re + im * im);
}

TEST_F(SpeechFormant, ResonatorHasGainGAtZeroHzAndPeaksAtItsFrequency) {
    struct Case { float f, w, g; } cases[] = {{700, 60, 1.0f}, {2320, 90, 0.5f}, {6000, 800, 0.1f}};
    for (const Case& c : cases) {
        float coef[3];
        speech_resonator_coefs(c.f, c.w, c.g, coef);
        EXPECT_NEAR(response(coef, 0.0), c.g, 1e-5 * c.g) << c.f;
        double best = 0, best_hz = 0;
        for (double hz = c.f / 2; hz < c.f * 1.5; hz += 1.0) {
            if (response(coef, hz) > best) best = response(coef, hz), best_hz = hz;
        }
        EXPECT_NEAR(best_hz, c.f, 0.01 * c.f + 2.0) << c.f;
        // Half power about w / 2 on either side of the peak.
        const double half = best / std::sqrt(2.0);
        EXPECT_NEAR(response(coef, c.f - c.w / 2), half, 0.12 * half) << c.f;
        EXPECT_NEAR(response(coef, c.f + c.w / 2), half, 0.12 * half) << c.f;
    }
}

TEST_F(SpeechFormant, CoefficientsInterpolateLevelsInTheirUnitsAndScaleEveryFrequency) {
    const PhonemeFrame& a = g_speech.frames[60];  // "ah": a1 64, f1 700
    const PhonemeFrame& b = g_speech.frames[6];   // "b" closure: a1 38, f1 190, a4 -16
    sp->formant_scale = 1.25f;
    CoefSet out, expected_res;
    speech_coefficients(*sp, a, b, 0.5f, out);
    // Formant 1 halfway: 445 Hz scaled to 556.25 Hz, level 51 (not the mean of the gains).
    speech_resonator_coefs(445.0f * 1.25f, 60.0f, speech_gain(51.0f), expected_res.res[1]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.res[1][i], expected_res.res[1][i]) << i;
    // The fixed 3200 Hz formant is scaled too; its level halfway between 38 and -16.
    speech_resonator_coefs(4000.0f, 200.0f, speech_gain(11.0f), expected_res.res[4]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.res[4][i], expected_res.res[4][i]) << i;
    // The nasal formant stays 100 Hz wide.
    speech_resonator_coefs(270.0f * 1.25f, 100.0f, speech_gain(-16.0f), expected_res.res[0]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.res[0][i], expected_res.res[0][i]) << i;
    EXPECT_EQ(out.av, speech_gain(62.0f));
    EXPECT_EQ(out.byp, speech_gain(-19.0f));
    // The end points are the frames themselves.
    CoefSet at_b, b_alone;
    speech_coefficients(*sp, a, b, 1.0f, at_b);
    speech_coefficients(*sp, b, b, 0.0f, b_alone);
    EXPECT_EQ(std::memcmp(&at_b, &b_alone, sizeof at_b), 0);
}

TEST_F(SpeechFormant, NoiseStartsFromSeedZeroAndIsSmoothed) {
    EXPECT_EQ(sp->noise_seed, 0u);
    const float first = speech_noise(*sp);
    EXPECT_EQ(sp->noise_seed, 907633515u);
    // The top 23 bits of the seed as a uniform value in [-1, 1), a quarter of it.
    const double u1 = (907633515u >> 9) / 4194304.0 - 1.0;
    EXPECT_EQ(first, static_cast<float>(0.25 * u1));
    const float second = speech_noise(*sp);
    const uint32_t seed2 = 907633515u * 196314165u + 907633515u;
    EXPECT_EQ(sp->noise_seed, seed2);
    const double u2 = (seed2 >> 9) / 4194304.0 - 1.0;
    EXPECT_NEAR(second, 0.25 * (u2 + 0.75 * u1), 1e-7);

    // Stationary: mean 0, variance 0.25^2 (1/3) / (1 - 0.75^2) = 0.047619.
    double sum = 0, sum2 = 0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const double v = speech_noise(*sp);
        sum += v;
        sum2 += v * v;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.005);
    EXPECT_NEAR(sum2 / n, 0.047619, 0.0015);
}

TEST_F(SpeechFormant, RenderRampsToTheTargetAndWritesBothSides) {
    hold_frame(60);
    speech_coefficients(*sp, g_speech.frames[17], g_speech.frames[17], 0.0f, sp->target);
    float buf[2] = {0.3f, -7.0f};
    speech_render(*sp, buf, 1);
    // One sample reaches the target at once, up to the rounding of current + (target - current).
    std::array<float, coef_set_size> cur = values_of(sp->current), tgt = values_of(sp->target);
    for (int i = 0; i < coef_set_size; ++i) {
        const float m = std::fmax(std::fabs(cur[i]), std::fabs(tgt[i]));
        EXPECT_NEAR(cur[i], tgt[i], 2.0f * (std::nextafter(m, INFINITY) - m)) << i;
    }
    EXPECT_EQ(buf[0], buf[1]);
    EXPECT_NE(buf[0], 0.0f);

    // Over n samples the ramp ends on the target too, up to the rounding of n additions.
    hold_frame(60);
    speech_coefficients(*sp, g_speech.frames[17], g_speech.frames[17], 0.0f, sp->target);
    std::vector<float> block(2 * 128, 0.1f);
    speech_render(*sp, block.data(), 128);
    cur = values_of(sp->current);
    tgt = values_of(sp->target);
    for (int i = 0; i < coef_set_size; ++i) {
        EXPECT_NEAR(cur[i], tgt[i], 1e-5f * std::fmax(1.0f, std::fabs(tgt[i]))) << i;
    }

    // The right input is never read; a render of 0 samples changes nothing.
    hold_frame(4);
    auto twin = std::make_unique<SpeechSynth>(*sp);
    std::vector<float> a(2 * 128), b(2 * 128);
    for (int i = 0; i < 128; ++i) {
        a[2 * i] = b[2 * i] = std::sin(i * 0.05f);
        a[2 * i + 1] = 1.0f;
        b[2 * i + 1] = -5.0f;
    }
    speech_render(*sp, a.data(), 128);
    speech_render(*twin, b.data(), 128);
    EXPECT_EQ(a, b);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(a[2 * i], a[2 * i + 1]);
    const float before = a[0];
    speech_render(*sp, a.data(), 0);
    EXPECT_EQ(a[0], before);
}

// The filter bank written out plainly in double precision, with its own noise
// generator: the render must follow it closely over ramps between frames. The
// coefficient ramp is kept in float as the engine keeps it: its rounding moves the
// high-Q poles by more than the float arithmetic of the filters does.
struct ReferenceBank {
    float cur[coef_set_size] = {};
    double y1[8] = {}, y2[8] = {};
    double prev_source = 0, hp1 = 0, hp2 = 0, noise_state = 0;
    uint32_t seed = 0;

    double noise() {
        seed = seed * 196314165u + 907633515u;
        noise_state = ((seed >> 9) / 4194304.0 - 1.0) + 0.75 * noise_state;
        return 0.25 * noise_state;
    }
    template <typename T>
    double resonate(int k, const T* c, double x) {
        const double y = c[0] * x + c[1] * y1[k] + c[2] * y2[k];
        y2[k] = y1[k];
        y1[k] = y;
        return y;
    }
    void render(const CoefSet& target, std::vector<double>& io) {
        const std::array<float, coef_set_size> t = values_of(target);
        const int n = static_cast<int>(io.size());
        float step[coef_set_size];
        for (int j = 0; j < coef_set_size; ++j) step[j] = (t[j] - cur[j]) / static_cast<float>(n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < coef_set_size; ++j) cur[j] += step[j];
            const double s = cur[coef_av] * io[i] + cur[coef_asp] * noise();
            const double f = cur[coef_fric] * noise() + s - prev_source;
            prev_source = s;
            const double r[7] = {resonate(0, cur, s),      resonate(1, cur + 3, s),  resonate(2, cur + 6, f),
                                 resonate(3, cur + 9, f),  resonate(4, cur + 12, f), resonate(5, cur + 15, f),
                                 resonate(6, cur + 18, f)};
            const double formants = r[6] - r[5] + r[4] - r[3] + r[2] - (r[0] + r[1]);
            const double v = cur[coef_byp] * f - formants - hp1;
            hp1 += 0.012 * v;
            const double w = v - hp2;
            hp2 += 0.012 * w;
            const double out[3] = {g_speech.output_coefs[0], g_speech.output_coefs[1], g_speech.output_coefs[2]};
            io[i] = resonate(7, out, w) - w;
        }
    }
};

TEST_F(SpeechFormant, RenderFollowsTheFilterBankEquations) {
    // Voiced, aspirated and fricative frames in turn, so every path carries signal.
    const int frames[] = {60, 24, 12, 54, 17, 36};
    ReferenceBank ref;
    hold_frame(18);
    std::memcpy(ref.cur, &sp->current, sizeof ref.cur);
    double worst = 0, peak = 0;
    int phase = 0;
    for (int frame : frames) {
        for (int block = 0; block < 4; ++block) {
            speech_coefficients(*sp, g_speech.frames[frame], g_speech.frames[frame], 0.0f, sp->target);
            std::vector<float> buf(2 * 128);
            std::vector<double> io(128);
            for (int i = 0; i < 128; ++i, ++phase) {
                io[i] = 0.5 - std::fmod(phase * 130.0 / 44100.0, 1.0);
                buf[2 * i] = static_cast<float>(io[i]);
            }
            speech_render(*sp, buf.data(), 128);
            ref.render(sp->target, io);
            for (int i = 0; i < 128; ++i) {
                worst = std::fmax(worst, std::fabs(buf[2 * i] - io[i]));
                peak = std::fmax(peak, std::fabs(io[i]));
            }
        }
    }
    EXPECT_GT(peak, 0.05);
    EXPECT_LT(worst, 1e-4 * peak) << "peak " << peak;
}

// Goertzel magnitude of x at hz.
double magnitude(const std::vector<float>& x, double hz) {
    const double w = 2.0 * pi_d * hz / 44100.0;
    const double k = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return std::sqrt(s1 * s1 + s2 * s2 - k * s1 * s2) / x.size();
}

TEST_F(SpeechFormant, HeldVowelsShowTheirFormantsInTheSpectrum) {
    // A 110 Hz sawtooth sung on a held vowel: the loudest harmonic below 1 kHz lies at
    // f1 and the loudest one between f1 + 300 Hz and 3 kHz at f2 (within a harmonic).
    // Vowels whose f1 and f2 lie far enough apart to be told apart this simply.
    struct Case { int frame; const char* name; } cases[] = {{60, "ah"}, {17, "iy"}, {16, "eh"}, {1, "ae"}, {25, "ih"}};
    const double f0 = 110.0;
    for (const Case& c : cases) {
        SetUp();
        hold_frame(c.frame);
        const int n = 16384;
        std::vector<float> buf(2 * n);
        for (int i = 0; i < n; ++i) {
            const double phase = std::fmod(i * f0 / 44100.0, 1.0);
            buf[2 * i] = static_cast<float>(0.5 - phase);
        }
        speech_render(*sp, buf.data(), n);
        std::vector<float> out;
        for (int i = 4096; i < n; ++i) out.push_back(buf[2 * i]);
        auto loudest = [&](double lo, double hi) {
            double best = 0, best_hz = 0;
            for (double hz = f0 * std::ceil(lo / f0); hz <= hi; hz += f0) {
                const double m = magnitude(out, hz);
                if (m > best) best = m, best_hz = hz;
            }
            return best_hz;
        };
        const PhonemeFrame& fr = g_speech.frames[c.frame];
        EXPECT_NEAR(loudest(150, 1000), fr.f1, f0) << c.name;
        EXPECT_NEAR(loudest(fr.f1 + 300, 3000), fr.f2, f0) << c.name;
    }
}

TEST_F(SpeechFormant, SungTextMatchesItsGoldenRender) {
    // Two words on two notes through the sequencer and the filter bank: vowels, a
    // nasal, stops and fricatives, with the waits for note start and release.
    static const char text[] = "!hEHlow_ !wER2ld_";
    sp->texts[0] = text;
    sp->text_start = sp->text_pos = text;
    std::vector<float> out;
    int phase = 0;
    for (int frame = 0; frame < 160; ++frame) {
        if (frame == 2 || frame == 80) speech_note_on(*sp);
        if (frame == 70 || frame == 150) speech_note_off(*sp);
        speech_tick(*sp);
        float buf[2 * 128];
        for (int i = 0; i < 128; ++i, ++phase) {
            buf[2 * i] = 0.4f - 0.8f * phase_fraction(static_cast<uint32_t>(phase) * 12740060u);
            buf[2 * i + 1] = 0.0f;
        }
        speech_render(*sp, buf, 128);
        for (int i = 0; i < 128; ++i) out.push_back(buf[2 * i]);
    }
    const GoldenResult r = golden_compare("speech_sung_text.f32", out);
    EXPECT_TRUE(r.ok) << r.message;
    std::printf("%s\n", r.message.c_str());
}

}  // namespace
