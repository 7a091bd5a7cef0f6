// What a new user meets first, against the real command table: the first
// start in the saved theme with honest readiness counts, menus over a
// wallpaper, readable controls, focus and keys (input methods included),
// and words that fit this system.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, launchBrowser, openRealPage, shot } from './harness.mjs';

let host, browser, dataDir;

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'tq-page-road-'));
  // A local profile whose engine is not running, a light theme saved.
  writeFileSync(join(dataDir, 'models.json'), JSON.stringify([{ id: 'local', name: '本地模型', kind: 'ollama', baseUrl: 'http://127.0.0.1:9/v1', model: 'qwen2.5:7b', active: true }]));
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ theme: 'light', ollamaUrl: 'http://127.0.0.1:9' }));
  host = await startHost({ TAVRO_QENTA_DATA_DIR: dataDir, TQ_HEADLESS_STATE: '1', TAVRO_KB_WARM: '0' });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  host?.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

const ready = (page) => page.waitForSelector('#brandVersion[data-state="ready"]');
const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__TAVRO_SHELL__.core.invoke(c, a), [cmd, args]);

// WCAG contrast of an element's text against the first opaque background
// behind it.
function contrastOf(page, selector) {
  return page.evaluate((sel) => {
    const rgb = (s) => (s.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => {
      const c = [r, g, b].map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    const el = document.querySelector(sel);
    let bg = null;
    for (let n = el; n && !bg; n = n.parentElement) {
      const c = rgb(getComputedStyle(n).backgroundColor);
      if (c.length === 3 || (c.length === 4 && c[3] === 1)) bg = c;
    }
    const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(bg || [255, 255, 255])];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  }, selector);
}

test('the first frame has the saved theme; a local profile whose engine is down is not counted ready', async () => {
  // Before any script of the app runs, the page already carries the theme.
  const early = await openRealPage(browser, host, { manualBoot: true });
  assert.equal(await early.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await early.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(244, 247, 251)');
  await early.context().close();

  const page = await openRealPage(browser, host);
  await ready(page);
  await page.waitForFunction(() => window.__tavroPage.state.ollama);
  const hero = await page.textContent('.empty-hero');
  assert.match(hero, / 0 端就绪/);
  assert.match(hero, /0\/\d+ 供应商/);
  assert.doesNotMatch(hero, /DPAPI|Win32/);
  await shot(page, 'first-start-chromium');
  await page.context().close();
});

test('no Windows words in the frame, the composer, the palette or the engine line', async () => {
  const page = await openRealPage(browser, host);
  await ready(page);
  await page.keyboard.press('Control+p');
  // guiWindowsList is an element id (the desktop console's window list),
  // never shown.
  const html = (await page.evaluate(() => document.documentElement.outerHTML)).replaceAll('guiWindowsList', '');
  for (const word of ['Win32', 'Windows', 'DPAPI', 'SAPI']) assert.ok(!html.includes(word), word);
  await page.context().close();
});

test('over a wallpaper the session menu lies above the chat column and its actions work', async () => {
  const page = await openRealPage(browser, host);
  await ready(page);
  for (const title of ['菜单甲', '菜单乙']) await invoke(page, 'create_session', { title });
  await page.reload();
  await ready(page);
  await page.evaluate(() => document.documentElement.setAttribute('data-wallpaper', 'on'));
  const row = page.locator('.session-row', { hasText: '菜单甲' });
  await row.hover();
  await row.locator('[data-session-more]').click();
  const item = page.locator('#sessionCtxMenu [data-ctx-act="delete"]');
  const hit = await item.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const chatLeft = document.querySelector('.chat-column').getBoundingClientRect().left;
    const x = Math.max(r.left + 4, chatLeft + 8);
    return { overChat: x < r.right, on: el.contains(document.elementFromPoint(x, r.top + r.height / 2)), opaque: getComputedStyle(el.parentElement).backgroundColor };
  });
  assert.equal(hit.overChat, true);
  assert.equal(hit.on, true);
  // Light theme: the menu does not let the feed show through.
  assert.doesNotMatch(hit.opaque, /rgba\(.*, 0\.\d+\)/);
  await item.click({ position: { x: 150, y: 8 } });
  await page.waitForFunction(() => !document.querySelector('.session-row')?.textContent.includes('菜单甲')
    && ![...document.querySelectorAll('.session-row')].some((r) => r.textContent.includes('菜单甲')));
  await page.context().close();
});

