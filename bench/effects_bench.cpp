// Cost of each effect per sample over 128-sample engine frames, per mode where the
// modes run different loops. The counter "time_per_sample" is the CPU time for one
// sample (one stereo frame for the stereo units).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "synth/effects/bass_boost.h"
#include "synth/effects/compressor.h"
#include "synth/effects/dc_filter.h"
#include "synth/effects/distortion.h"
#include "synth/effects/mod_delay.h"
#include "synth/effects/reverb.h"
#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

// One engine frame of samples per render call; per_sample() divides the time by this count.
constexpr int frame = 128;

std::vector<float> test_signal(int count) {
    std::vector<float> v(count);
    uint32_t seed = 12345;
    // The seed is fixed at 12345, so every benchmark and every run processes the same samples,
    // scaled to 0.7 of rand_bipolar's range.
    for (float& x : v) x = rand_bipolar(seed = rand_next(seed)) * 0.7f;
    return v;
}

void per_sample(benchmark::State& st) {
    // The count of 128 as an iteration-invariant rate gives samples per second, and kInvert turns
    // that into seconds per sample. An iteration of 1.28 µs shows as 10 ns.
    st.counters["time_per_sample"] = benchmark::Counter(
        frame, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The render runs in place on a buffer refreshed from the source every frame, as
// the engine's buffers are; the copy is part of the measured time for every unit.
template <typename Render>
void run_frames(benchmark::State& st, const std::vector<float>& src, std::vector<float>& buf, Render render) {
    for (auto _ : st) {
        // Fresh input each iteration keeps an in-place effect from feeding on its own output frame
        // after frame.
        std::memcpy(buf.data(), src.data(), src.size() * sizeof(float));
        render(buf.data());
        // Both calls keep the compiler from dropping a render whose result is never read.
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    // The counter is set after the loop, once the iteration count it scales by is known.
    per_sample(st);
}

void BM_DistortionMono(benchmark::State& st) {
    FpEnvGuard env;
    // Called before the unit's init and set, the same order in every benchmark here.
    rate_constants_init(44100);
    Distortion d{};
    distortion_init(d);
    // Only the mode comes from the argument; the other three values stay fixed, so modes are
    // compared under the same settings.
    const float p[4] = {static_cast<float>(st.range(0)), 48, 100, 70};
    distortion_set(d, p);
    const std::vector<float> src = test_signal(frame);
    std::vector<float> buf(frame);
    run_frames(st, src, buf, [&](float* b) { distortion_render_mono(d, b, b, frame); });
}

void BM_DistortionStereo(benchmark::State& st) {
    FpEnvGuard env;
    rate_constants_init(44100);
    Distortion d{};
    distortion_init(d);
    const float p[4] = {static_cast<float>(st.range(0)), 48, 100, 70};
    distortion_set(d, p);
    // Stereo buffers hold 2 * frame floats while the render and the counter use frame, so one
    // left/right pair counts as one sample.
    const std::vector<float> src = test_signal(2 * frame);
    std::vector<float> buf(2 * frame);
    run_frames(st, src, buf, [&](float* b) { distortion_render_stereo(d, b, b, frame); });
}

void BM_DcFilterMono(benchmark::State& st) {
    FpEnvGuard env;
    rate_constants_init(44100);
    DcFilter f;
    dc_clear(f);
    const std::vector<float> src = test_signal(frame);
    std::vector<float> buf(frame);
    run_frames(st, src, buf, [&](float* b) { dc_render_mono(f, b, b, frame); });
}

void BM_DcFilterStereo(benchmark::State& st) {
    FpEnvGuard env;
    rate_constants_init(44100);
    DcFilter f;
    dc_clear(f);
    const std::vector<float> src = test_signal(2 * frame);
    std::vector<float> buf(2 * frame);
    run_frames(st, src, buf, [&](float* b) { dc_render_stereo(f, b, b, frame); });
}

void BM_BassBoost(benchmark::State& st) {
    FpEnvGuard env;
    rate_constants_init(44100);
    BassBoost bb{};
    const float p = 90.0f;
    // This unit takes a pointer to a single parameter value.
    bass_boost_set(bb, &p);
    const std::vector<float> src = test_signal(2 * frame);
    std::vector<float> buf(2 * frame);
    run_frames(st, src, buf, [&](float* b) { bass_boost_render(bb, b, frame); });
}

// range(0): 0 linked peak, 1 linked RMS, 2 stereo peak, 3 stereo RMS.
void BM_Compressor(benchmark::State& st) {
    FpEnvGuard env;
    rate_constants_init(44100);
    auto c = std::make_unique<Compressor>();
    std::memset(c.get(), 0, sizeof(Compressor));
    comp_init(*c);
    const int det = static_cast<int>(st.range(0));
    // The argument splits into two fields: p[0] = 1 + (det & 1) and p[1] = det >> 1. Argument 3
    // gives p[0] = 2 and p[1] = 1, the stereo RMS case.
    const float p[9] = {static_cast<float>(1 + (det & 1)), static_cast<float>(det >> 1), 0, 2, 80, 90, 20, 50, 64};
    comp_set(*c, p);
    const std::vector<float> src = test_signal(2 * frame);
    // The second buffer of the same size is passed alongside the audio and is never refreshed by
    // run_frames.
    std::vector<float> buf(2 * frame), level(2 * frame);
    run_frames(st, src, buf, [&](float* b) { comp_render(*c, b, level.data(), frame); });
}

void BM_ModDelayChannel(benchmark::State& st) {
    FpEnvGuard env;
    rate_constants_init(44100);
    std::vector<float> left(2048), right(2048);
    ModDelay md{};
    md.left_line = left.data();
    md.right_line = right.data();
    // The mask is the line length minus one. The lines are powers of two, so masking wraps
    // indices; both pointers and the mask are set before moddelay_init.
    md.line_mask = 2047;
    moddelay_init(md);
    const float p[7] = {90, 70, 20, 24, 40, 30, 96};
    moddelay_set(md, p);
    const std::vector<float> src = test_signal(2 * frame);
    std::vector<float> buf(2 * frame);
    run_frames(st, src, buf, [&](float* b) { moddelay_render_channel(md, b, frame); });
}

void BM_ModDelayGlobal(benchmark::State& st) {
    FpEnvGuard env;
    rate_constants_init(44100);
    std::vector<float> left(32768), right(32768);
    ModDelay md{};
    md.left_line = left.data();
    md.right_line = right.data();
    md.line_mask = 32767;
    moddelay_init(md);
    const float p[7] = {100, 80, 62, 66, 0, 0, 64};
    moddelay_set(md, p);
    const std::vector<float> bus = test_signal(frame);
    // The source is all zeros, so each frame's output buffer starts silent. The input comes from
    // the separate bus signal.
    const std::vector<float> src(2 * frame, 0.0f);
    std::vector<float> buf(2 * frame);
    run_frames(st, src, buf, [&](float* b) { moddelay_render_global(md, bus.data(), b, frame); });
}

void BM_Reverb(benchmark::State& st) {
    FpEnvGuard env;
    rate_constants_init(44100);
    auto r = std::make_unique<Reverb>();
    reverb_init(*r);
    const float p[4] = {42, 112, 32, 63};
    reverb_set(*r, p);
    const std::vector<float> bus = test_signal(frame);
    const std::vector<float> src(2 * frame, 0.0f);
    std::vector<float> buf(2 * frame);
    run_frames(st, src, buf, [&](float* b) { reverb_render(*r, bus.data(), b, frame); });
}

}  // namespace

// Distortion modes: off, overdrive, clip, bit crusher, decimator, state-variable
// low-pass (5) and ladder low-pass (10).
BENCHMARK(BM_DistortionMono)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Arg(10);
BENCHMARK(BM_DistortionStereo)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Arg(10);
BENCHMARK(BM_DcFilterMono);
BENCHMARK(BM_DcFilterStereo);
BENCHMARK(BM_BassBoost);
// The four arguments are the detector cases decoded in BM_Compressor.
BENCHMARK(BM_Compressor)->Arg(0)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_ModDelayChannel);
BENCHMARK(BM_ModDelayGlobal);
BENCHMARK(BM_Reverb);
