// Notices long enough to read: a toast is timed by its length, one with a
// path or a next step stays until dismissed, and a later one lines up above
// an earlier one still due instead of replacing it. The page's clock is
// driven by the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, launchBrowser, openFakePage } from './harness.mjs';

let host, browser;
before(async () => { host = await startHost(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); host?.stop(); });

async function openPage() {
  const page = await openFakePage(browser, host, { prepare: (context) => context.clock.install() });
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  // From here the page's time moves only when a test moves it, however
  // slowly the machine runs the test's own steps.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  return page;
}
const shown = (page) => page.evaluate(() => {
  const t = document.getElementById('toast');
  return {
    now: t.classList.contains('hidden') ? null : t.firstChild?.textContent ?? '',
    kept: [...document.querySelectorAll('#toastStack .toast')].map((r) => r.firstChild.textContent),
  };
});
const toast = (page, msg, opts) => page.evaluate(([m, o]) => window.__tavroPage.showToast(m, o), [msg, opts]);

test('a toast lasts as long as its text needs; one that is kept stays until dismissed', async () => {
  const page = await openPage();
  // [text, options, still shown after ms, gone after ms]
  const cases = [
    ['已复制到剪贴板', null, 2500, 3000],
    ['长'.repeat(80), null, 10_500, 12_000],
    ['已删除该会话', { undo: true }, 5000, 6000],
  ];
  for (const [text, opts, stays, goes] of cases) {
    await toast(page, text, opts);
    await page.clock.runFor(stays);
    assert.equal((await shown(page)).now, text, `${text.slice(0, 8)} still shown at ${stays} ms`);
    await page.clock.runFor(goes - stays);
    assert.equal((await shown(page)).now, null, `${text.slice(0, 8)} gone at ${goes} ms`);
  }
  await toast(page, '脱敏快照已导出至 backups/a.json', { keep: true });
  await page.clock.runFor(10 * 60_000);
  assert.equal((await shown(page)).now, '脱敏快照已导出至 backups/a.json');
  await page.click('#toast .toast-close');
  assert.equal((await shown(page)).now, null);
  await page.context().close();
});

test('a later toast lines up under one still due; the second-click prompt and undo give way', async () => {
  const page = await openPage();
  await toast(page, '恢复成功（已留底 backups/safety.json）', { keep: true });
  await toast(page, '第二条提示，稍长一些，需要更多时间读完这一句话');
  await toast(page, '第三条');
  assert.deepEqual(await shown(page), { now: '第三条', kept: ['恢复成功（已留底 backups/safety.json）', '第二条提示，稍长一些，需要更多时间读完这一句话'] });
  // Each keeps its own time: the short newest goes first, the kept one stays.
  await page.clock.runFor(3000);
  assert.deepEqual(await shown(page), { now: null, kept: ['恢复成功（已留底 backups/safety.json）', '第二条提示，稍长一些，需要更多时间读完这一句话'] });
  await page.clock.runFor(5000);
  assert.deepEqual(await shown(page), { now: null, kept: ['恢复成功（已留底 backups/safety.json）'] });
  await page.click('#toastStack .toast .toast-close');
  assert.deepEqual((await shown(page)).kept, []);

  // The prompt of an armed button is over once anything else is said; an
  // undo kept above would undo whatever came last, so it keeps no button.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'probeDel';
    b.textContent = '删除';
    document.body.append(b);
    window.__tavroPage.requireSecondClickConfirm(b, '确认删?');
  });
  await toast(page, '已删除该会话', { undo: true });
  await toast(page, '另一条');
  assert.deepEqual(await shown(page), { now: '另一条', kept: ['已删除该会话'] });
  assert.equal(await page.locator('#toastStack .toast-undo-btn').count(), 0);
  await page.context().close();
});

// Every control of the composer (and of the model cards when that view is
// open) is under its own centre while notices are stacked, and stays where
// it was; each notice's close button takes its own click.
const hitsOf = (page, selector) => page.evaluate((sel) => [...document.querySelectorAll(sel)]
  .filter((el) => { const r = el.getBoundingClientRect(); return el.offsetParent && r.width > 0 && r.top >= 0 && r.bottom <= innerHeight; })
  .map((el) => {
    const r = el.getBoundingClientRect();
    const [x, y] = [r.left + r.width / 2, r.top + r.height / 2];
    return { name: el.id || el.className || el.textContent, at: [Math.round(r.left), Math.round(r.top)], hit: el.contains(document.elementFromPoint(x, y)) };
  }), selector);
const COMPOSER_CONTROLS = '.composer-wrap button, .composer-wrap textarea, .composer-wrap select';

