// The MCP marketplace of the ecosystem centre against the real command
// table: the embedded catalogue, install, the Glama key through the
// credential dialog, and how result cards and counts are drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { clickFor, startRealSession, queueSecret } from './harness.mjs';

let session, host, page;

before(async () => {
  session = await startRealSession();
  ({ host, page } = session);
  await page.click('.nav-btn[data-view="extensions"]');
});
after(async () => {
  await session?.stop();
});

test('the offline catalogue lists, and an install marks the card and the server list', async () => {
  await clickFor(page, '#mktOfflineBtn', '已加载离线精选（');
  const items = await page.evaluate(() => window.__tavroPage.state.marketplaceItems);
  assert.ok(items.length > 50);
  assert.equal(await page.getAttribute('[data-mkt-source].active', 'data-mkt-source'), 'offline');
  assert.equal(await page.$$eval('#mktResultsList .mkt-card', (c) => c.length), items.length);
  assert.match(await page.textContent('#mktStatusPill'), new RegExp(`^展示 ${items.length} / 可搜 \\d+`));

  const i = items.findIndex((x) => !x.refusedReason && x.transport !== 'http' && x.command);
  const btn = `[data-install-mkt="${i}"]`;
  assert.equal(await page.textContent(btn), '一键安装');
  await clickFor(page, btn, `已一键安装 MCP：${items[i].name}`);
  assert.equal(await page.textContent(btn), '已安装');
  assert.equal(await page.textContent('#installedMcpBadge'), '1');
  assert.ok((await page.evaluate(() => window.__tavroPage.state.mcpServers)).some((s) => s.id === items[i].id));
});

test('counts, refusals, auth pills and links as the cards draw them', async () => {
  const item = (over) => ({ id: 'x', name: 'X', source: 'smithery', transport: 'stdio', description: 'd', ...over });
  const render = (r) => page.evaluate((a) => window.__tavroPage.ecosystem.renderMarketplace(a, false), r);
  const cards = () => page.$$eval('#mktResultsList .mkt-card', (c) => c.map((e) => ({ text: e.textContent, cls: e.className, links: e.querySelectorAll('a').length })));
  await render({ items: [
    item({ id: 'u99', useCount: 99, auth: 'none' }), item({ id: 'u100', useCount: 100, auth: 'oauth-app' }), item({ id: 'u1500', useCount: 1500 }),
    item({ id: 'bad', refusedReason: '远程执行风险', repoUrl: 'file:///etc/passwd' }), item({ id: 'doc', repoUrl: 'https://example.org/doc', source: '' }),
  ], totalAvailable: 25300, page: 1, hasMore: true, sourceCounts: { smithery: 4 }, warnings: ['', 'Glama 未配置'] });
  const c = await cards();
  assert.doesNotMatch(c[0].text, /次使用/);
  assert.match(c[0].text, /免密/);
  assert.match(c[1].text, /100 次使用/);
  assert.match(c[1].text, /OAuth 2\.1/);
  assert.match(c[2].text, /1\.5k 次使用/);
  assert.match(c[2].text, /Token/);
  assert.match(c[3].cls, /\bwarn\b/);
  assert.match(c[3].text, /拒收原因：远程执行风险/);
  assert.match(c[3].text, /file:\/\/\/etc\/passwd/);
  assert.equal(c[3].links, 0);
  assert.equal(c[4].links, 1);
  assert.match(c[4].text, /community/);
  assert.ok(await page.isDisabled('[data-install-mkt="3"]'));
  assert.equal(await page.textContent('[data-install-mkt="3"]'), '黑名单拦截');
  assert.equal(await page.textContent('#mktCountBadge'), '25k+');
  assert.equal(await page.textContent('#mktStatusPill'), '展示 5 / 可搜 25300 (Smithery:4)');
  assert.equal(await page.textContent('#mktWarnings'), 'Glama 未配置');
  assert.equal(await page.textContent('#mktLoadMoreBtn'), '加载下一页 MCP（第 2 页）');
  assert.ok(await page.isVisible('#mktLoadMoreBtn'));
  await page.evaluate((a) => window.__tavroPage.ecosystem.renderMarketplace(a, true), { items: [item({ id: 'p2' })], totalAvailable: 999, page: 2, hasMore: false });
  assert.equal((await cards()).length, 6);
  assert.equal(await page.textContent('#mktCountBadge'), '999+');
  assert.ok(await page.isHidden('#mktLoadMoreBtn'));
  assert.ok(await page.isHidden('#mktWarnings'));
});

