// First-order DC-blocking high-pass with its pole at dc_pole (about 20 Hz), which
// also flushes values below 2^-42 to zero. Mono use keeps the left pair only.
#pragma once

#include "synth/units/math_primitives.h"

struct DcFilter {
    float last_in_left;
    float last_out_left;
    float last_in_right;
    float last_out_right;
};

void dc_clear(DcFilter& f);
void dc_render_mono(DcFilter& f, const float* in, float* out, int n);
// n interleaved stereo frames.
void dc_render_stereo(DcFilter& f, const float* in, float* out, int n);

namespace {

// One sample, for a sample type T (float or lanes, sample_ops.h): y = x - x1 + r y1,
// where x1 and y1 hold the previous input and output. Adding and removing 2^-18
// rounds any |y| below 2^-18 to a multiple of 2^-41, so that a decaying output
// reaches exactly 0 instead of lingering in the denormal range.
template <class T>
inline T dc_step(T x, T& x1, T& y1, T r) {
    T y = (r * y1 - x1) + x;
    y = (y + denormal_offset) - denormal_offset;
    x1 = x;
    y1 = y;
    return y;
}

}  // namespace
