// Skills tab of the ecosystem centre: the curated and public catalogues,
// the installed skills and the custom skill form.
import { isWebLink } from './ecosystem.js';

const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

// Skills keep one decimal from 1000 on ("4.4k+").
export const formatSkillsTotal = (n) => (n >= 1000 ? `${(n / 1000).toFixed(1)}k+` : `${n}+`);
const SKILL_SOURCES = { curated_offline: '离线精选', antigravity_index: '公开 Skills 索引 3k+', voltagent: 'VoltAgent', anthropics_official: 'Anthropic 官方' };
export const skillSourceLabel = (s) => (s ? SKILL_SOURCES[s] || s : 'community');

export function createSkillsController(deps) {
  const { $, state, invoke, escHtml, showToast, requireSecondClickConfirm, handleExternalLinkClick, renderSkillSelector, switchView } = deps;
  Object.assign(state, { skillMarketItems: [], skSource: 'offline', skOnline: false, skPage: 1, skHasMore: false, skTotalOffline: 16, skTotalAvailable: 16 });
  const val = (id) => String($(id)?.value ?? '').trim();
  const searchArgs = (online, source, page) => ({ query: val('skQueryInput'), online, source, page, limit: 60 });

  function renderInstalledSkills(list) {
    if (Array.isArray(list)) state.installedSkills = list;
    renderSkillSelector();
    const host = $('skInstalledList');
    if (!host) return;
    host.innerHTML = state.installedSkills.length ? state.installedSkills.map((s) => {
      const id = escHtml(s.id);
      return `<div class="item-card" data-skill-card="${id}"><div class="item-acts"><b>${escHtml(s.name || s.id)}</b><span class="muted">/${id}</span>`
        + `<span class="pill">${escHtml(s.category || '通用')}</span><span class="pill ok">用 ${Number(s.useCount) || 0} 次</span>`
        + `<button type="button" class="ghost-btn" data-use-skill="${id}">对话激活</button><button type="button" class="ghost-btn danger" data-del-skill="${id}">删除</button></div>`
        + `<div class="item-line">${escHtml(s.description || '')}</div></div>`;
    }).join('') : '<p class="muted">暂无本地已装 Skill，可从上方 4,400+ 公开库一键安装或右侧自建。</p>';
  }

  const skillCard = (item, i) => {
    const installed = state.installedSkills.some((s) => s.id === item.id);
    const repo = item.repoUrl ? (isWebLink(item.repoUrl) ? ` <a href="${escHtml(item.repoUrl)}" target="_blank" rel="noreferrer">仓库 ↗</a>` : ` <span class="muted">${escHtml(item.repoUrl)}</span>`) : '';
    return `<div class="item-card mkt-card"><div class="item-acts"><b>${escHtml(item.name || item.id)}</b><span class="pill">${escHtml(skillSourceLabel(item.source))}</span>`
      + (item.category ? `<span class="pill">${escHtml(item.category)}</span>` : '') + (item.verifiedOfficial ? '<span class="chip">官方</span>' : '')
      + `<button type="button" class="${installed ? 'ghost-btn' : 'primary-btn'}" data-install-skill-mkt="${i}">${installed ? '已安装' : '一键安装'}</button></div>`
      + `<div class="item-line">${escHtml(item.description || '')}</div><div class="item-line">/${escHtml(item.id)}${repo}</div></div>`;
  };

  function renderSkillsMarket(r, append = false) {
    if (!r) return;
    const items = Array.isArray(r.items) ? r.items : [];
    state.skillMarketItems = append ? [...state.skillMarketItems, ...items] : items;
    if (typeof r.totalOffline === 'number') state.skTotalOffline = r.totalOffline;
    state.skTotalAvailable = r.totalAvailable || state.skTotalOffline;
    state.skPage = r.page || 1;
    state.skHasMore = !!r.hasMore;
    if ($('skillsCountBadge')) $('skillsCountBadge').textContent = formatSkillsTotal(state.skTotalAvailable);
    if ($('skStatusPill')) $('skStatusPill').textContent = `展示 ${state.skillMarketItems.length} / 可搜 ${state.skTotalAvailable}`;
    if ($('skWarnings')) $('skWarnings').textContent = (r.warnings || []).filter(Boolean).join(' | ');
    const host = $('skMarketResultsList');
    if (host) host.innerHTML = state.skillMarketItems.length ? state.skillMarketItems.map(skillCard).join('') : '<p class="muted">未命中 Skill，请切换关键词或点击「联网搜 4,400+ 库」。</p>';
    $('skLoadMoreBtn')?.classList.toggle('hidden', !state.skHasMore);
  }

  function syncChips(source) {
    state.skSource = source;
    document.querySelectorAll('[data-sk-source]').forEach((c) => c.classList.toggle('active', c.getAttribute('data-sk-source') === source));
  }

  // Visits, searches and changes overlap: a list is drawn only from the
  // latest answer asked for, so a slow older one never redraws it.
  const drawn = { installed: 0, market: 0 };
  function drawInstalled(list) {
    drawn.installed += 1;
    renderInstalledSkills(list);
  }

  async function runSkillsMarketSearch(online, page = 1, append = false, source = '') {
    const src = source || state.skSource || 'offline';
    syncChips(src);
    state.skOnline = !!online;
    const mine = ++drawn.market;
    try {
      const r = await invoke('skills_marketplace_search', searchArgs(!!online, src, page));
      if (mine === drawn.market) renderSkillsMarket(r, append);
    } catch (e) { if (mine === drawn.market) showToast(`检索公开 Skills 失败：${errText(e)}`); }
  }

  async function loadSkillsData() {
    const mine = { installed: ++drawn.installed, market: ++drawn.market };
    try {
      const [installed, market] = await Promise.all([invoke('skills_list_installed'), invoke('skills_marketplace_search', searchArgs(state.skOnline, state.skSource, 1))]);
      if (mine.installed === drawn.installed) renderInstalledSkills(Array.isArray(installed) ? installed : []);
      if (mine.market === drawn.market) renderSkillsMarket(market, false);
    } catch (e) { if (mine.installed === drawn.installed) showToast(`加载 Skills 失败：${errText(e)}`); }
  }

  async function onMarketClick(e) {
    if (await handleExternalLinkClick(e)) return;
    const btn = e.target.closest('[data-install-skill-mkt]');
    const item = btn && state.skillMarketItems[Number(btn.getAttribute('data-install-skill-mkt'))];
    if (!item) return;
    btn.disabled = true;
    try {
      drawInstalled(await invoke('skills_marketplace_install', { item }));
      btn.className = 'ghost-btn';
      btn.textContent = '已安装';
      showToast(`已安装 Skill：${item.name}（对话可用 /${item.id} 激活）`);
    } catch (err) { showToast(`安装 Skill 失败：${errText(err)}`); }
    btn.disabled = false;
  }

  async function onInstalledClick(e) {
    const use = e.target.closest('[data-use-skill]');
    if (use) {
      state.activeSkillId = use.getAttribute('data-use-skill');
      renderSkillSelector();
      switchView('chat');
      showToast(`已激活技能 /${state.activeSkillId}`);
      return;
    }
    const del = e.target.closest('[data-del-skill]');
    if (!del || !requireSecondClickConfirm(del, '确认删?')) return;
    const id = del.getAttribute('data-del-skill');
    const list = await invoke('skills_delete_installed', { id });
    if (state.activeSkillId === id) state.activeSkillId = '';
    drawInstalled(list);
    showToast('已删除该本地 Skill');
  }

  async function saveCustom() {
    const name = val('skCustomNameInput');
    const content = String($('skCustomContentInput')?.value ?? '');
    if (!name || !content.trim()) { showToast('请填写技能名称与规程正文'); return; }
    try {
      const list = await invoke('skills_save_custom', {
        id: val('skCustomIdInput') || null, name, category: val('skCustomCatInput') || '自定义', description: val('skCustomDescInput'), content, enabled: true,
      });
      drawInstalled(list);
      for (const id of ['skCustomIdInput', 'skCustomNameInput', 'skCustomDescInput', 'skCustomContentInput']) $(id).value = '';
      showToast('本地 Skill 已保存');
    } catch (e) { showToast(`保存 Skill 失败：${errText(e)}`); }
  }

  function bind() {
    const on = (id, ev, fn) => $(id)?.addEventListener(ev, fn);
    on('skOfflineBtn', 'click', () => runSkillsMarketSearch(false, 1, false, 'offline'));
    on('skOnlineBtn', 'click', () => runSkillsMarketSearch(true, 1, false, state.skSource === 'offline' ? 'all' : state.skSource));
    on('skQueryInput', 'keydown', (e) => {
      if (e.key !== 'Enter' || e.isComposing) return;
      e.preventDefault();
      runSkillsMarketSearch(state.skOnline || state.skSource !== 'offline', 1);
    });
    on('skSourceChips', 'click', (e) => {
      const chip = e.target.closest('[data-sk-source]');
      if (chip) runSkillsMarketSearch(chip.getAttribute('data-sk-source') !== 'offline', 1, false, chip.getAttribute('data-sk-source'));
    });
    on('skLoadMoreBtn', 'click', () => { if (state.skHasMore) runSkillsMarketSearch(state.skOnline, state.skPage + 1, true); });
    on('skMarketResultsList', 'click', onMarketClick);
    on('skInstalledList', 'click', onInstalledClick);
    on('skSaveCustomBtn', 'click', saveCustom);
  }

  return { bind, loadSkillsData, runSkillsMarketSearch, renderSkillsMarket, renderInstalledSkills, skillSourceLabel };
}
