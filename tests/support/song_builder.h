// Builds song images from readable descriptions, for test fixtures and the song
// generator.
//
// Usage:
//     SongDesc song;                                  // division 128, no tempo records
//     song.tempos = {{0, 400000}};                    // 150 quarter notes per minute
//     ChannelEvents& ch = song.channels[2];
//     ch.programs = {{0, 1}};                         // program 1 at tick 0
//     ch.controllers[6] = {{0, 100}};                 // controller 7 (volume) = 100
//     ch.notes = {{0, 60, 100}, {128, 60, 0}};        // key 60 from tick 0 to 128
//     song.patches = {patch_basic(), patch_basic()};  // programs 0 and 1
//     std::vector<uint8_t> image = song_build(song);
//
// All times are ABSOLUTE ticks and all values plain bytes: the builder sorts each
// list by time (stably, so events given at one time keep their order), codes the
// time and value deltas and lays out the byte planes, the patch bank with its
// offset table and the speech block. It throws std::invalid_argument for a
// description the format cannot hold (a channel with events but no notes, a time
// step above 16777215 ticks).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct NoteEvent {
    uint32_t time;
    uint8_t note;
    uint8_t velocity;  // 0 releases the note
};

struct ProgramEvent {
    uint32_t time;
    uint8_t program;
};

struct BendEvent {
    uint32_t time;
    uint8_t lsb;
    uint8_t msb;
};

struct ControllerEvent {
    uint32_t time;
    uint8_t value;
};

struct TempoRecord {
    uint32_t time;
    uint32_t tempo;  // microseconds per quarter note
    uint8_t numerator = 4;
    uint8_t denominator = 4;
    uint8_t third = 8;
};

struct ChannelEvents {
    std::vector<NoteEvent> notes;
    std::vector<ProgramEvent> programs;
    std::vector<BendEvent> bends;
    std::array<std::vector<ControllerEvent>, 7> controllers;  // [0] is controller 1
};

struct ModEntry {
    uint8_t source;
    uint8_t amount;  // 64 = no effect
    uint8_t destination;
};

struct PatchDesc {
    std::array<uint8_t, 59> voice{};    // voice parameters 0 to 58
    std::array<uint8_t, 29> channel{};  // channel parameters 0 to 28 (patch bytes 59 to 87)
    uint8_t polyphony = 1;
    std::vector<ModEntry> mods;
};

struct SongDesc {
    uint32_t time_division = 128;
    uint32_t song_length = 0;
    std::vector<TempoRecord> tempos;
    std::array<ChannelEvents, 16> channels;
    std::vector<uint8_t> global_params;  // G bytes as stored; see global_params_neutral()
    std::vector<PatchDesc> patches;      // program p is patches[p]
    std::vector<std::string> speech_texts;  // empty: no speech block (S = 0)
    // Replace the generated patch bank or speech block (the bytes after their size
    // field) with these bytes, for fixtures the descriptions cannot express.
    std::optional<std::vector<uint8_t>> raw_patch_bank;
    std::optional<std::vector<uint8_t>> raw_speech_block;
};

std::vector<uint8_t> song_build(const SongDesc& song);

// The bank alone: offset table followed by the patches.
std::vector<uint8_t> patch_bank_build(const std::vector<PatchDesc>& patches);
// One patch record: 59 voice bytes, 29 channel bytes, polyphony, N, 3N entries.
std::vector<uint8_t> patch_build(const PatchDesc& patch);
// The speech block: T, T offsets, the zero-terminated texts.
std::vector<uint8_t> speech_block_build(const std::vector<std::string>& texts);

// A patch that sounds: a triangle oscillator at full volume through a gentle
// low-pass, a quick attack and medium release on the amplitude envelope, centred,
// channel volume 100, no effects. Polyphony 8.
PatchDesc patch_basic();
// 23 global parameter bytes that leave the master bus clean: no reverb input,
// dry delay, low cut 0, high cut 127 (bypass), compressor off at unity gain.
std::vector<uint8_t> global_params_neutral();

// Byte positions inside a built image, for tests that corrupt one field.
struct SongLayout {
    size_t channel_section[16];  // offset of each channel's note count
    size_t global_param_size;    // offset of G
    size_t patch_bank_size;      // offset of K
    size_t speech_block_size;    // offset of S
    size_t end;                  // image length
};
SongLayout song_layout(const std::vector<uint8_t>& image);

// Voice and channel parameter numbers used by patch_basic() and fixtures.
namespace patch_byte {
constexpr int pan = 0, transpose = 1;
constexpr int osc1 = 2, osc2 = 8, osc3 = 14;  // mode, ring, transpose, detune, color, volume
constexpr int filter1 = 20, filter2 = 23;     // mode, cutoff, resonance
constexpr int routing = 26, balance = 27;
constexpr int distortion = 28;                // mode, drive, param a, param b
constexpr int env1 = 32, env2 = 38;           // attack, decay, sustain, sustain time, release, amplify
constexpr int lfo1 = 44, lfo2 = 51;           // mode, keysync, env mode, rate, phase, polarity, amplify
constexpr int keysync = 58;
}  // namespace patch_byte

namespace channel_byte {
constexpr int volume = 0, aux_a_receive = 1, aux_b_receive = 2, aux_a_send = 3, aux_b_send = 4;
constexpr int reverb_send = 5, delay_send = 6, fx_order = 7, bass_boost = 8;
constexpr int distortion = 9;   // mode, drive, param a, param b
constexpr int mod_delay = 13;   // amount, feedback, left, right, rate, depth, phase
constexpr int compressor = 20;  // mode, stereo, auto gain, lookahead, threshold, ratio, attack, release, gain
}  // namespace channel_byte
