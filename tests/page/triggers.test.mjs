// The trigger panel of the ecosystem centre. The trigger commands are
// answered on the way by a small rule store kept here, so the page's side
// (what it sends, how it draws, which events reload the view) is checked
// with the real page, bridge and every other command of the host. The
// form's own call meets the real trigger_save in forms.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRealSession, clickFor, standInCommand, openExtensions } from './harness.mjs';
import { TRIGGER_STATUS_WORDS, triggerStatusText, triggerSummaryText } from '../../web/ext-tools.js';

let session, page;
let rules = [];
const stand = [];
const longSummary = '第一行摘要'.repeat(12);

before(async () => {
  session = await startRealSession();
  ({ page } = session);
  let n = 0;
  const ok = (value) => ({ ok: true, value });
  stand.push(await standInCommand(page, 'triggers_list', () => ok(rules)));
  stand.push(await standInCommand(page, 'trigger_save', ({ input }) => {
    if (input.kind === 'cron' && input.cronExpr.split(/\s+/).length !== 5) return { ok: false, value: 'Cron 表达式必须为 5 段' };
    const rule = { runCount: 0, lastStatus: '', lastOutput: '', nextRunPreview: input.kind === 'cron' ? '2026-12-16 09:00' : '', ...input, id: input.id || `trg_${++n}` };
    rules = [...rules.filter((r) => r.id !== rule.id), rule];
    return ok(rules);
  }));
  // As the host answers: the summary opens with the head the memory log keeps.
  stand.push(await standInCommand(page, 'trigger_run_now', ({ id }) => {
    rules = rules.map((r) => (r.id === id ? { ...r, lastStatus: 'fired', lastOutput: `[Trigger: ${r.name} (interval)] ${longSummary}` } : r));
    const rule = rules.find((r) => r.id === id);
    return ok({ fired: true, changed: true, summary: rule.lastOutput, rule });
  }));
  stand.push(await standInCommand(page, 'trigger_delete', ({ id }) => { rules = rules.filter((r) => r.id !== id); return ok(rules); }));
  await openExtensions(page);
  await page.click('[data-ext-tab="auto"]');
});
after(async () => { for (const s of stand) await s.stop(); await session?.stop(); });

async function until(seen) { while (!seen()) await new Promise((r) => setTimeout(r, 20)); }
const saves = () => stand[1].calls.map((c) => c.input);

test('save: empty interval sends 30, an invalid cron is refused as typed, a cron rule shows its next run', async () => {
  await page.fill('#trigNameInput', '<b>晨报</b>');
  await page.selectOption('#trigKindSelect', 'interval');
  await page.fill('#trigIntervalInput', '');
  await clickFor(page, '#trigSaveBtn', '触发器规则已保存');
  assert.equal(saves().at(-1).intervalMinutes, 30);
  assert.equal(saves().at(-1).id, null);
  assert.equal(await page.inputValue('#trigNameInput'), '');
  assert.equal(await page.inputValue('#trigCondInput'), 'changed == true');
  assert.ok((await page.textContent('#triggersList')).includes('<b>晨报</b>'));
  assert.equal(await page.locator('#triggersList b b').count(), 0);

  await page.fill('#trigNameInput', '定时');
  await page.selectOption('#trigKindSelect', 'cron');
  await page.fill('#trigCronInput', '0 9 *');
  await clickFor(page, '#trigSaveBtn', '保存触发器失败：Cron 表达式必须为 5 段');
  assert.equal(await page.inputValue('#trigCronInput'), '0 9 *');
  await page.fill('#trigCronInput', '0 9 * * *');
  await clickFor(page, '#trigSaveBtn', '触发器规则已保存');
  assert.match(await page.textContent('#triggersList'), /Cron: 0 9 \* \* \*（下次：2026-12-16 09:00）/);
});

test('edit and pause keep the notification channel; run now names the rule and tells its run in words', async () => {
  rules = rules.map((r) => ({ ...r, notifyChannelId: 'imc_1' }));
  const id = rules[0].id;
  await page.evaluate((l) => window.__tavroPage.extTools.renderTriggers(l), rules);
  await page.click(`[data-edit-trig="${id}"]`);
  assert.equal(await page.textContent('#trigEditorHeading'), '编辑触发器：<b>晨报</b>');
  await page.fill('#trigPromptInput', '新的指令');
  await clickFor(page, '#trigSaveBtn', '触发器规则已保存');
  assert.deepEqual([saves().at(-1).id, saves().at(-1).notifyChannelId, saves().at(-1).prompt], [id, 'imc_1', '新的指令']);
  await clickFor(page, `[data-toggle-trig="${id}"]`, '已暂停触发器：<b>晨报</b>');
  assert.deepEqual([saves().at(-1).enabled, saves().at(-1).notifyChannelId], [false, 'imc_1']);
  assert.match(await page.textContent(`[data-trig-card="${id}"]`), /已暂停/);

  await clickFor(page, `[data-run-trig="${id}"]`, '已触发「');
  assert.equal(await page.textContent('#toast'), `已触发「<b>晨报</b>」：${longSummary}`);
  const card = await page.textContent(`[data-trig-card="${id}"]`);
  assert.match(card, /定时周期[\s\S]*状态：已触发/);
  for (const word of ['fired', 'interval', '[Trigger:']) assert.equal(card.includes(word), false, word);

  const del = `[data-del-trig="${id}"]`;
  await page.click(del);
  assert.equal(rules.length, 2);
  await clickFor(page, del, '已删除触发器规则');
  assert.equal(rules.length, 1);
});

