// Phone companion panel of the ecosystem centre: gateway start/stop, the
// pairing code with its QR tile, and the paired devices.
import { renderQrSvg } from './qr.js';

const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
export const DEFAULT_COMPANION_PORT = 9926;

// An empty or zero field means the default port.
export const portOrDefault = (value, fallback) => Number(value) || fallback;

// The pairing code's deadline as the user reads it: local clock time and
// the whole minutes still left (rounded up, so "0" only once it has passed).
export function pairExpiryText(iso, now = Date.now()) {
  const at = Date.parse(iso || '');
  if (!Number.isFinite(at)) return '';
  const d = new Date(at);
  const time = [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
  return `有效至 ${time}，还剩 ${Math.max(0, Math.ceil((at - now) / 60000))} 分钟`;
}

export function createCompanionPanel(deps) {
  const { $, invoke, escHtml, showToast, requireSecondClickConfirm, copyText } = deps;

  function renderPairBox(s) {
    const box = $('companionPairBox');
    if (!box) return;
    // Why the code was replaced or withdrawn (a crowd guessing at it).
    const notice = s.pairNotice ? `<p class="notice-pill warn" data-pair-notice>${escHtml(s.pairNotice)}</p>` : '';
    if (!s.activePairCode) {
      box.classList.toggle('hidden', !notice);
      box.innerHTML = notice;
      return;
    }
    // The encoder answers '' for a URI too long for it; then only the code shows.
    const qr = s.pairUri ? renderQrSvg(s.pairUri, 128) : '';
    box.classList.remove('hidden');
    box.innerHTML = (qr ? `<div class="qr-tile">${qr}</div>` : '')
      + `<div><b>当前 6 位配对码：${escHtml(s.activePairCode)}</b>`
      + (s.pairUri ? ` <button type="button" class="ghost-btn" data-copy-pair-uri="${escHtml(s.pairUri)}">复制配对链接</button>` : '')
      + `<p class="muted">手机扫码即自动打开控制台并预填配对码（${escHtml(pairExpiryText(s.pairExpiresAt) || '5 分钟内有效')}，错 5 次自动作废）</p>${notice}</div>`;
  }

  function renderDevices(devices) {
    const host = $('companionDevicesList');
    if (!host) return;
    host.innerHTML = devices.length ? devices.map((d) => `<div class="item-card" data-device-card="${escHtml(d.id)}"><div class="item-acts">`
      + `<b>${escHtml(`${d.name || d.id} (${d.ip || 'LAN'})`)}</b>`
      + `<button type="button" class="ghost-btn danger" data-revoke-device="${escHtml(d.id)}">撤销授权</button></div>`
      + `<div class="item-line">配对时间：${escHtml(d.pairedAt || '')} · 最近活跃：${escHtml(d.lastSeen || '')}</div></div>`).join('')
      : '<p class="muted">暂无已配对手机设备</p>';
  }

  function renderCompanionPanel(s) {
    if (!s) return;
    const pill = $('companionStatusPill');
    if (pill) {
      pill.textContent = s.running ? `运行中 · :${s.port} (SSE #${s.sseSeq ?? 0})` : '已停止';
      pill.className = s.running ? 'notice-pill' : 'notice-pill warn';
    }
    const urls = $('companionUrls');
    if (urls) {
      if (!s.running) urls.textContent = '启动后支持局域网与外网中转双通道，手机在任何网络（Wi-Fi / 4G / 5G）都可同步对话与审批。';
      else {
        urls.textContent = `局域网地址：${(s.lanUrls || []).join('  或  ')}`
          + (s.relayUrl ? ` ｜ 外网中转：${s.relayOnline ? '已在线（4G/5G 任意网可连）' : '重连中…'} (${s.relayUrl})` : '');
      }
    }
    renderPairBox(s);
    renderDevices(Array.isArray(s.devices) ? s.devices : []);
  }

  async function start() {
    const port = portOrDefault($('companionPortInput')?.value, DEFAULT_COMPANION_PORT);
    try {
      const s = await invoke('companion_start', { port });
      renderCompanionPanel(s);
      showToast(`手机伴侣网关已启动（:${s?.port ?? port}）`);
    } catch (e) { showToast(`启动伴侣网关失败：${errText(e)}`); }
  }

  async function stop() {
    renderCompanionPanel(await invoke('companion_stop'));
    showToast('手机伴侣网关已停止');
  }

  async function pair() {
    const s = await invoke('companion_create_pair_code');
    renderCompanionPanel(s);
    showToast(`已生成 6 位配对码：${s?.activePairCode ?? ''}`);
  }

  async function onPanelClick(e) {
    const copy = e.target.closest('[data-copy-pair-uri]');
    if (copy) { await copyText(copy.getAttribute('data-copy-pair-uri')); return; }
    const revoke = e.target.closest('[data-revoke-device]');
    if (!revoke || !requireSecondClickConfirm(revoke, '确认撤销?')) return;
    renderCompanionPanel(await invoke('companion_revoke_device', { deviceId: revoke.getAttribute('data-revoke-device') }));
    showToast('已撤销该设备授权');
  }

  function bind() {
    $('companionStartBtn')?.addEventListener('click', start);
    // Stop, pair and revoke leave the panel as it was when they fail.
    const quiet = (fn) => (e) => fn(e).catch(() => {});
    $('companionStopBtn')?.addEventListener('click', quiet(stop));
    $('companionPairBtn')?.addEventListener('click', quiet(pair));
    $('companionPairBox')?.addEventListener('click', quiet(onPanelClick));
    $('companionDevicesList')?.addEventListener('click', quiet(onPanelClick));
  }

  return { bind, renderCompanionPanel };
}
