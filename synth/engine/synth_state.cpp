// The engine's state block: initialisation, the frame-based render loop that hands
// out any number of samples, the order of work inside one frame, the meters and the
// small queries.
#include <cmath>
#include <cstring>

#include "speech/speech.h"
#include "synth/engine/synth_internal.h"
#include "synth/engine/channel_lanes.h"
#include "synth/engine/voice_lanes.h"
#include "synth/units/fp_env.h"

namespace {

// The state the units and the speech synthesizer work on; one engine runs at a time
// (on each thread, in the plugin build).
#if defined(TARN_ENGINE_PER_THREAD)
TARN_ENGINE_THREAD_LOCAL SynthState* g_current = nullptr;
#else
SynthState* g_current = nullptr;
#endif

constexpr float peak_decay = 0.9999f;  // per sample, applied after every peak update

void zero(float* p, int count) { std::memset(p, 0, sizeof(float) * static_cast<size_t>(count)); }

// Free voices hold -1, which matches no channel index, so only sounding voices count.
bool channel_has_voice(const SynthState& s, int c) {
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] == c) return true;
    }
    return false;
}

// Voice and channel parameters, envelopes and LFOs change only here, once a frame.
void frame_start(SynthState& s) {
    // The voice's parameters are brought up to date before its envelopes and LFOs step, so the
    // tick uses the current patch and controllers.
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] == -1) continue;
        voice_update(s, v);
        voice_tick(s.voices[v]);
        // A voice whose first envelope goes idle on this tick is freed before the frame renders,
        // so it plays no samples this frame.
        if (s.voices[v].env[0].state == env_idle) s.voice_channel[v] = -1;
    }
    // Every channel is updated, whether or not it has voices.
    for (int c = 0; c < synth_channels; ++c) channel_update(s, c);
    speech_tick(speech_state_of(s));
}

}  // namespace

SynthState* synth_current() { return g_current; }
void synth_make_current(SynthState& s) { g_current = &s; }

// ---- initialisation ----

void synth_init(SynthState& s, const uint8_t* patch_bank, int32_t sample_rate) {
    // Recorded before anything else, so the rate constants and the speech synthesizer are set up
    // for this state.
    g_current = &s;
    // The memset leaves frame_left at 0, so the first render starts a frame; it also leaves meter
    // mode 0 (peak) and no channel muted.
    std::memset(&s, 0, sizeof s);
    s.sample_rate = sample_rate;
    rate_constants_init(sample_rate);
    speech_init(speech_state_of(s), static_cast<uint32_t>(sample_rate));
    s.patch_bank = patch_bank;
    for (int v = 0; v < synth_voices; ++v) {
        // -1 marks a free voice.
        s.voice_channel[v] = -1;
        voice_init(s.voices[v]);
    }
    for (int c = 0; c < synth_channels; ++c) {
        // Controller 7 of each channel starts at 127; every other controller starts at 0.
        s.channel_ctl[c][7] = 127;
        ModDelay& md = s.channels[c].mod_delay;
        md.left_line = s.channel_delay_lines[c][0];
        md.right_line = s.channel_delay_lines[c][1];
        // The mask wraps a line index only when channel_line_len is a power of two; the same holds
        // for global_line_len below.
        md.line_mask = channel_line_len - 1;
        channel_init(s.channels[c]);
    }
    reverb_init(s.reverb);
    s.global_delay.left_line = s.global_delay_lines[0];
    s.global_delay.right_line = s.global_delay_lines[1];
    s.global_delay.line_mask = global_line_len - 1;
    moddelay_init(s.global_delay);
    speech_reset(speech_state_of(s));
    comp_init(s.master_compressor);
    dc_clear(s.master_dc);
}

// ---- render loop ----

void synth_render(SynthState& s, float* out, int32_t count, float* out_right, int32_t add) {
    // Set on every call, so engines that take turns each render with their own state.
    g_current = &s;
    FpEnvGuard fp_env;
    while (count > 0) {
        // The frame is rendered whole into master_buffer; the calls after it only copy out what is
        // left of it.
        if (s.frame_left == 0) {
            frame_start(s);
            s.frame_left = g_rate.frame_size;
            render_frame(s, g_rate.frame_size);
        }
        // With frame_size 64, frame_left 20 and count 100, n is 20 from float offset 2 * (64 - 20)
        // = 88; the next pass starts a new frame and takes 64.
        const int n = count < s.frame_left ? count : s.frame_left;
        const float* src = s.master_buffer + 2 * (g_rate.frame_size - s.frame_left);
        if (out_right == nullptr) {
            if (add) {
                for (int i = 0; i < 2 * n; ++i) out[i] += src[i];
            } else {
                std::memcpy(out, src, sizeof(float) * 2 * static_cast<size_t>(n));
            }
            out += 2 * n;
        } else {
            if (add) {
                for (int i = 0; i < n; ++i) {
                    out[i] += src[2 * i];
                    out_right[i] += src[2 * i + 1];
                }
            } else {
                for (int i = 0; i < n; ++i) {
                    out[i] = src[2 * i];
                    out_right[i] = src[2 * i + 1];
                }
            }
            out += n;
            out_right += n;
        }
        s.frame_left -= n;
        count -= n;
    }
}

