#!/usr/bin/env python3
"""Time and peak memory of tarn build and tarn import on the largest inputs they
accept and on hostile ones they refuse, each run under /usr/bin/time -v.

    bench/authoring_limits.py [TARN]        (default: build/tools/tarn)

The inputs are made in a temporary folder (about 400 MB on disc, removed at the
end). Each line gives the input's size, the outcome (the exit status and the
first line of standard error), the wall and CPU time and the peak resident size,
also as a multiple of the input. Wall time counts waiting for a shared processor;
CPU time (user and system) does not."""
import os
import re
import struct
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tarn = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, 'build', 'tools', 'tarn')
PATCH = '[[patch]]\nname = "p"\n\n'


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def smf(tracks, division=480):
    data = b'MThd' + struct.pack('>IHHH', 6, 1, len(tracks), division)
    for t in tracks:
        data += b'MTrk' + struct.pack('>I', len(t)) + t
    return data


def two_hour_midi():
    """Two hours at 120 quarter notes a minute, division 480: ten parts in eighth
    notes (each a note-on and a note-off) and four controller-7 sweeps of five
    steps a second: about 720000 events."""
    tracks = [b'\x00\xff\x51\x03\x07\xa1\x20' + b'\x00\xff\x2f\x00']
    seconds = 7200
    for ch in range(10):
        t = bytearray()
        for i in range(seconds * 4):  # an eighth note is 240 ticks, 0.25 s
            key = 36 + (ch * 5 + i * 7) % 48
            t += vlq(40 if i else 0) + bytes([0x90 | ch, key, 64 + i % 60]) + vlq(200) + bytes([0x80 | ch, key, 64])
        tracks.append(bytes(t) + b'\x00\xff\x2f\x00')
    for ch in range(10, 14):
        t = bytearray(vlq(0) + bytes([0x90 | ch, 60, 90]))
        for i in range(seconds * 5):  # every 192 ticks
            t += vlq(192) + bytes([0xB0 | ch, 7, (i * 3) % 128])
        t += vlq(0) + bytes([0x80 | ch, 60, 64])
        tracks.append(bytes(t) + b'\x00\xff\x2f\x00')
    return smf(tracks)


def rows_source(events):
    """Controller events written as rows, the densest list a source holds: one
    note and events - 2 controller-7 values."""
    rows = ', '.join('[%d, %d]' % (i, i % 128) for i in range(events - 2))
    return PATCH + '[channel.1]\nnotes = [[0, "C4", 100, 1]]\ncc7 = [' + rows + ']\n'


def pattern_source():
    """A pattern of 499991 notes (999982 events with their releases) placed twice: the most events a few
    bytes of source make."""
    return PATCH + '[pattern.a]\nstep = 1\nnotes = "(C4 D4 E4 F4 G4 A4 B4 C5 D5 E5)*49999 C4"\n\n' \
                   '[channel.1]\nprogram = "p"\nplay = [{ at = 0, seq = "a*2" }]\n'


def run(label, args, size):
    proc = subprocess.run(['/usr/bin/time', '-v'] + args, capture_output=True, text=True, errors='replace')
    err = proc.stderr
    def field(name):
        m = re.search(r'\s' + re.escape(name) + r': (.*)', err)
        return m.group(1).strip() if m else '?'
    wall = field('Elapsed (wall clock) time (h:mm:ss or m:ss)')
    cpu = float(field('User time (seconds)')) + float(field('System time (seconds)'))
    rss = int(field('Maximum resident set size (kbytes)')) / 1024
    status = re.search(r'Exit status: (\d+)', err)
    first = next((l for l in err.splitlines() if l.strip() and not l.startswith('\t')), '')
    print('%-34s %10.1f MB  exit %s  wall %8s  cpu %6.2f s  peak %7.1f MB (%5.1fx)  %s' %
          (label, size / 1e6, status.group(1) if status else '?', wall, cpu, rss, rss * 2**20 / max(size, 1),
           first[:110]))


def main():
    with tempfile.TemporaryDirectory() as d:
        def write(name, data):
            path = os.path.join(d, name)
            with open(path, 'wb') as f:
                f.write(data.encode() if isinstance(data, str) else data)
            return path

        print('accepted:')
        midi = write('two_hours.mid', two_hour_midi())
        source = os.path.join(d, 'two_hours.song.toml')
        run('import: two-hour MIDI file', [tarn, 'import', midi, '-o', source], os.path.getsize(midi))
        run('build: its source', [tarn, 'build', source, '-o', os.path.join(d, 'two_hours.song')], os.path.getsize(source))
        rows = write('rows.song.toml', rows_source(2097152))
        run('build: 2097152 events as rows', [tarn, 'build', rows, '-o', os.path.join(d, 'rows.song')], os.path.getsize(rows))
        pattern = write('pattern.song.toml', pattern_source())
        run('build: 1999964 events of a pattern', [tarn, 'build', pattern, '-o', os.path.join(d, 'pattern.song')],
            os.path.getsize(pattern))
        with open(os.path.join(root, 'song', 'marigold.song.toml')) as f:
            embedded = write('marigold.song.toml', f.read())
        run('build: the embedded song', [tarn, 'build', embedded, '-o', os.path.join(d, 'marigold.song')],
            os.path.getsize(embedded))

        print('refused:')
        cases = {
            'source past the song\'s events': rows_source(2097153),
            '50000 nested groups': PATCH + '[pattern.a]\nnotes = "' + '(' * 50000 + 'C4' + ')*1' * 50000 + '"\n',
            'empty groups 99999^3 times': PATCH + '[pattern.a]\nnotes = "C4 ((()*99999)*99999)*99999"\n',
            'a placement of 2e8 events': PATCH + '[pattern.a]\nstep = 1\nnotes = "(C4)*99999"\n[channel.1]\n'
                                                 'play = [{ at = 0, seq = "a*1000" }]\n',
            '4000001 lane tokens (8 MB)': PATCH + '[pattern.a]\nnotes = "C4' + ' .' * 4000000 + '"\n',
            'speech text of 30 MB': PATCH + '[speech]\ntexts = ["' + 'x' * 30000000 + '"]\n',
            '100 MB source': PATCH + '[pattern.a]\nnotes = "C4' + ' .' * 50000000 + '"\n',
        }
        for name, text in cases.items():
            path = write('refused.song.toml', text)
            run('build: ' + name, [tarn, 'build', path, '-o', os.path.join(d, 'never.song')], os.path.getsize(path))
        body = b'\x00\xc0\x01' + b'\x00\x02' * 8000000 + b'\x00\xff\x2f\x00'
        midi = write('events.mid', b'MThd' + struct.pack('>IHHH', 6, 0, 1, 96) + b'MTrk' + struct.pack('>I', len(body)) + body)
        run('import: 8000000 events (16 MB)', [tarn, 'import', midi, '-o', os.path.join(d, 'never.toml')], os.path.getsize(midi))
        body = b'\xff\xff\xff\x7f\xff\x51\x03\x07\xa1\x20' * 1000000 + b'\x00\xff\x2f\x00'
        note = b'\x00\x90\x3c\x64\x60\x80\x3c\x40\x00\xff\x2f\x00'
        midi = write('bridging.mid', smf([note, body], 96))
        run('import: 1000000 tempos 2^28 apart', [tarn, 'import', midi, '-o', os.path.join(d, 'bridged.toml')],
            os.path.getsize(midi))


main()
