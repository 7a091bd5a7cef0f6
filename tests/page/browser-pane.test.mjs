// The sandbox browser pane beside the chat against the real controlled
// Chromium and a loopback page: opened by the browser tool's snapshot,
// driven by clicks, typing, keys and scrolling, closed by a snapshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startRealSession, clickFor, waitToast, standInCommand } from './harness.mjs';

let session, page, site;
const hits = [];
const sent = [];
const pane = '#sandboxBrowserPane';
const sb = (name) => `${pane} [data-sb="${name}"]`;

before(async () => {
  site = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    // The user's page holding a sandboxed frame (an origin of its own) that
    // reaches for the page's address.
    if (req.url === '/framed') {
      res.end('<!doctype html><html><head><meta charset=utf-8><title>框架页</title></head><body><p>framed</p>'
        + `<iframe sandbox="allow-scripts" srcdoc="<img src='http://127.0.0.1:${site.address().port}/from-sandbox'>"></iframe></body></html>`);
      return;
    }
    res.end('<!doctype html><html><head><meta charset=utf-8><title>表单页</title></head><body>'
      + '<form action="/submitted" method="get"><input name="q" placeholder="检索词" style="width:300px;height:30px"></form>'
      + '<button>&lt;b&gt;按钮&lt;/b&gt;</button><div style="height:3000px"></div></body></html>');
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  session = await startRealSession();
  ({ page } = session);
  page.on('request', (r) => { if (r.url().endsWith('/__shell/invoke')) { const b = r.postDataJSON(); if (b.cmd === 'sandbox_browser_action') sent.push(b.args.input); } });
});
after(async () => {
  await page?.evaluate(() => window.__TAVRO_SHELL__.core.invoke('sandbox_browser_action', { input: { action: 'close' } })).catch(() => {});
  await session?.stop();
  site?.close();
});

const lastSent = () => sent.at(-1);
// Clicks and waits until the pane has applied the action's answer. The
// request going out shows the click landed; the answer then comes when the
// sandbox browser has started and loaded the page, which on a busy machine
// takes as long as it takes, so that wait has no limit of its own.
async function act(selector, how = (sel) => page.click(sel)) {
  const isAction = (r) => r.url().endsWith('/__shell/invoke') && r.postDataJSON().cmd === 'sandbox_browser_action';
  const sentOut = page.waitForRequest(isAction);
  const answered = page.waitForResponse((r) => isAction(r.request()), { timeout: 0 });
  await how(selector);
  await sentOut;
  await answered;
  await page.waitForFunction((s) => document.querySelector(s).textContent !== '处理中…', `${pane} [data-sb="pill"]`);
}

test('the browser tool opens the pane and brings the chat forward; the user drives the page', async () => {
  await page.click('.nav-btn[data-view="extensions"]');
  assert.ok(await page.isHidden(pane));
  const url = `http://127.0.0.1:${site.address().port}/form`;
  await page.evaluate((u) => window.__TAVRO_SHELL__.core.invoke('browser_som_observe', { url: u }), url);
  await page.waitForSelector(`${pane}:not(.hidden)`);
  await page.waitForSelector('#view-chat.active');
  await page.waitForFunction((s) => document.querySelector(s).textContent === '沙箱运行中', sb('pill'));
  // At the default width each header button keeps its label on one line,
  // and they stand in one row.
  const heads = await page.$$eval(`${pane} .pane-head button`, (bs) => bs.map((b) => {
    const r = b.getBoundingClientRect();
    return { top: Math.round(r.top), lines: Math.round((r.height - 8) / parseFloat(getComputedStyle(b).lineHeight || '18')) };
  }));
  assert.equal(heads.length, 3);
  assert.ok(heads.every((h) => h.lines === 1 && h.top === heads[0].top), JSON.stringify(heads));
  assert.equal(await page.inputValue(sb('url')), url);
  assert.equal(await page.textContent(sb('meta')).then((t) => t.startsWith('表单页')), true);
  assert.ok(await page.isVisible(sb('shot')));
  const listed = await page.locator(`${pane} [data-sb-el]`).allTextContents();
  assert.ok(listed.some((t) => t.includes('<input> 检索词')));
  assert.ok(listed.some((t) => t.includes('<b>按钮</b>')));
  assert.equal(await page.locator(`${pane} [data-sb="elements"] b`).count(), 0);

  // Click the field by its mark, type into it, press Enter: the form submits.
  await page.click(`${pane} details summary`);
  await act(`${pane} [data-sb-el]:has-text("检索词")`);
  assert.equal(lastSent().action, 'click_xy');
  const n = sent.length;
  await clickFor(page, sb('type'), '请输入要填入焦点框的文本');
  assert.equal(sent.length, n);
  await page.fill(sb('text'), '你好 pane');
  await act(sb('type'));
  assert.deepEqual({ ...lastSent(), x: 0, y: 0 }, { action: 'type_text', text: '你好 pane', x: 0, y: 0 });
  assert.equal(await page.inputValue(sb('text')), '');
  await act(sb('enter'));
  assert.deepEqual(lastSent(), { action: 'key', key: 'Enter' });
  assert.ok(hits.some((h) => h.startsWith(`/submitted?q=${encodeURIComponent('你好 pane').replace(/%20/g, '+')}`)), hits.join(' '));
  await act(sb('down'));
  assert.deepEqual(lastSent(), { action: 'scroll', deltaY: 360 });
  await act(sb('up'));
  assert.deepEqual(lastSent(), { action: 'scroll', deltaY: -360 });
});

