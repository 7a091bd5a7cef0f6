// Built-in tools strip, user-defined HTTP tools, IM channels with their
// inbound listener, and trigger rules of the ecosystem centre.
import { heldMarkHtml, isHeld, HELD_SENDS_NOTHING } from './held-marks.js';
import { keyMarkPill } from './key-marks.js';
import { escHtml as escLocal } from './markdown.js';

const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

// name, description, argument key, placeholder, sample
const tool = (name, desc, arg, placeholder, sample) => ({ name, desc, arg, placeholder, sample });
export const BUILTIN_ZERO_KEY_TOOLS = [
  tool('web.read_url', 'Jina Reader 免密提取网页正文', 'url', '输入公开网页地址，例如 https://example.com', 'https://example.com'),
  tool('web.search', 'DuckDuckGo 免密互联网检索', 'query', '输入检索词，例如 本地大模型 部署', '本地大模型 部署'),
  tool('weather.current', 'Open-Meteo 实时天气查询', 'city', '输入城市名，例如 上海 / 北京', '上海'),
  tool('wiki.summary', '中文维基百科词条摘要', 'topic', '输入词条，例如 大语言模型', '大语言模型'),
  tool('arxiv.search', 'ArXiv 学术论文摘要检索', 'query', '输入英文论文关键词，例如 deepseek mla', 'deepseek mla'),
  tool('git.status', '本地工作区 Git 状态（离线）', '', '无需参数，点击「立即试跑」直接检查当前工作区 Git', ''),
  tool('github.repo_info', 'GitHub 公开仓库元数据', 'repo', '输入 owner/repo，例如 ggml-org/llama.cpp', 'ggml-org/llama.cpp'),
  tool('github.search_repos', 'GitHub 开源仓库免密检索', 'query', '输入仓库关键词，例如 mcp server', 'mcp server'),
  tool('bilibili.summary', 'B站公开视频信息与分P摘要', 'bvid', '输入 BV 号，例如 BV1xx411c7mD', 'BV1xx411c7mD'),
  tool('hot.trends', 'HackerNews 热榜实时聚合', 'source', '默认 hackernews', 'hackernews'),
  tool('huggingface.search', 'HuggingFace 开源模型检索', 'query', '输入模型关键词，例如 qwen2.5', 'qwen2.5'),
  tool('npm.package', 'NPM 开源包版本与元数据', 'name', '输入包名，例如 marked', 'marked'),
  tool('cli.probe', '本机软件与命令行能力探测', 'tools', '输入逗号分隔 CLI 名称（留空探测全部），如 ffmpeg,git,node,7z,rg', 'ffmpeg,git,node,7z,rg'),
  tool('media.ffmpeg', 'FFmpeg 工作区音视频探测/降噪/剪裁', 'input', '输入工作区音视频相对路径（默认 probe 元数据）', 'sample.mp4'),
];
export const BUILTIN_TOOL_COUNT = BUILTIN_ZERO_KEY_TOOLS.length;

// "Name=value" pieces; a "$VAR" value names a stored secret ("$VAR?":
// optional), filled in natively at call time.
export function parseHttpHeadersText(text) {
  const out = [];
  for (const piece of String(text ?? '').trim().split(/\s+/)) {
    const at = piece.indexOf('=');
    if (at <= 0) continue;
    const name = piece.slice(0, at);
    const value = piece.slice(at + 1);
    if (value.startsWith('$')) {
      const optional = value.endsWith('?');
      const envKey = (optional ? value.slice(1, -1) : value.slice(1)).toUpperCase();
      out.push({ name, envKey, prefix: name.toLowerCase() === 'authorization' ? 'Bearer ' : '', optional });
    } else out.push({ name, prefix: '', optional: false, value });
  }
  return out;
}

