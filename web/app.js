// The page: plays the embedded song or a dropped or opened song (an image, a song
// source, or a MIDI file) through an audio worklet that runs the engine, shows the
// position in bars and beats and in time, voices and the engine's meters for the
// channels the song uses, mutes and solos them, and renders WAV files. Sources are
// built, MIDI files imported and WAV files rendered by the tarn tool itself in a
// worker (tool-worker.js).
//
// Keys: space plays and stops, the left and right arrows seek a bar, Home goes to
// the start.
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
  bar: $('bar'), saveSource: $('save-source'), saveImage: $('save-image'), report: $('report'),
  timeline: $('timeline'), loop: $('loop'), editor: $('editor'), editorTitle: $('editor-title'),
  load: $('load'), keys: $('keys'), midi: $('midi'), midiInputs: $('midi-inputs'), controls: $('controls'), undo: $('undo'), redo: $('redo'), globals: $('globals'), editorClose: $('editor-close'),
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
// bytes: the image (null: the embedded song); source: the text it was built from;
// facts: what the tool tells of it (web_song_facts in tool_facts.cpp).
let song = { name: 'embedded song', bytes: null, source: null, frames: 0, facts: null };
let context = null;
let node = null;
let status = { state: -1, fading: false, position: 0, meters: [], voices: [] };
let cue = 0;           // frames: where Play starts
let seeking = false;
let loop = null;       // bars { from, to } (from 1, both played) while looping
let statusAt = 0;      // performance.now() of the last status from the worklet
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

// The bar (from 1) and beat a frame falls in, by the bars the tool counted; null
// where the song's bars cannot be counted or the frame lies past them.
function barBeat(frame) {
  const bars = song.facts?.bars ?? [];
  let lo = 0;
  let hi = bars.length - 1;
  if (hi < 0 || frame < bars[0][0] || frame >= song.facts.barsEnd) return null;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (bars[mid][0] <= frame) lo = mid;
    else hi = mid - 1;
  }
  const beats = bars[lo];
  let beat = beats.length - 1;
  while (beat > 0 && beats[beat] > frame) beat--;
  return { bar: lo + 1, beat: beat + 1 };
}

// The first frame of a bar (from 1), held within the song's bars.
function barFrame(bar) {
  const bars = song.facts?.bars ?? [];
  if (!bars.length) return 0;
  if (bar > bars.length) return song.facts.barsEnd;
  return bars[Math.max(1, bar) - 1][0];
}

// ---- the tool worker ----

let toolRequests = 0;
const toolWaiting = new Map();
let toolWorker = null;

// Runs tarn commands in the worker (see tool-worker.js for the request).
function runTool(request) {
  if (!toolWorker) {
    toolWorker = new Worker('tool-worker.js');
    toolWorker.onmessage = (event) => {
      const done = toolWaiting.get(event.data.id);
      toolWaiting.delete(event.data.id);
      done?.resolve(event.data);
    };
    toolWorker.onerror = (event) => {
      for (const done of toolWaiting.values()) done.reject(new Error(event.message));
      toolWaiting.clear();
      toolWorker.terminate();
      toolWorker = null;
    };
  }
  const id = ++toolRequests;
  const files = request.files ?? {};
  return new Promise((resolve, reject) => {
    toolWaiting.set(id, { resolve, reject });
    toolWorker.postMessage({ ...request, id, files });
  });
}

// A file name as the tool's messages should name it: a plain name in the tool's
// root folder, where the commands run.
const toolName = (name) => name.replace(/[\/\0]/g, '_') || 'song';

// ---- the audio side ----

function post(command, transfer = []) {
  if (node) node.port.postMessage(command, transfer);
}

function openInWorklet() {
  const bytes = song.bytes ? song.bytes.slice().buffer : null;
  post({ type: 'open', bytes, seed }, bytes ? [bytes] : []);
  post({ type: 'mute', mask: muteMask() });
  post({ type: 'loop', ...loopFrames() });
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
  if (m.type === 'byte') edits.heard.push({ offset: m.offset, value: m.value, frame: m.frame });
  const before = status.state;
  status = m.status;
  statusAt = performance.now();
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
    post({ type: 'play', frame: cue, seed });
    status = { ...status, state: 2, fading: false, position: cue };
    update();
  } catch (x) {
    showMessage(`Cannot start the sound: ${x.message ?? x}`);
  }
}

function onSeek(final) {
  seeking = !final;
  cue = Math.round((Number(ui.seek.value) * rate) / 1000);
  if (final && playing() && !status.fading) post({ type: 'play', frame: cue, seed });
  update();
}

// Moves to a frame: playing goes on from there, stopped the next Play starts there.
function seekTo(frame) {
  cue = Math.max(0, Math.min(Math.round(frame), song.frames));
  if (playing() && !status.fading) {
    post({ type: 'play', frame: cue, seed });
    status = { ...status, position: cue };
  }
  update();
}

