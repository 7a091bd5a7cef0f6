// The page's flows in Chromium with a scripted native side: start-up,
// sending and live streaming, queue and stop, sessions, undo, confirmation,
// shortcuts, the palette and the failure texts of commands not yet present.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, launchBrowser, openFakePage, shot } from './harness.mjs';

let host, browser;
before(async () => { host = await startHost(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); host?.stop(); });

const ready = (page) => page.waitForSelector('#brandVersion[data-state="ready"]');
const toast = (page) => page.textContent('#toast');
const calls = (page, cmd) => page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

test('without the bridge start-up fails with 内核未连接 and subscribes nothing', async () => {
  const page = await openFakePage(browser, host, { noShell: true });
  await page.waitForSelector('#brandVersion[data-state="failed"]');
  assert.equal(await toast(page), '初始化失败：内核未连接');
  assert.equal(await page.textContent('#chatTitle'), '新对话');
});

test('start-up reaches its last step with only this wave\'s commands, and applies the settings theme', async () => {
  const page = await openFakePage(browser, host, {
    bootstrap: { settings: { theme: 'light' }, missing: [] },
    extra: "localStorage.setItem('tavro_palette', 'warm');",
  });
  await ready(page);
  const order = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
  assert.ok(order.indexOf('check_ollama') > order.indexOf('get_bootstrap'));
  for (const later of ['mcp_list_servers', 'http_tools_list', 'skills_list_installed']) assert.ok(order.includes(later), later);
  assert.equal(await page.textContent('#brandVersionText'), 'Version 2.0.0');
  assert.equal(await page.textContent('#ollamaPill'), 'Ollama 在线 · 2 模型');
  assert.equal(await page.getAttribute('html', 'data-palette'), 'crystal');
  assert.equal(await page.evaluate(() => localStorage.getItem('tavro_palette')), 'crystal');
  assert.equal(await page.isHidden('#chatTimelineRail'), true);
});

test('a send streams live deltas, keeps tools on and saves the turn', async () => {
  const page = await openFakePage(browser, host);
  await ready(page);
  // The reply holds before its last chunk until the test has seen the open
  // code block, so a slow machine cannot finish it first.
  await page.evaluate(() => {
    const gate = new Promise((r) => { window.__releaseLast = r; });
    window.__fake.replyScript = () => ({ chunks: ['第一段', '，**第二段**', '\n```py\nprint(1)', '\n```'], delayMs: 500, before: (seq) => (seq === 3 ? gate : null) });
  });
  await page.fill('#chatInput', '你好 👋🏽 世界'.repeat(4));
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('liveStreamBubble')?.textContent.includes('第一段'));
  assert.equal(await page.getAttribute('#sendChatBtn', 'class'), 'send-btn is-stop');
  await page.waitForFunction(() => document.querySelector('#liveStreamBubble .code-lang')?.textContent === 'py · 生成中…');
  await page.evaluate(() => window.__releaseLast());
  await page.waitForSelector('.msg.assistant:not(.live) strong');
  const [send] = await calls(page, 'send_chat');
  assert.equal(send.enableTools, true);
  const [created] = await calls(page, 'create_session');
  // The title is cut at 24 code points: an emoji is never split.
  assert.equal(created.title, Array.from('你好 👋🏽 世界'.repeat(4)).slice(0, 24).join(''));
  const st = await page.evaluate(() => ({ ttft: window.__tavroPage.state.lastTtftMs, tps: window.__tavroPage.state.lastTps, live: !!document.getElementById('liveStreamMsg') }));
  assert.ok(st.ttft >= 100, `ttft ${st.ttft}`);
  assert.ok(st.tps >= 0.5 && st.tps <= 999);
  assert.equal(st.live, false);
  assert.equal(await page.isHidden('#chatTimelineRail'), false);
  await shot(page, 'after-send');
});

