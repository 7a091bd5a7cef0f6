// The installed MCP servers of the ecosystem centre against the real command
// table: a stdio server run from the reference package, the credential
// dialog scripted through the host, and the view's loader.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitToast as toast, clickFor, startRealSession, queueSecret, standInCommand, openExtensions } from './harness.mjs';

const everything = new URL('../support/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url).pathname;
let session, host, page, dataDir, ws;

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'tq-page-mcp-'));
  // The workspace sits outside the data folder, which it may not contain.
  ws = mkdtempSync(join(tmpdir(), 'tq-page-ws-'));
  writeFileSync(join(ws, '.mcp.json'), JSON.stringify({ mcpServers: { files: { command: 'npx', args: ['-y', 'fs-server', '/home/u/My Files'], env: { API_TOKEN: 'x', KUBECONFIG: '/home/u/.kube/config', LOG_LEVEL: 'debug', NODE_OPTIONS: '--require /tmp/x.js' } } } }));
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ workspaceRoot: ws }));
  session = await startRealSession({ TAVRO_QENTA_DATA_DIR: dataDir });
  ({ host, page } = session);
});
after(async () => {
  await session?.stop();
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(ws, { recursive: true, force: true });
});

// Each test starts from an empty list and a fresh editor, so a test that
// fails midway leaves nothing for the next one to count.
afterEach(async () => {
  await page.evaluate(async () => {
    const p = window.__tavroPage;
    for (const s of await p.invoke('mcp_list_servers')) await p.invoke('mcp_delete_server', { id: s.id });
    p.ecosystem.renderMcpServers(await p.invoke('mcp_list_servers'));
    p.ecosystem.resetMcpForm();
  });
});

const servers = () => page.evaluate(() => window.__tavroPage.state.mcpServers);
const card = (id) => `[data-mcp-card="${id}"]`;

async function openInstalled() {
  await openExtensions(page);
  await page.click('[data-ext-tab="installed"]');
}

async function fillEditor({ name, command = '', args = '', id = '' }) {
  await page.fill('#mcpNameInput', name);
  await page.fill('#mcpIdInput', id);
  await page.fill('#mcpCommandInput', command);
  await page.fill('#mcpArgsInput', args);
}

test('the loader renders every pane together, or none when one of its calls fails', async () => {
  // The trigger list is answered here so the loader does not depend on that store.
  const triggers = await standInCommand(page, 'triggers_list', { ok: true, value: [{ id: 'trg_1', name: '<b>规则</b>', kind: 'interval', enabled: true, intervalMinutes: 5, runCount: 0 }] });
  const failing = await standInCommand(page, 'teach_status', { ok: false, value: '浏览器探测失败' });
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  const before = await page.evaluate(() => document.getElementById('mktResultsList').innerHTML);
  await page.click('.nav-btn[data-view="extensions"]');
  await toast(page, '加载生态扩展失败：浏览器探测失败');
  assert.equal(await page.evaluate(() => document.getElementById('mktResultsList').innerHTML), before);
  assert.equal(await page.textContent('#companionStatusPill'), '已停止');
  assert.equal(await page.locator('[data-trig-card]').count(), 0);
  await failing.stop();
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });

  await page.click('.nav-btn[data-view="chat"]');
  await page.click('.nav-btn[data-view="extensions"]');
  await page.waitForSelector('[data-trig-card="trg_1"]', { state: 'attached' });
  await triggers.stop();
  assert.ok((await page.textContent('[data-trig-card="trg_1"]')).includes('<b>规则</b>'));
  assert.match(await page.textContent('#companionUrls'), /^启动后支持局域网与外网中转双通道/);
  assert.match(await page.textContent('#teachBrowserStatus'), /^(已就绪|未检测到)/);
  assert.match(await page.textContent('#teachTasksList'), /暂无 Teach-a-Task 浏览器任务/);
  assert.match(await page.textContent('#imChannelsList'), /暂无外部 IM 机器人通道/);
  assert.equal(await page.textContent('#imWebhookStatusPill'), '未启动');
  assert.match(await page.textContent('#httpToolsList'), /暂无自定义 HTTP API 工具/);
  assert.equal(await page.textContent('[data-mkt-source].active'), '离线精选 164');
  assert.ok(await page.locator('#mktResultsList .mkt-card').count() > 100);
});

