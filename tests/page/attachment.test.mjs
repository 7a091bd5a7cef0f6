// A document dropped into the chat against the real host: the page sends it
// to parse_document_attachment, which keeps a copy under uploads/, loads a
// CSV into the analysis store and answers the text the page attaches.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { crc32, deflateRawSync } from 'node:zlib';
import { startHost, launchBrowser, openRealPage, startModelStandin, standinDataDir, waitToast } from './harness.mjs';

let host, browser, dataDir, standin;

before(async () => {
  standin = await startModelStandin();
  dataDir = standinDataDir('tq-page-attach-', standin.base);
  host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  standin?.stop();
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
  // A file the reader refused is not attached, and nothing of it is kept.
  assert.equal(existsSync(join(dataDir, 'workspace', 'uploads', 'a.pdf')), false);
  await page.context().close();
});

test('a file that is not text goes to the document reader and none of its bytes reach the model', async () => {
  const page = await openRealPage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  // An ODF package as an office suite writes it: a ZIP whose first member is
  // the stored mimetype, then deflated XML.
  const odt = Buffer.concat([
    Buffer.from('PK\x03\x04\x14\x00\x00\x08\x00\x00', 'latin1'),
    Buffer.from('mimetypeapplication/vnd.oasis.opendocument.text', 'latin1'),
    deflateRawSync(Buffer.from(`<office:document-content>${'<text:p>季度报告</text:p>'.repeat(200)}</office:document-content>`)),
  ]);
  const notes = '# 会议纪要\n预算 12 万\n';
  await page.setInputFiles('#chatFileInput', [{ name: '报告.odt', mimeType: 'application/vnd.oasis.opendocument.text', buffer: odt }]);
  await waitToast(page, '文档解析失败（报告.odt）：不支持读取此格式的文件（.odt）：报告.odt');
  assert.equal(existsSync(join(dataDir, 'workspace', 'uploads', '报告.odt')), false);
  await page.setInputFiles('#chatFileInput', [{ name: 'notes.md', mimeType: '', buffer: Buffer.from(notes) }]);
  assert.deepEqual(await page.evaluate(() => window.__tavroPage.state.pendingAttachments.map((a) => [a.name, a.kind, a.content])), [['notes.md', 'text', notes]]);

  const res = await fetch(`${standin.base}/__script`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ shape: 'chat', replies: [{ text: '已读纪要。' }], reset: true }) });
  assert.equal(res.status, 200);
  await page.fill('#chatInput', '总结附件');
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('.msg.assistant')].some((m) => m.textContent.includes('已读纪要')), null, { timeout: 30000 });
  const bodies = (await (await fetch(`${standin.base}/__requests`)).json()).map((r) => r.body).join('\n');
  assert.ok(bodies.includes('预算 12 万'));
  for (const mark of ['PK\\u0003\\u0004', 'PK\u0003\u0004', 'opendocument', '\\u0000']) assert.equal(bodies.includes(mark), false, mark);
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

// A ZIP of stored members, as a word processor's package is laid out.
function storedZip(files) {
  const locals = [];
  const centrals = [];
  let at = 0;
  for (const [name, text] of Object.entries(files)) {
    const body = Buffer.from(text);
    const nameBytes = Buffer.from(name);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt32LE(crc32(body), 14);
    head.writeUInt32LE(body.length, 18); head.writeUInt32LE(body.length, 22); head.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6); central.writeUInt32LE(crc32(body), 16);
    central.writeUInt32LE(body.length, 20); central.writeUInt32LE(body.length, 24); central.writeUInt16LE(nameBytes.length, 28); central.writeUInt32LE(at, 42);
    locals.push(head, nameBytes, body);
    centrals.push(central, nameBytes);
    at += 30 + nameBytes.length + body.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(centrals.length / 2, 8); end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(at, 16);
  return Buffer.concat([...locals, dir, end]);
}

test('the model is pointed at the document itself, and a refused file leaves nothing in uploads/', async () => {
  const page = await openRealPage(browser, host);
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  const ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
  const docx = storedZip({
    '[Content_Types].xml': '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    'word/document.xml': `<w:document ${ns}><w:body><w:p><w:r><w:t>甲方应于三十日内付款。</w:t></w:r></w:p></w:body></w:document>`,
  });
  const uploads = () => (existsSync(join(dataDir, 'workspace', 'uploads')) ? readdirSync(join(dataDir, 'workspace', 'uploads')).sort() : []);
  const before = uploads();
  for (const [name, buffer] of [['旧稿.doc', Buffer.from('\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1', 'latin1')], ['资料.zip', storedZip({ 'a.txt': 'a' })]]) {
    await page.setInputFiles('#chatFileInput', [{ name, mimeType: 'application/octet-stream', buffer }]);
    await waitToast(page, `文档解析失败（${name}）`);
  }
  assert.deepEqual(uploads(), before, 'refused files are not copied');

  await page.setInputFiles('#chatFileInput', [{ name: 'contract.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', buffer: docx }]);
  await page.waitForFunction(() => window.__tavroPage.state.pendingAttachments.some((a) => a.name.startsWith('contract.docx')));
  assert.deepEqual(await page.evaluate(() => window.__tavroPage.state.pendingAttachments.map((a) => [a.name, a.path])), [['contract.docx (DOCX)', 'uploads/contract.docx']]);
  assert.deepEqual(readFileSync(join(dataDir, 'workspace', 'uploads', 'contract.docx')), docx);
  await fetch(`${standin.base}/__script`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ shape: 'chat', replies: [{ text: '已读合同。' }], reset: true }) });
  await page.fill('#chatInput', '总结合同');
  await page.press('#chatInput', 'Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('.msg.assistant')].some((m) => m.textContent.includes('已读合同')), null, { timeout: 30000 });
  const body = (await (await fetch(`${standin.base}/__requests`)).json()).map((r) => r.body).join('\n');
  assert.ok(body.includes('甲方应于三十日内付款'), body.slice(0, 400));
  assert.ok(body.includes('已同步至工作区 `uploads/contract.docx`'), body.slice(0, 600));
  assert.equal(body.includes('contract.docx DOCX'), false);
  // The text needs no copy of its own beside the document.
  assert.deepEqual(uploads(), [...before, 'contract.docx'].sort());
  await page.context().close();
});
