// Teach-a-task, the desktop GUI console and the set-of-marks panel against
// the real command table: a private X desktop (Xvfb, openbox, a session bus
// for the accessibility tree) with a GTK test window, and loopback pages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { startRealSession, clickFor, waitToast, hostPath, startDesktop, standInCommand, openExtensions } from './harness.mjs';

let session, page, site, desk, probe;
const probeLines = [];
const probePath = process.env.TQ_GUI_PROBE_PATH || join(dirname(hostPath), 'tq_gui_probe');

before(async () => {
  site = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><html><head><meta charset=utf-8><title>录制页</title></head><body><h1>标题</h1>'
      + '<a id="next" href="/next">下一页</a><button onclick="document.title=\'clicked\'">按我</button></body></html>');
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  desk = await startDesktop();
  probe = spawn(probePath, ['--title', 'TQ 页面探针'], { env: { ...process.env, ...desk.env }, stdio: ['ignore', 'pipe', 'inherit'] });
  createInterface({ input: probe.stdout }).on('line', (l) => probeLines.push(l));
  session = await startRealSession(desk.env);
  ({ page } = session);
  await openExtensions(page);
});
after(async () => {
  await page?.evaluate(() => window.__TAVRO_SHELL__.core.invoke('sandbox_browser_action', { input: { action: 'close' } })).catch(() => {});
  await session?.stop();
  probe?.kill();
  desk?.stop();
  site?.close();
});