test('a stdio server: secret first, save, sync, call, toggle, edit and delete', async () => {
  await openInstalled();
  queueSecret(host, 'tok-before-save');
  await clickFor(page, '#mcpAuthSecretNativeBtn', '密钥已加密保存（明文未经过页面）');
  const nativeId = await page.evaluate(() => window.__tavroPage.state.nativeMcpId);
  assert.ok(nativeId);
  // Cancelling the dialog leaves the handed-back id alone.
  queueSecret(host, null);
  await clickFor(page, '#mcpAuthSecretNativeBtn', '已取消，密钥未改动');
  assert.equal(await page.evaluate(() => window.__tavroPage.state.nativeMcpId), nativeId);

  await fillEditor({ name: 'Everything', command: 'node', args: `${everything} stdio "/home/u/My Files"` });
  await clickFor(page, '#mcpSaveBtn', 'MCP 服务器已保存');
  assert.equal(await page.textContent('#toast'), 'MCP 服务器已保存（密钥已由 AES-256-GCM 隔离）');
  let [s] = await servers();
  assert.equal(s.id, nativeId);
  assert.deepEqual(s.args, [everything, 'stdio', '/home/u/My Files']);
  assert.ok(await page.isVisible(`${card(nativeId)} [data-key-pill]`));
  assert.equal(await page.textContent('#installedMcpBadge'), '1');
  assert.equal(await page.textContent(`${card(nativeId)} .mcp-launch`), `node ${everything} stdio "/home/u/My Files"`);
  assert.equal(await page.evaluate(() => window.__tavroPage.state.nativeMcpId), '');

  await clickFor(page, `[data-sync-mcp="${nativeId}"]`, '已完成 MCP 工具列表同步');
  assert.match(await page.textContent(card(nativeId)), /工具：.*echo/);

  await page.fill('#mcpTestServerInput', nativeId);
  await page.fill('#mcpTestToolInput', 'echo');
  await page.fill('#mcpTestArgsInput', '{"message": "你好"}');
  await page.click('#mcpCallTestBtn');
  await page.waitForFunction(() => document.getElementById('mcpTestOut').textContent.includes('你好'));
  await page.fill('#mcpTestArgsInput', '{message');
  await page.click('#mcpCallTestBtn');
  await page.waitForFunction(() => document.getElementById('mcpTestOut').textContent.startsWith('调用失败：'));

  // Rename: the id field is ignored and the spaced argument survives.
  await page.click(`[data-edit-mcp="${nativeId}"]`);
  assert.equal(await page.textContent('#mcpEditorHeading'), '编辑 MCP 服务器：Everything');
  await page.fill('#mcpNameInput', 'Everything 2');
  await page.fill('#mcpIdInput', 'other_id');
  await clickFor(page, '#mcpSaveBtn', 'MCP 服务器已保存');
  // No key was entered in this edit: the notice claims none.
  assert.equal(await page.textContent('#toast'), 'MCP 服务器已保存');
  [s] = await servers();
  assert.equal(s.id, nativeId);
  assert.equal(s.name, 'Everything 2');
  assert.deepEqual(s.args, [everything, 'stdio', '/home/u/My Files']);

  await clickFor(page, `[data-toggle-mcp="${nativeId}"]`, '已停用 MCP：Everything 2');
  assert.equal((await servers())[0].enabled, false);
  await clickFor(page, `[data-toggle-mcp="${nativeId}"]`, '已启用 MCP：Everything 2');

  await page.click(`[data-edit-mcp="${nativeId}"]`);
  await page.click(`[data-del-mcp="${nativeId}"]`);
  assert.equal(await page.textContent(`[data-del-mcp="${nativeId}"]`), '确认删?');
  await clickFor(page, `[data-del-mcp="${nativeId}"]`, '已删除 MCP 服务器');
  assert.deepEqual(await servers(), []);
  assert.equal(await page.inputValue('#mcpNameInput'), '');
  assert.ok(await page.isHidden('#mcpResetEditBtn'));
  assert.equal(await page.textContent('#installedMcpBadge'), '0');
});

