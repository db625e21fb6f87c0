/*
 * Loads a song from the built-in source, the embedded image, a named file or standard input, and
 * tells a text source from a binary image by the absence of NUL bytes in its first bytes. A source
 * is read whole and built into an image. An image is read only as far as its header and counts say
 * it reaches, and the rest of the input is counted and kept or dropped, so trailing bytes can be
 * measured. Every loaded image then goes through song_check, and it is decoded into a SongModel
 * when one is asked for. song_open chains loading, reporting, a player and facts; input_load reads
 * any input whole under a byte limit.
 */
#include "song_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "authoring/image_codec.h"
#include "authoring/song_source.h"
#include "builtin_source.h"
#include "format/song_check.h"
#include "song/song_data.h"
#include "song_facts.h"

namespace {

// Reads an input stream only as far as asked: the image's structure says how much.
struct Input {
    std::FILE* file;
    // The vector being filled, which is the caller's own (for a song, song.bytes), so what is read
    // lands there.
    std::vector<uint8_t>& bytes;
    bool failed = false;  // a read error (not the end of the input)

    // True when at least n bytes are held; false at the end of the input.
    bool fill(uint64_t n) {
        // The buffer grows at most one 1 MiB chunk ahead of what was read, so a huge count in a
        // short input never allocates its whole size.
        constexpr size_t chunk = size_t(1) << 20;
        while (bytes.size() < n) {
            const size_t held = bytes.size();
            const size_t want = n - held < chunk ? size_t(n - held) : chunk;
            bytes.resize(held + want);
            const size_t got = std::fread(bytes.data() + held, 1, want, file);
            bytes.resize(held + got);
            // Only a read of 0 bytes ends the loop; a short read goes round again.
            if (got == 0) {
                failed = std::ferror(file) != 0;
                return false;
            }
        }
        return true;
    }

    // Reads the rest of the input, counting it, up to limit bytes in all (and one
    // chunk more, so that longer input shows itself), keeping it or dropping it.
    uint64_t drain(uint64_t limit, bool keep) {
        uint64_t total = bytes.size();
        static uint8_t scratch[1 << 20];
        // Loops while total is at most limit, so it ends past limit by at most one chunk; e.g.
        // with limit 100 and 90 bytes held it reads once more and returns more than 100, which
        // tells the caller the input is too long.
        while (total <= limit) {
            const size_t got = std::fread(scratch, 1, sizeof scratch, file);
            if (got == 0) {
                failed = std::ferror(file) != 0;
                break;
            }
            if (keep) bytes.insert(bytes.end(), scratch, scratch + got);
            total += got;
        }
        return total;
    }
};

std::FILE* binary_stdin() {
#if defined(_WIN32)
    // Without binary mode, Windows would translate line ends in image bytes read from standard
    // input.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    return stdin;
}

// The ten per-channel lists in the order read_structure walks them, used for error messages only.
const char* const list_names[] = {"notes",        "program changes", "pitch bends",  "controller 1 events",
                                  "controller 2 events", "controller 3 events", "controller 4 events",
                                  "controller 5 events", "controller 6 events", "controller 7 events"};

std::string too_large_count(const std::string& what, uint32_t count) {
    return "not a song image: " + what + " would be " + std::to_string(count) + ", more than an image (at most " +
           std::to_string(max_image_bytes) + " bytes) can hold";
}

// Reads as much of the input as the image's structure covers, and sets end to
// where the structure ends (or ended so far). Stops early, with what it has, where
// the input ends; fails where the structure could not be an image.
bool read_structure(Input& in, std::string& error, uint64_t& end) {
    end = 12;
    if (!in.fill(12)) {
        // A read error returns true with what was read; the caller turns in.failed into its own
        // error.
        if (in.failed) return true;
        error = in.bytes.empty() ? "empty: neither a song image nor a song source"
                                 : "not a song image: " + std::to_string(in.bytes.size()) +
                                       " bytes, and an image begins with a 12-byte header (time division, length "
                                       "in ticks, number of tempo records)";
        return false;
    }
    const uint32_t records = read_u32(in.bytes.data() + 8);
    // Each tempo record is 10 bytes after the 12-byte header; e.g. 3 records end the tempo table
    // at 12 + 30 = 42.
    end = 12 + uint64_t(10) * records;
    // Compared in 64 bits before anything more is read, so a huge count is refused without a huge
    // fill.
    if (end > max_image_bytes) {
        error = too_large_count("the number of tempo records in its header", records) +
                "; an image begins with its time division, its length in ticks and that number, 4 bytes each";
        return false;
    }
    for (int ch = 0; ch < song_channels; ++ch) {
        for (int list = 0; list < 10; ++list) {
            // An input that ends inside the structure is not refused here; song_check judges the
            // short image later.
            if (!in.fill(end + 4)) return true;
            const uint32_t count = read_u32(in.bytes.data() + end);
            end += 4 + song_list_event_size(list) * uint64_t(count);
            if (end > max_image_bytes) {
                error = too_large_count("the number of " + std::string(list_names[list]) + " of channel " + std::to_string(ch + 1), count);
                return false;
            }
            if (list == 0 && count == 0) break;  // an absent channel is its note count alone
        }
    }
    // Three size-prefixed blocks follow the channels, each with its own limit.
    const uint32_t limits[3] = {max_global_param_size, max_patch_bank_size, max_speech_block_size};
    for (int block = 0; block < 3; ++block) {
        if (!in.fill(end + 4)) return true;
        const uint32_t size = read_u32(in.bytes.data() + end);
        end += 4;
        if (size > limits[block]) {
            // Global parameters and patch banks this large are refused by the check;
            // a speech block size this large means there is none, and the image ends.
            if (block < 2) return true;
            break;
        }
        // A speech block of size 0 ends the structure.
        if (block == 2 && size == 0) break;
        end += size;
    }
    // Reads up to the structure's end; an input that stops short is left for song_check.
    in.fill(end);
    return true;
}

// size: the file's size where it is known in advance, else 0. what: why the limit.
std::string input_too_long(uint64_t limit, uint64_t size, const char* what) {
    return "more than " + std::to_string(limit) + " bytes" + (size ? " (" + std::to_string(size) + ")" : std::string()) +
           what;
}

constexpr char image_limit[] = ": longer than any song image can be";

// Opens a named input for reading, refusing a folder and a file larger than limit
// before reading anything. Null with a reason.
std::FILE* open_input(const std::string& path, uint64_t limit, const char* what, std::string& error) {
    // A failing stat, such as for a name that does not exist, is not an error here: fopen then
    // reports it. Only a regular file's size is checked, so pipes and devices pass.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = path + ": is a directory";
            return nullptr;
        }
        if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit) {
            error = path + ": " + input_too_long(limit, uint64_t(st.st_size), what);
            return nullptr;
        }
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) error = path + ": " + std::strerror(errno);
    return file;
}

}  // namespace

