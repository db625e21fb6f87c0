#!/usr/bin/env python3
"""Loudness, peak and clipped samples of a render, for the whole song and per section.

    scripts/song_sections.py SONG.bin RENDER.wav [NAME=FIRST-LAST ...] [--origin TICK]

RENDER.wav is a render of SONG.bin from its start (tarn render; 16-bit or 32-bit
float). Each section is a range of bars (4/4, counted from 1, bar 1 starting at
tick --origin); its start and end frames come from the player's own tick
arithmetic (scripts/song_timing.py). Loudness is ffmpeg's ebur128 filter
(integrated, EBU R128; nan without ffmpeg); the peak is the largest sample
magnitude in dBFS; a clipped sample is one the 16-bit conversion limits: in a float
render |x| x 32768 rounds above 32600, in a 16-bit render, where the conversion has
already limited it, it lies at the clip level of +-32600 (so a sample that came out
at exactly 32600 unclipped counts too, which tarn render's own count does not).
"""
import argparse
import array
import bisect
import math
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import song_timing  # noqa: E402

RATE = 44100


def read_wav(path):
    """The samples of a WAV file as floats, 1.0 full scale."""
    return read_wav_format(path)[0]


def read_wav_format(path):
    """The samples as floats and the bits of a sample: 16 or 32."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"{path}: not a WAV file")
    pos, fmt = 12, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", data, pos + 8)
        elif tag == b"data" and fmt:
            body = data[pos + 8:pos + 8 + size]
            if fmt[0] == 3 and fmt[5] == 32:
                a = array.array("f")
                a.frombytes(body)
                return a, 32
            if fmt[0] == 1 and fmt[5] == 16:
                a = array.array("h")
                a.frombytes(body)
                return array.array("f", (v / 32768.0 for v in a)), 16
            sys.exit(f"{path}: 16-bit PCM or 32-bit float only")
        pos += 8 + size + (size & 1)
    sys.exit(f"{path}: no fmt or data chunk")


def loudness(path, start=None, duration=None):
    cmd = ["ffmpeg", "-hide_banner", "-nostats"]
    if start is not None:
        cmd += ["-ss", f"{start:.4f}", "-t", f"{duration:.4f}"]
    cmd += ["-i", path, "-af", "ebur128", "-f", "null", "-"]
    try:
        err = subprocess.run(cmd, capture_output=True, text=True).stderr
    except FileNotFoundError:
        return float("nan")
    m = re.search(r"I:\s+(-?[\d.]+|-inf) LUFS", err[err.rfind("Summary:"):])
    return float(m.group(1)) if m else float("nan")


CLIP = 32600  # the 16-bit conversion's clip level


def peak_and_clips(samples, bits):
    if not samples:
        return 0.0, 0
    peak = max(max(samples), -min(samples))
    if bits == 16:
        # Already converted: what was beyond the clip level now lies at it.
        limit = CLIP / 32768
        return peak, sum(1 for v in samples if v >= limit or v <= -limit) if peak >= limit else 0
    limit = (CLIP + 0.5) / 32768  # x * 32768 rounds above the clip level
    return peak, sum(1 for v in samples if v > limit or v < -limit) if peak > limit else 0


def db(x):
    return 20 * math.log10(x) if x > 0 else float("-inf")


def frame_at(tick, ticks, division, tempos):
    """Frame of a song time: the last tick at or before it, plus the frames the
    player renders from there at the tempo in force."""
    i = bisect.bisect_right([t for t, _ in ticks], tick) - 1
    t0, f0 = ticks[max(i, 0)]
    usec = 500000
    for at, us in tempos:
        if at <= t0:
            usec = us
    return f0 + (tick - t0) * ((RATE // 100) * usec) // (division * 10000)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("song")
    ap.add_argument("wav")
    ap.add_argument("sections", nargs="*", help="NAME=FIRST-LAST, bars counted from 1")
    ap.add_argument("--origin", type=int, default=0, help="tick at which bar 1 starts")
    args = ap.parse_intermixed_args()
    data = open(args.song, "rb").read()
    division, _, tempos, times = song_timing.read_times(data)
    ticks, _ = song_timing.tick_frames(division, tempos, times, RATE)
    samples, bits = read_wav_format(args.wav)
    peak, clips = peak_and_clips(samples, bits)
    print(f"{'whole':12} {loudness(args.wav):6.1f} LUFS  peak {db(peak):6.2f} dBFS  clipped {clips}")
    for section in args.sections:
        name, _, bars = section.partition("=")
        first, _, last = bars.partition("-")
        bar_ticks = 4 * division
        a = frame_at(args.origin + (int(first) - 1) * bar_ticks, ticks, division, tempos)
        b = frame_at(args.origin + int(last) * bar_ticks, ticks, division, tempos)
        p, c = peak_and_clips(samples[2 * a:2 * b], bits)
        print(f"{name:12} {loudness(args.wav, a / RATE, (b - a) / RATE):6.1f} LUFS  peak {db(p):6.2f} dBFS  "
              f"clipped {c}  (bars {first}-{last})")


if __name__ == "__main__":
    main()
