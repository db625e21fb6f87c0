// The song source format (docs/song-format.md): reading a source file into a
// SongModel, and writing any SongModel back as source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "authoring/song_model.h"

struct Diagnostics {
    std::vector<std::string> errors;    // "FILE:LINE:COLUMN: error: ..."
    std::vector<std::string> warnings;  // "FILE:LINE:COLUMN: warning: ..."
};

// Reads source text; `path` names it in messages. Returns false when there are
// errors; the model is then incomplete.
bool source_read(std::string_view text, const std::string& path, SongModel& song, Diagnostics& diag);

// Writes the model as source: every list as absolute events in ticks and every
// parameter explicitly, so that reading it back gives the same model.
std::string source_write(const SongModel& song);

// Note names name the pitch that sounds: A4 is 440 Hz, which the engine plays as
// key 81 (it plays key 69 at 220 Hz). So C4 is key 72, and the names run from C-2
// (key 0) to G8 (key 127). Notes given as numbers are engine keys.
constexpr int key_of_c0 = 24;
static_assert(key_of_c0 % 12 == 0, "C0 starts an octave of keys");
std::string note_name(int key);