bool looks_like_source(const uint8_t* bytes, size_t length) {
    // Only the first source_sniff_bytes are looked at; an empty input is not a source.
    if (length > source_sniff_bytes) length = source_sniff_bytes;
    return length > 0 && std::memchr(bytes, 0, length) == nullptr;
}

bool song_build_source(std::string_view text, const std::string& name, SongFile& song, std::string& error,
                       SongModel* model_out) {
    SongModel local;
    SongModel& model = model_out ? *model_out : local;
    Diagnostics diag;
    const bool ok = source_read(text, name, model, diag);
    song.from_source = true;
    // Warnings and errors stay in song even when reading fails, for the caller to print.
    song.warnings = std::move(diag.warnings);
    song.errors = std::move(diag.errors);
    if (!ok) {
        const size_t n = song.errors.size();
        error = name + ": " + std::to_string(n) + " error" + (n == 1 ? "" : "s");
        return false;
    }
    std::vector<uint8_t> image;
    if (!image_encode(model, image, error)) {  // source_read has laid it out once already
        error = name + ": " + error;
        return false;
    }
    // song.bytes owns the image and data points into it, so song must not be copied without
    // setting data again.
    song.bytes = std::move(image);
    song.data = song.bytes.data();
    song.size = song.bytes.size();
    song.input_size = song.bytes.size();
    return true;
}

