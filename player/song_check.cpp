// Bounded check of a song image of known length (a file given to the tool): every
// count, size and offset is compared with the length before anything is read. Kept
// apart from the reader so that the player, which plays its own trusted image,
// does not carry it.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "player/song_player.h"

// MinGW's "printf" format checks follow the Microsoft runtime, which lacks %zu and
// %llu; its C++ library formats through the GNU-compatible one.
#if defined(__MINGW32__)
#define SONG_CHECK_FORMAT gnu_printf
#else
#define SONG_CHECK_FORMAT printf
#endif

namespace {

uint32_t read_u32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

struct Checker {
    const uint8_t* image;
    size_t length;
    char* reason;
    size_t reason_size;

    // printf-style, so the compiler checks each reason's arguments against it.
    __attribute__((format(SONG_CHECK_FORMAT, 2, 3))) bool fail(const char* format, ...) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(reason, reason_size, format, args);
        va_end(args);
        return false;
    }
    // Bytes [at, at + n) lie inside the image; n may be any 64-bit size.
    bool has(uint64_t at, uint64_t n) const { return at <= length && n <= length - at; }
};

// Largest program number selected by a program list (its values are delta-coded).
uint32_t max_program(const uint8_t* list, uint32_t count) {
    uint8_t value = 0;
    uint32_t highest = 0;
    for (uint32_t i = 0; i < count; ++i) {
        value = uint8_t(value + list[3 * size_t(count) + i]);
        if (value > highest) highest = value;
    }
    return highest;
}

const char* const list_names[] = {"notes",        "program changes", "pitch bends",  "controller 1",
                                  "controller 2", "controller 3",    "controller 4", "controller 5",
                                  "controller 6", "controller 7"};

bool check_song(Checker& c) {
    const uint8_t* img = c.image;
    if (!c.has(0, 12)) return c.fail("header: the image has %zu bytes, the header needs 12", c.length);
    const uint32_t division = read_u32(img);
    if (uint32_t(division * 10000u) == 0) return c.fail("header: time division %u gives no tick length", division);
    const uint32_t globals = read_u32(img + 8);
    uint64_t at = 12;
    if (!c.has(at, uint64_t(10) * globals))
        return c.fail("global records: %u records need %llu bytes at offset 12, %zu remain", globals,
                      (unsigned long long)(10ull * globals), c.length - 12);
    at += uint64_t(10) * globals;

    int highest_program = 0;  // every channel starts on program 0
    for (int ch = 0; ch < song_channels; ++ch) {
        const uint64_t bytes_per_event[10] = {5, 4, 5, 4, 4, 4, 4, 4, 4, 4};
        for (int list = 0; list < 10; ++list) {
            if (!c.has(at, 4))
                return c.fail("channel %d: the %s count at offset %llu lies past the end", ch, list_names[list],
                              (unsigned long long)at);
            const uint32_t count = read_u32(img + at);
            at += 4;
            if (!c.has(at, bytes_per_event[list] * count))
                return c.fail("channel %d: %u %s need %llu bytes at offset %llu, past the end of the image", ch,
                              count, list_names[list], (unsigned long long)(bytes_per_event[list] * count),
                              (unsigned long long)at);
            if (list == 1) {
                const int high = int(max_program(img + at, count));
                if (high > highest_program) highest_program = high;
            }
            at += bytes_per_event[list] * count;
            if (list == 0 && count == 0) break;  // an absent channel is its note count alone
        }
    }

    if (!c.has(at, 4)) return c.fail("global parameters: the size field lies past the end");
    const uint32_t g = read_u32(img + at);
    if (g > max_global_param_size) return c.fail("global parameters: size %u exceeds %u", g, max_global_param_size);
    if (g < 22) return c.fail("global parameters: %u bytes, the engine reads 22", g);
    at += 4;
    if (!c.has(at, g)) return c.fail("global parameters: %u bytes at offset %llu run past the end", g, (unsigned long long)at);
    at += g;

    if (!c.has(at, 4)) return c.fail("patch bank: the size field lies past the end");
    const uint32_t k = read_u32(img + at);
    if (k > max_patch_bank_size) return c.fail("patch bank: size %u exceeds %u", k, max_patch_bank_size);
    at += 4;
    if (!c.has(at, k)) return c.fail("patch bank: %u bytes at offset %llu run past the end", k, (unsigned long long)at);
    const uint8_t* bank = img + at;
    const uint32_t patches = k < 4 ? 0 : read_u32(bank) / 4;
    if (uint64_t(patches) * 4 > k)
        return c.fail("patch bank: first offset %u makes a table of %u entries, larger than the bank (%u bytes)",
                      read_u32(bank), patches, k);
    for (uint32_t i = 0; i < patches; ++i) {
        const uint32_t offset = read_u32(bank + 4 * size_t(i));
        if (offset > k || k - offset < 90)
            return c.fail("patch %u: offset %u leaves no room for its 90 bytes in the %u-byte bank", i, offset, k);
        const uint32_t mods = bank[offset + 89];
        if (k - offset < 90 + 3 * mods)
            return c.fail("patch %u: %u modulation entries run past the end of the bank", i, mods);
    }
    if (uint32_t(highest_program) >= patches)
        return c.fail("patch bank: program %d is selected but the bank holds %u patches", highest_program, patches);
    at += k;

    if (!c.has(at, 4)) return c.fail("speech block: the size field lies past the end");
    const uint32_t s = read_u32(img + at);
    at += 4;
    if (s == 0 || s > max_speech_block_size) return true;  // no speech block: nothing more is read
    if (!c.has(at, s)) return c.fail("speech block: %u bytes at offset %llu run past the end", s, (unsigned long long)at);
    const uint8_t* block = img + at;
    if (s < 4) return c.fail("speech block: %u bytes cannot hold the text count", s);
    const uint32_t texts = read_u32(block);
    if (texts > uint32_t(speech_text_slots))
        return c.fail("speech block: %u texts, the table holds %d", texts, speech_text_slots);
    if (4 + 4 * texts > s) return c.fail("speech block: %u text offsets do not fit its %u bytes", texts, s);
    for (uint32_t i = 0; i < texts; ++i) {
        const uint32_t offset = read_u32(block + 4 + 4 * i);
        if (offset >= s) return c.fail("speech text %u: offset %u lies outside the %u-byte block", i, offset, s);
        if (!std::memchr(block + offset, 0, s - offset))
            return c.fail("speech text %u: no terminating zero inside the block", i);
    }
    return true;
}

}  // namespace

const char* song_check(const uint8_t* image, size_t length) {
    thread_local char reason[200];
    Checker c{image, length, reason, sizeof reason};
    return check_song(c) ? nullptr : reason;
}
