// The memory and sandbox views: notes, recall and the shared profile; the
// bound workspace folder with its sandbox, code search, file browser, editor,
// patches, checkpoints and the condition tester.
const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

export const MAX_ATTACHMENTS = 10;
export const ATTACH_TEXT_CHARS = 16000;
const LIST_LIMIT = 80;
const CHECKPOINT_LIMIT = 15;

// "安全，架构, 运维" -> three tags.
export const splitTags = (text) => String(text ?? '').split(/[,，]/).map((t) => t.trim()).filter(Boolean);

// A file answered with CR LF line ends and no bare LF keeps them on save: a
// text area reports every line break as LF.
export const isCrlfText = (text) => /\r\n/.test(text) && !/(^|[^\r])\n/.test(text);
export const toCrlf = (text) => String(text).replace(/\r?\n/g, '\r\n');

export function parentDir(dir) {
  const parts = String(dir || '.').split('/').filter((p) => p && p !== '.');
  parts.pop();
  return parts.length ? parts.join('/') : '.';
}
export const childPath = (dir, name) => (!dir || dir === '.' ? name : `${dir}/${name}`);

export function sandboxRunText(r) {
  let out = `[模式: ${r.isolationMode} | 退出码: ${r.exitCode} | 耗时: ${r.durationMs}ms${r.processCap ? ` | 进程上限: ${r.processCap === 'none' ? '未生效' : r.processCap}` : ''}${r.blocked ? ' | 已拦截' : ''}${r.timedOut ? ' | 超时熔断' : ''}]\n`;
  if (r.stdout) out += `\n--- STDOUT ---\n${r.stdout}`;
  if (r.stderr) out += `\n--- STDERR ---\n${r.stderr}`;
  return out;
}

export function recallScoreLine(h) {
  return `RRF ${h.rrfScore} · BM25 ${h.bm25Score} · Vec ${h.vectorScore}${Number(h.graphBoost) > 0 ? ` · 图谱 +${h.graphBoost}` : ''}`;
}

