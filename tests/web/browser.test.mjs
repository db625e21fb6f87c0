// The page in headless Chromium, served on 127.0.0.1: it loads cleanly, plays the
// native render's samples through its audio worklet, renders the native WAV in its
// worker, opens songs from the file dialog and refuses a corrupt one with the
// bounded check's reason. A screenshot of the page while playing is kept.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { serve } from './serve.mjs';
import { difference, lastTickFrame, nativeRender, runNative, songs, web, work } from './support.mjs';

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

const formatTime = (frames) => {
  const tenths = Math.floor((frames / rate) * 10);
  return `${Math.floor(tenths / 600)}:${String(Math.floor((tenths % 600) / 10)).padStart(2, '0')}.${tenths % 10}`;
};

test('the page loads without errors and shows the song length', async () => {
  const frames = lastTickFrame(null);
  assert.equal(await page.evaluate(() => window.tarnPage.song.frames), frames);
  assert.equal(await page.textContent('#time'), `0:00.0 / ${formatTime(frames)}`);
  assert.equal(await page.isEnabled('#play'), true);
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
});

test('muting every channel silences the output while the channels still run', async () => {
  if ((await page.textContent('#play')) === 'Play') await page.click('#play');
  await page.waitForFunction(() => window.tarnPage.status.state === 2);
  const mutes = page.locator('.channels button', { hasText: 'M' });
  assert.equal(await mutes.count(), 16);
  for (let c = 0; c < 16; c++) await mutes.nth(c).click();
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

  for (let c = 0; c < 16; c++) await mutes.nth(c).click();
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
