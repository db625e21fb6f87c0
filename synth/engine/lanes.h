// Lanes: W independent single-precision values side by side, with the handful of
// operations the units' kernels need, under the names synth/units/sample_ops.h
// gives them for one float: a kernel written as a template over its sample type
// runs on these unchanged. Lanes4 is SSE2, Lanes8 AVX2 (only where the including
// file is compiled for it). Each operation is one IEEE single operation per lane,
// never fused or reordered, so a kernel performs in every lane exactly the
// sequence of its scalar form. A float converts to lanes holding it in every lane.
// Comparisons give lane masks (all ones or all zeros), which choose() and the
// mask operations take.
//
// Everything here has internal linkage: the SSE2 and AVX2 files compile these same
// names with different instruction sets, and neither may borrow the other's copy.
#pragma once

#include <cstdint>
#include <emmintrin.h>
#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

struct Words4;

struct Lanes4 {
    static constexpr int width = 4;
    using Words = Words4;
    __m128 v;

    Lanes4() = default;
    Lanes4(__m128 x) : v(x) {}
    Lanes4(float x) : v(_mm_set1_ps(x)) {}

    static Lanes4 load(const float* p) { return _mm_loadu_ps(p); }
    void store(float* p) const { _mm_storeu_ps(p, v); }

    friend Lanes4 operator+(Lanes4 a, Lanes4 b) { return _mm_add_ps(a.v, b.v); }
    friend Lanes4 operator-(Lanes4 a, Lanes4 b) { return _mm_sub_ps(a.v, b.v); }
    friend Lanes4 operator*(Lanes4 a, Lanes4 b) { return _mm_mul_ps(a.v, b.v); }
    friend Lanes4 operator/(Lanes4 a, Lanes4 b) { return _mm_div_ps(a.v, b.v); }
    // Flips the sign bit, as the scalar negation does.
    friend Lanes4 operator-(Lanes4 a) { return _mm_xor_ps(a.v, _mm_set1_ps(-0.0f)); }
    friend Lanes4 operator<(Lanes4 a, Lanes4 b) { return _mm_cmplt_ps(a.v, b.v); }
    friend Lanes4 operator>(Lanes4 a, Lanes4 b) { return _mm_cmpgt_ps(a.v, b.v); }

    // Masks.
    friend Lanes4 choose(Lanes4 mask, Lanes4 a, Lanes4 b) {
        return _mm_or_ps(_mm_and_ps(mask.v, a.v), _mm_andnot_ps(mask.v, b.v));
    }
    friend bool any(Lanes4 mask) { return _mm_movemask_ps(mask.v) != 0; }
    friend Lanes4 both(Lanes4 a, Lanes4 b) { return _mm_and_ps(a.v, b.v); }
    friend Lanes4 either(Lanes4 a, Lanes4 b) { return _mm_or_ps(a.v, b.v); }
    friend Lanes4 but_not(Lanes4 a, Lanes4 b) { return _mm_andnot_ps(b.v, a.v); }
    // All ones in the lanes where flags[i] is non-zero.
    static Lanes4 mask(const int32_t* flags) {
        const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags));
        return _mm_castsi128_ps(_mm_xor_si128(_mm_cmpeq_epi32(f, _mm_setzero_si128()), _mm_set1_epi32(-1)));
    }

    // floor as std::floor gives it: integers (all magnitudes from 2^23 on), zeros of
    // either sign, infinities and NaN stand as they are.
    friend Lanes4 floor_of(Lanes4 q) {
        const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), q.v);
        const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(q.v));  // toward zero
        const __m128 above = _mm_cmpgt_ps(t, q.v);
        const __m128 down = _mm_or_ps(_mm_and_ps(above, _mm_sub_ps(t, _mm_set1_ps(1.0f))), _mm_andnot_ps(above, t));
        const __m128 small = _mm_cmplt_ps(magnitude, _mm_set1_ps(8388608.0f));
        const __m128 keep = _mm_andnot_ps(_mm_cmpeq_ps(q.v, _mm_setzero_ps()), small);
        return _mm_or_ps(_mm_and_ps(keep, down), _mm_andnot_ps(keep, q.v));
    }
    friend Lanes4 double_difference(double c, Lanes4 a) {
        const __m128d cd = _mm_set1_pd(c);
        const __m128 low = _mm_cvtpd_ps(_mm_sub_pd(cd, _mm_cvtps_pd(a.v)));
        const __m128 high = _mm_cvtpd_ps(_mm_sub_pd(cd, _mm_cvtps_pd(_mm_movehl_ps(a.v, a.v))));
        return _mm_movelh_ps(low, high);
    }

    // Rows r[0..3] of a 4 x 4 block become its columns.
    static void transpose(Lanes4 (&r)[4]) { _MM_TRANSPOSE4_PS(r[0].v, r[1].v, r[2].v, r[3].v); }
};

