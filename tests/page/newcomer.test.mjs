// A new user's first look at 1240×820 against the real command table:
// every view keeps its content off the rail and the window edge, strips
// and fields fit their boxes, and the words fit this system.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRealSession, shot, showSession } from './harness.mjs';

let rig, page;

before(async () => {
  rig = await startRealSession();
  page = rig.page;
});
after(async () => { await rig?.stop(); });

const box = (sel) => page.evaluate((s) => { const r = document.querySelector(s).getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, height: r.height }; }, sel);

test('layout: views keep their padding, tabs and fields fit, the welcome screen has no back-to-latest pill', async () => {
  // The welcome screen overflows its feed, yet it is no conversation.
  await page.waitForSelector('.empty-hero');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await page.isHidden('#scrollToLatestBtn'), true);

  // The search field's hint is read whole.
  const hint = await page.evaluate(() => {
    const input = document.getElementById('sidebarSearchInput');
    const cs = getComputedStyle(input);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = cs.font;
    return { text: ctx.measureText(input.placeholder).width, room: input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) };
  });
  assert.ok(hint.text <= hint.room, JSON.stringify(hint));

  // A waiting approval's count does not push the rail label onto two lines.
  await page.evaluate(() => { const b = document.getElementById('approvalBadge'); b.textContent = '12'; b.classList.remove('hidden'); });
  assert.equal((await box('.nav-btn[data-view="groups"]')).height, (await box('.nav-btn[data-view="chat"]')).height);

  for (const view of ['groups', 'extensions']) {
    await page.click(`.nav-btn[data-view="${view}"]`);
    const pane = await box(`#view-${view}`);
    const head = await box(`#view-${view} .view-head`);
    assert.ok(head.left - pane.left >= 12, `${view}: ${head.left - pane.left}px from the rail`);
    const panel = await box(`#view-${view} .panel:not(.hidden)`);
    assert.ok(pane.right - panel.right >= 12, `${view}: ${pane.right - panel.right}px from the window edge`);
  }

  // Every ecosystem tab keeps its label on one line, inside the view.
  const tabs = await page.$$eval('#extTabBar .tab-btn', (list) => list.map((b) => {
    // The middle of every piece of the label (each line of its text, its
    // count): one line when they all sit at the same height.
    const middles = [...b.childNodes].flatMap((n) => {
      if (n.nodeType === Node.TEXT_NODE) {
        const range = document.createRange();
        range.selectNodeContents(n);
        return [...range.getClientRects()].map((r) => r.top + r.height / 2);
      }
      const r = n.getBoundingClientRect();
      return [r.top + r.height / 2];
    });
    return { label: b.textContent, spread: Math.max(...middles) - Math.min(...middles), right: b.getBoundingClientRect().right };
  }));
  const pane = await box('#view-extensions');
  for (const t of tabs) {
    assert.ok(t.spread < 4, `${t.label} wraps (${t.spread}px)`);
    assert.ok(t.right <= pane.right - 12, `${t.label} ends at ${t.right} of ${pane.right}`);
  }

  // The desktop agent's scroll field stays inside its panel.
  await page.click('[data-ext-tab="gui"]');
  const delta = await box('#guiDeltaInput');
  const guiPanel = await page.evaluate(() => document.getElementById('guiDeltaInput').closest('.panel').getBoundingClientRect().right);
  assert.ok(delta.right <= guiPanel - 12, `${delta.right} inside ${guiPanel}`);
  await shot(page, 'newcomer-ecosystem');

  // A task list shows boxes, not bullets as well.
  const bullets = await page.evaluate(async () => {
    await (await import('/lazy-libs.js')).loadRichLibraries();
    const md = await import('/markdown.js');
    const div = document.createElement('div');
    div.className = 'md';
    div.innerHTML = md.renderMarkdown('- [x] 完成\n- [ ] 待办');
    document.body.append(div);
    const styles = [...div.querySelectorAll('li')].map((li) => getComputedStyle(li).listStyleType);
    div.remove();
    return styles;
  });
  assert.deepEqual(bullets, ['none', 'none']);
  await page.click('.nav-btn[data-view="chat"]');
});

