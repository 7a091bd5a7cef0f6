// The sandbox view's terminal and repository panels against the real
// command table: a real bash on a pty in a workspace holding a git
// repository, the symbol map, fuzzy find, git and a test run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitReady, waitToast, clickFor, startHost, launchBrowser, openRealPage } from './harness.mjs';
import { stripAnsiForDisplay } from '../../web/pro-studio.js';

let host, browser, dataDir, ws, home;

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'tq-page-term-'));
  ws = mkdtempSync(join(tmpdir(), 'tq-page-ws-'));
  home = mkdtempSync(join(tmpdir(), 'tq-page-home-'));
  // The system bashrc sets its own prompt; this one also sets a window title.
  writeFileSync(join(home, '.bashrc'), "PS1='\\[\\e]0;tq-title\\a\\]tq$ '\n");
  writeFileSync(join(ws, 'pty_helper.py'), 'def spawn_pty(cols, rows):\n    return cols * rows\n\nclass PtyPool:\n    pass\n');
  writeFileSync(join(ws, 'app_main.js'), 'export function startApp() { return 1; }\n');
  const gitEnv = { ...process.env, HOME: home, XDG_CONFIG_HOME: home, GIT_CONFIG_NOSYSTEM: '1' };
  const git = (...a) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.invalid', ...a], { cwd: ws, env: gitEnv });
  git('init', '-q', '-b', 'main');
  git('add', '-A');
  git('commit', '-qm', 'first');
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ workspaceRoot: ws }));
  host = await startHost({
    TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0',
    HOME: home, XDG_CONFIG_HOME: home, SHELL: '/bin/bash',
    GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.invalid', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.invalid',
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  for (const d of [dataDir, ws, home]) rmSync(d, { recursive: true, force: true });
});

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__TAVRO_SHELL__.core.invoke(c, a), [cmd, args]);
const screen = (page) => page.textContent('#ptyTermOut');
const screenHas = (page, text) => page.waitForFunction((t) => document.getElementById('ptyTermOut').textContent.includes(t), text);
async function send(page, line) {
  await page.fill('#ptyCmdInput', line);
  await page.press('#ptyCmdInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('ptyCmdInput').value === '');
}

async function openSandbox() {
  const page = await openRealPage(browser, host);
  await waitReady(page);
  await page.click('.nav-btn[data-view="sandbox"]');
  await page.waitForSelector('#ptyStartBtn');
  return page;
}

test('display cleaning: control and title sequences out, CR LF to LF', () => {
  for (const [raw, shown] of [
    ['\x1b[2J\x1b[H中文\r\n', '中文\n'],
    ['\x1b[?2004h\x1b[1;32mok\x1b[0m', 'ok'],
    ['\x1b]0;title\x07tq$ ', 'tq$ '],
    ['\x1b]2;t\x1b\\a\r\nb', 'a\nb'],
    ['lone\rcr', 'lone\rcr'],
  ]) assert.equal(stripAnsiForDisplay(raw), shown, JSON.stringify(raw));
});

test('terminal: asks for a start; head line, answers line by line, resize, clean output, cap', async () => {
  const page = await openSandbox();
  await clickFor(page, '#ptyReadBtn', '请先启动终端');
  await clickFor(page, '#ptyResizeBtn', '请先启动终端');
  await clickFor(page, '#ptySendBtn', '请先点击「启动终端」');
  const before = await screen(page);
  await page.click('#ptyCtrlCBtn');
  await page.click('#ptyKillBtn');
  assert.equal(await screen(page), before);

  await clickFor(page, '#ptyStartBtn', '交互终端已启动：');
  assert.match(await screen(page), new RegExp(`^\\[PTY pty_\\w+ · /bin/bash @ ${ws}\\]\\n`));
  await screenHas(page, 'tq$ ');

  await send(page, 'read a; read b; echo "$a|$b"');
  await send(page, '第一');
  await send(page, 'second');
  await screenHas(page, '第一|second\ntq$ ');
  await send(page, 'echo after-$?');
  await screenHas(page, 'after-0\ntq$ ');
  // The one prompt after the answers is followed by the next command, not an empty one.
  assert.doesNotMatch(await screen(page), /tq\$ \ntq\$ /);

  await clickFor(page, '#ptyResizeBtn', '终端尺寸已调整为 120×30');
  await send(page, 'stty size');
  await screenHas(page, '30 120\n');

  await send(page, "printf '\\033[2J\\033[1;31m中文\\033[0m输出\\n'");
  await screenHas(page, '中文输出\n');
  const shown = await screen(page);
  assert.doesNotMatch(shown, /\x1b|\r\n/);
  assert.ok(!shown.includes('tq-title'));

  await send(page, 'seq 1 12000');
  await screenHas(page, '\n12000\n');
  const capped = await screen(page);
  assert.ok(capped.length <= 32000, String(capped.length));
  assert.ok(!capped.includes('[PTY '));
  await page.click('#ptyKillBtn');
  await screenHas(page, '[终端会话已安全关闭]');
  await page.close();
});

test('terminal: the picker offers this machine\'s shells and the chosen one starts', async () => {
  const page = await openSandbox();
  const shells = await invoke(page, 'pty_shells');
  await page.waitForFunction((n) => document.querySelectorAll('#ptyShellSelect option').length === n, shells.length);
  const options = await page.$$eval('#ptyShellSelect option', (os) => os.map((o) => [o.value, o.title, o.selected]));
  assert.deepEqual(options, shells.map((s) => [s.name, s.path, s.default]));
  assert.deepEqual(options[0], ['bash', '/bin/bash', true]);
  const other = shells.find((s) => !s.default);
  assert.ok(other, JSON.stringify(shells));
  await page.selectOption('#ptyShellSelect', other.name);
  await clickFor(page, '#ptyStartBtn', '交互终端已启动：');
  assert.match(await screen(page), new RegExp(`^\\[PTY pty_\\w+ · ${other.path} @ `));
  // A name the list does not hold starts the login shell, never itself.
  const own = await invoke(page, 'pty_start', { shell: '/usr/bin/env' });
  assert.equal(own.shell, '/bin/bash');
  await invoke(page, 'pty_kill', { ptyId: own.ptyId });
  await page.click('#ptyKillBtn');
  await page.close();
});

test('terminal: a replaced terminal is dropped from the screen; closing ends only the second', async () => {
  const page = await openSandbox();
  await clickFor(page, '#ptyStartBtn', '交互终端已启动：');
  const first = /PTY (pty_\w+)/.exec(await screen(page))[1];
  await clickFor(page, '#ptyStartBtn', '交互终端已启动：');
  const second = /PTY (pty_\w+)/.exec(await screen(page))[1];
  assert.notEqual(first, second);

  await invoke(page, 'pty_write', { ptyId: first, data: 'echo from-first\r' });
  await page.waitForFunction(async (id) => (await window.__TAVRO_SHELL__.core.invoke('pty_read', { ptyId: id })).output.includes('from-first\r\n'), first, { polling: 100 });
  await send(page, 'echo from-second');
  await screenHas(page, 'from-second\ntq$ ');
  assert.ok(!(await screen(page)).includes('from-first'));

  await clickFor(page, '#ptyKillBtn', '已关闭 PTY 终端');
  assert.equal((await invoke(page, 'pty_read', { ptyId: first })).alive, true);
  const gone = await page.evaluate((id) => window.__TAVRO_SHELL__.core.invoke('pty_read', { ptyId: id }).then((r) => r.alive, () => false), second);
  assert.equal(gone, false);
  await invoke(page, 'pty_kill', { ptyId: first });
  await page.close();
});

test('repository: RepoMap counts, fuzzy find opens the editor, git summary and commit, a custom test run', async () => {
  const page = await openSandbox();
  await page.click('#repoMapBtn');
  await waitToast(page, 'RepoMap 已扫描 ');
  const counts = /RepoMap 已扫描 (\d+) 文件 \/ (\d+) 符号/.exec(await page.textContent('#toast'));
  assert.ok(Number(counts[1]) >= 2 && Number(counts[2]) >= 3, counts[0]);
  assert.match(await page.textContent('#repoMapOut'), /spawn_pty/);

  await clickFor(page, '#fuzzyFindBtn', '请输入模糊文件名关键词');
  await page.fill('#fuzzyFindInput', 'pty');
  await page.click('#fuzzyFindBtn');
  await clickFor(page, '[data-fuzzy-open="pty_helper.py"]', '已打开 pty_helper.py');
  assert.match(await page.inputValue('#wsFileContentInput'), /class PtyPool/);

  writeFileSync(join(ws, 'new_file.txt'), 'n');
  await page.click('#gitStatusRefreshBtn');
  await page.waitForFunction(() => document.getElementById('gitStatusSummary').textContent.startsWith('分支：'));
  assert.equal(await page.textContent('#gitStatusSummary'), '分支：main · 已暂存 0 · 已修改 0 · 未追踪 1');
  assert.match(await page.textContent('#gitAndTestOut'), /^commit .*first/);

  await clickFor(page, '#gitCommitBtn', '请填写 Git 提交说明');
  await page.fill('#gitCommitMsgInput', '加入新文件');
  await clickFor(page, '#gitCommitBtn', 'Git 本地提交成功');
  assert.equal(await page.inputValue('#gitCommitMsgInput'), '');
  const log = execFileSync('git', ['log', '--format=%s', '--name-only', '-1'], { cwd: ws, encoding: 'utf8' });
  assert.match(log, /加入新文件\n\nnew_file\.txt/);

  await page.fill('#testCmdInput', 'echo 测试全部通过');
  await page.click('#runTestsBtn');
  await page.waitForFunction(() => document.getElementById('gitAndTestOut').textContent.startsWith('$ '));
  assert.match(await page.textContent('#gitAndTestOut'), /^\$ echo 测试全部通过\n.+\n\n[\s\S]*测试全部通过/);
  await page.close();
});
