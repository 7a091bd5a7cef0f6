// The real window (WebKitGTK) under Xvfb: the embedded page paints in the
// saved theme before start-up answers, boots to its last step, and its
// session menu lies above the chat column over a wallpaper; its form
// controls and links are drawn readable in both themes. The shell probe
// answers get_bootstrap (held until the test releases it); every other
// command is missing, which the page must live with.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { shotDir, decodePng, contrastRatio } from './harness.mjs';

const probePath = process.env.TQ_SHELL_PROBE_PATH
  || join(dirname(process.env.TQ_HEADLESS_PATH || 'build/test/tavro-headless'), 'tq_shell_probe');

// The shell probe under its own Xvfb with `env` over the test's. Its own
// process group: xvfb-run leaves Xvfb and the probe behind when only it is
// killed, and their open pipes would keep the test file alive.
function launchProbe(env) {
  const dataDir = mkdtempSync(join(tmpdir(), 'tq-page-webkit-'));
  const proc = spawn('/usr/bin/xvfb-run', ['-a', probePath], { env: { ...process.env, TAVRO_QENTA_DATA_DIR: dataDir, ...env }, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  // What the window says on stderr is passed on and kept, for tests that
  // check the toolkit raised no warning.
  const stderr = [];
  createInterface({ input: proc.stderr }).on('line', (l) => { stderr.push(l); process.stderr.write(`${l}\n`); });
  const killAll = () => { try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* gone */ } };
  const guard = setTimeout(killAll, 140000);
  guard.unref();
  const seen = [];
  const waiters = [];
  createInterface({ input: proc.stdout }).on('line', (l) => { seen.push(l); waiters.splice(0).forEach((w) => w()); });
  const waitFor = async (pred, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
      const hit = seen.find(pred);
      if (hit) return hit;
      if (Date.now() > end) throw new Error(`timed out; saw: ${seen.join(' | ')}`);
      await new Promise((r) => { waiters.push(r); setTimeout(r, 200); });
    }
  };
  const ask = async (request, prefix) => {
    const before = seen.length;
    proc.stdin.write(`${request}\n`);
    const line = await waitFor((l, i) => i >= before && l.startsWith(prefix));
    seen.splice(seen.indexOf(line), 1);
    return line;
  };
  const js = (body) => ask(`js ${body}`, 'js ');
  const snapshot = async (path) => assert.equal(await ask(`snapshot ${path}`, 'snapshot'), 'snapshot ok');
  const stop = () => {
    clearTimeout(guard);
    proc.stdin.end();
    killAll();
    rmSync(dataDir, { recursive: true, force: true });
  };
  return { proc, dataDir, seen, stderr, waitFor, ask, js, snapshot, stop };
}

const probeMissing = () => !existsSync(probePath) || !existsSync('/usr/bin/xvfb-run');

// Waits for the page to finish starting in a launched probe.
async function startedPage(probe) {
  await probe.waitFor((l) => l === 'ready', 75000);
  let state = '';
  for (let i = 0; i < 50 && !/ready|failed/.test(state); i++) {
    state = await probe.js("return document.getElementById('brandVersion')?.dataset.state || '';");
    if (!/ready|failed/.test(state)) await new Promise((r) => setTimeout(r, 200));
  }
  assert.equal(state, 'js ok "ready"');
}

