/*
 * Turns command-line text into numbers, seconds, channel masks and bar positions, accepting plain
 * decimal digits only, and wraps each parser in a CLI11 validator that refuses bad text with a
 * message naming the expected form. Options are stored as strings. The validators check them while
 * the command line is parsed, and the commands later convert them again with the same parse
 * functions. Channel masks use bit n - 1 for the channel a user calls n, 16 bits in all.
 */
#include "cli.h"

#include <cmath>

bool parse_decimal(const std::string& text, uint64_t max, uint64_t& value) {
    // Text of more than 20 digits cannot fit in 64 bits, so it is refused before the loop; empty
    // text is refused too.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        // This refuses a value before it passes max, since v * 10 + digit <= max holds exactly
        // when v <= (max - digit) / 10. With max 16, "16" passes (v 1 against 10 / 10 = 1) but
        // "17" fails (1 against 9 / 10 = 0).
        if (v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    // value is written only on success, so a refused text leaves the caller's variable as it was.
    value = v;
    return true;
}

bool parse_seconds(const std::string& text, double max, double& value) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    uint64_t w = 0;
    // The whole part is capped at max while its digits are read, and the sum is checked again
    // below. With max 90, "90.5" passes here and fails there. ".5" is refused because the whole
    // part is empty.
    if (!parse_decimal(whole, uint64_t(max), w)) return false;
    double v = double(w);
    if (dot != std::string::npos) {
        if (fraction.empty() || fraction.size() > 9) return false;
        uint64_t f = 0;
        if (!parse_decimal(fraction, 999999999, f)) return false;
        // "2.5" gives 2 + 5 / 10; "2." and fractions of more than 9 digits were refused above.
        v += double(f) / std::pow(10.0, double(fraction.size()));
    }
    if (v > max) return false;
    value = v;
    return true;
}

bool parse_channel_list(const std::string& text, uint32_t& mask) {
    uint32_t m = 0;
    size_t at = 0;
    // The loop runs once more after a trailing comma, so the empty item there is refused, as is
    // empty text or ",,". For example, "1,2,5" sets bits 0, 1 and 4 (0x13), and "9-12" sets bits 8
    // to 11.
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
        // Zero has no bit, because channel n is bit n - 1; with last at most 16, the shift below
        // stays within 0 to 15.
        if (first == 0) return false;
        for (uint64_t n = first; n <= last; ++n) m |= 1u << (n - 1);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    mask = m;
    return true;
}

bool parse_bar_beat(const std::string& text, uint64_t& bar, uint64_t& beat) {
    const size_t colon = text.find(':');
    // The beat is 1 when the text has no colon; bar 0 and beat 0 are refused.
    beat = 1;
    if (!parse_decimal(text.substr(0, colon), max_bar, bar) || bar == 0) return false;
    if (colon == std::string::npos) return true;
    return parse_decimal(text.substr(colon + 1), 255, beat) && beat > 0;
}

uint32_t silenced_channels(uint32_t muted, uint32_t soloed) {
    const uint32_t all = 0xFFFF;
    // With a solo list, every channel outside it is silenced, and a muted channel stays silenced
    // even when soloed. For example, mute 0x0100 with solo 0x0F00 gives 0xF0FF | 0x0100 = 0xF1FF.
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

CLI::Validator bar_position(bool beat) {
    return CLI::Validator(
        [beat](std::string& text) -> std::string {
            uint64_t bar = 0, b = 1;
            // Without beat, a colon is refused even where parse_bar_beat would accept it, so --to
            // takes a bar alone.
            if (parse_bar_beat(text, bar, b) && (beat || text.find(':') == std::string::npos)) return {};
            return std::string(beat ? "a bar, or a bar and a beat as BAR:BEAT," : "a bar") + " counted from 1 (up to " +
                   std::to_string(max_bar) + "), not '" + text + "'";
        },
        "", "bar");
}

void add_bar_options(CLI::App& command, std::string& from, std::string& to) {
    command.add_option("--from", from,
                       "start at this bar, or bar and beat (12 or 12:3), counted from 1 as in the song source and "
                       "following its metre changes; the song's events before it are applied, and notes held "
                       "across it start there")
        ->type_name("BAR[:BEAT]")
        ->check(bar_position(true));
    command.add_option("--to", to, "end with this bar: stop where the next bar begins")
        ->type_name("BAR")
        ->check(bar_position(false));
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
    // The results go unchecked because the validators already passed these texts. An empty list
    // leaves its mask 0, so with no solo only the muted channels are silenced.
    if (!selection.mute.empty()) parse_channel_list(selection.mute, muted);
    if (!selection.solo.empty()) parse_channel_list(selection.solo, soloed);
    return silenced_channels(muted, soloed);
}
