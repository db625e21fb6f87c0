// Song images for test fixtures, built from the authoring model and encoded by the
// authoring codec, so that a fixture is laid out exactly as `tarn build` lays out
// a song.
//
// Usage:
//     SongModel song;                                 // division 128, no tempo records
//     song.tempos = {{0, 400000}};                    // 150 quarter notes per minute
//     ChannelModel& ch = song.channels[2];
//     ch.programs = {{0, 1}};                         // program 1 at tick 0
//     ch.controllers[6] = {{0, 100}};                 // controller 7 (volume) = 100
//     ch.notes = {{0, 60, 100}, {128, 60, 0}};        // key 60 from tick 0 to 128
//     song.patches = {patch_basic(), patch_basic()};  // programs 0 and 1
//     std::vector<uint8_t> image = song_build(song);
//
// All times are absolute ticks and all values plain bytes. song_build sorts each
// list by time (stably, so events given at one time keep their order), gives the
// song its speech block when it has texts, and throws std::invalid_argument with
// the codec's reason for a model the format cannot hold (a channel with events
// but no notes, a time step above 16777215 ticks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "authoring/song_model.h"
#include "format/patch_layout.h"
#include "format/song_image.h"

std::vector<uint8_t> song_build(const SongModel& song);

// The bank alone, as song_build lays it out: the offset table, then the patches.
std::vector<uint8_t> patch_bank_build(const std::vector<PatchModel>& patches);

// A patch that sounds: a triangle oscillator at full volume through a gentle
// low-pass, a quick attack and medium release on the amplitude envelope, centred,
// channel volume 100, no effects. Polyphony 8.
PatchModel patch_basic();
// A patch's channel parameters: [i] is channel parameter i (patch byte 59 + i).
inline uint8_t* channel_params(PatchModel& p) { return p.params.data() + patch_channel_params; }
// 23 global parameter bytes that leave the master bus clean: no reverb input,
// dry delay, low cut 0, high cut 127 (bypass), compressor off at unity gain.
std::vector<uint8_t> global_params_neutral();

// Byte positions inside a built image, for tests that corrupt one field.
struct SongLayout {
    size_t channel_section[song_channels];  // offset of each channel's note count
    size_t global_param_size;               // offset of G
    size_t patch_bank_size;                 // offset of K
    size_t speech_block_size;               // offset of S
    size_t end;                             // image length
};
SongLayout song_layout(const std::vector<uint8_t>& image);

// Replaces the bytes after a size field (the global parameters, the patch bank or
// the speech block: the field's offset from song_layout) and the field itself, for
// fixtures that hold what the codec refuses to write (an oversized block).
void image_replace_block(std::vector<uint8_t>& image, size_t size_field, const std::vector<uint8_t>& bytes);
