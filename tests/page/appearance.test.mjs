// Appearance: palettes against the settings theme, accents, the wallpaper
// sliders and size limit, the companions' click game.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, launchBrowser, openFakePage, shot } from './harness.mjs';

let host, browser;
before(async () => { host = await startHost(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); host?.stop(); });

const ready = (page) => page.waitForSelector('#brandVersion[data-state="ready"]');
const accentVar = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());

test('an old palette under the dark theme, accents per theme, and the theme swatch', async () => {
  const page = await openFakePage(browser, host, { extra: "localStorage.setItem('tavro_palette', 'paper');" });
  await ready(page);
  assert.equal(await page.getAttribute('html', 'data-palette'), 'obsidian');
  await page.click('#appearanceBtn');
  await page.click('[data-pick-accent="cobalt"]');
  assert.equal(await accentVar(page), '#5b9bff');
  await page.click('[data-pick-palette="crystal"]');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await accentVar(page), '#204cba');
  assert.equal(await page.textContent('#toast'), '已切换光学主题：白昼冷晶');
  const upd = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'update_settings').map((c) => c.args));
  assert.deepEqual(upd, [{ theme: 'light' }]);
  await shot(page, 'appearance-light');
});

test('wallpaper sliders keep 0 px blur across a reload; opacity ends; a 25 MiB file is refused before any command', async () => {
  const page = await openFakePage(browser, host);
  await ready(page);
  await page.click('#appearanceBtn');
  await page.locator('#wpBlurRange').fill('0');
  await page.locator('#wpOpacityRange').fill('35');
  assert.equal(await page.textContent('#wpBlurVal'), '0px');
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--wp-mask').trim()), '0.35');
  await page.reload();
  await ready(page);
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--wp-blur').trim()), '0px');
  await page.click('#appearanceBtn');
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(25 * 1024 * 1024)], 'big.mp4', { type: 'video/mp4' }));
    const input = document.getElementById('wpFileInput');
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
  });
  await page.waitForFunction(() => document.getElementById('toast').textContent === '壁纸文件不能超过 24MB');
  const saved = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'wallpaper_save_local').length);
  assert.equal(saved, 0);
});

test('three clicks on the companions stack, glow and return; only two toasts', async () => {
  const page = await openFakePage(browser, host);
  await ready(page);
  const toasts = [];
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await page.click('#pixelMascotsDock .cat');
    toasts.push(await page.textContent('#toast'));
  }
  assert.deepEqual(toasts, ['像素伙伴叠叠乐！再点一次解锁彩虹极光', '🌈 彩虹极光彩蛋已激活！', '']);
  assert.equal(await page.getAttribute('#pixelMascotsDock', 'data-stack'), '0');
});

test('each modal dialog takes focus, keeps Tab inside, and gives focus back on close', async () => {
  const page = await openFakePage(browser, host);
  await ready(page);
  const focus = () => page.evaluate(() => {
    const a = document.activeElement;
    return { id: a?.id || '', in: a?.closest('.overlay:not(.hidden)')?.id || '' };
  });
  const cases = [
    { overlay: 'appearanceOverlay', opener: '#appearanceBtn', open: () => page.keyboard.press('Enter'), close: () => page.keyboard.press('Escape') },
    { overlay: 'appearanceOverlay', opener: '#appearanceBtn', open: () => page.keyboard.press('Enter'), close: () => page.click('#appearanceCloseBtn') },
    { overlay: 'cmdPaletteOverlay', opener: '#chatInput', open: () => page.keyboard.press('Control+p'), close: () => page.keyboard.press('Escape'), first: 'cmdPaletteInput' },
  ];
  for (const c of cases) {
    await page.focus(c.opener);
    await c.open();
    const opened = await focus();
    assert.equal(opened.in, c.overlay, `${c.overlay} did not take focus`);
    if (c.first) assert.equal(opened.id, c.first);
    // More presses than the dialog has stops, both ways: focus never leaves it.
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < 24; i++) {
        await page.keyboard.press(key);
        assert.equal((await focus()).in, c.overlay, `${key} #${i + 1} left ${c.overlay}`);
      }
    }
    // Focus sent behind the dialog by a click or a script comes back.
    await page.evaluate(() => document.getElementById('newChatBtn').focus());
    assert.equal((await focus()).in, c.overlay);
    await c.close();
    assert.equal(await page.isHidden(`#${c.overlay}`), true);
    assert.equal((await focus()).id, c.opener.slice(1), `${c.overlay} did not give focus back`);
  }
  // The palette opened over the appearance dialog returns into it, not behind it.
  await page.focus('#appearanceBtn');
  await page.keyboard.press('Enter');
  await page.focus('#optAuroraCb');
  await page.keyboard.press('Control+p');
  assert.equal((await focus()).id, 'cmdPaletteInput');
  await page.evaluate(() => document.getElementById('cmdPaletteOverlay').click());
  assert.deepEqual(await focus(), { id: 'optAuroraCb', in: 'appearanceOverlay' });
});

