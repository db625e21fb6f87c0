/*
 * Builds the patch and global parameter tables once, on first use, by walking the layout's block
 * lists. Each parameter byte is paired with a fallback value and an optional list of value names,
 * taken from the default arrays and matched by the block's first byte. Lookups by group and key,
 * and by value name, are linear scans over these tables. The file also names the 13 modulation
 * sources and ranks near-miss spellings by edit distance, so a mistyped name can be answered with
 * candidates.
 */
#include "authoring/param_table.h"

#include <algorithm>

#include "format/patch_layout.h"

namespace {

// The numbers are the stored byte values. Each list ends with {nullptr, 0}, which param_value_name
// stops at.
const ValueName osc_modes[] = {{"off", 0},   {"tri_saw", 1}, {"pulse", 2}, {"sine", 3}, {"noise", 4},
                               {"fm_sine", 5}, {"aux_a", 6}, {"aux_b", 7}, {nullptr, 0}};
const ValueName filter_modes[] = {{"bypass", 0}, {"low_pass", 1}, {"band_pass", 2}, {"high_pass", 3},
                                  {"notch", 4},  {"peak", 5},     {"ladder_low_pass", 6},
                                  {"ladder_high_pass", 7}, {nullptr, 0}};
const ValueName distortion_modes[] = {{"off", 0},       {"overdrive", 1}, {"clip", 2},      {"bit_crusher", 3},
                                      {"decimator", 4}, {"low_pass", 5},  {"band_pass", 6}, {"high_pass", 7},
                                      {"notch", 8},     {"peak", 9},      {"ladder_low_pass", 10},
                                      {"ladder_high_pass", 11}, {nullptr, 0}};
const ValueName lfo_modes[] = {{"saw", 0}, {"triangle", 1}, {"square", 2}, {"sine", 3}, {"sample_hold", 4}, {nullptr, 0}};
const ValueName polarities[] = {{"positive", 0}, {"negative", 1}, {"bipolar", 2}, {nullptr, 0}};
const ValueName routings[] = {{"single", 0}, {"serial", 1}, {"parallel", 2}, {nullptr, 0}};
const ValueName keysyncs[] = {{"none", 0}, {"phase", 1}, {"full", 2}, {nullptr, 0}};
const ValueName fx_orders[] = {{"distortion_first", 0}, {"chorus_first", 1}, {nullptr, 0}};
const ValueName comp_modes[] = {{"off", 0}, {"peak", 1}, {"rms", 2}, {nullptr, 0}};
const ValueName comp_links[] = {{"linked", 0}, {"separate", 1}, {nullptr, 0}};

// What a source that leaves a parameter out gets, and the names of its values.
struct FieldDefault {
    // The byte a parameter gets when a source file leaves it out.
    uint8_t fallback;
    // Stays null for plain numeric parameters, whose values have no names.
    const ValueName* names = nullptr;
};

// These arrays give one entry per parameter of a block, in byte order, and must be at least as
// long as the block, because make_table reads fields[k] for every k. osc1 starts in mode 1
// (tri_saw), while osc2 and osc3 start off.
const FieldDefault osc1_defaults[] = {{1, osc_modes}, {0}, {64}, {64}, {64}, {100}};
const FieldDefault osc_defaults[] = {{0, osc_modes}, {0}, {64}, {64}, {64}, {100}};
const FieldDefault filter_defaults[] = {{0, filter_modes}, {127}, {0}};
const FieldDefault distortion_defaults[] = {{0, distortion_modes}, {32}, {127}, {64}};
const FieldDefault env_defaults[] = {{0}, {64}, {100}, {64}, {32}, {128}};
const FieldDefault lfo_defaults[] = {{3, lfo_modes}, {0}, {0}, {64}, {0}, {0, polarities}, {64}};
const FieldDefault delay_defaults[] = {{64}, {64}, {0}, {0}, {0}, {0}, {64}};
const FieldDefault comp_defaults[] = {{0, comp_modes}, {0, comp_links}, {0}, {0}, {64}, {64}, {0}, {64}, {64}};
// A single-entry block reused by pan, transpose and filter_balance, each defaulting to 64.
const FieldDefault centre[] = {{64}};
const FieldDefault routing_default[] = {{0, routings}};
const FieldDefault keysync_default[] = {{0, keysyncs}};
const FieldDefault channel_defaults[] = {{100}, {0}, {0}, {0}, {0}, {0}, {0}, {0, fx_orders}, {0}};
const FieldDefault reverb_defaults[] = {{50}, {100}, {10}, {48}};
const FieldDefault zero[] = {{0}};
const FieldDefault open_high_cut[] = {{127}};

// The defaults of each block, by the byte of its first parameter.
struct BlockDefaults {
    // Matched against ParamBlock::first, so it must equal the byte of the block's first parameter.
    int first;
    const FieldDefault* fields;
};
// The offset of the channel parameters within the patch bytes; channel blocks are keyed by this
// offset plus their own index.
constexpr int ch = patch_channel_params;
// Every block in patch_param_blocks needs an entry here, because with no match make_table's fields
// pointer stays null.
const BlockDefaults patch_defaults[] = {
    {patch_pan, centre},
    {patch_transpose, centre},
    {patch_osc1, osc1_defaults},
    {patch_osc2, osc_defaults},
    {patch_osc3, osc_defaults},
    {patch_filter1, filter_defaults},
    {patch_filter2, filter_defaults},
    {patch_filter_routing, routing_default},
    {patch_filter_balance, centre},
    {patch_distortion, distortion_defaults},
    {patch_env1, env_defaults},
    {patch_env2, env_defaults},
    {patch_lfo1, lfo_defaults},
    {patch_lfo2, lfo_defaults},
    {patch_keysync, keysync_default},
    {ch + chan_volume, channel_defaults},
    {ch + chan_distortion, distortion_defaults},
    {ch + chan_mod_delay, delay_defaults},
    {ch + chan_compressor, comp_defaults},
};
const BlockDefaults global_defaults[] = {
    {globals_reverb, reverb_defaults},     {globals_delay, delay_defaults},
    {globals_low_cut, zero},               {globals_high_cut, open_high_cut},
    {globals_compressor, comp_defaults},
};

// One entry per parameter of the layout's blocks, in byte order.
template <size_t N>
std::vector<ParamInfo> make_table(const ParamBlock* blocks, size_t count, const BlockDefaults (&defaults)[N]) {
    std::vector<ParamInfo> t;
    for (size_t i = 0; i < count; ++i) {
        const ParamBlock& b = blocks[i];
        const FieldDefault* fields = nullptr;
        // Scans every entry for each block; if two entries share a first byte, the later one wins.
        for (const BlockDefaults& d : defaults)
            if (d.first == b.first) fields = d.fields;
        for (int k = 0; k < b.count; ++k)
            t.push_back({b.group, b.keys[k], b.first + k, fields[k].fallback, fields[k].names});
    }
    return t;
}

std::vector<ParamInfo> make_patch_table() {
    return make_table(patch_param_blocks, patch_param_block_count, patch_defaults);
}

std::vector<ParamInfo> make_global_table() {
    return make_table(global_param_blocks, global_param_block_count, global_defaults);
}

}  // namespace

