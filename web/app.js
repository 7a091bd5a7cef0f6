// Start-up of the page: ask the native side for everything the page shows.
const shell = () => window.__TAVRO_SHELL__;

export async function boot() {
  const status = document.getElementById('brandVersion');
  try {
    const bootstrap = await shell().core.invoke('get_bootstrap');
    status.textContent = `Version ${bootstrap?.version || '2.0.0'}`;
    status.dataset.state = 'ready';
  } catch (e) {
    status.textContent = `初始化失败：${e}`;
    status.dataset.state = 'failed';
  }
}

if (!window.__TAVRO_MANUAL_BOOT__) boot();
