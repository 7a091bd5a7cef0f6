// Artifacts panel of the inspector: the files the active session's answers
// produced, listed from their deliverable cards.
import { escHtml } from './markdown.js';
import { extractDeliverableFiles } from './file-cards.js';

export function createArtifactsController({ $, getActiveSession }) {
  function renderArtifacts() {
    const host = $('artifactsHost');
    if (!host) return;
    const files = [];
    for (const t of getActiveSession()?.turns || []) if (t.role === 'assistant') files.push(...extractDeliverableFiles(t));
    host.innerHTML = files.length ? `<section><h5>产出物 <small>${files.length}</small></h5>${files.map((f) => `<div class="insp-row"><code>${escHtml(f.path)}</code></div>`).join('')}</section>` : '';
  }
  return { bindArtifacts() {}, renderArtifacts };
}
