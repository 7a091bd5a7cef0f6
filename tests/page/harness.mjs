// Shared start-up for the page tests: the headless host on a fresh data
// folder, Chromium from Debian, and pages with the real bridge or with a
// scripted stand-in of the native side.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { inflateSync } from 'node:zlib';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const hostPath = process.env.TQ_HEADLESS_PATH || 'build/test/tavro-headless';
export const shotDir = new URL('../../build/page-shots/', import.meta.url).pathname;

export async function startHost(env = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), 'tq-page-'));
  const proc = spawn(hostPath, [], { env: { ...process.env, TAVRO_QENTA_DATA_DIR: dataDir, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once('line', resolve);
    proc.once('exit', (code) => reject(new Error(`host exited ${code}`)));
  });
  const { origin, key } = JSON.parse(line);
  return {
    origin, key, dataDir, proc,
    stop() { proc.stdin.end(); proc.kill(); rmSync(dataDir, { recursive: true, force: true }); },
  };
}

// The model stand-ins as a process, and a data folder whose only profile
// points at it. `base` is the model stand-in's address without "/v1";
// `comfy` and `ollama` are the ComfyUI and Ollama stand-ins' addresses.
export async function startModelStandin() {
  const path = process.env.TQ_MODEL_STANDIN_PATH || join(process.env.TQ_HEADLESS_PATH ? join(process.env.TQ_HEADLESS_PATH, '..') : 'build/test', 'tq-model-standin');
  const proc = spawn(path, ['--watch-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout });
  const urls = await new Promise((resolve, reject) => {
    const seen = {};
    lines.on('line', (l) => {
      const [name, url] = l.trim().split(/\s+/);
      if (name && url) seen[name] = url.replace(/\/v1$/, '');
      if (seen.model && seen.comfy && seen.ollama) resolve(seen);
    });
    proc.once('exit', (c) => reject(new Error(`stand-in exited ${c}`)));
  });
  return { proc, base: urls.model, comfy: urls.comfy, ollama: urls.ollama, stop() { proc.stdin.end(); proc.kill(); } };
}

const firstLine = (proc, stream) => new Promise((resolve, reject) => {
  createInterface({ input: stream }).once('line', resolve);
  proc.once('exit', (c) => reject(new Error(`exited ${c}`)));
});

// A private X desktop: Xvfb on a free display number, openbox, and a
// session bus (for the accessibility tree). `env` is what a host needs.
export async function startDesktop() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = `:${(await firstLine(xvfb, xvfb.stdio[3])).trim()}`;
  // The accessibility bus the session bus starts names its socket after the
  // display in the runtime folder; without either it binds one fixed path in
  // the home folder, and desktops running at once take over each other's.
  const runtime = mkdtempSync(join(tmpdir(), 'tq-desk-run-'));
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    env: { ...process.env, DISPLAY: display, XDG_RUNTIME_DIR: runtime }, stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = (await firstLine(bus, bus.stdout)).trim();
  const env = { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address };
  const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, ...env }, stdio: 'ignore' });
  return { env, stop() { for (const p of [wm, bus, xvfb]) p.kill(); rmSync(runtime, { recursive: true, force: true }); } };
}

// Answers one command on its way to the host instead of the host: `answer`
// is { ok, value } or a function of the arguments giving one. The arguments
// of every call are kept in `calls`; `stop` lets the command through again.
export async function standInCommand(page, cmd, answer) {
  const calls = [];
  const handler = (route) => {
    const body = route.request().postDataJSON();
    if (body.cmd !== cmd) return route.fallback();
    calls.push(body.args);
    const reply = typeof answer === 'function' ? answer(body.args) : answer;
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(reply) });
  };
  await page.route('**/__shell/invoke', handler);
  return { calls, stop: () => page.unroute('**/__shell/invoke', handler) };
}

// The ports a start button sends for an empty and a zero port field; the
// start is refused on the way, so nothing binds a shared default port.
export async function portsSentForEmptyField(page, { cmd, field, button, failText }) {
  const start = await standInCommand(page, cmd, { ok: false, value: '端口被占用' });
  for (const v of ['', '0']) {
    await page.fill(field, v);
    await clickFor(page, button, `${failText}：端口被占用`);
  }
  await start.stop();
  return start.calls.map((a) => a.port);
}

