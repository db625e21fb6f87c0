// Streaming for live playing: a thread renders a short block, converts it as the
// player's output does (x 32768, rounded, clipped at +-32600) and hands it to the
// device with a blocking write. What a block carries is heard after the device's
// short buffer, not after the player's 371.5 ms looping buffer, so a key played
// now sounds within a few tens of milliseconds. The player program never uses it.
#pragma once

#include <cstdint>

#include "output/os_thread.h"
#include "output/sound_device.h"
#include "player/song_player.h"

// One engine frame at 44100 Hz: rendering whole engine frames, each block takes
// the events handed over before it from its first sample on.
constexpr uint32_t live_block_frames = 128;
constexpr uint32_t live_rate = 44100;

// A sound device that takes 16-bit stereo frames at 44100 Hz through blocking
// writes into a buffer of a few milliseconds. One table per platform, and the
// clock as a stand-in for a device; the device objects are the table's own.
struct LiveDevice {
    // Opens the device called name ("" for the platform's default) with a buffer of
    // about buffer_frames. window: as for output_open. 1 on success.
    int32_t (*open)(const char* name, uint32_t buffer_frames, void* window);
    // Writes the frames, waiting while the buffer is full. 0 when the device has
    // failed for good.
    int32_t (*write)(const int16_t* frames, uint32_t count);
    // Frames written and not yet heard: the wait of the next frame written.
    uint32_t (*queued)();
    // The buffer the device granted, in frames.
    uint32_t (*buffer_frames)();
    // How often the buffer has run dry since the device was opened: the writes
    // came too late and a gap was heard.
    uint32_t (*dropouts)();
    void (*close)();
    // Why open or write failed, in the sound library's words.
    const char* (*failure_text)();
};

// ALSA's PCM devices on Linux, DirectSound on Windows.
const LiveDevice& platform_live_device();
// No sound: the frames are taken as fast as the clock would play them from a
// buffer of the size asked for, so the rendering runs in real time all the same.
const LiveDevice& clock_live_device();

// A live device over a looping device buffer of the player's kind (a SoundDevice):
// the frames go ahead of the play position, at most a buffer's length ahead. The
// frames played are counted from the position's advance, so a pass must come
// round before the buffer has played once (a write waits a millisecond at a time).
struct LiveRing {
    const SoundDevice* sound;
    void* device;
    void* primary;
    void* buffer;
    uint32_t size;       // bytes
    uint32_t write_pos;  // where the next frames go
    uint32_t last_play;  // the play position last read
    uint64_t written;    // frames
    uint64_t played;     // frames
    uint32_t dropouts;
};
int32_t ring_open(LiveRing& r, const SoundDevice& sound, uint32_t buffer_frames, void* window);
int32_t ring_write(LiveRing& r, const int16_t* frames, uint32_t count);
uint32_t ring_queued(LiveRing& r);
void ring_close(LiveRing& r);

// The steady clock the stream reports its writes on, in nanoseconds.
int64_t live_clock_ns();

// Called on the stream's thread after every block has been written, with the time
// the write returned and the frames then queued: the block's first frame is heard
// (queued - live_block_frames) frames after that time.
using LiveWritten = void (*)(uintptr_t param, int64_t written_ns, uint32_t queued_frames);

struct LiveOutput {
    const LiveDevice* device;
    RenderCallback render;
    LiveWritten written;
    uintptr_t param;
    OsThread thread;
    int32_t stop;    // set by live_close
    int32_t failed;  // set by the thread when a write failed; it then ends
    float mix[live_block_frames * 2];
    int16_t pcm[live_block_frames * 2];
};

// Opens the device and starts the thread: render(param, block, live_block_frames),
// the conversion, the write, then written(...), over and over. 1 when it runs; 0
// when the device could not be opened (device.failure_text() says why).
int32_t live_open(LiveOutput& out, const LiveDevice& device, const char* name, uint32_t buffer_frames,
                  void* window, RenderCallback render, LiveWritten written, uintptr_t param);
// Ends the thread after its current block and closes the device.
void live_close(LiveOutput& out);
// True once the device has failed while playing.
bool live_failed(const LiveOutput& out);