test('a click on the picture scales to the viewport; pop-out, collapse and a failing action', async () => {
  // A made-up 1280 × 800 snapshot shown 640 px wide; the answer is stood in.
  await page.evaluate(() => {
    const png = document.querySelector('#sandboxBrowserPane [data-sb="shot"]').src;
    window.__tavroPage.sandboxBrowser.applySnapshot({ open: true, running: true, url: 'http://127.0.0.1/x', title: 'T', screenshotDataUrl: png, elements: [], viewportWidth: 1280, viewportHeight: 800 });
    const img = document.querySelector('#sandboxBrowserPane [data-sb="shot"]');
    img.style.width = '640px'; img.style.height = '400px';
  });
  const fake = { open: true, running: true, visibleWindow: true, url: 'http://127.0.0.1/x', title: 'T', note: '', screenshotDataUrl: '', elements: [], viewportWidth: 1280, viewportHeight: 800 };
  const action = await standInCommand(page, 'sandbox_browser_action', { ok: true, value: fake });
  // Half the picture's drawn width, measured as it is clicked: a late
  // snapshot of the real browser from the test before may draw it anew.
  await act(sb('shot'), async (sel) => {
    const box = await page.locator(sel).boundingBox();
    await page.click(sel, { position: { x: box.width / 2, y: box.height / 2 } });
  });
  assert.equal(await page.textContent(sb('popout')), '切回内嵌视图');
  assert.equal(lastSent().action, 'click_xy');
  assert.equal(lastSent().x, 640);
  assert.equal(await page.evaluate(() => document.querySelector('#sandboxBrowserPane [data-sb="dot"]').style.left), '50%');
  // The answer had no picture: the empty hint shows.
  assert.ok(await page.isVisible(sb('empty')));
  assert.equal(await page.textContent(sb('pill')), '真机窗口在线');

  await act(sb('popout'));
  assert.deepEqual(lastSent(), { action: 'popout', visible: false, url: 'http://127.0.0.1/x' });
  await action.stop();

  await page.click(sb('collapse'));
  assert.ok(await page.isHidden(pane));
  await page.evaluate((s) => window.__tavroPage.sandboxBrowser.onSnapshot(s), fake);
  assert.ok(await page.isVisible(pane));

  await page.fill(sb('url'), 'ftp://example.com');
  await page.press(sb('url'), 'Enter');
  await waitToast(page, '沙箱浏览器操作失败：');
  assert.equal(await page.textContent(sb('pill')), '异常');
  assert.match(await page.textContent(sb('meta')), /^沙箱浏览器错误：/);
});

test('close hides the pane, and a snapshot that is not open closes it too', async () => {
  await act(sb('close'));
  assert.ok(await page.isHidden(pane));
  assert.equal(lastSent().action, 'close');
  await page.evaluate(() => window.__tavroPage.sandboxBrowser.togglePane(true));
  assert.ok(await page.isVisible(pane));
  await page.waitForFunction(() => document.querySelector('#sandboxBrowserPane [data-sb="pill"]').textContent === '已关闭');
  await page.evaluate(() => window.__tavroPage.sandboxBrowser.onSnapshot({ open: false, running: false }));
  assert.ok(await page.isHidden(pane));
});

test('only an address the user typed is sent as theirs; a refused one is told, not put in the field', async () => {
  const shown = `http://127.0.0.1:${site.address().port}/form`;
  const port = String(site.address().port);
  // The field as a snapshot left it: 前往 sends it as shown, and the host,
  // given no pass for it, refuses this machine's address.
  await page.evaluate((u) => window.__tavroPage.sandboxBrowser.applySnapshot({ open: true, running: true, url: u, title: 'T', elements: [] }), shown);
  const before = hits.length;
  await act(sb('go'));
  assert.deepEqual(lastSent(), { action: 'open', url: shown });
  assert.equal(hits.length, before);
  assert.equal(await page.inputValue(sb('url')), '');
  assert.equal(await page.textContent(sb('meta')), '已拦截的页面');
  assert.match(await page.textContent(sb('refused')), new RegExp(`^已拦截受控浏览器访问本机或内网地址：127\\.0\\.0\\.1:${port}`));

  // Typed by the user, the same address is theirs.
  await page.fill(sb('url'), shown);
  await act(sb('url'), (sel) => page.press(sel, 'Enter'));
  assert.deepEqual(lastSent(), { action: 'open_typed', url: shown });
  assert.ok(hits.length > before);
  assert.ok(await page.isHidden(sb('refused')));
  // Once a snapshot has put it back into the field, it is no longer typed.
  await act(sb('refresh'));
  assert.equal(await page.inputValue(sb('url')), shown);
  await act(sb('go'));
  assert.deepEqual(lastSent(), { action: 'open', url: shown });
});

test('a part of the user\'s own page that is refused is named under the address, with why', async () => {
  const typed = `http://127.0.0.1:${site.address().port}/framed`;
  await page.fill(sb('url'), typed);
  await act(sb('url'), (sel) => page.press(sel, 'Enter'));
  assert.deepEqual(lastSent(), { action: 'open_typed', url: typed });
  assert.ok(hits.includes('/framed'), hits.join(' '));
  assert.ok(!hits.some((h) => h.startsWith('/from-sandbox')), hits.join(' '));
  // The page itself loaded: its title stands in the line above.
  assert.match(await page.textContent(sb('meta')), /^框架页/);
  assert.match(await page.textContent(sb('refused')), new RegExp(`127\\.0\\.0\\.1:${site.address().port}/from-sandbox（[^）]+；仅用户亲自输入地址打开的页面可以访问）`));
  assert.ok(await page.isVisible(sb('refused')));
});
