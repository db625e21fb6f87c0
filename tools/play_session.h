// Playing a song through the streaming output, as `tarn play` does: the render
// callback that the output thread calls, the requests the main thread makes of it
// (pause, seek, stop), and what it publishes for the status line (position, tempo,
// voices, the engine's mean-square meters).
//
// The main thread never touches the player while the output runs, except for the
// fade request, which the player allows from any thread: seeks and loops are
// carried out by the callback itself, between two renders. Main and output thread
// share only the atomics below; the callback allocates nothing and never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "level_meters.h"
#include "output/audio_output.h"
#include "player/song_player.h"

struct SongFacts;

struct PlaySession {
    SongPlayer* player = nullptr;  // open with its time unit the frame (song_open_player)
    AudioOutput* output = nullptr;
    // The range played, in frames of the song. Set before the output starts, and
    // changed by the main thread only inside the output's lock.
    // The range runs from start_frame to end_frame: the end of bar --to when
    // range_end is set, else the song's end (its length, or where its events end
    // if later), reached once its last tick has run. With loop it starts again.
    bool loop = false;
    bool range_end = false;
    uint64_t start_frame = 0;
    uint64_t end_frame = 0;
    // The main thread's own: the bars of the status line, the song's length, a note
    // that the status line shows instead of the levels (a build error; empty:
    // none), and with --watch the look for saves that it makes between redraws.
    const SongFacts* facts = nullptr;
    uint64_t length = 0;
    std::string note;
    void (*idle)(void* context, PlaySession& s) = nullptr;  // set: the song's end does not end the session
    void* idle_context = nullptr;

    // Requests of the main thread.
    std::atomic<int32_t> seek_frame{-1};  // a seek not yet carried out
    std::atomic<bool> paused{false};

    // Published by the output thread.
    std::atomic<uint32_t> position{0};  // the song's frame that the next render begins at
    std::atomic<uint32_t> quarter_len{0};
    std::atomic<int32_t> voices{0};
    std::atomic<bool> ended{false};  // the song has ended and its tail has died away, or the range has ended
    LevelMeters meters;

    // The output thread's own.
    uint32_t quiet_frames = 0;    // after the song's events ended: frames below -90 dBFS in a row
    uint32_t tail_frames = 0;     // frames rendered since the song's events ended
};

// The output's render callback; param is the PlaySession.
void play_render_callback(uintptr_t param, float* buffer, uint32_t frames);

// Requests of the main thread.
void play_toggle_pause(PlaySession& s);
void play_seek_by(PlaySession& s, int32_t delta_ms);
void play_fade_out(PlaySession& s);  // the player's 1000 ms fade

// What the status line shows, taken at one moment.
struct PlayStatus {
    std::string note;
    uint32_t position = 0;
    uint64_t length = 0;
    int32_t rate = 44100;
    std::string bar;  // "bar 12:3", or "" where bars cannot be counted
    double bpm = 0;
    int32_t voices = 0;
    uint32_t underruns = 0;  // the device's count since it opened
    bool paused = false;
    float channel_db[song_channels];  // -inf for a silent channel
    float master_db = 0;
};
PlayStatus play_take_status(PlaySession& s, uint64_t length_frames);
std::string play_status_line(const PlayStatus& status);

// Opens the output on device and plays until the song ends (without loop and
// without an idle hook), or a stop key or an interrupt has faded it out. Keys come
// from key_fd when it is a terminal; the status line goes to status_out when that
// is a terminal (null: none). With an idle hook, the main thread calls it at least
// every 10 ms. Returns the exit status: 0, or exit_no_sound (with a line on stderr
// saying why) when the device cannot be opened.
int play_session_run(PlaySession& s, const SoundDevice& device, void* window, int key_fd, std::FILE* status_out,
                     uint64_t length_frames);
