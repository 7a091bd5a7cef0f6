// Artifacts panel of the inspector: HTML, SVG and other renderable code
// blocks of the session's answers as versions, previewed in an isolated
// frame. The frame is the page file /artifact-frame.html, served under its
// own policy (inline scripts only, no network) and sandboxed without
// same-origin, so an artifact's script runs yet reaches nothing of the page.
import { escHtml } from './markdown.js';

const FENCE = /```[ \t]*(html|svg|mermaid|markdown|md|xml|css)[ \t]*\r?\n([\s\S]*?)```/gi;

export function artifactTitle(code, lang, n) {
  const title = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(code);
  if (title && title[1].trim()) return title[1].trim();
  const h1 = /<h1[^>]*>([\s\S]*?)<\/h1>/i.exec(code);
  if (h1) {
    const t = h1[1].trim();
    if (t.length >= 1 && t.length <= 48 && !t.includes('<')) return t;
  }
  const heading = /^# (.+)$/m.exec(code);
  if (heading) return heading[1].slice(0, 48).trim();
  return `${lang.toUpperCase()} 产物 #${n}`;
}

export function extractArtifactsFromSession(session) {
  const out = [];
  for (const turn of session?.turns || []) {
    if (turn.role !== 'assistant' || !turn.text) continue;
    for (const m of String(turn.text).matchAll(FENCE)) {
      const code = m[2].trim();
      if (code.length < 16) continue;
      const lang = m[1].toLowerCase();
      const n = out.length + 1;
      out.push({ id: `art_${turn.id}_${n}`, turnId: turn.id, lang, title: artifactTitle(code, lang, n), code });
    }
  }
  return out;
}

const BASE_STYLE = 'body{margin:12px;font:14px/1.6 system-ui,sans-serif;color:#111827;background:#ffffff}svg{max-width:100%}pre{background:#f3f4f6;padding:10px;border-radius:6px;overflow:auto}';
const wrap = (body, extra = '') => `<!doctype html><html><head><meta charset="utf-8"><style>${BASE_STYLE}${extra}</style></head><body>${body}</body></html>`;

export function artifactDocument(a) {
  if (a.lang === 'html') return /<html/i.test(a.code) ? a.code : wrap(a.code);
  if (a.lang === 'svg') return wrap(a.code, 'body{display:flex;align-items:center;justify-content:center;min-height:180px}');
  return wrap(`<pre>${escHtml(a.code)}</pre>`);
}

export function createArtifactsController({ $, getActiveSession, copyText, showToast }) {
  let mode = 'preview';
  let selectedId = '';

  function renderArtifactsPanel() {
    const host = $('artifactsHost');
    if (!host) return;
    const list = extractArtifactsFromSession(getActiveSession());
    if (!list.length) {
      host.innerHTML = '<section class="artifacts"><h5>Artifacts 实时画布 <span class="pill">SANDBOX</span></h5>'
        + '<p class="muted">当模型输出 <code>```html</code> / <code>```svg</code> 代码块时，自动在此安全沙箱中实时分栏预览与版本切换。</p></section>';
      return;
    }
    const current = list.find((a) => a.id === selectedId) || list[list.length - 1];
    const body = mode === 'source'
      ? `<pre class="artifact-source">${escHtml(current.code)}</pre>`
      : '<iframe class="artifact-frame" src="/artifact-frame.html" sandbox="allow-scripts" referrerpolicy="no-referrer" title="Artifacts 沙箱预览"></iframe>';
    host.innerHTML = `<section class="artifacts"><h5>Artifacts 实时画布 (${list.length})`
      + `<button type="button" data-art-mode="preview" class="${mode === 'preview' ? 'active' : ''}">预览</button>`
      + `<button type="button" data-art-mode="source" class="${mode === 'source' ? 'active' : ''}">源码</button>`
      + '<button type="button" data-art-copy="1">复制</button></h5>'
      + `<div class="artifact-versions">${list.map((a, i) => `<button type="button" data-art-id="${escHtml(a.id)}" class="${a.id === current.id ? 'active' : ''}">${escHtml(`v${i + 1} · ${a.title} (${a.lang})`)}</button>`).join('')}</div>`
      + `<div class="artifact-stage" data-current-art="${escHtml(current.id)}">${body}</div></section>`;
    const frame = host.querySelector('iframe.artifact-frame');
    if (frame) {
      const doc = artifactDocument(current);
      // The frame's own script takes exactly one document from its parent.
      frame.addEventListener('load', () => frame.contentWindow?.postMessage({ artifactDocument: doc }, '*'), { once: true });
    }
  }

  function bindArtifacts() {
    $('artifactsHost')?.addEventListener('click', (e) => {
      const m = e.target.closest('[data-art-mode]');
      if (m) { mode = m.getAttribute('data-art-mode'); renderArtifactsPanel(); return; }
      const v = e.target.closest('[data-art-id]');
      if (v) { selectedId = v.getAttribute('data-art-id'); renderArtifactsPanel(); return; }
      if (e.target.closest('[data-art-copy]')) {
        const list = extractArtifactsFromSession(getActiveSession());
        const a = list.find((x) => x.id === selectedId) || list[list.length - 1];
        if (!a) return;
        copyText(a.code).then(() => showToast(`已复制 Artifact 源码：${a.title}`));
      }
    });
  }

  return { bindArtifacts, renderArtifacts: renderArtifactsPanel, renderArtifactsPanel };
}
