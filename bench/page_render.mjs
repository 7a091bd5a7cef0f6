// Page timings in Chromium through the Performance API.
//
//   cmake --build build/test --target tavro-headless
//   TQ_HEADLESS_PATH=build/test/tavro-headless node bench/page_render.mjs
//
// 1. Render time of a stored session of 500 turns with code and formulas
//    (renderChat from scratch, median of 3 runs).
// 2. Frame timing while 100 deltas a second stream into the live reply for
//    5 seconds: frame intervals (median, p95, max) and the heavy paints.
import { startHost, launchBrowser, openFakePage } from '../tests/page/harness.mjs';

const host = await startHost();
const browser = await launchBrowser();
try {
  const page = await openFakePage(browser, host);
  page.on('crash', () => console.error('page crashed'));
  await page.waitForSelector('#brandVersion[data-state="ready"]');

  const render = await page.evaluate(() => {
    const turns = [];
    for (let i = 0; i < 250; i++) {
      turns.push({ id: `u${i}`, role: 'user', text: `问题 ${i}：如何计算 $x^2 + y^2$ 的最小值？` });
      turns.push({ id: `a${i}`, role: 'assistant', model: 'bench', text: `回答 ${i}：\n\n$$\\frac{a+b}{2} \\ge \\sqrt{ab}$$\n\n\`\`\`js\nfunction f${i}(x) {\n  // comment\n  return x * ${i} + "s";\n}\n\`\`\`\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n行内 \\(\\alpha_${i}\\) 与 **粗体**。` });
    }
    const p = window.__tavroPage;
    p.state.sessions = [{ id: 'bench', title: 'bench', turns }];
    p.state.activeSessionId = 'bench';
    p.state.loadedSessionIds.add('bench');
    const runs = [];
    for (let r = 0; r < 3; r++) {
      document.getElementById('chatMessages').innerHTML = '';
      performance.mark('render-start');
      p.renderChat();
      document.getElementById('chatMessages').getBoundingClientRect(); // force layout
      performance.mark('render-end');
      runs.push(performance.measure(`render-${r}`, 'render-start', 'render-end').duration);
    }
    runs.sort((a, b) => a - b);
    return { turns: turns.length, medianMs: runs[1], minMs: runs[0], maxMs: runs[2] };
  });
  console.log('render 500 turns:', JSON.stringify(render));

  const frames = await page.evaluate(async () => {
    const p = window.__tavroPage;
    p.state.sessions = [{ id: 'live', title: 'live', turns: [{ id: 'u', role: 'user', text: 'go' }] }];
    p.state.activeSessionId = 'live';
    p.state.sendingSessions.add('live');
    p.state.streamsBySession.set('live', { text: '', think: '' });
    p.state.streamStartMs = performance.now();
    p.renderChat();
    const intervals = [];
    let last = performance.now();
    let running = true;
    const tick = (t) => { intervals.push(t - last); last = t; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const chunk = '流式文本 with `code` and $x$ 公式。';
    let n = 0;
    await new Promise((resolve) => {
      const timer = setInterval(() => {
        window.__fake.emit('chat:delta', { sessionId: 'live', delta: n % 40 === 39 ? '\n```py\nprint(1)\n```\n' : chunk, thinkingDelta: '' });
        if (++n >= 500) { clearInterval(timer); resolve(); }
      }, 10);
    });
    running = false;
    intervals.sort((a, b) => a - b);
    const q = (f) => intervals[Math.min(intervals.length - 1, Math.floor(f * intervals.length))];
    return { deltas: n, frames: intervals.length, medianMs: q(0.5), p95Ms: q(0.95), maxMs: intervals.at(-1), chars: p.state.streamingText.length };
  });
  console.log('stream 100 deltas/s:', JSON.stringify(frames));
} finally {
  await browser.close();
  host.stop();
}
