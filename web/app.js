// The page: bridge to the native side, the one state object, start-up, the
// frame (views, toast, confirmations, shortcuts, palette), the chat workspace
// and sending with live streaming. Markup is built as text; every dynamic
// value passes escHtml or the Markdown sanitiser.
import { escHtml, renderMarkdown, renderThinkingHtml, hydrateMermaidDiagrams, takeChars, charCount, lastBlockCut, hasLinkDefinition, renderUnifiedDiffHtml } from './markdown.js';
import { renderChoiceCardsHtml } from './choice-cards.js';
import { onLibraryLoaded } from './lazy-libs.js';
import { deferGrammars } from './highlight.js';
import { renderDeliverableCardsHtml, handleDeliverableCardClick } from './file-cards.js';
import { createWorkspaceUxController } from './workspace-ux.js';
import { createWallpaperController } from './wallpaper.js';
import { createVialAndReasoningController } from './vial-studio.js';
import { createExtendedToolsController } from './ext-tools.js';
import { createArtifactsController } from './artifacts.js';
import { createProStudioController } from './pro-studio.js';
import { createWorkbenchConsoles } from './workbench-consoles.js';
import { createModelsConsoleController, answeringModel, needsKey, NEEDS_KEY_MARK, isReadyProfile, isLocalEndpoint } from './models-console.js';
import { createSandboxBrowserController } from './sandbox-browser.js';
import { createApprovalDesk } from './approval-desk.js';
import { afterPress, pressHeld } from './press-hold.js';
import { createGroupsView } from './groups-view.js';
import { createSecretForm } from './secret-form.js';
import { createEcosystemController } from './ecosystem.js';
import { createCompanionPanel } from './companion-panel.js';
import { createAutomationConsoles } from './automation-consoles.js';
import { createWorkstationPane } from './workstation.js';
import { createSkillsController } from './skills-tab.js';
import { openModal, closeModal, modalOpen } from './modal-focus.js';
import { HELD_PLACE } from './held-marks.js';
import { councilOrSend, councilSectionHtml, councilAdoptFilter, councilSeed, mountCouncilBar, isCouncilSession } from './council.js';

// ------------------------------------------------------------------ bridge

export function getShellCore() {
  const shell = globalThis.__TAVRO_SHELL__;
  return shell && shell.core ? shell.core : null;
}
export function getShellEvent() {
  const shell = globalThis.__TAVRO_SHELL__;
  return shell && shell.event && typeof shell.event.listen === 'function' ? shell.event : null;
}
export async function invoke(cmd, args = {}) {
  const core = getShellCore();
  if (!core || typeof core.invoke !== 'function') throw new Error('内核未连接');
  return core.invoke(cmd, args);
}
// The Enter that confirms an input method's candidate is not a send.
export const imeComposing = (e) => !!e.isComposing || e.keyCode === 229;
const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

export const $ = (id) => (typeof document === 'undefined' ? null : document.getElementById(id));

export function readStoredPref(key, fallback) {
  try { const v = localStorage.getItem(key); return v === null ? fallback : v; } catch { return fallback; }
}
export function saveStoredPref(key, val) {
  try { localStorage.setItem(key, String(val)); } catch { /* storage unavailable */ }
}

// ------------------------------------------------------------------- state

const numberPref = (key, dflt) => { const n = Number(readStoredPref(key, '')); return readStoredPref(key, '') !== '' && Number.isFinite(n) ? n : dflt; };

export const state = {
  view: 'chat', groupsTab: 'squad', extTab: 'market', modelsTab: 'providers',
  palette: readStoredPref('tavro_palette', ''),
  accent: readStoredPref('tavro_accent', 'iris'),
  workspaceMode: readStoredPref('tavro_ws_mode', 'studio') === 'chat' ? 'chat' : 'studio',
  mascotsOn: readStoredPref('tavro_mascots', 'on') !== 'off',
  auroraOn: readStoredPref('tavro_aurora', 'on') !== 'off',
  reasoningEffort: readStoredPref('tavro_reasoning', 'auto'),
  settings: null, models: [], sessions: [], bots: [], groups: [], tickets: [],
  restoreHeld: [], mcpServers: [], httpTools: [], installedSkills: [], providerCatalog: [], ollama: null, localEngines: [],
  editingModelId: '', nativeKeyModelId: '',
  confirmTimers: new Map(), lastUpdateManifest: null, lastDownloadedUpdate: null, _paletteEntries: [], paletteCursor: 0,
  loadedSessionIds: new Set(), activeSessionId: '', activeBotId: '', sidebarFilter: 'sessions',
  sidebarQuery: '', searchHits: [], showArchivedSessions: false, autoFollowScroll: true, outlineCursor: -1,
  inspectorOpen: false, thoughtSplit: false,
  editingNoteRelPath: '', currentWsDir: '.', checkpoints: [],
  pendingAttachments: [], followUpQueue: [], queuePausedByStop: false, sendingSessions: new Set(),
  streamsBySession: new Map(), stepsBySession: new Map(), sending: false, streamingText: '', streamingThink: '',
  streamRafPending: false, lastPaintedText: null, lastPaintedThink: null, lastHeavyPaintMs: 0,
  streamStartMs: 0, firstDeltaMs: 0, streamCharCount: 0, lastTtftMs: 0, lastTps: 0,
  activeSkillId: '', planOnlyMode: readStoredPref('tavro_plan_mode', '0') === '1',
  wallpapers: [], activeWallpaperKey: readStoredPref('tavro_wp_active', ''),
  wallpaperOpacity: numberPref('tavro_wp_opacity', 72), wallpaperBlur: numberPref('tavro_wp_blur', 2), wallpaperBlobUrl: '',
};

// ------------------------------------------------------------------- toast

// How long a notice stays: long enough to read at about eight characters a
// second, never shorter than a glance, and a minute at most. One that
// carries a path or a next step (`keep`) stays until it is dismissed.
const TOAST_MIN_MS = 2800;
const TOAST_UNDO_MS = 5500;
const TOAST_MAX_MS = 60000;
function toastLifeMs(msg, opts = null) {
  if (opts?.keep) return 0;
  const read = 1500 + charCount(msg) * 125;
  return Math.min(TOAST_MAX_MS, Math.max(opts?.undo ? TOAST_UNDO_MS : TOAST_MIN_MS, read));
}

// The newest notice shows in #toast; one still due when another arrives is
// moved to the line above it with its time left, so nothing is taken away
// before it could be read. A passing hint (the second-click prompt) gives
// way at once, and an undo button stays only on the newest notice: undo acts
// on the last action, which the older notice no longer names.
const TOAST_KEPT_MAX = 4;
let toastNow = null;  // { text, opts, until, timer }

function toastButton(className, text, onClick) {
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = className;
  btn.textContent = text;
  btn.addEventListener('click', onClick);
  return btn;
}
// The × is drawn by the style sheet, so the notice's text stays its own.
function toastCloseButton(onClose) {
  const btn = toastButton('toast-close', '', onClose);
  btn.title = '关闭';
  btn.setAttribute('aria-label', '关闭提示');
  return btn;
}
const toastActionButton = (action, after) => toastButton('toast-action-btn', action.label, () => { after(); action.run(); });

// A notice's text sits in a span of its own: cut to one line in the strip,
// whole while the pointer is on it.
function toastText(text) {
  const span = document.createElement('span');
  span.className = 'toast-text';
  span.textContent = text;
  return span;
}

function keepToastAbove(entry) {
  const stack = $('toastStack');
  if (!stack) return;
  const row = document.createElement('div');
  row.className = 'toast toast-kept';
  row.append(toastText(entry.text));
  let timer = 0;
  const drop = () => { clearTimeout(timer); entry.drop = null; vacateToast(row); };
  entry.drop = drop;
  if (entry.opts?.action) row.append(toastActionButton(entry.opts.action, drop));
  row.append(toastCloseButton(drop));
  if (Number.isFinite(entry.until)) timer = setTimeout(() => afterPress(drop), Math.max(0, entry.until - Date.now()));
  else row.dataset.keep = '1';
  stack.append(row);
  // The oldest that would go by itself leaves first, then the oldest.
  let kept;
  while ((kept = [...stack.querySelectorAll(':scope > .toast')]).length > TOAST_KEPT_MAX) {
    (kept.find((r) => !r.dataset.keep) || kept[0]).remove();
  }
}

export function showToast(msg, opts = null) {
  const el = $('toast');
  if (!el) return;
  const text = String(msg ?? '');
  const prev = toastNow;
  if (prev) {
    clearTimeout(prev.timer);
    if (!prev.opts?.passing && prev.until > Date.now() + 300) keepToastAbove(prev);
  }
  el.replaceChildren(toastText(text));
  if (opts && opts.undo) el.append(toastButton('toast-undo-btn', '撤销', () => { hideToast(); runUndo(); }));
  if (opts && opts.action) el.append(toastActionButton(opts.action, hideToast));
  // The second-click prompt may show over the armed button: it lets the
  // second click through.
  const passing = !!opts?.passing;
  if (!passing) el.append(toastCloseButton(hideToast));
  el.classList.toggle('toast-passing', passing);
  el.classList.toggle('toast-long', charCount(text) > 40);
  el.classList.remove('hidden');
  const life = toastLifeMs(text, opts);
  const entry = { text, opts, until: life ? Date.now() + life : Infinity, timer: 0 };
  if (life) entry.timer = setTimeout(() => afterPress(() => { if (toastNow === entry) hideToast(); }), life);
  toastNow = entry;
  return entry;
}
// Takes away one notice showToast answered, newest or moved above: a notice
// that tells of work under way leaves when the work ends.
export function dropToast(entry) {
  if (!entry) return;
  if (toastNow === entry) hideToast();
  else entry.drop?.();
}
function hideToast() {
  clearTimeout(toastNow?.timer);
  toastNow = null;
  const el = $('toast');
  if (el && !el.classList.contains('hidden')) vacateToast(el);
}

// The notices live in a strip of fixed height at the top of the main
// column, reserved whether or not anything shows there, so no content moves
// as they come and go. They line up from the right, the newest last. While
// the pointer rests on the strip or presses in it, a notice that goes leaves
// a gap of its size, so the next notice's × or undo does not slide under the
// pointer; the gaps close once the pointer has left.
let pointerOnDock = false;
const dockHeld = (dock) => pointerOnDock || pressHeld(dock);
function vacateToast(el) {
  const dock = $('toastDock');
  const isNewest = el.id === 'toast';
  if (dock && dockHeld(dock) && el.isConnected) {
    const box = el.getBoundingClientRect();
    const gap = document.createElement('div');
    gap.className = 'toast-gap';
    gap.style.width = `${box.width}px`;
    gap.style.height = `${box.height}px`;
    el.before(gap);
    if (pressHeld(dock)) afterPress(closeToastGaps);
  }
  if (isNewest) el.classList.add('hidden');
  else el.remove();
}
function closeToastGaps() {
  const dock = $('toastDock');
  if (!dock || dockHeld(dock)) return;
  for (const gap of dock.querySelectorAll('.toast-gap')) gap.remove();
}
function watchToastDock() {
  const dock = $('toastDock');
  if (!dock) return;
  dock.addEventListener('pointerenter', () => { pointerOnDock = true; });
  dock.addEventListener('pointerleave', () => { pointerOnDock = false; afterPress(closeToastGaps); });
}

// The toast names what the second click does, read off the button's
// confirm label ("确认恢复?" → 恢复).
export function secondClickToast(confirmLabel) {
  const what = String(confirmLabel || '').replace(/^确认/, '').replace(/[?？]$/, '').trim();
  return `请再次点击以确认${what === '删' || !what ? '删除' : what}`;
}

// The armed button keeps its place and size: its confirm label is laid over
// it, made smaller to fit (never below a legible size; past that it shows
// beyond the edges without taking their clicks), so nothing moves under the
// pointer between the two clicks and a second click in place lands on it.
const CONFIRM_MIN_FONT_PX = 10;
function armConfirmLabel(btn, confirmLabel) {
  const box = btn.getBoundingClientRect();
  const saved = { nodes: [...btn.childNodes], style: btn.getAttribute('style') };
  for (const k of ['width', 'minWidth', 'maxWidth']) btn.style[k] = `${box.width}px`;
  for (const k of ['height', 'minHeight', 'maxHeight']) btn.style[k] = `${box.height}px`;
  btn.style.flex = 'none';
  if (getComputedStyle(btn).position === 'static') btn.style.position = 'relative';
  const label = document.createElement('span');
  label.className = 'confirm-label';
  label.textContent = confirmLabel;
  btn.replaceChildren(label);
  const room = btn.clientWidth - 4;
  const font = parseFloat(getComputedStyle(label).fontSize) || 12;
  if (label.offsetWidth > room) label.style.fontSize = `${Math.max(CONFIRM_MIN_FONT_PX, Math.floor((font * room) / label.offsetWidth))}px`;
  label.classList.toggle('confirm-over', label.offsetWidth > room);
  return saved;
}
function disarmConfirm(btn) {
  const entry = state.confirmTimers.get(btn);
  clearTimeout(entry?.timer);
  state.confirmTimers.delete(btn);
  btn.removeAttribute('data-armed');
  btn.classList.remove('confirming');
  if (!entry) return;
  btn.replaceChildren(...entry.saved.nodes);
  if (entry.saved.style === null) btn.removeAttribute('style'); else btn.setAttribute('style', entry.saved.style);
}

export function requireSecondClickConfirm(btn, confirmLabel = '确认删除?') {
  if (!btn) return false;
  if (btn.getAttribute('data-armed') === '1') {
    disarmConfirm(btn);
    return true;
  }
  const saved = armConfirmLabel(btn, confirmLabel);
  btn.setAttribute('data-armed', '1');
  btn.classList.add('confirming');
  const timer = setTimeout(() => disarmConfirm(btn), 3500);
  state.confirmTimers.set(btn, { timer, saved });
  showToast(secondClickToast(confirmLabel), { passing: true });
  return false;
}

export async function copyText(text) {
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(String(text ?? ''));
    showToast('已复制到剪贴板');
  } catch { showToast('复制失败'); }
}

