// Small patch banks and engine states for the engine tests: a patch that sounds
// with every unit in a neutral setting, a bank builder, neutral global parameters
// and an engine holder that feeds byte streams.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/engine/synth_internal.h"
#include "synth/units/lfo.h"

namespace engine_test {

struct ModEntry {
    uint8_t source;
    uint8_t amount;
    uint8_t dest;
};

struct PatchSpec {
    std::array<uint8_t, voice_param_count + channel_param_count> params{};
    uint8_t polyphony = 4;
    std::vector<ModEntry> mods;

    uint8_t& voice(int i) { return params[i]; }
    uint8_t& channel(int i) { return params[voice_param_count + i]; }
};

// One tri/saw oscillator at volume 100 through bypassed filters, envelope 1 with an
// instant attack to a held sustain of 100, no LFO depth, no distortion; the channel
// at volume 100 with its chorus dry and its compressor off.
inline PatchSpec sounding_patch(uint8_t polyphony = 4) {
    PatchSpec p;
    p.polyphony = polyphony;
    p.voice(0) = 64;  // pan centre
    p.voice(1) = 64;  // no transpose
    const uint8_t osc1[6] = {1, 0, 64, 64, 64, 100};
    for (int i = 0; i < 6; ++i) p.voice(2 + i) = osc1[i];
    for (int o = 1; o < 3; ++o) {
        p.voice(2 + 6 * o + 2) = 64;
        p.voice(2 + 6 * o + 3) = 64;
    }
    p.voice(21) = 64;  // filter 1 cutoff (mode 0: bypass)
    p.voice(24) = 64;  // filter 2 cutoff
    p.voice(27) = 64;  // balance
    const uint8_t env[6] = {0, 64, 100, 64, 40, 127};
    for (int i = 0; i < 6; ++i) p.voice(32 + i) = p.voice(38 + i) = env[i];
    p.voice(47) = p.voice(54) = 64;  // LFO rates (amplify 0)
    p.channel(0) = 100;              // volume
    p.channel(13) = 64;              // chorus amount: dry only
    p.channel(14) = 64;              // chorus feedback: none
    p.channel(19) = 64;              // chorus phase
    p.channel(28) = 64;              // compressor output gain (mode 0: off)
    return p;
}

inline std::vector<uint8_t> build_bank(const std::vector<PatchSpec>& patches) {
    std::vector<uint8_t> bank(4 * patches.size());
    for (size_t i = 0; i < patches.size(); ++i) {
        const uint32_t offset = static_cast<uint32_t>(bank.size());
        for (int b = 0; b < 4; ++b) bank[4 * i + b] = static_cast<uint8_t>(offset >> (8 * b));
        const PatchSpec& p = patches[i];
        bank.insert(bank.end(), p.params.begin(), p.params.end());
        bank.push_back(p.polyphony);
        bank.push_back(static_cast<uint8_t>(p.mods.size()));
        for (const ModEntry& m : p.mods) {
            bank.push_back(m.source);
            bank.push_back(m.amount);
            bank.push_back(m.dest);
        }
    }
    return bank;
}

// Reverb and delay silent, no low cut, high cut bypassed, master compressor off.
inline std::array<uint8_t, global_param_count> neutral_globals() {
    return {0, 0, 0, 0, 64, 64, 0, 0, 0, 0, 64, 0, 127, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0};
}

// An engine state with its bank; the LFO seed is fixed so that two engines started
// alike render alike.
struct Engine {
    std::vector<uint8_t> bank;
    std::unique_ptr<SynthState> state = std::make_unique<SynthState>();

    explicit Engine(std::vector<PatchSpec> patches, int32_t rate = 44100, bool globals = true)
        : bank(build_bank(patches)) {
        lfo_fix_seed(true, 0x12345678u);
        synth_init(*state, bank.data(), rate);
        if (globals) set_globals(neutral_globals());
    }
    ~Engine() { lfo_fix_seed(false, 0); }

    SynthState& s() { return *state; }
    void set_globals(const std::array<uint8_t, global_param_count>& g) { synth_set_globals(*state, g.data()); }
    // Feeds the bytes followed by the end mark, from a buffer of exactly that size.
    void events(std::initializer_list<int> bytes) {
        std::vector<uint8_t> stream;
        for (int b : bytes) stream.push_back(static_cast<uint8_t>(b));
        stream.push_back(0xFD);
        synth_process_events(*state, stream.data());
    }
    std::vector<float> render(int frames) {
        std::vector<float> out(2 * static_cast<size_t>(frames));
        synth_render(*state, out.data(), frames, nullptr, 0);
        return out;
    }
    std::array<int32_t, 17> counts() {
        std::array<int32_t, 17> c{};
        synth_get_voice_counts(*state, c.data());
        return c;
    }
};

inline bool any_nonzero(const std::vector<float>& v) {
    for (float x : v) {
        if (x != 0.0f) return true;
    }
    return false;
}

}  // namespace engine_test
