// The sound device on Linux: ALSA, loaded at run time. The program owns the looping
// 65536-byte buffer; a feeder thread, the only caller of ALSA, streams it to the
// default PCM with blocking writes and publishes the play position and how far
// ALSA has taken the buffer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "output/alsa_library.h"
#include "output/audio_output.h"
#include "output/os_thread.h"
#include "output/sound_device.h"

namespace {

// ---- the few libasound functions used, declared from their documented C interface ----

struct AlsaPcm;  // snd_pcm_t, opaque
using AlsaFrames = long;

constexpr int pcm_stream_playback = 0;      // SND_PCM_STREAM_PLAYBACK
constexpr int pcm_open_nonblock = 1;        // SND_PCM_NONBLOCK: fail rather than wait for a busy device
constexpr int pcm_format_s16_le = 2;        // SND_PCM_FORMAT_S16_LE
constexpr int pcm_access_rw_interleaved = 3;  // SND_PCM_ACCESS_RW_INTERLEAVED

struct AlsaApi {
    int (*pcm_open)(AlsaPcm** pcm, const char* name, int stream, int mode);
    int (*pcm_nonblock)(AlsaPcm* pcm, int nonblock);
    int (*pcm_set_params)(AlsaPcm* pcm, int format, int access, unsigned channels, unsigned rate, int soft_resample,
                          unsigned latency_us);
    AlsaFrames (*pcm_writei)(AlsaPcm* pcm, const void* buffer, unsigned long frames);
    int (*pcm_recover)(AlsaPcm* pcm, int err, int silent);
    int (*pcm_prepare)(AlsaPcm* pcm);
    int (*pcm_delay)(AlsaPcm* pcm, AlsaFrames* delay);
    int (*pcm_drop)(AlsaPcm* pcm);
    int (*pcm_close)(AlsaPcm* pcm);
    const char* (*strerror)(int err);
};

// ---- the device ----

constexpr unsigned device_latency_us = 80000;  // ALSA's buffer: what plays after the looping buffer
// The short buffer: a change written to the looping buffer is heard 50 ms sooner,
// with 24 ms left for a late feeder write (one write is 5.8 ms) before a gap.
constexpr unsigned short_device_latency_us = 30000;
constexpr uint32_t feed_chunk_frames = 256;    // frames per blocking write
constexpr uint32_t bytes_per_frame = 4;
constexpr uint32_t ring_frames = stream_buffer_bytes / bytes_per_frame;
constexpr uint32_t restore_wait_ms = 100;
constexpr uint32_t reopen_interval_ms = 50;
constexpr int64_t ns_per_second = 1000000000;

enum OpenAnswer : int32_t { answer_pending = 0, answer_ok = 1, answer_failed = 2 };

struct AlsaDevice {
    int32_t loaded;  // the api is resolved (once per process)
    AlsaApi api;
    AlsaPcm* pcm;
    OsThread feeder;
    // Between the threads; each written by one side only, except reopen_request.
    int32_t open_answer;
    int32_t stop;
    int32_t playing;
    int32_t lost;
    int32_t reopen_request;
    uint32_t underruns;     // counted by the feeder
    unsigned latency_us;    // ALSA's buffer, asked for at every open
    // The play position: published by the feeder under position_lock.
    OsLock position_lock;
    uint64_t frames_fed;
    uint64_t frames_taken;   // frames_fed and the write in progress: ALSA may have read up to here
    uint64_t position_base;  // frames played at base_time_ns
    int64_t base_time_ns;
    uint64_t last_position;  // the largest position reported: it never goes back
    uint8_t primary_token;   // the stand-in primary buffer: the format is fixed
    alignas(16) uint8_t ring[stream_buffer_bytes];
};

AlsaDevice g_alsa;

// Why opening failed, written by the feeder before it answers and read after.
char g_failure[200];

void note_failure(const char* what, const char* why) {
    std::snprintf(g_failure, sizeof g_failure, "%s: %s", what, why ? why : "unknown error");
}

int32_t load(AlsaDevice& a) {
    if (a.loaded) return 1;
    AlsaApi& f = a.api;
    const AlsaSymbol symbols[] = {
        {"snd_pcm_open", reinterpret_cast<void**>(&f.pcm_open)},
        {"snd_pcm_nonblock", reinterpret_cast<void**>(&f.pcm_nonblock)},
        {"snd_pcm_set_params", reinterpret_cast<void**>(&f.pcm_set_params)},
        {"snd_pcm_writei", reinterpret_cast<void**>(&f.pcm_writei)},
        {"snd_pcm_recover", reinterpret_cast<void**>(&f.pcm_recover)},
        {"snd_pcm_prepare", reinterpret_cast<void**>(&f.pcm_prepare)},
        {"snd_pcm_delay", reinterpret_cast<void**>(&f.pcm_delay)},
        {"snd_pcm_drop", reinterpret_cast<void**>(&f.pcm_drop)},
        {"snd_pcm_close", reinterpret_cast<void**>(&f.pcm_close)},
        {"snd_strerror", reinterpret_cast<void**>(&f.strerror)},
    };
    if (!alsa_resolve(symbols, sizeof symbols / sizeof symbols[0], g_failure, sizeof g_failure)) return 0;
    a.loaded = 1;
    return 1;
}

int32_t open_pcm(AlsaDevice& a) {
    AlsaPcm* pcm = nullptr;
    int err = a.api.pcm_open(&pcm, "default", pcm_stream_playback, pcm_open_nonblock);
    if (err < 0) {
        note_failure("cannot open ALSA's default device", a.api.strerror(err));
        return 0;
    }
    err = a.api.pcm_nonblock(pcm, 0);
    if (err >= 0)
        err = a.api.pcm_set_params(pcm, pcm_format_s16_le, pcm_access_rw_interleaved, output_format.channels,
                                   output_format.samples_per_sec, 1, a.latency_us);
    if (err < 0) {
        note_failure("ALSA's default device refuses 44100 Hz 16-bit stereo", a.api.strerror(err));
        a.api.pcm_close(pcm);
        return 0;
    }
    a.pcm = pcm;
    return 1;
}

void close_pcm(AlsaDevice& a) {
    if (!a.pcm) return;
    a.api.pcm_drop(a.pcm);
    a.api.pcm_close(a.pcm);
    a.pcm = nullptr;
}

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * ns_per_second + ts.tv_nsec;
}

