// The main road against the real host: a profile of models.json pointing at
// the gateway stand-in (run as a process), a send with tools on answered by
// the agent loop, live deltas in the page, and a stop. Skipped while the
// host does not offer the chat commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, launchBrowser, openRealPage, shot, startModelStandin, standinDataDir } from './harness.mjs';

let standin, modelBase, host, browser, dataDir;

// Each turn starts from its own replies: a turn stopped before it asked the
// model leaves its reply queued, which the next turn would otherwise take.
async function script(replies) {
  const res = await fetch(`${modelBase}/__script`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ shape: 'chat', replies, reset: true }) });
  assert.equal(res.status, 200);
}

before(async () => {
  standin = await startModelStandin();
  modelBase = standin.base;
  dataDir = standinDataDir('tq-page-live-', modelBase);
  host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  standin?.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

// Runs first: its two scripted replies are all it consumes.
test('a paused tool shows its approval card in the chat, and approving there resumes the chat', async () => {
  const page = await openRealPage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  // The risky word sends the write to a person; the ticket id is the
  // program's own ("tkt_" and a hyphenated cut of a UUID).
  const args = JSON.stringify({ path: 'notes/pw.md', content: 'password: 123' });
  await script([{ text: '', toolCalls: [{ id: 'call_w', name: 'workspace_write_file', arguments: args }] }, { text: '笔记已写好。' }]);
  await page.fill('#chatInput', '把密码记进笔记');
  await page.press('#chatInput', 'Enter');
  const card = page.locator('.inline-approval-card');
  await card.waitFor({ timeout: 30000 });
  assert.match(await card.getAttribute('data-ticket-id'), /^tkt_[0-9a-f]{8}-[0-9a-f]$/);
  assert.equal(await page.textContent('.msg.assistant .author'), 'Tavro助手');
  await shot(page, 'approval-card');

  await card.locator('[data-approve-ticket="1"]').click();
  await page.waitForFunction(() => [...document.querySelectorAll('.msg.assistant')].some((m) => m.textContent.includes('笔记已写好')), null, { timeout: 30000 });
  // The card goes once the page hears the ticket was decided.
  await page.waitForFunction(() => !document.querySelector('.inline-approval-card'), null, { timeout: 30000 });
  assert.equal(readFileSync(join(dataDir, 'workspace', 'notes', 'pw.md'), 'utf8'), 'password: 123');
  // The next test starts on an empty list.
  await page.evaluate((id) => window.__TAVRO_SHELL__.core.invoke('delete_session', { sessionId: id }), await page.evaluate(() => window.__tavroPage.state.activeSessionId));
  await page.context().close();
});

// Every notice from now on, and what the page made of a send, for a wait
// that runs out.
const watchToasts = (page) => page.evaluate(() => {
  const el = document.getElementById('toast');
  window.__toastsSeen = [];
  new MutationObserver(() => window.__toastsSeen.push(el.firstChild?.textContent || '')).observe(el, { childList: true, characterData: true, subtree: true });
});
const sendState = (page) => page.evaluate(() => {
  const s = window.__tavroPage.state;
  return JSON.stringify({
    view: s.view, active: s.activeSessionId, sending: [...s.sendingSessions], queue: s.followUpQueue.map((m) => m.text),
    input: document.getElementById('chatInput')?.value, toasts: window.__toastsSeen,
    feed: [...document.querySelectorAll('#chatMessages .msg')].map((m) => `${m.className}: ${m.textContent.slice(0, 40)}`),
  });
}).catch((e) => String(e));

test('a send streams through the agent loop into the page and a stop ends it', async (t) => {
  const page = await openRealPage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  const probe = await page.evaluate(async () => {
    try { await window.__TAVRO_SHELL__.core.invoke('send_chat', {}); return ''; } catch (e) { return String(e); }
  });
  if (/not found/.test(probe)) { t.skip(`host lacks the chat commands: ${probe}`); return; }

  await script([{ text: '流式回答：**本地优先**，代码如下\n```js\nconsole.log(1)\n```', deltaBytes: 6, pauseMs: 40 }]);
  await page.fill('#chatInput', '介绍一下');
  await page.press('#chatInput', 'Enter');
  await page.waitForSelector('#liveStreamMsg');
  // A short answer can finish between two polls, so the live bubble or the
  // saved turn may be the first to show it.
  await page.waitForFunction(() => document.getElementById('liveStreamBubble')?.textContent.includes('流式')
    || [...document.querySelectorAll('.msg.assistant:not(.live)')].some((m) => m.textContent.includes('流式')), null, { timeout: 30000 });
  await page.waitForSelector('.msg.assistant:not(.live) strong', { timeout: 30000 });
  assert.match(await page.textContent('.msg.assistant:not(.live)'), /本地优先/);
  const st = await page.evaluate(() => window.__tavroPage.state.lastTtftMs);
  assert.ok(st > 0);
  await shot(page, 'live-send');

  await script([{ text: '很长的回答'.repeat(200), deltaBytes: 3, pauseMs: 60 }]);
  await watchToasts(page);
  await page.fill('#chatInput', '再来');
  await page.press('#chatInput', 'Enter');
  // The tool round is not streamed, so the live bubble may still be empty
  // when the stop comes; a stop mid-round must end the turn all the same.
  await page.waitForSelector('#liveStreamMsg').catch(async (e) => { e.message += ` (the page: ${await sendState(page)})`; throw e; });
  await page.click('#sendChatBtn'); // its stop form
  await page.waitForFunction(() => !window.__tavroPage.state.sending, null, { timeout: 30000 });
  // The stop ends the stream: the live bubble gives way to the saved turns.
  await page.waitForFunction(() => !document.getElementById('liveStreamMsg'), null, { timeout: 30000 });
});

test('a model that refuses a request after two steps: the answer says what it answered and keeps the steps, with no setup advice', async () => {
  const page = await openRealPage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  const write = (id, path) => ({ text: '', toolCalls: [{ id, name: 'workspace_write_file', arguments: JSON.stringify({ path, content: '笔记' }) }] });
  // The third request is refused however often it is sent again.
  const refused = { status: 400, rawBody: '{"error":{"message":"context window exceeded"}}' };
  await script([write('call_a', 'notes/a.md'), write('call_b', 'notes/b.md'), ...Array(6).fill(refused)]);
  await page.fill('#chatInput', '写两份笔记');
  await page.press('#chatInput', 'Enter');
  const answer = page.locator('.msg.assistant:not(.live)').last();
  await answer.locator('.trace-box').waitFor({ timeout: 30000 });
  const text = await answer.locator('.md').textContent();
  assert.match(text, /^本轮在执行 2 个步骤后中断：模型服务拒绝了后续请求/);
  assert.match(text, /HTTP 400: .*context window exceeded/);
  assert.equal(await answer.locator('.trace-box summary').textContent(), '工具执行轨迹（2 步）');
  assert.equal(await answer.locator('[data-jump-view="models"]').count(), 0);
  assert.doesNotMatch(await answer.textContent(), /没有能回答的模型/);
  await page.context().close();
});