export async function handleExternalLinkClick(e) {
  const a = e?.target?.closest?.('a[href]');
  const url = a?.getAttribute('href') || '';
  if (!a || !/^https?:\/\//i.test(url)) return false;
  e.preventDefault();
  try { await invoke('open_external_url', { url }); } catch (err) { showToast(`打开外部链接失败：${errText(err)}`); }
  return true;
}

// ------------------------------------------------------------- controllers

const vial = createVialAndReasoningController({
  $, state, invoke, escHtml, showToast, saveStoredPref, getActiveSession: () => getActiveSession(), compact: () => compactSessionContext(),
  onModelsChanged: () => { if (state.view === 'models') modelsConsole.renderModels(); else modelsConsole.renderModelSelect(); renderChatInspector(); },
});
const wallpaper = createWallpaperController({ $, state, invoke, escHtml, saveStoredPref, showToast });
const consoles = createWorkbenchConsoles({
  $, state, invoke, escHtml, showToast, requireSecondClickConfirm, renderUnifiedDiffHtml, takeChars, openModal, closeModal,
  renderPendingAttachments: () => renderPendingAttachments(), switchView: (name) => switchView(name),
});
const extTools = createExtendedToolsController({
  $, state, invoke, escHtml, showToast, requireSecondClickConfirm, loadExtensionsView: () => ecosystem.loadExtensionsView(), loadWorkspaceFiles: (dir) => consoles.loadWorkspaceFiles(dir),
  clearImChannelSecret: (id) => secretForm.clearImChannelSecret(id),
});
const companionPanel = createCompanionPanel({ $, invoke, escHtml, showToast, requireSecondClickConfirm, copyText });
const automation = createAutomationConsoles({ $, state, invoke, escHtml, showToast, requireSecondClickConfirm });
const workstation = createWorkstationPane({
  $, state, invoke, showToast, dropToast, requireSecondClickConfirm,
  reloadFromBootstrap: () => reloadFromBootstrap(), switchView: (v) => switchView(v), switchModelsTab: (t) => switchModelsTab(t),
  onHeldChanged: () => renderHeldMarks(),
  reloadModels: async () => { const b = await invoke('get_bootstrap'); state.models = Array.isArray(b?.models) ? b.models : []; modelsConsole.renderModels(); },
});
const artifacts = createArtifactsController({ $, state, invoke, escHtml, showToast, copyText, getActiveSession: () => getActiveSession() });
const proStudio = createProStudioController({
  $, state, invoke, escHtml, showToast, getShellEvent, getActiveSession: () => getActiveSession(),
  openWorkspaceFile: (relPath) => consoles.openWorkspaceFile(relPath), loadExtensionsView: () => ecosystem.loadExtensionsView(),
  onModelsChanged: () => { modelsConsole.renderModels(); renderChatInspector(); },
});
const modelsConsole = createModelsConsoleController({
  $, state, invoke, escHtml, showToast, requireSecondClickConfirm, handleExternalLinkClick, switchModelsTab: (t) => switchModelsTab(t),
  renderChatInspector: () => renderChatInspector(), renderContextVial: () => vial.renderContextVial?.(),
  // The bot editor's model list follows every change of the profiles.
  renderBotModelSelect: () => groupsView.renderBotModelSelect(),
});
const sandboxBrowser = createSandboxBrowserController({ $, state, invoke, escHtml, showToast, switchView: (v) => switchView(v) });
const approvalDesk = createApprovalDesk({ $, state, invoke, escHtml, showToast, requireSecondClickConfirm });
const groupsView = createGroupsView({
  $, state, invoke, escHtml, renderMarkdown, showToast, requireSecondClickConfirm, approvalDesk,
  renderSidebar: () => renderSidebar(), launchBotSession: (id) => launchBotSession(id), handleExternalLinkClick,
  avatarHtml: (b) => avatarHtml(b), syncBootstrapSessions: (l) => syncBootstrapSessions(l), updateBotStepBar: (s) => updateBotStepBar(s),
  renderSkillSelector: () => renderSkillSelector(), switchGroupsTab: (t) => switchGroupsTab(t),
  onBotsChanged: () => { extTools.renderImBotSelect(); extTools.renderTriggerBotSelect(); },
});
const secretForm = createSecretForm({ $, state, invoke, escHtml, showToast });
const ecosystem = createEcosystemController({
  $, state, invoke, escHtml, showToast, requireSecondClickConfirm, handleExternalLinkClick,
  beforeLoad: () => { extTools.renderImBotSelect(); extTools.renderTriggerBotSelect(); extTools.renderBuiltinStrip(); },
  renderLoaded: (a) => {
    const list = (v) => (Array.isArray(v) ? v : []);
    companionPanel.renderCompanionPanel(a.companion);
    extTools.renderTriggers(list(a.triggers));
    automation.renderTeachStatus(a.teachStatus);
    automation.renderTeachTasks(list(a.teachTasks));
    extTools.renderHttpTools(list(a.httpTools));
    extTools.renderImChannels(list(a.channels));
    extTools.renderImStatus(a.webhook);
  },
  onServersChanged: () => { workspaceUx.renderConnectorsPane?.(); if (state.view === 'chat') renderChatInspector(); },
});
const skills = createSkillsController({
  $, state, invoke, escHtml, showToast, requireSecondClickConfirm, handleExternalLinkClick, renderSkillSelector: () => renderSkillSelector(), switchView: (v) => switchView(v),
});
const workspaceUx = createWorkspaceUxController({
  $, state, invoke, escHtml, showToast, copyText, getActiveSession: () => getActiveSession(), renderSidebar: () => renderSidebar(),
  renderChat: () => renderChat(), syncBootstrapSessions: (l) => syncBootstrapSessions(l), openRenameSessionInline: (id) => openRenameSessionInline(id),
  handleDeleteSession: (id) => handleDeleteSessionById(id), handleExternalLinkClick, renderMcpServers: (l) => ecosystem.renderMcpServers(l), switchExtTab: (t) => switchExtTab(t), selectBuiltinTool: (n) => extTools.selectBuiltinTool(n),
  selectBuiltinTool: (id) => extTools.selectBuiltinTool?.(id), ensureSessionLoaded: (id, f) => ensureSessionLoaded(id, f),
});

// ----------------------------------------------------------- appearance

export const OPTICAL_PALETTES = {
  obsidian: { theme: 'dark', label: '深空黑曜', caption: '#09090B · 冷调高对比' },
  warm: { theme: 'dark', label: '暖炭玄岩', caption: '#10100F · 低蓝光夜间' },
  crystal: { theme: 'light', label: '白昼冷晶', caption: '#E8EEF6 · 高明度冷晶' },
  alabaster: { theme: 'light', label: '暖白画册', caption: '#EBE6DC · 柔和暖纸白' },
  studio: { theme: 'light', label: '极简素白', caption: '#FFFFFF · 净白工作台' },
};
const ACCENTS = { iris: ['鸢尾紫', '#7c6bf5'], cobalt: ['钴蓝', '#3b82f6'], cyan: ['冰青', '#06b6d4'], amber: ['琥珀金', '#f59e0b'], mono: ['钛银单色', '#94a3b8'] };

export function normalizeOpticalPalette(raw, themeHint = 'dark') {
  const v = String(raw || '').trim();
  if (OPTICAL_PALETTES[v]) return v;
  if (v === 'paper') return 'crystal';
  if (v === 'charcoal') return 'warm';
  return themeHint === 'light' ? 'crystal' : 'obsidian';
}

export function setTheme(theme, paletteOverride) {
  const t = theme === 'light' ? 'light' : 'dark';
  if (paletteOverride) { state.palette = normalizeOpticalPalette(paletteOverride, t); saveStoredPref('tavro_palette', state.palette); }
  let active = normalizeOpticalPalette(state.palette, t);
  if (OPTICAL_PALETTES[active].theme !== t) {
    active = t === 'light' ? 'crystal' : 'obsidian';
    state.palette = active;
    saveStoredPref('tavro_palette', active);
  }
  const root = document.documentElement;
  root.setAttribute('data-theme', t);
  root.setAttribute('data-palette', active);
  applyOpticalAttrs();
  const btn = $('appearanceBtn');
  if (btn) btn.title = `外观与光学偏好：${OPTICAL_PALETTES[active].label}（点击切换主题、强调色与壁纸）`;
  document.querySelectorAll('[data-pick-palette]').forEach((s) => s.classList.toggle('active', s.getAttribute('data-pick-palette') === active));
}

export function applyOpticalAttrs() {
  const root = document.documentElement;
  const accent = ACCENTS[state.accent] ? state.accent : 'iris';
  root.setAttribute('data-accent', accent);
  root.setAttribute('data-mode', state.workspaceMode === 'chat' ? 'chat' : 'studio');
  root.setAttribute('data-mascots', state.mascotsOn ? 'on' : 'off');
  root.setAttribute('data-aurora', state.auroraOn ? 'on' : 'off');
  document.querySelectorAll('[data-ws-mode]').forEach((b) => b.classList.toggle('active', b.getAttribute('data-ws-mode') === (state.workspaceMode === 'chat' ? 'chat' : 'studio')));
  document.querySelectorAll('[data-pick-accent]').forEach((b) => b.classList.toggle('active', b.getAttribute('data-pick-accent') === accent));
  if ($('optMascotsCb')) $('optMascotsCb').checked = state.mascotsOn;
  if ($('optAuroraCb')) $('optAuroraCb').checked = state.auroraOn;
  if ($('optChatModeCb')) $('optChatModeCb').checked = state.workspaceMode === 'chat';
}

function setWorkspaceMode(mode, fromCapsule) {
  state.workspaceMode = mode === 'chat' ? 'chat' : 'studio';
  saveStoredPref('tavro_ws_mode', state.workspaceMode);
  applyOpticalAttrs();
  if (state.workspaceMode === 'chat') switchView('chat');
  renderChat();
  if (fromCapsule) showToast(state.workspaceMode === 'chat' ? '已切至极简 Chat 对话空间' : '已切至全功能 Studio 工作站');
}

function renderAppearanceDialog() {
  const sw = $('paletteSwatches');
  if (sw) {
    sw.innerHTML = Object.entries(OPTICAL_PALETTES).map(([k, p]) => `<button type="button" class="swatch swatch-${k}" data-pick-palette="${k}" data-pick-theme="${p.theme}"><span class="swatch-preview"></span><b>${escHtml(p.label)}</b><small>${escHtml(p.caption)}</small></button>`).join('');
  }
  const chips = $('accentChips');
  if (chips) chips.innerHTML = Object.entries(ACCENTS).map(([k, [label, colour]]) => `<button type="button" class="accent-chip" data-pick-accent="${k}"><i style="background:${colour}"></i>${escHtml(label)}</button>`).join('');
  setTheme(document.documentElement.getAttribute('data-theme'));
}

function bindAppearance() {
  renderAppearanceDialog();
  $('appearanceBtn')?.addEventListener('click', () => {
    workspaceUx.closeMenus?.();
    openModal($('appearanceOverlay'));
    wallpaper.applyWallpaperCss();
    wallpaper.scanAndRenderWallpapers();
  });
  $('appearanceCloseBtn')?.addEventListener('click', () => closeModal($('appearanceOverlay')));
  $('appearanceOverlay')?.addEventListener('click', (e) => {
    if (e.target === $('appearanceOverlay')) { closeModal($('appearanceOverlay')); return; }
    const sw = e.target.closest('[data-pick-palette]');
    if (sw) {
      const theme = sw.getAttribute('data-pick-theme');
      const key = sw.getAttribute('data-pick-palette');
      setTheme(theme, key);
      invoke('update_settings', { theme }).then((s) => { if (s && typeof s === 'object') state.settings = s; }).catch(() => {});
      showToast(`已切换光学主题：${OPTICAL_PALETTES[key].label}`);
      return;
    }
    const chip = e.target.closest('[data-pick-accent]');
    if (chip) {
      state.accent = chip.getAttribute('data-pick-accent');
      saveStoredPref('tavro_accent', state.accent);
      applyOpticalAttrs();
      showToast(`已切换强调色：${chip.textContent}`);
    }
  });
  $('optMascotsCb')?.addEventListener('change', (e) => { state.mascotsOn = e.target.checked; saveStoredPref('tavro_mascots', state.mascotsOn ? 'on' : 'off'); applyOpticalAttrs(); });
  $('optAuroraCb')?.addEventListener('change', (e) => { state.auroraOn = e.target.checked; saveStoredPref('tavro_aurora', state.auroraOn ? 'on' : 'off'); applyOpticalAttrs(); });
  $('optChatModeCb')?.addEventListener('change', (e) => setWorkspaceMode(e.target.checked ? 'chat' : 'studio', false));
  $('workspaceModeToggle')?.addEventListener('click', (e) => { const b = e.target.closest('[data-ws-mode]'); if (b) setWorkspaceMode(b.getAttribute('data-ws-mode'), true); });
  $('pixelMascotsDock')?.addEventListener('click', () => {
    const dock = $('pixelMascotsDock');
    const next = (Number(dock.getAttribute('data-stack')) + 1) % 3;
    dock.setAttribute('data-stack', String(next));
    if (next === 1) showToast('像素伙伴叠叠乐！再点一次解锁彩虹极光');
    else if (next === 2) showToast('🌈 彩虹极光彩蛋已激活！');
  });
  wallpaper.bindWallpaper?.();
}

// --------------------------------------------------------- views and tabs

export function switchView(name) {
  state.view = name;
  document.querySelectorAll('.nav-btn[data-view]').forEach((b) => b.classList.toggle('active', b.getAttribute('data-view') === name));
  document.querySelectorAll('.view').forEach((v) => {
    const on = v.id === `view-${name}`;
    v.classList.toggle('active', on);
    v.classList.toggle('hidden', !on);
  });
  if (name === 'chat') renderChat();
  else if (name === 'extensions') extTools.loadEcosystem?.();
  else if (name === 'models') modelsConsole.renderModels();
  else if (name === 'memory') consoles.loadMemoryList();
  else if (name === 'sandbox') { consoles.loadWorkspaceFiles(state.currentWsDir); consoles.loadCheckpoints(); }
  else if (name === 'groups') groupsView.renderGroupsView();
}
function switchTab(member, attr, paneAttr, tab) {
  state[member] = tab;
  document.querySelectorAll(`[${attr}]`).forEach((b) => b.classList.toggle('active', b.getAttribute(attr) === tab));
  document.querySelectorAll(`[${paneAttr}]`).forEach((p) => { const on = p.getAttribute(paneAttr) === tab; p.classList.toggle('active', on); p.classList.toggle('hidden', !on); });
}
export function switchGroupsTab(tab = 'squad') {
  switchTab('groupsTab', 'data-groups-tab', 'data-groups-pane', tab || 'squad');
  if (state.groupsTab === 'rsi') groupsView.loadRsiDashboard();
}
export function switchExtTab(tab = 'market') {
  switchTab('extTab', 'data-ext-tab', 'data-ext-pane', tab || 'market');
  if (tab === 'skills') skills.loadSkillsData();
  else if (tab === 'connectors') workspaceUx.loadConnectorsCatalog?.();
  else if (tab === 'gui') automation.loadGuiAudit();
}
export function switchModelsTab(tab) {
  const t = tab === 'providers' || !tab ? 'mine' : tab === 'settings' ? 'system' : tab;
  switchTab('modelsTab', 'data-mdl-tab', 'data-models-pane', t);
}

// ------------------------------------------------------------- sessions

export const getActiveSession = () => state.sessions.find((s) => s.id === state.activeSessionId) || null;
const isSaved = (turn) => !!turn?.id && !String(turn.id).startsWith('tmp_');

function putSession(session, makeActive = false) {
  if (!session || !session.id) return;
  if (!Array.isArray(session.turns)) session.turns = [];
  const i = state.sessions.findIndex((s) => s.id === session.id);
  if (i >= 0) state.sessions[i] = session; else state.sessions.unshift(session);
  state.loadedSessionIds.add(session.id);
  if (makeActive) state.activeSessionId = session.id;
}

export function syncBootstrapSessions(list) {
  const incoming = Array.isArray(list) ? list : [];
  const firstHadTurns = incoming.length > 0 && Array.isArray(incoming[0].turns);
  state.sessions = incoming.map((s) => ({ ...s, turns: Array.isArray(s.turns) ? s.turns : [] }));
  state.loadedSessionIds = new Set(firstHadTurns ? [state.sessions[0].id] : []);
  if (!state.sessions.some((s) => s.id === state.activeSessionId)) state.activeSessionId = state.sessions[0]?.id || '';
  if (state.activeSessionId && !state.loadedSessionIds.has(state.activeSessionId)) {
    ensureSessionLoaded(state.activeSessionId, true).then(() => { renderSidebar(); renderChat(); });
  }
}

export async function ensureSessionLoaded(sessionId, force = false) {
  if (!sessionId) return null;
  const cached = state.sessions.find((s) => s.id === sessionId) || null;
  if (!force && state.loadedSessionIds.has(sessionId)) return cached;
  try {
    const full = await invoke('get_session_detail', { sessionId });
    if (full && full.id) { putSession(full); return full; }
  } catch { /* the cached entry stays */ }
  return cached;
}

function botSessions(botId) { return state.sessions.filter((s) => s.botId === botId); }
export function botConversation(botId) {
  const open = botSessions(botId).filter((s) => !s.archived);
  if (!open.length) return null;
  const active = open.find((s) => s.id === state.activeSessionId);
  if (active) return active;
  return open.reduce((a, b) => (String(b.updatedAt || '') > String(a.updatedAt || '') ? b : a));
}

export async function launchBotSession(botId) {
  const bot = state.bots.find((b) => b.id === botId);
  state.activeBotId = botId;
  const all = botSessions(botId);
  const pick = botConversation(botId) || all.find((s) => (s.turns && s.turns.length) || s.turnCount > 0) || all[0];
  if (pick) {
    state.activeSessionId = pick.id;
    await ensureSessionLoaded(pick.id);
  } else {
    try {
      const created = await invoke('create_session', { title: `专岗 · ${bot?.name || botId}`, botId });
      if (!created || !created.id) return;
      putSession(created, true);
    } catch { return; }
  }
  switchView('chat');
  renderSidebar();
}

// A send made while a new conversation is still being opened belongs to
// that conversation, not to the one still on screen: sends wait for it.
let openingChat = null;
function newChat() {
  const opening = openNewChat().finally(() => { if (openingChat === opening) openingChat = null; });
  openingChat = opening;
  return opening;
}

async function openNewChat() {
  if (state.activeBotId) {
    const bot = state.bots.find((b) => b.id === state.activeBotId);
    state.activeBotId = '';
    showToast(`已离开「${bot?.name || bot?.id || ''}」专岗，转为自由对话`);
  }
  const seed = councilSeed(state.sidebarFilter);
  try {
    const created = await invoke('create_session', seed.botId ? { title: seed.title, botId: seed.botId } : { title: seed.title });
    if (!created || !created.id) return;
    putSession(created, true);
  } catch { return; }
  switchView('chat');
  renderSidebar();
  $('chatInput')?.focus();
}

// --------------------------------------------------------------- sidebar

const AVATAR_COLOURS = ['#d4744a', '#4e8ee6', '#4da876', '#c6923a', '#7f72d4', '#c85b6a'];
export function avatarColour(id) {
  let h = 0;
  for (const ch of String(id || 'bot')) h = (h * 31 + ch.codePointAt(0)) >>> 0;
  return AVATAR_COLOURS[h % 6];
}
const monogram = (bot) => (Array.from(String(bot?.name || bot?.id || 'B'))[0] || 'B').toUpperCase();
const avatarHtml = (bot) => `<span class="avatar" style="background:${avatarColour(bot?.id)}">${escHtml(monogram(bot))}</span>`;

function sessionRowHtml(s) {
  const active = s.id === state.activeSessionId && !state.activeBotId;
  return `<div class="side-row session-row${active ? ' active' : ''}" data-pick-session="${escHtml(s.id)}" tabindex="0" role="button">`
    + (s.unread ? '<span class="unread-dot" title="未读"></span>' : '')
    + (s.pinned ? '<span class="pin-mark" title="已置顶">📌</span>' : '')
    + `<span class="row-title">${escHtml(s.title || '未命名会话')}</span>`
    + `<span class="row-actions"><button type="button" data-row-act="archive" title="${s.archived ? '取消归档' : '归档'}">▣</button>`
    + `<button type="button" data-row-act="pin" title="${s.pinned ? '取消置顶' : '置顶'}">⇡</button>`
    + `<button type="button" data-session-more="${escHtml(s.id)}" title="更多操作（重命名/置顶/未读/复制/分叉/归档/删除）">⋯</button></span></div>`;
}

let searchSerial = 0;
let searchTimer = 0;

// Session rows are drawn a step at a time: with thousands of sessions,
// building every row at once kept the page from answering anything for
// seconds. More rows are drawn as the list's end scrolls into view.
const SIDEBAR_ROWS_STEP = 200;
let sidebarRows = typeof IntersectionObserver === 'function' ? SIDEBAR_ROWS_STEP : Infinity;
let sidebarEndObserver = null;

function watchSidebarEnd(host) {
  sidebarEndObserver?.disconnect();
  const end = host.querySelector('[data-side-more]');
  if (!end) return;
  sidebarEndObserver ??= new IntersectionObserver((entries) => {
    if (!entries.some((e) => e.isIntersecting)) return;
    sidebarRows += SIDEBAR_ROWS_STEP;
    renderSidebar();
  }, { rootMargin: '600px 0px' });
  sidebarEndObserver.observe(end);
}

export function renderSidebar() {
  const pending = state.tickets.filter((t) => t.status === 'pending').length;
  const badge = $('approvalBadge');
  if (badge) { badge.textContent = String(pending); badge.classList.toggle('hidden', pending === 0); }
  const host = $('sidebarList');
  if (!host) return;
  const q = state.sidebarQuery.trim().toLowerCase();
  let html = '';
  if (state.sidebarFilter === 'bots') {
    const bots = state.bots.filter((b) => !q || String(b.name || '').toLowerCase().includes(q) || String(b.id || '').toLowerCase().includes(q));
    html += `<div class="side-head">专岗 Bot <span>${bots.length}</span></div>`;
    html += bots.map((b) => {
      const conv = botConversation(b.id);
      const active = b.id === state.activeBotId && state.view === 'chat';
      return `<div class="side-row bot-row${active ? ' active' : ''}" data-pick-bot="${escHtml(b.id)}" tabindex="0" role="button" title="${escHtml(b.domain || b.name)}">${avatarHtml(b)}`
        + `<span class="row-title">${escHtml(b.name || b.id)}${conv?.unread ? '<span class="unread-dot"></span>' : ''}<small>@${escHtml(b.id)}</small></span></div>`;
    }).join('');
  } else if (state.sidebarFilter === 'council') {
    html += councilSectionHtml(state.sessions, q, state.activeSessionId);
  } else {
    const free = state.sessions.filter((s) => !s.botId && String(s.title || '').toLowerCase().includes(q));
    const open = free.filter((s) => !s.archived);
    const ordered = [...open.filter((s) => s.pinned), ...open.filter((s) => !s.pinned)];
    html += `<div class="side-head">本地会话 <span>${ordered.length}</span></div>`;
    // The open session's row is always drawn.
    const shown = Math.max(sidebarRows, ordered.findIndex((s) => s.id === state.activeSessionId) + 1);
    html += ordered.length ? ordered.slice(0, shown).map(sessionRowHtml).join('') : '<div class="side-empty">暂无匹配会话</div>';
    if (ordered.length > shown) html += '<div class="side-more" data-side-more="1" aria-hidden="true"></div>';
    const archived = free.filter((s) => s.archived);
    if (archived.length) {
      html += `<button type="button" class="archived-toggle" data-archived-toggle="1">${state.showArchivedSessions ? '▾' : '▸'} 已归档会话 (${archived.length})</button>`;
      if (state.showArchivedSessions) html += archived.map(sessionRowHtml).join('');
    }
  }
  if (charCount(state.sidebarQuery.trim()) >= 2 && state.searchHits.length) {
    html += `<div class="side-head">全文消息命中 <span>${state.searchHits.length}</span></div>`;
    html += state.searchHits.map((h) => `<button type="button" class="search-hit" data-search-session="${escHtml(h.sessionId)}" data-search-turn="${escHtml(h.turnId || '')}"><b>${escHtml(h.title || '未命名会话')}</b><small>${escHtml(h.snippet || '')}</small></button>`).join('');
  }
  host.innerHTML = html;
  watchSidebarEnd(host);
}

function onSidebarSearch() {
  state.sidebarQuery = $('sidebarSearchInput')?.value || '';
  const q = state.sidebarQuery.trim();
  clearTimeout(searchTimer);
  const serial = ++searchSerial;
  if (charCount(q) < 2) { state.searchHits = []; renderSidebar(); return; }
  renderSidebar();
  searchTimer = setTimeout(async () => {
    try {
      const hits = await invoke('search_sessions', { query: q, limit: 20 });
      if (serial !== searchSerial) return;
      state.searchHits = Array.isArray(hits) ? hits : [];
    } catch { if (serial === searchSerial) state.searchHits = []; }
    renderSidebar();
  }, 80);
}

// Rows and search hits are walked with the arrow keys; Enter opens a row,
// the context-menu key or Shift+F10 opens its menu.
const sidebarStops = () => [...($('sidebarList')?.querySelectorAll('[data-pick-session], [data-pick-bot], [data-search-session], [data-archived-toggle]') || [])];
function onSidebarKey(e) {
  const stops = sidebarStops();
  const at = stops.indexOf(e.target);
  if (at < 0) return;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    if (e.key === 'ArrowUp' && at === 0) { $('sidebarSearchInput')?.focus(); return; }
    stops[Math.max(0, Math.min(stops.length - 1, at + (e.key === 'ArrowDown' ? 1 : -1)))].focus();
  } else if ((e.key === 'Enter' || e.key === ' ') && e.target.matches('[data-pick-session], [data-pick-bot]')) {
    e.preventDefault();
    e.target.click();
  } else if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
    const more = e.target.querySelector('[data-session-more]');
    if (more) { e.preventDefault(); workspaceUx.openSessionMenu(more.getAttribute('data-session-more'), more, true); }
  }
}

