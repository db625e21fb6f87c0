"""Song image writer and checks for the Marigold sketch.

Events are given at absolute ticks; this module sorts each list (stably), codes
time and value deltas into byte planes and lays out the image the player reads.
It also rebuilds the event streams of chosen ticks the way the sequencer writes
them, so the sketch can check stream sizes without running the player.
"""
import struct

CONTROLLERS = 7


def u32(v):
    return struct.pack("<I", v)


class Channel:
    def __init__(self):
        self.notes = []  # (time, key, velocity)
        self.programs = []  # (time, program)
        self.bends = []  # (time, lsb, msb)
        self.controllers = [[] for _ in range(CONTROLLERS)]  # [k]: controller k + 1, (time, value)

    def note(self, at, length, key, velocity):
        assert 0 <= key < 128 and 1 <= velocity < 128, (at, key, velocity)
        self.notes.append((at, key, velocity))
        if length is not None:
            self.notes.append((at + length, key, 0))

    def present(self):
        return bool(self.notes)


def planes(events, values):
    events = sorted(events, key=lambda e: e[0])
    c = len(events)
    out = bytearray((3 + values) * c)
    prev_t, prev_v = 0, [0] * values
    for i, e in enumerate(events):
        d = e[0] - prev_t
        assert 0 <= d <= 0xFFFFFF
        prev_t = e[0]
        out[i], out[c + i], out[2 * c + i] = d & 255, d >> 8 & 255, d >> 16
        for j in range(values):
            v = e[1 + j]
            assert 0 <= v < 128, e
            out[(3 + j) * c + i] = (v - prev_v[j]) & 255
            prev_v[j] = v
    return u32(c) + bytes(out)


def patch_bytes(p):
    assert len(p["voice"]) == 59 and len(p["channel"]) == 29
    out = bytes(p["voice"]) + bytes(p["channel"]) + bytes([p["polyphony"], len(p["mods"])])
    for m in p["mods"]:
        out += bytes(m)
    return out


def bank_bytes(patches):
    table, records = b"", b""
    for p in patches:
        table += u32(4 * len(patches) + len(records))
        records += patch_bytes(p)
    return table + records


def speech_bytes(texts):
    out = u32(len(texts))
    at = 4 + 4 * len(texts)
    for t in texts:
        out += u32(at)
        at += len(t) + 1
    for t in texts:
        out += t.encode("ascii") + b"\0"
    return out


def build(division, length, tempos, channels, globals_, patches, texts):
    out = u32(division) + u32(length) + u32(len(tempos))
    n = len(tempos)
    rec = bytearray(10 * n)
    prev = 0
    for i, (t, us, num, den, third) in enumerate(tempos):
        d = t - prev
        prev = t
        rec[i], rec[n + i], rec[2 * n + i] = d & 255, d >> 8 & 255, d >> 16
        rec[3 * n + 4 * i: 3 * n + 4 * i + 4] = u32(us)
        rec[7 * n + i], rec[8 * n + i], rec[9 * n + i] = num, den, third
    out += bytes(rec)
    for ch in channels:
        if not ch.present():
            out += u32(0)
            continue
        out += planes(ch.notes, 2) + planes(ch.programs, 1) + planes(ch.bends, 2)
        for lane in ch.controllers:
            out += planes(lane, 1)
    out += u32(len(globals_)) + bytes(globals_)
    bank = bank_bytes(patches)
    out += u32(len(bank)) + bank
    speech = speech_bytes(texts)
    out += u32(len(speech)) + speech
    return out


def streams(channels):
    """Every tick's stream as {time: [bytes, ...]} (several ticks at one time when a
    non-note list has two events at that time), as the sequencer writes them."""
    # Per channel and list: the events in time order, consumed one per tick
    # (notes: all due at once).
    order = []
    for c, ch in enumerate(channels):
        if not ch.present():
            continue
        lists = [("prog", sorted(ch.programs, key=lambda e: e[0]))]
        for k in range(CONTROLLERS):
            lists.append((k + 1, sorted(ch.controllers[k], key=lambda e: e[0])))
        lists.append(("bend", sorted(ch.bends, key=lambda e: e[0])))
        lists.append(("notes", sorted(ch.notes, key=lambda e: e[0])))
        order.append((c, lists))
    cursors = {(c, i): 0 for c, lists in order for i in range(len(lists))}
    result = {}
    while True:
        pending = [lists[i][1][cursors[(c, i)]][0] for c, lists in order for i in range(len(lists))
                   if cursors[(c, i)] < len(lists[i][1])]
        if not pending:
            return result
        now = min(pending)
        stream, status = bytearray(), None

        def emit(st, data):
            nonlocal status
            if st != status:
                stream.append(st)
                status = st
            stream.extend(data)

        for c, lists in order:
            for i, (kind, events) in enumerate(lists):
                j = cursors[(c, i)]
                if j >= len(events) or events[j][0] != now:
                    continue
                if kind == "notes":
                    while j < len(events) and events[j][0] == now:
                        emit(0x90 + c, events[j][1:3])
                        j += 1
                elif kind == "prog":
                    emit(0xC0 + c, events[j][1:2])
                    j += 1
                elif kind == "bend":
                    emit(0xE0 + c, events[j][1:3])
                    j += 1
                else:
                    emit(0xB0 + c, (kind, events[j][1]))
                    j += 1
                cursors[(c, i)] = j
        stream.append(0xFD)
        result.setdefault(now, []).append(bytes(stream))
