// Parameter bytes in physical units, read back from the engine's own set operations.
#include "authoring/param_units.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <iterator>
#include <memory>

#include "authoring/engine_globals.h"
#include "authoring/param_table.h"
#include "authoring/song_model.h"
#include "synth/engine/synth.h"

namespace {

constexpr double units_rate = 44100.0;
constexpr double pi = 3.14159265358979323846;

// ---- the engine at 44100 Hz ----

// A state block initialised once at 44100 Hz, whose set operations turn parameters
// into the units' coefficients. While a UnitsEngine lives, the engine's process-wide
// rate constants are those of 44100 Hz; the keeper puts them back when it ends.
class UnitsEngine {
public:
    UnitsEngine() {
        static const std::unique_ptr<SynthState> state = [] {
            // One patch of zeros: the set operations never read the bank.
            static const uint8_t bank[4 + patch_mod_entries] = {4};
            auto s = std::make_unique<SynthState>();
            synth_init(*s, bank, int32_t(units_rate));
            return s;
        }();
        static const RateConstants rate44100 = g_rate;
        s_ = state.get();
        g_rate = rate44100;
    }
    UnitsEngine(const UnitsEngine&) = delete;
    UnitsEngine& operator=(const UnitsEngine&) = delete;

    // The voice and channel after a set with these parameters (each clamped to 128,
    // as modulation leaves them).
    const Voice& voice(const uint8_t* params) {
        float p[voice_param_count];
        for (int i = 0; i < voice_param_count; ++i) p[i] = float(std::min<int>(params[i], 128));
        voice_set(s_->voices[0], p);
        return s_->voices[0];
    }
    const Channel& channel(const uint8_t* params) {
        float q[channel_param_count];
        for (int i = 0; i < channel_param_count; ++i) q[i] = float(std::min<int>(params[i], 128));
        channel_set(s_->channels[0], q);
        return s_->channels[0];
    }
    const SynthState& globals(const uint8_t* bytes) {
        uint8_t g[global_param_count] = {};
        for (int i = 0; i < engine_globals; ++i) g[i] = uint8_t(std::min<int>(bytes[i], 128));
        synth_set_globals(*s_, g);
        return *s_;
    }
    double frame_seconds() const { return g_rate.frame_size / units_rate; }

