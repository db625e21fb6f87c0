#include "speech/phonemes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/speech.h"
#include "synth/engine/synth.h"
#include "synth/units/fp_env.h"
#include "synth/units/math_primitives.h"
#include "synth/units/rate_constants.h"

namespace {

// One phoneme frame as the sequencer played it: its frame-table row and how many
// engine frames it lasted.
struct FrameRun {
    int frame;
    int engine_frames;
    bool operator==(const FrameRun& o) const { return frame == o.frame && engine_frames == o.engine_frames; }
};

std::ostream& operator<<(std::ostream& os, const FrameRun& r) {
    return os << "{" << r.frame << ", " << r.engine_frames << "}";
}

class SpeechSequencer : public ::testing::Test {
protected:
    // The engine resets the speech synthesizer from its initialisation, in its
    // caller's floating-point environment; ticks and renders run in the engine's.
    void SetUp() override {
        env.reset();
        rate_constants_init(44100);
        speech_init(*sp, 44100);
        speech_reset(*sp);
        env.emplace();
    }

    // Hands the sequencer a text the way the player does after a reset.
    void use_text(const char* text) {
        sp->texts[0] = text;
        sp->text_start = sp->text_pos = text;
    }

    // A tick starts a new phoneme frame exactly when it finds both the step and the
    // frame used up and does not stop at a wait mark.
    bool tick_starts_frame() {
        const bool waiting = sp->wait_note_on || sp->wait_note_off || !sp->text_pos;
        const bool due = sp->step_counter <= 0 && sp->steps_left <= 0;
        speech_tick(*sp);
        return !waiting && due && !sp->wait_note_on && !sp->wait_note_off;
    }

    // Ticks `ticks` engine frames and returns the phoneme frames started, with their
    // lengths; the last run may be cut short.
    std::vector<FrameRun> play(int ticks) {
        std::vector<FrameRun> runs;
        for (int i = 0; i < ticks; ++i) {
            if (tick_starts_frame()) runs.push_back({sp->cur_frame, 0});
            if (!runs.empty() && !sp->wait_note_on && !sp->wait_note_off) ++runs.back().engine_frames;
        }
        return runs;
    }

