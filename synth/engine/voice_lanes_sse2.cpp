// The voice lane routines on SSE2, four lanes: every x86 processor the engine runs on.
#include "synth/engine/voice_lanes_units.h"

const VoiceLaneRoutines voice_lanes_sse2 = lane_routines<Lanes4>();