    static constexpr int engine_globals = 22;

private:
    EngineGlobalsKeeper keeper_;  // constructed first: it keeps what synth_init changes
    SynthState* s_ = nullptr;
};

// ---- formatting ----

// Three significant digits, no exponent (values below 1000).
std::string sig3(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return buf;
}
std::string hz_text(double hz) {
    if (std::fabs(hz) >= 999.5) return sig3(hz / 1000) + " kHz";
    return sig3(hz) + " Hz";
}
std::string ms_text(double ms) {
    if (std::fabs(ms) >= 999.5) return sig3(ms / 1000) + " s";
    return sig3(ms) + " ms";
}
std::string signed_text(double x, const char* unit) {
    char buf[32];
    std::snprintf(buf, sizeof buf, x == 0 ? "%.3g%s" : "%+.3g%s", x, unit);
    return buf;
}
std::string db_of(double gain, const char* unit = "dB") {
    if (!(gain > 0)) return std::string("-inf ") + unit;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.1f %s", 20 * std::log10(gain), unit);
    return buf;
}

// ---- frequency responses ----

// A linear recurrence with up to five states, as the matrices of one step:
// state' = A state + B x, y = C state + D x. Built by running the step on unit
// states and a unit input.
struct LinearStep {
    int n = 0;
    double a[5][5] = {}, b[5] = {}, c[5] = {}, d = 0;
};

template <class Step>
LinearStep linear_step(int n, Step step) {
    LinearStep l;
    l.n = n;
    for (int j = 0; j <= n; ++j) {
        double s[5] = {};
        double x = 0;
        if (j < n) s[j] = 1;
        else x = 1;
        const double y = step(s, x);
        for (int i = 0; i < n; ++i) (j < n ? l.a[i][j] : l.b[i]) = s[i];
        (j < n ? l.c[j] : l.d) = y;
    }
    return l;
}

// |H| at hz: the steady state of a sine, S = (zI - A)^-1 B, y = C S + D.
double magnitude(const LinearStep& l, double hz) {
    using cd = std::complex<double>;
    const cd z = std::polar(1.0, 2 * pi * hz / units_rate);
    cd m[5][6];
    for (int i = 0; i < l.n; ++i) {
        for (int j = 0; j < l.n; ++j) m[i][j] = (i == j ? z : cd(0)) - l.a[i][j];
        m[i][l.n] = l.b[i];
    }
    for (int col = 0; col < l.n; ++col) {  // Gauss-Jordan with partial pivoting
        int pivot = col;
        for (int r = col + 1; r < l.n; ++r)
            if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
        for (int k = 0; k <= l.n; ++k) std::swap(m[col][k], m[pivot][k]);
        for (int r = 0; r < l.n; ++r) {
            if (r == col) continue;
            const cd f = m[r][col] / m[col][col];
            for (int k = col; k <= l.n; ++k) m[r][k] -= f * m[col][k];
        }
    }
    cd y = l.d;
    for (int i = 0; i < l.n; ++i) y += l.c[i] * (m[i][l.n] / m[i][i]);
    return std::abs(y);
}

// The voice filter's recurrences for one sample, without the denormal offset and
// the ladder's soft clip (a cubic term, negligible at small levels), for the
// coefficients in `f` and a filter mode 1 to 7.
LinearStep filter_step(const VoiceFilter& f, int mode) {
    if (mode <= 5) {
        const double F = f.svf_freq, Q = f.svf_damping;
        return linear_step(2, [=](double* s, double x) {
            double& low = s[0];
            double& band = s[1];
            low += F * band;  // two iterations on the same input
            double high = x - Q * band - low;
            band += F * high;
            low += F * band;
            high = x - Q * band - low;
            band += F * high;
            switch (mode) {
            case 1: return low;
            case 2: return band;
            case 3: return high;
            case 4: return high + low;
            default: return (high + band) + low;
            }
        });
    }
    const double P = f.ladder_p, K = f.ladder_k, R = f.ladder_feedback;
    return linear_step(5, [=](double* s, double x) {
        for (int pass = 0; pass < 2; ++pass) {  // two steps on the same input
            const double in = x - R * s[4];
            const double b1 = (in + s[0]) * P + s[1] * K;
            const double b2 = (s[1] + b1) * P + s[2] * K;
            const double b3 = (s[2] + b2) * P + s[3] * K;
            const double b4 = (s[3] + b3) * P + s[4] * K;
            s[0] = x;
            s[1] = b1, s[2] = b2, s[3] = b3, s[4] = b4;
        }
        return mode == 6 ? s[4] : x - s[4];
    });
}

constexpr double lowest_hz = 0.1, highest_hz = units_rate / 2 - 1;
constexpr int grid_points = 600;
double grid_hz(int i) { return lowest_hz * std::pow(highest_hz / lowest_hz, double(i) / (grid_points - 1)); }

// Where the gain crosses 1/sqrt(2) (-3 dB from unity): for a low-pass the highest
// crossing downwards, for a high-pass the highest crossing upwards. NaN when the
// gain never crosses it between 0.1 Hz and Nyquist.
double crossing_hz(const LinearStep& l, bool low_pass) {
    const double level = std::sqrt(0.5);
    double lo = NAN, hi = NAN;
    double prev = magnitude(l, grid_hz(0));
    for (int i = 1; i < grid_points; ++i) {
        const double g = magnitude(l, grid_hz(i));
        if (low_pass ? (prev >= level && g < level) : (prev < level && g >= level)) lo = grid_hz(i - 1), hi = grid_hz(i);
        prev = g;
    }
    if (std::isnan(lo)) return NAN;
    for (int k = 0; k < 60; ++k) {
        const double mid = std::sqrt(lo * hi);
        const bool above = magnitude(l, mid) >= level;
        (above == low_pass ? lo : hi) = mid;
    }
    return std::sqrt(lo * hi);
}

// The state-variable filter's centre: the frequency at which it rings without
// damping (resonance at its strongest), from the angle of the recurrence's poles.
// The notch sits close to it, and the band-pass peaks there at low cutoffs.
double centre_hz(const VoiceFilter& f) {
    VoiceFilter undamped = f;
    undamped.svf_damping = 0;
    const LinearStep l = filter_step(undamped, 1);
    const double trace = l.a[0][0] + l.a[1][1], det = l.a[0][0] * l.a[1][1] - l.a[0][1] * l.a[1][0];
    return std::atan2(std::sqrt(std::max(0.0, 4 * det - trace * trace)), trace) * units_rate / (2 * pi);
}

struct Reading {
    std::string what;   // "-3 dB at", "centre", ... around the value in the dump's comments
    std::string value;  // "1.04 kHz"
    std::string after = {};
};

Reading filter_reading(const VoiceFilter& f, int mode) {
    mode &= 7;
    if (mode == 0) return {};
    if (mode == 2 || mode == 4 || mode == 5) return {"centre", hz_text(centre_hz(f))};
    const double hz = crossing_hz(filter_step(f, mode), mode == 1 || mode == 6);
    if (std::isnan(hz)) return {"-3 dB", "above 22 kHz"};
    return {"-3 dB at", hz_text(hz)};
}

// One-pole filters: y += (x - y) k as a low-pass, and the high-passes made from it.
Reading one_pole_reading(double k, bool low_pass, bool output_minus_new) {
    if (low_pass && k >= 1) return {"", "none"};
    if (!low_pass && k <= 0) return {"", "none"};
    const LinearStep l = linear_step(1, [=](double* s, double x) {
        const double before = s[0];
        s[0] += (x - s[0]) * k;
        if (low_pass) return s[0];
        return x - (output_minus_new ? s[0] : before);
    });
    const double hz = crossing_hz(l, low_pass);
    if (std::isnan(hz)) return {"-3 dB", "above 22 kHz"};
    return {"-3 dB at", hz_text(hz)};
}

// ---- units ----

Reading distortion_reading(const Distortion& d, const std::string& key) {
    const int mode = d.mode;
    if (key == "drive" && mode >= 1 && mode <= 3) return {"input", db_of(d.in_gain)};
    if (key != "param_a") return {};
    switch (mode) {
    case 1: return {"level", db_of(d.out_gain * std::atan(double(d.in_gain)))};  // of a full-scale input
    case 2: return {"level", db_of(d.out_gain)};
    case 4:
        if (d.hold_step == 0) return {"", "holds for ever"};
        return {"holds at", hz_text(d.hold_step / 4294967296.0 * units_rate)};
    default:
        if (mode >= 5 && mode <= 11) return filter_reading(d.filter1, mode - 4);
        return {};
    }
}

// The delay of a side without sweep, in samples: the right side reads the sample
// `base` samples old, the left side one sample younger; reads that reach the
// sample being written take the oldest entries of the line instead.
int delay_samples(const ModDelay& md, bool left) {
    const int line = md.line_mask + 1;
    const int d = left ? md.delay_left - 1 : md.delay_right;
    return d >= 1 ? d : line + d;
}

Reading moddelay_reading(const ModDelay& md, const std::string& key) {
    if (key == "left_time") return {"", ms_text(delay_samples(md, true) * 1000 / units_rate)};
    if (key == "right_time") return {"", ms_text(delay_samples(md, false) * 1000 / units_rate)};
    if (key == "mod_rate") return {"", hz_text(md.lfo_step * units_rate / 4294967296.0)};
    if (key == "mod_depth") return {"sweep", ms_text(md.depth_samples * 1000 / units_rate)};
    return {};
}

// Smoothing y += (target - y) c per sample, as a time constant.
std::string smoothing_text(double c) {
    if (c >= 1) return "instant";
    return ms_text(-1000 / std::log(1 - c) / units_rate);
}

Reading compressor_reading(const Compressor& c, const std::string& key, bool auto_gain) {
    if (key == "threshold") return {"", db_of(1 / double(c.inv_threshold), "dBFS")};
    if (key == "ratio") {
        if (c.ratio_coef >= 1) return {"", "limiting"};
        return {"", sig3(1 / (1 - double(c.ratio_coef))) + ":1"};
    }
    if (key == "attack" || key == "release")
        return {"", smoothing_text(key == "attack" ? c.attack_coef : c.release_coef)};
    if (key == "lookahead") return {"", ms_text((c.lookahead_len + 1) * 1000 / units_rate)};
    if (key == "output_gain") return {"", db_of(c.out_scale * (auto_gain ? 1.0 : double(c.inv_threshold)))};
    return {};
}

// Engine frames an envelope takes from 0 to the peak (attack), or from the peak
// until it has fallen by 60 dB or ended (decay and release: `state`).
long envelope_frames(Envelope e, int32_t state) {
    constexpr long tick_limit = 10000000;
    long ticks = 0;
    if (state == env_attack) {
        e.state = env_attack;
        e.level = 0;
        while (e.state == env_attack && ticks < tick_limit) env_tick(e, 1), ++ticks;
        return ticks;
    }
    e.sustain_level = 0;
    e.level = 128;
    e.state = state;
    const int32_t gate = state == env_decay ? 1 : 0;
    while (e.level > 0.128f && e.state != env_idle && ticks < tick_limit) env_tick(e, gate), ++ticks;
    return ticks;
}

Reading envelope_reading(const Envelope& env, const std::string& key, int value, double frame_s) {
    auto frames_ms = [&](long frames) { return ms_text(frames * frame_s * 1000); };
    if (key == "attack") return {"", frames_ms(envelope_frames(env, env_attack))};
    if (key == "decay") return {"-60 dB in", frames_ms(envelope_frames(env, env_decay))};
    if (key == "release") return {"-60 dB in", frames_ms(envelope_frames(env, env_release))};
    if (key == "sustain") return {"", db_of(value / 128.0)};
    if (key == "amplify") return {"", db_of(env.amplify)};
    if (key == "sustain_time") {
        if (env.sustain_factor == 1.0f) return {"", "holds"};
        char buf[32];
        std::snprintf(buf, sizeof buf, "%+.3g dB/s", 20 * std::log10(double(env.sustain_factor)) / frame_s);
        return {"", buf};
    }
    return {};
}

Reading patch_reading(UnitsEngine& e, const uint8_t* prm, int byte) {
    if (prm[byte] > 128) return {};
    const ParamInfo& p = patch_params()[size_t(byte)];
    const std::string group = p.group, key = p.key;
    uint8_t copy[patch_param_count];
    std::copy(prm, prm + patch_param_count, copy);
    if (byte < voice_param_count) {
        if (group == "voice" && key == "transpose") {
            const Voice& v = e.voice(copy);
            return {"", signed_text(v.transpose, " semitones")};
        }
        if (group.compare(0, 3, "osc") == 0) {
            const int o = group[3] - '1';
            if (key == "transpose") copy[2 + 6 * o + 3] = 64;  // the other part of the pitch offset
            if (key == "detune") copy[2 + 6 * o + 2] = 64;
            const Oscillator& osc = e.voice(copy).osc[o];
            if (key == "transpose") return {"", signed_text(osc.pitch_offset, " semitones")};
            if (key == "detune") return {"", signed_text(osc.pitch_offset * 100, " cents")};
            if (key == "volume") return {"", db_of(osc.volume)};
            return {};
        }
        if ((group == "filter1" || group == "filter2") && key == "cutoff") {
            const int f = group == "filter1" ? 0 : 1;
            const Voice& v = e.voice(copy);
            return filter_reading(v.filter[f], v.filter[f].mode);
        }
        if (group == "distortion") return distortion_reading(e.voice(copy).distortion, key);
        if (group == "env1" || group == "env2")
            return envelope_reading(e.voice(copy).env[group == "env1" ? 0 : 1], key, prm[byte], e.frame_seconds());
        if ((group == "lfo1" || group == "lfo2") && key == "rate") {
            const Lfo& l = e.voice(copy).lfo[group == "lfo1" ? 0 : 1];
            return {"", hz_text(l.phase_step / 4294967296.0 / e.frame_seconds())};
        }
        return {};
    }
    uint8_t* q = copy + voice_param_count;
    if (group == "channel") {
        if (key == "reverb_send" || key == "delay_send") {
            q[0] = 128;  // the sends scale with the volume: read them against it
            const Channel& c = e.channel(q);
            return {"", db_of((key == "reverb_send" ? c.reverb_gain : c.delay_gain) / c.volume), "against the output"};
        }
        const Channel& c = e.channel(q);
        if (key == "volume") return {"", db_of(c.volume)};
        if (key == "aux_a_receive") return {"", db_of(c.aux_a_receive)};
        if (key == "aux_b_receive") return {"", db_of(c.aux_b_receive)};
        if (key == "aux_a_send") return {"", db_of(c.aux_a_send)};
        if (key == "aux_b_send") return {"", db_of(c.aux_b_send)};
        if (key == "bass_boost") {
            const BassBoost& b = c.bass_boost;
            if (!b.enabled) return {"", "off"};
            const double dc = (double(b.b0) + b.b1 + b.b2) / (1.0 + b.a1 + b.a2);
            return {"below 150 Hz", db_of(dc)};
        }
        return {};
    }
    const Channel& c = e.channel(q);
    if (group == "channel_distortion") return distortion_reading(c.distortion, key);
    if (group == "chorus") return moddelay_reading(c.mod_delay, key);
    if (group == "compressor") return compressor_reading(c.compressor, key, q[22] != 0);
    return {};
}

Reading global_reading(UnitsEngine& e, const uint8_t* bytes, int byte) {
    if (bytes[byte] > 128) return {};
    const ParamInfo& p = global_params()[size_t(byte)];
    const std::string group = p.group, key = p.key;
    const SynthState& s = e.globals(bytes);
    if (group == "reverb") {
        const Reverb& r = s.reverb;
        if (key == "time") {
            // The combs' decay to -60 dB; each loses the same dB per second by design.
            double longest = 0;
            for (int k = 0; k < 4; ++k) {
                const double g = r.comb_gain[k];
                if (g <= 0 || g >= 1) continue;
                longest = std::max(longest, reverb_comb_len_left[k] * std::log(1e-3) / std::log(g) / units_rate);
            }
            if (longest == 0) return {"", "no tail"};  // the gains round to 0: nothing circulates
            return {"-60 dB in", ms_text(longest * 1000)};
        }
        if (key == "high_cut") {
            if (r.damping <= 0) return {"", "silent"};
            return one_pole_reading(r.damping, true, false);
        }
        if (key == "low_cut") return one_pole_reading(r.lowcut_coef, false, true);
        if (key == "input") return {"", db_of(r.input_gain)};
        return {};
    }
    if (group == "delay") return moddelay_reading(s.global_delay, key);
    if (group == "master") {
        if (key == "low_cut") return one_pole_reading(s.low_cut[0], false, false);
        return one_pole_reading(s.high_cut[0], true, false);
    }
    if (group == "compressor") return compressor_reading(s.master_compressor, key, bytes[15] != 0);
    return {};
}

std::string joined(const Reading& r) {
    if (r.value.empty()) return "";
    // Appends, not literal + string: GCC 12 warns falsely (-Wrestrict) on those in 32-bit builds.
    std::string out = r.what;
    if (!out.empty()) out += ' ';
    out += r.value;
    if (!r.after.empty()) out.append(" ").append(r.after);
    return out;
}

// ---- the table ----

struct TableRow {
    const char* params;
    const char* quantity;
    bool global;
    int byte;
    std::vector<std::pair<int, uint8_t>> context;  // bytes set around the value
};

}  // namespace

