/*
 * In the per-thread build, binding points this thread's memory, rate-constant and speech pointers
 * into one EngineMemory, which later calls then use.
 */
#include "synth/engine/engine_memory.h"

#if defined(TARN_ENGINE_PER_THREAD)

TARN_ENGINE_THREAD_LOCAL EngineMemory* g_memory_of_thread = nullptr;

void engine_memory_bind(EngineMemory& m) {
    g_memory_of_thread = &m;
    g_rate_of_thread = &m.rate;
    g_speech_of_thread = &m.speech;
}

#endif
