// Which notes of channel 16 the speech sings: a text's "!" waits for a note start,
// and a note counts only if the speech is already waiting there when the note
// starts. A note at tick 0 starts before the speech has read anything; a note that
// follows a release before the speech has come to its next "!" is passed over, and
// so is a note that starts while the speech still waits for a release ("_") because
// the note before ended early. The words then slide onto later notes.
#pragma once

#include <cstdint>
#include <vector>

#include "authoring/song_model.h"

struct SpeechSkip {
    size_t note;  // index among channel 16's note starts (notes with velocity above 0)
    // A note before ended before the speech came to its syllable's "_": the speech
    // is still in that syllable, and this note's release will end it.
    bool early_release;
    double next_wait_ms;  // otherwise: how long after the note's start it reaches its next "!" (-1: never)
};

struct SpeechShortText {
    int text;       // the text's number
    int syllables;  // its "!" waits
    int sung;       // notes that came to them while it was selected
};

struct SpeechCheck {
    std::vector<SpeechSkip> skipped;
    std::vector<SpeechShortText> short_texts;
};

// Plays the song's events through the player without rendering audio, stepping the
// speech sequencer at every engine frame start as the engine does, at 44100 Hz.
// `image` is the song's image. Only notes the speech could have sung (while a text
// with "!" waits is selected) are judged.
SpeechCheck speech_check(const SongModel& song, const std::vector<uint8_t>& image);
