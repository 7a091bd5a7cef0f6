// Drag handle between the chat column and its right-hand pane. Starts by
// itself; needs only the chat view's pane elements.
(() => {
  const byId = (id) => document.getElementById(id);
  const splitter = byId('paneSplitter');
  if (!splitter) return;
  const panes = () => ['sandboxBrowserPane', 'chatInspector', 'thoughtSuitePane'].map(byId).filter(Boolean);
  const shown = (el) => el && !el.classList.contains('hidden') && !el.classList.contains('collapsed') && getComputedStyle(el).display !== 'none';
  const target = () => panes().find(shown) || null;
  const clampWidth = (w) => Math.max(300, Math.min(Math.round(window.innerWidth * 0.72), Math.round(w)));
  const apply = (w) => { const p = target(); if (p) p.style.width = `${clampWidth(w)}px`; };
  const sync = () => {
    splitter.classList.toggle('hidden', !target());
    const stored = Number(localStorage.getItem('tavro.paneWidth'));
    const p = target();
    if (p && stored > 0 && !p.style.width) apply(stored);
  };
  new MutationObserver(sync).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'] });
  sync();
  let start = null;
  splitter.addEventListener('pointerdown', (e) => {
    const p = target();
    if (!p) return;
    start = { x: e.clientX, w: p.getBoundingClientRect().width };
    splitter.setPointerCapture(e.pointerId);
    splitter.classList.add('dragging');
    document.body.classList.add('pane-resizing');
  });
  splitter.addEventListener('pointermove', (e) => { if (start) apply(start.w + start.x - e.clientX); });
  const end = () => {
    if (!start) return;
    start = null;
    splitter.classList.remove('dragging');
    document.body.classList.remove('pane-resizing');
    const p = target();
    if (p) try { localStorage.setItem('tavro.paneWidth', String(Math.round(p.getBoundingClientRect().width))); } catch { /* storage unavailable */ }
  };
  splitter.addEventListener('pointerup', end);
  splitter.addEventListener('pointercancel', end);
  splitter.addEventListener('keydown', (e) => {
    const p = target();
    if (!p) return;
    const w = p.getBoundingClientRect().width;
    if (e.key === 'ArrowLeft') { e.preventDefault(); apply(w + 24); }
    if (e.key === 'ArrowRight') { e.preventDefault(); apply(w - 24); }
  });
  splitter.addEventListener('dblclick', () => {
    try { localStorage.removeItem('tavro.paneWidth'); } catch { /* storage unavailable */ }
    for (const p of panes()) p.style.width = '';
  });
})();
