// tarn: inspects song images and renders them through the player.
//
//   tarn info [SONG]        the image's structure, or what is wrong with it
//   tarn ticks [SONG]       every tick: frame, song time and stream bytes
//   tarn render [SONG] -o OUT.wav ...
//   tarn build SOURCE -o SONG.bin    song source to image (authoring_commands.h)
//   tarn dump [SONG] -o SOURCE       image to song source
//   tarn import FILE.mid -o SOURCE   MIDI file to song source
//
// Without SONG the embedded song is used. Exit status: 0 success, 1 a file could
// not be written, 2 a bad command line or a song that cannot be read.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "output/audio_output.h"
#include "player/song_player.h"
#include "song/song_data.h"
#include "synth/units/lfo.h"
#include "wav_writer.h"
#ifdef TARN_AUTHORING
#include "authoring_commands.h"
#endif

namespace {

// The one rate every command opens the player at.
constexpr int32_t rate = 44100;
constexpr uint32_t block_frames = 944;  // about one pass of the output thread
// Success returns 0.
constexpr int exit_write = 1, exit_usage = 2;

// The authoring lines are adjacent literals inside the #ifdef, so builds without TARN_AUTHORING
// neither list nor accept those commands.
const char usage_text[] =
    "usage: tarn COMMAND [SONG] [OPTIONS]\n"
    "\n"
    "Inspects a song image and renders it through the player at 44100 Hz.\n"
    "SONG is a song image file; without it the song built into the program is used.\n"
    "\n"
    "commands:\n"
    "  info [SONG]                  header, tempo records, channel lists, global\n"
    "                               parameters, patches and speech texts\n"
    "  ticks [SONG] [--limit N]     one line per tick from the start of the song:\n"
    "                               frame, song time in ticks, stream bytes in hex\n"
    "  render [SONG] -o OUT.wav     render to a stereo WAV file\n"
    "      --seconds S | --frames N length (default: until the song has ended and\n"
    "                               its tail has stayed below -90 dBFS for 1 s)\n"
    "      --start-ms T             start T milliseconds into the song\n"
    "      --format s16|f32         16-bit PCM as sent to the sound device (default)\n"
    "                               or the player's float samples unchanged\n"
    "      --seed N                 fixed LFO sample-and-hold seed: repeatable renders\n"
#ifdef TARN_AUTHORING
    "  build SOURCE -o SONG.bin     build a song image from song source\n"
    "                               (docs/song-format.md); --format cpp writes C++\n"
    "  dump [SONG] -o SOURCE        write a song image as song source\n"
    "  import FILE.mid -o SOURCE    turn a MIDI file into song source\n"
    "      --with SOURCE            take the patches and globals from SOURCE\n"
#endif
    "  help, --help                 this text\n";

// Prints "tarn: MESSAGE" to standard error and returns status, so a caller can write `return
// fail(...)`.
int fail(int status, const std::string& message) {
    std::fprintf(stderr, "tarn: %s\n", message.c_str());
    return status;
}

// A song image: the embedded one, or a file's bytes.
struct Song {
    // For a file, data points into bytes. For the embedded song it points at song_image and bytes
    // stays empty. A copied Song keeps pointing at the original's bytes.
    std::string name;
    std::vector<uint8_t> bytes;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// A null path selects the embedded image. Otherwise the whole file is read with no size bound.
// Both kinds go through song_check, and every error begins with the song's name or path.
bool load_song(const char* path, Song& song, std::string& error) {
    if (!path) {
        song.name = "embedded song";
        song.data = song_image;
        song.size = song_image_size;
    } else {
        song.name = path;
        std::FILE* f = std::fopen(path, "rb");
        if (!f) {
            error = std::string(path) + ": " + std::strerror(errno);
            return false;
        }
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) song.bytes.insert(song.bytes.end(), buf, buf + n);
        // fread returns 0 both at end of file and on error, so ferror is what tells a failed read
        // apart from a complete one.
        const bool bad = std::ferror(f);
        std::fclose(f);
        if (bad) {
            error = std::string(path) + ": read error";
            return false;
        }
        song.data = song.bytes.data();
        song.size = song.bytes.size();
    }
    // song_check returns null when the image passes, or else a reason. The embedded image is
    // checked too.
    if (const char* why = song_check(song.data, song.size)) {
        error = song.name + ": " + why;
        return false;
    }
    return true;
}

bool parse_u64(const char* s, uint64_t max, uint64_t& out) {
    // A leading sign is refused because strtoull would accept "-1" and return the largest value.
    // An empty string is refused as well.
    if (!s || !*s || *s == '-' || *s == '+') return false;
    char* end;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    // errno catches out-of-range input and *end catches trailing text. For example, "12x" fails,
    // and so does any value above max.
    if (errno || *end || v > max) return false;
    out = v;
    return true;
}

// Unlike parse_u64, a sign is accepted. The value must fit in int32_t, so "2147483648" fails.
bool parse_i32(const char* s, int32_t& out) {
    if (!s || !*s) return false;
    char* end;
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
    out = int32_t(v);
    return true;
}

// Reads four bytes as a little-endian integer: 10 27 00 00 gives 10000.
uint32_t u32_at(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::unique_ptr<SongPlayer> open_player(const Song& song) {
    auto p = std::make_unique<SongPlayer>();
    player_init(*p, 1000);
    // A null return makes each command fail with exit status 2.
    if (!player_open(*p, song.data, rate)) return nullptr;  // song_check has passed: not expected
    return p;
}

// ---- info ----

int cmd_info(const Song& song) {
    auto p = open_player(song);
    if (!p) return fail(exit_usage, song.name + ": refused by the reader");
    const SongView& v = p->view;
    std::printf("song: %s, %zu bytes\n", song.name.c_str(), song.size);
    std::printf("time division: %u ticks per quarter note\n", v.time_division);
    std::printf("song length: %u ticks\n", v.song_length);

    std::printf("global records: %u\n", v.global_count);
    const uint32_t n = v.global_count;
    uint32_t time = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* r = v.global_records;
        // The records are stored column by column. With n records, the three bytes of record i's
        // time step sit at i, n+i and 2n+i, its four tempo bytes at 3n+4i, and three single-byte
        // fields at 7n+i, 8n+i and 9n+i. Times accumulate, so steps of 0, 480 and 480 print 0, 480
        // and 960.
        time += uint32_t(r[i]) | uint32_t(r[n + i]) << 8 | uint32_t(r[2 * n + i]) << 16;
        const uint32_t tempo = u32_at(r + 3 * n + 4 * i);
        // The tempo is in microseconds per quarter note, so 500000 prints 120.00 per minute. A
        // tempo of 0 prints 0 instead of dividing.
        std::printf("  time %u: tempo %u us per quarter note (%.2f per minute), time signature %u/%u, %u\n", time,
                    tempo, tempo ? 60e6 / tempo : 0.0, r[7 * n + i], r[8 * n + i], r[9 * n + i]);
    }

    std::printf("channels:        notes programs  bends  ctl1  ctl2  ctl3  ctl4  ctl5  ctl6  ctl7\n");
    std::string absent;
    for (int c = 0; c < song_channels; ++c) {
        const ChannelView& ch = v.channels[c];
        // A channel with no notes is listed as absent, whatever its other counts.
        if (ch.note_count == 0) {
            absent += ' ';
            absent += std::to_string(c);
            continue;
        }
        std::printf("  channel %2d: %8u %8u %6u", c, ch.note_count, ch.program_count, ch.bend_count);
        for (int k = 0; k < song_controllers; ++k) std::printf(" %5u", ch.controller_count[k]);
        std::printf("\n");
    }
    std::printf("  absent:%s\n", absent.empty() ? " none" : absent.c_str());

    // The section's length is read from the four bytes just before it. At most 64 bytes are
    // printed, followed by "..." when there are more.
    const uint32_t g = u32_at(v.global_params - 4);
    std::printf("global parameters: %u bytes:", g);
    for (uint32_t i = 0; i < g && i < 64; ++i) std::printf(" %u", v.global_params[i]);
    std::printf("%s\n", g > 64 ? " ..." : "");

    const uint32_t k = u32_at(v.patch_bank - 4);
    // The bank opens with a table of u32 patch offsets, and the first offset is read as that
    // table's size. For example, a first offset of 12 means 3 patches. A bank under 4 bytes has
    // none.
    const uint32_t patches = k < 4 ? 0 : u32_at(v.patch_bank) / 4;
    std::printf("patch bank: %u bytes, %u patches\n", k, patches);
    for (uint32_t i = 0; i < patches; ++i) {
        const uint32_t offset = u32_at(v.patch_bank + 4 * i);
        const uint8_t* patch = v.patch_bank + offset;
        // Each patch's size is taken as 90 fixed bytes plus 3 per modulation entry, with the entry
        // count at byte 89 and the polyphony at byte 88. Five entries give 95 + 10 = 105 bytes.
        std::printf("  patch %u: offset %u, %u bytes, polyphony %u, %u modulation entries\n", i, offset,
                    90 + 3 * patch[89], patch[88], patch[89]);
    }

    if (!v.speech_block) {
        // With no speech block, the u32 right after the patch bank is what gets printed as the
        // size field.
        std::printf("speech block: none, size field %u (every text is a single blank)\n",
                    u32_at(v.patch_bank + k));
    } else {
        // The block's size comes from the four bytes before it, and its first u32 holds the text
        // count.
        const uint32_t s = u32_at(v.speech_block - 4);
        const uint32_t t = u32_at(v.speech_block);
        std::printf("speech block: %u bytes, %u texts\n", s, t);
        for (uint32_t i = 0; i < t; ++i) std::printf("  text %u: \"%s\"\n", i, v.speech_texts[i]);
    }
    // This is where the image's read part ends: the end of the speech block, or else the patch
    // bank's end plus the 4-byte speech size field and the size it holds. Any bytes beyond that
    // are reported as unread.
    const size_t end = size_t(v.speech_block ? v.speech_block + u32_at(v.speech_block - 4) - song.data
                                             : v.patch_bank + k + 4 + u32_at(v.patch_bank + k) - song.data);
    if (end < song.size) std::printf("trailing bytes after the speech block: %zu (not read)\n", song.size - end);
    return 0;
}

// ---- ticks ----

struct TickPrinter {
    // tick_frame counts from the start of the current render call, so print_tick adds this to give
    // frames from the song's start.
    uint64_t rendered = 0;  // frames delivered before the current render call
    uint64_t printed = 0;
    uint64_t limit = 0;     // 0: no limit
};

void print_tick(void* ctx, const SongPlayer& p, const uint8_t* stream, uint32_t length) {
    auto* t = static_cast<TickPrinter*>(ctx);
    // Ticks past the limit within the final block are dropped here. The render loop checks the
    // limit only between blocks.
    if (t->limit && t->printed >= t->limit) return;
    std::printf("%llu %u", (unsigned long long)(t->rendered + p.tick_frame), p.current_time);
    for (uint32_t i = 0; i < length; ++i) std::printf(" %02X", stream[i]);
    std::printf("\n");
    ++t->printed;
}

int cmd_ticks(const Song& song, uint64_t limit) {
    auto p = open_player(song);
    if (!p) return fail(exit_usage, song.name + ": refused by the reader");
    TickPrinter t;
    t.limit = limit;
    p->tick_observer = print_tick;
    p->observer_context = &t;
    player_play(*p, 0);
    std::vector<float> buf(2 * block_frames);
    std::printf("# frame song-time stream\n");
    // Rendering stops when the player leaves play_playing or the limit is reached. Without a limit
    // it runs until the song stops on its own.
    while (p->play_state.load() == play_playing && !(limit && t.printed >= limit)) {
        player_render(*p, buf.data(), block_frames, 0);
        t.rendered += block_frames;
    }
    // A failed flush of standard output yields exit status 1, so write errors on the printed ticks
    // are not lost.
    return std::fflush(stdout) == 0 ? 0 : exit_write;
}

// ---- render ----

struct RenderOptions {
    // The caller must set this: main refuses render without -o.
    const char* out = nullptr;
    // Set by --frames and also by --seconds (main converts seconds to frames). When clear, the
    // render length is decided automatically.
    bool has_frames = false;
    uint64_t frames = 0;
    int32_t start_ms = 0;
    WavFormat format = WavFormat::s16;
    bool has_seed = false;
    uint32_t seed = 0;
};

constexpr float silence_level = 3.16227766e-05f;  // -90 dBFS
constexpr uint64_t tail_after_end = 60ull * rate;  // the longest tail rendered after the song's end
// Two hours, 317,520,000 frames. This bound applies only when no length was given.
constexpr uint64_t max_auto_frames = 2ull * 3600 * rate;

int cmd_render(const Song& song, const RenderOptions& o) {
    // The seed is fixed before the player is opened and started.
    if (o.has_seed) lfo_fix_seed(true, o.seed);
    auto p = open_player(song);
    if (!p) return fail(exit_usage, song.name + ": refused by the reader");
    player_play(*p, o.start_ms);

    // Written beside the output under a temporary name and renamed at the end, so
    // no partial file is ever left under the output's name.
    const std::string temp = std::string(o.out) + ".part";
    WavWriter w;
    if (!wav_open(w, temp.c_str(), o.format, rate)) {
        const int err = errno;
        std::remove(temp.c_str());
        return fail(exit_write, std::string(o.out) + ": cannot write: " + std::strerror(err));
    }

    std::vector<float> buf(2 * block_frames);
    std::vector<int16_t> pcm(2 * block_frames);
    uint64_t done = 0, quiet = 0;
    int64_t ended_at = -1;
    bool truncated = false;
    // The loop ends when the writer fails, when the requested frames are done, or when the
    // automatic end conditions below are met. With --frames 1000, blocks of 944 and then 56 frames
    // are rendered.
    while (!w.failed) {
        uint64_t want = block_frames;
        if (o.has_frames) {
            if (done >= o.frames) break;
            if (o.frames - done < want) want = o.frames - done;
        } else {
            // Same stop rule as song_levels: one quiet second after the end, or 2,646,000 frames
            // past it.
            if (ended_at >= 0 && (quiet >= uint64_t(rate) || done - uint64_t(ended_at) >= tail_after_end)) break;
            if (done >= max_auto_frames) {
                // The file is kept. The warning is printed only after the rename succeeds.
                truncated = true;
                break;
            }
        }
        // want never exceeds block_frames here, so the narrowing is exact.
        const uint32_t n = uint32_t(want);
        player_render(*p, buf.data(), n, 0);
        if (o.format == WavFormat::s16) {
            // 2 * n because the buffer holds interleaved left and right samples.
            convert_to_pcm(buf.data(), pcm.data(), 2 * n);
            wav_write_s16(w, pcm.data(), n);
        } else {
            wav_write_f32(w, buf.data(), n);
        }
        done += n;
        if (!o.has_frames) {
            // The end is found after each block, so it is known only to the nearest block.
            if (ended_at < 0 && !player_is_playing(*p)) ended_at = int64_t(done);
            for (uint32_t i = 0; i < 2 * n; i += 2) {
                const bool loud = !(std::fabs(buf[i]) < silence_level && std::fabs(buf[i + 1]) < silence_level);
                // A frame counts as quiet only when both channels are below -90 dBFS.
                quiet = loud || ended_at < 0 ? 0 : quiet + 1;
            }
        }
    }
    // This also runs after a write failure ends the loop, so the temporary file is removed and the
    // output's name is never touched.
    if (!wav_finish(w)) {
        std::remove(temp.c_str());
        return fail(exit_write, std::string(o.out) + ": write failed");
    }
    if (std::rename(temp.c_str(), o.out) != 0) {
        const int err = errno;
        std::remove(temp.c_str());
        return fail(exit_write, std::string(o.out) + ": cannot rename into place: " + std::strerror(err));
    }
    if (truncated) std::fprintf(stderr, "tarn: stopped after %llu frames; the song had not ended\n",
                                (unsigned long long)done);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With no command, usage goes to standard error with status 2. Asking for help prints it to
    // standard output with status 0.
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return exit_usage;
    }
    const std::string command = argv[1];
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(usage_text, stdout);
        return 0;
    }
