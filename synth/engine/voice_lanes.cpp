#include "synth/engine/voice_lanes.h"

#include <cstring>

#include "synth/engine/engine_memory.h"
#include "synth/engine/synth_internal.h"

namespace {

// Longest frame rounded up to whole 8-sample blocks: the lane routines load and
// store whole blocks.
constexpr int buffer_len = (work_buffer_len + 7) / 8 * 8;

// The voices' own buffers (the second for the parallel routing's filter 2). They
// live outside the state block, which has no room for them; a frame fills them
// before it reads them, so they carry nothing from one frame or engine to the next.
#if defined(TARN_ENGINE_PER_THREAD)
static_assert(buffer_len == lane_mono_row);
#define g_buf (engine_memory().voice_buf)
#define g_buf2 (engine_memory().voice_buf2)
#else
alignas(64) float g_buf[synth_voices][buffer_len];
alignas(64) float g_buf2[synth_voices][buffer_len];
#endif

LanePath best_path() {
#if defined(TARN_HAVE_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return lanes_avx2;
#endif
    return lanes_sse2;
}

LanePath g_path = best_path();

const VoiceLaneRoutines* routines_of(LanePath path) {
    switch (path) {
        case lanes_sse2: return &voice_lanes_sse2;
#if defined(TARN_HAVE_AVX2)
        case lanes_avx2: return &voice_lanes_avx2;
#endif
        default: return nullptr;
    }
}

}  // namespace

bool voice_reads_aux(const Voice& v) {
    for (const Oscillator& osc : v.osc) {
        const int mode = osc.mode & 7;
        if (mode == 6 || mode == 7) return true;
    }
    return false;
}

namespace {

// The second filter of a job that has none.
VoiceFilter g_no_filter = {};

// Filter jobs run together; a bypass runs at once. A job is a filter, or two in
// series on one row. The jobs of a pass must not read a row that another job of
// the pass writes: run() orders them by kind (ladders first, then by the kind of
// their second filter), so that as few lane groups as possible run both kinds.
struct FilterPass {
    VoiceFilter* filters[2 * synth_voices];
    VoiceFilter* then[2 * synth_voices];
    const float* in[2 * synth_voices];
    float* out[2 * synth_voices];
    int count = 0;
    bool chained = false;

    void add(VoiceFilter& f, const float* from, float* to, int n) { add(f, g_no_filter, from, to, n); }
    void add(VoiceFilter& f, VoiceFilter& second, const float* from, float* to, int n) {
        if ((f.mode & 7) == 0) {
            // Bypass: n consecutive floats, as filter_render's.
            if (from != to) std::memmove(to, from, static_cast<size_t>(n) * sizeof(float));
            if ((second.mode & 7) != 0) add(second, to, to, n);
            return;
        }
        filters[count] = &f;
        then[count] = &second;
        chained = chained || (second.mode & 7) != 0;
        in[count] = from;
        out[count++] = to;
    }
    static int kind(const VoiceFilter& f) { return (f.mode & 7) == 0 ? 0 : (f.mode & 7) >= 6 ? 1 : 2; }
    void run(const VoiceLaneRoutines& r, int n) {
        if (count == 0) return;
        VoiceFilter* f[2 * synth_voices];
        VoiceFilter* second[2 * synth_voices];
        const float* from[2 * synth_voices];
        float* to[2 * synth_voices];
        int k = 0;
        for (int first_kind = 1; first_kind <= 2; ++first_kind) {
            for (int second_kind = 0; second_kind <= 2; ++second_kind) {
                for (int j = 0; j < count; ++j) {
                    if (kind(*filters[j]) != first_kind || kind(*then[j]) != second_kind) continue;
                    f[k] = filters[j];
                    second[k] = then[j];
                    from[k] = in[j];
                    to[k++] = out[j];
                }
            }
        }
        r.filters(f, chained ? second : nullptr, from, to, count, n);
        count = 0;
        chained = false;
    }
};

}  // namespace

bool synth_lanes_available(LanePath path) {
    if (path == lanes_scalar || path == lanes_sse2) return true;
#if defined(TARN_HAVE_AVX2)
    if (path == lanes_avx2) return best_path() == lanes_avx2;
#endif
    return false;
}

int32_t synth_select_lanes(LanePath path) {
    if (!synth_lanes_available(path)) return 0;
    g_path = path;
    return 1;
}

LanePath synth_selected_lanes() { return g_path; }

LanePath synth_best_lanes() { return best_path(); }

bool voice_lanes_enabled() { return g_path != lanes_scalar; }

