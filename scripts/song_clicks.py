#!/usr/bin/env python3
"""Looks for clicks where a channel's notes start and end.

    scripts/song_clicks.py SONG.bin RENDER.wav CHANNEL [--ratio R] [--list N] [--origin TICK]

RENDER.wav is a render of SONG.bin from its start with CHANNEL alone (tarn render
--solo CHANNEL; channels numbered 1 to 16). For every note start and release of the channel the
script finds the frame the player sends it at, and compares the largest second
difference of the left signal in the 6 ms after it (the event acts from the next
engine frame on) with the largest one of the same signal nearby: after the attack
for a start (the note's own waveform edges), before the event for a release. A
step or a corner in the waveform makes the first far larger than the second; a
smooth attack or release does not. Events whose ratio exceeds R are listed; a
release at the same time as a start of the channel is judged as that start.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from song_sections import read_wav  # noqa: E402
import song_timing  # noqa: E402


def channel_notes(data, channel):
    """(time, key, velocity) of one channel's note list (channel 0 to 15 as stored)."""
    u32 = song_timing.u32
    globals_ = u32(data, 8)
    at = 12 + 10 * globals_
    widths = [5, 4, 5, 4, 4, 4, 4, 4, 4, 4]
    for c in range(16):
        for k, width in enumerate(widths):
            count = u32(data, at)
            at += 4
            if c == channel and k == 0:
                times = song_timing.list_times(data, at, count)
                keys, vels, key, vel = [], [], 0, 0
                for i in range(count):
                    key = (key + data[at + 3 * count + i]) & 255
                    vel = (vel + data[at + 4 * count + i]) & 255
                    keys.append(key)
                    vels.append(vel)
                return list(zip(times, keys, vels))
            at += width * count
            if k == 0 and count == 0:
                break
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("song")
    ap.add_argument("wav")
    ap.add_argument("channel", type=int, choices=range(1, 17), metavar="CHANNEL", help="1 to 16")
    ap.add_argument("--ratio", type=float, default=4.0)
    ap.add_argument("--list", type=int, default=8)
    ap.add_argument("--origin", type=int, default=0, help="tick at which bar 1 starts (for the listing)")
    args = ap.parse_args()
    data = open(args.song, "rb").read()
    division, _, tempos, times = song_timing.read_times(data)
    frame_of = dict(song_timing.tick_frames(division, tempos, times, 44100)[0])
    x = read_wav(args.wav)[0::2]

    def peak_d2(lo, hi):
        lo, hi = max(lo, 2), min(hi, len(x))
        return max((abs(x[i] - 2 * x[i - 1] + x[i - 2]) for i in range(lo, hi)), default=0.0)

    notes = channel_notes(data, args.channel - 1)
    start_times = {time for time, _, vel in notes if vel}
    flagged, checked = [], 0
    for time, key, vel in notes:
        if not vel and time in start_times:
            continue  # a release at a note start: the start is judged instead
        e = frame_of[time]
        here_ = peak_d2(e, e + 264)
        if vel:
            ref = peak_d2(e + 1300, e + 3500)
        else:
            ref = peak_d2(e - 2200, e - 200)
        if here_ < 1e-4:
            continue
        checked += 1
        ratio = here_ / max(ref, 1e-9)
        if ratio > args.ratio:
            flagged.append((ratio, e, time, key, vel, here_))
    print(f"channel {args.channel}: {checked} audible note events, {len(flagged)} with a jump above {args.ratio}x")
    for ratio, e, time, key, vel, h in sorted(flagged, reverse=True)[: args.list]:
        bar, rest = divmod(time - args.origin, 4 * division)
        print(f"  {'start' if vel else 'release'} key {key} at bar {bar + 1} step {rest / 32:.2f} "
              f"({e / 44100:.3f} s): {ratio:.1f}x (jump {h:.4f})")


if __name__ == "__main__":
    main()
