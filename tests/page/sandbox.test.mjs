// The sandbox view against the real command table on a fresh workspace:
// binding the root, sandbox runs, code search, the file browser and editor,
// references into the chat, packing, patches with their checkpoints and
// rollbacks, and the condition tester.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdtempSync, rmSync, mkdirSync, readFileSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitReady, waitToast, clickFor, startHost, launchBrowser, openRealPage } from './harness.mjs';
import { sandboxRunText, parentDir, childPath, isCrlfText } from '../../web/workbench-consoles.js';

let host, browser, dataDir, ws, ws2;

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'tq-page-sandbox-'));
  ws = mkdtempSync(join(tmpdir(), 'tq-page-ws-'));
  ws2 = mkdtempSync(join(tmpdir(), 'tq-page-ws2-'));
  mkdirSync(join(ws, 'many'));
  for (let i = 0; i < 120; i += 1) writeFileSync(join(ws, 'many', `f${String(i).padStart(3, '0')}.txt`), 'x');
  mkdirSync(join(ws, 'a', 'b', 'c'), { recursive: true });
  writeFileSync(join(ws, 'a', 'b', 'c', 'deep.txt'), 'deep');
  writeFileSync(join(ws, '.secret'), 'dot');
  writeFileSync(join(ws, 'main.js'), 'function quasarLaunch() {\n  return 42;\n}\n');
  writeFileSync(join(ws, 'crlf.txt'), 'one\r\ntwo\r\n');
  // 15,999 letters, then an emoji straddling the 16,000th code point's UTF-16 cut.
  writeFileSync(join(ws, 'big.txt'), `${'字'.repeat(15999)}😀${'z'.repeat(4000)}`);
  writeFileSync(join(ws, 'p1.txt'), 'alpha\nold one\nomega\n');
  writeFileSync(join(ws, 'p2.txt'), 'alpha\nold two\nomega\n');
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ workspaceRoot: ws }));
  host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  for (const d of [dataDir, ws, ws2]) rmSync(d, { recursive: true, force: true });
});

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__TAVRO_SHELL__.core.invoke(c, a), [cmd, args]);
const rootSetting = async (page) => (await invoke(page, 'get_bootstrap')).settings.workspaceRoot;
const rows = (page) => page.$$eval('#wsFilesList [data-ws-path]', (els) => els.map((e) => e.getAttribute('data-ws-path')));
// The folder shown and its rows painted (rows of the folder before are gone).
const dirShown = (page, dir) => page.waitForFunction((d) => {
  const paths = [...document.querySelectorAll('#wsFilesList [data-ws-path]')].map((e) => e.getAttribute('data-ws-path'));
  return document.getElementById('wsCurrentDir').dataset.dir === d && paths.length
    && paths.every((x) => (d === '.' ? !x.includes('/') : x.startsWith(`${d}/`) && !x.slice(d.length + 1).includes('/')));
}, dir);
const openDetails = (page) => page.evaluate(() => document.querySelectorAll('#view-sandbox details').forEach((d) => { d.open = true; }));

async function openSandbox() {
  const page = await openRealPage(browser, host);
  await waitReady(page);
  await page.click('.nav-btn[data-view="sandbox"]');
  await page.waitForSelector('#wsFilesList [data-ws-path="main.js"]');
  return page;
}

test('view text: run lines, folder paths and line-end detection', () => {
  const base = { isolationMode: 'policy_blocked', exitCode: -1, durationMs: 0 };
  assert.equal(sandboxRunText({ ...base, blocked: true }), '[模式: policy_blocked | 退出码: -1 | 耗时: 0ms | 已拦截]\n');
  assert.equal(sandboxRunText({ ...base, exitCode: 0, processCap: 'pids-cgroup' }), '[模式: policy_blocked | 退出码: 0 | 耗时: 0ms | 进程上限: pids-cgroup]\n');
  assert.equal(sandboxRunText({ ...base, exitCode: 0, processCap: 'none' }), '[模式: policy_blocked | 退出码: 0 | 耗时: 0ms | 进程上限: 未生效]\n');
  assert.equal(sandboxRunText({ ...base, timedOut: true, stdout: 'o', stderr: 'e' }),
    '[模式: policy_blocked | 退出码: -1 | 耗时: 0ms | 超时熔断]\n\n--- STDOUT ---\no\n--- STDERR ---\ne');
  for (const [dir, up] of [['a/b/c', 'a/b'], ['a', '.'], ['.', '.']]) assert.equal(parentDir(dir), up);
  assert.equal(childPath('.', 'x'), 'x');
  assert.equal(childPath('a/b', 'x'), 'a/b/x');
  for (const [text, crlf] of [['a\r\nb\r\n', true], ['a\r\nb\n', false], ['a\nb', false], ['\n', false], ['ab', false]]) assert.equal(isCrlfText(text), crlf, JSON.stringify(text));
});

