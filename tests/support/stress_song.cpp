#include "support/stress_song.h"

#include <cstdint>

namespace {

// Per channel: the three oscillator modes, filter 1 and 2 modes, the routing, the
// voice and channel distortion modes and the two LFO modes. Together the rows use
// every oscillator mode in every slot, every filter mode (including the kind
// chosen by modes above 7), the three routings and the sixteen distortion modes.
struct ChannelRow {
    uint8_t osc[3];
    uint8_t filter[2];
    uint8_t routing;
    uint8_t voice_dist;
    uint8_t channel_dist;
    uint8_t lfo[2];
    uint8_t keysync;
};

constexpr ChannelRow rows[16] = {
    {{1, 2, 4}, {1, 7}, 1, 0, 5, {3, 0}, 0},
    {{2, 3, 5}, {6, 2}, 0, 1, 1, {0, 1}, 1},
    {{3, 4, 1}, {7, 3}, 2, 2, 2, {1, 2}, 2},
    {{4, 1, 5}, {2, 6}, 1, 3, 3, {2, 3}, 0},
    {{1, 6, 2}, {3, 4}, 2, 4, 4, {4, 4}, 1},
    {{2, 1, 7}, {4, 5}, 1, 5, 6, {5, 6}, 0},
    {{5, 2, 3}, {5, 1}, 0, 6, 7, {6, 7}, 2},
    {{4, 4, 3}, {9, 14}, 1, 7, 8, {7, 3}, 1},
    {{1, 1, 1}, {0, 6}, 2, 8, 9, {3, 5}, 0},
    {{3, 2, 6}, {6, 0}, 1, 9, 10, {0, 4}, 2},
    {{7, 4, 2}, {1, 1}, 2, 10, 11, {1, 0}, 1},
    {{2, 5, 4}, {8, 7}, 1, 11, 12, {2, 1}, 0},
    {{1, 3, 5}, {13, 2}, 0, 12, 13, {3, 2}, 2},
    {{6, 7, 1}, {7, 7}, 1, 13, 14, {4, 6}, 1},
    {{4, 2, 3}, {5, 3}, 2, 14, 15, {5, 7}, 0},
    {{2, 4, 1}, {1, 6}, 3, 15, 0, {6, 3}, 1},
};

PatchModel stress_patch(int c) {
    const ChannelRow& r = rows[c];
    PatchModel p;
    p.polyphony = 4;
    p.params[patch_pan] = static_cast<uint8_t>(8 * c + 4);
    p.params[patch_transpose] = static_cast<uint8_t>(c == 8 ? 0 : 64);  // channel 8: point-sampled pitches
    const int slots[3] = {patch_osc1, patch_osc2, patch_osc3};
    for (int k = 0; k < 3; ++k) {
        uint8_t* o = p.params.data() + slots[k];
        o[0] = r.osc[k];
        o[1] = static_cast<uint8_t>((c + k) % 5 == 0 ? 1 : 0);  // ring on some
        o[2] = static_cast<uint8_t>(c == 8 ? 0 : 52 + 12 * k);
        o[3] = static_cast<uint8_t>(40 + 7 * k + c);
        o[4] = static_cast<uint8_t>(k == 0 && c == 3 ? 0 : 10 + 13 * ((c + 2 * k) % 9));  // color 0 once
        o[5] = static_cast<uint8_t>(k == 0 ? 100 : 60);
    }
    for (int f = 0; f < 2; ++f) {
        uint8_t* fl = p.params.data() + (f == 0 ? patch_filter1 : patch_filter2);
        fl[0] = r.filter[f];
        fl[1] = static_cast<uint8_t>(50 + 5 * c + 20 * f);
        fl[2] = static_cast<uint8_t>(20 + 6 * ((c + f) % 12));
    }
    p.params[patch_filter_routing] = r.routing;
    p.params[patch_filter_balance] = static_cast<uint8_t>(c % 2 ? 40 : 90);
    p.params[patch_distortion + 0] = r.voice_dist;
    p.params[patch_distortion + 1] = static_cast<uint8_t>(28 + c);
    p.params[patch_distortion + 2] = static_cast<uint8_t>(r.voice_dist == 4 ? 110 : 60 + c);
    p.params[patch_distortion + 3] = static_cast<uint8_t>(40 + 2 * c);
    // Attacks and decays that overlap the next chord; sustain moving slowly.
    const uint8_t amp_env[6] = {static_cast<uint8_t>(2 + c), 80, 100, static_cast<uint8_t>(60 + c % 8), 70, 120};
    for (int i = 0; i < 6; ++i) p.params[patch_env1 + i] = amp_env[i];
    const uint8_t mod_env[6] = {20, 60, 40, 64, 60, 100};
    for (int i = 0; i < 6; ++i) p.params[patch_env2 + i] = mod_env[i];
    for (int l = 0; l < 2; ++l) {
        uint8_t* lf = p.params.data() + (l == 0 ? patch_lfo1 : patch_lfo2);
        lf[0] = r.lfo[l];
        lf[1] = static_cast<uint8_t>((c + l) % 2);
        lf[2] = static_cast<uint8_t>(c % 7 == 0 ? 1 : 0);
        lf[3] = static_cast<uint8_t>(60 + 3 * c);
        lf[4] = static_cast<uint8_t>(8 * c);
        lf[5] = static_cast<uint8_t>((c + l) % 3);
        lf[6] = static_cast<uint8_t>(10 + 2 * c);
    }
    p.params[patch_keysync] = r.keysync;
    // LFO 1 sweeps filter 1's cutoff, envelope 2 filter 2's, LFO 2 the first
    // oscillator's color, the note the drive; controller 1 (modulation wheel) the
    // third oscillator's volume.
    p.mods = {{10, 80, patch_filter1 + 1}, {9, 90, patch_filter2 + 1}, {11, 72, patch_osc1 + 4},
              {12, 70, patch_distortion + 1}, {1, 100, patch_osc3 + 5}};

    channel_params(p)[chan_volume] = 90;
    channel_params(p)[chan_aux_a_receive] = static_cast<uint8_t>(c % 4 == 1 ? 30 : 0);
    channel_params(p)[chan_aux_b_receive] = static_cast<uint8_t>(c % 4 == 3 ? 30 : 0);
    channel_params(p)[chan_aux_a_send] = static_cast<uint8_t>(c % 4 == 0 ? 40 : 0);
    channel_params(p)[chan_aux_b_send] = static_cast<uint8_t>(c % 4 == 2 ? 40 : 0);
    channel_params(p)[chan_reverb_send] = 50;
    channel_params(p)[chan_delay_send] = 30;
    channel_params(p)[chan_fx_order] = static_cast<uint8_t>(c % 2);
    channel_params(p)[chan_bass_boost] = static_cast<uint8_t>(20 + 4 * c);
    channel_params(p)[chan_distortion + 0] = r.channel_dist;
    channel_params(p)[chan_distortion + 1] = 32;
    channel_params(p)[chan_distortion + 2] = static_cast<uint8_t>(r.channel_dist == 4 ? 100 : 70);
    channel_params(p)[chan_distortion + 3] = 64;
    const uint8_t chorus[7] = {90, 70, static_cast<uint8_t>(10 + c), static_cast<uint8_t>(14 + c), 40, 30, 96};
    for (int i = 0; i < 7; ++i) channel_params(p)[chan_mod_delay + i] = chorus[i];
    // Compressor: peak and RMS, linked and stereo, with and without auto gain.
    const uint8_t comp[9] = {static_cast<uint8_t>(1 + c % 2), static_cast<uint8_t>((c / 2) % 2),
                             static_cast<uint8_t>((c / 4) % 2), 2, 90, 64, 10, 40, 64};
    for (int i = 0; i < 9; ++i) channel_params(p)[chan_compressor + i] = comp[i];
    // The channel parameters move too: envelope 1 of the last voice opens the drive.
    p.mods.push_back({8, 70, static_cast<uint8_t>(patch_channel_params + chan_distortion + 1)});
    return p;
}

// Reverb and delay on, low and high cut, master compressor in RMS mode.
std::vector<uint8_t> stress_globals() {
    return {60, 100, 20, 70,                  // reverb: time, high cut, low cut, input
            90, 60, 40, 44, 30, 50, 64,        // delay: amount, feedback, times, rate, depth, phase
            8, 110,                            // low cut, high cut
            2, 0, 1, 2, 90, 64, 10, 40, 64,    // compressor
            0};
}

}  // namespace

