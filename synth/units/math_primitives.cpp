#include "synth/units/math_primitives.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__wasm__)

// f32.nearest and f64.nearest round ties to even; the range check gives what the
// x86 conversion gives for out-of-range values and NaN (every comparison with NaN
// is false).
int32_t float_to_int(float x) {
    const float r = __builtin_nearbyintf(x);
    return r >= -2147483648.0f && r < 2147483648.0f ? static_cast<int32_t>(r) : INT32_MIN;
}
int32_t double_to_int(double x) {
    const double r = __builtin_nearbyint(x);
    return r >= -2147483648.0 && r < 2147483648.0 ? static_cast<int32_t>(r) : INT32_MIN;
}

namespace {
// WebAssembly always rounds to nearest.
bool rounds_to_nearest() { return true; }
}  // namespace

#else

#include <emmintrin.h>

int32_t float_to_int(float x) { return _mm_cvtss_si32(_mm_set_ss(x)); }
int32_t double_to_int(double x) { return _mm_cvtsd_si32(_mm_set_sd(x)); }

namespace {
// The rounding control of the SSE unit, which does all float and double arithmetic.
bool rounds_to_nearest() { return (_mm_getcsr() & 0x6000u) == 0; }
}  // namespace

#endif

// ---- reference functions (double precision, plain arithmetic) ----

namespace {

constexpr double ln2_hi = 6.93147180369123816490e-01;  // high bits of ln 2, exact product with small n
constexpr double ln2_lo = 1.90821492927058770002e-10;
constexpr double ln2 = 0.69314718055994530942;
constexpr double half_pi_d = 1.57079632679489661923;

// 2^n for an integer n in the double exponent range, built from its bits.
double exp2_int(int n) {
    if (n > 1023) return INFINITY;
    if (n < -1074) return 0.0;
    if (n < -1022) return exp2_int(n + 54) * 5.551115123125783e-17;  // 2^-54
    uint64_t bits = static_cast<uint64_t>(n + 1023) << 52;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// e^y for |y| <= 0.35 by its Taylor series (terms beyond y^17 are below 1e-20).
double exp_small(double y) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 17; ++k) {
        term = term * y / k;
        sum += term;
    }
    return sum;
}

// atan t for |t| <= 0.2 by its series.
double atan_small(double t) {
    const double t2 = t * t;
    double sum = 0.0;
    double power = t;
    for (int k = 0; k < 14; ++k) {
        const double term = power / (2 * k + 1);
        sum += (k & 1) ? -term : term;
        power *= t2;
    }
    return sum;
}

// sin and cos for |x| <= pi/4 by their series.
double sin_small(double x) {
    const double x2 = x * x;
    double sum = 0.0;
    double term = x;
    for (int k = 1; k <= 10; ++k) {
        sum += term;
        term = -term * x2 / ((2 * k) * (2 * k + 1));
    }
    return sum;
}

double cos_small(double x) {
    const double x2 = x * x;
    double sum = 0.0;
    double term = 1.0;
    for (int k = 1; k <= 10; ++k) {
        sum += term;
        term = -term * x2 / ((2 * k - 1) * (2 * k));
    }
    return sum;
}

// Reduces x by multiples of pi/2: x = n * pi/2 + r with |r| <= pi/4 (for the
// moderate arguments the units pass; pi/2 is split into three parts).
double reduce_half_pi(double x, int& quadrant) {
    constexpr double p1 = 1.57079632673412561417e+00;
    constexpr double p2 = 6.07710050650619224932e-11;
    constexpr double p3 = 2.02226624879595063154e-21;
    const double n = std::nearbyint(x * (1.0 / half_pi_d));
    quadrant = static_cast<int>(static_cast<int64_t>(n) & 3);
    return ((x - n * p1) - n * p2) - n * p3;
}

}  // namespace

double precise_exp2(double x) {
    if (x != x) return x;
    if (x > 1100.0) return INFINITY;
    if (x < -1100.0) return 0.0;
    const double n = std::nearbyint(x);
    const double r = x - n;  // exact, |r| <= 0.5
    return exp_small(r * ln2) * exp2_int(static_cast<int>(n));
}

double precise_exp(double x) {
    if (x != x) return x;
    if (x > 760.0) return INFINITY;
    if (x < -760.0) return 0.0;
    const double n = std::nearbyint(x * (1.0 / ln2));
    const double r = (x - n * ln2_hi) - n * ln2_lo;
    return exp_small(r) * exp2_int(static_cast<int>(n));
}

