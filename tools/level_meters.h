// The engine's mean-square meters carried from the audio thread to a status line.
// The audio thread raises each value to the loudest it has seen since the main
// thread last read them; the main thread reads them and advances epoch, and the
// audio thread then starts over. Only the atomics are shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "player/song_player.h"

struct LevelMeters {
    std::atomic<float> channel[song_channels];  // the larger side's mean square
    std::atomic<float> master{0};
    std::atomic<uint32_t> epoch{0};
    uint32_t epoch_seen = 0;  // the audio thread's own
};

// The audio thread, after each render.
void meters_take(LevelMeters& m, const SynthState& synth);

// The main thread: the values in dB (-inf for silence), and a new period begins.
void meters_read(LevelMeters& m, float* channel_db, float& master_db);

// The levels as a status line shows them: "  dB  4:-31  master -46", whole dB,
// channels that are not sounding left out, -99 for anything quieter.
std::string meters_text(const float* channel_db, float master_db);
