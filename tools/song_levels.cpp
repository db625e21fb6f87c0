/*
 * Renders a song image from its start through the player in blocks of 944 frames at 44100 Hz, the
 * way `tarn render` renders without a length, and collects the peak, the samples past the 16-bit
 * clip level, the integrated loudness and where the first clip falls. During each block, TickLog
 * takes the player's tick callbacks, so a clipping frame can be mapped to the song time of the
 * last tick at or before it. Rendering stops once the song has ended and a second below -90 dBFS
 * has followed, or a minute after the end, or after two hours of frames.
 */
#include "song_levels.h"

#include <cmath>
#include <memory>
#include <vector>

#include "loudness.h"
#include "output/audio_output.h"
#include "player/song_player.h"
#include "song_file.h"
#include "synth/units/math_primitives.h"

namespace {

constexpr uint32_t block_frames = 944;  // about one pass of the output thread
constexpr float silence_level = 3.16227766e-05f;  // -90 dBFS
// 60 s at 44100 Hz is 2,646,000 frames.
constexpr uint64_t tail_after_end = 60ull * tool_rate;
// Two hours of frames is 317,520,000. The loop stops here whether or not the song has ended, and
// because the check runs before each block, frames can pass this by less than one block.
constexpr uint64_t max_frames = 2ull * 3600 * tool_rate;

// The ticks of the block being rendered: where each fell, and its song time.
struct TickLog {
    uint64_t block_start = 0;
    std::vector<std::pair<uint64_t, uint32_t>> ticks;
    uint32_t before_block = 0;  // song time of the last tick of earlier blocks

    // Called by the player for each tick. tick_frame is taken as an offset into the current render
    // call, so adding block_start gives the tick's frame from the song's start.
    static void observe(void* context, const SongPlayer& p, const uint8_t*, uint32_t) {
        auto* log = static_cast<TickLog*>(context);
        log->ticks.push_back({log->block_start + p.tick_frame, p.current_time});
    }
    // Scans the ticks in the order they were logged and keeps the last one at or before frame.
    // With no such tick in this block, it returns the time carried over from earlier blocks.
    uint32_t time_at(uint64_t frame) const {
        uint32_t time = before_block;
        for (const auto& [at, t] : ticks)
            if (at <= frame) time = t;
        return time;
    }
};

}  // namespace

bool song_levels(const uint8_t* image, SongLevels& levels, uint32_t silenced) {
    levels = SongLevels{};
    auto p = std::make_unique<SongPlayer>();
    // Uses the same 1000 that tarn's open_player passes, so player_play(0) starts at the song's
    // beginning.
    player_init(*p, 1000);
    if (!player_open(*p, image, tool_rate)) return false;
    TickLog log;
    p->tick_observer = &TickLog::observe;
    p->observer_context = &log;
    p->silenced_channels = silenced;
    player_play(*p, 0);

    LoudnessMeter meter;
    levels.loudness_measured = loudness_start(meter, tool_rate);
    std::vector<float> buf(2 * block_frames);
    uint64_t quiet = 0;
    int64_t ended_at = -1;
    while (levels.frames < max_frames) {
        if (ended_at >= 0 && (quiet >= uint64_t(tool_rate) || levels.frames - uint64_t(ended_at) >= tail_after_end)) break;
        log.block_start = levels.frames;
        log.ticks.clear();
        player_render(*p, buf.data(), block_frames, 0);
        for (uint32_t i = 0; i < 2 * block_frames; ++i) {
            const float a = std::fabs(buf[i]);
            if (a > levels.peak) levels.peak = a;
            // i counts interleaved stereo samples, so i / 2 below is the frame within the block.
            // The post-increment records the first clip only.
            const int32_t v = float_to_int(buf[i] * 32768.0f);  // as the 16-bit conversion rounds
            if (v > pcm_clip || v < -pcm_clip) {
                if (levels.clipped++ == 0) {
                    levels.first_clip_frame = int64_t(levels.frames + i / 2);
                    levels.first_clip_tick = log.time_at(levels.frames + i / 2);
                }
            }
        }
        if (levels.loudness_measured) loudness_add(meter, buf.data(), block_frames);
        // Carries the block's last tick time forward before the next block clears the log.
        if (!log.ticks.empty()) log.before_block = log.ticks.back().second;
        levels.frames += block_frames;
        // Checked after the whole block, so the end is known only to the nearest block.
        if (ended_at < 0 && !player_is_playing(*p)) ended_at = int64_t(levels.frames);
        for (uint32_t i = 0; i < 2 * block_frames; i += 2) {
            const bool loud = !(std::fabs(buf[i]) < silence_level && std::fabs(buf[i + 1]) < silence_level);
            // Counts quiet frames since the end. A loud frame resets the count, and so does any
            // frame before the end.
            quiet = loud || ended_at < 0 ? 0 : quiet + 1;
        }
    }
    // The result counts as measured only if the meter started and then gave an integrated value.
    // loudness_end runs either way.
    if (levels.loudness_measured) levels.loudness_measured = loudness_integrated(meter, levels.lufs);
    loudness_end(meter);
    return true;
}
