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

#include "synth/engine/lanes.h"
#include "synth/engine/synth.h"
#include "synth/engine/voice_lanes.h"
#include "synth/units/math_primitives.h"

namespace {

constexpr float lane_offset = 3.814697265625e-06f;  // denormal_offset, 2^-18
// Longest frame (work_buffer_len) rounded up to whole 8-sample blocks.
constexpr int lane_buffer_len = (work_buffer_len + 7) / 8 * 8;

alignas(64) const float lane_zero[lane_buffer_len] = {};
alignas(64) float lane_discard[lane_buffer_len];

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
    ChunkRows(const float* const* src, float* const* dst, int count) {
        for (int l = 0; l < L; ++l) {
            in[l] = l < count ? src[l] : lane_zero;
            out[l] = l < count ? dst[l] : lane_discard;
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

// Twice-iterated state-variable filter; the mode of each lane picks its output.
template <class V, int G>
void svf_chunk(VoiceFilter* const* flt, const float* const* in, float* const* out, int count, int n) {
    const V e = V::set1(lane_offset);
    V f[G], q[G], low[G], band[G];
    V is_low[G], is_band[G], is_high[G], is_notch[G];
    gather<V, G>(f, flt, count, [](const VoiceFilter& u) { return u.svf_freq; });
    gather<V, G>(q, flt, count, [](const VoiceFilter& u) { return u.svf_damping; });
    gather<V, G>(low, flt, count, [](const VoiceFilter& u) { return u.low; });
    gather<V, G>(band, flt, count, [](const VoiceFilter& u) { return u.band; });
    lane_masks<V, G>(is_low, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 1; });
    lane_masks<V, G>(is_band, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 2; });
    lane_masks<V, G>(is_high, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 3; });
    lane_masks<V, G>(is_notch, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 4; });
    ChunkRows<G * V::width> rows(in, out, count);
    run_blocks<V, G>(rows.in, rows.out, n, [&](auto& x, auto& y, int j) {
        for (int g = 0; g < G; ++g) {
            const V xe = x[g][j] + e;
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
            y[g][j] = V::select(is_low[g], lo_out,
                      V::select(is_band[g], bd,
                      V::select(is_high[g], high,
                      V::select(is_notch[g], notch, peak))));
        }
    });
    scatter<V, G>(low, flt, count, [](VoiceFilter& u, float v) { u.low = v; });
    scatter<V, G>(band, flt, count, [](VoiceFilter& u, float v) { u.band = v; });
}

// Four-stage ladder, two steps per sample; high-pass lanes output input - low-pass.
template <class V, int G>
void ladder_chunk(VoiceFilter* const* flt, const float* const* in, float* const* out, int count, int n) {
    const V e = V::set1(lane_offset);
    const V sixth = V::set1(0.16666667f);
    V k[G], p[G], r[G], last_in[G], s1[G], s2[G], s3[G], s4[G], high_pass[G];
    gather<V, G>(k, flt, count, [](const VoiceFilter& u) { return u.ladder_k; });
    gather<V, G>(p, flt, count, [](const VoiceFilter& u) { return u.ladder_p; });
    gather<V, G>(r, flt, count, [](const VoiceFilter& u) { return u.ladder_feedback; });
    gather<V, G>(last_in, flt, count, [](const VoiceFilter& u) { return u.ladder_in; });
    gather<V, G>(s1, flt, count, [](const VoiceFilter& u) { return u.stage[0]; });
    gather<V, G>(s2, flt, count, [](const VoiceFilter& u) { return u.stage[1]; });
    gather<V, G>(s3, flt, count, [](const VoiceFilter& u) { return u.stage[2]; });
    gather<V, G>(s4, flt, count, [](const VoiceFilter& u) { return u.stage[3]; });
    lane_masks<V, G>(high_pass, flt, count, [](const VoiceFilter& u) { return (u.mode & 7) == 7; });
    ChunkRows<G * V::width> rows(in, out, count);
    run_blocks<V, G>(rows.in, rows.out, n, [&](auto& x, auto& y, int j) {
        for (int g = 0; g < G; ++g) {
            const V xv = x[g][j];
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
            y[g][j] = V::select(high_pass[g], xv - s4[g], s4[g]);
        }
    });
    scatter<V, G>(last_in, flt, count, [](VoiceFilter& u, float v) { u.ladder_in = v; });
    scatter<V, G>(s1, flt, count, [](VoiceFilter& u, float v) { u.stage[0] = v; });
    scatter<V, G>(s2, flt, count, [](VoiceFilter& u, float v) { u.stage[1] = v; });
    scatter<V, G>(s3, flt, count, [](VoiceFilter& u, float v) { u.stage[2] = v; });
    scatter<V, G>(s4, flt, count, [](VoiceFilter& u, float v) { u.stage[3] = v; });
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

// ---- entry points: any number of units, in chunks ----

template <class V>
void lanes_svf(VoiceFilter* const* flt, const float* const* in, float* const* out, int count, int n) {
    for_chunks<V>(count, [&](int a, int m) { svf_chunk<V, 2>(flt + a, in + a, out + a, m, n); },
                  [&](int a, int m) { svf_chunk<V, 1>(flt + a, in + a, out + a, m, n); });
}

template <class V>
void lanes_ladder(VoiceFilter* const* flt, const float* const* in, float* const* out, int count, int n) {
    for_chunks<V>(count, [&](int a, int m) { ladder_chunk<V, 2>(flt + a, in + a, out + a, m, n); },
                  [&](int a, int m) { ladder_chunk<V, 1>(flt + a, in + a, out + a, m, n); });
}

template <class V>
void lanes_noise(Oscillator* const* osc, float* const* buf, int count, int n) {
    for_chunks<V>(count, [&](int a, int m) { noise_chunk<V, 2>(osc + a, buf + a, m, n); },
                  [&](int a, int m) { noise_chunk<V, 1>(osc + a, buf + a, m, n); });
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
    return {lanes_svf<V>, lanes_ladder<V>, lanes_noise<V>, lanes_dc_gain<V>, lanes_pan_mix<V>};
}

}  // namespace
