// tarn image: writes the song image built into the program to a file, so that it
// can be inspected, rendered and edited like any other.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "command.h"
#include "destination.h"
#include "song/song_data.h"

namespace {

struct ImageOptions {
    std::string out;
};

int image_run(const ImageOptions& o) {
    Destination d;
    std::string error;
    if (!dest_open(d, o.out, error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return exit_write;
    }
    if (std::fwrite(song_image, 1, song_image_size, d.file) != song_image_size) {
        dest_discard(d);
        std::fprintf(stderr, "tarn: %s: write failed\n", o.out.c_str());
        return exit_write;
    }
    if (!dest_commit(d, error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return exit_write;
    }
    return exit_ok;
}

}  // namespace

CommandAction image_command(CLI::App& app) {
    auto o = std::make_shared<ImageOptions>();
    CLI::App* c = app.add_subcommand("image", "write the song image built into the program to a file");
    c->add_option("-o,--output", o->out, "the file to write, - for standard output")->type_name("FILE")->required();
    return [o] { return image_run(*o); };
}
