// Why a record's stored key cannot be used here, in its own list: each state
// the native side reports has its mark, saying what happened and what to do.
// `retype` is what re-entering the key is called in that list.

const KEY_MARKS = {
  elsewhere: { attr: 'data-key-elsewhere', text: '密钥是为另一个地址保存的' },
  damaged: { attr: 'data-key-damaged', text: '保存的密钥已损坏，无法读取' },
  otherKey: { attr: 'data-key-other-key', text: '密钥是在另一台电脑或另一个系统账户下保存的，本机无法解开，请重新填写' },
  keyFile: { attr: 'data-key-file', text: '本机的密钥文件无法读取，请检查 user.key 的权限后重启' },
};

export function keyMark(record) {
  if (!record) return null;
  if (record.keyFault) return KEY_MARKS[record.keyFault] || KEY_MARKS.damaged;
  if (record.keyDamaged) return KEY_MARKS.damaged;
  if (record.keyElsewhere) return KEY_MARKS.elsewhere;
  return null;
}

// The mark as a pill; `value` is what its data attribute carries.
export function keyMarkPill(record, value, retype, escHtml) {
  const mark = keyMark(record);
  if (!mark) return '';
  const title = record.keyFault === 'keyFile' ? '密钥文件读出前，已保存的密钥都不能使用' : retype;
  return `<span class="pill warn" ${mark.attr}="${escHtml(value)}" title="${escHtml(title)}">${escHtml(mark.text)}</span>`;
}
