// The real window (WebKitGTK) under Xvfb: the embedded page boots there to
// its last step. The shell probe answers get_bootstrap; every other command
// is missing, which the page must live with.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, mkdirSync } from 'node:fs';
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
  const proc = spawn('/usr/bin/xvfb-run', ['-a', probePath], { env: { ...process.env, TAVRO_QENTA_DATA_DIR: dataDir }, stdio: ['pipe', 'pipe', 'inherit'], detached: true });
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
  const js = async (body) => {
    const before = seen.length;
    proc.stdin.write(`js ${body}\n`);
    const line = await waitFor((l, i) => i >= before && l.startsWith('js '));
    seen.splice(seen.indexOf(line), 1);
    return line;
  };
  try {
    await waitFor((l) => l === 'ready', 75000);
    await waitFor((l) => l === 'page-called get_bootstrap');
    let state = '';
    for (let i = 0; i < 50 && !/ready|failed/.test(state); i++) {
      state = await js("return document.getElementById('brandVersion')?.dataset.state || '';");
      if (!/ready|failed/.test(state)) await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(state, 'js ok "ready"');
    assert.equal(await js("return document.getElementById('ollamaPill').textContent;"), 'js ok "检测本地 Ollama…"');
    mkdirSync(shotDir, { recursive: true });
    proc.stdin.write(`snapshot ${join(shotDir, 'webkit.png')}\n`);
    await waitFor((l) => l.startsWith('snapshot'));
  } finally {
    clearTimeout(guard);
    proc.stdin.end();
    killAll();
    rmSync(dataDir, { recursive: true, force: true });
  }
});
