#include "support/interim_song.h"

namespace {

namespace pb = patch_byte;
namespace cb = channel_byte;

constexpr uint32_t beat = 128;  // time division: ticks per quarter note
constexpr uint32_t bar = 4 * beat;
constexpr int bars = 16;

// Modulation sources and destinations used by the patches.
constexpr uint8_t src_velocity = 0, src_mod_wheel = 1, src_brightness = 2, src_volume = 7;
constexpr uint8_t src_env2 = 9, src_lfo1 = 10;
constexpr uint8_t dst_transpose = pb::transpose, dst_cutoff1 = pb::filter1 + 1, dst_amp = pb::env1 + 5;
constexpr uint8_t dst_lfo1_amount = pb::lfo1 + 6, dst_volume = 59 + cb::volume;

// Shared by every patch: velocity drives the amplitude envelope's output and
// controller 7 the channel volume (both bytes are 0 and come from modulation).
PatchDesc base(uint8_t attack, uint8_t decay, uint8_t sustain, uint8_t release) {
    PatchDesc p = patch_basic();
    p.voice[pb::osc1 + 5] = 0;
    const uint8_t env[6] = {attack, decay, sustain, 64, release, 0};
    for (int i = 0; i < 6; ++i) p.voice[pb::env1 + i] = env[i];
    p.channel[cb::volume] = 0;
    p.mods = {{src_velocity, 127, dst_amp}, {src_volume, 127, dst_volume}};
    return p;
}

void osc(PatchDesc& p, int which, uint8_t mode, uint8_t transpose, uint8_t detune, uint8_t color, uint8_t volume) {
    const int at = which == 0 ? pb::osc1 : which == 1 ? pb::osc2 : pb::osc3;
    const uint8_t v[6] = {mode, 0, transpose, detune, color, volume};
    for (int i = 0; i < 6; ++i) p.voice[at + i] = v[i];
}

void filter1(PatchDesc& p, uint8_t mode, uint8_t cutoff, uint8_t resonance) {
    p.voice[pb::filter1] = mode;
    p.voice[pb::filter1 + 1] = cutoff;
    p.voice[pb::filter1 + 2] = resonance;
}

constexpr uint8_t tri_saw = 1, pulse = 2, sine = 3, noise = 4;
constexpr uint8_t low_pass = 1, high_pass = 3;

PatchDesc bass() {
    PatchDesc p = base(0, 50, 70, 30);
    osc(p, 0, tri_saw, 64, 64, 0, 110);  // falling saw
    osc(p, 1, pulse, 52, 64, 64, 50);    // square an octave below
    filter1(p, low_pass, 58, 40);
    const uint8_t env2[6] = {0, 40, 0, 64, 30, 127};
    for (int i = 0; i < 6; ++i) p.voice[pb::env2 + i] = env2[i];
    p.mods.push_back({src_env2, 100, dst_cutoff1});  // a pluck on the filter
    p.polyphony = 1;
    return p;
}

PatchDesc pad() {
    PatchDesc p = base(60, 90, 100, 80);
    osc(p, 0, tri_saw, 64, 64, 64, 80);
    osc(p, 1, tri_saw, 64, 72, 120, 55);
    osc(p, 2, tri_saw, 64, 56, 120, 55);
    filter1(p, low_pass, 62, 20);
    p.mods.push_back({src_brightness, 100, dst_cutoff1});  // controller 2 opens the filter
    p.channel[cb::reverb_send] = 70;
    const uint8_t chorus[7] = {84, 64, 20, 26, 40, 30, 96};
    for (int i = 0; i < 7; ++i) p.channel[cb::mod_delay + i] = chorus[i];
    p.polyphony = 6;
    return p;
}

PatchDesc lead(uint8_t mode, uint8_t color, uint8_t cutoff, uint8_t resonance) {
    PatchDesc p = base(3, 64, 90, 40);
    osc(p, 0, mode, 64, 64, color, 100);
    osc(p, 1, tri_saw, 76, 66, 64, 40);  // an octave up, slightly sharp
    filter1(p, low_pass, cutoff, resonance);
    const uint8_t lfo[7] = {sine, 0, 0, 72, 0, 2, 0};  // bipolar sine, depth from controller 1
    for (int i = 0; i < 7; ++i) p.voice[pb::lfo1 + i] = lfo[i];
    p.mods.push_back({src_mod_wheel, 127, dst_lfo1_amount});
    p.mods.push_back({src_lfo1, 66, dst_transpose});  // vibrato, about a semitone at full wheel
    p.voice[pb::pan] = 72;
    p.channel[cb::reverb_send] = 45;
    p.channel[cb::delay_send] = 60;
    p.polyphony = 2;
    return p;
}

PatchDesc kick() {
    PatchDesc p = base(0, 40, 0, 20);
    osc(p, 0, sine, 64, 64, 64, 127);
    filter1(p, low_pass, 80, 0);
    const uint8_t env2[6] = {0, 22, 0, 64, 0, 127};
    for (int i = 0; i < 6; ++i) p.voice[pb::env2 + i] = env2[i];
    p.mods.push_back({src_env2, 76, dst_transpose});  // two octaves of pitch drop
    p.polyphony = 1;
    return p;
}

PatchDesc hats() {
    PatchDesc p = base(0, 20, 0, 10);
    osc(p, 0, noise, 64, 64, 40, 100);
    filter1(p, high_pass, 110, 10);
    p.voice[pb::pan] = 84;
    p.channel[cb::reverb_send] = 25;
    p.polyphony = 2;
    return p;
}

void note(ChannelEvents& c, uint32_t at, uint32_t length, uint8_t key, uint8_t velocity) {
    c.notes.push_back({at, key, velocity});
    c.notes.push_back({at + length, key, 0});
}

}  // namespace

