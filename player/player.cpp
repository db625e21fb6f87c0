// Player control and rendering: open, play (rewind and fast-forward), stop and
// fade, and the render loop that alternates engine runs with sequencer ticks at
// sample accuracy.
//
// The render thread and the control operations share is_open, play_state,
// fade_gain and fade_step; the control operations order their stores so that a
// render running beside them outputs silence while the engine is re-initialised.
#include "player/song_player.h"

namespace {

// Largest count handed to the engine in one call (its count is signed 32-bit).
constexpr uint32_t max_engine_run = 0x40000000;

// time x sample_rate / time_unit: signed 64-bit product, quotient truncated toward
// zero to 32 bits.
int32_t to_samples(const SongPlayer& p, int32_t time) {
    if (p.time_unit == 0) return 0;
    return int32_t(int64_t(time) * p.sample_rate / p.time_unit);
}

// Frames to the next tick, right after a tick. The division remainders are summed
// in a 32-bit accumulator and give an extra frame only when it wraps.
void compute_tick_length(SongPlayer& p) {
    if (p.play_state.load(std::memory_order_relaxed) != play_playing) {
        p.samples_to_tick = no_time;
        return;
    }
    const uint32_t d = p.next_time - p.current_time;
    const uint64_t product = uint64_t(d) * p.quarter_len;
    uint32_t q = uint32_t(product / p.view.division_x10000);
    const uint32_t r = uint32_t(product % p.view.division_x10000);
    const uint32_t before = p.tick_remainder;
    p.tick_remainder = before + r;
    if (p.tick_remainder < before) ++q;
    p.samples_to_tick = q;
}

void engine_render(SongPlayer& p, float* buffer, uint32_t frames, int32_t add) {
    while (frames != 0) {
        const uint32_t n = frames < max_engine_run ? frames : max_engine_run;
        synth_render(p.synth, buffer, int32_t(n), nullptr, add);
        buffer += 2 * size_t(n);
        frames -= n;
    }
}

}  // namespace

// ---- control ----

void player_init(SongPlayer& p, int32_t time_unit) {
    p.is_open.store(0, std::memory_order_release);
    p.time_unit = time_unit;
}

int32_t player_open(SongPlayer& p, const uint8_t* image, int32_t sample_rate) {
    if (p.is_open.load(std::memory_order_acquire)) player_close(p);
    p.sample_rate = sample_rate;
    const int32_t accepted = player_read_song(p, image);
    if (accepted) {
        player_reset(p);
        p.is_open.store(1, std::memory_order_release);
    }
    return accepted;
}

void player_close(SongPlayer& p) {
    if (!p.is_open.load(std::memory_order_acquire)) return;
    if (p.play_state.load(std::memory_order_acquire) != play_stopped) player_stop(p, 0);
    p.is_open.store(0, std::memory_order_release);
}

void player_play(SongPlayer& p, int32_t time) {
    if (!p.is_open.load(std::memory_order_acquire) || p.sample_rate == 0) return;
    player_stop(p, 0);  // a render beside us now outputs silence and leaves the engine alone
    player_reset(p);
    p.is_open.store(0, std::memory_order_release);

    const uint32_t target = uint32_t(to_samples(p, time));
    p.play_state.store(play_playing, std::memory_order_release);
    p.samples_to_tick = 0;
    p.tick_remainder = 0;
    uint32_t pos = 0;
    if (target != 0) {
        // Run the ticks up to the target without rendering: the engine receives
        // every earlier event.
        do {
            if (p.play_state.load(std::memory_order_relaxed) != play_playing) break;
            pos += p.samples_to_tick;
            p.tick_frame = pos;
            player_tick(p);
            compute_tick_length(p);
        } while (pos + p.samples_to_tick < target);
    }

    p.fade_gain.store(1.0f, std::memory_order_relaxed);
    // Frames from the target to the next tick. Stored, with the fade cleared,
    // before the player is marked open, so a render never sees the fast-forward's
    // intermediate values.
    p.samples_to_tick = pos + p.samples_to_tick - target;
    p.fade_step.store(0.0f, std::memory_order_relaxed);
    p.is_open.store(1, std::memory_order_release);
}

void player_stop(SongPlayer& p, int32_t fade_time) {
    if (!p.is_open.load(std::memory_order_acquire)) return;
    if (fade_time == 0) {
        p.play_state.store(play_stopped, std::memory_order_release);
        return;
    }
    uint32_t n = uint32_t(to_samples(p, fade_time));
    if (n == 0) n = 1;  // a fade shorter than one frame ends after the first frame
    p.fade_step.store(p.fade_gain.load(std::memory_order_relaxed) / float(n), std::memory_order_release);
}

int32_t player_is_playing(const SongPlayer& p) {
    return p.is_open.load(std::memory_order_acquire) == 1 &&
           p.play_state.load(std::memory_order_acquire) == play_playing;
}

// ---- rendering ----

void player_render(SongPlayer& p, float* buffer, uint32_t frames, int32_t add) {
    if (!buffer) return;
    // play_state first: player_play marks the player closed before it sets it
    // playing and open again only when it is done, so a render that sees it playing
    // and then open sees everything player_play wrote. Read the other way round, an
    // open from before player_play began could pair with its new playing state and
    // render beside its rewind.
    const int32_t state = p.play_state.load(std::memory_order_acquire);
    const bool open = p.is_open.load(std::memory_order_acquire) == 1;
    if (open && state == play_playing) {
        uint32_t left = frames;
        float* at = buffer;
        while (left != 0) {
            const uint32_t n = left < p.samples_to_tick ? left : p.samples_to_tick;
            if (n != 0) {
                engine_render(p, at, n, add);
                left -= n;
                p.samples_to_tick -= n;
                at += 2 * size_t(n);
            }
            if (p.samples_to_tick == 0) {
                p.tick_frame = frames - left;
                player_tick(p);
                compute_tick_length(p);
            }
        }
    } else if (open && state == play_finished) {
        engine_render(p, buffer, frames, add);
    } else if (!add) {
        for (size_t i = 0; i < 2 * size_t(frames); ++i) buffer[i] = 0.0f;
    }

    const float step = p.fade_step.load(std::memory_order_acquire);
    if (step != 0.0f) {
        // The running gain is kept in double within a call: a float accumulator
        // drifts by about 23 frames over a one-second fade, a double one ends
        // after fade time x rate frames (or one more, by the rounding of the step).
        double gain = p.fade_gain.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < frames; ++i) {
            buffer[2 * size_t(i)] = float(buffer[2 * size_t(i)] * gain);
            buffer[2 * size_t(i) + 1] = float(buffer[2 * size_t(i) + 1] * gain);
            gain -= step;
            if (gain < 0.0) gain = 0.0;
        }
        p.fade_gain.store(float(gain), std::memory_order_relaxed);
        if (float(gain) == 0.0f) player_stop(p, 0);
    }
}

// ---- the program's instance ----

SongPlayer& the_player() {
    static SongPlayer player;
    return player;
}

void player_render_callback(uintptr_t, float* buffer, uint32_t frames) {
    player_render(the_player(), buffer, frames, 0);
}
