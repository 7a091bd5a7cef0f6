// Professional studio: the models view's discovery drawers and comparison
// tools (hardware, cost ledger, arena, regression suites). Each mount is its
// own function and runs once; a mark on its host keeps a second mount out.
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

export function createProStudioController(deps) {
  const { $, state, invoke, escHtml, showToast, onModelsChanged } = deps;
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
        profileId: state.editingModelId || null, kind: $('mdlKind').value, baseUrl, apiKey: null, currentModel: $('mdlModel').value.trim() || null,
      });
      renderDiscoveredDrawer(drawer, r, (model) => { $('mdlModel').value = model; showToast(`已填入模型：${model}，点击下方保存生效`); });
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

  function bindProStudio() {
    mountProviderModelDiscovery();
    mountModelsArenaAndHardware();
    mountMcpProtocolPanel();
  }

  return { bindProStudio, renderProStudio() {}, loadProStudio() {}, renderDiscoveredDrawer, mountProviderModelDiscovery, mountModelsArenaAndHardware, mountMcpProtocolPanel };
}
