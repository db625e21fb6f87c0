// tarn.js (the tarn tool built for Node.js) renders and describes songs with the
// very bytes of the native tarn.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { difference, nativeRender, runNative, runNode, songs, source, tarnJs, web, work } from './support.mjs';

let n = 0;
function nodeRender(song, options) {
  const out = join(work, `node-${n++}.wav`);
  const r = runNode(['render', ...(song ? [song] : []), '-o', out, ...options]);
  assert.equal(r.status, 0, r.stderr.toString());
  return readFileSync(out);
}

for (const [label, song] of songs) {
  test(`render of the ${label} equals the native render (f32 and s16)`, () => {
    for (const format of ['f32', 's16']) {
      const options = ['--format', format, '--seed', '1'];
      const expected = nativeRender(song, options);
      assert.equal(difference(nodeRender(song, options), expected), undefined, format);
    }
  });
}

test('a render from a start position for a length equals the native one', () => {
  const options = ['--start-ms', '5000', '--seconds', '3', '--format', 'f32', '--seed', '9'];
  const expected = nativeRender(null, options);
  assert.equal(expected.length, 58 + 3 * 44100 * 8);
  assert.equal(difference(nodeRender(null, options), expected), undefined);
});

test('a song source renders, at 48000 Hz too, and reads as natively', () => {
  const tune = join(source, 'song/marigold.song.toml');
  for (const rate of ['44100', '48000']) {
    const options = ['--start-ms', '60000', '--seconds', '20', '--format', 'f32', '--seed', '4', '--rate', rate];
    const expected = nativeRender(tune, options);
    assert.equal(expected.readUInt32LE(24), Number(rate));
    assert.equal(difference(nodeRender(tune, options), expected), undefined, rate);
  }
  for (const args of [['info', tune], ['ticks', tune]]) {
    const a = runNative(args);
    const b = runNode(args);
    assert.equal(b.status, 0, args[0]);
    assert.equal(b.stdout.toString(), a.stdout.toString(), args[0]);
  }
  // A source with errors: the same messages and status, and nothing written.
  const broken = join(work, 'broken.song.toml');
  writeFileSync(broken, '[song]\ndivision = 0\n[channel.1]\nnotes = [[0, 60, 100]]\nfoo = 1\n');
  const args = ['render', broken, '-o', join(work, 'never.wav')];
  const a = runNative(args);
  const b = runNode(args);
  assert.equal(a.status, 2);
  assert.equal(b.status, 2);
  assert.match(a.stderr.toString(), /broken\.song\.toml:2:12: error: /);
  assert.equal(b.stderr.toString(), a.stderr.toString());
});

test('info prints what the native tool prints', () => {
  for (const [label, song] of songs) {
    const args = ['info', ...(song ? [song] : [])];
    const a = runNative(args);
    const b = runNode(args);
    assert.equal(b.status, 0, label);
    assert.equal(b.stdout.toString(), a.stdout.toString(), label);
  }
});

test('a cut song is refused with the native reason and status', () => {
  const image = readFileSync(songs[1][1]);
  const cut = join(work, 'cut.song');
  writeFileSync(cut, image.subarray(0, image.length - 5));
  for (const command of ['info', 'render']) {
    const args = [command, cut, ...(command === 'render' ? ['-o', join(work, 'never.wav')] : [])];
    const a = runNative(args);
    const b = runNode(args);
    assert.equal(a.status, 2);
    assert.equal(b.status, 2);
    assert.match(a.stderr.toString(), /^tarn: .*cut\.song: /);
    assert.equal(b.stderr.toString(), a.stderr.toString());
  }
});

test('the song files that once broke the tool are refused alike', () => {
  const folder = join(source, 'tests/fixtures/bad_songs');
  const files = readdirSync(folder).filter((f) => f.endsWith('.song'));
  assert.ok(files.length > 0);
  for (const f of files) {
    const args = ['render', join(folder, f), '-o', join(work, 'never.wav'), '--seconds', '1'];
    const a = runNative(args);
    const b = runNode(args);
    assert.equal(a.status, 2, f);
    assert.equal(b.status, 2, f);
    assert.equal(b.stderr.toString(), a.stderr.toString(), f);
  }
});

// Fused or relaxed operations would round differently from the native builds.
test('the WebAssembly code has no relaxed SIMD and no fused multiply-add', () => {
  const modules = {
    'tarn-engine.wasm': readFileSync(join(web, 'site', 'tarn-engine.wasm')),
    'tarn.js': Buffer.from(/base64,([A-Za-z0-9+/=]+)/.exec(readFileSync(tarnJs, 'latin1'))[1], 'base64'),
  };
  for (const [name, bytes] of Object.entries(modules)) {
    assert.equal(bytes.subarray(0, 4).toString('latin1'), '\0asm', name);
    const file = join(work, `${name}.wasm`);
    writeFileSync(file, bytes);
    const text = execFileSync('wasm-dis', [file], { encoding: 'utf8', maxBuffer: 1 << 28 });
    assert.match(text, /f32\.mul/, name);
    assert.doesNotMatch(text, /relaxed|madd|\bfma\b/, name);
  }
});
