"""Builds a song image from song source (docs/song-format.md), for trying the song
out before `tarn build` exists. Covers what song/marigold.song.toml uses: named
patch parameters with their defaults, patterns with note and controller lanes
(chords, lengths, velocities, ramps, groups), placements, event lists and speech
texts.
"""
import re
import tomllib

import image

OSC_MODES = ["off", "tri_saw", "pulse", "sine", "noise", "fm_sine", "aux_a", "aux_b"]
FILTER_MODES = ["bypass", "low_pass", "band_pass", "high_pass", "notch", "peak", "ladder_low_pass",
                "ladder_high_pass"]
DIST_MODES = ["off", "overdrive", "clip", "bit_crusher", "decimator", "low_pass", "band_pass", "high_pass",
              "notch", "peak", "ladder_low_pass", "ladder_high_pass"]
LFO_MODES = ["saw", "triangle", "square", "sine", "sample_hold"]
NAMES = {"polarity": ["positive", "negative", "bipolar"], "filter_routing": ["single", "serial", "parallel"],
         "keysync": ["none", "phase", "full"], "fx_order": ["distortion_first", "chorus_first"],
         "stereo": ["linked", "separate"]}


def _params():
    t = {}  # (group, key) -> (byte, default, names)
    t[("voice", "pan")] = (0, 64, None)
    t[("voice", "transpose")] = (1, 64, None)
    for g, at, mode in (("osc1", 2, 1), ("osc2", 8, 0), ("osc3", 14, 0)):
        for i, (k, d) in enumerate([("mode", mode), ("ring", 0), ("transpose", 64), ("detune", 64),
                                    ("color", 64), ("volume", 100)]):
            t[(g, k)] = (at + i, d, OSC_MODES if k == "mode" else None)
    for g, at in (("filter1", 20), ("filter2", 23)):
        for i, (k, d) in enumerate([("mode", 0), ("cutoff", 127), ("resonance", 0)]):
            t[(g, k)] = (at + i, d, FILTER_MODES if k == "mode" else None)
    t[("voice", "filter_routing")] = (26, 0, NAMES["filter_routing"])
    t[("voice", "filter_balance")] = (27, 64, None)
    for g, at in (("distortion", 28), ("channel_distortion", 68)):
        for i, (k, d) in enumerate([("mode", 0), ("drive", 32), ("param_a", 127), ("param_b", 64)]):
            t[(g, k)] = (at + i, d, DIST_MODES if k == "mode" else None)
    for g, at in (("env1", 32), ("env2", 38)):
        for i, (k, d) in enumerate([("attack", 0), ("decay", 64), ("sustain", 100), ("sustain_time", 64),
                                    ("release", 32), ("amplify", 128)]):
            t[(g, k)] = (at + i, d, None)
    for g, at in (("lfo1", 44), ("lfo2", 51)):
        for i, (k, d) in enumerate([("mode", 3), ("keysync", 0), ("env_mode", 0), ("rate", 64), ("phase", 0),
                                    ("polarity", 0), ("amplify", 64)]):
            t[(g, k)] = (at + i, d, LFO_MODES if k == "mode" else NAMES["polarity"] if k == "polarity" else None)
    t[("voice", "keysync")] = (58, 0, NAMES["keysync"])
    for i, k in enumerate(["volume", "aux_a_receive", "aux_b_receive", "aux_a_send", "aux_b_send", "reverb_send",
                           "delay_send"]):
        t[("channel", k)] = (59 + i, 100 if k == "volume" else 0, None)
    t[("channel", "fx_order")] = (66, 0, NAMES["fx_order"])
    t[("channel", "bass_boost")] = (67, 0, None)
    for i, (k, d) in enumerate([("amount", 64), ("feedback", 64), ("left_time", 0), ("right_time", 0),
                                ("mod_rate", 0), ("mod_depth", 0), ("mod_phase", 64)]):
        t[("chorus", k)] = (72 + i, d, None)
    for i, (k, d) in enumerate([("mode", 0), ("stereo", 0), ("auto_gain", 0), ("lookahead", 0), ("threshold", 64),
                                ("ratio", 64), ("attack", 0), ("release", 64), ("output_gain", 64)]):
        t[("compressor", k)] = (79 + i, d, ["off", "peak", "rms"] if k == "mode" else
                                NAMES["stereo"] if k == "stereo" else None)
    return t


PATCH_PARAMS = _params()
SOURCES = ["velocity", "cc1", "cc2", "cc3", "cc4", "cc5", "cc6", "cc7", "env1", "env2", "lfo1", "lfo2", "key"]


def param_value(v, names):
    if isinstance(v, str):
        return names.index(v)
    return v


