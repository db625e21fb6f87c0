// Shared by the web tests: the native and the Node.js tarn, temporary folders,
// the test songs and byte comparisons.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const native = process.env.TARN_NATIVE;
export const web = process.env.TARN_WEB;
export const source = process.env.TARN_SOURCE;
export const tarnJs = join(web, 'tarn.js');

// A folder of this run's own, removed when the process ends.
export const work = mkdtempSync(join(tmpdir(), 'tarn-web-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

execFileSync(process.env.TARN_TEST_SONGS, [work]);
// label, path (null: the embedded song)
export const songs = [
  ['embedded song', null],
  ['speech demo', join(source, 'tests/fixtures/speech_demo.song')],
  ['small.song', join(work, 'small.song')],
  ['busy.song', join(work, 'busy.song')],
  ['effects.song', join(source, 'tests/fuzz/corpus/song/effects.song')],
  ['lists.song', join(source, 'tests/fuzz/corpus/song/lists.song')],
];

export function runNative(args) {
  return spawnSync(native, args, { encoding: 'buffer' });
}
export function runNode(args) {
  return spawnSync(process.execPath, [tarnJs, ...args], { encoding: 'buffer' });
}

// Renders with the native tarn into the work folder; returns the file's bytes.
let renders = 0;
export function nativeRender(song, options) {
  const out = join(work, `native-${renders++}.wav`);
  const r = runNative(['render', ...(song ? [song] : []), '-o', out, ...options]);
  if (r.status !== 0) throw new Error(`tarn render failed: ${r.stderr}`);
  return readFileSync(out);
}

// Undefined when equal, else where the two first differ.
export function difference(a, b) {
  if (a.equals(b)) return undefined;
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  return `${a.length} and ${b.length} bytes, first difference at byte ${i}`;
}

// The frame of a song's last tick, from `tarn ticks`.
export function lastTickFrame(song) {
  const r = runNative(['ticks', ...(song ? [song] : [])]);
  const lines = r.stdout.toString().trim().split('\n');
  return Number(lines[lines.length - 1].split(' ')[0]);
}
