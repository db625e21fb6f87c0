#include "synth/units/envelope.h"

#include "synth/units/math_primitives.h"

namespace {

constexpr float peak_level = 128.0f;
// 2^-13: a decaying level at or below this is silence and ends the envelope.
constexpr float silence_level = 0.0001220703125f;

// Each routine runs one state for one tick and returns true when it changed the state
// and the new state's routine must run in the same tick.
using StateRoutine = bool (*)(Envelope&, bool gate);

bool tick_idle(Envelope& env, bool gate) {
    if (!gate) {
        env.level = 0.0f;
        return false;
    }
    env.state = env_attack;
    return true;
}

bool tick_attack(Envelope& env, bool gate) {
    if (!gate) {
        env.state = env_release;
        return true;
    }
    env.level += env.attack_step;
    if (env.level >= peak_level) {
        env.level = peak_level;
        env.state = env_decay;
    }
    return false;
}

bool tick_decay(Envelope& env, bool gate) {
    if (!gate) {
        env.state = env_release;
        return true;
    }
    env.level *= env.decay_factor;
    if (env.sustain_level >= env.level) {
        env.level = env.sustain_level;
        env.state = env_sustain;
    } else if (env.level <= silence_level) {
        env.level = 0.0f;
        env.state = env_idle;
    }
    return false;
}

bool tick_sustain(Envelope& env, bool gate) {
    if (!gate) {
        env.state = env_release;
        return true;
    }
    // The sustain phase moves at its own rate: falling, holding or rising to the peak.
    env.level *= env.sustain_factor;
    if (env.level <= silence_level) {
        env.level = 0.0f;
        env.state = env_idle;
    } else if (env.level >= peak_level) {
        env.level = peak_level;
    }
    return false;
}

bool tick_release(Envelope& env, bool gate) {
    if (gate) {
        // A held gate restarts the attack from the current level, without a jump.
        env.state = env_attack;
        return true;
    }
    env.level *= env.release_factor;
    if (env.level <= silence_level) {
        env.level = 0.0f;
        env.state = env_idle;
    }
    return false;
}

constexpr StateRoutine state_routines[5] = {tick_idle, tick_attack, tick_decay, tick_sustain,
                                            tick_release};

}  // namespace

// ---- init ----

void env_init(Envelope& env) { env.state = env_idle; }

// ---- set ----

void env_set(Envelope& env, const float* prm) {
    constexpr float inv128 = 0.0078125f;
    // 128 per frame at attack 0 down to 0.0333 (3839 frames) at 127.
    env.attack_step = pow2(prm[0] * -0.09375f + 7.0f);
    // 1 - 2^(-11 p / 128): 0 (immediate) at 0, half-life 1337 frames at 127.
    env.decay_factor = 1.0f - pow2_span11(1.0f - prm[1] * inv128);
    env.sustain_level = prm[2];
    // 64 holds exactly; each unit away from 64 moves the level by 0.0019375 octave per frame.
    env.sustain_factor = pow2((prm[3] - 64.0f) * 0.0019375f);
    env.release_factor = 1.0f - pow2_span11(1.0f - prm[4] * inv128);
    env.amplify = prm[5] * inv128;
}

// ---- tick ----

void env_tick(Envelope& env, int32_t gate) {
    const bool held = gate != 0;
    // A state change continues with the new state at most once: idle or release lead
    // to attack, and attack, decay or sustain lead to release, neither of which chains on.
    if (state_routines[env.state](env, held)) state_routines[env.state](env, held);
    env.out = env.level * env.amplify;
}
