// Teach-a-task (recorded browser tasks) and the desktop GUI agent console
// with its vision step, in the ecosystem centre.
const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
const AUDIT_SHOWN = 20;

// Steps recorded: the stop answer's own list, else the saved task's.
export function recordedStepCount(r) {
  if (Array.isArray(r?.steps)) return r.steps.length;
  if (Array.isArray(r?.savedTask?.steps)) return r.savedTask.steps.length;
  return 0;
}

// The desktop action form as the native gate takes it; empty coordinates
// are null ("0" is a coordinate), an empty or zero delta is -3.
export function guiActionRequest(f) {
  const coord = (v) => (String(v ?? '').trim() === '' ? null : Number(v));
  return {
    action: f.action || 'observe', windowTitle: String(f.windowTitle ?? '').trim(), controlTitle: String(f.controlTitle ?? '').trim(),
    x: coord(f.x), y: coord(f.y), text: String(f.text ?? ''), keys: String(f.keys ?? '').trim(),
    delta: Number(f.delta) || -3, waitMs: 200, idempotencyKey: '', dryRun: !!f.dryRun,
  };
}

// Crosshair position in per cent of the preview, clamped to its edges;
// null when the plan has no usable image point.
export function crosshairPercent(plan, imageWidth, imageHeight) {
  if (typeof plan?.imageX !== 'number' || typeof plan?.imageY !== 'number' || !(imageWidth > 0) || !(imageHeight > 0)) return null;
  const pct = (v, total) => Math.min(100, Math.max(0, (v / total) * 100)).toFixed(2);
  return { left: `${pct(plan.imageX, imageWidth)}%`, top: `${pct(plan.imageY, imageHeight)}%` };
}