async function onSidebarClick(e) {
  const hit = e.target.closest('[data-search-session]');
  if (hit) {
    const id = hit.getAttribute('data-search-session');
    const turnId = hit.getAttribute('data-search-turn');
    state.activeSessionId = id;
    await ensureSessionLoaded(id);
    state.activeBotId = getActiveSession()?.botId || '';
    switchView('chat');
    renderSidebar();
    if (turnId) {
      const el = $('chatMessages')?.querySelector(`[data-turn-id="${CSS.escape(turnId)}"]`);
      if (el) { el.scrollIntoView({ behavior: 'smooth', block: 'center' }); el.classList.add('search-flash'); setTimeout(() => el.classList.remove('search-flash'), 1800); }
    }
    return;
  }
  if (e.target.closest('[data-archived-toggle]')) { state.showArchivedSessions = !state.showArchivedSessions; renderSidebar(); return; }
  const more = e.target.closest('[data-session-more]');
  if (more) { workspaceUx.openSessionMenu(more.getAttribute('data-session-more'), more); return; }
  const rowAct = e.target.closest('[data-row-act]');
  if (rowAct) { workspaceUx.runSessionAction(rowAct.closest('[data-pick-session]')?.getAttribute('data-pick-session'), rowAct.getAttribute('data-row-act')); return; }
  const bot = e.target.closest('[data-pick-bot]');
  if (bot) { launchBotSession(bot.getAttribute('data-pick-bot')); return; }
  const row = e.target.closest('[data-pick-session]');
  if (row) {
    const id = row.getAttribute('data-pick-session');
    state.activeSessionId = id;
    const s = getActiveSession();
    if (s?.unread) { s.unread = false; invoke('session_manage_action', { sessionId: id, action: 'read' }).catch(() => {}); }
    await ensureSessionLoaded(id);
    state.activeBotId = getActiveSession()?.botId || '';
    if (state.activeBotId === '__council__') state.activeBotId = '';
    switchView('chat');
    renderSidebar();
  }
}

// ------------------------------------------------------------- chat view

function greeting() {
  const h = new Date().getHours();
  return h < 12 ? '早上好' : h < 18 ? '下午好' : '晚上好';
}
const enabledServers = () => state.mcpServers.filter((s) => s && s.enabled !== false);
const readyModels = () => state.models.filter((m) => isReadyProfile(m, state.ollama, state.localEngines)).length;
// The model that will answer, never one routing passes over for want of a key.
const activeModel = () => answeringModel(state.models, state.bots.find((b) => b.id === state.activeBotId)?.modelId, state.ollama);

