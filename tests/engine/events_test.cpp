#include <cstring>

#include "engine_fixture.h"

using namespace engine_test;

namespace {

// Programs: 0 polyphony 16, 1 polyphony 1, 2 polyphony 2, 3 polyphony 0.
std::vector<PatchSpec> bank_patches() {
    return {sounding_patch(16), sounding_patch(1), sounding_patch(2), sounding_patch(0)};
}

int owner(Engine& e, int v) { return e.s().voice_channel[v]; }
int gate(Engine& e, int v) { return e.s().voices[v].gate; }

}  // namespace

TEST(SynthEvents, PolyphonyOneReusesTheChannelsVoice) {
    Engine e(bank_patches());
    e.events({0xC3, 1, 0x93, 60, 100});
    EXPECT_EQ(owner(e, 0), 3);
    e.events({0x93, 62, 100});  // held voice taken over
    EXPECT_EQ(owner(e, 1), -1);
    EXPECT_EQ(e.s().voices[0].note, 62);
    EXPECT_EQ(e.s().voice_stamp[0], 1u);
    e.events({0x83, 62, 0, 0x93, 64, 100});  // released voice taken over
    EXPECT_EQ(owner(e, 1), -1);
    EXPECT_EQ(e.s().voices[0].note, 64);
    EXPECT_EQ(gate(e, 0), 1);
    EXPECT_EQ(e.counts()[3], 1);
}

TEST(SynthEvents, PolyphonyTwoTakesTheReleasedVoiceBeforeTheOlderHeldOne) {
    Engine e(bank_patches());
    e.events({0xC0, 2, 0x90, 60, 100, 62, 100, 0x80, 62, 0});
    ASSERT_EQ(gate(e, 0), 1);  // older, held
    ASSERT_EQ(gate(e, 1), 0);  // younger, released
    e.events({0x90, 64, 100});
    EXPECT_EQ(e.s().voices[1].note, 64);
    EXPECT_EQ(e.s().voices[0].note, 60);
    EXPECT_EQ(e.counts()[0], 2);
    // Both held now: the older one goes.
    e.events({0x90, 65, 100});
    EXPECT_EQ(e.s().voices[0].note, 65);
    EXPECT_EQ(e.s().voices[1].note, 64);
}

TEST(SynthEvents, StealsTheOldestVoiceOfTheWholeEngine) {
    Engine e(bank_patches());
    e.events({0x90, 60, 100});  // voice 0, stamp 0
    for (int ch = 1; ch <= 4; ++ch) {
        for (int k = 0; k < (ch == 4 ? 15 : 16); ++k) e.events({0x90 + ch, 40 + k, 100});
    }
    ASSERT_EQ(e.counts()[16], 64);
    // Renew voice 0 so that voice 1 holds the oldest stamp.
    e.events({0xB0, 120, 0, 0x90, 61, 100});
    ASSERT_EQ(owner(e, 0), 0);
    ASSERT_EQ(e.s().voice_stamp[0], 64u);
    e.events({0x9F, 70, 100});  // channel 15 has room under its limit
    EXPECT_EQ(owner(e, 1), 15);
    EXPECT_EQ(e.s().voices[1].note, 70);
    EXPECT_EQ(e.s().voice_stamp[1], 65u);
    EXPECT_EQ(e.s().channel_last_voice[15], 1);
    EXPECT_EQ(e.s().alloc_counter, 66u);

    // A released voice anywhere goes before any held one, however old.
    e.events({0x83, 45, 0});  // channel 3, key 45: voice 1 + 16 + 16 + 5 = 38
    ASSERT_EQ(gate(e, 38), 0);
    e.events({0x9E, 71, 100});
    EXPECT_EQ(owner(e, 38), 14);
    EXPECT_EQ(e.s().voices[38].note, 71);
}

TEST(SynthEvents, EqualStampsGoToTheLowerVoice) {
    Engine e(bank_patches());
    e.events({0x90, 60, 100, 62, 100, 64, 100, 0x80, 60, 0, 62, 0});
    // Two released voices with the same stamp: the lower number is taken.
    e.s().voice_stamp[1] = e.s().voice_stamp[0] = 5;
    e.s().alloc_counter = 10;
    for (int v = 3; v < 64; ++v) {
        e.s().voice_channel[v] = 1;
        e.s().voices[v].gate = 1;
        e.s().voice_stamp[v] = 2;
    }
    e.events({0x92, 70, 100});
    EXPECT_EQ(owner(e, 0), 2);
    EXPECT_EQ(e.s().voices[0].note, 70);
    EXPECT_EQ(owner(e, 1), 0);
}

