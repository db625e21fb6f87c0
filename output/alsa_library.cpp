#include "output/alsa_library.h"

#include <cstdio>
#include <dlfcn.h>

namespace {

// The library stays loaded for the life of the process: the device threads may
// still be inside it when a caller gives up on them.
void* g_library = nullptr;

using ErrorHandler = void (*)(const char* file, int line, const char* function, int err, const char* fmt, ...);
extern "C" void alsa_ignore_error(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

bool alsa_resolve(const AlsaSymbol* symbols, size_t count, char* why, size_t why_size) {
#if defined(__EMSCRIPTEN__)
    // WebAssembly loads no native library: dlopen would abort the program.
    (void)symbols;
    (void)count;
    std::snprintf(why, why_size, "cannot load the ALSA library: not in WebAssembly");
    return false;
#endif
    void* lib = __atomic_load_n(&g_library, __ATOMIC_ACQUIRE);
    if (!lib) {
        lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* error = dlerror();
            std::snprintf(why, why_size, "cannot load the ALSA library: %s", error ? error : "unknown error");
            return false;
        }
        // The library prints its own errors on standard error unless told otherwise;
        // the callers report failures in their own words.
        auto set_handler = reinterpret_cast<int (*)(ErrorHandler)>(dlsym(lib, "snd_lib_error_set_handler"));
        if (set_handler) set_handler(alsa_ignore_error);
        __atomic_store_n(&g_library, lib, __ATOMIC_RELEASE);
    }
    for (size_t i = 0; i < count; ++i) {
        *symbols[i].slot = dlsym(lib, symbols[i].name);
        if (!*symbols[i].slot) {
            std::snprintf(why, why_size, "the ALSA library lacks a function: %s", symbols[i].name);
            return false;
        }
    }
    return true;
}
