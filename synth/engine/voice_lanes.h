// Voices rendered side by side in SIMD lanes. Before the channels run, every
// sounding voice whose oscillators do not read the aux buses is rendered into a
// buffer of its own: the oscillators one voice at a time (the noise oscillator in
// lanes), then each recursive unit (the voice filters of both kinds and every
// mode, the distortion's filter modes, the DC filter with the gain ramp) for
// several voices at once; tri/saw, pulse, sine and phase-modulated oscillators
// compute several samples at once. A voice that reads the aux buses must hear the
// channels before its own, so it is rendered when its channel's wave comes (see
// channel_lanes.h). Each channel pans its voices into its buffer in voice order,
// so every sum is formed in the same order as by voice_render.
//
// Each lane performs exactly the scalar unit's sequence of single-precision
// operations: the samples are the same bit for bit on every path. The lane paths'
// work buffers are process-wide, like the rate constants: one engine renders at a
// time (each engine has its own in the plugin build, engine_memory.h).
#pragma once

#include <cstdint>

struct SynthState;
struct Voice;
struct VoiceFilter;
struct Oscillator;
struct DcFilter;
struct BassBoost;
struct Compressor;

// The lane routines of one instruction set. Each runs `count` units (any number),
// as many side by side as its lanes hold, over n samples of their own buffers.
struct VoiceLaneRoutines {
    // Voice filters of modes 1 to 7 (by the low three bits of each mode), both kinds
    // mixed. The units run in chunks in list order, and a chunk reads each block of
    // W samples from all its input rows before it writes that block to any output
    // row: a unit may read a row that a unit listed after it filters in place.
    // `then` is null, or gives each unit a second filter (mode 0: none) that runs on
    // its output, sample by sample in the same loop.
    void (*filters)(VoiceFilter* const* filters, VoiceFilter* const* then, const float* const* in,
                    float* const* out, int count, int n);
    // Noise oscillators, each adding its sample into its buffer (ring on: multiplying).
    void (*noise)(Oscillator* const* oscs, float* const* bufs, int count, int n);
    // The voice DC filter followed by the gain ramp, in place.
    void (*dc_gain)(Voice* const* voices, float* const* bufs, int count, int n);
    // Pans one voice's samples into the interleaved channel buffer.
    void (*pan_mix)(const float* x, float pan_left, float pan_right, float* out, int n);
    // One oscillator into its buffer, as osc_render: tri/saw, pulse and sine W
    // samples at a time. The buffer holds whole blocks of W samples past n.
    void (*osc)(Oscillator& osc, float* buf, int n, const float* aux_a, const float* aux_b);
    // Channel units over n interleaved stereo frames of each buffer, in place.
    void (*dc_stereo)(DcFilter* const* filters, float* const* bufs, int count, int n);
    void (*bass_boost)(BassBoost* const* units, float* const* bufs, int count, int n);
    // The compressor's gain stage into bufs, after comp_detect has filled each level
    // row and comp_lookahead each delayed row.
    void (*comp_gain)(Compressor* const* units, float* const* bufs, const float* const* delayed,
                      const float* const* levels, int count, int n);
};

extern const VoiceLaneRoutines voice_lanes_sse2;
#if defined(TARN_HAVE_AVX2)
extern const VoiceLaneRoutines voice_lanes_avx2;
#endif

// Renders the voices that do not read the aux buses into their own buffers.
void voice_lanes_render(SynthState& s, int n);
// Renders the voices of the listed channels that read the aux buses; channel c's
// oscillators read buses[c][0] for aux bus A and buses[c][1] for B.
void voice_lanes_render_aux(SynthState& s, const int* channels, int count, const float* const (*buses)[2], int n);
// Pans all of channel c's voices into out in voice order.
void voice_lanes_mix_channel(SynthState& s, int c, float* out, int n);
// Whether one of the voice's oscillators reads an aux bus.
bool voice_reads_aux(const Voice& v);
// The routines of the selected path (null on the scalar path).
const VoiceLaneRoutines* voice_lanes_routines();
// Runs count units' filters in lanes, each over its own in and out rows.
void voice_lanes_filters(VoiceFilter* const* filters, const float* const* in, float* const* out, int count, int n);
// Whether the selected path renders voices in lanes.
bool voice_lanes_enabled();
