// Voice filter: bypass, the five outputs of a twice-iterated state-variable filter,
// and the low- and high-pass of a four-stage ladder. Parameters (three floats):
// mode, cutoff, resonance.
#pragma once

#include <cstdint>

#include "synth/units/math_primitives.h"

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

// ---- per-sample kernels, for a sample type T (float or lanes, sample_ops.h) ----
namespace {

template <class T>
struct SvfState {
    T low, band;
};

// The state-variable filter's outputs of one sample.
template <class T>
struct SvfOut {
    T low, band, high;
    T notch() const { return high + low; }
    T peak() const { return (high + band) + low; }
};

// Two state-variable iterations on the same input sample double the filter's
// internal rate, which keeps it stable up to F = 1. The offset enters both
// iterations' input but leaves low only once.
template <class T>
inline SvfOut<T> svf_step(SvfState<T>& s, T x, T f, T q) {
    const T xe = x + denormal_offset;
    s.low = s.low + (f * s.band - denormal_offset);
    T high = (xe - q * s.band) - s.low;
    s.band = s.band + f * high;
    s.low = s.low + f * s.band;
    const T low = s.low;
    high = (xe - q * s.band) - s.low;
    s.band = s.band + f * high;
    return {low, s.band, high};
}

template <class T>
struct LadderState {
    T in, s1, s2, s3, s4;
};

// Four one-pole stages (each adds its current and previous input, scales by p and
// adds its own previous output times k = 1 - 2p), resonance r fed back from the
// last stage, and a soft clip b - b^3/6 on the last stage to tame the feedback.
// Run twice per sample on the same input x; returns the last stage.
template <class T>
inline T ladder_step(LadderState<T>& s, T x, T k, T p, T r) {
    const T in = (x + denormal_offset) - r * s.s4;
    const T b1 = (in + s.in) * p + s.s1 * k;
    const T b2 = (s.s1 + b1) * p + s.s2 * k;
    const T b3 = (s.s2 + b2) * p + s.s3 * k;
    T b4 = (s.s3 + b3) * p + s.s4 * k;
    b4 = b4 - ((b4 * b4) * b4) * 0.16666667f;
    b4 = b4 - denormal_offset;
    s.in = x;
    s.s1 = b1;
    s.s2 = b2;
    s.s3 = b3;
    s.s4 = b4;
    return b4;
}

}  // namespace