SongModel stress_song(int seconds) {
    SongModel s;
    s.tempos = {{0, 500000}};  // 120 quarter notes a minute: a bar lasts 2 s
    s.globals = stress_globals();
    const uint32_t beat = s.division;
    const uint32_t bars = static_cast<uint32_t>((seconds + 1) / 2);
    for (int c = 0; c < 16; ++c) {
        s.patches.push_back(stress_patch(c));
        ChannelModel& ch = s.channels[c];
        ch.programs = {{0, static_cast<uint8_t>(c)}};
        ch.controllers[0] = {{0, 20}, {4 * beat, 90}};  // modulation wheel
        // Chords every two beats, released a quarter beat before the next one, so
        // that the releases overlap the attacks of the following chord.
        for (uint32_t t = 0; t < 2 * bars; ++t) {
            const uint32_t on = t * 2 * beat + static_cast<uint32_t>(c);
            const uint32_t off = on + 2 * beat - beat / 4;
            const int root = c == 8 ? 1 : 36 + (c * 5) % 24 + static_cast<int>(t % 3) * 2;
            for (int k = 0; k < 4; ++k) {
                const uint8_t key = static_cast<uint8_t>(root + 3 * k + (k == 3 ? 2 : 0));
                ch.notes.push_back({on, key, static_cast<uint8_t>(70 + 10 * k)});
                ch.notes.push_back({off, key, 0});
            }
        }
        if (c == 5) ch.bends = {{0, 0, 64}, {3 * beat, 0, 80}};
    }
    s.length = 2 * bars * 2 * beat;
    return s;
}

