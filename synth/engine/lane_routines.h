// The lane routines of one instruction set, written once over its lane type V
// (Lanes4, Lanes8) and included by the file of each instruction set, which
// instantiates them for its own lanes. They run the units' own per-sample kernels
// (svf_step, ladder_step, noise_sample, dc_step, ...) for many units side by side:
// each lane holds one unit, with its state and coefficients gathered from the
// unit's record before a frame and stored back after it. So every lane performs
// exactly the operations of its unit's scalar form.
//
// A chunk holds up to G groups of W lanes. Its rows (one buffer per unit) are read
// W samples at a time and transposed, so that vector j of a group holds sample j of
// the group's W units; the kernel runs once per sample and group, and the results
// are transposed back into the rows. The groups' recursions are independent, so
// their latencies overlap. Lanes without a unit read a zero row, write a discard
// row and start from zero state; nothing reads them back. A chunk runs only the
// groups that hold units, so one instantiation serves any number of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "synth/engine/engine_memory.h"
#include "synth/engine/lanes.h"
#include "synth/engine/synth_internal.h"
#include "synth/engine/voice_lanes.h"

namespace {

// Longest frame (work_buffer_len) rounded up to whole 8-sample blocks.
constexpr int lane_buffer_len = (2 * work_buffer_len + 7) / 8 * 8;

alignas(64) const float lane_zero[lane_buffer_len] = {};
#if defined(TARN_ENGINE_PER_THREAD)
static_assert(lane_buffer_len == lane_stereo_row);
#define lane_discard (engine_memory().lane_discard)
#else
alignas(64) float lane_discard[lane_buffer_len];
#endif

// Groups of a chunk: the filters' recursions are long enough to hide the
// operations of four groups.
constexpr int chunk_groups = 4;

// Input and output rows of a chunk, idle lanes pointed at the zero and discard rows.
template <int L>
struct ChunkRows {
    const float* in[L];
    float* out[L];
    int groups;  // groups that hold a unit
    // dst may be null for rows that are only read.
    ChunkRows(const float* const* src, float* const* dst, int count, int width) {
        for (int l = 0; l < L; ++l) {
            in[l] = l < count ? src[l] : lane_zero;
            out[l] = l < count && dst != nullptr ? dst[l] : lane_discard;
        }
        groups = (count + width - 1) / width;
    }
};

// Runs step(x, g, j) for every sample of n, in blocks of W: vector x holds sample j
// of every lane of group g, and step replaces it by its output. The last block of a
// frame that is not a multiple of W runs only its valid samples; the rows it stores
// past n hold copies of the input and are never read. A block is read from all input
// rows before it is written to any output row.
template <class V, int G, class Step>
inline void run_blocks(const ChunkRows<G * V::width>& rows, int n, Step step) {
    constexpr int w = V::width;
    for (int i0 = 0; i0 < n; i0 += w) {
        V x[G][w];
        for (int g = 0; g < rows.groups; ++g) {
            for (int j = 0; j < w; ++j) x[g][j] = V::load(rows.in[g * w + j] + i0);
            V::transpose(x[g]);
        }
        const int m = n - i0 < w ? n - i0 : w;
        for (int j = 0; j < m; ++j) {
            for (int g = 0; g < rows.groups; ++g) step(x[g][j], g, j);
        }
        for (int g = 0; g < rows.groups; ++g) {
            V::transpose(x[g]);
            for (int j = 0; j < w; ++j) x[g][j].store(rows.out[g * w + j] + i0);
        }
    }
}

// Lane values of the float at byte `offset` of each unit; idle lanes get zero.
template <class V, int G, class Unit>
inline void gather(V (&dst)[G], Unit* const* units, int count, size_t offset) {
    constexpr int w = V::width;
    alignas(32) float t[G * w] = {};
    for (int l = 0; l < count; ++l) std::memcpy(&t[l], reinterpret_cast<const char*>(units[l]) + offset, sizeof(float));
    for (int g = 0; g < G; ++g) dst[g] = V::load(t + g * w);
}

// The lane values back into the units, for the lanes whose unit passes keep().
template <class V, int G, class Unit, class Keep>
inline void scatter(const V (&src)[G], Unit* const* units, int count, size_t offset, Keep keep) {
    constexpr int w = V::width;
    alignas(32) float t[G * w];
    for (int g = 0; g < G; ++g) src[g].store(t + g * w);
    for (int l = 0; l < count; ++l) {
        if (keep(*units[l])) std::memcpy(reinterpret_cast<char*>(units[l]) + offset, &t[l], sizeof(float));
    }
}

template <class V, int G, class Unit>
inline void scatter(const V (&src)[G], Unit* const* units, int count, size_t offset) {
    scatter(src, units, count, offset, [](const Unit&) { return true; });
}

// Lane masks of a per-unit condition.
template <class V, int G, class Unit, class Test>
inline void lane_masks(V (&dst)[G], Unit* const* units, int count, Test test) {
    constexpr int w = V::width;
    alignas(32) int32_t t[G * w] = {};
    for (int l = 0; l < count; ++l) t[l] = test(*units[l]) ? 1 : 0;
    for (int g = 0; g < G; ++g) dst[g] = V::mask(t + g * w);
}

// Runs chunk(first, count in chunk) over count units in chunks of L.
template <int L, class Chunk>
inline void for_chunks(int count, Chunk chunk) {
    for (int first = 0; first < count; first += L) chunk(first, count - first < L ? count - first : L);
}

// ---- voice filters ----

// Kinds of a filter by its mode: 0 passes its input through, 1 to 5 are the
// state-variable filter's outputs, 6 and 7 the ladder's low- and high-pass.
inline bool is_svf_mode(const VoiceFilter& u) { return (u.mode & 7) != 0 && (u.mode & 7) < 6; }
inline bool is_ladder_mode(const VoiceFilter& u) { return (u.mode & 7) >= 6; }

// One filter in each lane, of either kind or, with `bypass`, of mode 0, which
// passes its input through. A group computes the kinds its lanes hold, and a group
// of both kinds computes both and each lane takes its own: this costs throughput
// but not another pass along the recursion's latency. A group without filters
// computes nothing. `svf` and `ladder` say which kinds the chunk may hold: a chunk
// of one kind leaves out the other's tests and choices.
template <class V, int G, bool svf_kind = true, bool ladder_kind = true, bool bypass = true>
struct FilterLanes {
    bool group_svf[G] = {};
    bool group_ladder[G] = {};
    SvfState<V> svf[G];
    V f[G], q[G];
    V is_svf[G], is_low[G], is_band[G], is_high[G], is_notch[G];
    LadderState<V> ladder[G];
    V k[G], p[G], r[G];
    V is_ladder[G], high_pass[G];

