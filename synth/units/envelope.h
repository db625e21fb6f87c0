// Five-state envelope run once per engine frame. Parameters (six floats): attack,
// decay, sustain level, sustain time (64 holds), release, amplify.
#pragma once

#include <cstdint>

enum EnvelopeState : int32_t {
    env_idle = 0,
    env_attack = 1,
    env_decay = 2,
    env_sustain = 3,
    env_release = 4,
};

struct Envelope {
    float out;             // level * amplify after the last tick, 0..128
    int32_t state;         // EnvelopeState
    float level;           // 0..128
    float attack_step;     // added per frame in attack
    float decay_factor;    // per-frame factor in decay
    float sustain_level;   // level at which decay ends
    float sustain_factor;  // per-frame factor in sustain
    float release_factor;  // per-frame factor in release
    float amplify;         // amplify parameter / 128
};

void env_init(Envelope& env);
void env_set(Envelope& env, const float* prm);
void env_tick(Envelope& env, int32_t gate);
