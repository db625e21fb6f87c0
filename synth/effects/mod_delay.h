// Stereo delay with a triangle-swept read, feedback and wet/dry mix: the channel
// chorus/flanger (2048-sample lines) and the global echo (32768-sample lines).
// Parameters (seven floats): amount, feedback, left time, right time, modulation
// rate, depth and phase.
#pragma once

#include <cstdint>

#include "synth/units/precision.h"

struct ModDelay {
    float* left_line;        // owned by the engine state
    float* right_line;
    int32_t line_mask;       // line length - 1
    int32_t write_index;
    int32_t delay_left;      // base delays in samples
    int32_t delay_right;
    uint32_t lfo_phase;
    int32_t lfo_step;
    uint32_t phase_offset;   // added to lfo_phase for the right side
    int32_t depth_samples;
    float feedback_gain;
    float dry_gain;
    float wet_gain;
};

void moddelay_init(ModDelay& md);
// Applies the seven parameters. The engine's per-frame set of a channel runs at the
// engine's precision; the global delay is set in the caller's environment.
void moddelay_set(ModDelay& md, const float* prm, Precision precision = Precision::engine);
// n interleaved stereo frames in place (the channel form).
void moddelay_render_channel(ModDelay& md, float* buf, int n);
// Reads n mono samples, adds the delayed signal into n stereo frames of out.
void moddelay_render_global(ModDelay& md, const float* in, float* out, int n);
