// tarn build: a song source file (docs/song-format.md) to a song image, or to the
// C++ definition of the embedded song.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "command.h"
#include "destination.h"
#include "song_facts.h"
#include "song_file.h"
#include "song_levels.h"

namespace {

struct BuildOptions {
    std::string source, out, format = "bin";
    bool check_levels = false;
};

// A path as it may stand in a line comment: a line end in it would end the
// comment and leave the rest of the path to the compiler, so every byte outside
// printable ASCII is written as an escape. (The path never ends a line, so a
// backslash in it cannot carry the comment on.)
std::string comment_safe(const std::string& path) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E) {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// The bar (from 1) a tick falls in, by the metres of the tempo records; a metre
// change inside a bar starts counting its bars there.
uint64_t bar_of(const SongModel& song, uint64_t tick) {
    uint64_t bar = 1, from = 0, bar_ticks = 4ull * song.division;
    for (const SongTempo& t : song.tempos) {
        if (t.time > tick) break;
        bar += (t.time - from) / bar_ticks;
        from = t.time;
        if (t.numerator && t.denominator && 4ull * song.division * t.numerator % t.denominator == 0)
            bar_ticks = 4ull * song.division * t.numerator / t.denominator;
    }
    return bar + (tick - from) / bar_ticks;
}

// As tarn render's summary writes them; the warning signs a level above full scale.
std::string decibels(float level, bool sign = false) {
    if (!(level > 0)) return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, sign ? "%+.1f" : "%.1f", 20 * std::log10(double(level)));
    return text;
}

// Renders the song and says how loud it is; a song that clips gets a warning.
void check_levels(const std::string& name, const SongModel& song, const std::vector<uint8_t>& image) {
    SongLevels l;
    if (!song_levels(image.data(), l)) return;
    std::string lufs = "loudness not measured";
    if (l.loudness_measured) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f LUFS", l.lufs);
        lufs = text;
    }
    if (l.clipped)
        std::fprintf(stderr,
                     "%s:1:1: warning: the song clips: %llu samples beyond the 16-bit range, the first at %s (bar "
                     "%llu), peak %s dBFS; turn the loudest channels or the master down\n",
                     name.c_str(), (unsigned long long)l.clipped, format_time_ms(uint64_t(l.first_clip_frame)).c_str(),
                     (unsigned long long)bar_of(song, l.first_clip_tick), decibels(l.peak, true).c_str());
    std::fprintf(stderr, "tarn: %s: %s rendered, peak %s dBFS, %s, %llu samples clipped\n", name.c_str(),
                 format_time_ms(l.frames).c_str(), decibels(l.peak).c_str(), lufs.c_str(),
                 (unsigned long long)l.clipped);
}

// The image as the definition of the embedded song (song/song_data.cpp).
std::string as_cpp(const std::vector<uint8_t>& image, const std::string& path) {
    const std::string source = comment_safe(path);
    std::string out = "// The embedded song, built from " + source + " by\n//     tarn build " + source +
                      " --format cpp -o song/song_data.cpp\n"
                      "// Do not edit: change the source and build again (a test checks that they agree).\n"
                      "#include \"song/song_data.h\"\n\nconst uint8_t song_image[" +
                      std::to_string(image.size()) + "] = {\n";
    for (size_t i = 0; i < image.size(); ++i) {
        out += i % 20 == 0 ? "    " : " ";
        out += std::to_string(image[i]) + ",";
        if (i % 20 == 19 || i + 1 == image.size()) out += "\n";
    }
    return out + "};\nconst size_t song_image_size = sizeof song_image;\n";
}

int build_run(const BuildOptions& o) {
    std::string name, error;
    std::vector<uint8_t> text;
    if (!input_load(o.source, max_source_bytes, name, text, error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return exit_usage;
    }
    SongModel song;
    Diagnostics diag;
    const bool ok = source_read(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), name, song,
                                diag);
    for (const std::string& w : diag.warnings) std::fprintf(stderr, "%s\n", w.c_str());
    for (const std::string& e : diag.errors) std::fprintf(stderr, "%s\n", e.c_str());
    if (!ok) {
        std::fprintf(stderr, "tarn: %s: %zu error%s; nothing written\n", name.c_str(), diag.errors_found,
                     diag.errors_found == 1 ? "" : "s");
        return exit_usage;
    }
    std::vector<uint8_t> image;
    if (!image_encode(song, image, error)) {  // source_read has laid it out once already
        std::fprintf(stderr, "tarn: %s: %s\n", name.c_str(), error.c_str());
        return exit_usage;
    }
    if (o.check_levels) check_levels(name, song, image);
    const std::string bytes = o.format == "cpp" ? as_cpp(image, o.source) : std::string(image.begin(), image.end());
    if (!dest_write_whole(o.out, bytes.data(), bytes.size(), error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return exit_write;
    }
    return exit_ok;
}

}  // namespace

CommandAction build_command(CLI::App& app) {
    auto o = std::make_shared<BuildOptions>();
    CLI::App* c = app.add_subcommand("build", "build a song image from a song source file (docs/song-format.md)");
    c->add_option("SOURCE", o->source, "song source file, - for standard input")->required();
    c->add_option("-o,--output", o->out, "the song image to write, - for standard output")
        ->type_name("SONG")
        ->required();
    c->add_option("--format", o->format, "bin: the image's bytes (default); cpp: a C++ definition of the embedded song")
        ->type_name("bin|cpp")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return text == "bin" || text == "cpp" ? "" : "bin or cpp, not '" + text + "'";
            },
            "", "format"));
    c->add_flag("--check-levels", o->check_levels,
                "render the song and report its peak, loudness and clipped samples; a song that clips gets a "
                "warning (the build still succeeds)");
    return [o] { return build_run(*o); };
}
