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
  assert.equal(await accentVar(page), '#2557d6');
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
