// What the source fuzz targets require of every reading: a refusal lists its
// errors (at most 50 and a count of the rest) at places inside the text; an
// accepted song lays out as an image the bounded check accepts, and written back
// as source it reads again into the same image.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/image_codec.h"
#include "authoring/song_limits.h"
#include "authoring/song_source.h"
#include "format/song_check.h"
#include "player/song_player.h"

namespace fuzz {

[[noreturn]] inline void fail(const std::string& what, std::string_view text) {
    std::fprintf(stderr, "%s\n--- the source (%zu bytes) begins:\n%.*s\n", what.c_str(), text.size(),
                 int(text.size() < 2000 ? text.size() : 2000), text.data());
    std::abort();
}

// The characters of each line (UTF-8 continuation bytes take no column).
inline std::vector<size_t> line_lengths(std::string_view text) {
    std::vector<size_t> lines(1, 0);
    for (const char c : text) {
        if (c == '\n') lines.push_back(0);
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++lines.back();
    }
    return lines;
}

// "PATH:LINE:COLUMN: KIND: ..." with the place inside the text (a column may
// point just past a line's end, where a line end or the file's end is missing),
// or "PATH: KIND: and N more ...".
inline void check_message(const std::string& m, const std::string& path, const char* kind,
                          const std::vector<size_t>& lines, std::string_view text) {
    const std::string more = path + ": " + kind + ": and ";
    if (m.compare(0, more.size(), more) == 0) return;
    unsigned long line = 0, column = 0;
    int used = 0;
    if (m.compare(0, path.size() + 1, path + ":") != 0 ||
        std::sscanf(m.c_str() + path.size() + 1, "%lu:%lu: %n", &line, &column, &used) != 2 || used == 0 ||
        m.compare(path.size() + 1 + size_t(used), std::string(kind).size() + 2, std::string(kind) + ": ") != 0)
        fail("a message without its place: " + m, text);
    if (line < 1 || line > lines.size() || column < 1 || column > lines[line - 1] + 2)
        fail("a message whose place lies outside the text: " + m, text);
}

inline void check_reading(std::string_view text, const std::string& path = "fuzz.toml") {
    SongModel song;
    Diagnostics diag;
    const bool ok = source_read(text, path, song, diag);
    const std::vector<size_t> lines = line_lengths(text);
    if (diag.errors.size() > max_messages + 1 || diag.warnings.size() > max_messages + 1)
        fail("more messages listed than the cap", text);
    for (const std::string& e : diag.errors) check_message(e, path, "error", lines, text);
    for (const std::string& w : diag.warnings) check_message(w, path, "warning", lines, text);
    if (!ok) {
        if (diag.errors.empty() || diag.errors_found < diag.errors.size()) fail("a refusal without its errors", text);
        return;
    }
    if (diag.errors_found) fail("errors, yet the song was read", text);
    std::vector<uint8_t> image;
    std::string why;
    if (!image_encode(song, image, why)) fail("a song read that cannot be laid out: " + why, text);
    if (const char* refused = song_check(image.data(), image.size())) fail(std::string("the check refuses it: ") + refused, text);
    if (const std::string fault = song_playback_fault(song); !fault.empty()) fail("it would not play as written: " + fault, text);

    const std::string again = source_write(song);
    SongModel back;
    Diagnostics back_diag;
    if (!source_read(again, "again.toml", back, back_diag))
        fail("its source written back is refused: " + (back_diag.errors.empty() ? "" : back_diag.errors[0]), text);
    std::vector<uint8_t> back_image;
    if (!image_encode(back, back_image, why) || back_image != image) fail("its source written back is another song", text);
}

}  // namespace fuzz
