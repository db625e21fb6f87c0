// tarn dump: any song image that passes the bounded check, written as song source;
// building the source gives the same bytes again.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "command.h"
#include "destination.h"
#include "song_file.h"

namespace {

struct DumpOptions {
    std::string song, out = "-";
};

int dump_run(const DumpOptions& o) {
    SongFile song;
    std::string error;
    // Bytes after the image's last section are kept: the source carries them.
    if (!song_load_reporting(o.song, song, Trailing::keep)) return exit_usage;
    SongModel model;
    if (!image_decode(song.data, size_t(song.input_size), model, error)) {
        std::fprintf(stderr, "tarn: %s: %s\n", song.name.c_str(), error.c_str());
        return exit_usage;
    }
    const std::string text = source_write(model);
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
    return [o] { return dump_run(*o); };
}
