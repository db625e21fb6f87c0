// DC-blocking high-pass y = x - x1 + R y1, with a flush of tiny values: adding and
// removing 2^-18 rounds any |y| below 2^-18 to a multiple of 2^-41, so that a
// decaying output reaches exactly 0 instead of lingering in the denormal range.
#include "synth/effects/dc_filter.h"

#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

void dc_clear(DcFilter& f) {
    f.last_in_left = 0.0f;
    f.last_out_left = 0.0f;
    f.last_in_right = 0.0f;
    f.last_out_right = 0.0f;
}

namespace {

// One side over n samples spaced step floats apart.
void dc_run(float& last_in, float& last_out, const float* in, float* out, int n, int step) {
    const float r = g_rate.dc_pole;
    constexpr float t = denormal_offset;
    float x1 = last_in;
    float y1 = last_out;
    for (int i = 0; i < n; ++i) {
        const float x = in[i * step];
        float y = (r * y1 - x1) + x;
        y = (y + t) - t;
        out[i * step] = y;
        x1 = x;
        y1 = y;
    }
    last_in = x1;
    last_out = y1;
}

}  // namespace

void dc_render_mono(DcFilter& f, const float* in, float* out, int n) {
    dc_run(f.last_in_left, f.last_out_left, in, out, n, 1);
}

void dc_render_stereo(DcFilter& f, const float* in, float* out, int n) {
    // The sides are independent, so running them one after the other gives the
    // same samples as interleaving them frame by frame.
    dc_run(f.last_in_left, f.last_out_left, in, out, n, 2);
    dc_run(f.last_in_right, f.last_out_right, in + 1, out + 1, n, 2);
}
