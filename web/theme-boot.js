// Runs before the page's own frame is drawn (only the start-up outline comes
// first): the native side serves the page with the saved theme on <html>;
// the palette, accent and layout mode kept in this page's storage are
// applied here so nothing switches once the app starts.
(() => {
  const root = document.documentElement;
  const light = root.getAttribute('data-theme') === 'light';
  let get = () => null;
  try { get = (k) => localStorage.getItem(k); } catch { /* storage unavailable */ }
  try {
    const palette = get('tavro_palette');
    const fits = (light ? ['crystal', 'alabaster', 'studio'] : ['obsidian', 'warm']).includes(palette);
    root.setAttribute('data-palette', fits ? palette : light ? 'crystal' : 'obsidian');
    const accent = get('tavro_accent');
    if (['iris', 'cobalt', 'cyan', 'amber', 'mono'].includes(accent)) root.setAttribute('data-accent', accent);
    if (get('tavro_ws_mode') === 'chat') root.setAttribute('data-mode', 'chat');
  } catch { /* the app sets them at start */ }
})();

// The start-up outline is taken away by the app once it has drawn; when
// the app never gets there (a module that fails to load or throws, a
// rejected promise nobody handles, or no start after 15 s) it goes anyway,
// so the failure behind it shows.
(() => {
  const drop = (why) => {
    const outline = document.getElementById('bootSkeleton');
    if (!outline) return;
    outline.remove();
    const status = document.getElementById('brandVersion');
    if (why && status && status.dataset.state === 'loading') { status.dataset.state = 'failed'; status.textContent = why; }
  };
  const name = (src) => String(src || '').replace(/^.*\//, '');
  // Once the app's modules have run, its start removes the outline itself
  // (or the time-out does); a later error is no failed start.
  const started = () => !!globalThis.__tavroPage;
  window.addEventListener('error', (e) => {
    const el = e.target;
    if (el && el.tagName === 'SCRIPT' && el.type === 'module') drop(`启动失败：页面脚本 ${name(el.src)} 未能加载`);
    else if (e instanceof ErrorEvent && !started()) drop(`启动失败：${e.message || '脚本出错'}`);
  }, true);
  window.addEventListener('unhandledrejection', (e) => {
    if (!started()) drop(`启动失败：${e.reason?.message || e.reason || '未处理的异常'}`);
  });
  setTimeout(() => drop(''), 15000);
})();