test('queued follow-ups are sent one per finished reply; a stop puts them back into the input', async () => {
  const page = await openFakePage(browser, host);
  await ready(page);
  // "first" and "slow" hold after their first chunk until the test lets them
  // go, so a slow machine cannot finish a reply before the follow-ups queue.
  await page.evaluate(() => {
    window.__release = {};
    window.__fake.replyScript = (a) => ({
      chunks: ['a', 'b', 'c', 'd'], delayMs: 10,
      before: (seq) => (seq === 1 && (a.text === 'first' || a.text === 'slow')
        ? new Promise((r) => { window.__release[a.text] = r; }) : undefined),
    });
  });
  const toastIs = (text) => page.waitForFunction((t) => document.getElementById('toast').textContent === t, text);
  const release = async (name) => {
    await page.waitForFunction((n) => typeof window.__release[n] === 'function', name);
    await page.evaluate((n) => window.__release[n](), name);
  };
  await page.fill('#chatInput', 'first');
  await page.press('#chatInput', 'Enter');
  await page.waitForSelector('#liveStreamMsg');
  await page.fill('#chatInput', 'second');
  await page.press('#chatInput', 'Enter');
  await toastIs('已加入追问队列，将在当前回复完成后自动发送');
  assert.match(await page.textContent('#followUpQueueBar'), /待发追问 \(1\)/);
  await release('first');
  await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'send_chat').length === 2);
  await page.waitForFunction(() => !window.__tavroPage.state.sending);
  assert.deepEqual((await calls(page, 'send_chat')).map((a) => a.text), ['first', 'second']);

  await page.fill('#chatInput', 'slow');
  await page.press('#chatInput', 'Enter');
  await page.waitForSelector('#liveStreamMsg');
  for (const t of ['q1', 'q2']) { await page.fill('#chatInput', t); await page.press('#chatInput', 'Enter'); }
  await page.fill('#chatInput', 'typing');
  await page.keyboard.press('Escape');
  await toastIs('已中断生成，待发追问已恢复至输入框');
  await release('slow');
  await page.waitForFunction(() => !window.__tavroPage.state.sending);
  assert.equal(await page.inputValue('#chatInput'), 'typing\nq1\nq2');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await calls(page, 'send_chat')).length, 3);
});

test('two sessions stream at once; only the shown one is painted, the other is buffered', async () => {
  const page = await openFakePage(browser, host, { bootstrap: { sessions: [{ id: 'sA', title: 'A', turns: [] }, { id: 'sB', title: 'B', turns: [] }] } });
  await ready(page);
  // Each holds after its second chunk until the test has looked at it, so a
  // slow machine cannot let either finish before it is looked at.
  await page.evaluate(() => {
    const gateA = new Promise((r) => { window.__releaseA = r; });
    const gateB = new Promise((r) => { window.__releaseB = r; });
    window.__fake.replyScript = (a) => (a.sessionId === 'sA'
      ? { chunks: ['A1', 'A2', 'A3', 'A4', 'A5'], delayMs: 200, before: (seq) => (seq >= 2 ? gateA : null) }
      : { chunks: ['B1', 'B2', 'B3', 'B4', 'B5'], delayMs: 200, before: (seq) => (seq >= 2 ? gateB : null) });
  });
  await page.evaluate(() => { window.__tavroPage.handleSendChat('to A'); });
  await page.click('[data-pick-session="sB"]');
  await page.evaluate(() => { window.__tavroPage.handleSendChat('to B'); });
  await page.waitForFunction(() => document.getElementById('liveStreamBubble')?.textContent.includes('B2'));
  assert.doesNotMatch(await page.textContent('#liveStreamBubble'), /A\d/);
  await page.click('[data-pick-session="sA"]');
  await page.waitForFunction(() => document.getElementById('liveStreamBubble')?.textContent.includes('A1A2'));
  assert.doesNotMatch(await page.textContent('#liveStreamBubble'), /B\d/);
  await page.evaluate(() => { window.__releaseA(); window.__releaseB(); });
  await page.waitForFunction(() => !window.__tavroPage.state.sendingSessions.size);
});

test('a message sent while a new conversation is still opening goes to the new one', async () => {
  const turns = [{ id: 'u1', role: 'user', text: '旧问题' }, { id: 'a1', role: 'assistant', text: '旧回答' }];
  const page = await openFakePage(browser, host, { bootstrap: { sessions: [{ id: 'old', title: '旧', turns }] } });
  await ready(page);
  // The new conversation is held open until the message has been sent.
  await page.evaluate(() => {
    const f = window.__fake;
    const gate = new Promise((r) => { window.__openNew = r; });
    f.overrides.create_session = async (a) => {
      await gate;
      const s = { id: 'fresh', title: a.title, turns: [] };
      f.sessions.unshift(s);
      return structuredClone(s);
    };
  });
  await page.click('#newChatBtn');
  await page.fill('#chatInput', '新问题');
  await page.press('#chatInput', 'Enter');
  await page.evaluate(() => window.__openNew());
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'send_chat') && !window.__tavroPage.state.sendingSessions.size);
  assert.deepEqual((await calls(page, 'send_chat')).map((a) => a.sessionId), ['fresh']);
  assert.match(await page.textContent('#chatMessages'), /收到：新问题/);
  assert.equal(await page.evaluate(() => window.__fake.sessions.find((s) => s.id === 'old').turns.length), 2);
  await page.context().close();
});

