// The voice units written once against a lane type V (Lanes4, Lanes8): included by
// the file of each instruction set, which instantiates them for its own lanes.
// Every expression repeats its scalar unit's operations in the same order and with
// the same operands (see voice_filter.cpp, oscillator.cpp, dc_filter.cpp and
// voice.cpp), so each lane's results are those of the scalar unit.
//
// A chunk of G groups of W lanes runs in one loop: the groups' recursions are
// independent, so their latencies overlap. Lanes without a unit read a zero buffer,
// write a discard buffer and start from zero state; nothing reads them back.
#pragma once

#include <cstdint>
#include <cstring>

#include "synth/engine/engine_memory.h"
#include "synth/engine/lanes.h"
#include "synth/engine/synth.h"
#include "synth/engine/voice_lanes.h"
#include "synth/units/math_primitives.h"

namespace {

constexpr float lane_offset = 3.814697265625e-06f;  // denormal_offset, 2^-18
// Longest frame (work_buffer_len) rounded up to whole 8-sample blocks.
constexpr int lane_buffer_len = (2 * work_buffer_len + 7) / 8 * 8;

alignas(64) const float lane_zero[lane_buffer_len] = {};
#if defined(TARN_ENGINE_PER_THREAD)
static_assert(lane_buffer_len == lane_stereo_row);
#define lane_discard (engine_memory().lane_discard)
#else
alignas(64) float lane_discard[lane_buffer_len];
#endif

// Runs step(x, y, j) for every sample of n, in blocks of W: a block's input rows
// (W samples of each lane) are transposed so that x[g][j] holds sample j of every
// lane of group g; step writes y[g][j], which is transposed back into the output
// rows. The last block of a frame that is not a multiple of W runs only its valid
// samples; the rows it stores past n hold copies of the input and are never read.
template <class V, int G, class Step>
inline void run_blocks(const float* const* in, float* const* out, int n, Step step) {
    constexpr int w = V::width;
    for (int i0 = 0; i0 < n; i0 += w) {
        V x[G][w];
        V y[G][w];
        for (int g = 0; g < G; ++g) {
            for (int j = 0; j < w; ++j) x[g][j] = V::load(in[g * w + j] + i0);
            V::transpose(x[g]);
            for (int j = 0; j < w; ++j) y[g][j] = x[g][j];
        }
        if (n - i0 >= w) {
            for (int j = 0; j < w; ++j) step(x, y, j);
        } else {
            for (int j = 0; j < n - i0; ++j) step(x, y, j);
        }
        for (int g = 0; g < G; ++g) {
            V::transpose(y[g]);
            for (int j = 0; j < w; ++j) y[g][j].store(out[g * w + j] + i0);
        }
    }
}

// Lane values of one field of each unit; idle lanes get zero.
template <class V, int G, class Unit, class Get>
inline void gather(V (&dst)[G], Unit* const* units, int count, Get get) {
    constexpr int w = V::width;
    alignas(32) float t[G * w] = {};
    for (int l = 0; l < count; ++l) t[l] = get(*units[l]);
    for (int g = 0; g < G; ++g) dst[g] = V::load(t + g * w);
}

template <class V, int G, class Unit, class Put>
inline void scatter(const V (&src)[G], Unit* const* units, int count, Put put) {
    constexpr int w = V::width;
    alignas(32) float t[G * w];
    for (int g = 0; g < G; ++g) src[g].store(t + g * w);
    for (int l = 0; l < count; ++l) put(*units[l], t[l]);
}

// Lane masks of a per-unit condition.
template <class V, int G, class Unit, class Test>
inline void lane_masks(V (&dst)[G], Unit* const* units, int count, Test test) {
    constexpr int w = V::width;
    alignas(32) int32_t t[G * w] = {};
    for (int l = 0; l < count; ++l) t[l] = test(*units[l]) ? 1 : 0;
    for (int g = 0; g < G; ++g) dst[g] = V::mask(t + g * w);
}

// Input and output rows of a chunk, idle lanes pointed at the zero and discard buffers.
template <int L>
struct ChunkRows {
    const float* in[L];
    float* out[L];
    // dst may be null for rows that are only read.
    ChunkRows(const float* const* src, float* const* dst, int count) {
        for (int l = 0; l < L; ++l) {
            in[l] = l < count ? src[l] : lane_zero;
            out[l] = l < count && dst != nullptr ? dst[l] : lane_discard;
        }
    }
};

// Splits count units into chunks of G groups, using one group for a chunk that it
// holds, and calls chunk<G>(first, count in chunk).
template <class V, class Chunk2, class Chunk1>
inline void for_chunks(int count, Chunk2 two, Chunk1 one) {
    constexpr int w = V::width;
    int first = 0;
    while (count - first > w) {
        const int m = count - first < 2 * w ? count - first : 2 * w;
        two(first, m);
        first += m;
    }
    if (count - first > 0) one(first, count - first);
}

// ---- voice filters ----

// Kinds of a filter by its mode: 0 passes its input through, 1 to 5 are the
// state-variable filter's outputs, 6 and 7 the ladder's low- and high-pass.
inline bool is_svf_mode(const VoiceFilter& u) { return (u.mode & 7) != 0 && (u.mode & 7) < 6; }
inline bool is_ladder_mode(const VoiceFilter& u) { return (u.mode & 7) >= 6; }

// One filter in each lane, of either kind. A chunk without one kind skips it; with
// both, a group computes the kinds its lanes hold, and a group of both kinds
// computes both and each lane selects its own, which costs throughput but not
// another pass along the recursion's latency. A group without filters computes
// nothing. With `optional`, lanes may hold a bypass (mode 0), which passes its
// input through; without it every lane's filter has a mode of 1 to 7.
template <class V, int G, bool has_svf, bool has_ladder, bool optional>
struct FilterLanes {
    bool group_svf[G] = {};
    bool group_ladder[G] = {};
    // State-variable: F, Q, low, band; output masks of modes 1 to 4 (5 is the rest).
    V f[G], q[G], low[G], band[G];
    V is_low[G], is_band[G], is_high[G], is_notch[G], is_svf[G];
    // Ladder: 1 - 2p, p, R, previous input, the stages; high-pass mask.
    V k[G], p[G], r[G], last_in[G], s1[G], s2[G], s3[G], s4[G], high_pass[G];
    V is_ladder[G];

