// Song images handed to the tool: the embedded one or a file, checked before the
// player reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/song_player.h"

struct SongFile {
    std::string name;                // what messages call it
    std::vector<uint8_t> bytes;      // the image, when read from a file
    const uint8_t* data = nullptr;   // the image
    size_t size = 0;                 // its length: up to the end of its last section
    uint64_t input_size = 0;         // bytes of input, trailing bytes included
};

// Loads a song: "" for the embedded one, else a file.
// False with a one-line reason (which begins with the song's name).
bool song_load(const std::string& path, SongFile& song, std::string& error);

// A player with the song open at 44100 Hz and its time unit the millisecond.
// Null only if the player refuses a song that song_load accepted.
std::unique_ptr<SongPlayer> song_open_player(const SongFile& song);

constexpr int32_t tool_rate = 44100;

uint32_t read_u32(const uint8_t* at);
