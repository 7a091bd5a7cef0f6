// The approval desk: counts, ages and filters the waiting tickets, decides
// several at once or all of one bot's, closes expired ones and switches a
// bot's policy preset. It lives inside the groups view's pending panel; the
// single "批准" / "驳回" buttons of its rows belong to the view.

import { afterPress, pressHeld } from './press-hold.js';

export const DESK_DOM_ID = 'pendingApprovalsList';

export const RISK_META = {
  read: { label: '只读', tone: '' },
  write: { label: '写入', tone: 'warn' },
  exec: { label: '本机执行', tone: 'danger' },
  control: { label: '真实操作', tone: 'danger' },
};
const FILTERS = [['all', '全部'], ['read', '只读'], ['write', '写入'], ['exec', '执行'], ['control', '操作']];
const PRESETS = [
  ['readonly', '只读（写和执行全部拒绝）'],
  ['balanced', '均衡（写入复核，执行/操作必批）'],
  ['full', '全权（只读写入直接放行，执行/操作复核）'],
];

export function formatAge(sec) {
  const s = Number.isFinite(Number(sec)) ? Math.max(0, Math.floor(Number(sec))) : 0;
  if (s < 60) return `${s} 秒`;
  if (s < 3600) return `${Math.floor(s / 60)} 分钟`;
  return `${Math.floor(s / 3600)} 小时 ${Math.floor((s % 3600) / 60)} 分`;
}

const statusOf = (t) => t?.status || 'pending';
const riskOf = (t) => (RISK_META[t?.risk] ? t.risk : 'write');
const isPending = (t) => statusOf(t) === 'pending';
const errText = (e) => String(e?.message || e || '未知错误');