    // Whether a lane runs the state-variable filter: without `optional` every lane
    // that is not a ladder.
    static bool svf_lane(const VoiceFilter& u) { return optional ? is_svf_mode(u) : !is_ladder_mode(u); }

    void load(VoiceFilter* const* flt, int count) {
        for (int l = 0; l < count; ++l) {
            if (is_ladder_mode(*flt[l])) group_ladder[l / V::width] = true;
            else if (svf_lane(*flt[l])) group_svf[l / V::width] = true;
        }
        if (has_svf) {
            gather<V, G>(f, flt, count, [](const VoiceFilter& u) { return u.svf_freq; });
            gather<V, G>(q, flt, count, [](const VoiceFilter& u) { return u.svf_damping; });
            gather<V, G>(low, flt, count, [](const VoiceFilter& u) { return u.low; });
            gather<V, G>(band, flt, count, [](const VoiceFilter& u) { return u.band; });
            lane_masks<V, G>(is_low, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 1; });
            lane_masks<V, G>(is_band, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 2; });
            lane_masks<V, G>(is_high, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 3; });
            lane_masks<V, G>(is_notch, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 4; });
            lane_masks<V, G>(is_svf, flt, count, svf_lane);
        }
        if (has_ladder) {
            gather<V, G>(k, flt, count, [](const VoiceFilter& u) { return u.ladder_k; });
            gather<V, G>(p, flt, count, [](const VoiceFilter& u) { return u.ladder_p; });
            gather<V, G>(r, flt, count, [](const VoiceFilter& u) { return u.ladder_feedback; });
            gather<V, G>(last_in, flt, count, [](const VoiceFilter& u) { return u.ladder_in; });
            gather<V, G>(s1, flt, count, [](const VoiceFilter& u) { return u.stage[0]; });
            gather<V, G>(s2, flt, count, [](const VoiceFilter& u) { return u.stage[1]; });
            gather<V, G>(s3, flt, count, [](const VoiceFilter& u) { return u.stage[2]; });
            gather<V, G>(s4, flt, count, [](const VoiceFilter& u) { return u.stage[3]; });
            lane_masks<V, G>(high_pass, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 7; });
            lane_masks<V, G>(is_ladder, flt, count, is_ladder_mode);
        }
    }

    // One sample of group g.
    V step(int g, V xv) {
        const V e = V::set1(lane_offset);
        V svf_out = xv;
        V ladder_out = xv;
        if (has_svf && group_svf[g]) {
            // Two iterations per sample; the offset enters both inputs, leaves low once.
            const V xe = xv + e;
            V lo = low[g] + (f[g] * band[g] - e);
            V high = (xe - q[g] * band[g]) - lo;
            V bd = band[g] + f[g] * high;
            lo = lo + f[g] * bd;
            const V lo_out = lo;
            high = (xe - q[g] * bd) - lo;
            bd = bd + f[g] * high;
            low[g] = lo;
            band[g] = bd;
            const V notch = high + lo_out;
            const V peak = (high + bd) + lo_out;
            svf_out = V::select(is_low[g], lo_out,
                      V::select(is_band[g], bd,
                      V::select(is_high[g], high,
                      V::select(is_notch[g], notch, peak))));
            if (optional) svf_out = V::select(is_svf[g], svf_out, xv);
        }
        if (has_ladder && group_ladder[g]) {
            const V sixth = V::set1(0.16666667f);
            // Four stages with feedback and a soft clip, twice per sample.
            for (int pass = 0; pass < 2; ++pass) {
                const V u = (xv + e) - r[g] * s4[g];
                const V b1 = (u + last_in[g]) * p[g] + s1[g] * k[g];
                const V b2 = (s1[g] + b1) * p[g] + s2[g] * k[g];
                const V b3 = (s2[g] + b2) * p[g] + s3[g] * k[g];
                V b4 = (s3[g] + b3) * p[g] + s4[g] * k[g];
                b4 = b4 - ((b4 * b4) * b4) * sixth;
                b4 = b4 - e;
                last_in[g] = xv;
                s1[g] = b1;
                s2[g] = b2;
                s3[g] = b3;
                s4[g] = b4;
            }
            ladder_out = V::select(high_pass[g], xv - s4[g], s4[g]);
            if (optional && !has_svf) ladder_out = V::select(is_ladder[g], ladder_out, xv);
        }
        if (has_svf && has_ladder) return V::select(is_ladder[g], ladder_out, svf_out);
        return has_svf ? svf_out : ladder_out;
    }

    void store(VoiceFilter* const* flt, int count) {
        if (has_svf) {
            scatter<V, G>(low, flt, count, [](VoiceFilter& u, float v) { if (svf_lane(u)) u.low = v; });
            scatter<V, G>(band, flt, count, [](VoiceFilter& u, float v) { if (svf_lane(u)) u.band = v; });
        }
        if (has_ladder) {
            scatter<V, G>(last_in, flt, count, [](VoiceFilter& u, float v) { if (is_ladder_mode(u)) u.ladder_in = v; });
            scatter<V, G>(s1, flt, count, [](VoiceFilter& u, float v) { if (is_ladder_mode(u)) u.stage[0] = v; });
            scatter<V, G>(s2, flt, count, [](VoiceFilter& u, float v) { if (is_ladder_mode(u)) u.stage[1] = v; });
            scatter<V, G>(s3, flt, count, [](VoiceFilter& u, float v) { if (is_ladder_mode(u)) u.stage[2] = v; });
            scatter<V, G>(s4, flt, count, [](VoiceFilter& u, float v) { if (is_ladder_mode(u)) u.stage[3] = v; });
        }
    }
};

