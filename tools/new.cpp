// tarn new: writes the starter song (authoring/starter.h), a short song in source
// form that sounds good at once, to build on.
#include <cstdio>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "authoring/starter.h"
#include "command.h"
#include "destination.h"

namespace {

struct NewOptions {
    std::string out = "-";
};

int new_run(const NewOptions& o) {
    // A new song never takes the place of a file that is there: it may be a song.
    std::error_code ec;
    if (!dest_is_stream(o.out) && std::filesystem::exists(std::filesystem::symlink_status(o.out, ec))) {
        std::fprintf(stderr, "tarn: %s is there already; tarn new writes a new file only (give another name)\n",
                     o.out.c_str());
        return exit_usage;
    }
    const std::string_view text = starter_source();
    std::string error;
    if (!dest_write_whole(o.out, text.data(), text.size(), error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return exit_write;
    }
    if (o.out != "-")
        std::fprintf(stderr, "tarn: wrote %s; build and hear it with\n    tarn build %s -o song.bin --check-levels\n"
                             "    tarn render song.bin -o song.wav\n",
                     o.out.c_str(), o.out.c_str());
    return exit_ok;
}

}  // namespace

CommandAction new_command(CLI::App& app) {
    auto o = std::make_shared<NewOptions>();
    CLI::App* c = app.add_subcommand(
        "new", "write a starter song source (drums, bass, pad, lead and a sung line, every part commented)");
    c->add_option("-o,--output", o->out, "the source file to write (not one that is there), - for standard output "
                                         "(default)")
        ->type_name("FILE");
    return [o] { return new_run(*o); };
}
