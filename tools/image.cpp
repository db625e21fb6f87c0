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
    std::string error;
    if (!dest_write_whole(o.out, song_image, song_image_size, error)) {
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
