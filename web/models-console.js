// The models view: configured endpoints and their editor, the provider
// catalogue, the routing ledger with its switch, Ollama and the local
// engines. Keys never reach the page: the editor opens the system's
// credential dialog and only learns whether a key is stored.
import { heldMarkHtml } from './held-marks.js';
import { keyMark } from './key-marks.js';
import { markdownPlainText } from './markdown.js';
import { normProviderHost, isProviderConfigured, isComfyProfile, renderLocalEnginesList, renderLocalComfySummary } from './ext-tools.js';

const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

// A profile is ready once a call to it can go out: a local endpoint while
// its engine answered the last probe (Ollama's own check or the local
// engine probe), a remote one once its key is stored (a remote ComfyUI takes
// none). A keyed local endpoint no probe watches (a gateway of its own) is
// called like a remote one.
const originOf = (url) => { try { const u = new URL(url); return `${u.protocol}//${u.hostname === 'localhost' ? '127.0.0.1' : u.hostname}:${u.port}`; } catch { return ''; } };
export const isLocalEndpoint = (m) => m.kind === 'ollama' || /^(127\.|localhost$|\[::1\]$)/.test((() => { try { return new URL(m.baseUrl).hostname; } catch { return ''; } })());
export function isReadyProfile(m, ollama = null, engines = []) {
  if (!isLocalEndpoint(m)) return isComfyProfile(m) || !!m.hasApiKey;
  const origin = originOf(m.baseUrl || ollama?.baseUrl || '');
  const probed = [ollama, ...(Array.isArray(engines) ? engines : [])].filter((e) => e && originOf(e.baseUrl) === origin);
  if (probed.length) return probed.some((e) => e.online);
  return m.kind !== 'ollama' && !!m.hasApiKey;
}

// A remote profile without a stored key is never called: routing passes it
// over for the next usable one.
export const needsKey = (m) => !!m && m.kind !== 'ollama' && m.kind !== 'comfyui' && !m.hasApiKey;
export const NEEDS_KEY_MARK = '未配密钥 · 不会被调用';

// The profile a turn goes to with smart routing off, as routing picks it:
// the bot's bound model, else the first active one, else the first usable
// one; a profile that needs a key is passed over.
export function answeringModel(models, boundId, ollama = null) {
  const list = Array.isArray(models) ? models : [];
  const bound = boundId ? list.find((m) => m.id === boundId) : null;
  if (bound && !needsKey(bound)) return bound;
  const usable = list.filter((m) => !needsKey(m) && (m.kind !== 'comfyui' || m.active));
  const first = usable.find((m) => m.active) || usable[0] || null;
  // A local engine known to be offline fails its turn, and routing goes on
  // to the next usable profile (the active ones alone when it is active).
  if (first?.kind === 'ollama' && ollama && !ollama.online) {
    const next = usable.find((m) => m !== first && m.kind !== 'ollama' && (!first.active || m.active));
    if (next) return next;
  }
  return first;
}

const CN_MARKS = ['deepseek', 'moonshot', 'kimi', 'zhipu', 'dashscope', 'siliconflow', 'baidu', 'tencent', 'volc', 'minimax', 'stepfun', 'baichuan', 'yi_01ai', 'spark', 'hunyuan', 'doubao', 'sensetime', 'internlm', 'ppio', 'modelscope', '302ai'];

export function matchProviderFilter(row, filter) {
  if (!filter || filter === 'all') return true;
  const good = (row.goodAt || []).join(' ').toLowerCase();
  const idName = `${row.id || ''} ${row.name || ''}`.toLowerCase();
  const cn = good.includes('国内') || good.includes('中文') || CN_MARKS.some((k) => idName.includes(k));
  const local = good.includes('本地') || good.includes('生图') || row.wire === 'image' || String(row.id || '').endsWith('_local');
  const id = String(row.id || '').toLowerCase();
  switch (filter) {
    case 'cn': return cn;
    case 'local': return local;
    case 'intl': return !cn && !local && row.id !== 'openai_compat';
    case 'anthropic': return row.wire === 'anthropic' || id.includes('anthropic') || id.includes('claude');
    case 'cheap': return row.tier === 'cheap' || good.includes('便宜') || good.includes('免费');
    case 'strong': return row.tier === 'strong' || good.includes('推理') || good.includes('深度思考');
    default: return true;
  }
}

