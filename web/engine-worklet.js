// The audio worklet that plays: the engine renders every 128-frame quantum of the
// context (44100 Hz) and reports its position, voices and meters to the page about
// twenty times a second, with the time each quantum took. The page sends commands
// through the port.
//
// A quantum lasts 128 / 44100 s = 2.9 ms: one whose work takes longer than that
// is late, and the output drops out unless the system's buffer covers it. The
// worklet's scope has only Date.now(), whole milliseconds: the mean of many
// quanta is still right (the clock's ticks fall anywhere within a quantum), while
// a single quantum reads a millisecond either side of its time, so a quantum
// counts as over the budget when it reads 3 ms or more.
import { createEngineSync } from './engine.js';

const statusEvery = 16;  // quanta between reports: 16 x 128 frames = 46 ms
const budgetMs = (128 / 44100) * 1000;

class EngineProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.engine = createEngineSync(options.processorOptions.module);
    this.quanta = 0;
    this.timing = { blocks: 0, totalMs: 0, maxMs: 0, over: 0 };
    this.commandMs = 0;  // commands run between quanta on the same thread: counted with the next
    this.port.onmessage = (event) => {
      const started = Date.now();
      this.command(event.data);
      this.commandMs += Date.now() - started;
    };
  }

  command(c) {
    const e = this.engine;
    switch (c.type) {
      case 'open': {
        e.fixSeed(c.seed);
        const reason = e.open(c.bytes ? new Uint8Array(c.bytes) : null);
        this.port.postMessage({ type: 'opened', reason, status: this.status() });
        break;
      }
      case 'play':
        e.fixSeed(c.seed);
        e.play(c.frame);
        break;
      case 'loop':
        e.setLoop(c.start, c.end);
        break;
      case 'stop':
        e.stop(c.fadeMs);
        break;
      case 'byte': {
        const frame = e.setSongByte(c.offset, c.value);
        this.port.postMessage({ type: 'byte', offset: c.offset, value: c.value, frame, status: this.status() });
        break;
      }
      case 'live':
        e.live(c.status, c.data1, c.data2);
        break;
      case 'mute':
        e.setMute(c.mask);
        break;
      case 'timing':
        this.timing = { blocks: 0, totalMs: 0, maxMs: 0, over: 0 };
        break;
    }
  }

  // The engine's status and the blocks' timing, for every report.
  status() {
    const status = this.engine.status();
    const t = this.timing;
    status.timing = { blocks: t.blocks, meanMs: t.blocks ? t.totalMs / t.blocks : 0, maxMs: t.maxMs, over: t.over };
    return status;
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out[1];
    const frames = left.length;
    const started = Date.now();
    const block = this.engine.render(frames);
    for (let i = 0; i < frames; i++) {
      left[i] = block[2 * i];
      right[i] = block[2 * i + 1];
    }
    const t = this.timing;
    const ms = Date.now() - started + this.commandMs;
    this.commandMs = 0;
    t.blocks++;
    t.totalMs += ms;
    if (ms > t.maxMs) t.maxMs = ms;
    if (ms > budgetMs) t.over++;
    if (++this.quanta % statusEvery === 0) this.port.postMessage({ type: 'status', status: this.status() });
    return true;
  }
}

registerProcessor('tarn-engine', EngineProcessor);
