// The embedded page in Chromium against the headless host: the bridge, its
// refusals and the content security policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

// The page tools live with the page's own packages.
const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const hostPath = process.env.TQ_HEADLESS_PATH || 'build/test/tavro-headless';
let host, origin, key, browser, dataDir;

async function startHost() {
  dataDir = mkdtempSync(join(tmpdir(), 'tq-page-'));
  host = spawn(hostPath, [], { env: { ...process.env, TAVRO_QENTA_DATA_DIR: dataDir }, stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: host.stdout }).once('line', resolve);
    host.once('exit', (code) => reject(new Error(`host exited ${code}`)));
  });
  ({ origin, key } = JSON.parse(line));
}

async function openPage() {
  const context = await browser.newContext();
  const script = await (await fetch(`${origin}/__shell/bridge.js`, { headers: { 'X-Tavro-Key': key } })).text();
  await context.addInitScript({ content: script });
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  return page;
}

before(async () => {
  await startHost();
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  host?.stdin.end();
  host?.kill();
  rmSync(dataDir, { recursive: true, force: true });
});

test('the page boots through the bridge', async () => {
  const page = await openPage();
  assert.equal(await page.title(), 'Tavro · Qenta 极简工作站');
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  assert.equal(await page.textContent('#brandVersion'), 'Version 2.0.0');
});

test('errors reject with bare strings and events arrive', async () => {
  const page = await openPage();
  const result = await page.evaluate(async () => {
    const shell = window.__TAVRO_SHELL__;
    const out = {};
    try { await shell.core.invoke('no_such_command', {}); } catch (e) { out.unknown = e; }
    try { await shell.core.invoke('stop_chat', {}); } catch (e) { out.argError = e; }
    const got = new Promise((resolve) => shell.event.listen('chat:stopped', resolve));
    await new Promise((r) => setTimeout(r, 300)); // let the event stream open
    await shell.core.invoke('stop_chat', { sessionId: 's1' });
    out.event = await got;
    return out;
  });
  assert.equal(result.unknown, 'Command no_such_command not found');
  assert.equal(typeof result.argError, 'string');
  assert.match(result.argError, /sessionId/);
  assert.deepEqual(result.event, { event: 'chat:stopped', payload: { sessionId: 's1' } });
});

test('calls without the key, from a blob frame, inline scripts and outside fetches are refused', async () => {
  const page = await openPage();
  const result = await page.evaluate(async () => {
    const out = {};
    const res = await fetch('/__shell/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: 1, cmd: 'get_bootstrap', args: {} }) });
    out.keyless = res.status;
    const blob = new Blob([`<script>
      fetch('/__shell/invoke', { method: 'POST', body: JSON.stringify({ id: 1, cmd: 'get_bootstrap' }) })
        .then((r) => parent.postMessage({ status: r.status, shell: typeof window.__TAVRO_SHELL__ }, '*'))
        .catch((e) => parent.postMessage({ status: 'blocked', shell: typeof window.__TAVRO_SHELL__ }, '*'));
    </script>`], { type: 'text/html' });
    const frame = document.createElement('iframe');
    const answer = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data), { once: true }));
    frame.src = URL.createObjectURL(blob);
    document.body.append(frame);
    out.frame = await Promise.race([answer, new Promise((r) => setTimeout(() => r('no answer'), 3000))]);
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.append(s);
    out.inline = window.__inlineRan === true;
    try { await fetch('https://example.com/'); out.outside = 'fetched'; } catch (e) { out.outside = 'blocked'; }
    return out;
  });
  assert.equal(result.keyless, 403);
  // The frame either cannot run at all (the policy covers blob documents) or
  // is refused for want of the key; it never sees the bridge.
  assert.notEqual(result.frame?.status, 200);
  if (typeof result.frame === 'object') assert.equal(result.frame.shell, 'undefined');
  assert.equal(result.inline, false);
  assert.equal(result.outside, 'blocked');
});

test('the Markdown libraries run before app.js without holding up the markup', () => {
  const html = readFileSync(new URL('../../web/index.html', import.meta.url), 'utf8');
  const scripts = [...html.matchAll(/<script ([^>]*)><\/script>/g)].map((m) => m[1]);
  const at = (src) => scripts.findIndex((a) => a.includes(`src="${src}"`));
  const app = at('/app.js');
  for (const lib of ['/vendor/purify.min.js', '/vendor/marked.min.js']) {
    assert.ok(at(lib) >= 0 && at(lib) < app, `${lib} comes before app.js`);
    assert.match(scripts[at(lib)], /\bdefer\b/);
  }
  assert.match(scripts[app], /type="module"/);
});
