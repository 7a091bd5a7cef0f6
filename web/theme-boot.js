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
