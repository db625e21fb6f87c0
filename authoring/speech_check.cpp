// Channel 16's notes against the speech sequencer, without rendering: the player
// runs the song's ticks in a fast-forward, and between two ticks the sequencer takes
// the steps of the engine frames that start there (its own step, without the sound
// it computes for them). In a render, the events of a tick at sample position T
// reach the engine before the frame that starts at T and after every frame that
// starts earlier; frames start at multiples of the frame size.
#include "authoring/speech_check.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "authoring/engine_globals.h"
#include "player/song_player.h"
#include "speech/speech.h"

namespace {

constexpr int32_t check_rate = 44100;
constexpr int32_t longest_ms = 48695774;  // the player's positions are signed 32-bit frame counts
constexpr uint64_t after_last_tick = 60ull * check_rate;  // frames stepped after the last tick

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The "!" waits of a text; a "!" right after a digit is a pause instead.
int text_waits(const char* t) {
    int waits = 0;
    for (size_t i = 0; t && t[i]; ++i)
        if (t[i] == '!' && (i == 0 || !is_digit(t[i - 1]))) ++waits;
    return waits;
}

// Whether the text from `at` comes to a "_" before its next "!" or its end.
bool release_ahead(const char* at) {
    for (char prev = 0; at && *at && *at != '!'; prev = *at++)
        if (*at == '_' && !is_digit(prev)) return true;
    return false;
}

struct Run {
    std::unique_ptr<SongPlayer> player = std::make_unique<SongPlayer>();
    uint64_t next_frame = 0;  // sample position of the next frame start not stepped yet
    int waits[speech_text_count] = {};  // "!" of each text
    int selected = 0;
    bool lost_release = false;  // a release came before the speech reached the "_" it was meant for
    int notes_here = 0, sung_here = 0;  // of the text selected now
    size_t note_index = 0;
    struct Pending {
        size_t skip;
        uint64_t at;
    };
    std::vector<Pending> pending;  // skipped notes waiting to learn when the next "!" comes
    SpeechCheck result;

    SpeechSynth& speech() { return speech_state_of(player->synth); }

    void step_until(uint64_t pos) {
        SpeechSynth& sp = speech();
        const uint64_t frame = uint64_t(g_rate.frame_size);
        for (; next_frame < pos; next_frame += frame) {
            // A waiting sequencer takes no step until an event ends the wait.
            if (sp.wait_note_on || sp.wait_note_off || !sp.text_pos) {
                next_frame += (pos - next_frame - 1) / frame * frame;
                continue;
            }
            speech_step(sp);
            if (sp.wait_note_on == 0) continue;
            lost_release = false;
            for (const Pending& p : pending)
                result.skipped[p.skip].next_wait_ms = double(next_frame - p.at) * 1000.0 / check_rate;
            pending.clear();
        }
    }

    void close_selection() {
        const int w = waits[selected];
        if (notes_here > 0 && w > 0 && sung_here < w) {
            for (SpeechShortText& s : result.short_texts)
                if (s.text == selected) {
                    s.sung = std::min(s.sung, sung_here);
                    notes_here = sung_here = 0;
                    return;
                }
            result.short_texts.push_back({selected, w, sung_here});
        }
        notes_here = sung_here = 0;
    }

    // The channel-16 messages of one tick's stream, in the engine's order.
    void tick(const uint8_t* stream, uint32_t length, uint64_t at) {
        step_until(at);
        const SpeechSynth& sp = speech();
        bool wait_on = sp.wait_note_on != 0, wait_off = sp.wait_note_off != 0;
        uint8_t status = 0;
        for (uint32_t i = 0; i < length && stream[i] != 0xFD;) {
            if (stream[i] & 0x80) status = stream[i++];
            const int type = status & 0xF0;
            const int data = type == 0xC0 ? 1 : 2;
            if (i + uint32_t(data) > length) break;
            const uint8_t d0 = stream[i], d1 = data == 2 ? stream[i + 1] : 0;
            i += uint32_t(data);
            if ((status & 15) != speech_channel) continue;
            if (type == 0xB0 && d0 == 4 && d1 < 63) {
                close_selection();
                selected = d1;
            } else if (type == 0x90 && d1 == 0) {
                // The engine clears the wait for a release at once; one that comes
                // while a "_" still lies ahead is lost to it.
                lost_release = !wait_on && !wait_off && release_ahead(sp.text_pos);
                wait_off = false;
            } else if (type == 0x90) {
                ++notes_here;
                if (waits[selected] > 0) {
                    if (wait_on) {
                        ++sung_here;
                        wait_on = false;
                        lost_release = false;
                    } else {
                        const bool early = wait_off || lost_release;
                        if (!early) pending.push_back({result.skipped.size(), at});
                        result.skipped.push_back({note_index, early, -1});
                    }
                }
                ++note_index;
            }
        }
    }

    static void observe(void* context, const SongPlayer& p, const uint8_t* stream, uint32_t length) {
        static_cast<Run*>(context)->tick(stream, length, p.tick_frame);
    }
};

}  // namespace

SpeechCheck speech_check(const SongModel& song, const std::vector<uint8_t>& image) {
    bool sings = false;
    for (const SongNote& n : song.channels[model_speech_channel].notes) sings = sings || n.velocity > 0;
    if (!sings || !song.has_speech_block) return {};

    EngineGlobalsKeeper keeper;
    Run r;
    SongPlayer& p = *r.player;
    player_init(p, 1000);
    if (!player_open(p, image.data(), check_rate)) return {};
    p.tick_observer = &Run::observe;
    p.observer_context = &r;
    // The engine's own copies of the texts, as the speech will read them.
    const SpeechSynth& sp = r.speech();
    for (int t = 0; t < speech_text_count; ++t) r.waits[t] = text_waits(sp.texts[t]);
    player_play(p, longest_ms);  // every tick, no audio
    r.step_until(r.next_frame + after_last_tick);
    r.close_selection();
    player_close(p);
    return r.result;
}