test('rename and edit buttons are readable in the dark theme; chat mode offers no workbench button', async () => {
  const page = await openRealPage(browser, host);
  await ready(page);
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
  await invoke(page, 'create_session', { title: '可读' });
  await page.reload();
  await ready(page);
  await page.evaluate(() => {
    document.documentElement.setAttribute('data-theme', 'dark');
    document.documentElement.setAttribute('data-palette', 'obsidian');
  });
  await page.dblclick('#chatTitle');
  for (const sel of ['#confirmRenameBtn', '#cancelRenameBtn']) assert.ok(await contrastOf(page, sel) >= 4.5, sel);
  await page.keyboard.press('Escape');
  await page.evaluate(() => {
    const p = window.__tavroPage;
    p.state.sessions[0].turns = [{ id: 'u_e', role: 'user', text: '问题' }, { id: 'a_e', role: 'assistant', text: '回答' }];
    p.state.activeSessionId = p.state.sessions[0].id;
    p.renderChat();
  });
  await page.hover('[data-turn-id="u_e"]');
  await page.click('[data-turn-id="u_e"] [data-turn-act="edit"]');
  for (const sel of ['[data-edit-act="cancel"]', '[data-edit-act="save"]']) assert.ok(await contrastOf(page, sel) >= 4.5, sel);
  await page.click('[data-ws-mode="chat"]');
  assert.equal(await page.isHidden('#toggleInspectorBtn'), true);
  await page.click('[data-ws-mode="studio"]');
  assert.equal(await page.isVisible('#toggleInspectorBtn'), true);
  await page.context().close();
});

test('keys: a new chat focuses the composer, an input method\'s Enter does not send, the palette and menus walk by arrows', async () => {
  const page = await openRealPage(browser, host);
  await ready(page);
  await page.click('#chatTitle');
  await page.keyboard.press('Control+n');
  await page.waitForFunction(() => document.activeElement?.id === 'chatInput');

  // The Enter that picks a candidate arrives with isComposing (or key code
  // 229 in some engines); neither sends.
  await page.evaluate(() => { window.__sent = 0; const core = window.__TAVRO_SHELL__.core; const real = core.invoke; core.invoke = (c, a) => { if (c === 'send_chat') window.__sent++; return real(c, a); }; });
  await page.fill('#chatInput', 'nǐ hǎo');
  await page.evaluate(() => {
    const input = document.getElementById('chatInput');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true }));
    const e = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    Object.defineProperty(e, 'keyCode', { get: () => 229 });
    input.dispatchEvent(e);
  });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.evaluate(() => window.__sent), 0);
  assert.equal(await page.inputValue('#chatInput'), 'nǐ hǎo');

  await page.keyboard.press('Control+p');
  await page.fill('#cmdPaletteInput', 'mcp');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.getAttribute('[data-palette-idx="1"]', 'aria-selected'), 'true');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => window.__tavroPage.state.extTab), 'installed');
  await page.click('.nav-btn[data-view="chat"]');

  // Sidebar: from the search box down to a row, its menu by the context key,
  // arrows inside the menu, Escape back to the row.
  await invoke(page, 'create_session', { title: '键盘会话' });
  await page.reload();
  await ready(page);
  await page.focus('#sidebarSearchInput');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.matches('[data-pick-session]')), true);
  await page.keyboard.press('ContextMenu');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-ctx-act')), 'rename');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-ctx-act')), 'pin');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-ctx-act')), 'delete');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#sessionCtxMenu'), true);
  assert.equal(await page.evaluate(() => document.activeElement.matches('[data-pick-session]')), true);

  // A search hit is reached by the arrows and opened by Enter.
  const target = await page.evaluate(() => {
    const p = window.__tavroPage;
    const id = p.state.sessions[p.state.sessions.length - 1].id;
    p.state.searchHits = [{ sessionId: id, turnId: '', title: '命中', snippet: '片段' }];
    p.state.sidebarQuery = '命中';
    p.renderSidebar();
    return id;
  });
  await page.focus('#sidebarSearchInput');
  for (let i = 0; i < 12 && !(await page.evaluate(() => document.activeElement.matches('.search-hit'))); i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction((id) => window.__tavroPage.state.activeSessionId === id, target);
  await page.context().close();
});
