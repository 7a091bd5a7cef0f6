// Applying one `browser:snapshot` (a 1280 × 800 PNG screenshot, 200 marked
// elements) to the sandbox browser pane, in Chromium through the Performance
// API.
//
//   cmake --build build/test --target tavro-headless
//   TQ_HEADLESS_PATH=build/test/tavro-headless node bench/browser_snapshot.mjs
//
// Each sample hands the snapshot to the pane's event handler and measures
// until the picture is decoded and the next animation frame has run (layout
// and paint included); median, p95 and max over 30 snapshots, each with a
// different address so nothing is cached by value. The baseline applies a
// snapshot without picture and elements.
import { startHost, launchBrowser, openFakePage } from '../tests/page/harness.mjs';

const host = await startHost();
const browser = await launchBrowser();
try {
  const page = await openFakePage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');

  async function run(withContent) {
    return page.evaluate(async (full) => {
      const pane = window.__tavroPage.sandboxBrowser;
      let png = '';
      if (full) {
        // A page-like picture: text lines and boxes, so the PNG is not trivially small.
        const c = document.createElement('canvas');
        c.width = 1280; c.height = 800;
        const g = c.getContext('2d');
        g.fillStyle = '#fff'; g.fillRect(0, 0, 1280, 800);
        for (let i = 0; i < 400; i++) {
          g.fillStyle = `hsl(${(i * 37) % 360} 60% 45%)`;
          g.fillRect((i * 53) % 1200, (i * 29) % 780, 60 + (i % 5) * 20, 14);
          g.fillText(`元素 ${i} · 文本内容`, (i * 71) % 1180, (i * 17) % 790);
        }
        png = c.toDataURL('image/png');
      }
      const elements = full ? Array.from({ length: 200 }, (_, i) => ({ markId: i + 1, tag: i % 3 ? 'button' : 'a', role: 'button', text: `按钮 ${i} 的可见文字标签`, placeholder: '', href: i % 3 ? '' : `https://example.com/p/${i}`, x: (i * 61) % 1280, y: (i * 37) % 800, width: 80, height: 24 })) : [];
      const img = document.querySelector('#sandboxBrowserPane [data-sb="shot"]');
      const samples = [];
      for (let k = 0; k < 30; k++) {
        const snap = { open: true, running: true, url: `https://example.com/${k}`, title: `页 ${k}`, note: '', screenshotDataUrl: png, elements, viewportWidth: 1280, viewportHeight: 800 };
        const t0 = performance.now();
        pane.onSnapshot(snap);
        if (png) await img.decode();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        samples.push(performance.now() - t0);
      }
      samples.sort((a, b) => a - b);
      const f = (v) => v.toFixed(2);
      return { median: f(samples[15]), p95: f(samples[28]), max: f(samples[29]), kb: Math.round(png.length / 1024) };
    }, withContent);
  }

  const full = await run(true);
  const empty = await run(false);
  console.log(`snapshot, 1280×800 PNG (${full.kb} KiB data URL) + 200 elements (ms): median ${full.median} · p95 ${full.p95} · max ${full.max}`);
  console.log(`empty snapshot baseline (ms):                               median ${empty.median} · p95 ${empty.p95} · max ${empty.max}`);
} finally {
  await browser.close();
  host.stop();
}