    std::optional<FpEnvGuard> env;
    std::unique_ptr<SpeechSynth> sp = std::make_unique<SpeechSynth>();
};

std::vector<uint8_t> bytes_of(const SpeechSynth& s) {
    std::vector<uint8_t> b(sizeof s);
    std::memcpy(b.data(), &s, sizeof s);
    return b;
}

std::vector<FrameRun> steps_at_speed3(std::vector<FrameRun> runs_in_steps) {
    for (FrameRun& r : runs_in_steps) r.engine_frames *= 3;
    return runs_in_steps;
}

TEST_F(SpeechSequencer, ReadsPhonemesInTableOrderWithMultipliersAndPauses) {
    // Frame lists with their step counts (speed 3: every step is 3 engine frames).
    struct Case {
        const char* text;
        int phoneme;
        std::vector<FrameRun> steps;
    } cases[] = {
        {"sh", 3, {{55, 12}}},
        {"s", 42, {{54, 12}}},
        {"dh", 4, {{12, 4}, {51, 1}, {13, 4}}},
        {"d", 37, {{11, 8}, {14, 1}, {15, 1}}},
        {"ll", 27, {{35, 8}}},
        {"l", 45, {{34, 8}}},
        {"ng", 1, {{38, 8}}},
        {"n", 40, {{37, 8}}},
        {"x", pause_phoneme, {{18, 5}}},
        {"AA", 16, {{4, 15}}},
        {"aa", 16, {{4, 15}}},
        {"aA", 16, {{4, 15}}},
        {"12ah", 10, {{60, 72}}},
        {"0ah", 10, {{60, 6}}},
        {"4AH", 10, {{60, 24}}},
        {"3!", pause_phoneme, {{18, 15}}},  // digits before a mark: a pause, not a wait
        {"ey", 19, {{2, 6}, {25, 6}}},
        {"p", 33, {{47, 8}, {48, 1}, {49, 2}}},
        {"j", 50, {{29, 4}, {30, 3}, {51, 1}, {30, 3}}},
        {"sil", 0, {{50, 6}}},
        {"Sil", 0, {{50, 6}}},
    };
    for (const Case& c : cases) {
        SetUp();
        use_text(c.text);
        int total = 0;
        for (const FrameRun& r : c.steps) total += r.engine_frames * 3;
        const std::vector<FrameRun> runs = play(total);
        EXPECT_EQ(sp->phoneme, c.phoneme) << c.text;
        EXPECT_EQ(runs, steps_at_speed3(c.steps)) << c.text;
        EXPECT_FALSE(sp->wait_note_on) << c.text;
    }
}

TEST_F(SpeechSequencer, LoopingTextRepeatsWithAOneEngineFrameFirstStep) {
    use_text("ah");
    // 6 steps of 3 engine frames; each repeat loses 2 engine frames to its short first step.
    EXPECT_EQ(play(18 + 16 * 3), (std::vector<FrameRun>{{60, 18}, {60, 16}, {60, 16}, {60, 16}}));
    EXPECT_EQ(sp->text_pos, sp->text_start + 2);
}

TEST_F(SpeechSequencer, EmptyTextPlaysThePauseOverAndOver) {
    static const char* const texts[] = {"ah", "iy", "uw", "oh", "eh"};  // slot 5 stays null
    for (int i = 0; i < 5; ++i) sp->texts[i] = texts[i];
    use_text(texts[0]);
    speech_set_controller(*sp, 4, 5);
    EXPECT_EQ(std::strlen(sp->text_start), 0u);
    // The pause frame, 5 steps, the first of each one engine frame long.
    EXPECT_EQ(play(13 * 4), (std::vector<FrameRun>{{18, 13}, {18, 13}, {18, 13}, {18, 13}}));
}

TEST_F(SpeechSequencer, TextEndingInDigitsPausesAndStaysInsideTheText) {
    const char text[] = "ah3";
    use_text(text);
    std::vector<FrameRun> runs;
    for (int i = 0; i < 200; ++i) {
        if (tick_starts_frame()) runs.push_back({sp->cur_frame, 0});
        ++runs.back().engine_frames;
        ASSERT_GE(sp->text_pos, text);
        ASSERT_LE(sp->text_pos, text + 3);
    }
    // ah, a pause of 3 x 5 steps on the terminator, then the text again.
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0], (FrameRun{60, 18}));
    EXPECT_EQ(runs[1], (FrameRun{18, 45}));
    EXPECT_EQ(runs[2], (FrameRun{60, 16}));
}

TEST_F(SpeechSequencer, WaitsForNoteStartAndReleaseMarks) {
    const char text[] = "!DHAX_ !kwIH_k";
    use_text(text);
    const CoefSet rest = sp->target;

    // Waits at the first "!" and takes no step until a note starts.
    EXPECT_TRUE(play(50).empty());
    EXPECT_EQ(sp->wait_note_on, 1);
    EXPECT_EQ(std::memcmp(&sp->target, &rest, sizeof rest), 0);

    speech_note_on(*sp);
    // DH: frames 12, 51, 13 for 4, 1, 4 steps; AX: frame 0 for 4 steps; then "_".
    EXPECT_EQ(play(100), steps_at_speed3({{12, 4}, {51, 1}, {13, 4}, {0, 4}}));
    EXPECT_EQ(sp->wait_note_off, 1);
    const CoefSet held = sp->target;
    EXPECT_EQ(sp->cur_frame, 0);

    // A note start does not end a wait for a release; the vowel is held meanwhile.
    speech_note_on(*sp);
    EXPECT_TRUE(play(20).empty());
    EXPECT_EQ(sp->wait_note_off, 1);
    EXPECT_EQ(std::memcmp(&sp->target, &held, sizeof held), 0);

    // The release: the blank is a pause of 5 steps, then the next "!" waits.
    speech_note_off(*sp);
    EXPECT_EQ(play(40), steps_at_speed3({{18, 5}}));
    EXPECT_EQ(sp->wait_note_on, 1);
    EXPECT_EQ(sp->text_pos, text + 8);

    speech_note_on(*sp);
    // k: 31, 32, 33 (8, 1, 4 steps); w: 63 (8); IH: 25 (6); then "_".
    EXPECT_EQ(play(200), steps_at_speed3({{31, 8}, {32, 1}, {33, 4}, {63, 8}, {25, 6}}));
    EXPECT_EQ(sp->wait_note_off, 1);
}

