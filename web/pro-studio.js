// Professional studio: the models view's discovery drawers and comparison
// tools (hardware, cost ledger, arena, regression suites), the memory view's
// knowledge panels and the sandbox view's terminal and repository panels.
// Each mount is its own function and runs once; a mark on its host keeps a
// second mount out.
const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
const usd = (v) => Number(v || 0).toFixed(4);
const CHIP_LIMIT = 120;
const SOURCE_LABELS = { gemini_native: 'Gemini 原生 API', ollama_tags: 'Ollama 本机', fallback_catalog: '官方推荐目录' };

export const DEFAULT_EVAL_CASES = [{ name: '密钥隔离', prompt: 'Tavro如何存储敏感 API 密钥？', expectContains: ['AES-256-GCM'], forbidContains: ['明文'] }];

// The chips of a discovery answer under a filter text and the free box.
export function discoveredChips(models, filterText, freeOnly) {
  const q = String(filterText || '').trim().toLowerCase();
  const matched = (models || []).filter((m) => (!freeOnly || m.freeTier)
    && (!q || String(m.id || '').toLowerCase().includes(q) || String(m.ownedBy || '').toLowerCase().includes(q)));
  return { matched: matched.length, shown: matched.slice(0, CHIP_LIMIT) };
}

export const contextTag = (len) => (Number(len) > 0 ? ` · ${Math.round(Number(len) / 1024)}K` : '');

export const TERM_KEEP_CHARS = 32000;

// Terminal output as plain text: CSI sequences and OSC sequences (window
// titles, ended by BEL or ESC \\) removed, CR LF turned into LF.
export function stripAnsiForDisplay(text) {
  return String(text ?? '')
    .replace(/\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g, '')
    .replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '')
    .replace(/\r\n/g, '\n');
}

// The page-index outline: one line per node, two blanks per level below the first.
export function pageIndexText(r) {
  const nodes = r?.nodes || [];
  return [`${r.relPath}（${r.totalLines} 行 / ${r.totalNodes} 节）`,
    ...nodes.map((n) => `${'  '.repeat(Math.max(0, (Number(n.level) || 1) - 1))}- [${n.nodeId}] ${n.title} (L${n.startLine}-L${n.endLine}, score=${n.score})`),
    '', '=== 命中章节原文 ===', r.matchedExcerpt || ''].join('\n');
}

export const somLabel = (el) => String(el.text || el.placeholder || el.href || el.role || '');