// "name[*]:location:description" pieces; "*" marks a required parameter.
// A word without a colon after a described parameter goes on with its
// description ("city*:query:city name" is one parameter).
export function parseHttpParamsText(text) {
  const out = [];
  let described = null;
  for (const piece of String(text ?? '').trim().split(/\s+/)) {
    if (!piece.includes(':') && described) {
      described.description += ` ${piece}`;
      continue;
    }
    const [rawName, location, ...rest] = piece.split(':');
    const required = rawName.endsWith('*');
    const name = required ? rawName.slice(0, -1) : rawName;
    described = null;
    if (!name) continue;
    const param = { name, location: location || 'query', description: rest.join(':') || name, required };
    if (rest.join(':')) described = param;
    out.push(param);
  }
  return out;
}

// The arguments typed for a trial call: a JSON object, or "name=value"
// pieces. Answers null when the text is neither.
export function parseHttpTestArgs(text) {
  const t = String(text ?? '').trim();
  if (!t) return {};
  if (t.startsWith('{')) {
    try {
      const v = JSON.parse(t);
      return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
    } catch { return null; }
  }
  const out = {};
  for (const piece of t.split(/\s+/)) {
    const at = piece.indexOf('=');
    if (at <= 0) return null;
    out[piece.slice(0, at)] = piece.slice(at + 1);
  }
  return out;
}


// "打包 ZIP" of the file browser: the current folder packed by the ignore
// rules, then the folder reloaded so the archive shows.
async function packCurrentFolder({ $, state, invoke, showToast, loadWorkspaceFiles }) {
  const btn = $('wsPackZipBtn');
  btn.disabled = true;
  try {
    const r = await invoke('workspace_pack_zip', { dirRel: state.currentWsDir || '.' });
    showToast(`已打包工作区 ZIP：${r.relPath}（${Math.max(1, Math.round(Number(r.bytes) / 1024))} KB）`, { keep: true });
    loadWorkspaceFiles?.(state.currentWsDir || '.');
  } catch (e) { showToast(`打包 ZIP 失败：${errText(e)}`); }
  btn.disabled = false;
}

// Allowed senders are typed as one line or many, cut at ASCII or full-width
// commas, semicolons and line breaks.
export const splitSenders = (text) => String(text ?? '').split(/[,，;\r\n]/).map((x) => x.trim()).filter(Boolean);
export const DEFAULT_IM_PORT = 9928;

// A rule's kind and last run in words; every value the host writes is named.
export const TRIGGER_KIND_WORDS = { cron: 'Cron 计划', interval: '定时周期', web_watch: '网页监控', file_watch: '文件变更' };
export const TRIGGER_STATUS_WORDS = { fired: '已触发', pending_approval: '待人工审批', unchanged: '无变化，已跳过', skipped: '条件未满足', error: '出错' };
export const triggerStatusText = (status) => (status ? TRIGGER_STATUS_WORDS[status] || status : '待命');
// A run's summary without the "[Trigger: name (kind)]" head the memory log
// keeps: the notice names the rule itself. Long ones end in "…".
const TRIGGER_HEAD = /^\[Trigger: .*? \((?:cron|interval|web_watch|file_watch)\)\]\s*/;
const TRIGGER_NOTICE_CHARS = 120;
export function triggerSummaryText(summary) {
  const chars = [...String(summary ?? '').replace(TRIGGER_HEAD, '')];
  return chars.length > TRIGGER_NOTICE_CHARS ? `${chars.slice(0, TRIGGER_NOTICE_CHARS).join('')}…` : chars.join('');
}
const TRIGGER_FORM_HEADING = 'Trigger Hub 自动化触发器（Cron · 定时 · 文件变更 · SSRF 防护网页监控 · 自动驱专岗）';

