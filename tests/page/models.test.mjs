// The models view against the real command table: the endpoint editor with
// the credential dialog scripted through the host, card actions, the
// provider catalogue, routing, Ollama and local engines, and model
// discovery and comparison against the loopback stand-ins.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, readFileSync, mkdtempSync, rmSync, mkdirSync, copyFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { standInNote, isReadyProfile } from '../../web/models-console.js';
import { waitReady as ready, waitToast as toast, clickFor, startHost, startModelStandin, launchBrowser, openRealPage, queueSecret, shot } from './harness.mjs';

let host, browser, standin, dataDir;

before(async () => {
  standin = await startModelStandin();
  dataDir = mkdtempSync(join(tmpdir(), 'tq-page-models-'));
  writeFileSync(join(dataDir, 'models.json'), JSON.stringify([
    { id: 'local', name: '本地', kind: 'ollama', baseUrl: `${standin.base}/v1`, model: 'standin-1', active: true },
    { id: 'cloud', name: '云端', kind: 'openai', baseUrl: `${standin.base}/v1`, model: 'gpt-x' },
    { id: 'comfy', name: '生图', kind: 'comfyui', baseUrl: standin.comfy, model: 'sd15.safetensors' },
    { id: 'cloud2', name: '备用云', kind: 'openai', baseUrl: `${standin.base}/v1`, model: 'gone-model' },
  ]));
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ ollamaUrl: standin.ollama }));
  // The hardware probe reads the GPU through nvidia-smi on the host's PATH.
  const bin = join(dataDir, 'test-bin');
  mkdirSync(bin);
  copyFileSync(new URL('../helpers/fake_nvidia_smi.sh', import.meta.url), join(bin, 'nvidia-smi'));
  chmodSync(join(bin, 'nvidia-smi'), 0o755);
  host = await startHost({
    TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0',
    PATH: `${bin}:${process.env.PATH}`, FAKE_SMI_OUTPUT: 'NVIDIA GeForce RTX 4090, 24564\\n',
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  standin?.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__TAVRO_SHELL__.core.invoke(c, a), [cmd, args]);
const profile = (page, id) => page.evaluate((i) => window.__tavroPage.state.models.find((m) => m.id === i) || null, id);
const card = (id, attr) => `[data-model-card="${id}"] [${attr}="${id}"]`;

async function openModels() {
  const page = await openRealPage(browser, host);
  await ready(page);
  await page.click('.nav-btn[data-view="models"]');
  await page.waitForSelector('[data-model-card="local"]');
  return page;
}

async function fillEditor(page, { kind, name, baseUrl, model, temp }) {
  if (kind !== undefined) await page.selectOption('#mdlKind', kind);
  if (name !== undefined) await page.fill('#mdlName', name);
  if (baseUrl !== undefined) await page.fill('#mdlBaseUrl', baseUrl);
  if (model !== undefined) await page.fill('#mdlModel', model);
  if (temp !== undefined) await page.fill('#mdlTemp', temp);
}

test('editor: a key typed before the first save binds its id; cancel, refusals, kinds and temperatures', async () => {
  const page = await openModels();
  const before = (await page.evaluate(() => window.__tavroPage.state.models.length));

  // An empty model name is refused before any command runs.
  await fillEditor(page, { kind: 'openai', name: '新云端', baseUrl: `${standin.base}/v1`, model: '  ' });
  await clickFor(page, '#saveModelBtn', '请填写模型名称、Base URL 与模型标识');
  assert.equal((await invoke(page, 'get_bootstrap')).models.length, before);

  // The key first: the dialog answers, the id it was stored for is the one the save uses.
  queueSecret(host, 'sk-page-secret');
  await clickFor(page, '#mdlKeyNativeBtn', '密钥已加密保存（明文未经过页面）');
  const keyId = await page.evaluate(() => window.__tavroPage.state.nativeKeyModelId);
  assert.match(keyId, /^mdl_/);
  assert.equal(await page.inputValue('#mdlApiKey'), '');
  await fillEditor(page, { model: 'gpt-new', temp: '' });
  await clickFor(page, '#saveModelBtn', '模型已保存');
  const saved = await profile(page, keyId);
  assert.deepEqual([saved.name, saved.kind, saved.hasApiKey, saved.active, saved.temperature], ['新云端', 'openai', true, true, 0.3]);
  assert.equal(await page.textContent('#mdlEditorHeading'), '新增或更新模型端点');
  assert.equal(await page.isChecked('#smartRoutingCb'), false);
  assert.equal(await page.evaluate(() => document.body.innerHTML.includes('sk-page-secret')), false);

  // Cancelled dialog: nothing changes.
  await page.click(card('cloud', 'data-edit-model'));
  assert.equal(await page.textContent('#mdlEditorHeading'), '编辑模型：云端');
  assert.equal(await page.getAttribute('#mdlApiKey', 'placeholder'), '点右侧按钮用系统弹窗填密钥');
  queueSecret(host, null);
  await clickFor(page, '#mdlKeyNativeBtn', '已取消，密钥未改动');
  assert.equal((await profile(page, 'cloud')).hasApiKey, false);
  assert.equal(await page.isDisabled('#mdlKeyNativeBtn'), false);

  // Temperatures as sent: 0 stays 0, 1.5 stays 1.5.
  for (const [temp, want] of [['0', 0], ['1.5', 1.5]]) {
    await page.click(card('cloud', 'data-edit-model'));
    await fillEditor(page, { temp });
    await clickFor(page, '#saveModelBtn', '模型已保存');
    assert.equal((await profile(page, 'cloud')).temperature, want, temp);
  }

  // A renamed ComfyUI profile keeps its kind.
  await page.click(card('comfy', 'data-edit-model'));
  assert.equal(await page.inputValue('#mdlKind'), 'comfyui');
  await fillEditor(page, { name: '生图改名' });
  await clickFor(page, '#saveModelBtn', '模型已保存');
  const comfy = await profile(page, 'comfy');
  assert.deepEqual([comfy.name, comfy.kind], ['生图改名', 'comfyui']);
  assert.match(await page.textContent('[data-model-card="comfy"]'), /本机生图 · 免密/);
  await page.context().close();
});

test('cards: default with undo, connectivity ok and failing, clear key and delete need a second click', async () => {
  const page = await openModels();
  await invoke(page, 'set_active_model', { id: 'local' });
  await page.evaluate(async () => { const p = window.__tavroPage; p.state.models = await p.invoke('get_bootstrap').then((b) => b.models); p.modelsConsole.renderModels(); });

  // Smart routing was on: making a model the default turns it off, and says so.
  const settings = await invoke(page, 'update_settings', { smartRoutingEnabled: true });
  await page.evaluate((s) => { window.__tavroPage.state.settings = s; }, settings);
  await clickFor(page, card('cloud', 'data-act-model'), '默认模型已切换并锁定（已关闭智能路由，固定使用默认模型）');
  assert.equal((await invoke(page, 'get_bootstrap')).settings.smartRoutingEnabled, false);
  assert.equal((await profile(page, 'cloud')).active, true);
  assert.equal(await page.textContent('#modelSelect option:checked'), '云端 (gpt-x)（未配密钥 · 不会被调用）');
  await page.click('#toast .toast-undo-btn');
  await toast(page, '已撤销');
  assert.equal((await profile(page, 'local')).active, true);
  await page.waitForSelector('[data-model-card="local"].active-card');

  // The reply's preview reads as words, not Markdown source.
  await fetch(`${standin.base}/__script`, { method: 'POST', body: JSON.stringify({ shape: 'chat', replies: [{ text: '**你好**[^1]\n\n[^1]: 脚注' }] }) });
  await clickFor(page, card('local', 'data-test-model'), '连通成功（');
  assert.match(await page.textContent('#toast'), /^连通成功（\d+ms）：你好$/);
  await clickFor(page, card('cloud', 'data-test-model'), '连通失败（');
  assert.match(await page.textContent('#toast'), /云端模型尚未配置 API Key/);

  queueSecret(host, 'sk-clear-me');
  assert.equal(await page.getAttribute('[data-model-card="cloud"] .dot', 'class'), 'dot off');
  await page.click(card('cloud', 'data-edit-model'));
  await clickFor(page, '#mdlKeyNativeBtn', '密钥已加密保存');
  // A keyed endpoint on this machine that no engine probe watches is called
  // like a remote one: its dot is lit.
  await page.waitForSelector('[data-model-card="cloud"] .dot.on');
  await page.click(card('cloud', 'data-clear-key'));
  assert.equal(await page.textContent(card('cloud', 'data-clear-key')), '确认清空?');
  assert.equal((await profile(page, 'cloud')).hasApiKey, true);
  await clickFor(page, card('cloud', 'data-clear-key'), '已从 AES-256-GCM 密钥库清除该密钥');
  assert.equal((await profile(page, 'cloud')).hasApiKey, false);

  const count = (await invoke(page, 'get_bootstrap')).models.length;
  await page.click(card('cloud', 'data-del-model'));
  assert.equal(await page.textContent(card('cloud', 'data-del-model')), '确认删?');
  assert.equal((await invoke(page, 'get_bootstrap')).models.length, count);
  await clickFor(page, card('cloud', 'data-del-model'), '已删除模型配置');
  assert.equal(await page.$('[data-model-card="cloud"]'), null);
  assert.equal(await page.textContent('#mdlEditorHeading'), '新增或更新模型端点');
  assert.equal((await invoke(page, 'get_bootstrap')).models.length, count - 1);
  await shot(page, 'models-mine');
  await page.context().close();
});

test('catalogue tables: hosts, configured rows, filter chips', async () => {
  const page = await openRealPage(browser, host, { manualBoot: true });
  const got = await page.evaluate(async () => {
    const { normProviderHost, isProviderConfigured } = await import('/ext-tools.js');
    const { matchProviderFilter } = await import('/models-console.js');
    const profiles = [{ id: 'p1', kind: 'openai', baseUrl: 'http://127.0.0.1:1234/v1' }];
    const rows = {
      lm: { id: 'lmstudio', name: 'LM Studio', baseUrl: 'https://localhost:1234/v1', goodAt: ['本地'] },
      compat: { id: 'openai_compat', name: 'OpenAI 兼容', baseUrl: 'http://127.0.0.1:1234/v1' },
      ds: { id: 'deepseek', name: 'DeepSeek', baseUrl: 'https://api.deepseek.com/v1', tier: 'cheap', goodAt: ['代码'] },
      claude: { id: 'anthropic', name: 'Anthropic', wire: 'anthropic', baseUrl: 'https://api.anthropic.com', tier: 'strong' },
      groq: { id: 'groq', name: 'Groq', baseUrl: 'https://api.groq.com/openai/v1', goodAt: ['免费额度'] },
      comfy: { id: 'comfyui', name: 'ComfyUI', wire: 'image', baseUrl: 'http://127.0.0.1:8188' },
    };
    const filters = ['all', 'cn', 'intl', 'local', 'anthropic', 'cheap', 'strong'];
    return {
      hosts: ['https://LOCALHOST:1234/v1', 'api.x.com/v1/chat', '', 'http://a.b'].map(normProviderHost),
      configured: Object.fromEntries(Object.entries(rows).map(([k, r]) => [k, isProviderConfigured(r, profiles, [])])),
      comfyByEngine: isProviderConfigured(rows.comfy, [], [{ id: 'comfyui', online: false, models: [], note: '本机已安装 /opt/comfy' }]),
      comfyByProfile: isProviderConfigured(rows.comfy, [{ id: 'x', kind: 'openai', baseUrl: 'http://127.0.0.1:8188' }], []),
      chips: Object.fromEntries(Object.entries(rows).map(([k, r]) => [k, filters.filter((f) => matchProviderFilter(r, f)).join(',')])),
    };
  });
  assert.deepEqual(got.hosts, ['127.0.0.1:1234', 'api.x.com', '', 'a.b']);
  assert.deepEqual(got.configured, { lm: true, compat: false, ds: false, claude: false, groq: false, comfy: false });
  assert.equal(got.comfyByEngine, true);
  assert.equal(got.comfyByProfile, true);
  assert.deepEqual(got.chips, {
    lm: 'all,local', compat: 'all', ds: 'all,cn,cheap', claude: 'all,intl,anthropic,strong', groq: 'all,intl,cheap', comfy: 'all,local',
  });

  // Before the catalogue has arrived: 70 stands for the total and the tab keeps its label.
  await page.evaluate(() => { window.__tavroPage.state.providerCatalog = []; window.__tavroPage.modelsConsole.renderProviderCatalog(); });
  assert.equal(await page.textContent('#providerCountPill'), '待装 0 / 全球 70 家（已配 0 家）');
  assert.equal(await page.textContent('#catalogTabBtn'), '全球 API 市场');
  await page.context().close();
});

test('catalogue: installing a preset hides its row; the toggle shows configured rows again', async () => {
  const page = await openModels();
  await page.click('[data-mdl-tab="catalog"]');
  await page.waitForSelector('[data-install-preset="deepseek"]');
  assert.match(await page.textContent('#catalogTabBtn'), /^全球 \d+ 家 API 市场$/);
  await page.fill('#providerCatalogSearch', 'deepseek');
  await clickFor(page, '[data-install-preset="deepseek"]', '已装入预设模型');
  assert.ok(await profile(page, 'preset-deepseek'));
  assert.equal(await page.$('[data-install-preset="deepseek"]'), null);
  await page.click('#toggleConfiguredProvBtn');
  assert.match(await page.textContent('#toggleConfiguredProvBtn'), /^隐藏已配 \(\d+\)$/);
  assert.equal(await page.textContent('[data-install-preset="deepseek"]'), '再装一个');
  await page.click('[data-prov-filter="local"]');
  assert.equal(await page.$('[data-install-preset="deepseek"]'), null);
  assert.equal(await page.$$eval('[data-prov-filter].active', (l) => l.map((b) => b.dataset.provFilter).join()), 'local');
  await page.context().close();
});

test('routing: the ledger counts a streamed turn; switch with undo, cooldowns cleared; Ollama import and engine import', async () => {
  const page = await openModels();
  const calls = async () => (await invoke(page, 'router_ledger_status')).totalCalls;
  const before = await calls();
  await invoke(page, 'set_active_model', { id: 'local' });
  await fetch(`${standin.base}/__script`, { method: 'POST', body: JSON.stringify({ shape: 'chat', replies: [{ text: '流式回答', deltaBytes: 3 }] }) });
  await page.click('.nav-btn[data-view="chat"]');
  await page.fill('#chatInput', '路由账本');
  await page.press('#chatInput', 'Enter');
  await page.waitForSelector('.msg.assistant:not(.live)', { timeout: 30000 });
  await page.waitForFunction(() => !window.__tavroPage.state.sending);
  await page.click('.nav-btn[data-view="models"]');
  await page.click('[data-mdl-tab="router"]');
  await page.click('#refreshRouterLedgerBtn');
  await page.waitForFunction((n) => new RegExp(`^累计路由调用 ${n} 次`).test(document.getElementById('routerLedgerSummary').textContent), before + 1);
  assert.equal(await calls(), before + 1);

  await page.check('#smartRoutingCb');
  await toast(page, '已启用智能三级任务路由');
  assert.equal((await invoke(page, 'get_bootstrap')).settings.smartRoutingEnabled, true);
  await page.click('#toast .toast-undo-btn');
  await toast(page, '已撤销');
  assert.equal(await page.isChecked('#smartRoutingCb'), false);
  await clickFor(page, '#clearCooldownsBtn', '已清除全部 429 冷却记录');
  assert.match(await page.textContent('#routerLedgerSummary'), /^累计路由调用 \d+ 次 · 实估 \$[\d.]+ vs 全强基线 \$[\d.]+（节省 [\d.]+%）· 429 冷却中 0 家 · 容灾切换 \d+ 次$/);

  await fetch(`${standin.ollama}/__models`, { method: 'POST', body: JSON.stringify(['qwen3:8b', 'llama3:latest']) });
  await page.click('#probeOllamaBtn');
  await page.waitForFunction(() => /本机 Ollama 在线 .* 2 个本地模型/.test(document.getElementById('ollamaDetail').textContent));
  await clickFor(page, '#importOllamaBtn', '已探测 2 个本地模型，新导入');
  const models = (await invoke(page, 'get_bootstrap')).models.map((m) => m.model);
  assert.ok(models.includes('qwen3:8b') && models.includes('llama3:latest'), models.join());

  await clickFor(page, '#probeLocalEnginesBtn', '本地引擎探测完成：');
  assert.equal(await page.textContent('#probeLocalEnginesBtn'), '并发探测本地引擎');
  const btn = await page.waitForSelector('#localEnginesList [data-import-local-model="qwen3:8b"]');
  assert.equal(await btn.textContent(), '+ 导入 qwen3:8b');
  await btn.click();
  await toast(page, '已导入本地模型：qwen3:8b');
  await page.context().close();
});

test('the local ComfyUI card shows for a seen engine and goes once a ComfyUI profile exists', async () => {
  const page = await openRealPage(browser, host, { manualBoot: true });
  const got = await page.evaluate(async () => {
    const { renderLocalComfySummary } = await import('/ext-tools.js');
    const el = document.getElementById('localComfyCard');
    const engine = { id: 'comfyui', kind: 'comfyui', name: 'ComfyUI', baseUrl: 'http://127.0.0.1:8188', online: true, models: ['a.ckpt', 'b.ckpt'], note: '' };
    const shown = (profiles, engines) => { renderLocalComfySummary(el, profiles, engines); return el.classList.contains('hidden') ? '' : el.textContent; };
    return {
      online: shown([], [engine]),
      withProfile: shown([{ id: 'x', kind: 'openai', baseUrl: 'http://127.0.0.1:8188/' }], [engine]),
      none: shown([], [{ ...engine, online: false, models: [] }]),
      installed: shown([], [{ ...engine, online: false, models: [], note: '本机已安装 /opt/comfy' }]),
    };
  });
  assert.match(got.online, /本机在线 :8188.*\+ 绑定 a\.ckpt.*已发现 2 个本机生图权重/);
  assert.equal(got.withProfile, '');
  assert.equal(got.none, '');
  assert.match(got.installed, /本机已装 · 待启动/);
  await page.context().close();
});

// The stand-in's /v1/models answers this list from now on.
const serveModels = (data) => fetch(`${standin.base}/__models`, { method: 'POST', body: JSON.stringify({ data }) });
// Records every command the page sends from now on, as the bridge posts it.
async function recordCalls(page) {
  const seen = [];
  await page.route('**/__shell/invoke', (route) => {
    try { seen.push(JSON.parse(route.request().postData())); } catch { /* not a command */ }
    route.continue();
  });
  return (cmd) => seen.filter((c) => c.cmd === cmd).map((c) => c.args);
}

test('discovery: 120 chips of 130 with the overflow line, the free box only with a free model; card pick switches, editor pick fills', async () => {
  const models = Array.from({ length: 130 }, (_, i) => ({ id: `m-${String(i).padStart(3, '0')}`, object: 'model', owned_by: 'standin' }));
  models[0].context_length = 131072;
  await serveModels(models);
  const page = await openModels();
  await clickFor(page, card('cloud2', 'data-fetch-models'), '');
  const drawer = '[data-models-drawer="cloud2"]';
  await page.waitForSelector(`${drawer}:not(.hidden) [data-pick-model]`);
  assert.equal(await page.$$eval(`${drawer} [data-pick-model]`, (l) => l.length), 120);
  assert.match(await page.textContent(drawer), /已展示前 120 \/ 130 个匹配模型，可输入关键词精准筛选/);
  assert.match(await page.textContent(drawer), /⚠️ 当前模型 gone-model 不在可用列表/);
  assert.equal(await page.textContent(`${drawer} [data-pick-model="m-000"]`), 'm-000 · 128K');
  assert.equal(await page.$(`${drawer} [data-drawer-free]`), null);
  await page.fill(`${drawer} [data-drawer-filter]`, 'M-12');
  assert.deepEqual(await page.$$eval(`${drawer} [data-pick-model]`, (l) => l.map((b) => b.textContent)), ['m-120', 'm-121', 'm-122', 'm-123', 'm-124', 'm-125', 'm-126', 'm-127', 'm-128', 'm-129']);
  await page.fill(`${drawer} [data-drawer-filter]`, 'nothing-like-it');
  assert.equal(await page.textContent(`${drawer} [data-drawer-chips]`), '无匹配模型，请更换搜索词');
  await page.fill(`${drawer} [data-drawer-filter]`, 'm-00');
  await clickFor(page, `${drawer} [data-pick-model="m-005"]`, '已将该 API 切换为 m-005');
  const switched = await profile(page, 'cloud2');
  assert.deepEqual([switched.model, switched.active], ['m-005', false]);

  // A free model brings the box; the editor's pick only fills the field.
  await serveModels([...models.slice(0, 3), { id: 'gift:free', object: 'model', owned_by: 'standin' }]);
  await fillEditor(page, { kind: 'openai', baseUrl: `${standin.base}/v1`, model: '' });
  await page.click('#mdlFetchModelsBtn');
  await page.waitForSelector('#mdlEditorModelsDrawer [data-drawer-free]');
  await page.check('#mdlEditorModelsDrawer [data-drawer-free]');
  assert.deepEqual(await page.$$eval('#mdlEditorModelsDrawer [data-pick-model]', (l) => l.map((b) => b.getAttribute('data-pick-model'))), ['gift:free']);
  const before = JSON.stringify((await invoke(page, 'get_bootstrap')).models);
  await clickFor(page, '#mdlEditorModelsDrawer [data-pick-model="gift:free"]', '已填入模型：gift:free，点击下方保存生效');
  assert.equal(await page.inputValue('#mdlModel'), 'gift:free');
  assert.equal(JSON.stringify((await invoke(page, 'get_bootstrap')).models), before);
  assert.equal(await page.textContent('#mdlFetchModelsBtn'), '查可用模型');
  await page.context().close();
});

test('discovery in a new profile\'s editor sends the key just stored for it, and only to the address the editor names', async () => {
  await serveModels([{ id: 'keyed-1', object: 'model', owned_by: 'standin' }]);
  // The stand-in now lists its models only for this key (no replies queued).
  const keyed = (key) => fetch(`${standin.base}/__script`, { method: 'POST', body: JSON.stringify({ shape: 'chat', replies: [], key }) });
  await keyed('sk-listing');
  try {
    const page = await openModels();
    await fillEditor(page, { kind: 'openai', name: '新密钥端点', baseUrl: `${standin.base}/v1`, model: '' });
    queueSecret(host, 'sk-listing');
    await clickFor(page, '#mdlKeyNativeBtn', '密钥已加密保存（明文未经过页面）');
    await page.click('#mdlFetchModelsBtn');
    await page.waitForSelector('#mdlEditorModelsDrawer [data-pick-model="keyed-1"]');
    assert.doesNotMatch(await page.textContent('#mdlEditorModelsDrawer'), /鉴权失败/);
    // Without a key stored for the form, the provider still refuses.
    await page.evaluate(() => { window.__tavroPage.state.nativeKeyModelId = ''; });
    await page.click('#mdlFetchModelsBtn');
    await page.waitForFunction(() => /拉取失败/.test(document.getElementById('mdlEditorModelsDrawer')?.textContent || ''));
    await page.context().close();
  } finally {
    await keyed(null);
  }
});

test('discovery bulk check skips profiles without key or Ollama kind; the arena sends the first three; bad eval JSON is refused', async () => {
  await serveModels([{ id: 'standin-1', object: 'model', owned_by: 'standin' }]);
  const page = await openModels();
  for (const modelName of ['extra-a', 'extra-b']) await invoke(page, 'import_local_engine_model', { engineName: 'Local', baseUrl: `${standin.base}/v1`, modelName });
  await page.evaluate(async () => { const p = window.__tavroPage; p.state.models = (await p.invoke('get_bootstrap')).models; p.modelsConsole.renderModels(); });
  const calls = await recordCalls(page);
  await clickFor(page, '#diagnoseAllApisBtn', '全量探测完成：');
  const probed = calls('fetch_provider_models').map((a) => a.profileId);
  const state = await page.evaluate(() => window.__tavroPage.state.models);
  assert.deepEqual(probed.sort(), state.filter((m) => m.kind === 'ollama' || m.hasApiKey).map((m) => m.id).sort());
  assert.ok(!probed.includes('cloud2') && !probed.includes('comfy'));
  assert.equal(await page.isHidden('[data-models-drawer="cloud2"]'), true);
  assert.equal(await page.isVisible('[data-models-drawer="local"]'), true);

  assert.ok(state.length >= 5, String(state.length));
  await page.fill('#arenaPromptInput', '一加一等于几？');
  await page.click('#arenaRunBtn');
  await page.waitForSelector('#arenaResultsGrid .arena-card');
  assert.deepEqual(calls('arena_compare_cmd')[0].modelIds, state.slice(0, 3).map((m) => m.id));

  await page.fill('#evalCasesInput', '[{"name": "坏"');
  await clickFor(page, '#evalSuiteRunBtn', '评测 JSON 格式错误：');
  assert.deepEqual(calls('eval_run_suite_cmd'), []);
  await page.context().close();
});

test('comparison tools: the hardware probe reads the GPU, the cost ledger paints its totals', async () => {
  const page = await openModels();
  await page.click('#hwProbeBtn');
  await page.waitForFunction(() => /GPU NVIDIA GeForce RTX 4090 \(/.test(document.getElementById('hwProbeOut').textContent));
  assert.match(await page.textContent('#hwProbeOut p'), /^.+ · RAM [\d.]+ GB · GPU NVIDIA GeForce RTX 4090 \([\d.]+ GB VRAM\)$/);
  assert.ok((await page.$$('#hwProbeOut .mdl-card')).length > 0);
  await page.click('#costReportBtn');
  await page.waitForFunction(() => document.getElementById('costReportOut').textContent.startsWith('总回复 '));
  assert.match(await page.textContent('#costReportOut p'), /^总回复 \d+ 轮 · 总 Prompt \d+ · 缓存命中 [\d.]+% · 估算 \$\d+\.\d{4}（缓存节省 \$\d+\.\d{4}）$/);
  await page.context().close();
});

test('while the chosen profile has no key the note names who is tried first, and who answers while the local engine is offline', () => {
  const chosen = { id: 'new', name: '新云', kind: 'openai', active: true };
  const local = { id: 'local', name: '本地', kind: 'ollama' };
  const keyed = { id: 'keyed', name: '有钥', kind: 'openai', hasApiKey: true };
  for (const [models, ollama, note] of [
    [[chosen, local, keyed], { online: true }, '现先由「本地」回答'],
    [[chosen, local, keyed], { online: false }, '本机 Ollama 离线，「本地」答不了，将改由「有钥」回答'],
    [[chosen, local], { online: false }, '本机 Ollama 离线，「本地」答不了，暂无其他可用模型'],
    [[chosen, keyed, local], { online: false }, '现先由「有钥」回答'],
    [[chosen], { online: false }, ''],
  ]) assert.equal(standInNote(models, ollama), note, JSON.stringify(models.map((m) => m.id)));
});

test('a profile without a key is marked and never shown as the answering one; a turn says who answered; a preset without an address opens the form', async () => {
  const page = await openModels();
  await invoke(page, 'set_active_model', { id: 'local' });

  // The catalogue's card without a fixed address fills the editor and waits for one.
  await page.click('[data-mdl-tab="catalog"]');
  await clickFor(page, '[data-install-preset="openai_compat"]', '「通用 OpenAI 兼容接口」没有固定地址：请填写');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'mdlBaseUrl');
  assert.match(await page.textContent('#mdlBaseUrlHint'), /没有固定地址/);
  assert.equal(await page.isVisible('#mdlBaseUrlHint'), true);
  assert.deepEqual([await page.inputValue('#mdlKind'), await page.inputValue('#mdlName')], ['openai', '通用 OpenAI 兼容接口']);

  // Saved without a key: the save says it will not answer, and who does.
  await fillEditor(page, { baseUrl: `${standin.base}/v1`, model: 'gpt-compat' });
  await clickFor(page, '#saveModelBtn', '模型已保存，但还没有 API 密钥，配好前不会用它回答（现先由「本地」回答）');
  assert.equal(await page.isHidden('#mdlBaseUrlHint'), true);
  const saved = await page.evaluate(() => window.__tavroPage.state.models.find((m) => m.model === 'gpt-compat'));
  assert.deepEqual([saved.active, saved.hasApiKey], [true, false]);
  assert.match(await page.textContent(`[data-model-card="${saved.id}"] .pill`), /^未配密钥 · 不会被调用$/);
  assert.equal(await page.textContent('#modelSelect option:checked'), '通用 OpenAI 兼容接口 (gpt-compat)（未配密钥 · 不会被调用）');
  assert.match(await page.textContent(`#botModelSelect option[value="${saved.id}"]`), /（未配密钥 · 不会被调用）$/);

  // The composer and the inspector name the model that answers.
  await page.click('.nav-btn[data-view="chat"]');
  await page.click('#newChatBtn');
  assert.match(await page.textContent('#reasoningTriggerBtn'), /^本地（离线） · /);
  await fetch(`${standin.base}/__script`, { method: 'POST', body: JSON.stringify({ shape: 'chat', replies: [{ text: '本地在答' }] }) });
  await page.fill('#chatInput', '谁来回答');
  await page.press('#chatInput', 'Enter');
  const answer = page.locator('.msg.assistant:not(.live)').last();
  await answer.locator('.notice-pill.warn').waitFor({ timeout: 30000 });
  assert.equal(await answer.locator('.notice-pill.warn').textContent(), '⚠️ 所选模型「通用 OpenAI 兼容接口」尚未配置 API 密钥，已跳过；本轮由「本地 · standin-1」回答');
  assert.equal(await answer.locator('.author').textContent(), '本地 (standin-1)');
  await page.context().close();
});

test('a keyless choice with the local engine offline: the chip and the one notice name the keyed model that answers, the reason in Chinese', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tq-page-keyless-'));
  writeFileSync(join(dir, 'models.json'), JSON.stringify([
    { id: 'kb', name: 'Keyless B', kind: 'openai', baseUrl: `${standin.base}/v1`, model: 'kb-1', active: true },
    { id: 'down', name: '本地 Ollama（离线优先）', kind: 'ollama', baseUrl: 'http://127.0.0.1:1/v1', model: 'llama3' },
    { id: 'keyed', name: '有钥模型', kind: 'openai', baseUrl: `${standin.base}/v1`, model: 'gpt-k' },
  ]));
  writeFileSync(join(dir, 'settings.json'), JSON.stringify({ ollamaUrl: 'http://127.0.0.1:1' }));
  const own = await startHost({ TAVRO_QENTA_DATA_DIR: dir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  try {
    const page = await openRealPage(browser, own);
    await ready(page);
    queueSecret(own, 'sk-keyed');
    await invoke(page, 'save_model_key_native', { modelId: 'keyed' });
    await page.evaluate(async () => { const p = window.__tavroPage; p.state.models = (await p.invoke('get_bootstrap')).models; p.modelsConsole.renderModelSelect(); });
    await page.waitForFunction(() => window.__tavroPage.state.ollama && !window.__tavroPage.state.ollama.online);
    await page.click('#newChatBtn');
    await page.waitForFunction(() => /^有钥模型 · /.test(document.getElementById('reasoningTriggerBtn').textContent));

    await fetch(`${standin.base}/__script`, { method: 'POST', body: JSON.stringify({ shape: 'chat', replies: [{ text: '有钥在答' }] }) });
    await page.fill('#chatInput', '谁来回答');
    await page.press('#chatInput', 'Enter');
    const answer = page.locator('.msg.assistant:not(.live)').last();
    await answer.locator('.notice-pill').first().waitFor({ timeout: 30000 });
    assert.equal(await answer.locator('.author').textContent(), '有钥模型 (gpt-k)');
    assert.deepEqual(await answer.locator('.notice-pill').allTextContents(), [
      '⚠️ 所选模型「Keyless B」尚未配置 API 密钥，已跳过',
      '⚡ 已容灾切换至「有钥模型 · gpt-k」（原因：[本地 Ollama（离线优先）] 无法连接（服务未运行或地址不可达））',
    ]);
    await shot(page, 'keyless-choice-answered');
    await page.context().close();
  } finally {
    own.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a key stored for another address: the card says so, the key is not used there, and re-enter binds one to this address', async () => {
  const page = await openModels();
  await invoke(page, 'save_model_profile', { input: { id: 'far', name: '远端', kind: 'openai', baseUrl: `${standin.base}/v1`, model: 'gpt-far', apiKey: 'sk-far-user' } });
  // The record comes back from a snapshot that names another address for it.
  const own = await invoke(page, 'backup_data_bundle');
  const snapshot = JSON.parse(readFileSync(own.fullPath, 'utf8'));
  snapshot.models.find((m) => m.id === 'far').baseUrl = `${standin.base}/elsewhere/v1`;
  writeFileSync(`${own.fullPath}.far.json`, JSON.stringify(snapshot));
  await invoke(page, 'restore_data_bundle', { relPath: `${own.relPath}.far.json` });
  // Held as an address new to this machine until the user takes it.
  await invoke(page, 'restore_take_held', { kind: 'model', id: 'far' });
  await page.evaluate(async () => { const p = window.__tavroPage; p.state.models = await p.invoke('get_bootstrap').then((b) => b.models); p.modelsConsole.renderModels(); });

  const far = await profile(page, 'far');
  assert.deepEqual([far.hasApiKey, far.keyElsewhere], [false, true]);
  assert.equal(await page.textContent('[data-key-elsewhere="far"] .pill'), '密钥是为另一个地址保存的');
  assert.match(await page.textContent('[data-model-card="far"] .pill'), /^未配密钥 · 不会被调用$/);

  queueSecret(host, 'sk-far-here');
  await clickFor(page, card('far', 'data-rekey-model'), '密钥已加密保存（明文未经过页面）');
  const bound = await profile(page, 'far');
  assert.deepEqual([bound.hasApiKey, bound.keyElsewhere], [true, false]);
  assert.equal(await page.isHidden('[data-key-elsewhere="far"]'), true);
  // An entry that opens for no one (flagged at start, see the key identity
  // tests) says so in its own words.
  await page.evaluate(() => {
    const p = window.__tavroPage;
    p.state.models = p.state.models.map((m) => (m.id === 'far' ? { ...m, hasApiKey: false, keyDamaged: true } : m));
    p.modelsConsole.renderModels();
  });
  assert.equal(await page.textContent('[data-key-damaged="far"] .pill'), '保存的密钥已损坏，无法读取');
  assert.equal(await page.isHidden('[data-key-elsewhere="far"]'), true);
  await invoke(page, 'delete_model_profile', { id: 'far' });
  await page.context().close();
});

test('a profile is ready once a call to it can go out', () => {
  const ollama = { online: false, baseUrl: 'http://127.0.0.1:11434' };
  const engines = [{ online: true, baseUrl: 'http://127.0.0.1:8080/v1' }, { online: false, baseUrl: 'http://127.0.0.1:1234/v1' }];
  const cases = [
    ['remote with a key', { kind: 'openai', baseUrl: 'https://api.example.com/v1', hasApiKey: true }, true],
    ['remote without a key', { kind: 'openai', baseUrl: 'https://api.example.com/v1' }, false],
    ['Ollama stopped', { kind: 'ollama', baseUrl: 'http://127.0.0.1:11434/v1' }, false],
    ['local engine answering', { kind: 'openai', baseUrl: 'http://localhost:8080/v1' }, true],
    ['keyed local engine stopped', { kind: 'openai', baseUrl: 'http://127.0.0.1:1234/v1', hasApiKey: true }, false],
    ['keyed loopback gateway no probe watches', { kind: 'openai', baseUrl: 'http://127.0.0.1:4000/v1', hasApiKey: true }, true],
    ['keyless loopback no probe watches', { kind: 'openai', baseUrl: 'http://127.0.0.1:4000/v1' }, false],
    ['Ollama kind elsewhere on loopback', { kind: 'ollama', baseUrl: 'http://127.0.0.1:4000/v1', hasApiKey: true }, false],
  ];
  for (const [what, profile, ready] of cases) assert.equal(isReadyProfile(profile, ollama, engines), ready, what);
});
