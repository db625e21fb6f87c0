// Placeholder until the envelope lands.
#include "synth/units/envelope.h"
void env_init(Envelope& env) { env.state = env_idle; }
void env_set(Envelope&, const float*) {}
void env_tick(Envelope& env, int32_t) { env.out = 0; }