// The first filter of each lane, then (with `chained`) its second on the first's
// output in the same loop: the second's recursion runs beside the first's instead
// of in another pass along the frame. A lane without a second filter holds a bypass.
template <class V, int G, bool has_svf, bool has_ladder, bool chained>
void filter_chunk(VoiceFilter* const* flt, VoiceFilter* const* then, const float* const* in, float* const* out,
                  int count, int n) {
    FilterLanes<V, G, has_svf, has_ladder, false> first;
    first.load(flt, count);
    FilterLanes<V, G, chained, chained, true> second;
    if (chained) second.load(then, count);
    ChunkRows<G * V::width> rows(in, out, count);
    run_blocks<V, G>(rows.in, rows.out, n, [&](auto& x, auto& y, int j) {
        for (int g = 0; g < G; ++g) {
            const V a = first.step(g, x[g][j]);
            y[g][j] = chained ? second.step(g, a) : a;
        }
    });
    first.store(flt, count);
    if (chained) second.store(then, count);
}

// Picks the chunk's kinds. `then` is null or holds each lane's second filter.
template <class V, int G>
void filter_chunk_of_kinds(VoiceFilter* const* flt, VoiceFilter* const* then, const float* const* in,
                           float* const* out, int count, int n) {
    bool svf = false, ladder = false, chained = false;
    for (int l = 0; l < count; ++l) {
        (is_ladder_mode(*flt[l]) ? ladder : svf) = true;
        if (then != nullptr && (then[l]->mode & 7) != 0) chained = true;
    }
    if (chained) {
        if (svf && ladder) filter_chunk<V, G, true, true, true>(flt, then, in, out, count, n);
        else if (ladder) filter_chunk<V, G, false, true, true>(flt, then, in, out, count, n);
        else filter_chunk<V, G, true, false, true>(flt, then, in, out, count, n);
    } else {
        if (svf && ladder) filter_chunk<V, G, true, true, false>(flt, then, in, out, count, n);
        else if (ladder) filter_chunk<V, G, false, true, false>(flt, then, in, out, count, n);
        else filter_chunk<V, G, true, false, false>(flt, then, in, out, count, n);
    }
}

// ---- noise oscillator ----

template <class V, int G>
void noise_chunk(Oscillator* const* osc, float* const* buf, int count, int n) {
    using Words = typename V::Words;
    constexpr int w = V::width;
    const Words multiplier = Words::set1(rand_multiplier);
    const Words increment = Words::set1(rand_increment);
    const V scale = V::set1(1.0f / 4194304.0f);
    const V one = V::set1(1.0f);
    V f[G], q[G], v[G], low[G], band[G], ring[G];
    Words seed[G];
    gather<V, G>(f, osc, count, [](const Oscillator& o) { return o.noise_freq; });
    gather<V, G>(q, osc, count, [](const Oscillator& o) { return o.noise_damping; });
    gather<V, G>(v, osc, count, [](const Oscillator& o) { return o.volume; });
    gather<V, G>(low, osc, count, [](const Oscillator& o) { return o.noise_low; });
    gather<V, G>(band, osc, count, [](const Oscillator& o) { return o.noise_band; });
    lane_masks<V, G>(ring, osc, count, [](const Oscillator& o) { return (o.ring & 1) != 0; });
    {
        alignas(32) uint32_t t[G * w] = {};
        for (int l = 0; l < count; ++l) t[l] = osc[l]->noise_seed;
        for (int g = 0; g < G; ++g) seed[g] = Words::load(t + g * w);
    }
    ChunkRows<G * w> rows(buf, buf, count);
    run_blocks<V, G>(rows.in, rows.out, n, [&](auto& x, auto& y, int j) {
        for (int g = 0; g < G; ++g) {
            seed[g] = seed[g] * multiplier + increment;
            const V noise = seed[g].shift_right(9).to_float() * scale - one;
            low[g] = low[g] + f[g] * band[g];
            const V high = (noise - q[g] * band[g]) - low[g];
            band[g] = band[g] + f[g] * high;
            const V out = (q[g] * (high + low[g]) + band[g]) * v[g];
            y[g][j] = V::select(ring[g], x[g][j] * out, x[g][j] + out);
        }
    });
    scatter<V, G>(low, osc, count, [](Oscillator& o, float x) { o.noise_low = x; });
    scatter<V, G>(band, osc, count, [](Oscillator& o, float x) { o.noise_band = x; });
    alignas(32) uint32_t t[G * w];
    for (int g = 0; g < G; ++g) seed[g].store(t + g * w);
    for (int l = 0; l < count; ++l) osc[l]->noise_seed = t[l];
}