// One bar back (to the start of the bar when past its first beat) or forward.
function seekBar(step) {
  const here = playing() ? status.position : cue;
  const at = barBeat(here);
  if (!at) {
    seekTo(here + step * 2 * rate);  // no bars: two seconds
    return;
  }
  const start = barFrame(at.bar);
  if (step < 0) seekTo(here - start > rate / 4 ? start : barFrame(at.bar - 1));
  else seekTo(barFrame(at.bar + 1));
}

// The loop's frames: from the first of bar `from` to the first after bar `to`.
function loopFrames() {
  return loop ? { start: barFrame(loop.from), end: barFrame(loop.to + 1) } : { start: 0, end: 0 };
}

// Loops over bars from..to (null: no loop). Playing outside them jumps to the loop.
function setLoop(range) {
  loop = range && range.from >= 1 && range.to >= range.from ? range : null;
  const { start, end } = loopFrames();
  if (loop && end <= start) loop = null;
  post({ type: 'loop', ...loopFrames() });
  if (loop && playing() && !status.fading && (status.position < start || status.position >= end)) seekTo(start);
  else if (loop && !playing() && (cue < start || cue >= end)) seekTo(start);
  update();
}

const isTextField = (t) => t instanceof HTMLElement && (t.isContentEditable || t.tagName === 'TEXTAREA' ||
  (t.tagName === 'INPUT' && !['button', 'checkbox', 'range', 'file'].includes(t.type)));

