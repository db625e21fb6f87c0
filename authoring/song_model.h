// The song as the authoring tools see it: every field of a song image, with event
// times made absolute and values decoded, so that source files, MIDI imports and
// images can be converted into each other without loss.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/patch_layout.h"
#include "format/song_image.h"

constexpr int model_channels = song_channels;
constexpr int model_speech_channel = 15;  // channel 16, whose notes the speech sings
constexpr int model_controllers = song_controllers;

struct SongNote {
    uint64_t time;
    uint8_t note;
    uint8_t velocity;  // 0 releases the note
};
struct SongProgram {
    uint64_t time;
    uint8_t program;
};
struct SongBend {
    uint64_t time;
    uint8_t lsb;
    uint8_t msb;
};
struct SongControl {
    uint64_t time;
    uint8_t value;
};

struct SongTempo {
    uint64_t time;
    uint32_t usec;  // microseconds per quarter note
    uint8_t numerator = 4;
    uint8_t denominator = 4;
    uint8_t third = 8;
};

struct ChannelModel {
    std::vector<SongNote> notes;
    std::vector<SongProgram> programs;
    std::vector<SongBend> bends;
    std::array<std::vector<SongControl>, model_controllers> controllers;  // [0] is controller 1
};

struct PatchMod {
    uint8_t source;
    uint8_t amount;  // factor (amount - 64) / 64
    uint8_t destination;
};

struct PatchModel {
    std::string name;
    std::array<uint8_t, patch_param_count> params{};
    uint8_t polyphony = 8;
    std::vector<PatchMod> mods;
};

struct SongModel {
    uint32_t division = 128;
    uint32_t length = 0;
    std::vector<SongTempo> tempos;
    std::array<ChannelModel, model_channels> channels;
    std::vector<uint8_t> globals;  // all G bytes as stored
    // The patch bank: the offset table and the patches back to back, then bank_extra;
    // or, for a bank laid out in any other way, its bytes as they are.
    std::vector<PatchModel> patches;
    std::vector<uint8_t> bank_extra;
    std::optional<std::vector<uint8_t>> raw_bank;
    // The speech block: the count, the offset table and the texts back to back; or
    // its bytes as they are; or no block, with the size field stored instead.
    bool has_speech_block = false;
    std::vector<std::string> speech_texts;  // without their terminating zero
    std::optional<std::vector<uint8_t>> raw_speech_block;
    uint32_t speech_size_field = 0;  // without a block: 0 or 8192 and more
    std::vector<uint8_t> trailing;   // bytes after the last section
};

// Number of programs the bank offers (its offset table's length).
uint32_t model_patch_count(const SongModel& song);
