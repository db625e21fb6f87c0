// Song sources at and past the limits of the format, of the player's 32-bit time
// and tempo arithmetic and of the reader's work: each is refused with a message
// that names the limit and the place, or builds to the song it describes. The
// large inputs are made here from small generators.
#include <gtest/gtest.h>

#include <functional>

#include "authoring/image_codec.h"
#include "authoring/song_limits.h"
#include "authoring/song_source.h"
#include "player/player_harness.h"
#include "player/song_player.h"

namespace {

const std::string patch = "[[patch]]\nname = \"p\"\n\n";

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A pattern `a` with the lane `notes`, placed once on channel 1.
std::string lane_song(const std::string& notes) {
    return patch + "[pattern.a]\nnotes = \"" + notes + "\"\n\n[channel.1]\nprogram = \"p\"\nplay = [{ at = 0, seq = \"a\" }]\n";
}

struct Read {
    bool ok;
    SongModel song;
    Diagnostics diag;
};

Read read(const std::string& text) {
    Read r;
    r.ok = source_read(text, "t.toml", r.song, r.diag);
    return r;
}

TEST(SourceLimits, RefusedWithTheLimitAndThePlace) {
    const struct {
        const char* name;
        std::function<std::string()> source;
        std::string error;  // the first error, from its start
        size_t errors;      // errors found in all: no follow-on errors
    } cases[] = {
        {"50000 nested groups",
         [] { return lane_song(repeat("(", 50000) + "C4" + repeat(")*1", 50000)); },
         "t.toml:5:74: error: groups nest more than 64 deep", 1},
        {"empty groups repeated",
         [] { return lane_song("C4 ((()*99999)*99999)*99999"); },
         "t.toml:5:16: error: with the lane notes the patterns unroll to more than 4194304 steps, bar lines and group repeats", 1},
        {"bar lines repeated",
         [] { return lane_song("C4 (((|)*99999)*99999)*99999"); },
         "t.toml:5:16: error: with the lane notes the patterns unroll to more than 4194304 steps, bar lines and group repeats", 1},
        {"a lane of more steps than a lane holds",
         [] { return lane_song(repeat("C4 ", 1048577)); },
         "t.toml:5:3145738: error: the lane notes unrolls to more than 1048576 steps", 1},
        {"a placement repeated past the song's events",
         [] {
             return patch + "[pattern.a]\nstep = 1\nnotes = \"(C4)*99999\"\n\n[channel.1]\nprogram = \"p\"\n"
                            "play = [{ at = 0, seq = \"a*1000\" }]\n";
         },
         "t.toml:10:26: error: placing 'a' 1000 times (199998 events each) makes more than 2097152 events in the song, "
         "the most a song holds",
         1},
        {"a speech text of 1 MB",
         [] { return patch + "[channel.1]\nnotes = [[0, \"C4\", 100, 64]]\n[speech]\ntexts = [\"" + repeat("x", 1000000) + "\"]\n"; },
         "t.toml:7:10: error: with this text of 1000000 bytes the texts take 1000009 bytes; the speech block holds at most 8191", 1},
        {"an event at tick 2^32 - 1",
         [] { return patch + "[channel.1]\nnotes = [[4294967295, \"C4\", 100]]\n"; },
         "t.toml:5:11: error: this time is tick 4294967295, past tick 4294967294, the last the player reaches", 1},
        {"a release past the last tick",
         [] { return patch + "[channel.1]\nnotes = [[4294967290, \"C4\", 100, 10]]\n"; },
         "t.toml:5:34: error: the note's release falls on tick 4294967300, past tick 4294967294", 1},
        {"a placed note past the last tick",
         [] {
             return patch + "[pattern.a]\nstep = 1000\nnotes = \"C4 C4\"\n[channel.1]\nplay = [{ at = 4294966500, seq = \"a\" }]\n";
         },
         "t.toml:6:10: error: placed at 8:35, this note ends on tick 4294967500, past tick 4294967294", 1},
        {"a step of 2^62 ticks",
         [] { return patch + "[pattern.a]\nstep = 4611686018427387904\nnotes = \"C4~ . . .\"\n[channel.1]\nplay = [{ at = 0, seq = \"a*3\" }]\n"; },
         "t.toml:5:8: error: a step of 4611686018427387904 ticks is longer than the 4294967294 ticks the player reaches", 1},
        {"a bar time past 64 bits",
         [] {
             return "[song]\ndivision = 4294967295\n[[tempo]]\nat = 0\nbpm = 120\nmetre = \"255/1\"\n" + patch +
                    "[channel.1]\nnotes = [[\"10000000:1:0\", \"C4\", 100], [\"10000000:1:1\", \"C4\", 0]]\n";
         },
         "t.toml:2:12: error: division is 4294967295, out of range 1 to 429496: the player divides by division × 10000 in 32 bits", 3},
        {"6 quarter notes a minute",
         [] { return "[[tempo]]\nat = 0\nbpm = 6\n" + patch; },
         "t.toml:3:7: error: bpm must be at least 6.1607: the player's 32-bit tick arithmetic cannot time slower tempos", 1},
        {"a tempo one microsecond too slow",
         [] { return "[[tempo]]\nat = 0\nusec = 9739155\n" + patch; },
         "t.toml:3:8: error: usec is 9739155, out of range 0 to 9739154: the player's 32-bit tick arithmetic", 1},
        {"tempo records too far apart",
         [] { return "[[tempo]]\nat = 0\nbpm = 120\n[[tempo]]\nat = 16777216\nbpm = 120\n" + patch; },
         "t.toml:5:6: error: this tempo record lies 16777216 ticks after the one before it; the format allows at most 16777215", 1},
        {"27 hours between two events",
         [] { return "[song]\ndivision = 1\n" + patch + "[channel.1]\nnotes = [[0, \"C4\", 100], [16777215, \"C4\", 0]]\n"; },
         "t.toml:6:10: error: channel 1: the event time 16777215 comes 369937590750 frames (2330:10:07) after the one "
         "before it at tick 0; the player counts at most 4294967294 frames",
         1},
        {"[channel.1], then [channel.01]",
         [] { return patch + "[channel.1]\nnotes = [[0, \"C4\", 100, 64]]\n[channel.01]\nnotes = [[100, \"E4\", 100, 64]]\n"; },
         "t.toml:6:10: error: [channel.01] is channel 1 again, given first as [channel.1] at 4:10", 1},
        {"[channel.01], then [channel.1]",
         [] { return patch + "[channel.01]\nnotes = [[0, \"C4\", 100, 64]]\n[channel.1]\nnotes = [[100, \"E4\", 100, 64]]\n"; },
         "t.toml:6:10: error: [channel.1] is channel 1 again, given first as [channel.01] at 4:10", 1},
        {"one bad note of a channel's only notes",
         [] { return patch + "[channel.2]\ncc7 = [[0, 100]]\nnotes = [[0, \"H4\", 100]]\n"; },
         "t.toml:6:14: error: 'H4' is not a note", 1},
        {"a bank too big",
         [] { return repeat("[[patch]]\n", 11156); },
         "t.toml:11156:1: error: with this patch the patch bank takes 1048664 bytes; it holds at most 1048576", 1},
        {"a raw bank the player refuses",
         [] { return std::string("[bank]\nraw = \"01000000\"\n"); },
         "t.toml:2:7: error: the player would refuse this bank: patch bank: program 0 is selected but the bank holds 0 patches", 1},
        {"no patch",
         [] { return std::string("[song]\ndivision = 96\n"); },
         "t.toml:1:1: error: the song has no [[patch]]", 1},
    };
    for (const auto& c : cases) {
        const Read r = read(c.source());
        EXPECT_FALSE(r.ok) << c.name;
        ASSERT_FALSE(r.diag.errors.empty()) << c.name;
        EXPECT_EQ(r.diag.errors[0].substr(0, c.error.size()), c.error) << c.name;
        EXPECT_EQ(r.diag.errors_found, c.errors) << c.name << ": " << r.diag.errors.back();
    }
}

// Past 50 errors or warnings only their number is given, and no close matches are
// looked for: 2000 misspelt program names among 1000 patches take no longer
// than 50 would.
TEST(SourceLimits, MessagesPastTheCapAreCounted) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "[[patch]]\nname = \"patch_number_" + std::to_string(i) + "\"\n";
    text += "[channel.1]\nnotes = [[0, \"C4\", 100, 64]]\nprograms = [";
    for (int i = 0; i < 2000; ++i) text += "[0, \"patch_nmber_" + std::to_string(i % 900) + "\"], ";
    text += "]\n[speech]\ntexts = [\"" + repeat("x", 120) + "\"]\n";
    const Read r = read(text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.diag.errors_found, 2000u);
    ASSERT_EQ(r.diag.errors.size(), 51u);
    EXPECT_NE(r.diag.errors[0].find("no patch is named 'patch_nmber_0'; did you mean 'patch_number_0'"), std::string::npos)
        << r.diag.errors[0];
    EXPECT_EQ(r.diag.errors[50], "t.toml: error: and 1950 more errors");
    EXPECT_EQ(r.diag.warnings_found, 120u);
    ASSERT_EQ(r.diag.warnings.size(), 51u);
    EXPECT_EQ(r.diag.warnings[50], "t.toml: warning: and 70 more warnings");
}