// ---- voice DC filter and gain ramp ----

template <class V, int G>
void dc_gain_chunk(Voice* const* voice, float* const* buf, int count, int n) {
    const V r = V::set1(g_rate.dc_pole);
    const V t = V::set1(lane_offset);
    V x1[G], y1[G], gain[G], step[G];
    gather<V, G>(x1, voice, count, [](const Voice& u) { return u.dc.last_in_left; });
    gather<V, G>(y1, voice, count, [](const Voice& u) { return u.dc.last_out_left; });
    gather<V, G>(gain, voice, count, [](const Voice& u) { return u.gain; });
    gather<V, G>(step, voice, count, [](const Voice& u) { return u.gain_step; });
    ChunkRows<G * V::width> rows(buf, buf, count);
    run_blocks<V, G>(rows.in, rows.out, n, [&](auto& x, auto& y, int j) {
        for (int g = 0; g < G; ++g) {
            const V xv = x[g][j];
            V yv = (r * y1[g] - x1[g]) + xv;
            yv = (yv + t) - t;
            x1[g] = xv;
            y1[g] = yv;
            y[g][j] = yv * gain[g];
            gain[g] = gain[g] + step[g];
        }
    });
    scatter<V, G>(x1, voice, count, [](Voice& u, float v) { u.dc.last_in_left = v; });
    scatter<V, G>(y1, voice, count, [](Voice& u, float v) { u.dc.last_out_left = v; });
    scatter<V, G>(gain, voice, count, [](Voice& u, float v) { u.gain = v; });
}

// ---- oscillators, W samples at a time ----
//
// Tri/saw, pulse and sine have no recursion but the phase, so one oscillator runs
// its next W samples side by side: every corner case is computed and the case of
// each sample selected, as render_tri_saw and render_pulse pick it.

template <class V>
struct PhaseLanes {
    using Words = typename V::Words;
    Words phase;     // phases of the block's samples
    Words advance;   // W steps

    PhaseLanes(uint32_t start, uint32_t step) {
        alignas(32) uint32_t t[V::width];
        for (int j = 0; j < V::width; ++j) t[j] = start + static_cast<uint32_t>(j) * step;
        phase = Words::load(t);
        advance = Words::set1(step * static_cast<uint32_t>(V::width));
    }
};

// Top 23 bits of each word as a fraction in [0, 1), as phase_fraction.
template <class V>
inline V fraction(typename V::Words w) {
    return w.shift_right(9).to_float() * V::set1(1.0f / 8388608.0f);
}

template <class V>
inline V apply_op(bool ring, V b, V y) {
    return ring ? b * y : b + y;
}

// Scalar helpers of this file's own (the shared inline ones must not be compiled
// here for another instruction set).
inline float fraction_of(uint32_t w) { return static_cast<float>(w >> 9) * (1.0f / 8388608.0f); }

// The masks of the corner cases P<<2 | W<<1 | Q that need their own closed form.
template <class V>
struct Corners {
    V rising;     // Q: the current phase lies before the corner
    V peak;       // 100
    V wrap;       // 011
    V wrap_peak;  // 010
    V peak_wrap;  // 111

    Corners(typename V::Words phase, typename V::Words step, typename V::Words threshold) {
        using Words = typename V::Words;
        const V p = Words::less(phase - step, threshold);
        const V w = Words::less(phase, step);
        const V q = Words::less(phase, threshold);
        rising = q;
        peak = V::andnot(w | q, p);
        wrap = V::andnot(p, w & q);
        wrap_peak = V::andnot(p | q, w);
        peak_wrap = p & w & q;
    }
};

template <class V>
void osc_tri_saw(Oscillator& osc, float* buf, int n) {
    using Words = typename V::Words;
    const float v = osc.volume;
    const float d = fraction_of(osc.phase_step);
    const float c = fraction_of(osc.color_threshold);
    const V kv = V::set1(v), kd = V::set1(d), kinv = V::set1(1.0f / d), kc = V::set1(c);
    const V ga = V::set1(v / c), gb = V::set1(-(v / (1.0f - c)));
    const V one = V::set1(1.0f), two = V::set1(2.0f);
    const Words step = Words::set1(osc.phase_step);
    const Words threshold = Words::set1(c > 0.0f ? osc.color_threshold : 0u);  // as render_tri_saw
    const bool ring = (osc.ring & 1) != 0;
    PhaseLanes<V> ph(osc.phase, osc.phase_step);
    for (int i = 0; i < n; i += V::width) {
        const Corners<V> k(ph.phase, step, threshold);
        const V u = fraction<V>(ph.phase) - kc;
        const V two_u = two * u;
        const V uu = u * u;
        const V ud = u - kd;
        const V wu = (one + u) - kd;
        const V t = (one - kd) * ((two_u + one) - kd);
        V y = V::select(k.rising, (two_u - kd) * ga + kv, (two_u - kd) * gb + kv);
        y = V::select(k.peak, (uu * gb - (ud * ud) * ga) * kinv + kv, y);
        y = V::select(k.wrap, -(((wu * wu) * gb - uu * ga) + kv) * kinv + kv, y);
        y = V::select(k.wrap_peak, -(t * gb + kv) * kinv + kv, y);
        y = V::select(k.peak_wrap, -(t * ga + kv) * kinv + kv, y);
        apply_op(ring, V::load(buf + i), y).store(buf + i);
        ph.phase = ph.phase + ph.advance;
    }
    osc.phase += osc.phase_step * static_cast<uint32_t>(n);
}