export function createExtendedToolsController(deps) {
  const { $, state, invoke, showToast } = deps;
  const esc = deps.escHtml || escLocal;
  let selected = BUILTIN_ZERO_KEY_TOOLS[0].name;
  const val = (id) => String($(id)?.value ?? '').trim();
  const current = () => BUILTIN_ZERO_KEY_TOOLS.find((t) => t.name === selected) || BUILTIN_ZERO_KEY_TOOLS[0];

  function renderBuiltinStrip() {
    const host = $('builtinToolsStrip');
    if (!host) return;
    host.innerHTML = BUILTIN_ZERO_KEY_TOOLS.map((t) => `<button type="button" class="builtin-pill${t.name === selected ? ' active' : ''}" data-builtin-tool="${esc(t.name)}" title="点击配置并实机试跑 ${esc(t.name)}"><b>${esc(t.name)}</b><small>${esc(t.desc)}</small></button>`).join('');
  }

  function selectBuiltinTool(name) {
    const t = BUILTIN_ZERO_KEY_TOOLS.find((x) => x.name === name) || BUILTIN_ZERO_KEY_TOOLS[0];
    selected = t.name;
    $('builtinRunnerBox')?.classList.remove('hidden');
    if ($('builtinToolSelected')) $('builtinToolSelected').textContent = t.name;
    const input = $('builtinToolArgInput');
    if (input) {
      input.placeholder = t.placeholder;
      if (!t.arg) input.value = '';
      else if (!input.value) input.value = t.sample;
    }
    renderBuiltinStrip();
  }

  async function runBuiltin() {
    const t = current();
    const v = val('builtinToolArgInput');
    const btn = $('builtinRunBtn');
    const out = $('builtinRunOut');
    btn.disabled = true;
    out.textContent = `正在运行 ${t.name}…`;
    try {
      const r = await invoke('run_builtin_tool_cmd', { toolName: t.name, arguments: t.arg && v ? { [t.arg]: v } : {} });
      out.textContent = JSON.stringify(r, null, 2);
    } catch (e) { out.textContent = `执行失败：${errText(e)}`; }
    btn.disabled = false;
  }

  function renderHttpTools(list) {
    if (Array.isArray(list)) state.httpTools = list;
    const host = $('httpToolsList');
    if (!host) return;
    host.innerHTML = state.httpTools.length ? state.httpTools.map((h) => {
      const id = esc(h.id);
      const held = isHeld(state.restoreHeld, 'httpTool', h.id);
      // A held tool is switched on by taking it, and tests nothing before.
      return `<div class="item-card" data-ht-card="${id}"><div class="item-acts"><b>${esc(h.name)}</b><span class="pill">${esc(h.method)}</span>`
        + (h.enabled === false ? '<span class="pill warn">已停用</span>' : '')
        + heldMarkHtml(state.restoreHeld, 'httpTool', h.id, esc)
        + (held ? '' : `<button type="button" class="ghost-btn" data-toggle-ht="${id}">${h.enabled === false ? '启用' : '停用'}</button>`)
        + `<button type="button" class="ghost-btn" data-test-ht="${id}"${held ? ` disabled title="${esc(HELD_SENDS_NOTHING)}"` : ''}>试调</button><button type="button" class="ghost-btn danger" data-del-ht="${id}">删除</button></div>`
        + `<div class="item-line">${esc(`${h.method} ${h.url} · ${h.description}`)}</div></div>`;
    }).join('') : '<p class="muted">暂无自定义 HTTP API 工具。可手工添加或粘贴 OpenAPI JSON / cURL 一键导入。</p>';
  }

  async function saveHttpTool() {
    const name = val('htNameInput');
    const url = val('htUrlInput');
    const description = val('htDescInput');
    if (!name || !url || !description) { showToast('请填写工具名、HTTPS 地址与用途说明'); return; }
    const spec = {
      id: '', name, description, method: $('htMethodSelect')?.value || 'GET', url,
      headers: parseHttpHeadersText($('htHeadersInput')?.value), params: parseHttpParamsText($('htParamsInput')?.value),
      consequence: '用户自定义 REST HTTP 接口', enabled: true, createdAt: '',
    };
    try {
      renderHttpTools(await invoke('http_tool_save', { spec }));
      for (const id of ['htNameInput', 'htUrlInput', 'htDescInput']) $(id).value = '';
      showToast('自定义 HTTP API 工具已保存');
    } catch (e) { showToast(`校验或保存失败：${errText(e)}`); }
  }

  async function importWith(cmd, argName, emptyText, okText, failText) {
    const text = val('htImportInput');
    if (!text) { showToast(emptyText); return; }
    try {
      const list = await invoke(cmd, { [argName]: text });
      renderHttpTools(list);
      showToast(okText(state.httpTools.length));
    } catch (e) { showToast(`${failText}：${errText(e)}`); }
  }

  async function onHttpListClick(e) {
    const toggle = e.target.closest('[data-toggle-ht]');
    if (toggle) {
      const t = state.httpTools.find((x) => x.id === toggle.getAttribute('data-toggle-ht'));
      if (!t) return;
      try {
        renderHttpTools(await invoke('http_tool_set_enabled', { id: t.id, enabled: t.enabled === false }));
        showToast(t.enabled === false ? `已启用 HTTP 工具「${t.name}」` : `已停用 HTTP 工具「${t.name}」`);
      } catch (err) { showToast(`切换失败：${errText(err)}`); }
      return;
    }
    const test = e.target.closest('[data-test-ht]');
    if (test) {
      const id = test.getAttribute('data-test-ht');
      const args = parseHttpTestArgs(val('htTestArgsInput'));
      if (!args) { $('htTestOut').textContent = '试调参数格式有误：请写成 city=上海 page=2，或一个 JSON 对象'; return; }
      // A required parameter left out is asked for here, where it can be typed.
      const tool = state.httpTools.find((h) => h.id === id);
      const missing = (tool?.params || []).filter((p) => p.required && (args[p.name] === undefined || args[p.name] === ''));
      if (missing.length) {
        const field = $('htTestArgsInput');
        $('htTestOut').textContent = `试调「${tool.name}」需要必填参数：${missing.map((p) => `${p.name}（${p.description}）`).join('、')}，请在上方「试调参数」中填写后再点试调`;
        if (!val('htTestArgsInput').startsWith('{')) field.value = [val('htTestArgsInput'), ...missing.map((p) => `${p.name}=`)].filter(Boolean).join(' ');
        field.focus();
        return;
      }
      try {
        const r = await invoke('http_tool_test', { id, args });
        $('htTestOut').textContent = JSON.stringify(r, null, 2);
      } catch (err) { $('htTestOut').textContent = `试调异常：${errText(err)}`; }
      return;
    }
    const del = e.target.closest('[data-del-ht]');
    if (!del || !deps.requireSecondClickConfirm?.(del, '确认删?')) return;
    renderHttpTools(await invoke('http_tool_delete', { id: del.getAttribute('data-del-ht') }));
    showToast('已删除自定义 HTTP 工具');
  }

  // ------------------------------------------------------------ IM channels

  // Fixed options first, then one per bot; the previous choice stays while
  // it still exists, else the fallback bot when there is one.
  function fillBotSelect(id, fixed, caption, fallback) {
    const sel = $(id);
    if (!sel) return;
    const prev = sel.value;
    const bots = Array.isArray(state.bots) ? state.bots : [];
    const options = fixed.concat(bots.map((b) => [b.id, caption(b.name || b.id, b.id)]));
    sel.innerHTML = options.map(([v, text]) => `<option value="${esc(v)}">${esc(text)}</option>`).join('');
    if (options.some(([v]) => v === prev)) sel.value = prev;
    else if (fallback && bots.some((b) => b.id === fallback)) sel.value = fallback;
  }

  const renderImBotSelect = () => fillBotSelect('imBotSelect', [], (name, id) => `路由专岗：${name} (@${id})`);

  function renderImStatus(st) {
    if (!st) return;
    const pill = $('imWebhookStatusPill');
    if (pill) {
      pill.textContent = st.running ? `运行中 · :${st.port} (收到 ${st.receivedCount ?? 0})` : '未启动';
      pill.className = st.running ? 'notice-pill' : 'notice-pill warn';
    }
    if ($('imEndpointHint')) $('imEndpointHint').textContent = st.endpointHint || '';
  }

  // A channel's kind by the name its choice has in the form.
  function imKindName(kind) {
    const option = [...($('imKindSelect')?.options || [])].find((o) => o.value === kind);
    return option ? option.textContent : String(kind || '');
  }

  function renderImChannels(list) {
    if (Array.isArray(list)) state.imChannels = list;
    const host = $('imChannelsList');
    if (!host) return;
    const rows = state.imChannels || [];
    host.innerHTML = rows.length ? rows.map((c) => {
      const id = esc(c.id);
      const senders = Array.isArray(c.allowedSenders) ? c.allowedSenders : [];
      const held = isHeld(state.restoreHeld, 'imChannel', c.id);
      return `<div class="item-card" data-im-card="${id}"><div class="item-acts"><b>${esc(c.name || c.id)}</b><span class="pill">${esc(imKindName(c.kind))}</span>`
        + (c.enabled === false ? '<span class="pill warn">已停用</span>' : '')
        + heldMarkHtml(state.restoreHeld, 'imChannel', c.id, esc)
        + (c.hasSecret ? '<span class="pill accent">AES-256-GCM 已加密</span>' : '')
        + keyMarkPill(c, '1', '编辑此通道并重新填写密钥', esc)
        + (senders.length ? `<span class="pill" title="${esc(senders.join(', '))}">白名单 ${senders.length} 人</span>` : '')
        + `<button type="button" class="ghost-btn" data-test-im="${id}"${held ? ` disabled title="${esc(HELD_SENDS_NOTHING)}"` : ''}>发测试消息</button>`
        + (c.hasSecret ? `<button type="button" class="ghost-btn" data-clear-im-secret="${id}" title="从 AES-256-GCM 删除这条通道的入站密钥；删后该通道收不到消息，需要重新填">清除密钥</button>` : '')
        + `<button type="button" class="ghost-btn danger" data-del-im="${id}">删除</button></div>`
        + `<div class="item-line">ID: ${id} · 路由 @${esc(c.botId || 'chief')} · 入站路径 /webhook/${id} · 收到 ${esc(c.eventCount ?? 0)} 条</div>`
        + `<div class="item-line" data-im-outbound="${id}">${esc(`出站 → ${c.outboundWebhookUrl || '（无出站地址）'}${c.targetChatId ? ` · 目标会话 ${c.targetChatId}` : ''}`)}</div></div>`;
    }).join('') : '<p class="muted">暂无外部 IM 机器人通道。支持飞书、钉钉、企微与 Telegram。</p>';
  }

  async function startImListener() {
    const port = Number($('imPortInput')?.value) || DEFAULT_IM_PORT;
    try {
      const st = await invoke('im_webhook_start', { port });
      renderImStatus(st);
      showToast(`IM 入站 Webhook 服务已启动（:${st?.port ?? port}）`);
    } catch (e) { showToast(`启动 IM Webhook 失败：${errText(e)}`); }
  }

  async function stopImListener() {
    renderImStatus(await invoke('im_webhook_stop'));
    showToast('IM 入站 Webhook 服务已停止');
  }

  async function saveImChannel() {
    const name = val('imNameInput');
    if (!name) { showToast('请填写 IM 通道名称'); return; }
    const input = {
      id: state.nativeImChannelId || null, name, kind: $('imKindSelect')?.value || 'feishu', botId: $('imBotSelect')?.value || 'chief',
      enabled: true, outboundWebhookUrl: val('imWebhookUrlInput'), targetChatId: val('imChatIdInput'),
      allowedSenders: splitSenders($('imAllowedSendersInput')?.value), secret: null,
    };
    // The id is only known before a save when the system dialog stored a credential for it.
    const credentialEntered = !!state.nativeImChannelId;
    try {
      renderImChannels(await invoke('im_channel_save', { input }));
      for (const id of ['imNameInput', 'imAllowedSendersInput', 'imSecretInput']) if ($(id)) $(id).value = '';
      state.nativeImChannelId = '';
      showToast(credentialEntered ? 'IM 通道已保存（凭据已存入 AES-256-GCM）' : 'IM 通道已保存');
    } catch (e) { showToast(`保存 IM 通道失败：${errText(e)}`); }
  }

  async function onImListClick(e) {
    const btn = e.target.closest('button');
    if (!btn) return;
    if (btn.hasAttribute('data-test-im')) {
      try {
        const r = await invoke('im_channel_test_send', { id: btn.getAttribute('data-test-im'), message: 'Tavro Qenta 2.0 外部 IM 通道连通测试' });
        showToast(`测试消息已发出：${typeof r === 'string' ? r : JSON.stringify(r)}`);
      } catch (err) { showToast(`发送测试消息失败：${errText(err)}`); }
    } else if (btn.hasAttribute('data-del-im')) {
      if (!deps.requireSecondClickConfirm(btn, '确认删?')) return;
      renderImChannels(await invoke('im_channel_delete', { id: btn.getAttribute('data-del-im') }));
      showToast('已删除 IM 通道');
    } else if (btn.hasAttribute('data-clear-im-secret')) {
      if (!deps.requireSecondClickConfirm(btn, '确认清除?')) return;
      try { renderImChannels(await deps.clearImChannelSecret(btn.getAttribute('data-clear-im-secret'))); } catch (err) { showToast(`清除密钥失败：${errText(err)}`); }
    }
  }

  // --------------------------------------------------------------- triggers

  const renderTriggerBotSelect = () => fillBotSelect('trigBotSelect', [['', '仅写入白盒记忆（不调专岗）']], (name, id) => `派发专岗：${name} (@${id})`, 'analyst');

  function setTriggerEditing(rule) {
    state.editingTriggerId = rule ? rule.id : '';
    if ($('trigEditorHeading')) $('trigEditorHeading').textContent = rule ? `编辑触发器：${rule.name}` : TRIGGER_FORM_HEADING;
    $('trigResetEditBtn')?.classList.toggle('hidden', !rule);
  }

  function resetTriggerForm() {
    setTriggerEditing(null);
    const set = (id, v) => { if ($(id)) $(id).value = v; };
    set('trigKindSelect', 'file_watch');
    set('trigIntervalInput', '30');
    for (const id of ['trigNameInput', 'trigCronInput', 'trigTargetInput', 'trigPromptInput']) set(id, '');
    set('trigCondInput', 'changed == true');
    renderTriggerBotSelect();
  }

  function editTrigger(rule) {
    renderTriggerBotSelect();
    setTriggerEditing(rule);
    const set = (id, v) => { if ($(id)) $(id).value = v ?? ''; };
    set('trigKindSelect', rule.kind || 'interval');
    set('trigIntervalInput', rule.intervalMinutes || 30);
    set('trigNameInput', rule.name);
    set('trigCronInput', rule.cronExpr);
    set('trigTargetInput', rule.target);
    set('trigCondInput', rule.conditionExpr || '');
    set('trigPromptInput', rule.prompt);
    const sel = $('trigBotSelect');
    if (sel) sel.value = [...sel.options].some((o) => o.value === rule.botId) ? rule.botId : '';
  }

  // Every field of a rule goes back with a save, the notification channel
  // included: the form has no field for it.
  const ruleInput = (r, enabled) => ({
    id: r.id, name: r.name, kind: r.kind, enabled, intervalMinutes: r.intervalMinutes || 30, cronExpr: r.cronExpr || '',
    target: r.target || '', conditionExpr: r.conditionExpr || '', prompt: r.prompt || '', botId: r.botId || '', notifyChannelId: r.notifyChannelId ?? null,
  });

  async function saveTrigger() {
    const name = val('trigNameInput');
    if (!name) { showToast('请填写触发器名称'); return; }
    const edited = state.editingTriggerId ? (state.triggers || []).find((t) => t.id === state.editingTriggerId) : null;
    const input = {
      id: state.editingTriggerId || null, name, kind: $('trigKindSelect')?.value || 'file_watch', enabled: edited ? !!edited.enabled : true,
      intervalMinutes: Number($('trigIntervalInput')?.value) || 30, cronExpr: val('trigCronInput'), target: val('trigTargetInput'),
      conditionExpr: val('trigCondInput'), prompt: val('trigPromptInput'), botId: $('trigBotSelect')?.value || '',
      notifyChannelId: edited ? edited.notifyChannelId ?? null : null,
    };
    try {
      const list = await invoke('trigger_save', { input });
      resetTriggerForm();
      renderTriggers(list);
      showToast('触发器规则已保存');
    } catch (e) { showToast(`保存触发器失败：${errText(e)}`); }
  }

  function renderTriggers(list) {
    if (Array.isArray(list)) state.triggers = list;
    const host = $('triggersList');
    if (!host) return;
    const rows = state.triggers || [];
    host.innerHTML = rows.length ? rows.map((t) => {
      const id = esc(t.id);
      const when = t.kind === 'cron' ? `Cron: ${t.cronExpr || '* * * * *'}${t.nextRunPreview ? `（下次：${t.nextRunPreview}）` : ''}` : `周期 ${t.intervalMinutes} 分钟`;
      // A held rule is switched on by taking it; its card says what it would run.
      const held = isHeld(state.restoreHeld, 'trigger', t.id);
      return `<div class="item-card" data-trig-card="${id}"><div class="item-acts"><b>${esc(t.name)}</b><span class="pill">${esc(TRIGGER_KIND_WORDS[t.kind] || t.kind)}</span>`
        + (t.enabled ? '' : '<span class="pill warn">已暂停</span>')
        + heldMarkHtml(state.restoreHeld, 'trigger', t.id, esc)
        + `<button type="button" class="ghost-btn" data-edit-trig="${id}">编辑</button>`
        + (held ? '' : `<button type="button" class="ghost-btn" data-toggle-trig="${id}">${t.enabled ? '暂停' : '启用'}</button>`)
        + `<button type="button" class="ghost-btn" data-run-trig="${id}"${held ? ` disabled title="${esc(HELD_SENDS_NOTHING)}"` : ''}>立即执行</button>`
        + `<button type="button" class="ghost-btn danger" data-del-trig="${id}">删除</button></div>`
        + `<div class="item-line">${esc(`${when} · 目标：${t.target || '定时'} · 专岗：${t.botId || '仅记白盒'} · 已触发 ${t.runCount ?? 0} 次 · 状态：${triggerStatusText(t.lastStatus)}`)}</div>`
        + (held ? `<div class="item-line" data-trig-would="${id}">${esc(`指令：${t.prompt || '（无，仅记录变更）'}${t.notifyChannelId ? ` · 回推通道 ${t.notifyChannelId}` : ''}`)}</div>` : '')
        + (t.lastOutput ? `<div class="item-line">${esc(t.lastOutput.replace(TRIGGER_HEAD, ''))}</div>` : '') + '</div>';
    }).join('') : '<p class="muted">暂无自动化触发器规则。支持 Cron 计划、工作区文件变更、公网网页监控并自动驱专岗执行。</p>';
  }

  // A run started here is told by its answer; the fired event of that same
  // run, which may come before or after the answer, adds no second notice.
  const runsHere = new Map();  // rule id -> { eventSeen, told: summary awaiting its event }
  async function runTriggerNow(btn, id) {
    btn.disabled = true;
    const run = { eventSeen: false };
    runsHere.set(id, run);
    try {
      const r = await invoke('trigger_run_now', { id });
      if (r?.fired && !run.eventSeen) {
        run.told = r.summary;
        setTimeout(() => { if (runsHere.get(id) === run) runsHere.delete(id); }, 30_000);
      } else runsHere.delete(id);
      renderTriggers(await invoke('triggers_list'));
      const summary = triggerSummaryText(r?.summary);
      showToast(r?.fired ? `已触发「${r?.rule?.name || ''}」：${summary}` : `未触发：${summary}`);
    } catch (e) {
      runsHere.delete(id);
      showToast(`执行触发器失败：${errText(e)}`);
    }
    btn.disabled = false;
  }
  function firedByRunHere(p) {
    const run = runsHere.get(p?.rule?.id);
    if (!run) return false;
    if (run.told === undefined) { run.eventSeen = true; return true; }
    if (run.told !== p.summary) return false;
    runsHere.delete(p.rule.id);
    return true;
  }

  async function onTriggerListClick(e) {
    const btn = e.target.closest('button');
    if (!btn) return;
    const find = (attr) => (state.triggers || []).find((t) => t.id === btn.getAttribute(attr));
    if (btn.hasAttribute('data-edit-trig')) { const r = find('data-edit-trig'); if (r) editTrigger(r); }
    else if (btn.hasAttribute('data-toggle-trig')) {
      const r = find('data-toggle-trig');
      if (!r) return;
      renderTriggers(await invoke('trigger_save', { input: ruleInput(r, !r.enabled) }));
      showToast(r.enabled ? `已暂停触发器：${r.name}` : `已启用触发器：${r.name}`);
    } else if (btn.hasAttribute('data-run-trig')) await runTriggerNow(btn, btn.getAttribute('data-run-trig'));
    else if (btn.hasAttribute('data-del-trig')) {
      if (!deps.requireSecondClickConfirm(btn, '确认删?')) return;
      const id = btn.getAttribute('data-del-trig');
      const list = await invoke('trigger_delete', { id });
      if (state.editingTriggerId === id) resetTriggerForm();
      renderTriggers(list);
      showToast('已删除触发器规则');
    }
  }

  // Both trigger events reload the open view; the fired one also toasts.
  function onTriggerFired(p) {
    if (p?.summary && !firedByRunHere(p)) showToast(`触发器「${p?.rule?.name || ''}」已执行：${triggerSummaryText(p.summary)}`);
    if (state.view === 'extensions') deps.loadExtensionsView?.();
  }
  function onTriggersUpdated(p) {
    if (!Array.isArray(p)) return;
    state.triggers = p;
    if (state.view === 'extensions') deps.loadExtensionsView?.();
  }

  function bindExtendedTools() {
    const on = (id, ev, fn) => $(id)?.addEventListener(ev, fn);
    on('builtinToolsStrip', 'click', (e) => {
      const b = e.target.closest('[data-builtin-tool]');
      if (!b) return;
      const t = BUILTIN_ZERO_KEY_TOOLS.find((x) => x.name === b.getAttribute('data-builtin-tool'));
      if ($('builtinToolArgInput')) $('builtinToolArgInput').value = t?.sample || '';
      selectBuiltinTool(t?.name);
    });
    on('builtinRunBtn', 'click', runBuiltin);
    on('htSaveBtn', 'click', saveHttpTool);
    on('htImportOpenApiBtn', 'click', () => importWith('http_tool_import_openapi', 'openapiJson', '请粘贴 OpenAPI 3.0 / Swagger JSON', (n) => `OpenAPI 批量导入成功（当前共 ${n} 个自定义 API）`, 'OpenAPI 导入失败'));
    on('htImportCurlBtn', 'click', () => importWith('http_tool_import_curl', 'curlCommand', '请粘贴 cURL 命令', () => 'cURL 已解析导入（敏感 Token 已自动剥离为 AES-256-GCM 变量）', 'cURL 导入失败'));
    on('httpToolsList', 'click', onHttpListClick);
    // Listener stop, channel and trigger delete and pause report nothing on failure.
    const quiet = (fn) => (e) => Promise.resolve(fn(e)).catch(() => {});
    on('imWebhookStartBtn', 'click', startImListener);
    on('imWebhookStopBtn', 'click', quiet(stopImListener));
    on('imSaveChannelBtn', 'click', saveImChannel);
    on('imChannelsList', 'click', quiet(onImListClick));
    on('trigSaveBtn', 'click', saveTrigger);
    on('trigResetEditBtn', 'click', resetTriggerForm);
    on('triggersList', 'click', quiet(onTriggerListClick));
    renderBuiltinStrip();
    renderHttpTools();
    renderImBotSelect();
    renderImChannels();
    resetTriggerForm();
    renderTriggers();
  }

  return {
    builtinCount: BUILTIN_TOOL_COUNT,
    bindExtendedTools() {
      bindExtendedTools();
      deps.$('wsPackZipBtn')?.addEventListener('click', () => packCurrentFolder(deps));
    },
    renderBuiltinStrip, selectBuiltinTool, selectTool: selectBuiltinTool, renderHttpTools,
    renderImBotSelect, renderImStatus, renderImChannels, renderTriggerBotSelect, resetTriggerForm, renderTriggers, onTriggerFired, onTriggersUpdated,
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
