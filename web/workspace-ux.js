// Brand menu with the update check, the outline rail beside the feed, the
// session context menu and the connector directory.
import { takeChars, markdownPlainText } from './markdown.js';
import { BUILTIN_ZERO_KEY_TOOLS } from './ext-tools.js';

const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
const squash = (t) => String(t || '').replace(/\s+/g, ' ').trim();

export function createWorkspaceUxController(d) {
  const { $, state, invoke, escHtml, showToast, copyText, getActiveSession, renderSidebar, renderChat, syncBootstrapSessions, openRenameSessionInline, handleDeleteSession, ensureSessionLoaded } = d;

  function setBrandVersion(v) { const el = $('brandVersionText'); if (el) el.textContent = `Version ${v || '2.0.0'}`; }

  function closeBrandMenu() { $('brandAppMenu')?.classList.add('hidden'); }
  function closeSessionMenu() { $('sessionCtxMenu')?.classList.add('hidden'); }

  function bindBrandMenu() {
    $('brandMenuBtn')?.addEventListener('click', (e) => { e.stopPropagation(); closeSessionMenu(); $('brandAppMenu')?.classList.toggle('hidden'); });
    document.addEventListener('click', (e) => { if (!e.target.closest('#brandAppMenu, #brandMenuBtn')) closeBrandMenu(); });
    $('brandCheckUpdateBtn')?.addEventListener('click', async () => {
      const btn = $('brandCheckUpdateBtn');
      const status = $('brandUpdateStatus');
      btn.disabled = true;
      status.classList.remove('hidden');
      status.textContent = '正在连接官方更新站点…';
      const feed = ($('updateFeedUrlInput')?.value || '').trim() || state.settings?.updateFeedUrl || '';
      try {
        const m = await invoke('check_update_manifest', { feedUrl: feed || null });
        state.lastUpdateManifest = m;
        if (m?.hasUpdate) {
          status.textContent = `发现 v${m.latestVersion}`;
          $('brandInstallUpdateBtn')?.classList.remove('hidden');
          const notes = $('brandUpdateNotes');
          if (notes) { notes.textContent = m.notes || ''; notes.classList.toggle('hidden', !m.notes); }
          showToast(`发现新版本 v${m.latestVersion}`);
        } else {
          status.textContent = `已是最新版本 (v${m?.currentVersion})`;
          showToast(`当前已是最新版本 v${m?.currentVersion}`);
        }
      } catch (e) {
        status.textContent = `检查更新失败：${errText(e)}`;
        showToast(`检查更新失败：${errText(e)}`);
      }
      btn.disabled = false;
    });
    $('brandInstallUpdateBtn')?.addEventListener('click', async () => {
      const m = state.lastUpdateManifest;
      if (!m?.downloadUrl || !m?.sha256) return;
      const btn = $('brandInstallUpdateBtn');
      btn.disabled = true;
      btn.textContent = '下载验签中…';
      try {
        const dl = await invoke('download_verified_update', { downloadUrl: m.downloadUrl, expectedSha256: m.sha256, version: m.latestVersion || 'update', sha256Sig: m.sha256Sig || null });
        state.lastDownloadedUpdate = dl;
        const launched = await invoke('launch_verified_update', { relPath: dl?.relPath, expectedSha256: dl?.sha256 });
        showToast(`SHA-256 验签通过，已启动安装程序：${launched}`);
        closeBrandMenu();
      } catch (e) {
        showToast(`更新下载/启动失败：${errText(e)}`);
        btn.disabled = false;
        btn.textContent = '重试下载安装';
      }
    });
  }

  function pairs() {
    const turns = getActiveSession()?.turns || [];
    const out = [];
    turns.forEach((t, i) => {
      if (t.role !== 'user') return;
      const next = turns[i + 1];
      const answer = next && next.role === 'assistant' ? markdownPlainText(next.text) : '';
      out.push({ id: t.id || '', q: squash(t.text), a: answer, at: t.at || next?.at || '' });
    });
    return out;
  }

  function renderTimelineRail() {
    const rail = $('chatTimelineRail');
    if (!rail) return;
    const p = pairs();
    if (!p.length) { rail.innerHTML = ''; rail.classList.add('hidden'); $('chatTimelinePreview')?.classList.add('hidden'); return; }
    // The dot a preview belongs to is replaced below, so its mouseleave never comes.
    $('chatTimelinePreview')?.classList.add('hidden');
    const active = state.outlineCursor >= 0 && state.outlineCursor < p.length ? state.outlineCursor : p.length - 1;
    rail.classList.remove('hidden');
    rail.innerHTML = p.map((x, i) => `<button type="button" class="tl-dot${i === active ? ' active' : ''}" data-tl-idx="${i}" data-tl-turn="${escHtml(x.id)}" aria-label="跳转到第 ${i + 1} 条提问"></button>`).join('');
  }

  function showPreview(dot) {
    const card = $('chatTimelinePreview');
    const p = pairs();
    const i = Number(dot.getAttribute('data-tl-idx'));
    const x = p[i];
    if (!card || !x) return;
    const d = new Date(x.at);
    const time = x.at && !Number.isNaN(d.getTime()) ? ` · ${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}` : '';
    card.innerHTML = `<b>${escHtml(takeChars(x.q, 120) || '（无标题提问）')}</b><p>${escHtml(takeChars(x.a, 180) || '等待回复或附件轮次')}</p><small>${i + 1} / ${p.length}${time}</small>`;
    const col = card.parentElement;
    const top = dot.getBoundingClientRect().top - col.getBoundingClientRect().top - 26;
    card.style.top = `${Math.max(12, Math.min(col.clientHeight - 150, top))}px`;
    card.classList.remove('hidden');
  }

  function bindTimelineRail() {
    const rail = $('chatTimelineRail');
    if (!rail) return;
    const onHover = (e) => { const dot = e.target.closest('.tl-dot'); if (dot) showPreview(dot); };
    rail.addEventListener('mouseover', onHover);
    rail.addEventListener('focusin', onHover);
    rail.addEventListener('mouseleave', () => $('chatTimelinePreview')?.classList.add('hidden'));
    rail.addEventListener('click', (e) => {
      const dot = e.target.closest('.tl-dot');
      if (!dot) return;
      state.outlineCursor = Number(dot.getAttribute('data-tl-idx'));
      const id = dot.getAttribute('data-tl-turn');
      $('chatMessages')?.querySelector(`[data-turn-id="${CSS.escape(id)}"]`)?.scrollIntoView({ behavior: 'smooth', block: 'center' });
      renderTimelineRail();
    });
    $('chatMessages')?.addEventListener('scroll', () => {
      const p = pairs();
      if (p.length < 2) return;
      const feed = $('chatMessages');
      const limit = feed.getBoundingClientRect().top + 120;
      let cur = 0;
      p.forEach((x, i) => { const el = feed.querySelector(`[data-turn-id="${CSS.escape(x.id)}"]`); if (el && el.getBoundingClientRect().top <= limit) cur = i; });
      if (cur !== state.outlineCursor) { state.outlineCursor = cur; renderTimelineRail(); }
    }, { passive: true });
  }

  let menuAnchor = null;

  function openSessionMenu(sessionId, anchor) {
    const menu = $('sessionCtxMenu');
    const s = state.sessions.find((x) => x.id === sessionId);
    if (!menu || !s) return;
    closeBrandMenu();
    const item = (act, label, hint = '', cls = '') => `<button type="button" role="menuitem" data-ctx-act="${act}" class="${cls}">${escHtml(label)}${hint ? `<kbd>${hint}</kbd>` : ''}</button>`;
    menu.innerHTML = item('rename', '重命名') + item('pin', s.pinned ? '取消置顶' : '置顶', 'Alt+Shift+P') + item('unread', s.unread ? '标为已读' : '标为未读')
      + '<hr>' + item('copy', '复制对话') + item('split', '分叉对话') + '<hr>'
      + item('archive', s.archived ? '取消归档' : '归档', 'Ctrl+Alt+A') + item('delete', '删除', '', 'danger');
    menu.dataset.sessionId = sessionId;
    const r = anchor?.getBoundingClientRect?.() || { bottom: 0, left: 0 };
    const h = window.innerHeight || 800;
    const w = window.innerWidth || 1200;
    menu.style.position = 'fixed';
    menu.style.top = `${Math.max(12, Math.min(h - 270, r.bottom + 4))}px`;
    menu.style.left = `${Math.max(60, Math.min(w - 230, r.left - 24))}px`;
    menu.classList.remove('hidden');
    menuAnchor = anchor || null;
    menu.querySelector('[data-ctx-act]')?.focus();
  }

  // Arrow keys walk the menu; Escape closes it and gives focus back.
  function onSessionMenuKey(e) {
    const items = [...$('sessionCtxMenu').querySelectorAll('[data-ctx-act]')];
    const at = items.indexOf(document.activeElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      items[(at + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length]?.focus();
    } else if (e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      items[e.key === 'Home' ? 0 : items.length - 1]?.focus();
    } else if (e.key === 'Escape' || e.key === 'Tab') {
      if (e.key === 'Escape') e.stopPropagation();
      const back = menuAnchor?.closest?.('[data-pick-session]') || menuAnchor;
      closeSessionMenu();
      if (e.key === 'Escape') { e.preventDefault(); back?.focus?.(); }
    }
  }

  const ACTION_TOASTS = { pin: '已更新置顶状态', unread: '已更新未读标记', read: '已标为已读', archive: '已更新归档状态', split: '已分叉生成新分支对话' };

  async function runSessionAction(sessionId, action) {
    closeSessionMenu();
    if (!sessionId) return;
    if (action === 'rename') { openRenameSessionInline(sessionId); return; }
    if (action === 'delete') { handleDeleteSession(sessionId); return; }
    if (action === 'copy') {
      try {
        const s = await invoke('get_session_detail', { sessionId });
        const body = (s?.turns || []).map((t) => `## ${t.role === 'user' ? '我' : (t.model || 'Tavro')}\n${t.text || ''}`).join('\n\n');
        await navigator.clipboard.writeText(`# ${s?.title || '对话'}\n\n${body}`);
        showToast('已复制整段对话 Markdown 到剪贴板');
      } catch (e) { showToast(`复制对话失败：${errText(e)}`); }
      return;
    }
    const action2 = action;
    try {
      const list = await invoke('session_manage_action', { sessionId, action: action2 });
      const keep = new Map(state.sessions.map((s) => [s.id, s.turns]));
      const loaded = new Set(state.loadedSessionIds);
      syncBootstrapSessions(Array.isArray(list) ? list.map((s) => ({ ...s, turns: Array.isArray(s.turns) && s.turns.length ? s.turns : keep.get(s.id) })) : []);
      for (const id of loaded) if (state.sessions.some((s) => s.id === id && keep.get(id))) state.loadedSessionIds.add(id);
      if (action2 === 'split' && state.sessions[0]) {
        state.activeSessionId = state.sessions[0].id;
        await ensureSessionLoaded(state.sessions[0].id, true);
      }
      renderSidebar();
      renderChat();
      showToast(ACTION_TOASTS[action2] || '会话已更新');
    } catch (e) { showToast(`会话操作失败：${errText(e)}`); }
  }

  function bindSessionMenu() {
    $('sessionCtxMenu')?.addEventListener('keydown', onSessionMenuKey);
    $('sessionCtxMenu')?.addEventListener('click', (e) => {
      const b = e.target.closest('[data-ctx-act]');
      if (b) runSessionAction($('sessionCtxMenu').dataset.sessionId, b.getAttribute('data-ctx-act'));
    });
    document.addEventListener('click', (e) => { if (!e.target.closest('#sessionCtxMenu, [data-session-more]')) closeSessionMenu(); });
  }

  return {
    setBrandVersion, bindBrandMenu, renderTimelineRail, bindTimelineRail, openSessionMenu, runSessionAction, bindSessionMenu,
    closeMenus() { closeBrandMenu(); closeSessionMenu(); $('chatTimelinePreview')?.classList.add('hidden'); },
    ...createConnectorDirectory(d),
    copyText,
  };
}

// Keyword lists of the directory's categories, tried in this order against
// "{id} {name} {description} {url}" in lower case.
const CONNECTOR_CATEGORIES = [
  ['cn', 'feishu dingtalk wecom wechat alipay taobao jd_ aliyun tencent baidu yuque weread dida bilibili douyin zhihu xiaohongshu qiniu gitee kdocs wps flomo cubox wolai flowus juejin v2ex douban eastmoney tushare qichacha coze bailian zhipu metaso bocha amap cloudbase antv modelscope crh_12306 kling'],
  ['dev', 'github gitlab bitbucket sentry vercel netlify linear buildkite circleci datadog grafana pagerduty newrelic honeycomb snyk sonar docker terraform pulumi jenkins argocd fly_io render railway heroku zeabur sealos deno doppler infisical vault launchdarkly statsig playwright context7 git npm pypi crates'],
  ['cloud', 'aws gcp azure cloud supabase neon prisma postgres mysql mongo redis sqlite qdrant pinecone weaviate milvus elastic snowflake databricks clickhouse tidb cockroach turso planetscale motherduck upstash convex firebase appwrite pocketbase hasura meilisearch typesense bigquery digitalocean vultr linode'],
  ['collab', 'notion slack discord teams outlook onedrive google gmail calendar drive asana monday clickup trello basecamp plane jira atlassian airtable coda roam evernote raindrop readwise zoom calendly tally typeform todoist miro box dropbox egnyte telegram obsidian word excel'],
  ['biz', 'stripe paypal shopify woocommerce salesforce hubspot pipedrive zoho zendesk freshdesk intercom mailchimp sendgrid postmark brevo klaviyo braze attio close ramp square mercury xero quickbooks wise gumroad lemon paddle chargebee recurly dodo indeed'],
  ['media', 'figma canva unsplash pexels elevenlabs heygen runway luma stability ideogram recraft falai replicate mux youtube spotify twitch vimeo cloudinary webflow wix ghost wordpress comfyui ollama dify ragflow openai huggingface'],
].map(([cat, words]) => [cat, words.split(' ')]);

const haystack = (it) => `${it.id || ''} ${it.name || ''} ${it.description || ''} ${it.url || ''}`.toLowerCase();
const normUrl = (u) => String(u || '').trim().toLowerCase().replace(/\/+$/, '');

export function classifyConnector(item) {
  if (!item) return 'other';
  if (item.auth === 'none' || item.nativeZeroKey) return 'free';
  const text = haystack(item);
  const hit = CONNECTOR_CATEGORIES.find(([, words]) => words.some((w) => text.includes(w)));
  return hit ? hit[0] : 'other';
}

const builtinConnectors = () => BUILTIN_ZERO_KEY_TOOLS.map((t) => ({
  id: `native_${t.name.replaceAll('.', '_')}`, name: `${t.name}（原生免密工具）`, source: 'native_zero_key', transport: 'native', auth: 'none',
  description: t.desc, nativeZeroKey: true, nativeTool: t.name,
}));

function createConnectorDirectory(d) {
  const { $, state, invoke, escHtml, showToast } = d;
  const dir = { items: builtinConnectors(), cat: 'all', query: '', readyOnly: false, loaded: false };

  function isReady(it) {
    if (it.nativeZeroKey) return true;
    const id = String(it.id || '').toLowerCase();
    const url = normUrl(it.url);
    return state.mcpServers.some((s) => String(s.id || '').toLowerCase() === id || (url && normUrl(s.url) === url));
  }

  function authPill(it) {
    if (it.nativeZeroKey) return '<span class="pill ok">原生免密</span>';
    if (it.auth === 'none') return '<span class="pill ok">公开免密</span>';
    if (it.auth === 'oauth' || it.auth === 'oauth-app') return '<span class="pill accent">OAuth</span>';
    return '<span class="pill">AES-256-GCM Token</span>';
  }

  function card(it) {
    const ready = isReady(it);
    const id = escHtml(it.id);
    const btn = it.nativeZeroKey ? `<button type="button" class="primary-btn" data-run-native-conn="${escHtml(it.nativeTool)}">立即试跑</button>`
      : `<button type="button" class="${ready ? 'ghost-btn' : 'primary-btn'}" data-install-conn="${id}" data-conn-installed="${ready ? '1' : '0'}">${ready ? '去已装 MCP 配置' : '一键连接'}</button>`;
    return `<div class="item-card" data-conn-card="${id}"><div class="item-acts"><b>${escHtml(it.name || it.id)}</b>${authPill(it)}${ready ? '<span class="pill ok">已就绪</span>' : ''}</div>`
      + `<div class="item-line">${escHtml(it.description || '')}</div><div class="item-line">${escHtml(it.url || it.packageId || '内置原生直连')}</div><div class="item-acts">${btn}</div></div>`;
  }

  function renderConnectorsPane() {
    const grid = $('connectorsGrid');
    if (!grid) return;
    const q = dir.query.trim().toLowerCase();
    const shown = dir.items.filter((it) => (!dir.readyOnly || isReady(it)) && (dir.cat === 'all' || classifyConnector(it) === dir.cat) && (!q || haystack(it).includes(q)));
    if ($('connectorsStatPill')) $('connectorsStatPill').textContent = `展示 ${shown.length} / 共 ${dir.items.length} 个连接器`;
    grid.innerHTML = shown.length ? shown.map(card).join('') : '<p class="muted">当前分类或搜索词下无匹配连接器。</p>';
  }

  async function loadConnectorsCatalog(force = false) {
    if (dir.loaded && !force) { renderConnectorsPane(); return; }
    dir.items = builtinConnectors();
    try {
      const r = await invoke('mcp_marketplace_search', { query: '', online: false, source: 'all', page: 1, limit: 450 });
      dir.items = [...dir.items, ...(Array.isArray(r?.items) ? r.items : [])];
      dir.loaded = true;
    } catch { /* built-ins only; the next opening tries again */ }
    if ($('connectorsCountBadge')) $('connectorsCountBadge').textContent = `${dir.items.length}+`;
    renderConnectorsPane();
  }

  async function onGridClick(e) {
    if (await d.handleExternalLinkClick?.(e)) return;
    const run = e.target.closest('[data-run-native-conn]');
    if (run) { d.switchExtTab('market'); d.selectBuiltinTool?.(run.getAttribute('data-run-native-conn')); return; }
    const btn = e.target.closest('[data-install-conn]');
    if (!btn) return;
    if (btn.getAttribute('data-conn-installed') === '1') { d.switchExtTab('installed'); return; }
    const item = dir.items.find((it) => it.id === btn.getAttribute('data-install-conn'));
    if (!item) return;
    btn.disabled = true;
    try {
      const list = await invoke('mcp_marketplace_install', { item, authSecret: null });
      d.renderMcpServers(Array.isArray(list) ? list : state.mcpServers);
      renderConnectorsPane();
      showToast(`连接器「${item.name}」已接入（已加入「仅看已就绪」与「已装 MCP」）`);
    } catch (err) { showToast(`接入连接器失败：${errText(err)}`); }
    btn.disabled = false;
  }

  function bindConnectorsPane() {
    $('connectorsSearchInput')?.addEventListener('input', (e) => { dir.query = e.target.value; renderConnectorsPane(); });
    $('connectorsFilterBar')?.addEventListener('click', (e) => {
      const chip = e.target.closest('[data-conn-cat]');
      if (chip) {
        dir.cat = chip.getAttribute('data-conn-cat');
        document.querySelectorAll('[data-conn-cat]').forEach((c) => c.classList.toggle('active', c === chip));
      } else if (e.target.closest('#connectorsInstalledOnlyBtn')) {
        dir.readyOnly = !dir.readyOnly;
        $('connectorsInstalledOnlyBtn').classList.toggle('active', dir.readyOnly);
      } else return;
      renderConnectorsPane();
    });
    $('connectorsGrid')?.addEventListener('click', onGridClick);
  }

  return { loadConnectorsCatalog, renderConnectorsPane, bindConnectorsPane, classifyConnector };
}
