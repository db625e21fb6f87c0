// tarn import FILE.mid [--with SOURCE] -o SOURCE: a Standard MIDI File to song source.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "authoring/midi_file.h"
#include "authoring/midi_import.h"
#include "authoring/song_source.h"
#include "authoring_commands.h"

int cmd_import(const std::vector<std::string>& args) {
    CLI::App app{"Turns a Standard MIDI File into song source. What the song cannot carry is reported on standard error.",
                 "tarn import"};
    std::string midi_path, with, out = "-";
    app.add_option("FILE", midi_path, "MIDI file (format 0 or 1)")->required();
    app.add_option("--with", with, "song source whose patches and globals to use (default: one patch per General MIDI family)");
    app.add_option("-o,--output", out, "source file to write (default: standard output)");
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::string bytes, error;
    if (!read_file_whole(midi_path, bytes, error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return 2;
    }
    MidiFile midi;
    if (!midi_read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), midi, error)) {
        std::fprintf(stderr, "tarn: %s: %s\n", midi_path.c_str(), error.c_str());
        return 2;
    }
    SongModel sounds;
    if (with.empty()) {
        if (!default_patch_set(sounds, error)) {
            std::fprintf(stderr, "tarn: %s\n", error.c_str());
            return 2;
        }
    } else {
        std::string text;
        if (!read_file_whole(with, text, error)) {
            std::fprintf(stderr, "tarn: %s\n", error.c_str());
            return 2;
        }
        Diagnostics diag;
        const bool ok = source_read(text, with, sounds, diag);
        for (const std::string& e : diag.errors) std::fprintf(stderr, "%s\n", e.c_str());
        if (!ok) return 2;
    }
    SongModel song;
    std::vector<std::string> report;
    if (!midi_import(midi, sounds, with.empty(), song, report, error)) {
        std::fprintf(stderr, "tarn: %s: %s\n", midi_path.c_str(), error.c_str());
        return 2;
    }
    for (const std::string& line : report) std::fprintf(stderr, "tarn: import: %s\n", line.c_str());
    if (!write_file_whole(out, source_write(song), error)) {
        std::fprintf(stderr, "tarn: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
