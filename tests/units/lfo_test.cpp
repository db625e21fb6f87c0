/*
 * Unit tests for the low-frequency oscillator. Each test builds an Lfo with lfo_init and then
 * lfo_set from a seven-value parameter array, may restart it with lfo_note_on, and then steps it
 * with lfo_tick while checking lfo.out and the phase words. lfo_set turns parameters into derived
 * fields such as scale, offset, phase_step and start_phase; the tests check that it leaves phase,
 * random, last_phase and out as they were. A fixed seed from lfo_fix_seed becomes the random word
 * at lfo_init, so the fixture unfixes it after every test.
 */
#include "synth/units/lfo.h"

#include <gtest/gtest.h>

#include <vector>

#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

class LfoTest : public ::testing::Test {
protected:
    void SetUp() override { rate_constants_init(44100); }
    // Unfixes the seed so that a seed fixed in one test does not reach the next test's lfo_init.
    void TearDown() override { lfo_fix_seed(false, 0); }
    // Holds the engine's floating-point control words while the test runs; the FpEnvGuard test in
    // the math primitives file shows it switches them and restores them.
    FpEnvGuard env_;
};

// Default values in the order lfo_set receives them; each test changes only the fields it probes.
struct LfoParams {
    float mode = 0, keysync = 0, env_mode = 0, rate = 64, phase = 0, polarity = 0, amplify = 128;
};

// lfo_init comes before lfo_set, so the running fields start from the reset state, or from the
// fixed seed, before the parameters are applied.
Lfo make_lfo(const LfoParams& p) {
    Lfo lfo{};
    lfo_init(lfo);
    const float prm[7] = {p.mode, p.keysync, p.env_mode, p.rate, p.phase, p.polarity, p.amplify};
    lfo_set(lfo, prm);
    return lfo;
}

// Element 0 is the output produced by the first tick.
std::vector<float> ticks(Lfo& lfo, int n) {
    std::vector<float> out(n);
    for (int i = 0; i < n; ++i) {
        lfo_tick(lfo);
        out[i] = lfo.out;
    }
    return out;
}

// This is the largest value phase_fraction yields, so a waveform's top output is this times
// amplify, never amplify itself.
constexpr float top = 1.0f - 1.0f / 8388608.0f;  // phase_fraction(0xFFFFFFFF)

TEST_F(LfoTest, PolarityScaleAndOffset) {
    // Polarity 1 negates the scale. Polarity 2 keeps the scale and offsets by minus half of
    // amplify, so 100 gives -50. Polarity 3 gives the same fields as polarity 0.
    struct Case { float polarity, scale, offset; } cases[] = {
        {0, 100, 0}, {1, -100, 0}, {2, 100, -50}, {3, 100, 0}};
    for (const Case& c : cases) {
        LfoParams p;
        p.polarity = c.polarity;
        p.amplify = 100;
        const Lfo lfo = make_lfo(p);
        EXPECT_EQ(lfo.scale, c.scale) << c.polarity;
        EXPECT_EQ(lfo.offset, c.offset) << c.polarity;
    }
}

TEST_F(LfoTest, RateAndStartPhaseWords) {
    // The step is 2^(20 + rate × 10/128). Rate 64 gives 2^25, rate 128 gives 2^30, and rate 127
    // gives 2^29.92, which is 1017142720.
    struct Rate { float rate; uint32_t step; } rates[] = {
        {0, 1u << 20}, {64, 1u << 25}, {127, 1017142720u}, {128, 1u << 30}};
    for (const Rate& r : rates) {
        LfoParams p;
        p.rate = r.rate;
        EXPECT_EQ(make_lfo(p).phase_step, r.step) << r.rate;
    }
    struct Start { float phase; uint32_t word; } starts[] = {
        {0, 0u}, {32, 0x40000000u}, {64, 0x80000000u}, {96, 0xC0000000u}, {128, 0u}};
    for (const Start& s : starts) {
        LfoParams p;
        p.phase = s.phase;
        EXPECT_EQ(make_lfo(p).start_phase, s.word) << s.phase;
    }
}

TEST_F(LfoTest, SetAndNoteOnTouchOnlyTheirFields) {
    LfoParams p;
    p.mode = 4;
    Lfo lfo = make_lfo(p);
    ticks(lfo, 3);
    const Lfo before = lfo;
    p.rate = 10;
    p.phase = 50;
    p.keysync = 0;
    const float prm[7] = {p.mode, p.keysync, p.env_mode, p.rate, p.phase, p.polarity, p.amplify};
    lfo_set(lfo, prm);
    EXPECT_EQ(lfo.phase, before.phase);
    EXPECT_EQ(lfo.random, before.random);
    EXPECT_EQ(lfo.last_phase, before.last_phase);
    EXPECT_EQ(lfo.out, before.out);
    lfo_note_on(lfo);  // no key sync: free-running
    EXPECT_EQ(lfo.phase, before.phase);
    EXPECT_EQ(lfo.last_phase, before.last_phase);
}