test('trigger:fired and triggers:updated reload the open view', async () => {
  const loads = await standInCommand(page, 'companion_status', { ok: true, value: { running: false, devices: [] } });
  const long = `[Trigger: 巡检 (web_watch)] ${'长'.repeat(130)}`;
  await page.evaluate((s) => window.__tavroPage.extTools.onTriggerFired({ summary: s, rule: { name: '巡检' } }), long);
  assert.equal(await page.textContent('#toast'), `触发器「巡检」已执行：${'长'.repeat(120)}…`);
  await until(() => loads.calls.length === 1);
  rules = [];
  await page.evaluate(() => window.__tavroPage.extTools.onTriggersUpdated([]));
  await until(() => loads.calls.length === 2);
  await loads.stop();
  // With every command answering, the reload fills the panes together.
  await page.waitForFunction(() => document.getElementById('triggersList').textContent.includes('暂无自动化触发器规则'));
  assert.equal(await page.textContent('#companionStatusPill'), '已停止');
  assert.match(await page.textContent('#teachBrowserStatus'), /^(已就绪|未检测到)/);
});

test('a slow earlier load never draws over a later one', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  let n = 0;
  let staleSent;
  const handler = async (route) => {
    const body = route.request().postDataJSON();
    if (body.cmd !== 'triggers_list') return route.fallback();
    const first = ++n === 1;
    if (first) await held;
    const rule = (id, name) => ({ id, name, kind: 'interval', intervalMinutes: 5, enabled: true, runCount: 0 });
    const value = [first ? rule('trg_old', '旧规则') : rule('trg_new', '新规则')];
    const sent = route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
    if (first) staleSent = sent;
    return sent;
  };
  await page.route('**/__shell/invoke', handler);
  try {
    await page.evaluate(() => window.__tavroPage.extTools.onTriggersUpdated([]));
    await until(() => n === 1);
    await page.evaluate(() => window.__tavroPage.extTools.onTriggersUpdated([]));
    await page.waitForFunction(() => document.getElementById('triggersList').textContent.includes('新规则'));
    release();
    await until(() => staleSent);
    await staleSent;
    // The stale answer has been delivered; give the page a few frames to (wrongly) draw it.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
    assert.match(await page.textContent('#triggersList'), /^(?!.*旧规则).*新规则/s);
  } finally {
    release();
    await page.unroute('**/__shell/invoke', handler);
  }
});

test('every status a run leaves is told in words, and a summary loses only its head', () => {
  const cases = [
    ['fired', '已触发'], ['pending_approval', '待人工审批'], ['unchanged', '无变化，已跳过'],
    ['skipped', '条件未满足'], ['error', '出错'], ['', '待命'], [undefined, '待命'],
  ];
  for (const [status, words] of cases) assert.equal(triggerStatusText(status), words, String(status));
  assert.deepEqual(Object.keys(TRIGGER_STATUS_WORDS).sort(), ['error', 'fired', 'pending_approval', 'skipped', 'unchanged']);
  const summaries = [
    ['[Trigger: 晨报 (cron)] @engineer 结论：正常', '@engineer 结论：正常'],
    ['[Trigger: a (b) (file_watch)] 目标=x', '目标=x'],
    ['未满足触发条件：changed == true', '未满足触发条件：changed == true'],
  ];
  for (const [summary, shown] of summaries) assert.equal(triggerSummaryText(summary), shown);
});

// Against the real trigger commands: one run started with 立即执行 is told
// once, whether its fired event reaches the page before or after the answer.
test('run now on the real host shows one notice for one run', async () => {
  for (const s of stand.splice(0)) await s.stop();
  await page.evaluate(() => {
    window.__firedEvents = 0;
    window.__TAVRO_SHELL__.event.listen('trigger:fired', () => { window.__firedEvents += 1; });
  });
  await page.fill('#trigNameInput', '一次运行');
  await page.selectOption('#trigKindSelect', 'interval');
  await page.fill('#trigIntervalInput', '30');
  await page.fill('#trigCondInput', '');
  await clickFor(page, '#trigSaveBtn', '触发器规则已保存');
  const id = await page.evaluate(() => window.__tavroPage.state.triggers.find((t) => t.name === '一次运行').id);
  await clickFor(page, `[data-run-trig="${id}"]`, '已触发「一次运行」');
  await page.waitForFunction(() => window.__firedEvents === 1);
  // Whatever the event would have drawn has been drawn by now.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
  const told = await page.evaluate(() => [...new Set(window.__toastsSeen)].filter((t) => t.includes('一次运行')));
  assert.equal(told.length, 1, JSON.stringify(told));
});