template <class V>
void osc_pulse(Oscillator& osc, float* buf, int n) {
    using Words = typename V::Words;
    const float v = osc.volume;
    const float d = fraction_of(osc.phase_step);
    const float c = fraction_of(osc.color_threshold);
    const float p_scale = v / d;
    const V kv = V::set1(v), kc = V::set1(c), ks = V::set1(p_scale), two = V::set1(2.0f);
    const V k0 = V::set1((2.0f * c) * p_scale - v);
    const V k1 = V::set1((2.0f * c - 2.0f) * p_scale + v);
    const Words step = Words::set1(osc.phase_step);
    const Words threshold = Words::set1(osc.color_threshold);
    const bool ring = (osc.ring & 1) != 0;
    PhaseLanes<V> ph(osc.phase, osc.phase_step);
    for (int i = 0; i < n; i += V::width) {
        const Corners<V> k(ph.phase, step, threshold);
        const V p = fraction<V>(ph.phase);
        V y = V::select(k.rising, kv, -kv);
        y = V::select(k.peak, (two * (kc - p)) * ks + kv, y);
        y = V::select(k.wrap, (two * p) * ks - kv, y);
        y = V::select(k.wrap_peak, k0, y);
        y = V::select(k.peak_wrap, k1, y);
        apply_op(ring, V::load(buf + i), y).store(buf + i);
        ph.phase = ph.phase + ph.advance;
    }
    osc.phase += osc.phase_step * static_cast<uint32_t>(n);
}

// A step below 512 (d = 0): the waveform at the current phase, point-sampled.
template <class V>
void osc_tri_saw_point(Oscillator& osc, float* buf, int n) {
    using Words = typename V::Words;
    const float v = osc.volume;
    const float c = fraction_of(osc.color_threshold);
    const V kv = V::set1(v), kc = V::set1(c), two = V::set1(2.0f);
    const V ga = V::set1(v / c), gb = V::set1(-(v / (1.0f - c)));
    const Words threshold = Words::set1(c > 0.0f ? osc.color_threshold : 0u);
    const bool ring = (osc.ring & 1) != 0;
    PhaseLanes<V> ph(osc.phase, osc.phase_step);
    for (int i = 0; i < n; i += V::width) {
        const V u = fraction<V>(ph.phase) - kc;
        const V y = V::select(Words::less(ph.phase, threshold), (two * u) * ga + kv, (two * u) * gb + kv);
        apply_op(ring, V::load(buf + i), y).store(buf + i);
        ph.phase = ph.phase + ph.advance;
    }
    osc.phase += osc.phase_step * static_cast<uint32_t>(n);
}

template <class V>
void osc_pulse_point(Oscillator& osc, float* buf, int n) {
    using Words = typename V::Words;
    const V kv = V::set1(osc.volume);
    const Words threshold = Words::set1(osc.color_threshold);
    const bool ring = (osc.ring & 1) != 0;
    PhaseLanes<V> ph(osc.phase, osc.phase_step);
    for (int i = 0; i < n; i += V::width) {
        const V y = V::select(Words::less(ph.phase, threshold), kv, -kv);
        apply_op(ring, V::load(buf + i), y).store(buf + i);
        ph.phase = ph.phase + ph.advance;
    }
    osc.phase += osc.phase_step * static_cast<uint32_t>(n);
}

template <class V>
void osc_sine(Oscillator& osc, float* buf, int n) {
    using Words = typename V::Words;
    const V kv = V::set1(osc.volume);
    const V pi = V::set1(3.1415927410125732f), three_half_pi = V::set1(4.71238899230957f);
    const V one = V::set1(1.0f);
    const V c1 = V::set1(-0.16666f), c2 = V::set1(0.0083143f), c3 = V::set1(-0.00018542f);
    const Words quarter = Words::set1(0x40000000u);
    const Words one_bits = Words::set1(0x3F800000u);
    const bool ring = (osc.ring & 1) != 0;
    PhaseLanes<V> ph(osc.phase, osc.phase_step);
    for (int i = 0; i < n; i += V::width) {
        // The phase folded into a triangle: s, or ~s from 0x80000000 on.
        Words s = ph.phase + quarter;
        s = s ^ s.sign_fill();
        const V one_plus_t = (one_bits | s.shift_left(1).shift_right(9)).bits_as_float();
        const V z = one_plus_t * pi - three_half_pi;
        const V q = z * z;
        const V y = (z * (one + q * (c1 + q * (c2 + q * c3)))) * kv;
        apply_op(ring, V::load(buf + i), y).store(buf + i);
        ph.phase = ph.phase + ph.advance;
    }
    osc.phase += osc.phase_step * static_cast<uint32_t>(n);
}

