#include "output/live_stream.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "output/audio_output.h"

namespace {

constexpr uint32_t close_wait_ms = 1000;

int32_t live_thread(void* argument) {
    // The conversion needs round to nearest and a silent invalid operation.
    os_set_default_fp_env();
    LiveOutput& out = *static_cast<LiveOutput*>(argument);
    while (!__atomic_load_n(&out.stop, __ATOMIC_ACQUIRE)) {
        out.render(out.param, out.mix, live_block_frames);
        convert_to_pcm(out.mix, out.pcm, live_block_frames * 2);
        if (!out.device->write(out.pcm, live_block_frames)) {
            __atomic_store_n(&out.failed, 1, __ATOMIC_RELEASE);
            break;
        }
        if (out.written) out.written(out.param, live_clock_ns(), out.device->queued());
    }
    return 0;
}

// ---- the clock as a device ----

struct ClockDevice {
    uint32_t buffer;      // frames
    int64_t start_ns;     // when frame 0 of the stream was (or would have been) heard
    uint64_t written;
    uint32_t dropouts;
};
ClockDevice g_clock;

uint64_t clock_played(const ClockDevice& c, int64_t now) {
    const int64_t elapsed = now - c.start_ns;
    return elapsed > 0 ? uint64_t(elapsed) * live_rate / 1000000000u : 0;
}

int32_t clock_open(const char*, uint32_t buffer_frames, void*) {
    g_clock.buffer = buffer_frames;
    g_clock.start_ns = live_clock_ns();
    g_clock.written = 0;
    g_clock.dropouts = 0;
    return 1;
}

int32_t clock_write(const int16_t*, uint32_t count) {
    ClockDevice& c = g_clock;
    int64_t now = live_clock_ns();
    uint64_t played = clock_played(c, now);
    // Late: the buffer ran dry, and the stream goes on from now, as a device
    // starts again after an underrun.
    if (played > c.written) {
        if (c.written > 0) __atomic_fetch_add(&c.dropouts, 1u, __ATOMIC_RELAXED);
        c.start_ns = now - int64_t(c.written * 1000000000u / live_rate);
        played = c.written;
    }
    c.written += count;
    // Wait until what exceeds the buffer has been played. A sleep may end early
    // (some platforms sleep whole milliseconds, rounded down): look again.
    while (played < c.written && c.written - played > c.buffer) {
        const uint64_t excess = c.written - played - c.buffer;
        std::this_thread::sleep_for(std::chrono::nanoseconds(excess * 1000000000u / live_rate));
        played = clock_played(c, live_clock_ns());
    }
    return 1;
}

uint32_t clock_queued() {
    const uint64_t played = clock_played(g_clock, live_clock_ns());
    return played >= g_clock.written ? 0 : uint32_t(g_clock.written - played);
}

uint32_t clock_buffer_frames() { return g_clock.buffer; }
uint32_t clock_dropouts() { return __atomic_load_n(&g_clock.dropouts, __ATOMIC_RELAXED); }
void clock_close() {}
const char* clock_failure_text() { return ""; }

constexpr LiveDevice clock_device = {clock_open,  clock_write,    clock_queued,      clock_buffer_frames,
                                     clock_dropouts, clock_close, clock_failure_text};

// ---- a looping device buffer ----

constexpr uint32_t ring_bytes_per_frame = 4;

// Counts what the device has played since the last look. A device that ran dry
// (played past what was written) plays stale frames; the writing goes on from
// just ahead of where it plays.
void ring_update(LiveRing& r) {
    uint32_t pos = 0;
    while (r.sound->get_play_position(r.buffer, &pos) == device_lost) r.sound->restore(r.buffer);
    pos %= r.size;
    r.played += ((pos + r.size - r.last_play) % r.size) / ring_bytes_per_frame;
    r.last_play = pos;
    if (r.played > r.written) {
        __atomic_fetch_add(&r.dropouts, 1u, __ATOMIC_RELAXED);
        r.written = r.played + play_position_granule / ring_bytes_per_frame;
        r.write_pos = (pos + play_position_granule) % r.size;
    }
}

}  // namespace

