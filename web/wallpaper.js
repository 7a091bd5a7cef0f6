// Custom image or video wallpaper behind the whole window.
const clamp = (v, lo, hi, dflt) => { const n = Number(v); return Number.isFinite(n) ? Math.min(hi, Math.max(lo, Math.round(n))) : dflt; };
const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
const MAX_BYTES = 24 * 1024 * 1024;

export function createWallpaperController({ $, state, invoke, escHtml, saveStoredPref, showToast }) {
  function applyWallpaperCss() {
    const opacity = clamp(state.wallpaperOpacity, 35, 92, 72);
    const blur = clamp(state.wallpaperBlur, 0, 18, 2);
    const root = document.documentElement;
    root.style.setProperty('--wp-mask', (opacity / 100).toFixed(2));
    root.style.setProperty('--wp-blur', `${blur}px`);
    if ($('wpOpacityRange')) $('wpOpacityRange').value = String(opacity);
    if ($('wpBlurRange')) $('wpBlurRange').value = String(blur);
    if ($('wpOpacityVal')) $('wpOpacityVal').textContent = `${opacity}%`;
    if ($('wpBlurVal')) $('wpBlurVal').textContent = `${blur}px`;
  }

  function renderWallpapersList() {
    const list = $('wpList');
    if (!list) return;
    list.innerHTML = state.wallpapers.length ? state.wallpapers.map((w) => {
      const key = `${w.source}|${w.name}`;
      return `<button type="button" class="wp-chip${key === state.activeWallpaperKey ? ' active' : ''}" data-wp-source="${escHtml(w.source)}" data-wp-name="${escHtml(w.name)}">`
        + `${w.kind === 'video' ? '动态' : '静态'}·${w.source === 'legacy' ? '旧版' : '本地'} ${escHtml(w.name)} (${(Number(w.sizeBytes || 0) / 1048576).toFixed(1)}MB)</button>`;
    }).join('') : '<div class="muted">尚未发现本地壁纸，点击「导入本地图片/视频…」添加 JPG/PNG/MP4。</div>';
  }

  async function scanAndRenderWallpapers() {
    try {
      const r = await invoke('wallpaper_scan_local');
      state.wallpapers = Array.isArray(r) ? r : [];
      renderWallpapersList();
    } catch (e) { showToast(`扫描壁纸失败：${errText(e)}`); }
  }

  const visibleAndFocused = () => document.visibilityState !== 'hidden' && (typeof document.hasFocus !== 'function' || document.hasFocus());

  function syncWallpaperVideoPlayback() {
    const v = $('wallpaperVideo');
    if (!v || v.classList.contains('hidden') || !v.getAttribute('src')) return;
    if (visibleAndFocused()) v.play()?.catch?.(() => {}); else v.pause();
  }

  function releaseUrl() {
    if (state.wallpaperBlobUrl && state.wallpaperBlobUrl.startsWith('blob:')) URL.revokeObjectURL(state.wallpaperBlobUrl);
    state.wallpaperBlobUrl = '';
  }

  async function activateWallpaper(source, name, silent = false) {
    let media;
    try { media = await invoke('wallpaper_load_media', { source, name }); } catch (e) {
      if (!silent) showToast(`加载壁纸失败：${errText(e)}`);
      return;
    }
    releaseUrl();
    const mime = media?.mime || '';
    const b64 = String(media?.base64 || media?.base64Data || '');
    let url;
    try {
      const bin = atob(b64);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      url = URL.createObjectURL(new Blob([bytes], { type: mime || 'application/octet-stream' }));
    } catch { url = `data:${mime || 'image/png'};base64,${b64}`; }
    state.wallpaperBlobUrl = url;
    const img = $('wallpaperImg');
    const video = $('wallpaperVideo');
    const isVideo = (media?.kind || '') === 'video' || mime.startsWith('video/');
    if (isVideo) {
      img?.classList.add('hidden');
      if (video) { video.src = url; video.classList.remove('hidden'); if (visibleAndFocused()) video.play()?.catch?.(() => {}); }
    } else {
      if (video) { video.pause(); video.removeAttribute('src'); video.classList.add('hidden'); }
      if (img) { img.src = url; img.classList.remove('hidden'); }
    }
    $('wallpaperLayer')?.classList.remove('hidden');
    document.documentElement.setAttribute('data-wallpaper', 'on');
    applyWallpaperCss();
    state.activeWallpaperKey = `${source}|${name}`;
    saveStoredPref('tavro_wp_active', state.activeWallpaperKey);
    renderWallpapersList();
    if (!silent) showToast(`已启用壁纸：${name}`);
  }

  function clearActiveWallpaper() {
    const video = $('wallpaperVideo');
    if (video) { video.pause(); video.removeAttribute('src'); video.classList.add('hidden'); }
    $('wallpaperImg')?.classList.add('hidden');
    $('wallpaperLayer')?.classList.add('hidden');
    releaseUrl();
    document.documentElement.removeAttribute('data-wallpaper');
    state.activeWallpaperKey = '';
    saveStoredPref('tavro_wp_active', '');
    renderWallpapersList();
    showToast('已关闭自定义壁纸');
  }

  async function importFile(file) {
    if (!file) return;
    if (file.size > MAX_BYTES) { showToast('壁纸文件不能超过 24MB'); return; }
    const b64 = await new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => { const s = String(r.result || ''); resolve(s.slice(s.indexOf(',') + 1)); };
      r.onerror = () => resolve('');
      r.readAsDataURL(file);
    });
    if (!b64) { showToast('读取壁纸文件失败'); return; }
    try {
      const saved = await invoke('wallpaper_save_local', { name: file.name, base64Data: b64 });
      await scanAndRenderWallpapers();
      await activateWallpaper(saved?.source || 'local', saved?.name || file.name);
    } catch (e) { showToast(`导入壁纸失败：${errText(e)}`); }
  }

  function bindWallpaper() {
    $('wpScanBtn')?.addEventListener('click', scanAndRenderWallpapers);
    $('wpOffBtn')?.addEventListener('click', clearActiveWallpaper);
    $('wpImportBtn')?.addEventListener('click', () => $('wpFileInput')?.click());
    $('wpFileInput')?.addEventListener('change', async (e) => { const f = e.target.files?.[0]; e.target.value = ''; await importFile(f); });
    $('wpList')?.addEventListener('click', (e) => {
      const chip = e.target.closest('[data-wp-source]');
      if (chip) activateWallpaper(chip.getAttribute('data-wp-source'), chip.getAttribute('data-wp-name'));
    });
    $('wpOpacityRange')?.addEventListener('input', (e) => { state.wallpaperOpacity = Number(e.target.value); saveStoredPref('tavro_wp_opacity', e.target.value); applyWallpaperCss(); });
    $('wpBlurRange')?.addEventListener('input', (e) => { state.wallpaperBlur = Number(e.target.value); saveStoredPref('tavro_wp_blur', e.target.value); applyWallpaperCss(); });
    document.addEventListener('visibilitychange', syncWallpaperVideoPlayback);
    window.addEventListener('focus', syncWallpaperVideoPlayback);
    window.addEventListener('blur', syncWallpaperVideoPlayback);
  }

  return { applyWallpaperCss, renderWallpapersList, clearActiveWallpaper, activateWallpaper, scanAndRenderWallpapers, syncWallpaperVideoPlayback, bindWallpaper, importFile };
}
