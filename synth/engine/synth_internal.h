// What the engine's own files share beyond the API of synth.h: the operations of
// one frame, of events, patches and modulation, and of the voice and channel
// chains, and the kernels of a voice's last stage.
#pragma once

#include <cstdint>

#include "synth/engine/synth.h"
#include "synth/units/math_primitives.h"

// Records s as the state the units and the speech synthesizer work on.
void synth_make_current(SynthState& s);

// Frame work (render loop).
void render_frame(SynthState& s, int n);
// Peak (mode 0) or mean-square metering of n stereo samples into a left/right pair.
void meter_update(int32_t mode, const float* buf, int n, float* pair);
// Events and allocation.
void voice_note_on(Voice& v, int note, int velocity);
void voice_note_off(Voice& v);
// Patches and modulation.
const uint8_t* synth_patch(const SynthState& s, int program);
void voice_update(SynthState& s, int voice);
void channel_update(SynthState& s, int channel);
void voice_set(Voice& v, const float* p);
void channel_set(Channel& c, const float* q);
// The same, given the parameters the units were last set from: a unit whose own
// parameters are unchanged (bit for bit) keeps its coefficients, which it would
// compute again exactly.
void voice_set_changes(Voice& v, const float* p, const float* prev);
void channel_set_changes(Channel& c, const float* q, const float* prev);
// Signal chain.
void voice_init(Voice& v);
void voice_tick(Voice& v);
void voice_render(SynthState& s, Voice& v, int n);
void channel_init(Channel& c);
// A muted channel runs its chain but sends nothing and adds nothing to the master.
void channel_render(SynthState& s, Channel& c, int n, bool muted);
void master_render(SynthState& s, int n);
// The master low cut and high cut over n stereo samples of master_buffer.
void master_cut(SynthState& s, int n);

// The voice's last stage, per sample, for a sample type T (float or lanes,
// sample_ops.h): the gain ramp, then each side of the pan, which the channel adds.
namespace {

// Scales x by the gain, which then moves on by its step: the gain used for a sample
// is the value before that sample's increment.
template <class T>
inline T voice_ramp(T x, T& gain, T step) {
    const T y = x * gain;
    gain = gain + step;
    return y;
}

// The denormal guard keeps the channel chain's recursive states out of denormals.
template <class T>
inline T voice_pan(T x, T pan) {
    return x * pan + denormal_offset;
}

}  // namespace