test('deleting a session offers undo; the undo reloads the restored session\'s turns', async () => {
  const turns = [{ id: 'u1', role: 'user', text: '旧问题' }, { id: 'a1', role: 'assistant', text: '旧回答' }];
  const page = await openFakePage(browser, host, { bootstrap: { sessions: [{ id: 'k1', title: '保留', turns }, { id: 'k2', title: '第二', turns: [] }] } });
  await ready(page);
  await page.evaluate(() => window.__tavroPage.state && document.querySelector('[data-session-more="k1"]').click());
  await page.click('[data-ctx-act="delete"]');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('已删除该会话'));
  await page.click('.toast-undo-btn');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已撤销：删除会话');
  await page.click('[data-pick-session="k1"]');
  await page.waitForSelector('[data-turn-id="a1"]');
  assert.match(await page.textContent('#chatMessages'), /旧回答/);
});

test('a turn delete needs a second click within 3.5 s', async () => {
  const turns = [{ id: 'u1', role: 'user', text: 'q' }, { id: 'a1', role: 'assistant', text: 'a' }];
  const page = await openFakePage(browser, host, { bootstrap: { sessions: [{ id: 'd1', title: 'd', turns }] } });
  await ready(page);
  const del = '[data-turn-id="a1"] [data-turn-act="delete"]';
  await page.hover('[data-turn-id="a1"]');
  await page.click(del);
  assert.equal(await page.textContent(del), '确认删?');
  assert.equal(await toast(page), '请再次点击以确认删除');
  await new Promise((r) => setTimeout(r, 3700));
  assert.equal(await page.textContent(del), '删除'); // disarmed again
  await page.click(del);
  await page.click(del);
  await page.waitForFunction(() => !document.querySelector('[data-turn-id="a1"]'));
  assert.equal((await calls(page, 'delete_turn')).length, 1);
});

test('shortcuts and the command palette', async () => {
  const page = await openFakePage(browser, host, { bootstrap: { bots: [{ id: 'ops', name: '运维', domain: '部署' }], sessions: [{ id: 'p1', title: 'p', turns: [] }] } });
  await ready(page);
  await page.focus('#chatInput');
  await page.keyboard.press('Control+z');
  assert.equal((await calls(page, 'undo_last_action')).length, 0);
  await page.click('#chatTitle');
  await page.keyboard.press('Control+z');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('无法撤销：'));
  await page.keyboard.press('Control+p');
  assert.equal(await page.isVisible('#cmdPaletteOverlay'), true);
  assert.match(await page.textContent('#cmdPaletteList'), /打开全球 70 家多 API 供应商目录/);
  await page.fill('#cmdPaletteInput', 'mcp');
  assert.equal(await page.locator('[data-palette-idx]').count(), 2);
  await page.fill('#cmdPaletteInput', 'bot');
  assert.equal(await page.locator('[data-palette-idx]').count(), 3);
  await page.keyboard.press('Enter'); // runs the first entry: the groups view
  assert.equal(await page.isHidden('#cmdPaletteOverlay'), true);
  assert.equal(await page.isVisible('#view-groups'), true);
  await page.click('.nav-btn[data-view="chat"]');
  await page.dblclick('#chatTitle');
  await page.keyboard.press('Control+p');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#cmdPaletteOverlay'), true);
  assert.equal(await page.isVisible('#renameSessionBox'), true); // only the palette closed
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#renameSessionBox'), true);
  await page.keyboard.press('Control+n');
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'create_session'));
});

test('commands that are not there yet fail with their documented texts', async () => {
  const page = await openFakePage(browser, host, { bootstrap: { sessions: [{ id: 'c1', title: '圆桌', botId: '__council__', turns: [] }] } });
  await ready(page);
  const notFound = (cmd) => `Command ${cmd} not found`;
  await page.setInputFiles('#chatFileInput', [{ name: 'a.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4') }]);
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('文档解析失败'));
  assert.equal(await toast(page), `文档解析失败（a.pdf）：${notFound('parse_document_attachment')}`);
  await page.setInputFiles('#chatFileInput', [{ name: 'shot.png', mimeType: 'image/png', buffer: Buffer.from('89504e47', 'hex') }]);
  await page.click('[data-attach-ocr]');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('离线 OCR 失败'));
  assert.equal(await toast(page), `离线 OCR 失败：${notFound('ocr_image_attachment')}`);
  // A round-table session never goes to send_chat.
  await page.fill('#chatInput', '议题');
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('发送失败'));
  assert.equal(await toast(page), `发送失败：${notFound('run_council_round')}`);
  assert.equal((await calls(page, 'send_chat')).length, 0);
  await page.click('#brandMenuBtn');
  await page.click('#brandCheckUpdateBtn');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('检查更新失败'));
  assert.equal(await page.textContent('#brandUpdateStatus'), `检查更新失败：${notFound('check_update_manifest')}`);
  await page.click('#railDramaLinkBtn');
});

