// tarn render: renders a song through the player into a WAV file, 16-bit as the
// sound device receives it or the player's float samples unchanged, and ends with
// a line of facts about the render.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "command.h"
#include "destination.h"
#include "loudness.h"
#include "output/audio_output.h"
#include "song_facts.h"
#include "song_file.h"
#include "synth/units/lfo.h"
#include "synth/units/math_primitives.h"
#include "terminal.h"
#include "wav_writer.h"

namespace {

// Each pass renders, measures and writes at most this many frames.
constexpr uint32_t block_frames = 944;  // about one pass of the output thread
// A frame counts as quiet only when both channels are below this.
constexpr float silence_level = 3.16227766e-05f;  // -90 dBFS
constexpr uint64_t tail_after_end_s = 60;  // the longest tail rendered after the song's end
// Bounds a render with no length: past two hours of audio it stops and reports that the song had
// not ended.
constexpr uint64_t max_auto_s = 2 * 3600;
constexpr int32_t max_start_ms = 48695774;  // the player's positions are signed 32-bit frame counts (at 44100 Hz)
// The progress line is redrawn at most this often.
constexpr double progress_interval_s = 0.1;

// Kept as text and parsed in render_run, after the CLI validators have checked most of them.
struct RenderOptions {
    std::string song, out, seconds, frames, start_ms, format = "s16", seed, rate, from, to;
    ChannelSelection channels;
};

// Compares the last four characters without regard to case: "SONG.WAV" passes, "song.wave" does
// not.
bool has_wav_extension(const std::string& path) {
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return ext == ".wav";
}

// Factor 20 for amplitudes and 10 for powers; !(ratio > 0) sends zero, negative and NaN ratios to
// "-inf". E.g. a peak of 0.5 with factor 20 gives "-6.0".
std::string decibels(double ratio, double factor) {
    if (!(ratio > 0)) return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", factor * std::log10(ratio));
    return text;
}

// What the render measures besides writing: level, loudness, clipping.
struct RenderStats {
    float peak = 0;
    uint64_t clipped = 0;  // samples beyond the 16-bit conversion's clip level
    LoudnessMeter loudness;
    bool measuring_loudness = false;
};

// buf is interleaved stereo, hence 2 * frames samples; peak and clipping are counted per sample,
// not per frame.
void stats_add(RenderStats& s, const float* buf, uint32_t frames) {
    for (uint32_t i = 0; i < 2 * frames; ++i) {
        const float x = buf[i];
        const float a = std::fabs(x);
        if (a > s.peak) s.peak = a;
        const int32_t v = float_to_int(x * 32768.0f);  // as convert_to_pcm rounds; NaN gives INT32_MIN
        if (v > pcm_clip || v < -pcm_clip) ++s.clipped;
    }
    if (s.measuring_loudness) loudness_add(s.loudness, buf, frames);
}

// A wall time of 0 prints a speed of 0 instead of dividing by zero.
std::string summary(const RenderStats& s, uint64_t frames, int32_t rate, double wall_s) {
    char text[256];
    const double audio_s = double(frames) / rate;
    std::string lufs = "loudness not measured (built without libebur128)";
    double l;
    // The integrated value l goes to a power ratio and back through decibels(), which prints it
    // with one decimal; e.g. l = -14 prints "-14.0 LUFS".
    if (s.measuring_loudness && loudness_integrated(s.loudness, l)) lufs = decibels(std::pow(10.0, l / 10), 10) + " LUFS";
    std::snprintf(text, sizeof text, "%s of audio in %.2f s (%.1fx realtime), peak %s dBFS, %s, %llu samples clipped",
                  format_time_ms(frames, rate).c_str(), wall_s, wall_s > 0 ? audio_s / wall_s : 0.0,
                  decibels(s.peak, 20).c_str(), lufs.c_str(), (unsigned long long)s.clipped);
    return text;
}

std::string progress_text(uint64_t done, bool has_length, uint64_t frames, int32_t rate) {
    // Without a length the end is unknown, so only the time rendered so far is shown.
    if (!has_length) return "rendering " + format_time(done, rate) + " (until the song has ended and its tail is quiet)";
    const int width = 30;
    // A zero length shows a full bar and 100% rather than dividing by zero; e.g. 441000 of 882000
    // frames fills 15 of the 30 places and reads 50%.
    const int filled = frames ? int(done * width / frames) : width;
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '.') + "] " +
           std::to_string(frames ? done * 100 / frames : 100) + "%  " + format_time(done, rate) + " of " +
           format_time(frames, rate);
}

