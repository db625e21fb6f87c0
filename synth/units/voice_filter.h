// Voice filter: bypass, the five outputs of a twice-iterated state-variable filter,
// and the low- and high-pass of a four-stage ladder. Parameters (three floats):
// mode, cutoff, resonance.
#pragma once

#include <cstdint>

struct VoiceFilter {
    int32_t mode;           // rounded mode parameter
    float svf_freq;         // state-variable frequency coefficient F
    float svf_damping;      // state-variable damping Q
    float ladder_k;         // ladder stage feedback, 1 - 2p
    float ladder_p;         // ladder stage input coefficient p
    float ladder_feedback;  // ladder resonance gain R
    float low;              // state-variable low-pass state
    float band;             // state-variable band-pass state
    float ladder_in;        // previous plain input of the ladder
    float stage[4];         // ladder stage outputs
    int32_t sample_step;    // floats between consecutive samples: 1 mono, 2 one side of stereo
};

void filter_init(VoiceFilter& flt);
void filter_set(VoiceFilter& flt, const float* prm);
// Filters n samples from in to out (which may be the same buffer).
void filter_render(VoiceFilter& flt, const float* in, float* out, int n);
