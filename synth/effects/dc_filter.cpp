// Placeholder until the DC filter lands: passes the signal unchanged.
#include "synth/effects/dc_filter.h"
void dc_clear(DcFilter& f) { f = DcFilter{}; }
void dc_render_mono(DcFilter&, const float* in, float* out, int n) { for (int i = 0; i < n; ++i) out[i] = in[i]; }
void dc_render_stereo(DcFilter&, const float* in, float* out, int n) { for (int i = 0; i < 2 * n; ++i) out[i] = in[i]; }