// Opens the ecosystem centre and waits until its loader has drawn (or
// failed), so no later answer of it overwrites what a test draws.
export async function openExtensions(page) {
  // Cards of an earlier load must not count as this one's.
  await page.evaluate(() => {
    document.getElementById('toast').textContent = '';
    const list = document.getElementById('mktResultsList');
    if (list) list.innerHTML = '';
  });
  await page.click('.nav-btn[data-view="extensions"]');
  await page.waitForFunction(() => document.querySelector('#mktResultsList .mkt-card')
    || (document.getElementById('toast')?.textContent || '').startsWith('加载生态扩展失败'));
}

export const waitReady = (page) => page.waitForSelector('#brandVersion[data-state="ready"]');
// Waits for the toast to begin with `text`. With `seen`, a toast shown since
// the last `clickFor` counts even if a later one (a notice from a resumed
// run, say) has replaced it. A timeout names the toast that was showing.
export async function waitToast(page, text, { seen = false } = {}) {
  try {
    await page.waitForFunction(([t, all]) => (document.getElementById('toast')?.firstChild?.textContent || '').startsWith(t)
      || (all && (window.__toastsSeen || []).some((s) => s.startsWith(t))), [text, seen]);
  } catch (e) {
    const shown = await page.evaluate(() => [document.getElementById('toast')?.textContent ?? null, window.__toastsSeen ?? []]).catch(() => null);
    const trail = await page.evaluate(() => window.__clickTrail ?? []).catch(() => null);
    e.message += ` (waiting for a toast starting ${JSON.stringify(text)}; showing and seen: ${JSON.stringify(shown)}; the click's events: ${JSON.stringify(trail)})`;
    throw e;
  }
}
// Clears the toast first, so the same text shown twice in a row is told
// apart, and records every toast from the click on.
export async function clickFor(page, selector, text) {
  await page.evaluate(() => {
    const el = document.getElementById('toast');
    el.textContent = '';
    window.__toastsSeen = [];
    window.__toastWatch?.disconnect();
    window.__toastWatch = new MutationObserver(() => window.__toastsSeen.push(el.firstChild?.textContent || ''));
    window.__toastWatch.observe(el, { childList: true, characterData: true, subtree: true });
    // Where the press, the release and the click went, for a click that
    // shows nothing.
    window.__clickTrail = [];
    if (!window.__clickTrailOn) {
      window.__clickTrailOn = true;
      const name = (n) => (n?.id ? `#${n.id}` : `${n?.tagName?.toLowerCase() || n?.nodeName || '?'}${n?.className && typeof n.className === 'string' ? `.${n.className.split(' ')[0]}` : ''}`);
      for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']) {
        window.addEventListener(type, (e) => window.__clickTrail?.push(`${type} ${name(e.target)} @${Math.round(e.clientX)},${Math.round(e.clientY)} +${Math.round(performance.now())}`), true);
      }
    }
  });
  await page.click(selector);
  await waitToast(page, text, { seen: true });
}

// Queues answers for the host's credential dialog: a text is typed, null
// cancels.
export function queueSecret(host, value) {
  host.proc.stdin.write(`${JSON.stringify(value === null ? { kind: 'secret', cancel: true } : { kind: 'secret', value })}\n`);
}

export function standinDataDir(prefix, base) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  writeFileSync(join(dir, 'models.json'), JSON.stringify([{ id: 'standin', name: 'Stand-in', kind: 'ollama', baseUrl: `${base}/v1`, model: 'standin-1', active: true }]));
  return dir;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
}

// A page with the host's own bridge.
export async function openRealPage(browser, host, { manualBoot = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1240, height: 820 } });
  if (process.env.TQ_PAGE_FROM_DISK) await servePageFromDisk(context, host);
  const script = await (await fetch(`${host.origin}/__shell/bridge.js`, { headers: { 'X-Tavro-Key': host.key } })).text();
  if (manualBoot) await context.addInitScript({ content: 'window.__TAVRO_MANUAL_BOOT__ = true;' });
  await context.addInitScript({ content: script });
  const page = await context.newPage();
  await page.goto(`${host.origin}/`);
  return page;
}

