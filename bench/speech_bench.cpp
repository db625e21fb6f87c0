// Cost of the speech synthesizer per engine frame: the sequencer tick (with its
// coefficient computation) and the 128-sample filter bank render.
#include <benchmark/benchmark.h>

#include <memory>

#include "speech/speech.h"
#include "synth/units/fp_env.h"
#include "synth/units/rate_constants.h"

namespace {

std::unique_ptr<SpeechSynth> make_speaking(const char* text) {
    auto sp = std::make_unique<SpeechSynth>();
    rate_constants_init(44100);
    speech_init(*sp, 44100);
    speech_reset(*sp);
    sp->texts[0] = text;
    sp->text_start = sp->text_pos = text;
    return sp;
}

void BM_SpeechTick(benchmark::State& state) {
    FpEnvGuard env;
    auto sp = make_speaking("hEHlow wER2ld dhax kwIHk brAWn fAAks");
    for (auto _ : state) {
        speech_tick(*sp);
        benchmark::DoNotOptimize(sp->target);
    }
}
BENCHMARK(BM_SpeechTick);

void BM_SpeechFrame(benchmark::State& state) {
    FpEnvGuard env;
    auto sp = make_speaking("hEHlow wER2ld dhax kwIHk brAWn fAAks");
    float saw[2 * 128];
    for (int i = 0; i < 128; ++i) saw[2 * i] = saw[2 * i + 1] = (i % 64) / 32.0f - 1.0f;
    float buf[2 * 128];
    for (auto _ : state) {
        for (int i = 0; i < 2 * 128; ++i) buf[i] = saw[i];  // the render overwrites its input
        speech_tick(*sp);
        speech_render(*sp, buf, 128);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_SpeechFrame);

}  // namespace
