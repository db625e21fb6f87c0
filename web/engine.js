// The engine module (tarn-engine.wasm) as JavaScript sees it: one player with its
// song, driven through the flat C interface of engine_api.cpp. Used by the audio
// worklet, which plays, and by the page, which checks dropped files and reads
// their length before handing them over.

// What the module imports: the memory-growth notice, the clock that seeds the LFO
// sample-and-hold when no seed is fixed, and an exit that never happens.
function engineImports(memory) {
  return {
    env: { emscripten_notify_memory_growth() {} },
    wasi_snapshot_preview1: {
      proc_exit(code) {
        throw new Error(`the engine stopped with status ${code}`);
      },
      clock_time_get(clock, precision, out) {
        const ns = BigInt(Date.now()) * 1000000n;
        new DataView(memory.current.buffer).setBigUint64(out, ns, true);
        return 0;
      },
    },
  };
}

function start(instance, memory) {
  memory.current = instance.exports.memory;
  instance.exports._initialize();
  return new Engine(instance.exports);
}

// Synchronous, for the audio worklet (a compiled module arrives with the node).
export function createEngineSync(module) {
  const memory = {};
  return start(new WebAssembly.Instance(module, engineImports(memory)), memory);
}

export async function createEngine(module) {
  const memory = {};
  return start(await WebAssembly.instantiate(module, engineImports(memory)), memory);
}

export const engineChannels = 16;

export class Engine {
  constructor(exports) {
    this.ex = exports;
  }

  // Views are made afresh on each call: a growing memory replaces its buffer.
  bytes(ptr, n) {
    return new Uint8Array(this.ex.memory.buffer, ptr, n);
  }

  // A zero-terminated string of the module (the reasons are plain ASCII; the
  // worklet's scope has no TextDecoder).
  string(ptr) {
    if (!ptr) return null;
    const heap = new Uint8Array(this.ex.memory.buffer);
    let s = '';
    for (let i = ptr; heap[i] !== 0; i++) s += String.fromCharCode(heap[i]);
    return s;
  }

  // Opens a song image (bytes), or the embedded song when bytes is null. Returns
  // null when the song is open, else the reason it was refused; a refused song
  // leaves the one that was open in place.
  open(bytes) {
    if (!bytes) return this.string(this.ex.web_open_embedded());
    const ptr = this.ex.web_song_buffer(bytes.length);
    if (!ptr) return 'the song does not fit in memory';
    this.bytes(ptr, bytes.length).set(bytes);
    return this.string(this.ex.web_open_song());
  }

  fixSeed(seed) {
    if (seed === null) this.ex.web_fix_seed(0, 0);
    else this.ex.web_fix_seed(1, seed >>> 0);
  }

  // Plays from a frame of the song.
  play(frame) {
    this.ex.web_play(Math.min(0x7fffffff, Math.max(0, Math.round(frame))));
  }

  // A loop over the frames [start, end); end <= start plays on without one.
  setLoop(start, end) {
    this.ex.web_set_loop(Math.max(0, start) >>> 0, Math.max(0, end) >>> 0);
  }

  stop(fadeMs) {
    this.ex.web_stop(fadeMs);
  }

  setMute(mask) {
    this.ex.web_set_mute(mask >>> 0);
  }

  // Renders frames and returns a view of them, interleaved (valid until the next call).
  render(frames) {
    const ptr = this.ex.web_render(frames);
    return new Float32Array(this.ex.memory.buffer, ptr, 2 * frames);
  }

  // Everything the page shows, copied out of the module.
  status() {
    const meters = new Float32Array(this.ex.memory.buffer, this.ex.web_meters(), 2 * engineChannels + 2);
    const voices = new Int32Array(this.ex.memory.buffer, this.ex.web_voice_counts(), engineChannels + 1);
    return {
      state: this.ex.web_state(),
      fading: this.ex.web_fading() !== 0,
      position: this.ex.web_position_frames(),
      length: this.ex.web_song_frames(),
      meters: Array.from(meters),
      voices: Array.from(voices),
      live: this.ex.web_live_messages(),
    };
  }

  // A channel message played live, heard from the next rendered block.
  live(status, data1, data2 = 0) {
    return this.ex.web_live(status >>> 0, data1 >>> 0, data2 >>> 0) !== 0;
  }

  // A copy of the open song's image, edits included.
  image() {
    return this.bytes(this.ex.web_song_image(), this.ex.web_song_size()).slice();
  }

  // Offsets in the image of a patch's 88 parameter bytes (-1: no such patch) and of
  // the global parameter bytes.
  patchOffset(program) {
    return this.ex.web_patch_offset(program >>> 0);
  }

  globalsOffset() {
    return this.ex.web_globals_offset();
  }

  // Writes a byte of the image; returns the song frame from which it is heard.
  setSongByte(offset, value) {
    return this.ex.web_set_song_byte(offset >>> 0, value >>> 0);
  }

  songFrames() {
    return this.ex.web_song_frames();
  }
}
