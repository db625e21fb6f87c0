// Rendering cost of the whole engine with all 64 voices busy: 16 channels with four
// held notes each, every voice running three oscillators and two serial filters.
// The counter "audio_s_per_s" is the realtime factor: seconds of audio per second of CPU.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "synth/engine/synth.h"
#include "synth/units/lfo.h"

namespace {

constexpr int block = 1024;  // stereo samples per render call, about what the output asks for

std::vector<uint8_t> busy_bank(bool channel_effects) {
    std::array<uint8_t, 88> p{};
    p[0] = 64;  // pan
    p[1] = 64;  // transpose
    const uint8_t osc[3][6] = {{1, 0, 64, 64, 40, 90}, {2, 0, 52, 70, 64, 70}, {4, 0, 76, 64, 30, 40}};
    for (int o = 0; o < 3; ++o) {
        for (int i = 0; i < 6; ++i) p[2 + 6 * o + i] = osc[o][i];
    }
    const uint8_t filters[6] = {1, 80, 40, 7, 100, 20};  // state-variable low-pass into ladder high-pass
    for (int i = 0; i < 6; ++i) p[20 + i] = filters[i];
    p[26] = 1;   // serial
    p[27] = 64;  // balance
    const uint8_t env[6] = {10, 64, 90, 64, 50, 120};  // held: sustain time 64
    for (int i = 0; i < 6; ++i) p[32 + i] = p[38 + i] = env[i];
    const uint8_t lfo[7] = {3, 0, 0, 70, 0, 2, 20};
    for (int i = 0; i < 7; ++i) p[44 + i] = p[51 + i] = lfo[i];
    uint8_t* q = p.data() + 59;
    q[0] = 100;  // volume
    q[13] = 64;  // chorus dry
    q[14] = 64;
    q[19] = 64;
    q[28] = 64;
    if (channel_effects) {
        q[5] = 40;  // reverb send
        q[6] = 30;  // delay send
        q[8] = 40;  // bass boost
        const uint8_t dist[4] = {1, 40, 64, 64};
        for (int i = 0; i < 4; ++i) q[9 + i] = dist[i];
        const uint8_t chorus[7] = {90, 70, 20, 24, 40, 30, 96};
        for (int i = 0; i < 7; ++i) q[13 + i] = chorus[i];
        const uint8_t comp[9] = {1, 0, 0, 2, 90, 64, 10, 40, 64};
        for (int i = 0; i < 9; ++i) q[20 + i] = comp[i];
    }
    std::vector<uint8_t> bank = {4, 0, 0, 0};
    bank.insert(bank.end(), p.begin(), p.end());
    bank.push_back(4);  // polyphony
    bank.push_back(2);  // modulation: LFO 1 to filter 1 cutoff, envelope 2 to oscillator 2 volume
    const uint8_t mods[6] = {10, 80, 21, 9, 90, 13};
    bank.insert(bank.end(), mods, mods + 6);
    return bank;
}

void render_busy(benchmark::State& st, bool channel_effects) {
    lfo_fix_seed(true, 1);
    const std::vector<uint8_t> bank = busy_bank(channel_effects);
    auto s = std::make_unique<SynthState>();
    synth_init(*s, bank.data(), 44100);
    std::array<uint8_t, 23> globals = {42, 112, 32, 63, 100, 80, 62, 66, 0, 0, 64, 0,
                                       120, 0, 0, 1, 2, 90, 32, 18, 64, 84, 0};
    if (!channel_effects) {
        globals[3] = 0;   // reverb input
        globals[4] = 64;  // delay amount: dry only
        globals[13] = 0;  // master compressor off
    }
    synth_set_globals(*s, globals.data());
    std::vector<uint8_t> events;
    for (int c = 0; c < 16; ++c) {
        for (int k = 0; k < 4; ++k) {
            events.insert(events.end(), {static_cast<uint8_t>(0x90 + c), static_cast<uint8_t>(36 + 3 * c + 7 * k), 100});
        }
    }
    events.push_back(0xFD);
    synth_process_events(*s, events.data());
    std::vector<float> out(2 * block);
    synth_render(*s, out.data(), block, nullptr, 0);  // past the attacks
    int32_t counts[17];
    synth_get_voice_counts(*s, counts);
    for (auto _ : st) {
        synth_render(*s, out.data(), block, nullptr, 0);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["voices"] = counts[16];
    st.counters["audio_s_per_s"] =
        benchmark::Counter(static_cast<double>(block) / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
    lfo_fix_seed(false, 0);
}

void BM_Engine64Voices(benchmark::State& st) { render_busy(st, false); }
void BM_Engine64VoicesWithEffects(benchmark::State& st) { render_busy(st, true); }

}  // namespace

BENCHMARK(BM_Engine64Voices)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Engine64VoicesWithEffects)->Unit(benchmark::kMicrosecond);