// A function-local static is built on the first call and shared afterwards, so pointers that
// param_find returns stay valid for the life of the program.
const std::vector<ParamInfo>& patch_params() {
    static const std::vector<ParamInfo> table = make_patch_table();
    return table;
}

const std::vector<ParamInfo>& global_params() {
    static const std::vector<ParamInfo> table = make_global_table();
    return table;
}

// Groups are kept in the order they first appear. Because the table is in byte order, that is the
// byte order of each group's first parameter.
std::vector<std::string> param_groups(const std::vector<ParamInfo>& table) {
    // Voice first, then the units in byte order; each group once.
    std::vector<std::string> groups;
    for (const ParamInfo& p : table)
        if (std::find(groups.begin(), groups.end(), p.group) == groups.end()) groups.push_back(p.group);
    return groups;
}

// Returns a pointer into the table for the first entry whose group and key both match, or nullptr.
const ParamInfo* param_find(const std::vector<ParamInfo>& table, std::string_view group, std::string_view key) {
    for (const ParamInfo& p : table)
        if (group == p.group && key == p.key) return &p;
    return nullptr;
}

// A parameter without names, or a value missing from its list, gives nullptr; if a value appears
// twice, its first name is returned.
const char* param_value_name(const ParamInfo& p, uint8_t value) {
    for (const ValueName* v = p.names; v && v->name; ++v)
        if (v->value == value) return v->name;
    return nullptr;
}

namespace {
// The array index is the source number: velocity 0, cc1 to cc7 1 to 7, env1 8, env2 9, lfo1 10,
// lfo2 11, key 12.
const char* const source_names[] = {"velocity", "cc1", "cc2", "cc3", "cc4",  "cc5", "cc6",
                                    "cc7",      "env1", "env2", "lfo1", "lfo2", "key"};
}

bool mod_source_from_name(std::string_view name, uint8_t& source) {
    for (int i = 0; i < 13; ++i)
        if (name == source_names[i]) {
            source = uint8_t(i);
            return true;
        }
    return false;
}

const char* mod_source_name(uint8_t source) { return source < 13 ? source_names[source] : nullptr; }

namespace {
// Levenshtein distance kept in a single row: before row[j] is overwritten, diag holds the previous
// row's value at j-1. For example, "volme" to "volume" gives 1.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}
}  // namespace

std::vector<std::string> close_matches(std::string_view wrong, const std::vector<std::string>& names) {
    std::vector<std::pair<size_t, std::string>> scored;
    // Allowed edits grow with length: 1 for up to 4 characters, 2 for 5 to 8, and 3 beyond. For
    // example, "cutof" (5 characters) accepts "cutoff" at distance 1.
    const size_t limit = wrong.size() <= 4 ? 1 : wrong.size() <= 8 ? 2 : 3;
    for (const std::string& n : names) {
        size_t d = edit_distance(wrong, n);
        // A name that contains the typed text (3 or more characters) is accepted even when far
        // off, and its score is capped at limit. For example, "res" in "resonance" scores min(6,
        // 1) = 1.
        const bool contains = wrong.size() >= 3 && n.find(wrong) != std::string::npos;
        if (d <= limit || contains) scored.push_back({contains ? std::min(d, limit) : d, n});
    }
    // A stable sort keeps the order of `names` among equal scores.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    // At most five candidates are returned.
    for (size_t i = 0; i < scored.size() && i < 5; ++i) out.push_back(scored[i].second);
    return out;
}
