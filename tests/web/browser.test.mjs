// The page in headless Chromium, served on 127.0.0.1: it loads cleanly, plays the
// native render's samples through its audio worklet, renders the native WAV in its
// worker, opens songs from the file dialog and refuses a corrupt one with the
// bounded check's reason; it builds song sources and imports MIDI files as the
// native tool does (a clipping MIDI file limited by its peaks), counts bars, beats
// and sections, answers its keys, renders with a solo, loops bars, hears its patch
// editor from the next engine frame, plays notes from the keyboard and from MIDI
// inputs once they are granted, and times the worklet's blocks. Screenshots of the
// page while playing and with the patch editor open are kept.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { serve } from './serve.mjs';
import { difference, lastTickFrame, nativeRender, runNative, songs, source, web, work } from './support.mjs';

const rate = 44100;
const seed = 1;
const playedSeconds = 3;

let server;
let browser;
let page;
const problems = [];  // console errors, page errors, failed requests

before(async () => {
  server = await serve(join(web, 'site'));
  browser = await chromium.launchPersistentContext(mkdtempSync(join(work, 'profile-')), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
    ],
  });
  page = browser.pages()[0] ?? (await browser.newPage());
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  await page.goto(`${server.url}?seed=${seed}`);
  await page.evaluate(() => window.tarnPage.ready);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The tapped output from block `from` on, interleaved float samples.
async function tappedSince(from) {
  const text = await page.evaluate((from) => {
    const blocks = window.tapped.slice(from);
    const out = new Float32Array(blocks.length * 256);
    blocks.forEach(([l, r], b) => {
      for (let i = 0; i < 128; i++) {
        out[b * 256 + 2 * i] = l[i];
        out[b * 256 + 2 * i + 1] = r[i];
      }
    });
    let s = '';
    const bytes = new Uint8Array(out.buffer);
    for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
    return btoa(s);
  }, from);
  return Buffer.from(text, 'base64');
}

const floats = (b) => new Float32Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
const tappedBlocks = () => page.evaluate(() => window.tapped.length);
const waitForBlocks = (from, count) =>
  page.waitForFunction(([f, n]) => window.tapped.length - f >= n, [from, count], { timeout: 30000, polling: 100 });
const blockBytes = 128 * 8;

// The captured output holds the whole of expected (a native render from the song's
// start), beginning at a block boundary.
function assertPlayedFromStart(captured, expected) {
  let start = -1;
  for (let b = 0; (b + 1) * blockBytes <= captured.length; b++) {
    if (captured.subarray(b * blockBytes, (b + 1) * blockBytes).equals(expected.subarray(0, blockBytes))) {
      start = b * blockBytes;
      break;
    }
  }
  assert.ok(start >= 0 && captured.length - start >= expected.length, 'the song was played from its start');
  assert.equal(difference(captured.subarray(start, start + expected.length), expected), undefined);
}

// The channels a song plays notes on (1 to 16), as `tarn info` lists them.
function usedChannels(song) {
  const info = runNative(['info', ...(song ? [song] : [])]).stdout.toString();
  return [...info.matchAll(/^ {2}channel +(\d+): +(\d+)/gm)].filter((m) => Number(m[2]) > 0).map((m) => Number(m[1]));
}

const rowNames = () => page.$$eval('.channels .name', (els) => els.map((e) => e.textContent));

const formatTime = (frames) => {
  const tenths = Math.floor((frames / rate) * 10);
  return `${Math.floor(tenths / 600)}:${String(Math.floor((tenths % 600) / 10)).padStart(2, '0')}.${tenths % 10}`;
};

test('the page loads without errors and shows the song length', async () => {
  const frames = lastTickFrame(null);
  assert.equal(await page.evaluate(() => window.tarnPage.song.frames), frames);
  assert.equal(await page.textContent('#time'), `0:00.0 / ${formatTime(frames)}`);
  assert.equal(await page.textContent('#bar'), 'bar 1:1');
  assert.equal(await page.isEnabled('#play'), true);
  // A row per channel the song plays, named by its patch, then the master.
  const names = await rowNames();
  assert.deepEqual(names.map((n) => Number(n.split(' ')[0])).slice(0, -1), usedChannels(null));
  assert.ok(names.slice(0, -1).every((n) => /^\d+ [a-z]/.test(n) && !/program/.test(n)), names.join(', '));
  assert.equal(names.at(-1), 'master');
  // Its sections: phrases of eight bars from bar 1, under its one tempo.
  const { bars, sections } = await page.evaluate(() => ({
    bars: window.tarnPage.song.facts.bars.length, sections: window.tarnPage.song.facts.sections,
  }));
  assert.ok(bars > 100, `${bars} bars`);
  assert.deepEqual(sections, Array.from({ length: Math.ceil(bars / 8) }, (_, i) => 1 + 8 * i));
  assert.deepEqual(problems, []);
});

