// Ecosystem centre: the view's loader, the installed MCP servers with their
// editor and test console, and the MCP marketplace.
import { heldMarkHtml, isHeld, HELD_SENDS_NOTHING } from './held-marks.js';
import { keyMarkPill } from './key-marks.js';
const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

// An argument holding white space or a double quote is written in double
// quotes with `"` and `\` escaped by `\`; splitArgs reads the same rule back,
// so an untouched field returns the stored list.
export function quoteArg(a) {
  const s = String(a ?? '');
  return s && !/[\s"]/.test(s) ? s : `"${s.replace(/[\\"]/g, '\\$&')}"`;
}
export const joinArgs = (args) => (Array.isArray(args) ? args.map(quoteArg).join(' ') : '');
export function splitArgs(text) {
  const out = [];
  let cur = '';
  let inArg = false;
  let quoted = false;
  const s = String(text ?? '');
  for (let i = 0; i < s.length; i += 1) {
    const c = s[i];
    if (quoted) {
      if (c === '\\' && i + 1 < s.length) cur += s[++i];
      else if (c === '"') quoted = false;
      else cur += c;
    } else if (/\s/.test(c)) {
      if (inArg) out.push(cur);
      cur = '';
      inArg = false;
    } else if (c === '"') {
      quoted = true;
      inArg = true;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) out.push(cur);
  return out;
}

// The editor's env field: one NAME=value a line. Values of names that look
// like credentials are shown masked; a masked value left as it is keeps the
// stored one. Entries waiting for review are shown in clear: a save confirms
// them, so every value must be on screen.
export const ENV_MASK = '••••••';
const secretEnvName = (name) => /token|secret|key|pass/i.test(name);
export function envLines(env, { inClear = false } = {}) {
  return Object.entries(env || {}).map(([k, v]) => `${k}=${!inClear && secretEnvName(k) && v ? ENV_MASK : v}`).join('\n');
}
export function parseEnvLines(text, stored = {}) {
  const env = {};
  for (const line of String(text ?? '').split('\n')) {
    const eq = line.indexOf('=');
    const name = (eq < 0 ? line : line.slice(0, eq)).trim();
    if (!name) continue;
    const value = eq < 0 ? '' : line.slice(eq + 1).replace(/\r$/, '');
    env[name] = value === ENV_MASK && Object.hasOwn(stored, name) ? stored[name] : value;
  }
  return env;
}

// Market tab count: whole thousands and "k+" from 1000 on.
export const formatMarketTotal = (n) => (n >= 1000 ? `${Math.floor(n / 1000)}k+` : `${n}+`);
// Use counts below 100 are not worth a line.
export function formatUseCount(n) {
  const v = Number(n) || 0;
  if (v < 100) return '';
  return `${v >= 1000 ? `${(v / 1000).toFixed(1)}k` : v} 次使用`;
}
export const isWebLink = (url) => /^https?:\/\//i.test(String(url ?? ''));

const SOURCE_LABELS = {
  official_remote: '官方远程', official_stdio: '官方 Stdio', mcp_registry: 'Official Registry',
  smithery: 'Smithery', awesome_github: 'Awesome GitHub', glama: 'Glama',
};
export const sourceLabel = (s) => (s ? SOURCE_LABELS[s] || s : 'community');

export const OAUTH_NOT_OFFERED = /DCR|动态客户端注册|不支持 OAuth|元数据|HTTP 40[14]|Client ID/;

export function createEcosystemController(deps) {
  const { $, state, invoke, escHtml, showToast, requireSecondClickConfirm, handleExternalLinkClick } = deps;
  Object.assign(state, {
    editingMcpId: '', nativeMcpId: '', marketplaceItems: [], mktSource: 'all', mktOnline: false, mktPage: 1,
    mktHasMore: false, mktTotalOffline: 164, mktTotalAvailable: 164,
  });
  const val = (id) => String($(id)?.value ?? '').trim();
  const setVal = (id, v) => { const el = $(id); if (el) el.value = v ?? ''; };

  // ---------------------------------------------------------------- loader

  // Loads overlap (events reload the open view); only the latest may draw,
  // so a slow older answer never paints stale lists over a newer one.
  let loadSeq = 0;
  async function loadExtensionsView() {
    const seq = ++loadSeq;
    deps.beforeLoad?.();
    const online = state.mktOnline;
    const calls = [['companion_status'], ['mcp_list_servers'], ['triggers_list'], ['teach_status'], ['teach_list_tasks'],
      ['http_tools_list'], ['im_channels_list'], ['im_webhook_status'],
      ['mcp_marketplace_search', { query: val('mktQueryInput'), online, source: online ? state.mktSource : 'all', page: 1, limit: online ? 100 : 200 }]];
    let answers;
    try {
      answers = await Promise.all(calls.map(([cmd, args]) => invoke(cmd, args || {})));
    } catch (e) {
      if (seq === loadSeq) showToast(`加载生态扩展失败：${errText(e)}`);
      return;
    }
    if (seq !== loadSeq) return;
    const [companion, servers, triggers, teachStatus, teachTasks, httpTools, channels, webhook, market] = answers;
    deps.renderLoaded?.({ companion, triggers, teachStatus, teachTasks, httpTools, channels, webhook });
    renderMcpServers(Array.isArray(servers) ? servers : []);
    syncMktSourceChips(online ? state.mktSource || 'all' : 'offline');
    renderMarketplace(market, false);
  }

  // ---------------------------------------------------------- MCP servers

  function setBadge() {
    const b = $('installedMcpBadge');
    if (b) b.textContent = String(state.mcpServers.length);
  }

  function launchLine(s) {
    if (s.transport === 'http') return s.url || '';
    return [s.command || '', joinArgs(s.args || [])].filter(Boolean).join(' ');
  }

  function renderMcpServers(list) {
    if (Array.isArray(list)) state.mcpServers = list;
    setBadge();
    deps.onServersChanged?.();
    const host = $('mcpServersList');
    if (!host) return;
    if (!state.mcpServers.length) {
      host.innerHTML = '<p class="muted">暂无外部 MCP 服务器。可从「MCP 市场」一键安装（164 离线核验 + 25,000+ 公开库），或左侧手工添加。</p>';
      return;
    }
    host.innerHTML = state.mcpServers.map((s) => {
      const id = escHtml(s.id);
      const tools = (s.tools || []).map((t) => t.name);
      return `<div class="item-card" data-mcp-card="${id}"><div class="item-acts"><b>${escHtml(s.name || s.id)}</b>`
        + `<span class="pill">${escHtml(s.transport || '')}</span>`
        + (s.enabled ? '<span class="pill ok">运行</span>' : '<span class="pill warn">已停用</span>')
        + heldMarkHtml(state.restoreHeld, 'mcpServer', s.id, escHtml)
        + (s.hasAuthSecret ? '<span class="pill accent" data-key-pill="1">AES-256-GCM</span>' : '')
        + keyMarkPill(s, '1', '编辑此服务器并重新填写鉴权密钥', escHtml)
        + (s.envPending ? '<span class="pill warn" data-env-pending="1">环境变量待核对</span>' : '')
        + (envMarksText(s.envMarks) ? `<span class="pill warn" data-env-marks="1" title="${escHtml(envMarksText(s.envMarks))}">环境变量可改变运行内容</span>` : '') + '</div>'
        + `<div class="item-line mcp-launch">${escHtml(launchLine(s))}</div>`
        + '<div class="item-acts">'
        + (s.transport === 'http' ? `<button type="button" class="ghost-btn" data-oauth-mcp="${id}">OAuth 授权</button>` : '')
        + `<button type="button" class="ghost-btn" data-edit-mcp="${id}">编辑</button>`
        + (isHeld(state.restoreHeld, 'mcpServer', s.id) && !s.enabled ? '' : `<button type="button" class="ghost-btn" data-toggle-mcp="${id}">${s.enabled ? '停用' : '启用'}</button>`)
        + `<button type="button" class="ghost-btn" data-sync-mcp="${id}"${isHeld(state.restoreHeld, 'mcpServer', s.id) ? ` disabled title="${escHtml(HELD_SENDS_NOTHING)}"` : ''}>同步工具</button>`
        + `<button type="button" class="ghost-btn danger" data-del-mcp="${id}">删除</button></div>`
        + `<div class="item-line">ID: ${id} · 已发现 ${tools.length} 个工具${s.lastError ? ` · 错误：${escHtml(s.lastError)}` : ''}</div>`
        + (tools.length ? `<div class="item-line">工具：${escHtml(tools.join('、'))}</div>` : '')
        + '</div>';
    }).join('');
  }

  function setEditorHeading(text, editing) {
    if ($('mcpEditorHeading')) $('mcpEditorHeading').textContent = text;
    $('mcpResetEditBtn')?.classList.toggle('hidden', !editing);
  }

  // What each marked name can do, as the native side judged it.
  const envMarksText = (marks) => Object.entries(marks || {}).map(([name, effect]) => `${name}：${effect}`).join('；');

  function showEnvNote(text) {
    const note = $('mcpEnvNote');
    if (!note) return;
    note.textContent = text;
    note.classList.toggle('hidden', !text);
  }

  function resetMcpForm() {
    state.editingMcpId = '';
    state.nativeMcpId = '';
    state.enableOnSave = false;
    setVal('mcpEnvInput', '');
    showEnvNote('');
    setEditorHeading('MCP 外部工具服务器（持久子进程池 / Streamable HTTP / AES-256-GCM 鉴权）', false);
    for (const id of ['mcpIdInput', 'mcpNameInput', 'mcpCommandInput', 'mcpArgsInput', 'mcpUrlInput', 'mcpAuthSecretInput']) setVal(id, '');
    setVal('mcpTransportSelect', 'stdio');
    $('mcpAuthSecretInput')?.setAttribute('placeholder', '鉴权密钥 / Bearer Token（选填，留空不变；经 AES-256-GCM 加密隔离）');
  }

  function editServer(id, { enabling = false } = {}) {
    const s = state.mcpServers.find((x) => x.id === id);
    if (!s) return;
    state.editingMcpId = s.id;
    state.enableOnSave = enabling;
    setVal('mcpEnvInput', envLines(s.env, { inClear: Boolean(s.envPending) }));
    const marks = envMarksText(s.envMarks);
    showEnvNote([
      s.envPending ? `以下环境变量来自外部（项目文件、备份或旧版数据），核对后${enabling ? '保存即启用' : '保存'}才会传给子进程` : '',
      marks ? `请留意：${marks}` : '',
    ].filter(Boolean).join('。'));
    setEditorHeading(`编辑 MCP 服务器：${s.name || s.id}`, true);
    setVal('mcpIdInput', s.id);
    setVal('mcpNameInput', s.name || '');
    setVal('mcpTransportSelect', s.transport === 'http' ? 'http' : 'stdio');
    setVal('mcpCommandInput', s.command || '');
    setVal('mcpArgsInput', joinArgs(s.args || []));
    setVal('mcpUrlInput', s.url || '');
    setVal('mcpAuthSecretInput', '');
    $('mcpAuthSecretInput')?.setAttribute('placeholder', s.hasAuthSecret ? '留空保持已加密的 AES-256-GCM 密钥不变，或填入新密钥覆盖' : '填入鉴权密钥 / Bearer Token（经 AES-256-GCM 加密）');
  }

  async function saveServer() {
    const name = val('mcpNameInput');
    if (!name) { showToast('请填写 MCP 服务器名称'); return; }
    const edited = state.editingMcpId ? state.mcpServers.find((s) => s.id === state.editingMcpId) : null;
    const input = {
      id: state.editingMcpId || state.nativeMcpId || val('mcpIdInput') || null,
      name, transport: $('mcpTransportSelect')?.value || 'stdio', command: val('mcpCommandInput'),
      args: splitArgs(val('mcpArgsInput')), url: val('mcpUrlInput'),
      enabled: state.enableOnSave || (edited ? edited.enabled !== false : true), authSecret: null,
      // The entries were on screen in the editor when this save was made.
      env: parseEnvLines($('mcpEnvInput')?.value, edited?.env || {}), envReviewed: true,
    };
    // The id is only known before a save when the system dialog stored a key for it.
    const keyEntered = !!state.nativeMcpId;
    try {
      const list = await invoke('mcp_save_server', { input });
      resetMcpForm();
      renderMcpServers(list);
      const saved = Array.isArray(list) ? list.find((s) => s.name === name && (!input.id || s.id === input.id)) : null;
      const marks = envMarksText(saved?.envMarks);
      showToast((keyEntered ? 'MCP 服务器已保存（密钥已由 AES-256-GCM 隔离）' : 'MCP 服务器已保存') + (marks ? `；请留意环境变量 ${marks}` : ''));
    } catch (e) { showToast(`保存 MCP 失败：${errText(e)}`); }
  }

  async function toggleServer(s) {
    // Entries from outside are enabled from the editor, where they are seen.
    if (s.envPending && !s.enabled) {
      editServer(s.id, { enabling: true });
      showToast('启用前请先在编辑器中核对环境变量');
      return;
    }
    const list = await invoke('mcp_save_server', { input: {
      id: s.id, name: s.name, transport: s.transport, command: s.command || '', args: s.args || [], url: s.url || '',
      env: s.env || {}, enabled: !s.enabled,
    } });
    renderMcpServers(list);
    showToast(s.enabled ? `已停用 MCP：${s.name}` : `已启用 MCP：${s.name}`);
  }

  async function withDisabled(btn, run) {
    btn.disabled = true;
    try { await run(); } finally { btn.disabled = false; }
  }

  async function oauthServer(btn, id) {
    await withDisabled(btn, async () => {
      try {
        const r = await invoke('mcp_oauth_connect', { serverId: id, clientId: null, clientSecret: null, preferFixedPort: null });
        renderMcpServers(await invoke('mcp_list_servers'));
        showToast(`OAuth 授权完成（${r?.serverId || id}），Token 已加密存入 AES-256-GCM`);
      } catch (e) {
        const msg = errText(e);
        if (!OAUTH_NOT_OFFERED.test(msg)) { showToast(`OAuth 授权失败：${msg}`); return; }
        showToast('该服务不走 OAuth，已为你打开编辑：请直接填入 API Key / Token（AES-256-GCM 加密保存）', { keep: true });
        $('mcpServersList')?.querySelector(`[data-edit-mcp="${CSS.escape(id)}"]`)?.click();
      }
    });
  }

  async function onServerListClick(e) {
    const btn = e.target.closest('button');
    if (!btn) return;
    const find = (attr) => state.mcpServers.find((s) => s.id === btn.getAttribute(attr));
    if (btn.hasAttribute('data-edit-mcp')) editServer(btn.getAttribute('data-edit-mcp'));
    else if (btn.hasAttribute('data-toggle-mcp')) { const s = find('data-toggle-mcp'); if (s) await toggleServer(s); }
    else if (btn.hasAttribute('data-sync-mcp')) {
      await withDisabled(btn, async () => {
        try {
          renderMcpServers(await invoke('mcp_sync_tools', { id: btn.getAttribute('data-sync-mcp') }));
          showToast('已完成 MCP 工具列表同步');
        } catch (err) { showToast(`同步失败：${errText(err)}`); }
      });
    } else if (btn.hasAttribute('data-del-mcp')) {
      if (!requireSecondClickConfirm(btn, '确认删?')) return;
      const id = btn.getAttribute('data-del-mcp');
      const list = await invoke('mcp_delete_server', { id });
      if (state.editingMcpId === id) resetMcpForm();
      renderMcpServers(list);
      showToast('已删除 MCP 服务器');
    } else if (btn.hasAttribute('data-oauth-mcp')) await oauthServer(btn, btn.getAttribute('data-oauth-mcp'));
  }

  async function callTestTool() {
    const serverId = val('mcpTestServerInput');
    const toolName = val('mcpTestToolInput');
    const out = $('mcpTestOut');
    if (!serverId || !toolName) { showToast('请输入服务器 ID 和工具名'); return; }
    try {
      const args = JSON.parse(val('mcpTestArgsInput') || '{}');
      const r = await invoke('mcp_call_tool', { serverId, toolName, arguments: args });
      out.textContent = JSON.stringify(r, null, 2);
    } catch (e) { out.textContent = `调用失败：${errText(e)}`; }
  }

  // ------------------------------------------------------------ marketplace

  function syncMktSourceChips(source) {
    state.mktSource = source || 'all';
    document.querySelectorAll('[data-mkt-source]').forEach((c) => c.classList.toggle('active', c.getAttribute('data-mkt-source') === state.mktSource));
  }

  function setButton(id, disabled, text) {
    const b = $(id);
    if (!b) return;
    b.disabled = disabled;
    if (text) b.textContent = text;
  }

  async function runMarketSearch(online, page = 1, append = false, source = '') {
    const src = source || state.mktSource || 'all';
    state.mktOnline = !!online;
    syncMktSourceChips(src);
    if (page === 1 && online) setButton('mktOnlineBtn', true, '检索公开库中…');
    if (page > 1) setButton('mktLoadMoreBtn', true, '正在加载下一页…');
    try {
      const r = await invoke('mcp_marketplace_search', { query: val('mktQueryInput'), online: !!online, source: src, page, limit: online ? 100 : 200 });
      renderMarketplace(r, append);
      if (page === 1) {
        const shown = (r?.items || []).length;
        showToast(online ? `已聚合检索公开库（展示 ${shown} / 总库 ${Number(r?.totalAvailable || 0).toLocaleString('en-US')}）` : `已加载离线精选（${shown} 项）`);
      }
    } catch (e) { showToast(`检索 MCP 市场失败：${errText(e)}`); }
    setButton('mktOnlineBtn', false, '聚合搜公开库');
    setButton('mktLoadMoreBtn', false);
  }

  function authPill(auth) {
    if (auth === 'none') return '<span class="pill ok">免密</span>';
    if (String(auth || '').includes('oauth')) return '<span class="pill accent">OAuth 2.1</span>';
    return '<span class="pill">Token</span>';
  }

  function installButton(item, i) {
    if (item.refusedReason) return `<button type="button" class="ghost-btn" data-install-mkt="${i}" disabled>黑名单拦截</button>`;
    if (state.mcpServers.some((s) => s.id === item.id)) return `<button type="button" class="ghost-btn" data-install-mkt="${i}">已安装</button>`;
    return `<button type="button" class="primary-btn" data-install-mkt="${i}">一键安装</button>`;
  }

  const marketCard = (item, i) => {
    const use = formatUseCount(item.useCount);
    const doc = item.repoUrl ? (isWebLink(item.repoUrl) ? `<a href="${escHtml(item.repoUrl)}" target="_blank" rel="noreferrer">文档 ↗</a>` : `<span class="muted">${escHtml(item.repoUrl)}</span>`) : '';
    return `<div class="item-card mkt-card${item.refusedReason ? ' warn' : ''}"><div class="item-acts"><b>${escHtml(item.name || item.id)}</b>`
      + `<span class="pill">${escHtml(sourceLabel(item.source))}</span>${authPill(item.auth)}`
      + (item.verifiedOfficial ? '<span class="chip">官方核验</span>' : '') + (item.riskLevel === 'high' ? '<span class="pill warn">高风控</span>' : '')
      + installButton(item, i) + '</div>'
      + `<div class="item-line">${escHtml(item.description || item.url || item.packageId || '')}</div>`
      + `<div class="item-line">${escHtml(item.transport || 'http')}${item.packageId ? ` · ${escHtml(item.packageId)}` : ''}${use ? ` · ${use}` : ''} ${doc}</div>`
      + (item.keyHint ? `<div class="item-line">鉴权提示：${escHtml(item.keyHint)}</div>` : '')
      + (item.refusedReason ? `<div class="item-line">拒收原因：${escHtml(item.refusedReason)}</div>` : '')
      + '</div>';
  };

  function renderMarketplace(r, append = false) {
    if (!r) return;
    const items = Array.isArray(r.items) ? r.items : [];
    state.marketplaceItems = append ? [...state.marketplaceItems, ...items] : items;
    if (typeof r.totalOffline === 'number' && r.totalOffline > 0) state.mktTotalOffline = r.totalOffline;
    state.mktTotalAvailable = r.totalAvailable || state.mktTotalOffline || state.marketplaceItems.length;
    state.mktPage = r.page || 1;
    state.mktHasMore = !!r.hasMore;
    if ($('mktCountBadge')) $('mktCountBadge').textContent = formatMarketTotal(state.mktTotalAvailable);
    const counts = Object.entries(r.sourceCounts || {});
    if ($('mktStatusPill')) $('mktStatusPill').textContent = `展示 ${state.marketplaceItems.length} / 可搜 ${state.mktTotalAvailable}`
      + (counts.length ? ` (${counts.map(([k, n]) => `${sourceLabel(k)}:${n}`).join(' · ')})` : '');
    const warn = $('mktWarnings');
    if (warn) {
      const w = (r.warnings || []).filter(Boolean);
      warn.textContent = w.join(' · ');
      warn.classList.toggle('hidden', !w.length);
    }
    const host = $('mktResultsList');
    if (host) host.innerHTML = state.marketplaceItems.length ? state.marketplaceItems.map(marketCard).join('')
      : '<p class="muted">未找到匹配 MCP，可切换数据源分类或点击「聚合搜公开库」联网检索 25,000+ 开源 MCP。</p>';
    const more = $('mktLoadMoreBtn');
    if (more) {
      more.classList.toggle('hidden', !state.mktHasMore);
      more.disabled = false;
      more.textContent = `加载下一页 MCP（第 ${state.mktPage + 1} 页）`;
    }
  }

  async function onMarketClick(e) {
    if (await handleExternalLinkClick(e)) return;
    const btn = e.target.closest('[data-install-mkt]');
    if (!btn || btn.disabled) return;
    const item = state.marketplaceItems[Number(btn.getAttribute('data-install-mkt'))];
    if (!item) return;
    try {
      renderMcpServers(await invoke('mcp_marketplace_install', { item, authSecret: null }));
      btn.className = 'ghost-btn';
      btn.textContent = '已安装';
      showToast(`已一键安装 MCP：${item.name}（可在「已装 MCP」中同步工具或 OAuth 授权）`, { keep: true });
    } catch (err) { showToast(`安装被拦截或失败：${errText(err)}`); }
  }

  function bind() {
    const on = (id, ev, fn) => $(id)?.addEventListener(ev, fn);
    on('mcpSaveBtn', 'click', saveServer);
    on('mcpResetEditBtn', 'click', resetMcpForm);
    on('mcpServersList', 'click', onServerListClick);
    on('mcpCallTestBtn', 'click', callTestTool);
    on('mktOfflineBtn', 'click', () => runMarketSearch(false, 1, false, 'offline'));
    on('mktOnlineBtn', 'click', () => runMarketSearch(true, 1, false, state.mktSource === 'offline' ? 'all' : state.mktSource));
    on('mktQueryInput', 'keydown', (e) => {
      if (e.key !== 'Enter' || e.isComposing) return;
      e.preventDefault();
      runMarketSearch(state.mktOnline || state.mktSource !== 'offline', 1, false, state.mktSource);
    });
    on('mktSourceChips', 'click', (e) => {
      const chip = e.target.closest('[data-mkt-source]');
      if (!chip) return;
      const src = chip.getAttribute('data-mkt-source');
      runMarketSearch(src !== 'offline', 1, false, src);
    });
    on('mktLoadMoreBtn', 'click', () => { if (state.mktHasMore) runMarketSearch(state.mktOnline, state.mktPage + 1, true); });
    on('mktResultsList', 'click', onMarketClick);
    renderMcpServers();
  }

  return {
    bind, loadExtensionsView, renderMcpServers, resetMcpForm, editServer, runMarketSearch, renderMarketplace, syncMktSourceChips, sourceLabel,
  };
}
