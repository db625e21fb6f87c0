// The General MIDI drum kit as the import splits it: each drum key belongs to one
// group, and each group plays on a song channel of its own with a patch made for
// it (authoring/general_midi.song.toml), as long as the song has channels to spare.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum class DrumGroup : uint8_t { kick, snare, hats, cymbals, toms, percussion };
constexpr int drum_group_count = 6;

// The patch name of each group, in the order above; when groups must share a
// channel they play drum_shared_patch, which tells them apart by key.
constexpr std::array<const char*, drum_group_count> drum_group_names = {"kick",    "snare", "hats",
                                                                       "cymbals", "toms",  "percussion"};
constexpr const char* drum_shared_patch = "drums";

// The group of a MIDI note on a drum channel: kick 35 and 36; snare and claps 37
// to 40; hats 42, 44 and 46; toms 41, 43, 45, 47, 48 and 50; cymbals 49, 51, 52,
// 53, 55, 57 and 59; every other key is percussion.
DrumGroup drum_group(int midi_note);

// Where the groups of one drum channel go. `present` marks the groups that have
// notes; `spare` lists the song channels the kit may take besides the drum channel
// itself, in the order to take them. The groups keep the order of DrumGroup: each
// takes a channel of its own, the first one the drum channel, while channels last;
// when fewer channels than groups are at hand, the groups that find none share
// the last one. Returns each group's channel (-1 for an absent group) and how
// many spare channels were used.
struct DrumPlan {
    std::array<int, drum_group_count> channel;
    int shared_channel = -1;  // the channel where groups share, or -1
    size_t spare_used = 0;
};
DrumPlan drum_plan(int drum_channel, const std::array<bool, drum_group_count>& present, const std::vector<int>& spare);

// The report's line for a plan: "kick on 10, snare on 2; hats and toms share 3 ...",
// channels counted from 1.
std::string drum_plan_text(const DrumPlan& plan);
