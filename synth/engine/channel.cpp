// A channel's chain over the sum of its voices (aux receives, DC filter,
// compressor, bass boost, distortion and chorus in either order) with its sends, and
// the master chain after the last channel (reverb and delay returns, DC filter, low
// and high cut, compressor).
#include "synth/engine/synth_internal.h"
#include "synth/engine/channel_lanes.h"

namespace {

void add_scaled(float* dst, const float* src, float gain, int count) {
    for (int i = 0; i < count; ++i) dst[i] = dst[i] + src[i] * gain;
}

// Reverb and delay are mono: they take the sum of both sides.
void add_mono_send(float* bus, const float* stereo, float gain, int n) {
    for (int i = 0; i < n; ++i) bus[i] = bus[i] + (stereo[2 * i] + stereo[2 * i + 1]) * gain;
}

}  // namespace

void channel_init(Channel& c) {
    distortion_init(c.distortion);
    moddelay_init(c.mod_delay);
    comp_init(c.compressor);
    dc_clear(c.dc_in);
    dc_clear(c.dc_post);
    c.set_generation = 0;
}

void channel_render(SynthState& s, Channel& c, int n, bool muted) {
    float* b = s.channel_buffer;
    channel_receive_aux(c, s.aux_a_bus, s.aux_b_bus, b, n);
    dc_render_stereo(c.dc_in, b, b, n);
    // The voices are done, so their two buffers serve as the level buffer.
    comp_render(c.compressor, b, s.voice_buffer, n);
    bass_boost_render(c.bass_boost, b, n);
    if (c.fx_order == 0) {
        distortion_render_stereo(c.distortion, b, b, n);
        dc_render_stereo(c.dc_post, b, b, n);
        moddelay_render_channel(c.mod_delay, b, n);
    } else {
        moddelay_render_channel(c.mod_delay, b, n);
        distortion_render_stereo(c.distortion, b, b, n);
        dc_render_stereo(c.dc_post, b, b, n);
    }
    if (muted) return;
    channel_sends(s, c, b, n);
}

void channel_receive_aux(const Channel& c, const float* bus_a, const float* bus_b, float* b, int n) {
    if (c.aux_a_receive != 0.0f) add_scaled(b, bus_a, c.aux_a_receive, 2 * n);
    if (c.aux_b_receive != 0.0f) add_scaled(b, bus_b, c.aux_b_receive, 2 * n);
}

void channel_sends(SynthState& s, const Channel& c, const float* b, int n) {
    if (c.reverb_gain != 0.0f) add_mono_send(s.reverb_bus, b, c.reverb_gain, n);
    if (c.delay_gain != 0.0f) add_mono_send(s.delay_bus, b, c.delay_gain, n);
    channel_send_aux(s, c, b, n, 0);
    channel_send_aux(s, c, b, n, 1);
    add_scaled(s.master_buffer, b, c.volume, 2 * n);
}

void channel_send_aux(SynthState& s, const Channel& c, const float* b, int n, int bus) {
    if (bus == 0 && c.aux_a_send != 0.0f) add_scaled(s.aux_a_bus, b, c.aux_a_send, 2 * n);
    if (bus == 1 && c.aux_b_send != 0.0f) add_scaled(s.aux_b_bus, b, c.aux_b_send, 2 * n);
}

void channel_send_outputs(SynthState& s, const Channel& c, const float* b, int n) {
    if (c.reverb_gain != 0.0f) add_mono_send(s.reverb_bus, b, c.reverb_gain, n);
    if (c.delay_gain != 0.0f) add_mono_send(s.delay_bus, b, c.delay_gain, n);
    add_scaled(s.master_buffer, b, c.volume, 2 * n);
}

void master_cut(SynthState& s, int n) {
    float* m = s.master_buffer;
    // Low cut: a follows the input as a one-pole low-pass and h = x - a is the
    // high-passed signal. High cut: a one-pole low-pass on h, bypassed (its state
    // frozen) when the coefficient is exactly 1.
    const float kl = s.low_cut[0];
    const float kh = s.high_cut[0];
    float a_left = s.low_cut[1];
    float a_right = s.low_cut[2];
    float b_left = s.high_cut[1];
    float b_right = s.high_cut[2];
    if (kh == 1.0f) {
        for (int i = 0; i < n; ++i) {
            const float hl = m[2 * i] - a_left;
            a_left = a_left + hl * kl;
            const float hr = m[2 * i + 1] - a_right;
            a_right = a_right + hr * kl;
            m[2 * i] = hl;
            m[2 * i + 1] = hr;
        }
    } else {
        for (int i = 0; i < n; ++i) {
            const float hl = m[2 * i] - a_left;
            a_left = a_left + hl * kl;
            b_left = b_left + (hl - b_left) * kh;
            const float hr = m[2 * i + 1] - a_right;
            a_right = a_right + hr * kl;
            b_right = b_right + (hr - b_right) * kh;
            m[2 * i] = b_left;
            m[2 * i + 1] = b_right;
        }
    }
    s.low_cut[1] = a_left;
    s.low_cut[2] = a_right;
    s.high_cut[1] = b_left;
    s.high_cut[2] = b_right;
}

void master_render(SynthState& s, int n) {
    float* m = s.master_buffer;
    reverb_render(s.reverb, s.reverb_bus, m, n);
    moddelay_render_global(s.global_delay, s.delay_bus, m, n);
    dc_render_stereo(s.master_dc, m, m, n);
    master_cut(s, n);
    comp_render(s.master_compressor, m, s.voice_buffer, n);
}