export function heroGridLevels(seed) {
  const out = [];
  for (let i = 0; i < 96; i++) {
    const h = Number((BigInt(i) * 2654435761n + BigInt(seed) * 1013904223n) % 4294967296n) % 100;
    out.push(h > 82 ? 'lv4' : h > 62 ? 'lv3' : h > 40 ? 'lv2' : h > 22 ? 'lv1' : '');
  }
  return out;
}

function emptyScreenHtml() {
  const quick = (text, label) => `<button type="button" class="quick-btn" data-quick-send="${escHtml(text)}">${escHtml(label)}</button>`;
  const chatQuick = quick('总结一下我的白盒记忆里记录了哪些规范？', '检索本机白盒记忆') + quick('用一句话介绍本地优先 AI 工作站的核心优势', '测试本地流式回复');
  if (state.workspaceMode === 'chat') {
    return `<div class="chat-empty"><p>你好，Tavro已就绪</p><h2>有什么我可以帮你的？</h2><div class="quick-row">${chatQuick}</div></div>`;
  }
  const skills = state.installedSkills.length;
  const M = enabledServers().length;
  const T = state.sessions.reduce((n, s) => n + (s.turns ? s.turns.length : 0), 0);
  const seed = Math.max(7, T + 3 * state.bots.length + skills + 5 * M);
  const ready = readyModels();
  const providers = state.providerCatalog.length || 34;
  const bar = (label, sub, pct, view) => `<button type="button" class="cap-row" data-jump-view="${view}"><span>${label}</span><small>${escHtml(sub)}</small><i style="width:${pct}%"></i></button>`;
  return `<div class="empty-hero"><h1>${greeting()}，准备构建什么？</h1><span class="pill">工作区就绪</span>`
    + `<div class="hero-board"><b>本地活跃轨迹</b><p>${state.sessions.length} 会话 · ${skills} Skills · 166 IPC</p>`
    + `<div class="hero-grid">${heroGridLevels(seed).map((l) => `<i class="${l}"></i>`).join('')}</div>`
    + `<p>${state.bots.length} 个专岗 Bot · ${ready} 端就绪</p><p>主力引擎 ${escHtml(activeModel()?.name || '本地 Ollama')} · AES-256-GCM 密钥封存 · X11 GUI Agent</p></div>`
    + `<div class="hero-caps"><b>工作站能力池</b><small>实时就绪</small>`
    + bar('✦ 多 API 与本地引擎', `${ready}/${providers} 供应商`, Math.min(100, Math.max(28, Math.round((ready / 4) * 100))), 'models')
    + bar('✦ 公开 MCP 聚合市场', `已装 ${M} · 可搜 25k+`, Math.min(100, Math.max(58, 58 + 10 * M)), 'extensions')
    + bar('✦ Skills 公开库', `${skills} 本地 · 4.4k+ 库`, Math.min(100, Math.max(72, 60 + 2 * skills)), 'extensions')
    + bar('✦ GUI Agent & RSI', 'G0–G3 护栏 READY', 100, 'groups') + '</div>'
    + `<div class="hero-bots">${state.bots.slice(0, 3).map((b) => `<button type="button" class="hero-bot" data-hero-bot="${escHtml(b.id)}">${avatarHtml(b)}<b>${escHtml(b.name || b.id)}</b><small>@${escHtml(b.id)}</small><small>${escHtml(b.domain || '')}</small></button>`).join('')}</div>`
    + `<div class="quick-row">${chatQuick}${quick('检查当前工作区的 git 状态并概述最近提交', '测试离线 Git 工具')}</div></div>`;
}

const traceLine = (s) => `[${s.status || (s.ok === false ? 'error' : 'ok')}] ${s.tool || ''} → ${s.preview || ''}`;

export function buildTurnHtml(turn, index, turns) {
  const user = turn.role === 'user';
  const prev = turns[index - 1];
  const joined = prev && prev.role === turn.role && (prev.model || '') === (turn.model || '');
  const saved = isSaved(turn);
  const author = user ? '我' : turn.model === 'error' ? '未能回答' : (turn.model || 'Tavro');
  const acts = ['<button type="button" data-turn-act="copy">复制</button>'];
  if (user && saved) acts.push('<button type="button" data-turn-act="edit">编辑</button>');
  if (user) acts.push('<button type="button" data-turn-act="resend">重发</button>');
  if (!user && saved) acts.push('<button type="button" data-turn-act="regen">重新生成</button>');
  if (saved) acts.push('<button type="button" data-turn-act="delete">删除</button>');
  const later = turns.slice(index + 1).some((t) => t.role === 'user' || t.role === 'assistant');
  let bubble = (turn.attachments || []).map((a) => `<span class="attach-pill">${escHtml(a)}</span>`).join('');
  if (!user) bubble += renderThinkingHtml(turn.thinking, false);
  bubble += user ? `<div class="user-text">${escHtml(turn.text || '').replace(/\n/g, '<br>')}</div>` : `<div class="md">${renderMarkdown(turn.text || '', turn.id)}</div>`;
  if (!user) bubble += renderDeliverableCardsHtml(turn, state.tickets);
  bubble += renderChoiceCardsHtml(turn.choiceCards || [], later);
  bubble += (turn.notices || []).map((n) => (n.kind === 'no_model'
    ? `<button type="button" class="notice-pill warn" data-jump-view="models">${escHtml(n.text || '')}</button>`
    : `<span class="notice-pill${n.level === 'warn' ? ' warn' : ''}">${escHtml(n.text || '')}</span>`)).join('');
  const trace = turn.toolTrace || [];
  if (trace.length) bubble += `<details class="trace-box"><summary>工具执行轨迹（${trace.length} 步）</summary>${trace.map((s) => `<div class="trace-line">${escHtml(traceLine(s))}</div>`).join('')}</details>`;
  return `<div class="msg ${user ? 'user' : 'assistant'}${joined ? ' joined-prev' : ''}" data-turn-id="${escHtml(turn.id || '')}">`
    + `<div class="msg-meta"><span class="author">${escHtml(author)}</span><span class="turn-acts">${acts.join('')}</span></div>`
    + `<div class="bubble">${bubble}</div></div>`;
}

function nearBottom(el) { return !el || el.scrollHeight - el.scrollTop - el.clientHeight < 120; }

export function updateScrollToLatestBtn() {
  const feed = $('chatMessages');
  const btn = $('scrollToLatestBtn');
  if (!feed || !btn) return;
  // The welcome screen is no conversation: there is no latest to go back to.
  const empty = !!feed.querySelector('.empty-hero, .chat-empty');
  const overflow = feed.scrollHeight - feed.clientHeight > 40;
  btn.classList.toggle('hidden', empty || !(overflow && !nearBottom(feed)));
}

export function renderChat() {
  const session = getActiveSession();
  if ($('chatTitle')) $('chatTitle').textContent = session ? (session.title || '新对话') : '新对话';
  mountCouncilBar(session, state.models, { $, escHtml, state });
  const bot = state.bots.find((b) => b.id === state.activeBotId);
  const banner = $('activeBotBanner');
  if (banner) {
    banner.classList.toggle('hidden', !bot);
    banner.textContent = bot ? `专岗在岗：${bot.name || bot.id} (@${bot.id})` : '';
  }
  $('exitBotBtn')?.classList.toggle('hidden', !bot);
  renderChatInspector();
  vial.renderContextVial?.();
  renderThoughtSuite();
  state.sending = !!session && state.sendingSessions.has(session.id);
  const buf = session ? state.streamsBySession.get(session.id) : null;
  state.streamingText = buf ? buf.text : '';
  state.streamingThink = buf ? buf.think : '';
  $('stopChatBtn')?.classList.toggle('hidden', !state.sending);
  $('sendChatBtn')?.classList.toggle('is-stop', state.sending);
  const step = session ? state.stepsBySession.get(session.id) : null;
  if (state.sending && step) updateBotStepBar(step); else $('botStepBar')?.classList.add('hidden');
  const feed = $('chatMessages');
  if (!feed) return;
  if (!session || (!session.turns.length && !state.sending)) {
    // A welcome screen replacing a conversation opens at its greeting, not
    // where the conversation was scrolled to.
    const wasWelcome = !!feed.querySelector('.empty-hero, .chat-empty');
    feed.innerHTML = emptyScreenHtml();
    if (!wasWelcome) feed.scrollTop = 0;
    workspaceUx.renderTimelineRail();
    updateScrollToLatestBtn();
    return;
  }
  const top = feed.scrollTop;
  const wasNear = nearBottom(feed);
  const turns = session.turns;
  feed.innerHTML = turns.map((t, i) => buildTurnHtml(t, i, turns)).join('');
  if (state.sending) {
    state.lastPaintedText = null;
    state.lastPaintedThink = null;
    ensureLiveStreamNode();
    paintLiveStreamNode();
  }
  if (state.autoFollowScroll || wasNear) feed.scrollTop = feed.scrollHeight; else feed.scrollTop = top;
  updateScrollToLatestBtn();
  workspaceUx.renderTimelineRail();
  hydrateMermaidDiagrams(feed);
}

export function renderChatInspector() {
  const pane = $('chatInspector');
  $('toggleInspectorBtn')?.classList.toggle('active-toggle', state.inspectorOpen);
  pane?.classList.toggle('collapsed', !state.inspectorOpen);
  const body = $('inspectorBody');
  if (!body || !state.inspectorOpen) return;
  const bot = state.bots.find((b) => b.id === state.activeBotId);
  let html = '';
  if (bot) {
    const policy = bot.policy || {};
    const allowed = policy.allowedTools || [];
    html += `<section><h5>当前专岗 Bot <small>@${escHtml(bot.id)}</small></h5><div class="insp-bot">${avatarHtml(bot)}<b>${escHtml(bot.name || bot.id)}</b><small>${escHtml(bot.domain || '')}</small></div>`
      + `<span class="chip">自动放行 ${(policy.allowAuto || []).length}</span><span class="chip">风控复核 ${(policy.autoReview || []).length}</span>`
      + `<span class="chip">${allowed.length ? `白名单 ${allowed.length}` : '动态工具路由'}</span></section>`;
  } else {
    html += '<section><h5>运行模式 <small>DIRECT</small></h5><p>通用工作站直连模式，自动召回白盒 Markdown 记忆与共享档案。点击下方可随时切入专岗 Bot。</p></section>';
  }
  const model = activeModel();
  html += `<section><h5>当前 API 引擎 <button type="button" data-jump-view="models">全球 ${state.providerCatalog.length || 70} 家目录</button></h5>`;
  html += model ? `<div><b>${escHtml(model.name || model.id)}</b> <span class="pill">${escHtml(model.kind !== 'ollama' ? model.kind || '' : isReadyProfile(model, state.ollama, state.localEngines) ? '本地' : '本地 · 离线')}</span></div><small>${escHtml(model.model || model.name || '')} · ${state.settings?.smartRoutingEnabled ? '智能三级路由开' : '固定端点'}</small>` : '<small>尚未配置模型端点</small>';
  const chosen = state.models.find((m) => m.active);
  if (chosen && chosen !== model && needsKey(chosen)) html += `<p class="muted">${escHtml(`已选「${chosen.name}」${NEEDS_KEY_MARK}，由上面的模型回答`)}</p>`;
  html += '</section>';
  const servers = enabledServers();
  const tools = servers.reduce((n, s) => n + (Array.isArray(s.tools) ? s.tools.length : 0), 0);
  html += `<section><h5>已挂载 MCP & 工具 <button type="button" data-jump-view="extensions">MCP 市场</button></h5><span class="chip">内置免密 ${extTools.builtinCount ?? 14}</span>`
    + `<span class="chip">MCP 服务 ${servers.length} (${tools} 工具)</span><span class="chip">HTTP API ${state.httpTools.filter((t) => t && t.enabled !== false).length}</span>`;
  html += servers.length ? servers.slice(0, 6).map((s) => `<div class="insp-row"><b>${escHtml(s.name || s.id)}</b><small>${escHtml(s.transport || '')} · ${(s.tools || []).length}t</small></div>`).join('')
    : '<p>164+ 离线精选与 Smithery 20,000+ 公开 MCP 待一键安装。</p>';
  html += `</section><section><h5>快速呼出专岗 Bot <button type="button" data-jump-view="groups">工坊</button></h5>`
    + state.bots.slice(0, 6).map((b) => `<button type="button" class="insp-bot-btn${b.id === state.activeBotId ? ' active' : ''}" data-hero-bot="${escHtml(b.id)}">${avatarHtml(b)}${escHtml(b.name || b.id)}<small>@${escHtml(b.id)}</small></button>`).join('')
    + '</section>';
  body.innerHTML = html;
  artifacts.renderArtifacts?.();
}

export function renderThoughtSuite() {
  const pane = $('thoughtSuitePane');
  $('thoughtSplitBtn')?.classList.toggle('active-toggle', state.thoughtSplit);
  pane?.classList.toggle('hidden', !state.thoughtSplit);
  const body = $('thoughtSuiteBody');
  if (!state.thoughtSplit || !body) return;
  const cards = [];
  const session = getActiveSession();
  if (state.sending && (state.streamingText || state.streamingThink)) {
    cards.push(`<div class="thought-card"><div class="thought-head"><b>实时思考流</b><span class="pill">STREAM</span></div>${state.streamingThink ? renderMarkdown(state.streamingThink) : '<small>等待模型推理块…</small>'}</div>`);
  }
  for (const t of [...(session?.turns || [])].reverse()) {
    if (!t.thinking && !(t.toolTrace || []).length) continue;
    cards.push(`<div class="thought-card"><div class="thought-head"><b>${escHtml(t.model || 'Tavro')}</b><small>${escHtml(String(t.at || '').slice(11, 19))}</small></div>${t.thinking ? renderMarkdown(t.thinking) : ''}${(t.toolTrace || []).map((s) => `<div class="trace-line">${escHtml(traceLine(s))}</div>`).join('')}</div>`);
  }
  body.innerHTML = cards.length ? cards.join('') : '<p class="muted">当前会话尚未产生深度思考链（Thinking）或工具执行轨迹；发起带推理/工具的对话后将在此实时分栏显示。</p>';
}

