// Placeholder until the reverb lands: silent.
#include "synth/effects/reverb.h"
void reverb_init(Reverb& r) { r = Reverb{}; }
void reverb_reset(Reverb&) {}
void reverb_set(Reverb&, const float*) {}
void reverb_render(Reverb&, const float*, float*, int) {}
