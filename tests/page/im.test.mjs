// IM channels of the ecosystem centre against the real command table: the
// inbound listener on a free loopback port, a channel whose secret comes
// from the scripted credential dialog, and a loopback capture of the
// platform's webhook receiving the test message.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer as createTcp } from 'node:net';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startRealSession, clickFor, queueSecret, standInCommand, portsSentForEmptyField, openExtensions } from './harness.mjs';

let session, host, page, dataDir, capture, listenPort;
const received = [];
let captureStatus = 200;

const freePort = () => new Promise((resolve) => {
  const s = createTcp().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

before(async () => {
  // The webhook of a Feishu custom bot: JSON in, {"code":0,...} out.
  capture = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      received.push(JSON.parse(body));
      res.writeHead(captureStatus, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(captureStatus === 200 ? { code: 0, data: {}, msg: 'success' } : { code: 19001, msg: 'param invalid: incoming webhook access token invalid' }));
    });
  });
  await new Promise((r) => capture.listen(0, '127.0.0.1', r));
  // Saving an enabled channel starts the listener on the saved port: keep it off the shared default.
  listenPort = await freePort();
  dataDir = mkdtempSync(join(tmpdir(), 'tq-page-im-'));
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ imWebhookPort: listenPort }));
  session = await startRealSession({ TAVRO_QENTA_DATA_DIR: dataDir });
  ({ host, page } = session);
  await openExtensions(page);
  await page.click('[data-ext-tab="channels"]');
});
after(async () => {
  await session?.stop();
  capture?.close();
  rmSync(dataDir, { recursive: true, force: true });
});

const channels = () => page.evaluate(() => window.__TAVRO_SHELL__.core.invoke('im_channels_list', {}));

test('the listener: empty or zero port asks for 9928; start and stop on a free port', async () => {
  assert.equal(await page.inputValue('#imPortInput'), String(listenPort));
  assert.deepEqual(await portsSentForEmptyField(page, { cmd: 'im_webhook_start', field: '#imPortInput', button: '#imWebhookStartBtn', failText: '启动 IM Webhook 失败' }), [9928, 9928]);

  await page.fill('#imPortInput', String(listenPort));
  await clickFor(page, '#imWebhookStartBtn', `IM 入站 Webhook 服务已启动（:${listenPort}）`);
  assert.equal(await page.textContent('#imWebhookStatusPill'), `运行中 · :${listenPort} (收到 0)`);
  assert.equal(await page.textContent('#imEndpointHint'), `http://127.0.0.1:${listenPort}/webhook/<channel_id>`);
  await clickFor(page, '#imWebhookStopBtn', 'IM 入站 Webhook 服务已停止');
  assert.equal(await page.textContent('#imWebhookStatusPill'), '未启动');
});

test('a channel: secret by dialog, save with that id, test message, clear secret and delete', async () => {
  queueSecret(host, 'inbound-token');
  await clickFor(page, '#imSecretNativeBtn', '密钥已加密保存（明文未经过页面）');
  const nativeId = await page.evaluate(() => window.__tavroPage.state.nativeImChannelId);
  assert.ok(nativeId);

  const hostile = '<img src=x onerror="window.__pwned=1">研发群';
  await page.fill('#imNameInput', hostile);
  await page.fill('#imWebhookUrlInput', `http://127.0.0.1:${capture.address().port}/open-apis/bot/v2/hook/abc`);
  await page.fill('#imAllowedSendersInput', 'A， B;C');
  await page.evaluate(() => { document.getElementById('imBotSelect').value = ''; });
  await clickFor(page, '#imSaveChannelBtn', 'IM 通道已保存（凭据已存入 AES-256-GCM）');
  const [saved] = await channels();
  assert.equal(saved.id, nativeId);
  assert.equal(saved.botId, 'chief');
  assert.deepEqual(saved.allowedSenders, ['A', 'B', 'C']);
  assert.equal(saved.hasSecret, true);
  assert.equal(await page.evaluate(() => window.__tavroPage.state.nativeImChannelId), '');
  for (const id of ['#imNameInput', '#imAllowedSendersInput']) assert.equal(await page.inputValue(id), '');
  const card = `[data-im-card="${nativeId}"]`;
  const text = await page.textContent(card);
  assert.ok(text.includes(hostile));
  assert.match(text, /白名单 3 人/);
  // The kind by its name in the form, not its code.
  assert.equal(await page.textContent(`${card} .item-acts .pill >> nth=0`), '飞书机器人');
  assert.match(text, new RegExp(`ID: ${nativeId} · 路由 @chief · 入站路径 /webhook/${nativeId} · 收到 0 条`));
  assert.equal(await page.locator(`${card} img`).count(), 0);

  await clickFor(page, `[data-test-im="${nativeId}"]`, '测试消息已发出：');
  assert.equal(received.at(-1).content.text, 'Tavro Qenta 2.0 外部 IM 通道连通测试');
  // A platform refusal shows its text.
  captureStatus = 400;
  await clickFor(page, `[data-test-im="${nativeId}"]`, '发送测试消息失败：IM 平台返回 HTTP 400');
  captureStatus = 200;

  const clear = `[data-clear-im-secret="${nativeId}"]`;
  await page.click(clear);
  assert.equal(await page.textContent(clear), '确认清除?');
  assert.equal((await channels())[0].hasSecret, true);
  await clickFor(page, clear, '已清除该通道的入站密钥（AES-256-GCM 条目已删除）');
  assert.equal((await channels())[0].hasSecret, false);
  assert.equal(await page.locator(clear).count(), 0);

  const del = `[data-del-im="${nativeId}"]`;
  await page.click(del);
  assert.equal((await channels()).length, 1);
  await clickFor(page, del, '已删除 IM 通道');
  assert.deepEqual(await channels(), []);
  assert.match(await page.textContent('#imChannelsList'), /暂无外部 IM 机器人通道/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('a refused save keeps the form as typed', async () => {
  // The store refuses little; a failing disk is stood in for on the way.
  const save = await standInCommand(page, 'im_channel_save', { ok: false, value: '写入失败' });
  await page.fill('#imNameInput', '研发群');
  await page.fill('#imAllowedSendersInput', 'x, y');
  await clickFor(page, '#imSaveChannelBtn', '保存 IM 通道失败：写入失败');
  await save.stop();
  assert.equal(await page.inputValue('#imNameInput'), '研发群');
  assert.equal(await page.inputValue('#imAllowedSendersInput'), 'x, y');
});

test('a channel saved with no credential says so plainly, not that one was sealed', async () => {
  await page.fill('#imNameInput', '通知群');
  await page.fill('#imAllowedSendersInput', '');
  await clickFor(page, '#imSaveChannelBtn', 'IM 通道已保存');
  assert.equal(await page.textContent('#toast'), 'IM 通道已保存');
  const [saved] = (await channels()).filter((c) => c.name === '通知群');
  assert.equal(saved.hasSecret, false);
  await page.click(`[data-del-im="${saved.id}"]`);
  await clickFor(page, `[data-del-im="${saved.id}"]`, '已删除 IM 通道');
});
