/*
 * Sorts one channel's events into a MidiPart in a single pass. Per-key counts of held and
 * pedal-sustained notes let a release under the sustain pedal wait until the pedal lifts, the key
 * strikes again, or end_tick. The pass also tracks which RPN or NRPN is selected, so data entry on
 * RPN 0/0 sets the bend range stored beside every later pitch bend, while other data entry and
 * unkept controllers are only counted for the report.
 */
#include "authoring/midi_part.h"

namespace {

// MIDI controller numbers the reader gives a meaning.
constexpr int cc_data_entry = 6, cc_volume = 7, cc_pan = 10, cc_expression = 11, cc_data_entry_fine = 38,
              cc_sustain = 64, cc_nrpn_fine = 98, cc_nrpn = 99, cc_rpn_fine = 100, cc_rpn = 101;
constexpr int no_parameter = 127;  // RPN 127/127 deselects

// Counts rather than flags, because a key can be struck again before it is released; each
// sustained count later yields one release.
struct NoteState {
    int held = 0;       // note-ons not yet released
    int sustained = 0;  // released while the pedal was down, still sounding
};

}  // namespace

void part_read(const std::vector<TimedEvent>& events, uint64_t end_tick, MidiPart& part) {
    std::array<NoteState, 128> keys{};
    bool pedal = false;
    // The parameter data entry writes to: an RPN (msb, lsb) or an NRPN.
    int rpn_msb = no_parameter, rpn_lsb = no_parameter;
    bool nrpn = false;
    int bend_cents = default_bend_cents;

    // A release is stored as status 0x90 with velocity 0, whatever the incoming status; the
    // channel bits are not kept.
    auto release = [&](uint64_t tick, size_t order, int key) {
        part.notes.push_back({tick, order, 0x90, uint8_t(key), 0});
    };
    // Emits one release per sustained count at the given tick and order, leaving the count at
    // zero.
    auto release_sustained = [&](uint64_t tick, size_t order, int key) {
        for (; keys[key].sustained > 0; --keys[key].sustained) release(tick, order, key);
    };

    for (const TimedEvent& e : events) {
        switch (e.status & 0xF0) {
        case 0x80:
        case 0x90: {
            const int key = e.d0;
            // A note-on with velocity 0 falls through to the release branches, like a note-off.
            if ((e.status & 0xF0) == 0x90 && e.d1 > 0) {
                release_sustained(e.tick, e.order, key);  // a key struck again ends its pedalled note
                ++keys[key].held;
                part.notes.push_back({e.tick, e.order, 0x90, e.d0, e.d1});
            } else if (pedal && keys[key].held > 0) {
                --keys[key].held;
                ++keys[key].sustained;
                ++part.pedalled_notes;
            } else {
                // The guard keeps held from going below zero on a note-off that has no matching
                // note-on.
                if (keys[key].held > 0) --keys[key].held;
                release(e.tick, e.order, key);
            }
            break;
        }
        case 0xB0: {
            const int number = e.d0;
            // Once an RPN byte or an NRPN is chosen, controller 6 is data entry rather than
            // controller 6. RPN 127/127 without NRPN clears this again.
            const bool selected = nrpn || rpn_msb != no_parameter || rpn_lsb != no_parameter;
            if (number >= 1 && number <= 6 && !(number == cc_data_entry && selected)) {
                part.controllers[number - 1].push_back(e);
            } else if (number == cc_volume) {
                part.volume.push_back(e);
            } else if (number == cc_expression) {
                part.expression.push_back(e);
            } else if (number == cc_pan) {
                part.pan.push_back(e);
            } else if (number == cc_sustain) {
                ++part.pedal_events;
                // Values 64 to 127 count as down.
                const bool down = e.d1 >= 64;
                // Only a change from down to up releases notes; repeated up messages release
                // nothing.
                if (pedal && !down)
                    for (int key = 0; key < 128; ++key) release_sustained(e.tick, e.order, key);
                pedal = down;
            } else if (number == cc_rpn || number == cc_rpn_fine) {
                (number == cc_rpn ? rpn_msb : rpn_lsb) = e.d1;
                // Choosing an RPN byte cancels an earlier NRPN selection.
                nrpn = false;
            } else if (number == cc_nrpn || number == cc_nrpn_fine) {
                // NRPN selection leaves the RPN bytes as they are, but the flag alone sends later
                // data entry to data_entries.
                nrpn = true;
            } else if ((number == cc_data_entry || number == cc_data_entry_fine) && selected) {
                // From the default 200, coarse 12 gives 12*100 + 0 = 1200; fine 50 then gives
                // 1200/100*100 + 50 = 1250. Fine values above 99 become 99.
                if (!nrpn && rpn_msb == 0 && rpn_lsb == 0) {
                    // The bend range: semitones in the coarse value, cents in the fine one.
                    bend_cents = number == cc_data_entry ? e.d1 * 100 + bend_cents % 100
                                                         : bend_cents / 100 * 100 + (e.d1 < 100 ? e.d1 : 99);
                } else {
                    ++part.data_entries;
                }
            } else {
                part.other_controllers.insert(number);
                ++part.other_controller_count;
            }
            break;
        }
        case 0xC0:
            part.programs.push_back(e);
            break;
        case 0xE0:
            part.bends.push_back(e);
            // One range per bend, so bend_cents[i] belongs to bends[i].
            part.bend_cents.push_back(bend_cents);
            break;
        // Key pressure (0xA0) and channel pressure (0xD0) land here, along with any other status
        // that reaches this switch.
        default:
            ++part.pressure;
        }
    }
    // A pedal still down at the end holds its notes to the end of the file.
    for (int key = 0; key < 128; ++key) release_sustained(end_tick, SIZE_MAX, key);
}

// Sums the event lists a song keeps besides notes. The report-only counters are not included.
size_t part_other_events(const MidiPart& part) {
    size_t n = part.programs.size() + part.bends.size() + part.volume.size() + part.expression.size() + part.pan.size();
    for (const auto& c : part.controllers) n += c.size();
    return n;
}
