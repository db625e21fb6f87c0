#!/usr/bin/env python3
"""Measures the time from a key to its sound in `tarn keys`, through ALSA and a
private PulseAudio server whose sink writes what it plays into a pipe.

    scripts/keys_latency.py [--build DIR] [--notes N] [TARN_KEYS_OPTION ...]

It starts the server (as tests/e2e/run.sh does: paced by the system clock), runs
`tarn keys --patch kick --hold 150 --log LOG` (or the options given) on a
pseudo-terminal with ALSA's default device sent to that server, types the key `a`
N times (30 by default) 0.7 s apart, and reads the sink's pipe as the server
writes it. Two figures per note:

  reported  what tarn keys logs: from reading the key to when the device's queue
            says the note's first frame is played;
  at sink   from writing the key into the terminal to the first frame above
            -30 dBFS in the sink's output, each block of which is taken to start
            playing when it arrives (the server writes blocks of about 23 ms).

Prints the median, the lowest and the highest of each. Needs pulseaudio and the
native build (build/ by default).
"""
import argparse
import os
import pty
import random
import re
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE = 44100
THRESHOLD = 1000  # 16-bit units: about -30 dBFS


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--notes", type=int, default=30)
    args, keys_options = parser.parse_known_args()
    tarn = os.path.abspath(os.path.join(args.build, "tools", "tarn"))
    if not keys_options:
        keys_options = ["--patch", "kick", "--hold", "150"]

    work = tempfile.mkdtemp(prefix="keys_latency_")
    env = dict(os.environ, PULSE_RUNTIME_PATH=work, PULSE_STATE_PATH=work)
    fifo = os.path.join(work, "sink.fifo")
    server = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=false",
         "--disallow-exit=yes", "--disallow-module-loading=yes", "--log-target=file:" + work + "/log",
         "-L", "module-native-protocol-unix socket=%s/native auth-anonymous=1" % work,
         "-L", "module-pipe-sink file=%s use_system_clock_for_timing=yes" % fifo],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(work + "/native") and os.path.exists(fifo):
                break
            time.sleep(0.05)
        config = os.path.join(work, "alsa.conf")
        with open(config, "w") as f:
            f.write('pcm.!default {\n  type pulse\n  server "unix:%s/native"\n}\n' % work)

        blocks = []  # (arrival in ns, bytes) of what the sink wrote
        reading = True

        def read_sink():
            fd = os.open(fifo, os.O_RDONLY)
            while reading:
                data = os.read(fd, 1 << 20)
                blocks.append((time.monotonic_ns(), data))

        threading.Thread(target=read_sink, daemon=True).start()
        time.sleep(1.0)  # what the pipe held before the reader came is passed

        log = os.path.join(work, "keys.log")
        pid, terminal = pty.fork()
        if pid == 0:
            os.environ["ALSA_CONFIG_PATH"] = config
            os.execv(tarn, [tarn, "keys", "--log", log] + keys_options)

        def pump(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                ready, _, _ = select.select([terminal], [], [], 0.01)
                if ready:
                    try:
                        os.read(terminal, 65536)
                    except OSError:
                        return

        pump(1.5)
        typed = []
        for _ in range(args.notes):
            typed.append(time.monotonic_ns())
            os.write(terminal, b"a")
            pump(0.7 + random.random() * 0.05)  # keys fall anywhere in the sink's blocks
        os.write(terminal, b"\x1b")
        pump(1.0)
        os.waitpid(pid, 0)
        reading = False
    finally:
        server.terminate()
        server.wait()

    frames = []  # (time in ns, the larger side's magnitude)
    for arrival, data in blocks:
        for i in range(len(data) // 4):
            left, right = struct.unpack_from("<hh", data, 4 * i)
            frames.append((arrival + i * 1e9 / RATE, max(abs(left), abs(right))))
    at_sink = []
    j = 0
    for key in typed:
        while j < len(frames) and frames[j][0] < key - 5e6:
            j += 1
        before = max((f[1] for f in frames[max(0, j - RATE // 100):j]), default=0)
        m = j
        while m < len(frames) and frames[m][1] < THRESHOLD:
            m += 1
        if m < len(frames) and before < THRESHOLD:  # silence before the note: its onset is its own
            at_sink.append((frames[m][0] - key) / 1e6)

    reported = []
    with open(log) as f:
        for line in f:
            found = re.match(r"\d+ [\d.]+ 9. [0-9A-F]{2} ([0-9A-F]{2}) FD  # ([\d.]+) ms", line)
            if found and found.group(1) != "00":
                reported.append(float(found.group(2)))
    shutil.rmtree(work, ignore_errors=True)

    for name, values in (("reported", reported), ("at sink", at_sink)):
        if not values:
            print("%-9s no notes measured" % name)
            continue
        print("%-9s %2d notes: median %.1f ms, lowest %.1f ms, highest %.1f ms"
              % (name, len(values), statistics.median(values), min(values), max(values)))
    return 0 if reported and at_sink else 1


if __name__ == "__main__":
    sys.exit(main())
