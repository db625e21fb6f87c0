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

void dc_render_mono(DcFilter& f, const float* in, float* out, int n) {
    const float r = g_rate.dc_pole;
    constexpr float t = denormal_offset;
    float x1 = f.last_in_left;
    float y1 = f.last_out_left;
    for (int i = 0; i < n; ++i) {
        const float x = in[i];
        float y = (r * y1 - x1) + x;
        y = (y + t) - t;
        out[i] = y;
        x1 = x;
        y1 = y;
    }
    f.last_in_left = x1;
    f.last_out_left = y1;
}

void dc_render_stereo(DcFilter& f, const float* in, float* out, int n) {
    // Both sides in one pass: their recursions are independent, so they overlap.
    const float r = g_rate.dc_pole;
    constexpr float t = denormal_offset;
    float xl1 = f.last_in_left, yl1 = f.last_out_left;
    float xr1 = f.last_in_right, yr1 = f.last_out_right;
    for (int i = 0; i < n; ++i) {
        const float xl = in[2 * i];
        const float xr = in[2 * i + 1];
        float yl = (r * yl1 - xl1) + xl;
        float yr = (r * yr1 - xr1) + xr;
        yl = (yl + t) - t;
        yr = (yr + t) - t;
        out[2 * i] = yl;
        out[2 * i + 1] = yr;
        xl1 = xl;
        yl1 = yl;
        xr1 = xr;
        yr1 = yr;
    }
    f.last_in_left = xl1;
    f.last_out_left = yl1;
    f.last_in_right = xr1;
    f.last_out_right = yr1;
}
