// The player over the embedded song: rendering in output-sized blocks (engine and
// sequencer together), and seeking, which runs every tick without rendering.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "player/song_player.h"
#include "song/song_data.h"

namespace {

void BM_PlayerRenderSong(benchmark::State& state) {
    auto p = std::make_unique<SongPlayer>();
    player_init(*p, 1000);
    player_open(*p, song_image, 44100);
    std::vector<float> buf(2 * 944);
    constexpr int blocks = 10 * 44100 / 944;  // ten seconds of song per iteration
    for (auto _ : state) {
        player_play(*p, 0);
        for (int i = 0; i < blocks; ++i) player_render(*p, buf.data(), 944, 0);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations() * blocks * 944);  // frames
    state.counters["realtime_x"] = benchmark::Counter(double(state.iterations()) * blocks * 944 / 44100.0,
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlayerRenderSong)->Unit(benchmark::kMillisecond);

void BM_PlayerSeekToEnd(benchmark::State& state) {
    auto p = std::make_unique<SongPlayer>();
    player_init(*p, 1000);
    player_open(*p, song_image, 44100);
    for (auto _ : state) {
        player_play(*p, -1);  // rewinds, re-initialises the engine, runs every tick
        benchmark::DoNotOptimize(p->current_time);
    }
}
BENCHMARK(BM_PlayerSeekToEnd)->Unit(benchmark::kMicrosecond);

}  // namespace