test('playing through the worklet delivers the native render, sample for sample', async () => {
  // A second worklet taps the engine node's output, quantum by quantum.
  await page.evaluate(async () => {
    await window.tarnPage.startAudio();
    const context = window.tarnPage.context;
    const source = `registerProcessor('tap', class extends AudioWorkletProcessor {
      process(inputs) {
        const i = inputs[0];
        if (i.length === 2) this.port.postMessage([i[0].slice(), i[1].slice()]);
        return true;
      }
    });`;
    await context.audioWorklet.addModule(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    const tap = new AudioWorkletNode(context, 'tap', {
      numberOfInputs: 1, numberOfOutputs: 0, channelCount: 2, channelCountMode: 'explicit',
      channelInterpretation: 'discrete',
    });
    window.tapped = [];
    tap.port.onmessage = (e) => window.tapped.push(e.data);
    window.tarnPage.node.connect(tap);
  });
  await page.click('#play');
  await page.waitForFunction(() => document.getElementById('play').textContent === 'Stop');
  await page.waitForFunction(
    (frames) => window.tapped.length * 128 > frames,
    (playedSeconds + 1) * rate,
    { timeout: 30000, polling: 200 },
  );
  await page.screenshot({ path: join(web, 'test-artifacts', 'page-playing.png') });
  const shown = await page.evaluate(() => ({
    time: document.getElementById('time').textContent,
    voices: window.tarnPage.status.voices,
    meter: window.tarnPage.status.meters[32],
  }));
  assert.notEqual(shown.time.split(' / ')[0], '0:00.0');
  assert.ok(shown.voices[16] > 0, 'voices in use');
  assert.ok(shown.meter > 0, 'master meter');

  const captured = await tappedSince(0);
  const expected = nativeRender(null, ['--format', 'f32', '--seed', String(seed), '--seconds', String(playedSeconds)])
    .subarray(58);
  // The tap runs from before Play: silence, then the song from its first frame.
  const firstSound = (b) => floats(b).findIndex((x) => x !== 0);
  const offset = (firstSound(captured) - firstSound(expected)) * 4;
  assert.ok(offset >= 0 && offset % 8 === 0, `song starts at byte ${offset} of the tap`);
  assert.ok(captured.length - offset >= expected.length, 'enough was played');
  assert.equal(difference(captured.subarray(offset, offset + expected.length), expected), undefined);
});

test('the seek bar plays from the chosen time through the player fast-forward', async () => {
  const ms = 5000;
  const expected = nativeRender(null, ['--format', 'f32', '--seed', String(seed), '--start-ms', String(ms), '--seconds', '2'])
    .subarray(58);
  assert.ok(expected.subarray(0, blockBytes).some((b) => b !== 0), 'the song sounds at the seek target');
  const from = await tappedBlocks();
  await page.$eval('#seek', (el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event('input'));
    el.dispatchEvent(new Event('change'));
  }, ms);
  await waitForBlocks(from, Math.ceil((3 * rate) / 128));
  const captured = await tappedSince(from);
  // The seek lands on a quantum boundary: find the quantum where the song resumes.
  let start = -1;
  for (let b = 0; (b + 1) * blockBytes <= captured.length; b++) {
    if (captured.subarray(b * blockBytes, (b + 1) * blockBytes).equals(expected.subarray(0, blockBytes))) {
      start = b * blockBytes;
      break;
    }
  }
  assert.ok(start >= 0, 'the seek target was played');
  assert.ok(captured.length - start >= expected.length, 'enough was played');
  assert.equal(difference(captured.subarray(start, start + expected.length), expected), undefined);
  const shown = await page.textContent('#time');
  assert.ok(shown >= '0:05.0', shown);
});

test('Stop fades out over one second, then the page is silent and offers Play', async () => {
  const mark = await tappedBlocks();
  await page.click('#play');
  await page.waitForFunction(() => document.getElementById('play').textContent === 'Play', null, { timeout: 10000 });
  const fadeBlocks = rate / 128;
  await waitForBlocks(mark, Math.ceil(fadeBlocks) + 50);
  // A loaded machine may hear the click late: silence is looked for after the stop.
  await waitForBlocks(await tappedBlocks(), 40);
  const captured = await tappedSince(mark);
  const samples = floats(captured);
  let last = samples.length - 1;
  while (last >= 0 && samples[last] === 0) last--;
  const lastBlock = Math.floor(last / 256);
  // Sound goes on for the whole fade (which starts after the click) and stops.
  assert.ok(lastBlock >= Math.floor(fadeBlocks) - 1, `sound ended ${lastBlock} quanta after Stop`);
  assert.ok(lastBlock < fadeBlocks + 200, `sound ended ${lastBlock} quanta after Stop`);
  assert.ok(samples.length / 256 - lastBlock > 20, 'silence after the fade');
  assert.equal(await page.evaluate(() => window.tarnPage.status.state), 0);
  // Once stopped, the meters and voice counts read silence instead of holding.
  await page.waitForFunction(() => window.tarnPage.status.meters.every((m) => m === 0));
  assert.deepEqual(await page.evaluate(() => window.tarnPage.status.voices), new Array(17).fill(0));
  const counts = await page.$$eval('.channels .count', (els) => els.map((e) => e.textContent));
  assert.ok(counts.every((t) => t === '0 v'), counts.join(' '));
  assert.ok(await page.$$eval('.meter span', (els) => els.every((e) => e.style.width === '0%')));
});