// floor(q) as std::floor gives it: integers (all magnitudes from 2^23 on), zeros of
// either sign, infinities and NaN stand as they are.
template <class V>
inline V floor_of(V q) {
    const V magnitude = V::andnot(V::set1(-0.0f), q);
    const V t = q.truncated();
    const V down = V::select(V::greater(t, q), t - V::set1(1.0f), t);
    const V small = V::less(magnitude, V::set1(8388608.0f));
    return V::select(V::andnot(V::equal(q, V::zero()), small), down, q);
}

// sin_approx in lanes: reduction by 2 pi with the same floor, the fold above pi/2
// through a double-precision difference, then the polynomial.
template <class V>
inline V sin_approx_lanes(V x) {
    const V two_pi = V::set1(6.2831854820251465f);
    const V r = x - two_pi * floor_of(x / two_pi);
    const V z = V::select(V::greater(r, V::set1(4.71238899230957f)), r - two_pi,
                V::select(V::greater(r, V::set1(1.5707963705062866f)), V::double_difference(3.14159265358979323846, r), r));
    const V q = z * z;
    return z * (V::set1(1.0f) + q * (V::set1(-0.16666f) + q * (V::set1(0.0083143f) + q * V::set1(-0.00018542f))));
}

// Phase-modulated sine: the buffer so far is the modulator; the sample replaces it
// (or with ring on, multiplies it).
template <class V>
void osc_fm(Oscillator& osc, float* buf, int n) {
    using Words = typename V::Words;
    const V kv = V::set1(osc.volume);
    const V two = V::set1(2.0f), two_pi = V::set1(6.2831854820251465f);
    const Words one_bits = Words::set1(0x3F800000u);
    const bool ring = (osc.ring & 1) != 0;
    PhaseLanes<V> ph(osc.phase, osc.phase_step);
    for (int i = 0; i < n; i += V::width) {
        const V b = V::load(buf + i);
        const V one_plus_phase = (one_bits | ph.phase.shift_right(9)).bits_as_float();
        const V y = sin_approx_lanes((b * two + one_plus_phase) * two_pi) * kv;
        (ring ? b * y : y).store(buf + i);
        ph.phase = ph.phase + ph.advance;
    }
    osc.phase += osc.phase_step * static_cast<uint32_t>(n);
}

// Modes 1 to 3 and 5 W samples at a time; the others as osc_render.
template <class V>
void lanes_osc(Oscillator& osc, float* buf, int n, const float* aux_a, const float* aux_b) {
    const bool point = osc.phase_step < 512u;
    switch (osc.mode & 7) {
        case 1:
            if (point) osc_tri_saw_point<V>(osc, buf, n);
            else osc_tri_saw<V>(osc, buf, n);
            break;
        case 2:
            if (point) osc_pulse_point<V>(osc, buf, n);
            else osc_pulse<V>(osc, buf, n);
            break;
        case 3: osc_sine<V>(osc, buf, n); break;
        case 5: osc_fm<V>(osc, buf, n); break;
        default: osc_render(osc, buf, n, aux_a, aux_b); break;
    }
}

// ---- stereo units of the channels ----
//
// A row is one channel's interleaved buffer, so after the transpose the vectors of
// a block alternate between the left sides (even j) and the right sides (odd j) of
// W channels; each side keeps its own state.

template <class V, int G>
void dc_stereo_chunk(DcFilter* const* f, float* const* buf, int count, int n) {
    const V r = V::set1(g_rate.dc_pole);
    const V t = V::set1(lane_offset);
    V x1[2][G], y1[2][G];
    gather<V, G>(x1[0], f, count, [](const DcFilter& u) { return u.last_in_left; });
    gather<V, G>(y1[0], f, count, [](const DcFilter& u) { return u.last_out_left; });
    gather<V, G>(x1[1], f, count, [](const DcFilter& u) { return u.last_in_right; });
    gather<V, G>(y1[1], f, count, [](const DcFilter& u) { return u.last_out_right; });
    ChunkRows<G * V::width> rows(buf, buf, count);
    run_blocks<V, G>(rows.in, rows.out, 2 * n, [&](auto& x, auto& y, int j) {
        const int side = j & 1;
        for (int g = 0; g < G; ++g) {
            const V xv = x[g][j];
            V yv = (r * y1[side][g] - x1[side][g]) + xv;
            yv = (yv + t) - t;
            x1[side][g] = xv;
            y1[side][g] = yv;
            y[g][j] = yv;
        }
    });
    scatter<V, G>(x1[0], f, count, [](DcFilter& u, float v) { u.last_in_left = v; });
    scatter<V, G>(y1[0], f, count, [](DcFilter& u, float v) { u.last_out_left = v; });
    scatter<V, G>(x1[1], f, count, [](DcFilter& u, float v) { u.last_in_right = v; });
    scatter<V, G>(y1[1], f, count, [](DcFilter& u, float v) { u.last_out_right = v; });
}

