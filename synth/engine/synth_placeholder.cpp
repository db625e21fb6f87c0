// Placeholder until the engine lands: renders silence.
#include "synth/engine/synth.h"
#include <cstring>
static SynthState* g_current = nullptr;
SynthState* synth_current() { return g_current; }
// Zeroes the whole state, so frame_left and every meter start at 0, then records the bank and rate
// and sets the rate constants; no voice or channel is initialised.
void synth_init(SynthState& s, const uint8_t* bank, int32_t rate) { g_current = &s; std::memset(&s, 0, sizeof s); s.patch_bank = bank; s.sample_rate = rate; rate_constants_init(rate); }
void synth_set_globals(SynthState& s, const uint8_t*) { g_current = &s; }
void synth_process_events(SynthState& s, const uint8_t*) { g_current = &s; }
void synth_render(SynthState& s, float* out, int32_t count, float* out_right, int32_t add) {
    g_current = &s;
    // When adding, the output is left untouched, since silence adds nothing.
    if (add) return;
    // Separate buffers get count zeros each; an interleaved buffer gets 2 * count.
    if (out_right) { for (int i = 0; i < count; ++i) out[i] = out_right[i] = 0; }
    else { for (int i = 0; i < 2 * count; ++i) out[i] = 0; }
}
void synth_set_meter_mode(SynthState& s, int32_t mode) { s.meter_mode = mode; }
uint32_t synth_get_state_size() { return sizeof(SynthState); }
int32_t synth_get_frame_size(const SynthState&) { return g_rate.frame_size; }
uint8_t* synth_get_speech_state(SynthState& s) { return s.speech; }