TEST(SynthEvents, NoteOffReleasesOnlyTheLowestMatchingHeldVoice) {
    Engine e(bank_patches());
    e.events({0x90, 60, 100, 60, 90, 0x91, 60, 100});
    ASSERT_EQ(e.counts()[0], 2);
    e.events({0x80, 60, 0});
    EXPECT_EQ(gate(e, 0), 0);
    EXPECT_EQ(gate(e, 1), 1);
    EXPECT_EQ(gate(e, 2), 1);  // channel 1's note is untouched
    // Velocity 0 is a note off: it finds the next held voice of that key.
    e.events({0x90, 60, 0});
    EXPECT_EQ(gate(e, 1), 0);
    EXPECT_EQ(e.counts()[0], 2);  // released voices are still owned
    // Nothing left to release: no change.
    e.events({0x90, 60, 0, 0x80, 61, 0});
    EXPECT_EQ(gate(e, 2), 1);
}

TEST(SynthEvents, AllSoundOffAndAllNotesOff) {
    Engine e(bank_patches());
    e.events({0x90, 60, 100, 62, 100, 0x91, 64, 100});
    e.render(256);
    // All notes off (any of 123 to 127) releases but keeps the voices.
    e.events({0xB0, 125, 0});
    EXPECT_EQ(gate(e, 0), 0);
    EXPECT_EQ(gate(e, 1), 0);
    EXPECT_EQ(gate(e, 2), 1);
    EXPECT_EQ(e.counts()[0], 2);
    // All sound off frees and re-initialises them at once.
    e.s().voices[0].osc[0].phase = 1234;
    e.events({0xB0, 120, 0});
    EXPECT_EQ(owner(e, 0), -1);
    EXPECT_EQ(owner(e, 1), -1);
    EXPECT_EQ(owner(e, 2), 1);
    EXPECT_EQ(e.s().voices[0].osc[0].phase, 0u);
    EXPECT_EQ(e.s().voices[0].env[0].state, env_idle);
    // Controllers that mean nothing here change nothing.
    e.events({0xB1, 0, 5, 0xB1, 8, 5, 0xB1, 121, 5, 0xB1, 122, 5});
    EXPECT_EQ(gate(e, 2), 1);
    for (int m = 1; m <= 6; ++m) EXPECT_EQ(e.s().channel_ctl[1][m], 0);
}

TEST(SynthEvents, ControllersAndProgramChange) {
    Engine e(bank_patches());
    e.events({0xB4, 1, 11, 2, 22, 3, 33, 4, 44, 5, 55, 6, 66, 7, 77, 0x94, 60, 100});
    const uint8_t want[8] = {0, 11, 22, 33, 44, 55, 66, 77};
    EXPECT_EQ(std::memcmp(e.s().channel_ctl[4], want, 8), 0);
    // The same program: voices keep sounding, controllers 1 to 6 cleared, 7 kept.
    e.events({0xC4, 0});
    EXPECT_EQ(owner(e, 0), 4);
    const uint8_t cleared[8] = {0, 0, 0, 0, 0, 0, 0, 77};
    EXPECT_EQ(std::memcmp(e.s().channel_ctl[4], cleared, 8), 0);
    // Another program frees the channel's voices at once, without release.
    e.events({0xB4, 1, 9, 0xC4, 2});
    EXPECT_EQ(owner(e, 0), -1);
    EXPECT_EQ(gate(e, 0), 1);
    EXPECT_EQ(e.s().channel_ctl[4][0], 2);
    EXPECT_EQ(e.s().channel_ctl[4][1], 0);
    EXPECT_EQ(e.s().channel_ctl[4][7], 77);
}

TEST(SynthEvents, RunningStatusCarriesAcrossCalls) {
    Engine e(bank_patches());
    e.events({0x95, 60, 100});
    e.events({62, 100, 64, 100});
    EXPECT_EQ(e.counts()[5], 3);
    EXPECT_EQ(e.s().running_status, 0x95);
    e.events({0xB5, 1, 50});
    e.events({2, 60});
    EXPECT_EQ(e.s().channel_ctl[5][2], 60);
}

TEST(SynthEvents, PressureAndPitchBendChangeNothing) {
    Engine e(bank_patches());
    e.events({0x90, 60, 100});
    e.render(200);
    e.events({0xA0, 60, 10});  // leaves running status A0 behind
    std::vector<uint8_t> before(sizeof(SynthState));
    std::memcpy(before.data(), &e.s(), sizeof(SynthState));
    e.events({0xA0, 60, 90, 0xD0, 40, 0xE0, 0, 100, 0xA0, 60, 10});
    EXPECT_EQ(std::memcmp(before.data(), &e.s(), sizeof(SynthState)), 0);
}