// Refused before anything is rendered: the header's sizes are 32-bit.
std::string too_long_for_wav(const std::string& option, uint64_t frames, const std::string& format_name,
                             WavFormat format, int32_t rate) {
    char limit[200];
    std::snprintf(limit, sizeof limit,
                  "%s: %llu frames of %s do not fit a WAV file, which holds at most 4 GiB: %llu frames (%.1f s) in "
                  "this format",
                  option.c_str(), (unsigned long long)frames, format_name.c_str(),
                  (unsigned long long)wav_max_frames(format), double(wav_max_frames(format)) / rate);
    return limit;
}

// Conflicting options are refused first; then rate, length and start are worked out, the song is
// opened and bars are resolved, and no usage error is returned after the output has been opened.
int render_run(const RenderOptions& o) {
    if (!o.seconds.empty() && !o.frames.empty()) return fail(exit_usage, "give --seconds or --frames, not both");
    if (!o.to.empty() && (!o.seconds.empty() || !o.frames.empty()))
        return fail(exit_usage, "give --to or a length (--seconds, --frames), not both");
    if (!o.start_ms.empty() && !o.from.empty()) return fail(exit_usage, "give --start-ms or --from, not both");
    // The name of a file to be created says what it holds; a device or a pipe
    // (-o /dev/null, -o -) is named for what it is.
    if (!has_wav_extension(o.out) && !dest_is_stream(o.out))
        return fail(exit_usage, o.out + ": the output is a WAV file and its name ends in .wav (or give -o - for "
                                        "standard output)");
    // Anything other than f32 means s16; the validator admits only these two.
    const WavFormat format = o.format == "f32" ? WavFormat::f32 : WavFormat::s16;
    uint64_t rate_value = tool_rate;
    // The text was checked by its validator; without --rate the tool's default rate stays.
    if (!o.rate.empty()) parse_decimal(o.rate, max_render_rate, rate_value);
    const int32_t rate = int32_t(rate_value);
    bool has_length = false;
    uint64_t frames = 0;
    if (!o.seconds.empty()) {
        double s = 0;
        parse_seconds(o.seconds, 86400.0, s);
        // Rounded to the nearest frame: 1.5 s at 44100 Hz gives 66150 frames.
        frames = uint64_t(std::llround(s * rate));
        has_length = true;
    } else if (!o.frames.empty()) {
        parse_decimal(o.frames, 86400ull * tool_rate, frames);
        has_length = true;
    }
    // A fixed length is checked here; a length that comes from --to is checked once the bars are
    // resolved.
    if (has_length && frames > wav_max_frames(format))
        return fail(exit_usage, too_long_for_wav(o.seconds.empty() ? "--frames " + o.frames : "--seconds " + o.seconds,
                                                 frames, o.format, format, rate));
    uint64_t start = 0;
    if (!o.start_ms.empty()) parse_decimal(o.start_ms, max_start_ms, start);
    // start is still in milliseconds here; e.g. 30 000 000 ms at 96000 Hz is 2 880 000 000 frames,
    // above INT32_MAX. The message names the largest millisecond count whose frame count, rounded
    // down, still fits.
    if (start * uint64_t(rate) / 1000 > uint64_t(INT32_MAX))
        return fail(exit_usage, "--start-ms " + o.start_ms + ": at " + std::to_string(rate) +
                                    " Hz the player starts at most " +
                                    std::to_string(((uint64_t(INT32_MAX) + 1) * 1000 - 1) / uint64_t(rate)) + " ms into a song");
    if (!o.seed.empty()) {
        uint64_t seed = 0;
        parse_decimal(o.seed, 0xFFFFFFFFull, seed);
        // Fixes the LFO's sample-and-hold sequence, so two renders with the same seed match.
        lfo_fix_seed(true, uint32_t(seed));
    }

    SongFile song;
    std::string error;
    SongFacts facts;
    // song_open prints its own errors, so a null player only needs the exit code; the facts are
    // counted at the render's rate.
    auto p = song_open(o.song, song, {rate, &facts});
    if (!p) return exit_usage;
    start = start * uint64_t(rate) / 1000;  // the player counts its positions in frames
    if (!o.from.empty() || !o.to.empty()) {
        BarRange range;
        if (!song_bar_range(facts, o.from, o.to, range, error)) return fail(exit_usage, error);
        // --from replaces the start. With --to alone the start stays the --start-ms one, and the
        // length runs from it to the range's end, or is 0 when that end lies before it.
        if (!o.from.empty()) start = range.start_frame;
        if (start > uint64_t(INT32_MAX)) return fail(exit_usage, "--from " + o.from + " lies beyond the player's reach");
        if (range.has_end) {
            frames = range.end_frame > start ? range.end_frame - start : 0;
            has_length = true;
            if (frames > wav_max_frames(format))
                return fail(exit_usage, too_long_for_wav("--to " + o.to, frames, o.format, format, rate));
        }
    }
    p->silenced_channels = channel_selection_mask(o.channels);
    player_play(*p, int32_t(start));
    // A start past the song's events leaves the player stopped; a start of 0 skips this check.
    if (start > 0 && !player_is_playing(*p))
        return fail(exit_usage, (o.from.empty() ? "--start-ms " + o.start_ms : "--from " + o.from) +
                                    " lies beyond the end of the song: its last event is at " +
                                    song_place(facts, facts.last_event_frame));

    Destination d;
    if (!dest_open(d, o.out, error)) return fail(exit_write, error);
    WavWriter w;
    // With no length known, the header is written with wav_unknown_length and the final sizes are
    // left to wav_finish, which is told whether the destination can seek.
    if (!wav_start(w, d.file, format, uint32_t(rate), has_length ? frames : wav_unknown_length)) {
        dest_discard(d);
        return fail(exit_write, o.out + ": write failed: " + std::strerror(w.error));
    }

    interrupt_catch();
    RenderStats stats;
    stats.measuring_loudness = loudness_start(stats.loudness, rate);
    StatusLine progress;
    const bool show_progress = term_is_terminal(stderr);
    progress.out = stderr;
    const auto started = std::chrono::steady_clock::now();
    // Set a second in the past, so the first block already draws the progress line.
    auto shown = started - std::chrono::seconds(1);

    std::vector<float> buf(2 * block_frames);
    std::vector<int16_t> pcm(2 * block_frames);
    uint64_t done = 0, quiet = 0;
    int64_t ended_at = -1;
    bool truncated = false;
    // Stops on a write failure or an interrupt, as well as by the length rules inside.
    while (!w.failed && !interrupt_requested()) {
        uint64_t want = block_frames;
        if (has_length) {
            if (done >= frames) break;
            if (frames - done < want) want = frames - done;
        } else {
            // Without a length, rendering goes on after the player stops until one second of
            // consecutive quiet frames (44100 at 44100 Hz), or until 60 s of tail have been
            // rendered.
            if (ended_at >= 0 && (quiet >= uint64_t(rate) || done - uint64_t(ended_at) >= tail_after_end_s * rate))
                break;
            if (done >= max_auto_s * rate) {
                truncated = true;
                break;
            }
        }
        const uint32_t n = uint32_t(want);
        player_render(*p, buf.data(), n, 0);
        // s16 goes through the same conversion as the sound device; f32 writes the rendered floats
        // as they are.
        if (format == WavFormat::s16) {
            convert_to_pcm(buf.data(), pcm.data(), 2 * n);
            wav_write_s16(w, pcm.data(), n);
        } else {
            wav_write_f32(w, buf.data(), n);
        }
        // Measured on the float samples, so the peak is seen before conversion clips it.
        stats_add(stats, buf.data(), n);
        done += n;
        if (!has_length) {
            // ended_at is the frame count at the end of the block in which the player stopped, so
            // the tail limit counts from there.
            if (ended_at < 0 && !player_is_playing(*p)) ended_at = int64_t(done);
            for (uint32_t i = 0; i < 2 * n; i += 2) {
                const bool loud = !(std::fabs(buf[i]) < silence_level && std::fabs(buf[i + 1]) < silence_level);
                // quiet counts consecutive quiet frames and is held at 0 until the song has ended,
                // so silence inside the song never ends the render.
                quiet = loud || ended_at < 0 ? 0 : quiet + 1;
            }
        }
        if (show_progress) {
            const auto now = std::chrono::steady_clock::now();
            if (std::chrono::duration<double>(now - shown).count() >= progress_interval_s) {
                status_show(progress, progress_text(done, has_length, frames, rate));
                shown = now;
            }
        }
    }
    status_clear(progress);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Built before loudness_end, since the summary reads the meter.
    const std::string line = summary(stats, done, rate, wall_s);
    loudness_end(stats.loudness);

    // The note that the file was not written is added only when the destination used a temporary
    // name.
    if (interrupt_requested()) {
        dest_discard(d);
        return fail(exit_interrupted, "interrupted after " + format_time_ms(done, rate) +
                                          (d.temp.empty() ? "" : "; " + o.out + " was not written"));
    }
    if (!wav_finish(w, d.seekable)) {
        dest_discard(d);
        return fail(exit_write, o.out + ": write failed: " + std::strerror(w.error));
    }
    if (!dest_commit(d, error)) return fail(exit_write, error);
    // The truncation notice comes after the commit: the render is still written, only cut short.
    if (truncated)
        std::fprintf(stderr, "tarn: stopped after %s; the song had not ended\n", format_time_ms(done, rate).c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
    return exit_ok;
}

}  // namespace

