// The short-buffer stream on Windows: a DirectSound buffer of a few milliseconds
// that loops, written ahead of its play position.
#include "output/live_stream.h"

namespace {

LiveRing g_ring;

int32_t ds_open(const char*, uint32_t buffer_frames, void* window) {
    return ring_open(g_ring, platform_sound_device(), buffer_frames, window);
}
int32_t ds_write(const int16_t* frames, uint32_t count) { return ring_write(g_ring, frames, count); }
uint32_t ds_queued() { return ring_queued(g_ring); }
uint32_t ds_buffer_frames() { return g_ring.size / 4; }
uint32_t ds_dropouts() { return __atomic_load_n(&g_ring.dropouts, __ATOMIC_RELAXED); }
void ds_close() { ring_close(g_ring); }
const char* ds_failure_text() { return platform_sound_device().failure_text(); }

constexpr LiveDevice ds_live = {ds_open, ds_write, ds_queued, ds_buffer_frames, ds_dropouts, ds_close, ds_failure_text};

}  // namespace

const LiveDevice& platform_live_device() { return ds_live; }
