// The built-in tools strip and the user-defined HTTP tools of the ecosystem
// centre against the real command table and a loopback REST API.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { clickFor, startRealSession, queueSecret } from './harness.mjs';

let session, host, page, api, apiBase;
const seen = [];

before(async () => {
  api = createServer((req, res) => {
    seen.push({ url: req.url, auth: req.headers.authorization || '' });
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ ok: true, path: req.url }));
  });
  await new Promise((r) => api.listen(0, '127.0.0.1', r));
  apiBase = `http://127.0.0.1:${api.address().port}`;
  session = await startRealSession();
  ({ host, page } = session);
});
after(async () => {
  await session?.stop();
  api?.close();
});

test('the header and parameter grammars', async () => {
  const got = await page.evaluate(async () => {
    const m = await import('/ext-tools.js');
    const h = (t) => m.parseHttpHeadersText(t);
    const p = (t) => m.parseHttpParamsText(t);
    return {
      secret: h('authorization=$yuque_token X-Key=$opt? Accept=application/json'),
      skipped: h('novalue =x a=b=c'),
      empty: h('   '),
      params: p('page id*:path:编号 city*:query:city name q:body:a:b *:query :path'),
    };
  });
  assert.deepEqual(got.secret, [
    { name: 'authorization', envKey: 'YUQUE_TOKEN', prefix: 'Bearer ', optional: false },
    { name: 'X-Key', envKey: 'OPT', prefix: '', optional: true },
    { name: 'Accept', prefix: '', optional: false, value: 'application/json' },
  ]);
  assert.deepEqual(got.skipped, [{ name: 'a', prefix: '', optional: false, value: 'b=c' }]);
  assert.deepEqual(got.empty, []);
  assert.deepEqual(got.params, [
    { name: 'page', location: 'query', description: 'page', required: false },
    { name: 'id', location: 'path', description: '编号', required: true },
    // A description goes on past a space.
    { name: 'city', location: 'query', description: 'city name', required: true },
    { name: 'q', location: 'body', description: 'a:b', required: false },
  ]);
});

test('the built-in strip: a click puts the sample in, a selection keeps a typed value, git.status empties the field', async () => {
  await page.click('.nav-btn[data-view="extensions"]');
  assert.equal(await page.$$eval('#builtinToolsStrip [data-builtin-tool]', (b) => b.length), 14);
  await page.click('[data-builtin-tool="weather.current"]');
  assert.equal(await page.inputValue('#builtinToolArgInput'), '上海');
  assert.equal(await page.textContent('#builtinToolSelected'), 'weather.current');
  assert.ok(await page.isVisible('#builtinRunnerBox'));
  await page.fill('#builtinToolArgInput', '北京');
  await page.evaluate(() => window.__tavroPage.extTools.selectBuiltinTool('npm.package'));
  assert.equal(await page.inputValue('#builtinToolArgInput'), '北京');
  await page.click('[data-builtin-tool="git.status"]');
  assert.equal(await page.inputValue('#builtinToolArgInput'), '');
  assert.match(await page.getAttribute('#builtinToolArgInput', 'placeholder'), /无需参数/);
  await page.fill('#builtinToolArgInput', 'ignored');
  await page.click('#builtinRunBtn');
  await page.waitForFunction(() => !document.getElementById('builtinRunOut').textContent.startsWith('正在运行'));
  assert.doesNotMatch(await page.textContent('#builtinRunOut'), /ignored/);
});

test('HTTP tools: save with a secret variable, test, imports and delete', async () => {
  await page.click('.nav-btn[data-view="extensions"]');
  await page.click('[data-ext-tab="http"]');
  await page.fill('#htSecretKeyInput', 'api_token');
  queueSecret(host, 'tok-123');
  await clickFor(page, '#htSaveSecretBtn', '密钥已加密保存');

  await page.fill('#htNameInput', 'echo_api');
  await page.fill('#htUrlInput', `${apiBase}/items`);
  await page.fill('#htDescInput', '回显测试接口，按编号读取');
  await page.fill('#htHeadersInput', 'Authorization=$API_TOKEN');
  await page.fill('#htParamsInput', 'city*:query:city name page:query:页码');
  await clickFor(page, '#htSaveBtn', '自定义 HTTP API 工具已保存');
  assert.equal(await page.inputValue('#htNameInput'), '');
  assert.equal(await page.inputValue('#htHeadersInput'), 'Authorization=$API_TOKEN');
  const [t] = await page.evaluate(() => window.__tavroPage.state.httpTools);
  assert.deepEqual(t.params.map((p) => [p.name, p.description, p.required]), [['city', 'city name', true], ['page', '页码', false]]);
  // The required parameter is asked for where it can be typed, before any call.
  const calls = seen.length;
  await page.click(`[data-test-ht="${t.id}"]`);
  assert.equal(await page.textContent('#htTestOut'), `试调「${t.name}」需要必填参数：city（city name），请在上方「试调参数」中填写后再点试调`);
  assert.equal(await page.inputValue('#htTestArgsInput'), 'city=');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'htTestArgsInput');
  assert.equal(seen.length, calls);
  await page.fill('#htTestArgsInput', 'city=上海 page=2');
  await page.click(`[data-test-ht="${t.id}"]`);
  await page.waitForFunction(() => document.getElementById('htTestOut').textContent.includes('"status"'));
  assert.equal(seen.at(-1)?.auth, 'Bearer tok-123', await page.textContent('#htTestOut'));
  const query = new URL(seen.at(-1).url, apiBase).searchParams;
  assert.deepEqual([query.get('city'), query.get('page')], ['上海', '2']);
  await page.fill('#htTestArgsInput', '{"city": 1');
  await page.click(`[data-test-ht="${t.id}"]`);
  assert.match(await page.textContent('#htTestOut'), /^试调参数格式有误/);
  assert.doesNotMatch(await page.textContent('#htTestOut'), /tok-123/);

  await clickFor(page, '#htImportCurlBtn', '请粘贴 cURL 命令');
  await page.fill('#htImportInput', `curl -H 'Authorization: Bearer abc' ${apiBase}/users`);
  await clickFor(page, '#htImportCurlBtn', 'cURL 已解析导入');
  await page.fill('#htImportInput', JSON.stringify({ openapi: '3.0.0', info: { title: 'x', version: '1' }, servers: [{ url: apiBase }],
    paths: { '/pets': { get: { operationId: 'listPets', summary: '列出全部宠物记录' } } } }));
  await clickFor(page, '#htImportOpenApiBtn', 'OpenAPI 批量导入成功（当前共 3 个自定义 API）');

  await page.click(`[data-del-ht="${t.id}"]`);
  await clickFor(page, `[data-del-ht="${t.id}"]`, '已删除自定义 HTTP 工具');
  assert.equal((await page.evaluate(() => window.__tavroPage.state.httpTools)).length, 2);

  await page.click('#htSaveSecretBtn', { modifiers: ['Shift'] });
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('已清除密钥 API_TOKEN'));
});
