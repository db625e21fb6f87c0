#include "synth/units/rate_constants.h"

#include <atomic>

#include "synth/units/math_primitives.h"

#if defined(TARN_ENGINE_PER_THREAD)
TARN_ENGINE_THREAD_LOCAL RateConstants* g_rate_of_thread = nullptr;
#else
RateConstants g_rate = {};
#endif

void rate_constants_init(int32_t sample_rate) {
    // Computed at full precision and rounded once to float, as the start-up code's
    // extended-precision environment would; the trigonometry uses our own routines
    // so that every build gets the same bits.
    const double rate = static_cast<double>(sample_rate);
    const double r = 1.0 / rate;
    constexpr double middle_c = 261.62558;  // float nearest to 261.6255653 Hz
    g_rate.pitch_base = static_cast<float>(static_cast<double>(static_cast<float>(middle_c)) * 2147483648.0 * r);
    g_rate.rate_ratio = static_cast<float>(44100.0 * r);
    const double w = 2.0 * pi_d * r * 150.0;
    g_rate.bass_sin = static_cast<float>(precise_sin(w));
    g_rate.bass_cos = static_cast<float>(precise_cos(w));
    g_rate.dc_pole = static_cast<float>(1.0 - 126.0 * r);
    g_rate.frame_size = double_to_int(rate * 128.0 / 44100.0 + 0.5);
    g_rate.inv_frame_size = static_cast<float>(1.0 / g_rate.frame_size);
    // One count for the whole process, so that no two initialisations on any
    // threads share a generation.
    static std::atomic<uint32_t> generations{0};
    uint32_t generation = generations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (generation == 0) generation = generations.fetch_add(1, std::memory_order_relaxed) + 1;
    g_rate.generation = generation;
}
