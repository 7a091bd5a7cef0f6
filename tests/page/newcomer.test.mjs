// A new user's first look at 1240×820 against the real command table:
// every view keeps its content off the rail and the window edge, strips
// and fields fit their boxes, and the words fit this system.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRealSession, shot } from './harness.mjs';

let rig, page;

before(async () => {
  rig = await startRealSession();
  page = rig.page;
});
after(async () => { await rig?.stop(); });

const box = (sel) => page.evaluate((s) => { const r = document.querySelector(s).getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, height: r.height }; }, sel);

test('layout: views keep their padding, tabs and fields fit, the welcome screen has no back-to-latest pill', async () => {
  // The welcome screen overflows its feed, yet it is no conversation.
  await page.waitForSelector('.empty-hero');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await page.isHidden('#scrollToLatestBtn'), true);

  // The search field's hint is read whole.
  const hint = await page.evaluate(() => {
    const input = document.getElementById('sidebarSearchInput');
    const cs = getComputedStyle(input);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = cs.font;
    return { text: ctx.measureText(input.placeholder).width, room: input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) };
  });
  assert.ok(hint.text <= hint.room, JSON.stringify(hint));

  // A waiting approval's count does not push the rail label onto two lines.
  await page.evaluate(() => { const b = document.getElementById('approvalBadge'); b.textContent = '12'; b.classList.remove('hidden'); });
  assert.equal((await box('.nav-btn[data-view="groups"]')).height, (await box('.nav-btn[data-view="chat"]')).height);

  for (const view of ['groups', 'extensions']) {
    await page.click(`.nav-btn[data-view="${view}"]`);
    const pane = await box(`#view-${view}`);
    const head = await box(`#view-${view} .view-head`);
    assert.ok(head.left - pane.left >= 12, `${view}: ${head.left - pane.left}px from the rail`);
    const panel = await box(`#view-${view} .panel:not(.hidden)`);
    assert.ok(pane.right - panel.right >= 12, `${view}: ${pane.right - panel.right}px from the window edge`);
  }

  // Every ecosystem tab keeps its label on one line, inside the view.
  const tabs = await page.$$eval('#extTabBar .tab-btn', (list) => list.map((b) => {
    // The middle of every piece of the label (each line of its text, its
    // count): one line when they all sit at the same height.
    const middles = [...b.childNodes].flatMap((n) => {
      if (n.nodeType === Node.TEXT_NODE) {
        const range = document.createRange();
        range.selectNodeContents(n);
        return [...range.getClientRects()].map((r) => r.top + r.height / 2);
      }
      const r = n.getBoundingClientRect();
      return [r.top + r.height / 2];
    });
    return { label: b.textContent, spread: Math.max(...middles) - Math.min(...middles), right: b.getBoundingClientRect().right };
  }));
  const pane = await box('#view-extensions');
  for (const t of tabs) {
    assert.ok(t.spread < 4, `${t.label} wraps (${t.spread}px)`);
    assert.ok(t.right <= pane.right - 12, `${t.label} ends at ${t.right} of ${pane.right}`);
  }

  // The desktop agent's scroll field stays inside its panel.
  await page.click('[data-ext-tab="gui"]');
  const delta = await box('#guiDeltaInput');
  const guiPanel = await page.evaluate(() => document.getElementById('guiDeltaInput').closest('.panel').getBoundingClientRect().right);
  assert.ok(delta.right <= guiPanel - 12, `${delta.right} inside ${guiPanel}`);
  await shot(page, 'newcomer-ecosystem');

  // A task list shows boxes, not bullets as well.
  const bullets = await page.evaluate(async () => {
    await (await import('/lazy-libs.js')).loadRichLibraries();
    const md = await import('/markdown.js');
    const div = document.createElement('div');
    div.className = 'md';
    div.innerHTML = md.renderMarkdown('- [x] 完成\n- [ ] 待办');
    document.body.append(div);
    const styles = [...div.querySelectorAll('li')].map((li) => getComputedStyle(li).listStyleType);
    div.remove();
    return styles;
  });
  assert.deepEqual(bullets, ['none', 'none']);
  await page.click('.nav-btn[data-view="chat"]');
});

test('words: nothing of another system or in English where Chinese is read; a failed update check says why in Chinese', async () => {
  const html = await page.evaluate(() => document.documentElement.outerHTML);
  for (const word of ['DPAPI', 'UAC', 'Check for Updates', 'WORKSPACE READY']) assert.ok(!html.includes(word), word);
  assert.match(await page.textContent('.empty-hero .pill'), /^工作区就绪$/);

  // A feed host that cannot resolve (".invalid" never does).
  await page.evaluate(() => { window.__tavroPage.state.settings.updateFeedUrl = 'https://updates.tavro.invalid/feed.json'; });
  await page.click('#brandMenuBtn');
  await page.click('#brandCheckUpdateBtn');
  await page.waitForFunction(() => /^检查更新失败：/.test(document.getElementById('brandUpdateStatus').textContent));
  assert.equal(await page.textContent('#brandUpdateStatus'), '检查更新失败：无法连接更新服务器（updates.tavro.invalid）：域名无法解析，请检查网络连接或代理设置');
});