test('a song opened with the file dialog replaces the playing one', async () => {
  const [, small] = songs.find(([label]) => label === 'small.song');
  await page.setInputFiles('#file', small);
  await page.waitForFunction(() => window.tarnPage.song.name === 'small.song');
  assert.equal(await page.textContent('#song-name'), 'small.song');
  assert.equal(await page.evaluate(() => window.tarnPage.song.frames), lastTickFrame(small));
  assert.equal(await page.textContent('#message'), '');
  await page.click('#embedded');
  assert.equal(await page.textContent('#song-name'), 'embedded song');
  await page.waitForFunction(() => window.tarnPage.song.facts);
});

test('muting every channel silences the output while the channels still run', async () => {
  if ((await page.textContent('#play')) === 'Play') await page.click('#play');
  await page.waitForFunction(() => window.tarnPage.status.state === 2);
  const mutes = page.locator('.channels button', { hasText: 'M' });
  const used = usedChannels(null).length;
  assert.equal(await mutes.count(), used);
  for (let c = 0; c < used; c++) await mutes.nth(c).click();
  // Playing from the start again clears the effect tails of what was heard before.
  await page.$eval('#seek', (el) => {
    el.value = '0';
    el.dispatchEvent(new Event('change'));
  });
  let from = await tappedBlocks();
  await waitForBlocks(from, Math.ceil(rate / 128));
  from = await tappedBlocks();
  await waitForBlocks(from, Math.ceil(rate / 2 / 128));
  const muted = await tappedSince(from);
  // The master chain's denormal guards leave a residue far below one 16-bit step.
  assert.ok(floats(muted).every((x) => Math.abs(x) < 0.5 / 32768), 'silence while every channel is muted');
  const status = await page.evaluate(() => window.tarnPage.status);
  assert.equal(status.state, 2);
  assert.ok(status.voices[16] > 0, 'voices still play');
  assert.ok(status.meters.slice(0, 32).some((m) => m > 0), 'channel meters still move');

  for (let c = 0; c < used; c++) await mutes.nth(c).click();
  from = await tappedBlocks();
  await waitForBlocks(from, Math.ceil(rate / 2 / 128));
  assert.ok(floats(await tappedSince(from)).some((x) => Math.abs(x) > 1e-3), 'sound again once unmuted');
});

test('a dropped corrupt file shows the reason and leaves the song playing', async () => {
  const image = readFileSync(songs[1][1]);
  const broken = image.subarray(0, Math.floor(image.length / 2));
  // The native tool's refusal, less its prefix: the page names the file itself.
  const cut = join(work, 'broken.song');
  writeFileSync(cut, broken);
  const native = runNative(['info', cut]);
  assert.equal(native.status, 2, native.stderr.toString());
  const reason = native.stderr.toString().trim().replace(`tarn: ${cut}: `, '');

  if ((await page.textContent('#play')) === 'Play') await page.click('#play');
  await page.waitForFunction(() => window.tarnPage.status.state === 2);
  const before = await page.evaluate(() => window.tarnPage.song.name);
  await page.evaluate((bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], 'broken.song'));
    window.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, [...broken]);
  await page.waitForFunction(() => document.getElementById('message').textContent !== '');
  assert.equal(await page.textContent('#message'), `broken.song: ${reason}`);
  assert.equal(await page.evaluate(() => window.tarnPage.song.name), before);
  const position = await page.evaluate(() => window.tarnPage.status.position);
  await page.waitForFunction((p) => window.tarnPage.status.position > p, position);
  assert.equal(await page.evaluate(() => window.tarnPage.status.state), 2, 'still playing');
});

test('render to WAV gives the native render, byte for byte', async () => {
  await page.click('#render');
  await page.waitForSelector('#download:not([hidden])', { timeout: 120000 });
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'embedded song.wav');
  const file = join(work, 'page.wav');
  await download.saveAs(file);
  const expected = nativeRender(null, ['--seed', String(seed)]);
  assert.equal(difference(readFileSync(file), expected), undefined);
  assert.deepEqual(problems, []);
});

// The native tool's output for a command run in the work folder, where the page's
// files are named as the page names them.
function nativeIn(args) {
  return spawnSync(process.env.TARN_NATIVE, args, { cwd: work, encoding: 'buffer' });
}

// Opens a file with the file dialog and waits until the page has it open, with its
// facts (the same name may be open already).
async function openFile(path, name) {
  await page.evaluate(() => {
    window.songBefore = window.tarnPage.song;
  });
  await page.setInputFiles('#file', path);
  await page.waitForFunction((n) => window.tarnPage.song !== window.songBefore && window.tarnPage.song.name === n &&
    window.tarnPage.song.facts, name, { timeout: 60000 });
}

// The source the page built the open song from.
const pageSource = () => page.evaluate(() => [...window.tarnPage.song.source.bytes]);

async function stopped() {
  if ((await page.textContent('#play')) !== 'Play') {
    await page.click('#play');
    await page.waitForFunction(() => document.getElementById('play').textContent === 'Play', null, { timeout: 10000 });
  }
}

