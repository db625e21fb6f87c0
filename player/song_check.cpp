// Bounded check of a song image of known length (a file given to the tool): every
// count, size and offset is compared with the length before anything is read. Kept
// apart from the reader so that the player, which plays its own trusted image,
// does not carry it.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "player/song_player.h"

// Checks the reason's format against its arguments. MinGW's printf is the C
// library's own (it knows %zu and %llu), which GCC calls gnu_printf; clang knows
// only the name printf.
#if defined(__clang__)
#define CHECK_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define CHECK_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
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

// The first event of a list of count whose time lies past last_playable_time;
// false when there is none.
bool find_late_event(const uint8_t* list, uint32_t count, uint32_t& event, uint64_t& time) {
    uint64_t t = 0;
    for (uint32_t i = 0; i < count; ++i) {
        t += list[i] | uint32_t(list[count + i]) << 8 | uint32_t(list[2 * size_t(count) + i]) << 16;
        if (t > last_playable_time) {
            event = i;
            time = t;
            return true;
        }
    }
    return false;
}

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

// The value planes of each list, in stored order: notes, program changes, pitch
// bends, then the seven controllers.
struct ListValues {
    int planes;
    const char* names[2];
};
constexpr ListValues list_values[10] = {
    {2, {"note", "velocity"}}, {1, {"program", nullptr}}, {2, {"LSB", "MSB"}}, {1, {"value", nullptr}},
    {1, {"value", nullptr}},   {1, {"value", nullptr}},   {1, {"value", nullptr}}, {1, {"value", nullptr}},
    {1, {"value", nullptr}},   {1, {"value", nullptr}},
};

// The decoded values of a list become the data bytes of the event stream, where a
// byte of 0x80 or more would be read as a status byte (a program change, a reset,
// an early end). Returns the first such event and plane, or false when all are
// data bytes.
bool find_status_value(const uint8_t* list, uint32_t count, int planes, uint32_t& event, int& plane,
                       uint32_t& value) {
    for (int j = 0; j < planes; ++j) {
        const uint8_t* bytes = list + (3 + size_t(j)) * count;
        uint8_t v = 0;
        for (uint32_t i = 0; i < count; ++i) {
            v = uint8_t(v + bytes[i]);
            if (v & 0x80) {
                event = i;
                plane = j;
                value = v;
                return true;
            }
        }
    }
    return false;
}

// ---- parameter names ----

// A run of consecutive parameters that feed one unit.
struct ParamGroup {
    int first;
    const char* unit;
    const char* const* fields;
    int count;
};

const char* const osc_fields[] = {"mode", "ring", "transpose", "detune", "color", "volume"};
const char* const filter_fields[] = {"mode", "cutoff", "resonance"};
const char* const distortion_fields[] = {"mode", "drive", "param a", "param b"};
const char* const envelope_fields[] = {"attack", "decay", "sustain", "sustain time", "release", "amplify"};
const char* const lfo_fields[] = {"mode", "keysync", "envelope mode", "rate", "phase", "polarity", "amplify"};
const char* const delay_fields[] = {"amount",          "feedback",          "left delay",       "right delay",
                                    "modulation rate", "modulation depth", "modulation phase"};
const char* const compressor_fields[] = {"mode",      "stereo link", "auto gain", "lookahead", "threshold",
                                         "ratio",     "attack",      "release",   "output gain"};
const char* const reverb_fields[] = {"time", "high cut", "low cut", "input level"};
const char* const pan_field[] = {"pan"};
const char* const transpose_field[] = {"transpose"};
const char* const routing_field[] = {"filter routing"};
const char* const balance_field[] = {"filter balance"};
const char* const keysync_field[] = {"keysync"};
const char* const channel_fields[] = {"volume",    "aux A receive", "aux B receive", "aux A send",
                                      "aux B send", "reverb send",   "delay send",    "effect order",
                                      "bass boost"};
const char* const low_cut_field[] = {"master low cut"};
const char* const high_cut_field[] = {"master high cut"};

// Patch bytes 0 to 58 feed the voice, 59 to 87 the channel.
constexpr ParamGroup patch_groups[] = {
    {0, "voice", pan_field, 1},
    {1, "voice", transpose_field, 1},
    {2, "oscillator 1", osc_fields, 6},
    {8, "oscillator 2", osc_fields, 6},
    {14, "oscillator 3", osc_fields, 6},
    {20, "filter 1", filter_fields, 3},
    {23, "filter 2", filter_fields, 3},
    {26, "voice", routing_field, 1},
    {27, "voice", balance_field, 1},
    {28, "voice distortion", distortion_fields, 4},
    {32, "envelope 1", envelope_fields, 6},
    {38, "envelope 2", envelope_fields, 6},
    {44, "LFO 1", lfo_fields, 7},
    {51, "LFO 2", lfo_fields, 7},
    {58, "voice", keysync_field, 1},
    {59, "channel", channel_fields, 9},
    {68, "channel distortion", distortion_fields, 4},
    {72, "channel delay", delay_fields, 7},
    {79, "channel compressor", compressor_fields, 9},
};

