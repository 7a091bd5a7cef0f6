// Answers become safe HTML here. The page libraries (marked, DOMPurify,
// KaTeX, highlight.js, Mermaid) are used when loaded (the last three on
// first use); each has a fallback of our own so the page renders without
// any of them. Every fragment we build
// ourselves is made from escaped text and put back after sanitising.
import { highlightCode, grammarFallbacks } from './highlight.js';
import { libraryNow, loadLibrary } from './lazy-libs.js';

export { highlightCode };

export function escHtml(text) {
  if (text === undefined || text === null) return '';
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// Cuts count code points so an emoji or a surrogate pair is never split.
export function takeChars(text, n) {
  const chars = Array.from(String(text ?? ''));
  return chars.length <= n ? chars.join('') : chars.slice(0, n).join('');
}
export const charCount = (text) => Array.from(String(text ?? '')).length;

const ALLOWED_URI = /^(?:https?:|data:image\/(?:png|jpeg|jpg|gif|webp|bmp);base64,|blob:)/i;

export const PURIFY_OPTIONS = Object.freeze({
  USE_PROFILES: { html: true },
  FORBID_TAGS: ['style', 'script', 'iframe', 'object', 'embed', 'form', 'textarea', 'button'],
  FORBID_ATTR: ['style', 'onerror', 'onload', 'onclick', 'onmouseover'],
  // An answer must not forge page controls (data-*) nor shadow element ids.
  ALLOW_DATA_ATTR: false,
  SANITIZE_NAMED_PROPS: true,
});

// The sanitiser prefixes every id of an answer with this, so an in-page
// link has to point at the prefixed id.
const ID_PREFIX = 'user-content-';
const URL_ATTRS = new Set(['href', 'src', 'xlink:href', 'action', 'formaction', 'poster', 'background', 'cite', 'srcset']);

// Only address attributes are held to the allowed schemes; ordinary ones
// (type, start, align, colspan …) keep their values.
function checkAddressAttribute(node, data) {
  if (!URL_ATTRS.has(data.attrName)) return;
  const value = String(data.attrValue || '').trim();
  if ((data.attrName === 'href' || data.attrName === 'xlink:href') && /^#[^\s]*$/.test(value)) {
    if (value.length > 1 && !value.startsWith(`#${ID_PREFIX}`)) data.attrValue = `#${ID_PREFIX}${value.slice(1)}`;
    return;
  }
  if (!ALLOWED_URI.test(value)) data.keepAttr = false;
}

export function sanitizeAnswerHtml(html) {
  const { DOMPurify } = globalThis;
  DOMPurify.addHook('uponSanitizeAttribute', checkAddressAttribute);
  try { return DOMPurify.sanitize(html, PURIFY_OPTIONS); } finally { DOMPurify.removeHook('uponSanitizeAttribute'); }
}

// ---------------------------------------------------------------- maths

const SYMBOLS = {
  alpha: 'α', beta: 'β', gamma: 'γ', delta: 'δ', epsilon: 'ε', zeta: 'ζ', eta: 'η', theta: 'θ', iota: 'ι', kappa: 'κ',
  lambda: 'λ', mu: 'μ', nu: 'ν', xi: 'ξ', pi: 'π', rho: 'ρ', sigma: 'σ', tau: 'τ', phi: 'φ', chi: 'χ', psi: 'ψ', omega: 'ω',
  Gamma: 'Γ', Delta: 'Δ', Theta: 'Θ', Lambda: 'Λ', Pi: 'Π', Sigma: 'Σ', Phi: 'Φ', Psi: 'Ψ', Omega: 'Ω',
  sum: '∑', prod: '∏', int: '∫', infty: '∞', pm: '±', mp: '∓', times: '×', cdot: '·', div: '÷', le: '≤', leq: '≤',
  ge: '≥', geq: '≥', ne: '≠', neq: '≠', approx: '≈', equiv: '≡', sim: '∼', to: '→', rightarrow: '→', leftarrow: '←',
  Rightarrow: '⇒', Leftarrow: '⇐', Leftrightarrow: '⇔', in: '∈', notin: '∉', subset: '⊂', subseteq: '⊆', cup: '∪',
  cap: '∩', empty: '∅', forall: '∀', exists: '∃', partial: '∂', nabla: '∇', ldots: '…', cdots: '⋯',
};

function approximateMath(src) {
  let s = escHtml(src);
  for (let pass = 0; pass < 3; pass++) {
    s = s.replace(/\\frac\{([^{}]*)\}\{([^{}]*)\}/g, '<span class="math-frac"><span class="math-num">$1</span><span class="math-den">$2</span></span>')
      .replace(/\\sqrt\{([^{}]*)\}/g, '√<span class="math-sqrt"><span class="math-rad">$1</span></span>')
      .replace(/\\(?:text|mathrm|operatorname)\{([^{}]*)\}/g, '<span class="math-rm">$1</span>')
      .replace(/\\(?:mathbf|boldsymbol|bm)\{([^{}]*)\}/g, '<b>$1</b>');
  }
  s = s.replace(/\\([A-Za-z]+)/g, (m, name) => SYMBOLS[name] ?? m)
    .replace(/\^\{([^{}]*)\}/g, '<sup>$1</sup>').replace(/_\{([^{}]*)\}/g, '<sub>$1</sub>')
    .replace(/\^([A-Za-z0-9+-])/g, '<sup>$1</sup>').replace(/_([A-Za-z0-9+-])/g, '<sub>$1</sub>')
    .replace(/\\[,;:! ]/g, ' ');
  return s;
}

// A formula as a reader would say it in one line: symbols for commands,
// a/b for fractions, no braces or spacing commands.
function mathPlainText(tex) {
  let s = String(tex ?? '').trim();
  for (let pass = 0; pass < 3; pass++) {
    s = s.replace(/\\[dt]?frac\{([^{}]*)\}\{([^{}]*)\}/g, (m, a, b) => `${a.length > 1 ? `(${a})` : a}/${b.length > 1 ? `(${b})` : b}`)
      .replace(/\\sqrt\{([^{}]*)\}/g, (m, a) => (a.length > 1 ? `√(${a})` : `√${a}`))
      .replace(/\\(?:text|mathrm|operatorname|mathbf|boldsymbol|bm|mathit)\{([^{}]*)\}/g, '$1');
  }
  return s.replace(/\\\\/g, ' ').replace(/\\[,;:! ]/g, ' ')
    .replace(/\\(left|right)\b/g, '')
    .replace(/\\([A-Za-z]+)/g, (m, name) => SYMBOLS[name] ?? name)
    .replace(/[{}]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

// A streaming reply is re-rendered whole many times a second; its formulas
// need typesetting once.
const mathCache = new Map();

export function renderMathHtml(tex, display) {
  const key = `${display ? 'D' : 'I'}${globalThis.katex ? 'K' : ''}:${tex}`;
  let html = mathCache.get(key);
  if (html === undefined) {
    html = renderMathUncached(tex, display);
    if (mathCache.size >= 2000) mathCache.delete(mathCache.keys().next().value);
    mathCache.set(key, html);
  }
  return html;
}

function renderMathUncached(tex, display) {
  const src = String(tex ?? '').trim();
  const tag = display ? 'div' : 'span';
  const mode = display ? 'display' : 'inline';
  const katex = libraryNow('katex');
  if (katex && typeof katex.renderToString === 'function') {
    try {
      const html = katex.renderToString(src, { displayMode: !!display, throwOnError: false, strict: 'ignore', trust: false });
      return `<${tag} class="md-math ${mode} katex-rendered" role="math" aria-label="${escHtml(src)}">${html}</${tag}>`;
    } catch { /* approximation below */ }
  }
  return `<${tag} class="md-math ${mode}" role="math" aria-label="${escHtml(src)}">${approximateMath(src)}</${tag}>`;
}

// Single-dollar spans: a short formula is maths, prices are not.
function replaceDollarMath(text, render) {
  let out = '';
  let i = 0;
  while (i < text.length) {
    const j = text.indexOf('$', i);
    if (j < 0) { out += text.slice(i); break; }
    const skip = () => { out += text.slice(i, j + 1); i = j + 1; };
    const next = text[j + 1] ?? '';
    if ((j > 0 && text[j - 1] === '\\') || next === '' || /\s/.test(next) || next === '$') { skip(); continue; }
    const k = text.indexOf('$', j + 1);
    const nl = text.indexOf('\n', j + 1);
    if (k < 0 || (nl >= 0 && nl < k)) { skip(); continue; }
    const content = text.slice(j + 1, k);
    if (/\s$/.test(content) || /^\d+(?:[.,]\d+)*$/.test(content) || /^\d+(?:[.,]\d+)*[^$\n]*\$?$/.test(text.slice(j + 1))) { skip(); continue; }
    out += text.slice(i, j) + render(content);
    i = k + 1;
  }
  return out;
}

function replaceInlineMath(text, render) {
  // Inline code spans are left alone.
  return text.split(/(`[^`\n]*`)/).map((part, idx) => {
    if (idx % 2 === 1) return part;
    const paren = part.replace(/\\\(([^\n]+?)\\\)/g, (m, tex) => render(tex));
    return replaceDollarMath(paren, render);
  }).join('');
}

// -------------------------------------------------------------- diagrams

let arrowCounter = 0;
let mermaidRenderCounter = 0;
const DIAGRAM_KINDS = /^(flowchart|graph|sequencediagram|statediagram|classdiagram|erdiagram|gantt|pie|mindmap|timeline|journey|gitgraph|quadrantchart|xychart-beta)/i;

const shortLabel = (s) => (charCount(s) > 18 ? takeChars(s, 17) + '…' : s);

function parseNodeToken(tok) {
  const m = /^([A-Za-z0-9_]+)\s*(?:\(\((.*)\)\)|\{(.*)\}|\((.*)\)|\[(.*)\])?$/.exec(tok.trim());
  if (!m) return null;
  const strip = (s) => s.trim().replace(/^"(.*)"$/, '$1');
  if (m[2] !== undefined) return { id: m[1], label: strip(m[2]), shape: 'circle' };
  if (m[3] !== undefined) return { id: m[1], label: strip(m[3]), shape: 'diamond' };
  if (m[4] !== undefined) return { id: m[1], label: strip(m[4]), shape: 'round' };
  if (m[5] !== undefined) return { id: m[1], label: strip(m[5]), shape: 'box' };
  return { id: m[1], label: m[1], shape: 'box', bare: true };
}

function drawFlowchart(lines, dir) {
  const nodes = new Map();
  const edges = [];
  const declare = (n) => {
    const old = nodes.get(n.id);
    if (!old) nodes.set(n.id, { ...n });
    else if (!n.bare && n.label !== n.id) { old.label = n.label; old.shape = n.shape; }
    return n.id;
  };
  for (const raw of lines) {
    const line = raw.trim();
    if (!line || line.startsWith('%%') || /^(subgraph|end|style|classDef|class)\b/.test(line)) continue;
    const em = /^(.+?)\s*(-->|==>|-\.->|---)\s*(?:\|([^|]*)\|)?\s*(.+)$/.exec(line);
    if (em) {
      const a = parseNodeToken(em[1]);
      const b = parseNodeToken(em[4]);
      if (a && b) { edges.push({ from: declare(a), to: declare(b), label: (em[3] || '').trim() }); continue; }
    }
    const n = parseNodeToken(line);
    if (n) declare(n);
  }
  if (!nodes.size) return '';
  const ids = [...nodes.keys()];
  const layer = new Map();
  const hasIncoming = new Set(edges.map((e) => e.to));
  let roots = ids.filter((id) => !hasIncoming.has(id));
  if (!roots.length) roots = [ids[0]];
  const queue = [];
  for (const r of roots) { layer.set(r, 0); queue.push(r); }
  while (queue.length) {
    const id = queue.shift();
    for (const e of edges) if (e.from === id && !layer.has(e.to)) { layer.set(e.to, layer.get(id) + 1); queue.push(e.to); }
  }
  for (const id of ids) if (!layer.has(id)) layer.set(id, 0);
  const W = 148, H = 42, GX = 56, GY = 48, M = 24;
  const horizontal = dir === 'LR' || dir === 'RL';
  const byLayer = [];
  for (const id of ids) (byLayer[layer.get(id)] ||= []).push(id);
  const pos = new Map();
  const layers = byLayer.length;
  const widest = Math.max(...byLayer.map((l) => (l ? l.length : 0)));
  byLayer.forEach((list, li) => (list || []).forEach((id, k) => {
    let x, y;
    if (horizontal) {
      const col = dir === 'RL' ? layers - 1 - li : li;
      x = M + col * (W + GX); y = M + k * (H + GY);
    } else { x = M + k * (W + GX); y = M + li * (H + GY); }
    pos.set(id, { x, y });
  }));
  const across = horizontal ? layers : widest;
  const down = horizontal ? widest : layers;
  const vw = Math.max(240, 2 * M + across * W + (across - 1) * GX);
  const vh = Math.max(100, 2 * M + down * H + (down - 1) * GY);
  const aid = `tq_arrow_${++arrowCounter}`;
  let svg = `<svg class="mermaid-local" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${vw} ${vh}" width="${vw}" height="${vh}"><defs><marker id="${aid}" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto"><path d="M0,0L10,5L0,10z" fill="currentColor"/></marker></defs>`;
  for (const e of edges) {
    const a = pos.get(e.from), b = pos.get(e.to);
    let x1, y1, x2, y2;
    if (horizontal) {
      const ltr = b.x >= a.x;
      x1 = ltr ? a.x + W : a.x; y1 = a.y + H / 2; x2 = ltr ? b.x : b.x + W; y2 = b.y + H / 2;
    } else { x1 = a.x + W / 2; y1 = a.y + H; x2 = b.x + W / 2; y2 = b.y; }
    svg += `<line x1="${x1}" y1="${y1}" x2="${x2}" y2="${y2}" stroke="currentColor" stroke-width="1.4" marker-end="url(#${aid})"/>`;
    if (e.label) svg += `<text x="${(x1 + x2) / 2}" y="${(y1 + y2) / 2 - 5}" text-anchor="middle" font-size="11" fill="currentColor">${escHtml(shortLabel(e.label))}</text>`;
  }
  for (const [id, n] of nodes) {
    const { x, y } = pos.get(id);
    if (n.shape === 'diamond') {
      svg += `<polygon points="${x + W / 2},${y - 4} ${x + W},${y + H / 2} ${x + W / 2},${y + H + 4} ${x},${y + H / 2}" class="mmd-node"/>`;
    } else {
      svg += `<rect x="${x}" y="${y}" width="${W}" height="${H}" rx="${n.shape === 'round' || n.shape === 'circle' ? 20 : 8}" class="mmd-node"/>`;
    }
    svg += `<text x="${x + W / 2}" y="${y + H / 2 + 4}" text-anchor="middle" font-size="12" fill="currentColor">${escHtml(shortLabel(n.label))}</text>`;
  }
  return svg + '</svg>';
}

function drawSequence(lines) {
  const actors = [];
  const msgs = [];
  const actor = (name) => { if (!actors.includes(name)) actors.push(name); };
  const NAME = '[A-Za-z0-9_\\u4e00-\\u9fff]+';
  const msgRe = new RegExp(`^(${NAME})\\s*(-->>|->>|-->|->)\\s*(${NAME})\\s*:\\s*(.*)$`);
  for (const raw of lines) {
    const line = raw.trim();
    const p = /^participant\s+(.+)$/.exec(line);
    if (p) { actor(p[1].trim()); continue; }
    const m = msgRe.exec(line);
    if (m) { actor(m[1]); actor(m[3]); msgs.push({ from: m[1], to: m[3], dashed: m[2].startsWith('--'), text: m[4] }); }
  }
  if (!actors.length) return '';
  const CW = 156, M = 24, TOP = 20;
  const vw = Math.max(280, 2 * M + actors.length * CW);
  const vh = 20 + 60 + 38 * Math.max(1, msgs.length) + 24;
  const cx = (name) => M + actors.indexOf(name) * CW + CW / 2;
  const aid = `tq_arrow_${++arrowCounter}`;
  let svg = `<svg class="mermaid-local" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${vw} ${vh}" width="${vw}" height="${vh}"><defs><marker id="${aid}" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto"><path d="M0,0L10,5L0,10z" fill="currentColor"/></marker></defs>`;
  for (const a of actors) {
    const x = cx(a);
    svg += `<rect x="${x - 56}" y="${TOP}" width="112" height="32" rx="6" class="mmd-node"/><text x="${x}" y="${TOP + 20}" text-anchor="middle" font-size="12" fill="currentColor">${escHtml(shortLabel(a))}</text>`;
    svg += `<line x1="${x}" y1="${TOP + 32}" x2="${x}" y2="${vh - 12}" stroke="currentColor" stroke-dasharray="4 4" opacity="0.5"/>`;
  }
  msgs.forEach((m, i) => {
    const y = TOP + 64 + 38 * i;
    svg += `<line x1="${cx(m.from)}" y1="${y}" x2="${cx(m.to)}" y2="${y}" stroke="currentColor"${m.dashed ? ' stroke-dasharray="5 4"' : ''} marker-end="url(#${aid})"/>`;
    svg += `<text x="${(cx(m.from) + cx(m.to)) / 2}" y="${y - 6}" text-anchor="middle" font-size="11" fill="currentColor">${escHtml(m.text)}</text>`;
  });
  return svg + '</svg>';
}

export function renderMermaidBlockHtml(source) {
  const src = String(source ?? '').trim();
  if (!src) return '';
  // Directives and comments (%%) ahead of the diagram kind do not decide it.
  const all = src.split('\n');
  const lines = all.slice(Math.max(0, all.findIndex((l) => !l.trim().startsWith('%%'))));
  const first = (lines[0] || '').trim();
  let picture = '';
  const fm = /^(?:flowchart|graph)\s+(TD|TB|LR|RL)\b/i.exec(first);
  if (fm) picture = drawFlowchart(lines.slice(1), fm[1].toUpperCase());
  else if (/^sequenceDiagram\b/i.test(first)) picture = drawSequence(lines.slice(1));
  if (!picture && !DIAGRAM_KINDS.test(first)) return '';
  return `<div class="mermaid-box" data-mermaid-pending="1"><div class="mermaid-head"><span>mermaid · 本地矢量图</span><button type="button" class="mermaid-src-btn">查看源码</button></div>`
    + `<div class="mermaid-stage">${picture || '<div class="mermaid-wait">正在离线渲染 Mermaid 矢量图…</div>'}</div>`
    + `<pre class="mermaid-raw hidden">${escHtml(src)}</pre></div>`;
}

export const MERMAID_CONFIG_KEYS = ['htmlLabels', 'flowchart', 'theme', 'themeCSS', 'fontFamily'];

function mermaidConfig() {
  const light = document.documentElement.getAttribute('data-theme') === 'light';
  return {
    startOnLoad: false,
    securityLevel: 'strict',
    theme: light ? 'default' : 'dark',
    fontFamily: '"Inter", "PingFang SC", "Microsoft YaHei", sans-serif',
    // SVG text labels survive the SVG sanitiser; HTML labels (foreignObject) do not.
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    // An init block inside an answer cannot switch these back.
    secure: ['secure', 'securityLevel', 'startOnLoad', 'maxTextSize', 'suppressErrorRendering', 'maxEdges', ...MERMAID_CONFIG_KEYS],
  };
}

export async function hydrateMermaidDiagrams(root) {
  if (!root || typeof root.querySelectorAll !== 'function') return;
  if (!root.querySelector('[data-mermaid-pending="1"]')) return;
  const mermaid = await loadLibrary('mermaid');
  if (!mermaid) return;
  try { mermaid.initialize(mermaidConfig()); } catch { /* a second initialisation may refuse */ }
  for (const box of root.querySelectorAll('[data-mermaid-pending="1"]')) {
    box.setAttribute('data-mermaid-pending', '0');
    const stage = box.querySelector('.mermaid-stage');
    const raw = box.querySelector('.mermaid-raw')?.textContent || '';
    const hadPicture = !!stage?.querySelector('svg');
    try {
      const { svg } = await mermaid.render(`tavro_mmd_${++mermaidRenderCounter}`, raw);
      if (!stage || !/<svg[\s>]/i.test(svg || '')) throw new Error('no picture');
      const purify = globalThis.DOMPurify;
      const clean = purify ? purify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true } }) : '';
      if (!clean) throw new Error('sanitiser missing');
      stage.innerHTML = clean;
      stage.firstElementChild?.classList.add('mermaid-svg');
    } catch {
      document.getElementById(`dtavro_mmd_${mermaidRenderCounter}`)?.remove();
      if (!hadPicture && stage) stage.innerHTML = '<div class="mermaid-wait">该图表语法无法自动排版，请点击右上角「查看源码」。</div>';
    }
  }
}

// ------------------------------------------------------------ code blocks

function codeBlockHtml(rawBody, lang, streaming) {
  const body = String(rawBody ?? '').replace(/\s+$/, '');
  if (!streaming && lang.toLowerCase() === 'mermaid') {
    const box = renderMermaidBlockHtml(body);
    if (box) return box;
  }
  const label = lang || 'code';
  const lines = body ? body.split('\n').length : 0;
  const foldable = !streaming && lines >= 35;
  const cls = ['code-block', foldable ? 'collapsible collapsed' : '', streaming ? 'streaming' : ''].filter(Boolean).join(' ');
  const fold = foldable ? `<button type="button" class="code-fold-btn" data-lines="${lines}">展开全部 (${lines} 行)</button>` : '';
  return `<div class="${cls}"><div class="code-head"><span class="code-lang">${escHtml(label)}${streaming ? ' · 生成中…' : ''}</span>`
    + `<span class="code-head-actions">${fold}<button type="button" class="code-copy-btn">复制代码</button></span></div>`
    + `<pre><code class="lang-${escHtml(label)}">${highlightCode(body, lang)}</code></pre></div>`;
}

// -------------------------------------------------------------- markdown

function renderInline(escaped) {
  const codes = [];
  const maths = [];
  let s = escaped.replace(/`([^`\n]+)`/g, (m, c) => { codes.push(`<code>${c}</code>`); return `\u0000ICODE_${codes.length - 1}\u0000`; });
  // The text is escaped already; maths wants the source back.
  const unescape = (t) => t.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
  s = replaceInlineMath(s, (tex) => { maths.push(renderMathHtml(unescape(tex), false)); return `\u0000IMATH_${maths.length - 1}\u0000`; });
  s = s.replace(/!\[([^\]\n]*)\]\(((?:https?:\/\/|data:image\/[A-Za-z]+;base64,|blob:)[^\s)]+)\)/g,
    (m, alt, url) => `<img class="md-inline-img" loading="lazy" alt="${alt}" src="${url}">`);
  s = s.replace(/\[([^\]\n]+)\]\((https?:\/\/[^\s)]+)\)/g, (m, text, url) => `<a href="${url}" target="_blank" rel="noopener noreferrer">${text}</a>`);
  s = s.replace(/\[([^\]\n]+)\]\(#([\w-]+)\)/g, (m, text, id) => `<a href="#${ID_PREFIX}${id}">${text}</a>`);
  s = s.replace(/~~([^~\n]+)~~/g, '<del>$1</del>');
  s = s.replace(/\*\*([^*\n]+)\*\*/g, '<strong>$1</strong>');
  s = s.replace(/(^|[^\w*])\*(?!\s)([^*\n]+?)(?<!\s)\*(?!\*)/g, '$1<em>$2</em>');
  s = s.replace(/\u0000IMATH_(\d+)\u0000/g, (m, i) => maths[+i]);
  return s.replace(/\u0000ICODE_(\d+)\u0000/g, (m, i) => codes[+i]);
}

const SEPARATOR_ROW = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/;
function splitRow(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|') && !t.endsWith('\\|')) t = t.slice(0, -1);
  return t.split(/(?<!\\)\|/).map((c) => c.replace(/\\\|/g, '|').trim());
}

function builtinParse(text) {
  const lines = escHtml(text).split('\n');
  const out = [];
  let list = null;
  let quote = null;
  const closeList = () => { if (list) { out.push(`</${list}>`); list = null; } };
  const closeQuote = () => { if (quote) { out.push(`<blockquote><p>${quote.join('<br>')}</p></blockquote>`); quote = null; } };
  const isToken = (l) => /^\u0000(CODEBLOCK|MATHBLOCK)_\d+\u0000$/.test(l.trim());
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (!line.trim()) { closeList(); closeQuote(); continue; }
    if (isToken(line)) { closeList(); closeQuote(); out.push(line.trim()); continue; }
    if (line.includes('|') && i + 1 < lines.length && SEPARATOR_ROW.test(lines[i + 1])) {
      closeList(); closeQuote();
      const head = splitRow(line);
      const align = splitRow(lines[i + 1]).map((c) => {
        const l = c.startsWith(':'), r = c.endsWith(':');
        return l && r ? ' align="center"' : r ? ' align="right"' : l ? ' align="left"' : '';
      });
      let html = `<div class="table-wrap"><table class="md-table"><thead><tr>${head.map((c, k) => `<th${align[k] || ''}>${renderInline(c)}</th>`).join('')}</tr></thead><tbody>`;
      i += 2;
      for (; i < lines.length && lines[i].includes('|') && lines[i].trim() && !isToken(lines[i]); i++) {
        const cells = splitRow(lines[i]);
        html += `<tr>${head.map((_, k) => `<td${align[k] || ''}>${renderInline(cells[k] ?? '')}</td>`).join('')}</tr>`;
      }
      i--;
      out.push(html + '</tbody></table></div>');
      continue;
    }
    const q = /^&gt;\s?(.*)$/.exec(line);
    if (q) { closeList(); (quote ||= []).push(renderInline(q[1])); continue; }
    closeQuote();
    if (/^\s*([-*_])\1{2,}\s*$/.test(line) && /^\s*(-+|\*+|_+)\s*$/.test(line)) { closeList(); out.push('<hr class="md-hr">'); continue; }
    const h = /^(#{1,4})\s+(.*)$/.exec(line);
    if (h) { closeList(); const lv = h[1].length + 2; out.push(`<h${lv} class="md-h">${renderInline(h[2])}</h${lv}>`); continue; }
    const li = /^([ \t]*)(?:([-*•])|(\d+)\.)\s+(.*)$/.exec(line);
    if (li) {
      const indent = Math.min(3, Math.floor(li[1].replace(/\t/g, '  ').length / 2));
      const kind = li[2] ? 'ul' : 'ol';
      if (list !== kind) {
        closeList();
        const start = kind === 'ol' ? Number(li[3]) : 1;
        out.push(start !== 1 ? `<ol start="${start}">` : `<${kind}>`);
        list = kind;
      }
      const task = li[2] ? /^\[([ xX])\]\s+(.*)$/.exec(li[4]) : null;
      if (task) {
        const ticked = task[1] !== ' ' ? ' checked' : '';
        out.push(`<li class="indent-${indent} task-item"><input type="checkbox" disabled${ticked}> ${renderInline(task[2])}</li>`);
      } else out.push(`<li class="indent-${indent}">${renderInline(li[4])}</li>`);
      continue;
    }
    closeList();
    out.push(`<p>${renderInline(line)}</p>`);
  }
  closeList(); closeQuote();
  return out.join('\n');
}

function libraryParse(text, mathBlocks, notes = [], scope = '') {
  const { marked } = globalThis;
  const inline = [];
  const prep = (src) => replaceInlineMath(src.replace(/\u0000CODEBLOCK_(\d+)\u0000/g, '\n\nTAVROCODEBLOCK$1TOKEN\n\n')
    .replace(/\u0000MATHBLOCK_(\d+)\u0000/g, '\n\nTAVROMATHBLOCK$1TOKEN\n\n'),
  (tex) => { inline.push(renderMathHtml(tex, false)); return `TAVROIMATH${inline.length - 1}TOKEN`; });
  const parse = typeof marked.parse === 'function' ? marked.parse : marked;
  const md = (src) => parse(prep(src), { gfm: true, breaks: true, async: false });
  // The notes go through the sanitiser with the rest, which prefixes their ids.
  const html = withFootnotes(md(text), notes, md, '', scope);
  const clean = sanitizeAnswerHtml(html);
  const tpl = document.createElement('template');
  tpl.innerHTML = clean;
  // The sanitiser lets any data: address through on images; only image
  // types may stay.
  for (const img of tpl.content.querySelectorAll('img')) {
    if (!ALLOWED_URI.test(img.getAttribute('src') || '')) img.remove();
  }
  for (const a of tpl.content.querySelectorAll('a[href]')) {
    if (/^https?:/i.test(a.getAttribute('href'))) { a.setAttribute('target', '_blank'); a.setAttribute('rel', 'noopener noreferrer'); }
  }
  // A task item shows its box, not a bullet as well.
  for (const box of tpl.content.querySelectorAll('li > input[type="checkbox"]:first-child')) box.parentElement.classList.add('task-item');
  for (const table of tpl.content.querySelectorAll('table')) {
    const wrap = document.createElement('div');
    wrap.className = 'table-wrap';
    table.classList.add('md-table');
    table.replaceWith(wrap);
    wrap.append(table);
  }
  return { html: tpl.innerHTML, inline };
}

// Footnotes: "[^label]: text" defines a note (lines indented by four go
// on with it) and a "[^label]" with a definition becomes a numbered
// reference; the notes follow the answer in the order first referenced, a
// note never referenced is dropped and a reference without a note stays as
// typed. Left to the library, the definition would be read as a link
// reference and vanish, and the marker would become a dead link.
const FOOTNOTE_DEF = /^ {0,3}\[\^([^\]\s]+)\]:[ \t]?(.*)$/;
const INDENTED = /^(?: {4}|\t)/;

function takeFootnotes(src) {
  if (!src.includes('[^')) return { src, notes: [] };
  const lines = src.split('\n');
  const defs = new Map();
  const kept = [];
  for (let i = 0; i < lines.length; i++) {
    const m = FOOTNOTE_DEF.exec(lines[i]);
    if (!m) { kept.push(lines[i]); continue; }
    const body = [m[2]];
    while (i + 1 < lines.length && (INDENTED.test(lines[i + 1]) || (!lines[i + 1].trim() && INDENTED.test(lines[i + 2] || '')))) {
      body.push(lines[++i].replace(INDENTED, ''));
    }
    const key = m[1].toLowerCase();
    if (!defs.has(key)) defs.set(key, body.join('\n'));
  }
  if (!defs.size) return { src, notes: [] };
  const notes = [];
  const numberOf = new Map();
  const refs = (part) => part.replace(/\[\^([^\]\s]+)\]/g, (m, label) => {
    const key = label.toLowerCase();
    if (!defs.has(key)) return m;
    if (!numberOf.has(key)) { notes.push({ text: defs.get(key), refs: 0 }); numberOf.set(key, notes.length); }
    const n = numberOf.get(key);
    notes[n - 1].refs += 1;
    return `TAVROFNREF${n}X${notes[n - 1].refs}TOKEN`;
  });
  // A marker inside inline code stays as it is.
  const out = kept.join('\n').split(/(`+[^`\n]*?`+)/).map((part, k) => (k % 2 ? part : refs(part))).join('');
  return { src: out, notes };
}

// Every rendered message's notes get ids of their own: its scope (an
// answer's id), else one drawn for this rendering alone, so a reference
// never jumps into another message's notes, not even an identical one's.
let unscopedRenders = 0;
function noteScope(scope) {
  const given = String(scope || '').replace(/[^\w-]/g, '');
  return `${given || `m${(unscopedRenders += 1).toString(36)}`}-`;
}

// `render` turns a note's text into HTML; `prefix` goes before every id
// and in-page address (empty when the sanitiser adds it later) and then
// the answer's own scope.
function withFootnotes(html, notes, render, idPrefix, scope) {
  if (!notes.length) return html;
  const prefix = `${idPrefix}${scope}`;
  const body = html.replace(/TAVROFNREF(\d+)X(\d+)TOKEN/g, (m, n, k) => `<sup class="fn-ref"><a href="#${prefix}fn-${n}" id="${prefix}fnref-${n}${k === '1' ? '' : `-${k}`}">${n}</a></sup>`);
  const items = notes.map((note, i) => {
    const back = `<a href="#${prefix}fnref-${i + 1}" class="fn-back" aria-label="返回正文">↩</a>`;
    const inner = render(note.text).trim();
    const withBack = inner.endsWith('</p>') ? `${inner.slice(0, -4)} ${back}</p>` : `${inner} ${back}`;
    return `<li id="${prefix}fn-${i + 1}">${withBack}</li>`;
  });
  return `${body}<section class="footnotes"><hr class="md-hr"><ol>${items.join('')}</ol></section>`;
}

// Saved turns are re-rendered whole on every feed rebuild; their HTML only
// depends on the text and on which libraries are loaded.
const renderCache = new Map();
const CACHE_LIMIT = 600;

// `scope` (an answer's id) keeps the answer's footnote ids apart from other
// answers' on the same page.
export function renderMarkdown(text, scope = '') {
  const src = String(text ?? '');
  const key = `${scope}\u0000${src}`;
  // Notes without a scope get ids drawn afresh, so that HTML is never reused.
  const fresh = !scope && src.includes('[^');
  const libs = `${!!globalThis.marked}${!!globalThis.DOMPurify}${!!globalThis.katex}${!!globalThis.hljs}`;
  const hit = fresh ? null : renderCache.get(key);
  if (hit && hit.libs === libs) return hit.html;
  const fallbacksBefore = grammarFallbacks();
  const html = renderMarkdownUncached(src, scope);
  // Diagram boxes carry page-unique ids and are rendered afresh.
  if (!fresh && !html.includes('mermaid-box') && grammarFallbacks() === fallbacksBefore) {
    if (renderCache.size >= CACHE_LIMIT) renderCache.delete(renderCache.keys().next().value);
    renderCache.set(key, { libs, html });
  }
  return html;
}

function renderMarkdownUncached(text, scope) {
  let src = String(text ?? '').replace(/\r\n/g, '\n');
  const notesScope = noteScope(scope);
  if (!src.trim()) return '';
  const codes = [];
  const maths = [];
  const parkCode = (html) => { codes.push(html); return `\n\u0000CODEBLOCK_${codes.length - 1}\u0000\n`; };
  src = src.replace(/```([A-Za-z0-9_+#.-]*)\n([\s\S]*?)```/g, (m, lang, body) => parkCode(codeBlockHtml(body, lang, false)));
  const open = src.indexOf('```');
  if (open >= 0) {
    const m = /^```([A-Za-z0-9_+#.-]*)(?:\n([\s\S]*))?$/.exec(src.slice(open));
    if (m) src = src.slice(0, open) + parkCode(codeBlockHtml(m[2] || '', m[1], true));
  }
  src = src.replace(/\$\$([\s\S]+?)\$\$|\\\[([\s\S]+?)\\\]/g, (m, a, b) => {
    maths.push(renderMathHtml(a ?? b, true));
    return `\n\u0000MATHBLOCK_${maths.length - 1}\u0000\n`;
  });
  const footnotes = takeFootnotes(src);
  src = footnotes.src;
  let html = null;
  let inline = [];
  if (globalThis.marked && globalThis.DOMPurify && typeof document !== 'undefined') {
    try { ({ html, inline } = libraryParse(src, maths, footnotes.notes, notesScope)); } catch { html = null; }
  }
  if (html !== null) {
    html = html.replace(/TAVROIMATH(\d+)TOKEN/g, (m, i) => inline[+i] ?? '')
      .replace(/<p>\s*TAVROMATHBLOCK(\d+)TOKEN\s*<\/p>|TAVROMATHBLOCK(\d+)TOKEN/g, (m, a, b) => maths[+(a ?? b)] ?? '')
      .replace(/<p>\s*TAVROCODEBLOCK(\d+)TOKEN\s*<\/p>|TAVROCODEBLOCK(\d+)TOKEN/g, (m, a, b) => codes[+(a ?? b)] ?? '');
    return html;
  }
  // Our own parser's output is not sanitised, so its ids carry the prefix already.
  return withFootnotes(builtinParse(src), footnotes.notes, builtinParse, ID_PREFIX, notesScope)
    .replace(/\u0000MATHBLOCK_(\d+)\u0000/g, (m, i) => maths[+i])
    .replace(/\u0000CODEBLOCK_(\d+)\u0000/g, (m, i) => codes[+i]);
}

// Where a streaming answer can be cut into finished blocks: after a blank
// line outside a code fence or a display formula, once the next line has
// begun and can only start a new block (not indented, not a list item: a
// loose list, an item's next paragraph or an indented code block carries
// on across blank lines). Searched from `from` (itself such a place, or
// 0). A block before the cut renders the same whatever follows, so it need
// not be rendered again.
export function lastBlockCut(text, from = 0) {
  let cut = from;
  let fence = '';
  let math = false;
  let blankEnd = -1;
  let at = from;
  while (at < text.length) {
    let end = text.indexOf('\n', at);
    const line = text.slice(at, end < 0 ? text.length : end);
    // A bare number may still become an ordered item.
    if (blankEnd >= 0 && line.trim() && (end >= 0 || !/^\d+$/.test(line))) {
      if (!/^\s|^(?:[-*+]|\d{1,9}[.)])(?:\s|$)/.test(line)) cut = blankEnd;
      blankEnd = -1;
    }
    if (end < 0) break; // the last line is still being written
    end += 1;
    const f = /^\s{0,3}(`{3,}|~{3,})(.*)$/.exec(line);
    if (fence ? f && f[1][0] === fence[0] && f[1].length >= fence.length && !f[2].trim() : f) fence = fence ? '' : f[1];
    else if (!fence && (line.match(/\$\$|\\\[|\\\]/g) || []).length % 2 === 1) math = !math;
    else if (!fence && !math && !line.trim()) blankEnd = end;
    at = end;
  }
  return cut;
}

// A link reference defined late changes blocks above it.
// An answer as the words a reader sees, for places that show text and not
// HTML (a tooltip, a toast): notes, markers, links, emphasis, fences and
// table rules are taken off, whitespace is squashed.
export function markdownPlainText(text) {
  const src = String(text ?? '').replace(/\r\n/g, '\n')
    .replace(/\$\$([\s\S]+?)\$\$|\\\[([\s\S]+?)\\\]/g, (m, a, b) => ` ${mathPlainText(a ?? b)} `);
  return replaceInlineMath(src, mathPlainText)
    .replace(/^ {0,3}\[\^[^\]\s]+\]:.*(?:\n(?: {4}|\t).*)*/gm, '')
    .replace(/\[\^[^\]\s]+\]/g, '')
    .replace(/^ {0,3}(?:```|~~~).*$/gm, '')
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]+)\]\([^)]*\)/g, '$1')
    .replace(/^ {0,3}#{1,6}\s+/gm, '')
    .replace(/^ {0,3}>\s?/gm, '')
    .replace(/^ {0,3}(?:[-*+]|\d+[.)])\s+(?:\[[ xX]\]\s+)?/gm, '')
    .replace(/^ {0,3}(?:[-*_]\s*){3,}$/gm, '')
    .replace(/^\s*\|?(?:\s*:?-{3,}:?\s*\|)+\s*(?::?-{3,}:?)?\s*$/gm, '')
    .replace(/\s*\|\s*/g, ' ')
    .replace(/(\*\*|__|~~)(?=\S)([^]*?\S)\1/g, '$2')
    .replace(/(^|[^\w*])\*(?=\S)([^*\n]*?\S)\*/g, '$1$2')
    .replace(/`+([^`]*)`+/g, '$1')
    .replace(/\s+/g, ' ')
    .trim();
}

export const hasLinkDefinition = (text) => /^ {0,3}\[[^\]\n]+\]:/m.test(text);

export function renderThinkingHtml(text, open) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  return `<details class="think-box"${open ? ' open' : ''}><summary>思考过程（${charCount(t)} 字）</summary><div class="think-body">${renderMarkdown(t)}</div></details>`;
}

export function renderUnifiedDiffHtml(diff) {
  const t = String(diff ?? '').trim();
  if (!t) return '';
  return t.split('\n').map((line) => {
    const kind = line.startsWith('+++') || line.startsWith('---') ? 'diff-meta'
      : line.startsWith('@@') ? 'diff-hunk' : line.startsWith('+') ? 'diff-add' : line.startsWith('-') ? 'diff-del' : 'diff-ctx';
    return `<div class="diff-line ${kind}">${escHtml(line)}</div>`;
  }).join('');
}
