// Streaming output: a looping 65536-byte device buffer refilled every 21 ms, up to
// the play position, with the player's samples converted to clipped 16-bit PCM.
#pragma once

#include <cstdint>

#include "output/os_thread.h"
#include "output/sound_device.h"
#include "player/song_player.h"

constexpr uint32_t stream_buffer_bytes = 65536;     // 16384 frames, about 371.5 ms
constexpr uint32_t mix_buffer_frames = 16384;       // the largest pass is 16376 frames
constexpr uint32_t output_pass_interval_ms = 21;
constexpr uint32_t output_close_wait_ms = 1000;
constexpr uint32_t play_position_granule = 32;      // 8 frames
constexpr int32_t pcm_clip = 32600;                 // 0x7F58: the clip level, not 32767

// 44100 Hz, 16-bit, stereo PCM.
constexpr WaveFormat output_format = {1, 2, 44100, 176400, 4, 16, 0};

struct AudioOutput {
    void* stream_buffer;
    void* primary_buffer;
    void* device;
    RenderCallback callback;
    uintptr_t callback_param;
    float output_scale;
    volatile int32_t exit_flag;
    OsThread thread;
    LockPieces pieces;
    uint32_t play_position;
    uint32_t write_pos;
    OsEvent wake_event;
    OsLock output_lock;
    WaveFormat format;
    uint32_t pass_limit_bytes;  // after a refill, until the passes reach the play position; 0: none
    float mix_buffer[mix_buffer_frames * 2];
    const SoundDevice* sound_device;  // the operations that reach the device objects
};

// Opens the default sound device and starts the output thread. window is the
// platform window the device is bound to (may be null where none is needed).
// Returns -1 when the output runs, 0 when opening failed.
int32_t output_open(RenderCallback callback, uintptr_t param, void* window);
void output_close();

// The same on a given output record and device (the program's pair is
// the_output() and platform_sound_device()).
int32_t output_open_on(AudioOutput& out, const SoundDevice& device, RenderCallback callback, uintptr_t param,
                       void* window);
void output_close_on(AudioOutput& out);

// One pass of the output thread, without its pause: reads the play position and
// refills the range played since the last pass.
void output_pass(AudioOutput& out);

// Enter and leave the lock that every pass holds while it renders. The player's
// control operations that rewind and re-initialise the engine (player_play,
// player_close) do not wait for a render already running; a caller that uses them
// while the output plays the player calls them between these two, so that no pass
// overlaps them. player_stop needs no lock.
void output_enter(AudioOutput& out);
void output_leave(AudioOutput& out);

// Drops what the passes have written ahead of the play position beyond what the
// device has taken already (up to its write position) and keep_bytes more (rounded
// down to the position granule, at least one granule), so that the next pass
// renders everything from there on: a change to what the callback renders is heard
// that much after the play position instead of a whole buffer later. Wakes the
// output thread for that pass. Returns the frames dropped (0 when no more than
// that lay ahead); kept_frames (may be null) receives the frames from the play
// position to the first frame rendered anew, or to the end of what was written
// when nothing was dropped. Called between output_enter and output_leave, so that
// no pass runs meanwhile. With piece_bytes (rounded down to the granule; 0 for
// none) the passes render that much at a time, each waking the next, until they
// reach the play position: the part about to play is written first, not after the
// whole buffer's render. The keep must cover the time until the first piece is
// written, as the device goes on taking frames meanwhile.
uint32_t output_refill(AudioOutput& out, uint32_t keep_bytes, uint32_t piece_bytes, uint32_t* kept_frames = nullptr);

// The program's one output.
AudioOutput& the_output();

// x * 32768 rounded to nearest even, clamped to +-32600; NaN and out-of-range
// values give -32600.
void convert_to_pcm(const float* in, int16_t* out, uint32_t count);