export function jumpChatOutline(delta) {
  const session = getActiveSession();
  const questions = (session?.turns || []).filter((t) => t.role === 'user');
  const n = questions.length;
  if (!n) return;
  let c = state.outlineCursor;
  if (c < 0 || c >= n) c = delta < 0 ? n - 1 : 0;
  else c = (c + delta + n) % n;
  state.outlineCursor = c;
  const q = questions[c];
  $('chatMessages')?.querySelector(`[data-turn-id="${CSS.escape(q.id || '')}"]`)?.scrollIntoView({ behavior: 'smooth', block: 'center' });
  workspaceUx.renderTimelineRail();
  showToast(`提问 #${c + 1}/${n}：${takeChars(q.text || '', 26)}`);
}

export async function openRenameSessionInline(sessionId) {
  const id = sessionId || state.activeSessionId;
  if (!id || !state.sessions.some((s) => s.id === id)) { showToast('请先打开或新建一个会话'); return; }
  if (id !== state.activeSessionId) {
    state.activeSessionId = id;
    await ensureSessionLoaded(id);
    renderSidebar();
    renderChat();
  }
  const box = $('renameSessionBox');
  const input = $('renameSessionInput');
  if (!box || !input) return;
  input.value = getActiveSession()?.title || '';
  box.classList.remove('hidden');
  input.focus();
  input.select();
}
function closeRenameBox() { $('renameSessionBox')?.classList.add('hidden'); }
async function saveRename() {
  const title = ($('renameSessionInput')?.value || '').trim();
  if (!title || !state.activeSessionId) return;
  try {
    const list = await invoke('rename_session', { sessionId: state.activeSessionId, title });
    if (Array.isArray(list)) {
      const keep = new Map(state.sessions.map((s) => [s.id, s.turns]));
      state.sessions = list.map((s) => ({ ...s, turns: Array.isArray(s.turns) && s.turns.length ? s.turns : (keep.get(s.id) || []) }));
    }
    closeRenameBox();
    renderSidebar();
    renderChat();
    showToast('会话标题已更新');
  } catch (e) { showToast(`重命名失败：${errText(e)}`); }
}

export async function handleDeleteSessionById(sessionId) {
  let list;
  try { list = await invoke('delete_session', { sessionId }); } catch { return; }
  const keep = new Map(state.sessions.map((s) => [s.id, s.turns]));
  state.sessions = (Array.isArray(list) ? list : []).map((s) => ({ ...s, turns: Array.isArray(s.turns) && s.turns.length ? s.turns : (keep.get(s.id) || []) }));
  state.loadedSessionIds.delete(sessionId);
  if (state.activeSessionId === sessionId || !state.sessions.some((s) => s.id === state.activeSessionId)) {
    const next = state.sessions.find((s) => !s.archived) || state.sessions[0];
    state.activeSessionId = next ? next.id : '';
    if (next) await ensureSessionLoaded(next.id);
  }
  renderSidebar();
  renderChat();
  showToast('已删除该会话', { undo: true });
}

async function compactSessionContext() {
  const session = getActiveSession();
  if (!session) { showToast('当前没有可压缩的会话'); return; }
  try {
    const updated = await invoke('compact_session_context', { sessionId: session.id });
    if (updated && updated.id) putSession(updated);
    renderChat();
    showToast('已折叠早期轮次并释放上下文空间');
  } catch (e) { showToast(`压缩提示：${errText(e)}`); }
}

export function appendLiveGroupMessage(message) {
  const feed = $('groupLiveFeed');
  if (!feed || !message) return;
  feed.classList.remove('hidden');
  feed.insertAdjacentHTML('beforeend', `<div class="live-group-card"><b>[实时] ${escHtml(message.authorName || '')}</b><small>${escHtml(message.status || message.role || '')}</small><div class="md">${renderMarkdown(message.text || '')}</div></div>`);
}

async function onFeedClick(e) {
  if (await handleExternalLinkClick(e)) return;
  const t = e.target;
  const quick = t.closest('[data-quick-send]');
  if (quick) { handleSendChat(quick.getAttribute('data-quick-send')); return; }
  // Page controls are matched by their data attributes, which the sanitiser
  // strips from answers, so a look-alike inside an answer does nothing.
  const fold = t.closest('.code-fold-btn[data-lines]');
  if (fold) {
    const block = fold.closest('.code-block');
    const folded = block.classList.toggle('collapsed');
    fold.textContent = folded ? `展开全部 (${fold.getAttribute('data-lines')} 行)` : '收起代码';
    return;
  }
  if (await handleDeliverableCardClick(t, invoke, showToast)) return;
  const copyBtn = t.closest('.code-copy-btn');
  if (copyBtn) { copyText(copyBtn.closest('.code-block')?.querySelector('code')?.textContent || ''); return; }
  const src = t.closest('.mermaid-src-btn');
  if (src) {
    const raw = src.closest('.mermaid-box')?.querySelector('.mermaid-raw');
    const shown = raw?.classList.toggle('hidden') === false;
    src.textContent = shown ? '隐藏源码' : '查看源码';
    return;
  }
  const opt = t.closest('.choice-card[data-choice-opt]');
  if (opt) {
    if (opt.disabled) return;
    const turnId = opt.closest('[data-turn-id]')?.getAttribute('data-turn-id');
    const optionId = opt.getAttribute('data-choice-id');
    const cardId = opt.closest('[data-choice-card-id]')?.getAttribute('data-choice-card-id') || undefined;
    if (state.activeSessionId && turnId && optionId) {
      try {
        const s = await invoke('select_choice_card', { sessionId: state.activeSessionId, turnId, cardId, optionId });
        if (s && s.id) putSession(s);
      } catch { /* the option is sent anyway */ }
    }
    handleSendChat(opt.getAttribute('data-choice-opt'));
    return;
  }
  const act = t.closest('[data-turn-act]');
  if (!act) return;
  const msg = act.closest('[data-turn-id]');
  const session = getActiveSession();
  const turnId = msg?.getAttribute('data-turn-id') || '';
  const turns = session?.turns || [];
  const idx = turns.findIndex((x) => (x.id || '') === turnId);
  const turn = turns[idx];
  if (!turn) return;
  switch (act.getAttribute('data-turn-act')) {
    case 'copy': copyText(turn.text || ''); break;
    case 'resend': handleSendChat(turn.text || ''); break;
    case 'edit': {
      if (state.sending) { showToast('生成中暂不支持编辑历史消息'); break; }
      const bubble = msg.querySelector('.bubble');
      bubble.innerHTML = `<div class="turn-editor"><textarea class="turn-edit-input">${escHtml(turn.text || '')}</textarea><div><button type="button" data-edit-act="cancel">取消</button><button type="button" data-edit-act="save">保存并重跑</button></div></div>`;
      bubble.querySelector('[data-edit-act="cancel"]').addEventListener('click', (ev) => { ev.stopPropagation(); renderChat(); });
      bubble.querySelector('[data-edit-act="save"]').addEventListener('click', async (ev) => {
        ev.stopPropagation();
        const text = bubble.querySelector('textarea').value.trim();
        if (!text) { showToast('编辑后的内容不能为空'); return; }
        try {
          const s = await invoke('truncate_session_from_turn', { sessionId: session.id, turnId, includeTurn: true });
          if (s && s.id) putSession(s);
        } catch { return; }
        renderChat();
        showToast('已编辑提问并重新生成', { undo: true });
        handleSendChat(text);
      });
      break;
    }
    case 'regen': {
      if (state.sending) { showToast('当前正在生成，请先停止'); break; }
      let u = idx - 1;
      while (u >= 0 && turns[u].role !== 'user') u--;
      if (u < 0) { showToast('找不到对应的上一条提问'); break; }
      const text = turns[u].text || '';
      try {
        const s = await invoke('truncate_session_from_turn', { sessionId: session.id, turnId: turns[u].id, includeTurn: true });
        if (s && s.id) putSession(s);
      } catch { break; }
      renderChat();
      showToast('正在重新生成回复', { undo: true });
      handleSendChat(text);
      break;
    }
    case 'delete': {
      if (!requireSecondClickConfirm(act, '确认删?')) break;
      try {
        const s = await invoke('delete_turn', { sessionId: session.id, turnId });
        if (s && s.id) putSession(s);
      } catch { break; }
      renderChat();
      showToast('已删除该条消息', { undo: true });
      break;
    }
    default: break;
  }
}

// -------------------------------------------------------------- sending

const RICH_DOC = /\.(pdf|docx|xlsx|xls|xlsb|ods|pptx|csv|tsv|eml|ics|epub|rtf)$/i;
const MAX_ATTACH = 10;

export function readFileAsBase64(file) {
  return new Promise((resolve) => {
    const r = new FileReader();
    r.onload = () => { const s = String(r.result || ''); resolve(s.slice(s.indexOf(',') + 1)); };
    r.onerror = () => resolve('');
    r.readAsDataURL(file);
  });
}
const readAs = (file, how) => new Promise((resolve) => {
  const r = new FileReader();
  r.onload = () => resolve(how === 'url' ? String(r.result || '') : r.result);
  r.onerror = () => resolve(null);
  if (how === 'url') r.readAsDataURL(file); else r.readAsArrayBuffer(file);
});
// The file's text when it is valid UTF-8 with no NUL; anything else (a ZIP
// package, a legacy Office file) is not for a prompt.
export function decodeText(buffer) {
  try {
    const text = new TextDecoder('utf-8', { fatal: true }).decode(buffer);
    return text.includes('\0') ? null : text;
  } catch { return null; }
}

// The native reader: it extracts what it can and refuses what it cannot.
async function readNatively(file) {
  const base64Data = await readFileAsBase64(file);
  if (!base64Data) { showToast(`读取文档 ${file.name} 失败`); return; }
  try {
    const r = await invoke('parse_document_attachment', { fileName: file.name, base64Data });
    const fmt = String(r?.format || 'DOC').toUpperCase();
    // The copy the reader kept goes with the text, so the model is pointed
    // at the document itself rather than at a name made for the chip.
    const kept = typeof r?.path === 'string' && r.path ? { path: r.path } : {};
    state.pendingAttachments.push({ name: `${file.name} (${fmt})`, kind: 'text', content: takeChars(r?.text || '', 16000), ...kept });
    showToast(r?.note || `已解析 ${file.name}（${r?.chars ?? charCount(r?.text || '')} 字）`);
  } catch (e) { showToast(`文档解析失败（${file.name}）：${errText(e)}`); }
}

// Documents being read: each shows a waiting chip until its reading is
// answered, since the host reads them one after another.
const readingAttachments = [];

export async function ingestFiles(files) {
  const list = Array.from(files || []);
  const waits = new Map();
  for (const file of list) {
    if (!RICH_DOC.test(String(file.name || '').toLowerCase())) continue;
    const wait = { name: file.name };
    waits.set(file, wait);
    readingAttachments.push(wait);
  }
  const done = (file) => {
    const at = readingAttachments.indexOf(waits.get(file));
    if (at >= 0) readingAttachments.splice(at, 1);
  };
  if (waits.size) renderPendingAttachments();
  try {
    for (const file of list) {
      let more;
      try { more = await ingestFile(file); } finally { done(file); }
      renderPendingAttachments();
      if (!more) break;
    }
  } finally {
    for (const file of waits.keys()) done(file);
    renderPendingAttachments();
  }
}

// False once the composer holds as many attachments as it takes.
async function ingestFile(file) {
  if (state.pendingAttachments.length >= MAX_ATTACH) { showToast(`单次最多附加 ${MAX_ATTACH} 个文件或图片`); return false; }
  const rich = RICH_DOC.test(String(file.name || '').toLowerCase());
  const limit = rich ? 20 : 4;
  if (file.size > limit * 1024 * 1024) { showToast(`跳过超大文件 ${file.name}（上限 ${limit}MB）`); return true; }
  if (rich) {
    await readNatively(file);
  } else if (String(file.type || '').startsWith('image/')) {
    const url = await readAs(file, 'url');
    if (url) state.pendingAttachments.push({ name: file.name || '截图.png', kind: 'image', content: url });
  } else {
    const bytes = await readAs(file, 'bytes');
    if (bytes === null) { showToast(`读取文档 ${file.name} 失败`); return true; }
    const text = decodeText(bytes);
    if (text !== null) state.pendingAttachments.push({ name: file.name, kind: 'text', content: takeChars(text, 16000) });
    else await readNatively(file);
  }
  return true;
}

export function renderPendingAttachments() {
  const bar = $('pendingAttachmentsBar');
  if (!bar) return;
  bar.classList.toggle('hidden', !state.pendingAttachments.length && !readingAttachments.length);
  bar.innerHTML = state.pendingAttachments.map((a, i) => `<span class="attach-chip" data-attach-idx="${i}">${a.kind === 'image' ? '图' : '文'} ${escHtml(a.name)}`
    + (a.kind === 'image' ? '<button type="button" data-attach-ocr="1" title="使用 Tesseract 离线 OCR 提取图片文字">OCR</button>' : '')
    + '<button type="button" data-attach-remove="1">×</button></span>').join('')
    + readingAttachments.map((w) => `<span class="attach-chip waiting">文 ${escHtml(w.name)} · 等待读取…</span>`).join('');
}

async function onAttachBarClick(e) {
  const chip = e.target.closest('[data-attach-idx]');
  if (!chip) return;
  const att = state.pendingAttachments[Number(chip.getAttribute('data-attach-idx'))];
  if (e.target.closest('[data-attach-remove]')) { state.pendingAttachments.splice(Number(chip.getAttribute('data-attach-idx')), 1); renderPendingAttachments(); return; }
  const ocr = e.target.closest('[data-attach-ocr]');
  if (!ocr || !att) return;
  ocr.disabled = true;
  try {
    const r = await invoke('ocr_image_attachment', { fileName: att.name, base64Data: att.content });
    const text = String(r?.text || '');
    if (text.trim()) {
      const input = $('chatInput');
      const block = `[本地 OCR · ${att.name}]\n${text}`;
      input.value = input.value.trim() ? `${input.value}\n\n${block}` : block;
      showToast(r?.note || `离线 OCR 提取 ${r?.chars ?? charCount(text)} 字`);
    } else showToast(r?.note || '未识别到清晰文字');
  } catch (err) { showToast(`离线 OCR 失败：${errText(err)}`); }
  ocr.disabled = false;
}

