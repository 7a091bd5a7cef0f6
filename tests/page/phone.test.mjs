// The phone page against a real companion gateway: the headless host on a
// fresh data folder starts the gateway on loopback, chats are answered by
// the model stand-in, and the page runs in Chromium with a phone viewport.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { startHost, launchBrowser, openRealPage, shot, startModelStandin, standinDataDir } from './harness.mjs';

let standin, host, browser, desk, dataDir, port, gw;

const freePort = () => new Promise((resolve) => {
  const s = createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const invoke = (cmd, args = {}) => desk.evaluate(([c, a]) => window.__TAVRO_SHELL__.core.invoke(c, a), [cmd, args]);
async function script(replies) {
  const res = await fetch(`${standin.base}/__script`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ shape: 'chat', replies }) });
  assert.equal(res.status, 200);
}
// Whether the model stand-in has been asked about this text.
async function modelAsked(text) {
  return (await (await fetch(`${standin.base}/__requests`)).json()).some((r) => r.body.includes(text));
}
async function phone() {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  const page = await context.newPage();
  page.on('pageerror', (e) => { page.__errors = [...(page.__errors || []), String(e)]; });
  // Every text the live box shows, so a short-lived one is not missed.
  await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
    const live = document.getElementById('live');
    window.__liveTexts = [];
    new MutationObserver(() => { if (live.textContent) window.__liveTexts.push(live.textContent); })
      .observe(live, { childList: true, subtree: true, characterData: true });
  }));
  return page;
}
// Holds back what the event stream delivers while `__hold` is set, so the
// stream can fall behind the replies, reorder or lose events on purpose.
function holdStream() {
  const Real = window.EventSource;
  const held = [];
  const handlers = {};
  window.__hold = true;
  window.__held = () => held.map((h) => ({ type: h.type, id: h.e.lastEventId }));
  // Delivers the held events of these types in this order and drops the rest.
  window.__deliver = (...types) => {
    const all = held.splice(0);
    for (const t of types) for (const h of all) if (h.type === t) h.fn(h.e);
  };
  window.__fire = (type, id, data) => handlers[type](new MessageEvent(type, { data, lastEventId: String(id) }));
  window.EventSource = class extends Real {
    addEventListener(type, fn, options) {
      handlers[type] = fn;
      super.addEventListener(type, (e) => { if (window.__hold) held.push({ type, fn, e }); else fn(e); }, options);
    }
  };
}
// A fresh phone, paired through the page with a new code.
async function pairedPhone({ held = false } = {}) {
  const page = await phone();
  if (held) await page.addInitScript(holdStream);
  const { pairUri } = await invoke('companion_create_pair_code');
  await page.goto(`${gw}/m/?code=${new URL(pairUri).searchParams.get('code')}`);
  await page.click('#pairBtn');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('已连 '));
  return page;
}

before(async () => {
  standin = await startModelStandin();
  dataDir = standinDataDir('tq-page-phone-', standin.base);
  // The relay client must not reach outside the machine.
  host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0', TAVRO_RELAY_BASE: 'http://127.0.0.1:9' });
  browser = await launchBrowser();
  desk = await openRealPage(browser, host);
  await desk.waitForSelector('#brandVersion[data-state="ready"]');
  port = await freePort();
  await invoke('companion_start', { port });
  gw = `http://127.0.0.1:${port}`;
});
after(async () => {
  await browser?.close();
  host?.stop();
  standin?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('a pairing link fills in the code, and a wrong code is refused with an alert', async () => {
  const page = await phone();
  await page.goto(`${gw}/?code=12 3-4ab5678`);
  assert.equal(await page.inputValue('#code'), '123456');
  assert.equal(await page.textContent('#status'), '未配对');
  const alerted = new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.message()); await d.dismiss(); }));
  await page.click('#pairBtn');
  assert.ok((await alerted).length > 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('tavro_companion_token')), null);
  assert.equal(await page.isVisible('#pairCard'), true);
  await page.context().close();
});

