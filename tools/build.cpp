// tarn build SOURCE -o SONG.bin: a song source file to a song image.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "authoring_commands.h"

namespace {

// The image as the definition of an embedded song (song/song_data.cpp).
std::string as_cpp(const std::vector<uint8_t>& image, const std::string& source) {
    std::string out = "// The embedded song, built from " + source +
                      " by\n//     tarn build " + source + " --format cpp -o song/song_data.cpp\n"
                      "// Do not edit: change the source and build again (a test checks that they agree).\n"
                      "#include \"song/song_data.h\"\n\nconst uint8_t song_image[" + std::to_string(image.size()) + "] = {\n";
    for (size_t i = 0; i < image.size(); ++i) {
        out += i % 20 == 0 ? "    " : " ";
        out += std::to_string(image[i]) + ",";
        if (i % 20 == 19 || i + 1 == image.size()) out += "\n";
    }
    return out + "};\nconst size_t song_image_size = sizeof song_image;\n";
}

}  // namespace

int cmd_build(const std::vector<std::string>& args) {
    CLI::App app{"Builds a song image from a song source file (docs/song-format.md).", "tarn build"};
    std::string source, out, format = "bin";
    app.add_option("SOURCE", source, "song source file")->required();
    app.add_option("-o,--output", out, "song image to write")->required();
    app.add_option("--format", format, "bin: the image's bytes; cpp: a C++ definition of the embedded song")
        ->check(CLI::IsMember({"bin", "cpp"}));
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::string text, error;
    if (!read_file_whole(source, text, error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return 2;
    }
    SongModel song;
    Diagnostics diag;
    const bool ok = source_read(text, source, song, diag);
    for (const std::string& w : diag.warnings) std::fprintf(stderr, "%s\n", w.c_str());
    for (const std::string& e : diag.errors) std::fprintf(stderr, "%s\n", e.c_str());
    if (!ok) {
        std::fprintf(stderr, "tarn: %s: %zu error%s; nothing written\n", source.c_str(), diag.errors.size(),
                     diag.errors.size() == 1 ? "" : "s");
        return 2;
    }
    std::vector<uint8_t> image;
    if (!image_encode(song, image, error)) {  // source_read has encoded it once already
        std::fprintf(stderr, "tarn: %s: %s\n", source.c_str(), error.c_str());
        return 2;
    }
    const std::string bytes = format == "cpp" ? as_cpp(image, source) : std::string(image.begin(), image.end());
    if (!write_file_whole(out, bytes, error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
