// The context vial (how full the active session's context window is, the
// measured stream speed and cache hits) and the reasoning control with the
// model choice in the composer.
import { answeringModel, needsKey, isLocalEndpoint, isReadyProfile } from './models-console.js';

export const REASONING_LEVELS = [
  ['low', 'LOW', 'Low · 极速轻推理'],
  ['medium', 'MED', 'Medium · 均衡思考'],
  ['high', 'HIGH', 'High · 深度推演'],
  ['extra', 'EXTRA', 'Extra · 全力星轨推理'],
  ['auto', 'AUTO', 'Auto · 模型自适应思考'],
];
export const normalizeReasoning = (v) => (REASONING_LEVELS.some(([k]) => k === v) ? v : 'auto');

const RING = 47.1;
const tok = (chars) => Math.round(chars * 0.6);

export function contextWindowFor(model) {
  const name = String(model?.model || '').toLowerCase();
  const base = String(model?.baseUrl || '').toLowerCase();
  const kind = String(model?.kind || '').toLowerCase();
  const has = (...keys) => keys.some((k) => name.includes(k));
  if (has('gemini-2', 'gemini-1.5', 'gemini-3', 'gemini-4') || base.includes('generativelanguage.googleapis.com')) return { window: 1000000, label: '1M' };
  if (has('claude', 'kimi-k2', 'kimi-k3', 'o3', 'o4', 'grok-3', 'grok-4') || kind === 'anthropic') return { window: 200000, label: '200K' };
  if (has('deepseek-coder', 'ernie-lite-8k')) return { window: 64000, label: '64K' };
  if (kind === 'ollama' || base.includes(':11434')) {
    const w = has('32b', '70b', '72b', 'qwen2.5', 'qwen3') ? 32768 : 16384;
    return { window: w, label: `${Math.round(w / 1000)}K` };
  }
  return { window: 128000, label: '128K' };
}

export const fmtK = (n) => (n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(n));

