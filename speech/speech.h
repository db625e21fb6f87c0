// Speech synthesizer of channel 16: a phoneme-text sequencer stepped once per engine
// frame and a parallel formant filter bank that turns the channel's own sound into
// speech. Its state, a SpeechSynth, lives in the engine state's 65536-byte speech
// field (speech_state_of in synth/engine/synth.h); nothing here knows the engine.
#pragma once

#include <cstdint>

#include "speech/formant.h"

// Formant synthesis.
void speech_init(SpeechSynth& sp, uint32_t sample_rate);
void speech_reset(SpeechSynth& sp);
// Puts the voice on the rest frame; its coefficients are computed at the given precision.
void speech_voice_reset(SpeechSynth& sp, Precision precision = Precision::engine);
// Replaces n interleaved stereo frames by the speech output (reads the left side).
void speech_render(SpeechSynth& sp, float* buf, int n);

// Sequencer.
void speech_tick(SpeechSynth& sp);
// The sequencer's own step of speech_tick, without the target coefficients: false
// when it waits (or has just come to a "!" or "_"), and the target stays as it is.
bool speech_step(SpeechSynth& sp);
void speech_note_on(SpeechSynth& sp);
void speech_note_off(SpeechSynth& sp);
void speech_set_controller(SpeechSynth& sp, int number, int value);
// Takes the first 64 entries of the song's 256-entry text table.
void speech_set_texts(SpeechSynth& sp, const char* const* texts);
