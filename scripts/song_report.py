#!/usr/bin/env python3
"""The measurements of a mix in one report: loudness, its arc, repetition, transitions, top end, fold-back, echo.

    scripts/song_report.py [SONG.bin] [NAME=FIRST-LAST ...] [--render MIX.wav] [--origin TICK]
                           [--arc FIRST-LAST] [--kick CH] [--snare CH] [--crash CH:KEY] [--riser CH]
                           [--centroid CH:FIRST-LAST] [--no-fold-back]

Without SONG the built-in song is used (tarn image). The mix is rendered with
tarn render (float samples, --seed 1) unless --render gives a render of SONG from
its start. Sections are ranges of bars (4/4, counted from 1, bar 1 at tick
--origin); their names say what they are: sections named chorus... are choruses,
verse... verses, outro the outro. Channels are numbered 1 to 16. It prints:

- the whole mix: integrated loudness, loudness range (EBU R128 LRA), true peak
  and the samples the 16-bit conversion clips (|x| x 32768 above 32600);
- each section's integrated loudness, true peak and the correlation of left and
  right (1 mono, 0 unrelated); every 8-bar stretch (one per
  bar) within --arc and the spread between its loudest and quietest; each
  chorus against the verse before it; the last chorus against every section; the
  outro's last 8 bars against the last chorus;
- for every 8-bar block from bar 1, whether all channels' notes (key and start,
  velocity aside) repeat the 8 bars before it, and how many of its notes are new;
- for every section from bar 17: the transitions that lead into it: a crash
  (--crash: that channel's KEY on the section's first tick), a fill (the --snare
  channel strikes at least 4 times in the last two beats before it), a drop (the
  --kick channel stops for the whole bar before it, or stops at its start), a
  riser (a --riser channel note of at least a bar ending at its start);
- the share of the energy above 6 kHz in every 8-bar window (one per bar), and
  the spectral centroid of one channel alone over a range of bars (--centroid);
- fold-back: every channel alone at 44100 Hz and at 88200 Hz (tarn render
  --rate): their long-term spectra from 20 Hz to 16 kHz in sixth-octave bands,
  levelled by their median difference, and the largest difference where either
  is within 60 dB of that channel's loudest band. Some units count samples, not
  seconds, and so sound different at another rate: the reverb, the echo, the
  master high cut, the channels' choruses and the channels' compressors (their
  look-ahead, attack, release and peak decay are per sample: at twice the rate a
  compressor pumps twice as fast, which moved a kick's spectrum by 5 dB at 1.4
  kHz and the strings' by 6 dB below 63 Hz). Both renders are made from a copy
  of the song with those off. Noise is drawn once per sample, so its power per
  hertz halves at twice the rate: in the 44100 Hz render the noise oscillators
  play 3 dB softer (1/sqrt(2)), which keeps noise and tones in balance. What is
  left beyond 3 dB is either folded back or the voice filters' response, whose
  coefficients are per sample and which bend further from their analogue shape
  the closer a cutoff lies to half the rate. A third render at 55125 Hz tells
  them apart: its engine frames last as long as those at 44100 Hz (its tempo
  runs 0.05% fast, the player timing tempo in whole hundreds of hertz: too
  little to move a long-term spectrum), a partial
  folded back at 44100 Hz lands 11 kHz away at 55125 Hz (or above 16 kHz), so
  its band differs there as much as at 88200 Hz, while a filter's shape changes
  by a fraction of it. A band counts as folded back when its difference at 55125
  Hz is beyond 3 dB and at least 0.6 of the one at 88200 Hz; the other bands
  beyond 3 dB change smoothly with the rate, as a filter's response does. A dense
  floor of folded partials that thins out gradually with the rate changes so
  too (a bell with a high FM index and no low-pass showed 22 bands folded back
  and 5 smooth ones): a channel without filters near half the rate should have
  none of those;
- the echo: the global delay's left and right times against the note values at
  the song's first tempo, and which channels send to it.

Needs build/tools/tarn (or $TARN), python3 with numpy, and libebur128
(Debian: python3-numpy, libebur128-1; scripts/setup.sh mix).
"""
import argparse
import ctypes
import ctypes.util
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import song_timing  # noqa: E402