export function createWorkbenchConsoles({
  $, state, invoke, escHtml, showToast, requireSecondClickConfirm, renderUnifiedDiffHtml, takeChars,
  renderPendingAttachments, switchView, openModal, closeModal,
}) {
  // Path and line-end style of the file last read into the editor.
  let openedFile = { relPath: '', crlf: false };

  // ---- memory

  async function refreshMemoryCacheStats() {
    try {
      const s = await invoke('memory_cache_stats');
      $('memCacheStats').textContent = `增量缓存命中 ${s.cacheHits} 次 · 磁盘重载 ${s.diskReloads} 次 · 只读桥接旧版记忆`;
    } catch { /* the line keeps what it said */ }
  }

  function noteCardHtml(n) {
    const legacy = n.layer === 'legacy';
    const p = escHtml(n.relPath);
    const tags = (n.tags || []).length ? n.tags.join('、') : '无';
    return `<div class="mdl-card mem-card"${legacy ? '' : ` data-open-note="${p}"`}>`
      + `<div class="mdl-row"><b>${escHtml(n.title)}</b><span class="pill">${escHtml(n.layer)}</span>`
      // A note a foreign snapshot added reads as outside data until the user saves it here.
      + (n.fromSnapshot ? '<span class="pill warn" title="运行中检索到它按读过外部数据对待；核对后在此编辑保存即视为本机笔记">来自快照 · 待核对</span>' : '')
      + (legacy ? '' : `<button type="button" class="ghost-btn" data-edit-note="${p}">编辑</button><button type="button" class="ghost-btn danger" data-del-note="${p}">删除</button>`)
      + `</div><div class="mdl-line">${escHtml(`${n.relPath} · 标签：${tags}`)}</div><div class="mdl-line muted">${escHtml(n.preview || '')}</div></div>`;
  }

  async function loadMemoryList() {
    const list = $('memNotesList');
    try {
      const notes = await invoke('memory_list');
      list.innerHTML = (notes || []).map(noteCardHtml).join('');
    } catch (e) { showToast(`读取记忆失败：${errText(e)}`); }
    refreshMemoryCacheStats();
  }

  function resetMemoryEditor() {
    state.editingNoteRelPath = '';
    $('memEditorHeading').textContent = '新增 / 更新白盒笔记';
    $('memResetEditBtn').classList.add('hidden');
    for (const id of ['memSlugInput', 'memTitleInput', 'memTagsInput', 'memBodyInput']) $(id).value = '';
  }

  async function openMemoryNoteForEdit(relPath) {
    try {
      const r = await invoke('memory_read', { relPath });
      const s = r.summary || {};
      state.editingNoteRelPath = s.relPath;
      $('memEditorHeading').textContent = `编辑笔记：${s.relPath}`;
      $('memResetEditBtn').classList.remove('hidden');
      $('memLayerSelect').value = s.layer === 'episodic' ? 'episodic' : 'semantic';
      $('memSlugInput').value = s.relPath;
      $('memTitleInput').value = s.title || '';
      $('memTagsInput').value = (s.tags || []).join(', ');
      $('memBodyInput').value = r.body || r.content || '';
      showToast(`已载入笔记 ${s.title || ''}`);
    } catch (e) { showToast(`打开笔记失败：${errText(e)}`); }
  }

  async function saveMemoryNote() {
    const title = $('memTitleInput').value.trim();
    const body = $('memBodyInput').value.trim();
    if (!title || !body) { showToast('标题和正文不能为空'); return; }
    const slug = state.editingNoteRelPath || $('memSlugInput').value.trim() || title;
    await invoke('memory_upsert', { layer: $('memLayerSelect').value, slug, title, tags: splitTags($('memTagsInput').value), body });
    resetMemoryEditor();
    showToast('已原子写入白盒 Markdown 记忆');
    loadMemoryList();
  }

  async function deleteMemoryNote(btn) {
    if (!requireSecondClickConfirm(btn, '确认删?')) return;
    const relPath = btn.getAttribute('data-del-note');
    await invoke('memory_delete', { relPath });
    if (state.editingNoteRelPath === relPath) resetMemoryEditor();
    showToast('已删除笔记');
    loadMemoryList();
  }

  async function runRecall() {
    const query = $('memQueryInput').value.trim();
    if (!query) return;
    const hits = await invoke('memory_recall', { query, topK: 6 });
    const host = $('memRecallResults');
    host.innerHTML = !(hits || []).length ? '<p class="muted">未检索到相关记忆</p>'
      : hits.map((h) => `<div class="mdl-card"><div class="mdl-row"><b>${escHtml(h.title)}</b><span class="pill">${escHtml(h.layer)}</span></div>`
        + `<div class="mdl-line" data-recall-score="1">${escHtml(recallScoreLine(h))}</div><div class="mdl-line muted">${escHtml(h.snippet || '')}</div></div>`).join('');
    refreshMemoryCacheStats();
  }

  function onNotesClick(e) {
    const del = e.target.closest('[data-del-note]');
    if (del) { deleteMemoryNote(del); return; }
    const edit = e.target.closest('[data-edit-note]');
    if (edit) { openMemoryNoteForEdit(edit.getAttribute('data-edit-note')); return; }
    const card = e.target.closest('[data-open-note]');
    if (card) openMemoryNoteForEdit(card.getAttribute('data-open-note'));
  }

  // ---- workspace root

  async function bindRoot(path, toast) {
    $('workspaceRootInput').value = path;
    const s = await invoke('update_settings', { workspaceRoot: path });
    if (s && typeof s === 'object') state.settings = s;
    state.currentWsDir = '.';
    showToast(toast, { undo: true });
    loadWorkspaceFiles('.');
  }

  async function pickRoot() {
    let path;
    try { path = await invoke('pick_workspace_folder'); } catch (e) { showToast(`打开目录选择框失败：${errText(e)}`); return; }
    if (path) await bindRoot(path, `已绑定目录：${path}`);
  }

  // ---- sandbox and code search

  async function runSandbox() {
    const command = $('sandboxCmdInput').value.trim();
    if (!command) return;
    const out = $('sandboxOutput');
    out.textContent = 'bubblewrap 沙箱执行中…';
    try {
      out.textContent = sandboxRunText(await invoke('sandbox_run', { command, timeoutMs: 10000 }));
    } catch (e) { out.textContent = `执行异常：${errText(e)}`; }
  }

  async function runCodeSearch() {
    const query = $('codeSearchInput').value.trim();
    if (!query) return;
    const hits = await invoke('workspace_search', { query, maxResults: 40 });
    $('codeSearchResults').innerHTML = !(hits || []).length ? '<p class="muted">未找到匹配代码</p>'
      : hits.map((h) => `<div class="mdl-card ws-hit" data-open-ws-file="${escHtml(h.file)}"><div class="mdl-row"><b>${escHtml(`${h.file}:${h.line}`)}</b>`
        + `<button type="button" class="ghost-btn" data-attach-ws="${escHtml(h.file)}">引用</button></div><code class="ws-hit-line">${escHtml(h.content)}</code></div>`).join('');
  }

  // ---- file browser, editor, references

  async function loadWorkspaceFiles(dir = '.') {
    const folder = dir || '.';
    state.currentWsDir = folder;
    // The root is named in words; a bare "." reads as nothing to a newcomer.
    $('wsCurrentDir').textContent = folder === '.' ? '根目录' : folder;
    $('wsCurrentDir').dataset.dir = folder;
    $('wsUpDirBtn').classList.toggle('hidden', folder === '.');
    const list = $('wsFilesList');
    try {
      const entries = await invoke('workspace_list', { relDir: folder, showHidden: $('wsShowHiddenCb').checked });
      if (state.currentWsDir !== folder) return;
      list.innerHTML = !(entries || []).length ? '<p class="muted">当前目录为空</p>'
        : entries.slice(0, LIST_LIMIT).map((x) => {
          const p = escHtml(childPath(folder, x.name));
          return x.isDir
            ? `<div class="ws-row" data-ws-path="${p}" data-ws-dir="1"><span>${escHtml(`[目录] ${x.name}`)}</span><small class="muted">进入 →</small></div>`
            : `<div class="ws-row" data-ws-path="${p}" data-ws-dir="0"><span>${escHtml(`[文件] ${x.name}`)}</span><small class="muted">${escHtml(`${x.size} B`)}</small><button type="button" class="ghost-btn" data-attach-ws="${p}">引用</button></div>`;
        }).join('');
    } catch (e) { list.textContent = errText(e); }
  }

  const readText = async (relPath) => {
    const r = await invoke('workspace_read', { relPath });
    return typeof r === 'string' ? r : String(r?.content ?? '');
  };

  async function openWorkspaceFile(relPath) {
    try {
      const text = await readText(relPath);
      $('wsFilePathInput').value = relPath;
      $('wsFileContentInput').value = text;
      // Compared as the field holds it: a text area reads CR LF back as LF.
      openedFile = { relPath, crlf: isCrlfText(text), savedPath: relPath, savedText: $('wsFileContentInput').value };
      // Bytes, as the unit says: UTF-8 text is not one byte per character.
      $('wsFileMeta').textContent = `无损全文 · ${new TextEncoder().encode(text).length} B`;
      $('wsEditorPanel').classList.remove('hidden');
      showToast(`已打开 ${relPath}`);
    } catch (e) { showToast(`读取文件失败：${errText(e)}`); }
  }

  async function saveWorkspaceFile() {
    const relPath = $('wsFilePathInput').value.trim();
    if (!relPath) { showToast('文件路径不能为空'); return; }
    const typed = $('wsFileContentInput').value;
    const content = openedFile.crlf && openedFile.relPath === relPath ? toCrlf(typed) : typed;
    try {
      const bytes = await invoke('workspace_write', { relPath, content });
      Object.assign(openedFile, { savedPath: relPath, savedText: typed });
      $('wsFileMeta').textContent = `已保存 · ${bytes} B`;
      showToast(`已写入 ${relPath}（${bytes} B）`);
      loadWorkspaceFiles(state.currentWsDir);
    } catch (e) { showToast(`保存失败：${errText(e)}`); }
  }

  // Closing drops what was typed since the last open or save, so it asks
  // first, in a dialog over the editor: a button that grew into a wider
  // confirm would move 保存文件 under the pointer, and a second click meant
  // for 关闭 would then write the edits instead. Keeping them is the default.
  function closeWorkspaceFile() {
    const unsaved = $('wsFileContentInput').value !== (openedFile.savedText ?? '')
      || $('wsFilePathInput').value.trim() !== (openedFile.savedPath ?? '');
    if (!unsaved) { $('wsEditorPanel').classList.add('hidden'); return; }
    openModal($('wsDiscardOverlay'), $('wsDiscardKeepBtn'));
  }
  function answerDiscard(drop) {
    closeModal($('wsDiscardOverlay'));
    if (drop) $('wsEditorPanel').classList.add('hidden');
    else $('wsFileContentInput')?.focus();
  }

  async function attachWorkspaceFileToChat(relPath) {
    try {
      const text = await readText(relPath);
      if (state.pendingAttachments.length >= MAX_ATTACHMENTS) { showToast(`单次最多附加 ${MAX_ATTACHMENTS} 个文件或图片`); return; }
      state.pendingAttachments.push({ name: relPath, kind: 'text', content: takeChars(text, ATTACH_TEXT_CHARS) });
      renderPendingAttachments();
      switchView('chat');
      $('chatInput')?.focus();
      showToast(`已引用工作区文件 ${relPath} 到对话`);
    } catch (e) { showToast(`引用文件失败：${errText(e)}`); }
  }

  function onFilesClick(e) {
    const attach = e.target.closest('[data-attach-ws]');
    if (attach) { attachWorkspaceFileToChat(attach.getAttribute('data-attach-ws')); return; }
    const row = e.target.closest('[data-ws-path]');
    if (!row) return;
    const path = row.getAttribute('data-ws-path');
    if (row.getAttribute('data-ws-dir') === '1') loadWorkspaceFiles(path); else openWorkspaceFile(path);
  }

  function onSearchClick(e) {
    const attach = e.target.closest('[data-attach-ws]');
    if (attach) { attachWorkspaceFileToChat(attach.getAttribute('data-attach-ws')); return; }
    const card = e.target.closest('[data-open-ws-file]');
    if (card) openWorkspaceFile(card.getAttribute('data-open-ws-file'));
  }

  // ---- patches and checkpoints

  function renderCheckpoints(list) {
    state.checkpoints = list;
    const host = $('checkpointsList');
    host.innerHTML = !list.length ? '<p class="muted">暂无时间旅行检查点，应用局部补丁时会自动创建可回滚快照。</p>'
      : list.slice(0, CHECKPOINT_LIMIT).map((c) => `<div class="cp-row" data-cp="${escHtml(c.id)}"><code>${escHtml(c.relPath)}</code>`
        + `<button type="button" class="ghost-btn danger" data-rollback-cp="${escHtml(c.id)}">回滚</button>`
        + `<small class="muted">${escHtml(`${c.label} · ${c.existedBefore ? `${c.bytesBefore} B` : '新建前为空'} · ${String(c.createdAt || '').slice(11, 19)}`)}</small></div>`).join('');
  }

  async function loadCheckpoints() {
    try {
      const list = await invoke('checkpoints_list');
      renderCheckpoints(Array.isArray(list) ? list : []);
    } catch { /* the old list stays */ }
  }

  async function applyPatch() {
    const patchText = $('wsPatchInput').value.trim();
    if (!patchText) { showToast('请先粘贴补丁文本'); return; }
    const view = $('wsPatchDiffView');
    try {
      const r = await invoke('workspace_apply_patch_cmd', { patchText });
      $('wsPatchOut').textContent = r.summary || '';
      const diff = renderUnifiedDiffHtml(r.diffPreview || '');
      const ids = [...(r.checkpointsCreated || [])].reverse();
      if (diff) {
        view.innerHTML = `<div class="panel-head"><b>${escHtml(`变更 Diff 审阅（${(r.filesTouched || []).length} 个文件）`)}</b>`
          + (ids.length ? `<button type="button" class="ghost-btn danger" data-rollback-diff-cp="${escHtml(ids.join(' '))}">一键回滚本次改动</button>` : '')
          + `</div><div class="diff-body">${diff}</div>`;
        view.classList.remove('hidden');
      } else { view.innerHTML = ''; view.classList.add('hidden'); }
      loadCheckpoints();
      loadWorkspaceFiles(state.currentWsDir);
      showToast(r.summary || '补丁已应用', { undo: true });
    } catch (e) {
      $('wsPatchOut').textContent = `补丁失败：${errText(e)}`;
      showToast(`补丁未应用：${errText(e)}`);
    }
  }

  // Newest first, stopping at the first failure: a multi-file patch comes
  // back whole or reports where it stopped.
  async function rollback(btn, ids) {
    if (!requireSecondClickConfirm(btn, '确认回滚?')) return;
    let message = '';
    for (const checkpointId of ids) {
      try { message = await invoke('checkpoint_rollback_cmd', { checkpointId }); } catch (e) {
        showToast(`回滚失败：${errText(e)}`);
        loadWorkspaceFiles(state.currentWsDir);
        return;
      }
    }
    showToast(typeof message === 'string' ? message : message?.message || '已回滚');
    loadWorkspaceFiles(state.currentWsDir);
  }

  function onRollbackClick(e) {
    const one = e.target.closest('[data-rollback-cp]');
    if (one) { rollback(one, [one.getAttribute('data-rollback-cp')]); return; }
    const all = e.target.closest('[data-rollback-diff-cp]');
    if (all) rollback(all, all.getAttribute('data-rollback-diff-cp').split(' ').filter(Boolean));
  }

  async function evalCondition() {
    const expr = $('condExprInput').value.trim();
    const out = $('condResultOut');
    if (!expr) { showToast('请输入条件表达式'); return; }
    try {
      const raw = $('condCtxInput').value.trim();
      const ctx = JSON.parse(raw || '{}');
      const hit = await invoke('eval_condition', { expr, ctx });
      out.textContent = hit ? '求值结果：true（命中）' : '求值结果：false（未命中）';
    } catch (e) { out.textContent = `拦截或语法错误：${errText(e)}`; }
  }

  function bindWorkbenchConsoles() {
    const on = (id, ev, fn) => $(id)?.addEventListener(ev, fn);
    on('memRecallBtn', 'click', runRecall);
    on('memSaveBtn', 'click', saveMemoryNote);
    on('memResetEditBtn', 'click', resetMemoryEditor);
    on('memRefreshBtn', 'click', loadMemoryList);
    on('memNotesList', 'click', onNotesClick);
    on('saveProfileBtn', 'click', async () => { await invoke('save_user_profile', { content: $('userProfileInput').value }); showToast('共享档案已保存'); });
    on('pickWorkspaceBtn', 'click', pickRoot);
    on('saveWorkspaceBtn', 'click', () => bindRoot($('workspaceRootInput').value, '工作区目录已绑定'));
    on('sandboxRunBtn', 'click', runSandbox);
    on('codeSearchBtn', 'click', runCodeSearch);
    on('codeSearchResults', 'click', onSearchClick);
    on('wsFilesList', 'click', onFilesClick);
    on('wsShowHiddenCb', 'change', () => loadWorkspaceFiles(state.currentWsDir));
    on('wsRefreshBtn', 'click', () => loadWorkspaceFiles(state.currentWsDir));
    on('wsUpDirBtn', 'click', () => loadWorkspaceFiles(parentDir(state.currentWsDir)));
    on('wsSaveFileBtn', 'click', saveWorkspaceFile);
    on('wsCloseFileBtn', 'click', closeWorkspaceFile);
    on('wsDiscardKeepBtn', 'click', () => answerDiscard(false));
    on('wsDiscardDropBtn', 'click', () => answerDiscard(true));
    // A click beside the dialog or Esc keeps editing.
    on('wsDiscardOverlay', 'click', (e) => { if (e.target === e.currentTarget) answerDiscard(false); });
    on('wsDiscardOverlay', 'keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); answerDiscard(false); } });
    on('wsApplyPatchBtn', 'click', applyPatch);
    on('cpRefreshBtn', 'click', loadCheckpoints);
    on('checkpointsList', 'click', onRollbackClick);
    on('wsPatchDiffView', 'click', onRollbackClick);
    on('condEvalBtn', 'click', evalCondition);
  }

  return {
    bindWorkbenchConsoles, pickRoot, loadMemoryList, openMemoryNoteForEdit, resetMemoryEditor, refreshMemoryCacheStats,
    loadWorkspaceFiles, openWorkspaceFile, attachWorkspaceFileToChat, renderCheckpoints, loadCheckpoints,
  };
}
