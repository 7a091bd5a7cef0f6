// The sandbox browser pane beside the chat: a live picture of the controlled
// browser the agent drives, through which the user can click, type, scroll
// and navigate as well.
const errText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));
const EXAMPLE_PAGE = 'https://example.com/';
const MAX_LISTED = 36;

// Page point of a click on the picture, scaled from its shown size to the
// viewport (1200 × 820 when the snapshot names none).
export function pictureToViewport(clickX, clickY, rect, snap) {
  const vw = Number(snap?.viewportWidth) || 1200;
  const vh = Number(snap?.viewportHeight) || 820;
  return {
    x: Math.round(((clickX - rect.left) / rect.width) * vw),
    y: Math.round(((clickY - rect.top) / rect.height) * vh),
    vw, vh,
  };
}

// The guard's refusals close the snapshot's note; they get a line of their
// own, so a page that looks loaded and does nothing says which part of it
// was refused and why.
const REFUSED_MARK = '已拦截受控浏览器访问本机或内网地址：';
export function splitRefusals(note) {
  const text = String(note || '');
  const at = text.indexOf(REFUSED_MARK);
  if (at < 0) return { note: text, refused: '' };
  return { note: text.slice(0, at).replace(/；$/, ''), refused: text.slice(at) };
}

export const elementLabel = (el) => String(el.text || el.placeholder || el.href || el.role || el.tag || '');

function paneHtml() {
  return '<div class="pane-head"><b>助手浏览器 · 实时操控</b><span data-sb="pill" class="pill">待机</span><span class="spacer"></span>'
    + '<button type="button" class="ghost-btn" data-sb="popout">真机窗口</button><button type="button" class="ghost-btn" data-sb="close">关闭</button><button type="button" class="ghost-btn" data-sb="collapse">收起</button></div>'
    + '<div class="row sb-toolbar"><button type="button" class="ghost-btn" data-sb="back">←</button><button type="button" class="ghost-btn" data-sb="refresh">↻</button>'
    + '<input data-sb="url" type="text" placeholder="输入 https:// 网址（助手调用浏览器时会自动展开并接管）"><button type="button" class="ghost-btn" data-sb="go">前往</button><button type="button" class="ghost-btn" data-sb="observe">标号</button></div>'
    + '<div data-sb="meta" class="muted"></div><div data-sb="refused" class="sb-refused hidden" role="status"></div>'
    + '<div data-sb="stage" class="sb-stage"><img data-sb="shot" class="hidden" alt=""><i data-sb="dot" class="sb-dot hidden"></i>'
    + '<div data-sb="empty" class="muted"><b>正在启动右侧受控浏览器…</b><p>支持持久化 Cookie 与穿透 iframe 登录页；助手将自动定位并填入控件。</p></div></div>'
    + '<div class="row"><input data-sb="text" type="text" placeholder="需人工接管时，先点画面输入框，再在此直输文本/验证码（不经大模型）"><button type="button" class="ghost-btn" data-sb="type">填入</button>'
    + '<button type="button" class="ghost-btn" data-sb="enter">回车</button><button type="button" class="ghost-btn" data-sb="up">↑</button><button type="button" class="ghost-btn" data-sb="down">↓</button></div>'
    + '<details><summary data-sb="count">可交互元素索引（0）</summary><div data-sb="elements" class="sb-elements"></div></details>';
}