def build_patch(p):
    data = [0] * 88
    for (g, k), (byte, d, _) in PATCH_PARAMS.items():
        data[byte] = d
    for g, group in p.items():
        if g in ("name", "polyphony", "mod"):
            continue
        for k, v in group.items():
            byte, _, names = PATCH_PARAMS[(g, k)]
            data[byte] = param_value(v, names)
    mods = []
    for m in p.get("mod", []):
        src = SOURCES.index(m["from"]) if isinstance(m["from"], str) else m["from"]
        to = m["to"]
        if isinstance(to, str):
            g, k = to.split(".")
            to = PATCH_PARAMS[(g, k)][0]
        mods.append((src, m["amount"], to))
    return {"voice": data[:59], "channel": data[59:], "polyphony": p.get("polyphony", 8), "mods": mods}


def build_globals(g):
    data = [50, 100, 10, 48, 64, 64, 0, 0, 0, 0, 64, 0, 127, 0, 0, 0, 0, 64, 64, 0, 64, 64]
    for i, k in enumerate(["time", "high_cut", "low_cut", "input"]):
        data[i] = g.get("reverb", {}).get(k, data[i])
    for i, k in enumerate(["amount", "feedback", "left_time", "right_time", "mod_rate", "mod_depth", "mod_phase"]):
        data[4 + i] = g.get("delay", {}).get(k, data[4 + i])
    data[11] = g.get("master", {}).get("low_cut", 0)
    data[12] = g.get("master", {}).get("high_cut", 127)
    for i, k in enumerate(["mode", "stereo", "auto_gain", "lookahead", "threshold", "ratio", "attack", "release",
                           "output_gain"]):
        v = g.get("compressor", {}).get(k, data[13 + i])
        data[13 + i] = param_value(v, ["off", "peak", "rms"] if k == "mode" else NAMES["stereo"])
    return data + list(g.get("extra", [0]))


KEY_RE = re.compile(r"^([A-Ga-g])([#b]?)(-?\d+)")
BASE = {"c": 0, "d": 2, "e": 4, "f": 5, "g": 7, "a": 9, "b": 11}


def parse_key(s):
    m = KEY_RE.match(s)
    if not m:
        raise ValueError(f"not a note: {s}")
    k = BASE[m.group(1).lower()] + (1 if m.group(2) == "#" else -1 if m.group(2) == "b" else 0)
    return k + 12 * (int(m.group(3)) + 1), s[m.end():]


def tokens(lane):
    """Unrolled step tokens of a lane (groups expanded, comments and bar lines dropped)."""
    lane = re.sub(r"(^|(?<=\s))#[^\n]*", " ", lane)  # a comment starts a token; F#4 is a note
    pos = 0

    def items():
        nonlocal pos
        out = []
        while pos < len(lane):
            c = lane[pos]
            if c.isspace() or c == "|":
                pos += 1
            elif c == "(":
                pos += 1
                inner = items()
                m = re.match(r"\)\*(\d+)", lane[pos:])
                assert m, lane[pos:pos + 20]
                pos += m.end()
                out.extend(inner * int(m.group(1)))
            elif c == ")":
                return out
            else:
                m = re.match(r"[^\s|()]+", lane[pos:])
                out.append(m.group(0))
                pos += m.end()
        return out

    return items()


def read_pattern(p, division):
    step = p.get("step", "1/16")
    if isinstance(step, str):
        n = int(step.split("/")[1])
        step_ticks = 4 * division // n
    else:
        step_ticks = step
    velocity = p.get("velocity", 100)
    notes, steps = [], 0  # notes: [step, length, key, velocity, ring]
    if "notes" in p:
        toks = tokens(p["notes"])
        held = []
        for st, tk in enumerate(toks):
            if tk == ".":
                held = []
                continue
            if tk == "-":
                assert held, "'-' without a note"
                for h in held:
                    h[1] += 1
                continue
            held = []
            for one in tk.split("+"):
                key, rest = parse_key(one)
                vel, ring = velocity, False
                m = re.match(r"v(\d+)", rest)
                if m:
                    vel = int(m.group(1))
                    rest = rest[m.end():]
                if rest == "~":
                    ring, rest = True, ""
                assert rest == "", one
                n = [st, 0 if (ring or vel == 0) else 1, key, vel, ring]
                notes.append(n)
                if n[1]:
                    held.append(n)
        steps = len(toks)
    ccs = {}
    for c in range(1, 8):
        lane = p.get(f"cc{c}")
        if lane is None:
            continue
        toks = tokens(lane)
        out = []
        st = 0
        while st < len(toks):
            tk = toks[st]
            if tk in (".", "-"):
                st += 1
                continue
            if ".." in tk:
                a, b = (int(x) for x in tk.split(".."))
                n = 1
                while st + n < len(toks) and toks[st + n] == "-":
                    n += 1
                assert n >= 2
                for i in range(n):
                    num = (b - a) * i * 2
                    den = (n - 1) * 2
                    q = tdiv(num + (n - 1 if num >= 0 else -(n - 1)), den)
                    out.append((st + i, a + q))
                st += n
            else:
                out.append((st, int(tk)))
                st += 1
        ccs[c] = out
        steps = max(steps, len(toks))
    steps = max(steps, p.get("steps", 0))
    return {"step": step_ticks, "notes": notes, "cc": ccs, "steps": steps}


