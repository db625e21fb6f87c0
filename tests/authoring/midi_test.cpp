// The MIDI file reader and the import into a song.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "authoring/midi_drums.h"
#include "authoring/midi_file.h"
#include "authoring/midi_import.h"
#include "authoring/song_limits.h"

namespace {

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const std::string fixtures = TARN_SOURCE_DIR "/tests/fixtures/midi/";

// MThd for format 0, one track, 96 ticks per quarter, then one MTrk of `track`.
std::vector<uint8_t> smf(const std::vector<uint8_t>& track, uint16_t division = 96) {
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, uint8_t(division >> 8), uint8_t(division)};
    const uint32_t n = uint32_t(track.size());
    for (uint8_t b : {uint8_t('M'), uint8_t('T'), uint8_t('r'), uint8_t('k'), uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)})
        f.push_back(b);
    for (uint8_t b : track) f.push_back(b);
    return f;
}

TEST(MidiReader, RunningStatusMetaAndSysEx) {
    const std::vector<uint8_t> data = smf({
        0x00, 0x90, 60, 100,               // note on
        0x81, 0x00, 60, 0,                 // 128 ticks later, running status: note on velocity 0
        0x00, 0xF0, 0x02, 0x01, 0xF7,      // SysEx cancels running status
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo 500000
        0x10, 0xC3, 5,                     // program change: one data byte
        0x00, 7,                           // running status again
        0x00, 0xFF, 0x2F, 0x00,            // end of track
        0x00, 0x90, 1, 1,                  // after the end: not read
    });
    MidiFile f;
    std::string error;
    ASSERT_TRUE(midi_read(data.data(), data.size(), f, error)) << error;
    ASSERT_EQ(f.tracks.size(), 1u);
    const std::vector<MidiEvent>& t = f.tracks[0];
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[1].tick, 128u);
    EXPECT_EQ(t[1].status, 0x90);
    EXPECT_EQ(t[1].data[0], 60);
    EXPECT_EQ(t[2].kind, MidiKind::sysex);
    EXPECT_EQ(t[3].meta_length, 3u);
    EXPECT_EQ(std::vector<uint8_t>(t[3].meta_data, t[3].meta_data + 3), (std::vector<uint8_t>{0x07, 0xA1, 0x20}));
    EXPECT_EQ(t[4].tick, 144u);
    EXPECT_EQ(t[5].status, 0xC3);
    EXPECT_EQ(t[5].data[0], 7);
}

