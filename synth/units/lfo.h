// Low-frequency oscillator run once per engine frame. Parameters (seven floats):
// mode, keysync, envelope mode, rate, start phase, polarity, amplify.
#pragma once

#include <cstdint>

struct Lfo {
    float out;             // output of the last tick
    int32_t mode;          // rounded; low three bits select the wave
    int32_t keysync;       // not 0: a note start restarts at start_phase
    int32_t env_mode;      // not 0: stop at the end of the cycle
    uint32_t phase_step;   // increment per frame
    uint32_t phase;        // phase word
    uint32_t start_phase;  // phase set at a key-synced note start
    float scale;           // amplify, negated for negative polarity
    float offset;          // -amplify / 2 for bipolar, else 0
    uint32_t random;       // sample-and-hold noise word
    uint32_t last_phase;   // phase seen by the previous sample-and-hold tick
};

void lfo_init(Lfo& lfo);
void lfo_set(Lfo& lfo, const float* prm);
void lfo_note_on(Lfo& lfo);
void lfo_tick(Lfo& lfo);

// The sample-and-hold seed normally varies from run to run (the processor's cycle
// counter). A fixed seed makes renders repeatable: every lfo_init after this call
// starts from that same seed. Pass enabled = false to return to the varying seed.
// Call it before the engine is initialised, on the thread that initialises it.
void lfo_fix_seed(bool enabled, uint32_t seed);