test('root: the picker (cancel does nothing) and typing bind, each undone', async () => {
  const page = await openSandbox();
  host.proc.stdin.write('{"kind":"folder","cancel":true}\n');
  await page.evaluate(() => window.__tavroPage.consoles.pickRoot());
  assert.equal(await rootSetting(page), ws);
  assert.equal(await page.inputValue('#workspaceRootInput'), ws);

  host.proc.stdin.write(`${JSON.stringify({ kind: 'folder', path: ws2 })}\n`);
  await clickFor(page, '#pickWorkspaceBtn', `已绑定目录：${ws2}`);
  assert.equal(await rootSetting(page), ws2);
  await page.waitForSelector('#wsFilesList >> text=当前目录为空');
  await page.click('.toast-undo-btn');
  await waitToast(page, '已撤销');
  assert.equal(await rootSetting(page), ws);

  await page.fill('#workspaceRootInput', ws2);
  await clickFor(page, '#saveWorkspaceBtn', '工作区目录已绑定');
  assert.equal(await rootSetting(page), ws2);
  await page.click('.toast-undo-btn');
  await waitToast(page, '已撤销');
  assert.equal(await rootSetting(page), ws);
  await page.close();
});

test('sandbox runs: plain, blocked, with stderr, timed out', async () => {
  const page = await openSandbox();
  const run = async (cmd) => {
    await page.fill('#sandboxCmdInput', cmd);
    await page.evaluate(() => { document.getElementById('sandboxOutput').textContent = ''; });
    await page.click('#sandboxRunBtn');
    await page.waitForFunction(() => document.getElementById('sandboxOutput').textContent.startsWith('['));
    return page.textContent('#sandboxOutput');
  };
  assert.match(await run('echo 中文输出'), /^\[模式: [^|]+ \| 退出码: 0 \| 耗时: \d+ms \| 进程上限: [^\]]+\]\n\n--- STDOUT ---\n中文输出/);
  assert.match(await run('rm -rf /'), /^\[模式: [^\]]+ \| 已拦截\]\n/);
  assert.match(await run('ls /no-such-dir'), /退出码: [1-9]\d* \| 耗时: \d+ms \| 进程上限: [^\]]+\]\n\n--- STDERR ---\n.*no-such-dir/s);
  assert.match(await run('sleep 30'), /^\[[^\]]* \| 超时熔断\]/);
  await page.close();
});