#ifdef TARN_AUTHORING
    if (command == "build" || command == "dump" || command == "import") {
        // The authoring commands get every argument after the command name, unparsed by the loop
        // below.
        const std::vector<std::string> rest(argv + 2, argv + argc);
        return command == "build" ? cmd_build(rest) : command == "dump" ? cmd_dump(rest) : cmd_import(rest);
    }
#endif
    // Every remaining path needs one of these three commands.
    if (command != "info" && command != "ticks" && command != "render")
        return fail(exit_usage, "unknown command '" + command + "' (tarn --help lists them)");

    const char* song_path = nullptr;
    uint64_t limit = 0;
    RenderOptions ro;
    bool has_seconds = false;
    // An argument longer than one character that starts with '-' is an option, so "-" alone counts
    // as a song path. Every option takes a value. info accepts none, ticks accepts only --limit,
    // and render accepts all the others.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const bool takes_value = a == "--limit" || a == "-o" || a == "--seconds" || a == "--frames" ||
                                 a == "--start-ms" || a == "--format" || a == "--seed";
        const bool allowed = command == "ticks" ? a == "--limit" : command == "render" ? takes_value && a != "--limit"
                                                                                        : false;
        if (a.size() > 1 && a[0] == '-') {
            if (!allowed) return fail(exit_usage, "unknown option '" + a + "' for " + command);
            if (i + 1 >= argc) return fail(exit_usage, "option " + a + " needs a value");
            const char* value = argv[++i];
            uint64_t u;
            if (a == "--limit") {
                // A limit of 0 is refused because TickPrinter uses 0 to mean no limit.
                if (!parse_u64(value, UINT64_MAX, limit) || limit == 0)
                    return fail(exit_usage, "--limit needs a positive whole number, not '" + std::string(value) + "'");
            } else if (a == "-o") {
                ro.out = value;
            } else if (a == "--seconds") {
                char* end;
                errno = 0;
                const double s = std::strtod(value, &end);
                // !(s >= 0) rejects NaN as well as negative values. A repeated --seconds replaces
                // the earlier one, unlike --frames.
                if (errno || *end || !*value || !(s >= 0) || s > 86400.0)
                    return fail(exit_usage, "--seconds needs a number of seconds from 0 to 86400, not '" +
                                                std::string(value) + "'");
                // The frame count is rounded to the nearest frame: 1.5 s gives 66150 frames.
                ro.frames = uint64_t(std::llround(s * rate));
                has_seconds = true;
            } else if (a == "--frames") {
                // The cap is 24 hours, 3,810,240,000 frames.
                if (!parse_u64(value, 86400ull * rate, u))
                    return fail(exit_usage, "--frames needs a whole number up to 24 hours of frames, not '" +
                                                std::string(value) + "'");
                if (ro.has_frames) return fail(exit_usage, "--frames given twice");
                ro.frames = u;
                ro.has_frames = true;
            } else if (a == "--start-ms") {
                if (!parse_i32(value, ro.start_ms) || ro.start_ms < 0 || ro.start_ms > 48695774)
                    return fail(exit_usage, "--start-ms needs milliseconds from 0 to 48695774, not '" +
                                                std::string(value) + "'");
            } else if (a == "--format") {
                if (std::strcmp(value, "s16") == 0)
                    ro.format = WavFormat::s16;
                else if (std::strcmp(value, "f32") == 0)
                    ro.format = WavFormat::f32;
                else
                    return fail(exit_usage, "--format is s16 or f32, not '" + std::string(value) + "'");
            } else if (a == "--seed") {
                if (!parse_u64(value, 0xFFFFFFFFull, u))
                    return fail(exit_usage, "--seed needs a whole number from 0 to 4294967295, not '" +
                                                std::string(value) + "'");
                ro.seed = uint32_t(u);
                ro.has_seed = true;
            }
        } else if (!song_path) {
            song_path = argv[i];
        } else {
            return fail(exit_usage, "more than one song given ('" + std::string(song_path) + "', '" + a + "')");
        }
    }
    // Both are stored in ro.frames, so they cannot both be given. Seconds then take the --frames
    // path in cmd_render.
    if (has_seconds && ro.has_frames) return fail(exit_usage, "give --seconds or --frames, not both");
    if (has_seconds) ro.has_frames = true;
    // The output is checked here, before any song is loaded.
    if (command == "render" && !ro.out) return fail(exit_usage, "render needs an output file: -o OUT.wav");

    Song song;
    std::string error;
    // A song that cannot be read or fails its check exits with status 2.
    if (!load_song(song_path, song, error)) return fail(exit_usage, error);
    if (command == "info") return cmd_info(song);
    if (command == "ticks") return cmd_ticks(song, limit);
    return cmd_render(song, ro);
}
