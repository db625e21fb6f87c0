// Placeholder until the modulated delay lands: passes the signal unchanged.
#include "synth/effects/mod_delay.h"
void moddelay_init(ModDelay&) {}
void moddelay_set(ModDelay&, const float*) {}
void moddelay_render_channel(ModDelay&, float*, int) {}
void moddelay_render_global(ModDelay&, const float*, float*, int) {}
