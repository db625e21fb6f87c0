/*
 * Reloads the watched song after each change to its file and hands playback over to the new
 * version from inside the session's idle hook. play_watch_idle first expires a timed note. It then
 * loads, compares, walks and range-checks the new version, and at any failing step it leaves a
 * note with no expiry and keeps the old version playing. Only then does it take the output's lock,
 * drop part of what was rendered ahead, map the old place to the same tick in the new tempo map
 * and reopen the player there. The new song and facts replace the old ones after the lock is left,
 * so the image the player read stays alive until the player has been reopened.
 */
#include "play_watch.h"

#include <cstring>

namespace {

using steady = std::chrono::steady_clock;
// How long a "reloaded" note stays; error notes zero note_until instead, which the idle hook reads
// as no expiry.
constexpr auto reload_note_time = std::chrono::seconds(3);

// earlier_ns counts nanoseconds since the same epoch as later; e.g. readings 2 500 000 ns apart
// give 2.5.
double ms_between(std::chrono::system_clock::time_point later, int64_t earlier_ns) {
    const int64_t later_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(later.time_since_epoch()).count();
    return double(later_ns - earlier_ns) / 1e6;
}

// The frame of the song that a refill makes the next render begin at: the frames
// dropped are taken back from the position, inside a loop's range where it repeats.
uint64_t position_after_refill(const PlaySession& s, uint64_t position, uint32_t dropped) {
    // Only a looping session with a non-empty range, whose position has reached the range's start,
    // wraps; e.g. start 1000, end 5000, position 1200, dropped 500: into = (200 - 500) % 4000 =
    // -300, corrected to 3700, giving frame 4700.
    if (s.loop && s.end_frame > s.start_frame && position >= s.start_frame) {
        const int64_t length = int64_t(s.end_frame - s.start_frame);
        int64_t into = (int64_t(position - s.start_frame) - int64_t(dropped)) % length;
        // C++ % keeps the dividend's sign, so a step back past the loop start comes out negative
        // and is wrapped from the range's end.
        if (into < 0) into += length;
        return s.start_frame + uint64_t(into);
    }
    // Outside a loop the position steps back, clamped at frame 0 instead of wrapping the unsigned
    // value.
    return position >= dropped ? position - dropped : 0;
}

// With no itemised errors the loader's own error is shown; otherwise the first error and a count
// of the rest, e.g. three errors give "<first> (and 2 more)".
std::string error_note(const SongFile& next, const std::string& error) {
    if (next.errors.empty()) return "tarn: " + error + "; playing the last good version";
    const size_t more = next.errors.size() - 1;
    return next.errors[0] + (more ? " (and " + std::to_string(more) + " more)" : "") +
           "; playing the last good version";
}

}  // namespace

bool play_watch_open(PlayWatch& w, std::string& error) { return watch_open(w.files, w.path, error); }

