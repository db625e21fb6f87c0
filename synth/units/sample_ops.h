// The operations a unit's per-sample kernel needs besides arithmetic, for one float
// sample and its uint32_t word: masks and choices, word-to-float conversions, floor.
// synth/engine/lanes.h gives the same names for W samples side by side, so a kernel
// written as a template over its sample type T (float or a lane type) and word
// type W (uint32_t or lane words) is one text for both, and performs in every lane
// exactly the operations of its scalar form.
//
// Kernels and these helpers have internal linkage: the SSE2 and AVX2 lane files
// compile them with different instruction sets, and no file may borrow another's
// copy (a scalar helper compiled for AVX2 would fault on a processor without it).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// A mask is a bool for one sample, a lane mask (all ones or all zeros) for lanes.
inline float choose(bool mask, float a, float b) { return mask ? a : b; }
inline bool any(bool mask) { return mask; }
inline bool both(bool a, bool b) { return a && b; }
inline bool either(bool a, bool b) { return a || b; }
inline bool but_not(bool a, bool b) { return a && !b; }

// An exact conversion for words below 2^24 (the kernels convert top-23-bit fields).
inline float to_float(uint32_t w) { return static_cast<float>(w); }
inline float bits_as_float(uint32_t w) {
    float f;
    std::memcpy(&f, &w, sizeof f);
    return f;
}
// All ones where the word's top bit is set, else 0.
inline uint32_t sign_fill(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(w) >> 31); }

inline float floor_of(float x) { return std::floor(x); }
// (float)(c - (double)a): the difference formed in double precision, rounded once.
inline float double_difference(double c, float a) { return static_cast<float>(c - static_cast<double>(a)); }

}  // namespace