test('the page boots to its last step in the real window', { timeout: 150000 }, async (t) => {
  if (probeMissing()) { t.skip('window probe or Xvfb missing'); return; }
  const { proc, dataDir, seen, waitFor, ask, js, stop } = launchProbe({ TQ_PROBE_THEME: 'light', TQ_PROBE_HOLD_BOOTSTRAP: '1' });
  try {
    await waitFor((l) => l === 'ready', 75000);
    await waitFor((l) => l === 'page-called get_bootstrap');
    mkdirSync(shotDir, { recursive: true });
    // Start-up has not been answered: what shows is the served page alone,
    // once its styles are in (start-up is asked as the document starts).
    assert.equal(await js("for (let i = 0; i < 500 && !document.querySelector('link[href=\"/styles.css\"]')?.sheet; i++)"
      + " await new Promise((r) => setTimeout(r, 20));"
      + " return [document.documentElement.dataset.theme, getComputedStyle(document.body).backgroundColor, document.getElementById('brandVersion').dataset.state];"),
      'js ok ["light","rgb(244, 247, 251)","loading"]');
    // Until start-up is answered the served outline stands over the page.
    assert.equal(await js("return !!document.querySelector('#bootSkeleton .sk-composer')?.getClientRects().length;"), 'js ok true');
    proc.stdin.write(`snapshot ${join(shotDir, 'webkit-before-start.png')}\n`);
    await waitFor((l) => l.startsWith('snapshot'));
    seen.splice(seen.findIndex((l) => l.startsWith('snapshot')), 1);
    proc.stdin.write('release\n');
    await waitFor((l) => l === 'released');
    let state = '';
    for (let i = 0; i < 50 && !/ready|failed/.test(state); i++) {
      state = await js("return document.getElementById('brandVersion')?.dataset.state || '';");
      if (!/ready|failed/.test(state)) await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(state, 'js ok "ready"');
    assert.equal(await js("return document.getElementById('bootSkeleton');"), 'js ok null');
    assert.equal(await js("return document.getElementById('ollamaPill').textContent;"), 'js ok "检测本地 Ollama…"');
    assert.equal(await js('return document.documentElement.dataset.theme;'), 'js ok "light"');
    proc.stdin.write(`snapshot ${join(shotDir, 'first-start-webkit.png')}\n`);
    await waitFor((l) => l.startsWith('snapshot'));

    // Over a wallpaper the sidebar's blur must not trap the session menu
    // under the chat column: the point of 删除 over the column is 删除.
    const menu = await js("const p = window.__tavroPage; p.state.sessions = [{ id: 's1', title: '会话一', turns: [] }]; p.renderSidebar();"
      + " document.documentElement.setAttribute('data-wallpaper', 'on');"
      + " document.querySelector('[data-pick-session=\"s1\"]').focus(); document.querySelector('[data-session-more=\"s1\"]').click();"
      + " const item = document.querySelector('#sessionCtxMenu [data-ctx-act=\"delete\"]'); const r = item.getBoundingClientRect();"
      + " const x = Math.max(r.left + 4, document.querySelector('.chat-column').getBoundingClientRect().left + 8);"
      + " return [x < r.right, item.contains(document.elementFromPoint(x, r.top + r.height / 2))];");
    assert.equal(menu, 'js ok [true,true]');

    // Without a GPU the page paints uncomposited until it asks for a
    // wallpaper, whose frosted panels blur what lies behind them only when
    // composited; the ask alone turns compositing on, before any answer.
    const gpu = existsSync('/dev/dri') && readdirSync('/dev/dri').some((f) => f.startsWith('renderD'));
    assert.equal(await ask('compositing', 'compositing '), gpu ? 'compositing on' : 'compositing off');
    await js("window.__tavroPage.invoke('wallpaper_load_media', { source: 'local', name: 'a.png' }).catch(() => {}); return true;");
    let composited = '';
    for (let i = 0; i < 25 && composited !== 'compositing on'; i++) {
      composited = await ask('compositing', 'compositing ');
      if (composited !== 'compositing on') await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(composited, 'compositing on');

    // An MP4 (H.264) wallpaper plays in the window's own media backend: the
    // page hands it over as a blob, as it does a chosen wallpaper file.
    const clip = join(dataDir, 'wallpaper.mp4');
    const made = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x64:rate=10',
      '-t', '1', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', clip]);
    if (made.status === 0) {
      const b64 = readFileSync(clip).toString('base64');
      const played = await js(`const bin = atob('${b64}'); const bytes = new Uint8Array(bin.length);`
        + ' for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);'
        + " const v = document.getElementById('wallpaperVideo'); v.muted = true;"
        + " const done = new Promise((r) => { v.addEventListener('loadeddata', () => r('loaded'), { once: true });"
        + " v.addEventListener('error', () => r('error ' + (v.error && v.error.code)), { once: true }); setTimeout(() => r('timeout'), 20000); });"
        + " v.src = URL.createObjectURL(new Blob([bytes], { type: 'video/mp4' })); return [await done, v.videoWidth];");
      assert.equal(played, 'js ok ["loaded",64]');
    }

    // An artifact's script runs in the window too, in its own origin: no
    // storage, no page, and a message-handler post without the key is
    // refused by the bridge (a log line says so).
    const probe = '<!doctype html><html><body><script>'
      + "const r = { mark: 'artifact-ran' };"
      + "try { localStorage.getItem('x'); r.storage = 'read'; } catch (e) { r.storage = 'blocked'; }"
      + "try { r.parent = String(parent.document.title); } catch (e) { r.parent = 'blocked'; }"
      + "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavro;"
      + "if (h) { try { h.postMessage(JSON.stringify({ id: 1, cmd: 'artifact_probe_call', args: {} })); r.handler = 'posted'; } catch (e) { r.handler = 'threw'; } } else r.handler = 'absent';"
      + "parent.postMessage(r, '*');</script></body></html>";
    const turn = { id: 'a1', role: 'assistant', text: '```html\n' + probe + '\n```' };
    await js(`window.__marks = []; window.addEventListener('message', (e) => { if (e.data && e.data.mark) window.__marks.push(e.data); });`
      + ` const p = window.__tavroPage; p.state.sessions = [{ id: 's2', title: 'a', turns: [${JSON.stringify(turn)}] }];`
      + " p.state.activeSessionId = 's2'; p.state.loadedSessionIds = new Set(['s2']); p.state.inspectorOpen = true; p.renderChat(); return true;");
    let mark = '';
    for (let i = 0; i < 50 && !mark.includes('artifact-ran'); i++) {
      mark = await js('return window.__marks[0] || null;');
      if (!mark.includes('artifact-ran')) await new Promise((r) => setTimeout(r, 200));
    }
    const got = JSON.parse(mark.slice('js ok '.length));
    assert.deepEqual([got.storage, got.parent], ['blocked', 'blocked']);
    assert.ok(['absent', 'posted', 'threw'].includes(got.handler), got.handler);
    if (got.handler === 'posted') {
      const logged = () => readdirSync(dataDir, { recursive: true }).filter((f) => String(f).endsWith('.log'))
        .some((f) => readFileSync(join(dataDir, String(f)), 'utf8').includes('Refused page call `artifact_probe_call`:'));
      for (let i = 0; i < 25 && !logged(); i++) await new Promise((r) => setTimeout(r, 200));
      assert.ok(logged(), 'the frame\'s post was not refused');
    }
  } finally {
    stop();
  }
});

test('a start that never completes says so over the page with a reload; a late answer still starts it', { timeout: 150000 }, async (t) => {
  if (probeMissing()) { t.skip('window probe or Xvfb missing'); return; }
  const probe = launchProbe({ TQ_PROBE_THEME: 'light', TQ_PROBE_HOLD_BOOTSTRAP: '1' });
  try {
    await probe.waitFor((l) => l === 'ready', 75000);
    await probe.waitFor((l) => l === 'page-called get_bootstrap');
    const stall = "const b = document.getElementById('bootStall');"
      + " return b ? [b.getClientRects().length > 0, b.textContent, document.getElementById('brandVersion').textContent] : null;";
    let got = '';
    for (let i = 0; i < 150 && !got.startsWith('js ok ['); i++) {
      got = await probe.js(stall);
      if (!got.startsWith('js ok [')) await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(got, 'js ok [true,"启动失败本机程序 15 秒内没有完成启动。页面暂时不能使用，可重新加载再试。重新加载","启动失败：本机程序 15 秒内没有完成启动"]');
    mkdirSync(shotDir, { recursive: true });
    await probe.snapshot(join(shotDir, 'webkit-start-stalled.png'));
    probe.proc.stdin.write('release\n');
    await probe.waitFor((l) => l === 'released');
    let state = '';
    for (let i = 0; i < 50 && state !== 'js ok "ready"'; i++) {
      state = await probe.js("return document.getElementById('brandVersion')?.dataset.state || '';");
      if (state !== 'js ok "ready"') await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(state, 'js ok "ready"');
    assert.equal(await probe.js("return document.getElementById('bootStall');"), 'js ok null');
  } finally {
    probe.stop();
  }
});

// The pixels of the window's snapshot.
const readPng = (path) => decodePng(readFileSync(path));

// In the page: every select of the page, the visible text fields and buttons
// of the model editor and two links the page draws (a market card's and one
// in an answer), each with its text colour against the colour it sits on
// (translucent layers blended down to an opaque one) and, for those on
// screen, where to look in a snapshot.
const controlsScript = `
  const p = window.__tavroPage;
  p.ecosystem.renderMarketplace({ items: [{ id: 'm1', name: 'M1', repoUrl: 'https://example.org/m1' }] });
  p.state.sessions = [{ id: 's1', title: '会话', turns: [{ id: 't1', role: 'assistant', text: '见 [文档](https://example.org/doc)' }] }];
  p.state.activeSessionId = 's1'; p.state.loadedSessionIds = new Set(['s1']); p.renderChat();
  document.querySelector('.nav-btn[data-view="models"]').click();
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
  const parse = (c) => {
    const n = (c.match(/[\\d.]+/g) || []).map(Number);
    const rgb = c.startsWith('color(') ? n.slice(0, 3).map((v) => v * 255) : n.slice(0, 3);
    return [...rgb, n.length > 3 ? n[3] : (c === 'transparent' ? 0 : 1)];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const ground = (el) => {
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let out = layers.length && layers[layers.length - 1][3] >= 1 ? layers.pop() : [255, 255, 255, 1];
    while (layers.length) out = over(layers.pop(), out);
    return out;
  };
  const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }; return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((m, k) => k - m); return (x + 0.05) / (y + 0.05); };
  const shown = (el) => el.getClientRects().length > 0 && el.closest('.hidden') === null;
  const models = document.getElementById('view-models');
  const els = [...document.querySelectorAll('select')]
    .concat([...models.querySelectorAll('input[type="text"], input[type="number"], input[type="search"], input[type="password"], textarea, button')].filter(shown))
    .concat([document.querySelector('#mktResultsList a[href]'), document.querySelector('.md a[href]')]);
  return els.map((el) => {
    const bg = ground(el);
    const fg = over(parse(getComputedStyle(el).color), bg);
    const r = el.getBoundingClientRect();
    const name = el.id || (el.tagName.toLowerCase() + (el.className ? '.' + String(el.className).split(' ')[0] : '') + ':' + el.textContent.trim().slice(0, 8));
    return { name, tag: el.tagName, appearance: getComputedStyle(el).webkitAppearance || getComputedStyle(el).appearance,
      ratio: Math.round(ratio(fg, bg) * 100) / 100, bg: bg.slice(0, 3).map(Math.round),
      probe: shown(el) && r.width > 12 && r.bottom <= innerHeight ? [Math.round(r.left + 4), Math.round(r.top + r.height / 2)] : null };
  });`.replace(/\n\s*/g, ' ');  // the probe reads one command a line

test('form controls and links are drawn readable in both themes', { timeout: 150000 }, async (t) => {
  if (probeMissing()) { t.skip('window probe or Xvfb missing'); return; }
  mkdirSync(shotDir, { recursive: true });
  for (const theme of ['dark', 'light']) {
    const probe = launchProbe({ TQ_PROBE_THEME: theme });
    try {
      await startedPage(probe);
      const got = await probe.js(controlsScript);
      assert.match(got, /^js ok /);
      const controls = JSON.parse(got.slice('js ok '.length));
      const shotPath = join(shotDir, `webkit-controls-${theme}.png`);
      await probe.snapshot(shotPath);
      const png = readPng(shotPath);
      const tags = new Set(controls.map((c) => c.tag));
      for (const tag of ['SELECT', 'INPUT', 'BUTTON', 'A']) assert.ok(tags.has(tag), `no ${tag} checked`);
      assert.ok(controls.filter((c) => c.tag === 'SELECT' && c.probe).length >= 2, 'the model editor\'s selects are not on screen');
      const faults = [];
      for (const c of controls) {
        if (c.ratio < 4.5) faults.push(`${c.name}: contrast ${c.ratio}`);
        // A select in the toolkit's own look is drawn in its colours, not the page's.
        if (c.tag === 'SELECT' && c.appearance !== 'none') faults.push(`${c.name}: appearance ${c.appearance}`);
        if (c.probe) {
          const drawn = png.at(...c.probe);
          if (drawn.some((v, i) => Math.abs(v - c.bg[i]) > 16)) faults.push(`${c.name}: drawn ${drawn} where the page says ${c.bg}`);
        }
      }
      assert.deepEqual(faults, [], `${theme}: ${faults.join('; ')}`);
    } finally {
      probe.stop();
    }
  }
});

test('an open task box in an answer is drawn visibly in the light theme', { timeout: 150000 }, async (t) => {
  if (probeMissing()) { t.skip('window probe or Xvfb missing'); return; }
  mkdirSync(shotDir, { recursive: true });
  const probe = launchProbe({ TQ_PROBE_THEME: 'light' });
  try {
    await startedPage(probe);
    const got = await probe.js("const p = window.__tavroPage; p.state.sessions = [{ id: 's1', title: '清单', turns: [{ id: 'q', role: 'user', text: '清单' },"
      + " { id: 'a', role: 'assistant', text: '- [ ] 待办事项\\n- [x] 已完成' }] }]; p.state.activeSessionId = 's1'; p.state.loadedSessionIds = new Set(['s1']); p.renderChat();"
      + " await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));"
      + " const box = document.querySelector('.msg.assistant .md li.task-item input[type=\"checkbox\"]:not(:checked)'); box.scrollIntoView({ block: 'center' });"
      + " const r = box.getBoundingClientRect(); return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)];");
    assert.match(got, /^js ok /);
    const [x, y, w, h] = JSON.parse(got.slice('js ok '.length));
    assert.ok(w >= 10 && h >= 10 && Math.abs(w - h) <= 1, `box ${w}x${h}`);
    const shotPath = join(shotDir, 'webkit-task-box-light.png');
    await probe.snapshot(shotPath);
    const png = readPng(shotPath);
    const ground = png.at(x - 3, y - 3);
    let edge = 1;
    for (let py = y; py < y + h; py++) for (let px = x; px < x + w; px++) edge = Math.max(edge, contrastRatio(png.at(px, py), ground));
    assert.ok(edge >= 3, `the box's edge reaches only ${edge.toFixed(2)}:1 against ${ground}`);
  } finally {
    probe.stop();
  }
});

// Real input through the probe's X server: a click at a point of the page
// and keys to the window (file choosers and keyboard focus need them).
async function xInput(probe) {
  const [, display, xauth] = (await probe.ask('display', 'display ')).split(' ');
  const env = { ...process.env, DISPLAY: display, XAUTHORITY: xauth || '' };
  const xdo = (...args) => spawnSync('xdotool', args, { env, encoding: 'utf8', timeout: 10000 }).stdout.trim();
  let win = '';
  for (let i = 0; i < 25 && !win; i++) {
    win = xdo('search', '--name', '^Tavro').split('\n')[0];
    if (!win) await new Promise((r) => setTimeout(r, 200));
  }
  assert.ok(win, 'no window to type into');
  xdo('windowfocus', win);
  return {
    clickAt: async (selector) => {
      const at = JSON.parse((await probe.js(`const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`)).slice('js ok '.length));
      xdo('mousemove', '--window', win, String(at[0]), String(at[1]));
      xdo('click', '1');
    },
    key: (...keys) => { xdo('windowfocus', win); xdo('key', '--clearmodifiers', ...keys); },
    // Keys and text to the window named `name` (a dialog of the window).
    keyTo: async (name, ...keys) => {
      let to = '';
      for (let i = 0; i < 25 && !to; i++) {
        to = xdo('search', '--name', name).split('\n')[0];
        if (!to) await new Promise((r) => setTimeout(r, 200));
      }
      assert.ok(to, `no window named ${name}`);
      xdo('windowfocus', '--sync', to);
      for (const k of keys) {
        if (k.text !== undefined) xdo('type', '--delay', '15', k.text);
        else xdo('key', '--clearmodifiers', k);
      }
    },
    shot: (path) => spawnSync('import', ['-window', 'root', path], { env, timeout: 20000 }),
  };
}

const pollJs = async (probe, body, want, tries = 50) => {
  let got = '';
  for (let i = 0; i < tries; i++) {
    got = await probe.js(body);
    if (got === want) return got;
    await new Promise((r) => setTimeout(r, 200));
  }
  return got;
};

test('the attach dialog lists every accepted type with an all-files choice, and a chosen file attaches', { timeout: 150000 }, async (t) => {
  if (probeMissing()) { t.skip('window probe or Xvfb missing'); return; }
  const probe = launchProbe({ TQ_PROBE_THEME: 'dark' });
  const folder = mkdtempSync(join(tmpdir(), 'tq-chooser-'));
  try {
    await startedPage(probe);
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    for (const [name, body] of [['notes.txt', '笔记'], ['readme.md', '# 说明\n正文'], ['report.pdf', '%PDF-1.4\n%%EOF\n'],
      ['brief.docx', 'PK\u0003\u0004'], ['shot.png', png], ['data.bin', '\u0000\u0001']]) writeFileSync(join(folder, name), body);
    const x = await xInput(probe);
    await probe.js("document.getElementById('attachFileBtn').click(); return true;");
    await x.clickAt('#plusAttachFileBtn');
    let listed = 'chooser none';
    for (let i = 0; i < 50 && listed === 'chooser none'; i++) {
      listed = await probe.ask(`chooser ${folder}`, 'chooser ');
      if (listed === 'chooser none') await new Promise((r) => setTimeout(r, 200));
    }
    assert.notEqual(listed, 'chooser none', 'no file chooser opened');
    const filters = JSON.parse(listed.slice('chooser '.length));
    // The accepted types first and chosen, every one of the hint's kinds listed; then all files.
    assert.match(filters[0].name, /^支持的文件（\.txt \.md .*\.pdf \.docx .*图片）$/);
    assert.deepEqual(filters[0].listed, ['brief.docx', 'notes.txt', 'readme.md', 'report.pdf', 'shot.png']);
    assert.deepEqual(filters.map((f) => f.name).slice(1), ['所有文件']);
    assert.deepEqual(filters[1].listed, ['brief.docx', 'data.bin', 'notes.txt', 'readme.md', 'report.pdf', 'shot.png']);
    mkdirSync(shotDir, { recursive: true });
    x.shot(join(shotDir, 'webkit-attach-chooser.png'));
    assert.equal(await probe.ask(`choose ${join(folder, 'readme.md')}`, 'chose'), 'chose');
    assert.equal(await pollJs(probe, "return window.__tavroPage.state.pendingAttachments.map((a) => a.name);", 'js ok ["readme.md"]'), 'js ok ["readme.md"]');
    assert.equal(await probe.js("return window.__tavroPage.state.pendingAttachments[0].content;"), 'js ok "# 说明\\n正文"');
  } finally {
    probe.stop();
    rmSync(folder, { recursive: true, force: true });
  }
});

// Notices arrive and leave over a short view in the real window: every
// control the view shows stays where it was and takes its own click.
test('notices arriving and leaving over a short view move no control in the real window', { timeout: 150000 }, async (t) => {
  if (probeMissing()) { t.skip('window probe or Xvfb missing'); return; }
  const probe = launchProbe({ TQ_PROBE_THEME: 'dark' });
  try {
    await startedPage(probe);
    const x = await xInput(probe);
    mkdirSync(shotDir, { recursive: true });
    await probe.js("document.querySelector('.nav-btn[data-view=\"extensions\"]').click(); document.querySelector('[data-ext-tab=\"http\"]').click(); return true;");
    // The view's own load fails in the probe and says so: that notice goes first.
    await new Promise((r) => setTimeout(r, 1500));
    const closeAll = "document.querySelectorAll('#toastDock .toast:not(.hidden) .toast-close').forEach((b) => b.click()); return document.querySelectorAll('#toastDock .toast:not(.hidden)').length;";
    assert.equal(await probe.js(closeAll), 'js ok 0');
    const places = "const v = document.querySelector('.main > .view:not(.hidden)');"
      + " return [...v.querySelectorAll('button, input, select, textarea')].filter((el) => { const r = el.getBoundingClientRect(); return el.offsetParent && r.width > 0 && r.top >= 0 && r.bottom <= innerHeight; })"
      + ".map((el) => { const r = el.getBoundingClientRect(); const hit = el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));"
      + " return `${el.id || el.textContent.trim().slice(0, 10)}@${Math.round(r.left)},${Math.round(r.top)}${hit ? '' : ' covered'}`; });";
    const before = await probe.js(places);
    assert.match(before, /htSaveBtn@/);
    await probe.js("const t = window.__tavroPage.showToast; t('脱敏快照已导出至 backups/snapshot-20261217.json', { keep: true });"
      + " t('数据恢复时有 3 项会自行运行或外发的项目未生效，可在「API → 工作站 & 迁移」核对后逐项采用', { keep: true });"
      + " t('自定义 HTTP API 工具已保存'); t('已删除该会话', { undo: true }); return true;");
    await new Promise((r) => setTimeout(r, 300));
    x.shot(join(shotDir, 'notices-strip-arriving.png'));
    assert.equal(await probe.js(places), before);
    assert.equal(await probe.js(closeAll), 'js ok 0');
    await new Promise((r) => setTimeout(r, 300));
    x.shot(join(shotDir, 'notices-strip-left.png'));
    assert.equal(await probe.js(places), before);
  } finally {
    probe.stop();
  }
});

// A path typed into the chooser's location field and taken with Enter: the
// dialog closes from inside that key's handling, which must leave GTK no
// event to pass to a widget already gone.
test('choosing a file by typing its path leaves the toolkit nothing to complain about', { timeout: 150000 }, async (t) => {
  if (probeMissing()) { t.skip('window probe or Xvfb missing'); return; }
  const probe = launchProbe({ TQ_PROBE_THEME: 'dark' });
  const folder = mkdtempSync(join(tmpdir(), 'tq-chooser-typed-'));
  try {
    await startedPage(probe);
    const x = await xInput(probe);
    const names = ['one.txt', 'two.md', 'three.txt'];
    for (const [i, name] of names.entries()) {
      writeFileSync(join(folder, name), `第 ${i + 1} 份`);
      await probe.js("document.getElementById('attachFileBtn').click(); return true;");
      await x.clickAt('#plusAttachFileBtn');
      await x.keyTo('^选择文件$', 'ctrl+l', { text: join(folder, name) }, 'Return');
      const want = `js ok ${JSON.stringify(names.slice(0, i + 1))}`;
      const attached = 'return window.__tavroPage.state.pendingAttachments.map((a) => a.name);';
      // The field's completion list may take the first Enter, as it would a
      // user's: while the chooser stays open, Enter again.
      let got = await pollJs(probe, attached, want, 10);
      for (let tries = 0; got !== want && tries < 3 && (await probe.ask(`chooser ${folder}`, 'chooser ')) !== 'chooser none'; tries++) {
        await x.keyTo('^选择文件$', 'Return');
        got = await pollJs(probe, attached, want, 10);
      }
      assert.equal(got, want);
    }
    // The last close has had its idle turn.
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(probe.stderr.filter((l) => /Gtk-CRITICAL|Gtk-WARNING/.test(l)), []);
  } finally {
    probe.stop();
    rmSync(folder, { recursive: true, force: true });
  }
});

test('keyboard focus inside the palette and the appearance dialog draws its ring in both themes', { timeout: 150000 }, async (t) => {
  if (probeMissing()) { t.skip('window probe or Xvfb missing'); return; }
  mkdirSync(shotDir, { recursive: true });
  const ring = "const el = document.activeElement; const cs = getComputedStyle(el);"
    + " return [el.closest('.overlay')?.id || '', el.tagName, cs.outlineStyle, cs.outlineWidth];";
  for (const theme of ['dark', 'light']) {
    const probe = launchProbe({ TQ_PROBE_THEME: theme });
    try {
      await startedPage(probe);
      const x = await xInput(probe);
      // Opened by a click, the dialogs are then used by keyboard: the Tab the
      // page turns into a focus move must ring the control it lands on.
      await x.clickAt('#cmdPaletteBtn');
      await pollJs(probe, "return !document.getElementById('cmdPaletteOverlay').classList.contains('hidden');", 'js ok true');
      x.key('Tab');
      assert.equal(await pollJs(probe, `${ring}`, 'js ok ["cmdPaletteOverlay","BUTTON","solid","2px"]'), 'js ok ["cmdPaletteOverlay","BUTTON","solid","2px"]', theme);
      await probe.snapshot(join(shotDir, `webkit-palette-ring-${theme}.png`));
      x.key('Escape');
      await pollJs(probe, "return document.getElementById('cmdPaletteOverlay').classList.contains('hidden');", 'js ok true');
      await x.clickAt('#appearanceBtn');
      await pollJs(probe, "return !document.getElementById('appearanceOverlay').classList.contains('hidden');", 'js ok true');
      x.key('Tab');
      assert.equal(await pollJs(probe, ring, 'js ok ["appearanceOverlay","BUTTON","solid","2px"]'), 'js ok ["appearanceOverlay","BUTTON","solid","2px"]', theme);
      await probe.snapshot(join(shotDir, `webkit-appearance-ring-${theme}.png`));
      // A pointer click inside takes the ring away, as outside the dialogs.
      await x.clickAt('#appearanceOverlay .dialog-head b');
      x.key('Escape');
    } finally {
      probe.stop();
    }
  }
});

test('the model editor drops its found-models panel on reset and preset, and shows a stored key', { timeout: 150000 }, async (t) => {
  if (probeMissing()) { t.skip('window probe or Xvfb missing'); return; }
  const probe = launchProbe({ TQ_PROBE_THEME: 'light' });
  try {
    await startedPage(probe);
    const shown = "const d = document.getElementById('mdlEditorModelsDrawer'); return !d.classList.contains('hidden') && d.textContent.length > 0;";
    // The probe has no model discovery: the failure fills the panel as a list would.
    const discover = "const p = window.__tavroPage; document.querySelector('.nav-btn[data-view=\"models\"]').click();"
      + " document.getElementById('mdlBaseUrl').value = 'http://127.0.0.1:9/v1'; document.getElementById('mdlFetchModelsBtn').click(); return true;";
    await probe.js(discover);
    assert.equal(await pollJs(probe, shown, 'js ok true'), 'js ok true');
    await probe.js("window.__tavroPage.modelsConsole.resetModelForm(); return true;");
    assert.equal(await probe.js(shown), 'js ok false');

    await probe.js(discover);
    assert.equal(await pollJs(probe, shown, 'js ok true'), 'js ok true');
    await probe.js("const p = window.__tavroPage; p.state.providerCatalog = [{ id: 'compat', name: '兼容网关', baseUrl: '', model: 'm', wire: 'openai' }];"
      + " document.querySelector('[data-mdl-tab=\"catalog\"]').click(); p.modelsConsole.renderModels(); return true;");
    await probe.js("document.querySelector('[data-install-preset=\"compat\"]').click(); return true;");
    assert.equal(await pollJs(probe, "return document.getElementById('mdlName').value;", 'js ok "兼容网关"'), 'js ok "兼容网关"');
    assert.equal(await probe.js(shown), 'js ok false');

    // A key stored through the system dialog shows in the key field at once.
    await probe.js("document.getElementById('mdlKeyNativeBtn').click(); return true;");
    assert.equal(await pollJs(probe, "const k = document.getElementById('mdlApiKey'); return [k.placeholder.startsWith('✓ 已存入密钥'), k.classList.contains('key-stored')];", 'js ok [true,true]'), 'js ok [true,true]');
  } finally {
    probe.stop();
  }
});
