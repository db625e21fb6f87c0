// tarn import: a Standard MIDI File to song source. What the song cannot carry is
// reported on standard error, one line per kind; the song is rendered once and,
// where it would clip or play far from the usual loudness, the master compressor
// is set as a limiter.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "authoring/image_codec.h"
#include "authoring/midi_file.h"
#include "authoring/midi_import.h"
#include "authoring/song_source.h"
#include "cli.h"
#include "command.h"
#include "destination.h"
#include "import_level.h"
#include "song_file.h"

namespace {

struct ImportOptions {
    std::string midi, with, out = "-", drums;
    bool no_level = false;
};

constexpr size_t master_compressor = 13;  // its nine bytes in the global parameters

// The patches and globals of a song source file.
bool read_sounds(const std::string& path, SongModel& sounds, std::string& error) {
    std::string name;
    std::vector<uint8_t> text;
    if (!input_load(path, max_source_bytes, name, text, error)) return false;
    Diagnostics diag;
    const bool ok =
        source_read(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), name, sounds, diag);
    for (const std::string& e : diag.errors) std::fprintf(stderr, "%s\n", e.c_str());
    if (!ok) error = name + ": " + std::to_string(diag.errors_found) + " error" + (diag.errors_found == 1 ? "" : "s");
    return ok;
}

// Renders the song once and limits it where it clips or plays far off; sounds of
// --with that set the master compressor themselves keep it.
void level_song(SongModel& song, const std::string& with, std::vector<std::string>& report) {
    std::vector<uint8_t> image;
    std::string error;
    SongLevel level;
    if (!image_encode(song, image, error) || !song_level_measure(image, level)) {
        report.push_back("level: not measured: the song does not play" + (error.empty() ? "" : " (" + error + ")"));
        return;
    }
    if (song.globals.size() < master_compressor + 9) song.globals.resize(master_compressor + 9, 0);
    if (song.globals[master_compressor] != 0) {
        report.push_back(level_text(level, LevelChoice{}) + " (" + with + " sets it)");
        return;
    }
    const LevelChoice choice = level_choose(level);
    if (choice.limit)
        for (size_t i = 0; i < choice.compressor.size(); ++i) song.globals[master_compressor + i] = choice.compressor[i];
    report.push_back(level_text(level, choice));
}

int import_run(const ImportOptions& o) {
    if (o.midi == "-" && o.with == "-") return fail(exit_usage, "standard input can give the MIDI file or --with, not both");
    std::string name, error;
    std::vector<uint8_t> bytes;
    if (!input_load(o.midi, max_midi_bytes, name, bytes, error)) return fail(exit_usage, error);
    MidiFile midi;
    if (!midi_read(bytes.data(), bytes.size(), midi, error)) return fail(exit_usage, name + ": " + error);
    SongModel sounds;
    if (o.with.empty() ? !default_patch_set(sounds, error) : !read_sounds(o.with, sounds, error))
        return fail(exit_usage, error);
    MidiImportSettings settings;
    settings.general_midi = o.with.empty();
    uint32_t drums = 0;
    if (!o.drums.empty()) parse_channel_list(o.drums, drums);
    settings.drum_channels = uint16_t(drums);
    SongModel song;
    std::vector<std::string> report;
    if (!midi_import(midi, sounds, settings, song, report, error)) return fail(exit_usage, name + ": " + error);
    if (!o.no_level) level_song(song, o.with, report);
    for (const std::string& line : report) std::fprintf(stderr, "tarn: import: %s\n", line.c_str());
    const std::string text = source_write(song);
    // A source that tarn build would not read is no import.
    if (text.size() > max_source_bytes)
        return fail(exit_usage, name + ": its song source would take " + std::to_string(text.size()) +
                                    " bytes, more than the " + std::to_string(max_source_bytes) +
                                    " a song source may hold");
    if (!dest_write_whole(o.out, text.data(), text.size(), error)) return fail(exit_write, error);
    return exit_ok;
}

}  // namespace

CommandAction import_command(CLI::App& app) {
    auto o = std::make_shared<ImportOptions>();
    CLI::App* c = app.add_subcommand("import", "turn a Standard MIDI File into song source; what the song cannot "
                                               "carry is reported on standard error");
    c->add_option("FILE", o->midi, "Standard MIDI File (format 0, 1 or 2), - for standard input")->type_name("FILE.mid")->required();
    c->add_option("--with", o->with,
                  "song source whose patches and globals the song takes (default: one patch per General MIDI family)")
        ->type_name("SOURCE");
    c->add_option("-o,--output", o->out, "the source file to write, - for standard output (default)")
        ->type_name("SOURCE");
    c->add_option("--drums", o->drums,
                  "more drum channels besides MIDI channel 10, split into a kit like it: numbers and ranges, 1 to 16")
        ->type_name("N[,N...]")
        ->check(channel_list());
    c->add_flag("--no-level", o->no_level,
                "leave the master compressor alone: no render to check that the song neither clips nor plays far "
                "from -14 LUFS");
    return [o] { return import_run(*o); };
}
