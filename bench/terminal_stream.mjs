// Terminal screen cost in Chromium through the Performance API.
//
//   cmake --build build/test --target tavro-headless
//   TQ_HEADLESS_PATH=build/test/tavro-headless node bench/terminal_stream.mjs
//
// A real bash on a pty streams `seq 1 300000` into the sandbox view's
// terminal. Printed: the events received, the page time spent per
// `pty:output` event (median, p95, max), and frame intervals (median, p95,
// max) with long tasks (over 50 ms) while streaming, beside the idle page's
// frames over one second before.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, launchBrowser } from '../tests/page/harness.mjs';

const dataDir = mkdtempSync(join(tmpdir(), 'tq-bench-term-'));
const home = mkdtempSync(join(tmpdir(), 'tq-bench-home-'));
writeFileSync(join(home, '.bashrc'), "PS1='tq$ '\n");
const host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0', HOME: home, SHELL: '/bin/bash' });
const browser = await launchBrowser();

// The bridge calls an event's listeners in order: one registered before the
// page's and one after it bracket the page's own handling of each event.
function markBefore() {
  window.__ptyTimes = [];
  window.__TAVRO_SHELL__.event.listen('pty:output', () => { window.__ptyT0 = performance.now(); });
}
const markAfter = () => window.__TAVRO_SHELL__.event.listen('pty:output', () => { window.__ptyTimes.push(performance.now() - window.__ptyT0); });

function frames(ms) {
  return new Promise((resolve) => {
    const gaps = [];
    const longs = [];
    const obs = new PerformanceObserver((l) => { for (const e of l.getEntries()) longs.push(e.duration); });
    obs.observe({ type: 'longtask', buffered: false });
    let last = performance.now();
    const end = last + ms;
    const tick = (t) => {
      gaps.push(t - last);
      last = t;
      if (t < end && !window.__streamDone?.()) requestAnimationFrame(tick);
      else { obs.disconnect(); resolve({ gaps, longs }); }
    };
    requestAnimationFrame(tick);
  });
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => (s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : 0);
  return `median ${at(0.5).toFixed(2)} ms · p95 ${at(0.95).toFixed(2)} ms · max ${(s.at(-1) || 0).toFixed(2)} ms`;
};

try {
  const context = await browser.newContext({ viewport: { width: 1240, height: 820 } });
  const script = await (await fetch(`${host.origin}/__shell/bridge.js`, { headers: { 'X-Tavro-Key': host.key } })).text();
  await context.addInitScript({ content: script });
  await context.addInitScript({ content: `(${markBefore.toString()})();` });
  const page = await context.newPage();
  await page.goto(`${host.origin}/`);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  await page.evaluate(markAfter);
  await page.click('.nav-btn[data-view="sandbox"]');
  await page.click('#ptyStartBtn');
  await page.waitForFunction(() => document.getElementById('ptyTermOut').textContent.includes('tq$ '));

  const idle = await page.evaluate(frames, 1000);
  await page.evaluate(() => { window.__ptyTimes = []; window.__streamDone = () => document.getElementById('ptyTermOut').textContent.includes('\n300000\n'); });
  const streamed = page.evaluate(frames, 120000);
  await page.fill('#ptyCmdInput', 'seq 1 300000');
  await page.press('#ptyCmdInput', 'Enter');
  const busy = await streamed;
  const times = await page.evaluate(() => window.__ptyTimes);
  console.log(`pty:output events: ${times.length}; page time per event: ${stats(times)}`);
  console.log(`frames while streaming (${busy.gaps.length}): ${stats(busy.gaps)}; long tasks ${busy.longs.length} (max ${Math.max(0, ...busy.longs).toFixed(0)} ms)`);
  console.log(`frames idle (${idle.gaps.length}): ${stats(idle.gaps)}; long tasks ${idle.longs.length}`);
} finally {
  await browser.close();
  host.stop();
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}
