#include "play_session.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "command.h"
#include "output/os_thread.h"
#include "song_facts.h"
#include "terminal.h"

namespace {

constexpr uint32_t meter_block = 128;  // one engine frame at 44100 Hz: the meters' period
constexpr float silence_level = 3.16227766e-05f;  // -90 dBFS
constexpr uint32_t quiet_to_end = 44100;      // 1 s below -90 dBFS after the last event ends the song
constexpr uint32_t longest_tail = 60 * 44100;  // and so does a tail of 60 s
constexpr int32_t fade_ms = 1000;

void watch_tail(PlaySession& s, const float* buf, uint32_t n) {
    if (player_is_playing(*s.player)) return;
    for (uint32_t i = 0; i < n; ++i) {
        const bool loud = !(std::fabs(buf[2 * i]) < silence_level && std::fabs(buf[2 * i + 1]) < silence_level);
        s.quiet_frames = loud ? 0 : s.quiet_frames + 1;
    }
    s.tail_frames += n;
    if (s.quiet_frames >= quiet_to_end || s.tail_frames >= longest_tail) s.ended.store(true, std::memory_order_release);
}

void restart_at(PlaySession& s, int32_t frame) {
    player_play(*s.player, frame);
    // The rewind re-initialises the engine, its meter mode with it.
    synth_set_meter_mode(s.player->synth, 1);
    s.position.store(uint32_t(frame), std::memory_order_relaxed);
    s.quiet_frames = 0;
    s.tail_frames = 0;
    s.ended.store(false, std::memory_order_release);
}

}  // namespace

void play_render_callback(uintptr_t param, float* buffer, uint32_t frames) {
    PlaySession& s = *reinterpret_cast<PlaySession*>(param);
    SongPlayer& p = *s.player;
    const int32_t seek = s.seek_frame.exchange(-1, std::memory_order_acq_rel);
    if (seek >= 0) restart_at(s, seek);

    uint32_t done = 0;
    while (done < frames) {
        float* at = buffer + 2 * size_t(done);
        uint32_t n = frames - done < meter_block ? frames - done : meter_block;
        if (s.paused.load(std::memory_order_acquire)) {
            for (uint32_t i = 0; i < 2 * (frames - done); ++i) at[i] = 0.0f;
            break;
        }
        const uint32_t pos = s.position.load(std::memory_order_relaxed);
        if (s.loop || s.range_end) {
            // The range ends at its end frame, to the sample. At the song's end:
            // its last tick falls at that frame or before, and a render that ends
            // on a tick's frame runs the tick. At a bar's end the tick that falls
            // there, the next bar's first, is run too, but nothing of it is
            // rendered before the restart rewinds the engine.
            const bool at_end = pos >= s.end_frame &&
                                (s.range_end || p.play_state.load(std::memory_order_acquire) == play_finished);
            if (at_end && s.loop) {
                restart_at(s, int32_t(s.start_frame));
                continue;
            }
            if (at_end) {
                for (uint32_t i = 0; i < 2 * (frames - done); ++i) at[i] = 0.0f;
                s.ended.store(true, std::memory_order_release);
                break;
            }
            if (pos < s.end_frame && s.end_frame - pos < n) n = uint32_t(s.end_frame - pos);
        }
        player_render(p, at, n, 0);
        s.position.store(pos + n, std::memory_order_relaxed);
        meters_take(s.meters, p.synth);
        if (!s.loop && !s.range_end) watch_tail(s, at, n);
        done += n;
    }
    s.quarter_len.store(p.quarter_len, std::memory_order_relaxed);
    int32_t counts[synth_channels + 1];
    synth_get_voice_counts(p.synth, counts);
    s.voices.store(counts[synth_channels], std::memory_order_relaxed);
}

void play_toggle_pause(PlaySession& s) { s.paused.store(!s.paused.load(), std::memory_order_release); }

void play_seek_by(PlaySession& s, int32_t delta_ms) {
    const int64_t now = int64_t(s.position.load(std::memory_order_relaxed));
    int64_t target = now + int64_t(delta_ms) * s.player->sample_rate / 1000;
    if (target < 0) target = 0;
    if (target > INT32_MAX) target = INT32_MAX;  // the player's largest position
    s.seek_frame.store(int32_t(target), std::memory_order_release);
}

void play_fade_out(PlaySession& s) { player_stop(*s.player, int32_t(int64_t(fade_ms) * s.player->sample_rate / 1000)); }