export function renderFollowUpQueueBar() {
  const bar = $('followUpQueueBar');
  if (!bar) return;
  const q = state.followUpQueue;
  bar.classList.toggle('hidden', !q.length);
  bar.innerHTML = q.length ? `<b>待发追问 (${q.length})</b>` + q.map((m, i) => `<span class="queue-chip" data-queue-idx="${i}">${escHtml(takeChars(m.text || '（附件消息）', 40))}<button type="button" data-queue-remove="1">×</button></span>`).join('') : '';
}

const now = () => performance.now();
function tpsOver(chars, fromMs, toMs) { return Math.min(999, Math.max(0.5, (chars * 0.65) / Math.max(0.08, (toMs - fromMs) / 1000))); }

export async function handleSendChat(overrideText, overrideAttachments) {
  if (openingChat) await openingChat;
  const fromComposer = overrideText === undefined || overrideText === null;
  const input = $('chatInput');
  const text = String(fromComposer ? (input?.value || '') : overrideText).trim();
  const attachments = overrideAttachments ? [...overrideAttachments] : fromComposer ? [...state.pendingAttachments] : [];
  if (!text && !attachments.length) return;
  if (state.activeSessionId && state.sendingSessions.has(state.activeSessionId)) {
    state.followUpQueue.push({ text, attachments });
    if (fromComposer) { input.value = ''; state.pendingAttachments = []; renderPendingAttachments(); }
    renderFollowUpQueueBar();
    showToast('已加入追问队列，将在当前回复完成后自动发送');
    return;
  }
  state.queuePausedByStop = false;
  state.autoFollowScroll = true;
  if (!state.activeSessionId || !getActiveSession()) {
    const title = takeChars(text || attachments[0]?.name || '新对话', 24) || '新对话';
    try {
      const created = await invoke('create_session', state.activeBotId ? { title, botId: state.activeBotId } : { title });
      if (!created || !created.id) return;
      putSession(created, true);
    } catch (e) { showToast(`发送失败：${errText(e)}`); return; }
  }
  const sessionId = state.activeSessionId;
  const botId = state.activeBotId;
  const session = getActiveSession();
  state.sendingSessions.add(sessionId);
  state.streamsBySession.set(sessionId, { text: '', think: '' });
  state.stepsBySession.delete(sessionId);
  state.sending = true;
  state.lastPaintedText = null;
  state.lastPaintedThink = null;
  state.streamStartMs = now();
  state.firstDeltaMs = 0;
  state.streamCharCount = 0;
  state.streamDeltaCount = 0;
  $('stopChatBtn')?.classList.remove('hidden');
  $('botStepBar')?.classList.add('hidden');
  if (fromComposer) { input.value = ''; state.pendingAttachments = []; renderPendingAttachments(); }
  session.turns.push({
    id: `tmp_u_${Date.now()}`, role: 'user', text: text || '（已发送附件）',
    attachments: attachments.map((a) => (a.kind === 'image' ? `[图片] ${a.name}` : `[文件] ${a.name}`)),
    thinking: '', notices: [], toolTrace: [], model: '', at: new Date().toISOString(),
  });
  renderSidebar();
  renderChat();
  const sent = state.planOnlyMode && text ? `[Plan 模式 · 仅分析规划，禁止执行写文件或修改命令]\n${text}` : text;
  const named = activeModel();
  try {
    const updated = await councilOrSend({
      invoke, state, sessionId, text: sent, botId: botId || undefined,
      attachments: attachments.length ? attachments.map((a) => ({ name: a.name, kind: a.kind, content: a.content, ...(a.path ? { path: a.path } : {}) })) : undefined,
      skillId: state.activeSkillId || undefined,
      reasoningEffort: state.reasoningEffort || undefined,
      enableTools: botId ? undefined : true,
    }, { $, escHtml, getShellEvent });
    const t = now();
    if (!state.firstDeltaMs) state.lastTtftMs = Math.max(1, Math.round(t - state.streamStartMs));
    let chars = state.streamCharCount;
    if (!chars) {
      const last = [...(updated?.turns || [])].reverse().find((x) => x.role === 'assistant');
      chars = charCount(last?.text || '') + charCount(last?.thinking || '');
    }
    // A rate over the stream needs pieces that came apart; an answer that
    // came whole is timed over the whole request.
    if (chars) state.lastTps = state.streamDeltaCount >= 2 ? tpsOver(chars, state.firstDeltaMs, t) : tpsOver(chars, state.streamStartMs, t);
    if (updated && updated.id) putSession(updated);
    // A profile failed before another answered, one the page shows as not
    // ready answered, or (routing fixed) another answered than the one the
    // page named: an engine went away or came back, so what the page shows
    // of it is stale.
    const answered = [...(updated?.turns || [])].reverse().find((x) => x.role === 'assistant');
    const label = (m) => `${m.name} (${m.model})`;
    const answerer = answered && state.models.find((m) => label(m) === answered.model);
    const failedOver = (answered?.notices || []).some((n) => n?.kind === 'bridge' && n.level === 'warn');
    const routed = !!state.settings?.smartRoutingEnabled && !state.bots.find((b) => b.id === botId)?.modelId;
    if (failedOver || (answerer && !isReadyProfile(answerer, state.ollama, state.localEngines))
      || (named && !routed && answered?.model !== label(named))) recheckLocalEngines();
    try { const b = await invoke('get_bootstrap'); if (Array.isArray(b?.tickets)) state.tickets = b.tickets; } catch { /* tickets stay */ }
  } catch (e) {
    showToast(`发送失败：${errText(e)}`);
    recheckLocalEngines();
  } finally {
    state.sendingSessions.delete(sessionId);
    state.streamsBySession.delete(sessionId);
    state.stepsBySession.delete(sessionId);
    const sendBtn = $('sendChatBtn');
    if (sendBtn) { sendBtn.disabled = false; sendBtn.title = '发送'; }
    renderSidebar();
    renderChat();
    if (!state.queuePausedByStop && state.activeSessionId === sessionId && state.followUpQueue.length) {
      const next = state.followUpQueue.shift();
      renderFollowUpQueueBar();
      setTimeout(() => handleSendChat(next.text, next.attachments.length ? next.attachments : undefined), 0);
    }
  }
}

async function stopChat() {
  let stopped = false;
  try { stopped = !!(await invoke('stop_chat', { sessionId: state.activeSessionId || undefined })); } catch { stopped = false; }
  state.queuePausedByStop = true;
  if (state.followUpQueue.length) {
    const input = $('chatInput');
    const texts = state.followUpQueue.map((m) => m.text).filter((t) => t && t.trim());
    const cur = (input?.value || '').trim();
    if (input) input.value = (cur ? `${cur}\n` : '') + texts.join('\n');
    for (const m of state.followUpQueue) state.pendingAttachments.push(...(m.attachments || []));
    state.followUpQueue = [];
    renderFollowUpQueueBar();
    renderPendingAttachments();
    showToast(stopped ? '已中断生成，待发追问已恢复至输入框' : '已将追问恢复至输入框');
  } else showToast(stopped ? '已中断当前生成' : '当前无活跃流');
}

export function ensureLiveStreamNode() {
  const feed = $('chatMessages');
  if (!feed) return null;
  feed.querySelector('.empty-hero')?.remove();
  let node = $('liveStreamMsg');
  if (!node) {
    feed.insertAdjacentHTML('beforeend', '<div class="msg assistant live" id="liveStreamMsg"><div class="msg-meta"><span class="author">生成中…</span></div><div class="bubble"><div id="liveThinkSlot"></div><div id="liveStreamBubble" class="md">正在连接模型…</div></div></div>');
    node = $('liveStreamMsg');
    node.dataset.fresh = '1';
  }
  return node;
}

export function paintLiveStreamNode() {
  state.streamRafPending = false;
  if (!state.sending) return;
  const feed = $('chatMessages');
  const wasNear = nearBottom(feed);
  const node = ensureLiveStreamNode();
  if (!node) return;
  const fresh = node.dataset.fresh === '1';
  node.dataset.fresh = '';
  const t = now();
  const changed = state.streamingText !== state.lastPaintedText || state.streamingThink !== state.lastPaintedThink;
  const heavy = fresh || (changed && (state.lastPaintedText === null || t - state.lastHeavyPaintMs >= 66));
  if (heavy) {
    state.lastHeavyPaintMs = t;
    state.lastPaintedText = state.streamingText;
    state.lastPaintedThink = state.streamingThink;
    if (fresh || state.streamingThink !== node.__think) { node.__think = state.streamingThink; $('liveThinkSlot').innerHTML = renderThinkingHtml(state.streamingThink, true); }
    paintLiveAnswer(node, $('liveStreamBubble'), state.streamingText);
  }
  if (state.autoFollowScroll && wasNear && feed) feed.scrollTop = feed.scrollHeight;
  updateScrollToLatestBtn();
  // The context gauge needs no more than a few updates a second.
  if (heavy && !(t - state.lastVialPaintMs < 250)) { state.lastVialPaintMs = t; vial.renderContextVial?.(); }
  if (heavy && state.thoughtSplit) renderThoughtSuite();
}

// Finished blocks of the live answer are rendered once and kept; only the
// open tail after the last block is rendered again on each paint.
function paintLiveAnswer(node, bubble, text) {
  if (!text) { node.__live = null; bubble.textContent = '正在生成…'; return; }
  let live = node.__live;
  const whole = hasLinkDefinition(text);
  if (!live || (whole && live.cut) || text.length < live.cut || !text.startsWith(live.done)) {
    bubble.innerHTML = '<div class="live-tail"></div>';
    live = node.__live = { cut: 0, done: '', tail: bubble.firstChild };
  }
  const cut = whole ? 0 : lastBlockCut(text, live.cut);
  if (cut > live.cut) {
    live.tail.insertAdjacentHTML('beforebegin', renderMarkdown(text.slice(live.cut, cut)));
    live.cut = cut;
    live.done = text.slice(0, cut);
  }
  // The tail is drawn again on the next paint, so a code grammar it needs
  // is built while the page idles instead of inside this frame.
  live.tail.innerHTML = deferGrammars(() => renderMarkdown(text.slice(cut)));
}

export function scheduleStreamPaint() {
  if (state.streamRafPending) return;
  state.streamRafPending = true;
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(paintLiveStreamNode); else setTimeout(paintLiveStreamNode, 16);
}

function onChatDelta(payload) {
  const sessionId = payload?.sessionId;
  if (!sessionId) return;
  const delta = String(payload.delta || '');
  const think = String(payload.thinkingDelta || '');
  const buf = state.streamsBySession.get(sessionId) || { text: '', think: '' };
  buf.text += delta;
  buf.think += think;
  state.streamsBySession.set(sessionId, buf);
  if (sessionId !== state.activeSessionId) return;
  if (delta || think) {
    const t = now();
    if (state.streamStartMs > 0 && !state.firstDeltaMs) { state.firstDeltaMs = t; state.lastTtftMs = Math.max(1, Math.round(t - state.streamStartMs)); }
    state.streamCharCount += charCount(delta) + charCount(think);
    state.streamDeltaCount = (state.streamDeltaCount || 0) + 1;
    if (state.streamDeltaCount >= 2) state.lastTps = tpsOver(state.streamCharCount, state.firstDeltaMs, t);
  }
  state.streamingText = buf.text;
  state.streamingThink = buf.think;
  scheduleStreamPaint();
}

export function updateBotStepBar(step) {
  const bar = $('botStepBar');
  if (!bar) return;
  if (!step) { bar.classList.add('hidden'); return; }
  bar.textContent = `执行中 · [${step.status || ''}] ${step.tool || ''} → ${step.preview || ''}`;
  bar.classList.remove('hidden');
}

export function renderSkillSelector() {
  const sel = $('chatSkillSelect');
  if (!sel) return;
  const skills = state.installedSkills.filter((s) => s && s.enabled !== false);
  if (state.activeSkillId && !skills.some((s) => s.id === state.activeSkillId)) state.activeSkillId = '';
  sel.innerHTML = '<option value="">无挂载 Skill</option>' + skills.map((s) => `<option value="${escHtml(s.id)}">/${escHtml(s.id)} · ${escHtml(s.name || s.id)}</option>`).join('');
  sel.value = state.activeSkillId;
  $('attachFileBtn')?.classList.toggle('has-skill', !!state.activeSkillId);
}

function renderPlanBtn() {
  const b = $('planModeBtn');
  if (!b) return;
  b.textContent = state.planOnlyMode ? '📄 Plan 只读' : '⚡ Act 执行';
  b.classList.toggle('active', state.planOnlyMode);
  b.setAttribute('aria-pressed', state.planOnlyMode ? 'true' : 'false');
}