int32_t load_flag(const int32_t& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
void store_flag(int32_t& flag, int32_t value) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }

// After a write: the device holds `delay` frames not yet heard.
void publish_position(AlsaDevice& a, uint64_t fed, AlsaFrames delay) {
    if (delay < 0) delay = 0;
    if (static_cast<uint64_t>(delay) > fed) delay = static_cast<AlsaFrames>(fed);
    os_lock_enter(a.position_lock);
    a.frames_fed = fed;
    a.position_base = fed - static_cast<uint64_t>(delay);
    a.base_time_ns = now_ns();
    os_lock_leave(a.position_lock);
}

// Before a write: ALSA may read the frames up to `taking` from now on.
void publish_taking(AlsaDevice& a, uint64_t taking) {
    os_lock_enter(a.position_lock);
    a.frames_taken = taking;
    os_lock_leave(a.position_lock);
}

// Underruns and suspends are recovered in place; when that fails the PCM is
// reopened, and when that fails too the buffer counts as lost until a reopen works.
void recover(AlsaDevice& a, int err) {
    // Both left a gap in the sound.
    if (err == -EPIPE || err == -ESTRPIPE) __atomic_fetch_add(&a.underruns, 1u, __ATOMIC_RELAXED);
    if (a.api.pcm_recover(a.pcm, err, 1) >= 0) return;
    if (a.api.pcm_prepare(a.pcm) >= 0) return;
    close_pcm(a);
    if (!open_pcm(a)) store_flag(a.lost, 1);
}

