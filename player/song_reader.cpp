// The song image reader: builds the SongView of a trusted image in place. Images
// of known length (files) go through song_check first (format/song_check.h).
#include <cstring>

#include "player/song_player.h"

namespace {

// The speech table when the song has no speech block.
const char single_blank[] = " ";

}  // namespace

int32_t player_read_song(SongPlayer& p, const uint8_t* image) { return song_view_read(p.view, image); }

int32_t song_view_read(SongView& v, const uint8_t* image) {
    v.time_division = read_u32(image);
    v.division_x10000 = v.time_division * 10000u;
    v.song_length = read_u32(image + 4);
    v.global_count = read_u32(image + 8);
    v.global_records = image + song_header_size;
    // A zero divisor would make every tick length a division by zero.
    if (v.division_x10000 == 0) return 0;
    const uint8_t* at = image + song_header_size + global_record_size * v.global_count;

    for (ChannelView& ch : v.channels) {
        ch.note_count = read_u32(at);
        at += 4;
        if (ch.note_count == 0) continue;
        ch.notes = at;
        at += song_list_event_size(song_list_notes) * ch.note_count;
        ch.program_count = read_u32(at);
        ch.programs = at + 4;
        at += 4 + song_list_event_size(song_list_programs) * ch.program_count;
        ch.bend_count = read_u32(at);
        ch.bends = at + 4;
        at += 4 + song_list_event_size(song_list_bends) * ch.bend_count;
        for (int k = 0; k < song_controllers; ++k) {
            ch.controller_count[k] = read_u32(at);
            ch.controllers[k] = at + 4;
            at += 4 + song_list_event_size(song_list_controller1 + k) * ch.controller_count[k];
        }
    }

    const uint32_t g = read_u32(at);
    if (g > max_global_param_size) return 0;
    v.global_params = at + 4;
    at += 4 + g;

    const uint32_t k = read_u32(at);
    if (k > max_patch_bank_size) return 0;
    v.patch_bank = at + 4;
    at += 4 + k;

    // Entries a block does not set are cleared, so no pointer into an earlier
    // image survives a new read.
    for (const char*& t : v.speech_texts) t = nullptr;
    const uint32_t s = read_u32(at);
    if (s == 0 || s > max_speech_block_size) {
        v.speech_block = nullptr;
        for (const char*& t : v.speech_texts) t = single_blank;
        return 1;
    }
    v.speech_block = at + 4;
    uint32_t texts = read_u32(v.speech_block);
    // The table holds 256 texts; further ones could never be spoken.
    if (texts > uint32_t(speech_text_slots)) texts = speech_text_slots;
    for (uint32_t i = 0; i < texts; ++i)
        v.speech_texts[i] = reinterpret_cast<const char*>(v.speech_block + read_u32(v.speech_block + 4 + 4 * i));
    return 1;
}
