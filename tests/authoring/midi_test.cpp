// The MIDI file reader and the import into a song.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "authoring/midi_file.h"
#include "authoring/midi_import.h"

namespace {

// Reads a whole file as bytes. A file that cannot be opened gives an empty vector, which the tests
// below then see as a failed read or a mismatch.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const std::string fixtures = TARN_SOURCE_DIR "/tests/fixtures/midi/";

// MThd for format 0, one track, 96 ticks per quarter, then one MTrk of `track`.
std::vector<uint8_t> smf(const std::vector<uint8_t>& track, uint16_t division = 96) {
    // "MThd", header length 6, format 0 and one track, followed by the division as a big-endian
    // 16-bit value. The default 96 becomes the bytes 0, 96, and `smf({}, 0)` writes the division
    // of 0 that the refusals test expects.
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, uint8_t(division >> 8), uint8_t(division)};
    const uint32_t n = uint32_t(track.size());
    // "MTrk" and then the track's length, big-endian over four bytes.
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
    // Seven events: two note-ons, the SysEx, the tempo, two program changes and the end-of-track
    // meta event. The note after the end of the track is not read.
    ASSERT_EQ(t.size(), 7u);
    // The delta 0x81 0x00 is a variable-length number: 1·128 + 0 = 128.
    EXPECT_EQ(t[1].tick, 128u);
    EXPECT_EQ(t[1].status, 0x90);
    EXPECT_EQ(t[1].data[0], 60);
    EXPECT_EQ(t[2].kind, MidiKind::sysex);
    EXPECT_EQ(t[3].meta_data, (std::vector<uint8_t>{0x07, 0xA1, 0x20}));
    // Ticks are absolute: 128 + 0x10 = 144.
    EXPECT_EQ(t[4].tick, 144u);
    EXPECT_EQ(t[5].status, 0xC3);
    // The data byte 7 alone takes the status 0xC3 of the program change before it, one data byte
    // per event.
    EXPECT_EQ(t[5].data[0], 7);
}

