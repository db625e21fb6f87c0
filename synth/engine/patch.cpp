// Patches and modulation: the parameter bytes of a program, the modulation matrix
// that rebuilds voice and channel parameters every frame, the conversions that turn
// them into unit settings, and the global effect parameters.
#include <cmath>
#include <cstring>

#include "format/song_image.h"
#include "synth/engine/synth_internal.h"
#include "synth/units/math_primitives.h"

namespace {

constexpr float inv_128 = 0.0078125f;
constexpr float send_scale = 0.6f;  // float nearest 0.6: headroom of the channel outputs

// Sources 0 and 8 and above come from the voice; 1 to 7 are the channel's controllers.
float mod_source(const SynthState& s, const Voice& v, int channel, int source) {
    switch (source) {
        case 0: return v.velocity;
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7: return static_cast<float>(s.channel_ctl[channel][source]);
        case 8: return v.env[0].out;
        case 9: return v.env[1].out;
        case 10: return v.lfo[0].out;
        case 11: return v.lfo[1].out;
        default: return static_cast<float>(2 * (v.note - 48));
    }
}

// Modulated parameters stay on the 0..128 byte scale. The sign bit decides, so -0
// and negative values alike become 0.
float clamp_param(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    if (bits & 0x80000000u) return 0.0f;
    if (x > 128.0f) return 128.0f;
    return x;
}

// Applies the entries whose destination lies in [first, first + count) to params,
// which holds destination first at index 0. Entries run in stored order, each
// clamped right after it is added.
void apply_matrix(const SynthState& s, const uint8_t* patch, const Voice& source_voice, int channel,
                  int first, int count, float* params) {
    const int entries = patch[patch_mod_count];
    const uint8_t* e = patch + patch_mod_entries;
    for (int k = 0; k < entries; ++k, e += mod_entry_size) {
        const int dest = e[2];
        if (dest < first || dest >= first + count) continue;
        const float value = mod_source(s, source_voice, channel, e[0]);
        const float factor = static_cast<float>(e[1] - 64) * inv_128 * 2.0f;
        float& p = params[dest - first];
        p = clamp_param(p + value * factor);
    }
}

}  // namespace

// The bank's offset table comes first, so its first offset over 4 is the number of
// patches. A program the bank does not hold plays patch 0 rather than reading an
// offset from past the table: a channel switched to it keeps sounding with the
// bank's first patch. Every bank holds patch 0 (the bounded check refuses one that
// does not), and a song's channels start on it.
const uint8_t* synth_patch(const SynthState& s, int program) {
    const uint32_t patches = read_u32(s.patch_bank) / 4;
    if (static_cast<uint32_t>(program) >= patches) program = 0;
    return s.patch_bank + read_u32(s.patch_bank + 4 * program);
}

// ---- modulation ----

void voice_update(SynthState& s, int voice) {
    const int channel = s.voice_channel[voice];
    if (channel == -1) return;
    const uint8_t* patch = synth_patch(s, s.channel_ctl[channel][0]);
    float p[voice_param_count];
    for (int i = 0; i < voice_param_count; ++i) p[i] = static_cast<float>(patch[i]);
    Voice& v = s.voices[voice];
    apply_matrix(s, patch, v, channel, 0, voice_param_count, p);
    float* kept = s.voice_params[voice];
    if (v.set_generation == g_rate.generation) {
        voice_set_changes(v, p, kept);
    } else {
        voice_set(v, p);
    }
    std::memcpy(kept, p, sizeof p);
    v.set_generation = g_rate.generation;
}

void channel_update(SynthState& s, int channel) {
    const uint8_t* patch = synth_patch(s, s.channel_ctl[channel][0]);
    float q[channel_param_count];
    for (int i = 0; i < channel_param_count; ++i) q[i] = static_cast<float>(patch[patch_channel_params + i]);
    // The channel's voice-derived sources follow the voice it allocated last, even
    // after that voice has been released, freed or taken by another channel.
    const Voice& source = s.voices[s.channel_last_voice[channel]];
    apply_matrix(s, patch, source, channel, patch_channel_params, channel_param_count, q);
    Channel& c = s.channels[channel];
    float* kept = s.channel_params[channel];
    if (c.set_generation == g_rate.generation) {
        channel_set_changes(c, q, kept);
    } else {
        channel_set(c, q);
    }
    std::memcpy(kept, q, sizeof q);
    c.set_generation = g_rate.generation;
}

// ---- parameters to units ----