RATE = 44100
HIGH_RATE = 88200
MID_RATE = 55125  # 160-sample engine frames, as long as the 128 of 44100 Hz
CLIP = 32600.5 / 32768  # the 16-bit conversion limits samples beyond +-32600
LIST_WIDTHS = [5, 4, 5, 4, 4, 4, 4, 4, 4, 4]  # notes, programs, bends, controllers 1-7
PATCH_DELAY_SEND = 65  # patch byte of the channel's delay send
PATCH_CHORUS_AMOUNT = 72  # patch byte of the channel chorus's wet/dry amount
PATCH_COMPRESSOR_MODE = 79  # patch byte of the channel compressor's mode (0 off)
PATCH_OSCILLATORS = (2, 8, 14)  # patch bytes of the three oscillators' modes; volume 5 bytes on
OSC_NOISE = 4  # oscillator mode of filtered noise (its low three bits)
GLOBAL_REVERB_INPUT, GLOBAL_DELAY_AMOUNT, GLOBAL_HIGH_CUT = 3, 4, 12
DELAY_SAMPLES_PER_STEP = 248  # global delay line: (32767 - 1023) / 128


# ---------------------------------------------------------------- the song image
class Song:
    """Event lists, global bytes and patches of a song image."""

    def __init__(self, data):
        u32 = song_timing.u32
        self.data = data
        self.division, self.length, self.tempos, self.times = song_timing.read_times(data)
        at = 12 + 10 * len(self.tempos)
        self.notes = [[] for _ in range(16)]  # (time, key, velocity)
        self.programs = [[] for _ in range(16)]
        for c in range(16):
            for k, width in enumerate(LIST_WIDTHS):
                count = u32(data, at)
                at += 4
                if k in (0, 1):
                    times = song_timing.list_times(data, at, count)
                    values, v = [], [0, 0]
                    for i in range(count):
                        for j in range(width - 3):
                            v[j] = (v[j] + data[at + (3 + j) * count + i]) & 255
                        values.append(tuple(v[: width - 3]))
                    events = [(t,) + val for t, val in zip(times, values)]
                    (self.notes if k == 0 else self.programs)[c] = events
                at += width * count
                if k == 0 and count == 0:
                    break
        self.globals_at = at + 4
        self.globals = data[at + 4:at + 4 + u32(data, at)]
        at += 4 + u32(data, at)
        self.bank_at = at + 4
        bank = data[at + 4:at + 4 + u32(data, at)]
        self.patch_offsets = []
        if len(bank) >= 4:
            first = song_timing.u32(bank, 0)
            self.patch_offsets = [song_timing.u32(bank, 4 * i) for i in range(first // 4)]
        self.bank = bank

    def patch(self, program):
        at = self.patch_offsets[program]
        return self.bank[at:at + 90 + 3 * self.bank[at + 89]]

    def program_of(self, channel):
        return self.programs[channel][-1][1] if self.programs[channel] else 0

    def quiet_copy(self):
        """The image with the reverb, echo, master high cut, every chorus and every channel compressor off."""
        data = bytearray(self.data)
        g = self.globals_at
        data[g + GLOBAL_REVERB_INPUT] = 0
        data[g + GLOBAL_DELAY_AMOUNT] = 64
        data[g + GLOBAL_HIGH_CUT] = 127
        for at in self.patch_offsets:
            data[self.bank_at + at + PATCH_CHORUS_AMOUNT] = 64
            data[self.bank_at + at + PATCH_COMPRESSOR_MODE] = 0
        return bytes(data)

    def noise_scaled(self, image, factor):
        """image with every noise oscillator's volume times factor, and the programs whose noise
        volume is modulated (the modulation is not scaled)."""
        data = bytearray(image)
        modulated = []
        for program, at in enumerate(self.patch_offsets):
            patch = self.patch(program)
            mods = {patch[92 + 3 * i] for i in range(patch[89])}
            for osc in PATCH_OSCILLATORS:
                if patch[osc] & 7 == OSC_NOISE:
                    volume = osc + 5
                    data[self.bank_at + at + volume] = min(128, int(round(patch[volume] * factor)))
                    if volume in mods:
                        modulated.append(program)
        return bytes(data), modulated


# ---------------------------------------------------------------- loudness (libebur128)
class Ebur128:
    MODE_I, MODE_LRA, MODE_TRUE_PEAK = (1 << 2) | 1, (1 << 3) | 3, (1 << 5) | (1 << 4) | 1

    def __init__(self):
        name = ctypes.util.find_library("ebur128") or "libebur128.so.1"
        self.lib = ctypes.CDLL(name)
        self.lib.ebur128_init.restype = ctypes.c_void_p
        self.lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.lib.ebur128_add_frames_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        for f in ("ebur128_loudness_global", "ebur128_loudness_range"):
            getattr(self.lib, f).argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        self.lib.ebur128_true_peak.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER(ctypes.c_double)]
        self.lib.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]

    def measure(self, frames, rate=RATE, lra=False, true_peak=False):
        """(integrated LUFS, LRA or None, true peak dBTP or None) of float32 frames (n x 2)."""
        mode = self.MODE_I | (self.MODE_LRA if lra else 0) | (self.MODE_TRUE_PEAK if true_peak else 0)
        st = ctypes.c_void_p(self.lib.ebur128_init(2, rate, mode))
        block = np.ascontiguousarray(frames, dtype=np.float32)
        self.lib.ebur128_add_frames_float(st, block.ctypes.data, len(block))
        out = ctypes.c_double()
        self.lib.ebur128_loudness_global(st, ctypes.byref(out))
        integrated, rng, peak = out.value, None, None
        if lra:
            self.lib.ebur128_loudness_range(st, ctypes.byref(out))
            rng = out.value
        if true_peak:
            peaks = []
            for c in range(2):
                self.lib.ebur128_true_peak(st, c, ctypes.byref(out))
                peaks.append(out.value)
            peak = db(max(peaks))
        self.lib.ebur128_destroy(ctypes.byref(st))
        return integrated, rng, peak


