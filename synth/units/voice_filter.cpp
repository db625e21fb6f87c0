// Placeholder until the voice filter lands.
#include "synth/units/voice_filter.h"
void filter_init(VoiceFilter& f) { f.low = f.band = f.ladder_in = 0; for (float& s : f.stage) s = 0; f.sample_step = 1; }
void filter_set(VoiceFilter&, const float*) {}
void filter_render(VoiceFilter&, const float*, float*, int) {}
