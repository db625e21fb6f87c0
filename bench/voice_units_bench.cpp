// Cost of the voice units: oscillators and filters per sample over one 128-sample
// engine frame (the ns_per_sample counter), envelopes and LFOs per frame tick.
#include <benchmark/benchmark.h>

#include <cstring>

#include "synth/units/envelope.h"
#include "synth/units/fp_env.h"
#include "synth/units/lfo.h"
#include "synth/units/math_primitives.h"
#include "synth/units/oscillator.h"
#include "synth/units/rate_constants.h"
#include "synth/units/voice_filter.h"

namespace {

// The per-sample counters divide by this count: every benchmark here that reports ns_per_sample
// renders one block of this many samples per iteration.
constexpr int frame = 128;

// The counter's value is the frame size. The iteration-invariant rate multiplies it by the
// iteration count and divides by elapsed time, giving samples per second. kInvert turns that into
// seconds per sample.
benchmark::Counter per_sample() {
    return benchmark::Counter(frame, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Oscillator(benchmark::State& state) {
    FpEnvGuard env;
    rate_constants_init(44100);
    // The mode comes from DenseRange(1, 7) below, so one run is made for each oscillator mode from
    // 1 to 7.
    const float mode = static_cast<float>(state.range(0));
    Oscillator osc{};
    osc_init(osc, 0);
    osc.note = 60.0f;
    const float prm[6] = {mode, 0, 64, 70, 40, 100};
    osc_set(osc, prm);
    float aux[2 * frame];
    // The ramp runs from 0 to 0.255 over 256 floats. The same array is passed as both aux
    // arguments.
    for (int i = 0; i < 2 * frame; ++i) aux[i] = 0.001f * i;
    float buf[frame];
    for (auto _ : state) {
        // As the voice does: clear, then an earlier oscillator's sum for FM to read.
        for (int i = 0; i < frame; ++i) buf[i] = 0.25f;
        osc_render(osc, buf, frame, aux, aux);
        benchmark::DoNotOptimize(buf);
        // ClobberMemory makes the stores to buf count as observed, so the render cannot be dropped
        // or merged across iterations.
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_sample"] = per_sample();
}
BENCHMARK(BM_Oscillator)->DenseRange(1, 7)->ArgName("mode");

void BM_VoiceFilter(benchmark::State& state) {
    FpEnvGuard env;
    rate_constants_init(44100);
    VoiceFilter flt{};
    filter_init(flt);
    const float prm[3] = {static_cast<float>(state.range(0)), 70, 90};
    filter_set(flt, prm);
    float src[frame], buf[frame];
    // The fixed seed 5 makes the noise input the same on every run, halved in level. The filter
    // renders this same block every iteration while its own state carries over.
    uint32_t s = 5;
    for (float& x : src) x = rand_bipolar(s = rand_next(s)) * 0.5f;
    for (auto _ : state) {
        filter_render(flt, src, buf, frame);
        benchmark::DoNotOptimize(buf);
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_sample"] = per_sample();
}
BENCHMARK(BM_VoiceFilter)->DenseRange(0, 7)->ArgName("mode");

void BM_EnvelopeTick(benchmark::State& state) {
    FpEnvGuard env;
    rate_constants_init(44100);
    Envelope e{};
    env_init(e);
    const float prm[6] = {20, 40, 60, 50, 40, 127};
    env_set(e, prm);
    // t counts ticks: (t / 300) & 1 is 0 for t from 0 to 299 (gate 1), 1 for 300 to 599 (gate 0),
    // then 0 again from 600.
    int t = 0;
    for (auto _ : state) {
        // A note held for 300 frames and released for 300: every state is visited.
        env_tick(e, (t++ / 300) & 1 ? 0 : 1);
        benchmark::DoNotOptimize(e.out);
    }
}
BENCHMARK(BM_EnvelopeTick);

void BM_LfoTick(benchmark::State& state) {
    FpEnvGuard env;
    rate_constants_init(44100);
    // The seed is fixed only around lfo_init, so this LFO starts from seed 1 on every run. It is
    // switched off again right after.
    lfo_fix_seed(true, 1);
    Lfo lfo{};
    lfo_init(lfo);
    lfo_fix_seed(false, 0);
    // The first parameter is the mode from DenseRange(0, 4); the other six stay fixed for every
    // mode.
    const float prm[7] = {static_cast<float>(state.range(0)), 0, 0, 90, 0, 2, 100};
    lfo_set(lfo, prm);
    for (auto _ : state) {
        lfo_tick(lfo);
        benchmark::DoNotOptimize(lfo.out);
    }
}
BENCHMARK(BM_LfoTick)->DenseRange(0, 4)->ArgName("mode");

}  // namespace