test('a song source is built as tarn build builds it; its errors are shown at line and column', async () => {
  await stopped();
  copyFileSync(join(source, 'tests/fixtures/bars.song.toml'), join(work, 'bars.song.toml'));
  await openFile(join(work, 'bars.song.toml'), 'bars.song.toml');
  assert.equal(await page.textContent('#message'), '');
  const built = nativeIn(['build', 'bars.song.toml', '-o', 'bars.song']);
  assert.equal(built.status, 0, built.stderr.toString());
  const image = Buffer.from(await page.evaluate(() => [...window.tarnPage.song.bytes]));
  assert.equal(difference(image, readFileSync(join(work, 'bars.song'))), undefined);
  assert.deepEqual(await rowNames(), ['1 beep', '2 beep', 'master']);

  // A source with mistakes: the tool's own messages, and the song stays.
  const broken = readFileSync(join(work, 'bars.song.toml'), 'utf8')
    .replace('bpm = 90', 'bpm = "fast"')
    .replace('["3:1", 63, 100, 64]', '["3:9", 63, 100, 64]');
  writeFileSync(join(work, 'broken.song.toml'), broken);
  const native = nativeIn(['build', 'broken.song.toml', '-o', 'never.song']);
  assert.notEqual(native.status, 0);
  const expected = native.stderr.toString().trim();
  assert.match(expected, /^broken\.song\.toml:\d+:\d+: error: /m);
  await page.setInputFiles('#file', join(work, 'broken.song.toml'));
  await page.waitForFunction(() => document.getElementById('message').textContent !== '');
  assert.equal(await page.textContent('#message'), expected);
  assert.equal(await page.evaluate(() => window.tarnPage.song.name), 'bars.song.toml');
});

test('bars and beats: the position shows them, the arrows move a bar, Home goes to the start', async () => {
  // bars.song.toml: two bars of 4/4 at 120, then 3/4; bar 3 starts after 4 s.
  await stopped();
  await openFile(join(work, 'bars.song.toml'), 'bars.song.toml');
  const mute = page.locator('.channels button', { hasText: 'M' }).first();
  await mute.click();  // the focus on a button: the keys must not press it
  await mute.click();
  const press = async (key, bar) => {
    await page.keyboard.press(key);
    assert.equal(await page.textContent('#bar'), bar, key);
  };
  await press('Home', 'bar 1:1');
  await press('ArrowRight', 'bar 2:1');
  await press('ArrowRight', 'bar 3:1');
  assert.equal(await page.textContent('#time'), `0:04.0 / ${formatTime(lastTickFrame(join(work, 'bars.song.toml')))}`);
  await press('ArrowLeft', 'bar 2:1');
  await press('Home', 'bar 1:1');
  await press('ArrowLeft', 'bar 1:1');
  // Sections: a new one where the metre changes (bar 3) and where the tempo does (bar 4).
  assert.deepEqual(await page.evaluate(() => window.tarnPage.song.facts.sections), [1, 3, 4]);
});

test('space plays and stops and never presses the focused button', async () => {
  await stopped();
  const mute = page.locator('.channels button', { hasText: 'M' }).first();
  const focused = () => page.evaluate(() => document.activeElement.title);
  await mute.focus();
  assert.equal(await mute.getAttribute('aria-pressed'), 'false');
  assert.equal(await focused(), 'mute channel 1');
  await page.keyboard.press(' ');
  await page.waitForFunction(() => window.tarnPage.status.state === 2 && window.tarnPage.status.position > 0);
  assert.equal(await page.textContent('#play'), 'Stop');
  await mute.focus();
  assert.equal(await focused(), 'mute channel 1');
  await page.keyboard.press(' ');
  await page.waitForFunction(() => document.getElementById('play').textContent === 'Play', null, { timeout: 10000 });
  assert.equal(await mute.getAttribute('aria-pressed'), 'false', 'the focused mute button was left alone');
  assert.equal(await page.evaluate(() => window.tarnPage.muted), 0);
});

