// What parameter bytes mean in physical units at 44100 Hz: cutoffs in Hz, envelope
// stages in ms, gains in dB, ... Every value comes from the engine itself: the
// parameters go through its own voice_set, channel_set and synth_set_globals, and the
// resulting coefficients are read back (envelopes are even run tick by tick), so the
// numbers cannot drift from the sound. Not for use while an engine renders on another
// thread: the engine's rate constants are switched to 44100 Hz for the moment.
#pragma once

#include <cstdint>
#include <string>

// The meaning of patch byte `byte` (0 to 87) within the 88 parameter bytes of a
// patch (a mode byte of the same unit may change it), as "1.04 kHz", "386 ms",
// "-6.0 dB", ...; empty when the byte has no physical unit or its value lies above
// 128 (a base for modulation).
std::string units_patch_text(const uint8_t* params, int byte);
// The same for global byte `byte` (0 to 21) of the 22 global parameter bytes.
std::string units_global_text(const uint8_t* globals, int byte);

// The gain in dB of a voice filter (filter mode 1 to 7, cutoff and resonance as
// bytes) for a sine of `hz`: the linear response of its recurrences with the
// coefficients the engine computes.
double units_filter_gain_db(int mode, int cutoff, int resonance, double hz);
// The -3 dB point of a low- or high-pass voice filter mode (1, 3, 6 or 7) in Hz.
double units_filter_3db_hz(int mode, int cutoff, int resonance);
// Envelope times in ms at 44100 Hz: an attack from 0 to the peak, and a decay or
// release (the same scale) falling by 60 dB.
double units_attack_ms(int attack);
double units_fall_ms(int decay);

// The table of docs/song-format.md: one row per quantity, with its values at the
// bytes 0, 16, ..., 112 and 127, as a Markdown table.
std::string units_table_markdown();