export function createSandboxBrowserController(deps) {
  const { $, invoke, escHtml, showToast } = deps;
  const pane = () => $('sandboxBrowserPane');
  const part = (name) => pane()?.querySelector(`[data-sb="${name}"]`);
  let open = false;
  let last = null;
  let busy = false;
  let point = { x: 600, y: 360 };
  // Whether the address field holds what the user typed, as opposed to the
  // address a snapshot put there: only a typed one is sent as the user's.
  let typed = false;

  function show(on) {
    open = on;
    pane()?.classList.toggle('hidden', !on);
  }

  // Narrow windows cannot hold both side panes; the inspector gives way.
  function collapseInspector() {
    if (window.innerWidth > 1440 || !deps.state?.inspectorOpen) return;
    deps.state.inspectorOpen = false;
    $('chatInspector')?.classList.add('collapsed');
    $('toggleInspectorBtn')?.classList.remove('active-toggle');
  }

  function statusText(s) {
    if (!s.running) return '已关闭';
    if (/正在打开|正在执行/.test(String(s.note || ''))) return '助手操控中…';
    return s.visibleWindow ? '真机窗口在线' : '沙箱运行中';
  }

  function render(s, autoShow) {
    if (!pane()) return;
    last = s;
    if (autoShow) show(!!s.open);
    const pill = part('pill');
    pill.textContent = statusText(s);
    pill.className = s.running ? 'pill ok' : 'pill';
    const pop = part('popout');
    pop.textContent = s.visibleWindow ? '切回内嵌视图' : '真机窗口';
    pop.classList.toggle('active-toggle', !!s.visibleWindow);
    const url = part('url');
    if (document.activeElement !== url) { url.value = s.url || ''; typed = false; }
    const told = splitRefusals(s.note);
    part('meta').textContent = s.title ? [s.title, told.note].filter(Boolean).join(' · ') : told.note || (told.refused ? '' : '已同步页面快照');
    part('refused').textContent = told.refused;
    part('refused').classList.toggle('hidden', !told.refused);
    const shot = part('shot');
    const pic = String(s.screenshotDataUrl || '');
    const hasPic = pic.startsWith('data:image/png;base64,');
    if (hasPic) shot.src = pic; else shot.removeAttribute('src');
    shot.classList.toggle('hidden', !hasPic);
    part('empty').classList.toggle('hidden', hasPic);
    const els = Array.isArray(s.elements) ? s.elements : [];
    part('count').textContent = `可交互元素索引（${els.length}）`;
    part('elements').innerHTML = els.length ? els.slice(0, MAX_LISTED).map((el, i) => {
      const label = elementLabel(el);
      return `<button type="button" class="ghost-btn" data-sb-el="${i}" title="${escHtml(label)}">${escHtml(`[#${el.markId}] <${el.tag}> ${[...label].slice(0, 32).join('')}`)}</button>`;
    }).join('') : '<p class="muted">暂无可点击标注元素（若含受保护密码框，请直接点击上方浏览器画面输入）。</p>';
  }

  // A snapshot pushed by the native side: the agent opening the pane brings
  // the chat view forward.
  function applySnapshot(s, autoShow = true) {
    if (!s) return;
    if (autoShow && s.open && !open) deps.switchView?.('chat');
    if (s.open) collapseInspector();
    render(s, autoShow);
  }

  async function act(input) {
    if (busy) return null;
    busy = true;
    part('pill').textContent = '处理中…';
    try {
      const s = await invoke('sandbox_browser_action', { input });
      applySnapshot(s, true);
      return s;
    } catch (e) {
      part('pill').textContent = '异常';
      part('meta').textContent = `沙箱浏览器错误：${errText(e)}`;
      showToast(`沙箱浏览器操作失败：${errText(e)}`);
      return null;
    } finally { busy = false; }
  }

  function setPoint(x, y, vw, vh) {
    point = { x, y };
    const dot = part('dot');
    if (!dot || !vw || !vh) return;
    dot.style.left = `${((x / vw) * 100).toFixed(2)}%`;
    dot.style.top = `${((y / vh) * 100).toFixed(2)}%`;
    dot.classList.remove('hidden');
  }

  const urlText = () => part('url').value.trim();
  const withUrl = (input) => (urlText() ? { ...input, url: urlText() } : input);
  const openField = () => (urlText()
    ? act({ action: typed ? 'open_typed' : 'open', url: urlText() })
    : act({ action: 'open', url: EXAMPLE_PAGE }));

  async function typeText() {
    const box = part('text');
    const text = box.value;
    if (!text.trim()) { showToast('请输入要填入焦点框的文本'); return; }
    box.value = '';
    await act({ action: 'type_text', text, x: point.x, y: point.y });
  }

  async function onClick(e) {
    const el = e.target.closest('[data-sb-el]');
    if (el) {
      const target = (last?.elements || [])[Number(el.getAttribute('data-sb-el'))];
      if (!target || busy) return;
      setPoint(target.x, target.y, last?.viewportWidth, last?.viewportHeight);
      await act({ action: 'click_xy', x: target.x, y: target.y });
      return;
    }
    const shot = e.target.closest('[data-sb="shot"]');
    if (shot) {
      const rect = shot.getBoundingClientRect();
      if (rect.width <= 10 || rect.height <= 10 || busy) return;
      const p = pictureToViewport(e.clientX, e.clientY, rect, last);
      setPoint(p.x, p.y, p.vw, p.vh);
      await act({ action: 'click_xy', x: p.x, y: p.y });
      return;
    }
    const name = e.target.closest('[data-sb]')?.getAttribute('data-sb');
    const actions = {
      go: openField,
      refresh: () => act({ action: 'refresh' }),
      back: () => act({ action: 'back' }),
      observe: () => act(withUrl({ action: 'observe' })),
      popout: () => act(withUrl({ action: 'popout', visible: !last?.visibleWindow })),
      type: typeText,
      enter: () => act({ action: 'key', key: 'Enter' }),
      up: () => act({ action: 'scroll', deltaY: -360 }),
      down: () => act({ action: 'scroll', deltaY: 360 }),
      close: async () => { await act({ action: 'close' }); show(false); },
      collapse: () => show(false),
    };
    await actions[name]?.();
  }

  function onKey(e) {
    if (e.key !== 'Enter' || e.isComposing) return;
    const name = e.target.getAttribute('data-sb');
    if (name === 'url') { e.preventDefault(); openField(); }
    else if (name === 'text') { e.preventDefault(); typeText(); }
  }

  function bindEvents() {
    const host = pane();
    if (!host || host.dataset.built) return;
    host.dataset.built = '1';
    host.innerHTML = paneHtml();
    host.addEventListener('click', onClick);
    host.addEventListener('keydown', onKey);
    host.addEventListener('input', (e) => { if (e.target.getAttribute('data-sb') === 'url') typed = true; });
  }

  async function togglePane(force) {
    const next = typeof force === 'boolean' ? force : !open;
    show(next);
    if (!next) return;
    collapseInspector();
    try { render(await invoke('sandbox_browser_action', { input: { action: 'status' } }), false); } catch { /* the pane keeps its picture */ }
  }

  return {
    bindEvents, togglePane, applySnapshot, bindSandboxBrowser: bindEvents, onSnapshot: (s) => applySnapshot(s, true),
    renderSandboxBrowser: (s) => render(s, false), isOpen: () => open,
  };
}
