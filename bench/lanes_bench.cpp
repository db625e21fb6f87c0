// The engine on each voice path (0 scalar reference, 1 SSE2, 2 AVX2):
// - BM_StressSong: the 64-voice stress song with every channel and global effect,
//   rendered through the player in 1024-frame blocks; audio_s_per_s is the
//   realtime factor (seconds of audio per second of CPU).
// - BM_VoiceUnit: one unit over 64 voices' 128-sample frames; ns_per_voice_sample.
// - BM_Voicemark: 64 voices of a standard patch (two band-limited oscillators, a
//   ladder and a state-variable filter, two envelopes, one LFO), no effects;
//   voicemark is how many such voices render within 10% of one core.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "player/song_player.h"
#include "support/song_builder.h"
#include "support/stress_song.h"
#include "synth/engine/synth_internal.h"
#include "synth/engine/voice_lanes.h"
#include "synth/units/fp_env.h"
#include "synth/units/lfo.h"
#include "synth/units/math_primitives.h"

namespace {

// Stereo frames per render call; set_realtime() converts it to audio seconds.
constexpr int block = 1024;

// Selects the benchmark's path for its run; false (and the benchmark skipped) when
// this build or processor lacks it.
struct PathScope {
    // Captured before the constructor body switches paths; the destructor puts it back, including
    // when the run is skipped.
    LanePath saved = synth_selected_lanes();
    bool ok;
    explicit PathScope(benchmark::State& st) {
        // Only a return of 1 counts as selected; any other value marks the path unavailable.
        ok = synth_select_lanes(static_cast<LanePath>(st.range(0))) == 1;
        if (!ok) st.SkipWithError("path not available on this build or processor");
    }
    ~PathScope() { synth_select_lanes(saved); }
};

void set_realtime(benchmark::State& st) {
    // Each iteration renders 1024/44100 ≈ 0.0232 s of audio, so an iteration taking 2.32 ms reads
    // as 10.
    st.counters["audio_s_per_s"] =
        benchmark::Counter(static_cast<double>(block) / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StressSong(benchmark::State& st) {
    PathScope path(st);
    if (!path.ok) return;
    // Static, so the image is built once per process and shared by the runs of all three paths.
    static const std::vector<uint8_t> image = song_build(stress_song(600));
    // A fixed LFO seed makes every path render the same signal; it is released at the end of the
    // benchmark.
    lfo_fix_seed(true, 1);
    auto player = std::make_unique<SongPlayer>();
    player_init(*player, 1000);
    player_open(*player, image.data(), 44100);
    player_play(*player, 0);
    std::vector<float> out(2 * block);
    // 44 blocks are 44 × 1024 / 44100 ≈ 1.02 s of audio rendered before timing starts.
    for (int i = 0; i < 44; ++i) player_render(*player, out.data(), block, 0);  // past the first attacks
    int32_t counts[17];
    // The counts are read once, before the timing loop, and entry 16 of the 17 is reported as
    // voices.
    synth_get_voice_counts(player->synth, counts);
    for (auto _ : st) {
        player_render(*player, out.data(), block, 0);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["voices"] = counts[16];
    set_realtime(st);
    lfo_fix_seed(false, 0);
}
BENCHMARK(BM_StressSong)->DenseRange(0, 2)->ArgName("path")->Unit(benchmark::kMicrosecond);

// ---- one unit over 64 voices ----

enum Unit { unit_ladder, unit_svf, unit_noise, unit_dc_gain };
constexpr int frame = 128;

void BM_VoiceUnit(benchmark::State& st) {
    PathScope path(st);
    if (!path.ok) return;
    const int unit = static_cast<int>(st.range(1));
    FpEnvGuard fp_env;
    rate_constants_init(44100);
    // These static arrays outlive each run; every run sets them up again with voice_init. Each row
    // has 288 floats, but only the first 128 are filled and rendered.
    static Voice voices[synth_voices];
    static float bufs[synth_voices][288];
    float* rows[synth_voices];
    VoiceFilter* filters[synth_voices];
    Oscillator* oscs[synth_voices];
    Voice* voice_ptrs[synth_voices];
    uint32_t seed = 5;
    for (int v = 0; v < synth_voices; ++v) {
        Voice& voice = voices[v];
        voice_init(voice);
        // Ladder runs alternate filter types 6 and 7, while the others cycle through 1..5. The
        // second value rises with the voice index, so neighbouring voices differ.
        const float fprm[3] = {unit == unit_ladder ? 6.0f + v % 2 : 1.0f + v % 5, 40.0f + v, 90.0f};
        filter_set(voice.filter[0], fprm);
        voice.osc[0].note = 40.0f + v;
        const float oprm[6] = {4, 0, 64, 64, 40, 100};
        osc_set(voice.osc[0], oprm);
        voice.gain = 0.5f;
        // The gain ramps through the frame, from 0.5 to 0.5 + 127e-4 ≈ 0.5127 at the last sample.
        voice.gain_step = 1e-4f;
        for (int i = 0; i < frame; ++i) bufs[v][i] = rand_bipolar(seed = rand_next(seed)) * 0.5f;
        rows[v] = bufs[v];
        filters[v] = &voice.filter[0];
        oscs[v] = &voice.osc[0];
        voice_ptrs[v] = &voice;
    }
    // A null table selects the per-voice scalar loop for path 0. Path 1 uses the SSE2 table. AVX2
    // is taken only when the build defines TARN_HAVE_AVX2, and PathScope has already skipped
    // unavailable paths.
    const VoiceLaneRoutines* r = st.range(0) == lanes_sse2 ? &voice_lanes_sse2 : nullptr;
#if defined(TARN_HAVE_AVX2)
    if (st.range(0) == lanes_avx2) r = &voice_lanes_avx2;
#endif
    for (auto _ : st) {
        if (r == nullptr) {
            for (int v = 0; v < synth_voices; ++v) {
                switch (unit) {
                    case unit_ladder:
                    case unit_svf: filter_render(voices[v].filter[0], rows[v], rows[v], frame); break;
                    case unit_noise: osc_render(voices[v].osc[0], rows[v], frame, nullptr, nullptr); break;
                    // This mirrors the dc_gain routine: DC filter, then the per-sample gain ramp,
                    // then the final gain stored back for the next frame.
                    default: {
                        dc_render_mono(voices[v].dc, rows[v], rows[v], frame);
                        float gain = voices[v].gain;
                        for (int i = 0; i < frame; ++i) {
                            rows[v][i] = rows[v][i] * gain;
                            gain = gain + voices[v].gain_step;
                        }
                        voices[v].gain = gain;
                    }
                }
            }
        } else {
            switch (unit) {
                case unit_ladder:
                // One call covers all 64 voices' rows at once, in place.
                case unit_svf: r->filters(filters, nullptr, rows, rows, synth_voices, frame); break;
                case unit_noise: r->noise(oscs, rows, synth_voices, frame); break;
                default: r->dc_gain(voice_ptrs, rows, synth_voices, frame); break;
            }
        }
        // Keep the signals from settling into silence or overflow.
        for (int v = 0; v < synth_voices; ++v) {
            voices[v].gain = 0.5f;
            if (unit == unit_noise) {
                // Only the noise rows are cleared; filter and dc rows carry each frame's output in
                // as the next frame's input.
                for (int i = 0; i < frame; ++i) rows[v][i] = 0.0f;
            }
        }
        benchmark::ClobberMemory();
    }
    // An iteration covers 64 × 128 = 8192 voice samples, so the inverted rate is time per voice
    // sample: 81.92 µs per iteration gives 10 ns.
    st.counters["ns_per_voice_sample"] = benchmark::Counter(
        synth_voices * frame, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Three paths times four units give twelve runs.
BENCHMARK(BM_VoiceUnit)
    ->ArgsProduct({{0, 1, 2}, {unit_ladder, unit_svf, unit_noise, unit_dc_gain}})
    ->ArgNames({"path", "unit"});

// ---- voicemark ----

std::vector<uint8_t> standard_bank() {
    PatchModel p = patch_basic();
    // Four voices per channel across 16 channels fill the 64 voices.
    p.polyphony = 4;
    const uint8_t osc1[6] = {1, 0, 64, 64, 40, 100};  // band-limited tri/saw
    const uint8_t osc2[6] = {2, 0, 64, 70, 64, 80};   // band-limited pulse, detuned
    for (int i = 0; i < 6; ++i) {
        p.params[patch_osc1 + i] = osc1[i];
        p.params[patch_osc2 + i] = osc2[i];
    }
    const uint8_t filters[6] = {6, 90, 60, 1, 100, 30};  // ladder low-pass into state-variable low-pass
    for (int i = 0; i < 6; ++i) p.params[patch_filter1 + i] = filters[i];
    p.params[patch_filter_routing] = 1;
    const uint8_t env2[6] = {10, 60, 50, 64, 50, 100};
    for (int i = 0; i < 6; ++i) p.params[patch_env2 + i] = env2[i];
    const uint8_t lfo1[7] = {3, 0, 0, 70, 0, 2, 30};
    for (int i = 0; i < 7; ++i) p.params[patch_lfo1 + i] = lfo1[i];
    // The two modulation entries target the second parameter of each filter, patch_filter1 + 1 and
    // patch_filter2 + 1.
    p.mods = {{10, 80, patch_filter1 + 1}, {9, 90, patch_filter2 + 1}};
    channel_params(p)[chan_volume] = 60;
    return patch_bank_build({p});
}

void BM_Voicemark(benchmark::State& st) {
    PathScope path(st);
    if (!path.ok) return;
    static const std::vector<uint8_t> bank = standard_bank();
    static const std::vector<uint8_t> globals = global_params_neutral();
    lfo_fix_seed(true, 1);
    auto s = std::make_unique<SynthState>();
    synth_init(*s, bank.data(), 44100);
    synth_set_globals(*s, globals.data());
    std::vector<uint8_t> events;
    for (int c = 0; c < 16; ++c) {
        // Each channel selects program 0 and then starts four notes, 36 + 3c + 7k: 36, 43, 50 and
        // 57 on the first channel, 81, 88, 95 and 102 on the last.
        events.insert(events.end(), {static_cast<uint8_t>(0xC0 + c), 0});
        for (int k = 0; k < 4; ++k) {
            events.insert(events.end(), {static_cast<uint8_t>(0x90 + c), static_cast<uint8_t>(36 + 3 * c + 7 * k), 100});
        }
    }
    // 0xFD closes the event list.
    events.push_back(0xFD);
    synth_process_events(*s, events.data());
    std::vector<float> out(2 * block);
    // One untimed block first, past the attacks.
    synth_render(*s, out.data(), block, nullptr, 0);
    int32_t counts[17];
    synth_get_voice_counts(*s, counts);
    for (auto _ : st) {
        synth_render(*s, out.data(), block, nullptr, 0);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["voices"] = counts[16];
    // Voices within 10% of a core: 0.1 * voices * audio seconds per CPU second.
    st.counters["voicemark"] = benchmark::Counter(0.1 * counts[16] * block / 44100.0,
                                                  benchmark::Counter::kIsIterationInvariantRate);
    set_realtime(st);
    lfo_fix_seed(false, 0);
}
BENCHMARK(BM_Voicemark)->DenseRange(0, 2)->ArgName("path")->Unit(benchmark::kMicrosecond);

}  // namespace
