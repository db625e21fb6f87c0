#include "cli.h"

#include <cmath>

bool parse_decimal(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

bool parse_seconds(const std::string& text, double max, double& value) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    uint64_t w = 0;
    if (!parse_decimal(whole, uint64_t(max), w)) return false;
    double v = double(w);
    if (dot != std::string::npos) {
        if (fraction.empty() || fraction.size() > 9) return false;
        uint64_t f = 0;
        if (!parse_decimal(fraction, 999999999, f)) return false;
        v += double(f) / std::pow(10.0, double(fraction.size()));
    }
    if (v > max) return false;
    value = v;
    return true;
}

bool parse_channel_list(const std::string& text, uint32_t& mask) {
    uint32_t m = 0;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const size_t dash = item.find('-');
        uint64_t first = 0, last = 0;
        if (dash == std::string::npos) {
            if (!parse_decimal(item, 16, first)) return false;
            last = first;
        } else if (!parse_decimal(item.substr(0, dash), 16, first) ||
                   !parse_decimal(item.substr(dash + 1), 16, last) || last < first) {
            return false;
        }
        if (first == 0) return false;
        for (uint64_t n = first; n <= last; ++n) m |= 1u << (n - 1);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    mask = m;
    return true;
}

uint32_t silenced_channels(uint32_t muted, uint32_t soloed) {
    const uint32_t all = 0xFFFF;
    return (muted | (soloed ? all & ~soloed : 0)) & all;
}

CLI::Validator decimal_whole(uint64_t min, uint64_t max) {
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            uint64_t v;
            if (parse_decimal(text, max, v) && v >= min) return {};
            return "a whole decimal number from " + range + ", not '" + text + "'";
        },
        "", "decimal");
}

CLI::Validator decimal_seconds(double max) {
    const std::string limit = std::to_string(uint64_t(max));
    return CLI::Validator(
        [max, limit](std::string& text) -> std::string {
            double v;
            if (parse_seconds(text, max, v)) return {};
            return "decimal seconds from 0 to " + limit + ", not '" + text + "'";
        },
        "", "seconds");
}

CLI::Validator channel_list() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            uint32_t m;
            if (parse_channel_list(text, m)) return {};
            return "channels 1 to 16 as a list such as 3 or 1,2,5 or 9-12, not '" + text + "'";
        },
        "", "channels");
}

void add_channel_options(CLI::App& command, ChannelSelection& selection) {
    command.add_option("--mute", selection.mute,
                       "silence these channels (1 to 16, as tarn info lists them; e.g. 3 or 1,2 or 9-12)")
        ->type_name("LIST")
        ->check(channel_list());
    command.add_option("--solo", selection.solo, "play only these channels (muted ones stay silent)")
        ->type_name("LIST")
        ->check(channel_list());
}

uint32_t channel_selection_mask(const ChannelSelection& selection) {
    uint32_t muted = 0, soloed = 0;
    if (!selection.mute.empty()) parse_channel_list(selection.mute, muted);
    if (!selection.solo.empty()) parse_channel_list(selection.solo, soloed);
    return silenced_channels(muted, soloed);
}
