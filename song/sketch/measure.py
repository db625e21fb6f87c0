#!/usr/bin/env python3
"""Loudness, peak and clipping of a rendered song, overall and per section.

    song/sketch/measure.py RENDER.wav [--sections]

RENDER.wav is a 32-bit float render (tarn render --format f32). The peak is the
largest sample magnitude in dBFS; a clipped sample is one the 16-bit conversion
limits (|x| x 32768 above 32600 after rounding). Loudness comes from ffmpeg's
ebur128 filter (integrated, EBU R128 / ITU-R BS.1770).
"""
import argparse
import array
import math
import re
import struct
import subprocess
import sys

RATE = 44100
FRAMES_PER_TICK = 163839879 / 1280000  # 371519 us per quarter, 128 ticks, 44100 Hz


def read_f32(path):
    data = open(path, "rb").read()
    pos = 12
    fmt = None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", data, pos + 8)
        elif tag == b"data":
            if fmt is None or fmt[0] != 3:
                sys.exit("need a 32-bit float WAV (tarn render --format f32)")
            a = array.array("f")
            a.frombytes(data[pos + 8:pos + 8 + size])
            return a
        pos += 8 + size + (size & 1)
    sys.exit("no data chunk")


def loudness(path, start=None, duration=None):
    cmd = ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info"]
    if start is not None:
        cmd += ["-ss", f"{start:.3f}", "-t", f"{duration:.3f}"]
    cmd += ["-i", path, "-af", "ebur128=framelog=verbose", "-f", "null", "-"]
    out = subprocess.run(cmd, capture_output=True, text=True).stderr
    summary = out[out.rfind("Summary:"):]
    m = re.search(r"I:\s+(-?[\d.]+|-inf) LUFS", summary)
    return float(m.group(1)) if m else float("nan")


def peak_and_clips(samples, lo=0, hi=None):
    part = samples[lo:hi] if (lo or hi) else samples
    peak = max(max(part), -min(part))
    limit = 32600.5 / 32768
    clips = sum(1 for v in part if v > limit or v < -limit) if peak > limit else 0
    return peak, clips


def db(x):
    return 20 * math.log10(x) if x > 0 else float("-inf")


SECTIONS = [("intro", 1, 8), ("build", 9, 8), ("verse", 17, 16), ("chorus", 33, 16), ("interlude", 49, 8),
            ("break", 57, 16), ("build2", 73, 8), ("verse2", 81, 16), ("chorus2", 97, 16),
            ("chorus3", 113, 8), ("outro", 121, 12)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("wav")
    ap.add_argument("--sections", action="store_true")
    args = ap.parse_args()
    s = read_f32(args.wav)
    peak, clips = peak_and_clips(s)
    print(f"whole: {loudness(args.wav):6.1f} LUFS  peak {db(peak):6.2f} dBFS  clipped samples {clips}"
          f"  length {len(s) / 2 / RATE:.1f} s")
    if args.sections:
        for name, first, n in SECTIONS:
            a = (1 + 512 * (first - 1)) * FRAMES_PER_TICK / RATE
            d = 512 * n * FRAMES_PER_TICK / RATE
            p, c = peak_and_clips(s, 2 * int(a * RATE), 2 * int((a + d) * RATE))
            print(f"  {name:10} bars {first:3}-{first + n - 1:3}: {loudness(args.wav, a, d):6.1f} LUFS  "
                  f"peak {db(p):6.2f} dBFS  clipped {c}")


if __name__ == "__main__":
    main()
