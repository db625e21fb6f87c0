// Placeholder until the bass boost lands: off.
#include "synth/effects/bass_boost.h"
void bass_boost_set(BassBoost&, const float*) {}
void bass_boost_render(BassBoost&, float*, int) {}