// A pattern error points at its place in the file whatever the string's form:
// line ends of a CRLF file, escapes that stand for one or more bytes, a
// backslash that ends a line, characters of several bytes.
TEST(SourceLimits, PatternErrorsPointIntoTheFileText) {
    const struct {
        std::string lane;  // the value of notes = ..., as written in the file
        std::string place;
    } cases[] = {
        {"\"\"\"\r\nC4 C4\r\nX9 C4\r\n\"\"\"", "t.toml:7:1:"},
        {"'''\r\nC4\r\n  X9'''", "t.toml:7:3:"},
        {"\"C4\\t\\tX9\"", "t.toml:5:16:"},
        {"\"C4 # \\u00e9\\nX9\"", "t.toml:5:23:"},
        {"\"C4 #\xC3\xA9\\nX9\"", "t.toml:5:17:"},
        {"\"\"\"C4 \\\r\n     X9\"\"\"", "t.toml:6:6:"},
        {"\"C4 # \\U0001F600\\nX9\"", "t.toml:5:27:"},
        {"\"\"\"\nC4 \\\n  \\\n  X9\"\"\"", "t.toml:8:3:"},
    };
    for (const auto& c : cases) {
        const Read r = read(patch + "[pattern.a]\nnotes = " + c.lane + "\n");
        ASSERT_FALSE(r.diag.errors.empty()) << c.lane;
        const std::string want = c.place + " error: '";
        EXPECT_EQ(r.diag.errors[0].substr(0, want.size()), want) << c.lane << ": " << r.diag.errors[0];
        EXPECT_NE(r.diag.errors[0].find("X9"), std::string::npos) << r.diag.errors[0];
    }
}