// The temperature field as sent: 0.3 when it holds no number.
export function editorTemperature(text) {
  const t = String(text ?? '').trim();
  const n = Number(t);
  return t !== '' && Number.isFinite(n) ? n : 0.3;
}

// Said after choosing a profile that routing will pass over.
// Who a turn tries first while the chosen profile has no key (routing as
// with smart routing off: the usable active ones, else every usable one in
// turn), and who answers instead while the local engine is offline.
export function standInNote(models, ollama) {
  const list = Array.isArray(models) ? models : [];
  const first = answeringModel(list);
  if (!first) return '';
  let note = `现先由「${first.name}」回答`;
  if (first.kind === 'ollama' && ollama && !ollama.online) {
    const usable = list.filter((m) => !needsKey(m) && (m.kind !== 'comfyui' || m.active) && (!first.active || m.active));
    const next = usable.find((m) => m !== first && m.kind !== 'ollama');
    note = `本机 Ollama 离线，「${first.name}」答不了，${next ? `将改由「${next.name}」回答` : '暂无其他可用模型'}`;
  }
  return note;
}

function unkeyedNote(chosen, models, ollama) {
  if (!needsKey(chosen)) return '';
  const instead = standInNote(models, ollama);
  return `；「${chosen.name}」还没有 API 密钥，配好前不会用它回答${instead ? `（${instead}）` : ''}`;
}

const profileLabel = (m) => `${m.kind === 'comfyui' ? '🎨 ' : ''}${m.name} (${m.model})${needsKey(m) ? `（${NEEDS_KEY_MARK}）` : ''}`;

