// Formant synthesis of channel 16: seven parallel two-pole resonators (a nasal
// formant, three moving formants, three fixed high formants) driven by the channel's
// own sound and a filtered noise source, shaped by a 69-row table of phoneme frames.
#pragma once

#include <cstdint>

#include "synth/units/precision.h"
#include "synth/units/rate_constants.h"

// One row of the frame table. Frequencies and bandwidths in Hz; levels in steps of
// 1/6 octave of gain around 70 (70 is unity, -16 is "off"); duration in sequencer
// steps; dominance weights the glide from the previous frame.
struct PhonemeFrame {
    float f1, b1;
    float f2, b2;
    float f3, b3;
    float fn;
    float av;
    float asp;
    float fric;
    float byp;
    float a1, a2, a3;
    float a4;
    float an;
    float a56;
    float duration;
    float dominance;
};

constexpr int phoneme_frame_count = 69;
constexpr int phoneme_frame_fields = 19;
constexpr int rest_frame = 18;
static_assert(sizeof(PhonemeFrame) == phoneme_frame_fields * sizeof(float));
// The fields in their order, for code that walks a frame column by column.
extern float PhonemeFrame::* const phoneme_frame_field[phoneme_frame_fields];

constexpr int speech_resonator_count = 7;

// Coefficients a, b, c of resonators 0 to 6, then the linear gains of the voiced
// source, aspiration, frication and bypass paths. Ramped as one run of 25 floats.
struct CoefSet {
    float res[speech_resonator_count][3];
    float av;
    float asp;
    float fric;
    float byp;
};
constexpr int coef_set_size = 25;
static_assert(sizeof(CoefSet) == coef_set_size * sizeof(float));
// Positions of the four source gains when a CoefSet is copied out as 25 floats.
constexpr int coef_av = 21, coef_asp = 22, coef_fric = 23, coef_byp = 24;

// A two-pole resonator: y = a x + b y1 + c y2. `coefs` names the coefficients it
// reads: resonator k of the state's `current` set, or the process-wide output filter.
struct Resonator {
    int32_t coefs;
    float y1;
    float y2;
};
constexpr int32_t resonator_output_coefs = -1;

constexpr int speech_text_count = 64;

struct SpeechSynth {
    CoefSet current;
    CoefSet target;
    Resonator resonators[speech_resonator_count];
    float prev_source;
    const char* texts[speech_text_count];
    float formant_scale;
    int32_t speed;
    uint32_t noise_seed;
    float noise_state;
    int32_t step_counter;
    int32_t frame_slot;
    int32_t steps_left;
    int32_t phoneme;
    int32_t multiplier;
    float progress_step;
    const char* text_start;
    const char* text_pos;
    int32_t prev_frame;
    int32_t cur_frame;
    int32_t wait_note_on;
    int32_t wait_note_off;
    float hp1;
    float hp2;
    Resonator output_resonator;
};

// Values shared by every speech state of the process, set by speech_init and
// speech_reset like the engine's own rate constants.
struct SpeechGlobals {
    uint32_t sample_rate;
    float omega_scale;  // 2 pi / rate: radians per sample per Hz
    float damp_scale;   // -pi / rate: pole radius exponent per Hz of bandwidth
    PhonemeFrame frames[phoneme_frame_count];
    float output_coefs[3];
};
#if defined(TARN_ENGINE_PER_THREAD)
// Each engine's own (synth/engine/engine_memory.h), reached as the rate constants are.
extern TARN_ENGINE_THREAD_LOCAL SpeechGlobals* g_speech_of_thread;
#define g_speech (*g_speech_of_thread)
#else
extern SpeechGlobals g_speech;
#endif

// The coefficient computations run at the engine's precision in the per-frame tick
// and on a text change while rendering, and at the caller's precision in
// speech_reset, which the engine's initialisation calls.

// Level to linear gain: 2^((x - 70) / 6).
float speech_gain(float level);
// a, b, c of a resonator at frequency f with bandwidth w and gain g at 0 Hz.
void speech_resonator_coefs(float f, float w, float g, float out[3],
                            Precision precision = Precision::engine);
// Coefficients at position t between frame a (t = 0) and frame b (t = 1); every
// resonator frequency is multiplied by the state's formant_scale.
void speech_coefficients(const SpeechSynth& sp, const PhonemeFrame& a, const PhonemeFrame& b,
                         float t, CoefSet& out, Precision precision = Precision::engine);
// One draw of the noise source (two per sample: aspiration, then frication).
float speech_noise(SpeechSynth& sp);