void play_watch_idle(void* context, PlaySession& s) {
    PlayWatch& w = *static_cast<PlayWatch*>(context);
    // A zero note_until marks a note that is kept until a later change replaces or clears it.
    if (!s.note.empty() && w.note_until != steady::time_point{} && steady::now() >= w.note_until) s.note.clear();
    if (!watch_changed(w.files)) return;

    auto next = std::make_unique<SongFile>();
    std::string error;
    if (!song_load(w.path, *next, error)) {
        s.note = error_note(*next, error);
        w.note_until = steady::time_point{};  // until the next save
        return;
    }
    // A byte-identical image is not taken over, so playback goes on undisturbed; clearing the note
    // also removes an error still shown.
    if (next->size == w.song->size && std::memcmp(next->data, w.song->data, next->size) == 0) {
        s.note.clear();  // the same song again (a comment changed, or an error undone)
        return;
    }
    auto facts = std::make_unique<SongFacts>();
    // Timed so that the frames kept at the refill can cover the walk.
    const auto walk_start = steady::now();
    // The new version is walked at the rate already playing, so frames in both facts count alike.
    if (!song_facts(*next, *facts, w.facts->rate)) {
        s.note = "tarn: " + next->name + ": refused by the reader; playing the last good version";
        w.note_until = steady::time_point{};
        return;
    }
    const double walk_ms = std::chrono::duration<double, std::milli>(steady::now() - walk_start).count();
    BarRange range;
    if (!song_bar_range(*facts, w.from, w.to, range, error)) {
        s.note = "tarn: " + error + "; playing the last good version";
        w.note_until = steady::time_point{};
        return;
    }
    int64_t saved_ns = 0;
    const bool saved_known = file_mtime_ns(w.path, saved_ns);
    const int32_t rate = w.facts->rate;
    // Frames kept ahead of the device; e.g. with a 3 ms walk at 44100 Hz, (12 + 3) * 44100 / 1000
    // = 661 frames.
    const uint32_t keep_frames = uint32_t((watch_keep_ms + walk_ms) * rate / 1000);
    const uint64_t song_end = std::max(facts->length_frames, facts->last_event_frame);

    // Everything up to output_leave runs inside the output's lock.
    output_enter(*s.output);
    const bool paused = s.paused.load(std::memory_order_acquire);
    // Paused, the buffer holds silence, and the position has not moved.
    uint32_t kept_frames = mix_buffer_frames;
    // keep_frames * 4 turns frames into bytes, as watch_piece_bytes' 2048 bytes for 512 frames
    // shows; the result is the number of frames dropped. When paused, nothing is dropped and
    // kept_frames stays at mix_buffer_frames.
    const uint32_t dropped = paused ? 0 : output_refill(*s.output, keep_frames * 4, watch_piece_bytes, &kept_frames);
    const auto refilled = std::chrono::system_clock::now();
    uint64_t start = range.start_frame;
    // The old version's frame that the first newly rendered frame would have been.
    const uint64_t at = position_after_refill(s, s.position.load(std::memory_order_relaxed), dropped);
    // An ended session has no place to carry over and starts at the range's start.
    if (!s.ended.load(std::memory_order_acquire)) {
        uint64_t past = 0;
        const uint32_t tick = song_tick_at_frame(*w.facts, at, &past);
        const uint64_t mapped = song_frame_of_tick(*facts, tick) + past;
        const uint64_t end = range.has_end ? range.end_frame : song_end;
        // A mapped place outside the range counts only when playback is confined to it, by looping
        // or by --to.
        const bool outside = (s.loop || range.has_end) && (mapped < range.start_frame || mapped >= end);
        if (!outside) start = mapped;
    }
    // player_play takes a signed 32-bit frame, so a place beyond INT32_MAX falls back to the
    // range's start; this also keeps the 32-bit store of the position exact.
    if (start > uint64_t(INT32_MAX)) start = range.start_frame;
    player_open(*s.player, next->data, rate);
    player_play(*s.player, int32_t(start));
    synth_set_meter_mode(s.player->synth, 1);
    s.position.store(uint32_t(start), std::memory_order_relaxed);
    s.start_frame = range.start_frame;
    s.range_end = range.has_end;
    s.end_frame = range.has_end ? range.end_frame : song_end;
    s.quiet_frames = 0;
    s.tail_frames = 0;
    s.ended.store(false, std::memory_order_release);
    output_leave(*s.output);

    // The moves below free the old song and facts, and only now, once the player reads the new
    // image.
    s.facts = facts.get();
    s.length = facts->length_frames;
    w.song = std::move(next);
    w.facts = std::move(facts);
    ++w.takeovers;
    w.resumed_from = at;
    w.resumed_at = start;
    const auto now = std::chrono::system_clock::now();
    // The device plays the first frame rendered anew kept_frames after the refill.
    const double ahead_ms = 1000.0 * kept_frames / rate;
    // Without a known modification time both measures stay 0.
    w.save_to_takeover_ms = saved_known ? ms_between(now, saved_ns) : 0;
    w.save_to_sound_ms = saved_known ? ms_between(refilled, saved_ns) + ahead_ms : 0;
    char text[160];
    const size_t warnings = w.song->warnings.size();
    if (paused) {
        std::snprintf(text, sizeof text, "reloaded%s; paused", warnings ? " with warnings" : "");
    } else {
        std::snprintf(text, sizeof text, "reloaded%s %.0f ms after the save, heard after %.0f ms",
                      warnings ? " with warnings" : "", w.save_to_takeover_ms, w.save_to_sound_ms);
    }
    s.note = text;
    // Only the note of a successful reload expires on its own.
    w.note_until = steady::now() + reload_note_time;
}
