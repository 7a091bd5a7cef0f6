// The mark a record carries in its own list while a restore holds it back
// (a server, channel, trigger or HTTP tool that came back disabled, a bot or setting
// that kept this machine's value): it says so and leads to the held list,
// where the snapshot's value is shown and the record can be taken.

export const HELD_PLACE = 'API → 工作站 & 迁移';

// Why a held record's test, sync or send button is off: the native side
// refuses it too.
export const HELD_SENDS_NOTHING = `来自快照恢复，尚未采用，不会发出任何请求；请先在「${HELD_PLACE}」核对并采用`;

export const isHeld = (held, kind, id) => Array.isArray(held) && held.some((h) => h && h.kind === kind && h.id === id);

export function heldMarkHtml(held, kind, id, escHtml) {
  if (!isHeld(held, kind, id)) return '';
  const what = { botPolicy: '恢复时保留本机策略', setting: '恢复时保留本机设置', model: '恢复时未生效' }[kind] || '恢复时未启用';
  return `<span class="pill warn held-pill" data-held-mark="${escHtml(kind)}" title="${escHtml(`来自快照恢复，${what}；快照中的内容可在「${HELD_PLACE}」核对后采用`)}">${escHtml(`${what} · 待核对`)}</span>`
    + `<button type="button" class="ghost-btn held-open" data-open-held="${escHtml(kind)}" data-held-id="${escHtml(id)}">核对并采用</button>`;
}
