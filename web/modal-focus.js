// Modal overlays hold the keyboard while they show: focus moves into the
// dialog as it opens, Tab and Shift+Tab cycle inside it, focus that strays
// behind it is brought back, and on close it returns to where it was.
// Every modal of the page opens and closes through these two calls.

const TABBABLE = 'a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable=""], [contenteditable="true"]';

// The open modals, the newest last, each with the element to go back to.
const stack = [];

function tabbables(root) {
  return [...root.querySelectorAll(TABBABLE)].filter((el) => el.tabIndex >= 0 && !el.disabled
    && !(el.tagName === 'INPUT' && el.type === 'hidden') && el.getClientRects().length > 0
    && getComputedStyle(el).visibility !== 'hidden');
}

const shown = (entry) => entry.overlay.isConnected && !entry.overlay.classList.contains('hidden');

// The top modal still showing; entries hidden by other means are dropped.
function top() {
  while (stack.length && !shown(stack[stack.length - 1])) stack.pop();
  return stack[stack.length - 1] || null;
}

function dialogOf(overlay) {
  return overlay.querySelector('[role="dialog"]') || overlay;
}

// Whether the user's last input was a key. The window's engine rings only
// focus the user moved by keyboard itself, not focus this module moves for
// a key, so such focus is marked and styled as a ring (data-key-focus).
let keyedLast = false;
document.addEventListener('keydown', () => { keyedLast = true; }, true);
document.addEventListener('pointerdown', () => { keyedLast = false; }, true);
document.addEventListener('focusout', (e) => e.target?.removeAttribute?.('data-key-focus'), true);

function moveFocus(el) {
  el.focus();
  if (keyedLast && document.activeElement === el) el.setAttribute('data-key-focus', '');
}

function focusInto(overlay, preferred) {
  const dialog = dialogOf(overlay);
  const target = preferred && dialog.contains(preferred) ? preferred : tabbables(dialog)[0];
  if (target) { moveFocus(target); return; }
  if (!dialog.hasAttribute('tabindex')) dialog.setAttribute('tabindex', '-1');
  dialog.focus();
}

function onKeyDown(e) {
  if (e.key !== 'Tab' || e.ctrlKey || e.altKey || e.metaKey) return;
  const entry = top();
  if (!entry) return;
  const dialog = dialogOf(entry.overlay);
  const list = tabbables(dialog);
  e.preventDefault();
  if (!list.length) { focusInto(entry.overlay); return; }
  const at = list.indexOf(document.activeElement);
  const next = at < 0 ? (e.shiftKey ? list.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + list.length) % list.length;
  moveFocus(list[next]);
}

function onFocusIn(e) {
  const entry = top();
  if (entry && !entry.overlay.contains(e.target)) focusInto(entry.overlay);
}

let bound = false;
function bindOnce() {
  if (bound) return;
  bound = true;
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('focusin', onFocusIn, true);
}

// Shows `overlay` and moves focus into its dialog (`initial` if given, else
// its first control). Opening one already open keeps where it returns to.
export function openModal(overlay, initial = null) {
  if (!overlay) return;
  bindOnce();
  let entry = stack.find((x) => x.overlay === overlay);
  if (!entry || !shown(entry)) {
    const i = stack.indexOf(entry);
    if (i >= 0) stack.splice(i, 1);
    const active = document.activeElement;
    entry = { overlay, back: active && active !== document.body && !overlay.contains(active) ? active : null };
    stack.push(entry);
  }
  overlay.classList.remove('hidden');
  focusInto(overlay, initial);
}

// Hides `overlay`; focus left inside it (or on nothing) goes back to where
// it was before the modal opened, or into the modal below when one shows.
export function closeModal(overlay) {
  if (!overlay || overlay.classList.contains('hidden')) return;
  const i = stack.findIndex((x) => x.overlay === overlay);
  const entry = i >= 0 ? stack.splice(i, 1)[0] : null;
  const active = document.activeElement;
  const hadFocus = !active || active === document.body || overlay.contains(active);
  overlay.classList.add('hidden');
  if (!hadFocus) return;
  const below = top();
  if (entry?.back && entry.back.isConnected && entry.back.getClientRects().length && (!below || below.overlay.contains(entry.back))) entry.back.focus();
  else if (below) focusInto(below.overlay);
  else if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
}

export const modalOpen = (overlay) => !!overlay && !overlay.classList.contains('hidden');
