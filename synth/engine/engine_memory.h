// What an engine uses besides its state block: the per-rate constants, the speech
// synthesizer's tables and the lane paths' work buffers. The player and the tool
// run one engine at a time and keep these once for the process. The plugin build
// (TARN_ENGINE_PER_THREAD) runs engines on several host threads at once: each
// engine has an EngineMemory of its own, and a thread binds it before every call
// into that engine.
#pragma once

#include "speech/formant.h"
#include "synth/engine/synth.h"
#include "synth/units/rate_constants.h"

// Rows of the lane paths: the longest frame rounded up to whole 8-sample blocks.
constexpr int lane_mono_row = (work_buffer_len + 7) / 8 * 8;
constexpr int lane_stereo_row = (2 * work_buffer_len + 7) / 8 * 8;

struct EngineMemory {
    RateConstants rate;
    SpeechGlobals speech;
    // The voices' own buffers (the second for the parallel routing's filter 2).
    alignas(64) float voice_buf[synth_voices][lane_mono_row];
    alignas(64) float voice_buf2[synth_voices][lane_mono_row];
    // The channels' own buffers, the compressors' level rows, the look-ahead
    // line's delayed frames, aux bus copies and deinterleaved sides.
    alignas(64) float channel_buf[synth_channels][lane_stereo_row];
    alignas(64) float level[synth_channels][lane_stereo_row];
    alignas(64) float delayed[synth_channels][lane_stereo_row];
    alignas(64) float bus_view[synth_channels][2][lane_stereo_row];
    alignas(64) float sides[synth_channels][2][lane_stereo_row];
    // Where the lanes that hold no unit write.
    alignas(64) float lane_discard[lane_stereo_row];
};

#if defined(TARN_ENGINE_PER_THREAD)
extern TARN_ENGINE_THREAD_LOCAL EngineMemory* g_memory_of_thread;
inline EngineMemory& engine_memory() { return *g_memory_of_thread; }
// Every engine call on this thread from now on uses m, until the next bind. The
// memory must outlive those calls; one EngineMemory serves one engine (SynthState).
void engine_memory_bind(EngineMemory& m);
#endif