SongDesc interim_song() {
    SongDesc s;
    s.time_division = beat;
    s.song_length = bars * bar;
    // 130 quarter notes a minute, slowing over the last two bars.
    s.tempos = {{0, 461538}, {14 * bar, 500000}, {15 * bar, 560000}};
    s.global_params = {
        50, 100, 10, 48,             // reverb: time, high cut, low cut, input
        84, 80, 40, 44, 0, 0, 64,    // delay: a quarter-wet echo of about 0.23 s
        0, 127,                      // master low cut off, high cut bypassed
        0, 0, 0, 0, 64, 0, 0, 0, 64, // master compressor off, unity gain
        0,
    };
    s.patches = {bass(), pad(), lead(pulse, 48, 92, 30), kick(), hats(), lead(tri_saw, 120, 84, 50)};

    // Am, F, C, G: roots for the bass, three-note voicings for the pad (key 72
    // sounds at 261.6 Hz).
    const uint8_t roots[4] = {45, 41, 48, 43};
    const uint8_t chords[4][3] = {{81, 84, 88}, {77, 81, 84}, {76, 79, 84}, {74, 79, 83}};

    ChannelEvents& b = s.channels[0];
    b.programs = {{0, 0}};
    b.controllers[6] = {{0, 72}};
    ChannelEvents& pd = s.channels[1];
    pd.programs = {{0, 1}};
    ChannelEvents& ld = s.channels[2];
    ld.programs = {{0, 2}, {8 * bar, 5}};
    ld.bends = {{0, 0, 64}};
    ld.controllers[6] = {{0, 66}};
    ChannelEvents& k = s.channels[3];
    k.programs = {{0, 3}};
    k.controllers[6] = {{0, 80}};
    ChannelEvents& h = s.channels[5];
    h.programs = {{0, 4}};
    h.controllers[6] = {{0, 48}};

    // The pad fades in over the first two bars and its filter opens over the song.
    for (uint32_t i = 0; i <= 16; ++i) pd.controllers[6].push_back({i * beat / 2, uint8_t(14 + 3 * i)});
    for (uint32_t i = 0; i < bars; ++i) pd.controllers[1].push_back({i * bar, uint8_t(10 + 6 * i)});

    for (int m = 0; m < bars; ++m) {
        const uint32_t at = uint32_t(m) * bar;
        const int chord = m % 4;
        const bool last = m == bars - 1;
        for (uint8_t key : chords[chord]) note(pd, at, last ? bar + 2 * beat : bar - 8, key, 70);
        if (m >= 1 && !last)
            for (int e = 0; e < 8; ++e) note(b, at + e * 64, 56, roots[chord], uint8_t(e % 2 ? 80 : 105));
        if (last) note(b, at, bar + beat, roots[0], 110);
        if (m >= 2 && !last) {
            for (int q = 0; q < 4; ++q) note(k, at + q * beat, 100, 48, uint8_t(q == 0 ? 120 : 100));
            for (int e = 0; e < 8; ++e) note(h, at + e * 64, 30, 96, uint8_t(e % 2 ? 55 : 85));
        }
    }
    note(k, (bars - 1) * bar, 100, 48, 120);

    // The lead from bar 5: a two-bar phrase in the A minor pentatonic, answered an
    // octave higher from bar 9 on the second lead program.
    struct Step {
        uint32_t at, length;
        uint8_t key;
    };
    const Step phrase[] = {{0, 96, 88},         {128, 64, 91},       {192, 64, 93},  {256, 192, 91},
                           {512, 64, 88},       {576, 64, 86},       {640, 128, 84}, {768, 256, 81}};
    for (int rep = 0; rep < 5; ++rep) {
        const uint32_t start = (4 + 2 * uint32_t(rep)) * bar;
        const uint8_t lift = rep >= 2 ? 12 : 0;
        for (const Step& st : phrase) note(ld, start + st.at, st.length, uint8_t(st.key + lift), 100);
        // Vibrato grows on the long closing note of each phrase.
        ld.controllers[0].push_back({start + 768, 0});
        ld.controllers[0].push_back({start + 832, 50});
        ld.controllers[0].push_back({start + 896, 90});
    }
    note(ld, 14 * bar, 2 * bar, 93, 110);
    ld.controllers[0].push_back({14 * bar + beat, 70});
    return s;
}