test('a loop dragged over bars 2 to 3 plays their native render pass after pass, and renders them', async () => {
  await stopped();
  const bars = join(work, 'bars.song.toml');
  const from = await page.evaluate(() => window.tarnPage.barX(2));
  const to = await page.evaluate(() => window.tarnPage.barX(3));
  await page.mouse.move(from.x + 3, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x + 3, to.y, { steps: 4 });
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => window.tarnPage.loop), { from: 2, to: 3 });
  assert.equal(await page.textContent('#bar'), 'bar 2:1');

  const expected = nativeRender(bars, ['--format', 'f32', '--seed', String(seed), '--from', '2', '--to', '3'])
    .subarray(58);
  assert.equal(expected.length, 3.5 * rate * 8, 'two beats of 4/4 and three of 3/4 at 120 a minute');
  const mark = await tappedBlocks();
  await page.keyboard.press(' ');
  await waitForBlocks(mark, Math.ceil((2 * expected.length) / blockBytes) + 100);
  await page.keyboard.press(' ');
  const captured = await tappedSince(mark);
  // Play starts on a quantum boundary; the loop turns wherever the bars end.
  let start = -1;
  for (let b = 0; (b + 1) * blockBytes <= captured.length; b++) {
    if (captured.subarray(b * blockBytes, (b + 1) * blockBytes).equals(expected.subarray(0, blockBytes))) {
      start = b * blockBytes;
      break;
    }
  }
  assert.ok(start >= 0, 'the loop start was played');
  assert.ok(captured.length - start >= 2 * expected.length, 'two passes were played');
  for (const pass of [0, 1]) {
    const at = start + pass * expected.length;
    assert.equal(difference(captured.subarray(at, at + expected.length), expected), undefined, `pass ${pass + 1}`);
  }

  await page.click('#render');
  await page.waitForSelector('#download:not([hidden])', { timeout: 120000 });
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'bars (bars 2-3).wav');
  await download.saveAs(join(work, 'loop.wav'));
  assert.equal(difference(readFileSync(join(work, 'loop.wav')),
    nativeRender(bars, ['--seed', String(seed), '--from', '2', '--to', '3'])), undefined);
});

test('a MIDI file is imported as tarn import does, with its report', async () => {
  await stopped();
  copyFileSync(join(source, 'tests/fixtures/midi/two_tracks.mid'), join(work, 'two_tracks.mid'));
  // The page's tool measures peaks but not loudness (its build has no loudness
  // library), so this file, which peaks below full scale, keeps its master
  // compressor as an import without the level step leaves it.
  const imported = nativeIn(['import', 'two_tracks.mid', '-o', 'two_tracks.song.toml']);
  assert.equal(imported.status, 0, imported.stderr.toString());
  const unlevelled = nativeIn(['import', 'two_tracks.mid', '--no-level', '-o', 'two_tracks.song.toml']);
  assert.equal(unlevelled.status, 0, unlevelled.stderr.toString());
  assert.equal(nativeIn(['build', 'two_tracks.song.toml', '-o', 'two_tracks.song']).status, 0);
  await openFile(join(work, 'two_tracks.mid'), 'two_tracks.mid');
  assert.equal(await page.textContent('#message'), '');
  const report = imported.stderr.toString().trim().split('\n');
  const shown = (await page.textContent('#report')).split('\n');
  assert.ok(report.length > 3 && report.every((l) => l.startsWith('tarn: import: ')), report.join('\n'));
  assert.deepEqual(shown.slice(0, -1), report.slice(0, -1));
  assert.match(shown.at(-1), /^tarn: import: level: the song peaks at -\d+\.\d dBFS, loudness not measured \(built without libebur128\); the master compressor is left/);
  const image = Buffer.from(await page.evaluate(() => [...window.tarnPage.song.bytes]));
  assert.equal(difference(image, readFileSync(join(work, 'two_tracks.song'))), undefined);
  const names = await rowNames();
  assert.equal(names.length, usedChannels(join(work, 'two_tracks.song')).length + 1, names.join(', '));

  // Saved as source, it is the imported source.
  await page.click('#save-source');
  await page.waitForSelector('#download:not([hidden])');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'two_tracks.song.toml');
  await download.saveAs(join(work, 'saved.song.toml'));
  assert.equal(difference(readFileSync(join(work, 'saved.song.toml')), readFileSync(join(work, 'two_tracks.song.toml'))),
    undefined);
});

test('a MIDI file that clips is imported with a limiter set by its peaks, and the report says so', async () => {
  copyFileSync(join(source, 'tests/fixtures/midi/general_midi.mid'), join(work, 'general_midi.mid'));
  const plain = nativeIn(['import', 'general_midi.mid', '--no-level', '-o', 'plain.song.toml']);
  assert.equal(plain.status, 0, plain.stderr.toString());
  const peak = (song) => floats(nativeRender(song, ['--format', 'f32', '--seed', String(seed)]).subarray(58))
    .reduce((m, x) => Math.max(m, Math.abs(x)), 0);
  assert.ok(peak(join(work, 'plain.song.toml')) > 1, 'without the level step the song clips');

  await openFile(join(work, 'general_midi.mid'), 'general_midi.mid');
  assert.match((await page.textContent('#report')).split('\n').at(-1), new RegExp('^tarn: import: level: the song peaks at ' +
    '\\d+\\.\\d dBFS \\(\\d+ samples clipped\\), loudness not measured \\(built without libebur128\\): ' +
    'the master compressor is set as a limiter, [-+]0\\.0 dB with peaks held at -1\\.\\d dBFS$'));
  // The source differs from the import without the level step in the master compressor alone.
  const lines = (b) => Buffer.from(b).toString().split('\n');
  const built = lines(await pageSource());
  const unlevelled = lines(readFileSync(join(work, 'plain.song.toml')));
  assert.equal(built.length, unlevelled.length);
  const differ = built.map((l, i) => (l === unlevelled[i] ? null : l)).filter((l) => l !== null);
  assert.equal(differ.length, 1, differ.join('\n'));
  assert.match(differ[0], /^compressor = \{ mode = "peak", .*ratio = 128, .*output_gain = 64 \}$/);
  writeFileSync(join(work, 'levelled.song'), Buffer.from(await page.evaluate(() => [...window.tarnPage.song.bytes])));
  assert.ok(peak(join(work, 'levelled.song')) < 10 ** (-1 / 20), 'the limiter holds the peaks below -1 dBFS');
});