namespace {

// Renders the batch's voices into their own buffers, up to the pan. The oscillators
// of a voice of channel c read buses[c] (null: the state's buses).
void render_batch(SynthState& s, const VoiceLaneRoutines& r, const int* batch, int count,
                  const float* const (*buses)[2], int n) {
    // Oscillators slot by slot, so that each voice's three meet its buffer in order.
    for (int b = 0; b < count; ++b) std::memset(g_buf[batch[b]], 0, sizeof(float) * static_cast<size_t>(n));
    for (int k = 0; k < 3; ++k) {
        Oscillator* noise[synth_voices];
        float* noise_buf[synth_voices];
        int noise_count = 0;
        for (int b = 0; b < count; ++b) {
            const int v = batch[b];
            Oscillator& osc = s.voices[v].osc[k];
            if ((osc.mode & 7) == 4) {
                noise[noise_count] = &osc;
                noise_buf[noise_count++] = g_buf[v];
            } else if (buses != nullptr) {
                const int c = s.voice_channel[v];
                r.osc(osc, g_buf[v], n, buses[c][0], buses[c][1]);
            } else {
                r.osc(osc, g_buf[v], n, s.aux_a_bus, s.aux_b_bus);
            }
        }
        if (noise_count) r.noise(noise, noise_buf, noise_count, n);
    }

    // Filters: the parallel routing's filter 2 works on a copy of the oscillator sum
    // that filter 1 replaces; the serial routing's filter 2 runs on filter 1's output
    // in the same loop, and so does the distortion's filter after a single filter.
#if defined(TARN_ENGINE_PER_THREAD)
    FilterPass pass;  // engines on other threads fill their own
#else
    static FilterPass pass;
#endif
    bool distorted[synth_voices];
    for (int b = 0; b < count; ++b) {
        const int v = batch[b];
        Voice& voice = s.voices[v];
        distorted[b] = false;
        switch (voice.filter_routing) {
            case 2:
                std::memcpy(g_buf2[v], g_buf[v], sizeof(float) * static_cast<size_t>(n));
                pass.add(voice.filter[1], g_buf2[v], g_buf2[v], n);
                pass.add(voice.filter[0], g_buf[v], g_buf[v], n);
                break;
            case 0:
                if (voice.distortion.mode >= 5) {
                    pass.add(voice.filter[0], voice.distortion.filter1, g_buf[v], g_buf[v], n);
                    distorted[b] = true;
                } else {
                    pass.add(voice.filter[0], g_buf[v], g_buf[v], n);
                }
                break;
            default: pass.add(voice.filter[0], voice.filter[1], g_buf[v], g_buf[v], n); break;
        }
    }
    pass.run(r, n);

    // Parallel mix, then the distortion: its filter modes in lanes, the rest as is.
    for (int b = 0; b < count; ++b) {
        const int v = batch[b];
        Voice& voice = s.voices[v];
        if (voice.filter_routing == 2) {
            float* buf = g_buf[v];
            const float* buf2 = g_buf2[v];
            const float g1 = voice.filter1_gain;
            const float g2 = voice.filter2_gain;
            for (int i = 0; i < n; ++i) buf[i] = buf[i] * g1 + buf2[i] * g2;
        }
        if (distorted[b]) continue;
        if (voice.distortion.mode >= 5) {
            pass.add(voice.distortion.filter1, g_buf[v], g_buf[v], n);
        } else {
            distortion_render_mono(voice.distortion, g_buf[v], g_buf[v], n);
        }
    }
    pass.run(r, n);

    Voice* voices[synth_voices];
    float* bufs[synth_voices];
    for (int b = 0; b < count; ++b) {
        voices[b] = &s.voices[batch[b]];
        bufs[b] = g_buf[batch[b]];
    }
    r.dc_gain(voices, bufs, count, n);
}

}  // namespace

void voice_lanes_render(SynthState& s, int n) {
    const VoiceLaneRoutines* r = routines_of(g_path);
    if (r == nullptr) return;
    int batch[synth_voices];
    int count = 0;
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] != -1 && !voice_reads_aux(s.voices[v])) batch[count++] = v;
    }
    if (count) render_batch(s, *r, batch, count, nullptr, n);
}

const VoiceLaneRoutines* voice_lanes_routines() { return routines_of(g_path); }

void voice_lanes_filters(VoiceFilter* const* filters, const float* const* in, float* const* out, int count, int n) {
#if defined(TARN_ENGINE_PER_THREAD)
    FilterPass pass;  // engines on other threads fill their own
#else
    static FilterPass pass;
#endif
    for (int k = 0; k < count; ++k) pass.add(*filters[k], in[k], out[k], n);
    pass.run(*routines_of(g_path), n);
}

void voice_lanes_render_aux(SynthState& s, const int* channels, int count, const float* const (*buses)[2], int n) {
    int batch[synth_voices];
    int voices = 0;
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] == -1 || !voice_reads_aux(s.voices[v])) continue;
        for (int k = 0; k < count; ++k) {
            if (s.voice_channel[v] == channels[k]) batch[voices++] = v;
        }
    }
    if (voices) render_batch(s, *routines_of(g_path), batch, voices, buses, n);
}

void voice_lanes_mix_channel(SynthState& s, int c, float* out, int n) {
    const VoiceLaneRoutines* r = routines_of(g_path);
    for (int v = 0; v < synth_voices; ++v) {
        if (s.voice_channel[v] != c) continue;
        const Voice& voice = s.voices[v];
        r->pan_mix(g_buf[v], voice.pan_left, voice.pan_right, out, n);
    }
}