    void load(VoiceFilter* const* flt, int count) {
        for (int l = 0; l < count; ++l) {
            if (is_ladder_mode(*flt[l])) group_ladder[l / V::width] = true;
            if (is_svf_mode(*flt[l])) group_svf[l / V::width] = true;
        }
        gather(f, flt, count, offsetof(VoiceFilter, svf_freq));
        gather(q, flt, count, offsetof(VoiceFilter, svf_damping));
        gather(k, flt, count, offsetof(VoiceFilter, ladder_k));
        gather(p, flt, count, offsetof(VoiceFilter, ladder_p));
        gather(r, flt, count, offsetof(VoiceFilter, ladder_feedback));
        V low[G], band[G], in[G], s1[G], s2[G], s3[G], s4[G];
        gather(low, flt, count, offsetof(VoiceFilter, low));
        gather(band, flt, count, offsetof(VoiceFilter, band));
        gather(in, flt, count, offsetof(VoiceFilter, ladder_in));
        gather(s1, flt, count, offsetof(VoiceFilter, stage) + 0 * sizeof(float));
        gather(s2, flt, count, offsetof(VoiceFilter, stage) + 1 * sizeof(float));
        gather(s3, flt, count, offsetof(VoiceFilter, stage) + 2 * sizeof(float));
        gather(s4, flt, count, offsetof(VoiceFilter, stage) + 3 * sizeof(float));
        for (int g = 0; g < G; ++g) {
            svf[g] = {low[g], band[g]};
            ladder[g] = {in[g], s1[g], s2[g], s3[g], s4[g]};
        }
        lane_masks(is_svf, flt, count, is_svf_mode);
        lane_masks(is_low, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 1; });
        lane_masks(is_band, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 2; });
        lane_masks(is_high, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 3; });
        lane_masks(is_notch, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 4; });
        lane_masks(is_ladder, flt, count, is_ladder_mode);
        lane_masks(high_pass, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 7; });
    }

    // One sample of group g.
    V step(int g, V x) {
        // Without bypasses and with one kind, every lane takes that kind's output.
        constexpr bool one_kind = !bypass && svf_kind != ladder_kind;
        V out = x;
        if (svf_kind && group_svf[g]) {
            const SvfOut<V> o = svf_step(svf[g], x, f[g], q[g]);
            const V y = choose(is_low[g], o.low,
                        choose(is_band[g], o.band,
                        choose(is_high[g], o.high,
                        choose(is_notch[g], o.notch(), o.peak()))));
            out = one_kind ? y : choose(is_svf[g], y, out);
        }
        if (ladder_kind && group_ladder[g]) {
            ladder_step(ladder[g], x, k[g], p[g], r[g]);  // twice per sample
            const V y = ladder_step(ladder[g], x, k[g], p[g], r[g]);
            const V z = choose(high_pass[g], x - y, y);
            out = one_kind ? z : choose(is_ladder[g], z, out);
        }
        return out;
    }

    // Only the state of each lane's own kind goes back: the other kind's stays as
    // the unit left it.
    void store(VoiceFilter* const* flt, int count) {
        V low[G], band[G], in[G], s1[G], s2[G], s3[G], s4[G];
        for (int g = 0; g < G; ++g) {
            low[g] = svf[g].low;
            band[g] = svf[g].band;
            in[g] = ladder[g].in;
            s1[g] = ladder[g].s1;
            s2[g] = ladder[g].s2;
            s3[g] = ladder[g].s3;
            s4[g] = ladder[g].s4;
        }
        scatter(low, flt, count, offsetof(VoiceFilter, low), is_svf_mode);
        scatter(band, flt, count, offsetof(VoiceFilter, band), is_svf_mode);
        scatter(in, flt, count, offsetof(VoiceFilter, ladder_in), is_ladder_mode);
        scatter(s1, flt, count, offsetof(VoiceFilter, stage) + 0 * sizeof(float), is_ladder_mode);
        scatter(s2, flt, count, offsetof(VoiceFilter, stage) + 1 * sizeof(float), is_ladder_mode);
        scatter(s3, flt, count, offsetof(VoiceFilter, stage) + 2 * sizeof(float), is_ladder_mode);
        scatter(s4, flt, count, offsetof(VoiceFilter, stage) + 3 * sizeof(float), is_ladder_mode);
    }
};

