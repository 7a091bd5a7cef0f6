// Choice cards under an answer: the options the assistant offers to go on.
import { escHtml } from './markdown.js';

const isHttp = (u) => /^https?:\/\//i.test(String(u || ''));

function optionHtml(opt, card, locked) {
  const selected = card.selectedId && opt.id === card.selectedId;
  const label = opt.label || opt.title || '未命名选项';
  const details = (Array.isArray(opt.details) ? opt.details : opt.details ? [opt.details] : []).filter((d) => String(d).trim());
  const sources = (opt.sources || []).filter((s) => isHttp(s?.url));
  return `<button type="button" class="choice-card${selected ? ' selected' : ''}"${locked ? ' disabled' : ''}`
    + ` data-choice-opt="${escHtml(label)}" data-choice-id="${escHtml(opt.id || '')}">`
    + `<span class="choice-card-label">${escHtml(label)}</span>${selected ? '<span class="choice-card-tag">✓ 已选择</span>' : ''}`
    + (details.length ? `<ul class="choice-card-details">${details.map((d) => `<li>${escHtml(d)}</li>`).join('')}</ul>` : '')
    + (sources.length ? `<span class="choice-card-sources">${sources.map((s) => `<a href="${escHtml(s.url)}" target="_blank" rel="noopener noreferrer">↗ ${escHtml(s.title || s.url)}</a>`).join('')}</span>` : '')
    + '</button>';
}

export function renderChoiceCardsHtml(cards, locked) {
  if (!Array.isArray(cards) || !cards.length) return '';
  const head = locked ? 'Earlier choices · 已锁定' : '点击卡片即可继续';
  return cards.map((card) => {
    const flat = !Array.isArray(card.options) || !card.options.length;
    const options = flat ? [{ id: card.id || 'opt_1', label: card.title || '选项', details: card.summary ? [card.summary] : [] }] : card.options;
    const grounded = !!card.grounded;
    const pill = card.control === 'comparison' ? (grounded ? '已查证对比' : '方案对比') : '分支澄清';
    const title = flat ? '基于已查证数据生成的选项' : (card.title || '请选择方案');
    return `<div class="choice-cards-wrap${locked ? ' locked' : ''}" data-choice-card-id="${escHtml(card.id || '')}">`
      + `<div class="choice-cards-head"><span class="choice-pill${grounded ? ' grounded' : ''}">${pill}</span>`
      + `<span class="choice-cards-title">${escHtml(title)}</span><span class="choice-cards-hint">${head}</span></div>`
      + (card.promptContext ? `<div class="choice-card-context">${escHtml(card.promptContext)}</div>` : '')
      + `<div class="choice-cards-list">${options.map((o) => optionHtml(o, card, locked)).join('')}</div></div>`;
  }).join('');
}
