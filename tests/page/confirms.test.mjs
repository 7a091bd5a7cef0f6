// Every second-click confirm of the page, armed where the user meets it:
// the armed button keeps its place and size, its neighbours stay put, and
// the point of the first click still lies on it, so a second click in place
// confirms that action and nothing else.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { startHost, launchBrowser, openFakePage } from './harness.mjs';

let host, browser;
before(async () => { host = await startHost(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); host?.stop(); });

// One record for each list that carries a confirm.
const FIXTURE = `(() => {
  const f = window.__fake;
  const o = f.overrides;
  o.companion_status = () => ({ running: true, port: 8765, lanUrls: ['http://192.168.1.5:8765'], devices: [{ id: 'dev_1', name: '手机', ip: '192.168.1.9', pairedAt: '2026-01-01', lastSeen: '2026-01-02' }] });
  o.mcp_list_servers = () => [{ id: 'mcp_1', name: '文件服务', transport: 'stdio', command: 'node', args: ['srv.js'], enabled: true, tools: [] }];
  o.triggers_list = () => [{ id: 'trg_1', name: '每日汇总', kind: 'cron', cronExpr: '0 9 * * *', enabled: true, runCount: 0 }];
  o.teach_status = () => ({ recording: false });
  o.teach_list_tasks = () => [{ id: 'tt_1', name: '登录后台', startUrl: 'https://example.com', steps: [{}] }];
  o.http_tools_list = () => [{ id: 'ht_1', name: '天气', method: 'GET', url: 'https://api.example.com/w', description: '查天气' }];
  o.im_channels_list = () => [{ id: 'im_1', name: '飞书群', kind: 'feishu', hasSecret: true, enabled: true }];
  o.im_webhook_status = () => ({ running: false });
  o.mcp_marketplace_search = () => ({ items: [], total: 0 });
  o.skills_list_installed = () => [{ id: 'sk_1', name: '周报', category: '写作', description: '写周报' }];
  o.skills_marketplace_search = () => ({ items: [], total: 0 });
  o.memory_list = () => [{ relPath: 'notes/a.md', title: '规范', layer: 'notes', tags: [], preview: '…' }];
  o.memory_cache_stats = () => ({ cacheHits: 0, diskReloads: 0 });
  o.checkpoints_list = () => [{ id: 'cp_1', relPath: 'a.txt', label: '补丁', existedBefore: true, bytesBefore: 3, createdAt: '2026-01-01T10:00:00Z' }];
  o.workspace_list = () => [];
})();`;

const BOOT = {
  models: [
    { id: 'cloud', name: '云端', kind: 'openai', baseUrl: 'https://api.example.com/v1', model: 'gpt-x', hasApiKey: true, active: true },
  ],
  bots: [{ id: 'writer', name: '写手', domain: '写作', policy: {} }],
  sessions: [{ id: 's1', title: '旧对话', turns: [
    { id: 'u1', role: 'user', text: '你好' },
    { id: 'a1', role: 'assistant', text: '你好！', model: '云端 (gpt-x)' },
  ] }],
};

// Where each confirm is met: the view, its tab, the button, and the page
// file whose call arms it.
const open = (view, tabAttr, tab) => async (page) => {
  await page.click(`.nav-btn[data-view="${view}"]`);
  if (tabAttr) await page.click(`[${tabAttr}="${tab}"]`);
};
const CONFIRMS = [
  { file: 'app.js', name: 'turn delete', go: async (page) => { await open('chat')(page); await page.hover('.msg.assistant'); }, sel: '.msg.assistant [data-turn-act="delete"]' },
  { file: 'automation-consoles.js', name: 'teach task delete', go: open('extensions', 'data-ext-tab', 'auto'), sel: '[data-del-teach="tt_1"]' },
  { file: 'companion-panel.js', name: 'device revoke', go: open('extensions', 'data-ext-tab', 'companion'), sel: '[data-revoke-device="dev_1"]' },
  { file: 'ecosystem.js', name: 'MCP server delete', go: open('extensions', 'data-ext-tab', 'installed'), sel: '[data-del-mcp="mcp_1"]' },
  { file: 'ext-tools.js', name: 'HTTP tool delete', go: open('extensions', 'data-ext-tab', 'http'), sel: '[data-del-ht="ht_1"]' },
  { file: 'ext-tools.js', name: 'IM channel delete', go: open('extensions', 'data-ext-tab', 'channels'), sel: '[data-del-im="im_1"]' },
  { file: 'ext-tools.js', name: 'IM secret clear', go: open('extensions', 'data-ext-tab', 'channels'), sel: '[data-clear-im-secret="im_1"]' },
  { file: 'ext-tools.js', name: 'trigger delete', go: open('extensions', 'data-ext-tab', 'auto'), sel: '[data-del-trig="trg_1"]' },
  { file: 'groups-view.js', name: 'group delete', go: open('groups', 'data-groups-tab', 'squad'), sel: '[data-del-group="g_1"]' },
  { file: 'groups-view.js', name: 'bot delete', go: open('groups', 'data-groups-tab', 'studio'), sel: '[data-del-bot="writer"]' },
  { file: 'models-console.js', name: 'key clear', go: open('models', 'data-mdl-tab', 'mine'), sel: '[data-clear-key="cloud"]' },
  { file: 'models-console.js', name: 'model delete', go: open('models', 'data-mdl-tab', 'mine'), sel: '[data-del-model="cloud"]' },
  { file: 'skills-tab.js', name: 'skill delete', go: open('extensions', 'data-ext-tab', 'skills'), sel: '[data-del-skill="sk_1"]' },
  { file: 'workbench-consoles.js', name: 'note delete', go: open('memory'), sel: '[data-del-note="notes/a.md"]' },
  { file: 'workbench-consoles.js', name: 'checkpoint rollback', go: async (page) => { await open('sandbox')(page); await page.click('details:has(#checkpointsList) summary'); }, sel: '[data-rollback-cp="cp_1"]' },
  { file: 'workstation.js', name: 'snapshot restore', go: async (page) => { await open('models', 'data-mdl-tab', 'system')(page); await page.fill('#restoreBackupPathInput', 'backups/x.json'); }, sel: '#restoreBackupBtn' },
];

