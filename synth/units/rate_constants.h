// Values derived from the sample rate, shared by every sound unit of the process.
#pragma once

#include <cstdint>

struct RateConstants {
    float pitch_base;      // 261.62558 * 2^31 / rate: phase step of middle C's lower octave
    float rate_ratio;      // 44100 / rate
    float bass_sin;        // sin(2 pi 150 / rate)
    float bass_cos;        // cos(2 pi 150 / rate)
    float dc_pole;         // 1 - 126 / rate
    int32_t frame_size;    // samples per engine frame: ceil(rate * 128 / 44100)
    float inv_frame_size;  // 1 / frame_size
    uint32_t generation;   // counts the initialisations from 1: coefficients computed
                           // under another generation must be computed again
};

#if defined(TARN_ENGINE_PER_THREAD)
// Engines on several threads at once (the plugin build): each engine keeps its own
// constants (synth/engine/engine_memory.h), and a thread reaches those of the
// engine it runs now through one pointer, as errno names its thread's own value.
// initial-exec: the few thread-local pointers sit in the static TLS block of a
// loaded library, so no thread allocates memory on its first use of them.
#define TARN_ENGINE_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
extern TARN_ENGINE_THREAD_LOCAL RateConstants* g_rate_of_thread;
#define g_rate (*g_rate_of_thread)
#else
// The process-wide constants, written by rate_constants_init (from synth_init).
extern RateConstants g_rate;
#endif

void rate_constants_init(int32_t sample_rate);
