// The phoneme table of the speech sequencer: each phoneme names one to four rows of
// the frame table, played in order.
#pragma once

#include <cstdint>

struct Phoneme {
    char name[4];      // up to three characters, matched without regard to case
    int8_t frames[4];  // frame-table rows; -1 past the end of the list
};

constexpr int phoneme_count = 52;
// The last entry, " ", is never matched by name: it is the pause played for any
// character that names no phoneme and when a text starts again.
constexpr int pause_phoneme = 51;

extern const Phoneme phoneme_table[phoneme_count];

// The text used when a selected slot holds none: it plays the pause endlessly.
extern const char speech_empty_text[];