test('the Glama key goes through the dialog and a Shift-click clears it', async () => {
  await page.click('#ext-pane-market details summary');
  queueSecret(host, 'glama-secret');
  await clickFor(page, '#mktSaveGlamaKeyBtn', '密钥已加密保存（明文未经过页面）');
  assert.equal((await page.evaluate(() => window.__tavroPage.invoke('get_bootstrap'))).settings.glamaApiKeySet, true);
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.click('#mktSaveGlamaKeyBtn', { modifiers: ['Shift'] });
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('已清除 Glama API Key'));
  assert.equal(await page.evaluate(() => window.__tavroPage.state.settings.glamaApiKeySet), false);
});

test('connector categories', async () => {
  const rows = [
    [{ id: 'x', auth: 'none', name: 'GitHub' }, 'free'],
    [{ id: 'native_git_status', nativeZeroKey: true, auth: 'token' }, 'free'],
    [{ id: 'feishu-docs', name: 'Docs' }, 'cn'],
    [{ id: 'a', name: 'A', description: 'reads GitHub issues' }, 'dev'],
    [{ id: 'a', name: 'Postgres' }, 'cloud'],
    [{ id: 'a', name: 'Gitee mirror of GitHub' }, 'cn'],
    [{ id: 'a', name: 'Notion' }, 'collab'],
    [{ id: 'stripe', name: 'S' }, 'biz'],
    [{ id: 'figma', name: 'F' }, 'media'],
    [{ id: 'zz', name: 'Plain', description: 'nothing known' }, 'other'],
  ];
  const got = await page.evaluate(async (items) => {
    const m = await import('/workspace-ux.js');
    return items.map((it) => m.classifyConnector(it));
  }, rows.map(([it]) => it));
  assert.deepEqual(got, rows.map(([, c]) => c));
});

test('the connector directory: ready marks, filters and a built-in tool opening the market', async () => {
  await page.click('[data-ext-tab="connectors"]');
  await page.waitForFunction(() => document.getElementById('connectorsCountBadge').textContent !== '326+');
  assert.ok(await page.isVisible('[data-conn-card="native_web_read_url"]'));
  const all = await page.$$eval('#connectorsGrid .item-card', (c) => c.length);
  assert.equal(await page.textContent('#connectorsCountBadge'), `${all}+`);
  const { items } = await page.evaluate(() => window.__tavroPage.invoke('mcp_marketplace_search', { query: '', online: false, source: 'all', page: 1, limit: 450 }));
  // The catalogue repeats some ids across transports; pick entries whose id is unique.
  const unique = items.filter((x) => x.id && !x.refusedReason && items.filter((y) => y.id === x.id).length === 1);
  const byUrl = unique.find((x) => x.url && x.transport === 'http');
  const byId = unique.find((x) => x !== byUrl && x.url !== byUrl.url);
  await page.evaluate(([a, b]) => window.__tavroPage.ecosystem.renderMcpServers([
    { id: 'other', name: 'o', transport: 'http', url: `${a.url.toUpperCase()}/`, enabled: true },
    { id: b.id.toUpperCase(), name: 'b', transport: 'stdio', enabled: true },
  ]), [byUrl, byId]);
  for (const it of [byUrl, byId]) {
    assert.match(await page.textContent(`[data-conn-card="${it.id}"]`), /已就绪/);
    assert.equal(await page.getAttribute(`[data-conn-card="${it.id}"] [data-install-conn]`, 'data-conn-installed'), '1');
  }
  await page.click('#connectorsInstalledOnlyBtn');
  assert.equal(await page.$$eval('#connectorsGrid .item-card', (c) => c.length), 16);
  await page.click('#connectorsInstalledOnlyBtn');
  await page.click('[data-conn-cat="free"]');
  assert.ok(await page.isVisible('[data-conn-card="native_git_status"]'));
  await page.fill('#connectorsSearchInput', 'no-such-connector-anywhere');
  assert.match(await page.textContent('#connectorsGrid'), /当前分类或搜索词下无匹配连接器/);
  await page.fill('#connectorsSearchInput', 'weather');
  await page.click('[data-run-native-conn="weather.current"]');
  assert.equal(await page.getAttribute('[data-ext-tab].active', 'data-ext-tab'), 'market');
  assert.equal(await page.textContent('#builtinToolSelected'), 'weather.current');
  await page.evaluate(() => window.__tavroPage.ecosystem.renderMcpServers([]));
});
