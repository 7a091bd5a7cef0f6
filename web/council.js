// The round table: a session whose bot is "__council__" is discussed by
// several models in rounds; every other send goes to send_chat untouched.
import { escHtml } from './markdown.js';

export const COUNCIL_BOT = '__council__';
export const isCouncilSession = (s) => !!s && s.botId === COUNCIL_BOT;

function storedMembers() {
  try { const v = JSON.parse(localStorage.getItem('tavro.council.members') || '[]'); return Array.isArray(v) ? v : []; } catch { return []; }
}
function storedRounds() {
  const n = Number((() => { try { return localStorage.getItem('tavro.council.rounds'); } catch { return null; } })());
  return n >= 1 && n <= 3 ? Math.round(n) : 2;
}

export function councilSeed(filter) {
  return filter === 'council' ? { title: 'daDure · 新议题', botId: COUNCIL_BOT } : { title: '新对话', botId: undefined };
}

export function councilAdoptFilter(state) {
  const active = state.sessions.find((s) => s.id === state.activeSessionId);
  if (isCouncilSession(active)) state.sidebarFilter = 'council';
}
export const councilFitFilter = councilAdoptFilter;

export function councilSectionHtml(sessions, query, activeSessionId) {
  const list = (sessions || []).filter((s) => isCouncilSession(s) && String(s.title || '').toLowerCase().includes(query || ''));
  return `<div class="side-head">daDure 圆桌 <span>${list.length}</span></div>`
    + (list.length ? list.map((s) => `<div class="side-row session-row${s.id === activeSessionId ? ' active' : ''}" data-pick-session="${escHtml(s.id)}"><span class="row-title">${escHtml(s.title || '未命名议题')}</span></div>`).join('')
      : '<div class="side-empty">暂无圆桌议题</div>');
}

export function mountCouncilBar(session, models, { $ } = {}) {
  const host = $ ? $('councilBarHost') : null;
  if (!host) return;
  if (!isCouncilSession(session)) { host.innerHTML = ''; return; }
  const members = storedMembers();
  host.innerHTML = `<div class="council-bar">daDure 圆桌 · ${members.length} 位上桌 · ${storedRounds()} 轮</div>`;
}

export async function councilOrSend(req, deps = {}) {
  const { invoke, state, sessionId, text, botId, attachments, skillId, reasoningEffort, enableTools } = req;
  const session = state.sessions.find((s) => s.id === sessionId);
  if (botId !== COUNCIL_BOT && !isCouncilSession(session)) {
    return invoke('send_chat', { sessionId, text, botId, attachments, skillId, reasoningEffort, enableTools });
  }
  const ids = storedMembers().map((m) => (typeof m === 'string' ? m : m?.id)).filter((id) => id && state.models.some((mm) => mm.id === id));
  const $ = deps.$;
  const feed = $ ? $('chatMessages') : null;
  let board = null;
  let unlisten = null;
  if (feed) {
    feed.insertAdjacentHTML('beforeend', '<div class="council-live-board"><b>daDure 进行中 · 各模型轮流发言</b></div>');
    board = feed.lastElementChild;
    feed.scrollTop = feed.scrollHeight;
  }
  const ev = deps.getShellEvent ? deps.getShellEvent() : null;
  if (ev && board) {
    unlisten = await ev.listen('council:reply', (e) => {
      const p = e?.payload || {};
      if (p.sessionId !== sessionId || !p.round) return;
      board.insertAdjacentHTML('beforeend', `<div class="council-reply"><b>${escHtml(p.speaker || p.name || '')}</b> <small>第 ${escHtml(p.round)} 轮</small><div>${escHtml(p.content || '').replace(/\n/g, '<br>')}</div></div>`);
      feed.scrollTop = feed.scrollHeight;
    });
  }
  try {
    return await invoke('run_council_round', { sessionId, text, rounds: storedRounds(), memberIds: ids.length ? ids : undefined });
  } finally {
    if (typeof unlisten === 'function') unlisten();
    board?.remove();
  }
}