test('the walk covers every confirm the page arms', () => {
  const web = new URL('../../web/', import.meta.url).pathname;
  const sites = {};
  for (const f of readdirSync(web).filter((n) => n.endsWith('.js'))) {
    const calls = readFileSync(`${web}${f}`, 'utf8').match(/requireSecondClickConfirm\??\.?\((?!btn, confirmLabel)[^)]/g) || [];
    if (calls.length) sites[f] = calls.length;
  }
  const walked = {};
  for (const c of CONFIRMS) walked[c.file] = (walked[c.file] || 0) + 1;
  assert.deepEqual(walked, sites);
});

// The button's box and its row's boxes, and what lies under its centre.
const layoutOf = (page, sel) => page.$eval(sel, (btn) => {
  const box = (el) => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 10) / 10); };
  const r = btn.getBoundingClientRect();
  const x = r.x + r.width / 2;
  const y = r.y + r.height / 2;
  const hit = document.elementFromPoint(x, y)?.closest('button');
  return { x, y, box: box(btn), row: [...btn.parentElement.children].map(box), hitIsButton: hit === btn };
});

test('an armed confirm keeps its place and width, and a second click in place lands on it', async () => {
  const page = await openFakePage(browser, host, { bootstrap: BOOT, extra: FIXTURE });
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  // Group tasks come with the start-up answer, which the stand-in keeps empty.
  await page.evaluate(() => { window.__tavroPage.state.groups = [{ id: 'g_1', title: '周报协作', status: 'done', messages: [] }]; });
  for (const c of CONFIRMS) {
    await c.go(page);
    await page.waitForSelector(c.sel, { state: 'visible' });
    await page.$eval(c.sel, (b) => b.scrollIntoView({ block: 'center' }));
    const before = await layoutOf(page, c.sel);
    assert.ok(before.hitIsButton, `${c.name}: the button is under its own centre before the click`);
    await page.mouse.click(before.x, before.y);
    await page.waitForFunction((s) => document.querySelector(s)?.getAttribute('data-armed') === '1', c.sel);
    const armed = await layoutOf(page, c.sel);
    assert.deepEqual(armed.box, before.box, `${c.name}: the armed button keeps its box`);
    assert.deepEqual(armed.row, before.row, `${c.name}: its neighbours stay put`);
    const under = await page.evaluate(([x, y, s]) => document.elementFromPoint(x, y)?.closest('button') === document.querySelector(s), [before.x, before.y, c.sel]);
    assert.ok(under, `${c.name}: the first click's point still lies on the armed button`);
  }
  // A button where the prompt itself shows: the prompt lets the second click through.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'lowDel';
    b.textContent = '删除';
    b.style.cssText = 'position: fixed; left: 50%; bottom: 36px; transform: translateX(-50%); z-index: 1;';
    b.addEventListener('click', () => window.__tavroPage.requireSecondClickConfirm(b, '确认删?'));
    document.body.append(b);
  });
  const low = await layoutOf(page, '#lowDel');
  await page.mouse.click(low.x, low.y);
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('请再次点击'));
  assert.ok(await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('button')?.id === 'lowDel', [low.x, low.y]),
    'the prompt over the armed button takes no click');
  await page.context().close();
});
