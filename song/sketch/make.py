#!/usr/bin/env python3
"""Builds song/marigold.song.toml into an image and reports how it meets the
song's fixed frame (counts, distinct event times, streams at ticks 0, 1 and 3).

    song/sketch/make.py OUT.bin [--solo CH,...] [--mute CH,...]

Channels are numbered as in the image (0 to 15). --solo and --mute keep every
event but turn the silenced channels' notes into releases, so the timing stays.
"""
import argparse
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import build  # noqa: E402
import image  # noqa: E402

TARGET_NOTES = {0: 360, 1: 670, 2: 1416, 3: 496, 5: 736, 6: 210, 7: 179, 8: 932, 9: 359, 11: 704, 13: 1208}
TARGET_CC7 = {3: 3073, 5: 6146, 8: 6144, 11: 3050, 13: 6145}


def report(chans, data, bank, texts):
    print(f"image: {len(data)} bytes (136909 wanted)")
    times = {0}
    for c, ch in enumerate(chans):
        for lst in [ch.notes, ch.programs, ch.bends] + ch.controllers:
            times.update(e[0] for e in lst)
        if not ch.present():
            continue
        n, cc7 = len(ch.notes), len(ch.controllers[6])
        want = (TARGET_NOTES.get(c), TARGET_CC7.get(c, 1))
        flag = "" if (n, cc7) == want else "   <--"
        print(f"  ch{c:2}: notes {n:5}/{want[0]}  cc7 {cc7:5}/{want[1]}{flag}")
    print(f"distinct times {len(times)}/23812, last event {max(times)}/67326, time 2 used: {2 in times}")
    s = image.streams(chans)
    longest = max((len(x), tm) for tm, xs in s.items() for x in xs if tm != 1)
    print(f"stream at 1: {[len(x) for x in s[1]]} bytes; longest elsewhere {longest}")
    print("stream at 0:", " ".join(f"{b:02X}" for b in s[0][0]))
    print("stream at 1:", " ".join(f"{b:02X}" for b in s[1][0]))
    print("stream at 3:", " ".join(f"{b:02X}" for b in s.get(3, [b''])[0]))
    mods = sum(len(p["mods"]) for p in bank)
    print(f"patch bank {len(image.bank_bytes(bank))} bytes, {len(bank)} patches, {mods} modulation entries; "
          f"speech {len(image.speech_bytes(texts))} bytes, text {len(texts[0])} characters, "
          f"{len(texts[0].split())} words")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--solo", default="")
    ap.add_argument("--mute", default="")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()
    src = os.path.join(here, "..", "marigold.song.toml")
    data, chans, bank, texts = build.build(src)
    if not args.quiet:
        report(chans, data, bank, texts)
    present = {c for c, ch in enumerate(chans) if ch.present()}
    silence = set()
    if args.solo:
        silence = present - {int(c) for c in args.solo.split(",")}
    if args.mute:
        silence |= {int(c) for c in args.mute.split(",")}
    if silence:
        for c in silence:
            chans[c].notes = [(tm, k, 0) for tm, k, _ in chans[c].notes]
        data = image.build(128, 67326, [(0, 371519, 4, 4, 8)], chans,
                           build.build_globals(build.tomllib.load(open(src, "rb")).get("globals", {})),
                           bank, texts)
    open(args.out, "wb").write(data)


if __name__ == "__main__":
    main()
