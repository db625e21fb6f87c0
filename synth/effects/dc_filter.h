// First-order DC-blocking high-pass with its pole at dc_pole (about 20 Hz), which
// also flushes values below 2^-42 to zero. Mono use keeps the left pair only.
#pragma once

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