test('layout: the bot studio form is labelled fields one a line, form hints read whole, composer selects stay in their menus, a new chat opens at its greeting', async () => {
  // Each field of a form whose placeholder must read whole: the hint's width
  // against the room inside the field.
  const cut = (ids) => page.evaluate((list) => list.map((id) => {
    const input = document.getElementById(id);
    const cs = getComputedStyle(input);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = cs.font;
    const room = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    return ctx.measureText(input.placeholder).width > room + 1 ? `${id} (${Math.round(ctx.measureText(input.placeholder).width)} > ${Math.round(room)})` : null;
  }).filter(Boolean), ids);

  await page.click('.nav-btn[data-view="groups"]');
  await page.click('[data-groups-tab="studio"]');
  const form = await page.evaluate(() => {
    const f = document.querySelector('.bot-form');
    const fr = f.getBoundingClientRect();
    return [...f.querySelectorAll('input, select, textarea')].map((el) => {
      const r = el.getBoundingClientRect();
      return { id: el.id, label: el.closest('label')?.textContent.trim() || '', fills: Math.abs(r.left - fr.left) < 1 && Math.abs(r.width - fr.width) < 1 };
    });
  });
  assert.equal(form.length, 10);
  for (const f of form) assert.ok(f.label && f.fills, JSON.stringify(f));
  assert.deepEqual(await cut(['botIdInput', 'botNameInput', 'botDomainInput', 'botAllowedToolsInput']), []);

  await page.click('.nav-btn[data-view="extensions"]');
  await page.click('[data-ext-tab="channels"]');
  assert.deepEqual(await cut(['imNameInput', 'imChatIdInput', 'imWebhookUrlInput', 'imAllowedSendersInput', 'imSecretInput']), []);
  await page.click('[data-ext-tab="auto"]');
  assert.deepEqual(await cut(['trigNameInput', 'trigCronInput', 'trigTargetInput', 'trigCondInput']), []);

  // The custom-skill form reads whole, and the tab row keeps its places
  // after the Skills tab has loaded its counts.
  const tabs = () => page.evaluate(() => [...document.querySelectorAll('#extTabBar .tab-btn')].map((b) => { const r = b.getBoundingClientRect(); return [b.dataset.extTab, Math.round(r.left), Math.round(r.top), Math.round(r.width)]; }));
  const row = await tabs();
  await page.click('[data-ext-tab="skills"]');
  await page.waitForFunction(() => document.getElementById('skStatusPill').textContent.startsWith('展示'));
  assert.deepEqual(await cut(['skCustomIdInput', 'skCustomNameInput', 'skCustomCatInput', 'skCustomDescInput']), []);
  const skillForm = await page.evaluate(() => {
    const f = document.getElementById('skCustomIdInput').parentElement.getBoundingClientRect();
    return ['skCustomIdInput', 'skCustomNameInput', 'skCustomCatInput', 'skCustomDescInput', 'skCustomContentInput']
      .filter((id) => Math.abs(document.getElementById(id).getBoundingClientRect().width - f.width) >= 1);
  });
  assert.deepEqual(skillForm, []);
  await page.click('[data-ext-tab="installed"]');
  assert.deepEqual(await tabs(), row);

  // The composer's menus hold their selects, long names included.
  await page.click('.nav-btn[data-view="chat"]');
  await page.evaluate(() => {
    const name = '名字很长的模型配置'.repeat(4);
    document.getElementById('modelSelect').innerHTML = `<option>${name} (gpt-4o-mini-2024-07-18)</option>`;
    document.getElementById('chatSkillSelect').insertAdjacentHTML('beforeend', `<option>${name}技能</option>`);
  });
  const inside = async (opener, menu, sel) => {
    await page.click(opener);
    const [m, s2] = await Promise.all([box(menu), box(sel)]);
    await page.keyboard.press('Escape');
    return s2.left >= m.left && s2.right <= m.right ? true : `${sel} ${s2.left}–${s2.right} outside ${m.left}–${m.right}`;
  };
  assert.equal(await inside('#reasoningTriggerBtn', '#reasoningPopover', '#modelSelect'), true);
  assert.equal(await inside('#attachFileBtn', '#composerPlusMenu', '#chatSkillSelect'), true);

  // A new chat after a long conversation scrolled down opens at the top.
  await page.evaluate(() => {
    const p = window.__tavroPage;
    const turns = Array.from({ length: 40 }, (_, i) => ({ id: `t${i}`, role: i % 2 ? 'assistant' : 'user', text: `第 ${i} 条\n\n${'内容 '.repeat(40)}` }));
    p.state.sessions.unshift({ id: 'long', title: '长对话', turns });
    p.state.activeSessionId = 'long';
    p.state.loadedSessionIds.add('long');
    p.renderChat();
    document.getElementById('chatMessages').scrollTop = 1e6;
    p.state.activeSessionId = '';
    p.renderChat();
  });
  await page.waitForSelector('.empty-hero');
  assert.equal(await page.evaluate(() => document.getElementById('chatMessages').scrollTop), 0);
  await page.evaluate(() => { const p = window.__tavroPage; p.state.sessions = p.state.sessions.filter((s) => s.id !== 'long'); p.renderSidebar(); });
});

