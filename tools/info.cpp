// tarn info: the structure of a song image, or what is wrong with it.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "command.h"
#include "format/patch_layout.h"
#include "format/song_image.h"
#include "song_facts.h"
#include "song_file.h"

namespace {

// Holds the one positional argument; an empty string is passed on to song_open as it stands.
struct InfoOptions {
    std::string song;
};

// Opens the song with a facts collector at tool_rate, then prints each part of the image in the
// order it is laid out: header and length, tempo records, channel table, global parameters, patch
// bank, speech block and any trailing bytes.
int info_run(const InfoOptions& o) {
    SongFile song;
    SongFacts facts;
    auto p = song_open(o.song, song, {tool_rate, &facts});
    // A song that cannot be opened ends the command with the usage status; nothing else is printed
    // here.
    if (!p) return exit_usage;
    const SongView& v = p->view;
    if (song.from_source) std::printf("song: %s, song source built into %zu bytes\n", song.name.c_str(), song.size);
    else std::printf("song: %s, %zu bytes\n", song.name.c_str(), song.size);
    std::printf("time division: %u ticks per quarter note\n", v.time_division);
    std::printf("song length: %u ticks, %s (%llu frames at 44100 Hz)\n", v.song_length,
                format_time_ms(facts.length_frames).c_str(), (unsigned long long)facts.length_frames);
    std::printf("last event: tick %u, %s\n", facts.last_event_time, format_time_ms(facts.last_event_frame).c_str());
    std::printf("%s\n", song_bars_text(facts).c_str());

    std::printf("global records: %u\n", v.global_count);
    const uint32_t n = v.global_count;
    // Walks the global records from index 0, and each callback returns true.
    list_walk(v.global_records, n, 0, [&](const ListEvent& e) {
        const uint32_t tempo = global_record_tempo(v.global_records, n, e.index);
        const uint8_t* metre = global_record_metre(v.global_records, n, e.index);
        // The metre's three values sit n bytes apart, one column per field across all n records. A
        // tempo of 0 prints 0 per minute instead of dividing by zero; 500000 us gives 60e6 /
        // 500000 = 120.
        std::printf("  time %u: tempo %u us per quarter note (%.2f per minute), time signature %u/%u, %u\n",
                    uint32_t(e.time), tempo, tempo ? 60e6 / tempo : 0.0, metre[0], metre[n], metre[2 * size_t(n)]);
        return true;
    });

    std::printf("channels:     notes   keys  note events programs  bends  ctl1  ctl2  ctl3  ctl4  ctl5  ctl6  ctl7\n");
    // Collects the 1-based numbers of the channels without note events, each after a space (" 3
    // 10"), so the line reads "absent: 3 10" or "absent: none".
    std::string absent;
    for (int c = 0; c < song_channels; ++c) {
        const ChannelView& ch = v.channels[c];
        if (ch.note_count == 0) {
            absent += ' ';
            absent += std::to_string(c + 1);
            continue;
        }
        const ChannelFacts& f = facts.channels[c];
        char keys[16] = "-";
        // The key range is shown only when the facts counted notes; otherwise the column shows
        // "-".
        if (f.notes) std::snprintf(keys, sizeof keys, "%u-%u", f.lowest_key, f.highest_key);
        std::printf("  channel %2d: %5u %7s %12u %8u %6u", c + 1, f.notes, keys, ch.note_count, ch.program_count,
                    ch.bend_count);
        for (int k = 0; k < song_controllers; ++k) std::printf(" %5u", ch.controller_count[k]);
        std::printf("\n");
    }
    std::printf("  absent:%s\n", absent.empty() ? " none" : absent.c_str());

    // Each block's size is a 32-bit field stored just before the block's pointer.
    const uint32_t g = read_u32(v.global_params - 4);
    std::printf("global parameters: %u bytes:", g);
    // Prints at most 64 parameter bytes and marks a longer block with " ...".
    for (uint32_t i = 0; i < g && i < 64; ++i) std::printf(" %u", v.global_params[i]);
    std::printf("%s\n", g > 64 ? " ..." : "");

    const uint32_t k = read_u32(v.patch_bank - 4);
    // The bank starts with a table of 4-byte offsets, and the first offset is where that table
    // ends, so it divided by 4 is the patch count: a first offset of 12 means 3 patches. A bank
    // under 4 bytes has none.
    const uint32_t patches = k < 4 ? 0 : read_u32(v.patch_bank) / 4;
    std::printf("patch bank: %u bytes, %u patches\n", k, patches);
    for (uint32_t i = 0; i < patches; ++i) {
        const uint32_t offset = read_u32(v.patch_bank + 4 * i);
        const uint8_t* patch = v.patch_bank + offset;
        // A patch's size follows from its modulation entry count.
        std::printf("  patch %u: offset %u, %u bytes, polyphony %u, %u modulation entries\n", i, offset,
                    uint32_t(patch_size(patch[patch_mod_count])), patch[patch_polyphony], patch[patch_mod_count]);
    }

    if (!v.speech_block) {
        // Without a speech block, the size field that follows the patch bank is still read and
        // shown.
        std::printf("speech block: none, size field %u (every text is a single blank)\n",
                    read_u32(v.patch_bank + k));
    } else {
        const uint32_t s = read_u32(v.speech_block - 4);
        const uint32_t t = read_u32(v.speech_block);
        std::printf("speech block: %u bytes, %u texts\n", s, t);
        for (uint32_t i = 0; i < t; ++i) std::printf("  text %u: \"%s\"\n", i, v.speech_texts[i]);
    }
    // The end of what was read: the speech block's end, or else past the patch bank, the 4-byte
    // size field after it and the size that field gives.
    const size_t end = size_t(v.speech_block ? v.speech_block + read_u32(v.speech_block - 4) - song.data
                                             : v.patch_bank + k + 4 + read_u32(v.patch_bank + k) - song.data);
    if (end < song.input_size)
        std::printf("trailing bytes after the speech block: %llu (not read)\n",
                    (unsigned long long)(song.input_size - end));
    // A failed flush of standard output turns into the write-error status.
    return std::fflush(stdout) == 0 ? exit_ok : exit_write;
}

}  // namespace

// The options live in a shared_ptr so that the returned action still holds them after CLI11 has
// filled them in at parse time.
CommandAction info_command(CLI::App& app) {
    auto o = std::make_shared<InfoOptions>();
    CLI::App* c = app.add_subcommand("info", "the song's header, tempo records, channels, global parameters, "
                                             "patches and speech texts");
    c->add_option("SONG", o->song, "song image or song source file, - for standard input (default: the built-in song)");
    return [o] { return info_run(*o); };
}