// The first filter of each lane, then (with `then`) its second on the first's
// output in the same loop: the second's recursion runs beside the first's instead
// of in another pass along the frame. A lane without a second filter holds a bypass.
// The first filters are never bypasses (a bypass runs at once, voice_lanes.cpp).
template <class V, bool svf_kind, bool ladder_kind>
void filter_chunk(VoiceFilter* const* flt, VoiceFilter* const* then, const float* const* in, float* const* out,
                  int count, int n) {
    constexpr int G = chunk_groups;
    FilterLanes<V, G, svf_kind, ladder_kind, false> first;
    first.load(flt, count);
    const ChunkRows<G * V::width> rows(in, out, count, V::width);
    if (then == nullptr) {
        run_blocks<V, G>(rows, n, [&](V& x, int g, int) { x = first.step(g, x); });
    } else if constexpr (svf_kind && ladder_kind) {
        FilterLanes<V, G> second;
        second.load(then, count);
        run_blocks<V, G>(rows, n, [&](V& x, int g, int) { x = second.step(g, first.step(g, x)); });
        second.store(then, count);
    }
    first.store(flt, count);
}

// A chunk of first filters of one kind without second filters runs without the
// other kind's tests and choices; every other chunk takes the general form.
template <class V>
void filter_chunk_of_kinds(VoiceFilter* const* flt, VoiceFilter* const* then, const float* const* in,
                           float* const* out, int count, int n) {
    bool svf = false, ladder = false;
    for (int l = 0; l < count; ++l) (is_ladder_mode(*flt[l]) ? ladder : svf) = true;
    if ((svf && ladder) || then != nullptr) filter_chunk<V, true, true>(flt, then, in, out, count, n);
    else if (ladder) filter_chunk<V, false, true>(flt, nullptr, in, out, count, n);
    else filter_chunk<V, true, false>(flt, nullptr, in, out, count, n);
}