int32_t feeder(void* argument) {
    // Threads started by ALSA's plugins inherit this thread's environment.
    os_set_default_fp_env();
    AlsaDevice& a = *static_cast<AlsaDevice*>(argument);
    // Raised before the PCM opens: the threads that a plugin starts then (the
    // sound server client's, which passes the frames on) inherit the priority, and
    // a starved one leaves the device dry however early the feeder writes.
    os_thread_raise_priority(a.feeder);
    if (!load(a) || !open_pcm(a)) {
        store_flag(a.open_answer, answer_failed);
        return 0;
    }
    store_flag(a.open_answer, answer_ok);

    uint32_t offset = 0;  // byte offset of the next frames to feed
    uint64_t fed = 0;
    while (!load_flag(a.stop)) {
        if (!load_flag(a.playing)) {
            os_sleep_ms(1);
            continue;
        }
        if (!a.pcm) {
            // Lost: try again now and then, or at once when the output asks to restore.
            store_flag(a.reopen_request, 0);
            if (open_pcm(a)) {
                store_flag(a.lost, 0);
                continue;
            }
            for (uint32_t waited = 0; waited < reopen_interval_ms && !load_flag(a.reopen_request); ++waited)
                os_sleep_ms(1);
            continue;
        }
        uint32_t frames = (stream_buffer_bytes - offset) / bytes_per_frame;
        if (frames > feed_chunk_frames) frames = feed_chunk_frames;
        publish_taking(a, fed + frames);
        AlsaFrames written = a.api.pcm_writei(a.pcm, a.ring + offset, frames);
        if (written < 0) {
            recover(a, static_cast<int>(written));
            continue;
        }
        fed += static_cast<uint64_t>(written);
        offset = (offset + static_cast<uint32_t>(written) * bytes_per_frame) % stream_buffer_bytes;
        AlsaFrames delay = 0;
        if (a.api.pcm_delay(a.pcm, &delay) < 0) delay = 0;
        publish_position(a, fed, delay);
    }
    close_pcm(a);
    return 0;
}

// ---- the device operations ----

DeviceStatus create_with_latency(void** device, unsigned latency_us) {
    AlsaDevice& a = g_alsa;
    const int32_t loaded = a.loaded;
    AlsaApi api = a.api;
    std::memset(static_cast<void*>(&a), 0, sizeof a);
    a.loaded = loaded;  // resolved once per process
    a.api = api;
    a.latency_us = latency_us;
    g_failure[0] = '\0';
    if (!os_lock_init(a.position_lock)) {
        note_failure("cannot create a lock", std::strerror(errno));
        return device_failed;
    }
    if (!os_thread_start(a.feeder, feeder, &a)) {
        note_failure("cannot start the device thread", std::strerror(errno));
        os_lock_delete(a.position_lock);
        return device_failed;
    }
    while (load_flag(a.open_answer) == answer_pending) os_sleep_ms(1);
    if (load_flag(a.open_answer) != answer_ok) {
        os_thread_join(a.feeder, output_close_wait_ms);
        os_lock_delete(a.position_lock);
        return device_failed;
    }
    *device = &a;
    return device_ok;
}

DeviceStatus alsa_create_device(void** device) { return create_with_latency(device, device_latency_us); }
DeviceStatus alsa_create_short_device(void** device) { return create_with_latency(device, short_device_latency_us); }

DeviceStatus alsa_set_cooperative_level(void*, void*) { return device_ok; }

DeviceStatus alsa_create_primary_buffer(void* device, void** buffer) {
    *buffer = &static_cast<AlsaDevice*>(device)->primary_token;
    return device_ok;
}

DeviceStatus alsa_create_stream_buffer(void* device, const WaveFormat& format, uint32_t bytes, void** buffer) {
    if (bytes != stream_buffer_bytes || format.samples_per_sec != output_format.samples_per_sec ||
        format.channels != output_format.channels || format.bits_per_sample != output_format.bits_per_sample)
        return device_failed;
    *buffer = static_cast<AlsaDevice*>(device)->ring;
    return device_ok;
}

DeviceStatus alsa_set_format(void*, const WaveFormat&) { return device_ok; }