// In each case, `reason` must appear within the error text. The cases are: the wrong chunk name, a
// data byte first, a SysEx of length 5 with one byte, a meta event of length 0x7F with one byte, a
// delta of five bytes, a note-on missing its velocity, a data byte of 200, an undefined status
// 0xF4, and a division of 0.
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
    };
    for (const auto& c : cases) {
        MidiFile f;
        std::string error;
        EXPECT_FALSE(midi_read(c.data.data(), c.data.size(), f, error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // Dropping the last byte leaves the track one byte shorter than the length of 4 its header
    // declares.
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
    ASSERT_TRUE(midi_import(f, sounds, true, song, report, error)) << error;

    EXPECT_EQ(song.division, 96u);
    ASSERT_EQ(song.tempos.size(), 2u);
    EXPECT_EQ(song.tempos[0].usec, 500000u);
    EXPECT_EQ(song.tempos[0].numerator, 3);
    // 288 ticks is three quarters at 96 per quarter.
    EXPECT_EQ(song.tempos[1].time, 288u);
    EXPECT_EQ(song.tempos[1].usec, 400000u);

    const ChannelModel& bass = song.channels[0];
    ASSERT_EQ(bass.notes.size(), 14u);  // seven notes, each with its release
    EXPECT_EQ(bass.notes[7].time, 336u);  // overlapping notes keep their own releases
    EXPECT_EQ(bass.notes[7].note, 45 + 12);  // MIDI note n sounds at its pitch as key n + 12
    // The release of 47 comes 12 ticks after note 45 starts. Releases are entries with velocity 0,
    // in time order with the note starts.
    EXPECT_EQ(bass.notes[8].time, 348u);
    EXPECT_EQ(bass.notes[8].note, 47 + 12);
    EXPECT_EQ(bass.notes[8].velocity, 0);
    ASSERT_EQ(bass.programs.size(), 1u);
    EXPECT_EQ(song.patches[bass.programs[0].program].name, "bass");  // GM program 33
    ASSERT_EQ(bass.bends.size(), 1u);
    // The bend is 14 bits, LSB and MSB of 7 bits each. 8192 is the centre, and 8192 - 2048 = 6144.
    EXPECT_EQ(bass.bends[0].lsb | bass.bends[0].msb << 7, 8192 - 2048);
    ASSERT_EQ(bass.controllers[6].size(), 2u);
    EXPECT_EQ(bass.controllers[6][1].value, 60);
    const ChannelModel& drums = song.channels[9];
    ASSERT_EQ(drums.programs.size(), 1u);
    EXPECT_EQ(song.patches[drums.programs[0].program].name, "drums");

    // Each kind of dropped event is reported on one counted line, and the lines must come in this
    // order.
    const std::vector<std::string> expected = {
        "skipped: 1 SysEx events",
        "skipped: 2 meta events (names, texts, markers, key signatures and the like)",
        "left out: 1 controller events of controllers 64 (only controllers 1 to 7 exist here)",
        "left out: 1 key and channel pressure events",
    };
    EXPECT_EQ(report, expected);
}

// MIDI's 69 (440 Hz) is key 81; MIDI's 115 is key 127, the highest, and the notes
// above it have no key: they are left out with their releases, never wrapped.
TEST(MidiImport, NotesKeepTheirPitchAndThoseWithoutAKeyAreReported) {
    // Running status plays MIDI notes 0, 69, 115, 116 and 127 at tick 0 and releases them all at
    // 0x60 = 96. Note 120 then starts at 96 and is released 0x10 later.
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
    ASSERT_TRUE(midi_import(f, sounds, true, song, report, error)) << error;
    std::vector<std::array<int, 3>> notes;
    for (const SongNote& n : song.channels[0].notes) notes.push_back({int(n.time), n.note, n.velocity});
    // The keys are MIDI + 12: 0 becomes 12, 69 becomes 81 and 115 becomes 127. The 0x80 releases
    // become entries of velocity 0.
    const std::vector<std::array<int, 3>> expected = {{0, 12, 100}, {0, 81, 90}, {0, 127, 80},
                                                      {96, 12, 0},  {96, 81, 0}, {96, 127, 0}};
    EXPECT_EQ(notes, expected);
    // Notes 116, 120 and 127 are counted once each, with their releases left out alongside them.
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
    // The own sounds have 5 empty patches, so the program numbers wrap at 5.
    sounds.globals.assign(23, 0);
    sounds.patches.resize(5);
    std::vector<std::string> report;
    ASSERT_TRUE(midi_import(f, sounds, false, song, report, error)) << error;
    ASSERT_EQ(song.channels[2].programs.size(), 1u);
    // Program 48 on MIDI channel 3 becomes 48 % 5 = 3.
    EXPECT_EQ(song.channels[2].programs[0].program, 48 % 5);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0], "changed: 1 program changes to programs 48, which the sounds do not have, select program number modulo 5");
}

// The committed fixtures are what python3-mido writes: where it is installed, the
// script that made them must make the same bytes again.
TEST(MidiImport, FixturesAreWhatMidoWrites) {
    // The test skips rather than fails when python3 cannot import mido.
    if (std::system("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-mido is not installed";
    // The directory under gtest's temporary directory carries the process id, so runs at the same
    // time write to directories of their own.
    const std::string dir = ::testing::TempDir() + "tarn_mido_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + fixtures + "make_midi_fixtures.py' '" + dir + "'").c_str()), 0);
    // The `.starts` files the script writes are compared as well as the MIDI files.
    for (const char* name : {"two_tracks.mid", "two_tracks.starts", "format0.mid", "format0.starts"})
        EXPECT_EQ(file_bytes(dir + "/" + name), file_bytes(fixtures + name)) << name;
    // A directory that cannot be removed fails the test only after all the comparisons have run.
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
}

}  // namespace

namespace {

// Each row gives program, channel, General MIDI or not, patch count and the expected patch. With
// General MIDI and 17 patches, a program maps to program/8 (8 gives 1, 127 gives 15), and channel
// 10 gives 16 whatever the program. Without it, programs wrap: 5 % 3 = 2 and 9 % 1 = 0, and
// channel 10 gets no special case.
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
    // Channel 10 starts on patch 16 under General MIDI, but on patch 0 with own sounds.
    EXPECT_EQ(midi_initial_patch(9, true, 17), 16);
    EXPECT_EQ(midi_initial_patch(9, false, 3), 0);

    // The key is MIDI + 12 up to 115, and -1 above that.
    const int notes[][2] = {{0, 12}, {60, 72}, {69, 81}, {115, 127}, {116, -1}, {127, -1}};
    for (const auto& n : notes) EXPECT_EQ(midi_note_key(n[0]), n[1]) << n[0];
}

}  // namespace