template <class V, int G>
void bass_boost_chunk(BassBoost* const* b, float* const* buf, int count, int n) {
    const V t = V::set1(lane_offset);
    V a1[G], a2[G], b0[G], b1[G], b2[G];
    V x1[2][G], x2[2][G], y1[2][G], y2[2][G];
    gather<V, G>(a1, b, count, [](const BassBoost& u) { return u.a1; });
    gather<V, G>(a2, b, count, [](const BassBoost& u) { return u.a2; });
    gather<V, G>(b0, b, count, [](const BassBoost& u) { return u.b0; });
    gather<V, G>(b1, b, count, [](const BassBoost& u) { return u.b1; });
    gather<V, G>(b2, b, count, [](const BassBoost& u) { return u.b2; });
    gather<V, G>(x1[0], b, count, [](const BassBoost& u) { return u.in1_left; });
    gather<V, G>(x2[0], b, count, [](const BassBoost& u) { return u.in2_left; });
    gather<V, G>(y1[0], b, count, [](const BassBoost& u) { return u.out1_left; });
    gather<V, G>(y2[0], b, count, [](const BassBoost& u) { return u.out2_left; });
    gather<V, G>(x1[1], b, count, [](const BassBoost& u) { return u.in1_right; });
    gather<V, G>(x2[1], b, count, [](const BassBoost& u) { return u.in2_right; });
    gather<V, G>(y1[1], b, count, [](const BassBoost& u) { return u.out1_right; });
    gather<V, G>(y2[1], b, count, [](const BassBoost& u) { return u.out2_right; });
    ChunkRows<G * V::width> rows(buf, buf, count);
    run_blocks<V, G>(rows.in, rows.out, 2 * n, [&](auto& x, auto& y, int j) {
        const int side = j & 1;
        for (int g = 0; g < G; ++g) {
            const V xv = x[g][j] + t;
            const V yv = xv * b0[g] + ((x1[side][g] * b1[g] - y1[side][g] * a1[g]) +
                                       (x2[side][g] * b2[g] - y2[side][g] * a2[g]));
            y[g][j] = yv;
            x2[side][g] = x1[side][g];
            x1[side][g] = xv;
            y2[side][g] = y1[side][g];
            y1[side][g] = yv;
        }
    });
    scatter<V, G>(x1[0], b, count, [](BassBoost& u, float v) { u.in1_left = v; });
    scatter<V, G>(x2[0], b, count, [](BassBoost& u, float v) { u.in2_left = v; });
    scatter<V, G>(y1[0], b, count, [](BassBoost& u, float v) { u.out1_left = v; });
    scatter<V, G>(y2[0], b, count, [](BassBoost& u, float v) { u.out2_left = v; });
    scatter<V, G>(x1[1], b, count, [](BassBoost& u, float v) { u.in1_right = v; });
    scatter<V, G>(x2[1], b, count, [](BassBoost& u, float v) { u.in2_right = v; });
    scatter<V, G>(y1[1], b, count, [](BassBoost& u, float v) { u.out1_right = v; });
    scatter<V, G>(y2[1], b, count, [](BassBoost& u, float v) { u.out2_right = v; });
}

// Compressor gain stage, after comp_detect has filled each channel's level row and
// comp_lookahead its delayed row: each side follows its target gain and scales its
// delayed sample. The sides alternate along a row, each with its own gain.
template <class V, int G>
void comp_gain_chunk(Compressor* const* comp, float* const* buf, const float* const* delayed,
                     const float* const* level, int count, int n) {
    constexpr int w = V::width;
    constexpr int L = G * w;
    const V one = V::set1(1.0f);
    V ratio[G], scale[G], attack[G], release[G], gain[2][G];
    gather<V, G>(ratio, comp, count, [](const Compressor& c) { return c.ratio_coef; });
    gather<V, G>(scale, comp, count, [](const Compressor& c) { return c.out_scale; });
    gather<V, G>(attack, comp, count, [](const Compressor& c) { return c.attack_coef; });
    gather<V, G>(release, comp, count, [](const Compressor& c) { return c.release_coef; });
    gather<V, G>(gain[0], comp, count, [](const Compressor& c) { return c.gain_left; });
    gather<V, G>(gain[1], comp, count, [](const Compressor& c) { return c.gain_right; });
    ChunkRows<L> rows(delayed, buf, count);
    ChunkRows<L> levels(level, nullptr, count);
    for (int i0 = 0; i0 < 2 * n; i0 += w) {
        V d[G][w], v[G][w], y[G][w];
        for (int g = 0; g < G; ++g) {
            for (int j = 0; j < w; ++j) {
                d[g][j] = V::load(rows.in[g * w + j] + i0);
                v[g][j] = V::load(levels.in[g * w + j] + i0);
            }
            V::transpose(d[g]);
            V::transpose(v[g]);
            for (int j = 0; j < w; ++j) y[g][j] = d[g][j];
        }
        const int m = 2 * n - i0 < w ? 2 * n - i0 : w;
        for (int j = 0; j < m; ++j) {
            const int side = j & 1;
            for (int g = 0; g < G; ++g) {
                const V target = V::select(V::less(v[g][j], one), one, one / (one + (v[g][j] - one) * ratio[g]));
                const V coef = V::select(V::less(target, gain[side][g]), attack[g], release[g]);
                gain[side][g] = gain[side][g] + coef * (target - gain[side][g]);
                y[g][j] = (d[g][j] * scale[g]) * gain[side][g];
            }
        }
        for (int g = 0; g < G; ++g) {
            V::transpose(y[g]);
            for (int j = 0; j < w; ++j) y[g][j].store(rows.out[g * w + j] + i0);
        }
    }
    scatter<V, G>(gain[0], comp, count, [](Compressor& c, float x) { c.gain_left = x; });
    scatter<V, G>(gain[1], comp, count, [](Compressor& c, float x) { c.gain_right = x; });
}

