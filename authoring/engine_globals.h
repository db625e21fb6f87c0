// The engine keeps its per-rate constants process-wide (the rate constants, the
// speech tables and the current state). The authoring code runs engine states of
// its own to learn what a song does (units, speech timing); this keeps what it
// changes and puts it back at the end of its scope, so that a song the process
// plays at another rate is not disturbed. It is not a lock: nothing may render on
// another thread meanwhile.
//
// In the plugin build (TARN_ENGINE_PER_THREAD) each thread reaches an engine's
// memory through pointers of its own, and a worker thread may have none bound:
// there the keeper binds an EngineMemory of its own for its scope and then puts
// the thread's pointers back, so no engine's memory is touched.
#pragma once

#include <memory>

#include "speech/formant.h"
#include "synth/engine/synth.h"
#include "synth/engine/synth_internal.h"  // synth_make_current

#if defined(TARN_ENGINE_PER_THREAD)
#include "synth/engine/engine_memory.h"

class EngineGlobalsKeeper {
public:
    EngineGlobalsKeeper()
        : memory_(std::make_unique<EngineMemory>()),
          memory_of_thread_(g_memory_of_thread),
          rate_of_thread_(g_rate_of_thread),
          speech_of_thread_(g_speech_of_thread),
          current_(synth_current()) {
        engine_memory_bind(*memory_);
    }
    ~EngineGlobalsKeeper() {
        g_memory_of_thread = memory_of_thread_;
        g_rate_of_thread = rate_of_thread_;
        g_speech_of_thread = speech_of_thread_;
        if (current_) synth_make_current(*current_);
    }
    EngineGlobalsKeeper(const EngineGlobalsKeeper&) = delete;
    EngineGlobalsKeeper& operator=(const EngineGlobalsKeeper&) = delete;

private:
    std::unique_ptr<EngineMemory> memory_;
    EngineMemory* memory_of_thread_;
    RateConstants* rate_of_thread_;
    SpeechGlobals* speech_of_thread_;
    SynthState* current_;
};

#else

class EngineGlobalsKeeper {
public:
    EngineGlobalsKeeper() : rate_(g_rate), speech_(g_speech), current_(synth_current()) {}
    ~EngineGlobalsKeeper() {
        g_rate = rate_;
        g_speech = speech_;
        if (current_) synth_make_current(*current_);
    }
    EngineGlobalsKeeper(const EngineGlobalsKeeper&) = delete;
    EngineGlobalsKeeper& operator=(const EngineGlobalsKeeper&) = delete;

private:
    RateConstants rate_;
    SpeechGlobals speech_;
    SynthState* current_;
};

#endif
