// The sounds of a MIDI import without --with: the song source
// authoring/general_midi.song.toml, built into the program as its text.
#pragma once

extern const char general_midi_sounds[];