test('stacked notices cover no control of the composer or a card, and each one closes', async () => {
  const page = await openFakePage(browser, host, {
    bootstrap: { models: [{ id: 'm1', name: '云端', kind: 'openai', model: 'gpt-x', baseUrl: 'https://api.example.com/v1', hasApiKey: true, active: true }] },
    prepare: (context) => context.clock.install(),
  });
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  await page.waitForFunction(() => document.getElementById('ollamaPill').textContent.startsWith('Ollama 在线'));
  const before = await hitsOf(page, COMPOSER_CONTROLS);
  assert.ok(before.some((c) => c.name === 'attachFileBtn') && before.some((c) => c.name === 'reasoningTriggerBtn'));
  await toast(page, '已解析 季度报告.pdf（12000 字），可继续追问或附加下一个文件', { keep: true });
  await toast(page, '数据恢复时有 3 项会自行运行或外发的项目未生效，可在「API → 工作站 & 迁移」核对后逐项采用', { keep: true });
  await toast(page, '长'.repeat(90));
  await toast(page, '已删除该会话', { undo: true });
  assert.equal(await page.locator('#toastDock .toast:not(.hidden)').count(), 4);
  assert.deepEqual(await hitsOf(page, COMPOSER_CONTROLS), before);

  const closes = await hitsOf(page, '#toastDock .toast:not(.hidden) .toast-close');
  assert.equal(closes.length, 4);
  assert.ok(closes.every((c) => c.hit), JSON.stringify(closes));

  // The cards of another view, with the notices still up.
  await page.click('.nav-btn[data-view="models"]');
  const cards = await hitsOf(page, '#view-models [data-model-card] button');
  assert.ok(cards.length >= 3);
  assert.ok(cards.every((c) => c.hit), JSON.stringify(cards.filter((c) => !c.hit)));

  // Closing them all gives the room back.
  while (await page.locator('#toastDock .toast:not(.hidden) .toast-close').count()) await page.click('#toastDock .toast:not(.hidden) .toast-close >> nth=0');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.main')).paddingTop), '0px');
  await page.context().close();
});

// A notice that comes or goes between a press and its release would move
// the control under the pointer, and the click would land on nothing.
test('a notice that comes or goes while a button is held down does not move it', async () => {
  const page = await openPage();
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'probeHeld';
    b.textContent = '按住我';
    b.addEventListener('click', () => { window.__heldClicks = (window.__heldClicks || 0) + 1; });
    const typed = document.createElement('input');
    typed.id = 'probeTyped';
    document.querySelector('.main > .view:not(.hidden)').prepend(b, typed);
  });
  const top = () => page.evaluate(() => Math.round(document.getElementById('probeHeld').getBoundingClientRect().top));
  // Typing first: the press then takes the focus from the field, and the
  // field's blur must not end the hold.
  const pressAndRelease = async (meanwhile) => {
    await page.focus('#probeTyped');
    const box = await page.locator('#probeHeld').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const at = await top();
    await meanwhile();
    assert.equal(await top(), at, 'the button stays put while it is held');
    await page.mouse.up();
    await page.clock.runFor(1);
  };
  // One arrives while held, then the one shown goes by itself while held.
  await pressAndRelease(() => toast(page, '已复制到剪贴板'));
  const withNotice = await top();
  await pressAndRelease(() => page.clock.runFor(5000));
  assert.equal(await page.evaluate(() => window.__heldClicks), 2);
  // Released, nothing has moved: the strip keeps its height without notices.
  assert.equal((await shown(page)).now, null);
  assert.equal(await top(), withNotice, 'a notice gone moves nothing');

  // A notice above the newest one leaving on its own while the newest one's
  // undo is held would move that button up from under the pointer.
  await page.evaluate(() => document.addEventListener('click', (e) => { if (e.target.closest?.('.toast-undo-btn')) window.__undoClicked = true; }));
  await toast(page, '已撤销');
  await toast(page, '工作区目录已绑定', { undo: true });
  assert.deepEqual((await shown(page)).kept, ['已撤销']);
  const undoTop = () => page.evaluate(() => Math.round(document.querySelector('#toast .toast-undo-btn').getBoundingClientRect().top));
  const undo = await page.locator('#toast .toast-undo-btn').boundingBox();
  await page.mouse.move(undo.x + undo.width / 2, undo.y + undo.height / 2);
  await page.mouse.down();
  const at = await undoTop();
  await page.clock.runFor(4000);  // the one above is due after 2.8 s
  assert.equal(await undoTop(), at, 'the held undo stays put');
  await page.mouse.up();
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => window.__undoClicked), true);
  assert.deepEqual((await shown(page)).kept, []);
  await page.context().close();
});