def tdiv(a, b):
    """Integer division truncating toward zero, as in C++."""
    return -((-a) // b) if a < 0 else a // b


def parse_time(v, division):
    """Ticks, or "BAR:BEAT:TICK" in 4/4 counted from 1:1:0."""
    if isinstance(v, int):
        return v
    parts = [int(x) for x in v.split(":")]
    bar, beat, tick = parts + [1, 0][len(parts) - 1:]
    return (bar - 1) * 4 * division + (beat - 1) * division + tick


def build(path):
    src = tomllib.load(open(path, "rb"))
    division = src.get("song", {}).get("division", 128)
    tempos = []
    for r in src.get("tempo", []):
        us = r.get("usec") or round(60e6 / r["bpm"])
        num, den = (int(x) for x in r.get("metre", "4/4").split("/"))
        tempos.append((parse_time(r["at"], division), us, num, den, r.get("third", 8)))
    patches = src.get("patch", [])
    index = {p.get("name", f"patch{i}"): i for i, p in enumerate(patches)}
    patterns = {name: read_pattern(p, division) for name, p in src.get("pattern", {}).items()}
    channels = [image.Channel() for _ in range(16)]
    seq = 0
    for number, c in src.get("channel", {}).items():
        ch = int(number) - 1
        pend = {"notes": [], "programs": [], "bends": [], "cc": {k: [] for k in range(1, 8)}}

        def add(lst, t, cls, values):
            nonlocal seq
            lst.append((t, cls, seq, values))
            seq += 1

        def prog(v):
            return index[v] if isinstance(v, str) else v

        if "program" in c:
            add(pend["programs"], 0, 1, (prog(c["program"]),))
        for t, v in c.get("programs", []):
            add(pend["programs"], parse_time(t, division), 1, (prog(v),))
        for t, v in c.get("bends", []):
            add(pend["bends"], parse_time(t, division), 1, (v & 127, v >> 7))
        for k in range(1, 8):
            for t, v in c.get(f"cc{k}", []):
                add(pend["cc"][k], parse_time(t, division), 1, (v,))
        for row in c.get("notes", []):
            t = parse_time(row[0], division)
            key = row[1] if isinstance(row[1], int) else parse_key(row[1])[0]
            add(pend["notes"], t, 1, (key, row[2]))
            if len(row) == 4:
                add(pend["notes"], t + row[3], 0, (key, 0))
        for pl in c.get("play", []):
            at = parse_time(pl["at"], division)
            tr = pl.get("transpose", 0)
            for word in pl["seq"].split():
                name, _, times = word.partition("*")
                pat = patterns[name]
                for _ in range(int(times or 1)):
                    for st, length, key, vel, ring in pat["notes"]:
                        t = at + st * pat["step"]
                        add(pend["notes"], t, 1, (key + tr, vel))
                        if length:
                            add(pend["notes"], t + length * pat["step"], 0, (key + tr, 0))
                    for k, vals in pat["cc"].items():
                        for st, v in vals:
                            add(pend["cc"][k], at + st * pat["step"], 1, (v,))
                    at += pat["steps"] * pat["step"]

        def order(lst):
            return [(e[0],) + e[3] for e in sorted(lst, key=lambda e: (e[0], e[1], e[2]))]

        chan = channels[ch]
        chan.notes = order(pend["notes"])
        chan.programs = order(pend["programs"])
        chan.bends = order(pend["bends"])
        chan.controllers = [order(pend["cc"][k]) for k in range(1, 8)]
    last = max((e[0] for ch in channels for lst in [ch.notes, ch.programs, ch.bends] + ch.controllers for e in lst),
               default=0)
    length = src.get("song", {}).get("length", last)
    if isinstance(length, str):
        length = parse_time(length, division)
    bank = [build_patch(p) for p in patches]
    texts = src.get("speech", {}).get("texts", [])
    data = image.build(division, length, tempos, channels, build_globals(src.get("globals", {})), bank, texts)
    return data, channels, bank, texts