SongModel runaway_song() {
    SongModel s;
    s.tempos = {{0, 500000}};
    s.globals = global_params_neutral();
    // A resonant state-variable filter (band-pass, peak) lifts its input a hundredfold
    // into a resonant ladder (after it in series, or as the distortion's filter), whose
    // cubic clip then turns over and lets the feedback run away.
    struct Row {
        uint8_t filter1, filter2, routing, distortion;
    };
    const Row rows3[3] = {{2, 6, 1, 0}, {5, 7, 1, 0}, {2, 1, 2, 10}};
    for (int c = 0; c < 3; ++c) {
        PatchModel p = patch_basic();
        p.polyphony = 3;
        p.params[patch_osc1 + 0] = 2;
        p.params[patch_osc2 + 0] = 4;
        p.params[patch_osc2 + 5] = 127;
        p.params[patch_filter1 + 0] = rows3[c].filter1;
        p.params[patch_filter1 + 1] = 64;  // resonance near 440 Hz
        p.params[patch_filter1 + 2] = 127;
        p.params[patch_filter2 + 0] = rows3[c].filter2;
        p.params[patch_filter2 + 1] = 112;
        p.params[patch_filter2 + 2] = 127;
        p.params[patch_filter_routing] = rows3[c].routing;
        p.params[patch_distortion + 0] = rows3[c].distortion;
        p.params[patch_distortion + 2] = 112;
        p.params[patch_distortion + 3] = 127;
        s.patches.push_back(p);
        ChannelModel& ch = s.channels[c];
        ch.programs = {{0, static_cast<uint8_t>(c)}};
        for (int k = 0; k < 3; ++k) {
            ch.notes.push_back({static_cast<uint32_t>(20 * k), static_cast<uint8_t>(79 + 2 * k), 127});
        }
        ch.notes.push_back({2048, 79, 0});
    }
    s.length = 4096;
    return s;
}