std::string units_patch_text(const uint8_t* params, int byte) {
    UnitsEngine e;
    return joined(patch_reading(e, params, byte));
}

std::string units_global_text(const uint8_t* globals, int byte) {
    UnitsEngine e;
    return joined(global_reading(e, globals, byte));
}

double units_filter_gain_db(int mode, int cutoff, int resonance, double hz) {
    UnitsEngine e;
    uint8_t p[patch_param_count] = {};
    p[20] = uint8_t(mode), p[21] = uint8_t(cutoff), p[22] = uint8_t(resonance);
    return 20 * std::log10(magnitude(filter_step(e.voice(p).filter[0], mode), hz));
}

double units_filter_3db_hz(int mode, int cutoff, int resonance) {
    UnitsEngine e;
    uint8_t p[patch_param_count] = {};
    p[20] = uint8_t(mode), p[21] = uint8_t(cutoff), p[22] = uint8_t(resonance);
    return crossing_hz(filter_step(e.voice(p).filter[0], mode), mode == 1 || mode == 6);
}

double units_attack_ms(int attack) {
    UnitsEngine e;
    uint8_t p[patch_param_count] = {};
    p[32] = uint8_t(attack);
    return envelope_frames(e.voice(p).env[0], env_attack) * e.frame_seconds() * 1000;
}

