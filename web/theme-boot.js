// Runs before the first frame: the native side serves the page with the
// saved theme on <html>; the palette, accent and layout mode kept in this
// page's storage are applied here so nothing switches once the app starts.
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
// The start-up answer is asked for here, before the styles and the page's
// scripts load, so the native side builds it meanwhile; boot() in app.js
// takes this promise once instead of asking again.
(() => {
  const core = window.__TAVRO_SHELL__?.core;
  if (!core || typeof core.invoke !== 'function' || window.__TAVRO_MANUAL_BOOT__) return;
  const answer = core.invoke('get_bootstrap');
  answer.catch(() => { /* reported where it is awaited */ });
  window.__tavroEarlyBootstrap = answer;
})();