test('a long session list draws its rows as it is scrolled; the open session is always drawn', async () => {
  // The open session is the first one, behind 300 pinned ones.
  const sessions = [{ id: 'open', title: '正在看的', turns: [] },
    ...Array.from({ length: 300 }, (_, i) => ({ id: `pin${i}`, title: `置顶 ${i}`, pinned: true, turns: [] })),
    ...Array.from({ length: 450 }, (_, i) => ({ id: `s${i}`, title: `会话 ${i}`, turns: [] }))];
  const page = await openFakePage(browser, host, { bootstrap: { sessions } });
  await ready(page);
  const rows = () => page.evaluate(() => document.querySelectorAll('#sidebarList .session-row').length);
  assert.equal(await page.textContent('#sidebarList .side-head span'), '751');
  assert.equal(await rows(), 301);
  assert.ok(await page.$('[data-pick-session="open"].active'));
  // Scrolling to the end draws the rest, a step at a time.
  for (let n = 0; n < 10 && (await rows()) < 751; n++) {
    // Counted before the scroll: the rows may be drawn before the next look.
    const before = await rows();
    await page.evaluate(() => { const l = document.getElementById('sidebarList'); l.scrollTop = l.scrollHeight; });
    await page.waitForFunction((b) => document.querySelectorAll('#sidebarList .session-row').length > b, before);
  }
  assert.equal(await rows(), 751);
  assert.equal(await page.$('[data-side-more]'), null);
  await page.click('[data-pick-session="s449"]');
  await page.waitForSelector('[data-pick-session="s449"].active');
});

test('an answer that came whole is timed over its request, and a local answer clears the offline figures', async () => {
  const local = { id: 'local', name: '本地', kind: 'ollama', model: 'qwen', baseUrl: 'http://127.0.0.1:11434', active: true };
  const page = await openFakePage(browser, host, {
    bootstrap: { models: [local] },
    extra: 'window.__fake.overrides.check_ollama = () => ({ online: false, models: [] });',
  });
  await ready(page);
  assert.equal(await page.textContent('#ollamaPill'), 'Ollama 离线（本地记忆可用）');
  assert.equal(await page.textContent('#vialKeyBadge'), 'LOCAL OFFLINE');
  await page.evaluate(() => {
    const f = window.__fake;
    f.overrides.check_ollama = () => ({ online: true, baseUrl: 'http://127.0.0.1:11434', models: ['qwen'], error: '' });
    // The whole answer in one piece after 600 ms, as a non-streaming run sends it.
    f.overrides.send_chat = async (a) => {
      await new Promise((r) => setTimeout(r, 600));
      f.emit('chat:delta', { sessionId: a.sessionId, runId: 'r1', seq: 0, delta: 'x'.repeat(100), thinkingDelta: '' });
      const s = f.sessions.find((x) => x.id === a.sessionId);
      s.turns.push({ id: 'u1', role: 'user', text: a.text }, { id: 'a1', role: 'assistant', text: 'x'.repeat(100), model: '本地 (qwen)' });
      return structuredClone(s);
    };
  });
  await page.fill('#chatInput', '你好');
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('ollamaPill').textContent === 'Ollama 在线 · 1 模型');
  assert.equal(await page.textContent('#vialKeyBadge'), 'LOCAL ONLINE');
  // 100 characters over some 0.6 s, not over the instant between the piece and the end.
  const tps = await page.evaluate(() => window.__tavroPage.state.lastTps);
  assert.ok(tps > 50 && tps < 120, `tps ${tps}`);
  await page.context().close();
});

