// The round table's bar and send against the real command table, with five
// usable profiles on the model stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openRealPage, waitReady, startStandinRig } from './harness.mjs';

let standin, host, browser;
const ids = ['m1', 'm2', 'm3', 'm4', 'm5'];

let rig;
before(async () => {
  rig = await startStandinRig('tq-page-council-', (dir, base) => writeFileSync(join(dir, 'models.json'), JSON.stringify(ids.map((id, i) => ({ id, name: `模型${i + 1}`, kind: 'ollama', baseUrl: `${base}/v1`, model: `standin-${i + 1}`, active: i === 0 })))));
  ({ standin, host, browser } = rig);
});
after(() => rig?.stop());

const chips = (page) => page.$$eval('[data-council-member]', (l) => l.map((c) => [c.getAttribute('data-council-member'), c.classList.contains('on')]));

test('the bar keeps one to four members and the send carries them with the rounds', async () => {
  const page = await openRealPage(browser, host);
  await waitReady(page);
  const seed = await page.evaluate(async () => (await import('/council.js')).councilSeed('council'));
  assert.deepEqual(seed, { title: 'daDure · 新议题', botId: '__council__' });
  await page.evaluate(async (s) => {
    localStorage.setItem('tavro.council.rounds', '5');
    await window.__TAVRO_SHELL__.core.invoke('create_session', s);
  }, seed);
  await page.reload();
  await waitReady(page);
  await page.waitForSelector('[data-council-member]');
  // A stored "5" reads as 2 rounds; with no stored members the first four sit.
  assert.deepEqual(await chips(page), ids.map((id, i) => [id, i < 4]));
  assert.equal(await page.textContent('.council-hint'), '4 位 · 2 轮 + 主持人收敛');

  await page.click('[data-council-member="m5"]');
  assert.deepEqual((await chips(page)).filter(([, on]) => on).length, 4);
  for (const id of ['m2', 'm3', 'm4', 'm1']) await page.click(`[data-council-member="${id}"]`);
  assert.deepEqual((await chips(page)).filter(([, on]) => on), [['m1', true]]);
  await page.click('[data-council-rounds="1"]');
  assert.equal(await page.textContent('.council-hint'), '1 位 · 1 轮 + 主持人收敛');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('tavro.council.members'), localStorage.getItem('tavro.council.rounds')]), ['["m1"]', '1']);

  const bodies = [];
  page.on('request', (r) => { if (r.url().endsWith('/__shell/invoke')) bodies.push(JSON.parse(r.postData() || '{}')); });
  const res = await fetch(`${standin.base}/__script`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ shape: 'chat', replies: [{ text: '成员观点。' }, { text: '主持人总结。' }] }) });
  assert.equal(res.status, 200);
  const sentCall = page.waitForRequest((r) => r.url().endsWith('/__shell/invoke') && JSON.parse(r.postData() || '{}').cmd === 'run_council_round');
  await page.fill('#chatInput', '要不要上云？');
  await page.press('#chatInput', 'Enter');
  await sentCall;
  const call = bodies.find((b) => b.cmd === 'run_council_round');
  assert.deepEqual({ memberIds: call.args.memberIds, rounds: call.args.rounds, text: call.args.text }, { memberIds: ['m1'], rounds: 1, text: '要不要上云？' });
  // The live board goes when the call ends.
  await page.waitForFunction(() => !document.querySelector('.council-live-board'), null, { timeout: 30000 });
  await page.context().close();
});
