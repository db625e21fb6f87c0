// Names, defaults and value names of every patch and global parameter byte, shared
// by the source reader and writer; the bytes and their keys are those of
// format/patch_layout.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ValueName {
    const char* name;
    uint8_t value;
};

struct ParamInfo {
    const char* group;  // "osc1", "channel", "compressor", ...
    const char* key;    // "volume"
    int byte;           // patch byte 0 to 87, or global byte 0 to 21
    uint8_t fallback;   // the value a source file that leaves the parameter out gets
    const ValueName* names = nullptr;  // named values, ended by {nullptr, 0}
};

// The 88 patch parameters in byte order, and the 22 global parameters.
const std::vector<ParamInfo>& patch_params();
const std::vector<ParamInfo>& global_params();

// The groups of a table, in the order a dump writes them.
std::vector<std::string> param_groups(const std::vector<ParamInfo>& table);

const ParamInfo* param_find(const std::vector<ParamInfo>& table, std::string_view group, std::string_view key);

// Name of a value, or nullptr when it has none.
const char* param_value_name(const ParamInfo& p, uint8_t value);

// Modulation sources by name: velocity, cc1..cc7, env1, env2, lfo1, lfo2, key.
bool mod_source_from_name(std::string_view name, uint8_t& source);
const char* mod_source_name(uint8_t source);  // nullptr for 13 and above

// Candidates among `names` that are close to `wrong` (edit distance, prefixes).
std::vector<std::string> close_matches(std::string_view wrong, const std::vector<std::string>& names);