// ---- entry points: any number of units, in chunks ----

// The filters' recursions are long enough to hide four groups' operations, so a
// large pass runs in chunks of four groups: fewer trips along the latency. A pass
// of at most two groups runs each unit's second filter in the first's loop.
template <class V>
void lanes_filters(VoiceFilter* const* flt, VoiceFilter* const* then, const float* const* in, float* const* out,
                   int count, int n) {
    constexpr int w = V::width;
    if (then != nullptr && count > 2 * w) {
        // Chunks of four groups are bound by throughput, not latency: a second filter
        // in their loop saves nothing and spills registers. The second filters run
        // after all the first, on their rows.
        lanes_filters<V>(flt, nullptr, in, out, count, n);
        VoiceFilter* second[4 * synth_voices];
        float* rows[4 * synth_voices];
        int m = 0;
        for (int l = 0; l < count; ++l) {
            if ((then[l]->mode & 7) == 0) continue;
            second[m] = then[l];
            rows[m++] = out[l];
        }
        lanes_filters<V>(second, nullptr, rows, rows, m, n);
        return;
    }
    const auto second = [&](int first) { return then != nullptr ? then + first : nullptr; };
    int first = 0;
    while (count - first > 2 * w) {
        const int m = count - first < 4 * w ? count - first : 4 * w;
        filter_chunk_of_kinds<V, 4>(flt + first, second(first), in + first, out + first, m, n);
        first += m;
    }
    if (count - first > w) {
        filter_chunk_of_kinds<V, 2>(flt + first, second(first), in + first, out + first, count - first, n);
    } else if (count - first > 0) {
        filter_chunk_of_kinds<V, 1>(flt + first, second(first), in + first, out + first, count - first, n);
    }
}

template <class V>
void lanes_noise(Oscillator* const* osc, float* const* buf, int count, int n) {
    for_chunks<V>(count, [&](int a, int m) { noise_chunk<V, 2>(osc + a, buf + a, m, n); },
                  [&](int a, int m) { noise_chunk<V, 1>(osc + a, buf + a, m, n); });
}

template <class V>
void lanes_dc_stereo(DcFilter* const* f, float* const* buf, int count, int n) {
    for_chunks<V>(count, [&](int a, int m) { dc_stereo_chunk<V, 2>(f + a, buf + a, m, n); },
                  [&](int a, int m) { dc_stereo_chunk<V, 1>(f + a, buf + a, m, n); });
}

template <class V>
void lanes_bass_boost(BassBoost* const* b, float* const* buf, int count, int n) {
    for_chunks<V>(count, [&](int a, int m) { bass_boost_chunk<V, 2>(b + a, buf + a, m, n); },
                  [&](int a, int m) { bass_boost_chunk<V, 1>(b + a, buf + a, m, n); });
}

template <class V>
void lanes_comp_gain(Compressor* const* comp, float* const* buf, const float* const* delayed,
                     const float* const* level, int count, int n) {
    for_chunks<V>(count, [&](int a, int m) { comp_gain_chunk<V, 2>(comp + a, buf + a, delayed + a, level + a, m, n); },
                  [&](int a, int m) { comp_gain_chunk<V, 1>(comp + a, buf + a, delayed + a, level + a, m, n); });
}

template <class V>
void lanes_dc_gain(Voice* const* voice, float* const* buf, int count, int n) {
    for_chunks<V>(count, [&](int a, int m) { dc_gain_chunk<V, 2>(voice + a, buf + a, m, n); },
                  [&](int a, int m) { dc_gain_chunk<V, 1>(voice + a, buf + a, m, n); });
}

// out[2i] = (x[i] * pan_left + offset) + out[2i], and the same on the right.
template <class V>
void lanes_pan_mix(const float* x, float pan_left, float pan_right, float* out, int n) {
    constexpr int w = V::width;
    const V pl = V::set1(pan_left);
    const V pr = V::set1(pan_right);
    const V e = V::set1(lane_offset);
    alignas(32) float left[w];
    alignas(32) float right[w];
    int i = 0;
    for (; i + w <= n; i += w) {
        const V xv = V::load(x + i);
        (xv * pl + e).store(left);
        (xv * pr + e).store(right);
        for (int j = 0; j < w; ++j) {
            out[2 * (i + j)] = left[j] + out[2 * (i + j)];
            out[2 * (i + j) + 1] = right[j] + out[2 * (i + j) + 1];
        }
    }
    for (; i < n; ++i) {
        out[2 * i] = (x[i] * pan_left + lane_offset) + out[2 * i];
        out[2 * i + 1] = (x[i] * pan_right + lane_offset) + out[2 * i + 1];
    }
}

template <class V>
constexpr VoiceLaneRoutines lane_routines() {
    return {lanes_filters<V>, lanes_noise<V>, lanes_dc_gain<V>, lanes_pan_mix<V>, lanes_osc<V>,
            lanes_dc_stereo<V>, lanes_bass_boost<V>, lanes_comp_gain<V>};
}

}  // namespace