export function createProStudioController(deps) {
  const { $, state, invoke, escHtml, showToast, onModelsChanged, getShellEvent, getActiveSession, openWorkspaceFile } = deps;
  function renderDiscoveredDrawer(drawer, r, onPick, onClose) {
    if (!drawer) return;
    const models = r?.models || [];
    const anyFree = models.some((m) => m.freeTier);
    const badge = r?.activeModelValid ? '<span class="pill ok">当前模型有效</span>'
      : r?.activeModel ? `<span class="pill warn">${escHtml(`⚠️ 当前模型 ${r.activeModel} 不在可用列表`)}</span>` : '';
    drawer.innerHTML = `<div class="drawer-head"><b>${escHtml(`共 ${r?.totalCount ?? models.length} 个可用模型`)}</b>`
      + `<small>${escHtml(SOURCE_LABELS[r?.source] || '实时 /models')} · ${escHtml(String(r?.latencyMs ?? 0))}ms</small>${badge}`
      + '<button type="button" class="ghost-btn" data-close-drawer="1">收起</button></div>'
      + (r?.note ? `<p class="muted">${escHtml(r.note)}</p>` : '')
      + '<div class="drawer-filter"><input type="search" data-drawer-filter="1" placeholder="搜索模型（如 gemini / deepseek / glm / qwen / flash / free…）">'
      + (anyFree ? '<label><input type="checkbox" data-drawer-free="1"> 仅看免费</label>' : '') + '</div>'
      + '<div class="drawer-chips" data-drawer-chips="1"></div>';
    drawer.classList.remove('hidden');
    const filter = drawer.querySelector('[data-drawer-filter]');
    const free = drawer.querySelector('[data-drawer-free]');
    const grid = drawer.querySelector('[data-drawer-chips]');
    const paint = () => {
      const { matched, shown } = discoveredChips(models, filter.value, !!free?.checked);
      if (!matched) { grid.innerHTML = '<p class="muted">无匹配模型，请更换搜索词</p>'; return; }
      grid.innerHTML = shown.map((m) => `<button type="button" class="model-chip${m.id === r.activeModel ? ' active' : ''}" data-pick-model="${escHtml(m.id)}" title="${escHtml(`点击立即选用 ${m.id}`)}">${escHtml(m.id + contextTag(m.contextLength))}${m.freeTier ? '<span class="free-tag">FREE</span>' : ''}</button>`).join('')
        + (matched > shown.length ? `<p class="muted">已展示前 ${shown.length} / ${matched} 个匹配模型，可输入关键词精准筛选</p>` : '');
    };
    filter.addEventListener('input', paint);
    free?.addEventListener('change', paint);
    drawer.onclick = (e) => {
      const chip = e.target.closest('[data-pick-model]');
      if (chip) { onPick(chip.getAttribute('data-pick-model')); return; }
      if (e.target.closest('[data-close-drawer]')) { drawer.classList.add('hidden'); onClose?.(); }
    };
    paint();
  }

  function drawerFailed(drawer, text) {
    if (!drawer) return;
    drawer.classList.remove('hidden');
    drawer.innerHTML = `<p class="danger-text">${escHtml(text)}</p>`;
  }

  const cardDrawer = (id) => [...document.querySelectorAll('[data-models-drawer]')].find((d) => d.getAttribute('data-models-drawer') === id) || null;

  async function switchProfileModel(id, model, toast) {
    try {
      const list = await invoke('switch_profile_model', { id, model, setActive: false });
      if (Array.isArray(list)) state.models = list;
      onModelsChanged?.();
      showToast(toast);
    } catch (e) { showToast(`切换模型失败：${errText(e)}`); }
  }

  async function discoverForCard(btn) {
    const id = btn.getAttribute('data-fetch-models');
    const label = btn.textContent;
    btn.disabled = true;
    btn.textContent = '探测中…';
    try {
      const r = await invoke('fetch_provider_models', { profileId: id });
      renderDiscoveredDrawer(cardDrawer(id), r, (model) => switchProfileModel(id, model, `已将该 API 切换为 ${model}（可点击「测连通」或「设为默认」）`));
      showToast(`${r?.providerName || ''}：共发现 ${r?.totalCount ?? 0} 个可用模型`);
    } catch (e) {
      drawerFailed(cardDrawer(id), `探测失败：${errText(e)}`);
      showToast(`探测可用模型失败：${errText(e)}`);
    }
    btn.disabled = false;
    btn.textContent = label;
  }

  async function discoverForEditor() {
    const btn = $('mdlFetchModelsBtn');
    const baseUrl = $('mdlBaseUrl').value.trim();
    if (!baseUrl) { showToast('请先填写 Base URL'); return; }
    btn.disabled = true;
    btn.textContent = '拉取中…';
    const drawer = $('mdlEditorModelsDrawer');
    try {
      const r = await invoke('fetch_provider_models', {
        profileId: state.editingModelId || state.nativeKeyModelId || null, kind: $('mdlKind').value, baseUrl, apiKey: null, currentModel: $('mdlModel').value.trim() || null,
      });
      renderDiscoveredDrawer(drawer, r, (model) => { $('mdlModel').value = model; showToast(`已填入模型：${model}，点击下方保存生效`, { keep: true }); });
    } catch (e) {
      drawerFailed(drawer, `拉取失败：${errText(e)}`);
      showToast(`拉取可用模型失败：${errText(e)}`);
    }
    btn.disabled = false;
    btn.textContent = '查可用模型';
  }

  async function discoverAll() {
    const btn = $('diagnoseAllApisBtn');
    btn.textContent = '检测中…';
    const targets = state.models.filter((m) => m.kind === 'ollama' || m.hasApiKey);
    const tally = { valid: 0, switch: 0, errors: 0 };
    await Promise.all(targets.map(async (m) => {
      try {
        const r = await invoke('fetch_provider_models', { profileId: m.id });
        tally[r?.activeModelValid ? 'valid' : 'switch'] += 1;
        renderDiscoveredDrawer(cardDrawer(m.id), r, (model) => switchProfileModel(m.id, model, `已切换 ${m.name} -> ${model}`));
      } catch (e) {
        tally.errors += 1;
        drawerFailed(cardDrawer(m.id), `❌ ${errText(e)}`);
      }
    }));
    showToast(`全量探测完成：${tally.valid} 个模型有效 · ${tally.switch} 个需切换可用模型 · ${tally.errors} 个连接/鉴权异常`);
    btn.textContent = '全量查可用模型';
  }

  function mountProviderModelDiscovery() {
    const list = $('modelsList');
    if (!list || list.dataset.discoveryMounted) return;
    list.dataset.discoveryMounted = '1';
    list.addEventListener('click', (e) => {
      const b = e.target.closest('[data-fetch-models]');
      if (b && !b.disabled) discoverForCard(b);
    });
    $('mdlFetchModelsBtn')?.addEventListener('click', discoverForEditor);
    $('diagnoseAllApisBtn')?.addEventListener('click', discoverAll);
  }

  // ---- comparison tools

  async function runHardware() {
    const out = $('hwProbeOut');
    try {
      const r = await invoke('runtime_hardware_probe');
      out.innerHTML = `<p>${escHtml(`${r.tierLabel} · RAM ${r.totalRamGb} GB · GPU ${r.gpuName} (${r.gpuVramGb} GB VRAM)`)}</p>`
        + (r.recommendations || []).map((x) => `<div class="mdl-card"><b>${escHtml(x.name)}</b> <code>${escHtml(x.ollamaTag || '')}</code><small>${escHtml(`${x.ggufHint || ''} · ${x.reason || ''}`)}</small></div>`).join('');
    } catch (e) { showToast(`硬件检测失败：${errText(e)}`); }
  }

  async function runCost() {
    const out = $('costReportOut');
    try {
      const r = await invoke('usage_cost_report_cmd');
      out.innerHTML = `<p>${escHtml(`总回复 ${r.totalTurns} 轮 · 总 Prompt ${r.totalPromptTokens} · 缓存命中 ${r.overallCacheHitPct}% · 估算 $${usd(r.totalEstimatedUsd)}（缓存节省 $${usd(r.totalSavedUsd)}）`)}</p>`
        + (r.byModel || []).map((m) => `<div class="insp-row"><b>${escHtml(`${m.model} (${m.turns} 轮)`)}</b><small>${escHtml(`命中 ${m.cacheHitPct}% · $${usd(m.estimatedUsd)} (省 $${usd(m.savedUsd)})`)}</small></div>`).join('');
    } catch (e) { showToast(`费用台账计算失败：${errText(e)}`); }
  }

  async function runArena() {
    const prompt = $('arenaPromptInput').value.trim();
    if (!prompt) { showToast('请输入擂台对比问题'); return; }
    const grid = $('arenaResultsGrid');
    grid.innerHTML = '<p class="muted">正在并发请求多个模型…</p>';
    try {
      const r = await invoke('arena_compare_cmd', { modelIds: state.models.slice(0, 3).map((m) => m.id), prompt });
      grid.innerHTML = (r?.entries || []).map((x) => `<div class="arena-card"><b>${escHtml(x.modelName)}</b><small>${escHtml(`${x.durationMs}ms · ${x.ok ? 'OK' : 'ERR'}`)}</small><pre class="arena-out">${escHtml(x.ok ? x.output : x.error || x.output)}</pre></div>`).join('');
    } catch (e) { grid.innerHTML = ''; showToast(`擂台对比失败：${errText(e)}`); }
  }

  async function runEval() {
    const out = $('evalSuiteOut');
    let cases;
    try { cases = JSON.parse($('evalCasesInput').value); } catch (e) { showToast(`评测 JSON 格式错误：${errText(e)}`); return; }
    try {
      const r = await invoke('eval_run_suite_cmd', { botId: state.activeBotId || null, modelId: null, cases });
      const lines = (r.results || []).map((x) => `${x.passed ? '✅' : '❌'} ${x.name} (${x.durationMs}ms)${(x.missed || []).length ? ` 漏:${x.missed.join(',')}` : ''}${(x.violated || []).length ? ` 违:${x.violated.join(',')}` : ''}`);
      out.textContent = [`${r.botName} @ ${r.modelName} · 得分 ${r.scorePct}% (${r.passed}/${r.total})`, ...lines].join('\n');
    } catch (e) { showToast(`回归评测失败：${errText(e)}`); }
  }

  function mountModelsArenaAndHardware() {
    const host = $('arenaProHost');
    if (!host || host.dataset.mounted) return;
    host.dataset.mounted = '1';
    host.innerHTML = '<div class="panel"><div class="panel-head"><b>硬件感知本地推理：按显存推荐最合适的本地模型</b><button type="button" id="hwProbeBtn" class="ghost-btn">检测显存与推荐模型</button></div><div id="hwProbeOut"><p class="muted">一键检测本机 RAM / GPU 显存，给出最匹配量化 GGUF / Ollama 推荐清单。</p></div></div>'
      + '<div class="panel"><div class="panel-head"><b>精确 Token 费用与 KV Cache 省钱台账</b><button type="button" id="costReportBtn" class="ghost-btn">刷新台账</button></div><div id="costReportOut"><p class="muted">按百万分之一美元整数核算各模型真实消耗与 Prompt 缓存节省额。</p></div></div>'
      + '<div class="panel"><div class="panel-head"><b>多模型擂台：同一问题并发对比</b><button type="button" id="arenaRunBtn" class="ghost-btn">并发对比</button></div><textarea id="arenaPromptInput" rows="2" placeholder="输入测试题，将并发发送给最多 3 个已配置模型横排对比…"></textarea><div id="arenaResultsGrid" class="arena-grid"></div></div>'
      + '<div class="panel"><div class="panel-head"><b>专岗回归评测：期望与禁止文本</b><button type="button" id="evalSuiteRunBtn" class="ghost-btn">运行回归评测</button></div><textarea id="evalCasesInput" rows="4"></textarea><pre id="evalSuiteOut" class="eval-out">修改提示词或技能前可一键跑回归测试防止退化。</pre></div>';
    $('evalCasesInput').value = JSON.stringify(DEFAULT_EVAL_CASES, null, 2);
    $('hwProbeBtn').addEventListener('click', runHardware);
    $('costReportBtn').addEventListener('click', runCost);
    $('arenaRunBtn').addEventListener('click', runArena);
    $('evalSuiteRunBtn').addEventListener('click', runEval);
  }

  // ---- memory view: facts, full-text search and the page index

  const EMPTY_FACTS = '暂无原子事实。支持点击「从当前会话抽取」或上方录入，冲突事实自动 UPDATE 覆盖。';
  function renderFacts(facts) {
    const list = $('memFactsList');
    list.innerHTML = !(facts || []).length ? `<p class="muted">${EMPTY_FACTS}</p>`
      : facts.map((f) => `<div class="mdl-card fact-card"><div class="mdl-row"><span class="pill">${escHtml(f.category)}</span><span class="fact-text">${escHtml(f.statement)}</span>`
        + `<button type="button" class="ghost-btn danger" data-del-fact="${escHtml(f.id)}">删除</button></div></div>`).join('');
  }

  async function extractFacts(rawText, source) {
    const r = await invoke('mem_facts_extract', { rawText, source });
    renderFacts(r?.facts || []);
    return r;
  }

  async function extractFactsManual() {
    const input = $('memFactsInput');
    const text = input.value.trim();
    if (!text) { showToast('请输入待抽取文本'); return; }
    try {
      const r = await extractFacts(text, 'manual');
      input.value = '';
      showToast(`事实已合并：新增 ${r.added} · 更新 ${r.updated} · 未变 ${r.unchanged}`);
    } catch (e) { showToast(`事实抽取失败：${errText(e)}`); }
  }

  async function extractFactsFromSession() {
    const session = getActiveSession?.();
    const text = (session?.turns || []).map((t) => t.text || '').join('\n');
    if (!text.trim()) { showToast('当前会话暂无文本可抽取'); return; }
    try {
      const r = await extractFacts(text, `session:${session.id}`);
      showToast(`已从会话提炼：新增 ${r.added} · 更新 ${r.updated}`);
    } catch (e) { showToast(`会话提炼失败：${errText(e)}`); }
  }

  async function refreshFacts() {
    let facts = [];
    try { facts = await invoke('mem_facts_list'); } catch { /* shown as none */ }
    renderFacts(Array.isArray(facts) ? facts : []);
  }

  async function runFts5() {
    const query = $('fts5QueryInput').value.trim();
    if (!query) { showToast('请输入 FTS5 检索词'); return; }
    const out = $('fts5Results');
    try {
      const hits = await invoke('memory_fts5_search', { query, limit: 12 });
      out.innerHTML = !(hits || []).length ? '<p class="muted">FTS5 无命中</p>'
        : hits.map((h) => `<div class="mdl-card"><b>${escHtml(h.title)}</b><code>${escHtml(h.relPath)}</code><div class="mdl-line muted">${escHtml(h.snippet || '')}</div></div>`).join('');
    } catch (e) { showToast(`FTS5 检索失败：${errText(e)}`); }
  }

  async function runPageIndex() {
    const relPath = $('pageIndexPathInput').value.trim();
    if (!relPath) { showToast('请输入工作区文档相对路径'); return; }
    const focus = $('pageIndexQueryInput').value.trim();
    try {
      $('pageIndexOut').textContent = pageIndexText(await invoke('pageindex_inspect', { relPath, focusQuery: focus || null }));
    } catch (e) { showToast(`构建目录树失败：${errText(e)}`); }
  }

  function mountMemoryPro() {
    const host = $('kbProHost');
    if (!host || host.dataset.mounted) return;
    host.dataset.mounted = '1';
    host.innerHTML = '<div class="panel"><div class="panel-head"><b>动态原子事实抽取（SQLite 持久化 · 重复自动合并）</b><button type="button" id="memFactsFromChatBtn" class="ghost-btn">从当前会话抽取</button><button type="button" id="memFactsRefreshBtn" class="ghost-btn">刷新</button></div>'
      + '<div class="row"><textarea id="memFactsInput" rows="2" placeholder="例如：我偏好用 TypeScript 写前端；禁止在生产库直接执行 DROP"></textarea><button type="button" id="memFactsExtractBtn" class="ghost-btn">抽取合并</button></div>'
      + `<div id="memFactsList" class="stack-list"><p class="muted">${EMPTY_FACTS}</p></div></div>`
      + '<div class="panel"><div class="panel-head"><b>FTS5 全文索引与文档章节目录树</b></div>'
      + '<div class="row"><input id="fts5QueryInput" type="text" placeholder="SQLite FTS5 原生 BM25 检索白盒笔记…"><button type="button" id="fts5SearchBtn" class="ghost-btn">FTS5 检索</button></div><div id="fts5Results" class="stack-list"></div>'
      + '<div class="row"><input id="pageIndexPathInput" type="text" placeholder="工作区文档路径（如 README.md / report.pdf / doc.docx）"><input id="pageIndexQueryInput" type="text" placeholder="聚焦问题关键词"><button type="button" id="pageIndexBtn" class="ghost-btn">建目录树</button></div>'
      + '<pre id="pageIndexOut" class="term-out"></pre></div>';
    $('memFactsExtractBtn').addEventListener('click', extractFactsManual);
    $('memFactsFromChatBtn').addEventListener('click', extractFactsFromSession);
    $('memFactsRefreshBtn').addEventListener('click', refreshFacts);
    $('memFactsList').addEventListener('click', async (e) => {
      const b = e.target.closest('[data-del-fact]');
      if (!b) return;
      try { renderFacts(await invoke('mem_facts_delete', { id: b.getAttribute('data-del-fact') })); } catch { /* the list stays */ }
    });
    $('fts5SearchBtn').addEventListener('click', runFts5);
    $('pageIndexBtn').addEventListener('click', runPageIndex);
  }

  // ---- sandbox view: terminal, repository map, fuzzy find, git and tests

  let activePty = '';
  // Output that arrives while a start is awaiting its answer: the shell's
  // first prompt can come before the id does.
  let startingChunks = null;
  const term = () => $('ptyTermOut');
  // Chunks arriving within one frame are painted together: a fast stream
  // sends thousands a second, and each paint lays the screen out again.
  let pendingOut = '';
  let paintQueued = false;
  function setTerm(text) { pendingOut = ''; const el = term(); el.textContent = text.slice(-TERM_KEEP_CHARS); el.scrollTop = el.scrollHeight; }
  function flushTerm() {
    paintQueued = false;
    if (pendingOut) setTerm(term().textContent + pendingOut);
  }
  function appendTerm(chunk) {
    pendingOut += stripAnsiForDisplay(chunk);
    if (pendingOut.length > TERM_KEEP_CHARS) pendingOut = pendingOut.slice(-TERM_KEEP_CHARS);
    if (!paintQueued) { paintQueued = true; requestAnimationFrame(flushTerm); }
  }

  async function syncPty() {
    if (!activePty) { showToast('请先启动终端'); return; }
    try { setTerm(stripAnsiForDisplay((await invoke('pty_read', { ptyId: activePty }))?.output || '')); } catch (e) { showToast(`读取缓冲失败：${errText(e)}`); }
  }

  // The shells this machine offers, its login shell chosen first.
  async function fillShellPicker() {
    const select = $('ptyShellSelect');
    let shells = [];
    try { shells = await invoke('pty_shells'); } catch { /* the native default stays */ }
    select.innerHTML = (Array.isArray(shells) ? shells : []).map((s) =>
      `<option value="${escHtml(s.name)}" title="${escHtml(s.path)}"${s.default ? ' selected' : ''}>${escHtml(s.name)}</option>`).join('');
  }

  async function startPty() {
    startingChunks = [];
    try {
      // No choice (the list did not load) leaves the pick to the native side.
      const shell = $('ptyShellSelect').value;
      const r = await invoke('pty_start', shell ? { shell, cols: 100, rows: 24 } : { cols: 100, rows: 24 });
      activePty = r.ptyId;
      setTerm(`[PTY ${r.ptyId} · ${r.shell} @ ${r.cwd}]\n`);
      for (const p of startingChunks) if (p.ptyId === activePty) appendTerm(p.chunk || '');
      showToast(`交互终端已启动：${r.ptyId}`);
    } catch (e) { showToast(`启动终端失败：${errText(e)}`); }
    startingChunks = null;
  }

  // Enter sends CR alone: the pty's line discipline makes it a line feed,
  // and CR LF would hand the shell an extra empty line.
  async function sendPtyLine() {
    if (!activePty) { showToast('请先点击「启动终端」'); return; }
    const input = $('ptyCmdInput');
    try {
      await invoke('pty_write', { ptyId: activePty, data: `${input.value}\r` });
      input.value = '';
      setTimeout(async () => {
        if (!activePty) return;
        try { setTerm(stripAnsiForDisplay((await invoke('pty_read', { ptyId: activePty }))?.output || '')); } catch { /* the screen stays */ }
      }, 280);
    } catch (e) { showToast(`发送终端输入失败：${errText(e)}`); }
  }

  async function ctrlC() {
    if (!activePty) return;
    try { await invoke('pty_write', { ptyId: activePty, data: '\x03' }); } catch (e) { showToast(`Ctrl+C 失败：${errText(e)}`); }
  }

  async function resizePty() {
    if (!activePty) { showToast('请先启动终端'); return; }
    try {
      await invoke('pty_resize', { ptyId: activePty, cols: 120, rows: 30 });
      showToast('终端尺寸已调整为 120×30');
    } catch (e) { showToast(`缩放失败：${errText(e)}`); }
  }

  async function killPty() {
    if (!activePty) return;
    const id = activePty;
    activePty = '';
    try { await invoke('pty_kill', { ptyId: id }); } catch { /* already gone */ }
    flushTerm();
    setTerm(`${term().textContent}\n[终端会话已安全关闭]`);
    showToast('已关闭 PTY 终端');
  }

  function onPtyOutput(p) {
    if (startingChunks && p?.ptyId && p.ptyId !== activePty) startingChunks.push(p);
    if (!activePty || p?.ptyId !== activePty) return;
    appendTerm(p.chunk || '');
  }

  async function runRepoMap() {
    try {
      const r = await invoke('repo_map_generate', { maxFiles: 60 });
      $('repoMapOut').textContent = r.markdownMap || '';
      showToast(`RepoMap 已扫描 ${r.totalFiles} 文件 / ${r.totalSymbols} 符号`);
    } catch (e) { showToast(`生成 RepoMap 失败：${errText(e)}`); }
  }

  async function runFuzzyFind() {
    const query = $('fuzzyFindInput').value.trim();
    if (!query) { showToast('请输入模糊文件名关键词'); return; }
    const out = $('fuzzyFindResults');
    try {
      const hits = await invoke('workspace_fuzzy_find', { query, limit: 20 });
      out.innerHTML = !(hits || []).length ? '<p class="muted">无匹配文件</p>'
        : hits.map((h) => `<button type="button" class="ghost-btn fuzzy-hit" data-fuzzy-open="${escHtml(h.relPath)}">${escHtml(h.relPath)} <small>${escHtml(`score ${h.score}`)}</small></button>`).join('');
    } catch (e) { showToast(`模糊定位失败：${errText(e)}`); }
  }

  async function refreshGit() {
    try {
      const r = await invoke('git_workbench_status_cmd');
      const n = (k) => (r[k] || []).length;
      $('gitStatusSummary').textContent = r.isRepo
        ? `分支：${r.branch || 'HEAD'} · 已暂存 ${n('staged')} · 已修改 ${n('unstaged')} · 未追踪 ${n('untracked')}` : '当前工作区不是 Git 仓库';
      $('gitAndTestOut').textContent = [...(r.recentCommits || []).map((c) => `commit ${c}`), '', r.diffPreview || '(当前无未暂存 Diff)'].join('\n').trim();
    } catch (e) { showToast(`读取 Git 状态失败：${errText(e)}`); }
  }

  async function commitGit() {
    const input = $('gitCommitMsgInput');
    const message = input.value.trim();
    if (!message) { showToast('请填写 Git 提交说明'); return; }
    try {
      const out = await invoke('git_workbench_commit_cmd', { message, stageAll: true });
      input.value = '';
      $('gitAndTestOut').textContent = String(out || '') || '提交成功';
      showToast('Git 本地提交成功');
    } catch (e) { showToast(`Git 提交失败：${errText(e)}`); }
  }

  async function runTests() {
    const out = $('gitAndTestOut');
    out.textContent = '正在沙箱中运行项目测试闭环…';
    try {
      const r = await invoke('workspace_run_tests', { customCmd: $('testCmdInput').value.trim() || null });
      out.textContent = `$ ${r.command}\n${r.summary}\n\n${r.output || ''}`;
      showToast(r.summary);
    } catch (e) { showToast(`运行测试失败：${errText(e)}`); }
  }

  function mountSandboxStudio() {
    const host = $('sandboxProHost');
    if (!host || host.dataset.mounted) return;
    host.dataset.mounted = '1';
    host.innerHTML = '<div class="panel"><div class="panel-head"><b>真实交互终端（工作区持久 PTY 会话）</b>'
      + '<select id="ptyShellSelect"></select>'
      + '<button type="button" id="ptyStartBtn" class="ghost-btn">启动终端</button><button type="button" id="ptyReadBtn" class="ghost-btn">同步缓冲</button>'
      + '<button type="button" id="ptyCtrlCBtn" class="ghost-btn">Ctrl+C</button><button type="button" id="ptyResizeBtn" class="ghost-btn">适配 120×30</button>'
      + '<button type="button" id="ptyKillBtn" class="ghost-btn danger">关闭终端</button></div>'
      + '<pre id="ptyTermOut" class="term-out pty-screen">点击「启动终端」开启真实持久化工作区 PTY 会话…</pre>'
      + '<div class="row"><input id="ptyCmdInput" type="text" placeholder="输入交互命令按 Enter 发送（保持会话状态，支持 cd、解释器提示符）"><button type="button" id="ptySendBtn" class="ghost-btn">发送</button></div></div>'
      + '<div class="panel"><div class="panel-head"><b>RepoMap 符号地图与极速模糊文件定位</b><button type="button" id="repoMapBtn" class="ghost-btn">生成 RepoMap</button></div>'
      + '<div class="row"><input id="fuzzyFindInput" type="text" placeholder="模糊搜索文件名（如 pty、lib、app）"><button type="button" id="fuzzyFindBtn" class="ghost-btn">模糊定位</button></div>'
      + '<div id="fuzzyFindResults" class="chips"></div><pre id="repoMapOut" class="term-out">点击「生成 RepoMap」按引用权重提取全仓函数与类型骨架…</pre></div>'
      + '<div class="panel"><div class="panel-head"><b>Git 工作台与自动测试闭环</b><button type="button" id="gitStatusRefreshBtn" class="ghost-btn">刷新 Git</button><button type="button" id="runTestsBtn" class="ghost-btn">一键跑测试</button></div>'
      + '<p id="gitStatusSummary" class="muted">点击「刷新 Git」查看当前分支、暂存/修改清单与统一 Diff。</p>'
      + '<div class="row"><input id="gitCommitMsgInput" type="text" placeholder="Git 提交说明（勾选自动 git add -A）…"><button type="button" id="gitCommitBtn" class="ghost-btn">暂存并提交</button></div>'
      + '<input id="testCmdInput" type="text" placeholder="测试命令（留空自动识别项目测试命令）">'
      + '<pre id="gitAndTestOut" class="term-out">等待 Git 状态或项目测试闭环输出…</pre></div>';
    fillShellPicker();
    $('ptyStartBtn').addEventListener('click', startPty);
    $('ptyReadBtn').addEventListener('click', syncPty);
    $('ptyCtrlCBtn').addEventListener('click', ctrlC);
    $('ptyResizeBtn').addEventListener('click', resizePty);
    $('ptyKillBtn').addEventListener('click', killPty);
    $('ptySendBtn').addEventListener('click', sendPtyLine);
    $('ptyCmdInput').addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); sendPtyLine(); } });
    $('repoMapBtn').addEventListener('click', runRepoMap);
    $('fuzzyFindBtn').addEventListener('click', runFuzzyFind);
    $('fuzzyFindResults').addEventListener('click', (e) => { const b = e.target.closest('[data-fuzzy-open]'); if (b) openWorkspaceFile?.(b.getAttribute('data-fuzzy-open')); });
    $('gitStatusRefreshBtn').addEventListener('click', refreshGit);
    $('gitCommitBtn').addEventListener('click', commitGit);
    $('runTestsBtn').addEventListener('click', runTests);
    getShellEvent?.()?.listen('pty:output', (e) => onPtyOutput(e?.payload));
  }

  // Workspace .mcp.json discovery and resources/prompts probing under the
  // MCP editor.
  function mountMcpProtocolPanel() {
    const host = $('mcpProHost');
    if (!host || host.dataset.mounted) return;
    host.dataset.mounted = '1';
    host.innerHTML = '<div class="panel"><div class="panel-head"><b>MCP 全协议扩展（Resources / Prompts / 项目级 .mcp.json 自动发现）</b><button type="button" id="mcpDiscoverWsBtn" class="ghost-btn">扫描工作区 .mcp.json</button></div>'
      + '<div class="row"><input id="mcpCapServerInput" type="text" placeholder="输入已装 MCP 服务器 ID 探测 resources/list 与 prompts/list"><button type="button" id="mcpInspectCapBtn" class="ghost-btn">探测 Resources &amp; Prompts</button></div>'
      + '<pre id="mcpCapOut" class="eval-out">支持 .tavro/mcp.json、.mcp.json、.roo/mcp.json 一键安全发现（自动剥离敏感环境变量）。</pre></div>';
    const out = $('mcpCapOut');
    $('mcpDiscoverWsBtn').addEventListener('click', async () => {
      try {
        const r = await invoke('mcp_discover_workspace');
        out.textContent = JSON.stringify(r, null, 2);
        showToast(r?.note || '工作区 MCP 扫描完成');
        if ((r?.imported || []).length) deps.loadExtensionsView?.();
      } catch (e) { showToast(`扫描工作区 MCP 失败：${errText(e)}`); }
    });
    $('mcpInspectCapBtn').addEventListener('click', async () => {
      const serverId = String($('mcpCapServerInput').value || '').trim() || state.mcpServers[0]?.id;
      if (!serverId) { showToast('请输入 MCP 服务器 ID'); return; }
      try {
        const r = await invoke('mcp_inspect_capabilities', { serverId });
        out.textContent = JSON.stringify(r, null, 2);
        showToast(r?.note || 'MCP 原语探测完成');
      } catch (e) { showToast(`探测 MCP 原语失败：${errText(e)}`); }
    });
  }

  // Set-of-marks web panel on the automation tab: observe a page with
  // numbered marks, then act on one mark by its number.

  let somLastUrl = '';
  const somVal = (id) => String($(id)?.value ?? '').trim();
  const somOut = (id, text) => { $(id).textContent = text; };

  async function somObserve() {
    const url = somVal('somUrlInput');
    if (!url) { showToast('请输入网页 URL'); return; }
    somOut('somStatusOut', '正在由无头 Edge CDP 注入 Set-of-Mark 编号框…');
    try {
      const r = await invoke('browser_som_observe', { url });
      somLastUrl = r?.url || url;
      somOut('somStatusOut', `${r?.title || somLastUrl} · ${r?.note || ''}`);
      if (r?.screenshotDataUrl) { $('somShotImg').src = r.screenshotDataUrl; $('somShotImg').classList.remove('hidden'); }
      somOut('somElementsOut', (r?.elements || []).map((el) => `[#${el.markId}] <${el.tag}> ${somLabel(el)} (${el.x},${el.y})`).join('\n'));
    } catch (e) {
      somOut('somStatusOut', `SoM 观察失败：${errText(e)}`);
      showToast(`SoM 观察失败：${errText(e)}`);
    }
  }

  async function somAct() {
    const input = $('somInputVal')?.value || '';
    try {
      const r = await invoke('browser_som_act', {
        url: somVal('somUrlInput') || somLastUrl, markId: Number($('somMarkIdInput')?.value) || 1,
        action: $('somActionSelect')?.value || 'click', inputValue: input || null,
      });
      somOut('somStatusOut', `${r?.note || ''} · ${r?.url || ''}`);
      somOut('somElementsOut', r?.pageExcerpt || '');
      if (r?.screenshotDataUrl) { $('somShotImg').src = r.screenshotDataUrl; $('somShotImg').classList.remove('hidden'); }
    } catch (e) { somOut('somStatusOut', `SoM 执行失败：${errText(e)}`); }
  }

  function mountSomPanel() {
    const host = $('somBrowserHost');
    if (!host || host.dataset.mounted) return;
    host.dataset.mounted = '1';
    host.innerHTML = '<div class="panel"><div class="panel-head"><b>Set-of-Mark 视觉编号网页智能体（CDP 驱动 Edge · 红框编号 · 按号点击/填表）</b></div>'
      + '<div class="row"><input id="somUrlInput" type="text" value="https://example.com/" placeholder="输入目标网页 URL（http/https）"><button type="button" id="somObserveBtn" class="primary-btn">编号标注并截屏</button></div>'
      + '<div class="row"><input id="somMarkIdInput" type="number" min="1" max="60" value="1" title="元素编号"><select id="somActionSelect"><option value="click">点击 click</option><option value="input">输入 input</option></select>'
      + '<input id="somInputVal" type="text" placeholder="当 action=input 时填写输入值"><button type="button" id="somActBtn" class="ghost-btn">按编号执行</button></div>'
      + '<div id="somStatusOut" class="muted">跳过密码框明文保护，直接按页面红框编号点击或填表。</div>'
      + '<img id="somShotImg" class="som-shot hidden" alt="Set-of-Mark 视觉编号截图"><pre id="somElementsOut" class="eval-out"></pre></div>';
    $('somObserveBtn').addEventListener('click', somObserve);
    $('somActBtn').addEventListener('click', somAct);
  }

  function bindProStudio() {
    mountProviderModelDiscovery();
    mountModelsArenaAndHardware();
    mountMemoryPro();
    mountSandboxStudio();
    mountMcpProtocolPanel();
    mountSomPanel();
  }

  return { bindProStudio, renderProStudio() {}, loadProStudio() {}, renderDiscoveredDrawer, mountProviderModelDiscovery, mountModelsArenaAndHardware, mountMemoryPro, mountSandboxStudio, mountMcpProtocolPanel, mountSomPanel };
}
