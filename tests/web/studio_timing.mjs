// Measures the page while it plays (not a test: nothing is asserted; the figures
// go to standard output):
// - the engine's time per 128-frame block, the worklet's quantum, while a patch
//   byte changes before every block, as the editor changes it while a control
//   turns: the engine module of the page run on the page's thread (the worklet's
//   scope has no clock finer than a millisecond);
// - the page's animation frames while the song plays with the meters and the
//   timeline drawing, and a control turning.
// Usage (after scripts/web.sh build): node tests/web/studio_timing.mjs
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chromium } from 'playwright-core';

import { serve } from './serve.mjs';

const root = new URL('../..', import.meta.url).pathname;
const server = await serve(join(root, 'build-web/site'));
const browser = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), 'tarn-timing-')), {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'],
});
try {
  const page = browser.pages()[0] ?? (await browser.newPage());
  await page.goto(`${server.url}?seed=1`);
  await page.evaluate(() => window.tarnPage.ready);

  const engine = await page.evaluate(async () => {
    const { createEngine } = await import('./engine.js');
    const module = await WebAssembly.compile(await (await fetch('tarn-engine.wasm')).arrayBuffer());
    const e = await createEngine(module);
    e.open(null);
    e.fixSeed(1);
    e.play(0);
    const patch = e.patchOffset(0);
    const cutoff = patch + 21;  // the first filter's cutoff (its mode is byte 20)
    const blocks = 20000;
    const times = new Float64Array(blocks);
    const started = performance.now();
    for (let b = 0; b < blocks; b++) {
      const t0 = performance.now();
      e.setSongByte(cutoff, 20 + (b % 100));
      e.render(128);
      times[b] = performance.now() - t0;
    }
    const total = performance.now() - started;
    const sorted = Array.from(times).sort((a, b) => a - b);
    return { blocks, total, median: sorted[blocks >> 1], p99: sorted[Math.floor(blocks * 0.99)], max: sorted[blocks - 1] };
  });
  const budget = (128 / 44100) * 1000;
  console.log(`engine per 128-frame block, a patch byte changed before each (${engine.blocks} blocks of the embedded song):`);
  console.log(`  mean ${(engine.total / engine.blocks).toFixed(3)} ms, median ${engine.median.toFixed(3)} ms, ` +
    `99th percentile ${engine.p99.toFixed(3)} ms, longest ${engine.max.toFixed(3)} ms; the quantum lasts ${budget.toFixed(3)} ms`);

  await page.click('#play');
  await page.click('.channels button.name');
  await page.waitForSelector('#controls input[type=range]');
  const frames = await page.evaluate(async () => {
    const slider = document.querySelector('#controls input[type=range]');
    const stamps = [];
    const seconds = 5;
    await new Promise((resolve) => {
      const start = performance.now();
      const tick = (now) => {
        stamps.push(now);
        slider.value = String(Math.round(64 + 60 * Math.sin(now / 200)));
        slider.dispatchEvent(new Event('input'));
        if (now - start < seconds * 1000) requestAnimationFrame(tick);
        else resolve();
      };
      requestAnimationFrame(tick);
    });
    const gaps = stamps.slice(1).map((t, i) => t - stamps[i]);
    return { count: stamps.length, span: stamps.at(-1) - stamps[0], longest: Math.max(...gaps),
      over20: gaps.filter((g) => g > 20).length };
  });
  console.log(`animation frames while playing, meters and timeline drawn and a control turned every frame:`);
  console.log(`  ${(frames.count / (frames.span / 1000)).toFixed(1)} per second over ${(frames.span / 1000).toFixed(1)} s, ` +
    `longest gap ${frames.longest.toFixed(1)} ms, ${frames.over20} gaps over 20 ms`);
} finally {
  await browser.close();
  await server.close();
}