export function createVialAndReasoningController({ $, state, invoke, showToast, saveStoredPref, getActiveSession, compact, onModelsChanged }) {
  state.reasoningEffort = normalizeReasoning(state.reasoningEffort);
  let open = '';  // '', 'vial' or 'reasoning'

  const activeBot = () => state.bots.find((b) => b.id === state.activeBotId) || null;
  // The model that will answer, never one routing passes over for want of a key.
  const activeModel = () => answeringModel(state.models, activeBot()?.modelId, state.ollama);

  function computeTokenBreakdown(session) {
    const skill = state.installedSkills.find((s) => s.id === state.activeSkillId);
    const system = Math.max(120, tok(920 + String(skill?.content || '').length));
    let conv = String(state.streamingText || '').length;
    let tools = 320 + String(state.streamingThink || '').length;
    for (const t of session?.turns || []) {
      conv += String(t.text || '').length;
      tools += String(t.thinking || '').length;
      for (const s of t.toolTrace || []) tools += String(s.tool || '').length + String(s.preview || '').length + 40;
    }
    const conversation = tok(conv);
    const toolsPart = tok(tools);
    return { system, conversation, tools: toolsPart, total: system + conversation + toolsPart };
  }

  function getSessionRealUsage(session) {
    let latest = null;
    let cached = 0; let prompt = 0; let reasoning = 0;
    for (const t of session?.turns || []) {
      const u = t.usage;
      if (!u || !(u.totalTokens > 0 || u.promptTokens > 0 || u.completionTokens > 0)) continue;
      latest = u;
      cached += Number(u.cachedTokens || 0);
      prompt += Number(u.promptTokens || 0);
      reasoning += Number(u.reasoningTokens || 0);
    }
    let cacheRate = 0;
    if (latest && latest.cachedTokens > 0 && latest.promptTokens > 0) cacheRate = Math.min(100, (latest.cachedTokens / latest.promptTokens) * 100);
    else if (cached > 0 && prompt > 0) cacheRate = Math.min(100, (cached / prompt) * 100);
    return { latest, cached, prompt, reasoning, cacheRate };
  }

  // The vial is refreshed many times a second while a reply streams; an
  // unchanged write would still cost a style and layout pass.
  const setText = (id, text) => { const el = $(id); if (el && el.textContent !== text) el.textContent = text; };
  const setHtml = (el, html) => { if (el && el.__html !== html) { el.__html = html; el.innerHTML = html; } };

  function renderPools() {
    const host = $('vialPools');
    if (!host) return;
    const o = state.ollama;
    const k = state.models.filter((m) => m.kind !== 'ollama' && m.hasApiKey).length;
    const mcp = state.mcpServers.filter((s) => s && s.enabled !== false).length;
    const skills = state.installedSkills.length;
    const bar = (label, sub, pct) => `<div class="vp-pool"><span>${label}</span><small>${sub}</small><i style="width:${pct}%"></i></div>`;
    setHtml(host, bar('本地 Ollama 引擎', o?.online ? `${(o.models || []).length} 模型 · READY` : '离线待启', o?.online ? 100 : 18)
      + bar('云端 AES-256-GCM 多 API 池', `${k} 端已签 / ${state.providerCatalog.length || 70} 目录`, Math.min(100, Math.max(20, 25 * k)))
      + bar('MCP &amp; Skills 工具生态', `${mcp} MCP · ${skills} Skills`, Math.min(100, Math.max(35, 35 + 12 * mcp + 3 * skills))));
  }

  function renderContextVial() {
    const session = getActiveSession();
    const model = activeModel();
    const { window: win, label } = contextWindowFor(model);
    const est = computeTokenBreakdown(session);
    const real = getSessionRealUsage(session);
    const total = real.latest?.totalTokens > 0 ? Number(real.latest.totalTokens) : est.total;
    const p = (total / win) * 100;
    const shown = Math.min(100, Math.max(0.1, Math.round(p * 10) / 10));
    const filled = Math.max(3, Math.min(RING, (Math.max(4, p) / 100) * RING));
    $('composerVialRing')?.setAttribute('stroke-dashoffset', (RING - filled).toFixed(1));
    setText('composerVialText', shown < 1 ? `${shown.toFixed(1)}%` : `${Math.round(shown)}%`);
    const speed = [];
    if (state.lastTps > 0) speed.push(`${Number(state.lastTps).toFixed(1)} tok/s`);
    if (real.cacheRate > 0) speed.push(`缓存 ${Math.round(real.cacheRate)}%`);
    setText('composerSpeedText', speed.length ? `${speed.join(' · ')} ·` : '');

    setText('vialCapLabel', label);
    const ticks = $('vialTicks');
    setHtml(ticks, [0.75, 0.5, 0.25].map((f) => `<span>${fmtK(Math.round(win * f))}</span>`).join(''));
    const fill = $('vialTubeFill');
    if (fill) {
      fill.style.height = `${Math.max(12, Math.min(100, p * 1.45 + 10))}%`;
      fill.classList.toggle('hot', p >= 75);
      fill.classList.toggle('warn', p >= 45 && p < 75);
    }
    setText('vialPct', `${shown.toFixed(1)}%`);
    setText('vialState', session && state.sendingSessions.has(session.id) ? 'STREAMING' : 'IDLE');
    setText('vialTotal', `${fmtK(total)} / ${label.toLowerCase()}`);
    setText('vialSysTok', fmtK(est.system));
    setText('vialConvTok', fmtK(est.conversation));
    setText('vialToolTok', fmtK(est.tools));
    const u = real.latest;
    setText('vialRealTok', u ? `入 ${u.promptTokens || 0} / 出 ${u.completionTokens || 0}${real.reasoning > 0 ? ` / 思 ${real.reasoning}` : ''}` : '待上游回传');
    setText('vialTtft', state.lastTtftMs > 0 ? `TTFT ${(state.lastTtftMs / 1000).toFixed(2)}s` : 'TTFT 实时待采');
    setText('vialTps', state.lastTps > 0 ? `TPS ${Number(state.lastTps).toFixed(1)} tok/s` : 'TPS 本地直连');
    setText('vialCache', real.cacheRate > 0 ? `缓存命中 ${real.cacheRate.toFixed(1)}%` : u ? `真实 ${fmtK(Number(u.totalTokens || 0))}` : '缓存待采');
    setText('vialKv', u?.cachedTokens > 0 ? `KV Cache 命中 ${real.cacheRate.toFixed(1)}% · 达 78% 自动压缩` : `按 ${label} 窗口 · 达 78% 自动压缩`);
    setText('vialModelName', model && model.kind !== 'ollama' ? `${model.name} → ${model.model}` : '本地 Ollama');
    setText('vialKeyBadge', !model || model.kind === 'ollama' ? (state.ollama?.online ? 'LOCAL ONLINE' : 'LOCAL OFFLINE') : model.hasApiKey ? 'AES-256-GCM VERIFIED' : 'KEY NEEDED');
    renderPools();
    renderReasoningUi();
  }

  function renderReasoningUi() {
    const level = normalizeReasoning(state.reasoningEffort);
    const pos = REASONING_LEVELS.findIndex(([k]) => k === level);
    const [, short, text] = REASONING_LEVELS[pos];
    const model = activeModel();
    const bot = activeBot();
    const routed = !!state.settings?.smartRoutingEnabled && !bot?.modelId;
    // A local engine that stopped is marked here as in the footer and cards.
    const offline = !!model && isLocalEndpoint(model) && !isReadyProfile(model, state.ollama, state.localEngines);
    const name = model?.name || (routed ? '默认' : '本地引擎');
    const pill = routed ? `智能三级路由 · 首选 ${name}` : name;
    const mark = offline ? '（离线）' : '';
    // Only the name gives way to a narrow chip: the offline mark and the
    // level always show, and the whole text is the chip's hint.
    const trigger = $('reasoningTriggerBtn');
    if (trigger && trigger.textContent !== `${pill}${mark} · ${short}`) {
      const part = (cls, text) => { const s = document.createElement('span'); s.className = cls; s.textContent = text; return s; };
      trigger.replaceChildren(part('rp-chip-name', pill), ...(mark ? [part('rp-chip-mark', mark)] : []), part('rp-chip-level', ` · ${short}`));
      trigger.title = `推理强度 ${short} · 当前：${pill}${mark}`;
    }
    const comfy = model?.kind === 'comfyui';
    setText('reasoningModelName', model ? `${model.name} (${model.model})` : '本地优先引擎');
    setText('reasoningShort', comfy && pos === 4 ? '生图/视频' : short);
    setText('reasoningLabel', comfy && pos === 4 ? 'ComfyUI 本机创作引擎' : text);
    const track = $('reasoningTrack');
    if (track) {
      track.classList.toggle('crystal', level === 'auto');
      track.classList.toggle('starfield', level !== 'auto');
      track.style.setProperty('--rp', String(pos / 4));
    }
    const slider = $('reasoningSlider');
    if (slider && document.activeElement !== slider) slider.value = String(pos);
    document.querySelectorAll('[data-effort]').forEach((b) => b.classList.toggle('active', b.getAttribute('data-effort') === level));
    const plus = $('attachFileBtn');
    if (plus) plus.title = state.activeSkillId ? `附加文件或切换技能（当前已挂载 /${state.activeSkillId}）` : '附加文件或挂载 Skill 技能';
  }

  function chooseLevel(level) {
    state.reasoningEffort = normalizeReasoning(level);
    saveStoredPref('tavro_reasoning', state.reasoningEffort);
    renderReasoningUi();
    showToast(state.reasoningEffort === 'auto' ? '推理强度：Auto（遵循当前所选模型默认深度）' : `推理等级已设为 ${state.reasoningEffort.toUpperCase()}`);
  }

  function closePopovers() {
    open = '';
    $('vialPopover')?.classList.add('hidden');
    $('reasoningPopover')?.classList.add('hidden');
  }
  function toggle(which) {
    const was = open;
    closePopovers();
    $('composerPlusMenu')?.classList.add('hidden');
    if (was === which) return;
    open = which;
    $(which === 'vial' ? 'vialPopover' : 'reasoningPopover')?.classList.remove('hidden');
    renderContextVial();
  }

  async function chooseModel(id) {
    let list;
    try { list = await invoke('set_active_model', { id }); } catch { renderReasoningUi(); return; }
    if (Array.isArray(list)) state.models = list;
    state.settings = { ...(state.settings || {}), smartRoutingEnabled: false };
    if ($('smartRoutingCb')) $('smartRoutingCb').checked = false;
    onModelsChanged?.();
    renderContextVial();
    const m = state.models.find((x) => x.id === id);
    const later = needsKey(m) ? `（还没有 API 密钥，配好前不会用它回答）` : '';
    showToast(m ? `已锁定当前模型：${m.name}${later}` : '已切换默认模型', { undo: true, keep: !!later });
  }

  function bindVial() {
    $('composerVialBtn')?.addEventListener('click', (e) => { e.stopPropagation(); toggle('vial'); });
    $('reasoningTriggerBtn')?.addEventListener('click', (e) => { e.stopPropagation(); toggle('reasoning'); });
    $('vialCloseBtn')?.addEventListener('click', closePopovers);
    $('vialCompactBtn')?.addEventListener('click', () => { closePopovers(); compact(); });
    $('reasoningLevels')?.addEventListener('click', (e) => {
      const b = e.target.closest('[data-effort]');
      if (b) chooseLevel(b.getAttribute('data-effort'));
    });
    const slider = $('reasoningSlider');
    slider?.addEventListener('input', () => {
      document.body.classList.add('reasoning-dragging');
      const pos = Math.min(4, Math.max(0, Math.round(Number(slider.value))));
      $('reasoningTrack')?.style.setProperty('--rp', String(pos / 4));
    });
    slider?.addEventListener('change', () => {
      document.body.classList.remove('reasoning-dragging');
      const pos = Math.min(4, Math.max(0, Math.round(Number(slider.value))));
      chooseLevel(REASONING_LEVELS[pos][0]);
    });
    $('modelSelect')?.addEventListener('change', (e) => chooseModel(e.target.value));
    const btn = $('composerVialBtn');
    const showSpeed = (on) => $('composerSpeedText')?.classList.toggle('visible', on);
    btn?.addEventListener('mouseenter', () => showSpeed(true));
    btn?.addEventListener('mouseleave', () => showSpeed(btn === document.activeElement));
    btn?.addEventListener('focus', () => showSpeed(true));
    btn?.addEventListener('blur', () => showSpeed(false));
  }

  return { renderContextVial, renderReasoningUi, computeTokenBreakdown, getSessionRealUsage, fmtK, bindVial, closePopovers };
}
