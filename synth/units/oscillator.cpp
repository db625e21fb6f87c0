// Placeholder until the oscillator lands: silent.
#include "synth/units/oscillator.h"
void osc_init(Oscillator& osc, int index) { osc.phase = 0; osc.noise_low = osc.noise_band = 0; osc.noise_seed = osc_seeds[index]; }
void osc_set(Oscillator&, const float*) {}
void osc_update_pitch(Oscillator&) {}
void osc_render(Oscillator&, float*, int, const float*, const float*) {}
