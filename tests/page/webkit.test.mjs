// The real window (WebKitGTK) under Xvfb: the embedded page paints in the
// saved theme before start-up answers, boots to its last step, and its
// session menu lies above the chat column over a wallpaper. The shell probe
// answers get_bootstrap (held until the test releases it); every other
// command is missing, which the page must live with.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { shotDir } from './harness.mjs';

const probePath = process.env.TQ_SHELL_PROBE_PATH
  || join(dirname(process.env.TQ_HEADLESS_PATH || 'build/test/tavro-headless'), 'tq_shell_probe');

test('the page boots to its last step in the real window', { timeout: 150000 }, async (t) => {
  if (!existsSync(probePath) || !existsSync('/usr/bin/xvfb-run')) { t.skip('window probe or Xvfb missing'); return; }
  const dataDir = mkdtempSync(join(tmpdir(), 'tq-page-webkit-'));
  // Own process group: xvfb-run leaves Xvfb and the probe behind when only it
  // is killed, and their open pipes would keep the test file alive.
  const env = { ...process.env, TAVRO_QENTA_DATA_DIR: dataDir, TQ_PROBE_THEME: 'light', TQ_PROBE_HOLD_BOOTSTRAP: '1' };
  const proc = spawn('/usr/bin/xvfb-run', ['-a', probePath], { env, stdio: ['pipe', 'pipe', 'inherit'], detached: true });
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
    clearTimeout(guard);
    proc.stdin.end();
    killAll();
    rmSync(dataDir, { recursive: true, force: true });
  }
});
