/*
 * Splits a General MIDI drum channel into groups of keys and plans which song channel each group
 * plays on. drum_group gives a key's group, drum_plan hands out channels to the groups that are
 * present, in DrumGroup order, and drum_plan_text turns a plan into one line of text. When
 * channels run short, the groups left over all share the last channel, which the plan records as
 * shared_channel.
 */
#include "authoring/midi_drums.h"

DrumGroup drum_group(int n) {
    switch (n) {
    case 35:
    case 36:
        return DrumGroup::kick;
    case 37:
    case 38:
    case 39:
    case 40:
        return DrumGroup::snare;
    case 42:
    case 44:
    case 46:
        return DrumGroup::hats;
    case 41:
    case 43:
    case 45:
    case 47:
    case 48:
    case 50:
        return DrumGroup::toms;
    case 49:
    case 51:
    case 52:
    case 53:
    case 55:
    case 57:
    case 59:
        return DrumGroup::cymbals;
    default:
        return DrumGroup::percussion;
    }
}

// Example: kick, snare, hats and toms are present, and spare is {1}. Kick takes the drum channel,
// and snare then reaches the last channel with three groups left, so snare, hats and toms share
// channel 1, and spare_used is 1.
DrumPlan drum_plan(int drum_channel, const std::array<bool, drum_group_count>& present, const std::vector<int>& spare) {
    DrumPlan plan;
    plan.channel.fill(-1);
    int groups = 0;
    for (bool p : present) groups += p;
    const size_t channels = spare.size() + 1;  // the drum channel and the spare ones
    size_t next = 0;  // channels handed out: 0 is the drum channel, i the spare channel i - 1
    int placed = 0;
    for (int g = 0; g < drum_group_count; ++g) {
        if (!present[g]) continue;
        const bool last_channel = next + 1 == channels;
        // A single remaining group takes the last channel as its own, so shared_channel stays -1.
        if (last_channel && groups - placed > 1) {
            // More groups than channels: this and every later group share the last channel.
            plan.shared_channel = next == 0 ? drum_channel : spare[next - 1];
            for (int h = g; h < drum_group_count; ++h)
                if (present[h]) plan.channel[h] = plan.shared_channel;
            ++next;
            break;
        }
        plan.channel[g] = next == 0 ? drum_channel : spare[next - 1];
        ++next;
        ++placed;
    }
    // The first channel handed out is the drum channel itself, so it does not count as spare. With
    // no groups present, nothing was handed out and the count is 0.
    plan.spare_used = next == 0 ? 0 : next - 1;
    return plan;
}

std::string drum_plan_text(const DrumPlan& plan) {
    std::string own, shared;
    int sharing = 0;
    for (int g = 0; g < drum_group_count; ++g) {
        if (plan.channel[g] < 0) continue;
        // Groups on the shared channel are left out of the first list and named in the second.
        if (plan.channel[g] == plan.shared_channel) {
            ++sharing;
            continue;
        }
        own += (own.empty() ? "" : ", ") + std::string(drum_group_names[g]) + " on " + std::to_string(plan.channel[g] + 1);
    }
    if (sharing == 0) return own;
    int written = 0;
    for (int g = 0; g < drum_group_count; ++g) {
        if (plan.channel[g] < 0 || plan.channel[g] != plan.shared_channel) continue;
        ++written;
        // Names are joined with ", " and the last one with " and ", as in "snare, hats and toms".
        shared += std::string(written == 1 ? "" : written == sharing ? " and " : ", ") + drum_group_names[g];
    }
    shared += " share " + std::to_string(plan.shared_channel + 1) + ", told apart by key (too few free channels)";
    return own.empty() ? shared : own + "; " + shared;
}
