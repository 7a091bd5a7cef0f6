// Every turn the host acknowledged survives a kill -9 in the middle of a
// burst of turns: a host started again on the same data folder has each
// acknowledged question with its answer after it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { startHost, startModelStandin, standinDataDir } from './harness.mjs';

const kSessions = 4;
const kAckedBeforeKill = 12;
let standin, dataDir;
let callId = 0;

async function invoke(host, cmd, args) {
  const res = await fetch(`${host.origin}/__shell/invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: host.origin },
    body: JSON.stringify({ cmd, key: host.key, id: ++callId, args }),
  });
  const body = await res.json();
  if (!body.ok) throw new Error(String(body.value));
  return body.value;
}

function start() {
  return startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' }).then((host) => {
    host.proc.stdin.on('error', () => {}); // the pipe of a killed host
    return host;
  });
}

before(async () => {
  standin = await startModelStandin();
  dataDir = standinDataDir('tq-page-durable-', standin.base);
});
after(() => {
  standin?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('acknowledged turns survive a kill -9 during a burst of turns', async (t) => {
  const host = await start();
  const probe = await invoke(host, 'send_chat', {}).then(() => '', (e) => String(e));
  if (/not found/.test(probe)) { host.stop(); t.skip(`host lacks the chat commands: ${probe}`); return; }

  const acked = [];
  let killed = false;
  let resolveEnough;
  const enough = new Promise((r) => { resolveEnough = r; });
  const burst = async (s) => {
    for (let i = 0; !killed; ++i) {
      const text = `q-${s}-${i}`;
      try {
        await invoke(host, 'send_chat', { sessionId: `durable-${s}`, text, enableTools: false });
      } catch {
        return; // the host is gone (or refused mid-kill): not acknowledged
      }
      if (killed) return;
      acked.push({ session: `durable-${s}`, text });
      if (acked.length >= kAckedBeforeKill) resolveEnough();
    }
  };
  const runners = Array.from({ length: kSessions }, (_, s) => burst(s));
  await enough;
  const ackedAtKill = acked.length;
  host.proc.kill('SIGKILL');
  killed = true;
  await Promise.all(runners);
  await new Promise((r) => (host.proc.exitCode !== null || host.proc.signalCode ? r() : host.proc.once('exit', r)));
  host.stop(); // removes only the harness's own spare folder
  assert.ok(ackedAtKill >= kAckedBeforeKill);

  const again = await start();
  try {
    for (let s = 0; s < kSessions; ++s) {
      const mine = acked.filter((a) => a.session === `durable-${s}`).map((a) => a.text);
      if (mine.length === 0) continue;
      const session = await invoke(again, 'get_session_detail', { sessionId: `durable-${s}` });
      const turns = session.turns;
      for (const text of mine) {
        const at = turns.findIndex((turn) => turn.role === 'user' && turn.text === text);
        assert.ok(at >= 0, `acknowledged question ${text} was lost`);
        assert.equal(turns[at + 1]?.role, 'assistant', `the answer to ${text} was lost`);
      }
    }
  } finally {
    again.stop();
  }
});