TEST_F(LfoTest, KeySyncedTriangle) {
    LfoParams p;
    p.mode = 1;
    p.keysync = 1;
    p.rate = 100;
    p.amplify = 127;
    Lfo lfo = make_lfo(p);
    // An arbitrary running phase shows that a key-synced note start discards it: the first output
    // is 0.
    lfo.phase = 0x12345678u;
    lfo_note_on(lfo);
    const std::vector<float> y = ticks(lfo, 11);
    // Values given to two decimals.
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_NEAR(y[1], 13.94f, 0.005f);
    EXPECT_NEAR(y[2], 27.88f, 0.005f);
    EXPECT_NEAR(y[9], 125.46f, 0.005f);
    EXPECT_NEAR(y[10], 114.60f, 0.005f);
    for (int i = 1; i < 10; ++i) EXPECT_GT(y[i], y[i - 1]);

    // At rate 64 the triangle climbs 127/64 per tick and peaks 64 ticks after the start.
    p.rate = 64;
    lfo = make_lfo(p);
    lfo_note_on(lfo);
    const std::vector<float> z = ticks(lfo, 70);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], (i / 64.0f) * 127.0f) << i;
    // Half a cycle is the triangle's peak, where the output reaches top × 127 instead of 127.
    EXPECT_EQ(z[64], top * 127.0f);
    EXPECT_LT(z[65], z[64]);
}

TEST_F(LfoTest, SquareAndSine) {
    LfoParams p;
    p.mode = 2;
    p.rate = 100;
    p.amplify = 127;
    Lfo sq = make_lfo(p);
    const uint32_t step = sq.phase_step;
    for (int i = 0; i < 60; ++i) {
        const uint32_t phase = sq.phase;
        lfo_tick(sq);
        // The square is decided by the phase before the tick: 0 in the first half of the cycle and
        // the top level in the second. Each tick adds exactly phase_step.
        EXPECT_EQ(sq.out, phase < 0x80000000u ? 0.0f : top * 127.0f) << i;
        EXPECT_EQ(sq.phase, phase + step);
    }
    p.mode = 3;
    p.amplify = 90;
    p.polarity = 2;  // bipolar: starts at 0, rises to +45
    Lfo sine = make_lfo(p);
    lfo_tick(sine);
    EXPECT_EQ(sine.out, 0.0f);
    p.polarity = 0;
    Lfo uni = make_lfo(p);
    lfo_tick(uni);
    // A unipolar sine at phase 0 sits at half of amplify, so 90 gives 45. At a quarter cycle it
    // reaches full amplify within a relative 7e-6.
    EXPECT_EQ(uni.out, 45.0f);
    uni.phase = 0x40000000u;
    lfo_tick(uni);
    EXPECT_NEAR(uni.out, 90.0f, 90.0f * 7e-6f);
}

TEST_F(LfoTest, EnvelopeModeStopsAtTheEndOfTheCycle) {
    LfoParams p;
    p.mode = 5;  // 5 to 7 are saws
    p.keysync = 1;
    p.env_mode = 1;
    p.rate = 120;
    p.amplify = 127;
    Lfo lfo = make_lfo(p);
    lfo_note_on(lfo);
    const std::vector<float> y = ticks(lfo, 20);
    // Values given to two decimals.
    const float expected[7] = {0.0f, 20.59f, 41.17f, 61.76f, 82.35f, 102.94f, 123.52f};
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(y[i], expected[i], 0.005f) << i;
    // Rate 120 moves about 0.162 of a cycle per tick, so the eighth step would pass the end of the
    // cycle. The phase then stays at 0xFFFFFFFF and the saw holds its top.
    for (int i = 7; i < 20; ++i) EXPECT_EQ(y[i], top * 127.0f) << i;
    EXPECT_EQ(lfo.phase, 0xFFFFFFFFu);
    // A key-synced note start runs the cycle again.
    lfo_note_on(lfo);
    EXPECT_EQ(ticks(lfo, 7)[1], y[1]);
    // The triangle holds 0 at the end of the cycle.
    p.mode = 1;
    Lfo tri = make_lfo(p);
    lfo_note_on(tri);
    EXPECT_EQ(ticks(tri, 20).back(), 0.0f);
}

TEST_F(LfoTest, SampleAndHoldDrawsAtNoteStartAndWraps) {
    lfo_fix_seed(true, 777);
    LfoParams p;
    p.mode = 4;
    p.keysync = 1;
    p.rate = 64;  // wraps every 128 ticks
    p.phase = 64;
    p.amplify = 128;
    Lfo lfo = make_lfo(p);
    // lfo_init takes the fixed seed as the random word unchanged. Every later draw applies
    // rand_next to the previous word.
    EXPECT_EQ(lfo.random, 777u);
    uint32_t expected_word = 777;
    lfo_note_on(lfo);
    std::vector<float> y = ticks(lfo, 300);
    // Drawn at tick 0 (note start), and at the wraps: start phase 1/2, so ticks 64, 192.
    for (int i = 0; i < 300; ++i) {
        if (i == 0 || i == 64 || i == 192) expected_word = rand_next(expected_word);
        EXPECT_EQ(y[i], phase_fraction(expected_word) * 128.0f) << i;
    }
    // A key-synced restart draws again on its first tick, continuing from the last word drawn.
    lfo_note_on(lfo);
    lfo_tick(lfo);
    EXPECT_EQ(lfo.out, phase_fraction(rand_next(expected_word)) * 128.0f);
    // Without key sync the first tick after lfo_init holds the seed's own value.
    p.keysync = 0;
    Lfo free_running = make_lfo(p);
    lfo_note_on(free_running);
    lfo_tick(free_running);
    EXPECT_EQ(free_running.out, phase_fraction(777u) * 128.0f);
}

TEST_F(LfoTest, SeedVariesUnlessFixed) {
    Lfo a{}, b{};
    lfo_init(a);
    lfo_init(b);
    EXPECT_NE(a.random, b.random);  // cycle counter readings
    lfo_fix_seed(true, 0xABCDu);
    lfo_init(a);
    EXPECT_EQ(a.random, 0xABCDu);
    // A fixed seed at lfo_init also clears phase and last_phase.
    EXPECT_EQ(a.phase, 0u);
    EXPECT_EQ(a.last_phase, 0u);
}

}  // namespace
