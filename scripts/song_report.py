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
  is within 60 dB of that channel's loudest band. The reverb, the echo, the master high cut and the channels'
  choruses count samples, not seconds, and so sound different at another rate:
  both renders are made from a copy of the song with those off;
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
CLIP = 32600.5 / 32768  # the 16-bit conversion limits samples beyond +-32600
LIST_WIDTHS = [5, 4, 5, 4, 4, 4, 4, 4, 4, 4]  # notes, programs, bends, controllers 1-7
PATCH_DELAY_SEND = 65  # patch byte of the channel's delay send
PATCH_CHORUS_AMOUNT = 72  # patch byte of the channel chorus's wet/dry amount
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
        """The image with the reverb, echo, master high cut and every chorus off."""
        data = bytearray(self.data)
        g = self.globals_at
        data[g + GLOBAL_REVERB_INPUT] = 0
        data[g + GLOBAL_DELAY_AMOUNT] = 64
        data[g + GLOBAL_HIGH_CUT] = 127
        for at in self.patch_offsets:
            data[self.bank_at + at + PATCH_CHORUS_AMOUNT] = 64
        return bytes(data)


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
          "(reverb, echo, high cut and choruses off):")
    quiet = os.path.join(tmp, "quiet.bin")
    open(quiet, "wb").write(song.quiet_copy())
    worst_all = 0.0
    for c in range(16):
        if not song.notes[c]:
            continue
        try:
            lo = render(tarn, quiet, os.path.join(tmp, "lo.wav"), seconds, solo=c + 1)
            hi = render(tarn, quiet, os.path.join(tmp, "hi.wav"), seconds, solo=c + 1, rate=HIGH_RATE)
        except RuntimeError as e:
            print(f"  not measured: {e}")
            return
        f, p_lo = spectrum(lo, RATE)
        _, p_hi = spectrum(hi, HIGH_RATE)
        bands, b_lo = sixth_octaves(f, p_lo)
        _, b_hi = sixth_octaves(f, p_hi[: len(p_lo)])
        d_lo, d_hi = 10 * np.log10(b_lo + 1e-30), 10 * np.log10(b_hi + 1e-30)
        top = max(d_lo.max(), d_hi.max())
        audible = (d_lo > top - 60) | (d_hi > top - 60)
        # A channel compressor, whose look-ahead and detector count samples, and noise, whose
        # density per hertz halves at twice the rate, change the level, not the shape.
        offset = float(np.median((d_lo - d_hi)[audible]))
        diff = np.where(audible, d_lo - d_hi - offset, 0.0)
        worst = int(np.argmax(np.abs(diff)))
        over = np.count_nonzero(np.abs(diff) > 3)
        worst_all = max(worst_all, abs(float(diff[worst])))
        print(f"  channel {c + 1:2}: largest difference {diff[worst]:+5.1f} dB in the band from {bands[worst]:5.0f} Hz; "
              f"{over} of {np.count_nonzero(audible)} bands beyond 3 dB (levels {offset:+.1f} dB apart)")
    print(f"  largest of all channels: {worst_all:.1f} dB")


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
    ap.add_argument("--no-fold-back", action="store_true", help="skip the 88200 Hz renders")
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
