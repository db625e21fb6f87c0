// tarn render: renders a song through the player into a WAV file, 16-bit as the
// sound device receives it or the player's float samples unchanged.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "command.h"
#include "output/audio_output.h"
#include "song_file.h"
#include "synth/units/lfo.h"
#include "wav_writer.h"

namespace {

constexpr uint32_t block_frames = 944;  // about one pass of the output thread
constexpr float silence_level = 3.16227766e-05f;  // -90 dBFS
constexpr uint64_t tail_after_end = 60ull * tool_rate;  // the longest tail rendered after the song's end
constexpr uint64_t max_auto_frames = 2ull * 3600 * tool_rate;
constexpr int32_t max_start_ms = 48695774;  // the player's positions are signed 32-bit frame counts

struct RenderOptions {
    std::string song, out, seconds, frames, start_ms, format = "s16", seed;
};

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "tarn: %s\n", message.c_str());
    return status;
}

int render_run(const RenderOptions& o) {
    if (!o.seconds.empty() && !o.frames.empty()) return fail(exit_usage, "give --seconds or --frames, not both");
    bool has_length = false;
    uint64_t frames = 0;
    if (!o.seconds.empty()) {
        double s = 0;
        parse_seconds(o.seconds, 86400.0, s);
        frames = uint64_t(std::llround(s * tool_rate));
        has_length = true;
    } else if (!o.frames.empty()) {
        parse_decimal(o.frames, 86400ull * tool_rate, frames);
        has_length = true;
    }
    uint64_t start = 0;
    if (!o.start_ms.empty()) parse_decimal(o.start_ms, max_start_ms, start);
    const WavFormat format = o.format == "f32" ? WavFormat::f32 : WavFormat::s16;
    if (!o.seed.empty()) {
        uint64_t seed = 0;
        parse_decimal(o.seed, 0xFFFFFFFFull, seed);
        lfo_fix_seed(true, uint32_t(seed));
    }

    SongFile song;
    std::string error;
    if (!song_load(o.song, song, error)) return fail(exit_usage, error);
    auto p = song_open_player(song);
    if (!p) return fail(exit_usage, song.name + ": refused by the reader");
    player_play(*p, int32_t(start));

    // Written beside the output under a temporary name and renamed at the end, so
    // no partial file is ever left under the output's name.
    const std::string temp = o.out + ".part";
    WavWriter w;
    if (!wav_open(w, temp.c_str(), format, tool_rate)) {
        const int err = errno;
        std::remove(temp.c_str());
        return fail(exit_write, o.out + ": cannot write: " + std::strerror(err));
    }

    std::vector<float> buf(2 * block_frames);
    std::vector<int16_t> pcm(2 * block_frames);
    uint64_t done = 0, quiet = 0;
    int64_t ended_at = -1;
    bool truncated = false;
    while (!w.failed) {
        uint64_t want = block_frames;
        if (has_length) {
            if (done >= frames) break;
            if (frames - done < want) want = frames - done;
        } else {
            if (ended_at >= 0 && (quiet >= uint64_t(tool_rate) || done - uint64_t(ended_at) >= tail_after_end)) break;
            if (done >= max_auto_frames) {
                truncated = true;
                break;
            }
        }
        const uint32_t n = uint32_t(want);
        player_render(*p, buf.data(), n, 0);
        if (format == WavFormat::s16) {
            convert_to_pcm(buf.data(), pcm.data(), 2 * n);
            wav_write_s16(w, pcm.data(), n);
        } else {
            wav_write_f32(w, buf.data(), n);
        }
        done += n;
        if (!has_length) {
            if (ended_at < 0 && !player_is_playing(*p)) ended_at = int64_t(done);
            for (uint32_t i = 0; i < 2 * n; i += 2) {
                const bool loud = !(std::fabs(buf[i]) < silence_level && std::fabs(buf[i + 1]) < silence_level);
                quiet = loud || ended_at < 0 ? 0 : quiet + 1;
            }
        }
    }
    if (!wav_finish(w)) {
        std::remove(temp.c_str());
        return fail(exit_write, o.out + ": write failed");
    }
    if (std::rename(temp.c_str(), o.out.c_str()) != 0) {
        const int err = errno;
        std::remove(temp.c_str());
        return fail(exit_write, o.out + ": cannot rename into place: " + std::strerror(err));
    }
    if (truncated)
        std::fprintf(stderr, "tarn: stopped after %llu frames; the song had not ended\n", (unsigned long long)done);
    return exit_ok;
}

}  // namespace

CommandAction render_command(CLI::App& app) {
    auto o = std::make_shared<RenderOptions>();
    CLI::App* c = app.add_subcommand("render", "render the song to a stereo WAV file at 44100 Hz");
    c->add_option("SONG", o->song, "song image file, - for standard input (default: the built-in song)");
    c->add_option("-o,--output", o->out, "the WAV file to write")->type_name("OUT.wav")->required();
    c->add_option("--seconds", o->seconds,
                  "length in seconds (default: until the song has ended and its tail has stayed below -90 dBFS "
                  "for 1 s)")
        ->type_name("S")
        ->check(decimal_seconds(86400));
    c->add_option("--frames", o->frames, "length in frames")->type_name("N")->check(decimal_whole(0, 86400ull * tool_rate));
    c->add_option("--start-ms", o->start_ms, "start T milliseconds into the song")
        ->type_name("T")
        ->check(decimal_whole(0, max_start_ms));
    c->add_option("--format", o->format,
                  "s16: 16-bit PCM as sent to the sound device (default); f32: the player's float samples")
        ->type_name("s16|f32")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return text == "s16" || text == "f32" ? "" : "s16 or f32, not '" + text + "'";
            },
            "", "format"));
    c->add_option("--seed", o->seed, "fixed LFO sample-and-hold seed: repeatable renders")
        ->type_name("N")
        ->check(decimal_whole(0, 0xFFFFFFFFull));
    return [o] { return render_run(*o); };
}