// Unsigned 32-bit words in lanes.
struct Words4 {
    __m128i v;

    Words4() = default;
    Words4(__m128i x) : v(x) {}
    Words4(uint32_t x) : v(_mm_set1_epi32(static_cast<int32_t>(x))) {}

    static Words4 load(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    void store(uint32_t* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    friend Words4 operator+(Words4 a, Words4 b) { return _mm_add_epi32(a.v, b.v); }
    friend Words4 operator-(Words4 a, Words4 b) { return _mm_sub_epi32(a.v, b.v); }
    friend Words4 operator|(Words4 a, Words4 b) { return _mm_or_si128(a.v, b.v); }
    friend Words4 operator^(Words4 a, Words4 b) { return _mm_xor_si128(a.v, b.v); }
    friend Words4 operator<<(Words4 a, int bits) { return _mm_slli_epi32(a.v, bits); }
    friend Words4 operator>>(Words4 a, int bits) { return _mm_srli_epi32(a.v, bits); }
    // The low 32 bits of each product (SSE2 has only the 32 x 32 -> 64 of lanes 0 and 2).
    friend Words4 operator*(Words4 a, Words4 b) {
        const __m128i even = _mm_mul_epu32(a.v, b.v);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a.v, 32), _mm_srli_epi64(b.v, 32));
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                  _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
    }
    // Unsigned a < b as a lane mask.
    friend Lanes4 operator<(Words4 a, Words4 b) {
        const __m128i bias = _mm_set1_epi32(static_cast<int32_t>(0x80000000u));
        return _mm_castsi128_ps(_mm_cmplt_epi32(_mm_xor_si128(a.v, bias), _mm_xor_si128(b.v, bias)));
    }
    friend Words4 sign_fill(Words4 a) { return _mm_srai_epi32(a.v, 31); }
    // Exact for words below 2^24.
    friend Lanes4 to_float(Words4 a) { return _mm_cvtepi32_ps(a.v); }
    friend Lanes4 bits_as_float(Words4 a) { return _mm_castsi128_ps(a.v); }
};

#if defined(__AVX2__)

struct Words8;

struct Lanes8 {
    static constexpr int width = 8;
    using Words = Words8;
    __m256 v;

    Lanes8() = default;
    Lanes8(__m256 x) : v(x) {}
    Lanes8(float x) : v(_mm256_set1_ps(x)) {}

    static Lanes8 load(const float* p) { return _mm256_loadu_ps(p); }
    void store(float* p) const { _mm256_storeu_ps(p, v); }

