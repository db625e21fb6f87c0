// Oscillator of a voice: off, band-limited tri/saw and pulse, sine, filtered noise,
// phase-modulated sine and the two aux-bus players. Parameters (six floats): mode,
// ring, transpose, detune, color, volume, on the 0..128 patch scale.
#pragma once

#include <cstdint>

struct Oscillator {
    int32_t mode;              // rounded mode parameter; low three bits select the routine
    int32_t ring;              // rounded ring parameter; lowest bit set: ring modulation
    uint32_t phase;            // phase word, 2^32 per cycle
    uint32_t phase_step;       // phase increment per sample
    uint32_t color_threshold;  // phase of the tri/saw peak and of the pulse edge
    float noise_freq;          // noise filter frequency coefficient
    float noise_damping;       // noise filter damping
    uint32_t noise_seed;       // noise word
    float volume;              // volume parameter / 128
    float noise_low;           // noise filter low-pass state
    float noise_band;          // noise filter band-pass state
    float note;                // key number plus the voice transpose
    float pitch_offset;        // transpose plus detune, semitones
};

// Initial noise words of oscillators 1, 2 and 3.
constexpr uint32_t osc_seeds[3] = {0xDEADBEEFu, 0xBAADF00Du, 0xD3ADC0DEu};

void osc_init(Oscillator& osc, int index);
void osc_set(Oscillator& osc, const float* prm);
void osc_update_pitch(Oscillator& osc);
// Processes n samples of buf by the oscillator's mode. aux_a and aux_b are the
// interleaved stereo aux buses read by modes 6 and 7.
void osc_render(Oscillator& osc, float* buf, int n, const float* aux_a, const float* aux_b);