test('browser, search, editor, references and packing', async () => {
  const page = await openSandbox();
  assert.ok(!(await rows(page)).includes('.secret'));
  await page.check('#wsShowHiddenCb');
  await page.waitForSelector('#wsFilesList [data-ws-path=".secret"]');
  await page.uncheck('#wsShowHiddenCb');
  await page.waitForFunction(() => !document.querySelector('#wsFilesList [data-ws-path=".secret"]'));

  await page.click('[data-ws-path="many"]');
  await dirShown(page, 'many');
  const listed = await rows(page);
  assert.equal(listed.length, 80);
  assert.equal(listed[0], 'many/f000.txt');
  await page.click('#wsUpDirBtn');
  await dirShown(page, '.');
  assert.ok(await page.locator('#wsUpDirBtn').isHidden());
  for (const d of ['a', 'a/b', 'a/b/c']) { await page.click(`[data-ws-path="${d}"]`); await dirShown(page, d); }
  assert.deepEqual(await rows(page), ['a/b/c/deep.txt']);
  await page.click('#wsUpDirBtn');
  await dirShown(page, 'a/b');
  await page.click('#wsUpDirBtn');
  await page.click('#wsUpDirBtn');
  await dirShown(page, '.');

  // Search: a click opens the file, "引用" references it.
  await page.fill('#codeSearchInput', 'quasarLaunch');
  await page.click('#codeSearchBtn');
  await page.waitForSelector('#codeSearchResults [data-open-ws-file="main.js"]');
  await clickFor(page, '#codeSearchResults .ws-hit-line', '已打开 main.js');
  assert.match(await page.inputValue('#wsFileContentInput'), /quasarLaunch/);

  // Saving under a new name reloads the folder.
  await page.fill('#wsFilePathInput', 'saved.md');
  await page.fill('#wsFileContentInput', '新文件');
  await clickFor(page, '#wsSaveFileBtn', '已写入 saved.md（9 B）');
  await page.waitForSelector('#wsFilesList [data-ws-path="saved.md"]');
  // Opened again, its size is in bytes as the unit says, not characters.
  await page.click('[data-ws-path="saved.md"]');
  await waitToast(page, '已打开 saved.md');
  assert.equal(await page.textContent('#wsFileMeta'), '无损全文 · 9 B');

  // A CR LF file keeps its line ends through the editor.
  await page.click('[data-ws-path="crlf.txt"]');
  await waitToast(page, '已打开 crlf.txt');
  await page.fill('#wsFileContentInput', 'one\ntwo\nthree\n');
  await clickFor(page, '#wsSaveFileBtn', '已写入 crlf.txt');
  assert.equal(readFileSync(join(ws, 'crlf.txt'), 'utf8'), 'one\r\ntwo\r\nthree\r\n');

  // 关闭 with unsaved edits asks in a dialog that keeps editing by default;
  // a hesitant second click on the same spot never reaches 保存文件, nor
  // does one after the question is answered.
  // In a narrow window the head row wraps once a button widens.
  await page.setViewportSize({ width: 760, height: 820 });
  await page.fill('#wsFileContentInput', 'one\ntwo\n');
  const box = await page.locator('#wsCloseFileBtn').boundingBox();
  const at = { x: box.x + box.width - 4, y: box.y + box.height / 2 };
  const under = () => page.evaluate(([x, y]) => { const el = document.elementFromPoint(x, y); return el?.id || el?.className || ''; }, [at.x, at.y]);
  await page.mouse.click(at.x, at.y);
  await page.waitForSelector('#wsDiscardOverlay:not(.hidden)');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'wsDiscardKeepBtn');
  assert.notEqual(await under(), 'wsSaveFileBtn');
  await page.mouse.click(at.x, at.y);
  assert.equal(await page.isHidden('#wsDiscardOverlay'), true);
  assert.equal(await page.isVisible('#wsEditorPanel'), true);
  assert.equal(await under(), 'wsCloseFileBtn');
  await page.mouse.click(at.x, at.y);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#wsEditorPanel'), true);
  assert.equal(await page.inputValue('#wsFileContentInput'), 'one\ntwo\n');
  await page.click('#wsCloseFileBtn');
  await page.click('#wsDiscardDropBtn');
  assert.equal(await page.isHidden('#wsEditorPanel'), true);
  assert.equal(readFileSync(join(ws, 'crlf.txt'), 'utf8'), 'one\r\ntwo\r\nthree\r\n');
  await page.setViewportSize({ width: 1240, height: 820 });
  await page.click('[data-ws-path="crlf.txt"]');
  await waitToast(page, '已打开 crlf.txt');
  await page.click('#wsCloseFileBtn');
  assert.equal(await page.isHidden('#wsEditorPanel'), true);

  await clickFor(page, '#codeSearchResults [data-attach-ws="main.js"]', '已引用工作区文件 main.js 到对话');
  assert.equal(await page.evaluate(() => window.__tavroPage.state.view), 'chat');
  await page.click('.nav-btn[data-view="sandbox"]');
  await clickFor(page, '#wsFilesList [data-attach-ws="big.txt"]', '已引用工作区文件 big.txt 到对话');
  const big = await page.evaluate(() => window.__tavroPage.state.pendingAttachments.at(-1));
  assert.equal(big.name, 'big.txt');
  assert.equal(Array.from(big.content).length, 16000);
  assert.ok(big.content.endsWith('😀'));
  await page.evaluate(() => { const s = window.__tavroPage.state; while (s.pendingAttachments.length < 10) s.pendingAttachments.push({ name: 'x', kind: 'text', content: 'x' }); });
  await page.click('.nav-btn[data-view="sandbox"]');
  await clickFor(page, '#wsFilesList [data-attach-ws="main.js"]', '单次最多附加 10 个文件或图片');
  assert.equal(await page.evaluate(() => window.__tavroPage.state.pendingAttachments.length), 10);

  await page.click('[data-ws-path="a"]');
  await dirShown(page, 'a');
  await page.click('#wsPackZipBtn');
  await waitToast(page, '已打包工作区 ZIP：');
  const toast = await page.textContent('#toast');
  const zipRel = /ZIP：(.+)（\d+ KB）/.exec(toast)[1];
  const names = execFileSync('python3', ['-c', 'import sys,zipfile;print("\\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))', join(ws, zipRel)], { encoding: 'utf8' });
  assert.match(names, /b\/c\/deep\.txt/);
  await page.close();
});

