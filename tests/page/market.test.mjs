// The MCP marketplace of the ecosystem centre against the real command
// table: the embedded catalogue, install, the Glama key through the
// credential dialog, and how result cards and counts are drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { waitReady as ready, clickFor, startHost, launchBrowser, openRealPage, queueSecret } from './harness.mjs';

let host, browser, page;

before(async () => {
  host = await startHost({ TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  browser = await launchBrowser();
  page = await openRealPage(browser, host);
  await ready(page);
  await page.click('.nav-btn[data-view="extensions"]');
});
after(async () => {
  await browser?.close();
  host?.stop();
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
