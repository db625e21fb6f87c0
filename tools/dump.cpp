// tarn dump [SONG] -o SOURCE: any valid song image back to source.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "authoring_commands.h"
#include "song/song_data.h"

int cmd_dump(const std::vector<std::string>& args) {
    CLI::App app{"Writes a song image as song source; building it gives the same bytes.", "tarn dump"};
    std::string song_path, out = "-";
    app.add_option("SONG", song_path, "song image (default: the embedded song)");
    app.add_option("-o,--output", out, "source file to write (default: standard output)");
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::string bytes, error;
    if (song_path.empty()) bytes.assign(reinterpret_cast<const char*>(song_image), song_image_size);
    else if (!read_file_whole(song_path, bytes, error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return 2;
    }
    SongModel song;
    if (!image_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), song, error)) {
        std::fprintf(stderr, "tarn: %s: %s\n", song_path.empty() ? "embedded song" : song_path.c_str(), error.c_str());
        return 2;
    }
    if (!write_file_whole(out, source_write(song), error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
