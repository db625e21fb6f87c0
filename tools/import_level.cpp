#include "import_level.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "loudness.h"
#include "output/audio_output.h"
#include "song_file.h"
#include "synth/effects/compressor.h"
#include "synth/units/math_primitives.h"

namespace {

constexpr uint32_t block_frames = 944;
constexpr float silence_level = 3.16227766e-05f;  // -90 dBFS, as tarn render ends
constexpr uint64_t tail_frames = 60 * uint64_t(tool_rate);
constexpr uint64_t most_frames = 2 * 3600 * uint64_t(tool_rate);

// The limiter's fixed settings: peak detection per side (so a hard-panned part is
// measured at its own level), 2 ms of look-ahead, limiting, instant attack and a
// release of about 90 ms.
constexpr uint8_t limiter_mode = 1, limiter_stereo = 1, limiter_lookahead = 2, limiter_ratio = 128,
                  limiter_attack = 0, limiter_release = 96;

double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// The output gain below the threshold and the largest output, as the engine's
// compressor computes them from its bytes: with auto gain off it scales by
// 2^((output_gain - 64) / 16), and it holds a steady level above its threshold T
// to T times that gain.
void limiter_levels(const std::array<uint8_t, 9>& bytes, double& gain, double& ceiling) {
    auto c = std::make_unique<Compressor>();
    comp_init(*c);
    float prm[9];
    for (int i = 0; i < 9; ++i) prm[i] = bytes[size_t(i)];
    comp_set(*c, prm, Precision::caller);
    ceiling = c->out_scale;
    gain = c->out_scale * c->inv_threshold;
}

}  // namespace

bool song_level_measure(const std::vector<uint8_t>& image, SongLevel& level) {
    SongFile song;
    song.name = "the imported song";
    song.data = image.data();
    song.size = image.size();
    auto p = song_open_player(song, tool_rate);
    if (!p) return false;
    player_play(*p, 0);
    LoudnessMeter meter;
    level = SongLevel{};
    level.has_loudness = loudness_start(meter, tool_rate);
    std::vector<float> buf(2 * block_frames);
    uint64_t quiet = 0;
    int64_t ended_at = -1;
    while (level.frames < most_frames) {
        if (ended_at >= 0 && (quiet >= uint64_t(tool_rate) || level.frames - uint64_t(ended_at) >= tail_frames)) break;
        player_render(*p, buf.data(), block_frames, 0);
        for (uint32_t i = 0; i < 2 * block_frames; ++i) {
            const float a = std::fabs(buf[i]);
            if (a > level.peak) level.peak = a;
            const int32_t v = float_to_int(buf[i] * 32768.0f);  // as the output converts
            if (v > pcm_clip || v < -pcm_clip) ++level.clipped;
        }
        loudness_add(meter, buf.data(), block_frames);
        level.frames += block_frames;
        if (ended_at < 0 && !player_is_playing(*p)) ended_at = int64_t(level.frames);
        for (uint32_t i = 0; i < 2 * block_frames; i += 2) {
            const bool loud = !(std::fabs(buf[i]) < silence_level && std::fabs(buf[i + 1]) < silence_level);
            quiet = loud || ended_at < 0 ? 0 : quiet + 1;
        }
    }
    if (level.has_loudness) level.has_loudness = loudness_integrated(meter, level.lufs) && std::isfinite(level.lufs);
    loudness_end(meter);
    return true;
}

LevelChoice level_choose(const SongLevel& level) {
    LevelChoice choice;
    const bool clips = level.clipped > 0 || !(decibels(level.peak) < level_peak_dbfs);
    const bool far = level.has_loudness && std::fabs(level.lufs - level_target_lufs) > level_far_lu;
    if (!clips && !far) return choice;
    choice.limit = true;
    double wanted_db = level.has_loudness ? level_target_lufs - level.lufs : 0.0;
    if (wanted_db > level_most_gain_db) wanted_db = level_most_gain_db;
    auto& b = choice.compressor;
    b = {limiter_mode, limiter_stereo, 0, limiter_lookahead, 0, limiter_ratio, limiter_attack, limiter_release, 64};
    // Output gain in steps of 1/16 octave; the threshold then the highest whose
    // ceiling stays at or below level_ceiling_dbfs. The detector's level decays by
    // at most 0.15 dB over the 2 ms of look-ahead, so a peak leaves at most that
    // much above the ceiling: below -1 dBFS.
    const long steps = std::lround(wanted_db / decibels(2.0) * 16.0);
    b[8] = uint8_t(std::clamp(64 + steps, 0l, 128l));
    const double most = std::pow(10.0, level_ceiling_dbfs / 20.0);
    for (int threshold = 128; threshold >= 0; --threshold) {
        b[4] = uint8_t(threshold);
        limiter_levels(b, choice.gain_db, choice.ceiling_dbfs);
        if (choice.ceiling_dbfs <= most) break;
    }
    choice.gain_db = decibels(choice.gain_db);
    choice.ceiling_dbfs = decibels(choice.ceiling_dbfs);
    return choice;
}

std::string level_text(const SongLevel& level, const LevelChoice& choice) {
    char text[320];
    // Builds without a loudness meter (the page's, the Windows one) limit by the peaks alone.
    char loudness[80] = ", loudness not measured (built without libebur128)";
    if (level.has_loudness) std::snprintf(loudness, sizeof loudness, " at %.1f LUFS", level.lufs);
    const double peak = level.peak > 0 ? decibels(level.peak) : -INFINITY;
    if (!choice.limit) {
        std::snprintf(text, sizeof text, "level: the song peaks at %.1f dBFS%s; the master compressor is left as it is",
                      peak, loudness);
    } else {
        char clipped[64] = "";
        if (level.clipped) std::snprintf(clipped, sizeof clipped, " (%llu samples clipped)", (unsigned long long)level.clipped);
        std::snprintf(text, sizeof text,
                      "level: the song peaks at %.1f dBFS%s%s: the master compressor is set as a limiter, %+.1f dB "
                      "with peaks held at %.1f dBFS",
                      peak, clipped, loudness, choice.gain_db, choice.ceiling_dbfs);
    }
    return text;
}
