#include "synth/engine/channel_lanes.h"

#include <cstring>

#include "speech/speech.h"
#include "synth/engine/synth.h"
#include "synth/engine/voice_lanes.h"

namespace {

constexpr int buffer_len = (2 * work_buffer_len + 7) / 8 * 8;

// The independent channels' own buffers, filled and read within one frame.
alignas(64) float g_channel_buf[synth_channels][buffer_len];
// Deinterleaved sides for the distortion filters.
alignas(64) float g_sides[synth_channels][2][buffer_len];

bool has_voice(const SynthState& s, int c) {
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] == c) return true;
    }
    return false;
}

bool independent(const SynthState& s, int c) {
    const Channel& ch = s.channels[c];
    if (ch.aux_a_receive != 0.0f || ch.aux_b_receive != 0.0f) return false;
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] == c && voice_reads_aux(s.voices[v])) return false;
    }
    return true;
}

void run_dc(SynthState& s, const VoiceLaneRoutines& r, const int* list, int count, bool post, int n) {
    DcFilter* filters[synth_channels];
    float* bufs[synth_channels];
    for (int k = 0; k < count; ++k) {
        Channel& ch = s.channels[list[k]];
        filters[k] = post ? &ch.dc_post : &ch.dc_in;
        bufs[k] = g_channel_buf[list[k]];
    }
    r.dc_stereo(filters, bufs, count, n);
}

// The distortion of each listed channel: its filter modes with every side of every
// channel in lanes, the other modes as distortion_render_stereo.
void run_distortion(SynthState& s, const int* list, int count, int n) {
    VoiceFilter* filters[2 * synth_channels];
    float* rows[2 * synth_channels];
    int filtered[synth_channels];
    int rows_count = 0;
    int filtered_count = 0;
    for (int k = 0; k < count; ++k) {
        const int c = list[k];
        Distortion& d = s.channels[c].distortion;
        float* b = g_channel_buf[c];
        if (d.mode < 5 || (d.filter1.mode & 7) == 0) {
            distortion_render_stereo(d, b, b, n);
            continue;
        }
        d.filter1.sample_step = 2;
        d.filter2.sample_step = 2;
        for (int i = 0; i < n; ++i) {
            g_sides[c][0][i] = b[2 * i];
            g_sides[c][1][i] = b[2 * i + 1];
        }
        filters[rows_count] = &d.filter1;
        rows[rows_count++] = g_sides[c][0];
        filters[rows_count] = &d.filter2;
        rows[rows_count++] = g_sides[c][1];
        filtered[filtered_count++] = c;
    }
    if (rows_count == 0) return;
    voice_lanes_filters(filters, rows, rows, rows_count, n);
    for (int k = 0; k < filtered_count; ++k) {
        const int c = filtered[k];
        float* b = g_channel_buf[c];
        for (int i = 0; i < n; ++i) {
            b[2 * i] = g_sides[c][0][i];
            b[2 * i + 1] = g_sides[c][1][i];
        }
    }
}

// The chains of the independent channels, unit by unit over all of them, each
// channel's units in its own order (DC filter, compressor, bass boost, then
// distortion, DC filter and chorus, or chorus first).
void run_chains(SynthState& s, const VoiceLaneRoutines& r, const int* list, int count, int n) {
    run_dc(s, r, list, count, false, n);
    for (int k = 0; k < count; ++k) {
        // The voices are done, so their two buffers serve as the level buffer.
        comp_render(s.channels[list[k]].compressor, g_channel_buf[list[k]], s.voice_buffer, n);
    }
    BassBoost* boosts[synth_channels];
    float* bufs[synth_channels];
    int boost_count = 0;
    for (int k = 0; k < count; ++k) {
        Channel& ch = s.channels[list[k]];
        if (ch.bass_boost.enabled == 0) continue;
        boosts[boost_count] = &ch.bass_boost;
        bufs[boost_count++] = g_channel_buf[list[k]];
    }
    if (boost_count) r.bass_boost(boosts, bufs, boost_count, n);
    for (int k = 0; k < count; ++k) {
        Channel& ch = s.channels[list[k]];
        if (ch.fx_order != 0) moddelay_render_channel(ch.mod_delay, g_channel_buf[list[k]], n);
    }
    run_distortion(s, list, count, n);
    run_dc(s, r, list, count, true, n);
    for (int k = 0; k < count; ++k) {
        Channel& ch = s.channels[list[k]];
        if (ch.fx_order == 0) moddelay_render_channel(ch.mod_delay, g_channel_buf[list[k]], n);
    }
}

}  // namespace

void channel_lanes_render(SynthState& s, int n) {
    const VoiceLaneRoutines& r = *voice_lanes_routines();
    bool sounding[synth_channels];
    bool early[synth_channels];
    int list[synth_channels];
    int count = 0;
    for (int c = 0; c < synth_channels; ++c) {
        sounding[c] = has_voice(s, c);
        early[c] = sounding[c] && independent(s, c);
        if (!early[c]) continue;
        list[count++] = c;
        float* b = g_channel_buf[c];
        std::memset(b, 0, sizeof(float) * 2 * static_cast<size_t>(n));
        voice_lanes_mix_channel(s, c, b, n);
        if (c == speech_channel) speech_render(speech_state_of(s), b, n);
    }
    if (count) run_chains(s, r, list, count, n);

    for (int c = 0; c < synth_channels; ++c) {
        if (!sounding[c]) {
            // A silent channel runs no effects and sends nothing, so its tails stop.
            s.channel_meters[c][0] = 0.0f;
            s.channel_meters[c][1] = 0.0f;
            continue;
        }
        float* b = s.channel_buffer;
        if (early[c]) {
            b = g_channel_buf[c];
            channel_sends(s, s.channels[c], b, n);
        } else {
            std::memset(b, 0, sizeof(float) * 2 * static_cast<size_t>(n));
            voice_lanes_mix_channel(s, c, b, n);
            if (c == speech_channel) speech_render(speech_state_of(s), b, n);
            channel_render(s, s.channels[c], n);
        }
        meter_update(s.meter_mode, b, n, s.channel_meters[c]);
    }
}
