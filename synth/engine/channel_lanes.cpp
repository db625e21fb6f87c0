#include "synth/engine/channel_lanes.h"

#include <cstring>

#include "speech/speech.h"
#include "synth/engine/engine_memory.h"
#include "synth/engine/synth_internal.h"
#include "synth/engine/voice_lanes.h"

namespace {

constexpr int buffer_len = (2 * work_buffer_len + 7) / 8 * 8;

#if defined(TARN_ENGINE_PER_THREAD)
static_assert(buffer_len == lane_stereo_row);
#define g_channel_buf (engine_memory().channel_buf)
#define g_level (engine_memory().level)
#define g_delayed (engine_memory().delayed)
#define g_bus_view (engine_memory().bus_view)
#define g_sides (engine_memory().sides)
#else
// The channels' own buffers, filled and read within one frame.
alignas(64) float g_channel_buf[synth_channels][buffer_len];
// The compressors' level rows and the look-ahead line's delayed frames.
alignas(64) float g_level[synth_channels][buffer_len];
alignas(64) float g_delayed[synth_channels][buffer_len];
// Copies of an aux bus for the channels that read it after a later channel's send
// has gone in.
alignas(64) float g_bus_view[synth_channels][2][buffer_len];
// Deinterleaved sides for the distortion filters.
alignas(64) float g_sides[synth_channels][2][buffer_len];
#endif

bool has_voice(const SynthState& s, int c) {
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] == c) return true;
    }
    return false;
}

// Whether channel c reads aux bus `bus` (0: A, 1: B): by its receive or by a voice's
// aux oscillator (mode 6 reads A, 7 reads B).
bool reads_bus(const SynthState& s, int c, int bus) {
    const Channel& ch = s.channels[c];
    if ((bus == 0 ? ch.aux_a_receive : ch.aux_b_receive) != 0.0f) return true;
    const int mode = bus == 0 ? 6 : 7;
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] != c) continue;
        for (const Oscillator& osc : s.voices[v].osc) {
            if ((osc.mode & 7) == mode) return true;
        }
    }
    return false;
}

// A channel silenced by the listener's mute mask still runs its chain and meter.
bool channel_muted(const SynthState& s, int c) { return ((s.channel_mute >> c) & 1u) != 0; }

bool sends_bus(const SynthState& s, int c, int bus) {
    const Channel& ch = s.channels[c];
    return (bus == 0 ? ch.aux_a_send : ch.aux_b_send) != 0.0f;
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

// The chains of the listed channels, unit by unit over all of them, each
// channel's units in its own order (DC filter, compressor, bass boost, then
// distortion, DC filter and chorus, or chorus first).
void run_chains(SynthState& s, const VoiceLaneRoutines& r, const int* list, int count, int n) {
    run_dc(s, r, list, count, false, n);
    Compressor* comps[synth_channels];
    float* comp_bufs[synth_channels];
    const float* levels[synth_channels];
    const float* delayed[synth_channels];
    int comp_count = 0;
    for (int k = 0; k < count; ++k) {
        const int c = list[k];
        Compressor& comp = s.channels[c].compressor;
        if (comp.mode_word & 4) continue;  // off: no delay and no state change
        comp_detect(comp, g_channel_buf[c], g_level[c], n);
        comp_lookahead(comp, g_channel_buf[c], g_delayed[c], n);
        comps[comp_count] = &comp;
        comp_bufs[comp_count] = g_channel_buf[c];
        levels[comp_count] = g_level[c];
        delayed[comp_count++] = g_delayed[c];
    }
    if (comp_count) r.comp_gain(comps, comp_bufs, delayed, levels, comp_count, n);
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
    float* const bus[2] = {s.aux_a_bus, s.aux_b_bus};
    bool sounding[synth_channels];
    bool reads[synth_channels][2];
    bool sends[synth_channels][2];
    bool finished[synth_channels] = {};
    // The bus each channel reads: its copy, or null while the bus itself still holds
    // exactly the sends before the channel.
    const float* view[synth_channels][2] = {};
    int left = 0;
    for (int c = 0; c < synth_channels; ++c) {
        sounding[c] = has_voice(s, c);
        left += sounding[c];
        for (int b = 0; b < 2; ++b) {
            reads[c][b] = sounding[c] && reads_bus(s, c, b);
            // A muted channel adds nothing to the buses.
            sends[c][b] = sounding[c] && !channel_muted(s, c) && sends_bus(s, c, b);
        }
    }
    // Per bus, the first channel whose send is still to be added; the sends go in
    // in channel order as their channels finish.
    const auto sender_from = [&](int b, int from) {
        while (from < synth_channels && !sends[from][b]) ++from;
        return from;
    };
    int next_send[2] = {sender_from(0, 0), sender_from(1, 0)};
    while (left > 0) {
        // The wave: every channel whose buses hold every send before it.
        int list[synth_channels];
        int count = 0;
        for (int c = 0; c < synth_channels; ++c) {
            if (!sounding[c] || finished[c]) continue;
            if ((reads[c][0] && next_send[0] < c) || (reads[c][1] && next_send[1] < c)) continue;
            list[count++] = c;
            for (int b = 0; b < 2; ++b) {
                if (view[c][b] == nullptr) view[c][b] = bus[b];
            }
        }
        voice_lanes_render_aux(s, list, count, view, n);
        for (int k = 0; k < count; ++k) {
            const int c = list[k];
            float* b = g_channel_buf[c];
            std::memset(b, 0, sizeof(float) * 2 * static_cast<size_t>(n));
            voice_lanes_mix_channel(s, c, b, n);
            if (c == speech_channel) speech_render(speech_state_of(s), b, n);
            channel_receive_aux(s.channels[c], view[c][0], view[c][1], b, n);
        }
        run_chains(s, r, list, count, n);
        for (int k = 0; k < count; ++k) finished[list[k]] = true;
        left -= count;
        for (int b = 0; b < 2; ++b) {
            while (next_send[b] < synth_channels && finished[next_send[b]]) {
                const int c = next_send[b];
                // The readers up to c that have not run keep the bus as it stands.
                for (int reader = 0; reader <= c; ++reader) {
                    if (!reads[reader][b] || finished[reader] || view[reader][b] != nullptr) continue;
                    std::memcpy(g_bus_view[reader][b], bus[b], sizeof(float) * 2 * static_cast<size_t>(n));
                    view[reader][b] = g_bus_view[reader][b];
                }
                channel_send_aux(s, s.channels[c], g_channel_buf[c], n, b);
                next_send[b] = sender_from(b, c + 1);
            }
        }
    }

    for (int c = 0; c < synth_channels; ++c) {
        if (!sounding[c]) {
            // A silent channel runs no effects and sends nothing, so its tails stop.
            s.channel_meters[c][0] = 0.0f;
            s.channel_meters[c][1] = 0.0f;
            continue;
        }
        if (!channel_muted(s, c)) channel_send_outputs(s, s.channels[c], g_channel_buf[c], n);
        meter_update(s.meter_mode, g_channel_buf[c], n, s.channel_meters[c]);
    }
}