// Keys act on the page wherever the focus is, except in text fields; space never
// reaches a focused button (a button acts on the key's release, so both are kept).
function onKey(event) {
  if ((event.ctrlKey || event.metaKey) && !event.altKey && event.type === 'keydown' && !isTextField(event.target)) {
    const k = event.key.toLowerCase();
    if (k === 'z' || k === 'y') {
      event.preventDefault();
      if (k === 'y' || event.shiftKey) redo();
      else undo();
    }
    return;
  }
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (isTextField(event.target)) return;
  if (onPianoKey(event)) {
    event.preventDefault();
    return;
  }
  // Arrows turn a focused slider or choose in a list; space and Home still act on the page.
  const t = event.target;
  if ((t.tagName === 'SELECT' || (t.tagName === 'INPUT' && t.type === 'range')) && event.key.startsWith('Arrow')) return;
  const keys = { ' ': 'play', ArrowLeft: 'back', ArrowRight: 'forward', Home: 'start' };
  const action = keys[event.key];
  if (!action) return;
  event.preventDefault();
  if (event.type !== 'keydown') return;
  if (action === 'play' && !event.repeat && !ui.play.disabled) onPlay();
  if (action === 'back') seekBar(-1);
  if (action === 'forward') seekBar(1);
  if (action === 'start') seekTo(0);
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

// Makes entry the open song, its image checked with the engine on this thread; a
// refused file changes nothing. The facts of the song (bars, channels, names) come
// from the tool worker; the promise ends when they are there.
function loadSong(entry) {
  const reason = inspector.open(entry.bytes);
  if (reason) {
    showMessage(`${entry.name}: ${reason}`);
    return Promise.resolve(false);
  }
  const wasPlaying = playing() && !status.fading;
  song = { source: null, facts: null, report: [], ...entry, frames: inspector.songFrames() };
  cue = 0;
  status = { ...status, state: 0, position: 0 };
  mute.fill(false);
  solo.fill(false);
  loop = null;
  closeEditor();
  edits.undo.length = 0;
  edits.redo.length = 0;
  showMessage('');
  ui.report.textContent = song.report.join('\n');
  ui.download.hidden = true;
  ui.renderStatus.textContent = '';
  if (node) {
    openInWorklet();
    if (wasPlaying) {
      post({ type: 'play', frame: 0, seed });
      status.state = 2;
    }
  }
  buildMixer();
  timeline.stale = true;
  update();
  const opened = song;
  const learn = song.facts ? Promise.resolve() : songFacts(opened).then((facts) => {
    opened.facts = facts;
  });
  return learn.then(() => {
    if (song !== opened) return true;
    buildMixer();
    timeline.stale = true;
    update();
    return true;
  }, (x) => {
    if (song === opened) showMessage(`${opened.name}: ${x.message ?? x}`);
    return true;
  });
}

async function songFacts(entry) {
  const files = entry.bytes ? { '/song': entry.bytes.slice().buffer } : {};
  const r = await runTool({ files, facts: [entry.bytes ? '/song' : '', ''] });
  const facts = JSON.parse(r.facts ?? 'null');
  if (!facts || facts.error) throw new Error(facts?.error ?? r.messages.join('\n'));
  return facts;
}

// Builds a source with `tarn build` (after `tarn import` for a MIDI file), as the
// tool does; errors keep the song that is open and are shown as the tool gives
// them, with line and column.
async function buildSource(name, bytes, midi) {
  const file = toolName(name);
  const source = midi ? `${file.replace(/\.(mid|midi|smf)$/i, '')}.song.toml` : file;
  const commands = midi ? [['import', file, '-o', source]] : [];
  commands.push(['build', source, '-o', 'built.song']);
  const r = await runTool({
    files: { [`/${file}`]: bytes.slice().buffer },
    commands,
    read: [`/${source}`, '/built.song'],
    facts: ['/built.song', `/${source}`],
  });
  if (r.status !== 0) {
    showMessage(r.messages.join('\n') || `${name}: the tool failed (status ${r.status})`);
    return false;
  }
  const facts = JSON.parse(r.facts ?? 'null');
  return loadSong({
    name,
    bytes: new Uint8Array(r.files['/built.song']),
    source: { name: source, bytes: new Uint8Array(r.files[`/${source}`]) },
    facts: facts && !facts.error ? facts : null,
    report: r.messages,
  });
}

// A MIDI file begins with its header chunk; a song source is text, with no zero
// byte in its first 1024 bytes (where every image has one), as the tool tells them.
const isMidi = (b) => b.length >= 4 && String.fromCharCode(...b.subarray(0, 4)) === 'MThd';
const looksLikeSource = (b) => !b.subarray(0, 1024).includes(0);

async function openFile(name, bytes) {
  if (isMidi(bytes)) return buildSource(name, bytes, true);
  if (looksLikeSource(bytes) && bytes.length > 0) return buildSource(name, bytes, false);
  return loadSong({ name, bytes });
}

async function loadFile(file) {
  try {
    await openFile(file.name, new Uint8Array(await file.arrayBuffer()));
  } catch (x) {
    showMessage(`${file.name}: cannot be read (${x.message ?? x})`);
  }
}

function offerDownload(bytes, name, type) {
  const blob = new Blob([bytes], { type });
  if (ui.download.href) URL.revokeObjectURL(ui.download.href);
  ui.download.href = URL.createObjectURL(blob);
  ui.download.download = name;
  ui.download.textContent = `Download ${name}`;
  ui.download.hidden = false;
  return blob;
}

const baseName = () => song.name.replace(/\.song\.toml$/i, '').replace(/\.[^.]*$/, '') || 'song';

// The song as source: the text it was built from, else `tarn dump` of the image.
async function saveSource() {
  if (edits.undo.length || edits.redo.length) {
    // Edited: the image as source, its patches named as the source named them.
    const files = { '/song': song.bytes.slice().buffer };
    if (song.source) files['/named'] = song.source.bytes.slice().buffer;
    const r = await runTool({ files, call: ['web_edited_source', '/song', song.source ? '/named' : (song.embedded ? '' : '/none')] });
    if (!r.facts) showMessage(`Save failed: ${r.messages.join('\n') || 'the song does not read'}`);
    else offerDownload(new TextEncoder().encode(r.facts), `${baseName()}.song.toml`, 'text/plain');
    return;
  }
  if (song.source) {
    offerDownload(song.source.bytes, `${baseName()}.song.toml`, 'text/plain');
    return;
  }
  const files = song.bytes ? { '/song': song.bytes.slice().buffer } : {};
  const r = await runTool({ files, commands: [['dump', ...(song.bytes ? ['song'] : []), '-o', 'out.song.toml']],
    read: ['/out.song.toml'] });
  if (r.status !== 0) showMessage(`Save failed: ${r.messages.join('\n')}`);
  else offerDownload(r.files['/out.song.toml'], `${baseName()}.song.toml`, 'text/plain');
}

// The song as an image: the bytes that play, built by the tool for the embedded song.
async function saveImage() {
  if (song.bytes) {
    offerDownload(song.bytes, `${baseName()}.song`, 'application/octet-stream');
    return;
  }
  const r = await runTool({ commands: [['dump', '-o', 'e.song.toml'], ['build', 'e.song.toml', '-o', 'e.song']],
    read: ['/e.song.toml', '/e.song'] });
  if (r.status !== 0) showMessage(`Save failed: ${r.messages.join('\n')}`);
  else offerDownload(r.files['/e.song'], `${baseName()}.song`, 'application/octet-stream');
}

// Channel lists as the tool's --mute and --solo take them: "1,3,5".
const channelList = (list) => list.map((on, c) => (on ? c + 1 : 0)).filter(Boolean).join(',');

async function renderWav() {
  ui.render.disabled = true;
  ui.download.hidden = true;
  ui.renderStatus.textContent = 'Rendering…';
  const started = performance.now();
  const args = ['render', ...(song.bytes ? ['song'] : []), '-o', 'out.wav'];
  if (seed !== null) args.push('--seed', String(seed));
  // The file's name says which channels it leaves out.
  let name = baseName();
  const soloed = channelList(solo);
  const muted = channelList(mute);
  if (soloed) {
    args.push('--solo', soloed);
    name += ` (solo ${soloed})`;
  }
  if (muted) {
    args.push('--mute', muted);
    name += ` (mute ${muted})`;
  }
  if (loop) {
    args.push('--from', String(loop.from), '--to', String(loop.to));
    name += ` (bars ${loop.from}-${loop.to})`;
  }
  try {
    const r = await runTool({ files: song.bytes ? { '/song': song.bytes.slice().buffer } : {}, commands: [args],
      read: ['/out.wav'] });
    if (r.status !== 0) {
      ui.renderStatus.textContent = '';
      showMessage(`Render failed: ${r.messages.join('\n') || `status ${r.status}`}`);
      return;
    }
    const blob = offerDownload(r.files['/out.wav'], `${name}.wav`, 'audio/wav');
    const seconds = ((performance.now() - started) / 1000).toFixed(1);
    ui.renderStatus.textContent = `${(blob.size / 1048576).toFixed(1)} MB in ${seconds} s`;
  } catch (x) {
    ui.renderStatus.textContent = '';
    showMessage(`Render failed: ${x.message ?? x}`);
  } finally {
    ui.render.disabled = false;
  }
}

// ---- display ----

// A row per channel the song plays notes on (all sixteen until the tool has told
// which), named by its first note's patch, then the master.
function buildMixer() {
  ui.channels.replaceChildren();
  rows.length = 0;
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
  const facts = song.facts?.channels;
  const used = [];
  for (let c = 0; c < engineChannels; c++) if (!facts || facts[c].notes > 0) used.push(c);
  for (const c of [...used, engineChannels]) {
    const master = c === engineChannels;
    const name = document.createElement(master ? 'span' : 'button');
    name.className = master ? 'name master' : 'name';
    if (!master) {
      name.classList.toggle('selected', editor.kind === 'patch' && editor.channel === c);
      name.addEventListener('click', () => openPatchEditor(c));
    }
    const ch = facts?.[c];
    name.textContent = master ? 'master' : `${c + 1} ${ch ? (ch.patch ?? `program ${ch.program}`) : ''}`.trim();
    if (!master) name.title = `channel ${c + 1}: edit its patch`;
    const { m, bars } = meter();
    const count = document.createElement('span');
    count.className = 'count';
    count.title = 'voices';
    add(name);
    add(m);
    add(count);
    const row = { channel: c, name, meter: m, bars, count };
    for (const [label, list] of [['M', mute], ['S', solo]]) {
      const b = document.createElement('button');
      if (master) {
        b.style.visibility = 'hidden';
      } else {
        b.textContent = label;
        b.title = label === 'M' ? `mute channel ${c + 1}` : `solo channel ${c + 1}`;
        b.setAttribute('aria-pressed', String(list[c]));
        b.classList.toggle('on', list[c]);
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
  const at = barBeat(Math.min(position, song.frames));
  ui.bar.textContent = at ? `bar ${at.bar}:${at.beat}` : 'bar –';
  ui.seek.max = String(Math.floor((song.frames * 1000) / rate));
  if (!seeking) ui.seek.value = String(Math.floor((Math.min(position, song.frames) * 1000) / rate));
  ui.play.textContent = playing() ? (status.fading ? 'Stopping…' : 'Stop') : 'Play';
  ui.play.disabled = !inspector || (playing() && status.fading);
  ui.songName.textContent = song.name;
  const voices = status.voices.length ? status.voices : new Array(engineChannels + 1).fill(0);
  ui.voices.textContent = `${voices[engineChannels]} voice${voices[engineChannels] === 1 ? '' : 's'}`;
  showKeys();
  const t = status.timing;
  ui.load.textContent = t?.blocks
    ? `block ${t.meanMs.toFixed(2)} ms, longest ${t.maxMs} ms, ${t.over} over 2.9 ms` : '';
  ui.loop.hidden = !loop;
  if (loop) ui.loop.textContent = `Loop bars ${loop.from}–${loop.to} ✕`;
  const mask = muteMask();
  for (const row of rows) {
    const c = row.channel;
    row.count.textContent = `${voices[c]} v`;
    row.bars[0].style.width = meterWidth(status.meters[2 * c]);
    row.bars[1].style.width = meterWidth(status.meters[2 * c + 1]);
    if (c < engineChannels) row.meter.classList.toggle('muted', ((mask >>> c) & 1) === 1);
  }
}

// ---- the patch editor ----
// Every parameter of the selected channel's patch, or of the global effects, as a
// control grouped by unit, with what its value means beside it (from the tool:
// web_controls). A change writes the byte into the song the engine plays, heard
// from its next engine frame, and into the page's song, which renders and saves
// with it; undo and redo walk the changes back and forth.

const editor = { kind: null, channel: -1, program: 0, offset: -1, length: 0, inputs: new Map(), asking: false,
  stale: false };
const edits = { undo: [], redo: [], heard: [] };

function closeEditor() {
  editor.kind = null;
  ui.editor.hidden = true;
  for (const b of ui.channels.querySelectorAll('button.name')) b.classList.remove('selected');
}

// The open song's image for editing: the page's own copy (the embedded song's is
// taken from the engine at the first edit).
function editableImage() {
  if (!song.bytes) song.bytes = inspector.image();
  return song.bytes;
}

function openPatchEditor(c) {
  const ch = song.facts?.channels[c];
  const program = Math.max(0, ch?.program ?? 0);
  const offset = inspector.patchOffset(program);
  if (offset < 0) {
    showMessage(`channel ${c + 1}: program ${program} has no patch in the song`);
    return;
  }
  // The parameters, the polyphony, the count of modulation entries and the entries.
  const length = 90 + 3 * editableImage()[offset + 89];
  Object.assign(editor, { kind: 'patch', channel: c, program, offset, length });
  ui.editorTitle.textContent = `Channel ${c + 1}: ${ch?.patch ?? `program ${program}`}`;
  for (const b of ui.channels.querySelectorAll('button.name')) {
    b.classList.toggle('selected', b.title.startsWith(`channel ${c + 1}:`));
  }
  showControls();
}

function openGlobalsEditor() {
  Object.assign(editor, { kind: 'globals', channel: -1, offset: inspector.globalsOffset(), length: 22 });
  ui.editorTitle.textContent = 'Global effects';
  for (const b of ui.channels.querySelectorAll('button.name')) b.classList.remove('selected');
  showControls();
}

async function askControls() {
  const image = editableImage();
  const r = await runTool({ controls: image.slice(editor.offset, editor.offset + editor.length).buffer,
    patch: editor.kind === 'patch' });
  if (!r.controls) throw new Error(r.messages?.join('\n') ?? 'no answer');
  return JSON.parse(r.controls);
}

async function showControls() {
  const kind = editor.kind;
  const offset = editor.offset;
  let controls;
  try {
    controls = await askControls();
  } catch (x) {
    showMessage(`The editor cannot describe the parameters: ${x.message ?? x}`);
    return;
  }
  if (editor.kind !== kind || editor.offset !== offset) return;
  ui.controls.replaceChildren();
  editor.inputs.clear();
  const groups = new Map();
  for (const p of controls) {
    if (!groups.has(p.group)) {
      const set = document.createElement('fieldset');
      const legend = document.createElement('legend');
      legend.textContent = p.group;
      set.appendChild(legend);
      ui.controls.appendChild(set);
      groups.set(p.group, set);
    }
    const label = document.createElement('label');
    const name = document.createElement('span');
    name.textContent = p.key.replaceAll('_', ' ');
    let input;
    if (p.names.length) {
      input = document.createElement('select');
      for (const [text, value] of p.names) input.add(new Option(text.replaceAll('_', ' '), String(value)));
      if (!p.names.some(([, v]) => v === p.value)) input.add(new Option(String(p.value), String(p.value)));
    } else {
      input = document.createElement('input');
      input.type = 'range';
      input.min = '0';
      input.max = String(Math.max(p.key === 'polyphony' ? 64 : 128, p.value));
    }
    input.value = String(p.value);
    input.setAttribute('aria-label', `${p.group} ${p.key}`);
    input.dataset.byte = String(p.byte);
    const value = document.createElement('span');
    value.className = 'value';
    value.textContent = String(p.value);
    const unit = document.createElement('span');
    unit.className = 'unit';
    unit.textContent = p.unit;
    label.append(name, input, value, unit);
    groups.get(p.group).appendChild(label);
    editor.inputs.set(p.byte, { input, value, unit });
    let before = null;
    input.addEventListener('input', () => {
      before ??= editableImage()[editor.offset + p.byte];
      setByte(editor.offset + p.byte, Number(input.value));
    });
    input.addEventListener('change', () => {
      const from = before ?? editableImage()[editor.offset + p.byte];
      before = null;
      const to = Number(input.value);
      if (from !== to) record({ offset: editor.offset + p.byte, from, to });
    });
  }
  ui.editor.hidden = false;
}

// Writes a byte of the song: into the engine that plays (heard from its next
// engine frame), the engine on this thread and the page's copy.
function setByte(offset, value) {
  editableImage()[offset] = value;
  inspector.setSongByte(offset, value);
  post({ type: 'byte', offset, value });
  const shown = editor.kind && offset >= editor.offset && offset < editor.offset + editor.length
    ? editor.inputs.get(offset - editor.offset) : null;
  if (shown) {
    shown.input.value = String(value);
    shown.value.textContent = String(value);
  }
  refreshUnits();
}

function record(change) {
  edits.undo.push(change);
  edits.redo.length = 0;
  updateUndo();
}

function undoRedo(from, to, field) {
  const change = from.pop();
  if (!change) return;
  setByte(change.offset, change[field]);
  to.push(change);
  updateUndo();
}
const undo = () => undoRedo(edits.undo, edits.redo, 'from');
const redo = () => undoRedo(edits.redo, edits.undo, 'to');

function updateUndo() {
  ui.undo.disabled = edits.undo.length === 0;
  ui.redo.disabled = edits.redo.length === 0;
}

// The units beside the controls follow the values, one question to the tool at a time.
async function refreshUnits() {
  if (!editor.kind) return;
  if (editor.asking) {
    editor.stale = true;
    return;
  }
  editor.asking = true;
  try {
    do {
      editor.stale = false;
      const controls = await askControls();
      for (const p of controls) {
        const shown = editor.inputs.get(p.byte);
        if (shown) shown.unit.textContent = p.unit;
      }
    } while (editor.stale && editor.kind);
  } catch {
    // The units stay as they were; the sound has changed all the same.
  } finally {
    editor.asking = false;
  }
}

// ---- playing a patch ----
// The computer keyboard's two rows play the selected channel's patch as piano keys
// (Z to / from C of the octave, Q to P from the C above; [ and ] move an octave),
// and so do the notes of Web MIDI inputs, with or without the song running. Note
// names sound at concert pitch: C4 is engine key 72, and MIDI note n is key n + 12.

const lowerRow = ['KeyZ', 'KeyS', 'KeyX', 'KeyD', 'KeyC', 'KeyV', 'KeyG', 'KeyB', 'KeyH', 'KeyN', 'KeyJ', 'KeyM',
  'Comma', 'KeyL', 'Period', 'Semicolon', 'Slash'];
const upperRow = ['KeyQ', 'Digit2', 'KeyW', 'Digit3', 'KeyE', 'KeyR', 'Digit5', 'KeyT', 'Digit6', 'KeyY', 'Digit7',
  'KeyU', 'KeyI', 'Digit9', 'KeyO', 'Digit0', 'KeyP'];
const keyOfC0 = 24;
const piano = { octave: 3, held: new Map(), velocity: 100 };

function playedChannel() {
  if (editor.kind === 'patch') return editor.channel;
  const used = usedRows();
  return used.length ? used[0] : 0;
}

// Engine key for a code of the keyboard, or null.
function pianoKey(code) {
  let step = lowerRow.indexOf(code);
  if (step < 0) {
    step = upperRow.indexOf(code);
    if (step >= 0) step += 12;
  }
  if (step < 0) return null;
  const key = keyOfC0 + 12 * piano.octave + step;
  return key >= 0 && key <= 127 ? key : null;
}

// Runs at once when the sound runs, so that a release never overtakes its note.
function whenAudio(fn) {
  if (context?.state === 'running') fn();
  else ensureAudio().then(fn, (x) => showMessage(`Cannot start the sound: ${x.message ?? x}`));
}

function noteOn(key, velocity, source) {
  const c = playedChannel();
  if (!playing()) {
    // The stopped engine starts afresh on program 0: give it the channel's patch.
    const program = Math.max(0, song.facts?.channels[c]?.program ?? 0);
    sendLive(0xc0 | c, program, 0);
  }
  piano.held.set(source, { key, channel: c });
  sendLive(0x90 | c, key, velocity);
}

function noteOff(source) {
  const note = piano.held.get(source);
  if (!note) return;
  piano.held.delete(source);
  sendLive(0x90 | note.channel, note.key, 0);
}

const liveSent = [];  // the last messages sent, for scripts and tests
function sendLive(status, data1, data2) {
  liveSent.push([status, data1, data2]);
  if (liveSent.length > 64) liveSent.shift();
  post({ type: 'live', status, data1, data2 });
}

// The piano keys; true when the event was one of them.
function onPianoKey(event) {
  if (event.code === 'BracketLeft' || event.code === 'BracketRight') {
    if (event.type === 'keydown') piano.octave = Math.max(-2, Math.min(8, piano.octave + (event.code === 'BracketLeft' ? -1 : 1)));
    showKeys();
    return true;
  }
  const key = pianoKey(event.code);
  if (key === null) return false;
  if (event.type === 'keydown') {
    if (!event.repeat && !piano.held.has(event.code)) {
      whenAudio(() => noteOn(key, piano.velocity, event.code));
    }
  } else {
    noteOff(event.code);
  }
  return true;
}

function showKeys() {
  const name = (o) => `C${o}`;
  ui.keys.textContent = `keys: ${name(piano.octave)}–${name(piano.octave + 2)} on channel ${playedChannel() + 1}`;
}

// MIDI inputs: notes on the selected channel, MIDI note n as engine key n + 12;
// the notes above 115 have no engine key and are left out.
function onMidi(data) {
  const [status, note, velocity] = data;
  const kind = status & 0xf0;
  if (kind !== 0x90 && kind !== 0x80) return;
  const source = `midi ${status & 15} ${note}`;
  if (kind === 0x90 && velocity > 0) {
    if (note + 12 > 127) {
      showMessage(`MIDI note ${note} has no engine key (the highest is MIDI note 115)`);
      return;
    }
    noteOff(source);
    whenAudio(() => noteOn(note + 12, velocity, source));
  } else {
    noteOff(source);
  }
}

// Web MIDI asks the user for permission, so access is requested only when the
// MIDI button is pressed. The inputs are listed beside it and followed as they
// come and go.
let midiAccess = null;

function listMidiInputs() {
  const inputs = [...midiAccess.inputs.values()];
  for (const input of inputs) input.onmidimessage = (e) => onMidi(e.data);
  const names = inputs.map((input) => input.name || 'unnamed input');
  ui.midi.textContent = `MIDI: ${inputs.length} input${inputs.length === 1 ? '' : 's'}`;
  ui.midiInputs.textContent = names.join(', ');
  if (!inputs.length) showMessage('MIDI: no inputs are connected; plug one in and it is used at once.');
}

async function connectMidi() {
  if (typeof navigator.requestMIDIAccess !== 'function') {
    showMessage('MIDI: this browser offers no MIDI inputs to pages (or only to pages served over HTTPS or from localhost).');
    return;
  }
  try {
    midiAccess = await navigator.requestMIDIAccess();
  } catch (x) {
    const refused = x?.name === 'SecurityError' || x?.name === 'NotAllowedError';
    showMessage(refused
      ? 'MIDI: access was refused. Allow MIDI devices for this page in the browser\'s site settings, then press the MIDI button again.'
      : `MIDI: the inputs cannot be opened (${x?.message ?? x}).`);
    return;
  }
  showMessage('');
  midiAccess.onstatechange = listMidiInputs;
  listMidiInputs();
}

// ---- the timeline ----
// A strip per channel the song plays (where its notes sound), the song's sections
// (phrases of bars, from tool_facts.cpp), bar lines with their numbers, the tempo and metre changes, the loop and the play position. What stays
// is drawn once per song into a canvas of its own; each animation frame copies it
// and draws the loop and the position over it.

const timeline = { stale: true, layer: null, drag: null, head: 96, width: 0, height: 0 };
const stripHeight = 9;
const sectionHeight = 13;  // the band of sections along the top
const stripsTop = sectionHeight + 26;

function usedRows() {
  const facts = song.facts?.channels;
  return facts ? [...facts.keys()].filter((c) => facts[c].notes > 0) : [];
}

function timelineX(frame) {
  const span = Math.max(1, song.facts?.barsEnd || song.frames);
  return (frame / span) * timeline.width;
}

function timelineFrame(x) {
  const span = Math.max(1, song.facts?.barsEnd || song.frames);
  return (Math.max(0, Math.min(x, timeline.width)) / timeline.width) * span;
}

function drawLayer() {
  const canvas = ui.timeline;
  const scale = window.devicePixelRatio || 1;
  const channels = usedRows();
  timeline.width = canvas.clientWidth;
  timeline.height = stripsTop + 4 + Math.max(1, channels.length) * stripHeight;
  canvas.style.height = `${timeline.height}px`;
  canvas.width = Math.round(timeline.width * scale);
  canvas.height = Math.round(timeline.height * scale);
  const layer = (timeline.layer ??= document.createElement('canvas'));
  layer.width = canvas.width;
  layer.height = canvas.height;
  const g = layer.getContext('2d');
  g.setTransform(scale, 0, 0, scale, 0, 0);
  g.clearRect(0, 0, timeline.width, timeline.height);
  g.font = '10px system-ui, sans-serif';
  const bars = song.facts?.bars ?? [];
  // Sections: a band each, shaded in turn, labelled with the bar it begins at.
  const sections = (song.facts?.sections ?? []).filter((b) => b <= bars.length);
  sections.forEach((bar, i) => {
    const x = timelineX(barFrame(bar));
    const end = timelineX(barFrame(sections[i + 1] ?? bars.length + 1));
    g.fillStyle = i % 2 ? '#1f3a45' : '#2a4f5c';
    g.fillRect(x, 0, Math.max(1, end - x - 1), sectionHeight);
    if (end - x >= 18) {
      g.fillStyle = '#cfe3ea';
      g.fillText(String(bar), x + 3, sectionHeight - 3);
    }
  });
  // Bar lines, numbered as far apart as the width allows.
  const every = [1, 2, 4, 8, 16, 32, 64, 128, 256].find((n) => (timeline.width / Math.max(1, bars.length)) * n >= 28) ?? 512;
  bars.forEach((beats, i) => {
    const x = timelineX(beats[0]);
    const numbered = i % every === 0;
    g.fillStyle = numbered ? '#3a4650' : '#262e35';
    g.fillRect(x, sectionHeight + 12, 1, timeline.height - sectionHeight - 12);
    if (numbered) {
      g.fillStyle = '#8a97a3';
      g.fillText(String(i + 1), x + 2, sectionHeight + 10);
    }
  });
  // Tempo and metre changes.
  g.fillStyle = '#e0a040';
  for (const t of song.facts?.tempos ?? []) g.fillText(`♩${Math.round(t.bpm)} ${t.metre}`, timelineX(t.frame) + 2, sectionHeight + 22);
  channels.forEach((c, row) => {
    const y = stripsTop + row * stripHeight;
    g.fillStyle = 'rgba(79, 179, 169, 0.85)';
    for (const [a, b] of song.facts.channels[c].spans) g.fillRect(timelineX(a), y, Math.max(1, timelineX(b) - timelineX(a)), stripHeight - 2);
  });
  timeline.stale = false;
}

// The position while playing moves on between the worklet's reports.
function shownPosition() {
  if (!playing() || status.fading) return playing() ? status.position : cue;
  const moved = ((performance.now() - statusAt) / 1000) * rate;
  const { start, end } = loopFrames();
  let p = status.position + Math.min(moved, rate / 5);
  if (loop && p >= end) p = start + (p - end);
  return p;
}

function drawTimeline() {
  requestAnimationFrame(drawTimeline);
  const canvas = ui.timeline;
  if (!canvas.clientWidth) return;
  if (timeline.stale || canvas.clientWidth !== timeline.width) drawLayer();
  const g = canvas.getContext('2d');
  const scale = window.devicePixelRatio || 1;
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.drawImage(timeline.layer, 0, 0);
  g.setTransform(scale, 0, 0, scale, 0, 0);
  const range = timeline.drag ?? loop;
  if (range) {
    const a = timelineX(barFrame(Math.min(range.from, range.to)));
    const b = timelineX(barFrame(Math.max(range.from, range.to) + 1));
    g.fillStyle = 'rgba(224, 160, 64, 0.22)';
    g.fillRect(a, 0, b - a, timeline.height);
  }
  g.fillStyle = '#dfe6ec';
  g.fillRect(timelineX(Math.min(shownPosition(), song.frames)), 0, 1, timeline.height);
}

// Dragging over bars sets the loop to them; a click without a drag moves there.
function barAtX(x) {
  return barBeat(Math.min(timelineFrame(x), (song.facts?.barsEnd ?? 1) - 1))?.bar ?? null;
}

function wireTimeline() {
  const canvas = ui.timeline;
  const x = (e) => e.clientX - canvas.getBoundingClientRect().left;
  canvas.addEventListener('pointerdown', (e) => {
    const bar = barAtX(x(e));
    if (bar === null) return;
    canvas.setPointerCapture(e.pointerId);
    timeline.drag = { from: bar, to: bar, x: x(e) };
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!timeline.drag) return;
    const bar = barAtX(x(e));
    if (bar !== null) timeline.drag.to = bar;
  });
  canvas.addEventListener('pointerup', (e) => {
    const d = timeline.drag;
    timeline.drag = null;
    if (!d) return;
    if (Math.abs(x(e) - d.x) < 4) {
      seekTo(timelineFrame(x(e)));
      return;
    }
    setLoop({ from: Math.min(d.from, d.to), to: Math.max(d.from, d.to) });
  });
  ui.loop.addEventListener('click', () => setLoop(null));
  ui.undo.addEventListener('click', undo);
  ui.redo.addEventListener('click', redo);
  ui.globals.addEventListener('click', openGlobalsEditor);
  ui.editorClose.addEventListener('click', closeEditor);
  ui.midi.addEventListener('click', connectMidi);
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
  ui.embedded.addEventListener('click', () => loadSong({ name: 'embedded song', bytes: null, embedded: true }));
  ui.render.addEventListener('click', renderWav);
  ui.saveSource.addEventListener('click', saveSource);
  ui.saveImage.addEventListener('click', saveImage);
  wireTimeline();
  window.addEventListener('keydown', onKey);
  window.addEventListener('keyup', onKey);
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
  wire();
  update();
  const response = await fetch('tarn-engine.wasm');
  if (!response.ok) throw new Error(`tarn-engine.wasm: ${response.status} ${response.statusText}`);
  module = await WebAssembly.compile(await response.arrayBuffer());
  inspector = await createEngine(module);
  requestAnimationFrame(drawTimeline);
  await loadSong({ name: 'embedded song', bytes: null, embedded: true });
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
  get loop() { return loop; },
  get edits() { return edits; },
  get muted() { return muteMask(); },
  // Starts the worklet's block timing afresh.
  resetTiming() { post({ type: 'timing' }); },
  midiMessage: onMidi,
  liveSent,
  // Where a bar starts on the timeline, in the page's coordinates (for tests).
  barX(bar) {
    const r = ui.timeline.getBoundingClientRect();
    return { x: r.left + timelineX(barFrame(bar)), y: r.top + sectionHeight + 20 };
  },
};
