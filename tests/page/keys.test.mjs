// A stored key that cannot be opened says why in each list that shows it:
// kept for another address, altered, sealed under another machine's or
// account's key, or this user's key file unreadable. The keys are sealed by
// the real host under a key file of the test's own, then the files are
// changed the way each cause changes them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitReady as ready, startHost, launchBrowser, openRealPage, openExtensions } from './harness.mjs';

let browser, root, dataDir;

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__TAVRO_SHELL__.core.invoke(c, a), [cmd, args]);
const configDir = (name) => join(root, name);
const startWith = (config) => startHost({ TAVRO_QENTA_DATA_DIR: dataDir, XDG_CONFIG_HOME: configDir(config), TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });

const editJson = (file, edit) => {
  const path = join(dataDir, file);
  writeFileSync(path, JSON.stringify(edit(JSON.parse(readFileSync(path, 'utf8')))));
};

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'tq-page-keys-'));
  dataDir = join(root, 'data');
  mkdirSync(dataDir);
  browser = await launchBrowser();
  // Two records of each kind, each with a key sealed for its address.
  const host = await startWith('here');
  try {
    const page = await openRealPage(browser, host);
    await ready(page);
    for (const id of ['far', 'cut']) {
      await invoke(page, 'save_model_profile', { input: { id, name: `模型 ${id}`, kind: 'openai', baseUrl: `http://127.0.0.1:9/${id}/v1`, model: 'm', apiKey: `sk-${id}` } });
      await invoke(page, 'mcp_save_server', { input: { id, name: `MCP ${id}`, transport: 'http', url: `http://127.0.0.1:9/${id}/mcp`, enabled: false, authSecret: `tok-${id}` } });
      await invoke(page, 'im_channel_save', { input: { id, name: `IM ${id}`, kind: 'feishu', botId: 'chief', enabled: false, outboundWebhookUrl: `http://127.0.0.1:9/${id}/hook`, targetChatId: '', allowedSenders: [], secret: `im-${id}` } });
    }
    await page.context().close();
  } finally {
    host.stop();
  }
  // "far" now names another address; the sealed bytes of "cut" were altered.
  editJson('models.json', (l) => l.map((m) => (m.id === 'far' ? { ...m, baseUrl: 'http://127.0.0.1:9/moved/v1' } : m)));
  editJson('mcp_servers.json', (l) => l.map((s) => (s.id === 'far' ? { ...s, url: 'http://127.0.0.1:9/moved/mcp' } : s)));
  editJson('im_channels.json', (l) => l.map((c) => (c.id === 'far' ? { ...c, outboundWebhookUrl: 'http://127.0.0.1:9/moved/hook' } : c)));
  editJson('secrets.dpapi.json', (entries) => {
    for (const name of ['model_key:cut', 'mcp_secret:cut', 'im_secret:cut']) {
      const sealed = Buffer.from(entries[name].slice('dpapi:'.length), 'base64');
      sealed[sealed.length - 1] ^= 1;
      entries[name] = `dpapi:${sealed.toString('base64')}`;
    }
    return entries;
  });
  // Another machine's or account's key; and this user's key file with a
  // folder in its place, so it cannot be read.
  mkdirSync(join(configDir('elsewhere'), 'tavro-qenta'), { recursive: true, mode: 0o700 });
  writeFileSync(join(configDir('elsewhere'), 'tavro-qenta', 'user.key'), randomBytes(32), { mode: 0o600 });
  mkdirSync(join(configDir('unreadable'), 'tavro-qenta', 'user.key'), { recursive: true });
});

after(async () => {
  await browser?.close();
  rmSync(root, { recursive: true, force: true });
});

// The key mark each list shows for records "far" and "cut", as [attribute, text].
async function marksShown(config) {
  const host = await startWith(config);
  try {
    const page = await openRealPage(browser, host);
    await ready(page);
    await openExtensions(page);
    await page.waitForSelector('[data-mcp-card="cut"]', { state: 'attached' });
    await page.waitForSelector('[data-im-card="cut"]', { state: 'attached' });
    await page.click('.nav-btn[data-view="models"]');
    await page.waitForSelector('[data-model-card="cut"]');
    const marks = await page.evaluate(() => {
      const mark = (el) => (el ? [[...el.attributes].map((a) => a.name).find((n) => n.startsWith('data-key-')), el.textContent] : null);
      const out = {};
      for (const id of ['far', 'cut']) {
        const model = document.querySelector(`[data-model-card="${id}"] .mdl-row[data-key-elsewhere], [data-model-card="${id}"] .mdl-row[data-key-damaged], [data-model-card="${id}"] .mdl-row[data-key-other-key], [data-model-card="${id}"] .mdl-row[data-key-file]`);
        out[id] = {
          model: model ? [mark(model)[0], model.querySelector('.pill').textContent] : null,
          mcp: mark(document.querySelector(`[data-mcp-card="${id}"] .pill[title]:is([data-key-elsewhere], [data-key-damaged], [data-key-other-key], [data-key-file])`)),
          im: mark(document.querySelector(`[data-im-card="${id}"] .pill[title]:is([data-key-elsewhere], [data-key-damaged], [data-key-other-key], [data-key-file])`)),
        };
      }
      return out;
    });
    await page.context().close();
    return marks;
  } finally {
    host.stop();
  }
}

const ELSEWHERE = ['data-key-elsewhere', '密钥是为另一个地址保存的'];
const DAMAGED = ['data-key-damaged', '保存的密钥已损坏，无法读取'];
const OTHER_KEY = ['data-key-other-key', '密钥是在另一台电脑或另一个系统账户下保存的，本机无法解开，请重新填写'];
const KEY_FILE = ['data-key-file', '本机的密钥文件无法读取，请检查 user.key 的权限后重启'];
const all = (mark) => ({ model: mark, mcp: mark, im: mark });

test('each list says why a stored key does not open', async () => {
  const cases = [
    ['this user\'s key: another address, altered bytes', 'here', { far: all(ELSEWHERE), cut: all(DAMAGED) }],
    ['another machine\'s or account\'s key file', 'elsewhere', { far: all(OTHER_KEY), cut: all(OTHER_KEY) }],
    ['the key file unreadable', 'unreadable', { far: all(KEY_FILE), cut: all(KEY_FILE) }],
  ];
  for (const [what, config, want] of cases) assert.deepEqual(await marksShown(config), want, what);
});