function addComposerButtons() {
  const left = $('composerToolsLeft');
  if (!left || $('planModeBtn')) return;
  left.insertAdjacentHTML('beforeend', '<button type="button" id="planModeBtn" class="plan-btn" title="Plan 模式：先讨论方案，禁止修改文件；Act 模式：正常执行"></button>'
    + '<button type="button" id="voiceListenBtn" class="icon-btn" aria-label="离线语音听写" title="离线语音听写（whisper.cpp / Web Speech）">🎤</button>'
    + '<button type="button" id="voiceSpeakBtn" class="icon-btn" aria-label="朗读最新回复" title="离线朗读最新 AI 回复（espeak-ng / piper）">🔊</button>'
    + '<button type="button" id="voiceStopBtn" class="icon-btn hidden" aria-label="停止朗读" title="停止离线朗读">⏹</button>');
  renderPlanBtn();
  $('planModeBtn').addEventListener('click', () => {
    state.planOnlyMode = !state.planOnlyMode;
    saveStoredPref('tavro_plan_mode', state.planOnlyMode ? '1' : '0');
    renderPlanBtn();
    showToast(state.planOnlyMode ? '已切换至 Plan 只读规划模式（先出方案再改动）' : '已切换至 Act 正常执行模式');
  });
  $('voiceListenBtn').addEventListener('click', async () => {
    const btn = $('voiceListenBtn');
    btn.disabled = true;
    showToast('正在监听麦克风（离线听写最长 6 秒）…');
    try {
      await invoke('voice_status_cmd').catch(() => null);
      const r = await invoke('voice_listen_cmd', { timeoutSecs: 6 });
      if (r?.ok && r.text) {
        const input = $('chatInput');
        input.value = input.value.trim() ? `${input.value.trim()} ${r.text}` : r.text;
        input.focus();
        showToast(r.note || '语音听写已填入输入框');
      } else showToast(r?.note || '未识别到语音输入');
    } catch (e) { showToast(`语音听写失败：${errText(e)}`); }
    btn.disabled = false;
  });
  $('voiceSpeakBtn').addEventListener('click', async () => {
    const last = [...(getActiveSession()?.turns || [])].reverse().find((t) => t.role === 'assistant' && String(t.text || '').trim());
    if (!last) { showToast('当前会话尚无 AI 回复可朗读'); return; }
    $('voiceSpeakBtn').classList.add('hidden');
    $('voiceStopBtn').classList.remove('hidden');
    try {
      const r = await invoke('voice_speak_cmd', { text: last.text, rate: 1 });
      showToast(typeof r === 'string' && r ? r : '已开始离线朗读');
    } catch (e) {
      $('voiceSpeakBtn').classList.remove('hidden');
      $('voiceStopBtn').classList.add('hidden');
      showToast(`离线朗读失败：${errText(e)}`);
    }
  });
  $('voiceStopBtn').addEventListener('click', async () => {
    await invoke('voice_stop_cmd').catch(() => null);
    $('voiceSpeakBtn').classList.remove('hidden');
    $('voiceStopBtn').classList.add('hidden');
    showToast('已停止离线朗读');
  });
}

function closeComposerPopovers() {
  $('composerPlusMenu')?.classList.add('hidden');
  vial.closePopovers?.();
}

function bindComposer() {
  addComposerButtons();
  const input = $('chatInput');
  input?.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !imeComposing(e)) { e.preventDefault(); handleSendChat(); }
  });
  input?.addEventListener('paste', (e) => {
    const files = Array.from(e.clipboardData?.files || []);
    if (files.length) { e.preventDefault(); ingestFiles(files); }
  });
  $('sendChatBtn')?.addEventListener('click', () => {
    if (state.activeSessionId && state.sendingSessions.has(state.activeSessionId)) $('stopChatBtn')?.click();
    else handleSendChat();
  });
  $('stopChatBtn')?.addEventListener('click', stopChat);
  $('attachFileBtn')?.addEventListener('click', (e) => {
    e.stopPropagation();
    vial.closePopovers?.();
    $('composerPlusMenu')?.classList.toggle('hidden');
  });
  $('plusAttachFileBtn')?.addEventListener('click', () => { $('composerPlusMenu')?.classList.add('hidden'); $('chatFileInput')?.click(); });
  $('chatFileInput')?.addEventListener('change', async (e) => { const files = Array.from(e.target.files || []); e.target.value = ''; await ingestFiles(files); });
  $('chatSkillSelect')?.addEventListener('change', (e) => {
    state.activeSkillId = e.target.value;
    $('attachFileBtn')?.classList.toggle('has-skill', !!state.activeSkillId);
    $('composerPlusMenu')?.classList.add('hidden');
    vial.renderContextVial?.();
    showToast(state.activeSkillId ? `已挂载技能：/${state.activeSkillId}` : '已取消挂载技能');
  });
  const box = $('composerBox');
  box?.addEventListener('dragover', (e) => { e.preventDefault(); box.classList.add('drag-over'); });
  box?.addEventListener('dragleave', () => box.classList.remove('drag-over'));
  box?.addEventListener('drop', (e) => { e.preventDefault(); box.classList.remove('drag-over'); ingestFiles(e.dataTransfer?.files); });
  $('pendingAttachmentsBar')?.addEventListener('click', onAttachBarClick);
  $('followUpQueueBar')?.addEventListener('click', (e) => {
    const chip = e.target.closest('[data-queue-idx]');
    if (chip && e.target.closest('[data-queue-remove]')) { state.followUpQueue.splice(Number(chip.getAttribute('data-queue-idx')), 1); renderFollowUpQueueBar(); }
  });
  document.addEventListener('click', (e) => {
    if (!e.target.closest('#composerPlusMenu, #attachFileBtn, .composer-popover, #composerVialBtn, #reasoningTriggerBtn')) closeComposerPopovers();
  });
}

// ---------------------------------------------------------- undo, palette

async function runUndo() {
  try {
    const receipt = await invoke('undo_last_action');
    const boot = await invoke('get_bootstrap');
    if (boot?.settings) state.settings = boot.settings;
    if (Array.isArray(boot?.models)) state.models = boot.models;
    if (Array.isArray(boot?.bots)) state.bots = boot.bots;
    if (Array.isArray(receipt?.sessions)) {
      state.sessions = receipt.sessions.map((s) => ({ ...s, turns: Array.isArray(s.turns) ? s.turns : [] }));
      // Restored summaries carry no turns: load them rather than pretend.
      state.loadedSessionIds = new Set(state.sessions.filter((s) => s.turns.length).map((s) => s.id));
      if (receipt.sessionId) state.activeSessionId = receipt.sessionId;
      if (!state.sessions.some((s) => s.id === state.activeSessionId)) state.activeSessionId = state.sessions[0]?.id || '';
      await Promise.all(state.sessions.filter((s) => !state.loadedSessionIds.has(s.id) && (s.id === state.activeSessionId || s.id === receipt.sessionId)).map((s) => ensureSessionLoaded(s.id, true)));
    } else if (receipt?.session && receipt.session.id) {
      putSession(receipt.session, true);
    } else syncBootstrapSessions(boot?.sessions);
    // An undo that brought settings back brings their theme back too.
    const theme = receipt?.settings?.theme || boot?.settings?.theme;
    if (receipt?.settings && typeof receipt.settings === 'object') state.settings = { ...(state.settings || {}), ...receipt.settings };
    if (theme) setTheme(theme);
    setChecked('smartRoutingCb', state.settings?.smartRoutingEnabled);
    if (state.view === 'models') modelsConsole.renderModels(); else modelsConsole.renderModelSelect();
    renderSidebar();
    renderChat();
    consoles.loadWorkspaceFiles(state.currentWsDir);
    consoles.loadCheckpoints();
    if (state.view === 'groups') groupsView.renderGroupsView();
    showToast(`已撤销：${receipt?.undone?.label || receipt?.label || '上一步操作'}`);
  } catch (e) { showToast(`无法撤销：${errText(e)}`); }
}

const WORKSHOP_URL = 'http://127.0.0.1:5173/drama';
let workshopOpening = false;
async function openWorkshop(guarded) {
  if (guarded) {
    if (workshopOpening) return;
    workshopOpening = true;
    showToast('正在检查并打开短剧工坊…');
  }
  try { await invoke('open_external_url', { url: WORKSHOP_URL }); } catch (e) { showToast(`打开浏览器失败：${errText(e)}`); }
  if (guarded) workshopOpening = false;
}

function paletteEntries() {
  const view = (v, tab) => () => { switchView(v); if (v === 'extensions' && tab) switchExtTab(tab); if (v === 'groups' && tab) switchGroupsTab(tab); if (v === 'models' && tab) switchModelsTab(tab); };
  return [
    { label: '新建对话', hint: 'Ctrl+N', run: () => $('newChatBtn')?.click() },
    { label: '外观与光学偏好（主题、强调色与壁纸）', hint: '主题', run: () => $('appearanceBtn')?.click() },
    { label: '打开全球与国内连接器中心（326+ 连接器）', hint: '连接器', run: view('extensions', 'connectors') },
    { label: '打开纯 Qenta 桌面 GUI Agent / Computer Use', hint: 'GUI', run: view('extensions', 'gui') },
    { label: '打开公开 Skills 聚合市场（4,400+ 零 Key 技能）', hint: 'Skills', run: view('extensions', 'skills') },
    { label: '打开 Bounded RSI 有界自进化驾驶舱', hint: 'RSI', run: view('groups', 'rsi') },
    { label: '切换双模思维分栏视图（Thought Lab）', hint: 'Prism', run: () => $('thoughtSplitBtn')?.click() },
    { label: '打开 Bot 专岗工坊', hint: 'Bot', run: view('groups', 'studio') },
    { label: '打开多专岗群聊 & 审批台', hint: 'Bot', run: view('groups', 'squad') },
    { label: '打开海量 MCP 市场（164 离线 + 25,000+ 公开）', hint: 'MCP', run: view('extensions', 'market') },
    { label: '打开已装 MCP 服务器与调试台', hint: 'MCP', run: view('extensions', 'installed') },
    { label: '打开自定义 HTTP API / OpenAPI / cURL 工厂', hint: 'API', run: view('extensions', 'http') },
    { label: `打开全球 ${state.providerCatalog.length || 70} 家多 API 供应商目录`, hint: 'API', run: view('models', 'catalog') },
    { label: '打开智能三级路由与省钱账本', hint: 'Router', run: view('models', 'router') },
    { label: '打开外部 IM 机器人通道（飞书/钉钉/企微/TG）', hint: 'IM', run: view('extensions', 'channels') },
    { label: '打开白盒 Markdown 记忆库', hint: 'Memory', run: view('memory') },
    { label: '打开 bubblewrap 沙箱、局部补丁与时间旅行回滚', hint: 'Sandbox', run: view('sandbox') },
    { label: '打开 AI 短剧工坊 & Xiluo角色视觉工作台 (浏览器)', hint: '短剧', run: () => openWorkshop(false) },
    ...state.bots.map((b) => ({ label: `呼出专岗 Bot：${b.name || b.id} (@${b.id})`, hint: b.domain || 'Bot', run: () => launchBotSession(b.id) })),
  ];
}

function renderPaletteList() {
  const q = ($('cmdPaletteInput')?.value || '').trim().toLowerCase();
  state._paletteEntries = paletteEntries().filter((e) => !q || e.label.toLowerCase().includes(q) || e.hint.toLowerCase().includes(q));
  state.paletteCursor = 0;
  const list = $('cmdPaletteList');
  if (list) list.innerHTML = state._paletteEntries.length ? state._paletteEntries.map((e, i) => `<button type="button" data-palette-idx="${i}" role="option"><span>${escHtml(e.label)}</span><small>${escHtml(e.hint)}</small></button>`).join('') : '<div class="muted">无匹配命令</div>';
  markPaletteCursor();
}
function markPaletteCursor() {
  document.querySelectorAll('[data-palette-idx]').forEach((b) => {
    const on = Number(b.getAttribute('data-palette-idx')) === state.paletteCursor;
    b.classList.toggle('active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
    if (on) b.scrollIntoView({ block: 'nearest' });
  });
}
function onPaletteKey(e) {
  const n = state._paletteEntries.length;
  if (imeComposing(e)) return;
  if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && n) {
    e.preventDefault();
    state.paletteCursor = (state.paletteCursor + (e.key === 'ArrowDown' ? 1 : -1) + n) % n;
    markPaletteCursor();
  } else if (e.key === 'Enter') {
    e.preventDefault();
    if (n) runPaletteEntry(Math.min(state.paletteCursor, n - 1));
  }
}
function openPalette() {
  workspaceUx.closeMenus?.();
  const input = $('cmdPaletteInput');
  if (input) input.value = '';
  openModal($('cmdPaletteOverlay'), input);
  renderPaletteList();
}
const paletteOpen = () => modalOpen($('cmdPaletteOverlay'));
function closePalette() { closeModal($('cmdPaletteOverlay')); }
function runPaletteEntry(i) { const e = state._paletteEntries[i]; closePalette(); e?.run(); }

function onKeyDown(e) {
  const ctrl = e.ctrlKey || e.metaKey;
  const key = String(e.key || '').toLowerCase();
  const inField = e.target && (e.target.closest?.('input, textarea, select, [contenteditable=""], [contenteditable="true"]'));
  if (ctrl && !e.altKey && key === 'k') { e.preventDefault(); const s = $('sidebarSearchInput'); s?.focus(); s?.select(); return; }
  if (ctrl && !e.altKey && key === 'p') { e.preventDefault(); openPalette(); return; }
  if (ctrl && !e.altKey && key === 'n') { e.preventDefault(); $('newChatBtn')?.click(); return; }
  if (ctrl && key === 'z' && !e.shiftKey && !e.altKey) { if (!inField) { e.preventDefault(); runUndo(); } return; }
  if (e.altKey && !ctrl && (key === 'arrowup' || key === 'arrowdown')) { if (state.view === 'chat') { e.preventDefault(); jumpChatOutline(key === 'arrowup' ? -1 : 1); } return; }
  if (e.altKey && e.shiftKey && !ctrl && key === 'p') { e.preventDefault(); if (state.activeSessionId) workspaceUx.runSessionAction(state.activeSessionId, 'pin'); return; }
  if (e.ctrlKey && e.altKey && key === 'a') { e.preventDefault(); if (state.activeSessionId) workspaceUx.runSessionAction(state.activeSessionId, 'archive'); return; }
  if (key === 'escape') {
    if (paletteOpen()) closePalette();
    else if (!$('renameSessionBox')?.classList.contains('hidden')) closeRenameBox();
    else if (state.sending) $('stopChatBtn')?.click();
    workspaceUx.closeMenus?.();
    closeComposerPopovers();
    closeModal($('appearanceOverlay'));
  }
}

// ------------------------------------------------------------------ boot

// The lists that show records a restore holds mark them (web/held-marks.js).
function renderHeldMarks() {
  ecosystem.renderMcpServers();
  extTools.renderImChannels();
  extTools.renderHttpTools();
  extTools.renderTriggers();
  groupsView.renderBotsManager();
  if (state.view === 'models') modelsConsole.renderModels();
}

