// Placeholder until the LFO lands.
#include "synth/units/lfo.h"
void lfo_init(Lfo& l) { l.phase = 0; l.last_phase = 0; }
void lfo_set(Lfo&, const float*) {}
void lfo_note_on(Lfo&) {}
void lfo_tick(Lfo&) {}
void lfo_fix_seed(bool, uint32_t) {}
