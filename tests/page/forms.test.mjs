// Forms submitted to the real command table, as a user fills them: what the
// page sends must be what the native side takes, and the saved result is
// read back through another command. (The other forms of the page meet the
// real host in their own files: IM channel in im, MCP server in mcp, HTTP
// tool in tools, model profile in models, bot in agents, skill in skills,
// snapshot and restore in workstation.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRealSession, clickFor, openExtensions } from './harness.mjs';

let session, page;

before(async () => {
  session = await startRealSession();
  ({ page } = session);
});
after(async () => { await session?.stop(); });

const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__TAVRO_SHELL__.core.invoke(c, a), [cmd, args]);

test('trigger form: new rules (no notice channel, sent as null) and a pause are saved by the real command', async () => {
  await openExtensions(page);
  await page.click('[data-ext-tab="auto"]');
  await page.fill('#trigNameInput', '周报提醒');
  await page.selectOption('#trigKindSelect', 'interval');
  await page.fill('#trigIntervalInput', '15');
  await page.fill('#trigPromptInput', '汇总本周的变动');
  await clickFor(page, '#trigSaveBtn', '触发器规则已保存');
  await page.fill('#trigNameInput', '每日九点');
  await page.selectOption('#trigKindSelect', 'cron');
  await page.fill('#trigCronInput', '0 9 * * *');
  await clickFor(page, '#trigSaveBtn', '触发器规则已保存');

  let rules = await invoke('triggers_list');
  const weekly = rules.find((r) => r.name === '周报提醒');
  assert.deepEqual([weekly.kind, weekly.intervalMinutes, weekly.enabled, weekly.notifyChannelId, weekly.prompt],
    ['interval', 15, true, '', '汇总本周的变动']);
  const daily = rules.find((r) => r.name === '每日九点');
  assert.equal(daily.cronExpr, '0 9 * * *');
  assert.ok(daily.nextRunPreview && !daily.nextRunPreview.startsWith('表达式无效'), daily.nextRunPreview);
  assert.match(await page.textContent('#triggersList'), /周报提醒[\s\S]*每日九点|每日九点[\s\S]*周报提醒/);

  await clickFor(page, `[data-toggle-trig="${weekly.id}"]`, '已暂停触发器：周报提醒');
  rules = await invoke('triggers_list');
  assert.equal(rules.find((r) => r.id === weekly.id).enabled, false);
  assert.equal(rules.length, 2);
});

test('appearance: a palette picked is saved as the theme', async () => {
  await page.click('#appearanceBtn');
  await page.click('[data-pick-palette="alabaster"]');
  await page.waitForFunction(async () => (await window.__TAVRO_SHELL__.core.invoke('get_bootstrap', {})).settings.theme === 'light');
  await page.click('[data-pick-palette="obsidian"]');
  await page.waitForFunction(async () => (await window.__TAVRO_SHELL__.core.invoke('get_bootstrap', {})).settings.theme === 'dark');
  await page.click('#appearanceCloseBtn');
});
