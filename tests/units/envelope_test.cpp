#include "synth/units/envelope.h"

#include <gtest/gtest.h>

#include "synth/units/fp_env.h"
#include "synth/units/rate_constants.h"

namespace {

class EnvelopeTest : public ::testing::Test {
protected:
    void SetUp() override { rate_constants_init(44100); }
    FpEnvGuard env_;
};

// An idle envelope at level 0 with its six parameters set.
Envelope make_env(float attack, float decay, float sustain, float sustain_time, float release,
                  float amplify) {
    Envelope env{};
    env_init(env);
    const float prm[6] = {attack, decay, sustain, sustain_time, release, amplify};
    env_set(env, prm);
    return env;
}

// Ticks with the gate held until the state differs from `state`; returns the ticks run.
int ticks_while(Envelope& env, int32_t state, int32_t gate, int limit = 100000) {
    int n = 0;
    while (env.state == state && n < limit) {
        env_tick(env, gate);
        ++n;
    }
    return n;
}

TEST_F(EnvelopeTest, CoefficientCurves) {
    // Values given to six or seven digits.
    struct Attack { float prm, step; } attacks[] = {
        {0, 128.0f}, {64, 2.0f}, {96, 0.25f}, {127, 0.0333481f}};
    for (const Attack& a : attacks) {
        EXPECT_NEAR(make_env(a.prm, 0, 0, 64, 0, 0).attack_step, a.step, 1e-7f) << a.prm;
    }
    struct Rate { float prm, decay, sustain; } rates[] = {
        {0, 0.0f, 0.917640f}, {64, 0.977903f, 1.0f}, {127, 0.999482f, 1.088290f}};
    for (const Rate& r : rates) {
        const Envelope env = make_env(0, r.prm, 50, r.prm, r.prm, r.prm);
        EXPECT_NEAR(env.decay_factor, r.decay, 1e-6f) << r.prm;
        EXPECT_EQ(env.release_factor, env.decay_factor);
        EXPECT_NEAR(env.sustain_factor, r.sustain, 1e-6f) << r.prm;
        EXPECT_EQ(env.amplify, r.prm / 128.0f);
        EXPECT_EQ(env.sustain_level, 50.0f);
    }
    EXPECT_EQ(make_env(0, 0, 0, 64, 0, 0).sustain_factor, 1.0f);  // exactly 1: holds
}

TEST_F(EnvelopeTest, SetDoesNotTouchStateOrLevel) {
    Envelope env = make_env(10, 10, 90, 64, 10, 128);
    env.state = env_sustain;
    env.level = 90.0f;
    const float prm[6] = {0, 0, 20, 0, 0, 64};
    env_set(env, prm);
    EXPECT_EQ(env.state, env_sustain);
    EXPECT_EQ(env.level, 90.0f);
    // A new sustain level does not move the level either; only the factor applies.
    env_tick(env, 1);
    EXPECT_EQ(env.level, 90.0f * env.sustain_factor);
}

TEST_F(EnvelopeTest, InstantAttackAndDecayLandOnSustain) {
    Envelope env = make_env(0, 0, 100, 64, 64, 127);
    env_tick(env, 1);
    EXPECT_EQ(env.level, 128.0f);
    EXPECT_EQ(env.out, 127.0f);
    EXPECT_EQ(env.state, env_decay);
    env_tick(env, 1);
    EXPECT_EQ(env.level, 100.0f);
    EXPECT_EQ(env.state, env_sustain);
    // Sustain time 64 holds the level exactly.
    for (int i = 0; i < 1000; ++i) env_tick(env, 1);
    EXPECT_EQ(env.level, 100.0f);
    EXPECT_EQ(env.out, 100.0f * (127.0f / 128.0f));
}

TEST_F(EnvelopeTest, AttackSixtyFourTakesSixtyFourTicks) {
    Envelope env = make_env(64, 64, 0, 64, 64, 128);
    for (int i = 1; i <= 63; ++i) {
        env_tick(env, 1);
        EXPECT_EQ(env.level, 2.0f * i);
        EXPECT_EQ(env.state, env_attack);
    }
    env_tick(env, 1);
    EXPECT_EQ(env.level, 128.0f);
    EXPECT_EQ(env.state, env_decay);
}

TEST_F(EnvelopeTest, ReleaseRunsInTheTickThatSeesTheGateOff) {
    // From each gated state the first ungated tick applies the release factor.
    for (int32_t state : {env_attack, env_decay, env_sustain}) {
        Envelope env = make_env(64, 64, 64, 64, 64, 128);
        env.state = state;
        env.level = 80.0f;
        env_tick(env, 0);
        EXPECT_EQ(env.state, env_release) << state;
        EXPECT_EQ(env.level, 80.0f * env.release_factor) << state;
    }
    // Release 0 silences at once.
    Envelope env = make_env(0, 0, 100, 64, 0, 128);
    env_tick(env, 1);
    env_tick(env, 1);
    env_tick(env, 0);
    EXPECT_EQ(env.level, 0.0f);
    EXPECT_EQ(env.state, env_idle);
    EXPECT_EQ(env.out, 0.0f);
}

TEST_F(EnvelopeTest, HeldGateInReleaseOrIdleAttacksFromTheCurrentLevel) {
    Envelope env = make_env(64, 64, 64, 64, 100, 128);
    env.state = env_release;
    env.level = 30.0f;
    env_tick(env, 1);
    EXPECT_EQ(env.state, env_attack);
    EXPECT_EQ(env.level, 32.0f);
    // env_init keeps the level: an attack after it rises from there.
    env.level = 57.0f;
    env_init(env);
    EXPECT_EQ(env.state, env_idle);
    EXPECT_EQ(env.level, 57.0f);
    env_tick(env, 1);
    EXPECT_EQ(env.level, 59.0f);
    // Idle without the gate clears the level.
    env_init(env);
    env_tick(env, 0);
    EXPECT_EQ(env.level, 0.0f);
    EXPECT_EQ(env.state, env_idle);
}

TEST_F(EnvelopeTest, FallingSustainEndsWhileGated) {
    Envelope env = make_env(0, 0, 100, 0, 64, 128);
    env_tick(env, 1);
    env_tick(env, 1);
    ASSERT_EQ(env.state, env_sustain);
    // 100 * 0.91764^n falls to 2^-13 after 159 ticks.
    const int n = ticks_while(env, env_sustain, 1);
    EXPECT_EQ(n, 159);
    EXPECT_EQ(env.state, env_idle);
    EXPECT_EQ(env.level, 0.0f);
}

TEST_F(EnvelopeTest, RisingSustainStopsAtThePeak) {
    Envelope env = make_env(0, 0, 100, 127, 64, 128);
    for (int i = 0; i < 100; ++i) env_tick(env, 1);
    EXPECT_EQ(env.state, env_sustain);
    EXPECT_EQ(env.level, 128.0f);
}

TEST_F(EnvelopeTest, ZeroSustainLevelRepeatsWhileGated) {
    Envelope env = make_env(0, 20, 0, 64, 64, 128);
    env_tick(env, 1);
    ASSERT_EQ(env.level, 128.0f);
    EXPECT_EQ(ticks_while(env, env_decay, 1), 39);
    EXPECT_EQ(env.state, env_idle);
    EXPECT_EQ(env.level, 0.0f);
    env_tick(env, 1);  // still gated: a new attack, peak in one tick
    EXPECT_EQ(env.state, env_decay);
    EXPECT_EQ(env.level, 128.0f);
}

TEST_F(EnvelopeTest, ReleaseDecaysToIdle) {
    Envelope env = make_env(0, 0, 100, 64, 64, 128);
    env_tick(env, 1);
    env_tick(env, 1);
    // 100 * 0.977903^n falls to 2^-13 at n = 610; the gate-off tick is the first of them.
    EXPECT_EQ(ticks_while(env, env_sustain, 0), 1);
    EXPECT_EQ(ticks_while(env, env_release, 0), 609);
    EXPECT_EQ(env.state, env_idle);
    EXPECT_EQ(env.level, 0.0f);
}

}  // namespace