test('render with a solo gives tarn render --solo, and the file name says so', async () => {
  await openFile(join(work, 'bars.song.toml'), 'bars.song.toml');
  await page.locator('.channels button', { hasText: 'S' }).nth(1).click();
  await page.click('#render');
  await page.waitForSelector('#download:not([hidden])', { timeout: 120000 });
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'bars (solo 2).wav');
  await download.saveAs(join(work, 'solo.wav'));
  const expected = nativeRender(join(work, 'bars.song.toml'), ['--seed', String(seed), '--solo', '2']);
  const full = nativeRender(join(work, 'bars.song.toml'), ['--seed', String(seed)]);
  assert.notEqual(difference(expected, full), undefined, 'the solo leaves something out');
  assert.equal(difference(readFileSync(join(work, 'solo.wav')), expected), undefined);
  assert.deepEqual(problems, []);
});

test('turning a filter cutoff while playing is heard from the next engine frame, as natively; undo and redo', async () => {
  await stopped();
  const text = readFileSync(join(work, 'bars.song.toml'), 'utf8')
    .replace('osc1 = { mode = "sine", volume = 100 }', 'osc1 = { mode = "tri_saw", volume = 100 }\nfilter1 = { mode = "low_pass", cutoff = 30 }');
  assert.ok(text.includes('low_pass'));
  writeFileSync(join(work, 'filter.song.toml'), text);
  assert.equal(nativeIn(['build', 'filter.song.toml', '-o', 'filter.song']).status, 0);
  await openFile(join(work, 'filter.song.toml'), 'filter.song.toml');
  await page.click('.channels button.name');
  const cutoff = page.locator('#controls input[aria-label="filter1 cutoff"]');
  await cutoff.waitFor();
  assert.equal(await page.textContent('#editor-title'), 'Channel 1: beep');
  assert.equal(await cutoff.inputValue(), '30');
  const unitOf = () => page.$eval('#controls input[aria-label="filter1 cutoff"]', (el) => el.parentElement.querySelector('.unit').textContent);
  const unitBefore = await unitOf();
  assert.match(unitBefore, /Hz/);

  const mark = await tappedBlocks();
  await page.keyboard.press(' ');
  await page.waitForFunction((f) => window.tarnPage.status.position > f, 2.5 * rate, { timeout: 30000 });
  await cutoff.evaluate((el) => {
    el.value = '100';
    el.dispatchEvent(new Event('input'));
    el.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => window.tarnPage.edits.heard.length === 1);
  const { offset, frame } = await page.evaluate(() => window.tarnPage.edits.heard[0]);
  const total = frame + rate;
  await page.waitForFunction((f) => window.tarnPage.status.position > f, total + 4096, { timeout: 30000 });
  await page.screenshot({ path: join(web, 'test-artifacts', 'page-editor.png'), fullPage: true });
  await page.keyboard.press(' ');
  const captured = await tappedSince(mark);

  const render = (edits) => {
    const out = join(work, `edit-${edits.length}.f32`);
    execFileSync(process.env.TARN_RENDER_EDIT, [join(work, 'filter.song'), out, String(seed), String(total), ...edits]);
    return readFileSync(out);
  };
  const expected = render([`${frame}:${offset}:100`]);
  assert.notEqual(difference(expected, render([])), undefined, 'the cutoff changes the sound');
  assertPlayedFromStart(captured, expected);

  // The unit follows the value; undo and redo move the song's byte and the control.
  await page.waitForFunction((before) => document.querySelector('#controls input[aria-label="filter1 cutoff"]').parentElement.querySelector('.unit').textContent !== before, unitBefore);
  const byte = () => page.evaluate((o) => window.tarnPage.song.bytes[o], offset);
  await page.keyboard.press('Control+z');
  assert.equal(await byte(), 30);
  assert.equal(await cutoff.inputValue(), '30');
  await page.keyboard.press('Control+Shift+z');
  assert.equal(await byte(), 100);
  assert.equal(await cutoff.inputValue(), '100');

  // Saved as source, the edit is kept and the patch keeps its name.
  await page.click('#save-source');
  await page.waitForSelector('#download:not([hidden])');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  await download.saveAs(join(work, 'edited.song.toml'));
  const saved = readFileSync(join(work, 'edited.song.toml'), 'utf8');
  assert.match(saved, /name = "beep"/);
  assert.match(saved, /filter1 = \{ mode = "low_pass", cutoff = 100,/);
  assert.deepEqual(problems, []);
});

test('the keyboard plays the selected patch at concert pitch, with the song stopped', async () => {
  await stopped();
  // The filter song's editor is open on channel 1: the keys play its patch.
  assert.equal(await page.textContent('#keys'), 'keys: C3–C5 on channel 1');
  // The engine runs on for the keys after the song ends, so the song's effect tails
  // decay there (to a floor near -280 dBFS, not always to 0): wait for 20 blocks in a
  // row below -120 dBFS.
  for (let tries = 0; ; ++tries) {
    const mark = await tappedBlocks();
    await waitForBlocks(mark, 20);
    if (floats(await tappedSince(mark)).every((x) => Math.abs(x) < 1e-6)) break;
    assert.ok(tries < 100, 'silence before the note');
  }
  const before = await page.evaluate(() => window.tarnPage.status.live);
  await page.keyboard.down('z');
  await page.waitForFunction((n) => window.tarnPage.status.live >= n + 2 && window.tarnPage.status.voices[0] === 1, before);
  const held = await tappedBlocks();
  await waitForBlocks(held, 20);
  await page.keyboard.up('z');
  await page.waitForFunction((n) => window.tarnPage.status.live >= n + 3, before);
  // Program 0 of channel 1, then C3 (engine key 60) on and off.
  assert.deepEqual(await page.evaluate(() => window.tarnPage.liveSent.slice(-3)), [[0xc0, 0, 0], [0x90, 60, 100], [0x90, 60, 0]]);
  assert.ok(floats(await tappedSince(held)).some((x) => Math.abs(x) > 1e-3), 'the note sounds');

  // ] moves an octave up.
  await page.keyboard.press(']');
  assert.equal(await page.textContent('#keys'), 'keys: C4–C6 on channel 1');
  await page.keyboard.press('[');
});

// Web MIDI stands in for the browser's: absent, refused, or granted with one input
// whose notes the test sends.
async function stubMidi(kind) {
  await page.evaluate((kind) => {
    const input = { name: 'Test keys', onmidimessage: null };
    window.midiInput = input;
    const answers = {
      absent: undefined,
      refused: () => Promise.reject(new DOMException('Permission denied', 'SecurityError')),
      granted: () => Promise.resolve({ inputs: new Map([['in-1', input]]), outputs: new Map(), onstatechange: null }),
    };
    Object.defineProperty(navigator, 'requestMIDIAccess', { value: answers[kind], configurable: true });
  }, kind);
  await page.evaluate(() => {
    document.getElementById('message').textContent = '';
  });
  await page.click('#midi');
}

test('MIDI inputs: asked for on the button, refusal and absence explained, a note reaches the engine as key n + 12', async () => {
  await stopped();
  for (const [kind, message] of [['absent', /^MIDI: this browser offers no MIDI inputs/],
    ['refused', /^MIDI: access was refused\. Allow MIDI devices for this page/]]) {
    await stubMidi(kind);
    await page.waitForFunction(() => document.getElementById('message').textContent !== '');
    assert.match(await page.textContent('#message'), message, kind);
  }
  await stubMidi('granted');
  await page.waitForFunction(() => document.getElementById('midi').textContent === 'MIDI: 1 input');
  assert.equal(await page.textContent('#midi-inputs'), 'Test keys');
  assert.equal(await page.textContent('#message'), '');

  // Middle C (MIDI note 60) plays engine key 72 on the selected channel, and sounds.
  const before = await page.evaluate(() => window.tarnPage.status.live);
  const send = (bytes) => page.evaluate((b) => window.midiInput.onmidimessage({ data: new Uint8Array(b) }), bytes);
  await send([0x90, 60, 90]);
  await page.waitForFunction((n) => window.tarnPage.status.live >= n + 2 && window.tarnPage.status.voices[0] === 1, before);
  const held = await tappedBlocks();
  await waitForBlocks(held, 20);
  await send([0x80, 60, 0]);
  await page.waitForFunction((n) => window.tarnPage.status.live >= n + 3, before);
  assert.deepEqual(await page.evaluate(() => window.tarnPage.liveSent.slice(-2)), [[0x90, 72, 90], [0x90, 72, 0]]);
  assert.ok(floats(await tappedSince(held)).some((x) => Math.abs(x) > 1e-3), 'the note sounds');
  await send([0x90, 120, 90]);
  assert.match(await page.textContent('#message'), /MIDI note 120 has no engine key/);
});

test('a global effect turned while playing is set at once, as natively; the image saved keeps the edits', async () => {
  await stopped();
  assert.equal(await page.evaluate(() => window.tarnPage.song.name), 'filter.song.toml');
  await page.click('#globals');
  const highCut = page.locator('#controls input[aria-label="master high_cut"]');
  await highCut.waitFor();
  assert.equal(await page.textContent('#editor-title'), 'Global effects');
  // The patch edit of the test before stays: cutoff 100 from the start.
  const cutoff = await page.evaluate(() => window.tarnPage.edits.heard[0].offset);
  const count = await page.evaluate(() => window.tarnPage.edits.heard.length);
  await page.keyboard.press('Home');
  const mark = await tappedBlocks();
  await page.keyboard.press(' ');
  await page.waitForFunction((f) => window.tarnPage.status.position > f, 1.5 * rate, { timeout: 30000 });
  await highCut.evaluate((el) => {
    el.value = '20';
    el.dispatchEvent(new Event('input'));
    el.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction((n) => window.tarnPage.edits.heard.length === n + 1, count);
  const { offset, frame } = await page.evaluate((n) => window.tarnPage.edits.heard[n], count);
  const total = frame + rate;
  await page.waitForFunction((f) => window.tarnPage.status.position > f, total + 4096, { timeout: 30000 });
  await page.keyboard.press(' ');
  const captured = await tappedSince(mark);

  const render = (edits) => {
    const out = join(work, `global-${edits.length}.f32`);
    execFileSync(process.env.TARN_RENDER_EDIT, [join(work, 'filter.song'), out, String(seed), String(total), ...edits]);
    return readFileSync(out);
  };
  const expected = render([`0:${cutoff}:100`, `${frame}:${offset}:20`]);
  assert.notEqual(difference(expected, render([`0:${cutoff}:100`])), undefined, 'the high cut changes the sound');
  assertPlayedFromStart(captured, expected);

  await page.click('#save-image');
  await page.waitForSelector('#download:not([hidden])');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), 'filter.song');
  await download.saveAs(join(work, 'saved.song'));
  const image = Buffer.from(readFileSync(join(work, 'filter.song')));
  image[cutoff] = 100;
  image[offset] = 20;
  assert.equal(difference(readFileSync(join(work, 'saved.song')), image), undefined);
  assert.deepEqual(problems, []);
});

test('the editor shows the polyphony and the modulation entries of a patch by name', async () => {
  await page.evaluate(() => {
    window.songBefore = window.tarnPage.song;
  });
  await page.click('#embedded');
  await page.waitForFunction(() => window.tarnPage.song !== window.songBefore && window.tarnPage.song.facts);
  // The embedded song's lead: polyphony 4, and first among its entries velocity to env1.amplify at 127.
  await page.click('.channels button.name');
  await page.locator('#controls select[aria-label="modulation 1 source"]').waitFor();
  assert.equal(await page.textContent('#editor-title'), 'Channel 1: lead');
  assert.equal(await page.inputValue('#controls input[aria-label="voice polyphony"]'), '4');
  const entry = await page.$$eval('#controls fieldset', (sets) => sets.filter((f) => f.querySelector('legend').textContent === 'modulation 1')
    .map((f) => [...f.querySelectorAll('select, input')].map((el) => (el.tagName === 'SELECT' ? el.selectedOptions[0].text : el.value))));
  assert.deepEqual(entry, [['velocity', '127', 'env1.amplify']]);
  assert.equal(await page.$$eval('#controls legend', (ls) => ls.filter((l) => l.textContent.startsWith('modulation')).length), 4);
});

test('the worklet times its blocks while a control turns; the page shows the figures', async (t) => {
  // The editor is open on the embedded song's lead: its filter cutoff turns every
  // animation frame for three seconds while the song plays its first chorus (bar
  // 33, 47.6 s in, where every channel plays). The figures are reported, not
  // judged: they depend on the machine and its load.
  const cutoff = page.locator('#controls input[aria-label="filter1 cutoff"]');
  await cutoff.waitFor();
  await page.$eval('#seek', (el) => {
    el.value = '47600';
    el.dispatchEvent(new Event('input'));
    el.dispatchEvent(new Event('change'));
  });
  assert.equal(await page.textContent('#bar'), 'bar 33:1');
  await page.keyboard.press(' ');
  await page.waitForFunction(() => window.tarnPage.status.state === 2 && window.tarnPage.status.position > 0);
  await page.evaluate(() => window.tarnPage.resetTiming());
  const turned = await page.evaluate(() => new Promise((resolve) => {
    const slider = document.querySelector('#controls input[aria-label="filter1 cutoff"]');
    let turns = 0;
    const start = performance.now();
    const tick = (now) => {
      slider.value = String(Math.round(64 + 60 * Math.sin(now / 150)));
      slider.dispatchEvent(new Event('input'));
      turns++;
      if (now - start < 3000) {
        requestAnimationFrame(tick);
        return;
      }
      // The last report of the worklet, and the page's line made from it.
      resolve({ turns, seconds: (now - start) / 1000, timing: window.tarnPage.status.timing,
        shown: document.getElementById('load').textContent });
    };
    requestAnimationFrame(tick);
  }));
  await page.keyboard.press(' ');
  const { timing } = turned;
  // Reset as the turning began: about 3 s of quanta (344 a second) were timed.
  assert.ok(timing.blocks > 2 * 344 && timing.blocks < 5 * 344, `${timing.blocks} blocks timed`);
  assert.ok(timing.over >= 0 && timing.over <= timing.blocks && timing.maxMs >= timing.meanMs);
  assert.equal(turned.shown, `block ${timing.meanMs.toFixed(2)} ms, longest ${timing.maxMs} ms, ${timing.over} over 2.9 ms`);
  t.diagnostic(`${turned.turns} turns in ${turned.seconds.toFixed(1)} s; worklet, ${timing.blocks} blocks of 128 frames: ` +
    `mean ${timing.meanMs.toFixed(3)} ms, longest ${timing.maxMs} ms, ${timing.over} over the 2.902 ms budget`);
  assert.deepEqual(problems, []);
});