double precise_log2(double x) {
    if (!(x > 0.0)) return x == 0.0 ? -INFINITY : NAN;
    if (std::isinf(x)) return x;
    int e = 0;
    double m = std::frexp(x, &e);  // exact: x = m * 2^e, m in [0.5, 1)
    if (m < 0.70710678118654752440) {
        m *= 2.0;
        e -= 1;
    }
    // log m = 2 atanh s with s = (m - 1) / (m + 1), |s| <= 0.1716.
    const double s = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    double sum = 0.0;
    double power = s;
    for (int k = 0; k < 16; ++k) {
        sum += power / (2 * k + 1);
        power *= s2;
    }
    return e + (2.0 * sum) / ln2;
}

double precise_sin(double x) {
    int q = 0;
    const double r = reduce_half_pi(x, q);
    switch (q) {
        case 0: return sin_small(r);
        case 1: return cos_small(r);
        case 2: return -sin_small(r);
        default: return -cos_small(r);
    }
}

double precise_cos(double x) {
    int q = 0;
    const double r = reduce_half_pi(x, q);
    switch (q) {
        case 0: return cos_small(r);
        case 1: return -sin_small(r);
        case 2: return -cos_small(r);
        default: return sin_small(r);
    }
}

double precise_atan(double x) {
    if (x != x) return x;
    if (x < 0) return -precise_atan(-x);
    if (std::isinf(x)) return half_pi_d;
    if (x > 1.0) return half_pi_d - precise_atan(1.0 / x);
    // Two half-angle steps bring the argument below tan(pi/16).
    double t = x / (1.0 + std::sqrt(1.0 + x * x));
    t = t / (1.0 + std::sqrt(1.0 + t * t));
    return 4.0 * atan_small(t);
}

// ---- engine primitives (single precision) ----

float pow2_precise(double x) {
    const double i = std::trunc(x);
    const double f = x - i;  // exact, |f| < 1, same sign as x
    const float frac = static_cast<float>(precise_exp2(f));
    if (i > 300.0) return INFINITY;
    if (i < -300.0) return 0.0f;
    // The scaling is exact in double; the one rounding to float happens only when
    // the result leaves the normal float range.
    return static_cast<float>(static_cast<double>(frac) * exp2_int(static_cast<int>(i)));
}

namespace {

// pow2 is asked again and again for the same arguments (the voices of a chord
// follow the same envelopes and LFOs, and a unit is set again when any one of its
// parameters moves), and one evaluation costs a 17-term series with divisions. A
// small table remembers recent results by the argument's exact bits: an entry
// holds the argument in its upper and the result in its lower 32 bits, read and
// written as one word, so that engines on other threads never see half an entry.
// The empty entry, 0, would claim pow2(+0) = +0, which no real entry holds. Only
// results computed under rounding to nearest (the engine's environment) go in or
// come out: the series rounds by the current mode.
constexpr int pow2_memo_bits = 10;
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the table must not need a lock");
std::atomic<uint64_t> g_pow2_memo[1 << pow2_memo_bits];

}  // namespace

float pow2(float x) {
    if (!rounds_to_nearest()) return pow2_precise(static_cast<double>(x));
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    std::atomic<uint64_t>& slot = g_pow2_memo[(bits * 0x9E3779B1u) >> (32 - pow2_memo_bits)];
    const uint64_t entry = slot.load(std::memory_order_relaxed);
    if (entry != 0 && static_cast<uint32_t>(entry >> 32) == bits) {
        const uint32_t result = static_cast<uint32_t>(entry);
        float y;
        std::memcpy(&y, &result, sizeof y);
        return y;
    }
    const float y = pow2_precise(static_cast<double>(x));
    uint32_t result;
    std::memcpy(&result, &y, sizeof result);
    slot.store((static_cast<uint64_t>(bits) << 32) | result, std::memory_order_relaxed);
    return y;
}

float pow2_span10(float x) { return pow2((x - 1.0f) * 10.0f); }

float pow2_span11(float x) { return pow2((x - 1.0f) * 11.0f); }

float pow_xy(float x, float y) {
    return pow2_precise(static_cast<double>(y) * precise_log2(static_cast<double>(x)));
}

float atan_approx(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const float s = (bits & 0x80000000u) ? -1.0f : 1.0f;
    const float a = std::fabs(x);
    const float q = a * a;
    if (((bits >> 23) & 0xFFu) < 127u) {
        const float n = a * (q * 0.43157974f + 1.0f);
        const float d = q * (q * 0.05831938f + 0.76443945f) + 1.0f;
        return s * (n / d);
    }
    const float n = a * (q * -1.0f - 0.431597974f);
    const float d = q * (q * 1.0f + 0.76443945f) + 0.05831938f;
    return s * static_cast<float>(static_cast<double>(n / d) + 1.57079632679489661923);
}
