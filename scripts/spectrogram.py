#!/usr/bin/env python3
"""Draws the spectrogram of a WAV file as a PNG, to look at what a render sings.

    scripts/spectrogram.py demo.wav demo.png [--top HZ] [--hop MS] [--start S] [--seconds S]
                                            [--scale ROWS] [--window N]

Reads 16-bit PCM or 32-bit float WAV (the left channel), computes a short-time
spectrum (Hann window of 1024 samples by default, 10 ms hop) with a small FFT of
its own, and writes magnitudes in dB (70 dB range, darker is louder) up to --top Hz,
with a faint line every 1000 Hz and a tick every second. Plain Python, no packages.
"""
import argparse
import cmath
import math
import struct
import sys
import zlib


def read_wav(path):
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"{path}: not a WAV file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        sys.exit(f"{path}: no fmt or data chunk")
    tag, channels, rate, _, _, bits = fmt
    if tag == 1 and bits == 16:
        values = struct.unpack(f"<{len(samples) // 2}h", samples[:len(samples) // 2 * 2])
        values = [v / 32768.0 for v in values]
    elif tag == 3 and bits == 32:
        values = list(struct.unpack(f"<{len(samples) // 4}f", samples[:len(samples) // 4 * 4]))
    else:
        sys.exit(f"{path}: format {tag} with {bits} bits is not supported")
    return values[::channels], rate


def fft(x):
    n = len(x)
    levels = n.bit_length() - 1
    a = [x[int(f"{i:0{levels}b}"[::-1], 2)] for i in range(n)]
    size = 2
    while size <= n:
        step = cmath.exp(-2j * math.pi / size)
        for start in range(0, n, size):
            w = 1
            for k in range(size // 2):
                u, v = a[start + k], a[start + k + size // 2] * w
                a[start + k], a[start + k + size // 2] = u + v, u - v
                w *= step
        size *= 2
    return a


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(png)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("wav")
    ap.add_argument("png")
    ap.add_argument("--top", type=float, default=5000.0, help="highest frequency shown, Hz")
    ap.add_argument("--hop", type=float, default=10.0, help="milliseconds between columns")
    ap.add_argument("--start", type=float, default=0.0, help="first second shown")
    ap.add_argument("--seconds", type=float, default=0.0, help="length shown (0: to the end)")
    ap.add_argument("--scale", type=int, default=2, help="pixel rows per frequency bin")
    ap.add_argument("--window", type=int, default=1024,
                    help="FFT length, a power of 2 (256 shows formants as bands, 1024 the harmonics)")
    args = ap.parse_args()

    x, rate = read_wav(args.wav)
    first = int(args.start * rate)
    last = len(x) if args.seconds <= 0 else min(len(x), first + int(args.seconds * rate))
    n = args.window
    if n < 16 or n & (n - 1):
        sys.exit("--window must be a power of 2")
    hop = max(1, int(rate * args.hop / 1000))
    window = [0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1)) for i in range(n)]
    size = max(n, 1024)  # short windows are zero-padded for a finer frequency grid
    pad = [0.0] * (size - n)
    bins = min(size // 2, int(args.top * size / rate))
    columns = []
    for at in range(first, last - n, hop):
        spectrum = fft([x[at + i] * window[i] for i in range(n)] + pad)
        columns.append([20 * math.log10(abs(spectrum[b]) + 1e-9) for b in range(bins)])
    if not columns:
        sys.exit("too short")
    loudest = max(max(c) for c in columns)
    scale = max(1, args.scale)
    height = bins * scale
    rows = []
    for y in range(height):
        b = bins - 1 - y // scale
        hz = b * rate / size
        grid = int(hz // 1000) != int((b + 1) * rate / size // 1000)
        row = []
        for c, col in enumerate(columns):
            shade = 255 - int(max(0.0, min(1.0, (col[b] - loudest + 70) / 70)) * 255)
            second = int((first + c * hop) // rate) != int((first + (c + 1) * hop) // rate)
            if grid or (second and y > height - 8):
                shade = min(shade, 160)
            row.append(shade)
        rows.append(row)
    write_png(args.png, len(columns), height, rows)
    print(f"{args.png}: {len(columns)} x {height}, {bins * rate / size:.0f} Hz at the top")


if __name__ == "__main__":
    main()
