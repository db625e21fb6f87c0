// The page: plays the embedded song or a dropped or opened song image through an
// audio worklet that runs the engine, shows position, voices and the engine's
// meters, mutes and solos channels, and renders WAV files in a worker.
//
// ?seed=N fixes the LFO sample-and-hold seed, as `tarn render --seed N` does, so
// that what is played and rendered is repeatable.
import { createEngine, engineChannels } from './engine.js';

const rate = 44100;
const fadeMs = 1000;
const meterFloorDb = -60;

const $ = (id) => document.getElementById(id);
const ui = {
  play: $('play'), time: $('time'), seek: $('seek'), voices: $('voices'), channels: $('channels'),
  file: $('file'), embedded: $('embedded'), render: $('render'), download: $('download'),
  renderStatus: $('render-status'), message: $('message'), songName: $('song-name'), drop: $('drop'),
};

function parseSeed() {
  const text = new URLSearchParams(location.search).get('seed');
  if (text === null) return null;
  const n = Number(text);
  return Number.isInteger(n) && n >= 0 && n <= 0xffffffff ? n : null;
}
const seed = parseSeed();

let module = null;     // the compiled engine, shared with the worklet
let inspector = null;  // an engine on this thread: checks files and measures songs
let song = { name: 'embedded song', bytes: null, frames: 0 };
let context = null;
let node = null;
let status = { state: -1, fading: false, position: 0, meters: [], voices: [] };
let cue = 0;           // frames: where Play starts
let seeking = false;
const mute = new Array(engineChannels).fill(false);
const solo = new Array(engineChannels).fill(false);
const rows = [];

const playing = () => status.state === 2;

function formatTime(frames) {
  const tenths = Math.floor((frames / rate) * 10);
  const m = Math.floor(tenths / 600);
  const s = Math.floor((tenths % 600) / 10);
  return `${m}:${String(s).padStart(2, '0')}.${tenths % 10}`;
}

function showMessage(text) {
  ui.message.textContent = text ?? '';
}

// ---- the audio side ----

function post(command, transfer = []) {
  if (node) node.port.postMessage(command, transfer);
}

function openInWorklet() {
  const bytes = song.bytes ? song.bytes.slice().buffer : null;
  post({ type: 'open', bytes, seed }, bytes ? [bytes] : []);
  post({ type: 'mute', mask: muteMask() });
}

async function ensureAudio() {
  if (!context) {
    context = new AudioContext({ sampleRate: rate, latencyHint: 'playback' });
    await context.audioWorklet.addModule('engine-worklet.js');
    node = new AudioWorkletNode(context, 'tarn-engine', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { module },
    });
    node.port.onmessage = (event) => onWorklet(event.data);
    node.onprocessorerror = () => showMessage('The audio engine stopped with an error; reload the page.');
    node.connect(context.destination);
    openInWorklet();
  }
  if (context.state !== 'running') await context.resume();
}

function onWorklet(m) {
  if (m.type === 'opened' && m.reason) showMessage(`${song.name}: ${m.reason}`);
  const before = status.state;
  status = m.status;
  // A fade that has ended leaves the next Play where the song stopped; a song
  // that has ended starts again from the beginning.
  if (before === 2 && status.state === 0) cue = status.position < song.frames ? status.position : 0;
  if (before === 2 && status.state === 1) cue = 0;
  update();
}

// ---- controls ----

async function onPlay() {
  try {
    if (playing() && !status.fading) {
      post({ type: 'stop', fadeMs });
      return;
    }
    await ensureAudio();
    post({ type: 'play', ms: Math.floor((cue * 1000) / rate), seed });
    status = { ...status, state: 2, fading: false, position: cue };
    update();
  } catch (x) {
    showMessage(`Cannot start the sound: ${x.message ?? x}`);
  }
}

function onSeek(final) {
  seeking = !final;
  cue = Math.round((Number(ui.seek.value) * rate) / 1000);
  if (final && playing() && !status.fading) post({ type: 'play', ms: Number(ui.seek.value), seed });
  update();
}

function muteMask() {
  const anySolo = solo.some(Boolean);
  let mask = 0;
  for (let c = 0; c < engineChannels; c++) {
    const heard = anySolo ? solo[c] : !mute[c];
    if (!heard) mask |= 1 << c;
  }
  return mask >>> 0;
}

function toggle(list, c, button) {
  list[c] = !list[c];
  button.classList.toggle('on', list[c]);
  button.setAttribute('aria-pressed', String(list[c]));
  post({ type: 'mute', mask: muteMask() });
  update();
}

// ---- songs ----

// Checks the image with the engine on this thread; a refused file changes nothing.
function loadSong(name, bytes) {
  const reason = inspector.open(bytes);
  if (reason) {
    showMessage(`${name}: ${reason}`);
    return false;
  }
  const wasPlaying = playing() && !status.fading;
  song = { name, bytes, frames: inspector.songFrames() };
  cue = 0;
  status = { ...status, state: 0, position: 0 };
  showMessage('');
  ui.download.hidden = true;
  ui.renderStatus.textContent = '';
  if (node) {
    openInWorklet();
    if (wasPlaying) {
      post({ type: 'play', ms: 0, seed });
      status.state = 2;
    }
  }
  update();
  return true;
}

async function loadFile(file) {
  try {
    loadSong(file.name, new Uint8Array(await file.arrayBuffer()));
  } catch (x) {
    showMessage(`${file.name}: cannot be read (${x.message ?? x})`);
  }
}

