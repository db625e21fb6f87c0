#include "authoring/param_table.h"

#include <algorithm>

namespace {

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

void add_osc(std::vector<ParamInfo>& t, const char* g, int at, uint8_t mode) {
    t.push_back({g, "mode", at, mode, osc_modes});
    t.push_back({g, "ring", at + 1, 0});
    t.push_back({g, "transpose", at + 2, 64});
    t.push_back({g, "detune", at + 3, 64});
    t.push_back({g, "color", at + 4, 64});
    t.push_back({g, "volume", at + 5, 100});
}
void add_filter(std::vector<ParamInfo>& t, const char* g, int at) {
    t.push_back({g, "mode", at, 0, filter_modes});
    t.push_back({g, "cutoff", at + 1, 127});
    t.push_back({g, "resonance", at + 2, 0});
}
void add_distortion(std::vector<ParamInfo>& t, const char* g, int at) {
    t.push_back({g, "mode", at, 0, distortion_modes});
    t.push_back({g, "drive", at + 1, 32});
    t.push_back({g, "param_a", at + 2, 127});
    t.push_back({g, "param_b", at + 3, 64});
}
void add_env(std::vector<ParamInfo>& t, const char* g, int at) {
    const char* keys[] = {"attack", "decay", "sustain", "sustain_time", "release", "amplify"};
    const uint8_t values[] = {0, 64, 100, 64, 32, 128};
    for (int i = 0; i < 6; ++i) t.push_back({g, keys[i], at + i, values[i]});
}
void add_lfo(std::vector<ParamInfo>& t, const char* g, int at) {
    t.push_back({g, "mode", at, 3, lfo_modes});
    t.push_back({g, "keysync", at + 1, 0});
    t.push_back({g, "env_mode", at + 2, 0});
    t.push_back({g, "rate", at + 3, 64});
    t.push_back({g, "phase", at + 4, 0});
    t.push_back({g, "polarity", at + 5, 0, polarities});
    t.push_back({g, "amplify", at + 6, 64});
}
void add_mod_delay(std::vector<ParamInfo>& t, const char* g, int at) {
    const char* keys[] = {"amount", "feedback", "left_time", "right_time", "mod_rate", "mod_depth", "mod_phase"};
    const uint8_t values[] = {64, 64, 0, 0, 0, 0, 64};
    for (int i = 0; i < 7; ++i) t.push_back({g, keys[i], at + i, values[i]});
}
void add_compressor(std::vector<ParamInfo>& t, const char* g, int at) {
    t.push_back({g, "mode", at, 0, comp_modes});
    t.push_back({g, "stereo", at + 1, 0, comp_links});
    const char* keys[] = {"auto_gain", "lookahead", "threshold", "ratio", "attack", "release", "output_gain"};
    const uint8_t values[] = {0, 0, 64, 64, 0, 64, 64};
    for (int i = 0; i < 7; ++i) t.push_back({g, keys[i], at + 2 + i, values[i]});
}

std::vector<ParamInfo> make_patch_table() {
    std::vector<ParamInfo> t;
    t.push_back({"voice", "pan", 0, 64});
    t.push_back({"voice", "transpose", 1, 64});
    add_osc(t, "osc1", 2, 1);
    add_osc(t, "osc2", 8, 0);
    add_osc(t, "osc3", 14, 0);
    add_filter(t, "filter1", 20);
    add_filter(t, "filter2", 23);
    t.push_back({"voice", "filter_routing", 26, 0, routings});
    t.push_back({"voice", "filter_balance", 27, 64});
    add_distortion(t, "distortion", 28);
    add_env(t, "env1", 32);
    add_env(t, "env2", 38);
    add_lfo(t, "lfo1", 44);
    add_lfo(t, "lfo2", 51);
    t.push_back({"voice", "keysync", 58, 0, keysyncs});
    const char* channel_keys[] = {"volume", "aux_a_receive", "aux_b_receive", "aux_a_send", "aux_b_send",
                                  "reverb_send", "delay_send"};
    const uint8_t channel_values[] = {100, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 7; ++i) t.push_back({"channel", channel_keys[i], 59 + i, channel_values[i]});
    t.push_back({"channel", "fx_order", 66, 0, fx_orders});
    t.push_back({"channel", "bass_boost", 67, 0});
    add_distortion(t, "channel_distortion", 68);
    add_mod_delay(t, "chorus", 72);
    add_compressor(t, "compressor", 79);
    std::stable_sort(t.begin(), t.end(), [](const ParamInfo& a, const ParamInfo& b) { return a.byte < b.byte; });
    return t;
}

std::vector<ParamInfo> make_global_table() {
    std::vector<ParamInfo> t;
    const char* reverb_keys[] = {"time", "high_cut", "low_cut", "input"};
    const uint8_t reverb_values[] = {50, 100, 10, 48};
    for (int i = 0; i < 4; ++i) t.push_back({"reverb", reverb_keys[i], i, reverb_values[i]});
    add_mod_delay(t, "delay", 4);
    t.push_back({"master", "low_cut", 11, 0});
    t.push_back({"master", "high_cut", 12, 127});
    add_compressor(t, "compressor", 13);
    return t;
}

}  // namespace

const std::vector<ParamInfo>& patch_params() {
    static const std::vector<ParamInfo> table = make_patch_table();
    return table;
}

const std::vector<ParamInfo>& global_params() {
    static const std::vector<ParamInfo> table = make_global_table();
    return table;
}

std::vector<std::string> param_groups(const std::vector<ParamInfo>& table) {
    // Voice first, then the units in byte order; each group once.
    std::vector<std::string> groups;
    for (const ParamInfo& p : table)
        if (std::find(groups.begin(), groups.end(), p.group) == groups.end()) groups.push_back(p.group);
    return groups;
}

const ParamInfo* param_find(const std::vector<ParamInfo>& table, std::string_view group, std::string_view key) {
    for (const ParamInfo& p : table)
        if (group == p.group && key == p.key) return &p;
    return nullptr;
}

const char* param_value_name(const ParamInfo& p, uint8_t value) {
    for (const ValueName* v = p.names; v && v->name; ++v)
        if (v->value == value) return v->name;
    return nullptr;
}

namespace {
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
    const size_t limit = wrong.size() <= 4 ? 1 : wrong.size() <= 8 ? 2 : 3;
    for (const std::string& n : names) {
        size_t d = edit_distance(wrong, n);
        const bool contains = wrong.size() >= 3 && n.find(wrong) != std::string::npos;
        if (d <= limit || contains) scored.push_back({contains ? std::min(d, limit) : d, n});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (size_t i = 0; i < scored.size() && i < 5; ++i) out.push_back(scored[i].second);
    return out;
}
