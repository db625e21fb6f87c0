// libasound, loaded at run time so that no program links a sound library: the
// player's device, the tool's short-buffer stream and its MIDI input each resolve
// the few functions they call, declared from the library's documented C interface.
#pragma once

#include <cstddef>

struct AlsaSymbol {
    const char* name;
    void** slot;  // receives the function's address
};

// Loads libasound.so.2 (once per process; later calls reuse it) and resolves the
// symbols. False when the library or a symbol is missing, with why filled in ("cannot
// load the ALSA library: ..." or "the ALSA library lacks a function: NAME").
bool alsa_resolve(const AlsaSymbol* symbols, size_t count, char* why, size_t why_size);