function renderWav() {
  ui.render.disabled = true;
  ui.download.hidden = true;
  ui.renderStatus.textContent = 'Rendering…';
  const started = performance.now();
  const name = song.name.replace(/\.[^.]*$/, '') || 'song';
  const worker = new Worker('render-worker.js');
  const done = () => {
    worker.terminate();
    ui.render.disabled = false;
  };
  worker.onmessage = (event) => {
    done();
    if (event.data.error) {
      ui.renderStatus.textContent = '';
      showMessage(`Render failed: ${event.data.error}`);
      return;
    }
    const blob = new Blob([event.data.wav], { type: 'audio/wav' });
    if (ui.download.href) URL.revokeObjectURL(ui.download.href);
    ui.download.href = URL.createObjectURL(blob);
    ui.download.download = `${name}.wav`;
    ui.download.textContent = `Download ${name}.wav`;
    ui.download.hidden = false;
    const seconds = ((performance.now() - started) / 1000).toFixed(1);
    ui.renderStatus.textContent = `${(blob.size / 1048576).toFixed(1)} MB in ${seconds} s`;
  };
  worker.onerror = (event) => {
    done();
    ui.renderStatus.textContent = '';
    showMessage(`Render failed: ${event.message}`);
  };
  worker.postMessage({ bytes: song.bytes ? song.bytes.slice().buffer : null, seed });
}

// ---- display ----

function buildMixer() {
  const add = (el) => ui.channels.appendChild(el);
  const meter = () => {
    const m = document.createElement('div');
    m.className = 'meter';
    const bars = [];
    for (let i = 0; i < 2; i++) {
      const track = document.createElement('div');
      const bar = document.createElement('span');
      track.appendChild(bar);
      m.appendChild(track);
      bars.push(bar);
    }
    return { m, bars };
  };
  for (let c = 0; c <= engineChannels; c++) {
    const master = c === engineChannels;
    const name = document.createElement('span');
    name.className = master ? 'name master' : 'name';
    name.textContent = master ? 'master' : `ch ${c + 1}`;
    const { m, bars } = meter();
    const count = document.createElement('span');
    count.className = 'count';
    count.title = 'voices';
    add(name);
    add(m);
    add(count);
    const row = { name, meter: m, bars, count };
    for (const [label, list] of [['M', mute], ['S', solo]]) {
      const b = document.createElement('button');
      if (master) {
        b.style.visibility = 'hidden';
      } else {
        b.textContent = label;
        b.title = label === 'M' ? `mute channel ${c + 1}` : `solo channel ${c + 1}`;
        b.setAttribute('aria-pressed', 'false');
        b.addEventListener('click', () => toggle(list, c, b));
      }
      add(b);
    }
    rows.push(row);
  }
}

function meterWidth(value) {
  if (!(value > 0)) return '0%';
  const db = 20 * Math.log10(value);
  const f = Math.min(1, Math.max(0, (db - meterFloorDb) / -meterFloorDb));
  return `${(f * 100).toFixed(1)}%`;
}

function update() {
  const position = playing() ? status.position : cue;
  ui.time.textContent = `${formatTime(Math.min(position, song.frames))} / ${formatTime(song.frames)}`;
  ui.seek.max = String(Math.floor((song.frames * 1000) / rate));
  if (!seeking) ui.seek.value = String(Math.floor((Math.min(position, song.frames) * 1000) / rate));
  ui.play.textContent = playing() ? (status.fading ? 'Stopping…' : 'Stop') : 'Play';
  ui.play.disabled = !inspector || (playing() && status.fading);
  ui.songName.textContent = song.name;
  const voices = status.voices.length ? status.voices : new Array(engineChannels + 1).fill(0);
  ui.voices.textContent = `${voices[engineChannels]} voice${voices[engineChannels] === 1 ? '' : 's'}`;
  const mask = muteMask();
  rows.forEach((row, c) => {
    row.count.textContent = String(voices[c]);
    row.bars[0].style.width = meterWidth(status.meters[2 * c]);
    row.bars[1].style.width = meterWidth(status.meters[2 * c + 1]);
    if (c < engineChannels) row.meter.classList.toggle('muted', ((mask >>> c) & 1) === 1);
  });
}

// ---- start ----

function wire() {
  ui.play.addEventListener('click', onPlay);
  ui.seek.addEventListener('input', () => onSeek(false));
  ui.seek.addEventListener('change', () => onSeek(true));
  ui.file.addEventListener('change', () => {
    if (ui.file.files.length) loadFile(ui.file.files[0]);
    ui.file.value = '';
  });
  ui.embedded.addEventListener('click', () => loadSong('embedded song', null));
  ui.render.addEventListener('click', renderWav);
  let depth = 0;
  const hasFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files');
  window.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    depth++;
    ui.drop.hidden = false;
  });
  window.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) ui.drop.hidden = true;
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    ui.drop.hidden = true;
    const file = e.dataTransfer?.files?.[0];
    if (file) loadFile(file);
  });
}

async function start() {
  buildMixer();
  wire();
  update();
  const response = await fetch('tarn-engine.wasm');
  if (!response.ok) throw new Error(`tarn-engine.wasm: ${response.status} ${response.statusText}`);
  module = await WebAssembly.compile(await response.arrayBuffer());
  inspector = await createEngine(module);
  loadSong('embedded song', null);
}

// For scripts and tests that drive the page.
window.tarnPage = {
  ready: start().catch((x) => {
    showMessage(`The engine could not be loaded: ${x.message ?? x}`);
    throw x;
  }),
  startAudio: ensureAudio,
  get context() { return context; },
  get node() { return node; },
  get status() { return status; },
  get song() { return song; },
};
