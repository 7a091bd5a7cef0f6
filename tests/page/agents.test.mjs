// Group tasks, the bot workshop and the self-improvement pane against the
// real command table, with the model stand-in scripting the bots' turns.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { openRealPage, waitReady, waitToast, clickFor, startStandinRig, startHost, shot } from './harness.mjs';

let standin, host, browser, dataDir;

async function script(replies) {
  const res = await fetch(`${standin.base}/__script`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ shape: 'chat', replies }) });
  assert.equal(res.status, 200);
}
const readJson = (name) => JSON.parse(readFileSync(join(dataDir, name), 'utf8'));

let rig;
before(async () => {
  rig = await startStandinRig('tq-page-agents-');
  ({ standin, host, browser, dataDir } = rig);
});
after(() => rig?.stop());

// The page, on the groups view, with every command it sends recorded.
async function openGroups(tab = 'squad') {
  const page = await openRealPage(browser, host);
  await waitReady(page);
  // The bridge is frozen: commands are read off its requests.
  page.__sent = [];
  page.__waiters = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/__shell/invoke')) return;
    const { cmd, args } = JSON.parse(r.postData() || '{}');
    page.__sent.push({ cmd, args });
    page.__waiters = page.__waiters.filter((w) => !w());
  });
  await page.click('.nav-btn[data-view="groups"]');
  await page.click(`[data-groups-tab="${tab}"]`);
  return page;
}
const sent = async (page, cmd) => page.__sent.filter((x) => x.cmd === cmd).map((x) => x.args);
// Waits until `cmd` has been sent `n` times.
function waitSent(page, cmd, n) {
  return new Promise((resolve) => {
    const done = () => { const ok = page.__sent.filter((x) => x.cmd === cmd).length >= n; if (ok) resolve(); return ok; };
    if (!done()) page.__waiters.push(done);
  });
}

test('a group task keeps the user\'s ticks, asks a question that is answered, and is deleted on the second click', async () => {
  const page = await openGroups();
  await page.waitForSelector('#botCheckRow .grp-bot-cb[value="chief"]');
  await page.uncheck('.grp-bot-cb[value="chief"]');
  await page.uncheck('.grp-bot-cb[value="analyst"]');
  // Another run's ticket repaints the view: the unticked bots stay unticked.
  host.proc.stdin.write(`${JSON.stringify({ kind: 'tickets', count: 1 })}\n`);
  await page.waitForSelector('#pendingApprovalsWrap:not(.hidden)');
  assert.deepEqual(await page.$$eval('.grp-bot-cb', (l) => l.map((c) => [c.value, c.checked])), [['chief', false], ['engineer', true], ['analyst', false]]);

  await clickFor(page, '#runGroupBtn', '请输入协作目标');
  await script([{ text: '先确认范围。\nNEEDS INPUT: 检查哪个目录？' }]);
  await page.fill('#groupGoalInput', '@engineer 检查代码');
  await clickFor(page, '#runGroupBtn', '群聊状态：waiting_input');
  assert.deepEqual((await sent(page, 'run_group_task'))[0], { goal: '@engineer 检查代码', participantIds: ['engineer'], blindReview: false });
  assert.equal(await page.isHidden('#stopGroupBtn'), true);
  assert.equal(await page.inputValue('#groupGoalInput'), '');
  const card = page.locator('#groupsList .group-card').first();
  assert.match(await card.textContent(), /⏸️ 研发工程师 追问：检查哪个目录？/);
  await shot(page, 'group-question');

  const gid = await card.getAttribute('data-group-id');
  await clickFor(page, `[data-answer-group="${gid}"]`, '请输入补充答复');
  await script([{ text: 'src 目录已检查完毕。' }]);
  await page.fill(`#ans_${gid}`, 'src');
  await clickFor(page, `[data-answer-group="${gid}"]`, '已提交答复并继续协作');
  await page.waitForFunction(() => document.querySelector('#groupsList .group-card')?.textContent.includes('src 目录已检查完毕'));

  // With no task running the stop answers false.
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; document.getElementById('stopGroupBtn').click(); });
  await waitToast(page, '当前无活跃群聊');

  await page.click(`[data-del-group="${gid}"]`);
  assert.equal(await page.textContent(`[data-del-group="${gid}"]`), '确认删?');
  assert.equal(readJson('groups.json').length, 1);
  await clickFor(page, `[data-del-group="${gid}"]`, '已删除群聊记录');
  assert.match(await page.textContent('#groupsList'), /暂无群聊协作记录/);

  // All unticked sends an empty list as collected.
  await page.uncheck('.grp-bot-cb[value="engineer"]');
  await page.fill('#groupGoalInput', '无人参会');
  await page.click('#runGroupBtn');
  await waitSent(page, 'run_group_task', 2);
  assert.deepEqual((await sent(page, 'run_group_task'))[1].participantIds, []);
  await page.waitForFunction(() => !document.getElementById('runGroupBtn').disabled);
  await page.context().close();
});