test('layout: bot cards keep their buttons off the @name, 撤销 reads on one line, the stored-key note wraps whole, the root folder is named, previews read as text', async () => {
  await page.click('.nav-btn[data-view="groups"]');
  await page.click('[data-groups-tab="studio"]');
  await page.waitForSelector('[data-bot-card]');
  const apart = await page.evaluate(() => [...document.querySelectorAll('[data-bot-card]')].map((card) => {
    const at = card.querySelector('small').getBoundingClientRect();
    const btns = [...card.querySelectorAll('button')].map((b) => b.getBoundingClientRect());
    const clear = btns.every((b) => b.left >= at.right + 4 || b.top >= at.bottom || b.bottom <= at.top)
      && btns.every((b, i) => i === 0 || b.left >= btns[i - 1].right + 2 || b.top >= btns[i - 1].bottom);
    return clear ? null : card.getAttribute('data-bot-card');
  }).filter(Boolean));
  assert.deepEqual(apart, []);

  // A toast long enough for two lines keeps its undo button's two characters side by side.
  await page.evaluate(() => window.__tavroPage.showToast('默认模型已切换并锁定：'.repeat(12), { undo: () => {} }));
  const undo = await page.evaluate(() => { const b = document.querySelector('#toast .toast-undo-btn'); const r = document.createRange(); r.selectNodeContents(b); return r.getClientRects().length; });
  assert.equal(undo, 1);

  // The stored-key note reads whole under the key field.
  await page.click('.nav-btn[data-view="models"]');
  await page.evaluate(() => {
    const p = window.__tavroPage;
    p.state.models.push({ id: 'keyed-look', name: '有密钥', kind: 'openai', baseUrl: 'https://example.com/v1', model: 'm', hasApiKey: true });
    p.modelsConsole.renderModels();
  });
  await page.click('[data-edit-model="keyed-look"]');
  const note = await page.evaluate(() => {
    const k = document.getElementById('mdlApiKey');
    const cs = getComputedStyle(k);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = cs.font;
    const n = document.getElementById('mdlKeyHint');
    return { fits: ctx.measureText(k.placeholder).width <= k.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) + 1,
      text: n.textContent, shown: n.getClientRects().length > 0, clipped: n.scrollWidth > n.clientWidth + 1 };
  });
  assert.deepEqual(note, { fits: true, text: '✓ 已存入密钥（AES-256-GCM 加密；系统弹窗可覆盖，留空则保持不变）', shown: true, clipped: false });
  await page.evaluate(() => { const p = window.__tavroPage; p.state.models = p.state.models.filter((m) => m.id !== 'keyed-look'); p.modelsConsole.renderModels(); });

  await page.click('.nav-btn[data-view="sandbox"]');
  assert.equal(await page.textContent('#wsCurrentDir'), '根目录');

  // The outline rail's preview shows an answer's words, not its source.
  await page.click('.nav-btn[data-view="chat"]');
  await showSession(page, { id: 'fn', title: '脚注', turns: [{ id: 'q1', role: 'user', text: '问' }, { id: 'a1', role: 'assistant', text: '正文 **2 号**[^1]\n\n[^1]: 脚注内容' }] });
  await page.hover('#chatTimelineRail .tl-dot');
  assert.equal(await page.textContent('#chatTimelinePreview p'), '正文 2 号');
  // Formulas too: their words, not their TeX.
  await page.mouse.move(0, 0);
  await page.evaluate(() => {
    const p = window.__tavroPage;
    p.state.sessions[0].turns[1].text = '质能 $E=mc^2$ 与\n\n$$\\int_0^1 x\\,dx = \\frac{1}{2}$$\n\n价格 $5 和 $10';
    p.renderChat();
  });
  await page.hover('#chatTimelineRail .tl-dot');
  assert.equal(await page.textContent('#chatTimelinePreview p'), '质能 E=mc^2 与 ∫_0^1 x dx = 1/2 价格 $5 和 $10');
  await page.evaluate(() => { const p = window.__tavroPage; p.state.sessions = p.state.sessions.filter((s) => s.id !== 'fn'); p.state.activeSessionId = ''; p.renderChat(); p.renderSidebar(); });
});

test('words: nothing of another system or in English where Chinese is read; a failed update check says why in Chinese', async () => {
  const html = await page.evaluate(() => document.documentElement.outerHTML);
  for (const word of ['DPAPI', 'UAC', 'Check for Updates', 'WORKSPACE READY']) assert.ok(!html.includes(word), word);
  assert.match(await page.textContent('.empty-hero .pill'), /^工作区就绪$/);

  // A feed host that cannot resolve (".invalid" never does).
  await page.evaluate(() => { window.__tavroPage.state.settings.updateFeedUrl = 'https://updates.tavro.invalid/feed.json'; });
  await page.click('#brandMenuBtn');
  await page.click('#brandCheckUpdateBtn');
  await page.waitForFunction(() => /^检查更新失败：/.test(document.getElementById('brandUpdateStatus').textContent));
  assert.equal(await page.textContent('#brandUpdateStatus'), '检查更新失败：无法连接更新服务器（updates.tavro.invalid）：域名无法解析，请检查网络连接或代理设置');
});
