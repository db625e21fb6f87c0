// The sounds of a MIDI import without --with: the song source
// authoring/general_midi.song.toml, built into the program as its text.
#pragma once

#include <cstddef>

extern const char general_midi_sounds_text[];
extern const size_t general_midi_sounds_size;
