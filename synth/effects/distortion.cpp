// Placeholder until the distortion lands: passes the signal unchanged.
#include "synth/effects/distortion.h"
void distortion_init(Distortion&) {}
void distortion_set(Distortion&, const float*) {}
void distortion_render_mono(Distortion&, const float* in, float* out, int n) { for (int i = 0; i < n; ++i) out[i] = in[i]; }
void distortion_render_stereo(Distortion&, const float* in, float* out, int n) { for (int i = 0; i < 2 * n; ++i) out[i] = in[i]; }
