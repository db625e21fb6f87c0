#include "output/audio_output.h"

#include <cstring>

#include "synth/units/math_primitives.h"

namespace {

AudioOutput g_output;

constexpr float output_scale_16bit = 32768.0f;

void convert_scaled(const float* in, int16_t* out, uint32_t count, float scale) {
    for (uint32_t i = 0; i < count; ++i) {
        // NaN and values beyond the int32 range convert to 0x80000000 and so clip low.
        int32_t v = float_to_int(in[i] * scale);
        if (v > pcm_clip) v = pcm_clip;
        if (v < -pcm_clip) v = -pcm_clip;
        out[i] = static_cast<int16_t>(v);
    }
}

int32_t exit_requested(const AudioOutput& out) { return __atomic_load_n(&out.exit_flag, __ATOMIC_ACQUIRE); }

int32_t output_thread(void* argument) {
    // Threads inherit the creator's floating-point environment on some platforms;
    // the conversion needs round to nearest and a silent invalid operation.
    os_set_default_fp_env();
    AudioOutput& out = *static_cast<AudioOutput*>(argument);
    while (!exit_requested(out)) {
        os_event_wait(out.wake_event, output_pass_interval_ms);
        output_pass(out);
    }
    return 0;
}

// Reads the play position, restoring the buffer as often as the device reports it lost.
void read_play_position(AudioOutput& out) {
    const SoundDevice& dev = *out.sound_device;
    while (dev.get_play_position(out.stream_buffer, &out.play_position) == device_lost) dev.restore(out.stream_buffer);
}

}  // namespace

AudioOutput& the_output() { return g_output; }

void convert_to_pcm(const float* in, int16_t* out, uint32_t count) {
    convert_scaled(in, out, count, output_scale_16bit);
}

int32_t output_open_on(AudioOutput& out, const SoundDevice& device, RenderCallback callback, uintptr_t param,
                       void* window) {
    std::memset(&out, 0, sizeof out);
    out.sound_device = &device;
    out.format = output_format;
    out.callback = callback;
    out.callback_param = param;

    bool ok = device.create_device(&out.device) == device_ok &&
              device.set_cooperative_level(out.device, window) == device_ok &&
              device.create_primary_buffer(out.device, &out.primary_buffer) == device_ok &&
              device.create_stream_buffer(out.device, out.format, stream_buffer_bytes, &out.stream_buffer) ==
                  device_ok;
    if (ok) {
        device.set_format(out.primary_buffer, out.format);  // the device may keep its own format
        ok = device.lock(out.stream_buffer, 0, 0, out.pieces, lock_entire_buffer) == device_ok;
    }
    if (ok) {
        if (out.pieces.ptr1) std::memset(out.pieces.ptr1, 0, out.pieces.bytes1);
        if (out.pieces.ptr2) std::memset(out.pieces.ptr2, 0, out.pieces.bytes2);
        ok = device.unlock(out.stream_buffer, out.pieces) == device_ok;
        out.pieces = LockPieces{};
    }
    ok = ok && os_event_create(out.wake_event) && os_lock_init(out.output_lock) &&
         device.play_looping(out.stream_buffer) == device_ok;
    if (ok) {
        out.output_scale = output_scale_16bit;
        ok = os_thread_start(out.thread, output_thread, &out);
    }
    if (!ok) {
        output_close_on(out);
        return 0;
    }
    os_thread_raise_priority(out.thread);
    return -1;
}

void output_close_on(AudioOutput& out) {
    __atomic_store_n(&out.exit_flag, 1, __ATOMIC_RELEASE);
    if (os_thread_exists(out.thread)) {
        os_event_signal(out.wake_event);  // end the pause at once
        os_thread_join(out.thread, output_close_wait_ms);
    }
    os_event_close(out.wake_event);
    os_lock_delete(out.output_lock);
    if (!out.sound_device) return;  // never opened: nothing exists
    const SoundDevice& dev = *out.sound_device;
    if (out.stream_buffer) dev.release_buffer(out.stream_buffer);
    out.stream_buffer = nullptr;
    if (out.primary_buffer) dev.release_buffer(out.primary_buffer);
    out.primary_buffer = nullptr;
    if (out.device) dev.release_device(out.device);
    out.device = nullptr;
}

