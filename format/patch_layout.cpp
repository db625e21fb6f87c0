/*
 * Names every patch and global parameter byte. Each ParamBlock ties a half-open byte range to a
 * message name for its unit, a section name for song sources, and one label and one key per byte.
 * param_block_of finds the block holding a byte by a linear scan, and param_label turns that into
 * a printable name. Label and key arrays differ only where a name holds spaces; the filter, pan
 * and keysync blocks use their labels as keys.
 */
#include "format/patch_layout.h"

#include <cstdio>

namespace {

// Each labels or keys array must have at least as many entries as the count of every block that
// uses it, since param_label indexes it by byte - first with no other bound.
const char* const osc_labels[] = {"mode", "ring", "transpose", "detune", "color", "volume"};
const char* const osc_keys[] = {"mode", "ring", "transpose", "detune", "color", "volume"};
const char* const filter_labels[] = {"mode", "cutoff", "resonance"};
const char* const distortion_labels[] = {"mode", "drive", "param a", "param b"};
const char* const distortion_keys[] = {"mode", "drive", "param_a", "param_b"};
const char* const env_labels[] = {"attack", "decay", "sustain", "sustain time", "release", "amplify"};
const char* const env_keys[] = {"attack", "decay", "sustain", "sustain_time", "release", "amplify"};
const char* const lfo_labels[] = {"mode", "keysync", "envelope mode", "rate", "phase", "polarity", "amplify"};
const char* const lfo_keys[] = {"mode", "keysync", "env_mode", "rate", "phase", "polarity", "amplify"};
// The delay arrays serve both the channel delay and the global delay block.
const char* const delay_labels[] = {"amount",          "feedback",         "left delay",      "right delay",
                                    "modulation rate", "modulation depth", "modulation phase"};
const char* const delay_keys[] = {"amount", "feedback", "left_time", "right_time", "mod_rate", "mod_depth", "mod_phase"};
const char* const comp_labels[] = {"mode",  "stereo link", "auto gain", "lookahead",  "threshold",
                                   "ratio", "attack",      "release",   "output gain"};
const char* const comp_keys[] = {"mode",  "stereo", "auto_gain", "lookahead",  "threshold",
                                 "ratio", "attack", "release",   "output_gain"};
const char* const reverb_labels[] = {"time", "high cut", "low cut", "input level"};
const char* const reverb_keys[] = {"time", "high_cut", "low_cut", "input"};
const char* const pan_label[] = {"pan"};
const char* const transpose_label[] = {"transpose"};
const char* const routing_label[] = {"filter routing"};
const char* const routing_key[] = {"filter_routing"};
const char* const balance_label[] = {"filter balance"};
const char* const balance_key[] = {"filter_balance"};
const char* const keysync_label[] = {"keysync"};
const char* const channel_labels[] = {"volume",     "aux A receive", "aux B receive", "aux A send", "aux B send",
                                      "reverb send", "delay send",   "effect order",  "bass boost"};
const char* const channel_keys[] = {"volume",      "aux_a_receive", "aux_b_receive", "aux_a_send", "aux_b_send",
                                    "reverb_send", "delay_send",    "fx_order",      "bass_boost"};
const char* const low_cut_label[] = {"master low cut"};
const char* const low_cut_key[] = {"low_cut"};
const char* const high_cut_label[] = {"master high cut"};
const char* const high_cut_key[] = {"high_cut"};

// ch is 59, so the channel blocks start at patch bytes 59, 68, 72 and 79, and the compressor's
// nine bytes end the run at 87.
constexpr int ch = patch_channel_params;

}  // namespace