TEST_F(SpeechSequencer, ReleaseDoesNotEndAWaitForANoteStart) {
    use_text("!ah");
    speech_tick(*sp);
    ASSERT_EQ(sp->wait_note_on, 1);
    speech_note_off(*sp);
    EXPECT_TRUE(play(10).empty());
    speech_note_on(*sp);
    EXPECT_EQ(play(18), steps_at_speed3({{60, 6}}));
}

TEST_F(SpeechSequencer, TextStartingWithAMarkPausesBeforeWaitingAgain) {
    use_text("!ah");
    speech_tick(*sp);
    speech_note_on(*sp);
    // ah, then back at the start: the pause (its first step short), then the wait.
    EXPECT_EQ(play(18 + 13 + 10), (std::vector<FrameRun>{{60, 18}, {18, 13}}));
    EXPECT_EQ(sp->wait_note_on, 1);
    EXPECT_EQ(sp->text_pos, sp->text_start + 1);
}

TEST_F(SpeechSequencer, TargetGlidesFromThePreviousFrameAlongThePosition) {
    use_text("ey ");
    const PhonemeFrame* fr = g_speech.frames;
    CoefSet expected;
    play(18);  // frame 2 for 6 steps
    // First engine frame of frame 25 (6 steps, 18 engine frames): 17/18 of it to come;
    // equal dominances make the glide linear.
    speech_tick(*sp);
    ASSERT_EQ(sp->cur_frame, 25);
    speech_coefficients(*sp, fr[25], fr[2], 17.0f * (1.0f / 18.0f), expected);
    EXPECT_EQ(std::memcmp(&sp->target, &expected, sizeof expected), 0);
    // Its last engine frame has reached frame 25 itself.
    play(17);
    speech_coefficients(*sp, fr[25], fr[25], 0.0f, expected);
    EXPECT_EQ(std::memcmp(&sp->target, &expected, sizeof expected), 0);
    // The blank's pause frame differs in dominance by more than 8 (31 against 2): a jump.
    speech_tick(*sp);
    ASSERT_EQ(sp->cur_frame, 18);
    speech_coefficients(*sp, fr[18], fr[18], 0.0f, expected);
    EXPECT_EQ(std::memcmp(&sp->target, &expected, sizeof expected), 0);
}

TEST_F(SpeechSequencer, GlideFollowsTheDominanceRatio) {
    // "j": frame 30 (dominance 20) follows frame 29 (26): a glide along x^1.3.
    use_text("j");
    play(12);
    speech_tick(*sp);
    ASSERT_EQ(sp->cur_frame, 30);
    // 3 steps: 8 of the 9 engine frames still to come, as count times progress step.
    const float x = 8.0f * (1.0f / 9.0f);
    const float t = pow_xy(x, 26.0f / 20.0f);
    EXPECT_NEAR(t, std::pow(8.0 / 9.0, 1.3), 1e-6);
    CoefSet expected;
    speech_coefficients(*sp, g_speech.frames[30], g_speech.frames[29], t, expected);
    EXPECT_EQ(std::memcmp(&sp->target, &expected, sizeof expected), 0);
}

