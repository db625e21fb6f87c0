// The voice lane routines on AVX2, eight lanes. This file alone is compiled for AVX2
// (without FMA, so that no multiply-add is fused); the engine calls it only when the
// processor reports AVX2.
#include "synth/engine/lane_routines.h"

#if !defined(__AVX2__) || defined(__FMA__)
#error "voice_lanes_avx2.cpp must be compiled with -mavx2 -mno-fma"
#endif

const VoiceLaneRoutines voice_lanes_avx2 = lane_routines<Lanes8>();
