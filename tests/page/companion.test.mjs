// The phone companion panel against the real gateway: start on a free
// loopback port, a pair code whose QR tile decodes to the pairing link, a
// device paired through the gateway's own route, revoke and stop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { request } from 'node:http';
import { createRequire } from 'node:module';
import { startRealSession, clickFor, portsSentForEmptyField, openExtensions } from './harness.mjs';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const jsQR = require('jsqr');
let session, page;

const freePort = () => new Promise((resolve) => {
  const s = createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

before(async () => {
  // The relay client must not reach outside the machine.
  session = await startRealSession({ TAVRO_RELAY_BASE: 'http://127.0.0.1:9' });
  ({ page } = session);
  await openExtensions(page);
  await page.click('[data-ext-tab="companion"]');
});
after(async () => { await session?.stop(); });

// The QR tile drawn onto a canvas, read back as pixels and decoded here.
async function decodeQrTile() {
  const img = await page.evaluate(async () => {
    const svg = document.querySelector('#companionPairBox svg');
    const pic = new Image();
    pic.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(new XMLSerializer().serializeToString(svg))}`;
    await pic.decode();
    const c = document.createElement('canvas');
    c.width = 256; c.height = 256;
    const g = c.getContext('2d');
    g.fillStyle = '#fff'; g.fillRect(0, 0, 256, 256);
    g.drawImage(pic, 0, 0, 256, 256);
    return Array.from(g.getImageData(0, 0, 256, 256).data);
  });
  return jsQR(Uint8ClampedArray.from(img), 256, 256)?.data;
}

test('an empty or zero port asks for the default one', async () => {
  assert.deepEqual(await portsSentForEmptyField(page, { cmd: 'companion_start', field: '#companionPortInput', button: '#companionStartBtn', failText: '启动伴侣网关失败' }), [9926, 9926]);
  assert.equal(await page.inputValue('#companionPortInput'), '0');
});

test('start, pair by QR link, list and revoke a device, stop', async () => {
  const port = await freePort();
  await page.fill('#companionPortInput', String(port));
  await clickFor(page, '#companionStartBtn', `手机伴侣网关已启动（:${port}）`);
  assert.match(await page.textContent('#companionStatusPill'), new RegExp(`^运行中 · :${port} \\(SSE #\\d+\\)$`));
  assert.match(await page.textContent('#companionUrls'), /^局域网地址：/);
  assert.match(await page.textContent('#companionDevicesList'), /暂无已配对手机设备/);

  await clickFor(page, '#companionPairBtn', '已生成 6 位配对码：');
  const status = await page.evaluate(() => window.__TAVRO_SHELL__.core.invoke('companion_status', {}));
  assert.equal(await decodeQrTile(), status.pairUri);
  assert.match(await page.textContent('#companionPairBox'), new RegExp(`当前 6 位配对码：${status.activePairCode}`));
  // The deadline in local clock time with the minutes left, not a raw timestamp.
  const until = new Date(status.pairExpiresAt);
  const clock = [until.getHours(), until.getMinutes(), until.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
  assert.match(await page.textContent('#companionPairBox'), new RegExp(`（有效至 ${clock}，还剩 5 分钟，错 5 次自动作废）`));
  assert.equal(await page.getAttribute('[data-copy-pair-uri]', 'data-copy-pair-uri'), status.pairUri);

  const res = await fetch(`http://127.0.0.1:${port}/api/pair`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code: status.activePairCode, deviceName: '<b>测试手机</b>' }) });
  assert.equal(res.status, 200);
  const { device } = await res.json();
  // The list follows the next status the panel renders.
  await clickFor(page, '#companionPairBtn', '已生成 6 位配对码：');
  const cardSel = `[data-device-card="${device.id}"]`;
  assert.match(await page.textContent(cardSel), /<b>测试手机<\/b> \(127\.0\.0\.1\)/);
  assert.equal(await page.locator(`${cardSel} b b`).count(), 0);

  const revoke = `[data-revoke-device="${device.id}"]`;
  await page.click(revoke);
  assert.equal(await page.textContent(revoke), '确认撤销?');
  assert.equal(await page.locator(cardSel).count(), 1);
  await clickFor(page, revoke, '已撤销该设备授权');
  assert.equal(await page.locator(cardSel).count(), 0);

  await clickFor(page, '#companionStopBtn', '手机伴侣网关已停止');
  assert.equal(await page.textContent('#companionStatusPill'), '已停止');
  assert.ok(await page.evaluate(() => document.getElementById('companionStatusPill').classList.contains('warn')));
});

// One wrong code posted from loopback address `from`, standing for a LAN host.
const postFrom = (from, port, code) => new Promise((resolve, reject) => {
  const body = JSON.stringify({ code });
  const req = request({ host: '127.0.0.1', port, localAddress: from, method: 'POST', path: '/api/pair',
    headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
    res.resume();
    res.on('end', () => resolve(res.statusCode));
  });
  req.on('error', reject);
  req.end(body);
});

test('a code a crowd of addresses guessed at is replaced, and the panel says why', async () => {
  const port = await freePort();
  await page.fill('#companionPortInput', String(port));
  await clickFor(page, '#companionStartBtn', `手机伴侣网关已启动（:${port}）`);
  await clickFor(page, '#companionPairBtn', '已生成 6 位配对码：');
  const status = () => page.evaluate(() => window.__TAVRO_SHELL__.core.invoke('companion_status', {}));
  const first = (await status()).activePairCode;
  // Thirty distinct wrong codes, four from each address (below one address's own limit).
  let guess = 100000;
  for (let sent = 0; sent < 30; sent += 1) {
    if (String(guess) === first) guess += 1;
    await postFrom(`127.0.6.${1 + Math.floor(sent / 4)}`, port, String(guess));
    guess += 1;
  }
  await page.waitForSelector('#companionPairBox [data-pair-notice]');
  const fresh = (await status()).activePairCode;
  assert.notEqual(fresh, first);
  assert.match(await page.textContent('#companionPairBox'), new RegExp(`当前 6 位配对码：${fresh}`));
  assert.equal(await page.textContent('[data-pair-notice]'), '配对码被多个地址反复猜错，已作废并换成新码：请只在自己的手机上输入新码');
  // Asking for a code again is the user's word that the notice is done with.
  await clickFor(page, '#companionPairBtn', '已生成 6 位配对码：');
  assert.equal(await page.locator('[data-pair-notice]').count(), 0);
  await clickFor(page, '#companionStopBtn', '手机伴侣网关已停止');
});

test('a long pairing link shows only the code; a device without an address reads LAN', async () => {
  const uri = `tavro://pair?code=123456&pad=${'x'.repeat(193 - 'tavro://pair?code=123456&pad='.length)}`;
  assert.equal(new TextEncoder().encode(uri).length, 193);
  await page.evaluate((pairUri) => window.__tavroPage.companionPanel.renderCompanionPanel({
    running: true, port: 1, sseSeq: 3, lanUrls: ['http://a', 'http://b'], relayUrl: 'https://relay', relayOnline: false,
    activePairCode: '123456', pairUri, pairExpiresAt: 'T', devices: [{ id: 'd1', name: 'P', ip: '', pairedAt: 'x', lastSeen: 'y' }],
  }), uri);
  assert.equal(await page.locator('#companionPairBox svg').count(), 0);
  assert.match(await page.textContent('#companionPairBox'), /当前 6 位配对码：123456\s*复制配对链接/);
  assert.equal(await page.textContent('#companionUrls'), '局域网地址：http://a  或  http://b ｜ 外网中转：重连中… (https://relay)');
  assert.match(await page.textContent('[data-device-card="d1"]'), /P \(LAN\)/);
  // 192 bytes still fit the encoder.
  await page.evaluate((pairUri) => window.__tavroPage.companionPanel.renderCompanionPanel({ running: false, activePairCode: '1', pairUri, devices: [] }), uri.slice(0, 192));
  assert.equal(await page.locator('#companionPairBox svg').count(), 1);
});
