// Voices rendered side by side in SIMD lanes. Before the channels run, every
// sounding voice whose oscillators do not read the aux buses is rendered into a
// buffer of its own: the oscillators one voice at a time (the noise oscillator in
// lanes), then each recursive unit (the voice filters of both kinds and every
// mode, the distortion's filter modes, the DC filter with the gain ramp) for
// several voices at once. The channel loop then pans each voice into its channel
// buffer in voice order, so every sum is formed in the same order as by
// voice_render. A voice that reads the aux buses hears the channels before its
// own and is rendered by voice_render in its place.
//
// Each lane performs exactly the scalar unit's sequence of single-precision
// operations: the samples are the same bit for bit on every path.
#pragma once

#include <cstdint>

struct SynthState;
struct Voice;
struct VoiceFilter;
struct Oscillator;

// The lane routines of one instruction set. Each runs `count` units (any number),
// as many side by side as its lanes hold, over n samples of their own buffers.
struct VoiceLaneRoutines {
    // State-variable filters: modes 1 to 5 by the low three bits of each mode.
    void (*svf)(VoiceFilter* const* filters, const float* const* in, float* const* out, int count, int n);
    // Ladder filters: modes 6 and 7.
    void (*ladder)(VoiceFilter* const* filters, const float* const* in, float* const* out, int count, int n);
    // Noise oscillators, each adding its sample into its buffer (ring on: multiplying).
    void (*noise)(Oscillator* const* oscs, float* const* bufs, int count, int n);
    // The voice DC filter followed by the gain ramp, in place.
    void (*dc_gain)(Voice* const* voices, float* const* bufs, int count, int n);
    // Pans one voice's samples into the interleaved channel buffer.
    void (*pan_mix)(const float* x, float pan_left, float pan_right, float* out, int n);
};

extern const VoiceLaneRoutines voice_lanes_sse2;
#if defined(TARN_HAVE_AVX2)
extern const VoiceLaneRoutines voice_lanes_avx2;
#endif

// Renders the voices that can go in lanes into their own buffers (nothing on the
// scalar path).
void voice_lanes_render(SynthState& s, int n);
// Adds voice v into the channel buffer: panned from its buffer when it went in
// lanes, else rendered by voice_render.
void voice_lanes_mix(SynthState& s, int v, int n);
// Whether the selected path renders voices in lanes.
bool voice_lanes_enabled();
