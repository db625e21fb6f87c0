// tarn dump: any song image that passes the bounded check, written as song source;
// building the source gives the same bytes again.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "authoring/image_codec.h"
#include "authoring/song_limits.h"
#include "authoring/song_source.h"
#include "command.h"
#include "destination.h"
#include "song_file.h"

namespace {

struct DumpOptions {
    std::string song, out = "-";
    bool units = false;
};

int dump_run(const DumpOptions& o) {
    SongFile song;
    std::string error;
    // Bytes after the image's last section are kept: the source carries them. A
    // file is first read without them, so that too many of them are refused
    // below without being held (standard input can be read only once).
    const bool from_file = !o.song.empty() && o.song != "-";
    if (!song_load_reporting(o.song, song, from_file ? Trailing::count : Trailing::keep)) return exit_usage;
    // A dump is written only where tarn build reads it back: the image's events
    // and trailing bytes must fit the bounds of a song source (checked before
    // the text is made, which could otherwise be many times the image).
    const auto refuse = [&](const std::string& why) {
        std::fprintf(stderr, "tarn: %s: %s; tarn build would not read its dump\n", song.name.c_str(), why.c_str());
        return exit_usage;
    };
    const uint64_t trailing = song.input_size - song.size;
    if (trailing > max_source_bytes / 2)
        return refuse(std::to_string(trailing) + " bytes follow the image, which take twice as many in the source, "
                                                 "more than the " + std::to_string(max_source_bytes) +
                      " bytes a song source may hold");
    if (from_file && trailing && !song_load_reporting(o.song, song, Trailing::keep)) return exit_usage;
    SongModel model;
    if (!image_decode(song.data, size_t(song.input_size), model, error)) {
        std::fprintf(stderr, "tarn: %s: %s\n", song.name.c_str(), error.c_str());
        return exit_usage;
    }
    if (const uint64_t events = song_event_count(model); events > max_song_events)
        return refuse("the image holds " + std::to_string(events) + " events, more than the " +
                      std::to_string(max_song_events) + " a song may hold");
    const std::string text = source_write(model, o.units);
    if (text.size() > max_source_bytes)
        return refuse("its source would take " + std::to_string(text.size()) + " bytes, more than the " +
                      std::to_string(max_source_bytes) + " a song source may hold");
    // An image that plays otherwise than it is stored (a tempo or division the
    // player's 32-bit arithmetic wraps) is dumped as it is, with the reason its
    // source does not build until it is changed.
    if (const std::string fault = song_playback_fault(model); !fault.empty())
        std::fprintf(stderr, "tarn: %s: warning: %s; tarn build refuses the dump until that is changed\n",
                     song.name.c_str(), fault.c_str());
    if (!dest_write_whole(o.out, text.data(), text.size(), error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return exit_write;
    }
    return exit_ok;
}

}  // namespace

CommandAction dump_command(CLI::App& app) {
    auto o = std::make_shared<DumpOptions>();
    CLI::App* c = app.add_subcommand("dump", "write a song image as song source; building it gives the same bytes");
    c->add_option("SONG", o->song, "song image file, - for standard input (default: the built-in song)");
    c->add_option("-o,--output", o->out, "the source file to write, - for standard output (default)")
        ->type_name("SOURCE");
    c->add_flag("--units", o->units,
                "write every parameter on a line of its own with its value's meaning (Hz, ms, dB at 44100 Hz) "
                "as a comment beside it");
    return [o] { return dump_run(*o); };
}