void output_pass(AudioOutput& out) {
    const SoundDevice& dev = *out.sound_device;
    out.pieces = LockPieces{};
    os_lock_enter(out.output_lock);
    uint32_t bytes = 0;
    for (;;) {
        read_play_position(out);
        uint32_t cur = out.play_position & ~(play_position_granule - 1);
        // Both positions lie in the buffer, so the difference wraps by at most one length.
        int32_t d = static_cast<int32_t>(cur) - static_cast<int32_t>(out.write_pos);
        if (d == 0) break;
        if (d < 0) d += static_cast<int32_t>(stream_buffer_bytes);
        uint32_t from = out.write_pos;
        if (out.pass_limit_bytes != 0 && static_cast<uint32_t>(d) > out.pass_limit_bytes) {
            // Refilling: this piece now, the next pass at once, so that the part
            // about to play is written first.
            d = static_cast<int32_t>(out.pass_limit_bytes);
            if (os_event_exists(out.wake_event)) os_event_signal(out.wake_event);
        } else {
            out.pass_limit_bytes = 0;
        }
        out.write_pos = (from + static_cast<uint32_t>(d)) % stream_buffer_bytes;
        out.pieces = LockPieces{};
        DeviceStatus status = dev.lock(out.stream_buffer, from, static_cast<uint32_t>(d), out.pieces, 0);
        if (status == device_lost) {
            // The range up to cur stays unwritten this pass; write_pos has moved on.
            dev.restore(out.stream_buffer);
            continue;
        }
        bytes = static_cast<uint32_t>(d);
        break;
    }
    if (bytes != 0) {
        out.callback(out.callback_param, out.mix_buffer, bytes / 4);
        // A lock that failed for another reason returned no pointers: the frames are dropped.
        uint32_t samples1 = out.pieces.bytes1 / 2;
        if (out.pieces.ptr1)
            convert_scaled(out.mix_buffer, static_cast<int16_t*>(out.pieces.ptr1), samples1, out.output_scale);
        if (out.pieces.ptr2)
            convert_scaled(out.mix_buffer + samples1, static_cast<int16_t*>(out.pieces.ptr2), out.pieces.bytes2 / 2,
                           out.output_scale);
        if (out.pieces.ptr1 || out.pieces.ptr2) dev.unlock(out.stream_buffer, out.pieces);
    }
    os_lock_leave(out.output_lock);
}

uint32_t output_refill(AudioOutput& out, uint32_t keep_bytes, uint32_t piece_bytes, uint32_t* kept_frames) {
    read_play_position(out);
    const uint32_t cur = out.play_position & ~(play_position_granule - 1);
    // What the device has taken lies between the play position and its write
    // position; a device that cannot say has taken nothing. Rounded up to the
    // granule and added to the rounded-down position, it may fall short of the
    // write position by less than a granule, which the keep's one granule covers.
    uint32_t taken_to = out.play_position;
    if (out.sound_device->get_write_position(out.stream_buffer, &taken_to) != device_ok) taken_to = out.play_position;
    const uint32_t taken =
        ((taken_to - out.play_position) % stream_buffer_bytes + play_position_granule - 1) &
        ~(play_position_granule - 1);
    uint32_t keep = keep_bytes & ~(play_position_granule - 1);
    if (keep < play_position_granule) keep = play_position_granule;
    keep += taken;
    // A pass writes up to the play position it read: from the position now up to
    // write_pos is written, all of the buffer when the two meet.
    uint32_t ahead = (out.write_pos - cur) % stream_buffer_bytes;
    if (ahead == 0) ahead = stream_buffer_bytes;
    if (ahead <= keep) {
        if (kept_frames) *kept_frames = ahead / 4;
        return 0;
    }
    if (kept_frames) *kept_frames = keep / 4;
    out.write_pos = (cur + keep) % stream_buffer_bytes;
    out.pass_limit_bytes = piece_bytes & ~(play_position_granule - 1);
    if (os_event_exists(out.wake_event)) os_event_signal(out.wake_event);
    return (ahead - keep) / 4;
}

void output_enter(AudioOutput& out) { os_lock_enter(out.output_lock); }

void output_leave(AudioOutput& out) { os_lock_leave(out.output_lock); }

int32_t output_open(RenderCallback callback, uintptr_t param, void* window) {
    return output_open_on(g_output, platform_sound_device(), callback, param, window);
}

void output_close() { output_close_on(g_output); }
