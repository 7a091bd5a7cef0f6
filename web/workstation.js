// Workstation and migration pane of the models view: tray, gateway and
// login switches, the global hotkey, data snapshots and restore, the manual
// update check with verified download and installer launch, the older
// edition's data import, and the recent log lines.
const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

export function createWorkstationPane(deps) {
  const { $, state, invoke, showToast, dropToast, requireSecondClickConfirm } = deps;
  // The last restore's notice (under way, or how it ended): one at a time,
  // so repeated attempts never push other kept notices out of the strip.
  let restoreNotice = null;
  const val = (id) => String($(id)?.value ?? '').trim();
  const out = (id, text) => { const el = $(id); if (el) el.textContent = text; };
  const showBtn = (id, on) => $(id)?.classList.toggle('hidden', !on);

  async function saveSetting(patch) {
    state.settings = await invoke('update_settings', patch);
    return state.settings;
  }

  // Tray and gateway switches report nothing when they fail.
  function bindSwitch(id, key, onText, offText) {
    $(id)?.addEventListener('change', async (e) => {
      const on = e.target.checked;
      await saveSetting({ [key]: on }).catch(() => {});
      showToast(on ? onText : offText);
    });
  }

  async function onLaunchAtLogin(e) {
    const box = e.target;
    const on = box.checked;
    try {
      await saveSetting({ launchAtLogin: on });
      showToast(on ? '已开启开机自启（当前用户）' : '已关闭开机自启');
    } catch (err) {
      box.checked = !on;
      showToast(`设置开机自启失败：${errText(err)}`);
    }
  }

  async function saveHotkey() {
    const hotkey = val('globalHotkeyInput');
    try {
      const s = await saveSetting({ globalHotkey: hotkey });
      showToast(hotkey ? `全局热键已生效：${s?.globalHotkey ?? hotkey}` : '已禁用全局热键');
    } catch (e) { showToast(`注册全局热键失败：${errText(e)}`); }
  }

  async function backup() {
    try {
      const r = await invoke('backup_data_bundle');
      const damaged = Array.isArray(r.damagedSessions) ? r.damagedSessions : [];
      const note = damaged.length ? ` · ${damaged.length} 个会话内容无法读取，已按原文件保存：${damaged.map((d) => d.title || d.id).join('、')}` : '';
      out('backupResultOut', `已保存至 ${r.relPath}（${r.bytes} B · ${r.sessionCount} 会话 / ${r.noteCount} 笔记）${note}`);
      if (!val('restoreBackupPathInput')) $('restoreBackupPathInput').value = r.relPath;
      showToast(`脱敏快照已导出至 ${r.relPath}${note}`, { keep: true });
    } catch (e) { showToast(`导出快照失败：${errText(e)}`); }
  }

  // What a restore held back: each entry shown as the snapshot has it, with
  // a button that puts that one into effect.
  const HELD_KIND = { setting: '设置', model: '模型', botPolicy: '机器人工具策略', mcpServer: 'MCP 服务器', imChannel: 'IM 通道', trigger: '触发器', httpTool: 'HTTP 工具', teachTask: '教学任务', ticket: '待审批', userProfile: '用户画像' };
  const shown = (v) => (typeof v === 'string' ? v : JSON.stringify(v));
  const TICKET_STAYS = '采用后结果只留在本机审批台，不回复到快照指定的 IM 会话';
  // A record the snapshot had off stays off once taken.
  const STAYS_OFF = '（快照中为停用，采用后仍停用）';
  function heldDetail(h) {
    const v = h.value || {};
    const off = ['mcpServer', 'imChannel', 'trigger'].includes(h.kind) && v.enabled === false ? STAYS_OFF : '';
    return heldWhat(h, v) + off;
  }
  function heldWhat(h, v) {
    if (h.kind === 'setting') return shown(h.value);
    if (h.kind === 'botPolicy') {
      const p = v.policy || {};
      const list = (a) => (Array.isArray(a) && a.length ? a.join('、') : '无');
      return `自动允许 ${list(p.allowAuto)}；自动复核 ${list(p.autoReview)}；需审批 ${list(p.requireApproval)}；禁止 ${list(p.deny)}`
        + (Array.isArray(v.allowedTools) && v.allowedTools.length ? `；可用工具 ${v.allowedTools.join('、')}` : '');
    }
    if (h.kind === 'mcpServer') {
      const launch = v.transport === 'http' ? v.url || '' : [v.command, ...(Array.isArray(v.args) ? v.args : [])].join(' ');
      const env = Object.keys(v.droppedEnv || {});
      return env.length ? `${launch}；采用后环境变量 ${env.join('、')} 回到编辑器中待核对，核对保存前不会传给子进程` : launch;
    }
    if (h.kind === 'httpTool') return `${v.method || 'GET'} ${v.url || ''}${v.enabled === false ? STAYS_OFF : ''}`;
    // Where the replay starts and every address it goes to.
    if (h.kind === 'teachTask') {
      const steps = Array.isArray(v.steps) ? v.steps : [];
      const unopened = Array.isArray(v.unopened) && v.unopened.length ? [`采用后需重新录入：${v.unopened.join('；')}`] : [];
      return [`起始 ${v.startUrl || ''}`, ...steps.map((s, i) => `${i + 1}. ${s.action || ''} ${s.url || s.selector || ''}`), ...unopened].join('；');
    }
    if (h.kind === 'userProfile') return shown(h.value);
    // The snapshot's reply chat is dropped on take: the card says where the answer goes instead.
    if (h.kind === 'ticket') return `${v.toolName || ''} ${JSON.stringify(v.payload ?? {})}${v.channelId ? `；${TICKET_STAYS}（快照指定 IM 通道 ${v.channelId}${v.chatId ? ` · 会话 ${v.chatId}` : ''}）` : ''}`;
    if (h.kind === 'model') return `${v.kind || ''} ${v.baseUrl || ''} · ${v.model || ''}`;
    // Every field that decides where the channel posts and whom it answers.
    if (h.kind === 'imChannel') {
      const senders = Array.isArray(v.allowedSenders) && v.allowedSenders.length ? v.allowedSenders.join('、') : '不限';
      return `${v.kind || ''} → ${v.outboundWebhookUrl || '（无出站地址）'}；目标会话 ${v.targetChatId || '（未设）'}；机器人 ${v.botId || '（未设）'}；允许的发送者 ${senders}`;
    }
    return `${v.kind || ''} ${v.target || v.cronExpr || ''}${v.notifyChannelId ? ` → 通道 ${v.notifyChannelId}` : ''}${v.prompt ? ` · ${v.prompt}` : ''}`;
  }

  function showHeld(list) {
    const held = Array.isArray(list) ? list : [];
    // The lists that show these records mark them from here.
    const changed = JSON.stringify(state.restoreHeld || []) !== JSON.stringify(held);
    state.restoreHeld = held;
    if (changed) deps.onHeldChanged?.();
    const box = $('restoreHeldList');
    if (!box) return;
    box.replaceChildren(...held.map((h) => {
      const li = document.createElement('li');
      li.dataset.kind = h.kind;
      li.dataset.id = h.id;
      const text = document.createElement('span');
      text.className = 'held-text';
      text.textContent = `${HELD_KIND[h.kind] || h.kind}「${h.name || h.id}」：${heldDetail(h)}`;
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'ghost-btn held-take';
      btn.textContent = '采用';
      btn.addEventListener('click', () => takeHeld(h));
      li.append(text, btn);
      return li;
    }));
    showBtn('restoreHeldBox', held.length > 0);
  }

  // Opens the held list where it lives and brings the entry asked for (or
  // the list) into view.
  function openHeld(kind = '', id = '') {
    deps.switchView('models');
    deps.switchModelsTab('system');
    const row = [...($('restoreHeldList')?.children || [])].find((li) => li.dataset.kind === kind && li.dataset.id === id);
    const target = row || $('restoreHeldBox');
    target?.scrollIntoView({ block: 'center' });
    for (const li of $('restoreHeldList')?.children || []) li.classList.toggle('held-sought', li === row);
    (row?.querySelector('.held-take') || target)?.focus?.({ preventScroll: true });
  }

  async function takeHeld(h) {
    try {
      const rest = await invoke('restore_take_held', { kind: h.kind, id: h.id });
      showHeld(rest);
      await deps.reloadFromBootstrap();
      // A kind that opens with a Latin word ("MCP 服务器") stands apart from the verb.
      const kind = HELD_KIND[h.kind] || '';
      const stays = h.kind === 'ticket' && h.value?.channelId ? `，${TICKET_STAYS}` : '';
      showToast(`已采用${/^[A-Za-z]/.test(kind) ? ' ' : ''}${kind}「${h.name || h.id}」${stays}`);
    } catch (e) { showToast(`采用失败：${errText(e)}`); }
  }

  async function restore(e) {
    const relPath = val('restoreBackupPathInput');
    if (!relPath) { showToast('请输入工作区内的快照相对路径'); return; }
    const btn = e.currentTarget;
    if (!requireSecondClickConfirm(btn, '确认恢复?')) return;
    // Changes made while it runs are refused by the native side; say so
    // until it ends.
    btn.disabled = true;
    // It leaves when the restore ends, whichever way; the outcome stays.
    const tell = (text) => { dropToast(restoreNotice); restoreNotice = showToast(text, { keep: true }); };
    tell('正在恢复数据快照……恢复完成前的修改会被拒绝');
    try {
      const r = await invoke('restore_data_bundle', { relPath });
      dropToast(restoreNotice);
      await deps.reloadFromBootstrap();
      const notes = (r.warnings || []).join('；');
      const held = Array.isArray(r.held) ? r.held : [];
      showHeld(held);
      const heldNote = held.length ? `；${held.length} 项会自行运行或外发的项目未生效，请在下方核对后逐项采用` : '';
      tell(`恢复成功（${r.restoredSessions ?? 0} 会话 / ${r.restoredNotes ?? 0} 笔记 / ${r.restoredTeachTasks ?? 0} 浏览器任务，已留底 ${r.safetyBackupPath}）` + (notes ? `；${notes}` : '') + heldNote);
    } catch (err) { tell(`恢复快照失败：${errText(err)}`); }
    finally { btn.disabled = false; }
  }

  async function checkUpdate() {
    const feed = val('updateFeedUrlInput');
    try {
      await saveSetting({ updateFeedUrl: feed });
      const m = await invoke('check_update_manifest', { feedUrl: feed || null });
      state.lastUpdateManifest = m;
      showBtn('downloadUpdateBtn', !!(m?.hasUpdate && m.downloadUrl && m.sha256));
      const sig = m?.signatureVerified ? ' · ✓ Ed25519 官方验签通过' : '';
      if (m?.hasUpdate) {
        out('updateCheckOut', `发现新版本 v${m.latestVersion}（当前 v${m.currentVersion}${sig}）· ${m.notes || m.downloadUrl || ''}`);
        showToast(`发现新版本 v${m.latestVersion}`);
      } else {
        out('updateCheckOut', `当前已是最新版本 v${m?.currentVersion}（清单 v${m?.latestVersion}${sig}）`);
        showToast('当前已是最新版本');
      }
    } catch (e) {
      state.lastUpdateManifest = null;
      showBtn('downloadUpdateBtn', false);
      out('updateCheckOut', `检查结果：${errText(e)}`);
      showToast(`检查更新：${errText(e)}`);
    }
  }

  async function downloadUpdate() {
    const m = state.lastUpdateManifest;
    if (!m?.downloadUrl || !m?.sha256) { showToast('缺少更新包地址或 SHA-256 校验和'); return; }
    const btn = $('downloadUpdateBtn');
    btn.disabled = true;
    try {
      const r = await invoke('download_verified_update', { downloadUrl: m.downloadUrl, expectedSha256: m.sha256, version: m.latestVersion || 'update', sha256Sig: m.sha256Sig || null });
      state.lastDownloadedUpdate = { relPath: r.relPath, sha256: r.sha256 };
      showBtn('launchUpdateBtn', true);
      out('updateCheckOut', `✅ 更新包已下载并通过 SHA-256${r.signatureVerified ? ' + Ed25519' : ''} 校验：${r.relPath}（${r.bytes} B）`);
      showToast(`更新包校验通过：${r.relPath}`, { keep: true });
    } catch (e) {
      out('updateCheckOut', `下载或校验失败：${errText(e)}`);
      showToast(`更新校验失败：${errText(e)}`);
    }
    btn.disabled = false;
  }

  async function launchUpdate() {
    const d = state.lastDownloadedUpdate;
    if (!d?.relPath || !d?.sha256) { showToast('请先下载并校验官方更新安装包'); return; }
    try {
      const path = await invoke('launch_verified_update', { relPath: d.relPath, expectedSha256: d.sha256 });
      showToast(`已启动官方签名安装程序：${path}`, { keep: true });
    } catch (e) { showToast(`启动安装程序失败：${errText(e)}`); }
  }

  async function detectLegacy() {
    const dirs = await invoke('legacy_detect_dirs');
    const list = Array.isArray(dirs) ? dirs : [];
    if (list.length) $('legacyDirInput').value = list[0];
    out('legacyImportOut', list.length ? `检测到旧版目录：${list.join(' | ')}` : '未在默认目录中找到旧版桌面版数据，可手动粘贴旧版数据目录路径。');
  }

  async function importLegacy() {
    const sourceDir = val('legacyDirInput');
    if (!sourceDir) { showToast('请先输入或探测旧版数据目录路径'); return; }
    try {
      const r = await invoke('legacy_import_data', { sourceDir });
      await deps.reloadModels();
      const warn = (r.warnings || []).join('；');
      out('legacyImportOut', `迁移完成：${r.importedModels} 新模型${r.heldModels ? `（另有 ${r.heldModels} 个待确认）` : ''} / ${r.updatedKeys ?? 0} 把 AES-256-GCM 密钥 / ${r.importedMcp} MCP / ${r.importedHttpTools} HTTP API / ${r.importedNotes} 记忆`
        + (r.activeModelId ? ` · 默认：${r.activeModelId}` : '') + (warn ? `（提示：${warn}）` : ''));
      showToast('旧版数据同步完成');
    } catch (e) { out('legacyImportOut', `迁移失败：${errText(e)}`); }
  }

  async function readLogs() {
    try {
      const lines = await invoke('read_recent_logs', { maxLines: 100 });
      out('appLogsOut', Array.isArray(lines) && lines.length ? lines.join('\n') : '暂无日志记录');
    } catch (e) { out('appLogsOut', `读取日志失败：${errText(e)}`); }
  }

  function bind() {
    const on = (id, fn) => $(id)?.addEventListener('click', fn);
    bindSwitch('closeToTrayCb', 'closeToTray', '已开启：关闭窗口时隐藏到系统托盘常驻', '已关闭系统托盘隐藏，关闭窗口将退出应用');
    bindSwitch('companionAutoStartCb', 'companionAutoStart', '已开启：启动时自动拉起手机伴侣网关', '已关闭伴侣网关自启');
    $('launchAtLoginCb')?.addEventListener('change', onLaunchAtLogin);
    on('saveHotkeyBtn', saveHotkey);
    on('backupDataBtn', backup);
    on('restoreBackupBtn', restore);
    on('checkUpdateBtn', checkUpdate);
    on('downloadUpdateBtn', downloadUpdate);
    on('launchUpdateBtn', launchUpdate);
    on('legacyDetectBtn', () => detectLegacy().catch(() => {}));
    on('legacyImportBtn', importLegacy);
    on('refreshLogsBtn', readLogs);
  }

  return { bind, showHeld, openHeld };
}
