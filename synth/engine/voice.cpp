// One voice: three oscillators into a mono buffer, two filters in one of three
// routings, distortion, a DC filter, then pan and a gain ramp that follows the
// amplitude envelope linearly across the frame.
#include <cstring>

#include "synth/engine/synth_internal.h"

void voice_init(Voice& v) {
    for (int i = 0; i < 3; ++i) osc_init(v.osc[i], i);  // the index picks the noise seed
    env_init(v.env[0]);
    env_init(v.env[1]);
    filter_init(v.filter[0]);
    filter_init(v.filter[1]);
    lfo_init(v.lfo[0]);
    lfo_init(v.lfo[1]);
    distortion_init(v.distortion);
    dc_clear(v.dc);
    v.set_generation = 0;
}

void voice_tick(Voice& v) {
    env_tick(v.env[0], v.gate);
    env_tick(v.env[1], v.gate);
    lfo_tick(v.lfo[0]);
    lfo_tick(v.lfo[1]);
    // gain reaches envelope 1's output / 128 at the end of the frame.
    v.gain_step = (v.env[0].out * 0.0078125f - v.gain) * g_rate.inv_frame_size;
}

void voice_render(SynthState& s, Voice& v, int n) {
    float* buf = s.voice_buffer;
    std::memset(buf, 0, sizeof(float) * static_cast<size_t>(n));
    for (Oscillator& osc : v.osc) osc_render(osc, buf, n, s.aux_a_bus, s.aux_b_bus);

    switch (v.filter_routing) {
        case 2: {  // parallel: both filters hear the same oscillator sum
            float* buf2 = s.voice_buffer2;
            filter_render(v.filter[1], buf, buf2, n);
            filter_render(v.filter[0], buf, buf, n);
            const float g1 = v.filter1_gain;
            const float g2 = v.filter2_gain;
            for (int i = 0; i < n; ++i) buf[i] = buf[i] * g1 + buf2[i] * g2;
            break;
        }
        case 0: filter_render(v.filter[0], buf, buf, n); break;
        default:  // serial
            filter_render(v.filter[0], buf, buf, n);
            filter_render(v.filter[1], buf, buf, n);
            break;
    }

    distortion_render_mono(v.distortion, buf, buf, n);
    dc_render_mono(v.dc, buf, buf, n);

    float* out = s.channel_buffer;
    float gain = v.gain;
    const float step = v.gain_step;
    const float pan_left = v.pan_left;
    const float pan_right = v.pan_right;
    for (int i = 0; i < n; ++i) {
        const float x = voice_ramp(buf[i], gain, step);
        out[2 * i] = voice_pan(x, pan_left) + out[2 * i];
        out[2 * i + 1] = voice_pan(x, pan_right) + out[2 * i + 1];
    }
    v.gain = gain;
}