// ---- noise oscillator ----

template <class V>
void noise_chunk(Oscillator* const* osc, float* const* buf, int count, int n) {
    constexpr int G = chunk_groups;
    constexpr int w = V::width;
    using Words = typename V::Words;
    V f[G], q[G], v[G], low[G], band[G], ring[G];
    Words seed[G];
    gather(f, osc, count, offsetof(Oscillator, noise_freq));
    gather(q, osc, count, offsetof(Oscillator, noise_damping));
    gather(v, osc, count, offsetof(Oscillator, volume));
    gather(low, osc, count, offsetof(Oscillator, noise_low));
    gather(band, osc, count, offsetof(Oscillator, noise_band));
    lane_masks(ring, osc, count, [](const Oscillator& o) { return (o.ring & 1) != 0; });
    {
        alignas(32) uint32_t t[G * w] = {};
        for (int l = 0; l < count; ++l) t[l] = osc[l]->noise_seed;
        for (int g = 0; g < G; ++g) seed[g] = Words::load(t + g * w);
    }
    const ChunkRows<G * w> rows(buf, buf, count, w);
    run_blocks<V, G>(rows, n, [&](V& x, int g, int) {
        const V y = noise_sample(seed[g], low[g], band[g], f[g], q[g], v[g]);
        x = choose(ring[g], x * y, x + y);
    });
    scatter(low, osc, count, offsetof(Oscillator, noise_low));
    scatter(band, osc, count, offsetof(Oscillator, noise_band));
    alignas(32) uint32_t t[G * w];
    for (int g = 0; g < G; ++g) seed[g].store(t + g * w);
    for (int l = 0; l < count; ++l) osc[l]->noise_seed = t[l];
}

// ---- voice DC filter and gain ramp ----

template <class V>
void dc_gain_chunk(Voice* const* voice, float* const* buf, int count, int n) {
    constexpr int G = chunk_groups;
    const V r = g_rate.dc_pole;
    V x1[G], y1[G], gain[G], step[G];
    gather(x1, voice, count, offsetof(Voice, dc) + offsetof(DcFilter, last_in_left));
    gather(y1, voice, count, offsetof(Voice, dc) + offsetof(DcFilter, last_out_left));
    gather(gain, voice, count, offsetof(Voice, gain));
    gather(step, voice, count, offsetof(Voice, gain_step));
    const ChunkRows<G * V::width> rows(buf, buf, count, V::width);
    run_blocks<V, G>(rows, n, [&](V& x, int g, int) { x = voice_ramp(dc_step(x, x1[g], y1[g], r), gain[g], step[g]); });
    scatter(x1, voice, count, offsetof(Voice, dc) + offsetof(DcFilter, last_in_left));
    scatter(y1, voice, count, offsetof(Voice, dc) + offsetof(DcFilter, last_out_left));
    scatter(gain, voice, count, offsetof(Voice, gain));
}

