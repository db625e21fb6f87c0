// The patch and the global parameters: where each parameter byte lies, and what
// it is called in messages and in song sources. The engine sets its units from
// these offsets, the bounded check names bytes by them, and the authoring code
// builds its parameter table on them.
//
// A patch is 59 voice parameter bytes, 29 channel parameter bytes, the polyphony
// limit, the number N of modulation entries and N entries of three bytes (source,
// amount, destination). The global parameters are 23 bytes, of which the engine
// reads the first 22. Every parameter is a byte on the scale 0 to 128.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int voice_param_count = 59;
constexpr int channel_param_count = 29;
constexpr int patch_param_count = voice_param_count + channel_param_count;  // 88
constexpr int patch_channel_params = voice_param_count;  // patch byte of channel parameter 0
constexpr int patch_polyphony = 88;
constexpr int patch_mod_count = 89;
constexpr int patch_mod_entries = 90;
constexpr int mod_entry_size = 3;  // source, amount, destination
constexpr int max_mod_entries = 255;
constexpr uint64_t patch_size(uint64_t mod_entries) { return patch_mod_entries + mod_entry_size * mod_entries; }

// A parameter's largest value: modulation clamps to it, and a stored byte above
// it is valid only where a modulation entry of the patch targets it.
constexpr uint8_t max_param_byte = 128;

// Parameters each unit reads from its run of bytes.
constexpr int osc_param_count = 6;         // mode, ring, transpose, detune, color, volume
constexpr int filter_param_count = 3;      // mode, cutoff, resonance
constexpr int distortion_param_count = 4;  // mode, drive, param a, param b
constexpr int env_param_count = 6;         // attack, decay, sustain, sustain time, release, amplify
constexpr int lfo_param_count = 7;         // mode, keysync, envelope mode, rate, phase, polarity, amplify
constexpr int moddelay_param_count = 7;    // amount, feedback, left, right, rate, depth, phase
constexpr int comp_param_count = 9;        // mode, stereo, auto gain, lookahead, threshold, ratio, attack, release, gain
constexpr int reverb_param_count = 4;      // time, high cut, low cut, input level

// Voice parameters: patch bytes 0 to 58.
constexpr int patch_pan = 0;
constexpr int patch_transpose = 1;
constexpr int patch_osc1 = 2;
constexpr int patch_osc2 = patch_osc1 + osc_param_count;
constexpr int patch_osc3 = patch_osc2 + osc_param_count;
constexpr int patch_filter1 = patch_osc3 + osc_param_count;  // 20
constexpr int patch_filter2 = patch_filter1 + filter_param_count;
constexpr int patch_filter_routing = patch_filter2 + filter_param_count;  // 26
constexpr int patch_filter_balance = 27;
constexpr int patch_distortion = 28;
constexpr int patch_env1 = patch_distortion + distortion_param_count;  // 32
constexpr int patch_env2 = patch_env1 + env_param_count;
constexpr int patch_lfo1 = patch_env2 + env_param_count;  // 44
constexpr int patch_lfo2 = patch_lfo1 + lfo_param_count;
constexpr int patch_keysync = patch_lfo2 + lfo_param_count;  // 58
static_assert(patch_keysync + 1 == voice_param_count);

// Channel parameters 0 to 28 (patch bytes 59 to 87).
constexpr int chan_volume = 0;
constexpr int chan_aux_a_receive = 1;
constexpr int chan_aux_b_receive = 2;
constexpr int chan_aux_a_send = 3;
constexpr int chan_aux_b_send = 4;
constexpr int chan_reverb_send = 5;
constexpr int chan_delay_send = 6;
constexpr int chan_fx_order = 7;
constexpr int chan_bass_boost = 8;
constexpr int chan_distortion = 9;
constexpr int chan_mod_delay = chan_distortion + distortion_param_count;  // 13
constexpr int chan_compressor = chan_mod_delay + moddelay_param_count;   // 20
static_assert(chan_compressor + comp_param_count == channel_param_count);

// Global parameters.
constexpr int globals_reverb = 0;
constexpr int globals_delay = globals_reverb + reverb_param_count;  // 4
constexpr int globals_low_cut = globals_delay + moddelay_param_count;  // 11
constexpr int globals_high_cut = 12;
constexpr int globals_compressor = 13;
constexpr int engine_global_count = globals_compressor + comp_param_count;  // 22: the bytes the engine reads
constexpr int global_param_count = 23;  // the block a song stores, whose last byte is not read

// A run of parameters that feed one unit, or one parameter of its own.
struct ParamBlock {
    int first;   // byte of its first parameter
    int count;
    const char* unit;   // its name in messages ("oscillator 1"); nullptr: the labels alone
    const char* group;  // its section in song sources ("osc1")
    const char* const* labels;  // each parameter's name in messages ("sustain time")
    const char* const* keys;    // each parameter's key in song sources ("sustain_time")
};

// The blocks in byte order, covering patch bytes 0 to 87 and global bytes 0 to 21.
extern const ParamBlock patch_param_blocks[];
extern const size_t patch_param_block_count;
extern const ParamBlock global_param_blocks[];
extern const size_t global_param_block_count;

// The block that holds byte, or nullptr.
const ParamBlock* param_block_of(const ParamBlock* blocks, size_t count, int byte);
// Writes a byte's name in messages ("oscillator 1 mode", "master low cut", or
// "byte N" for a byte no block holds) into out; returns out.
const char* param_label(const ParamBlock* blocks, size_t count, int byte, char* out, size_t size);