const siteUrl = (p) => `http://127.0.0.1:${site.address().port}${p}`;
// The probe's output lines arrive on their own; this waits for one.
async function until(seen) {
  for (let i = 0; !seen(); i++) {
    if (i === 1200) assert.fail(`the probe never said it; its lines: ${JSON.stringify(probeLines)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
const tasks = () => page.evaluate(() => window.__TAVRO_SHELL__.core.invoke('teach_list_tasks', {}));
// An observation is a snapshot: the window manager hands the focus over and
// the window's accessibility tree registers some time after the window shows,
// so the desktop is observed again until `selector` is listed.
async function observeUntil(selector) {
  for (let i = 0; ; i++) {
    await clickFor(page, '#guiObserveBtn', '已刷新桌面窗口与控件树');
    if (await page.$(selector)) return page.locator(selector);
    if (i === 100) assert.fail(`${selector} not observed; last: ${await page.textContent('#guiObsSummary')}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A step that gave up leaves its command running in the host, starting a
// browser: the next test waits for a replay's answer and stops a recording
// (the stop waits for a start still under way), so it does not share the
// machine with that browser.
async function settleTeach() {
  await page.waitForFunction(() => !document.getElementById('teachReplayOut').textContent.startsWith('正在')).catch(() => {});
  await page.evaluate(() => Promise.race([
    window.__TAVRO_SHELL__.core.invoke('teach_stop_record', {}).catch(() => {}),
    new Promise((r) => { setTimeout(r, 30000); }),
  ])).catch(() => {});
}

// A replay starts a browser of its own, which on a busy machine can take
// longer than a notice's wait: the click is known to have landed once the
// replay says it runs, and the test then waits for the replay's answer.
async function replayFor(selector) {
  await page.evaluate(() => { document.getElementById('teachReplayOut').textContent = ''; });
  await clickFor(page, selector, '');  // records the notices; the one wanted is waited for below
  await page.waitForFunction(() => /^(正在|\{|回放异常)/.test(document.getElementById('teachReplayOut').textContent));
  await page.waitForFunction(() => /^(\{|回放异常)/.test(document.getElementById('teachReplayOut').textContent), null, { timeout: 0 });
  await waitToast(page, '回放成功（', { seen: true });
}

test('teach: record, stop counts the saved steps, replay both ways, hand-written task, delete', async (t) => {
  t.after(settleTeach);
  await page.click('[data-ext-tab="auto"]');
  await page.fill('#teachRecordUrlInput', siteUrl('/start'));
  await page.fill('#teachRecordNameInput', '<i>录制</i>任务');
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.click('#teachStartRecBtn');
  // Either answer ends the wait, so a refusal shows its own text.
  await page.waitForFunction(() => /^(已拉起受控隔离浏览器|启动录制失败)/.test(document.getElementById('toast').textContent));
  assert.match(await page.textContent('#toast'), /^已拉起受控隔离浏览器/);
  assert.equal(await page.textContent('#teachBrowserStatus'), '录制中');
  assert.ok(await page.isHidden('#teachStartRecBtn'));
  // Stop at once: the task is saved with whatever the browser recorded.
  await clickFor(page, '#teachStopRecBtn', '已保存录制任务（');
  const [saved] = await tasks();
  const n = saved.steps.length;
  assert.equal(await page.textContent('#teachReplayOut'), `已录制并保存 ${n} 个步骤`);
  assert.ok(await page.isVisible('#teachStartRecBtn'));
  const card = `[data-teach-card="${saved.id}"]`;
  assert.ok((await page.textContent(card)).includes('<i>录制</i>任务'));
  assert.equal(await page.locator(`${card} i`).count(), 0);

  // Not JSON: refused, nothing sent.
  await page.fill('#teachTaskNameInput', '手写');
  await page.fill('#teachTaskUrlInput', siteUrl('/start'));
  await page.fill('#teachTaskStepsInput', '[{"action":');
  await clickFor(page, '#teachSaveTaskBtn', '保存任务失败：');
  assert.equal((await tasks()).length, 1);
  assert.equal(await page.inputValue('#teachTaskNameInput'), '手写');
  await page.fill('#teachTaskStepsInput', JSON.stringify([{ action: 'extract_text', selector: 'h1' }]));
  await clickFor(page, '#teachSaveTaskBtn', '受控浏览器任务已保存');
  const hand = (await tasks()).find((t) => t.name === '手写');
  assert.equal(hand.steps.length, 1);
  assert.equal(await page.inputValue('#teachTaskNameInput'), '');

  await replayFor(`[data-replay-teach="${hand.id}"]`);
  const replayed = JSON.parse(await page.textContent('#teachReplayOut'));
  assert.equal(replayed.ok, true);
  assert.equal(await page.textContent('#toast'), `回放成功（${replayed.stepsExecuted} 步）`);
  await replayFor(`[data-replay-vis-teach="${hand.id}"]`);
  assert.match(await page.textContent(`[data-teach-card="${hand.id}"]`), /已执行 2 次/);

  await page.click(`[data-edit-teach="${hand.id}"]`);
  assert.equal(await page.inputValue('#teachTaskNameInput'), '手写');
  const del = `[data-del-teach="${hand.id}"]`;
  await page.click(del);
  assert.equal((await tasks()).length, 2);
  await clickFor(page, del, '已删除受控浏览器任务');
  assert.equal((await tasks()).length, 1);
  assert.equal(await page.inputValue('#teachTaskNameInput'), '');
});

test('set-of-marks: observe, act by number, mark 0 sends 1, an emptied address acts on the observed page', async () => {
  await page.fill('#somUrlInput', siteUrl('/som'));
  await page.click('#somObserveBtn');
  await page.waitForFunction(() => document.getElementById('somStatusOut').textContent.startsWith('录制页 · '));
  assert.ok(await page.evaluate(() => { const i = document.getElementById('somShotImg'); return !i.classList.contains('hidden') && i.src.startsWith('data:image/'); }));
  const lines = (await page.textContent('#somElementsOut')).split('\n');
  const button = lines.find((l) => l.includes('<button> 按我'));
  assert.match(button, /^\[#\d+\] <button> 按我 \(\d+,\d+\)$/);
  // The controlled browser's snapshot opened the pane beside the chat and brought the chat forward.
  await page.waitForSelector('#view-chat.active');
  await page.click('.nav-btn[data-view="extensions"]');
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/__shell/invoke') && r.postDataJSON().cmd === 'browser_som_act') sent.push(r.postDataJSON().args); });
  await page.fill('#somUrlInput', '');
  await page.fill('#somMarkIdInput', button.match(/^\[#(\d+)\]/)[1]);
  await page.click('#somActBtn');
  await page.waitForFunction(() => document.getElementById('somStatusOut').textContent.endsWith('/som'));
  assert.equal(sent.at(-1).url, siteUrl('/som'));
  assert.equal(sent.at(-1).inputValue, null);
  await page.fill('#somMarkIdInput', '0');
  await page.evaluate(() => { document.getElementById('somStatusOut').textContent = ''; });
  await page.click('#somActBtn');
  await page.waitForFunction(() => document.getElementById('somStatusOut').textContent !== '');
  assert.equal(sent.at(-1).markId, 1);
});

test('GUI: observe, pick a window and a control, dry run then a real click in the audit, emergency stop', async () => {
  await page.click('.nav-btn[data-view="extensions"]');
  await page.click('[data-ext-tab="gui"]');
  const win = '[data-pick-gui-win="TQ 页面探针"]';
  // The window is on screen once the probe says so.
  await until(() => probeLines.some((l) => l.startsWith('ready')));
  await (await observeUntil(win)).click();
  assert.match(await page.textContent('#guiObsSummary'), /^平台: linux-x11 \(1600x1000\)/);
  assert.equal(await page.inputValue('#guiWinTitleInput'), 'TQ 页面探针');
  assert.equal(await page.inputValue('#guiActionSelect'), 'focus_window');
  await page.uncheck('#guiDryRunCb');
  await clickFor(page, '#guiRunActionBtn', 'GUI 执行完成');
  const save = await observeUntil('[data-pick-gui-ctrl="保存"]');
  await save.click();
  assert.equal(await page.inputValue('#guiActionSelect'), 'click');
  assert.equal(await page.inputValue('#guiXInput'), await save.getAttribute('data-cx'));

  await page.check('#guiDryRunCb');
  await clickFor(page, '#guiRunActionBtn', 'GUI 执行完成');
  assert.ok(!probeLines.includes('click 保存'));
  await page.uncheck('#guiDryRunCb');
  await clickFor(page, '#guiRunActionBtn', 'GUI 执行完成');
  await until(() => probeLines.includes('click 保存'));
  assert.match(await page.textContent('#guiAuditList'), /\[G2\] click/);

  await clickFor(page, '#guiStopToggleBtn', '桌面 GUI 急停锁已激活');
  assert.equal(await page.textContent('#guiStopToggleBtn'), '解除急停锁（已锁）');
  await clickFor(page, '#guiRunActionBtn', 'GUI 拦截/失败：');
  assert.equal(probeLines.filter((l) => l === 'click 保存').length, 1);
  await clickFor(page, '#guiStopToggleBtn', '已解除桌面 GUI 急停锁');
  assert.equal(await page.textContent('#guiStopToggleBtn'), '激活急停锁');
});

test('GUI form values as sent: delta 0 and empty, X empty and "0"', async () => {
  const run = await standInCommand(page, 'gui_execute_action', { ok: true, value: { ok: true, status: 'dry_run', detail: '' } });
  await page.selectOption('#guiActionSelect', 'scroll');
  for (const [delta, x] of [['0', ''], ['', '0']]) {
    await page.fill('#guiDeltaInput', delta);
    await page.fill('#guiXInput', x);
    await page.fill('#guiYInput', '');
    await clickFor(page, '#guiRunActionBtn', 'GUI 执行完成（dry_run）');
  }
  await run.stop();
  assert.deepEqual(run.calls.map(({ request: r }) => [r.delta, r.x, r.y]), [[-3, null, null], [-3, 0, null]]);
});

test('audit shows the newest 20, blocked ones warned; a vision point places the crosshair', async () => {
  const entries = Array.from({ length: 25 }, (_, i) => ({ action: `a${i}`, riskTier: 'G2', status: i === 0 ? 'blocked' : 'ok', errorCode: i === 0 ? 'E_STOP' : '', targetSummary: '<b>t</b>', detail: 'd', at: '2026-12-15T08:09:10Z' }));
  await page.evaluate((l) => window.__tavroPage.automation.renderGuiAudit(l), entries);
  assert.equal(await page.locator('#guiAuditList .item-card').count(), 20);
  const first = page.locator('#guiAuditList .item-card').first();
  assert.ok(await first.evaluate((e) => e.classList.contains('warn')));
  assert.match(await first.textContent(), /\[G2\] a0 · <b>t<\/b>blocked \(E_STOP\)d · 08:09:10/);

  const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  const vision = (imageX, imageY) => page.evaluate((r) => window.__tavroPage.automation.renderGuiVisionResult(r), {
    ok: true, modelUsed: 'm', detail: 'dry', screenshotDataUrl: png, screenWidth: 1920, screenHeight: 1080, imageWidth: 1920, imageHeight: 1080,
    plan: { action: 'click', x: 960, y: 540, imageX, imageY, targetLabel: '', reasoning: '' },
  });
  const cross = () => page.evaluate(() => { const c = document.getElementById('guiVisionCrosshair'); return [c.style.left, c.style.top, c.classList.contains('hidden')]; });
  await vision(960, 540);
  assert.deepEqual(await cross(), ['50%', '50%', false]);
  assert.equal(await page.textContent('#guiVisionCoordBadge'), 'click (960, 540) · 1920x1080');
  assert.match(await page.textContent('#guiVisionOut'), /^模型: m\n动作: click \| 目标: -\n物理坐标: \(960, 540\)/);
  await vision(2500, -10);
  assert.deepEqual(await cross(), ['100%', '0%', false]);
  await vision(undefined, 5);
  assert.equal((await cross())[2], true);
});

// A controlled browser that starts but never offers a page (it sleeps), or
// exits at once when told to by a file beside it.
test('teach: a start shows its wait and can be cancelled; a failed start stays on screen until dismissed', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tq-page-slow-browser-'));
  const fake = join(dir, 'browser.sh');
  writeFileSync(fake, `#!/bin/sh\nif [ -f "${dir}/exit" ]; then exit 3; fi\nexec sleep 300\n`);
  chmodSync(fake, 0o755);
  const own = await startRealSession({ TAVRO_CDP_BROWSER: fake });
  const p = own.page;
  const pill = () => p.textContent('#teachBrowserStatus');
  try {
    await openExtensions(p);
    await p.click('[data-ext-tab="auto"]');
    await p.fill('#teachRecordUrlInput', siteUrl('/start'));
    await p.click('#teachStartRecBtn');
    await p.waitForFunction(() => /^正在启动受控浏览器…（已等待 [1-9]\d* 秒）$/.test(document.getElementById('teachBrowserStatus').textContent), null, { timeout: 10000 });
    assert.deepEqual([await p.textContent('#teachStartRecBtn'), await p.isDisabled('#teachStartRecBtn'), await p.isVisible('#teachCancelStartBtn')], ['启动中…', true, true]);

    await p.click('#teachCancelStartBtn');
    await p.waitForSelector('#teachStartProblem:not(.hidden)', { timeout: 15000 });
    assert.equal(await p.textContent('#teachStartProblemText'), '已取消启动受控浏览器，未开始录制。');
    assert.equal(await pill(), '已取消启动');
    assert.deepEqual([await p.textContent('#teachStartRecBtn'), await p.isDisabled('#teachStartRecBtn'), await p.isHidden('#teachCancelStartBtn')], ['开始受控录制', false, true]);
    // A toast would be gone by now; the outcome is not.
    await new Promise((r) => setTimeout(r, 3500));
    assert.equal(await p.isVisible('#teachStartProblem'), true);
    await p.click('#teachStartProblemClose');
    assert.equal(await p.isHidden('#teachStartProblem'), true);
    await p.waitForFunction(() => document.getElementById('teachBrowserStatus').textContent === '已就绪（本地 Edge/Chrome CDP）');

    writeFileSync(join(dir, 'exit'), '');
    await p.click('#teachStartRecBtn');
    await p.waitForSelector('#teachStartProblem:not(.hidden)', { timeout: 15000 });
    assert.equal(await p.textContent('#teachStartProblemText'), '启动录制失败：受控浏览器启动后即退出（退出码 3），没有打开页面');
    assert.equal(await pill(), '启动失败');
  } finally {
    await own.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