test('light theme: green, amber and accent pills read at 4.5:1 or more on every light palette and accent', async () => {
  const page = await openFakePage(browser, host, { bootstrap: { settings: { theme: 'light' }, models: [{ id: 'local', name: '本地', kind: 'ollama', model: 'q', active: true }] } });
  await page.waitForSelector('#brandVersion[data-state="ready"]');
  const faults = [];
  for (const [palette, accent] of ['crystal', 'alabaster', 'studio'].flatMap((p) => ['iris', 'cobalt', 'cyan', 'amber', 'mono'].map((a) => [p, a]))) {
    const got = await page.evaluate(async ([pal, acc]) => {
      document.documentElement.setAttribute('data-palette', pal);
      document.documentElement.setAttribute('data-accent', acc);
      document.querySelector('.nav-btn[data-view="models"]').click();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 30)));
      const host = document.getElementById('modelsList');
      host.insertAdjacentHTML('beforeend', '<div class="mdl-card" id="pillProbe"><span class="pill ok">本地免密</span><span class="pill warn">待配置</span>'
        + '<span class="status-pill online">Ollama 在线</span><span class="notice-pill warn">未启动</span><span class="notice-pill warn">已停止</span>'
        + '<span class="pill">未配密钥 · 不会被调用</span><span class="pill">跟随默认 / 智能路由</span><span class="pill accent">动态瘦身 &gt;24</span></div>');
      const parse = (c) => { const n = (c.match(/[\d.]+/g) || []).map(Number); return [n[0], n[1], n[2], n.length > 3 ? n[3] : 1]; };
      const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
      const ground = (el) => {
        const layers = [];
        for (let n = el; n; n = n.parentElement) { const c = parse(getComputedStyle(n).backgroundColor); if (c[3] > 0) layers.push(c); if (c[3] >= 1) break; }
        let out = layers.length && layers[layers.length - 1][3] >= 1 ? layers.pop() : parse(getComputedStyle(document.documentElement).backgroundColor);
        while (layers.length) out = over(layers.pop(), out);
        return out;
      };
      const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }; return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
      const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((m, k) => k - m); return (x + 0.05) / (y + 0.05); };
      // The pills on the page's darkest light grounds: the rail and the sidebar.
      const grounds = [host, document.querySelector('.nav-rail, .rail') || host, document.querySelector('.side-pane, .sidebar') || host];
      const probe = document.getElementById('pillProbe');
      const out = [];
      for (const g of grounds) {
        g.append(probe);
        for (const el of probe.children) {
          const bg = ground(el);
          out.push([el.textContent, Math.round(ratio(over(parse(getComputedStyle(el).color), bg), bg) * 100) / 100]);
        }
      }
      probe.remove();
      return out;
    }, [palette, accent]);
    for (const [text, r] of got) if (r < 4.5) faults.push(`${palette}/${accent} ${text} ${r}`);
  }
  assert.deepEqual(faults, []);
  await page.context().close();
});

test('a module that fails to load or throws takes the start-up outline away and the failure shows', async () => {
  for (const [answer, status] of [
    [{ status: 404, body: '' }, /^启动失败：页面脚本 app\.js 未能加载$/],
    [{ status: 200, contentType: 'text/javascript', body: "export const createVialAndReasoningController = null; throw new Error('坏模块');" }, /^启动失败：.*坏模块/],
  ]) {
    const page = await openFakePage(browser, host, { prepare: (context) => context.route(/\/vial-studio\.js$/, (route) => route.fulfill(answer)) });
    await page.waitForSelector('#brandVersion[data-state="failed"]');
    assert.equal(await page.locator('#bootSkeleton').count(), 0);
    assert.match(await page.textContent('#brandVersion'), status);
    await page.context().close();
  }
});

test('the first frame outlines the sidebar and composer from the markup alone; the started page replaces it', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const page = await openFakePage(browser, host, {
    waitUntil: 'commit',
    // Stylesheets and scripts arrive only when the test lets them.
    prepare: (context) => context.route(/\/(styles\.css|rich-content\.css|app\.js|theme-boot\.js)$/, async (route) => { await held; await route.fallback(); }),
  });
  await page.waitForSelector('#bootSkeleton .sk-composer', { state: 'visible' });
  const frame = await page.evaluate(() => {
    const box = (s) => { const r = document.querySelector(s).getBoundingClientRect(); return [Math.round(r.left), Math.round(r.width)]; };
    return {
      ground: getComputedStyle(document.documentElement).backgroundColor,
      sheets: [...document.styleSheets].filter((x) => x.href).length,
      rail: box('.sk-rail'), side: box('.sk-side'),
      composerGaps: (({ right, bottom }) => [Math.round(innerWidth - right), Math.round(innerHeight - bottom)])(document.querySelector('.sk-composer').getBoundingClientRect()),
    };
  });
  assert.deepEqual(frame, { ground: 'rgb(14, 14, 17)', sheets: 0, rail: [0, 54], side: [54, 250], composerGaps: [28, 16] });
  await shot(page, 'first-frame-skeleton');
  release();
  await ready(page);
  assert.equal(await page.locator('#bootSkeleton').count(), 0);
  assert.equal(await page.isVisible('#composerBox'), true);
});
