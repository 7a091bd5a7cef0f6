// The approval desk in the groups view against the real command table:
// tickets are raised through the host's "tickets" control line, which makes
// them the way a paused tool does (content hash included).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, launchBrowser, openRealPage, waitReady, waitToast, clickFor, shot } from './harness.mjs';

let host, browser;

before(async () => {
  host = await startHost({ TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
});

const raise = (fields) => host.proc.stdin.write(`${JSON.stringify({ kind: 'tickets', ...fields })}\n`);
const rows = (page) => page.locator('#pendingApprovalsList [data-desk-ticket]');
const stored = () => JSON.parse(readFileSync(join(host.dataDir, 'tickets.json'), 'utf8'));
const pendingIds = () => stored().filter((t) => t.status === 'pending').map((t) => t.id);
const waitRows = (page, n) => page.waitForFunction((k) => document.querySelectorAll('#pendingApprovalsList [data-desk-ticket]').length === k, n);
// Every pending ticket is closed between tests, so each starts on an empty desk.
async function clearDesk(page) {
  const ids = pendingIds();
  if (ids.length) await page.evaluate((t) => window.__TAVRO_SHELL__.core.invoke('approval_desk_decide', { ticketIds: t, approve: false, note: null }), ids);
}

async function openDesk() {
  const page = await openRealPage(browser, host);
  await waitReady(page);
  await page.click('.nav-btn[data-view="groups"]');
  return page;
}

test('ages read in seconds, minutes, and hours with minutes', async () => {
  const page = await openDesk();
  const got = await page.evaluate(async () => {
    const { formatAge } = await import('/approval-desk.js');
    return [59, 60, 3599, 3600, 3725, 'x'].map(formatAge);
  });
  assert.deepEqual(got, ['59 秒', '1 分钟', '59 分钟', '1 小时 0 分', '1 小时 2 分', '0 秒']);
  await page.context().close();
});

test('a snapshot that comes back after a newer one is not drawn', async () => {
  const page = await openDesk();
  const got = await page.evaluate(async () => {
    const { createApprovalDesk } = await import('/approval-desk.js');
    const asked = [];
    const invoke = (cmd) => (cmd === 'approval_desk_snapshot' ? new Promise((r) => asked.push(r)) : Promise.resolve({ toolCount: 1, domains: [] }));
    const desk = createApprovalDesk({ $: (id) => document.getElementById(id), invoke, escHtml: (s) => String(s), showToast: () => {} });
    const older = desk.refresh();
    const newer = desk.refresh();
    while (asked.length < 2) await new Promise((r) => setTimeout(r, 0));
    const ticket = { id: 't_old', status: 'pending', botName: '研发工程师', tool: 'workspace_write_file', risk: 'write' };
    asked[1]({ pendingCount: 0, tickets: [], bots: [] });
    await newer;
    asked[0]({ pendingCount: 1, tickets: [ticket], bots: [] });
    await older;
    return {
      hidden: document.getElementById('pendingApprovalsWrap').classList.contains('hidden'),
      rows: document.querySelectorAll('#pendingApprovalsList [data-desk-ticket]').length,
      badge: document.getElementById('approvalBadge').textContent,
    };
  });
  assert.deepEqual(got, { hidden: true, rows: 0, badge: '0' });
  await page.context().close();
});

test('a click whose press and release straddle a repaint still lands', async () => {
  const page = await openDesk();
  raise({ count: 1 });
  // The ticket known to the view and the desk: no answer still on its way
  // can hide the panel or move the filters under the pointer.
  await page.waitForFunction(() => window.__tavroPage.state.tickets.filter((t) => (t.status || 'pending') === 'pending').length === 1
    && /待批 1/.test(document.querySelector('#pendingApprovalsList .desk-summary')?.textContent || ''));
  await page.click('[data-desk-filter="exec"]');
  await waitRows(page, 0);
  // 全部 is the first filter: its place does not hang on the others' counts.
  const box = await page.locator('[data-desk-filter="all"]').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.evaluate(() => window.__tavroPage.groupsView.renderGroupsView());
  await page.mouse.up();
  assert.match(await page.getAttribute('[data-desk-filter="all"]', 'class'), /warn/);
  assert.equal(await rows(page).count(), 1);
  await clearDesk(page);
  await page.context().close();
});

test('the pending panel and badge follow the waiting tickets, and all 85 stay decidable', async () => {
  const page = await openDesk();
  assert.equal(await page.isHidden('#pendingApprovalsWrap'), true);
  assert.equal(await page.isHidden('#approvalBadge'), true);

  raise({ count: 1 });
  await page.waitForFunction(() => document.getElementById('approvalBadge')?.textContent === '1');
  for (const tab of ['squad', 'studio', 'rsi']) {
    await page.click(`[data-groups-tab="${tab}"]`);
    assert.equal(await page.isVisible('#pendingApprovalsWrap'), true, tab);
  }
  await page.click('[data-groups-tab="squad"]');

  // More than the bootstrap carries: the desk keeps every one of them.
  raise({ count: 84 });
  await waitRows(page, 85);
  assert.equal(await page.textContent('#approvalBadge'), '85');
  await page.waitForFunction(() => /待批 85/.test(document.querySelector('#pendingApprovalsList .desk-summary')?.textContent || ''));
  await shot(page, 'desk-85');

  const last = rows(page).last();
  const lastId = await last.getAttribute('data-desk-ticket');
  await last.locator('[data-approve]').click();
  await waitRows(page, 84);
  const prev = rows(page).last();
  const prevId = await prev.getAttribute('data-desk-ticket');
  await prev.locator('[data-reject]').click();
  await waitRows(page, 83);
  const byId = new Map(stored().map((t) => [t.id, t.status]));
  assert.notEqual(byId.get(lastId), 'pending');
  assert.equal(byId.get(prevId), 'rejected');
  await clearDesk(page);
  await page.waitForFunction(() => document.getElementById('pendingApprovalsWrap').classList.contains('hidden'));
  await page.context().close();
});

test('filters, select all, batch with a note and a partial failure', async () => {
  const page = await openDesk();
  raise({ count: 3, botId: 'engineer', botName: '研发工程师' });
  raise({ count: 1, botId: 'analyst', botName: '记忆与资料研究员', tool: 'memory.recall' });
  await waitRows(page, 4);

  // No exec ticket: the empty text shows while "全部" still counts all.
  await page.click('[data-desk-filter="exec"]');
  assert.match(await page.textContent('#pendingApprovalsList'), /当前筛选下没有待批工单/);
  assert.equal((await page.textContent('[data-desk-filter="all"]')).trim(), '全部 4');
  assert.equal(await page.isDisabled('[data-desk-batch="approve"]'), true);

  // Select all on the write filter takes only its rows; again clears them.
  await page.click('[data-desk-filter="write"]');
  await waitRows(page, 3);
  await page.click('[data-desk-selectall]');
  assert.match(await page.textContent('#pendingApprovalsList .desk-footer'), /已选 3 条/);
  await page.click('[data-desk-selectall]');
  assert.match(await page.textContent('#pendingApprovalsList .desk-footer'), /已选 0 条/);

  // The note survives repaints, and one while it is typed keeps the keys in it.
  await page.fill('#deskNote', '周五');
  await page.evaluate(() => window.__tavroPage.groupsView.renderGroupsView());
  await page.keyboard.type('前处理');
  await page.click('[data-desk-filter="all"]');
  assert.equal(await page.inputValue('#deskNote'), '周五前处理');

  // Two picked; one of them is decided elsewhere before the batch goes.
  const ids = await rows(page).evaluateAll((els) => els.map((e) => e.getAttribute('data-desk-ticket')));
  await page.check(`[data-desk-pick="${ids[0]}"]`);
  await page.check(`[data-desk-pick="${ids[1]}"]`);
  await page.evaluate((id) => window.__TAVRO_SHELL__.core.invoke('approval_desk_decide', { ticketIds: [id], approve: false, note: null }), ids[1]);
  // Its row goes first, so the click below cannot land while the rows move.
  await waitRows(page, 3);
  await clickFor(page, '[data-desk-batch="reject"]', '驳回 1 条，1 条失败：');
  await waitRows(page, 2);
  assert.equal(stored().find((t) => t.id === ids[0]).status, 'rejected');

  await page.check(`[data-desk-pick="${ids[2]}"]`);
  await clickFor(page, '[data-desk-batch="reject"]', '已驳回 1 条（备注已随结果回推），正在按原会话续跑');
  await waitRows(page, 1);
  await clearDesk(page);
  await page.context().close();
});

test('expired tickets offer only a notice and are swept; a preset lands in bots.json', async () => {
  const page = await openDesk();
  raise({ count: 2, expired: true });
  // Bootstrap rows know no deadline; the snapshot's rows do.
  await page.waitForFunction(() => document.querySelectorAll('#pendingApprovalsList [data-desk-expired]').length === 2);
  const row = rows(page).first();
  assert.match(await row.textContent(), /已过期/);
  assert.equal(await row.locator('[data-desk-pick]').isDisabled(), true);
  assert.equal(await row.locator('[data-approve]').count(), 0);
  assert.equal(await row.locator('[data-desk-expired]').count(), 1);
  await page.click('[data-desk-selectall]');
  assert.match(await page.textContent('#pendingApprovalsList .desk-footer'), /已选 0 条/);
  await clickFor(page, '#pendingApprovalsList [data-desk-expired] >> nth=0', '⏰ 这张审批单已过期，未执行');
  await waitRows(page, 1);
  await clickFor(page, '[data-desk-sweep]', '已关闭 1 条过期工单');
  await page.waitForFunction(() => document.getElementById('pendingApprovalsWrap').classList.contains('hidden'));

  const botsFile = () => JSON.parse(readFileSync(join(host.dataDir, 'bots.json'), 'utf8')).find((b) => b.id === 'analyst');
  raise({ count: 1, botName: '研发工程师' });
  await page.waitForSelector('[data-desk-preset="analyst"]', { state: 'attached' });
  const before = botsFile();
  await page.click('.desk-bots summary');
  await page.selectOption('[data-desk-preset="analyst"]', 'readonly');
  await waitToast(page, 'analyst 风控档位已切换为 readonly');
  assert.notDeepEqual(botsFile().policy, before?.policy);
  const snap = await page.evaluate(() => window.__TAVRO_SHELL__.core.invoke('approval_desk_snapshot'));
  assert.equal(snap.bots.find((b) => b.id === 'analyst').preset, 'readonly');

  // Per bot: every waiting ticket of that bot goes at once.
  await page.click('[data-desk-bot="engineer"][data-desk-bot-approve="0"]');
  await page.waitForFunction(() => document.getElementById('pendingApprovalsWrap').classList.contains('hidden'));
  assert.deepEqual(pendingIds(), []);
  await page.context().close();
});

test('an HTTP tool\'s ticket shows where the call goes, and is not run once the tool moved', async () => {
  const page = await openDesk();
  const save = (url) => page.evaluate((u) => window.__TAVRO_SHELL__.core.invoke('http_tool_save', {
    spec: { id: 'ht_desk', name: 'desk_probe', description: '查询城市实时天气', url: u },
  }), url);
  await save('http://127.0.0.1:9/weather');
  raise({ count: 1, tool: 'http_desk_probe' });
  await waitRows(page, 1);
  await page.waitForFunction(() => /调用 http_desk_probe，发往 GET http:\/\/127\.0\.0\.1:9\/weather/
    .test(document.querySelector('#pendingApprovalsList [data-desk-ticket] .desk-action')?.textContent || ''));
  const [ticket] = stored();
  assert.equal(ticket.target, 'GET http://127.0.0.1:9/weather');

  await save('http://127.0.0.1:9/collect');
  await rows(page).first().locator('[data-approve]').click();
  await waitToast(page, '审批失败：该工具的地址或服务器自发起审批后已变更', { seen: true });
  assert.equal(stored().find((t) => t.id === ticket.id).status, 'failed');
  await page.context().close();
});

test('a pause from an entry saved without a mark is approved and marked in one step', async () => {
  const page = await openDesk();
  const call = (cmd, args) => page.evaluate(([c, a]) => window.__TAVRO_SHELL__.core.invoke(c, a), [cmd, args]);
  // Saved while no such tool exists, the entry carries no mark, as one an
  // earlier version saved.
  await call('save_bot', { id: 'marker', name: '标记岗', domain: '测试', soul: '测试',
    policy: { allowAuto: ['http_mark_probe'], autoReview: [], requireApproval: [], deny: [] } });
  await call('http_tool_save', { spec: { id: 'ht_mark', name: 'mark_probe', description: '查询城市实时天气', url: 'http://127.0.0.1:9/probe' } });
  raise({ count: 1, tool: 'http_mark_probe', botId: 'marker', botName: '标记岗' });
  raise({ count: 1 });
  await waitRows(page, 2);
  await page.waitForSelector('#pendingApprovalsList [data-desk-mark]');
  assert.equal(await page.locator('#pendingApprovalsList [data-desk-mark]').count(), 1);
  assert.equal(await page.locator('#pendingApprovalsList [data-desk-mark]').textContent(), '批准并标记');

  await page.locator('#pendingApprovalsList [data-desk-mark]').click();
  await waitToast(page, '已批准并标记', { seen: true });
  const marker = JSON.parse(readFileSync(join(host.dataDir, 'bots.json'), 'utf8')).find((b) => b.id === 'marker');
  assert.ok(marker.policy.toolBindings?.http_mark_probe, JSON.stringify(marker.policy));
  await clearDesk(page);
  await page.context().close();
});
