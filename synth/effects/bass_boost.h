// Channel bass boost: a stereo low-shelf biquad at 150 Hz, 0 to about +12 dB.
// Parameter (one float): boost, 0 = off.
#pragma once

#include <cstdint>

#include "synth/units/math_primitives.h"

struct BassBoost {
    int32_t enabled;  // rounded boost parameter; 0 = off
    float a1, a2;     // feedback coefficients, divided by a0
    float b0, b1, b2; // feed-forward coefficients, divided by a0
    float in1_left, in1_right;
    float in2_left, in2_right;
    float out1_left, out1_right;
    float out2_left, out2_right;
};

void bass_boost_set(BassBoost& b, const float* prm);
// n interleaved stereo frames in place.
void bass_boost_render(BassBoost& b, float* buf, int n);

namespace {

// One side's last two inputs and outputs, for a sample type T (float or lanes).
template <class T>
struct BiquadHistory {
    T x1, x2, y1, y2;
};

// One sample of one side. The stored inputs keep the 2^-18 offset added to x; the
// output is not corrected for it.
template <class T>
inline T bass_boost_step(T x, BiquadHistory<T>& h, T a1, T a2, T b0, T b1, T b2) {
    const T xo = x + denormal_offset;
    const T y = xo * b0 + ((h.x1 * b1 - h.y1 * a1) + (h.x2 * b2 - h.y2 * a2));
    h.x2 = h.x1;
    h.x1 = xo;
    h.y2 = h.y1;
    h.y1 = y;
    return y;
}

}  // namespace