// ---- oscillators, W samples at a time ----
//
// Tri/saw, pulse, sine and the phase-modulated sine have no recursion but the
// phase, so one oscillator runs its next W samples side by side, each lane at its
// own phase.

// wave(phases) over n samples of buf (whole blocks of W), added to each sample or,
// with ring on, multiplying it; `overwrite` replaces the sample unless ring is on.
template <class V, class Wave>
void osc_wave(Oscillator& osc, float* buf, int n, bool overwrite, Wave wave) {
    using Words = typename V::Words;
    constexpr int w = V::width;
    const bool ring = (osc.ring & 1) != 0;
    alignas(32) uint32_t t[w];
    for (int j = 0; j < w; ++j) t[j] = osc.phase + static_cast<uint32_t>(j) * osc.phase_step;
    Words phase = Words::load(t);
    const Words advance = osc.phase_step * static_cast<uint32_t>(w);
    for (int i = 0; i < n; i += w) {
        const V b = V::load(buf + i);
        const V y = wave(phase, b);
        (ring ? b * y : overwrite ? y : b + y).store(buf + i);
        phase = phase + advance;
    }
    osc.phase += osc.phase_step * static_cast<uint32_t>(n);
}

// Modes 1 to 3 and 5 W samples at a time; the others as osc_render.
template <class V>
void lanes_osc(Oscillator& osc, float* buf, int n, const float* aux_a, const float* aux_b) {
    using Words = typename V::Words;
    const bool point = osc.phase_step < 512u;  // as osc_render
    switch (osc.mode & 7) {
        case 1: {
            const TriSawKernel<V, Words> k(osc);
            if (point) osc_wave<V>(osc, buf, n, false, [&k](Words p, V) { return k.point(p); });
            else osc_wave<V>(osc, buf, n, false, [&k](Words p, V) { return k.sample(p); });
            break;
        }
        case 2: {
            const PulseKernel<V, Words> k(osc);
            if (point) osc_wave<V>(osc, buf, n, false, [&k](Words p, V) { return k.point(p); });
            else osc_wave<V>(osc, buf, n, false, [&k](Words p, V) { return k.sample(p); });
            break;
        }
        case 3: {
            const V v = osc.volume;
            osc_wave<V>(osc, buf, n, false, [v](Words p, V) { return sine_sample(p, v); });
            break;
        }
        case 5: {
            const V v = osc.volume;
            osc_wave<V>(osc, buf, n, true, [v](Words p, V b) { return fm_sample(p, b, v); });
            break;
        }
        default: osc_render(osc, buf, n, aux_a, aux_b); break;
    }
}

// ---- stereo units of the channels ----
//
// A row is one channel's interleaved buffer, so after the transpose the vectors of
// a block alternate between the left sides (even j) and the right sides (odd j) of
// W channels; each side keeps its own state.

template <class V>
void dc_stereo_chunk(DcFilter* const* f, float* const* buf, int count, int n) {
    constexpr int G = chunk_groups;
    const V r = g_rate.dc_pole;
    V x1[2][G], y1[2][G];
    gather(x1[0], f, count, offsetof(DcFilter, last_in_left));
    gather(y1[0], f, count, offsetof(DcFilter, last_out_left));
    gather(x1[1], f, count, offsetof(DcFilter, last_in_right));
    gather(y1[1], f, count, offsetof(DcFilter, last_out_right));
    const ChunkRows<G * V::width> rows(buf, buf, count, V::width);
    run_blocks<V, G>(rows, 2 * n, [&](V& x, int g, int j) { x = dc_step(x, x1[j & 1][g], y1[j & 1][g], r); });
    scatter(x1[0], f, count, offsetof(DcFilter, last_in_left));
    scatter(y1[0], f, count, offsetof(DcFilter, last_out_left));
    scatter(x1[1], f, count, offsetof(DcFilter, last_in_right));
    scatter(y1[1], f, count, offsetof(DcFilter, last_out_right));
}