// The entries go in byte order and do not overlap. The channel block's count is chan_distortion
// (9), covering channel parameters 0 to 8, one for each of the nine channel labels.
const ParamBlock patch_param_blocks[] = {
    {patch_pan, 1, "voice", "voice", pan_label, pan_label},
    {patch_transpose, 1, "voice", "voice", transpose_label, transpose_label},
    {patch_osc1, osc_param_count, "oscillator 1", "osc1", osc_labels, osc_keys},
    {patch_osc2, osc_param_count, "oscillator 2", "osc2", osc_labels, osc_keys},
    {patch_osc3, osc_param_count, "oscillator 3", "osc3", osc_labels, osc_keys},
    {patch_filter1, filter_param_count, "filter 1", "filter1", filter_labels, filter_labels},
    {patch_filter2, filter_param_count, "filter 2", "filter2", filter_labels, filter_labels},
    {patch_filter_routing, 1, "voice", "voice", routing_label, routing_key},
    {patch_filter_balance, 1, "voice", "voice", balance_label, balance_key},
    {patch_distortion, distortion_param_count, "voice distortion", "distortion", distortion_labels, distortion_keys},
    {patch_env1, env_param_count, "envelope 1", "env1", env_labels, env_keys},
    {patch_env2, env_param_count, "envelope 2", "env2", env_labels, env_keys},
    {patch_lfo1, lfo_param_count, "LFO 1", "lfo1", lfo_labels, lfo_keys},
    {patch_lfo2, lfo_param_count, "LFO 2", "lfo2", lfo_labels, lfo_keys},
    {patch_keysync, 1, "voice", "voice", keysync_label, keysync_label},
    {ch + chan_volume, chan_distortion, "channel", "channel", channel_labels, channel_keys},
    {ch + chan_distortion, distortion_param_count, "channel distortion", "channel_distortion", distortion_labels,
     distortion_keys},
    {ch + chan_mod_delay, moddelay_param_count, "channel delay", "chorus", delay_labels, delay_keys},
    {ch + chan_compressor, comp_param_count, "channel compressor", "compressor", comp_labels, comp_keys},
};
// The count is taken from the array's size, so adding an entry keeps it right.
const size_t patch_param_block_count = sizeof patch_param_blocks / sizeof patch_param_blocks[0];

// Reverb covers global bytes 0 to 3, delay 4 to 10, the two cuts 11 and 12, and the compressor 13
// to 21. Byte 22 lies in no block. The cuts have no unit, so their labels already read "master low
// cut" and "master high cut".
const ParamBlock global_param_blocks[] = {
    {globals_reverb, reverb_param_count, "reverb", "reverb", reverb_labels, reverb_keys},
    {globals_delay, moddelay_param_count, "global delay", "delay", delay_labels, delay_keys},
    {globals_low_cut, 1, nullptr, "master", low_cut_label, low_cut_key},
    {globals_high_cut, 1, nullptr, "master", high_cut_label, high_cut_key},
    {globals_compressor, comp_param_count, "master compressor", "compressor", comp_labels, comp_keys},
};
const size_t global_param_block_count = sizeof global_param_blocks / sizeof global_param_blocks[0];

// Returns the first block with first <= byte < first + count. Because blocks do not overlap, their
// order affects only the scan length. A negative byte or one past the last block gives nullptr.
// For example, patch byte 21 falls in filter 1 (bytes 20 to 22).
const ParamBlock* param_block_of(const ParamBlock* blocks, size_t count, int byte) {
    for (size_t i = 0; i < count; ++i)
        if (byte >= blocks[i].first && byte < blocks[i].first + blocks[i].count) return &blocks[i];
    return nullptr;
}

// Traced examples: patch byte 21 gives "filter 1 cutoff", patch byte 0 gives "voice pan", global
// byte 11 gives "master low cut", and global byte 22 gives "byte 22". snprintf cuts a long name to
// size - 1 characters and ends it with a zero when size is nonzero.
const char* param_label(const ParamBlock* blocks, size_t count, int byte, char* out, size_t size) {
    const ParamBlock* b = param_block_of(blocks, count, byte);
    if (!b)
        std::snprintf(out, size, "byte %d", byte);
    else if (b->unit)
        std::snprintf(out, size, "%s %s", b->unit, b->labels[byte - b->first]);
    else
        std::snprintf(out, size, "%s", b->labels[byte - b->first]);
    // Returning out lets a caller pass the call straight into a format argument, as the song check
    // does.
    return out;
}
