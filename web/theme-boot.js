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
  // A failed start is said over the page, where the user looks, with a
  // way to try again; the footer keeps the short form. Drawn with its own
  // styles, as the page's may be what failed to arrive.
  const banner = (why) => {
    if (document.getElementById('bootStall') || !document.body) return;
    const box = document.createElement('div');
    box.id = 'bootStall';
    box.setAttribute('role', 'alert');
    box.style.cssText = 'position:fixed;left:50%;top:30%;transform:translateX(-50%);z-index:100;max-width:min(460px,90vw);'
      + 'padding:18px 20px;border-radius:12px;background:#fff;color:#161c26;border:1px solid #cc2b37;'
      + 'box-shadow:0 18px 46px rgba(15,28,56,.25);font:14px/1.6 system-ui,sans-serif;display:grid;gap:10px;';
    const head = document.createElement('b');
    head.textContent = '启动失败';
    const text = document.createElement('p');
    text.style.margin = '0';
    text.textContent = `${why.replace(/^启动失败：/, '')}。页面暂时不能使用，可重新加载再试。`;
    const again = document.createElement('button');
    again.type = 'button';
    again.id = 'bootReloadBtn';
    again.textContent = '重新加载';
    again.style.cssText = 'justify-self:start;padding:6px 16px;border-radius:8px;border:0;background:#181c24;color:#fff;font:inherit;cursor:pointer;';
    again.addEventListener('click', () => location.reload());
    box.append(head, text, again);
    document.body.append(box);
  };
  const drop = (why) => {
    const outline = document.getElementById('bootSkeleton');
    if (!outline) return;
    outline.remove();
    const status = document.getElementById('brandVersion');
    if (why && status && status.dataset.state === 'loading') { status.dataset.state = 'failed'; status.textContent = why; banner(why); }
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
  // Still starting after 15 s: the native side has not answered, and the
  // page behind the outline would look usable while doing nothing.
  setTimeout(() => {
    const loading = document.getElementById('brandVersion')?.dataset.state === 'loading';
    drop(loading ? '启动失败：本机程序 15 秒内没有完成启动' : '');
  }, 15000);
})();