template <class V>
void bass_boost_chunk(BassBoost* const* b, float* const* buf, int count, int n) {
    constexpr int G = chunk_groups;
    // The record's fields, side by side: left and right of each history value.
    constexpr size_t x1_at[2] = {offsetof(BassBoost, in1_left), offsetof(BassBoost, in1_right)};
    constexpr size_t x2_at[2] = {offsetof(BassBoost, in2_left), offsetof(BassBoost, in2_right)};
    constexpr size_t y1_at[2] = {offsetof(BassBoost, out1_left), offsetof(BassBoost, out1_right)};
    constexpr size_t y2_at[2] = {offsetof(BassBoost, out2_left), offsetof(BassBoost, out2_right)};
    V a1[G], a2[G], b0[G], b1[G], b2[G];
    gather(a1, b, count, offsetof(BassBoost, a1));
    gather(a2, b, count, offsetof(BassBoost, a2));
    gather(b0, b, count, offsetof(BassBoost, b0));
    gather(b1, b, count, offsetof(BassBoost, b1));
    gather(b2, b, count, offsetof(BassBoost, b2));
    BiquadHistory<V> h[2][G];
    for (int side = 0; side < 2; ++side) {
        V x1[G], x2[G], y1[G], y2[G];
        gather(x1, b, count, x1_at[side]);
        gather(x2, b, count, x2_at[side]);
        gather(y1, b, count, y1_at[side]);
        gather(y2, b, count, y2_at[side]);
        for (int g = 0; g < G; ++g) h[side][g] = {x1[g], x2[g], y1[g], y2[g]};
    }
    const ChunkRows<G * V::width> rows(buf, buf, count, V::width);
    run_blocks<V, G>(rows, 2 * n, [&](V& x, int g, int j) {
        x = bass_boost_step(x, h[j & 1][g], a1[g], a2[g], b0[g], b1[g], b2[g]);
    });
    for (int side = 0; side < 2; ++side) {
        V x1[G], x2[G], y1[G], y2[G];
        for (int g = 0; g < G; ++g) {
            x1[g] = h[side][g].x1;
            x2[g] = h[side][g].x2;
            y1[g] = h[side][g].y1;
            y2[g] = h[side][g].y2;
        }
        scatter(x1, b, count, x1_at[side]);
        scatter(x2, b, count, x2_at[side]);
        scatter(y1, b, count, y1_at[side]);
        scatter(y2, b, count, y2_at[side]);
    }
}

// Compressor gain stage, after comp_detect has filled each channel's level row and
// comp_lookahead its delayed row: each side follows its target gain and scales its
// delayed sample. The sides alternate along a row, each with its own gain.
template <class V>
void comp_gain_chunk(Compressor* const* comp, float* const* buf, const float* const* delayed,
                     const float* const* level, int count, int n) {
    constexpr int G = chunk_groups;
    constexpr int w = V::width;
    V ratio[G], scale[G], attack[G], release[G], gain[2][G];
    gather(ratio, comp, count, offsetof(Compressor, ratio_coef));
    gather(scale, comp, count, offsetof(Compressor, out_scale));
    gather(attack, comp, count, offsetof(Compressor, attack_coef));
    gather(release, comp, count, offsetof(Compressor, release_coef));
    gather(gain[0], comp, count, offsetof(Compressor, gain_left));
    gather(gain[1], comp, count, offsetof(Compressor, gain_right));
    const ChunkRows<G * w> rows(delayed, buf, count, w);
    const ChunkRows<G * w> levels(level, nullptr, count, w);
    for (int i0 = 0; i0 < 2 * n; i0 += w) {
        V d[G][w], v[G][w];
        for (int g = 0; g < rows.groups; ++g) {
            for (int j = 0; j < w; ++j) {
                d[g][j] = V::load(rows.in[g * w + j] + i0);
                v[g][j] = V::load(levels.in[g * w + j] + i0);
            }
            V::transpose(d[g]);
            V::transpose(v[g]);
        }
        const int m = 2 * n - i0 < w ? 2 * n - i0 : w;
        for (int j = 0; j < m; ++j) {
            for (int g = 0; g < rows.groups; ++g) {
                d[g][j] = (d[g][j] * scale[g]) *
                          comp_gain_step(v[g][j], gain[j & 1][g], ratio[g], attack[g], release[g]);
            }
        }
        for (int g = 0; g < rows.groups; ++g) {
            V::transpose(d[g]);
            for (int j = 0; j < w; ++j) d[g][j].store(rows.out[g * w + j] + i0);
        }
    }
    scatter(gain[0], comp, count, offsetof(Compressor, gain_left));
    scatter(gain[1], comp, count, offsetof(Compressor, gain_right));
}