// Inputs that took time growing with the square of their size, or lengths and
// tempos at the limits: they build, as written.
TEST(SourceLimits, LargeAndLimitSongsBuildAsWritten) {
    // A chord of 200000 notes held by a million '-' steps.
    {
        const Read r = read(patch + "[pattern.a]\nstep = 1\nnotes = \"" + repeat("C4+", 199999) + "C4 ((-)*1000)*1000\"\n\n"
                            "[channel.1]\nprogram = \"p\"\nplay = [{ at = 0, seq = \"a\" }]\n");
        ASSERT_TRUE(r.ok) << (r.diag.errors.empty() ? "" : r.diag.errors[0]);
        const std::vector<SongNote>& notes = r.song.channels[0].notes;
        ASSERT_EQ(notes.size(), 400000u);
        EXPECT_EQ(notes[199999].time, 0u);
        EXPECT_EQ(notes[199999].velocity, 100);
        EXPECT_EQ(notes[200000].time, 1000001u);
        EXPECT_EQ(notes[200000].velocity, 0);
        EXPECT_EQ(notes.back().time, 1000001u);
    }
    // 20000 metre changes, each a bar, and 20000 notes at "20000:1:0".
    {
        std::string text = patch;
        uint64_t t = 0;
        for (int i = 0; i < 20000; ++i) {
            text += "[[tempo]]\nat = " + std::to_string(t) + "\nusec = 500000\nmetre = \"" + (i % 2 ? "3/4" : "4/4") + "\"\n";
            t += i % 2 ? 384 : 512;
        }
        text += "[channel.1]\nprogram = \"p\"\nnotes = [" + repeat("[\"20000:1:0\", \"C4\", 100], ", 20000) + "]\n";
        const Read r = read(text);
        ASSERT_TRUE(r.ok) << (r.diag.errors.empty() ? "" : r.diag.errors[0]);
        EXPECT_EQ(r.song.tempos.size(), 20000u);
        ASSERT_EQ(r.song.channels[0].notes.size(), 20000u);
        // Bars 1 to 19999: 10000 of 4/4 (512 ticks) and 9999 of 3/4 (384).
        EXPECT_EQ(r.song.channels[0].notes.front().time, 8959616u);
        EXPECT_EQ(r.song.channels[0].notes.back().time, 8959616u);
    }
    // The slowest tempos and the largest division the player times.
    {
        const Read r = read("[song]\ndivision = 429496\n[[tempo]]\nat = 0\nbpm = 6.1607\n[[tempo]]\nat = 1\nusec = 9739154\n" + patch);
        ASSERT_TRUE(r.ok) << (r.diag.errors.empty() ? "" : r.diag.errors[0]);
        EXPECT_EQ(r.song.division, 429496u);
        EXPECT_EQ(r.song.tempos[0].usec, 9739153u);
        EXPECT_EQ(r.song.tempos[1].usec, 9739154u);
    }
}