int32_t ring_open(LiveRing& r, const SoundDevice& sound, uint32_t buffer_frames, void* window) {
    std::memset(&r, 0, sizeof r);
    r.sound = &sound;
    // Whole granules of the play position, and room for a block beside the one playing.
    uint32_t size = buffer_frames * ring_bytes_per_frame;
    size = (size + play_position_granule - 1) / play_position_granule * play_position_granule;
    if (size < 2 * live_block_frames * ring_bytes_per_frame) size = 2 * live_block_frames * ring_bytes_per_frame;
    r.size = size;
    LockPieces pieces{};
    bool ok = sound.create_device(&r.device) == device_ok && sound.set_cooperative_level(r.device, window) == device_ok &&
              sound.create_primary_buffer(r.device, &r.primary) == device_ok &&
              sound.create_stream_buffer(r.device, output_format, size, &r.buffer) == device_ok;
    if (ok) {
        sound.set_format(r.primary, output_format);
        ok = sound.lock(r.buffer, 0, 0, pieces, lock_entire_buffer) == device_ok;
    }
    if (ok) {
        if (pieces.ptr1) std::memset(pieces.ptr1, 0, pieces.bytes1);
        if (pieces.ptr2) std::memset(pieces.ptr2, 0, pieces.bytes2);
        ok = sound.unlock(r.buffer, pieces) == device_ok && sound.play_looping(r.buffer) == device_ok;
    }
    if (!ok) {
        ring_close(r);
        return 0;
    }
    r.write_pos = play_position_granule;  // just ahead of the start, where it plays now
    r.written = play_position_granule / ring_bytes_per_frame;
    return 1;
}

int32_t ring_write(LiveRing& r, const int16_t* frames, uint32_t count) {
    const uint32_t bytes = count * ring_bytes_per_frame;
    for (;;) {
        ring_update(r);
        // The granule being played stays untouched.
        if ((r.written - r.played) * ring_bytes_per_frame + bytes + play_position_granule <= r.size) break;
        os_sleep_ms(1);
    }
    LockPieces pieces{};
    DeviceStatus status;
    while ((status = r.sound->lock(r.buffer, r.write_pos, bytes, pieces, 0)) == device_lost) r.sound->restore(r.buffer);
    if (status != device_ok) return 0;
    const uint8_t* from = reinterpret_cast<const uint8_t*>(frames);
    if (pieces.ptr1) std::memcpy(pieces.ptr1, from, pieces.bytes1);
    if (pieces.ptr2) std::memcpy(pieces.ptr2, from + pieces.bytes1, pieces.bytes2);
    r.sound->unlock(r.buffer, pieces);
    r.write_pos = (r.write_pos + bytes) % r.size;
    r.written += count;
    return 1;
}

uint32_t ring_queued(LiveRing& r) {
    ring_update(r);
    return uint32_t(r.written - r.played);
}

void ring_close(LiveRing& r) {
    if (!r.sound) return;
    if (r.buffer) r.sound->release_buffer(r.buffer);
    if (r.primary) r.sound->release_buffer(r.primary);
    if (r.device) r.sound->release_device(r.device);
    r.buffer = r.primary = r.device = nullptr;
}

const LiveDevice& clock_live_device() { return clock_device; }

int64_t live_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int32_t live_open(LiveOutput& out, const LiveDevice& device, const char* name, uint32_t buffer_frames,
                  void* window, RenderCallback render, LiveWritten written, uintptr_t param) {
    out.device = &device;
    out.render = render;
    out.written = written;
    out.param = param;
    out.stop = 0;
    out.failed = 0;
    out.thread = OsThread{};
    if (!device.open(name, buffer_frames, window)) return 0;
    if (!os_thread_start(out.thread, live_thread, &out)) {
        device.close();
        return 0;
    }
    os_thread_raise_priority(out.thread);
    return 1;
}

void live_close(LiveOutput& out) {
    __atomic_store_n(&out.stop, 1, __ATOMIC_RELEASE);
    if (os_thread_exists(out.thread)) os_thread_join(out.thread, close_wait_ms);
    if (out.device) out.device->close();
    out.device = nullptr;
}

bool live_failed(const LiveOutput& out) { return __atomic_load_n(&out.failed, __ATOMIC_ACQUIRE) != 0; }
