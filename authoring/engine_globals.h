// The engine keeps its per-rate constants process-wide (the rate constants, the
// speech tables and the current state). The authoring code runs engine states of
// its own to learn what a song does (units, speech timing); this keeps what it
// changes and puts it back at the end of its scope, so that a song the process
// plays at another rate is not disturbed. It is not a lock: nothing may render on
// another thread meanwhile.
#pragma once

#include "speech/formant.h"
#include "synth/engine/synth.h"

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
