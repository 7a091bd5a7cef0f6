// Page timings in Chromium through the Performance API.
//
//   cmake --build build/test --target tavro-headless
//   TQ_HEADLESS_PATH=build/test/tavro-headless node bench/page_render.mjs
//
// 1. Render time of a stored session of 500 turns with code and formulas
//    (renderChat from scratch, median of 3 runs).
// 2. Frame timing while a 6,000-character answer streams into the live reply
//    at 100 deltas a second (5 s): frame intervals (median, p95, max) and
//    long tasks (over 50 ms), printed beside the same figures for the idle
//    page over the same time, which is what this machine's frames cost
//    with nothing to do.
import { startHost, launchBrowser, openFakePage } from '../tests/page/harness.mjs';

const host = await startHost();
const browser = await launchBrowser();
try {
  const page = await openFakePage(browser, host);
  page.on('crash', () => console.error('page crashed'));
  await page.waitForSelector('#brandVersion[data-state="ready"]');

  const render = await page.evaluate(async () => {
    await import('/lazy-libs.js').then((m) => m.loadRichLibraries()).catch(() => {}); // older pages load them at boot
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

  // Frame intervals and long tasks while `work` runs; the same page idle for
  // the baseline.
  const measure = (stream) => page.evaluate(async (withDeltas) => {
    const p = window.__tavroPage;
    const id = withDeltas ? 'live' : 'idle';
    p.state.sessions = [{ id, title: id, turns: [{ id: 'u', role: 'user', text: 'go' }] }];
    p.state.activeSessionId = id;
    if (withDeltas) {
      p.state.sendingSessions.add(id);
      p.state.streamsBySession.set(id, { text: '', think: '' });
      p.state.streamStartMs = performance.now();
    }
    p.renderChat();
    // Let the feed left by the previous run be laid out and dropped first.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const long = [];
    const obs = new PerformanceObserver((list) => { for (const e of list.getEntries()) long.push(e.duration); });
    obs.observe({ type: 'longtask' });
    const intervals = [];
    let last = performance.now();
    let running = true;
    const tick = (t) => { intervals.push(t - last); last = t; if (running) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    // 500 deltas of 12 characters: prose, inline code and formulas, a code
    // block and a table every few hundred characters.
    const pieces = ['流式文本，带 `code` 与', ' $x^2$ 公式。\n\n', '- 列表项 **粗体**\n', '```py\nprint(1)\n', 'x = [i for i', ' in range(9)]\n', '```\n\n| a | b |\n', '|---|---|\n| 1 | 2 |\n\n'];
    let answer = '';
    for (let i = 0; answer.length < 6000; i++) answer += pieces[i % pieces.length];
    answer = answer.slice(0, 6000);
    let n = 0;
    await new Promise((resolve) => {
      const timer = setInterval(() => {
        if (withDeltas) window.__fake.emit('chat:delta', { sessionId: id, delta: answer.slice(n * 12, n * 12 + 12), thinkingDelta: '' });
        if (++n >= 500) { clearInterval(timer); resolve(); }
      }, 10);
    });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    running = false;
    obs.disconnect();
    intervals.sort((a, b) => a - b);
    const q = (f) => intervals[Math.min(intervals.length - 1, Math.floor(f * intervals.length))];
    const out = { frames: intervals.length, medianMs: +q(0.5).toFixed(1), p95Ms: +q(0.95).toFixed(1), maxMs: +intervals.at(-1).toFixed(1),
      longTasks: long.length, longestTaskMs: long.length ? Math.max(...long) : 0 };
    if (withDeltas) {
      out.deltas = n;
      out.chars = Array.from(p.state.streamingText).length;
      p.state.sendingSessions.delete(id);
    }
    return out;
  }, stream);
  const idle = await measure(false);
  const frames = await measure(true);
  console.log('idle page (baseline):', JSON.stringify(idle));
  console.log('stream 100 deltas/s:', JSON.stringify(frames));
} finally {
  await browser.close();
  host.stop();
}