test('pairing shows the work area; a send streams live, lands in the feed and carries a message id', async () => {
  const page = await pairedPhone();
  assert.equal(await page.isVisible('#pairCard'), false);
  assert.ok(await page.evaluate(() => localStorage.getItem('tavro_companion_token')));
  await page.waitForFunction(() => document.getElementById('tickets').textContent === '暂无待审批项');

  const posts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/chat')) posts.push(r.postDataJSON()); });
  await script([{ text: '手机流式回答完毕' }]);
  await page.fill('#text', '你好');
  await page.click('#sendBtn');
  await page.waitForFunction(() => window.__liveTexts.includes('Tavro(流式): 手机流式回答完毕'), null, { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('feed').textContent.includes('手机流式回答完毕'), null, { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('live').classList.contains('hidden'), null, { timeout: 30000 });
  await shot(page, 'phone-live');
  assert.match(posts[0].msgId, /^m_\d+_[0-9a-z]{6}$/);
  assert.equal(posts[0].text, '你好');
  // The stream ends with one copy of the answer: nothing was replayed into the live box.
  const feed = await page.textContent('#feed');
  assert.equal(feed.split('手机流式回答完毕').length, 2);

  // A stop ends an answer the model is still working on: the stand-in holds
  // its reply until the desktop hangs up.
  await script([{ text: '不该出现的回答', stallBeforeHeaders: true }]);
  await page.fill('#text', '写长一点');
  await page.click('#sendBtn');
  while (!(await modelAsked('写长一点'))) await new Promise((r) => setTimeout(r, 50));
  const stopReply = page.waitForResponse((r) => r.url().endsWith('/api/chat/stop'));
  await page.click('#stopBtn');
  assert.equal((await (await stopReply).json()).stopped, true);
  await page.waitForFunction(() => document.getElementById('live').classList.contains('hidden'), null, { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('feed').textContent.includes('写长一点'));
  assert.equal((await page.textContent('#feed')).includes('不该出现的回答'), false);
  await page.click('#newBtn');
  await page.waitForFunction(() => document.querySelector('#sessions option:checked')?.textContent === '手机新对话');
  assert.equal(await page.textContent('#feed'), '');
  await shot(page, 'phone-chat');
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('a stream that falls behind the replies, delivers an answer after its end or loses the end leaves no live box', async () => {
  const page = await pairedPhone({ held: true });
  await page.waitForFunction(() => document.getElementById('tickets').textContent === '暂无待审批项');
  const isHidden = () => page.evaluate(() => document.getElementById('live').classList.contains('hidden'));
  const heldDone = () => page.waitForFunction(() => window.__held().find((h) => h.type === 'chat:done')?.id, null, { timeout: 30000 });
  for (const [answer, order] of [['落后的回答', ['chat:done', 'chat:delta']], ['丢了结尾的回答', ['chat:delta']]]) {
    await script([{ text: answer }]);
    await page.evaluate(() => { window.__hold = true; });
    await page.fill('#text', '慢一点');
    await page.click('#sendBtn');
    // The reply is in first: the turn is in the feed before the stream shows any of it.
    await page.waitForFunction((a) => document.getElementById('feed').textContent.includes(a), answer, { timeout: 30000 });
    assert.equal(await isHidden(), true);
    const doneId = await (await heldDone()).jsonValue();
    await page.evaluate((o) => { window.__hold = false; window.__deliver(...o); }, order);
    // Without its end the stream says events were lost.
    if (!order.includes('chat:done')) await page.evaluate((id) => window.__fire('resync', id, '{"reason":"lagged"}'), doneId);
    assert.equal(await isHidden(), true, answer);
  }
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('a gateway restart during an answer: the stream comes back from its last number, replays nothing and a stop still ends the answer', async () => {
  const page = await pairedPhone();
  await page.waitForFunction(() => document.getElementById('tickets').textContent === '暂无待审批项');
  await script([{ text: '重启前的回答' }]);
  await page.fill('#text', '先答一句');
  await page.click('#sendBtn');
  await page.waitForFunction(() => document.getElementById('feed').textContent.includes('重启前的回答'), null, { timeout: 30000 });
  await page.waitForFunction(() => window.__liveTexts.some((t) => t.includes('重启前的回答')), null, { timeout: 30000 });

  await script([{ text: '不该出现的回答', stallBeforeHeaders: true }]);
  await page.fill('#text', '重启时的问题');
  await page.click('#sendBtn');
  while (!(await modelAsked('重启时的问题'))) await new Promise((r) => setTimeout(r, 50));
  const resumed = page.waitForRequest((r) => r.url().includes('/api/events') && new URL(r.url()).searchParams.get('since') !== null, { timeout: 60000 });
  await invoke('companion_start', { port });
  const since = Number(new URL((await resumed).url()).searchParams.get('since'));
  assert.ok(since > 0);
  const stopReply = page.waitForResponse((r) => r.url().endsWith('/api/chat/stop'));
  await page.click('#stopBtn');
  assert.equal((await (await stopReply).json()).stopped, true);
  await page.waitForFunction(() => document.getElementById('feed').textContent.includes('重启时的问题'), null, { timeout: 30000 });
  await page.waitForFunction(() => document.getElementById('live').classList.contains('hidden'), null, { timeout: 30000 });
  assert.equal((await page.evaluate(() => window.__liveTexts)).filter((t) => t.includes('重启前的回答')).length, 1);
  assert.deepEqual(page.__errors || [], []);
  await page.context().close();
});

test('a paused tool call shows as a ticket on the phone, and approving or rejecting it resumes the chat', async () => {
  const page = await pairedPhone();
  for (const [button, answer] of [['[data-allow="1"]', '批准后写好了'], ['[data-allow="0"]', '已被驳回']]) {
    const args = JSON.stringify({ path: 'notes/pw.md', content: 'password: 123' });
    await script([{ text: '', toolCalls: [{ id: 'call_w', name: 'workspace_write_file', arguments: args }] }, { text: answer }]);
    await page.fill('#text', '把密码记进笔记');
    await page.click('#sendBtn');
    await page.waitForSelector(`#tickets ${button}`, { timeout: 30000 });
    assert.match(await page.textContent('#tickets b'), /^Tavro助手 · workspace\.write_file$/);
    await shot(page, 'phone-ticket');
    await page.click(`#tickets ${button}`);
    await page.waitForFunction((a) => document.getElementById('feed').textContent.includes(a), answer, { timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('tickets').textContent === '暂无待审批项', null, { timeout: 30000 });
  }
  await page.context().close();
});

test('gateway texts are shown escaped', async () => {
  const page = await pairedPhone();
  const token = await page.evaluate(() => localStorage.getItem('tavro_companion_token'));
  const title = '<img src=x onerror="window.__owned=1">&\'';
  const res = await fetch(`${gw}/api/sessions`, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` }, body: JSON.stringify({ title }) });
  assert.equal((await res.json()).ok, true);
  await page.reload();
  await page.waitForFunction((t) => [...document.querySelectorAll('#sessions option')].some((o) => o.textContent === t), title);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length + (window.__owned || 0)), 0);
  await page.context().close();
});

test('a reload does not replay the journal', async () => {
  const page = await pairedPhone();
  // The journal holds the earlier answers' deltas; a fresh visit starts at
  // the present and shows none of them live.
  const seen = [];
  await page.exposeFunction('__liveSeen', (t) => seen.push(t));
  await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => new MutationObserver(() => window.__liveSeen(document.getElementById('live').textContent))
    .observe(document.getElementById('live'), { childList: true, subtree: true, characterData: true })));
  // The reloaded page's own streams, as it opens them: the page opens its
  // stream only after the hello, sessions and tickets have loaded.
  await page.addInitScript(() => {
    const Real = window.EventSource;
    window.__streams = [];
    window.EventSource = class extends Real {
      constructor(url, opts) { super(url, opts); window.__streams.push(String(url)); }
    };
  });
  await page.reload();
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('已连 '));
  await page.waitForFunction(() => document.getElementById('tickets').textContent === '暂无待审批项');
  await page.waitForFunction(() => window.__streams.length >= 1);
  const streams = await page.evaluate(() => window.__streams.map((u) => new URL(u, location.href).searchParams.get('since')));
  assert.deepEqual(streams.filter((s) => s !== null), []);
  assert.deepEqual(seen, []);
  await page.context().close();
});