// The options fill a shared RenderOptions, and the returned action, which holds a copy of that
// pointer, hands them to render_run once parsing is done.
CommandAction render_command(CLI::App& app) {
    auto o = std::make_shared<RenderOptions>();
    CLI::App* c = app.add_subcommand("render", "render the song to a stereo WAV file at 44100 Hz, or at the rate of --rate");
    c->add_option("SONG", o->song, "song image or song source file, - for standard input (default: the built-in song)");
    c->add_option("-o,--output", o->out,
                  "the WAV file to write (its name ends in .wav), - for standard output, or a device or named pipe")
        ->type_name("OUT.wav")
        ->required();
    c->add_option("--seconds", o->seconds,
                  "length in seconds (default: until the song has ended and its tail has stayed below -90 dBFS "
                  "for 1 s)")
        ->type_name("S")
        ->check(decimal_seconds(86400));
    c->add_option("--frames", o->frames, "length in frames")
        ->type_name("N")
        ->check(decimal_whole(0, 86400ull * tool_rate));
    c->add_option("--start-ms", o->start_ms, "start T milliseconds into the song")
        ->type_name("T")
        ->check(decimal_whole(0, max_start_ms));
    add_bar_options(*c, o->from, o->to);
    c->add_option("--format", o->format,
                  "s16: 16-bit PCM as sent to the sound device (default); f32: the player's float samples")
        ->type_name("s16|f32")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // An empty string accepts the value; any other text is the error shown.
                return text == "s16" || text == "f32" ? "" : "s16 or f32, not '" + text + "'";
            },
            "", "format"));
    c->add_option("--seed", o->seed, "fixed LFO sample-and-hold seed: repeatable renders")
        ->type_name("N")
        ->check(decimal_whole(0, 0xFFFFFFFFull));
    c->add_option("--rate", o->rate,
                  "sample rate in Hz, " + std::to_string(min_render_rate) + " to " + std::to_string(max_render_rate) +
                      " (default 44100), written into the WAV header; the engine renders at this rate (the "
                      "README says what changes with it)")
        ->type_name("HZ")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                uint64_t v;
                // Accepts min_render_rate up to max_render_rate; parse_decimal refuses anything
                // above the maximum.
                if (parse_decimal(text, max_render_rate, v) && v >= uint64_t(min_render_rate)) return {};
                return "a sample rate in Hz from " + std::to_string(min_render_rate) + " to " +
                       std::to_string(max_render_rate) + ", not '" + text +
                       "' (below 44100 Hz the engine's reverb and filters can diverge; above 96468 Hz its "
                       "frame outgrows its buffers)";
            },
            "", "rate"));
    add_channel_options(*c, o->channels);
    return [o] { return render_run(*o); };
}
