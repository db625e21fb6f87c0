// The short-buffer stream on Linux: an ALSA PCM opened for blocking writes with a
// buffer of a few milliseconds, written from the stream's thread only.
#include <cerrno>
#include <cstdio>

#include "output/alsa_library.h"
#include "output/live_stream.h"

namespace {

struct AlsaPcm;  // snd_pcm_t, opaque
using AlsaFrames = long;
using AlsaUFrames = unsigned long;

constexpr int pcm_stream_playback = 0;        // SND_PCM_STREAM_PLAYBACK
constexpr int pcm_open_nonblock = 1;          // SND_PCM_NONBLOCK: fail rather than wait for a busy device
constexpr int pcm_format_s16_le = 2;          // SND_PCM_FORMAT_S16_LE
constexpr int pcm_access_rw_interleaved = 3;  // SND_PCM_ACCESS_RW_INTERLEAVED

// Filled by alsa_resolve on the first open that succeeds in resolving; later opens reuse these
// pointers without looking them up again.
struct AlsaLiveApi {
    int (*pcm_open)(AlsaPcm** pcm, const char* name, int stream, int mode);
    int (*pcm_nonblock)(AlsaPcm* pcm, int nonblock);
    int (*pcm_set_params)(AlsaPcm* pcm, int format, int access, unsigned channels, unsigned rate, int soft_resample,
                          unsigned latency_us);
    int (*pcm_get_params)(AlsaPcm* pcm, AlsaUFrames* buffer_size, AlsaUFrames* period_size);
    AlsaFrames (*pcm_writei)(AlsaPcm* pcm, const void* buffer, AlsaUFrames frames);
    int (*pcm_recover)(AlsaPcm* pcm, int err, int silent);
    int (*pcm_delay)(AlsaPcm* pcm, AlsaFrames* delay);
    int (*pcm_drop)(AlsaPcm* pcm);
    int (*pcm_close)(AlsaPcm* pcm);
    const char* (*strerror)(int err);
};

// The one stream's state, shared by every function in the LiveDevice table; the table functions
// other than open read pcm and api as the last successful open left them.
struct AlsaLive {
    AlsaLiveApi api;
    bool resolved;
    AlsaPcm* pcm;
    uint32_t buffer_frames;
    uint32_t dropouts;
    char failure[240];
};
AlsaLive g_live;

// Builds "WHAT NAME: REASON" from ALSA's own text, so it may only run once strerror has been
// resolved; for example, a failed recovery reads "the device stopped: …".
void fail_with(const char* what, const char* name, int err) {
    std::snprintf(g_live.failure, sizeof g_live.failure, "%s %s: %s", what, name, g_live.api.strerror(err));
}

int32_t live_alsa_open(const char* name, uint32_t buffer_frames, void*) {
    AlsaLive& a = g_live;
    a.failure[0] = '\0';
    AlsaLiveApi& f = a.api;
    const AlsaSymbol symbols[] = {
        {"snd_pcm_open", reinterpret_cast<void**>(&f.pcm_open)},
        {"snd_pcm_nonblock", reinterpret_cast<void**>(&f.pcm_nonblock)},
        {"snd_pcm_set_params", reinterpret_cast<void**>(&f.pcm_set_params)},
        {"snd_pcm_get_params", reinterpret_cast<void**>(&f.pcm_get_params)},
        {"snd_pcm_writei", reinterpret_cast<void**>(&f.pcm_writei)},
        {"snd_pcm_recover", reinterpret_cast<void**>(&f.pcm_recover)},
        {"snd_pcm_delay", reinterpret_cast<void**>(&f.pcm_delay)},
        {"snd_pcm_drop", reinterpret_cast<void**>(&f.pcm_drop)},
        {"snd_pcm_close", reinterpret_cast<void**>(&f.pcm_close)},
        {"snd_strerror", reinterpret_cast<void**>(&f.strerror)},
    };
    // A failed resolve leaves resolved false, so the next open tries again from the start.
    if (!a.resolved && !alsa_resolve(symbols, sizeof symbols / sizeof symbols[0], a.failure, sizeof a.failure))
        return 0;
    a.resolved = true;
    if (!*name) name = "default";
    AlsaPcm* pcm = nullptr;
    // Opened non-blocking so that a busy device fails at once, then switched to blocking writes
    // below.
    int err = f.pcm_open(&pcm, name, pcm_stream_playback, pcm_open_nonblock);
    if (err < 0) {
        fail_with("cannot open ALSA's device", name, err);
        return 0;
    }
    err = f.pcm_nonblock(pcm, 0);
    // The frame count becomes a latency in microseconds, computed in 64 bits; at a rate of 44100,
    // 441 frames give 10000 µs.
    const unsigned latency_us = unsigned(uint64_t(buffer_frames) * 1000000u / live_rate);
    if (err >= 0) err = f.pcm_set_params(pcm, pcm_format_s16_le, pcm_access_rw_interleaved, 2, live_rate, 1, latency_us);
    if (err < 0) {
        fail_with("ALSA's device refuses 44100 Hz 16-bit stereo with a short buffer:", name, err);
        f.pcm_close(pcm);
        return 0;
    }
    AlsaUFrames buffer = 0, period = 0;
    // ALSA may grant a buffer other than the one asked for; its actual size is kept, or the
    // requested count when it cannot be read.
    a.buffer_frames = f.pcm_get_params(pcm, &buffer, &period) >= 0 ? uint32_t(buffer) : buffer_frames;
    a.pcm = pcm;
    a.dropouts = 0;
    return 1;
}

// Returns only once all `count` frames are written, or with 0 once recovery itself fails and the
// failure text is set.
int32_t live_alsa_write(const int16_t* frames, uint32_t count) {
    AlsaLive& a = g_live;
    while (count > 0) {
        const AlsaFrames n = a.api.pcm_writei(a.pcm, frames, count);
        // A write that would block is simply retried.
        if (n == -EAGAIN) continue;
        if (n < 0) {
            // An underrun or a suspend: start again at once, the frames of this block included.
            __atomic_fetch_add(&a.dropouts, 1u, __ATOMIC_RELAXED);
            const int err = a.api.pcm_recover(a.pcm, int(n), 1);
            if (err < 0) {
                fail_with("the device", "stopped", err);
                return 0;
            }
            continue;
        }
        // Frames are interleaved stereo, two samples each: 100 frames written move the pointer 200
        // samples on.
        frames += 2 * n;
        count -= uint32_t(n);
    }
    return 1;
}

// Frames written but not yet heard; an error or a negative delay reads as none queued.
uint32_t live_alsa_queued() {
    AlsaFrames delay = 0;
    if (g_live.api.pcm_delay(g_live.pcm, &delay) < 0 || delay < 0) return 0;
    return uint32_t(delay);
}

uint32_t live_alsa_buffer_frames() { return g_live.buffer_frames; }
// The count is updated atomically by the writer, so it can be read from another thread.
uint32_t live_alsa_dropouts() { return __atomic_load_n(&g_live.dropouts, __ATOMIC_RELAXED); }

void live_alsa_close() {
    AlsaLive& a = g_live;
    // A second close finds no PCM and returns without touching ALSA.
    if (!a.pcm) return;
    // Drop discards what is still queued instead of playing it out.
    a.api.pcm_drop(a.pcm);
    a.api.pcm_close(a.pcm);
    a.pcm = nullptr;
}

const char* live_alsa_failure_text() { return g_live.failure; }

constexpr LiveDevice alsa_live = {live_alsa_open,     live_alsa_write, live_alsa_queued,      live_alsa_buffer_frames,
                                  live_alsa_dropouts, live_alsa_close, live_alsa_failure_text};

}  // namespace

const LiveDevice& platform_live_device() { return alsa_live; }