const twoFilePatch = '*** Begin Patch\n*** Update File: p1.txt\n@@\n-old one\n+new one\n*** Update File: p2.txt\n@@\n-old two\n+new two\n*** End Patch';
const p = (name) => readFileSync(join(ws, name), 'utf8');
async function applyTwoFilePatch(page) {
  await page.fill('#wsPatchInput', twoFilePatch);
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; document.getElementById('wsPatchDiffView').innerHTML = ''; });
  await page.click('#wsApplyPatchBtn');
  await page.waitForSelector('#wsPatchDiffView:not(.hidden) [data-rollback-diff-cp]');
  assert.equal([p('p1.txt'), p('p2.txt')].join(''), 'alpha\nnew one\nomega\nalpha\nnew two\nomega\n');
}
const original = 'alpha\nold one\nomega\nalpha\nold two\nomega\n';

test('patch: diff view, the toast undo and the rollback button each restore both files', async () => {
  const page = await openSandbox();
  await openDetails(page);
  await clickFor(page, '#wsApplyPatchBtn', '请先粘贴补丁文本');
  await applyTwoFilePatch(page);
  assert.match(await page.textContent('#wsPatchDiffView'), /变更 Diff 审阅（2 个文件）/);
  await page.waitForSelector('#checkpointsList [data-rollback-cp]');
  assert.match(await page.textContent('#checkpointsList'), / B · \d\d:\d\d:\d\d/);
  await page.click('.toast-undo-btn');
  await waitToast(page, '已撤销');
  assert.equal(p('p1.txt') + p('p2.txt'), original);

  await applyTwoFilePatch(page);
  const btn = '#wsPatchDiffView [data-rollback-diff-cp]';
  await page.click(btn);
  assert.equal(await page.textContent(btn), '确认回滚?');
  assert.equal(p('p1.txt') + p('p2.txt'), 'alpha\nnew one\nomega\nalpha\nnew two\nomega\n');
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.click(btn);
  await page.waitForFunction(() => (document.getElementById('toast').textContent || '') && !document.getElementById('toast').textContent.startsWith('请再次'));
  assert.equal(p('p1.txt') + p('p2.txt'), original);

  // A file the patch creates: its checkpoint says it was empty; the rollback
  // after a rebind restores into the checkpoint's own root.
  await page.fill('#wsPatchInput', '*** Begin Patch\n*** Add File: born.txt\n+hello\n*** End Patch');
  await page.click('#wsApplyPatchBtn');
  await page.waitForFunction(() => document.getElementById('checkpointsList').textContent.includes('新建前为空'));
  assert.ok(existsSync(join(ws, 'born.txt')));
  await page.fill('#workspaceRootInput', ws2);
  await clickFor(page, '#saveWorkspaceBtn', '工作区目录已绑定');
  const born = page.locator('#checkpointsList .cp-row', { hasText: 'born.txt' }).locator('[data-rollback-cp]');
  await born.click();
  await born.click();
  await page.waitForFunction(() => !document.getElementById('toast').textContent.startsWith('请再次'));
  assert.ok(!existsSync(join(ws, 'born.txt')));
  await page.fill('#workspaceRootInput', ws);
  await clickFor(page, '#saveWorkspaceBtn', '工作区目录已绑定');
  await page.close();
});

test('condition tester: evaluates, and refuses bad JSON before any call', async () => {
  const page = await openSandbox();
  await openDetails(page);
  await page.click('#condEvalBtn');
  await page.waitForFunction(() => document.getElementById('condResultOut').textContent === '求值结果：true（命中）');
  await page.evaluate(() => {
    const core = window.__TAVRO_SHELL__.core;
    const real = core.invoke.bind(core);
    window.__calls = [];
    core.invoke = (c, a) => { window.__calls.push(c); return real(c, a); };
  });
  await page.fill('#condCtxInput', '{risk: high}');
  await page.click('#condEvalBtn');
  await page.waitForFunction(() => document.getElementById('condResultOut').textContent.startsWith('拦截或语法错误：'));
  assert.deepEqual(await page.evaluate(() => window.__calls), []);
  await page.fill('#condCtxInput', '{"risk":"low","score":92}');
  await page.click('#condEvalBtn');
  await page.waitForFunction(() => document.getElementById('condResultOut').textContent === '求值结果：false（未命中）');
  await page.close();
});
