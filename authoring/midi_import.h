// Turns a Standard MIDI File into a song: notes, program changes, controllers 1 to
// 7, pitch bends and the tempo map. What the song cannot carry is counted and
// reported, one line per kind.
#pragma once

#include <string>
#include <vector>

#include "authoring/midi_file.h"
#include "authoring/song_model.h"

// MIDI note n (MIDI's 69 is 440 Hz) becomes engine key n + 12, which sounds at
// that pitch (the engine plays key 69 at 220 Hz). Returns -1 for the MIDI notes
// 116 to 127, which have no engine key.
constexpr int midi_key_offset = 12;
int midi_note_key(int note);

// The patches and globals an import uses without --with: one patch for each family
// of eight General MIDI programs, and "drums" for MIDI channel 10.
bool default_patch_set(SongModel& song, std::string& error);

// The patch a MIDI program change selects on MIDI channel `channel` (0 to 15):
// with the default patch set (general_midi) the family patch program / 8, and
// "drums" (16) on MIDI channel 10 whatever the program; with other sounds the
// program modulo their patch count (at least 1). The LV2 plugin maps live program
// changes with it too, so that a part sounds the same in the DAW and imported.
int midi_program_patch(int program, int channel, bool general_midi, uint32_t patch_count);
// The program MIDI channel `channel` plays before any program change.
inline int midi_initial_patch(int channel, bool general_midi, uint32_t patch_count) {
    return midi_program_patch(0, channel, general_midi, patch_count);
}

// `sounds` gives the patches and globals (from default_patch_set or a source file).
// Returns false when the file cannot become a song at all.
bool midi_import(const MidiFile& file, const SongModel& sounds, bool general_midi, SongModel& song,
                 std::vector<std::string>& report, std::string& error);
