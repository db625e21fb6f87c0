// DC-blocking high-pass, mono and stereo, over the kernel dc_step.
#include "synth/effects/dc_filter.h"

#include "synth/units/rate_constants.h"

// Runs the kernel dc_step over mono or interleaved stereo buffers, keeping each side's previous
// input and output in a DcFilter between calls so that a buffer continues the recursion where the
// last one ended; dc_clear zeroes that history.
void dc_clear(DcFilter& f) {
    f.last_in_left = 0.0f;
    f.last_out_left = 0.0f;
    f.last_in_right = 0.0f;
    f.last_out_right = 0.0f;
}

void dc_render_mono(DcFilter& f, const float* in, float* out, int n) {
    const float r = g_rate.dc_pole;
    float x1 = f.last_in_left;
    float y1 = f.last_out_left;
    // Each input is read before its output slot is written, so in and out may be the same buffer.
    for (int i = 0; i < n; ++i) out[i] = dc_step(in[i], x1, y1, r);
    f.last_in_left = x1;
    f.last_out_left = y1;
}

void dc_render_stereo(DcFilter& f, const float* in, float* out, int n) {
    // Both sides in one pass: their recursions are independent, so they overlap.
    const float r = g_rate.dc_pole;
    float xl1 = f.last_in_left, yl1 = f.last_out_left;
    float xr1 = f.last_in_right, yr1 = f.last_out_right;
    for (int i = 0; i < n; ++i) {
        const float xl = in[2 * i];
        const float xr = in[2 * i + 1];
        out[2 * i] = dc_step(xl, xl1, yl1, r);
        out[2 * i + 1] = dc_step(xr, xr1, yr1, r);
    }
    f.last_in_left = xl1;
    f.last_out_left = yl1;
    f.last_in_right = xr1;
    f.last_out_right = yr1;
}
