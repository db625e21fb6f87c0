#!/usr/bin/env python3
"""Measures how soon `tarn play --watch` is heard playing a saved change.

    scripts/watch_latency.py BUILD_DIR [SAVES]

Starts a private PulseAudio server whose sink writes what it plays into a named
pipe, paced by the system clock, and plays a song through ALSA's pulse plugin
with `tarn play --watch --loop`. The song holds one sine note; each save turns
its oscillator off or on again, saved as editors save (a new file renamed over the
old). The time from a save (the file's modification time) to the first 10 ms of
the sink's output on the other side of the level change is the latency heard at
the sound server; the tool's own figure (the status line's "reloaded N ms after
the save, heard after M ms") is printed beside it, and the summary adds the
device underruns that the status line reported (a gap heard). Needs pulseaudio
and ALSA's pulse plugin (libasound2-plugins). Prints one line per save and a
summary.
"""
import math
import os
import pty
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
CHUNK = 441  # frames: 10 ms

SONG = """[[tempo]]
at = 0
bpm = 120
[globals.reverb]
input = 0
[[patch]]
name = "tone"
osc1 = {{ mode = "{mode}", volume = 100 }}
env1 = {{ attack = 0, release = 0 }}
[channel.1]
program = "tone"
notes = [[0, 69, 100, 8192]]
"""


def main():
    build = os.path.abspath(sys.argv[1])
    saves = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    tarn = os.path.join(build, "tools", "tarn")
    work = tempfile.mkdtemp(prefix="tarn-latency-")
    procs = []
    try:
        run(tarn, work, saves, procs)
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


def run(tarn, work, saves, procs):
    env = dict(os.environ, PULSE_RUNTIME_PATH=work, PULSE_STATE_PATH=work)
    socket = os.path.join(work, "native")
    fifo = os.path.join(work, "sink.fifo")
    procs.append(subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--high-priority=yes", "--realtime=yes", "--exit-idle-time=-1", "--use-pid-file=no", "--system=false",
         "--disallow-exit=yes", "--disallow-module-loading=yes", "--log-target=file:" + os.path.join(work, "log"),
         "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % socket,
         "-L", "module-pipe-sink file=%s format=s16le rate=%d channels=2 use_system_clock_for_timing=yes"
         % (fifo, RATE)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for _ in range(100):
        if os.path.exists(socket) and os.path.exists(fifo):
            break
        time.sleep(0.1)
    else:
        sys.exit("watch_latency: the sound server did not start")

    # The sink's output, 10 ms at a time, with the moment each arrived.
    levels = []
    lock = threading.Lock()

    def listen():
        raise_priority(threading.get_native_id())
        with open(fifo, "rb", buffering=0) as f:
            pending = b""
            while True:
                data = f.read(CHUNK * 4 - len(pending))
                if not data:
                    return
                pending += data
                if len(pending) < CHUNK * 4:
                    continue
                now = time.time()
                samples = struct.unpack("<%dh" % (CHUNK * 2), pending)
                pending = b""
                rms = math.sqrt(sum(s * s for s in samples[0::2]) / CHUNK)
                with lock:
                    levels.append((now, rms))

    threading.Thread(target=listen, daemon=True).start()

    conf = os.path.join(work, "alsa.conf")
    with open(conf, "w") as f:
        f.write('pcm.!default {\n  type pulse\n  server "unix:%s"\n}\n' % socket)
    song = os.path.join(work, "tone.song.toml")
    save(song, "sine")
    master, slave = pty.openpty()
    procs.append(subprocess.Popen([tarn, "play", song, "--watch", "--loop"], stdin=slave, stdout=slave,
                                  stderr=slave, env=dict(env, ALSA_CONFIG_PATH=conf), start_new_session=True))
    os.close(slave)
    screen = bytearray()

    def read_screen(seconds):
        end = time.time() + seconds
        while time.time() < end:
            r, _, _ = select.select([master], [], [], 0.05)
            if r:
                try:
                    screen.extend(os.read(master, 65536))
                except OSError:
                    return

    read_screen(3)  # playing, and the buffers full
    heard, told = [], []
    mode = "sine"
    for i in range(saves):
        mode = "off" if mode == "sine" else "sine"
        saved = save(song, mode)
        told_before = len(re.findall(rb"heard after (\d+) ms", bytes(screen)))
        read_screen(1.5)
        with lock:
            after = [(t, rms) for t, rms in levels if t > saved]
        # Loud is about -12 dBFS (2500 of 32768), silent below 30.
        change = next((t for t, rms in after if (rms < 30 if mode == "off" else rms > 1000)), None)
        figures = re.findall(rb"heard after (\d+) ms", bytes(screen))
        tool = int(figures[-1]) if len(figures) > told_before else None
        if change is None:
            print("save %2d (%s): no change heard within 1.5 s" % (i + 1, mode))
            continue
        heard.append((change - saved) * 1000)
        if tool is not None:
            told.append(tool)
        print("save %2d (oscillator %-4s): heard at the sink after %4.0f ms; the tool says %s ms"
              % (i + 1, mode, heard[-1], tool if tool is not None else "?"))
    os.write(master, b"q")
    read_screen(2)
    if heard:
        print("at the sink: %d saves, %.0f / %.0f / %.0f ms (least / median / most)"
              % (len(heard), min(heard), statistics.median(heard), max(heard)))
    if told:
        print("the tool's own figure: %.0f / %.0f / %.0f ms" % (min(told), statistics.median(told), max(told)))
    # The status line counts the device's underruns once there are any.
    underruns = re.findall(rb"underruns (\d+)", bytes(screen))
    print("underruns reported by the tool: %d" % (int(underruns[-1]) if underruns else 0))


def raise_priority(thread_id):
    """The sink blocks while its pipe is full and then catches up at once, faster
    than the song's buffer can follow: the thread that empties the pipe runs at a
    sound server's priority where the system allows it."""
    try:
        os.setpriority(os.PRIO_PROCESS, thread_id, -11)
    except OSError:
        pass


def save(path, mode):
    """Writes the song with the oscillator in this mode as editors save: a new file
    renamed over the old. Returns the moment of the save (its modification time)."""
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(SONG.format(mode=mode))
    os.rename(tmp, path)
    return os.stat(path).st_mtime_ns / 1e9


if __name__ == "__main__":
    main()
