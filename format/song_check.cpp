// Every count, size and offset is compared with the length before anything is
// read; the reasons name channels 1 to 16, as the tools and the song source do.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "format/song_check.h"
#include "format/patch_layout.h"
#include "format/song_image.h"

// Checks the reason's format against its arguments. MinGW's printf is the C
// library's own (it knows %zu and %llu), which GCC calls gnu_printf; clang knows
// only the name printf.
#if defined(__clang__)
#define CHECK_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define CHECK_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#endif

namespace {

struct Checker {
    const uint8_t* image;
    size_t length;
    char* reason;
    size_t reason_size;

    CHECK_FORMAT(2, 3) bool fail(const char* format, ...) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(reason, reason_size, format, args);
        va_end(args);
        return false;
    }
    // Bytes [at, at + n) lie inside the image; n may be any 64-bit size.
    bool has(uint64_t at, uint64_t n) const { return at <= length && n <= length - at; }
};

// The player sums event times in 32 bits and takes 0xFFFFFFFF for "nothing
// pending": an event at that tick ends the song, and later ones wrap around and
// play out of order.
constexpr uint64_t last_playable_time = 0xFFFFFFFE;

const char* const list_names[song_lists] = {"notes",        "program changes", "pitch bends",  "controller 1",
                                  "controller 2", "controller 3",    "controller 4", "controller 5",
                                  "controller 6", "controller 7"};

// The value planes of each list, in stored order: notes, program changes, pitch
// bends, then the seven controllers.
struct ListValues {
    int planes;
    const char* names[2];
};
constexpr ListValues list_values[song_lists] = {
    {2, {"note", "velocity"}}, {1, {"program", nullptr}}, {2, {"LSB", "MSB"}}, {1, {"value", nullptr}},
    {1, {"value", nullptr}},   {1, {"value", nullptr}},   {1, {"value", nullptr}}, {1, {"value", nullptr}},
    {1, {"value", nullptr}},   {1, {"value", nullptr}},
};

// What one walk over a list finds, for the reasons below.
struct ListFacts {
    bool late = false;  // an event lies past last_playable_time
    uint32_t late_event = 0;
    uint64_t late_time = 0;
    // The decoded values become the data bytes of the event stream, where a byte of
    // 0x80 or more would be read as a status byte (a program change, a reset, an
    // early end): the first such event of each plane.
    bool status[2] = {false, false};
    uint32_t status_event[2] = {0, 0};
    uint32_t status_value[2] = {0, 0};
    uint32_t highest_value = 0;  // of the first plane
};

ListFacts walk_list(const uint8_t* list, uint32_t count, int planes) {
    ListFacts f;
    list_walk(list, count, planes, [&](const ListEvent& e) {
        if (!f.late && e.time > last_playable_time) {
            f.late = true;
            f.late_event = e.index;
            f.late_time = e.time;
        }
        for (int j = 0; j < planes && j < max_list_planes; ++j) {
            if (f.status[j] || !(e.values[j] & 0x80)) continue;
            f.status[j] = true;
            f.status_event[j] = e.index;
            f.status_value[j] = e.values[j];
        }
        if (planes > 0 && e.values[0] > f.highest_value) f.highest_value = e.values[0];
        return true;
    });
    return f;
}

