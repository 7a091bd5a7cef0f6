// The groups view: multi-bot group tasks with the approval desk, the bot
// workshop and the self-improvement pane. It only calls commands and paints
// their answers.
import { heldMarkHtml } from './held-marks.js';
import { needsKey, NEEDS_KEY_MARK } from './models-console.js';

export const DEFAULT_ALLOW_AUTO = 'memory.recall, workspace.list_files, workspace.read_file, workspace.search_code, tools.search, git.status';
export const DEFAULT_AUTO_REVIEW = 'workspace.write_file, sandbox.exec, web.read_url, web.search';

export const splitCsv = (text) => String(text || '').split(/[,，]/).map((s) => s.trim()).filter(Boolean);
export const splitSteps = (text) => String(text || '').split(/[;；]/).map((s) => s.trim()).filter(Boolean);

const errText = (e) => String(e?.message || e || '未知错误');
const listOr = (v, dflt) => (Array.isArray(v) ? v : dflt);

export function createGroupsView(deps) {
  const {
    $, state, invoke, escHtml, renderMarkdown, showToast, requireSecondClickConfirm,
    renderSidebar, launchBotSession, handleExternalLinkClick, approvalDesk, avatarHtml,
    syncBootstrapSessions, updateBotStepBar, renderSkillSelector, switchGroupsTab,
  } = deps;
  // Ticks the user set survive repaints; only a bot new to the row starts ticked.
  const ticks = new Map();
  let tickedOnce = false;

  const val = (id) => String($(id)?.value ?? '').trim();
  const setVal = (id, v) => { const el = $(id); if (el) el.value = v; };

  function readTicks() {
    document.querySelectorAll('#botCheckRow .grp-bot-cb').forEach((cb) => ticks.set(cb.value, cb.checked));
  }

  function renderParticipants() {
    const row = $('botCheckRow');
    if (!row) return;
    if (tickedOnce) readTicks();
    tickedOnce = true;
    row.innerHTML = state.bots.map((b) => {
      const on = ticks.has(b.id) ? ticks.get(b.id) : true;
      ticks.set(b.id, on);
      return `<label class="pill"><input type="checkbox" class="grp-bot-cb" value="${escHtml(b.id)}"${on ? ' checked' : ''}> ${escHtml(b.name || '')} (@${escHtml(b.id)})</label>`;
    }).join('');
  }

  function groupHtml(g) {
    const warn = g.status === 'pending_approval' || g.status === 'waiting_input';
    let out = `<div class="panel group-card" data-group-id="${escHtml(g.id)}"><div class="panel-head"><b>${escHtml(g.title || '')}</b>`
      + `<span class="pill${warn ? ' warn' : ''}">${escHtml(g.status || '')}</span>`
      + `<button type="button" class="ghost-btn danger" data-del-group="${escHtml(g.id)}">删除</button></div>`;
    if (g.status === 'waiting_input' && g.pendingQuestion) {
      const q = g.pendingQuestion;
      out += `<div class="card warn">⏸️ ${escHtml(q.botName || '')} 追问：${escHtml(q.question || '')}`
        + `<input id="ans_${escHtml(g.id)}" placeholder="补充信息后继续向下交付…">`
        + `<button type="button" class="primary-btn" data-answer-group="${escHtml(g.id)}">回复并续跑</button></div>`;
    }
    out += listOr(g.messages, []).map((m) => `<div class="card group-msg"><b>${escHtml(m.authorName || '')}</b> <small>${escHtml(m.status || m.role || '')}</small><div class="md">${renderMarkdown(m.text || '', m.id ? `g-${m.id}` : '')}</div></div>`).join('');
    return out + '</div>';
  }

  function renderGroupsList() {
    const host = $('groupsList');
    if (!host) return;
    host.innerHTML = state.groups.length ? state.groups.map(groupHtml).join('')
      : '<div class="empty">暂无群聊协作记录。输入目标并点击「发起协作」开始多专岗接力。</div>';
  }

  function renderBotsManager() {
    const host = $('botsManageList');
    if (!host) return;
    host.innerHTML = state.bots.map((b) => {
      const id = escHtml(b.id);
      const model = state.models.find((m) => m.id === b.modelId);
      const tools = listOr(b.allowedTools, []);
      return `<div class="card bot-card" data-bot-card="${id}"><div class="bot-card-head">${avatarHtml(b)}<b>${escHtml(b.name || '')}</b><small>@${id}</small><span class="bot-card-acts">`
        + `<button type="button" class="ghost-btn" data-launch-bot="${id}">对话</button>`
        + `<button type="button" class="ghost-btn" data-edit-bot="${id}">编辑</button>`
        + `<button type="button" class="ghost-btn danger" data-del-bot="${id}">删除</button></span></div>`
        + `<div>${escHtml(b.domain || '')}</div>`
        + (model ? `<span class="pill accent">绑定模型：${escHtml(model.name || model.id)}</span>` : '<span class="pill">跟随默认 / 智能路由</span>')
        + `<span class="pill">${tools.length ? `工具白名单 ${tools.length} 项` : '全生态动态工具路由'}</span>`
        + `<span class="pill ok">放行 ${listOr(b.policy?.allowAuto, []).length}</span>`
        + heldMarkHtml(state.restoreHeld, 'botPolicy', b.id, escHtml) + '</div>';
    }).join('');
  }

  function renderBotModelSelect() {
    const sel = $('botModelSelect');
    if (!sel) return;
    const keep = sel.value;
    sel.innerHTML = '<option value="">跟随默认 / 智能路由</option>'
      + state.models.map((m) => `<option value="${escHtml(m.id)}">绑定模型：${escHtml(m.name || m.id)} (${escHtml(m.model || '')})${needsKey(m) ? escHtml(`（${NEEDS_KEY_MARK}）`) : ''}</option>`).join('');
    sel.value = state.models.some((m) => m.id === keep) ? keep : '';
  }

  function resetBotForm() {
    for (const id of ['botIdInput', 'botNameInput', 'botDomainInput', 'botSoulInput', 'botAllowedToolsInput', 'botRequireApprovalInput', 'botDenyInput']) setVal(id, '');
    renderBotModelSelect();
    setVal('botModelSelect', '');
    setVal('botAllowAutoInput', DEFAULT_ALLOW_AUTO);
    setVal('botAutoReviewInput', DEFAULT_AUTO_REVIEW);
  }

  function renderGroupsView() {
    const pending = state.tickets.some((t) => (t.status || 'pending') === 'pending');
    $('pendingApprovalsWrap')?.classList.toggle('hidden', !pending);
    approvalDesk.render(state.tickets);
    renderParticipants();
    renderBotsManager();
    renderGroupsList();
  }

  const repaint = () => { renderSidebar(); if (state.view === 'groups') renderGroupsView(); };

  async function takeBootstrap(keys) {
    const b = await invoke('get_bootstrap');
    for (const k of keys) state[k] = listOr(b?.[k], []);
    return b;
  }

  async function runGroup() {
    const goal = val('groupGoalInput');
    if (!goal) { showToast('请输入协作目标'); return; }
    const participantIds = [...document.querySelectorAll('#botCheckRow .grp-bot-cb')].filter((cb) => cb.checked).map((cb) => cb.value);
    const run = $('runGroupBtn');
    const stop = $('stopGroupBtn');
    const feed = $('groupLiveFeed');
    if (run) run.disabled = true;
    stop?.classList.remove('hidden');
    if (feed) { feed.innerHTML = ''; feed.classList.add('hidden'); }
    try {
      const g = await invoke('run_group_task', { goal, participantIds, blindReview: !!$('groupBlindReviewCb')?.checked });
      if (g?.id) state.groups = [g, ...state.groups.filter((x) => x.id !== g.id)];
      try { await takeBootstrap(['tickets']); } catch { /* keep */ }
      setVal('groupGoalInput', '');
      if (feed) { feed.innerHTML = ''; feed.classList.add('hidden'); }
      repaint();
      showToast(`群聊状态：${g?.status || ''}`);
    } catch (e) {
      showToast(`群聊发起失败：${errText(e)}`);
    } finally {
      if (run) run.disabled = false;
      stop?.classList.add('hidden');
    }
  }

  async function stopGroup() {
    const r = await invoke('stop_group');
    showToast(r ? '已发送中断群聊信号' : '当前无活跃群聊');
  }

  async function answerGroup(groupId) {
    const answer = val(`ans_${groupId}`);
    if (!answer) { showToast('请输入补充答复'); return; }
    try {
      await invoke('answer_group_question', { groupId, answer });
      await takeBootstrap(['groups', 'tickets']);
      repaint();
      showToast('已提交答复并继续协作');
    } catch (e) { showToast(`恢复失败：${errText(e)}`); }
  }

  async function deleteGroup(btn) {
    if (!requireSecondClickConfirm(btn, '确认删?')) return;
    try {
      const r = await invoke('delete_group', { groupId: btn.getAttribute('data-del-group') });
      state.groups = listOr(r, state.groups);
      repaint();
      showToast('已删除群聊记录');
    } catch (e) { showToast(`删除群聊失败：${errText(e)}`); }
  }

  async function saveBot() {
    const name = val('botNameInput');
    if (!name) { showToast('请填写专岗名称'); return; }
    const args = {
      id: val('botIdInput') || null,
      name,
      domain: val('botDomainInput') || '通用协作',
      soul: val('botSoulInput') || `你是Tavro工作站的 ${name}。`,
      policy: {
        allowAuto: splitCsv($('botAllowAutoInput')?.value),
        autoReview: splitCsv($('botAutoReviewInput')?.value),
        requireApproval: splitCsv($('botRequireApprovalInput')?.value),
        deny: splitCsv($('botDenyInput')?.value),
      },
      modelId: String($('botModelSelect')?.value || ''),
      allowedTools: splitCsv($('botAllowedToolsInput')?.value),
    };
    try {
      const r = await invoke('save_bot', args);
      state.bots = listOr(r, state.bots);
      resetBotForm();
      repaint();
      showToast('专岗已保存', { undo: true });
    } catch (e) { showToast(`保存专岗失败：${errText(e)}`); }
  }

  function editBot(id) {
    const b = state.bots.find((x) => x.id === id);
    if (!b) return;
    switchGroupsTab('studio');
    setVal('botIdInput', b.id || '');
    setVal('botNameInput', b.name || '');
    setVal('botDomainInput', b.domain || '');
    setVal('botSoulInput', b.soul || '');
    renderBotModelSelect();
    setVal('botModelSelect', state.models.some((m) => m.id === b.modelId) ? b.modelId : '');
    const join = (v) => listOr(v, []).join(', ');
    setVal('botAllowedToolsInput', join(b.allowedTools));
    setVal('botAllowAutoInput', join(b.policy?.allowAuto));
    setVal('botAutoReviewInput', join(b.policy?.autoReview));
    setVal('botRequireApprovalInput', join(b.policy?.requireApproval));
    setVal('botDenyInput', join(b.policy?.deny));
    const panel = $('botCrudPanel');
    if (panel) panel.open = true;
  }

  async function deleteBot(btn) {
    if (!requireSecondClickConfirm(btn, '确认删?')) return;
    try {
      const r = await invoke('delete_bot', { id: btn.getAttribute('data-del-bot') });
      state.bots = listOr(r, state.bots);
      repaint();
      showToast('专岗已删除', { undo: true });
    } catch (e) { showToast(`删除失败：${errText(e)}`); }
  }

  async function decideTicket(btn, approve) {
    if (btn.disabled) return;
    const id = btn.getAttribute(approve ? 'data-approve' : 'data-reject');
    const card = btn.closest('[data-desk-ticket]') || btn.parentElement;
    card?.querySelectorAll('[data-approve],[data-reject]').forEach((b) => { b.disabled = true; });
    btn.textContent = approve ? '执行并续跑中…' : '驳回中…';
    showToast(approve ? '已提交批准，正在执行工具并续跑专岗…' : '正在驳回高危操作…');
    try {
      await invoke('resolve_approval_ticket', { ticketId: id, approve });
      showToast(approve ? '已批准执行并自动续跑对应会话' : '已驳回高危操作');
    } catch (e) { showToast(`审批失败：${errText(e)}`); }
    updateBotStepBar(null);
    try {
      const b = await takeBootstrap(['tickets', 'groups']);
      if (Array.isArray(b?.sessions)) syncBootstrapSessions(b.sessions);
      repaint();
    } catch { /* the view keeps what it shows */ }
  }

  // ---------------------------------------------------------- self-improvement

  function renderRsiDashboard(d) {
    state.rsiDashboard = d || {};
    const dash = state.rsiDashboard;
    const n = (v) => Number(v) || 0;
    const kpi = (label, v, tone = '') => `<div class="kpi${tone}"><small>${label}</small><b>${v}</b></div>`;
    const grid = $('rsiKpiGrid');
    if (grid) {
      grid.innerHTML = kpi('纳管记忆数', n(dash.totalTrackedMemories)) + kpi('负反馈自动归档', n(dash.archivedMemories))
        + kpi('沉淀避坑记忆', n(dash.pitfallsRecorded))
        + kpi('待自愈 / 蒸馏草案', `${n(dash.connectorsNeedingHeal)} / ${n(dash.pendingSkillProposals)}`, ' ok');
    }
    const credits = listOr(dash.credits, []);
    const cl = $('rsiCreditsList');
    if (cl) {
      cl.innerHTML = credits.length ? credits.map((c) => `<div class="card${c.archived ? ' warn' : ''}">${escHtml(c.relPath || '')}`
        + ` <span class="pill ${c.archived ? 'warn' : 'ok'}">分 ${n(c.score)} (胜${n(c.wins)}/负${n(c.losses)})</span>`
        + (c.archived ? `<button type="button" class="ghost-btn" data-rsi-restore="${escHtml(c.relPath || '')}">恢复归档</button>` : '') + '</div>').join('')
        : '<div class="empty">暂无记忆归因打分记录，可在上方对指定笔记进行正负反馈记分。</div>';
    }
    const health = listOr(dash.connectorHealth, []);
    const hl = $('rsiHealthList');
    if (hl) {
      hl.innerHTML = health.length ? health.map((h) => `<div class="card${h.status === 'needs_self_heal' ? ' warn' : ''}"><b>${escHtml(h.connectorId || '')}</b>`
        + ` <span class="pill">${escHtml(h.status || '')} · 连续失败 ${n(h.failureStreak)}</span><div>${escHtml(h.recommendation || '')}</div>`
        + (h.lastError ? `<small>${escHtml(h.lastError)}</small>` : '') + '</div>').join('')
        : '<div class="empty">所有 MCP / 连接器 / GUI 通道目前运行健康，无连续异常。</div>';
    }
    const props = listOr(dash.skillProposals, []);
    const pl = $('rsiProposalsList');
    if (pl) {
      pl.innerHTML = props.length ? props.map((p) => {
        const open = p.status === 'pending_review';
        // The full text is what an approval installs: it is read before approving.
        return `<div class="card${open ? ' warn' : ''}" data-rsi-proposal="${escHtml(p.id)}"><b>${escHtml(p.name || '')}</b> <span class="pill">${escHtml(p.status || '')}</span>`
          + (open ? `<pre class="rsi-content">${escHtml(p.content || '')}</pre><button type="button" class="primary-btn" data-rsi-approve="${escHtml(p.id)}">批准晋升 Skill</button><button type="button" class="ghost-btn danger" data-rsi-reject="${escHtml(p.id)}">驳回</button>` : '')
          + `<div>${escHtml(p.description || '')}</div></div>`;
      }).join('')
        : '<div class="empty">暂无轨迹蒸馏草案，输入名称即可将当前会话工具链沉淀为可审 Skill。</div>';
    }
  }

  async function loadRsiDashboard() {
    try { renderRsiDashboard(await invoke('rsi_get_dashboard')); } catch { /* the pane stays */ }
  }

  async function rsiCall(cmd, args, okText, failPrefix) {
    try {
      renderRsiDashboard(await invoke(cmd, args));
      showToast(okText);
      return true;
    } catch (e) {
      if (failPrefix) showToast(`${failPrefix}${errText(e)}`);
      return false;
    }
  }

  async function recordCredit() {
    const path = val('rsiCreditPathInput');
    if (!path) { showToast('请输入记忆相对路径'); return; }
    await rsiCall('rsi_record_credit', { relPaths: [path], outcome: $('rsiCreditOutcomeSel')?.value || 'positive_vote' }, '已更新记忆归因信用分', '记分失败：');
  }

  async function reportConnector() {
    const connectorId = val('rsiConnIdInput');
    if (!connectorId) { showToast('请输入连接器或 MCP ID'); return; }
    const err = val('rsiConnErrInput');
    await rsiCall('rsi_report_connector', { connectorId, ok: !err, errorMessage: err || null }, '已更新连接器自愈诊断状态');
  }

  async function distill() {
    const title = val('rsiDistillTitleInput');
    if (!title) { showToast('请填写拟沉淀技能名称'); return; }
    const steps = splitSteps($('rsiDistillStepsInput')?.value);
    try {
      await invoke('rsi_distill_skill', { sessionId: state.activeSessionId || null, title, steps: steps.length ? steps : null });
      setVal('rsiDistillTitleInput', '');
      setVal('rsiDistillStepsInput', '');
      await loadRsiDashboard();
      showToast('已生成 Skill 蒸馏草案，请在下方批准入库', { keep: true });
    } catch (e) { showToast(`轨迹蒸馏失败：${errText(e)}`); }
  }

  async function reviewProposal(id, approve) {
    const p = listOr(state.rsiDashboard?.skillProposals, []).find((x) => x.id === id);
    const args = { proposalId: id, approve };
    if (approve) args.reviewedContent = String(p?.content ?? '');
    const ok = await rsiCall('rsi_review_proposal', args, approve ? '已批准并晋升为正式本地 Skill' : '已驳回该蒸馏草案', '审核失败：');
    if (!ok || !approve) return;
    try {
      const skills = await invoke('skills_list_installed');
      if (Array.isArray(skills)) state.installedSkills = skills;
      renderSkillSelector();
      deps.onSkillsChanged?.();
    } catch { /* the list stays */ }
  }

  // --------------------------------------------------------------- binding

  async function onViewClick(e) {
    if (await handleExternalLinkClick(e)) return;
    const t = e.target;
    if (!t?.closest) return;
    const launch = t.closest('[data-launch-bot]');
    if (launch) { launchBotSession(launch.getAttribute('data-launch-bot')); return; }
    const edit = t.closest('[data-edit-bot]');
    if (edit) { editBot(edit.getAttribute('data-edit-bot')); return; }
    const del = t.closest('[data-del-bot]');
    if (del) { deleteBot(del); return; }
    const ap = t.closest('[data-approve]');
    if (ap) { decideTicket(ap, true); return; }
    const rj = t.closest('[data-reject]');
    if (rj) { decideTicket(rj, false); return; }
    const dg = t.closest('[data-del-group]');
    if (dg) { deleteGroup(dg); return; }
    const ag = t.closest('[data-answer-group]');
    if (ag) { answerGroup(ag.getAttribute('data-answer-group')); return; }
    const rs = t.closest('[data-rsi-restore]');
    if (rs) { rsiCall('rsi_restore_memory', { relPath: rs.getAttribute('data-rsi-restore') }, '已恢复该白盒记忆信用分'); return; }
    const ra = t.closest('[data-rsi-approve]');
    if (ra) { reviewProposal(ra.getAttribute('data-rsi-approve'), true); return; }
    const rr = t.closest('[data-rsi-reject]');
    if (rr) reviewProposal(rr.getAttribute('data-rsi-reject'), false);
  }

  function bind() {
    $('view-groups')?.addEventListener('click', onViewClick);
    $('botCheckRow')?.addEventListener('change', (e) => { if (e.target?.classList?.contains('grp-bot-cb')) ticks.set(e.target.value, e.target.checked); });
    $('runGroupBtn')?.addEventListener('click', runGroup);
    $('stopGroupBtn')?.addEventListener('click', () => { stopGroup().catch(() => {}); });
    $('saveBotBtn')?.addEventListener('click', saveBot);
    $('resetBotBtn')?.addEventListener('click', resetBotForm);
    $('rsiRefreshBtn')?.addEventListener('click', loadRsiDashboard);
    $('rsiRecordCreditBtn')?.addEventListener('click', recordCredit);
    $('rsiReportConnBtn')?.addEventListener('click', reportConnector);
    $('rsiDistillBtn')?.addEventListener('click', distill);
  }

  async function onApprovalUpdated() {
    try {
      const b = await invoke('get_bootstrap');
      state.tickets = listOr(b?.tickets, []);
      state.groups = listOr(b?.groups, []);
      if (Array.isArray(b?.bots)) state.bots = b.bots;
    } catch { /* keep */ }
  }

  function onBotsUpdated(list) {
    if (!Array.isArray(list)) return;
    state.bots = list;
    renderSidebar();
    deps.onBotsChanged?.();
    if (state.view === 'groups') renderGroupsView();
  }

  return {
    bind, renderGroupsView, renderBotsManager, renderBotModelSelect, resetBotForm, renderRsiDashboard,
    loadRsiDashboard, onApprovalUpdated, onBotsUpdated,
  };
}