export function createModelsConsoleController({ $, state, invoke, escHtml, showToast, requireSecondClickConfirm, handleExternalLinkClick, switchModelsTab, renderChatInspector, renderContextVial, renderBotModelSelect }) {
  let showConfigured = false;
  let providerFilter = 'all';

  function renderModelSelect() {
    const sel = $('modelSelect');
    if (sel) sel.innerHTML = state.models.map((m) => `<option value="${escHtml(m.id)}"${m.active ? ' selected' : ''}>${escHtml(profileLabel(m))}</option>`).join('');
    renderBotModelSelect?.();
    const vision = $('guiVisionModelSelect');
    if (vision) {
      const prev = vision.value;
      const usable = state.models.filter((m) => m.kind !== 'comfyui');
      vision.innerHTML = '<option value="">自动择优视觉模型</option>' + usable.map((m) => `<option value="${escHtml(m.id)}">${escHtml(profileLabel(m))}</option>`).join('');
      vision.value = usable.some((m) => m.id === prev) ? prev : '';
    }
  }

  function statusPill(m) {
    const key = !!m.hasApiKey;
    if (isComfyProfile(m)) return ['本机生图 · 免密', true];
    if (m.kind === 'ollama') return ['本地免密', true];
    if (m.kind === 'anthropic') return [key ? 'Anthropic 原生' : NEEDS_KEY_MARK, key];
    if (m.kind === 'responses') return [key ? 'Responses API' : NEEDS_KEY_MARK, key];
    return [key ? 'AES-256-GCM 已加密' : NEEDS_KEY_MARK, key];
  }

  function modelCardHtml(m) {
    const ready = isReadyProfile(m, state.ollama, state.localEngines);
    const [pill, ok] = statusPill(m);
    const id = escHtml(m.id);
    return `<div class="mdl-card${m.active ? ' active-card' : ''}" data-model-card="${id}">`
      + `<div class="mdl-row"><i class="dot ${ready ? 'on' : 'off'}"></i><b>${escHtml(m.name)}</b><span class="pill${ok ? ' ok' : ''}">${escHtml(pill)}</span>`
      + (m.tier ? `<span class="pill">${escHtml(m.tier)}</span>` : '')
      + (isComfyProfile(m) ? '<span class="pill accent">生图/视频引擎</span>' : '')
      + (m.active ? '<span class="chip">当前默认</span>' : `<button type="button" class="ghost-btn" data-act-model="${id}">设为默认</button>`)
      + heldMarkHtml(state.restoreHeld, 'model', m.id, escHtml) + '</div>'
      + `<div class="mdl-line" title="${escHtml(m.baseUrl || '')}">${escHtml(`${m.model} · ${m.baseUrl}`)}</div>`
      + `<div class="mdl-row"><small>${escHtml(`协议：${m.kind} · temp ${m.temperature ?? 0.3}`)}</small><span class="spacer"></span>`
      + `<button type="button" class="ghost-btn" data-fetch-models="${id}">查可用模型</button>`
      + `<button type="button" class="ghost-btn" data-edit-model="${id}">编辑/配密钥</button>`
      + `<button type="button" class="ghost-btn" data-test-model="${id}">测连通</button>`
      + (m.hasApiKey ? `<button type="button" class="ghost-btn" data-clear-key="${id}">清密钥</button>` : '')
      + `<button type="button" class="ghost-btn danger" data-del-model="${id}">删除</button></div>`
      + (keyMark(m)
        ? `<div class="mdl-row" ${keyMark(m).attr}="${id}"><span class="pill warn">${escHtml(keyMark(m).text)}</span>`
          // A key typed now could not be sealed either until the key file reads.
          + (m.keyFault === 'keyFile' ? '' : `<button type="button" class="ghost-btn" data-rekey-model="${id}">重新填写</button>`) + '</div>' : '')
      + `<div class="models-drawer hidden" data-models-drawer="${id}"></div></div>`;
  }

  function renderOllamaLine() {
    const el = $('ollamaDetail');
    if (!el) return;
    const o = state.ollama;
    el.innerHTML = o?.online
      ? `<i class="dot on"></i>${escHtml(`本机 Ollama 在线 (${o.baseUrl || ''}) · ${(o.models || []).length} 个本地模型`)}`
      : '<i class="dot off"></i>本机 Ollama 未启动 · 已同步云端 API 与离线白盒记忆均正常可用';
    el.insertAdjacentHTML('beforeend', heldMarkHtml(state.restoreHeld, 'setting', 'ollamaUrl', escHtml));
  }

  function renderModels() {
    renderModelSelect();
    loadRouterLedger();
    if (!state.providerCatalog.length) loadProviderCatalog(); else renderProviderCatalog();
    renderOllamaLine();
    renderLocalComfySummary($('localComfyCard'), state.models, state.localEngines);
    const list = $('modelsList');
    if (list) list.innerHTML = state.models.map(modelCardHtml).join('');
  }

  // ---- editor

  // The field says a key is stored; how it is kept is said in full on the
  // line below, which wraps where a placeholder would be cut.
  const STORED_KEY_HINT = '✓ 已存入密钥';
  const STORED_KEY_NOTE = '✓ 已存入密钥（AES-256-GCM 加密；系统弹窗可覆盖，留空则保持不变）';
  function setKeyPlaceholder(text) {
    const k = $('mdlApiKey');
    const stored = text === STORED_KEY_HINT;
    if (k) { k.value = ''; k.placeholder = text; k.classList.toggle('key-stored', stored); }
    const note = $('mdlKeyHint');
    if (note) { note.textContent = stored ? STORED_KEY_NOTE : ''; note.classList.toggle('hidden', !stored); }
  }
  function setEditing(heading, editing) {
    $('mdlEditorHeading').textContent = heading;
    // The models found for the form's last address say nothing of the next one.
    const drawer = $('mdlEditorModelsDrawer');
    if (drawer) { drawer.innerHTML = ''; drawer.classList.add('hidden'); }
    $('mdlResetEditBtn')?.classList.toggle('hidden', !editing);
    $('mdlBaseUrlHint')?.classList.add('hidden');
  }

  function resetModelForm() {
    state.editingModelId = '';
    state.nativeKeyModelId = '';
    setEditing('新增或更新模型端点', false);
    $('mdlKind').value = 'ollama';
    for (const f of ['mdlName', 'mdlBaseUrl', 'mdlModel']) $(f).value = '';
    $('mdlTier').value = '';
    $('mdlTemp').value = '0.3';
    setKeyPlaceholder('密钥走系统弹窗填入，页面里不留明文');
  }

  function editModel(id) {
    const m = state.models.find((x) => x.id === id);
    if (!m) return;
    state.editingModelId = id;
    setEditing(`编辑模型：${m.name}`, true);
    // Every kind the selector offers is kept as it is; a ComfyUI profile shown
    // as "openai" would be stored as one by any edit and lose its route.
    $('mdlKind').value = ['ollama', 'anthropic', 'responses', 'comfyui'].includes(m.kind) ? m.kind : 'openai';
    $('mdlName').value = m.name || '';
    $('mdlBaseUrl').value = m.baseUrl || '';
    $('mdlModel').value = m.model || '';
    $('mdlTier').value = m.tier || '';
    $('mdlTemp').value = String(m.temperature ?? 0.3);
    setKeyPlaceholder(m.hasApiKey ? STORED_KEY_HINT : '点右侧按钮用系统弹窗填密钥');
    switchModelsTab('mine');
    $('mdlApiKey')?.focus();
  }

  // Making a model the default turns smart routing off on the native side;
  // the page follows, and answers whether it was on, so the notice can say so.
  function routingOff() {
    const was = !!state.settings?.smartRoutingEnabled;
    state.settings = { ...(state.settings || {}), smartRoutingEnabled: false };
    if ($('smartRoutingCb')) $('smartRoutingCb').checked = false;
    return was;
  }

  function takeModels(list) {
    if (Array.isArray(list)) state.models = list;
    renderModels();
  }

  async function saveKeyNative() {
    const btn = $('mdlKeyNativeBtn');
    btn.disabled = true;
    try {
      const r = await invoke('save_model_key_native', { modelId: state.editingModelId || state.nativeKeyModelId || null });
      if (!r?.saved) showToast('已取消，密钥未改动');
      else {
        state.nativeKeyModelId = r.modelId || '';
        takeModels(r.models);
        setKeyPlaceholder(STORED_KEY_HINT);
        showToast('密钥已加密保存（明文未经过页面）');
      }
    } catch (e) { showToast(`系统弹窗不可用：${errText(e)}`); }
    btn.disabled = false;
  }

  async function saveModel() {
    const name = $('mdlName').value.trim();
    const baseUrl = $('mdlBaseUrl').value.trim();
    const model = $('mdlModel').value.trim();
    if (!name || !baseUrl || !model) { showToast('请填写模型名称、Base URL 与模型标识'); return; }
    const input = {
      id: state.editingModelId || state.nativeKeyModelId || null, name, kind: $('mdlKind').value, baseUrl, model,
      temperature: editorTemperature($('mdlTemp').value), active: true, apiKey: null, tier: $('mdlTier').value,
    };
    const known = new Set(state.models.map((m) => m.id));
    const list = await invoke('save_model_profile', { input });
    if (Array.isArray(list)) state.models = list;
    const saved = state.models.find((m) => m.id === input.id) || state.models.find((m) => !known.has(m.id));
    routingOff();
    resetModelForm();
    renderModels();
    renderChatInspector();
    renderContextVial();
    switchModelsTab('mine');
    if (needsKey(saved)) {
      const instead = standInNote(state.models, state.ollama);
      showToast(`模型已保存，但还没有 API 密钥，配好前不会用它回答${instead ? `（${instead}）` : ''}。点「编辑/配密钥」填入密钥；本机无需密钥的服务可填任意文本`, { keep: true });
    } else showToast(saved?.hasApiKey ? '模型已保存（密钥已由 AES-256-GCM 加密隔离）' : '模型已保存');
  }

  async function onModelsListClick(e) {
    const act = e.target.closest('[data-act-model]');
    if (act) {
      const list = await invoke('set_active_model', { id: act.getAttribute('data-act-model') });
      if (Array.isArray(list)) state.models = list;
      const routed = routingOff();
      renderModels();
      renderChatInspector();
      const note = unkeyedNote(state.models.find((m) => m.active), state.models, state.ollama);
      showToast(`默认模型已切换并锁定${routed ? '（已关闭智能路由，固定使用默认模型）' : ''}${note}`, { undo: true, keep: !!note });
      return;
    }
    const edit = e.target.closest('[data-edit-model]');
    if (edit) { editModel(edit.getAttribute('data-edit-model')); return; }
    const test = e.target.closest('[data-test-model]');
    if (test) {
      test.disabled = true;
      try {
        const r = await invoke('test_model_profile', { id: test.getAttribute('data-test-model') });
        showToast(r?.ok ? `连通成功（${r.latencyMs}ms）：${markdownPlainText(r.replyPreview)}` : `连通失败（${r?.latencyMs ?? 0}ms）：${r?.error || ''}`);
      } catch (err) { showToast(`测试异常：${errText(err)}`); }
      test.disabled = false;
      return;
    }
    const rekey = e.target.closest('[data-rekey-model]');
    if (rekey) {
      // The stored key is for another address: one typed now is for this one.
      try {
        const r = await invoke('save_model_key_native', { modelId: rekey.getAttribute('data-rekey-model') });
        if (!r?.saved) showToast('已取消，密钥未改动');
        else { takeModels(r.models); showToast('密钥已加密保存（明文未经过页面）'); }
      } catch (err) { showToast(`系统弹窗不可用：${errText(err)}`); }
      return;
    }
    const clear = e.target.closest('[data-clear-key]');
    if (clear) {
      if (!requireSecondClickConfirm(clear, '确认清空?')) return;
      takeModels(await invoke('clear_model_key', { id: clear.getAttribute('data-clear-key') }));
      showToast('已从 AES-256-GCM 密钥库清除该密钥');
      return;
    }
    const del = e.target.closest('[data-del-model]');
    if (del) {
      if (!requireSecondClickConfirm(del, '确认删?')) return;
      const id = del.getAttribute('data-del-model');
      try {
        takeModels(await invoke('delete_model_profile', { id }));
        // An editor left on the deleted profile would bring it back on save.
        if (state.editingModelId === id) resetModelForm();
        showToast('已删除模型配置');
      } catch (err) { showToast(`删除失败：${errText(err)}`); }
    }
  }

  // ---- catalogue

  function renderProviderCatalog() {
    const rows = state.providerCatalog;
    const configured = new Set(rows.filter((r) => isProviderConfigured(r, state.models, state.localEngines)).map((r) => r.id));
    const k = configured.size;
    if (rows.length && $('catalogTabBtn')) $('catalogTabBtn').textContent = `全球 ${rows.length} 家 API 市场`;
    const toggle = $('toggleConfiguredProvBtn');
    if (toggle) {
      toggle.classList.toggle('active', showConfigured);
      toggle.textContent = showConfigured ? `隐藏已配 (${k})` : `已隐藏 ${k} 家已配`;
    }
    const q = ($('providerCatalogSearch')?.value || '').trim().toLowerCase();
    const hit = (r) => !q || [r.name, r.id, r.model, r.note, ...(r.goodAt || [])].some((t) => String(t || '').toLowerCase().includes(q));
    const listed = rows.filter((r) => (showConfigured || !configured.has(r.id)) && matchProviderFilter(r, providerFilter) && hit(r));
    if ($('providerCountPill')) $('providerCountPill').textContent = `待装 ${listed.length} / 全球 ${rows.length || 70} 家（已配 ${k} 家）`;
    const host = $('providerCatalogList');
    if (!host) return;
    host.innerHTML = listed.length ? listed.map((r) => {
      const conf = configured.has(r.id);
      const wire = r.wire === 'anthropic' ? '<span class="pill copper">Anthropic 原生</span>' : `<span class="pill">${escHtml(r.wire || 'OpenAI 兼容')}</span>`;
      const tier = r.tier ? `<span class="pill${r.tier === 'strong' ? ' accent' : r.tier === 'cheap' ? ' ok' : ''}">${escHtml(r.tier)}</span>` : '';
      return `<div class="mdl-card" data-provider-row="${escHtml(r.id)}"><div class="mdl-row"><b>${escHtml(r.name)}</b>${wire}${tier}${conf ? '<span class="pill ok">已配置</span>' : ''}<span class="spacer"></span>`
        + `<button type="button" class="${conf ? 'ghost-btn' : 'primary-btn'}" data-install-preset="${escHtml(r.id)}">${conf ? '再装一个' : '一键装入'}</button></div>`
        + `<div class="mdl-line">${escHtml(`${r.model || '自定义模型'} · ${r.baseUrl || '自定义兼容地址'}`)}</div>`
        + ((r.goodAt || []).length ? `<small>擅长：${escHtml(r.goodAt.join(' · '))}</small>` : '')
        + (r.note ? `<p class="muted">${escHtml(r.note)}</p>` : '')
        + (r.keyUrl ? `<a href="${escHtml(r.keyUrl)}" target="_blank" rel="noreferrer">获取 API Key 控制台 ↗</a>` : '') + '</div>';
    }).join('') : '<p class="muted">当前筛选条件下无未配供应商，可点「已隐藏 N 家已配」查看全部或清空搜索词。</p>';
  }

  async function loadProviderCatalog() {
    try {
      const rows = await invoke('provider_catalog_list');
      state.providerCatalog = Array.isArray(rows) ? rows : [];
    } catch { /* the list keeps its last rows */ }
    renderProviderCatalog();
  }

  // A preset without a fixed address (a self-hosted or third-party gateway)
  // cannot be installed as it stands: the editor takes it, waiting for the
  // address.
  function openPresetForm(row) {
    resetModelForm();
    $('mdlKind').value = row.wire === 'anthropic' ? 'anthropic' : 'openai';
    $('mdlName').value = row.name || '';
    $('mdlModel').value = row.model || '';
    switchModelsTab('mine');
    const why = `「${row.name}」没有固定地址：请填写你所用兼容网关的 Base URL（如 http://127.0.0.1:8000/v1），填好模型名后保存`;
    const hint = $('mdlBaseUrlHint');
    if (hint) { hint.textContent = why; hint.classList.remove('hidden'); }
    $('mdlBaseUrl').focus();
    showToast(why);
  }

  async function onCatalogClick(e) {
    if (await handleExternalLinkClick(e)) return;
    const b = e.target.closest('[data-install-preset]');
    if (!b) return;
    const row = state.providerCatalog.find((r) => r.id === b.getAttribute('data-install-preset'));
    if (row && !String(row.baseUrl || '').trim()) { openPresetForm(row); return; }
    try {
      takeModels(await invoke('provider_install_preset', { presetId: b.getAttribute('data-install-preset'), apiKey: null, baseUrlOverride: null, modelOverride: null }));
      showToast('已装入预设模型，点击「编辑/配密钥」填入 API Key 即可使用', { keep: true });
    } catch (err) { showToast(`装入预设失败：${errText(err)}`); }
  }

  // ---- routing

  function renderRouterLedger(s) {
    if (!s) return;
    const n = (v) => (v === undefined || v === null ? 0 : v);
    const cd = (s.activeCooldowns || []).length;
    const sw = (s.recentSwitches || []).length;
    const grid = $('routerMetricsGrid');
    if (grid) {
      const box = (label, value, tone = '') => `<div class="kpi${tone ? ` ${tone}` : ''}"><small>${escHtml(label)}</small><b>${escHtml(value)}</b></div>`;
      grid.innerHTML = box('累计路由调用', String(n(s.totalCalls))) + box('预估实付 / 基线', `$${Number(n(s.actualUsd)).toFixed(4)}`)
        + box('智能路由节省', `${n(s.savedPct)}%`, 'ok') + box('429 冷却 / 容灾切换', `${cd} / ${sw}`);
    }
    if ($('routerLedgerSummary')) {
      $('routerLedgerSummary').textContent = `累计路由调用 ${n(s.totalCalls)} 次 · 实估 $${n(s.actualUsd)} vs 全强基线 $${n(s.allStrongUsd)}（节省 ${n(s.savedPct)}%）· 429 冷却中 ${cd} 家 · 容灾切换 ${sw} 次`;
    }
  }

  async function loadRouterLedger() {
    try { renderRouterLedger(await invoke('router_ledger_status')); } catch { /* the panel keeps its last figures */ }
  }

  async function onSmartRoutingToggle(e) {
    const s = await invoke('update_settings', { smartRoutingEnabled: e.target.checked });
    if (s && typeof s === 'object') state.settings = s;
    renderChatInspector();
    renderContextVial();
    showToast(state.settings?.smartRoutingEnabled ? '已启用智能三级任务路由' : '已关闭智能路由，固定使用默认模型', { undo: true });
  }

  // ---- Ollama and local engines

  function renderLocalEngines(list) {
    state.localEngines = Array.isArray(list) ? list : [];
    renderLocalComfySummary($('localComfyCard'), state.models, state.localEngines);
    renderProviderCatalog();
    renderLocalEnginesList($('localEnginesList'), state.localEngines);
  }

  async function probeLocalEngines(silent = false) {
    const btn = $('probeLocalEnginesBtn');
    if (btn) { btn.disabled = true; btn.textContent = '并发探测中…'; }
    try {
      const list = await invoke('probe_local_engines');
      renderLocalEngines(list);
      if (!silent) showToast(`本地引擎探测完成：${state.localEngines.filter((x) => x.online).length}/${state.localEngines.length} 个引擎在线`);
    } catch (err) { if (!silent) showToast(`探测本地引擎失败：${errText(err)}`); }
    if (btn) { btn.disabled = false; btn.textContent = '并发探测本地引擎'; }
  }

  async function onImportLocal(e) {
    const b = e.target.closest('[data-import-local-model]');
    if (!b) return false;
    b.disabled = true;
    const model = b.getAttribute('data-import-local-model');
    try {
      takeModels(await invoke('import_local_engine_model', { engineName: b.getAttribute('data-import-local-engine') || 'Local', baseUrl: b.getAttribute('data-import-local-url'), modelName: model }));
      showToast(`已导入本地模型：${model}`);
    } catch (err) { showToast(`导入模型失败：${errText(err)}`); }
    b.disabled = false;
    return true;
  }

  async function importOllama() {
    try {
      const r = await invoke('import_ollama_models');
      takeModels(r?.models);
      showToast(`已探测 ${(r?.discovered || []).length} 个本地模型，新导入 ${r?.importedCount ?? 0} 个`);
    } catch (err) { showToast(`导入失败：${errText(err)}`); }
  }

  function bindModelsConsole({ probeOllamaStatus }) {
    document.querySelectorAll('[data-mdl-tab]').forEach((b) => b.addEventListener('click', () => switchModelsTab(b.getAttribute('data-mdl-tab'))));
    $('modelsList')?.addEventListener('click', onModelsListClick);
    $('mdlResetEditBtn')?.addEventListener('click', resetModelForm);
    $('mdlKeyNativeBtn')?.addEventListener('click', saveKeyNative);
    $('saveModelBtn')?.addEventListener('click', saveModel);
    $('providerCatalogSearch')?.addEventListener('input', renderProviderCatalog);
    $('providerFilterBar')?.addEventListener('click', (e) => {
      const chip = e.target.closest('[data-prov-filter]');
      if (chip) {
        providerFilter = chip.getAttribute('data-prov-filter');
        document.querySelectorAll('[data-prov-filter]').forEach((c) => c.classList.toggle('active', c === chip));
      } else if (e.target.closest('#toggleConfiguredProvBtn')) showConfigured = !showConfigured;
      else return;
      renderProviderCatalog();
    });
    $('providerCatalogList')?.addEventListener('click', onCatalogClick);
    $('refreshRouterLedgerBtn')?.addEventListener('click', loadRouterLedger);
    $('clearCooldownsBtn')?.addEventListener('click', async () => {
      renderRouterLedger(await invoke('router_clear_cooldowns'));
      showToast('已清除全部 429 冷却记录');
    });
    $('smartRoutingCb')?.addEventListener('change', onSmartRoutingToggle);
    $('probeOllamaBtn')?.addEventListener('click', () => probeOllamaStatus());
    $('importOllamaBtn')?.addEventListener('click', importOllama);
    $('saveOllamaUrlBtn')?.addEventListener('click', async () => {
      const s = await invoke('update_settings', { ollamaUrl: $('ollamaUrlInput').value.trim() });
      if (s && typeof s === 'object') state.settings = s;
      showToast('Ollama 地址已更新', { undo: true });
      await probeOllamaStatus();
      probeLocalEngines(true);
    });
    $('probeLocalEnginesBtn')?.addEventListener('click', () => probeLocalEngines(false));
    const engines = async (e) => {
      if (await onImportLocal(e)) return;
      if (e.target.closest('[data-reprobe-comfy]')) { probeLocalEngines(false); return; }
      await handleExternalLinkClick(e);
    };
    $('localEnginesList')?.addEventListener('click', engines);
    $('localComfyCard')?.addEventListener('click', engines);
  }

  return {
    renderModelSelect, renderModels, resetModelForm, renderRouterLedger, loadRouterLedger, matchProviderFilter,
    renderProviderCatalog, loadProviderCatalog, renderLocalEngines, probeLocalEngines, bindModelsConsole,
    renderOllamaLine, normProviderHost,
  };
}
