// Songs handed to the tool: the embedded one, a file, or standard input, each a
// song image or a song source (docs/song-format.md), told apart by their content
// (see looks_like_source), not by their names. A source
// is built into an image as `tarn build` builds it. Input is read no further than
// an image or a source can reach and checked before the player reads it, so a file
// that is neither, a truncated image or endless input gets a reason instead of a
// crash or a read without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "authoring/song_limits.h"
#include "player/song_player.h"

struct SongFacts;
struct SongModel;

// The largest image taken. The image's own counts allow far more (each event
// count is a u32, so the channel sections alone could declare terabytes), but
// the player addresses an image as one object, and the 32-bit build can address
// no object of 2^31 bytes or more: larger input cannot be played anywhere.
constexpr uint64_t max_image_bytes = 0x7FFFFFFF;

struct SongFile {
    std::string name;                // what messages call it
    std::vector<uint8_t> bytes;      // the image, when read from a file
    const uint8_t* data = nullptr;   // the image
    size_t size = 0;                 // its length: up to the end of its last section
    uint64_t input_size = 0;         // bytes of input, trailing bytes included
    bool from_source = false;        // built from a song source
    // The source's build messages, "FILE:LINE:COLUMN: warning: ..." and "...: error: ...".
    std::vector<std::string> warnings, errors;
};

// What song_load does with bytes after the image's last section: count them only,
// or keep them in the image's bytes (data then holds input_size bytes), for a
// command that carries them on.
enum class Trailing { count, keep };

// Loads a song: "" for the embedded one, "-" for standard input, else a file.
// False with a one-line reason (which begins with the song's name); a source that
// does not build has its errors in song.errors and the reason counts them.
// With model, the song also comes as the authoring model (a source as read, an
// image decoded), and "" names the built-in song's source, whose patches have
// names, instead of its image.
bool song_load(const std::string& path, SongFile& song, std::string& error, Trailing trailing = Trailing::count,
               SongModel* model = nullptr);

// song_load for a command: the source's warnings and errors go to standard error
// as `tarn build` prints them, and a failure's reason after them ("tarn: REASON").
bool song_load_reporting(const std::string& path, SongFile& song, Trailing trailing = Trailing::count,
                         SongModel* model = nullptr);

// Whether input that begins with these bytes (its first 1024, or all of shorter
// input) is read as song source: a source is text and holds no zero byte, while
// every image under 160 MB has one among its first twelve bytes (the high byte of
// its count of tempo records).
bool looks_like_source(const uint8_t* bytes, size_t length);
constexpr size_t source_sniff_bytes = 1024;

// Builds a song source into an image (and into model, when given). False when it
// has errors; the reason then names the source and counts them.
bool song_build_source(std::string_view text, const std::string& name, SongFile& song, std::string& error,
                       SongModel* model = nullptr);

// Other input the tool reads whole (song sources, MIDI files; their bounds
// max_source_bytes and max_midi_bytes keep the work and memory in proportion to
// a song): "-" for standard input, else a file, read no further than limit bytes. name is what messages call
// it. False with a one-line reason (which begins with the name).
bool input_load(const std::string& path, uint64_t limit, std::string& name, std::vector<uint8_t>& bytes,
                std::string& error);

constexpr int32_t tool_rate = 44100;  // the player program's rate, and the tool's unless told otherwise

// The sample rates a render may use. The engine's work buffers hold one engine
// frame, rate x 128 / 44100 samples rounded up, of at most work_buffer_len (280)
// samples. Below 44100 Hz the reverb's damping and the voice filters' frequency
// coefficients, which scale with 44100 / rate, pass 1 at the top of their ranges,
// where those filters diverge (the reverb's default damping does at 22050 Hz).
constexpr int32_t min_render_rate = 44100;
constexpr int32_t max_render_rate = 96468;
static_assert((int64_t(max_render_rate) * 128 + 44099) / 44100 <= work_buffer_len &&
                  (int64_t(max_render_rate + 1) * 128 + 44099) / 44100 > work_buffer_len,
              "the largest rate whose engine frame fits the work buffers");

// A player with the song open at rate Hz and its time unit the frame: the times
// given to player_play and player_stop count frames, so a start can fall on any
// frame (a bar's first). Null only if the player refuses a song that song_load accepted.
std::unique_ptr<SongPlayer> song_open_player(const SongFile& song, int32_t rate = tool_rate);

// What a command asks of song_open besides the player.
struct SongWants {
    int32_t rate = tool_rate;
    SongFacts* facts = nullptr;  // set: the song's facts at rate, filled
    SongModel* model = nullptr;  // set: the song as the authoring model (see song_load)
};

// A song opened for a command: loaded as song_load_reporting loads it, with a player
// open at the rate (song_open_player) and what else is wanted. Null when the song
// cannot be loaded or the player refuses it; the reason is then on standard error
// ("tarn: NAME: refused by the reader" for a refusal). The player reads song's image
// in place: song outlives it.
std::unique_ptr<SongPlayer> song_open(const std::string& path, SongFile& song, const SongWants& wants = {});

