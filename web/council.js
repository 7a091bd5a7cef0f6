// The round table: a session whose bot is "__council__" is discussed by
// several models in rounds; every other send goes to send_chat untouched.
import { escHtml } from './markdown.js';

export const COUNCIL_BOT = '__council__';
export const isCouncilSession = (s) => !!s && s.botId === COUNCIL_BOT;

function storedMembers() {
  try { const v = JSON.parse(localStorage.getItem('tavro.council.members') || '[]'); return Array.isArray(v) ? v : []; } catch { return []; }
}
export function storedRounds() {
  const n = Number((() => { try { return localStorage.getItem('tavro.council.rounds'); } catch { return null; } })());
  return [1, 2, 3].includes(n) ? n : 2;
}
function storeCouncil(members, rounds) {
  try {
    localStorage.setItem('tavro.council.members', JSON.stringify(members));
    localStorage.setItem('tavro.council.rounds', String(rounds));
  } catch { /* the choice lasts this page only */ }
}
const MAX_MEMBERS = 4;
export const usableModels = (models) => (models || []).filter((m) => m && (m.hasApiKey || m.kind === 'ollama' || m.kind === 'local'));
const memberId = (m) => (typeof m === 'string' ? m : m?.id);
// The stored members still usable; with none, the first four usable models.
export function councilMembers(models) {
  const usable = usableModels(models);
  const stored = storedMembers().map(memberId).filter((id) => usable.some((m) => m.id === id));
  return stored.length ? stored : usable.slice(0, MAX_MEMBERS).map((m) => m.id);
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
  const q = String(query || '').toLowerCase();
  const list = (sessions || []).filter((s) => isCouncilSession(s) && !s.archived && String(s.title || '').toLowerCase().includes(q));
  return `<div class="side-head">daDure <span>${list.length}</span></div>`
    + (list.length ? list.map((s) => `<div class="side-row session-row${s.id === activeSessionId ? ' active' : ''}" data-pick-session="${escHtml(s.id)}">`
      + (s.unread ? '<span class="unread-dot" title="未读"></span>' : '')
      + `<span class="row-title">${escHtml(s.title || 'daDure · 未命名议题')}</span></div>`).join('')
      : '<div class="side-empty">还没有圆桌。点上面「+ 新对话」抛一个议题，所有已配置模型会同桌发言。</div>');
}

export function mountCouncilBar(session, models, { $ } = {}) {
  const host = $ ? $('councilBarHost') : null;
  if (!host) return;
  if (!isCouncilSession(session)) { host.innerHTML = ''; return; }
  const draw = () => {
    const usable = usableModels(models);
    const members = councilMembers(models);
    const rounds = storedRounds();
    host.innerHTML = '<div class="council-bar"><span class="council-label">上桌</span>'
      + usable.map((m) => `<button type="button" class="council-chip${members.includes(m.id) ? ' on' : ''}" data-council-member="${escHtml(m.id)}" title="${escHtml(`${m.name || m.id} · ${m.model || ''}`)}">${escHtml(m.name || m.id)}</button>`).join('')
      + '<span class="council-label">轮数</span>'
      + [1, 2, 3].map((n) => `<button type="button" class="council-chip${n === rounds ? ' on' : ''}" data-council-rounds="${n}">${n}</button>`).join('')
      + `<small class="council-hint">${members.length ? `${members.length} 位 · ${rounds} 轮 + 主持人收敛` : '至少选一个模型'}</small></div>`;
  };
  host.onclick = (e) => {
    const chip = e.target.closest?.('[data-council-member],[data-council-rounds]');
    if (!chip) return;
    let members = councilMembers(models);
    let rounds = storedRounds();
    const id = chip.getAttribute('data-council-member');
    if (id) {
      if (members.includes(id)) { if (members.length > 1) members = members.filter((x) => x !== id); }
      else if (members.length < MAX_MEMBERS) members = [...members, id];
    } else rounds = Number(chip.getAttribute('data-council-rounds'));
    storeCouncil(members, rounds);
    draw();
  };
  draw();
}

export async function councilOrSend(req, deps = {}) {
  const { invoke, state, sessionId, text, botId, attachments, skillId, reasoningEffort, enableTools } = req;
  const session = state.sessions.find((s) => s.id === sessionId);
  if (botId !== COUNCIL_BOT && !isCouncilSession(session)) {
    return invoke('send_chat', { sessionId, text, botId, attachments, skillId, reasoningEffort, enableTools });
  }
  const usable = usableModels(state.models);
  const ids = storedMembers().map(memberId).filter((id) => id && usable.some((mm) => mm.id === id));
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
