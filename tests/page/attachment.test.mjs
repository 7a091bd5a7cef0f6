// A document dropped into the chat against the real host: the page sends it
// to parse_document_attachment, which keeps a copy under uploads/, loads a
// CSV into the analysis store and answers the text the page attaches.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, launchBrowser, openRealPage } from './harness.mjs';

let host, browser, dataDir;

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'tq-page-attach-'));
  host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

test('a dropped CSV and a broken PDF reach the document reader', async () => {
  const page = await openRealPage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  const csv = '区域,金额\n华东,12.5\n华北,7\n';
  await page.setInputFiles('#chatFileInput', [{ name: '销售(终版).csv', mimeType: 'text/csv', buffer: Buffer.from(csv) }]);
  await page.waitForFunction(() => document.getElementById('toast').textContent.includes('SQL 表格分析库'));
  assert.equal(await page.textContent('#toast'), 'SQL 表格分析库已入库 2 行（零截断）');
  assert.match(await page.textContent('#pendingAttachmentsBar'), /销售\(终版\)\.csv \(CSV\)/);
  assert.equal(readFileSync(join(dataDir, 'workspace', 'uploads', '销售终版.csv'), 'utf8'), csv);

  await page.setInputFiles('#chatFileInput', [{ name: 'a.pdf', mimeType: 'application/pdf', buffer: Buffer.from('not a pdf') }]);
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('文档解析失败'));
  assert.equal(await page.textContent('#toast'), '文档解析失败（a.pdf）：文件头非 %PDF-，不是标准 PDF 文件');
  await page.context().close();
});

test('documents show a waiting chip until their reading is answered', async () => {
  const page = await openRealPage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  // Every text the chip bar shows, in order, however quickly it changes.
  await page.evaluate(() => {
    window.__chipTexts = [];
    const bar = document.getElementById('pendingAttachmentsBar');
    new MutationObserver(() => window.__chipTexts.push(bar.textContent)).observe(bar, { childList: true, subtree: true });
  });
  await page.setInputFiles('#chatFileInput', [
    { name: '甲.csv', mimeType: 'text/csv', buffer: Buffer.from('区域,金额\n华东,1\n') },
    { name: '乙.csv', mimeType: 'text/csv', buffer: Buffer.from('区域,金额\n华北,2\n') },
  ]);
  await page.waitForFunction(() => !document.querySelector('#pendingAttachmentsBar .waiting')
    && document.getElementById('pendingAttachmentsBar').textContent.includes('乙.csv (CSV)'));
  const shown = await page.evaluate(() => window.__chipTexts);
  assert.match(shown[0], /^文 甲\.csv · 等待读取…文 乙\.csv · 等待读取…$/);
  // The first is attached while the second still waits for its reading.
  assert.ok(shown.some((t) => /甲\.csv \(CSV\).*乙\.csv · 等待读取…/.test(t)), shown.join(' | '));
  assert.doesNotMatch(await page.textContent('#pendingAttachmentsBar'), /等待读取/);
  await page.context().close();
});
