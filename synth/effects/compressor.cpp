// Placeholder until the compressor lands: passes the signal unchanged.
#include "synth/effects/compressor.h"
void comp_init(Compressor& c) { c.mode_word = 2; }
void comp_set(Compressor&, const float*) {}
void comp_render(Compressor&, float*, float*, int) {}
