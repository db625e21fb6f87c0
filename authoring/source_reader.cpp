// Reads song source (TOML, parsed by toml++) into a SongModel. Every value is
// checked where it is read; errors carry the file, line and column.
#include "authoring/source_reader.h"

using source_reading::Pos;
using source_reading::Reader;

bool source_read(std::string_view text, const std::string& path, SongModel& song, Diagnostics& diag) {
    song = SongModel{};
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        diag.errors.push_back(path + ":" + std::to_string(b.line) + ":" + std::to_string(b.column) + ": error: " +
                              std::string(e.description()));
        ++diag.errors_found;
        return false;
    }
    Reader r(path, text, diag, song);
    r.check_keys(root, {"song", "tempo", "globals", "patch", "bank", "pattern", "channel", "speech"}, "the song");
    auto table_at = [&](const char* key) -> const toml::table* {
        const toml::node* n = root.get(key);
        if (!n) return nullptr;
        if (!n->as_table()) {
            r.error(*n, std::string("'") + key + "' is a table: write it as [" + key + "]");
            return nullptr;
        }
        return n->as_table();
    };
    uint64_t length = 0;
    bool has_length = false;
    const toml::node* length_node = nullptr;
    r.read_song(table_at("song"), length, has_length, length_node);
    r.read_tempos(root.get("tempo"));
    r.read_globals(table_at("globals"));
    r.read_patches(root.get("patch"));
    r.read_bank(table_at("bank"));
    r.read_patterns(table_at("pattern"));
    uint64_t last = r.read_channels(table_at("channel"));
    r.read_speech(table_at("speech"));
    for (const SongTempo& t : song.tempos) last = std::max(last, t.time);
    // Every event time was checked against max_event_time where it was read.
    song.length = uint32_t(last);
    if (has_length && r.time(*length_node, length, 0xFFFFFFFF)) song.length = uint32_t(length);
    if (!root.get("patch") && !(root["bank"]["raw"].node()))
        r.error(Pos{1, 1}, "the song has no [[patch]]: every channel starts on program 0, so a song needs one");
    if (diag.errors_found == 0) {
        // The time from one event to the next, which only the whole song shows.
        GapFault gap;
        if (!song_check_gaps(song, gap)) {
            const Pos place = gap.channel >= 0 ? r.channel_places[size_t(gap.channel)]
                              : gap.tempo >= 0 ? r.tempo_places[size_t(gap.tempo)]
                                               : Pos{1, 1};
            r.error(place, (gap.channel >= 0 ? "channel " + std::to_string(gap.channel + 1) + ": " : std::string()) +
                               gap_fault_text(gap));
        }
    }
    auto count_the_rest = [&] {
        if (diag.errors_found > diag.errors.size())
            diag.errors.push_back(path + ": error: and " + std::to_string(diag.errors_found - diag.errors.size()) + " more errors");
        if (diag.warnings_found > diag.warnings.size())
            diag.warnings.push_back(path + ": warning: and " + std::to_string(diag.warnings_found - diag.warnings.size()) +
                                    " more warnings");
    };
    count_the_rest();
    if (diag.errors_found) return false;
    // Each limit of the format and of the bounded check is checked with its
    // place above; this only guards against one that was missed.
    std::vector<uint8_t> image;
    std::string why;
    if (image_encode(song, image, why))
        if (const char* refused = song_check(image.data(), image.size())) why = refused;
    if (!why.empty()) {
        diag.errors.push_back(path + ": error: the song cannot be stored: " + why);
        ++diag.errors_found;
        return false;
    }
    r.speech_warnings(speech_check(song, image));
    return true;
}