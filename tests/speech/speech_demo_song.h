// The speech demonstration song: channel 16 sings "hello world" and counts from one
// to ten, one syllable per note. Its image is kept as tests/fixtures/speech_demo.song
// (rewritten from this description with TARN_UPDATE_GOLDEN=1).
#pragma once

#include <cstdint>
#include <vector>

#include "support/song_builder.h"

struct DemoSyllable {
    const char* text;      // the syllable's part of the phoneme text
    uint8_t key;           // the note it is sung on
    uint32_t start;        // note start, ticks
    uint32_t end;          // note release, ticks
    int vowel_frame;       // frame-table row the held vowel settles on
};

constexpr uint32_t demo_division = 128;     // ticks per quarter note
constexpr uint32_t demo_tempo = 666667;     // 90 quarter notes per minute

const std::vector<DemoSyllable>& speech_demo_syllables();
SongModel speech_demo_song();
// Seconds from the start of the song to a tick.
double demo_seconds(uint32_t tick);
