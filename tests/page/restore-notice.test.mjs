// The restore's notice against the real host: "正在恢复…" leaves when the
// restore ends, whichever way it ends; the outcome stays; and repeated
// attempts never push out the start-up notice of what an earlier restore
// held back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, launchBrowser, openRealPage, waitReady, clickFor } from './harness.mjs';

let host, browser, page, dataDir;

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'tq-restore-notice-'));
  const held = ['a', 'b', 'c', 'd'].map((id) => ({ kind: 'trigger', id: `trg_${id}`, name: `巡检 ${id}`, value: { id: `trg_${id}` } }));
  writeFileSync(join(dataDir, 'restore-held.json'), JSON.stringify(held), { mode: 0o600 });
  host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  browser = await launchBrowser();
  page = await openRealPage(browser, host);
  await waitReady(page);
});
after(async () => {
  await browser?.close();
  host?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__TAVRO_SHELL__.core.invoke(c, a), [cmd, args]);
// Every notice the strip shows, oldest first.
const notices = () => page.$$eval('#toastDock .toast:not(.hidden) .toast-text', (els) => els.map((e) => e.textContent));
const count = (shown, head) => shown.filter((t) => t.startsWith(head)).length;

async function restoreFromPage(relPath, outcome) {
  await page.fill('#restoreBackupPathInput', relPath);
  await page.click('#restoreBackupBtn');
  await clickFor(page, '#restoreBackupBtn', outcome);
}

test('the restore notice leaves when the restore ends; the outcome and the start-up notice stay', async () => {
  assert.equal(count(await notices(), '数据恢复时有 4 项'), 1);
  await page.click('.nav-btn[data-view="models"]');
  await page.click('[data-mdl-tab="system"]');

  // Two failed attempts (no such snapshot): each leaves its failure, the
  // later one in place of the earlier, and no "under way" notice.
  for (const name of ['none-1', 'none-2']) {
    await restoreFromPage(`backups/${name}.json`, '恢复快照失败');
    const shown = await notices();
    assert.equal(count(shown, '正在恢复数据快照'), 0, JSON.stringify(shown));
    assert.equal(count(shown, '恢复快照失败'), 1, JSON.stringify(shown));
    assert.equal(count(shown, '数据恢复时有 4 项'), 1, JSON.stringify(shown));
  }

  // A passing notice goes after about 3 s; the outcome is no passing notice.
  await page.waitForTimeout(3500);
  assert.equal(count(await notices(), '恢复快照失败'), 1);

  // A restore that succeeds: its outcome takes the failure's place.
  const own = await invoke('backup_data_bundle');
  await restoreFromPage(own.relPath, '恢复成功');
  const shown = await notices();
  assert.equal(count(shown, '正在恢复数据快照'), 0, JSON.stringify(shown));
  assert.equal(count(shown, '恢复快照失败'), 0, JSON.stringify(shown));
  assert.equal(count(shown, '恢复成功'), 1, JSON.stringify(shown));
  assert.equal(count(shown, '数据恢复时有 4 项'), 1, JSON.stringify(shown));
  // The start-up notice still leads where the user checks what was held.
  const startup = page.locator('#toastDock .toast', { hasText: '数据恢复时有 4 项' });
  assert.equal(await startup.locator('.toast-action-btn').textContent(), '前往核对');
});