    friend Lanes8 operator+(Lanes8 a, Lanes8 b) { return _mm256_add_ps(a.v, b.v); }
    friend Lanes8 operator-(Lanes8 a, Lanes8 b) { return _mm256_sub_ps(a.v, b.v); }
    friend Lanes8 operator*(Lanes8 a, Lanes8 b) { return _mm256_mul_ps(a.v, b.v); }
    friend Lanes8 operator/(Lanes8 a, Lanes8 b) { return _mm256_div_ps(a.v, b.v); }
    friend Lanes8 operator-(Lanes8 a) { return _mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f)); }
    friend Lanes8 operator<(Lanes8 a, Lanes8 b) { return _mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ); }
    friend Lanes8 operator>(Lanes8 a, Lanes8 b) { return _mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ); }

    friend Lanes8 choose(Lanes8 mask, Lanes8 a, Lanes8 b) { return _mm256_blendv_ps(b.v, a.v, mask.v); }
    friend bool any(Lanes8 mask) { return _mm256_movemask_ps(mask.v) != 0; }
    friend Lanes8 both(Lanes8 a, Lanes8 b) { return _mm256_and_ps(a.v, b.v); }
    friend Lanes8 either(Lanes8 a, Lanes8 b) { return _mm256_or_ps(a.v, b.v); }
    friend Lanes8 but_not(Lanes8 a, Lanes8 b) { return _mm256_andnot_ps(b.v, a.v); }
    static Lanes8 mask(const int32_t* flags) {
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags));
        return _mm256_castsi256_ps(_mm256_xor_si256(_mm256_cmpeq_epi32(f, _mm256_setzero_si256()),
                                                    _mm256_set1_epi32(-1)));
    }

    friend Lanes8 floor_of(Lanes8 q) {
        const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), q.v);
        const __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(q.v));
        const __m256 down = _mm256_blendv_ps(t, _mm256_sub_ps(t, _mm256_set1_ps(1.0f)), _mm256_cmp_ps(t, q.v, _CMP_GT_OQ));
        const __m256 small = _mm256_cmp_ps(magnitude, _mm256_set1_ps(8388608.0f), _CMP_LT_OQ);
        const __m256 keep = _mm256_andnot_ps(_mm256_cmp_ps(q.v, _mm256_setzero_ps(), _CMP_EQ_OQ), small);
        return _mm256_blendv_ps(q.v, down, keep);
    }
    friend Lanes8 double_difference(double c, Lanes8 a) {
        const __m256d cd = _mm256_set1_pd(c);
        const __m128 low = _mm256_cvtpd_ps(_mm256_sub_pd(cd, _mm256_cvtps_pd(_mm256_castps256_ps128(a.v))));
        const __m128 high = _mm256_cvtpd_ps(_mm256_sub_pd(cd, _mm256_cvtps_pd(_mm256_extractf128_ps(a.v, 1))));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
    }

    static void transpose(Lanes8 (&r)[8]) {
        const __m256 t0 = _mm256_unpacklo_ps(r[0].v, r[1].v);
        const __m256 t1 = _mm256_unpackhi_ps(r[0].v, r[1].v);
        const __m256 t2 = _mm256_unpacklo_ps(r[2].v, r[3].v);
        const __m256 t3 = _mm256_unpackhi_ps(r[2].v, r[3].v);
        const __m256 t4 = _mm256_unpacklo_ps(r[4].v, r[5].v);
        const __m256 t5 = _mm256_unpackhi_ps(r[4].v, r[5].v);
        const __m256 t6 = _mm256_unpacklo_ps(r[6].v, r[7].v);
        const __m256 t7 = _mm256_unpackhi_ps(r[6].v, r[7].v);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        r[0].v = _mm256_permute2f128_ps(u0, u4, 0x20);
        r[1].v = _mm256_permute2f128_ps(u1, u5, 0x20);
        r[2].v = _mm256_permute2f128_ps(u2, u6, 0x20);
        r[3].v = _mm256_permute2f128_ps(u3, u7, 0x20);
        r[4].v = _mm256_permute2f128_ps(u0, u4, 0x31);
        r[5].v = _mm256_permute2f128_ps(u1, u5, 0x31);
        r[6].v = _mm256_permute2f128_ps(u2, u6, 0x31);
        r[7].v = _mm256_permute2f128_ps(u3, u7, 0x31);
    }
};

struct Words8 {
    __m256i v;

    Words8() = default;
    Words8(__m256i x) : v(x) {}
    Words8(uint32_t x) : v(_mm256_set1_epi32(static_cast<int32_t>(x))) {}

    static Words8 load(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    void store(uint32_t* p) const { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    friend Words8 operator+(Words8 a, Words8 b) { return _mm256_add_epi32(a.v, b.v); }
    friend Words8 operator-(Words8 a, Words8 b) { return _mm256_sub_epi32(a.v, b.v); }
    friend Words8 operator|(Words8 a, Words8 b) { return _mm256_or_si256(a.v, b.v); }
    friend Words8 operator^(Words8 a, Words8 b) { return _mm256_xor_si256(a.v, b.v); }
    friend Words8 operator<<(Words8 a, int bits) { return _mm256_slli_epi32(a.v, bits); }
    friend Words8 operator>>(Words8 a, int bits) { return _mm256_srli_epi32(a.v, bits); }
    friend Words8 operator*(Words8 a, Words8 b) { return _mm256_mullo_epi32(a.v, b.v); }
    friend Lanes8 operator<(Words8 a, Words8 b) {
        const __m256i bias = _mm256_set1_epi32(static_cast<int32_t>(0x80000000u));
        return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_xor_si256(b.v, bias), _mm256_xor_si256(a.v, bias)));
    }
    friend Words8 sign_fill(Words8 a) { return _mm256_srai_epi32(a.v, 31); }
    friend Lanes8 to_float(Words8 a) { return _mm256_cvtepi32_ps(a.v); }
    friend Lanes8 bits_as_float(Words8 a) { return _mm256_castsi256_ps(a.v); }
};

#endif

}  // namespace
