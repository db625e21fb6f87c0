// Option values shared by the commands: numbers are decimal only (so "0x10" is
// refused rather than read as 16), and channels are named by the numbers that
// `tarn info` shows, 1 to 16 (the song source's [channel.N]); inside, channel
// number n is engine channel n - 1.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

// A whole decimal number from min to max.
CLI::Validator decimal_whole(uint64_t min, uint64_t max);
// A decimal number of seconds from 0 to max, with an optional fraction ("90", "2.5").
CLI::Validator decimal_seconds(double max);
// A list of channels 1 to 16: numbers and ranges separated by commas ("3", "1,2,5", "9-12").
CLI::Validator channel_list();
// A bar, or with beat a bar and a beat as "BAR:BEAT", counted from 1.
CLI::Validator bar_position(bool beat);

// The conversions, for values the validators passed. False for anything else.
bool parse_decimal(const std::string& text, uint64_t max, uint64_t& value);
bool parse_seconds(const std::string& text, double max, double& value);
bool parse_channel_list(const std::string& text, uint32_t& mask);
// "BAR" or "BAR:BEAT", bars (up to max_bar, as the song source allows) and beats from 1.
constexpr uint64_t max_bar = 10000000;
bool parse_bar_beat(const std::string& text, uint64_t& bar, uint64_t& beat);

// The channels silenced by --mute and --solo: the muted ones, and with a solo list
// every channel not in it. Bit c stands for engine channel c, which users call c + 1.
uint32_t silenced_channels(uint32_t muted, uint32_t soloed);

// Adds --from BAR[:BEAT] and --to BAR to a command.
void add_bar_options(CLI::App& command, std::string& from, std::string& to);

// Adds --mute and --solo to a command.
struct ChannelSelection {
    std::string mute, solo;
};
void add_channel_options(CLI::App& command, ChannelSelection& selection);
uint32_t channel_selection_mask(const ChannelSelection& selection);
