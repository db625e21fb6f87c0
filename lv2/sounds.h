// The sounds an instrument instance plays: the patches and global effects of a song
// source file (what `tarn import --with` takes from it), or the built-in set, laid
// out as a song image that the engine reads in place. Built off the audio thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/song_player.h"

struct Sounds {
    std::string path;           // the source file; empty for the built-in set
    bool general_midi = false;  // the built-in set: program changes select families
    uint32_t patch_count = 0;
    std::vector<uint8_t> image;
    SongView view{};  // patch bank, global parameters and speech table in `image`
};

// The built-in set: the import's default patches, one per General MIDI family.
std::unique_ptr<Sounds> sounds_builtin(std::string& error);

// Reads and builds a source file. Returns null with the reader's messages, one per
// line ("FILE:LINE:COLUMN: error: ..."), when it does not build; warnings of a
// file that builds come back in `warnings`.
std::unique_ptr<Sounds> sounds_load(const std::string& path, std::string& error, std::string& warnings);