// Every control of the open view that the user can see: where it is, and
// whether a click at its centre reaches it. With the view's scroll offset.
const placesInView = (page) => page.evaluate(() => {
  const view = document.querySelector('.main > .view:not(.hidden)');
  const controls = [...view.querySelectorAll('button, input, select, textarea, a[href]')]
    .filter((el) => { const r = el.getBoundingClientRect(); return el.offsetParent && r.width > 0 && r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth; })
    .map((el) => {
      const r = el.getBoundingClientRect();
      const hit = el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      return `${el.id || el.textContent.trim().slice(0, 12) || el.getAttribute('placeholder') || el.tagName}@${Math.round(r.left)},${Math.round(r.top)}${hit ? '' : ' covered'}`;
    });
  return { id: view.id, scrollTop: Math.round(view.scrollTop), controls };
});
// Two notices that stay, one timed, one with undo; then the timed ones go
// by themselves and the kept ones are closed, the pointer leaving after.
async function noticesComeAndGo(page, between = async () => {}) {
  await toast(page, '脱敏快照已导出至 backups/snapshot-20261217.json', { keep: true });
  await toast(page, '数据恢复时有 3 项会自行运行或外发的项目未生效，可在「API → 工作站 & 迁移」核对后逐项采用', { keep: true });
  await toast(page, '自定义 HTTP API 工具已保存');
  await toast(page, '已删除该会话', { undo: true });
  await between();
  await page.clock.runFor(20_000);
  while (await page.locator('#toastDock .toast:not(.hidden) .toast-close').count()) await page.click('#toastDock .toast:not(.hidden) .toast-close >> nth=0');
  await page.mouse.move(20, 700);
}

test('notices coming and going move no control of a short view, a view scrolled to its end, or a view left and come back', async () => {
  const page = await openPage();
  const open = async (view, tab) => {
    await page.click(`.nav-btn[data-view="${view}"]`);
    if (tab) await page.click(tab);
    await page.mouse.move(20, 700);
  };
  // The short views a notice used to push down and back.
  for (const [view, tab] of [['extensions', '[data-ext-tab="http"]'], ['extensions', '[data-ext-tab="channels"]'],
    ['extensions', '[data-ext-tab="installed"]'], ['models', '[data-mdl-tab="system"]']]) {
    await open(view, tab);
    const before = await placesInView(page);
    assert.ok(before.controls.length >= 3, JSON.stringify(before));
    let during;
    await noticesComeAndGo(page, async () => { during = await placesInView(page); });
    assert.deepEqual(during, before, `${tab} with notices up`);
    assert.deepEqual(await placesInView(page), before, `${tab} after the notices left`);
  }
  assert.ok((await placesInView(page)).controls.length > 0);

  // A view scrolled to its end keeps its last button in place.
  await open('groups', '[data-groups-tab="studio"]');
  await page.evaluate(() => { const v = document.getElementById('view-groups'); v.scrollTop = v.scrollHeight; });
  const end = await placesInView(page);
  assert.ok(end.scrollTop > 0, 'the studio scrolls');
  let during;
  await noticesComeAndGo(page, async () => { during = await placesInView(page); });
  assert.deepEqual(during, end);
  assert.deepEqual(await placesInView(page), end);

  // A view left while notices show comes back as it was.
  await open('extensions', '[data-ext-tab="http"]');
  const http = await placesInView(page);
  await noticesComeAndGo(page, () => open('chat'));
  await open('extensions');
  assert.deepEqual(await placesInView(page), http);
  await page.context().close();
});

test('a short notice shows whole, alone and beside kept ones', async () => {
  const page = await openPage();
  // The newest notice's text as drawn: whole when nothing of it is cut.
  const cut = () => page.evaluate(() => [...document.querySelectorAll('#toast:not(.hidden) .toast-text')]
    .filter((t) => t.scrollWidth > t.clientWidth + 1).map((t) => t.textContent));
  for (const text of ['触发器已保存', '共享档已更新', '自定义 HTTP API 已保存', '测试消息已发出：HTTP 200']) {
    await toast(page, text);
    assert.deepEqual(await cut(), [], `${text} alone`);
  }
  await toast(page, '恢复成功（已留底 backups/safety.json）', { keep: true });
  await toast(page, '测试消息已发出：HTTP 200');
  assert.deepEqual(await cut(), [], 'beside a kept notice');
  await page.context().close();
});
