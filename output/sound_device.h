// The sound device as the streaming output sees it: a looping buffer of fixed size
// that plays continuously, its current play position, a range write that may come
// back in two pieces, and recovery after the device lost the buffer. Each platform
// fills one table of these operations; objects are opaque handles owned by it.
#pragma once

#include <cstdint>

// 16-bit PCM format record as the device takes it (18 bytes, no padding).
#pragma pack(push, 1)
struct WaveFormat {
    uint16_t format_tag;
    uint16_t channels;
    uint32_t samples_per_sec;
    uint32_t avg_bytes_per_sec;
    uint16_t block_align;
    uint16_t bits_per_sample;
    uint16_t extra_size;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormat) == 18, "the device format record has no padding");

enum DeviceStatus : int32_t {
    device_ok = 0,
    device_lost = 1,    // the device dropped the buffer: restore it and try again
    device_failed = 2,  // any other failure
};

// The one or two pieces of the buffer covered by a lock; the second holds the part
// that wraps to the buffer start.
struct LockPieces {
    void* ptr1;
    uint32_t bytes1;
    void* ptr2;
    uint32_t bytes2;
};

constexpr uint32_t lock_entire_buffer = 2;

// The lock of a looping buffer held in memory: the range from offset, bytes long,
// as one piece or, where it wraps past the end, two (the second from the start).
// Needs offset < size and bytes <= size.
inline LockPieces ring_pieces(uint8_t* base, uint32_t size, uint32_t offset, uint32_t bytes) {
    LockPieces pieces{};
    const uint32_t first = bytes < size - offset ? bytes : size - offset;
    pieces.ptr1 = base + offset;
    pieces.bytes1 = first;
    if (bytes > first) {
        pieces.ptr2 = base;
        pieces.bytes2 = bytes - first;
    }
    return pieces;
}

struct SoundDevice {
    DeviceStatus (*create_device)(void** device);
    DeviceStatus (*set_cooperative_level)(void* device, void* window);
    DeviceStatus (*create_primary_buffer)(void* device, void** buffer);
    DeviceStatus (*create_stream_buffer)(void* device, const WaveFormat& format, uint32_t bytes, void** buffer);
    DeviceStatus (*set_format)(void* primary_buffer, const WaveFormat& format);
    // Pieces covering bytes from offset (wrapping), or the whole buffer with
    // lock_entire_buffer. On failure both pointers are null.
    DeviceStatus (*lock)(void* buffer, uint32_t offset, uint32_t bytes, LockPieces& pieces, uint32_t flags);
    DeviceStatus (*unlock)(void* buffer, const LockPieces& pieces);
    // Starts the buffer playing in an endless loop from offset 0.
    DeviceStatus (*play_looping)(void* buffer);
    // The byte offset being played now.
    DeviceStatus (*get_play_position)(void* buffer, uint32_t* position);
    // The byte offset up to which the device may have taken the buffer's frames
    // already, at or ahead of the play position: what is written from there on is
    // heard, what is written before it may not be. Between the two lies the
    // device's own buffering.
    DeviceStatus (*get_write_position)(void* buffer, uint32_t* position);
    DeviceStatus (*restore)(void* buffer);
    void (*release_buffer)(void* buffer);
    void (*release_device)(void* device);
    // How often the device has run dry since it was created: frames came too late
    // and a gap was heard. 0 where the device cannot tell.
    uint32_t (*underruns)();
    // Why the last operation that failed did so, in the sound library's words; ""
    // when nothing failed. For messages only: the streaming logic never reads it.
    const char* (*failure_text)();
};

// The device of this platform: DirectSound on Windows, ALSA on Linux.
const SoundDevice& platform_sound_device();
// The same with the device's own buffering kept short, for sessions where a change
// written to the buffer must be heard soon (tarn play --watch): ALSA's buffer is
// 30 ms instead of 80 ms, and so leaves less room for a late write. DirectSound
// plays the looping buffer itself (its write cursor runs a few milliseconds ahead
// of the play position): the same device.
const SoundDevice& platform_short_sound_device();