def db(x, factor=20):
    return factor * np.log10(x) if x > 0 else float("-inf")


# ---------------------------------------------------------------- renders
def read_wav(path):
    """(rate, float32 frames n x 2) of a 16-bit or float WAV file."""
    data = open(path, "rb").read()
    pos, fmt = 12, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], song_timing.u32(data, pos + 4)
        if tag == b"fmt ":
            fmt = np.frombuffer(data, "<u2", 2, pos + 8), song_timing.u32(data, pos + 12), data[pos + 22]
        elif tag == b"data" and fmt:
            (kind, channels), rate, bits = fmt
            body = data[pos + 8:pos + 8 + size]
            if kind == 3 and bits == 32:
                samples = np.frombuffer(body, "<f4").astype(np.float32)
            elif kind == 1 and bits == 16:
                samples = np.frombuffer(body, "<i2").astype(np.float32) / 32768
            else:
                sys.exit(f"{path}: 16-bit PCM or 32-bit float only")
            return rate, samples[: len(samples) // channels * channels].reshape(-1, channels)
        pos += 8 + size + (size & 1)
    sys.exit(f"{path}: not a WAV file with fmt and data chunks")


def render(tarn, song, out, seconds, solo=None, rate=None):
    cmd = [tarn, "render", song, "-o", out, "--format", "f32", "--seed", "1", "--seconds", f"{seconds:.3f}"]
    if solo:
        cmd += ["--solo", str(solo)]
    if rate:
        cmd += ["--rate", str(rate)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return read_wav(out)[1]


# ---------------------------------------------------------------- bars
class Bars:
    """Frames of bar lines from the player's own tick arithmetic (scripts/song_timing.py)."""

    def __init__(self, song, origin):
        self.song, self.origin = song, origin
        self.ticks, _ = song_timing.tick_frames(song.division, song.tempos, song.times, RATE)
        self.tick_times = [t for t, _ in self.ticks]
        self.bar_ticks = 4 * song.division

    def tick(self, bar):
        return self.origin + (bar - 1) * self.bar_ticks

    def frame(self, bar):
        import bisect
        tick = self.tick(bar)
        i = max(bisect.bisect_right(self.tick_times, tick) - 1, 0)
        t0, f0 = self.ticks[i]
        usec = 500000
        for at, us in self.song.tempos:
            if at <= t0:
                usec = us
        return f0 + (tick - t0) * ((RATE // 100) * usec) // (self.song.division * 10000)

    def span(self, mix, first, last):
        return mix[self.frame(first):self.frame(last + 1)]


def parse_range(text):
    first, _, last = text.partition("-")
    return int(first), int(last or first)


# ---------------------------------------------------------------- the report
def loudness_report(meter, mix, bars, sections, arc):
    whole, lra, peak = meter.measure(mix, lra=True, true_peak=True)
    clipped = int(np.count_nonzero(np.abs(mix) > CLIP))
    print(f"mix: {whole:.1f} LUFS, loudness range {lra:.1f} LU, true peak {peak:.2f} dBTP, "
          f"sample peak {db(float(np.max(np.abs(mix)))):.2f} dBFS, {clipped} samples clipped")
    level = {}
    if sections:
        print("\nsection        bars      LUFS   true peak   correlation")
    for name, (first, last) in sections:
        x = bars.span(mix, first, last)
        level[name], _, p = meter.measure(x, true_peak=True)
        left, right = x[:, 0].astype(np.float64), x[:, 1].astype(np.float64)
        corr = float((left * right).sum() / np.sqrt((left * left).sum() * (right * right).sum()))
        print(f"{name:12} {first:4}-{last:<4} {level[name]:7.1f}   {p:6.2f} dBTP   {corr:5.2f}")
    if arc:
        first, last = arc
        stretches = [(b, meter.measure(bars.span(mix, b, b + 7))[0]) for b in range(first, last - 6)]
        hi, lo = max(stretches, key=lambda s: s[1]), min(stretches, key=lambda s: s[1])
        print(f"\n8-bar stretches in bars {first}-{last}: loudest bars {hi[0]}-{hi[0] + 7} {hi[1]:.1f} LUFS, "
              f"quietest bars {lo[0]}-{lo[0] + 7} {lo[1]:.1f} LUFS: {hi[1] - lo[1]:.1f} LU apart")
    names = [n for n, _ in sections]
    for i, name in enumerate(names):
        if name.startswith("chorus"):
            verses = [v for v in names[:i] if v.startswith("verse")]
            if verses:
                v = verses[-1]
                print(f"{name} is {level[name] - level[v]:+.1f} LU against {v}")
    choruses = [n for n in names if n.startswith("chorus")]
    if choruses:
        last = choruses[-1]
        others = [n for n in names if n != last]
        if others:
            top = max(others, key=lambda n: level[n])
            print(f"{last} (the last chorus) is {level[last] - level[top]:+.1f} LU against the loudest other "
                  f"section, {top}")
        if "outro" in level:
            first, end = dict(sections)["outro"]
            tail = meter.measure(bars.span(mix, end - 7, end))[0]
            print(f"outro's last 8 bars ({end - 7}-{end}): {tail:.1f} LUFS, {tail - level[last]:+.1f} LU "
                  f"against {last}")


def repetition_report(song, bars, last_bar):
    print("\n8-bar blocks that repeat the 8 bars before them (all channels' note starts, key and time):")
    blocks = []
    for first in range(1, last_bar + 1, 8):
        lo, hi = bars.tick(first), bars.tick(first + 8)
        blocks.append((first, {(c, t - lo, k) for c in range(16) for t, k, v in song.notes[c]
                               if v and lo <= t < hi}))
    repeats = 0
    for (b0, prev), (b1, cur) in zip(blocks, blocks[1:]):
        new = len(cur - prev)
        same = cur == prev and bool(cur)
        repeats += same
        print(f"  bars {b1:3}-{b1 + 7:<3} {'REPEATS' if same else 'new    '}  {new:4} of {len(cur):4} note "
              f"starts not in bars {b0}-{b0 + 7}")
    print(f"  {repeats} repeated blocks")


def transition_report(song, bars, sections, args, since=17):
    print(f"\ntransitions into the sections from bar {since}:")
    beat = song.division
    starts = lambda c: [t for t, k, v in song.notes[c - 1] if v] if c else []  # noqa: E731
    kick, snare, riser = starts(args.kick), starts(args.snare), args.riser
    crash_channel, crash_key = (map(int, args.crash.split(":")) if args.crash else (0, -1))
    missing = 0
    for name, (first, _) in sections:
        if first < since:
            continue
        at = bars.tick(first)
        found = []
        if crash_channel and any(t == at and k == crash_key and v for t, k, v in song.notes[crash_channel - 1]):
            found.append("crash")
        if args.snare and sum(1 for t in snare if at - 2 * beat <= t < at) >= 4:
            found.append("fill")
        if args.kick:
            in_bar = lambda a, b: any(a <= t < b for t in kick)  # noqa: E731
            before = in_bar(at - 8 * beat, at - 4 * beat) and not in_bar(at - 4 * beat, at)
            stops = in_bar(at - 4 * beat, at) and not in_bar(at, at + 4 * beat)
            if before or stops:
                found.append("drop")
        if riser:
            held = {}
            for t, k, v in song.notes[riser - 1]:
                if v:
                    held[k] = t
                elif k in held and t == at and at - held.pop(k) >= 4 * beat:
                    found.append("riser")
        missing += not found
        print(f"  bar {first:3} {name:12} {', '.join(found) if found else 'NONE'}")
    print(f"  {missing} sections without a transition")


def top_end_report(mix, bars, last_bar, centroid, solo):
    print("\nenergy above 6 kHz against the whole, per 8-bar window (one window per bar):")
    worst = None
    for b in range(1, last_bar - 6):
        x = bars.span(mix, b, b + 7)
        power = np.abs(np.fft.rfft(x, axis=0)) ** 2
        freqs = np.fft.rfftfreq(len(x), 1 / RATE)
        share = db(float(power[freqs > 6000].sum()) / float(power.sum()), 10)
        if worst is None or share > worst[1]:
            worst = (b, share)
    print(f"  highest: bars {worst[0]}-{worst[0] + 7} at {worst[1]:.1f} dB")
    if centroid and solo is not None:
        channel, (first, last) = centroid
        x = bars.span(solo, first, last).mean(axis=1)
        power = np.abs(np.fft.rfft(x)) ** 2
        freqs = np.fft.rfftfreq(len(x), 1 / RATE)
        print(f"channel {channel} alone, bars {first}-{last}: spectral centroid "
              f"{float((power * freqs).sum() / power.sum()):.0f} Hz")


def spectrum(x, rate):
    """Welch power spectrum of the mid signal, Hann windows of 93 ms with half overlap, scaled so
    that a steady tone gives the same power at any rate."""
    n = int(rate * 4096 / RATE)
    mid = x.mean(axis=1)
    hops = list(range(0, len(mid) - n, n // 2))
    window = np.hanning(n).astype(np.float32)
    acc = np.zeros(n // 2 + 1)
    for i in range(0, len(hops), 256):
        starts = hops[i:i + 256]
        frames = np.stack([mid[s:s + n] for s in starts]) * window
        acc += (np.abs(np.fft.rfft(frames, axis=1)) ** 2).sum(axis=0)
    return np.fft.rfftfreq(n, 1 / rate), acc / (len(hops) * n * n)


def sixth_octaves(freqs, power):
    """Mean power in sixth-octave bands from 20 Hz to 16 kHz: (band start, power) of the bands
    that hold a bin. Bands that wide smooth out the fine structure of a noise burst that every
    note repeats exactly (its spectrum is one random draw, different at each rate) and still
    show a folded partial, which lands where the other render has nothing."""
    edges = 20 * 2 ** (np.arange(0, 59) / 6)
    edges = edges[edges <= 16000]
    starts, values = [], []
    for a, b in zip(edges, edges[1:]):
        inside = (freqs >= a) & (freqs < b)
        if inside.any():
            starts.append(a)
            values.append(power[inside].mean())
    return np.array(starts), np.array(values)


def fold_back_report(song, tarn, tmp, seconds):
    print("\nfold-back: each channel alone, 44100 Hz against 88200 Hz, sixth-octave bands from 20 Hz to 16 kHz "
          "(reverb, echo, high cut, choruses and compressors off; noise levelled):")
    quiet = song.quiet_copy()
    images = {}
    for rate in (HIGH_RATE, MID_RATE):
        path = os.path.join(tmp, f"quiet{rate}.bin")
        open(path, "wb").write(quiet)
        # The 44100 Hz render with its noise at the density per hertz of the other rate.
        low, modulated = song.noise_scaled(quiet, np.sqrt(RATE / rate))
        low_path = os.path.join(tmp, f"low{rate}.bin")
        open(low_path, "wb").write(low)
        images[rate] = (low_path, path)
    if modulated:
        print(f"  (programs {', '.join(map(str, sorted(set(modulated))))} modulate a noise volume, "
              "which is levelled only in its patch value)")
    worst_all = 0.0
    folded_all = 0.0
    for c in range(16):
        if not song.notes[c]:
            continue
        levels = {}
        try:
            for rate, (low_path, path) in images.items():
                lo = render(tarn, low_path, os.path.join(tmp, "lo.wav"), seconds, solo=c + 1)
                hi = render(tarn, path, os.path.join(tmp, "hi.wav"), seconds, solo=c + 1, rate=rate)
                f, p_lo = spectrum(lo, RATE)
                _, p_hi = spectrum(hi, rate)  # the same bin spacing at every rate
                bands, b_lo = sixth_octaves(f, p_lo)
                _, b_hi = sixth_octaves(f, p_hi[: len(p_lo)])
                levels[rate] = (10 * np.log10(b_lo + 1e-30), 10 * np.log10(b_hi + 1e-30))
        except RuntimeError as e:
            print(f"  not measured: {e}")
            return
        diffs = {}
        for rate, (d_lo, d_hi) in levels.items():
            top = max(d_lo.max(), d_hi.max())
            audible = (d_lo > top - 60) | (d_hi > top - 60)
            # A channel that changes its level with the rate (noise whose volume is modulated,
            # say) keeps its shape: compare shapes.
            offset = float(np.median((d_lo - d_hi)[audible]))
            diffs[rate] = (np.where(audible, d_lo - d_hi - offset, 0.0), audible, offset)
        diff, audible, offset = diffs[HIGH_RATE]
        mid = diffs[MID_RATE][0]
        over = np.abs(diff) > 3
        folded = over & (np.abs(mid) > 3) & (np.abs(mid) >= 0.6 * np.abs(diff))
        worst = int(np.argmax(np.abs(diff)))
        worst_all = max(worst_all, abs(float(diff[worst])))
        line = (f"  channel {c + 1:2}: largest difference {diff[worst]:+5.1f} dB in the band from {bands[worst]:5.0f} Hz; "
                f"{np.count_nonzero(over)} of {np.count_nonzero(audible)} bands beyond 3 dB: "
                f"{np.count_nonzero(folded)} folded back, {np.count_nonzero(over & ~folded)} smooth in the rate")
        if folded.any():
            f_worst = int(np.argmax(np.where(folded, np.abs(diff), 0)))
            folded_all = max(folded_all, abs(float(diff[f_worst])))
            line += f" (folded: {diff[f_worst]:+.1f} dB from {bands[f_worst]:.0f} Hz)"
        print(line + f" (levels {offset:+.1f} dB apart)")
    print(f"  largest of all channels: {worst_all:.1f} dB; largest folded back: {folded_all:.1f} dB")


def echo_report(song):
    g = song.globals
    amount, left, right = g[4], g[6], g[7]
    usec = song.tempos[0][1] if song.tempos else 500000
    quarter = usec / 1e6
    values = {"whole": 4, "half": 2, "quarter": 1, "eighth": 0.5, "sixteenth": 0.25, "32nd": 0.125}
    values.update({f"dotted {k}": 1.5 * v for k, v in list(values.items())})
    values.update({f"triplet {k}": v * 2 / 3 for k, v in list(values.items()) if "dotted" not in k})
    print(f"\necho (global delay, amount {amount}, at {60 / quarter:.1f} quarter notes a minute):")
    # The left side reads one sample later than the right for the same time value.
    for side, steps, extra in (("left", left, -1), ("right", right, 0)):
        seconds = (steps * DELAY_SAMPLES_PER_STEP + extra) / RATE
        name, beats = min(values.items(), key=lambda kv: abs(kv[1] * quarter - seconds))
        print(f"  {side:5} {seconds * 1000:6.1f} ms: nearest note value {name} ({beats * quarter * 1000:.1f} ms), "
              f"{(seconds - beats * quarter) * 1000:+.1f} ms off")
    senders = []
    for c in range(16):
        if song.notes[c]:
            patch = song.patch(song.program_of(c))
            mods = [patch[90 + 3 * i:93 + 3 * i] for i in range(patch[89])]
            if patch[PATCH_DELAY_SEND] or any(m[2] == PATCH_DELAY_SEND and m[1] != 64 for m in mods):
                senders.append(str(c + 1))
    print(f"  channels that send to it: {', '.join(senders) if senders else 'none'}"
          f"{'' if amount != 64 else ' (the delay is dry only)'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("args", nargs="*", metavar="SONG.bin | NAME=FIRST-LAST")
    ap.add_argument("--render", help="a render of SONG from its start (16-bit or float WAV at 44100 Hz)")
    ap.add_argument("--origin", type=int, default=0, help="tick at which bar 1 starts")
    ap.add_argument("--arc", help="FIRST-LAST: bars whose 8-bar stretches are compared")
    ap.add_argument("--kick", type=int, help="channel of the kick")
    ap.add_argument("--snare", type=int, help="channel of the snare")
    ap.add_argument("--crash", help="CHANNEL:KEY of the crash (engine key)")
    ap.add_argument("--riser", type=int, help="channel of a riser")
    ap.add_argument("--centroid", help="CHANNEL:FIRST-LAST: spectral centroid of that channel alone")
    ap.add_argument("--no-fold-back", action="store_true", help="skip the renders at 55125 and 88200 Hz")
    args = ap.parse_intermixed_args()  # sections may follow the options, as in the README
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tarn = os.environ.get("TARN", os.path.join(root, "build", "tools", "tarn"))
    song_path = next((a for a in args.args if "=" not in a), None)
    sections = []
    for a in args.args:
        if "=" in a:
            name, _, bars = a.partition("=")
            sections.append((name, parse_range(bars)))
    with tempfile.TemporaryDirectory() as tmp:
        if song_path is None:
            song_path = os.path.join(tmp, "song.bin")
            subprocess.run([tarn, "image", "-o", song_path], check=True, capture_output=True)
        song = Song(open(song_path, "rb").read())
        bars = Bars(song, args.origin)
        last_tick = max(song.times)
        last_bar = (last_tick - args.origin) // bars.bar_ticks + 1
        seconds = bars.ticks[-1][1] / RATE + 8  # the last tick and a tail
        if args.render:
            rate, mix = read_wav(args.render)
            if rate != RATE:
                sys.exit(f"{args.render}: {rate} Hz; the report reads renders at {RATE} Hz")
        else:
            mix = render(tarn, song_path, os.path.join(tmp, "mix.wav"), seconds)
        meter = Ebur128()
        print(f"song: {last_bar} bars, last event at tick {last_tick}, frame {bars.ticks[-1][1]}")
        loudness_report(meter, mix, bars, sections, parse_range(args.arc) if args.arc else None)
        repetition_report(song, bars, last_bar)
        if sections:
            transition_report(song, bars, sections, args)
        centroid, solo = None, None
        if args.centroid:
            channel, _, span = args.centroid.partition(":")
            centroid = (int(channel), parse_range(span))
            solo = render(tarn, song_path, os.path.join(tmp, "solo.wav"), seconds, solo=int(channel))
        top_end_report(mix, bars, last_bar, centroid, solo)
        if not args.no_fold_back:
            fold_back_report(song, tarn, tmp, seconds)
        echo_report(song)


if __name__ == "__main__":
    main()