// A song whose last event lies at tick 4294967294, the last the player reaches,
// plays that event (at 1 us a quarter note the ticks go by in a fast-forward).
TEST(SourceLimits, TheLastTickPlays) {
    // Appends, not a literal + string: GCC 12 warns falsely (-Wrestrict) on those in 32-bit builds.
    std::string notes;
    for (uint64_t t = 0; t < max_event_time; t += max_time_delta) notes.append("[").append(std::to_string(t)).append(", 60, 100], ");
    notes.append("[").append(std::to_string(max_event_time)).append(", 62, 100]");
    const Read r = read("[song]\nlength = 4294967295\n[[tempo]]\nat = 0\nusec = 1\n" + patch + "[channel.1]\nnotes = [" + notes + "]\n");
    ASSERT_TRUE(r.ok) << (r.diag.errors.empty() ? "" : r.diag.errors[0]);
    EXPECT_EQ(r.song.length, 0xFFFFFFFFu);
    std::vector<uint8_t> image;
    std::string why;
    ASSERT_TRUE(image_encode(r.song, image, why)) << why;
    PlayerHarness h(image);
    ASSERT_EQ(h.open_result, 1);
    player_play(h.p(), 48000000);  // past the end: every tick runs, nothing renders
    ASSERT_FALSE(h.ticks.empty());
    EXPECT_EQ(h.ticks.size(), 258u);  // one for the tempo and the first note, one for each later note
    EXPECT_EQ(h.ticks.back().song_time, 4294967294u);
    EXPECT_EQ(hex(h.ticks.back().stream), "90 3E 64 FD");
    EXPECT_EQ(player_is_playing(h.p()), 0);
}

}  // namespace