bool check_song(Checker& c) {
    const uint8_t* img = c.image;
    if (!c.has(0, song_header_size)) return c.fail("header: the image has %zu bytes, the header needs 12", c.length);
    const uint32_t division = read_u32(img);
    if (uint32_t(division * 10000u) == 0) return c.fail("header: time division %u gives no tick length", division);
    const uint32_t globals = read_u32(img + 8);
    uint64_t at = song_header_size;
    if (!c.has(at, uint64_t(global_record_size) * globals))
        return c.fail("global records: %u records need %llu bytes at offset 12, %zu remain", globals,
                      (unsigned long long)(10ull * globals), c.length - 12);
    const ListFacts records = walk_list(img + at, globals, 0);
    if (records.late)
        return c.fail("global records: record %u lies at tick %llu, past tick 4294967294, the last the player reaches",
                      records.late_event, (unsigned long long)records.late_time);
    at += uint64_t(global_record_size) * globals;

    int highest_program = 0;  // every channel starts on program 0
    for (int ch = 0; ch < song_channels; ++ch) {
        for (int list = 0; list < song_lists; ++list) {
            if (!c.has(at, 4))
                return c.fail("channel %d: the %s count at offset %llu lies past the end", ch + 1, list_names[list],
                              (unsigned long long)at);
            const uint32_t count = read_u32(img + at);
            at += 4;
            const uint64_t bytes = uint64_t(song_list_event_size(list)) * count;  // no wrap on 32-bit size_t
            if (!c.has(at, bytes))
                return c.fail("channel %d: %u %s need %llu bytes at offset %llu, past the end of the image", ch + 1,
                              count, list_names[list], (unsigned long long)bytes, (unsigned long long)at);
            const ListFacts f = walk_list(img + at, count, song_list_planes[list]);
            if (f.late)
                return c.fail("channel %d: %s event %u lies at tick %llu, past tick 4294967294, the last the player reaches",
                              ch + 1, list_names[list], f.late_event, (unsigned long long)f.late_time);
            for (int plane = 0; plane < song_list_planes[list]; ++plane) {
                if (f.status[plane])
                    return c.fail("channel %d: %s event %u has %s %u; event values lie in 0 to 127", ch + 1,
                                  list_names[list], f.status_event[plane], list_values[list].names[plane],
                                  f.status_value[plane]);
            }
            if (list == song_list_programs && int(f.highest_value) > highest_program) highest_program = int(f.highest_value);
            at += bytes;
            if (list == song_list_notes && count == 0) break;  // an absent channel is its note count alone
        }
    }

    if (!c.has(at, 4)) return c.fail("global parameters: the size field lies past the end");
    const uint32_t g = read_u32(img + at);
    if (g > max_global_param_size) return c.fail("global parameters: size %u exceeds %u", g, max_global_param_size);
    if (g < uint32_t(engine_global_count))
        return c.fail("global parameters: %u bytes, the engine reads %d", g, engine_global_count);
    at += 4;
    if (!c.has(at, g)) return c.fail("global parameters: %u bytes at offset %llu run past the end", g, (unsigned long long)at);
    // Global parameters are not modulated: every byte the engine reads must lie on the scale.
    for (int i = 0; i < engine_global_count; ++i) {
        if (img[at + i] <= max_param_byte) continue;
        char name[48];
        return c.fail("global parameters: %s is %u, above %u",
                      param_label(global_param_blocks, global_param_block_count, i, name, sizeof name), img[at + i],
                      max_param_byte);
    }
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
        if (offset > k || k - offset < patch_size(0))
            return c.fail("patch %u: offset %u leaves no room for its %d bytes in the %u-byte bank", i, offset,
                          int(patch_size(0)), k);
        const uint32_t mods = bank[offset + patch_mod_count];
        if (k - offset < patch_size(mods))
            return c.fail("patch %u: %u modulation entries run past the end of the bank", i, mods);
        const uint8_t* patch = bank + offset;
        bool modulated[patch_param_count] = {};
        for (uint32_t m = 0; m < mods; ++m) {
            const uint8_t dest = patch[patch_mod_entries + mod_entry_size * m + 2];
            if (dest < patch_param_count) modulated[dest] = true;
        }
        for (int b = 0; b < patch_param_count; ++b) {
            if (patch[b] <= max_param_byte || modulated[b]) continue;
            char name[48];
            return c.fail("patch %u: %s is %u, above %u, and no modulation entry brings it into range", i,
                          param_label(patch_param_blocks, patch_param_block_count, b, name, sizeof name), patch[b],
                          max_param_byte);
        }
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
