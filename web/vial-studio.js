// The context vial (how full the active session's context is) and the
// reasoning level control in the composer.
import { escHtml, charCount } from './markdown.js';

const LEVELS = [['auto', '自动'], ['low', '低'], ['medium', '中'], ['high', '高'], ['extra', '极高']];
// Rough token estimate for the meter: characters at 0.65 tokens each.
const tokensOf = (text) => Math.ceil(charCount(text) * 0.65);

export function createVialStudioController({ $, state, saveStoredPref, showToast, getActiveSession, compact }) {
  let popover = null;
  function contextWindow() {
    const bot = state.bots.find((b) => b.id === state.activeBotId);
    const model = (bot && state.models.find((m) => m.id === bot.modelId)) || state.models.find((m) => m.active) || state.models[0];
    return Number(model?.contextWindow) > 0 ? Number(model.contextWindow) : 32768;
  }
  function usedTokens() {
    const s = getActiveSession();
    let used = 0;
    for (const t of s?.turns || []) used += t.usage?.promptTokens ? 0 : tokensOf(t.text) + tokensOf(t.thinking);
    const last = [...(s?.turns || [])].reverse().find((t) => t.usage?.promptTokens);
    if (last) used += Number(last.usage.promptTokens) + Number(last.usage.completionTokens || 0);
    return used + tokensOf(state.streamingText);
  }
  function renderContextVial() {
    const pct = Math.min(100, Math.round((usedTokens() / contextWindow()) * 100));
    const fill = $('composerVialFill');
    if (fill) fill.style.height = `${pct}%`;
    if ($('composerVialText')) $('composerVialText').textContent = `${pct}%`;
    const btn = $('composerVialBtn');
    if (btn) btn.title = `上下文 ${pct}% · 首字 ${state.lastTtftMs || 0}ms · ${Number(state.lastTps || 0).toFixed(1)} tok/s`;
  }
  function closePopovers() { popover?.remove(); popover = null; }
  function openPopover(anchor, html) {
    closePopovers();
    popover = document.createElement('div');
    popover.className = 'vial-popover';
    popover.innerHTML = html;
    anchor.closest('.composer')?.append(popover);
    return popover;
  }
  function bindVial() {
    $('composerVialBtn')?.addEventListener('click', (e) => {
      e.stopPropagation();
      if (popover) { closePopovers(); return; }
      $('composerPlusMenu')?.classList.add('hidden');
      const p = openPopover(e.currentTarget, `<b>上下文用量</b><p>${usedTokens()} / ${contextWindow()} tokens</p><p>首字延迟 ${state.lastTtftMs || 0} ms · ${Number(state.lastTps || 0).toFixed(1)} tok/s</p><button type="button" data-vial-compact="1">压缩上下文</button>`);
      p.querySelector('[data-vial-compact]').addEventListener('click', () => { closePopovers(); compact(); });
    });
    $('reasoningTriggerBtn')?.addEventListener('click', (e) => {
      e.stopPropagation();
      if (popover) { closePopovers(); return; }
      $('composerPlusMenu')?.classList.add('hidden');
      const p = openPopover(e.currentTarget, `<b>推理强度</b>${LEVELS.map(([k, l]) => `<button type="button" data-reasoning="${k}" class="${state.reasoningEffort === k ? 'active' : ''}">${escHtml(l)}</button>`).join('')}`);
      p.addEventListener('click', (ev) => {
        const b = ev.target.closest('[data-reasoning]');
        if (!b) return;
        state.reasoningEffort = b.getAttribute('data-reasoning');
        saveStoredPref('tavro_reasoning', state.reasoningEffort);
        closePopovers();
        showToast(`推理强度：${b.textContent}`);
      });
    });
  }
  return { renderContextVial, bindVial, closePopovers };
}
