// Keystroke-to-paint of the model discovery drawer's filter over 5,000
// models, in Chromium through the Performance API.
//
//   cmake --build build/test --target tavro-headless
//   TQ_HEADLESS_PATH=build/test/tavro-headless node bench/discovery_filter.mjs
//
// Each sample types one character into the drawer's filter field (a real
// key press) and measures from the input event to the next animation frame
// after the repaint; median, p95 and max over 60 keystrokes. The baseline is
// the same key press into a plain input of the same page with no listener.
import { startHost, launchBrowser, openFakePage } from '../tests/page/harness.mjs';

const host = await startHost();
const browser = await launchBrowser();
try {
  const page = await openFakePage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  await page.evaluate(async () => {
    const { createProStudioController } = await import('/pro-studio.js');
    const { escHtml } = await import('/markdown.js');
    const models = [];
    for (let i = 0; i < 5000; i++) models.push({ id: `vendor${i % 37}/model-${i}-${i % 3 ? 'flash' : 'pro'}`, ownedBy: `vendor${i % 37}`, contextLength: 8192 * (1 + (i % 16)), freeTier: i % 11 === 0 });
    const c = createProStudioController({ $: (id) => document.getElementById(id), state: { models: [] }, invoke: async () => null, escHtml, showToast: () => {} });
    const drawer = document.createElement('div');
    drawer.id = 'benchDrawer';
    document.body.prepend(drawer);
    c.renderDiscoveredDrawer(drawer, { totalCount: models.length, source: 'openai', latencyMs: 1, models, activeModel: 'vendor1/model-1-flash' }, () => {});
    const plain = document.createElement('input');
    plain.id = 'benchPlain';
    document.body.prepend(plain);
    window.__samples = [];
    const stamp = (e) => { const t0 = e.timeStamp; requestAnimationFrame(() => setTimeout(() => window.__samples.push(performance.now() - t0), 0)); };
    drawer.querySelector('[data-drawer-filter]').addEventListener('input', stamp);
    plain.addEventListener('input', stamp);
  });

  async function run(selector) {
    await page.evaluate(() => { window.__samples = []; });
    await page.click(selector);
    const keys = 'model-1flash'.split('');
    for (let i = 0; i < 60; i++) {
      if (i % keys.length === 0) await page.fill(selector, '');
      await page.keyboard.press(keys[i % keys.length]);
      await page.waitForFunction((n) => window.__samples.length >= n, i + 1);
    }
    const s = (await page.evaluate(() => window.__samples)).sort((a, b) => a - b);
    return { median: s[Math.floor(s.length / 2)].toFixed(2), p95: s[Math.floor(s.length * 0.95)].toFixed(2), max: s[s.length - 1].toFixed(2) };
  }

  const drawer = await run('#benchDrawer [data-drawer-filter]');
  const baseline = await run('#benchPlain');
  console.log(`discovery filter, 5000 models (ms): median ${drawer.median} · p95 ${drawer.p95} · max ${drawer.max}`);
  console.log(`plain input baseline (ms):        median ${baseline.median} · p95 ${baseline.p95} · max ${baseline.max}`);
} finally {
  await browser.close();
  host.stop();
}
