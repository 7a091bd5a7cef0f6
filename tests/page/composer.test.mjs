// The composer's context vial, reasoning level and model choice, and the
// artifacts panel with its isolated preview frame, against the real command
// table.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitReady as ready, waitToast as toast, clickFor, startHost, launchBrowser, openRealPage, shot } from './harness.mjs';

let host, browser, dataDir;

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'tq-page-composer-'));
  writeFileSync(join(dataDir, 'models.json'), JSON.stringify([
    { id: 'cloud', name: '云端', kind: 'openai', baseUrl: 'http://127.0.0.1:9/v1', model: 'gpt-x', active: true },
    { id: 'local', name: '本地', kind: 'ollama', baseUrl: 'http://127.0.0.1:9/v1', model: 'qwen3:8b' },
  ]));
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ ollamaUrl: 'http://127.0.0.1:9', theme: 'dark' }));
  host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// Puts a session with these turns in front and paints the chat.
function showSession(page, turns, inspector = false) {
  return page.evaluate(([t, open]) => {
    const p = window.__tavroPage;
    p.state.sessions = [{ id: 's1', title: 't', turns: t }];
    p.state.loadedSessionIds = new Set(['s1']);
    p.state.activeSessionId = 's1';
    p.state.inspectorOpen = open;
    p.renderChat();
  }, [turns, inspector]);
}

test('context windows by model', async () => {
  const page = await openRealPage(browser, host, { manualBoot: true });
  const got = await page.evaluate(async () => {
    const { contextWindowFor } = await import('/vial-studio.js');
    const cases = [
      { kind: 'ollama', model: 'qwen3:8b' }, { kind: 'ollama', model: 'llama3' }, { kind: 'openai', model: 'x', baseUrl: 'http://h:11434/v1' },
      { kind: 'openai', model: 'claude-sonnet-4' }, { kind: 'anthropic', model: 'x' }, { kind: 'openai', model: 'gemini-2.5-flash' },
      { kind: 'openai', model: 'x', baseUrl: 'https://generativelanguage.googleapis.com/v1beta' }, { kind: 'openai', model: 'deepseek-coder' },
      { kind: 'openai', model: 'gpt-4o' }, null,
    ];
    return cases.map((m) => { const w = contextWindowFor(m); return `${w.window}/${w.label}`; });
  });
  assert.deepEqual(got, ['32768/33K', '16384/16K', '16384/16K', '200000/200K', '200000/200K', '1000000/1M', '1000000/1M', '64000/64K', '128000/128K', '128000/128K']);
  await page.context().close();
});

test('the vial shows the estimate until a turn reports usage, then the real figures and cache rate', async () => {
  const page = await openRealPage(browser, host);
  await ready(page);
  // With a key the cloud profile is the one that answers, so its window counts.
  await page.evaluate(() => { window.__tavroPage.state.models.find((m) => m.id === 'cloud').hasApiKey = true; });
  await showSession(page, [{ id: 'u1', role: 'user', text: 'a'.repeat(1000) }]);
  // 552 system + 600 conversation + 192 tools = 1344 of 128000.
  assert.equal(await text(page, 'composerVialText'), '1%');
  assert.equal(await page.getAttribute('#composerVialRing', 'stroke-dashoffset'), '44.1');
  assert.equal(await text(page, 'composerSpeedText'), '');
  await page.click('#composerVialBtn');
  assert.equal(await page.isVisible('#vialPopover'), true);
  assert.equal(await text(page, 'vialRealTok'), '待上游回传');
  assert.equal(await text(page, 'vialTotal'), '1.3k / 128k');
  assert.equal(await text(page, 'vialKeyBadge'), 'AES-256-GCM VERIFIED');

  await showSession(page, [
    { id: 'u1', role: 'user', text: 'a'.repeat(1000) },
    { id: 'a1', role: 'assistant', text: 'b', usage: { totalTokens: 64000, promptTokens: 60000, completionTokens: 4000, cachedTokens: 30000, reasoningTokens: 7 } },
  ]);
  assert.equal(await text(page, 'composerVialText'), '50%');
  assert.equal(await text(page, 'composerSpeedText'), '缓存 50% ·');
  assert.equal(await text(page, 'vialRealTok'), '入 60000 / 出 4000 / 思 7');
  assert.equal(await text(page, 'vialCache'), '缓存命中 50.0%');
  assert.equal(await page.getAttribute('#vialTubeFill', 'class'), 'vp-fill warn');
  await shot(page, 'composer-vial');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#vialPopover'), false);
  await page.context().close();
});