// ---- entry points: any number of units, in chunks ----

template <class V>
void lanes_filters(VoiceFilter* const* flt, VoiceFilter* const* then, const float* const* in, float* const* out,
                   int count, int n) {
    for_chunks<chunk_groups * V::width>(count, [&](int a, int m) {
        filter_chunk_of_kinds<V>(flt + a, then != nullptr ? then + a : nullptr, in + a, out + a, m, n);
    });
}

template <class V>
void lanes_noise(Oscillator* const* osc, float* const* buf, int count, int n) {
    for_chunks<chunk_groups * V::width>(count, [&](int a, int m) { noise_chunk<V>(osc + a, buf + a, m, n); });
}

template <class V>
void lanes_dc_gain(Voice* const* voice, float* const* buf, int count, int n) {
    for_chunks<chunk_groups * V::width>(count, [&](int a, int m) { dc_gain_chunk<V>(voice + a, buf + a, m, n); });
}

template <class V>
void lanes_dc_stereo(DcFilter* const* f, float* const* buf, int count, int n) {
    for_chunks<chunk_groups * V::width>(count, [&](int a, int m) { dc_stereo_chunk<V>(f + a, buf + a, m, n); });
}

template <class V>
void lanes_bass_boost(BassBoost* const* b, float* const* buf, int count, int n) {
    for_chunks<chunk_groups * V::width>(count, [&](int a, int m) { bass_boost_chunk<V>(b + a, buf + a, m, n); });
}

template <class V>
void lanes_comp_gain(Compressor* const* comp, float* const* buf, const float* const* delayed,
                     const float* const* level, int count, int n) {
    for_chunks<chunk_groups * V::width>(count, [&](int a, int m) {
        comp_gain_chunk<V>(comp + a, buf + a, delayed + a, level + a, m, n);
    });
}

// Pans one voice's samples into the interleaved channel buffer.
template <class V>
void lanes_pan_mix(const float* x, float pan_left, float pan_right, float* out, int n) {
    constexpr int w = V::width;
    const V pl = pan_left;
    const V pr = pan_right;
    alignas(32) float left[w];
    alignas(32) float right[w];
    int i = 0;
    for (; i + w <= n; i += w) {
        const V xv = V::load(x + i);
        voice_pan(xv, pl).store(left);
        voice_pan(xv, pr).store(right);
        for (int j = 0; j < w; ++j) {
            out[2 * (i + j)] = left[j] + out[2 * (i + j)];
            out[2 * (i + j) + 1] = right[j] + out[2 * (i + j) + 1];
        }
    }
    for (; i < n; ++i) {
        out[2 * i] = voice_pan(x[i], pan_left) + out[2 * i];
        out[2 * i + 1] = voice_pan(x[i], pan_right) + out[2 * i + 1];
    }
}

template <class V>
constexpr VoiceLaneRoutines lane_routines() {
    return {lanes_filters<V>, lanes_noise<V>, lanes_dc_gain<V>, lanes_pan_mix<V>, lanes_osc<V>,
            lanes_dc_stereo<V>, lanes_bass_boost<V>, lanes_comp_gain<V>};
}

}  // namespace