TEST(MidiReader, RefusesBrokenFilesWithAReason) {
    const struct {
        std::vector<uint8_t> data;
        const char* reason;
    } cases[] = {
        {{'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, "not a MIDI file"},
        {smf({0x00, 0x40, 1}), "a data byte with no status"},
        {smf({0x00, 0xF0, 0x05, 1}), "SysEx event runs past"},
        {smf({0x00, 0xFF, 0x51, 0x7F, 1}), "meta event runs past"},
        {smf({0x80, 0x80, 0x80, 0x80, 0x00}), "longer than four bytes"},
        {smf({0x00, 0x90, 60}), "runs past the end of the track"},
        {smf({0x00, 0x90, 60, 200}), "data byte of 128 or more"},
        {smf({0x00, 0xF4}), "has no place"},
        {smf({}, 0), "time division is 0"},
        {{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0}, "the MThd header is cut off: the file ends after 10 of its 14 bytes"},
        {{'M', 'T'}, "the MThd header is cut off: the file ends after 2 of its 14 bytes"},
    };
    for (const auto& c : cases) {
        MidiFile f;
        std::string error;
        EXPECT_FALSE(midi_read(c.data.data(), c.data.size(), f, error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::vector<uint8_t> cut = smf({0x00, 0x90, 60, 100});
    cut.pop_back();
    MidiFile f;
    std::string error;
    EXPECT_FALSE(midi_read(cut.data(), cut.size(), f, error));
    EXPECT_NE(error.find("cut off"), std::string::npos) << error;
}

TEST(MidiImport, TwoTrackFileKeepsItsEventsAndReportsTheRest) {
    const std::vector<uint8_t> data = file_bytes(fixtures + "two_tracks.mid");
    MidiFile f;
    std::string error;
    ASSERT_TRUE(midi_read(data.data(), data.size(), f, error)) << error;
    SongModel sounds, song;
    ASSERT_TRUE(default_patch_set(sounds, error)) << error;
    std::vector<std::string> report;
    ASSERT_TRUE(midi_import(f, sounds, MidiImportSettings{}, song, report, error)) << error;

    EXPECT_EQ(song.division, 96u);
    ASSERT_EQ(song.tempos.size(), 2u);
    EXPECT_EQ(song.tempos[0].usec, 500000u);
    EXPECT_EQ(song.tempos[0].numerator, 3);
    EXPECT_EQ(song.tempos[1].time, 288u);
    EXPECT_EQ(song.tempos[1].usec, 400000u);

    // The bass holds the sustain pedal down from the start and never lifts it: its
    // notes sound to the end of the file (tick 690), each key ending where it
    // strikes again.
    const ChannelModel& bass = song.channels[0];
    std::vector<std::array<int, 3>> notes;
    for (const SongNote& n : bass.notes) notes.push_back({int(n.time), n.note - 12, n.velocity});
    const std::vector<std::array<int, 3>> expected_notes = {
        {0, 40, 100},   {96, 43, 90},  {192, 45, 80}, {288, 47, 110}, {336, 45, 0}, {336, 45, 70}, {384, 43, 0},
        {384, 43, 100}, {480, 40, 0},  {480, 40, 120}, {690, 40, 0},  {690, 43, 0}, {690, 45, 0},  {690, 47, 0}};
    EXPECT_EQ(notes, expected_notes);
    // GM program 33 is a bass; its bend plays through controller 1 of a copy of the
    // patch routed to the pitch: -2048 of the 8192 for 2 semitones is 64 - 16.
    ASSERT_EQ(bass.programs.size(), 1u);
    const PatchModel& patch = song.patches[bass.programs[0].program];
    EXPECT_EQ(patch.name, "bass_ch1");
    EXPECT_TRUE(bass.bends.empty());
    ASSERT_EQ(bass.controllers[0].size(), 1u);
    EXPECT_EQ(bass.controllers[0][0].value, 64 - 16);
    EXPECT_EQ(patch.params[1], 64 - 2);
    ASSERT_FALSE(patch.mods.empty());
    EXPECT_EQ(patch.mods[0].source, 1);
    EXPECT_EQ(patch.mods[0].amount, 64 + 2);
    EXPECT_EQ(patch.mods[0].destination, 1);  // the voice transpose
    ASSERT_EQ(bass.controllers[6].size(), 2u);
    EXPECT_EQ(bass.controllers[6][1].value, 60);
    // The drums split: the kick stays on channel 10, the snare takes channel 2.
    ASSERT_EQ(song.channels[9].programs.size(), 1u);
    EXPECT_EQ(song.patches[song.channels[9].programs[0].program].name, "kick");
    ASSERT_EQ(song.channels[1].programs.size(), 1u);
    EXPECT_EQ(song.patches[song.channels[1].programs[0].program].name, "snare");
    EXPECT_EQ(song.channels[1].notes.size(), 6u);

    const std::vector<std::string> expected = {
        "skipped: 1 SysEx events",
        "skipped: 2 meta events (names, texts, markers, key signatures and the like)",
        "left out: 1 key and channel pressure events",
        "folded: 1 sustain pedal events (controller 64) into the lengths of 7 notes",
        "drums: channel 10 split into a kit: kick on 10, snare on 2",
        "bends: 1 pitch bends play through a controller routed to the pitch: channel 1 through controller 1 (range 2 "
        "semitones)",
    };
    EXPECT_EQ(report, expected);
}

// MIDI's 69 (440 Hz) is key 81; MIDI's 115 is key 127, the highest, and the notes
// above it have no key: they are left out with their releases, never wrapped.
TEST(MidiImport, NotesKeepTheirPitchAndThoseWithoutAKeyAreReported) {
    const std::vector<uint8_t> data = smf({
        0x00, 0x90, 0, 100,  0x00, 69, 90,  0x00, 115, 80,  0x00, 116, 70,  0x00, 127, 60,
        0x60, 0x80, 0, 0,    0x00, 69, 0,   0x00, 115, 0,   0x00, 116, 0,   0x00, 127, 0,
        0x00, 0x90, 120, 50, 0x10, 120, 0,
        0x00, 0xFF, 0x2F, 0x00,
    });
    MidiFile f;
    std::string error;
    ASSERT_TRUE(midi_read(data.data(), data.size(), f, error)) << error;
    SongModel sounds, song;
    ASSERT_TRUE(default_patch_set(sounds, error)) << error;
    std::vector<std::string> report;
    ASSERT_TRUE(midi_import(f, sounds, MidiImportSettings{}, song, report, error)) << error;
    std::vector<std::array<int, 3>> notes;
    for (const SongNote& n : song.channels[0].notes) notes.push_back({int(n.time), n.note, n.velocity});
    const std::vector<std::array<int, 3>> expected = {{0, 12, 100}, {0, 81, 90}, {0, 127, 80},
                                                      {96, 12, 0},  {96, 81, 0}, {96, 127, 0}};
    EXPECT_EQ(notes, expected);
    EXPECT_EQ(report, std::vector<std::string>{"left out: 3 notes above G8, the highest note (MIDI notes 116, 120, 127)"});
    EXPECT_EQ(midi_note_key(0), 12);
    EXPECT_EQ(midi_note_key(115), 127);
    EXPECT_EQ(midi_note_key(116), -1);
}

TEST(MidiImport, WithOwnSoundsProgramsBeyondTheBankAreReported) {
    const std::vector<uint8_t> data = file_bytes(fixtures + "format0.mid");
    MidiFile f;
    std::string error;
    ASSERT_TRUE(midi_read(data.data(), data.size(), f, error)) << error;
    EXPECT_EQ(f.format, 0);
    SongModel sounds, song;
    sounds.globals.assign(23, 0);
    sounds.patches.resize(5);
    std::vector<std::string> report;
    ASSERT_TRUE(midi_import(f, sounds, MidiImportSettings{false, 0}, song, report, error)) << error;
    ASSERT_EQ(song.channels[2].programs.size(), 1u);
    EXPECT_EQ(song.channels[2].programs[0].program, 48 % 5);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0], "changed: 1 program changes to programs 48, which the sounds do not have, select program number modulo 5");
}

// MIDI files whose timing the player's 32-bit arithmetic cannot follow as they
// are: each imports into a song that plays, with what changed reported, or is
// refused with the reason.
TEST(MidiImport, TimingBeyondThePlayersArithmetic) {
    SongModel sounds;
    std::string error;
    ASSERT_TRUE(default_patch_set(sounds, error)) << error;
    auto import = [&](const std::vector<uint8_t>& data, SongModel& song, std::vector<std::string>& report) {
        MidiFile f;
        std::string why;
        EXPECT_TRUE(midi_read(data.data(), data.size(), f, why)) << why;
        return midi_import(f, sounds, MidiImportSettings{}, song, report, why) ? std::string() : why;
    };
    const std::vector<uint8_t> note = {0x00, 0x90, 60, 100, 0x60, 0x80, 60, 64};
    const std::vector<uint8_t> slowest_midi_tempo = {0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF};

    // A tempo of 16777215 us a quarter note (3.6 a minute) plays at the slowest the player times.
    {
        std::vector<uint8_t> track = slowest_midi_tempo;
        track.insert(track.end(), note.begin(), note.end());
        SongModel song;
        std::vector<std::string> report;
        EXPECT_EQ(import(smf(track), song, report), "");
        ASSERT_EQ(song.tempos.size(), 1u);
        EXPECT_EQ(song.tempos[0].usec, max_tempo_usec);
        EXPECT_EQ(report, std::vector<std::string>{"changed: 1 tempo changes slower than 9739154 us a quarter note (6.1607 a "
                                                   "minute), the slowest the player times, play at that tempo"});
    }
    // 1000 tempo changes 2^28 - 1 ticks apart: the 16 that lie before the last
    // tick the player reaches, each bridged by 16 records, and no more.
    {
        std::vector<uint8_t> tempos;
        for (int i = 0; i < 1000; ++i)
            for (uint8_t b : {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}) tempos.push_back(b);
        // Format 1: the note on a track of its own.
        std::vector<uint8_t> file = smf(note);
        file[9] = 1;
        file[11] = 2;
        const std::vector<uint8_t> second = smf(tempos);
        file.insert(file.end(), second.begin() + 14, second.end());
        SongModel song;
        std::vector<std::string> report;
        EXPECT_EQ(import(file, song, report), "");
        EXPECT_EQ(song.tempos.size(), 16u * 17u);
        EXPECT_EQ(song.tempos.back().time, 16u * 0x0FFFFFFFu);
        EXPECT_EQ(report, std::vector<std::string>{"left out: 984 events after tick 4294967294, the last the player reaches"});
    }
    // At division 1 and 120 quarter notes a minute, 16777215 ticks are 97 days.
    {
        const std::vector<uint8_t> track = {0x00, 0x90, 60, 100, 0x87, 0xFF, 0xFF, 0x7F, 0x80, 60, 64};
        SongModel song;
        std::vector<std::string> report;
        EXPECT_EQ(import(smf(track, 1), song, report).substr(0, 80),
                  std::string("the event time 16777215 comes 369937590750 frames (2330:10:07) after the one before").substr(0, 80));
    }
}

struct ImportResult {
    SongModel song;
    std::vector<std::string> report;
};

ImportResult import_bytes(const std::vector<uint8_t>& data, const MidiImportSettings& settings = {},
                          const SongModel* with = nullptr) {
    MidiFile f;
    std::string error;
    EXPECT_TRUE(midi_read(data.data(), data.size(), f, error)) << error;
    SongModel sounds;
    if (with) sounds = *with;
    else EXPECT_TRUE(default_patch_set(sounds, error)) << error;
    ImportResult r;
    EXPECT_TRUE(midi_import(f, sounds, settings, r.song, r.report, error)) << error;
    return r;
}

bool reports(const ImportResult& r, const std::string& line) {
    return std::find(r.report.begin(), r.report.end(), line) != r.report.end();
}

std::vector<std::array<int, 2>> values(const std::vector<SongControl>& lane) {
    std::vector<std::array<int, 2>> v;
    for (const SongControl& c : lane) v.push_back({int(c.time), c.value});
    return v;
}

// pedal.mid at 480 ticks a quarter: the pedal is down from 240 to 2880. A4 (MIDI 69)
// released at 480 ends at 2880; C5 struck at 960, released at 1200 and struck again
// at 1440 ends there, and its second note with the pedal; E5 after the pedal keeps
// its own release.
TEST(MidiImport, TheSustainPedalIsFoldedIntoNoteLengths) {
    const ImportResult r = import_bytes(file_bytes(fixtures + "pedal.mid"));
    std::vector<std::array<int, 3>> notes;
    for (const SongNote& n : r.song.channels[0].notes) notes.push_back({int(n.time), n.note - 12, n.velocity});
    const std::vector<std::array<int, 3>> expected = {{0, 69, 100},   {960, 72, 100}, {1440, 72, 0}, {1440, 72, 100},
                                                      {2880, 69, 0},  {2880, 72, 0},  {3360, 76, 100}, {3840, 76, 0}};
    EXPECT_EQ(notes, expected);
    const std::vector<SongNote>& plain = r.song.channels[1].notes;
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[1].time, 480u);  // no pedal on channel 2
    EXPECT_TRUE(reports(r, "folded: 2 sustain pedal events (controller 64) into the lengths of 3 notes"))
        << testing::PrintToString(r.report);

    // A pedal that never comes up holds its notes to the end of the file.
    const ImportResult held = import_bytes(smf({0x00, 0xB0, 64, 127, 0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0,
                                                0x60, 0xFF, 0x2F, 0x00}));
    ASSERT_EQ(held.song.channels[0].notes.size(), 2u);
    EXPECT_EQ(held.song.channels[0].notes[1].time, 0x10u + 0x60u);
}

// Volume and expression multiply into controller 7; one pan value goes into a copy
// of the channel's patch; a pan that moves keeps the value of the first note.
TEST(MidiImport, VolumeExpressionAndPan) {
    const ImportResult r = import_bytes(smf({
        0x00, 0xB0, 7, 100,  0x00, 0xB0, 11, 64,  0x00, 0xB0, 10, 20,  0x00, 0x90, 60, 100,
        0x00, 0xB1, 10, 100, 0x00, 0x91, 60, 100, 0x00, 0xB2, 7, 90,   0x00, 0x92, 60, 100,
        0x30, 0xB0, 11, 127, 0x00, 0xB1, 10, 10,  0x00, 0xB1, 10, 127,
        0x30, 0x80, 60, 0,   0x00, 0x81, 60, 0,   0x00, 0x82, 60, 0,   0x00, 0xFF, 0x2F, 0x00,
    }));
    const std::vector<std::array<int, 2>> volume = {{0, 50}, {0x30, 100}};  // 100 x 64 / 127, then 100 x 127 / 127
    EXPECT_EQ(values(r.song.channels[0].controllers[6]), volume);
    const std::vector<std::array<int, 2>> plain = {{0, 90}};
    EXPECT_EQ(values(r.song.channels[2].controllers[6]), plain);
    const struct {
        int channel;
        const char* patch;
        int pan;
    } pans[] = {{0, "piano_ch1", 20}, {1, "piano_ch2", 101}};  // MIDI's 64 to 127 over 64 to 128: 100 is 100.57
    for (const auto& p : pans) {
        const ChannelModel& c = r.song.channels[p.channel];
        ASSERT_FALSE(c.programs.empty()) << p.patch;
        EXPECT_EQ(c.programs[0].time, 0u);
        const PatchModel& patch = r.song.patches[c.programs[0].program];
        EXPECT_EQ(patch.name, p.patch);
        EXPECT_EQ(patch.params[0], p.pan) << p.patch;
    }
    EXPECT_TRUE(r.song.channels[2].programs.empty()) << "no pan, no copy";
    const std::vector<std::string> expected = {
        "combined: 3 volume and expression events (controllers 7 and 11) into controller 7",
        "pan: channels 1, 2 take their pan (controller 10) in copies of the patches",
        "pan: channel 2 moves its pan, which a patch's pan cannot follow: it keeps the pan it has at its first note",
    };
    EXPECT_EQ(r.report, expected);

    // Sounds whose patches leave controller 7 alone have nowhere to put expression.
    SongModel own;
    own.globals.assign(23, 0);
    own.patches.resize(1);
    const ImportResult unrouted = import_bytes(smf({0x00, 0xB0, 11, 64, 0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0,
                                                    0x00, 0xFF, 0x2F, 0x00}),
                                               MidiImportSettings{false, 0}, &own);
    EXPECT_TRUE(unrouted.song.channels[0].controllers[6].empty());
    EXPECT_TRUE(reports(unrouted, "left out: 1 expression events (controller 11) on channel 1, whose patches do not "
                                  "route controller 7"))
        << testing::PrintToString(unrouted.report);

    // A program change selects one of 128 patches: sounds that fill them leave no
    // room for a copy, and the pan is reported instead.
    own.patches.resize(128);
    const ImportResult full = import_bytes(smf({0x00, 0xB0, 10, 20, 0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0,
                                                0x00, 0xFF, 0x2F, 0x00}),
                                           MidiImportSettings{false, 0}, &own);
    EXPECT_EQ(full.song.patches.size(), 128u);
    EXPECT_TRUE(reports(full, "left out: the pan and bends of channel 1, which need copies of patches that the song has "
                              "no room for (it selects 128 patches at most, and none beyond a bank of raw bytes)"))
        << testing::PrintToString(full.report);
}

// bend.mid: the range set with RPN 0 gives the depth of the route; a channel that
// uses controllers 1 to 6 keeps its bends unheard. Program changes set controllers
// 1 to 6 to 0, so the lane sends its value again after each.
TEST(MidiImport, BendsBecomeAControllerRoutedToThePitch) {
    const ImportResult r = import_bytes(file_bytes(fixtures + "bend.mid"));
    const struct {
        int channel;
        int semitones;
        int top;  // the lane's value at the last bend
    } routed[] = {{0, 2, 127}, {1, 12, 96}};
    for (const auto& c : routed) {
        const ChannelModel& ch = r.song.channels[c.channel];
        ASSERT_EQ(ch.programs.size(), 1u);
        const PatchModel& patch = r.song.patches[ch.programs[0].program];
        EXPECT_EQ(patch.name, "pipe_ch" + std::to_string(c.channel + 1));
        EXPECT_EQ(patch.params[1], 64 - c.semitones);
        ASSERT_FALSE(patch.mods.empty());
        EXPECT_EQ(patch.mods[0].source, 1);
        EXPECT_EQ(patch.mods[0].amount, 64 + c.semitones);
        EXPECT_EQ(patch.mods[0].destination, 1);
        EXPECT_TRUE(ch.bends.empty());
        ASSERT_FALSE(ch.controllers[0].empty());
        EXPECT_EQ(ch.controllers[0][0].time, 0u);   // the centre, sent after the program change
        EXPECT_EQ(ch.controllers[0][0].value, 64);
        EXPECT_EQ(ch.controllers[0].back().value, c.top);
    }
    EXPECT_EQ(r.song.channels[2].bends.size(), 9u);
    const std::vector<std::string> expected = {
        "bends: 18 pitch bends play through a controller routed to the pitch: channel 1 through controller 1 (range 2 "
        "semitones), channel 2 through controller 1 (range 12 semitones)",
        "bends: kept, not heard: 9 of channel 3 (controllers 1 to 6 are all in use)",
    };
    EXPECT_EQ(r.report, expected);

    // Two program changes: the lane comes back at each with the value in force;
    // a channel whose bends all sit at the centre keeps them as they are.
    const ImportResult changes = import_bytes(smf({
        0x00, 0xE0, 0x00, 0x50,  0x00, 0x90, 60, 100,  0x10, 0xC0, 9,  0x10, 0xE0, 0x00, 0x30,
        0x10, 0xC0, 17,          0x00, 0xE1, 0x00, 0x40, 0x00, 0x91, 60, 100,
        0x10, 0x80, 60, 0,       0x00, 0x81, 60, 0,    0x00, 0xFF, 0x2F, 0x00,
    }));
    const ChannelModel& c = changes.song.channels[0];
    const std::vector<std::array<int, 2>> lane = {{0, 80}, {0x10, 80}, {0x20, 48}, {0x30, 48}};
    EXPECT_EQ(values(c.controllers[0]), lane);
    ASSERT_EQ(c.programs.size(), 3u);
    EXPECT_EQ(changes.song.patches[c.programs[0].program].name, "piano_ch1");
    EXPECT_EQ(changes.song.patches[c.programs[1].program].name, "chromatic_ch1");
    EXPECT_EQ(changes.song.patches[c.programs[2].program].name, "organ_ch1");
    EXPECT_EQ(changes.song.channels[1].bends.size(), 1u);
    EXPECT_TRUE(changes.song.channels[1].programs.empty());
}

TEST(MidiDrums, GroupsAndTheirChannels) {
    const std::pair<int, DrumGroup> keys[] = {
        {35, DrumGroup::kick},    {36, DrumGroup::kick},    {37, DrumGroup::snare},   {40, DrumGroup::snare},
        {41, DrumGroup::toms},    {42, DrumGroup::hats},    {46, DrumGroup::hats},    {48, DrumGroup::toms},
        {49, DrumGroup::cymbals}, {50, DrumGroup::toms},    {54, DrumGroup::percussion}, {59, DrumGroup::cymbals},
        {34, DrumGroup::percussion}, {60, DrumGroup::percussion},
    };
    for (const auto& [key, group] : keys) EXPECT_EQ(drum_group(key), group) << key;

    const std::array<bool, drum_group_count> all = {true, true, true, true, true, true};
    const std::array<bool, drum_group_count> no_hats = {true, true, false, true, true, false};
    const struct {
        std::array<bool, drum_group_count> present;
        std::vector<int> spare;
        const char* text;
        size_t spare_used;
    } plans[] = {
        {all, {1, 2, 3, 4, 5, 6}, "kick on 10, snare on 2, hats on 3, cymbals on 4, toms on 5, percussion on 6", 5},
        {all, {10, 11}, "kick on 10, snare on 11; hats, cymbals, toms and percussion share 12, told apart by key (too "
                        "few free channels)", 2},
        {all, {}, "kick, snare, hats, cymbals, toms and percussion share 10, told apart by key (too few free channels)", 0},
        {no_hats, {4, 5}, "kick on 10, snare on 5; cymbals and toms share 6, told apart by key (too few free channels)", 2},
        {no_hats, {4, 5, 6, 7}, "kick on 10, snare on 5, cymbals on 6, toms on 7", 3},
    };
    for (const auto& p : plans) {
        const DrumPlan plan = drum_plan(9, p.present, p.spare);
        EXPECT_EQ(drum_plan_text(plan), p.text);
        EXPECT_EQ(plan.spare_used, p.spare_used) << p.text;
    }
}

// A song that leaves one channel free shares it among the groups after the kick;
// --drums names another drum channel, split like channel 10 with what is left.
TEST(MidiImport, DrumsShareChannelsWhenFewAreFree) {
    std::vector<uint8_t> track;
    for (int c = 0; c < 14; ++c) {
        if (c == 9) continue;
        for (uint8_t b : {uint8_t(0x00), uint8_t(0x90 | c), uint8_t(60), uint8_t(90)}) track.push_back(b);
    }
    for (int key : {36, 38, 42, 49}) for (uint8_t b : {0x00, 0x99, key, 100}) track.push_back(uint8_t(b));
    for (uint8_t b : {0x10, 0x99, 38, 0, 0x00, 0xFF, 0x2F, 0x00}) track.push_back(b);
    const ImportResult r = import_bytes(smf(track));
    EXPECT_TRUE(reports(r, "drums: channel 10 split into a kit: kick on 10; snare, hats and cymbals share 15, told apart "
                           "by key (too few free channels)"))
        << testing::PrintToString(r.report);
    const ChannelModel& shared = r.song.channels[14];
    ASSERT_FALSE(shared.programs.empty());
    EXPECT_EQ(r.song.patches[shared.programs[0].program].name, "drums");
    EXPECT_TRUE(r.song.channels[15].notes.empty()) << "channel 16 is the speech channel";

    const ImportResult more = import_bytes(smf({0x00, 0x99, 36, 100, 0x00, 0x9A, 36, 100, 0x00, 0x9A, 42, 100,
                                                0x10, 0xFF, 0x2F, 0x00}),
                                           MidiImportSettings{true, 1u << 10});
    EXPECT_TRUE(reports(more, "drums: channel 11 split into a kit: kick on 11, hats on 1")) << testing::PrintToString(more.report);
}

// Sounds of --with split channel 10 when they name a group's patch; the groups they
// do not name take the default set's. Sounds that name none play channel 10 as
// any other, as the LV2 plugin does.
TEST(MidiImport, OwnSoundsNameTheKitsPatches) {
    SongModel own;
    own.globals.assign(23, 0);
    own.patches.resize(2);
    own.patches[0].name = "lead";
    own.patches[1].name = "kick";
    const std::vector<uint8_t> file = smf({0x00, 0x99, 36, 100, 0x00, 0x99, 38, 100, 0x10, 0xFF, 0x2F, 0x00});
    const ImportResult r = import_bytes(file, MidiImportSettings{false, 0}, &own);
    ASSERT_EQ(r.song.channels[9].programs.size(), 1u);
    EXPECT_EQ(r.song.channels[9].programs[0].program, 1);
    ASSERT_EQ(r.song.channels[0].programs.size(), 1u);
    const PatchModel& snare = r.song.patches[r.song.channels[0].programs[0].program];
    EXPECT_EQ(snare.name, "snare");
    EXPECT_EQ(r.song.patches.size(), 3u);

    own.patches[1].name = "bass";
    const ImportResult plain = import_bytes(file, MidiImportSettings{false, 0}, &own);
    EXPECT_EQ(plain.song.channels[9].notes.size(), 2u);
    EXPECT_TRUE(plain.song.channels[0].notes.empty());
    EXPECT_EQ(plain.song.patches.size(), 2u);
}

// The committed fixtures are what python3-mido writes: where it is installed, the
// script that made them must make the same bytes again.
TEST(MidiImport, FixturesAreWhatMidoWrites) {
    if (std::system("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-mido is not installed";
    const std::string dir = ::testing::TempDir() + "tarn_mido_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + fixtures + "make_midi_fixtures.py' '" + dir + "'").c_str()), 0);
    for (const char* name : {"two_tracks.mid", "two_tracks.starts", "format0.mid", "format0.starts", "kit.mid",
                             "pedal.mid", "pitch.mid", "bend.mid", "general_midi.mid"})
        EXPECT_EQ(file_bytes(dir + "/" + name), file_bytes(fixtures + name)) << name;
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
}

}  // namespace

namespace {

TEST(MidiMapping, ProgramsAndNotesAsImportedAndPlayedLive) {
    const struct {
        int program, channel;
        bool general_midi;
        uint32_t patches;
        int patch;
    } programs[] = {
        {0, 0, true, 17, 0},     {7, 0, true, 17, 0},    {8, 0, true, 17, 1},   {127, 15, true, 17, 15},
        {40, 9, true, 17, 16},   {0, 9, true, 17, 16},   {5, 0, false, 3, 2},   {2, 9, false, 3, 2},
        {127, 4, false, 200, 127}, {9, 1, false, 1, 0},
    };
    for (const auto& c : programs)
        EXPECT_EQ(midi_program_patch(c.program, c.channel, c.general_midi, c.patches), c.patch)
            << c.program << " on channel " << c.channel + 1;
    EXPECT_EQ(midi_initial_patch(9, true, 17), 16);
    EXPECT_EQ(midi_initial_patch(9, false, 3), 0);

    const int notes[][2] = {{0, 12}, {60, 72}, {69, 81}, {115, 127}, {116, -1}, {127, -1}};
    for (const auto& n : notes) EXPECT_EQ(midi_note_key(n[0]), n[1]) << n[0];
}

}  // namespace