PlayStatus play_take_status(PlaySession& s, uint64_t length_frames) {
    PlayStatus st;
    st.note = s.note;
    st.position = s.position.load(std::memory_order_relaxed);
    st.length = length_frames;
    st.rate = s.player->sample_rate;
    if (s.facts) st.bar = song_bar_beat(*s.facts, st.position);
    const uint32_t q = s.quarter_len.load(std::memory_order_relaxed);
    // quarter_len is samples per quarter note x 10000 (rate / 100 x microseconds).
    st.bpm = q ? 60.0 * double(st.rate) * 10000.0 / double(q) : 0.0;
    st.voices = s.voices.load(std::memory_order_relaxed);
    st.paused = s.paused.load(std::memory_order_relaxed);
    const SoundDevice* device = s.output ? s.output->sound_device : nullptr;
    st.underruns = device ? device->underruns() : 0;
    meters_read(s.meters, st.channel_db, st.master_db);
    return st;
}

std::string play_status_line(const PlayStatus& st) {
    auto mmss = [&st](uint64_t frames) {
        char t[24];
        const uint64_t sec = frames / uint64_t(st.rate);
        std::snprintf(t, sizeof t, "%02llu:%02llu", (unsigned long long)(sec / 60), (unsigned long long)(sec % 60));
        return std::string(t);
    };
    char tempo[16] = "---";  // before the first render
    if (st.bpm > 0) std::snprintf(tempo, sizeof tempo, "%.1f", st.bpm);
    char head[128];
    std::snprintf(head, sizeof head, "%s%s / %s%s%s  %s bpm  voices %2d/64", st.paused ? "paused " : "",
                  mmss(st.position).c_str(), mmss(st.length).c_str(), st.bar.empty() ? "" : "  ", st.bar.c_str(),
                  tempo, int(st.voices));
    std::string line = head;
    // Gaps heard since the device opened: the machine is too busy for its buffer.
    if (st.underruns) line += "  underruns " + std::to_string(st.underruns);
    if (!st.note.empty()) return line + "  " + st.note;  // instead of the levels
    return line + meters_text(st.channel_db, st.master_db);
}

namespace {

constexpr int status_interval_ms = 200;  // five redraws a second
constexpr int idle_interval_ms = 10;
constexpr int stop_wait_limit_ms = 3000;  // a fade that does not finish (a stalled device) ends here
// What the device still holds when rendering stops: the looping buffer (65536
// bytes, 371.5 ms) and the device's own latency; closing earlier would cut it.
constexpr uint32_t play_out_ms = 372 + 80;

}  // namespace

int play_session_run(PlaySession& s, const SoundDevice& device, void* window, int key_fd, std::FILE* status_out,
                     uint64_t length_frames) {
    if (output_open_on(*s.output, device, play_render_callback, reinterpret_cast<uintptr_t>(&s), window) == 0) {
        const char* why = device.failure_text ? device.failure_text() : "";
        std::fprintf(stderr, "tarn: no sound device: %s\n", *why ? why : "the sound device could not be opened");
        return exit_no_sound;
    }
    interrupt_catch();
    KeyInput keys;
    keys_open(keys, key_fd);
    StatusLine line;
    line.out = status_out;
    const bool show = status_out && term_is_terminal(status_out);
    if (show && keys.raw) std::fputs("space pauses, left and right seek 10 s, q stops\n", status_out);

    using clock = std::chrono::steady_clock;
    auto next_draw = clock::now();
    auto stop_started = clock::now();
    bool stopping = false;
    s.length = length_frames;
    for (;;) {
        if (s.idle && !stopping) s.idle(s.idle_context, s);
        const auto now = clock::now();
        if (show && now >= next_draw) {
            status_show(line, play_status_line(play_take_status(s, s.length)));
            next_draw = now + std::chrono::milliseconds(status_interval_ms);
        }
        if (s.ended.load(std::memory_order_acquire) && !s.idle) break;
        if (stopping && (s.player->play_state.load(std::memory_order_acquire) == play_stopped ||
                         now - stop_started >= std::chrono::milliseconds(stop_wait_limit_ms)))
            break;
        int wait = show ? int(std::chrono::duration_cast<std::chrono::milliseconds>(next_draw - now).count()) + 1
                        : status_interval_ms;
        if (s.idle && wait > idle_interval_ms) wait = idle_interval_ms;
        Key key = keys_read(keys, wait < 1 ? 1 : wait);
        if (interrupt_requested()) {
            interrupt_clear();
            key = Key::stop;
        }
        if (stopping) continue;
        switch (key) {
            case Key::pause:
                play_toggle_pause(s);
                break;
            case Key::back:
                play_seek_by(s, -10000);
                break;
            case Key::forward:
                play_seek_by(s, 10000);
                break;
            case Key::stop:
                stopping = true;
                stop_started = clock::now();
                // Paused, nothing sounds and nothing renders: stop at once.
                if (s.paused.load()) player_stop(*s.player, 0);
                else play_fade_out(s);
                break;
            default:
                break;
        }
    }
    if (show) {
        status_show(line, play_status_line(play_take_status(s, s.length)));
        status_keep(line);
    }
    keys_close(keys);
    os_sleep_ms(play_out_ms);
    output_close_on(*s.output);
    return exit_ok;
}