namespace {

// Whether count parameters have the same bits in p and prev (no prev: never).
bool unchanged(const float* p, const float* prev, int first, int count) {
    return prev != nullptr && std::memcmp(p + first, prev + first, sizeof(float) * static_cast<size_t>(count)) == 0;
}

// Sets every unit from p, or with prev only those whose parameters differ from it.
void set_voice(Voice& v, const float* p, const float* prev) {
    v.transpose = p[patch_transpose] - 64.0f;
    for (Oscillator& osc : v.osc) osc.note = static_cast<float>(v.note) + v.transpose;
    v.filter_routing = float_to_int(p[patch_filter_routing]);
    v.keysync = float_to_int(p[patch_keysync]);

    // Constant-power pan: left^2 + right^2 = 1.
    const float x = p[patch_pan] / 128.0f;
    v.pan_right = std::sqrt(x);
    v.pan_left = std::sqrt(1.0f - x);

    // Filter balance: below the centre filter 2 fades out, above it filter 1.
    const float d = p[patch_filter_balance] - 64.0f;
    const float y = d / 64.0f;
    if (float_to_int(d) >= 0) {
        v.filter1_gain = 1.0f - y;
        v.filter2_gain = 1.0f;
    } else {
        v.filter1_gain = 1.0f;
        v.filter2_gain = 1.0f + y;
    }

    // An oscillator's pitch also follows the voice transpose (and the note, whose
    // change makes the caller pass no prev).
    const bool same_transpose = unchanged(p, prev, patch_transpose, 1);
    for (int k = 0; k < 3; ++k) {
        const int first = patch_osc1 + osc_param_count * k;
        if (!same_transpose || !unchanged(p, prev, first, osc_param_count)) osc_set(v.osc[k], p + first);
    }
    if (!unchanged(p, prev, patch_env1, env_param_count)) env_set(v.env[0], p + patch_env1);
    if (!unchanged(p, prev, patch_env2, env_param_count)) env_set(v.env[1], p + patch_env2);
    if (!unchanged(p, prev, patch_filter1, filter_param_count)) filter_set(v.filter[0], p + patch_filter1);
    if (!unchanged(p, prev, patch_filter2, filter_param_count)) filter_set(v.filter[1], p + patch_filter2);
    if (!unchanged(p, prev, patch_lfo1, lfo_param_count)) lfo_set(v.lfo[0], p + patch_lfo1);
    if (!unchanged(p, prev, patch_lfo2, lfo_param_count)) lfo_set(v.lfo[1], p + patch_lfo2);
    if (!unchanged(p, prev, patch_distortion, distortion_param_count))
        distortion_set(v.distortion, p + patch_distortion);
}

void set_channel(Channel& c, const float* q, const float* prev) {
    c.aux_a_receive = q[chan_aux_a_receive] / 128.0f;
    c.aux_b_receive = q[chan_aux_b_receive] / 128.0f;
    c.aux_a_send = q[chan_aux_a_send] / 128.0f * send_scale;
    c.aux_b_send = q[chan_aux_b_send] / 128.0f * send_scale;
    c.volume = q[chan_volume] / 128.0f * send_scale;
    // The effect sends follow the channel volume.
    c.reverb_gain = q[chan_reverb_send] / 128.0f * send_scale * c.volume;
    c.delay_gain = q[chan_delay_send] / 128.0f * send_scale * c.volume;
    c.fx_order = float_to_int(q[chan_fx_order]);
    if (!unchanged(q, prev, chan_distortion, distortion_param_count))
        distortion_set(c.distortion, q + chan_distortion);
    if (!unchanged(q, prev, chan_mod_delay, moddelay_param_count))
        moddelay_set(c.mod_delay, q + chan_mod_delay, Precision::engine);
    if (!unchanged(q, prev, chan_compressor, comp_param_count))
        comp_set(c.compressor, q + chan_compressor, Precision::engine);
    if (!unchanged(q, prev, chan_bass_boost, 1)) bass_boost_set(c.bass_boost, q + chan_bass_boost);
}

}  // namespace

// A direct full set leaves the units' coefficients unrelated to voice_params.
void voice_set(Voice& v, const float* p) {
    set_voice(v, p, nullptr);
    v.set_generation = 0;
}
void voice_set_changes(Voice& v, const float* p, const float* prev) { set_voice(v, p, prev); }
void channel_set(Channel& c, const float* q) {
    set_channel(c, q, nullptr);
    c.set_generation = 0;
}
void channel_set_changes(Channel& c, const float* q, const float* prev) { set_channel(c, q, prev); }

// ---- global parameters ----

void synth_set_globals(SynthState& s, const uint8_t* global_params) {
    synth_make_current(s);
    float* g = s.global_params;
    for (int i = 0; i < engine_global_count; ++i) g[i] = static_cast<float>(global_params[i]);
    // Runs in the caller's floating-point environment, not the engine's.
    reverb_set(s.reverb, g + globals_reverb);
    moddelay_set(s.global_delay, g + globals_delay, Precision::caller);
    comp_set(s.master_compressor, g + globals_compressor, Precision::caller);
    // ((v + 1) / 128)^2 is exact in float: byte 127 gives 1.0, which bypasses the high cut.
    const float low = (g[globals_low_cut] + 1.0f) * inv_128;
    const float high = (g[globals_high_cut] + 1.0f) * inv_128;
    s.low_cut[0] = low * low;
    s.high_cut[0] = high * high;
}