constexpr ParamGroup global_groups[] = {
    {0, "reverb", reverb_fields, 4},
    {4, "global delay", delay_fields, 7},
    {11, nullptr, low_cut_field, 1},
    {12, nullptr, high_cut_field, 1},
    {13, "master compressor", compressor_fields, 9},
};

template <size_t N>
const char* param_name(const ParamGroup (&groups)[N], int index, char* out, size_t size) {
    for (const ParamGroup& g : groups) {
        if (index < g.first || index >= g.first + g.count) continue;
        if (g.unit)
            std::snprintf(out, size, "%s %s", g.unit, g.fields[index - g.first]);
        else
            std::snprintf(out, size, "%s", g.fields[index - g.first]);
        return out;
    }
    std::snprintf(out, size, "byte %d", index);
    return out;
}

// Parameters travel on the byte scale 0 to 128. A stored byte above 128 is valid
// only where a modulation entry of the patch targets it, because each entry's
// result is clamped to 0 to 128; left alone it reaches the units as it is (a pan
// of 200 takes the square root of a negative number).
constexpr uint8_t max_param_byte = 128;
constexpr int patch_param_bytes = 88;   // voice parameters 0 to 58, channel parameters 59 to 87
constexpr int global_params_read = 22;  // the engine reads global bytes 0 to 21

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
    uint32_t late;
    uint64_t late_time;
    if (find_late_event(img + 12, globals, late, late_time))
        return c.fail("global records: record %u lies at tick %llu, past tick 4294967294, the last the player reaches", late,
                      (unsigned long long)late_time);
    at += uint64_t(10) * globals;

    int highest_program = 0;  // every channel starts on program 0
    // Reasons name channels 1 to 16, as the tools and the song source do.
    for (int ch = 0; ch < song_channels; ++ch) {
        const uint64_t bytes_per_event[10] = {5, 4, 5, 4, 4, 4, 4, 4, 4, 4};
        for (int list = 0; list < 10; ++list) {
            if (!c.has(at, 4))
                return c.fail("channel %d: the %s count at offset %llu lies past the end", ch + 1, list_names[list],
                              (unsigned long long)at);
            const uint32_t count = read_u32(img + at);
            at += 4;
            if (!c.has(at, bytes_per_event[list] * count))
                return c.fail("channel %d: %u %s need %llu bytes at offset %llu, past the end of the image", ch + 1,
                              count, list_names[list], (unsigned long long)(bytes_per_event[list] * count),
                              (unsigned long long)at);
            if (find_late_event(img + at, count, late, late_time))
                return c.fail("channel %d: %s event %u lies at tick %llu, past tick 4294967294, the last the player reaches",
                              ch + 1, list_names[list], late, (unsigned long long)late_time);
            uint32_t event, value;
            int plane;
            if (find_status_value(img + at, count, list_values[list].planes, event, plane, value))
                return c.fail("channel %d: %s event %u has %s %u; event values lie in 0 to 127", ch + 1, list_names[list],
                              event, list_values[list].names[plane], value);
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
    // Global parameters are not modulated: every byte the engine reads must lie on the scale.
    for (int i = 0; i < global_params_read; ++i) {
        if (img[at + i] <= max_param_byte) continue;
        char name[48];
        return c.fail("global parameters: %s is %u, above %u", param_name(global_groups, i, name, sizeof name),
                      img[at + i], max_param_byte);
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
        if (offset > k || k - offset < 90)
            return c.fail("patch %u: offset %u leaves no room for its 90 bytes in the %u-byte bank", i, offset, k);
        const uint32_t mods = bank[offset + 89];
        if (k - offset < 90 + 3 * mods)
            return c.fail("patch %u: %u modulation entries run past the end of the bank", i, mods);
        const uint8_t* patch = bank + offset;
        bool modulated[patch_param_bytes] = {};
        for (uint32_t m = 0; m < mods; ++m) {
            const uint8_t dest = patch[90 + 3 * m + 2];
            if (dest < patch_param_bytes) modulated[dest] = true;
        }
        for (int b = 0; b < patch_param_bytes; ++b) {
            if (patch[b] <= max_param_byte || modulated[b]) continue;
            char name[48];
            return c.fail("patch %u: %s is %u, above %u, and no modulation entry brings it into range", i,
                          param_name(patch_groups, b, name, sizeof name), patch[b], max_param_byte);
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