export function createAutomationConsoles(deps) {
  const { $, state, invoke, escHtml: esc, showToast, requireSecondClickConfirm } = deps;
  Object.assign(state, { teachTasks: [], editingTeachId: '', guiAudit: [], guiEmergencyStopped: false });
  const val = (id) => String($(id)?.value ?? '').trim();
  const setVal = (id, v) => { const el = $(id); if (el) el.value = v ?? ''; };
  const show = (id, on) => $(id)?.classList.toggle('hidden', !on);
  const out = (id, text) => { const el = $(id); if (el) el.textContent = text; };

  // ------------------------------------------------------------- teach

  // A start under way ({ since, timer, cancelled }), and the outcome of the
  // last one that did not record, which the pill keeps saying until the
  // user dismisses it or a recording starts.
  let starting = null;
  let startOutcome = '';

  function renderTeachStatus(s) {
    if (!s) return;
    const pill = $('teachBrowserStatus');
    if (pill && !starting) {
      pill.textContent = s.recording ? '录制中' : startOutcome || (s.browserPath ? '已就绪（本地 Edge/Chrome CDP）' : '未检测到 Edge/Chrome');
      pill.className = s.recording || startOutcome || !s.browserPath ? 'notice-pill warn' : 'notice-pill';
    }
    show('teachStartRecBtn', !s.recording);
    show('teachStopRecBtn', !!s.recording);
  }

  function showStartProblem(text) {
    out('teachStartProblemText', text);
    show('teachStartProblem', !!text);
  }

  function dismissStartProblem() {
    showStartProblem('');
    startOutcome = '';
    invoke('teach_status').then(renderTeachStatus).catch(() => {});
  }

  // A browser may take minutes to offer a page, or never: the wait shows on
  // the button and the pill with its time, and can be given up.
  function paintStarting() {
    const pill = $('teachBrowserStatus');
    if (!pill || !starting) return;
    pill.textContent = `正在启动受控浏览器…（已等待 ${Math.floor((Date.now() - starting.since) / 1000)} 秒）`;
    pill.className = 'notice-pill warn';
  }

  function renderTeachTasks(list) {
    if (Array.isArray(list)) state.teachTasks = list;
    const host = $('teachTasksList');
    if (!host) return;
    host.innerHTML = state.teachTasks.length ? state.teachTasks.map((t) => {
      const id = esc(t.id);
      return `<div class="item-card" data-teach-card="${id}"><div class="item-acts"><b>${esc(t.name)}</b><span class="pill">${(t.steps || []).length} 步</span>`
        + `<button type="button" class="primary-btn" data-replay-teach="${id}">无头回放</button>`
        + `<button type="button" class="ghost-btn" data-replay-vis-teach="${id}">可见回放</button>`
        + `<button type="button" class="ghost-btn" data-edit-teach="${id}">编辑</button>`
        + `<button type="button" class="ghost-btn danger" data-del-teach="${id}">删除</button></div>`
        + `<div class="item-line">${esc(`${t.startUrl || ''} · 已执行 ${t.runCount || 0} 次 · 状态：${t.lastStatus || '待命'}`)}</div></div>`;
    }).join('') : '<p class="muted">暂无 Teach-a-Task 浏览器任务。可点击上方「开始受控录制」或在左侧编写 JSON 步骤。</p>';
  }

  function resetTeachForm() {
    state.editingTeachId = '';
    for (const id of ['teachTaskNameInput', 'teachTaskUrlInput', 'teachTaskStepsInput']) setVal(id, '');
    show('teachResetEditBtn', false);
  }

  async function startRecord() {
    const url = val('teachRecordUrlInput');
    if (!url) { showToast('请输入起始网址（http:// 或 https://）'); return; }
    if (starting) return;
    const btn = $('teachStartRecBtn');
    starting = { since: Date.now(), cancelled: false, timer: setInterval(paintStarting, 1000) };
    const run = starting;
    showStartProblem('');
    startOutcome = '';
    btn.disabled = true;
    btn.textContent = '启动中…';
    show('teachCancelStartBtn', true);
    paintStarting();
    let status = null;
    try {
      status = await invoke('teach_start_record', { url });
      showToast('已拉起受控隔离浏览器，请在窗口中操作后点击「停止录制并保存」', { keep: true });
    } catch (e) {
      startOutcome = run.cancelled ? '已取消启动' : '启动失败';
      showStartProblem(run.cancelled ? '已取消启动受控浏览器，未开始录制。' : `启动录制失败：${errText(e)}`);
    }
    clearInterval(run.timer);
    starting = null;
    btn.disabled = false;
    btn.textContent = '开始受控录制';
    show('teachCancelStartBtn', false);
    // The pill says the outcome with the problem, not after the status call.
    if (startOutcome) renderTeachStatus({ recording: false, browserPath: 'x' });
    try { renderTeachStatus(status || await invoke('teach_status')); } catch { renderTeachStatus({ recording: false, browserPath: 'x' }); }
  }

  async function cancelStart() {
    if (!starting) return;
    starting.cancelled = true;
    $('teachCancelStartBtn').disabled = true;
    try { await invoke('teach_cancel_start'); } catch { /* the start ends on its own */ }
    $('teachCancelStartBtn').disabled = false;
  }

  async function stopRecord() {
    try {
      const r = await invoke('teach_stop_record', { name: val('teachRecordNameInput') || null });
      renderTeachTasks(Array.isArray(r?.tasks) ? r.tasks : undefined);
      renderTeachStatus(await invoke('teach_status'));
      const n = recordedStepCount(r);
      out('teachReplayOut', `已录制并保存 ${n} 个步骤`);
      showToast(`已保存录制任务（${n} 步）`);
    } catch (e) { showToast(`停止录制失败：${errText(e)}`); }
  }

  async function saveTask() {
    const name = val('teachTaskNameInput');
    const startUrl = val('teachTaskUrlInput');
    if (!name || !startUrl) { showToast('请填写任务名称和起始 URL'); return; }
    try {
      const steps = JSON.parse(val('teachTaskStepsInput') || '[]');
      const count = Array.isArray(steps) ? steps.length : 0;
      const list = await invoke('teach_save_task', { input: { id: state.editingTeachId || null, name, startUrl, description: `手工/录制任务（${count} 步）`, steps } });
      resetTeachForm();
      renderTeachTasks(list);
      showToast('受控浏览器任务已保存');
    } catch (e) { showToast(`保存任务失败：${errText(e)}`); }
  }

  function editTask(t) {
    state.editingTeachId = t.id;
    show('teachResetEditBtn', true);
    setVal('teachTaskNameInput', t.name);
    setVal('teachTaskUrlInput', t.startUrl);
    setVal('teachTaskStepsInput', JSON.stringify(t.steps || [], null, 2));
  }

  async function replay(btn, id, headless) {
    btn.disabled = true;
    out('teachReplayOut', headless ? '正在无头回放受控浏览器任务…' : '正在可见窗口回放受控浏览器任务…');
    try {
      const r = await invoke('teach_replay_task', { id, headless });
      out('teachReplayOut', JSON.stringify(r, null, 2));
      renderTeachTasks(await invoke('teach_list_tasks'));
      showToast(r?.ok ? `回放成功（${r.stepsExecuted} 步）` : `回放失败：${r?.error || ''}`);
    } catch (e) {
      out('teachReplayOut', `回放异常：${errText(e)}`);
      showToast(`回放异常：${errText(e)}`);
    }
    btn.disabled = false;
  }

  async function onTeachListClick(e) {
    const btn = e.target.closest('button');
    if (!btn) return;
    const attr = ['data-replay-teach', 'data-replay-vis-teach', 'data-edit-teach', 'data-del-teach'].find((a) => btn.hasAttribute(a));
    const id = attr && btn.getAttribute(attr);
    if (attr === 'data-replay-teach' || attr === 'data-replay-vis-teach') await replay(btn, id, attr === 'data-replay-teach');
    else if (attr === 'data-edit-teach') { const t = state.teachTasks.find((x) => x.id === id); if (t) editTask(t); }
    else if (attr === 'data-del-teach') {
      if (!requireSecondClickConfirm(btn, '确认删?')) return;
      const list = await invoke('teach_delete_task', { id });
      if (state.editingTeachId === id) resetTeachForm();
      renderTeachTasks(list);
      showToast('已删除受控浏览器任务');
    }
  }

  // --------------------------------------------------------------- GUI

  function renderGuiObservation(o) {
    if (!o) return;
    out('guiObsSummary', `平台: ${o.platform} (${o.screenWidth}x${o.screenHeight}) · 前景窗口: 「${o.foregroundTitle || '无'}」 PID=${o.foregroundPid}`
      + (o.screenshotRelPath ? ` · 截图: ${o.screenshotRelPath}` : '') + (o.suspiciousModal ? ` · ⚠️ ${o.suspiciousModal}` : ''));
    const wins = Array.isArray(o.visibleWindows) ? o.visibleWindows : [];
    const winHost = $('guiWindowsList');
    if (winHost) winHost.innerHTML = wins.length ? wins.map((w) => `<div class="ws-entry" data-pick-gui-win="${esc(w.title)}"><span>${esc(w.title)}</span><small>PID ${esc(w.pid)}</small></div>`).join('')
      : '<p class="muted">暂无可见窗口</p>';
    const ctrls = Array.isArray(o.foregroundControls) ? o.foregroundControls : [];
    const ctrlHost = $('guiControlsList');
    if (ctrlHost) ctrlHost.innerHTML = ctrls.length ? ctrls.map((c) => {
      const name = c.title || c.className || '';
      const cx = c.rect?.centerX;
      const cy = c.rect?.centerY;
      return `<div class="ws-entry" data-pick-gui-ctrl="${esc(name)}" data-cx="${esc(cx)}" data-cy="${esc(cy)}"><span>${esc(`${name} [${c.className || ''}]`)}</span><small>(${esc(cx)}, ${esc(cy)})</small></div>`;
    }).join('') : '<p class="muted">当前前景窗口无可读原生子控件（可改用屏幕坐标 (X, Y) 回退）</p>';
  }

  async function observe(capture) {
    try {
      renderGuiObservation(await invoke('gui_observe_screen', { captureScreenshot: capture }));
      showToast(capture ? '已观测桌面并保存 BMP 快照' : '已刷新桌面窗口与控件树');
    } catch (e) { showToast(`桌面观测失败：${errText(e)}`); }
  }

  function pick(e) {
    const win = e.target.closest('[data-pick-gui-win]');
    if (win) { setVal('guiWinTitleInput', win.getAttribute('data-pick-gui-win')); setVal('guiActionSelect', 'focus_window'); return; }
    const ctrl = e.target.closest('[data-pick-gui-ctrl]');
    if (!ctrl) return;
    setVal('guiCtrlTitleInput', ctrl.getAttribute('data-pick-gui-ctrl'));
    setVal('guiXInput', ctrl.getAttribute('data-cx'));
    setVal('guiYInput', ctrl.getAttribute('data-cy'));
    setVal('guiActionSelect', 'click');
  }

  function renderGuiAudit(list) {
    if (Array.isArray(list)) state.guiAudit = list;
    const host = $('guiAuditList');
    if (!host) return;
    host.innerHTML = state.guiAudit.length ? state.guiAudit.slice(0, AUDIT_SHOWN).map((a) => {
      const blocked = a.status === 'blocked';
      return `<div class="item-card${blocked ? ' warn' : ''}" data-gui-audit="1"><div class="item-acts"><b>${esc(`[${a.riskTier}] ${a.action} · ${a.targetSummary || ''}`)}</b>`
        + `<span class="pill ${blocked ? 'warn' : 'ok'}">${esc(a.status)}${a.errorCode ? esc(` (${a.errorCode})`) : ''}</span></div>`
        + `<div class="item-line">${esc(`${a.detail || ''} · ${String(a.at || '').slice(11, 19)}`)}</div></div>`;
    }).join('') : '<p class="muted">暂无桌面 GUI 操控审计记录。</p>';
  }

  async function loadGuiAudit() {
    try { renderGuiAudit(await invoke('gui_list_audit')); } catch { /* the list stays */ }
  }

  async function runGuiAction() {
    const request = guiActionRequest({
      action: $('guiActionSelect')?.value, windowTitle: $('guiWinTitleInput')?.value, controlTitle: $('guiCtrlTitleInput')?.value,
      x: $('guiXInput')?.value, y: $('guiYInput')?.value, text: $('guiTextInput')?.value, keys: $('guiKeysInput')?.value,
      delta: $('guiDeltaInput')?.value, dryRun: $('guiDryRunCb')?.checked,
    });
    try {
      const r = await invoke('gui_execute_action', { request });
      out('guiActionOut', JSON.stringify(r, null, 2));
      await loadGuiAudit();
      showToast(r?.ok ? `GUI 执行完成（${r.status}）` : `GUI 拦截/失败：${r?.detail || ''}`);
    } catch (e) { out('guiActionOut', `异常：${errText(e)}`); }
  }

  function renderStopButton() {
    const b = $('guiStopToggleBtn');
    if (!b) return;
    b.textContent = state.guiEmergencyStopped ? '解除急停锁（已锁）' : '激活急停锁';
    b.classList.toggle('confirming', state.guiEmergencyStopped);
  }

  async function toggleStop() {
    state.guiEmergencyStopped = !!(await invoke('gui_set_emergency_stop', { stopped: !state.guiEmergencyStopped }));
    renderStopButton();
    showToast(state.guiEmergencyStopped ? '桌面 GUI 急停锁已激活' : '已解除桌面 GUI 急停锁');
  }

  function renderGuiVisionResult(r) {
    if (!r) return;
    const p = r.plan;
    const d = (v) => (v === undefined || v === null || v === '' ? '-' : v);
    out('guiVisionOut', p ? [`模型: ${r.modelUsed}`, `动作: ${p.action} | 目标: ${d(p.targetLabel)}`,
      `物理坐标: (${d(p.x)}, ${d(p.y)}) / 缩放图坐标: (${d(p.imageX)}, ${d(p.imageY)})`, `依据: ${d(p.reasoning)}`, `执行结果: ${r.detail}`].join('\n')
      : [`模型: ${r.modelUsed}`, `结果: ${r.detail}`].join('\n'));
    if (r.screenshotDataUrl) {
      $('guiVisionPreviewImg').src = r.screenshotDataUrl;
      show('guiVisionPreviewWrap', true);
    }
    const cross = $('guiVisionCrosshair');
    const at = crosshairPercent(p, r.imageWidth, r.imageHeight);
    if (cross) {
      cross.classList.toggle('hidden', !at);
      if (at) { cross.style.left = at.left; cross.style.top = at.top; }
    }
    out('guiVisionCoordBadge', p ? `${p.action} (${p.x}, ${p.y}) · ${r.screenWidth}x${r.screenHeight}` : `${r.screenWidth}x${r.screenHeight}`);
  }

  async function runVision() {
    const goal = val('guiVisionGoalInput');
    if (!goal) { showToast('请输入视觉操作目标'); return; }
    const btn = $('guiVisionRunBtn');
    btn.disabled = true;
    out('guiVisionOut', '正在截屏并交由视觉模型定位…');
    try {
      const r = await invoke('gui_vision_step', { goal, modelId: $('guiVisionModelSelect')?.value || null, dryRun: !!$('guiVisionDryRunCb')?.checked });
      renderGuiVisionResult(r);
      await loadGuiAudit();
      showToast(r?.ok ? `视觉闭环完成：${r.plan?.action || 'ok'}` : `视觉定位拦截/失败：${r?.detail || ''}`);
    } catch (e) {
      out('guiVisionOut', `视觉闭环异常：${errText(e)}`);
      showToast(`视觉闭环失败：${errText(e)}`);
    }
    btn.disabled = false;
  }

  function bind() {
    const on = (id, ev, fn) => $(id)?.addEventListener(ev, fn);
    on('teachStartRecBtn', 'click', startRecord);
    on('teachStopRecBtn', 'click', stopRecord);
    on('teachCancelStartBtn', 'click', cancelStart);
    on('teachStartProblemClose', 'click', dismissStartProblem);
    on('teachSaveTaskBtn', 'click', saveTask);
    on('teachResetEditBtn', 'click', resetTeachForm);
    // Teach delete and the emergency switch report nothing when they fail.
    on('teachTasksList', 'click', (e) => onTeachListClick(e).catch(() => {}));
    on('guiObserveBtn', 'click', () => observe(false));
    on('guiSnapBtn', 'click', () => observe(true));
    on('guiStopToggleBtn', 'click', () => toggleStop().catch(() => {}));
    on('guiWindowsList', 'click', pick);
    on('guiControlsList', 'click', pick);
    on('guiRunActionBtn', 'click', runGuiAction);
    on('guiVisionRunBtn', 'click', runVision);
    renderTeachTasks();
    renderGuiAudit();
  }

  return {
    bind, renderTeachStatus, renderTeachTasks, resetTeachForm, renderGuiObservation, renderGuiAudit, loadGuiAudit, renderGuiVisionResult,
  };
}