TEST(SynthEvents, ResetRestoresTheInitialisedEngine) {
    Engine e(bank_patches());
    std::vector<uint8_t> initial(sizeof(SynthState));
    // The engine as synth_init leaves it, before any globals.
    synth_init(e.s(), e.bank.data(), 44100);
    std::memcpy(initial.data(), &e.s(), sizeof(SynthState));

    e.set_globals(neutral_globals());
    e.events({0xB0, 7, 20, 0xC1, 2, 0x90, 60, 100, 0x91, 62, 100});
    e.render(300);
    // Data bytes after the reset end the stream: the note on channel 0 is not played.
    e.events({0xFF, 64, 100, 0x90, 66, 100});
    EXPECT_EQ(std::memcmp(initial.data(), &e.s(), sizeof(SynthState)), 0);
    EXPECT_EQ(e.s().channel_ctl[0][7], 127);
    EXPECT_EQ(e.counts()[16], 0);
    // The master bus is silent again until the globals come back.
    e.events({0x90, 60, 100});
    EXPECT_FALSE(any_nonzero(e.render(300)));

    // A reset followed by a status byte goes on reading.
    e.events({0xFF, 0x92, 60, 100});
    EXPECT_EQ(owner(e, 0), 2);
}

TEST(SynthEvents, MalformedInputIsSkippedSafely) {
    Engine e(bank_patches());
    // A data byte before any status ends the stream.
    e.events({60, 100, 0x90, 60, 100});
    EXPECT_EQ(e.counts()[16], 0);
    // A stray data byte after a system status is skipped.
    e.events({0xF0, 5, 0x90, 60, 100, 0xF8, 7, 8, 0x90, 62, 100});
    EXPECT_EQ(e.counts()[0], 2);
    // A message cut short by the end mark is dropped (the stream buffer ends at the
    // mark, so the sanitizer build catches a read beyond it).
    e.events({0x91, 60});
    e.events({0x92});
    EXPECT_EQ(e.counts()[1], 0);
    EXPECT_EQ(e.counts()[2], 0);
    // A message cut short by another status byte is dropped; the new one is read.
    e.events({0x93, 60, 0x94, 61, 100});
    EXPECT_EQ(e.counts()[3], 0);
    EXPECT_EQ(e.counts()[4], 1);
    // A patch that allows no voice on a channel that owns none: the note is ignored.
    e.events({0xC6, 3, 0x96, 60, 100});
    EXPECT_EQ(e.counts()[6], 0);
}

TEST(SynthEvents, NoteStartFollowsTheVoiceKeysync) {
    for (uint8_t keysync : {0, 1, 2}) {
        PatchSpec p = sounding_patch(1);
        p.voice(58) = keysync;
        p.voice(1) = 66;  // transpose +2
        Engine e({p});
        e.events({0x90, 60, 100});
        e.render(256);
        Voice& v = e.s().voices[0];
        e.events({0x80, 60, 0});
        e.render(128);
        v.osc[0].phase = v.osc[1].phase = 777;
        v.osc[2].noise_seed = 1;
        v.env[0].level = v.env[1].level = 50.0f;
        v.env[0].state = env_release;
        v.gain = 0.5f;
        v.dc.last_in_left = v.dc.last_out_left = 0.25f;
        e.events({0x90, 72, 90});  // polyphony 1: the channel's voice again
        ASSERT_EQ(owner(e, 0), 0);
        EXPECT_EQ(v.note, 72);
        EXPECT_EQ(v.velocity, 90.0f);
        EXPECT_EQ(v.gate, 1);
        EXPECT_EQ(v.osc[0].note, 74.0f);
        EXPECT_EQ(v.env[0].state, env_attack);
        EXPECT_EQ(v.env[1].state, env_attack);
        EXPECT_EQ(v.dc.last_in_left, 0.0f);
        EXPECT_EQ(v.dc.last_out_left, 0.0f);
        EXPECT_EQ(v.osc[0].phase, keysync ? 0u : 777u) << int(keysync);
        EXPECT_EQ(v.osc[2].noise_seed, keysync == 2 ? osc_seeds[2] : 1u) << int(keysync);
        EXPECT_EQ(v.env[0].level, keysync == 2 ? 0.0f : 50.0f) << int(keysync);
        EXPECT_EQ(v.gain, keysync == 2 ? 0.0f : 0.5f) << int(keysync);
    }
}
