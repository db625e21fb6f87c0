// The voice lane routines on SSE2, four lanes: every x86 processor the engine runs on.
#include "synth/engine/lane_routines.h"

const VoiceLaneRoutines voice_lanes_sse2 = lane_routines<Lanes4>();