test('a turn that failed over from the local engine re-checks it: footer, chip, inspector and card follow', async () => {
  const local = { id: 'local', name: '本地', kind: 'ollama', model: 'qwen', baseUrl: 'http://127.0.0.1:11434/v1', active: true };
  const cloud = { id: 'cloud', name: '云端', kind: 'openai', model: 'gpt-x', baseUrl: 'https://api.example.com/v1', hasApiKey: true, active: true };
  const page = await openFakePage(browser, host, { bootstrap: { models: [local, cloud] } });
  await ready(page);
  assert.equal(await page.textContent('#ollamaPill'), 'Ollama 在线 · 2 模型');
  assert.match(await page.textContent('#reasoningTriggerBtn'), /^本地 · /);
  // The engine went away after it had answered: the turn fails over, then
  // a later turn fails outright.
  await page.evaluate(() => {
    const f = window.__fake;
    f.overrides.check_ollama = () => ({ online: false, baseUrl: 'http://127.0.0.1:11434', models: [], error: '本机 Ollama 未启动或未监听' });
    f.overrides.send_chat = (a) => {
      const s = f.sessions.find((x) => x.id === a.sessionId);
      s.turns.push({ id: 'u1', role: 'user', text: a.text }, {
        id: 'a1', role: 'assistant', text: '好的', model: '云端 (gpt-x)',
        notices: [{ kind: 'bridge', level: 'warn', text: '⚡ 容灾切换：首选模型失败（[本地] 无法连接（服务未运行或地址不可达）），已自动切换至「云端 · gpt-x」' }],
      });
      return structuredClone(s);
    };
  });
  await page.fill('#chatInput', '你好');
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('ollamaPill').textContent === 'Ollama 离线（本地记忆可用）');
  await page.waitForFunction(() => document.getElementById('reasoningTriggerBtn').textContent.startsWith('云端 · '));
  await page.click('#toggleInspectorBtn');
  assert.match(await page.textContent('#inspectorBody'), /当前 API 引擎.*云端/s);
  await page.click('.nav-btn[data-view="models"]');
  assert.equal(await page.getAttribute('[data-model-card="local"] .dot', 'class'), 'dot off');
  assert.equal(await page.getAttribute('[data-model-card="cloud"] .dot', 'class'), 'dot on');

  // A send that fails checks again too: the engine is back.
  await page.click('.nav-btn[data-view="chat"]');
  await page.evaluate(() => {
    const f = window.__fake;
    f.overrides.check_ollama = () => ({ online: true, baseUrl: 'http://127.0.0.1:11434', models: ['qwen'], error: '' });
    f.overrides.send_chat = () => { throw '所有模型均不可用'; };
  });
  await page.fill('#chatInput', '再试');
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('ollamaPill').textContent === 'Ollama 在线 · 1 模型');
  await page.waitForFunction(() => document.getElementById('reasoningTriggerBtn').textContent.startsWith('本地 · '));
  await page.context().close();
});

test('the composer chip marks a stopped local engine offline, routed or not', async () => {
  const local = { id: 'local', name: '本地 Ollama', kind: 'ollama', model: 'qwen', baseUrl: 'http://127.0.0.1:11434/v1', active: true };
  const offline = "window.__fake.overrides.check_ollama = () => ({ online: false, baseUrl: 'http://127.0.0.1:11434', models: [], error: '本机 Ollama 未启动或未监听' });";
  const cases = [
    [true, true, /^智能三级路由 · 首选 本地 Ollama（离线） · /],
    [false, true, /^本地 Ollama（离线） · /],
    [true, false, /^智能三级路由 · 首选 本地 Ollama · /],
  ];
  for (const [routed, stopped, chip] of cases) {
    const page = await openFakePage(browser, host, { bootstrap: { models: [local], settings: { theme: 'dark', smartRoutingEnabled: routed } }, extra: stopped ? offline : '' });
    await ready(page);
    await page.waitForFunction((s) => document.getElementById('ollamaPill').textContent.startsWith(s), stopped ? 'Ollama 离线' : 'Ollama 在线');
    assert.match(await page.textContent('#reasoningTriggerBtn'), chip);
    await page.context().close();
  }
});

test('a turn no model answered is signed as unanswered and its notice leads to the API view', async () => {
  const turn = { id: 'a1', role: 'assistant', model: 'error', text: '没有能回答的模型：……', notices: [{ kind: 'no_model', level: 'warn', text: '前往「API」配置模型' }] };
  const page = await openFakePage(browser, host, { bootstrap: { sessions: [{ id: 's1', title: '一', turns: [{ id: 'u1', role: 'user', text: '你好' }, turn] }] } });
  await ready(page);
  await page.click('[data-pick-session="s1"]');
  const answer = page.locator('.msg.assistant').last();
  assert.equal(await answer.locator('.author').textContent(), '未能回答');
  await answer.locator('button.notice-pill').click();
  assert.equal(await page.evaluate(() => window.__tavroPage.state.view), 'models');
  await page.context().close();
});