test('a group task paused for approval resumes from the desk', async () => {
  const page = await openGroups('studio');
  // A bot whose policy sends every write to a person.
  await page.fill('#botIdInput', 'writer');
  await page.fill('#botNameInput', '写手');
  await page.fill('#botRequireApprovalInput', 'workspace.write_file');
  await clickFor(page, '#saveBotBtn', '专岗已保存');
  await page.click('[data-groups-tab="squad"]');
  for (const id of ['chief', 'engineer', 'analyst']) await page.uncheck(`.grp-bot-cb[value="${id}"]`);
  const args = JSON.stringify({ path: 'notes/group.md', content: '群聊产出' });
  await script([{ text: '', toolCalls: [{ id: 'call_g', name: 'workspace_write_file', arguments: args }] }, { text: '已写好。' }]);
  await page.fill('#groupGoalInput', '@writer 写一份笔记');
  await clickFor(page, '#runGroupBtn', '群聊状态：pending_approval');
  const row = page.locator('#pendingApprovalsList [data-desk-ticket]').filter({ hasText: '写手' });
  await row.waitFor();
  await row.locator('[data-approve]').click();
  await page.waitForFunction(() => document.querySelector('#groupsList .group-card')?.textContent.includes('已写好'), null, { timeout: 30000 });
  assert.equal(readFileSync(join(dataDir, 'workspace', 'notes', 'group.md'), 'utf8'), '群聊产出');
  await page.context().close();
});

test('bots are saved with defaults, edited, deleted with undo, and the last one is kept', async () => {
  const page = await openGroups('studio');
  assert.equal(await page.inputValue('#botAllowAutoInput'), 'memory.recall, workspace.list_files, workspace.read_file, workspace.search_code, tools.search, git.status');
  await page.fill('#botNameInput', '审计员');
  await page.fill('#botDenyInput', 'a， b,,c');
  await clickFor(page, '#saveBotBtn', '专岗已保存');
  const saved = (await sent(page, 'save_bot'))[0];
  assert.deepEqual({ ...saved, policy: undefined }, { id: null, name: '审计员', domain: '通用协作', soul: '你是Tavro工作站的 审计员。', modelId: '', allowedTools: [], policy: undefined });
  assert.deepEqual(saved.policy.deny, ['a', 'b', 'c']);
  assert.deepEqual(saved.policy.autoReview, ['workspace.write_file', 'sandbox.exec', 'web.read_url', 'web.search']);
  const bot = readJson('bots.json').find((b) => b.name === '审计员');
  assert.deepEqual(bot.policy.deny, ['a', 'b', 'c']);
  assert.equal(await page.inputValue('#botNameInput'), '');

  await page.click(`[data-edit-bot="${bot.id}"]`);
  assert.equal(await page.inputValue('#botDenyInput'), 'a, b, c');
  await page.fill('#botDomainInput', '安全复核');
  await clickFor(page, '#saveBotBtn', '专岗已保存');
  assert.equal(readJson('bots.json').find((b) => b.id === bot.id).domain, '安全复核');

  await page.click(`[data-del-bot="${bot.id}"]`);
  await clickFor(page, `[data-del-bot="${bot.id}"]`, '专岗已删除');
  assert.equal(readJson('bots.json').some((b) => b.id === bot.id), false);
  await page.click('#toast .toast-undo-btn');
  await page.waitForSelector(`[data-del-bot="${bot.id}"]`);

  // Down to one bot: its deletion is refused with the store's reason.
  const ids = readJson('bots.json').map((b) => b.id);
  for (const id of ids.slice(1)) await page.evaluate((i) => window.__TAVRO_SHELL__.core.invoke('delete_bot', { id: i }), id);
  await page.click('[data-groups-tab="squad"]');
  await page.click('[data-groups-tab="studio"]');
  await page.evaluate(() => window.__tavroPage.groupsView.renderGroupsView());
  await page.click(`[data-del-bot="${ids[0]}"]`);
  await clickFor(page, `[data-del-bot="${ids[0]}"]`, '删除失败：');
  assert.equal(readJson('bots.json').length, 1);

  const colours = await page.evaluate(() => ['', 'b', 'c', 'analyst', 'zzzzzzzzzz'].map((id) => window.__tavroPage.avatarColour(id)));
  assert.deepEqual(colours, ['#4e8ee6', '#4da876', '#c6923a', '#d4744a', '#d4744a']);
  await page.context().close();
});

