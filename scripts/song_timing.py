#!/usr/bin/env python3
"""Where the ticks of a song image fall, computed the way the player counts frames.

    scripts/song_timing.py SONG.bin [--rate HZ] [--first N]

Prints the number of distinct event times, how many 32-bit remainder wraps the
tick-length arithmetic makes on the way, the frames of the first N ticks and the
frame of the last tick, next to the nominal frame (the exact tempo, unrounded).

Why a song author needs it: after each tick the player renders
floor(d x quarter_len / (division x 10000)) frames to the next event time (d ticks
ahead) and keeps the division remainder in a 32-bit accumulator, adding one frame
only when that accumulator wraps. Each interval between two distinct event times
therefore loses its fraction of a frame, and the song's running time in frames
depends on how many distinct times its events use, not only on its length in
ticks. With one tempo whose quarter_len is just below a multiple of the division
(371519 us at 44100 Hz and 128 ticks: 127.9999 frames per tick) every interval
loses almost one whole frame, so moving one event off a shared time moves the end
of the song by a frame.
"""
import argparse
import struct
import sys


def u32(data, at):
    if at + 4 > len(data):
        sys.exit(f"truncated image: a 32-bit field at offset {at} lies past the end ({len(data)} bytes)")
    return struct.unpack_from("<I", data, at)[0]


def list_times(data, at, count):
    """Absolute times of a byte-plane event list of `count` events at `at`."""
    times, t = [], 0
    for i in range(count):
        t += data[at + i] | data[at + count + i] << 8 | data[at + 2 * count + i] << 16
        times.append(t)
    return times


def read_times(data):
    """(division, song length, tempo records [(time, us)], set of event times)."""
    division, length, globals_ = u32(data, 0), u32(data, 4), u32(data, 8)
    at = 12
    tempos, t = [], 0
    for i in range(globals_):
        t += data[at + i] | data[at + globals_ + i] << 8 | data[at + 2 * globals_ + i] << 16
        tempos.append((t, u32(data, at + 3 * globals_ + 4 * i)))
    at += 10 * globals_
    times = {time for time, _ in tempos}
    widths = [5, 4, 5, 4, 4, 4, 4, 4, 4, 4]  # notes, programs, bends, controllers 1-7
    for _ in range(16):
        for k, width in enumerate(widths):
            count = u32(data, at)
            at += 4
            times.update(list_times(data, at, count))
            at += width * count
            if k == 0 and count == 0:
                break
    return division, length, tempos, times


def tick_frames(division, tempos, times, rate):
    """Frame of every distinct event time in order, and the number of remainder wraps."""
    division_x10000 = (division * 10000) & 0xFFFFFFFF
    quarter_len = (rate * 5000) & 0xFFFFFFFF
    tempo_at = dict(tempos)  # one record per time is all this script needs
    frame, remainder, wraps, result = 0, 0, 0, []
    ordered = sorted(times)
    for i, t in enumerate(ordered):
        if t in tempo_at:
            quarter_len = (rate // 100) * tempo_at[t] & 0xFFFFFFFF
        result.append((t, frame))
        if i + 1 < len(ordered):
            q, r = divmod((ordered[i + 1] - t) * quarter_len, division_x10000)
            remainder += r
            if remainder >= 1 << 32:
                remainder -= 1 << 32
                wraps += 1
                q += 1
            frame += q
    return result, wraps


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("song")
    ap.add_argument("--rate", type=int, default=44100)
    ap.add_argument("--first", type=int, default=6, help="show the frames of this many first ticks")
    args = ap.parse_args()
    data = open(args.song, "rb").read()
    division, length, tempos, times = read_times(data)
    ticks, wraps = tick_frames(division, tempos, times, args.rate)
    if not ticks:
        sys.exit("the song has no events")
    print(f"distinct event times: {len(ticks)} ({len(ticks) - 1} intervals), remainder wraps: {wraps}")
    print("first ticks (time: frame): " + ", ".join(f"{t}: {f}" for t, f in ticks[: args.first]))
    last_time, last_frame = ticks[-1]
    print(f"last tick: time {last_time}, frame {last_frame}; song length field {length} ticks")
    if len(tempos) == 1 and tempos[0][0] == 0:
        nominal = last_time * tempos[0][1] * args.rate / (division * 1e6)
        print(f"nominal frame of the last tick at the exact tempo: {nominal:.1f}")


if __name__ == "__main__":
    main()