test('env survives enable, disable and edits; two new servers get their own ids', async () => {
  await openInstalled();
  await fillEditor({ name: 'A', command: 'node', args: 'a.js' });
  await clickFor(page, '#mcpSaveBtn', 'MCP 服务器已保存');
  await fillEditor({ name: 'B', command: 'node', args: 'b.js' });
  await clickFor(page, '#mcpSaveBtn', 'MCP 服务器已保存');
  const list = await servers();
  assert.equal(list.length, 2);
  assert.notEqual(list[0].id, list[1].id);
  // The editor shows the env with credential-looking values masked; a masked
  // value left as it is keeps the stored one.
  const id = list[0].id;
  await page.evaluate(async (sid) => {
    const p = window.__tavroPage;
    const s = p.state.mcpServers.find((x) => x.id === sid);
    p.ecosystem.renderMcpServers(await p.invoke('mcp_save_server', { input: { ...s, env: { ROOT: '/data', DB_PASSWORD: 'pw' } } }));
  }, id);
  await clickFor(page, `[data-toggle-mcp="${id}"]`, '已停用 MCP');
  await page.click(`[data-edit-mcp="${id}"]`);
  assert.equal(await page.inputValue('#mcpEnvInput'), 'DB_PASSWORD=••••••\nROOT=/data');
  await page.fill('#mcpNameInput', 'A2');
  await clickFor(page, '#mcpSaveBtn', 'MCP 服务器已保存');
  let s = (await servers()).find((x) => x.id === id);
  assert.deepEqual(s.env, { DB_PASSWORD: 'pw', ROOT: '/data' });
  assert.equal(s.enabled, false);
  // A typed entry is saved as typed; a name that can change what runs is
  // marked beside it: in the toast, on the card and in the editor.
  await page.click(`[data-edit-mcp="${id}"]`);
  await page.fill('#mcpEnvInput', 'DB_PASSWORD=••••••\nROOT=/data\nNODE_OPTIONS=--max-old-space-size=4096');
  await clickFor(page, '#mcpSaveBtn', 'MCP 服务器已保存；请留意环境变量 NODE_OPTIONS：可让子进程加载或运行其他程序');
  s = (await servers()).find((x) => x.id === id);
  assert.deepEqual(s.env, { DB_PASSWORD: 'pw', NODE_OPTIONS: '--max-old-space-size=4096', ROOT: '/data' });
  assert.deepEqual(Object.keys(s.envMarks), ['NODE_OPTIONS', 'ROOT']);
  assert.ok(await page.isVisible(`${card(id)} [data-env-marks]`));
  await page.click(`[data-edit-mcp="${id}"]`);
  assert.match(await page.textContent('#mcpEnvNote'), /^请留意：NODE_OPTIONS：可让子进程加载或运行其他程序；ROOT：/);
  // Entries waiting for review are confirmed by the save: all shown in clear.
  await page.evaluate((sid) => {
    const p = window.__tavroPage;
    p.ecosystem.renderMcpServers(p.state.mcpServers.map((x) => (x.id === sid ? { ...x, envPending: true } : x)));
  }, id);
  await page.click(`[data-edit-mcp="${id}"]`);
  assert.equal(await page.inputValue('#mcpEnvInput'), 'DB_PASSWORD=pw\nNODE_OPTIONS=--max-old-space-size=4096\nROOT=/data');
});

test('imported workspace servers show their launch lines once mcp:synced repaints the list', async () => {
  // A server saved behind the page's back, never synced: the start-up sync picks it up.
  await page.evaluate((path) => window.__tavroPage.invoke('mcp_save_server', { input: { id: 'ev_auto', name: 'Auto', transport: 'stdio', command: 'node', args: [path] } }), everything);
  await openInstalled();
  // Servers were imported, so the view reloads; its loader is made to fail
  // here, so only the mcp:synced event can repaint the list.
  const shown = await page.textContent('#installedMcpBadge');
  const failing = await standInCommand(page, 'teach_status', { ok: false, value: '浏览器探测失败' });
  await clickFor(page, '#mcpDiscoverWsBtn', '加载生态扩展失败：浏览器探测失败');
  await failing.stop();
  assert.match(await page.textContent('#mcpCapOut'), /已从 \.mcp\.json 发现 1 个/);
  assert.equal(await page.textContent('#installedMcpBadge'), shown);
  host.proc.stdin.write('{"kind":"mcp_autosync"}\n');
  await page.waitForFunction(() => document.getElementById('installedMcpBadge').textContent === '2');
  const imported = (await servers()).find((x) => x.command === 'npx');
  assert.equal(imported.enabled, false);
  assert.equal(await page.textContent(`${card(imported.id)} .mcp-launch`), 'npx -y fs-server "/home/u/My Files"');
  assert.equal(await page.textContent(`[data-toggle-mcp="${imported.id}"]`), '启用');
  assert.match(await page.textContent(card('ev_auto')), /工具：.*echo/);

  // Its env came from the project file: the code-loading entry is gone, and
  // the rest waits until the user has seen it in the editor and enabled it.
  // The review marks each name not known to be inert with what it can do.
  assert.deepEqual(imported.env, { KUBECONFIG: '/home/u/.kube/config', LOG_LEVEL: 'debug' });
  assert.equal(imported.envPending, true);
  assert.ok(await page.isVisible(`${card(imported.id)} [data-env-pending]`));
  await clickFor(page, `[data-toggle-mcp="${imported.id}"]`, '启用前请先在编辑器中核对环境变量');
  assert.equal(await page.inputValue('#mcpEnvInput'), 'KUBECONFIG=/home/u/.kube/config\nLOG_LEVEL=debug');
  assert.match(await page.textContent('#mcpEnvNote'), /来自外部.*保存即启用.*。请留意：KUBECONFIG：指向的文件或目录可决定子进程运行什么程序/);
  assert.doesNotMatch(await page.textContent('#mcpEnvNote'), /LOG_LEVEL/);
  await clickFor(page, '#mcpSaveBtn', 'MCP 服务器已保存');
  const reviewed = (await servers()).find((x) => x.id === imported.id);
  assert.equal(reviewed.enabled, true);
  assert.equal(reviewed.envPending, false);
  assert.ok(await page.isHidden('#mcpEnvNote'));
});