test('the self-improvement pane records credit and connector health and installs a reviewed distillation', async () => {
  const page = await openGroups('rsi');
  await page.waitForSelector('#rsiKpiGrid .kpi');
  await clickFor(page, '#rsiRecordCreditBtn', '请输入记忆相对路径');
  await page.fill('#rsiCreditPathInput', 'semantic/rule.md');
  await page.selectOption('#rsiCreditOutcomeSel', 'negative_vote');
  await clickFor(page, '#rsiRecordCreditBtn', '已更新记忆归因信用分');
  assert.deepEqual((await sent(page, 'rsi_record_credit'))[0], { relPaths: ['semantic/rule.md'], outcome: 'negative_vote' });
  assert.match(await page.textContent('#rsiCreditsList'), /semantic\/rule\.md/);

  await page.fill('#rsiConnIdInput', 'feishu');
  await clickFor(page, '#rsiReportConnBtn', '已更新连接器自愈诊断状态');
  assert.deepEqual((await sent(page, 'rsi_report_connector'))[0], { connectorId: 'feishu', ok: true, errorMessage: null });

  await page.fill('#rsiDistillTitleInput', '周报汇总');
  await page.fill('#rsiDistillStepsInput', 'a；b; ;c');
  await clickFor(page, '#rsiDistillBtn', '已生成 Skill 蒸馏草案');
  assert.deepEqual((await sent(page, 'rsi_distill_skill'))[0].steps, ['a', 'b', 'c']);
  const content = await page.textContent('#rsiProposalsList .rsi-content');
  assert.match(content, /a[\s\S]*b[\s\S]*c/);
  await clickFor(page, '[data-rsi-approve]', '已批准并晋升为正式本地 Skill');
  const review = (await sent(page, 'rsi_review_proposal'))[0];
  assert.equal(review.approve, true);
  assert.equal(review.reviewedContent, content);
  await waitSent(page, 'skills_list_installed', 1);
  assert.ok(existsSync(join(dataDir, 'rsi_ledger.json')));

  // Empty steps send null, so the session's trace would be used.
  await page.fill('#rsiDistillTitleInput', '空步骤');
  await page.click('#rsiDistillBtn');
  await waitSent(page, 'rsi_distill_skill', 2);
  assert.equal((await sent(page, 'rsi_distill_skill'))[1].steps, null);
  await page.context().close();
});

test('a bot saved from the form runs after a restart with exactly the tools it was saved with', async () => {
  let page = await openGroups('studio');
  await page.fill('#botIdInput', 'kept');
  await page.fill('#botNameInput', '守规员');
  await clickFor(page, '#saveBotBtn', '专岗已保存');
  const saved = (await sent(page, 'save_bot'))[0].policy;
  assert.equal(saved.allowAuto.length, 6);
  await page.context().close();

  // The same data folder under a new host: the start-up upgrade passes it by.
  const exited = new Promise((resolve) => host.proc.once('exit', resolve));
  host.stop();
  await exited;
  host = rig.host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  page = await openGroups('studio');
  const after = await page.evaluate(() => window.__tavroPage.state.bots.find((b) => b.id === 'kept').policy);
  for (const list of ['allowAuto', 'autoReview', 'requireApproval', 'deny']) assert.deepEqual(after[list], saved[list], list);
  assert.equal(await page.textContent('[data-bot-card="kept"] .pill.ok'), '放行 6');
  await page.context().close();
});
