/*
 * Walks an image's length-prefixed parts in stored order and records in an ImageLayout where each
 * count, list and size field lies. It returns false as soon as a field, or the bytes it announces,
 * would run past length.
 */
#include "format/song_image.h"

bool image_layout(const uint8_t* image, size_t length, ImageLayout& l) {
    // Reset first, so the lists of an absent channel read as count 0 and a failed walk leaves zero
    // in every field it did not reach.
    l = ImageLayout{};
    // Sizes are summed in 64 bits: a count of up to 2^32 events cannot wrap them.
    const auto has = [length](uint64_t at, uint64_t n) { return at <= length && n <= length - at; };
    if (!has(0, song_header_size)) return false;
    l.global_count = read_u32(image + 8);
    // For example, 3 global records of 10 bytes after the 12-byte header put the first channel
    // section at offset 42.
    uint64_t at = song_header_size + uint64_t(global_record_size) * l.global_count;
    if (at > length) return false;
    for (int ch = 0; ch < song_channels; ++ch) {
        l.channel_section[ch] = at;
        for (int list = 0; list < song_lists; ++list) {
            if (!has(at, 4)) return false;
            const uint32_t count = read_u32(image + at);
            at += 4;
            l.list_count[ch][list] = count;
            l.list_start[ch][list] = at;
            at += uint64_t(song_list_event_size(list)) * count;
            if (at > length) return false;
            // The nine later lists of an absent channel are skipped and keep their zero counts.
            if (list == song_list_notes && count == 0) break;  // an absent channel is its note count alone
        }
    }
    uint64_t* const size_fields[3] = {&l.global_param_size, &l.patch_bank_size, &l.speech_block_size};
    for (int block = 0; block < 3; ++block) {
        *size_fields[block] = at;
        if (!has(at, 4)) return false;
        const uint32_t size = read_u32(image + at);
        at += 4;
        // A speech size of 0 or above 8191 ends the image right after this size field, with no
        // block bytes added.
        if (block == 2 && (size == 0 || size > max_speech_block_size)) break;  // no speech block
        at += size;
        if (at > length) return false;
    }
    l.end = at;
    return true;
}