TEST_F(SpeechSequencer, Controllers) {
    speech_set_controller(*sp, 4, 70);
    EXPECT_EQ(sp->speed, 7);
    speech_set_controller(*sp, 5, 64);
    EXPECT_EQ(sp->formant_scale, 1.0f);
    speech_set_controller(*sp, 5, 0);
    EXPECT_NEAR(sp->formant_scale, 0.70710678f, 1e-7f);
    speech_set_controller(*sp, 5, 127);
    EXPECT_NEAR(sp->formant_scale, 1.4066f, 1e-4f);
    // Other controller numbers do nothing.
    const std::vector<uint8_t> before = bytes_of(*sp);
    for (int number : {0, 1, 2, 3, 6, 7, 8}) speech_set_controller(*sp, number, 10);
    EXPECT_EQ(bytes_of(*sp), before);

    // Selecting a text puts the voice at rest but keeps the waits and step counts.
    static const char* const texts[] = {"ah", "iy", "uw", "oh", "eh", "sh"};
    for (int i = 0; i < 6; ++i) sp->texts[i] = texts[i];
    use_text(texts[0]);
    speech_set_controller(*sp, 4, 66);  // speed 3 again
    play(7);
    sp->wait_note_off = 1;
    const int steps_left = sp->steps_left, step_counter = sp->step_counter;
    speech_set_controller(*sp, 4, 5);
    EXPECT_EQ(sp->text_start, texts[5]);
    EXPECT_EQ(sp->text_pos, texts[5]);
    EXPECT_EQ(sp->cur_frame, 18);
    EXPECT_EQ(sp->prev_frame, 18);
    EXPECT_EQ(sp->frame_slot, 4);
    EXPECT_EQ(sp->wait_note_off, 1);
    EXPECT_EQ(sp->steps_left, steps_left);
    EXPECT_EQ(sp->step_counter, step_counter);
    // The frame in progress runs out, then "sh" starts.
    sp->wait_note_off = 0;
    const std::vector<FrameRun> runs = play(step_counter + 3 * steps_left + 1);
    EXPECT_EQ(runs, (std::vector<FrameRun>{{55, 1}}));
}

TEST_F(SpeechSequencer, SpeedSetsEngineFramesPerStepAndZeroStepsEveryFrame) {
    use_text("ah");
    speech_set_controller(*sp, 4, 70);  // 7 engine frames per step
    EXPECT_EQ(play(42 + 36), (std::vector<FrameRun>{{60, 42}, {60, 36}}));

    // Speed 0 steps once per engine frame, like speed 1, and keeps every value finite.
    SetUp();
    use_text("ah");
    speech_set_controller(*sp, 4, 63);
    ASSERT_EQ(sp->speed, 0);
    std::vector<FrameRun> runs;
    for (int i = 0; i < 18; ++i) {
        if (tick_starts_frame()) runs.push_back({sp->cur_frame, 0});
        ++runs.back().engine_frames;
        float v[coef_set_size];
        std::memcpy(v, &sp->target, sizeof v);
        for (int k = 0; k < coef_set_size; ++k) ASSERT_TRUE(std::isfinite(v[k])) << i << " " << k;
    }
    EXPECT_EQ(runs, (std::vector<FrameRun>{{60, 6}, {60, 6}, {60, 6}}));
}

TEST_F(SpeechSequencer, TextsFromTheTableAndIdleWithoutAText) {
    auto state = std::make_unique<SynthState>();
    SpeechSynth& s = speech_state_of(*state);
    speech_init(s, 44100);
    speech_reset(s);
    std::vector<const char*> table(256, nullptr);
    table[0] = "ah";
    table[63] = "iy";
    table[64] = "uw";  // beyond the 64 the speech synthesizer keeps
    speech_set_texts(*state, table.data());
    EXPECT_EQ(s.texts[0], table[0]);
    EXPECT_EQ(s.texts[63], table[63]);
    EXPECT_EQ(s.text_start, table[0]);
    EXPECT_EQ(s.text_pos, table[0]);

    // A null entry 0 leaves the sequencer idle until controller 4 selects a text.
    table[0] = nullptr;
    speech_set_texts(*state, table.data());
    EXPECT_EQ(s.text_pos, nullptr);
    const std::vector<uint8_t> before = bytes_of(s);
    for (int i = 0; i < 10; ++i) speech_tick(s);
    EXPECT_EQ(bytes_of(s), before);
    speech_set_controller(s, 4, 63 + 3);
    speech_set_controller(s, 4, 0);  // still null: the empty text
    speech_tick(s);
    EXPECT_EQ(s.cur_frame, 18);
    EXPECT_EQ(s.steps_left, 4);
}

}  // namespace