DeviceStatus alsa_lock(void* buffer, uint32_t offset, uint32_t bytes, LockPieces& pieces, uint32_t flags) {
    uint8_t* ring = static_cast<uint8_t*>(buffer);
    pieces = LockPieces{};
    if (flags & lock_entire_buffer) {
        offset = 0;
        bytes = stream_buffer_bytes;
    }
    if (offset >= stream_buffer_bytes || bytes > stream_buffer_bytes) return device_failed;
    pieces = ring_pieces(ring, stream_buffer_bytes, offset, bytes);
    return device_ok;
}

DeviceStatus alsa_unlock(void*, const LockPieces&) {
    __atomic_thread_fence(__ATOMIC_RELEASE);
    return device_ok;
}

DeviceStatus alsa_play_looping(void*) {
    store_flag(g_alsa.playing, 1);
    return device_ok;
}

DeviceStatus alsa_get_play_position(void*, uint32_t* position) {
    AlsaDevice& a = g_alsa;
    if (load_flag(a.lost)) return device_lost;
    os_lock_enter(a.position_lock);
    uint64_t frames = a.position_base;
    if (a.base_time_ns != 0) {
        // Advance by the clock since the last write, never past what was fed.
        int64_t elapsed = now_ns() - a.base_time_ns;
        if (elapsed > 0)
            frames += static_cast<uint64_t>(elapsed) * output_format.samples_per_sec / ns_per_second;
        if (frames > a.frames_fed) frames = a.frames_fed;
    }
    // The device's delay estimate jitters; a position that went back would read
    // as almost a whole buffer played.
    if (frames < a.last_position) frames = a.last_position;
    a.last_position = frames;
    os_lock_leave(a.position_lock);
    *position = static_cast<uint32_t>(frames % ring_frames) * bytes_per_frame;
    return device_ok;
}

DeviceStatus alsa_get_write_position(void*, uint32_t* position) {
    AlsaDevice& a = g_alsa;
    if (load_flag(a.lost)) return device_lost;
    os_lock_enter(a.position_lock);
    const uint64_t frames = a.frames_taken;
    os_lock_leave(a.position_lock);
    *position = static_cast<uint32_t>(frames % ring_frames) * bytes_per_frame;
    return device_ok;
}

DeviceStatus alsa_restore(void*) {
    AlsaDevice& a = g_alsa;
    store_flag(a.reopen_request, 1);
    for (uint32_t waited = 0; waited < restore_wait_ms && load_flag(a.lost); ++waited) os_sleep_ms(1);
    return load_flag(a.lost) ? device_lost : device_ok;
}

void alsa_release_buffer(void* buffer) {
    if (buffer == g_alsa.ring) store_flag(g_alsa.playing, 0);
}

void alsa_release_device(void* device) {
    AlsaDevice& a = *static_cast<AlsaDevice*>(device);
    store_flag(a.stop, 1);
    os_thread_join(a.feeder, output_close_wait_ms);
    os_lock_delete(a.position_lock);
}

uint32_t alsa_underruns() { return __atomic_load_n(&g_alsa.underruns, __ATOMIC_RELAXED); }

const char* alsa_failure_text() { return g_failure; }

constexpr SoundDevice alsa_device = {
    alsa_create_device, alsa_set_cooperative_level, alsa_create_primary_buffer, alsa_create_stream_buffer,
    alsa_set_format,    alsa_lock,                  alsa_unlock,                alsa_play_looping,
    alsa_get_play_position, alsa_get_write_position, alsa_restore,          alsa_release_buffer,
    alsa_release_device, alsa_underruns,            alsa_failure_text,
};

constexpr SoundDevice alsa_short_device = {
    alsa_create_short_device, alsa_set_cooperative_level, alsa_create_primary_buffer, alsa_create_stream_buffer,
    alsa_set_format,    alsa_lock,                  alsa_unlock,                alsa_play_looping,
    alsa_get_play_position, alsa_get_write_position, alsa_restore,          alsa_release_buffer,
    alsa_release_device, alsa_underruns,            alsa_failure_text,
};

}  // namespace

const SoundDevice& platform_sound_device() { return alsa_device; }
const SoundDevice& platform_short_sound_device() { return alsa_short_device; }
