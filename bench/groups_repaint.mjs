// Repaint of the groups view with 100 group tasks of 50 messages each and 80
// desk tickets, in Chromium through the Performance API.
//
//   cmake --build build/test --target tavro-headless
//   TQ_HEADLESS_PATH=build/test/tavro-headless node bench/groups_repaint.mjs
//
// Each sample calls the view's repaint and measures to the next animation
// frame after it (layout and paint included); median, p95 and max over 30
// repaints. The baseline repaints the same view with no group and no ticket.
import { startHost, launchBrowser, openFakePage } from '../tests/page/harness.mjs';

const host = await startHost();
const browser = await launchBrowser();
try {
  const page = await openFakePage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  await page.click('.nav-btn[data-view="groups"]');

  async function run(groups, tickets) {
    return page.evaluate(async ([g, t]) => {
      const p = window.__tavroPage;
      const msg = (i, j) => ({ authorName: `bot${j % 3}`, role: 'assistant', status: 'done', text: `第 ${j} 条 **结论** 与 \`code_${i}\`\n\n- 要点一\n- 要点二` });
      p.state.groups = Array.from({ length: g }, (_, i) => ({ id: `g${i}`, title: `任务 ${i}`, status: i % 7 ? 'done' : 'waiting_input', pendingQuestion: { botName: 'chief', question: '哪个目录？' }, messages: Array.from({ length: 50 }, (_, j) => msg(i, j)) }));
      p.state.tickets = Array.from({ length: t }, (_, i) => ({ id: `tkt_${i}`, status: 'pending', botName: 'engineer', toolName: 'workspace.write_file', payload: { path: `n${i}.md` } }));
      const samples = [];
      for (let k = 0; k < 30; k++) {
        const t0 = performance.now();
        p.groupsView.renderGroupsView();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        samples.push(performance.now() - t0);
      }
      samples.sort((a, b) => a - b);
      const f = (v) => v.toFixed(2);
      return { median: f(samples[15]), p95: f(samples[28]), max: f(samples[29]) };
    }, [groups, tickets]);
  }

  const full = await run(100, 80);
  const empty = await run(0, 0);
  console.log(`groups view, 100 tasks × 50 messages + 80 tickets (ms): median ${full.median} · p95 ${full.p95} · max ${full.max}`);
  console.log(`empty groups view baseline (ms):                        median ${empty.median} · p95 ${empty.p95} · max ${empty.max}`);
} finally {
  await browser.close();
  host.stop();
}