// The aux buses are stereo (2n floats); the reverb and delay sends are mono (n floats).
void render_frame(SynthState& s, int n) {
    zero(s.master_buffer, 2 * n);
    zero(s.aux_a_bus, 2 * n);
    zero(s.aux_b_bus, 2 * n);
    zero(s.reverb_bus, n);
    zero(s.delay_bus, n);
    if (voice_lanes_enabled()) {
        voice_lanes_render(s, n);
        channel_lanes_render(s, n);
    } else {
        for (int c = 0; c < synth_channels; ++c) {
            if (!channel_has_voice(s, c)) {
                // A silent channel runs no effects and sends nothing, so its tails stop.
                s.channel_meters[c][0] = 0.0f;
                s.channel_meters[c][1] = 0.0f;
                continue;
            }
            // One channel buffer serves every channel in turn, so it is cleared before each.
            zero(s.channel_buffer, 2 * n);
            for (int v = 0; v < synth_voices; ++v) {
                // Voices are summed in voice order.
                if (s.voice_channel[v] == c) voice_render(s, s.voices[v], n);
            }
            // Speech adds into its channel's buffer after the voices and before the channel chain.
            if (c == speech_channel) speech_render(speech_state_of(s), s.channel_buffer, n);
            channel_render(s, s.channels[c], n, (s.channel_mute >> c) & 1u);
            // The meters read the channel buffer after channel_render has worked on it in place.
            meter_update(s.meter_mode, s.channel_buffer, n, s.channel_meters[c]);
        }
    }
    master_render(s, n);
    meter_update(s.meter_mode, s.master_buffer, n, s.main_meter);
}

// ---- meters ----

void meter_update(int32_t mode, const float* buf, int n, float* pair) {
    // Peak mode carries the pair over from the last frame; each sample can raise it, then it
    // decays, so a lone sample of 1.0 reads 0.9999 right after.
    if (mode == 0) {
        float left = pair[0];
        float right = pair[1];
        for (int i = 0; i < n; ++i) {
            const float l = std::fabs(buf[2 * i]);
            const float r = std::fabs(buf[2 * i + 1]);
            if (l > left) left = l;
            if (r > right) right = r;
            left *= peak_decay;
            right *= peak_decay;
        }
        pair[0] = left;
        pair[1] = right;
        return;
    }
    // Mean-square mode keeps nothing between frames; n must be positive, or the division yields
    // NaN.
    float sum_left = 0.0f;
    float sum_right = 0.0f;
    for (int i = 0; i < n; ++i) {
        sum_left += buf[2 * i] * buf[2 * i];
        sum_right += buf[2 * i + 1] * buf[2 * i + 1];
    }
    pair[0] = sum_left / static_cast<float>(n);
    pair[1] = sum_right / static_cast<float>(n);
}

void synth_set_meter_mode(SynthState& s, int32_t mode) { s.meter_mode = mode; }

// Bit c of the mask mutes channel c.
void synth_set_channel_mute(SynthState& s, uint32_t mask) { s.channel_mute = mask; }

void synth_get_channel_meter(const SynthState& s, int channel, float* left, float* right) {
    *left = s.channel_meters[channel][0];
    *right = s.channel_meters[channel][1];
}

void synth_get_main_meter(const SynthState& s, float* left, float* right) {
    *left = s.main_meter[0];
    *right = s.main_meter[1];
}

// ---- queries ----

void synth_get_voice_counts(const SynthState& s, int32_t* counts17) {
    // counts17 needs synth_channels + 1 entries; the last one is the total. Voices on channels 0,
    // 0 and 3 give counts17[0] = 2, counts17[3] = 1 and counts17[synth_channels] = 3.
    for (int i = 0; i < synth_channels + 1; ++i) counts17[i] = 0;
    for (int v = 0; v < synth_voices; ++v) {
        const int c = s.voice_channel[v];
        if (c == -1) continue;
        ++counts17[c];
        ++counts17[synth_channels];
    }
}

void synth_get_programs(const SynthState& s, int32_t* programs16) {
    // A channel's program is its controller 0.
    for (int c = 0; c < synth_channels; ++c) programs16[c] = s.channel_ctl[c][0];
}

uint32_t synth_get_state_size() { return synth_state_size; }

int32_t synth_get_frame_size(const SynthState&) { return g_rate.frame_size; }

uint8_t* synth_get_speech_state(SynthState& s) { return s.speech; }

// ---- the speech synthesizer's state ----

static_assert(sizeof(SpeechSynth) <= speech_state_bytes, "speech state must fit its field");
static_assert(alignof(SpeechSynth) <= 8, "the speech field is 8-byte aligned");

// The state's speech field is byte storage; the asserts above check that SpeechSynth fits its size
// and alignment.
SpeechSynth& speech_state_of(SynthState& s) { return *reinterpret_cast<SpeechSynth*>(synth_get_speech_state(s)); }

void speech_set_texts(SynthState& s, const char* const* texts) { speech_set_texts(speech_state_of(s), texts); }
