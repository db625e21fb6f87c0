// The audio worklet that plays: the engine renders every 128-frame quantum of the
// context (44100 Hz) and reports its position, voices and meters to the page about
// twenty times a second. The page sends commands through the port.
import { createEngineSync } from './engine.js';

const statusEvery = 16;  // quanta between reports: 16 x 128 frames = 46 ms

class EngineProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.engine = createEngineSync(options.processorOptions.module);
    this.quanta = 0;
    this.port.onmessage = (event) => this.command(event.data);
  }

  command(c) {
    const e = this.engine;
    switch (c.type) {
      case 'open': {
        e.fixSeed(c.seed);
        const reason = e.open(c.bytes ? new Uint8Array(c.bytes) : null);
        this.port.postMessage({ type: 'opened', reason, status: e.status() });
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
        this.port.postMessage({ type: 'byte', offset: c.offset, value: c.value, frame, status: e.status() });
        break;
      }
      case 'live':
        e.live(c.status, c.data1, c.data2);
        break;
      case 'mute':
        e.setMute(c.mask);
        break;
    }
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out[1];
    const frames = left.length;
    const block = this.engine.render(frames);
    for (let i = 0; i < frames; i++) {
      left[i] = block[2 * i];
      right[i] = block[2 * i + 1];
    }
    if (++this.quanta % statusEvery === 0) {
      this.port.postMessage({ type: 'status', status: this.engine.status() });
    }
    return true;
  }
}

registerProcessor('tarn-engine', EngineProcessor);