double units_fall_ms(int decay) {
    UnitsEngine e;
    uint8_t p[patch_param_count] = {};
    p[33] = uint8_t(decay);
    return envelope_frames(e.voice(p).env[0], env_decay) * e.frame_seconds() * 1000;
}

std::string units_table_markdown() {
    const std::vector<TableRow> rows = {
        {"`filter1`, `filter2` `cutoff`; `distortion`, `channel_distortion` `param_a` in their filter modes",
         "`low_pass`, resonance 0: −3 dB point", false, 21, {{20, 1}}},
        {"", "`high_pass`, resonance 0: −3 dB point", false, 21, {{20, 3}}},
        {"", "`band_pass`, `notch`, `peak`: centre (where resonance rings)", false, 21, {{20, 2}}},
        {"", "`ladder_low_pass`, resonance 0: −3 dB point", false, 21, {{20, 6}}},
        {"", "`ladder_high_pass`, resonance 0: −3 dB point", false, 21, {{20, 7}}},
        {"`env1`, `env2` `attack`", "from 0 to the peak", false, 32, {}},
        {"`env1`, `env2` `decay`, `release`", "falling by 60 dB", false, 33, {}},
        {"`env1`, `env2` `sustain_time`", "change during sustain", false, 35, {}},
        {"`env1`, `env2` `sustain`, `amplify`; `osc1` to `osc3` `volume`", "level", false, 34, {}},
        {"`lfo1`, `lfo2` `rate`", "frequency", false, 47, {}},
        {"`osc1` to `osc3` `detune`", "pitch", false, 5, {}},
        {"`distortion`, `channel_distortion` `drive`", "input gain (overdrive, clip, bit crusher)", false, 29, {{28, 1}}},
        {"`distortion`, `channel_distortion` `param_a`", "overdrive, clip: level (of a full-scale input)", false, 30, {{28, 2}}},
        {"", "decimator: rate of the held samples", false, 30, {{28, 4}}},
        {"`channel` `volume`", "gain into the master", false, 59, {}},
        {"`channel` `reverb_send`, `delay_send`", "send, against the channel's output", false, 64, {}},
        {"`channel` `aux_a_send`, `aux_b_send`", "send", false, 62, {}},
        {"`channel` `aux_a_receive`, `aux_b_receive`", "gain of the bus", false, 60, {}},
        {"`channel` `bass_boost`", "gain below 150 Hz", false, 67, {}},
        {"`chorus` `right_time` (`left_time`: one sample less)", "delay", false, 75, {}},
        {"`chorus` `mod_depth`", "sweep", false, 77, {}},
        {"`chorus` `mod_rate`; `[globals.delay]` `mod_rate`", "frequency", false, 76, {}},
        {"`[globals.delay]` `right_time` (`left_time`: one sample less)", "delay", true, 7, {}},
        {"`[globals.delay]` `mod_depth`", "sweep", true, 9, {}},
        {"`compressor` `threshold` (patch and globals)", "level", false, 83, {}},
        {"`compressor` `ratio`", "ratio just above the threshold", false, 84, {}},
        {"`compressor` `attack`", "time constant", false, 85, {}},
        {"`compressor` `release`", "time constant", false, 86, {}},
        {"`compressor` `lookahead`", "delay", false, 82, {}},
        {"`compressor` `output_gain`", "gain", false, 87, {}},
        {"`[globals.reverb]` `time`", "falling by 60 dB", true, 0, {}},
        {"`[globals.reverb]` `high_cut`", "damping in the loop: −3 dB point per pass", true, 1, {}},
        {"`[globals.reverb]` `low_cut`", "high-pass: −3 dB point", true, 2, {}},
        {"`[globals.reverb]` `input`", "gain", true, 3, {}},
        {"`[globals.master]` `low_cut`", "high-pass: −3 dB point", true, 11, {}},
        {"`[globals.master]` `high_cut`", "low-pass: −3 dB point", true, 12, {}},
    };
    const int columns[] = {0, 16, 32, 48, 64, 80, 96, 112, 127};
    std::string out = "| Parameter | Quantity |";
    for (int v : columns) out.append(" ").append(std::to_string(v)).append(" |");
    out += "\n|---|---|";
    for (size_t i = 0; i < std::size(columns); ++i) out += "---|";
    out += "\n";
    UnitsEngine e;
    std::vector<uint8_t> patch(patch_param_count), globals(UnitsEngine::engine_globals);
    for (const TableRow& row : rows) {
        out += std::string("| ") + row.params + " | " + row.quantity + " |";
        for (int v : columns) {
            if (row.global) {
                for (const ParamInfo& p : global_params()) globals[size_t(p.byte)] = p.fallback;
                for (const auto& [b, x] : row.context) globals[size_t(b)] = x;
                globals[size_t(row.byte)] = uint8_t(v);
                out.append(" ").append(global_reading(e, globals.data(), row.byte).value).append(" |");
            } else {
                for (const ParamInfo& p : patch_params()) patch[size_t(p.byte)] = p.fallback;
                for (const auto& [b, x] : row.context) patch[size_t(b)] = x;
                patch[size_t(row.byte)] = uint8_t(v);
                out.append(" ").append(patch_reading(e, patch.data(), row.byte).value).append(" |");
            }
        }
        out += "\n";
    }
    return out;
}