export function createApprovalDesk(deps) {
  const { $, invoke, escHtml, showToast } = deps;
  const desk = {
    tickets: [], stats: null, fresh: false, filter: 'all', capability: null,
    noteDraft: '', selected: new Set(), bound: false, busy: false, botsOpen: false,
    // Snapshots asked for one after another can come back out of order; an
    // older one than the desk shows would bring back decided tickets and
    // hide new ones, so only the newest asked for is drawn.
    asked: 0, drawn: 0,
    // A repaint between a press and its release puts a new element under
    // the release, and the click then reaches neither: while a press inside
    // the desk is held, repaints wait until the release and its click.
    repaintDue: false,
  };

  const pending = () => desk.tickets.filter(isPending);
  function localCounts() {
    const list = pending();
    const byRisk = {};
    for (const t of list) byRisk[riskOf(t)] = (byRisk[riskOf(t)] || 0) + 1;
    return {
      pendingCount: list.length,
      oldestWaitSeconds: list.reduce((m, t) => Math.max(m, Number(t.ageSeconds) || 0), 0),
      expiredCount: list.filter((t) => t.expired).length,
      byRisk,
    };
  }
  const visible = () => pending().filter((t) => desk.filter === 'all' || riskOf(t) === desk.filter);

  function paintBadge(n) {
    const badge = $('approvalBadge');
    if (badge) { badge.textContent = String(n); badge.classList.toggle('hidden', !n); }
  }

  function rowHtml(t) {
    const id = escHtml(t.id);
    const risk = RISK_META[riskOf(t)];
    const age = t.expired ? '已过期' : `等 ${formatAge(t.ageSeconds)}`;
    const from = t.channelId ? ` · 来自 IM 通道 ${escHtml(t.channelId)}` : '';
    const buttons = t.expired
      ? `<button type="button" class="ghost-btn" data-desk-expired="${id}">回一句说明</button>`
      : `<button type="button" class="primary-btn" data-approve="${id}">批准</button>`
        + (t.offerMark ? `<button type="button" class="ghost-btn" data-desk-mark="${id}" title="批准本次，并把该工具现在的地址记入专岗策略的这一条，之后同样的调用不再暂停">批准并标记</button>` : '')
        + `<button type="button" class="ghost-btn danger" data-reject="${id}">驳回</button>`;
    return `<div class="desk-row card${t.expired ? '' : ' warn'}" data-desk-ticket="${id}"${t.expired ? ' style="opacity:.6"' : ''}>`
      + `<input type="checkbox" data-desk-pick="${id}"${desk.selected.has(t.id) ? ' checked' : ''}${t.expired ? ' disabled' : ''}>`
      + `<b>${escHtml(t.botName || '')}</b> <span class="pill${risk.tone ? ` ${risk.tone}` : ''}">${risk.label}</span>`
      + ` <small class="desk-tool">${escHtml(t.tool || t.toolName || '')} · ${age}</small>`
      + `<div class="desk-action">${escHtml(t.action || '')}</div>`
      + `<small>${escHtml(t.reason || '')}${from}</small>`
      + `<div class="desk-buttons">${buttons}</div>`
      + `<details><summary>查看原始参数</summary><pre>${escHtml(JSON.stringify(t.payload ?? {}, null, 2))}</pre></details></div>`;
  }

  function html() {
    const local = localCounts();
    // Counts of a snapshot older than the tickets just handed in would lag.
    const s = desk.fresh && desk.stats ? desk.stats : local;
    const cap = desk.stats?.capability || desk.capability || {};
    const num = (v) => (Number(v) ? String(v) : '-');
    const domains = Array.isArray(cap.domains) ? cap.domains.length : 0;
    const byRisk = s.byRisk || {};
    let out = `<div class="desk-summary"><span class="pill warn">待批 ${Number(s.pendingCount) || 0}</span>`
      + ` <span class="pill">最久等待 ${formatAge(s.oldestWaitSeconds)}</span>`
      + (Number(s.expiredCount) ? ` <span class="pill">已过期 ${s.expiredCount}</span>` : '')
      + ` <small>能力面 ${num(cap.toolCount)} 项 / ${num(domains)} 个域</small></div>`;
    out += '<div class="desk-filters">' + FILTERS.map(([k, label]) => {
      const n = k === 'all' ? local.pendingCount : Number(byRisk[k]) || 0;
      return `<button type="button" class="pill${desk.filter === k ? ' warn' : ''}" data-desk-filter="${k}">${label} ${n}</button>`;
    }).join('') + '</div>';
    const rows = visible();
    out += rows.length ? rows.map(rowHtml).join('')
      : '<div class="desk-empty">当前筛选下没有待批工单。高风险操作会在等待你批准时出现在这里，并自动回推 IM。</div>';
    const none = desk.selected.size ? '' : ' disabled';
    out += `<div class="desk-footer"><span>已选 ${desk.selected.size} 条</span>`
      + '<button type="button" class="ghost-btn" data-desk-selectall="1">全选当前</button>'
      + `<button type="button" class="primary-btn" data-desk-batch="approve"${none}>批量批准</button>`
      + `<button type="button" class="ghost-btn danger" data-desk-batch="reject"${none}>批量驳回</button>`
      + '<button type="button" class="ghost-btn" data-desk-sweep="1">清理过期</button>'
      + `<input id="deskNote" maxlength="200" placeholder="备注（可选，随结果回推到来源会话）" value="${escHtml(desk.noteDraft)}">`
      + (desk.busy ? '<small>处理中…</small>' : '') + '</div>';
    const bots = Array.isArray(desk.stats?.bots) ? desk.stats.bots : [];
    if (bots.length) {
      out += `<details class="desk-bots"${desk.botsOpen ? ' open' : ''}><summary>风控档位（每个专岗的完整能力面都按此档位放行）</summary>` + bots.map((b) => {
        const id = escHtml(b.id);
        const act = Number(b.pending) ? `<button type="button" class="ghost-btn" data-desk-bot="${id}" data-desk-bot-approve="1">批该岗位</button><button type="button" class="ghost-btn danger" data-desk-bot="${id}" data-desk-bot-approve="0">驳该岗位</button>` : '';
        const opts = PRESETS.map(([v, label]) => `<option value="${v}"${b.preset === v ? ' selected' : ''}>${label}</option>`).join('');
        const blank = PRESETS.some(([v]) => v === b.preset) ? '' : '<option value="" selected disabled>自定义</option>';
        return `<div class="desk-bot-line"><b>${escHtml(b.name || '')}</b> <small>@${id} · 待批 ${Number(b.pending) || 0}</small>${act}<select data-desk-preset="${id}">${blank}${opts}</select></div>`;
      }).join('') + '</details>';
    }
    return out;
  }

  // Tickets arrive while the note is typed: the box drawn anew keeps the
  // focus and the caret, so the next keys land in it.
  function repaint() {
    const host = $(DESK_DOM_ID);
    if (!host) return;
    if (pressHeld(host)) {
      if (!desk.repaintDue) afterPress(() => { if (desk.repaintDue) repaint(); });
      desk.repaintDue = true;
      return;
    }
    desk.repaintDue = false;
    const note = document.activeElement?.id === 'deskNote' && host.contains(document.activeElement) ? document.activeElement : null;
    const caret = note ? [note.selectionStart, note.selectionEnd] : null;
    host.innerHTML = html();
    if (!note) return;
    const again = $('deskNote');
    again?.focus();
    again?.setSelectionRange(...caret);
  }

  function merge(snapTickets) {
    const byId = new Map(snapTickets.map((t) => [t.id, t]));
    // A snapshot may carry only the first page of waiting tickets: stale rows
    // go only when it lists every one of them.
    const complete = snapTickets.filter(isPending).length >= (Number(desk.stats?.pendingCount) || 0);
    const kept = desk.tickets.filter((t) => !(complete && isPending(t) && !byId.has(t.id)));
    const merged = kept.map((t) => byId.get(t.id) || t);
    const have = new Set(merged.map((t) => t.id));
    for (const t of snapTickets) if (!have.has(t.id)) merged.push(t);
    desk.tickets = merged;
  }

  async function refresh() {
    const ask = ++desk.asked;
    try {
      if (!desk.capability) desk.capability = await invoke('capability_catalog');
      const snap = await invoke('approval_desk_snapshot');
      if (ask < desk.drawn) return;
      desk.drawn = ask;
      if (snap && typeof snap === 'object') {
        desk.stats = snap;
        desk.fresh = true;
        if (Array.isArray(snap.tickets)) merge(snap.tickets);
      }
    } catch { /* the desk keeps what it shows */ }
    const n = desk.fresh ? Number(desk.stats.pendingCount) || 0 : localCounts().pendingCount;
    paintBadge(n);
    // A decision made here leaves the panel up until the view repaints otherwise.
    $('pendingApprovalsWrap')?.classList.toggle('hidden', !n);
    repaint();
  }

  const noteArg = () => (desk.noteDraft.trim() ? desk.noteDraft.trim() : null);
  const verb = (approve) => (approve ? '批准' : '驳回');

  // Sends one decision and says how it went; the desk stays busy meanwhile.
  async function send(ids, args, said) {
    desk.busy = true;
    repaint();
    try {
      const r = await invoke('approval_desk_decide', { ticketIds: ids, ...args });
      const failed = Array.isArray(r?.failed) ? r.failed : [];
      showToast(said(r, failed));
      for (const id of ids) desk.selected.delete(id);
      desk.busy = false;
      await refresh();
    } catch (e) {
      showToast(`审批失败：${errText(e)}`);
    } finally {
      desk.busy = false;
      repaint();
    }
  }

  async function batch(approve) {
    if (!desk.selected.size || desk.busy) return;
    const ids = [...desk.selected];
    const note = noteArg();
    await send(ids, { approve, note }, (r, failed) => {
      const done = Array.isArray(r?.done) ? r.done.length : ids.length - failed.length;
      if (failed.length) return `${verb(approve)} ${done} 条，${failed.length} 条失败：${failed[0]?.error || ''}`;
      return `已${verb(approve)} ${done} 条${note ? '（备注已随结果回推）' : ''}，正在按原会话续跑`;
    });
  }

  // Approves one ticket and marks the bot's entry for its tool, so the calls
  // after it no longer pause.
  async function approveAndMark(id) {
    if (desk.busy) return;
    await send([id], { approve: true, note: noteArg(), markEntry: true }, (r, failed) => {
      const reply = Array.isArray(r?.done) ? r.done[0]?.result : null;
      if (failed.length) return `审批失败：${failed[0]?.error || ''}`;
      if (reply && reply.marked === false) return `已批准，但标记未保存：${reply.markError || ''}`;
      return '已批准并标记，该工具之后的调用不再暂停，正在按原会话续跑';
    });
  }

  async function decideBot(botId, approve) {
    if (desk.busy) return;
    desk.busy = true;
    try {
      const r = await invoke('approval_desk_decide_bot', { botId, approve, note: noteArg() });
      const failed = Array.isArray(r?.failed) ? r.failed : [];
      if (r?.message) showToast(r.message);
      else if (failed.length) showToast(`该岗位 ${failed.length} 条失败：${failed[0]?.error || ''}`);
      else showToast(`已${verb(approve)}该岗位全部待批工单`);
      desk.busy = false;
      await refresh();
    } catch (e) {
      showToast(`按岗位处置失败：${errText(e)}`);
    } finally {
      desk.busy = false;
      repaint();
    }
  }

  async function run(cmd, args, okText, failPrefix) {
    try {
      const r = await invoke(cmd, args);
      showToast(okText(r));
      await refresh();
    } catch (e) {
      showToast(`${failPrefix}${errText(e)}`);
    }
  }

  function onClick(e) {
    const t = e.target;
    if (!t?.closest || !t.closest(`#${DESK_DOM_ID}`)) return;
    // The preset block stays as the user left it across repaints.
    if (t.closest('.desk-bots > summary')) { desk.botsOpen = !t.closest('.desk-bots').open; return; }
    const f = t.closest('[data-desk-filter]');
    if (f) { desk.filter = f.getAttribute('data-desk-filter'); repaint(); return; }
    if (t.closest('[data-desk-selectall]')) {
      const ids = visible().filter((x) => !x.expired).map((x) => x.id);
      const all = ids.length && ids.every((id) => desk.selected.has(id));
      for (const id of ids) { if (all) desk.selected.delete(id); else desk.selected.add(id); }
      repaint();
      return;
    }
    const b = t.closest('[data-desk-batch]');
    if (b) { if (!b.disabled) batch(b.getAttribute('data-desk-batch') === 'approve'); return; }
    const mark = t.closest('[data-desk-mark]');
    if (mark) { approveAndMark(mark.getAttribute('data-desk-mark')); return; }
    const bot = t.closest('[data-desk-bot]');
    if (bot) { decideBot(bot.getAttribute('data-desk-bot'), bot.getAttribute('data-desk-bot-approve') === '1'); return; }
    const ex = t.closest('[data-desk-expired]');
    if (ex) {
      run('approval_desk_expired_notice', { ticketId: ex.getAttribute('data-desk-expired') },
        (r) => r?.message || '已说明该审批单已过期、未执行', '说明失败：');
      return;
    }
    if (t.closest('[data-desk-sweep]')) {
      run('approval_desk_sweep', {}, (r) => `已关闭 ${Number(r?.expiredClosed) || 0} 条过期工单`, '清理失败：');
    }
  }

  function onChange(e) {
    const t = e.target;
    if (!t?.closest || !t.closest(`#${DESK_DOM_ID}`)) return;
    const pick = t.getAttribute('data-desk-pick');
    if (pick) {
      if (t.checked) desk.selected.add(pick); else desk.selected.delete(pick);
      repaint();
      return;
    }
    const botId = t.getAttribute('data-desk-preset');
    if (botId && t.value) {
      const preset = t.value;
      run('approval_desk_policy', { botId, preset }, () => `${botId} 风控档位已切换为 ${preset}`, '切换失败：');
    }
  }

  function onInput(e) {
    if (e.target?.id === 'deskNote') desk.noteDraft = e.target.value;
  }

  function bind() {
    if (desk.bound || typeof document === 'undefined') return;
    desk.bound = true;
    document.addEventListener('click', onClick);
    document.addEventListener('change', onChange);
    document.addEventListener('input', onInput);
  }

  function render(ticketList) {
    // A ticket the last snapshot described keeps its desk fields (risk, age,
    // deadline); the bootstrap's status is the newer word.
    const known = new Map(desk.tickets.map((t) => [t.id, t]));
    desk.tickets = (Array.isArray(ticketList) ? ticketList : []).map((t) => (known.has(t.id) ? { ...known.get(t.id), ...t } : t));
    desk.fresh = false;
    bind();
    paintBadge(localCounts().pendingCount);
    queueMicrotask(refresh);
    repaint();
  }

  return { bind, render, refresh, hasPending: () => pending().length > 0, formatAge };
}
