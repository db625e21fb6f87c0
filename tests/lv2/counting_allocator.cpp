// Replaces the C allocator for the whole test program (the plugin's operator new
// and its standard containers end in it too) and counts the calls that a thread
// makes while it plays the audio thread.
#include "counting_allocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

thread_local bool t_audio = false;
std::atomic<long> g_audio_allocations{0};

void note() {
    if (t_audio) g_audio_allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void audio_thread_enter() { t_audio = true; }
void audio_thread_leave() { t_audio = false; }
long audio_allocations() { return g_audio_allocations.load(); }

extern "C" {

void* malloc(size_t size) {
    note();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    note();
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
    note();
    return __libc_realloc(p, size);
}

void free(void* p) {
    if (p != nullptr) note();
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    note();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
