// Shared numeric primitives of the sound units: exponential curves for parameters,
// a fast sine and arctangent for per-sample use, phase and noise words, the one
// float-to-int conversion, and reference functions for coefficients.
#pragma once

#include <cstdint>

#include "synth/units/sample_ops.h"

// 2^-18, added to signals to keep decaying states out of the denormal range.
constexpr float denormal_offset = 3.814697265625e-06f;

// 32-bit float nearest to 2*pi; the period used by sin_approx and the FM and LFO sines.
constexpr float two_pi_f = 6.2831854820251465f;

// Rounds to nearest (ties to even) under the engine's floating-point environment;
// a value that does not fit a signed 32-bit integer, and NaN, give 0x80000000.
int32_t float_to_int(float x);
int32_t double_to_int(double x);

// 2^x: 2^fraction rounded to float, scaled exactly by 2^integer part (truncated).
// Recent results are remembered by the argument's bits (math_primitives.cpp).
float pow2(float x);
// The same for an argument held at full precision.
float pow2_precise(double x);
// 2^(10 (x - 1)) and 2^(11 (x - 1)), intermediates rounded to float.
float pow2_span10(float x);
float pow2_span11(float x);
// x^y = pow2(y * log2 x), with the product formed at full precision. Needs x > 0.
float pow_xy(float x, float y);

// Rational arctangent in two forms (|x| < 1 and |x| >= 1); error below 1.5e-5.
float atan_approx(float x);

// Linear congruential noise generator shared by the noise oscillator, the LFO
// sample-and-hold and the speech noise.
constexpr uint32_t rand_multiplier = 196314165u;   // 0x0BB38435
constexpr uint32_t rand_increment = 907633515u;    // 0x3619636B

constexpr double pi_d = 3.14159265358979323846;

// The per-sample primitives, for a word type W (uint32_t or lane words) and a
// sample type T (float or lanes); internal linkage, as every kernel (sample_ops.h).
namespace {

// Top 23 bits of a phase word as a fraction in [0, 1), exact.
template <class W>
inline auto phase_fraction(W w) {
    return to_float(w >> 9) * (1.0f / 8388608.0f);
}

template <class W>
inline auto rand_next(W s) {
    return s * rand_multiplier + rand_increment;
}

// Top 23 bits of a noise word mapped onto [-1, 1) in steps of 2^-22.
template <class W>
inline auto rand_bipolar(W w) {
    return to_float(w >> 9) * (1.0f / 4194304.0f) - 1.0f;
}

// The seventh-degree odd polynomial of sin_approx alone, for arguments already in
// [-pi/2, pi/2].
template <class T>
inline T sin_poly(T z) {
    const T q = z * z;
    return z * (1.0f + q * (-0.16666f + q * (0.0083143f + q * -0.00018542f)));
}

// The polynomial after reduction into [-pi/2, pi/2]; error below 6.5e-6.
template <class T>
inline T sin_approx(T x) {
    constexpr float half_pi = 1.5707963705062866f;
    constexpr float three_half_pi = 4.71238899230957f;
    const T r = x - two_pi_f * floor_of(x / two_pi_f);
    // Above pi/2 the fold to pi - r takes pi at full precision.
    return sin_poly(choose(r > three_half_pi, r - two_pi_f,
                           choose(r > half_pi, double_difference(pi_d, r), r)));
}

}  // namespace

// Reference functions in double precision, built from plain arithmetic so that
// both builds compute identical coefficients (the C libraries may differ in the
// last bit). Accurate to a few units in the last place of a double.
double precise_exp2(double x);
double precise_exp(double x);
double precise_log2(double x);
double precise_sin(double x);
double precise_cos(double x);
double precise_atan(double x);
