// Placeholder until the speech synthesizer lands: channel 16 passes unchanged.
#include "speech/speech.h"
#include "synth/engine/synth.h"
// Gives each speech call a body that does nothing, so channel 16's sound passes through unchanged;
// only speech_state_of works, reading the engine state's speech bytes as a SpeechSynth.
SpeechSynth& speech_state_of(SynthState& state) { return *reinterpret_cast<SpeechSynth*>(state.speech); }
void speech_init(SpeechSynth&, uint32_t) {}
void speech_reset(SpeechSynth&) {}
void speech_voice_reset(SpeechSynth&) {}
// Leaves buf untouched.
void speech_render(SpeechSynth&, float*, int) {}
void speech_tick(SpeechSynth&) {}
void speech_note_on(SpeechSynth&) {}
void speech_note_off(SpeechSynth&) {}
void speech_set_controller(SpeechSynth&, int, int) {}
void speech_set_texts(SynthState&, const char* const*) {}
