// The skills tab of the ecosystem centre against the real command table:
// the curated catalogue, install, custom skills and the chat's selector.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { clickFor, startRealSession, openExtensions } from './harness.mjs';

let session, page;
const st = (k) => page.evaluate((key) => window.__tavroPage.state[key], k);
const selectorIds = () => page.$$eval('#chatSkillSelect option', (o) => o.map((x) => x.value));

before(async () => {
  session = await startRealSession();
  ({ page } = session);
});
after(async () => {
  await session?.stop();
});

// Waits for the centre's loader and then the tab's own lists: a late answer
// of either would redraw the tab under a half-done two-click delete.
async function openSkills() {
  await openExtensions(page);
  await page.evaluate(() => { document.getElementById('skMarketResultsList').innerHTML = ''; });
  await page.click('[data-ext-tab="skills"]');
  await page.waitForSelector('#skMarketResultsList .mkt-card');
}

test('the curated catalogue loads with the tab; install works again when installed; Enter stays offline', async () => {
  await openSkills();
  await page.waitForSelector('#skMarketResultsList .mkt-card');
  const items = await st('skillMarketItems');
  assert.match(await page.textContent('#skStatusPill'), new RegExp(`^展示 ${items.length} / 可搜`));
  const installed = new Set((await st('installedSkills')).map((s) => s.id));
  const i = items.findIndex((x) => !installed.has(x.id));
  const btn = `[data-install-skill-mkt="${i}"]`;
  assert.equal(await page.textContent(btn), '一键安装');
  await clickFor(page, btn, `已安装 Skill：${items[i].name}（对话可用 /${items[i].id} 激活）`);
  assert.equal(await page.textContent(btn), '已安装');
  await clickFor(page, btn, `已安装 Skill：${items[i].name}`);
  assert.ok((await selectorIds()).includes(items[i].id));

  await page.fill('#skQueryInput', items[i].id);
  await page.press('#skQueryInput', 'Enter');
  await page.waitForFunction((n) => window.__tavroPage.state.skillMarketItems.length < n, items.length);
  assert.equal(await st('skOnline'), false);
  assert.equal(await page.getAttribute('[data-sk-source].active', 'data-sk-source'), 'offline');
});

test('totals on the tab keep one decimal from a thousand on, and pages append', async () => {
  const render = (a, append) => page.evaluate(([x, y]) => window.__tavroPage.skills.renderSkillsMarket(x, y), [a, append]);
  await render({ items: [{ id: 'a', name: 'A', repoUrl: 'javascript:alert(1)' }], totalAvailable: 4400, page: 1, hasMore: true }, false);
  assert.equal(await page.textContent('#skillsCountBadge'), '4.4k+');
  assert.ok(await page.isVisible('#skLoadMoreBtn'));
  assert.equal(await page.$$eval('#skMarketResultsList a', (a) => a.length), 0);
  await render({ items: [{ id: 'b', name: 'B', repoUrl: 'https://example.org/b' }], totalAvailable: 16, page: 2, hasMore: false }, true);
  assert.equal(await page.textContent('#skillsCountBadge'), '16+');
  assert.equal(await page.$$eval('#skMarketResultsList .mkt-card', (c) => c.length), 2);
  assert.ok(await page.isHidden('#skLoadMoreBtn'));
});

test('custom skills: defaults, disabled ones kept off the selector, deleting the active one', async () => {
  await openSkills();
  await page.fill('#skCustomNameInput', '审计');
  await page.fill('#skCustomContentInput', '逐条检查。');
  await clickFor(page, '#skSaveCustomBtn', '本地 Skill 已保存');
  const saved = (await st('installedSkills')).find((s) => s.name === '审计');
  assert.equal(saved.category, '自定义');
  assert.ok(saved.id);
  assert.equal(await page.inputValue('#skCustomNameInput'), '');

  await page.evaluate(async () => {
    const p = window.__tavroPage;
    p.skills.renderInstalledSkills(await p.invoke('skills_save_custom', { id: 'off-skill', name: '停用', content: 'x', enabled: false }));
  });
  assert.ok(await page.isVisible('[data-skill-card="off-skill"]'));
  assert.ok(!(await selectorIds()).includes('off-skill'));

  await clickFor(page, `[data-use-skill="${saved.id}"]`, `已激活技能 /${saved.id}`);
  assert.equal(await page.inputValue('#chatSkillSelect'), saved.id);
  await openSkills();
  await page.waitForSelector(`[data-del-skill="${saved.id}"]`);
  await page.click(`[data-del-skill="${saved.id}"]`);
  await clickFor(page, `[data-del-skill="${saved.id}"]`, '已删除该本地 Skill');
  assert.equal(await st('activeSkillId'), '');
  assert.equal(await page.inputValue('#chatSkillSelect'), '');
});

test('an answer asked for before a delete never brings the skill back', async () => {
  await openSkills();
  await page.evaluate(async () => {
    const p = window.__tavroPage;
    p.skills.renderInstalledSkills(await p.invoke('skills_save_custom', { id: 'gone-skill', name: '将删', content: 'x', enabled: true }));
  });
  let release;
  const held = new Promise((r) => { release = r; });
  let staleSent;
  const handler = async (route) => {
    if (route.request().postDataJSON().cmd !== 'skills_list_installed' || staleSent) return route.fallback();
    const response = await route.fetch();  // the list as it was, with the skill
    staleSent = held.then(() => route.fulfill({ response }));
  };
  await page.route('**/__shell/invoke', handler);
  try {
    await page.evaluate(() => { window.__tavroPage.skills.loadSkillsData(); });  // not awaited: its answer is held
    await until(() => staleSent);
    await page.click('[data-del-skill="gone-skill"]');
    await clickFor(page, '[data-del-skill="gone-skill"]', '已删除该本地 Skill');
    release();
    await staleSent;
    // The stale list has been delivered; give the page a few frames to (wrongly) draw it.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))));
    assert.equal(await page.locator('[data-skill-card="gone-skill"]').count(), 0);
  } finally {
    release();
    await page.unroute('**/__shell/invoke', handler);
  }
});

async function until(seen) { while (!seen()) await new Promise((r) => setTimeout(r, 20)); }