bool song_load(const std::string& path, SongFile& song, std::string& error, Trailing trailing, SongModel* model) {
    // Reset first, so no field of an earlier load survives.
    song = SongFile{};
    // The built-in source is used only when a model is wanted; otherwise the embedded image is
    // played as it is.
    if (path.empty() && model) {
        song.name = builtin_source_path;
        if (!song_build_source({builtin_source_text, builtin_source_size}, song.name, song, error, model)) return false;
    } else if (path.empty()) {
        song.name = "embedded song";
        song.data = song_image;
        song.size = song_image_size;
        song.input_size = song_image_size;
    } else {
        const bool from_stdin = path == "-";
        song.name = from_stdin ? "standard input" : path;
        std::FILE* file = from_stdin ? binary_stdin() : open_input(path, max_image_bytes, image_limit, error);
        if (!file) return false;
        Input in{file, song.bytes};
        in.fill(source_sniff_bytes);
        // A read error in the first bytes takes the image path, where in.failed becomes a read
        // error.
        if (!in.failed && looks_like_source(song.bytes.data(), song.bytes.size())) {
            const uint64_t total = in.drain(max_source_bytes, true);
            if (!from_stdin) std::fclose(file);
            if (in.failed) {
                error = song.name + ": read error";
                return false;
            }
            if (total > max_source_bytes) {
                error = song.name + ": " + input_too_long(max_source_bytes, 0, ": longer than any song source can be");
                return false;
            }
            // Moved out because song_build_source puts the image into song.bytes.
            const std::vector<uint8_t> text = std::move(song.bytes);
            if (!song_build_source(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), song.name,
                                   song, error, model))
                return false;
        } else {
            std::string why;
            uint64_t structure_end = 0;
            const bool fits = !in.failed && read_structure(in, why, structure_end);
            // Where the structure ends, cut to what was read when the input ended early.
            const size_t image_end = size_t(std::min<uint64_t>(structure_end, song.bytes.size()));
            const uint64_t total =
                fits && !in.failed ? in.drain(max_image_bytes, trailing == Trailing::keep) : song.bytes.size();
            if (!from_stdin) std::fclose(file);
            if (in.failed) {
                error = song.name + ": read error";
                return false;
            }
            if (!fits) {
                error = song.name + ": " + why;
                return false;
            }
            if (total > max_image_bytes) {
                error = song.name + ": " + input_too_long(max_image_bytes, 0, image_limit);
                return false;
            }
            // With Trailing::count the bytes are cut to the image, while input_size keeps the full
            // count, so the trailing bytes can still be measured.
            if (trailing == Trailing::count) song.bytes.resize(image_end);
            song.data = song.bytes.data();
            song.size = image_end;
            song.input_size = total;
        }
    }
    // song_check returns a reason, or null for an image it accepts.
    if (const char* why = song_check(song.data, song.size)) {
        error = song.name + ": " + why;
        return false;
    }
    // Only images are decoded; a source filled the model while it was read.
    if (model && !song.from_source && !image_decode(song.data, song.size, *model, error)) {
        error = song.name + ": " + error;
        return false;
    }
    return true;
}

// Prints warnings, then errors, then the failure, all to standard error.
bool song_load_reporting(const std::string& path, SongFile& song, Trailing trailing, SongModel* model) {
    std::string error;
    const bool ok = song_load(path, song, error, trailing, model);
    for (const std::string& w : song.warnings) std::fprintf(stderr, "%s\n", w.c_str());
    for (const std::string& e : song.errors) std::fprintf(stderr, "%s\n", e.c_str());
    if (!ok) std::fprintf(stderr, "tarn: %s\n", error.c_str());
    return ok;
}

std::unique_ptr<SongPlayer> song_open_player(const SongFile& song, int32_t rate) {
    auto p = std::make_unique<SongPlayer>();
    player_init(*p, rate);
    // Null when player_open refuses the image.
    if (!player_open(*p, song.data, rate)) return nullptr;
    return p;
}

std::unique_ptr<SongPlayer> song_open(const std::string& path, SongFile& song, const SongWants& wants) {
    if (!song_load_reporting(path, song, Trailing::count, wants.model)) return nullptr;
    auto p = song_open_player(song, wants.rate);
    // A player that fails to open and facts that fail to count get the same message.
    if (!p || (wants.facts && !song_facts(song, *wants.facts, wants.rate))) {
        std::fprintf(stderr, "tarn: %s: refused by the reader\n", song.name.c_str());
        return nullptr;
    }
    return p;
}

bool input_load(const std::string& path, uint64_t limit, std::string& name, std::vector<uint8_t>& bytes,
                std::string& error) {
    const bool from_stdin = path == "-";
    name = from_stdin ? "standard input" : path;
    bytes.clear();
    // The limit's identity picks the text of the too-long message; other limits get none.
    const char* what = limit == max_source_bytes ? ", the most a song source may hold"
                       : limit == max_midi_bytes ? ", the most a MIDI file may hold"
                                                 : "";
    std::FILE* file = from_stdin ? binary_stdin() : open_input(path, limit, what, error);
    if (!file) return false;
    Input in{file, bytes};
    // Reads the whole input, up to one chunk past the limit.
    const uint64_t total = in.drain(limit, true);
    if (!from_stdin) std::fclose(file);
    if (in.failed) {
        error = name + ": read error";
        return false;
    }
    if (total > limit) {
        error = name + ": " + input_too_long(limit, 0, what);
        return false;
    }
    return true;
}
