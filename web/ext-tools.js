// Built-in tools, HTTP tools, IM channels and triggers of the ecosystem
// centre. The views come later; the controller already answers its names.
import { escHtml as escLocal } from './markdown.js';

export const BUILTIN_TOOL_COUNT = 14;

export function createExtendedToolsController(deps) {
  return {
    builtinCount: BUILTIN_TOOL_COUNT,
    bindExtendedTools() {},
    renderBuiltinStrip() {},
    selectBuiltinTool() {},
    loadEcosystem() { return deps.loadExtensionsView?.(); },
    deps,
  };
}

// ---- shared with the models console: provider hosts and local engines

// "host[:port]" of a base URL for telling configured providers apart;
// "localhost" and 127.0.0.1 count as one host.
export function normProviderHost(url) {
  const text = String(url ?? '').trim().toLowerCase();
  if (!text) return '';
  try {
    const u = new URL(text);
    const host = u.hostname === 'localhost' ? '127.0.0.1' : u.hostname;
    return u.port ? `${host}:${u.port}` : host;
  } catch {
    return text.replace(/^https?:\/\//, '').split('/')[0];
  }
}

export const isComfyProfile = (m) => m?.kind === 'comfyui' || String(m?.baseUrl || '').includes(':8188');

const comfyEngineSeen = (e) => (e?.id === 'comfyui' || e?.kind === 'comfyui')
  && (e.online || (e.models || []).length > 0 || String(e.note || '').includes('本机已安装'));

export function isProviderConfigured(row, profiles = [], engines = []) {
  if (!row || row.id === 'openai_compat') return false;
  if (profiles.some((p) => p.id === row.id || p.id === `preset-${row.id}`)) return true;
  if (row.id === 'comfyui' && profiles.some(isComfyProfile)) return true;
  const host = normProviderHost(row.baseUrl);
  if (host && profiles.some((p) => normProviderHost(p.baseUrl) === host)) return true;
  return row.id === 'comfyui' && engines.some(comfyEngineSeen);
}

const importBtn = (engine, url, model, label, title = '') => `<button type="button" class="ghost-btn" data-import-local-engine="${escLocal(engine)}" data-import-local-url="${escLocal(url)}" data-import-local-model="${escLocal(model)}"${title ? ` title="${escLocal(title)}"` : ''}>${escLocal(label)}</button>`;

export function renderLocalEnginesList(host, engines) {
  if (!host) return;
  if (!engines.length) { host.innerHTML = '<p class="muted">暂无探测结果。</p>'; return; }
  host.innerHTML = engines.map((e) => {
    const n = (e.models || []).length;
    const installed = String(e.note || '').includes('本机已安装');
    const dot = e.online ? 'on' : installed ? 'warn' : 'off';
    const pill = e.online ? `<span class="pill ok">在线 · ${n} 模型</span>` : installed ? `<span class="pill accent">本机已装 · ${n} 权重</span>` : '<span class="pill">未监听</span>';
    return `<div class="mdl-card" data-engine="${escLocal(e.id || '')}"><div class="mdl-row"><i class="dot ${dot}"></i><b>${escLocal(e.name || e.id || '')}</b>${pill}</div>`
      + `<div class="mdl-line">${escLocal(`${e.baseUrl || ''} · ${e.note || ''}`)}</div>`
      + `<div class="mdl-acts">${(e.models || []).slice(0, 12).map((m) => importBtn(e.name || '', e.baseUrl || '', m, `+ 导入 ${m}`)).join('')}</div></div>`;
  }).join('');
}

// The local ComfyUI card of the endpoint list; hidden once any profile is a
// ComfyUI one or no ComfyUI engine was seen.
export function renderLocalComfySummary(host, profiles, engines) {
  if (!host) return;
  const engine = engines.find(comfyEngineSeen);
  if (!engine || profiles.some(isComfyProfile)) { host.classList.add('hidden'); host.innerHTML = ''; return; }
  const models = engine.models || [];
  host.classList.remove('hidden');
  host.innerHTML = `<div class="mdl-row"><i class="dot ${engine.online ? 'on' : 'warn'}"></i><b>ComfyUI（本机生图/视频）</b>`
    + (engine.online ? '<span class="pill ok">本机在线 :8188</span>' : '<span class="pill accent">本机已装 · 待启动</span>') + '<span class="pill ok">本地免密</span></div>'
    + `<div class="mdl-line">${escLocal(`${engine.baseUrl || ''} · ${engine.note || ''}`)}</div>`
    + `<div class="mdl-acts">${models.slice(0, 8).map((m) => importBtn('ComfyUI', engine.baseUrl || '', m, `+ 绑定 ${m}`, '将该本机权重导入为已配 ComfyUI 端点')).join('')}</div>`
    + `<div class="mdl-line">已发现 ${models.length} 个本机生图权重（自动识别，无需手动配置 API Key）</div>`
    + `<div class="mdl-acts">${importBtn('ComfyUI', engine.baseUrl || '', models[0] || 'comfyui-local', '加入已配端点')}<button type="button" class="ghost-btn" data-reprobe-comfy="1">重新探测</button><a href="${escLocal(engine.baseUrl || '')}" target="_blank" rel="noreferrer">打开 WebUI ↗</a></div>`;
}
