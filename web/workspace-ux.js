// Brand menu with the update check, the outline rail beside the feed, and
// the session context menu.
import { takeChars } from './markdown.js';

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
      const answer = next && next.role === 'assistant' ? squash(next.text) : '';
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
    // The connector directory comes later.
    loadConnectorsCatalog() {}, renderConnectorsPane() {}, bindConnectorsPane() {},
    copyText,
  };
}