function bindEvents() {
  // A held record's mark, wherever it is listed, leads to the held list.
  document.addEventListener('click', (e) => {
    const open = e.target.closest?.('[data-open-held]');
    if (open) workstation.openHeld(open.getAttribute('data-open-held'), open.getAttribute('data-held-id'));
  });
  extTools.bindExtendedTools?.();
  artifacts.bindArtifacts?.();
  proStudio.bindProStudio?.();
  consoles.bindWorkbenchConsoles();
  secretForm.bind();
  ecosystem.bind();
  companionPanel.bind();
  automation.bind();
  workstation.bind();
  skills.bind();
  document.querySelectorAll('[data-ext-tab]').forEach((b) => b.addEventListener('click', () => switchExtTab(b.getAttribute('data-ext-tab'))));
  workspaceUx.bindBrandMenu();
  workspaceUx.bindTimelineRail();
  workspaceUx.bindSessionMenu();
  workspaceUx.bindConnectorsPane();
  document.querySelectorAll('.nav-btn[data-view]').forEach((b) => b.addEventListener('click', () => switchView(b.getAttribute('data-view'))));
  document.addEventListener('click', (e) => {
    const jump = e.target.closest?.('[data-jump-view]');
    if (jump) { switchView(jump.getAttribute('data-jump-view')); return; }
    const hero = e.target.closest?.('[data-hero-bot]');
    if (hero) launchBotSession(hero.getAttribute('data-hero-bot'));
  });
  $('railDramaLinkBtn')?.addEventListener('click', () => openWorkshop(true));
  $('cmdPaletteBtn')?.addEventListener('click', openPalette);
  $('cmdPaletteInput')?.addEventListener('input', renderPaletteList);
  $('cmdPaletteInput')?.addEventListener('keydown', onPaletteKey);
  $('cmdPaletteList')?.addEventListener('click', (e) => { const b = e.target.closest('[data-palette-idx]'); if (b) runPaletteEntry(Number(b.getAttribute('data-palette-idx'))); });
  $('cmdPaletteOverlay')?.addEventListener('click', (e) => { if (e.target === $('cmdPaletteOverlay')) closePalette(); });
  document.addEventListener('keydown', onKeyDown);
  $('newChatBtn')?.addEventListener('click', newChat);
  $('sidebarSearchInput')?.addEventListener('input', onSidebarSearch);
  $('sidebarList')?.addEventListener('click', onSidebarClick);
  $('sidebarList')?.addEventListener('keydown', onSidebarKey);
  $('sidebarSearchInput')?.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' && !imeComposing(e)) { e.preventDefault(); sidebarStops()[0]?.focus(); }
  });
  document.querySelectorAll('.seg-btn[data-filter]').forEach((b) => b.addEventListener('click', () => {
    state.sidebarFilter = b.getAttribute('data-filter');
    document.querySelectorAll('.seg-btn[data-filter]').forEach((x) => x.classList.toggle('active', x === b));
    renderSidebar();
    if (state.sidebarFilter === 'council') renderChat();
  }));
  $('chatMessages')?.addEventListener('click', onFeedClick);
  $('chatMessages')?.addEventListener('scroll', () => { state.autoFollowScroll = nearBottom($('chatMessages')); updateScrollToLatestBtn(); }, { passive: true });
  $('scrollToLatestBtn')?.addEventListener('click', () => { state.autoFollowScroll = true; const f = $('chatMessages'); if (f) f.scrollTop = f.scrollHeight; updateScrollToLatestBtn(); });
  $('chatTitle')?.addEventListener('dblclick', () => openRenameSessionInline(state.activeSessionId));
  $('confirmRenameBtn')?.addEventListener('click', saveRename);
  $('cancelRenameBtn')?.addEventListener('click', closeRenameBox);
  $('renameSessionInput')?.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !imeComposing(e)) saveRename(); });
  $('exitBotBtn')?.addEventListener('click', () => { state.activeBotId = ''; renderSidebar(); renderChat(); });
  $('toggleInspectorBtn')?.addEventListener('click', () => { state.inspectorOpen = !state.inspectorOpen; renderChatInspector(); });
  $('thoughtSplitBtn')?.addEventListener('click', () => { state.thoughtSplit = !state.thoughtSplit; renderThoughtSuite(); });
  $('compactContextBtn')?.addEventListener('click', compactSessionContext);
  vial.bindVial?.();
  modelsConsole.bindModelsConsole({ probeOllamaStatus });
  bindComposer();
  bindAppearance();
  groupsView.bind();
  document.querySelectorAll('[data-groups-tab]').forEach((b) => b.addEventListener('click', () => switchGroupsTab(b.getAttribute('data-groups-tab'))));
}

// Asks the local engines again after a turn met one that did not answer as
// the page expected; the footer, the composer chip, the inspector and the
// cards follow the answers.
async function recheckLocalEngines() {
  if (!state.models.some(isLocalEndpoint)) return;
  await Promise.all([probeOllamaStatus(), modelsConsole.probeLocalEngines(true)]);
  if (state.view === 'models') modelsConsole.renderModels();
  renderChatInspector();
  vial.renderContextVial?.();
  if (state.view === 'chat' && !getActiveSession()?.turns.length) renderChat();
}

async function probeOllamaStatus() {
  try {
    const r = await invoke('check_ollama');
    state.ollama = r;
    const pill = $('ollamaPill');
    if (pill) {
      pill.className = `status-pill ${r?.online ? 'online' : 'offline'}`;
      pill.textContent = r?.online ? `Ollama 在线 · ${(r.models || []).length} 模型` : 'Ollama 离线（本地记忆可用）';
      pill.title = pill.textContent;
    }
    if (state.view === 'models') modelsConsole.renderModels();
    vial.renderContextVial?.();
  } catch { /* the pill keeps its text */ }
}

const EVENT_HANDLERS = {
  'browser:snapshot': (p) => sandboxBrowser.onSnapshot?.(p),
  'chat:delta': onChatDelta,
  'mcp:synced': async () => {
    try { const l = await invoke('mcp_list_servers'); if (Array.isArray(l)) ecosystem.renderMcpServers(l); } catch { /* keep */ }
  },
  'chat:notice': (p) => { if (p?.notice) showToast(typeof p.notice === 'string' ? p.notice : p.notice.text || ''); },
  'mcp:notice': (p) => { if (p?.notice) showToast(String(p.notice)); },
  // The pairing code was voided for everyone: the panel shows the fresh one, or none, and why.
  'companion:pairCode': (p) => {
    companionPanel.renderCompanionPanel(p);
    if (p?.pairNotice) showToast(String(p.pairNotice), { keep: true });
  },
  'chat:done': async (p) => {
    const id = p?.sessionId || state.activeSessionId;
    if (!id || state.sendingSessions.has(id)) return;
    await ensureSessionLoaded(id, true);
    renderSidebar();
    if (id === state.activeSessionId) renderChat();
  },
  'approval:updated': async () => {
    await groupsView.onApprovalUpdated();
    approvalDesk.refresh?.();
    if (state.activeSessionId) await ensureSessionLoaded(state.activeSessionId, true);
    renderSidebar();
    if (state.view === 'groups') groupsView.renderGroupsView();
    else renderChat();
  },
  'bot:step': (p) => {
    if (!p?.step) return;
    if (p.sessionId) state.stepsBySession.set(p.sessionId, p.step);
    if (!p.sessionId || p.sessionId === state.activeSessionId) updateBotStepBar(p.step);
  },
  'group:message': (p) => appendLiveGroupMessage(p?.message || p),
  'trigger:fired': (p) => extTools.onTriggerFired(p),
  'bots:updated': (p) => groupsView.onBotsUpdated(p),
  'triggers:updated': (p) => extTools.onTriggersUpdated(p),
};

// After a restore the stores changed under the page: take everything again.
async function reloadFromBootstrap() {
  const b = await invoke('get_bootstrap');
  state.settings = b?.settings || null;
  for (const k of ['models', 'bots', 'groups', 'tickets']) state[k] = Array.isArray(b?.[k]) ? b[k] : [];
  state.activeSessionId = '';
  syncBootstrapSessions(b?.sessions);
  setTheme(state.settings?.theme || document.documentElement.getAttribute('data-theme'));
  modelsConsole.renderModels();
  renderSidebar();
  renderChat();
  // A restore or a take changes these lists too; a list that does not
  // answer keeps what it showed.
  const orNull = (p) => p.then((v) => (Array.isArray(v) ? v : null)).catch(() => null);
  const [mcp, http, im, triggers] = await Promise.all(['mcp_list_servers', 'http_tools_list', 'im_channels_list', 'triggers_list'].map((c) => orNull(invoke(c))));
  ecosystem.renderMcpServers(mcp);
  extTools.renderHttpTools(http);
  extTools.renderImChannels(im);
  extTools.renderTriggers(triggers);
}

function setValue(id, v) { const el = $(id); if (el && v !== undefined && v !== null) el.value = v; }
function setChecked(id, v) { const el = $(id); if (el) el.checked = !!v; }

export async function boot() {
  const status = $('brandVersion');
  // Asked by the shell's script as the document began, else here first, so
  // the native side builds the answer while the page loads and binds.
  // Answers and events arrive as later tasks, after the listeners below.
  const early = globalThis.__tavroEarlyBootstrap;
  delete globalThis.__tavroEarlyBootstrap;  // a later boot asks afresh
  const bootstrap = early || invoke('get_bootstrap');
  bootstrap.catch(() => { /* reported where it is awaited */ });
  try {
    bindEvents();
    // A notice rewrapped by a resized window resizes its strip.
    watchToastDock();
    sandboxBrowser.bindSandboxBrowser?.();
    groupsView.resetBotForm();
    const ev = getShellEvent();
    if (ev) for (const [name, handler] of Object.entries(EVENT_HANDLERS)) await ev.listen(name, (e) => handler(e?.payload));
    const b = await bootstrap;
    // What the start settled for the user (an interrupted restore finished or rolled back).
    for (const n of Array.isArray(b?.startupNotices) ? b.startupNotices : []) showToast(String(n), { keep: true });
    // Held back by a restore until the user takes them one by one.
    const held = Array.isArray(b?.restoreHeld) ? b.restoreHeld : [];
    workstation.showHeld(held);
    if (held.length) {
      showToast(`数据恢复时有 ${held.length} 项会自行运行或外发的项目未生效，可在「${HELD_PLACE}」核对后逐项采用`,
        { keep: true, action: { label: '前往核对', run: () => workstation.openHeld() } });
    }
    state.settings = b?.settings || null;
    for (const k of ['models', 'bots', 'groups', 'tickets']) state[k] = Array.isArray(b?.[k]) ? b[k] : [];
    state.sessions = (Array.isArray(b?.sessions) ? b.sessions : []).map((s) => ({ ...s, turns: Array.isArray(s.turns) ? s.turns : [] }));
    state.loadedSessionIds = new Set();
    state.activeSessionId = state.sessions[0]?.id || '';
    if (state.activeSessionId) state.loadedSessionIds.add(state.activeSessionId);
    // Events sent while the page loaded were held for this moment.
    globalThis.__tavroEventsReady?.();
    workspaceUx.setBrandVersion(b?.version || '2.0.0');
    if (status) status.textContent = `Version ${b?.version || '2.0.0'}`;
    const s = state.settings || {};
    setValue('workspaceRootInput', s.workspaceRoot || '');
    setValue('ollamaUrlInput', s.ollamaUrl || 'http://127.0.0.1:11434');
    setChecked('closeToTrayCb', s.closeToTray);
    setChecked('companionAutoStartCb', s.companionAutoStart);
    if (s.companionPort) setValue('companionPortInput', s.companionPort);
    setChecked('launchAtLoginCb', s.launchAtLogin);
    setValue('globalHotkeyInput', s.globalHotkey === undefined ? 'Alt+Shift+Y' : s.globalHotkey);
    setValue('updateFeedUrlInput', s.updateFeedUrl || '');
    setChecked('smartRoutingCb', s.smartRoutingEnabled);
    if (s.imWebhookPort) setValue('imPortInput', s.imWebhookPort);
    setValue('userProfileInput', s.userProfile || '');
    // Without a saved theme the one the page was served in stays.
    setTheme(s.theme || document.documentElement.getAttribute('data-theme'));
    councilAdoptFilter(state);
    document.querySelectorAll('.seg-btn[data-filter]').forEach((x) => x.classList.toggle('active', x.getAttribute('data-filter') === state.sidebarFilter));
    modelsConsole.renderModelSelect();
    renderSidebar();
    renderChat();
    // The real sidebar and composer are drawn: the first frame's outline goes.
    $('bootSkeleton')?.remove();
    $('bootStall')?.remove();  // a late answer: the start did complete
    extTools.renderBuiltinStrip?.();
    extTools.renderImBotSelect();
    extTools.renderTriggerBotSelect();
    consoles.loadWorkspaceFiles(state.currentWsDir);
    consoles.loadCheckpoints();
    const asList = (p) => p.then((v) => (Array.isArray(v) ? v : [])).catch(() => []);
    const [mcp, http, catalog, skills] = await Promise.all([invoke('mcp_list_servers'), invoke('http_tools_list'), invoke('provider_catalog_list'), invoke('skills_list_installed')].map(asList));
    ecosystem.renderMcpServers(mcp);
    extTools.renderHttpTools(http);
    if (catalog.length) state.providerCatalog = catalog;
    state.installedSkills = skills;
    renderSkillSelector();
    if (state.view === 'chat') renderChat();
    wallpaper.applyWallpaperCss();
    const [src, name] = String(state.activeWallpaperKey || '').split('|');
    if (src && name) await wallpaper.activateWallpaper(src, name, true);
    await probeOllamaStatus();
    if (state.view === 'chat') renderChat();
    modelsConsole.probeLocalEngines(true).then(() => {
      if (state.view === 'chat' && !getActiveSession()?.turns.length) renderChat();
    });
    if (status) status.dataset.state = 'ready';
  } catch (e) {
    globalThis.__tavroEventsReady?.();
    $('bootSkeleton')?.remove();
    if (status) { status.dataset.state = 'failed'; status.textContent = `初始化失败：${errText(e)}`; }
    showToast(`初始化失败：${errText(e)}`);
  }
}

// Formulas and code shown before their library arrived are drawn again.
onLibraryLoaded((name) => { if (name !== 'mermaid' && state.view === 'chat') renderChat(); });

// Tests and the benchmark drive the page through this handle.
globalThis.__tavroPage = { state, consoles, companionPanel, sandboxBrowser, automation, renderChat, renderSidebar, handleSendChat, paintLiveStreamNode, showToast, requireSecondClickConfirm, invoke, modelsConsole, ecosystem, skills, extTools, groupsView, avatarColour };

if (!globalThis.__TAVRO_MANUAL_BOOT__) boot();