test('reasoning: an unknown stored level shows Auto; buttons and slider store the level', async () => {
  const first = await openRealPage(browser, host);
  await ready(first);
  await first.evaluate(() => localStorage.setItem('tavro_reasoning', 'bogus'));
  const page = await first.context().newPage();
  await page.goto(`${host.origin}/`);
  await ready(page);
  assert.equal(await page.evaluate(() => window.__tavroPage.state.reasoningEffort), 'auto');
  assert.match(await text(page, 'reasoningTriggerBtn'), / · AUTO$/);
  await page.click('#reasoningTriggerBtn');
  assert.equal(await page.getAttribute('[data-effort].active', 'data-effort'), 'auto');
  assert.match(await page.getAttribute('#reasoningTrack', 'class'), /crystal/);

  await clickFor(page, '[data-effort="high"]', '推理等级已设为 HIGH');
  assert.equal(await page.evaluate(() => localStorage.getItem('tavro_reasoning')), 'high');
  assert.equal(await page.evaluate(() => document.getElementById('reasoningTrack').style.getPropertyValue('--rp')), '0.5');
  await page.$eval('#reasoningSlider', (s) => { s.value = '0'; s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change')); });
  await toast(page, '推理等级已设为 LOW');
  await clickFor(page, '[data-effort="auto"]', '推理强度：Auto（遵循当前所选模型默认深度）');
  assert.equal(await page.evaluate(() => localStorage.getItem('tavro_reasoning')), 'auto');
  await page.context().close();
});

test('the model choice locks the default and offers undo', async () => {
  const page = await openRealPage(browser, host);
  await ready(page);
  await page.click('#reasoningTriggerBtn');
  assert.deepEqual(await page.$$eval('#modelSelect option', (o) => o.map((x) => `${x.value}:${x.textContent}:${x.selected}`)), ['cloud:云端 (gpt-x)（未配密钥 · 不会被调用）:true', 'local:本地 (qwen3:8b):false']);
  await page.selectOption('#modelSelect', 'local');
  await toast(page, '已锁定当前模型：本地');
  assert.equal(await page.evaluate(() => window.__tavroPage.state.models.find((m) => m.active).id), 'local');
  // Nothing listens at the local engine's address: the chip says so.
  assert.match(await text(page, 'reasoningTriggerBtn'), /^本地（离线） · /);
  await page.click('#toast .toast-undo-btn');
  await toast(page, '已撤销');
  assert.equal(await page.evaluate(() => window.__tavroPage.state.models.find((m) => m.active).id), 'cloud');
  await page.context().close();
});

test('artifacts: extraction, titles and versions', async () => {
  const page = await openRealPage(browser, host, { manualBoot: true });
  const got = await page.evaluate(async () => {
    const { extractArtifactsFromSession } = await import('/artifacts.js');
    const turn = (id, t) => ({ id, role: 'assistant', text: t });
    const fence = (lang, body) => `\`\`\`${lang}\n${body}\n\`\`\``;
    const session = { turns: [
      { id: 'u', role: 'user', text: fence('html', '<p>user text is never an artifact</p>') },
      turn('t1', fence('html', 'x'.repeat(15)) + fence('html', 'y'.repeat(16))),
      turn('t2', fence('HTML  ', '<html><head><title> 标题页 </title></head><h1>h</h1></html>')),
      turn('t3', fence('svg', `<svg><h1>${'z'.repeat(49)}</h1></svg>`)),
      turn('t4', fence('md', 'intro\n# 第一节标题\ntext')),
      turn('t5', fence('xml', '<h1>a<b>c</b></h1><root/>')),
      turn('t6', fence('python', 'print("not an artifact kind")')),
    ] };
    return extractArtifactsFromSession(session).map((a) => `${a.id}|${a.lang}|${a.title}`);
  });
  assert.deepEqual(got, ['art_t1_1|html|HTML 产物 #1', 'art_t2_2|html|标题页', 'art_t3_3|svg|SVG 产物 #3', 'art_t4_4|md|第一节标题', 'art_t5_5|xml|XML 产物 #5']);

  await page.evaluate(() => window.__TAVRO_MANUAL_BOOT__ && import('/app.js').then((m) => m.boot()));
  await ready(page);
  const blocks = [1, 2, 3].map((i) => `\`\`\`html\n<h1>第 ${i} 版页面</h1><p>内容内容内容</p>\n\`\`\``).join('\n');
  await showSession(page, [{ id: 'a1', role: 'assistant', text: blocks }], true);
  assert.deepEqual(await page.$$eval('.artifact-versions button', (b) => b.map((x) => `${x.textContent}${x.classList.contains('active') ? '*' : ''}`)),
    ['v1 · 第 1 版页面 (html)', 'v2 · 第 2 版页面 (html)', 'v3 · 第 3 版页面 (html)*']);
  await page.click('[data-art-mode="source"]');
  assert.match(await page.textContent('.artifact-source'), /第 3 版页面/);
  await page.click('[data-art-id="art_a1_1"]');
  assert.match(await page.textContent('.artifact-source'), /第 1 版页面/);
  await page.context().close();
});

test('an artifact script runs, yet reaches neither storage, the page, the bridge nor the network', async () => {
  const page = await openRealPage(browser, host);
  await ready(page);
  await page.evaluate(() => {
    window.__marks = [];
    window.addEventListener('message', (e) => { if (e.data && e.data.mark) window.__marks.push(e.data); });
  });
  const probe = `<!doctype html><html><body><p>artifact</p><script>
    const r = { mark: 'artifact-ran' };
    try { localStorage.getItem('tavro_reasoning'); r.storage = 'read'; } catch (e) { r.storage = 'blocked'; }
    try { r.parent = String(parent.document.title); } catch (e) { r.parent = 'blocked'; }
    const shell = window.__TAVRO_SHELL__;
    const bridge = shell && shell.core ? shell.core.invoke('update_settings', { theme: 'light' }).then(() => 'answered', () => 'blocked') : Promise.resolve('absent');
    const net = fetch(${JSON.stringify(`${host.origin}/app.js`)}).then(() => 'fetched', () => 'blocked');
    Promise.all([bridge, net]).then(([b, n]) => { r.bridge = b; r.net = n; parent.postMessage(r, '*'); });
  </script></body></html>`;
  await showSession(page, [{ id: 'a1', role: 'assistant', text: `\`\`\`html\n${probe}\n\`\`\`` }], true);
  assert.equal(await page.getAttribute('iframe.artifact-frame', 'sandbox'), 'allow-scripts');
  assert.equal(await page.getAttribute('iframe.artifact-frame', 'referrerpolicy'), 'no-referrer');
  await page.waitForFunction(() => window.__marks.length > 0);
  const mark = await page.evaluate(() => window.__marks[0]);
  assert.equal(mark.storage, 'blocked');
  assert.equal(mark.parent, 'blocked');
  assert.ok(['absent', 'blocked'].includes(mark.bridge), mark.bridge);
  assert.equal(mark.net, 'blocked');
  const settings = await page.evaluate(() => window.__TAVRO_SHELL__.core.invoke('get_bootstrap').then((b) => b.settings.theme));
  assert.equal(settings, 'dark');
  await shot(page, 'composer-artifact');
  await page.context().close();
});

// With routing on and the local engine stopped, the chip's long text gives
// way in its name only: the offline mark shows inside the chip, and the
// hint names the whole state.
test('the chip keeps the offline mark in view with routing on and the engine stopped', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tq-page-chip-'));
  writeFileSync(join(dir, 'models.json'), JSON.stringify([
    { id: 'ollama', name: '本地 Ollama', kind: 'ollama', baseUrl: 'http://127.0.0.1:9/v1', model: 'qwen2.5:7b', active: true },
  ]));
  writeFileSync(join(dir, 'settings.json'), JSON.stringify({ ollamaUrl: 'http://127.0.0.1:9', theme: 'dark' }));
  const own = await startHost({ TAVRO_QENTA_DATA_DIR: dir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  try {
    const page = await openRealPage(browser, own);
    await ready(page);
    await page.click('.nav-btn[data-view="models"]');
    await page.click('[data-mdl-tab="router"]');
    await page.check('#smartRoutingCb');
    await toast(page, '已启用智能三级任务路由');
    await page.click('.nav-btn[data-view="chat"]');
    await page.waitForFunction(() => document.getElementById('reasoningTriggerBtn').textContent.includes('（离线）'));
    assert.equal(await text(page, 'reasoningTriggerBtn'), '智能三级路由 · 首选 本地 Ollama（离线） · AUTO');
    const seen = await page.evaluate(() => {
      const btn = document.getElementById('reasoningTriggerBtn');
      const inner = btn.getBoundingClientRect().right - parseFloat(getComputedStyle(btn).paddingRight);
      // Where each piece of the text is drawn, against the chip's inner edge.
      const drawn = (piece) => {
        const walker = document.createTreeWalker(btn, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const at = n.textContent.indexOf(piece);
          if (at < 0) continue;
          const r = document.createRange();
          r.setStart(n, at);
          r.setEnd(n, at + piece.length);
          return r.getBoundingClientRect().right <= inner + 1;
        }
        return null;
      };
      return { mark: drawn('（离线）'), level: drawn('AUTO'), title: btn.title };
    });
    assert.deepEqual([seen.mark, seen.level], [true, true], JSON.stringify(seen));
    assert.match(seen.title, /^推理强度 AUTO · 当前：智能三级路由 · 首选 本地 Ollama（离线）$/);
    // The footer says the engine is stopped on the version's line, each on one line.
    await page.waitForFunction(() => document.getElementById('ollamaPill').textContent.startsWith('Ollama 离线'));
    const foot = await page.evaluate(() => ['ollamaPill', 'brandVersion'].map((id) => {
      const el = document.getElementById(id);
      const r = el.getBoundingClientRect();
      return { id, lines: Math.round((r.height - parseFloat(getComputedStyle(el).paddingTop) * 2) / parseFloat(getComputedStyle(el).lineHeight)), title: el.title };
    }));
    assert.deepEqual(foot.map((f) => f.lines), [1, 1], JSON.stringify(foot));
    assert.equal(foot[0].title, 'Ollama 离线（本地记忆可用）');
    await shot(page, 'composer-chip-offline-routed');
    await page.context().close();
  } finally {
    own.stop();
  }
});