// A page whose native side is a scripted stand-in living in the page: it
// keeps sessions in memory, streams replies as chat:delta events and lets
// the test change answers. Commands it does not know fail the way the host
// does ("Command {} not found").
// `prepare(context)` runs before the page loads; its routes see requests
// first and hand them on with route.fallback(). `waitUntil` is the load
// state goto waits for.
export async function openFakePage(browser, host, { bootstrap = {}, noShell = false, extra = '', prepare = null, waitUntil = 'load' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1240, height: 820 }, permissions: ['clipboard-read', 'clipboard-write'] });
  if (process.env.TQ_PAGE_FROM_DISK) await servePageFromDisk(context, host);
  if (prepare) await prepare(context);
  if (!noShell) await context.addInitScript({ content: `(${fakeNative.toString()})(${JSON.stringify(bootstrap)});${extra}` });
  const page = await context.newPage();
  page.on('pageerror', (e) => { page.__errors = [...(page.__errors || []), String(e)]; });
  await page.goto(`${host.origin}/`, { waitUntil });
  return page;
}

// TQ_PAGE_FROM_DISK=1 serves the page's own files from web/ instead of the
// host's embedded copy, to try page edits without rebuilding the host.
const webDir = new URL('../../web/', import.meta.url).pathname;
const TYPES = { js: 'text/javascript', css: 'text/css', html: 'text/html' };
async function servePageFromDisk(context, host) {
  await context.route(`${host.origin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const m = /^\/([\w-]+\.(js|css|html))$/.exec(path === '/' ? '/index.html' : path);
    if (!m) return route.continue();
    const res = await route.fetch();
    return route.fulfill({ response: res, body: readFileSync(join(webDir, m[1])), contentType: TYPES[m[2]] });
  });
}

// The pixels of a PNG (8-bit RGB or RGBA, not interlaced), as the window's
// snapshot and Chromium's screenshots write them:
// { width, height, at(x, y) -> [r, g, b] }.
export function decodePng(buf) {
  let width = 0, height = 0, type = 0;
  const idat = [];
  for (let at = 8; at < buf.length;) {
    const len = buf.readUInt32BE(at);
    const kind = buf.toString('latin1', at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + len);
    if (kind === 'IHDR') {
      width = data.readUInt32BE(0); height = data.readUInt32BE(4); type = data[9];
      if (data[8] !== 8 || data[12] !== 0) throw new Error('only 8-bit, non-interlaced PNG is read');
    }
    if (kind === 'IDAT') idat.push(data);
    at += 12 + len;
  }
  const bpp = type === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const px = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= bpp ? px[y * stride + x - bpp] : 0;
      const b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? px[(y - 1) * stride + x - bpp] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      px[y * stride + x] = (v + [0, a, b, (a + b) >> 1, paeth][filter]) & 255;
    }
  }
  return { width, height, at: (x, y) => [...px.subarray((y * width + x) * bpp, (y * width + x) * bpp + 3)] };
}

// WCAG contrast of two sRGB colours ([r, g, b], 0-255).
export function contrastRatio(a, b) {
  const lum = (c) => {
    const f = (v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const [hi, lo] = [lum(a), lum(b)].sort((m, k) => k - m);
  return (hi + 0.05) / (lo + 0.05);
}

// Puts a session in front in the page and draws it, as if the user had
// opened it (the page's own state, no command).
export function showSession(page, session) {
  return page.evaluate((s) => {
    const p = window.__tavroPage;
    p.state.sessions.unshift(s);
    p.state.activeSessionId = s.id;
    p.state.loadedSessionIds.add(s.id);
    p.renderChat();
  }, session);
}

export function shot(page, name) {
  mkdirSync(shotDir, { recursive: true });
  return page.screenshot({ path: join(shotDir, `${name}.png`) });
}

// Runs inside the page, before its scripts.
function fakeNative(boot) {
  const listeners = new Map();
  const calls = [];
  const emit = (event, payload) => { for (const h of listeners.get(event) || []) h({ event, payload }); };
  let n = 0;
  const id = (p) => `${p}_${++n}`;
  const now = () => new Date().toISOString();
  const fake = {
    calls, emit,
    sessions: (boot.sessions || []).map((s) => ({ turns: [], ...s })),
    tickets: boot.tickets || [],
    undo: [],
    replyScript: null, // (args) => { chunks: [...], delayMs, thinking, before(seq) => Promise }
    stops: new Map(),
    missing: new Set(boot.missing || []),
    overrides: {},
  };
  const summary = (s) => ({ ...s, turns: undefined, turnCount: s.turns.length });
  const find = (sid) => fake.sessions.find((s) => s.id === sid);
  const handlers = {
    get_bootstrap: () => ({ version: boot.version, settings: boot.settings || { theme: 'dark' }, models: boot.models || [], bots: boot.bots || [],
      groups: [], tickets: fake.tickets, sessions: fake.sessions.map((s, i) => (i === 0 ? structuredClone(s) : summary(s))) }),
    create_session: (a) => { const s = { id: id('s'), title: a.title, botId: a.botId || '', turns: [], updatedAt: now() }; fake.sessions.unshift(s); return structuredClone(s); },
    get_session_detail: (a) => { const s = find(a.sessionId); if (!s) throw '找不到目标会话'; return structuredClone(s); },
    rename_session: (a) => { find(a.sessionId).title = a.title; return fake.sessions.map(summary); },
    delete_session: (a) => {
      const i = fake.sessions.findIndex((s) => s.id === a.sessionId);
      const [gone] = fake.sessions.splice(i, 1);
      fake.undo.push({ label: '删除会话', restore: () => fake.sessions.splice(i, 0, gone) });
      return fake.sessions.map(summary);
    },
    undo_last_action: () => {
      const r = fake.undo.pop();
      if (!r) throw '没有可撤销的操作';
      r.restore();
      return { undone: { label: r.label }, sessions: fake.sessions.map(summary) };
    },
    delete_turn: (a) => { const s = find(a.sessionId); s.turns = s.turns.filter((t) => t.id !== a.turnId); return structuredClone(s); },
    session_manage_action: (a) => { const s = find(a.sessionId); if (a.action === 'pin') s.pinned = !s.pinned; if (a.action === 'archive') s.archived = !s.archived; return fake.sessions.map(summary); },
    stop_chat: (a) => { const stop = fake.stops.get(a.sessionId); if (stop) { stop(); return true; } return false; },
    check_ollama: () => ({ online: true, baseUrl: 'http://127.0.0.1:11434', models: ['qwen2.5:7b', 'llama3'], error: '' }),
    open_external_url: () => null,
    send_chat: async (a) => {
      const s = find(a.sessionId);
      const script = fake.replyScript ? fake.replyScript(a) : { chunks: [`收到：${a.text}`], delayMs: 10 };
      const runId = id('run');
      let stopped = false;
      fake.stops.set(a.sessionId, () => { stopped = true; });
      let text = '';
      let seq = 0;
      for (const chunk of script.chunks) {
        if (stopped) break;
        // A script can hold its stream at a chunk until the test lets it go on.
        if (script.before) await script.before(seq);
        await new Promise((r) => setTimeout(r, script.delayMs ?? 10));
        if (stopped) break;
        text += chunk;
        emit('chat:delta', { sessionId: a.sessionId, runId, seq: seq++, delta: chunk, thinkingDelta: '' });
      }
      fake.stops.delete(a.sessionId);
      s.turns.push({ id: id('u'), role: 'user', text: a.text, at: now() });
      s.turns.push({ id: id('a'), role: 'assistant', text: stopped ? `${text}\n\n（已停止）` : text, model: 'stand-in', at: now() });
      return structuredClone(s);
    },
  };
  window.__TAVRO_SHELL__ = {
    core: {
      invoke: async (cmd, args = {}) => {
        calls.push({ cmd, args: structuredClone(args) });
        if (fake.overrides[cmd]) return fake.overrides[cmd](args);
        const h = handlers[cmd];
        if (!h || fake.missing.has(cmd)) throw `Command ${cmd} not found`;
        return h(args);
      },
    },
    event: { listen: async (event, handler) => { if (!listeners.has(event)) listeners.set(event, new Set()); listeners.get(event).add(handler); return () => listeners.get(event).delete(handler); } },
  };
  window.__fake = fake;
}

// The headless host on the real command table with one page booted on it.
export async function startRealSession(env = {}) {
  const host = await startHost({ TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0', ...env });
  const browser = await launchBrowser();
  const page = await openRealPage(browser, host);
  await waitReady(page);
  return { host, browser, page, async stop() { await browser.close(); host.stop(); } };
}

// The model stand-in, a data folder pointing at it (`prepare` may add files
// to it), the host on the real command table and a browser, torn down
// together by `stop`.
export async function startStandinRig(prefix, prepare = () => {}) {
  const standin = await startModelStandin();
  const dataDir = standinDataDir(prefix, standin.base);
  prepare(dataDir, standin.base);
  const host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  const browser = await launchBrowser();
  // A test may put a restarted host in `rig.host`: that one is stopped.
  const rig = {
    standin, dataDir, host, browser,
    async stop() { await rig.browser.close(); rig.host.stop(); standin.stop(); rmSync(dataDir, { recursive: true, force: true }); },
  };
  return rig;
}
