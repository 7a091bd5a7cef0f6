// A press held on the page: whatever would move the element under the
// pointer (a repaint, a notice leaving, the notices' room changing) waits
// until the release and the click it makes, or the click lands on nothing.
// The press ends at its release or when the window loses the focus; a field
// giving the focus up to the pressed button does not end it.

let heldOn = null;  // the element the press began on
const waiting = [];

// Held at all, or (with `within`) held on something inside that element.
export function pressHeld(within = null) {
  return !!heldOn && (!within || within.contains(heldOn));
}

// Runs `work` now, or once the press held now is over.
export function afterPress(work) {
  if (heldOn) waiting.push(work);
  else work();
}

function release() {
  if (!heldOn) return;
  heldOn = null;
  setTimeout(() => {  // after the click this release makes
    if (heldOn) return;
    for (const work of waiting.splice(0)) work();
  }, 0);
}

if (typeof window !== 'undefined') {
  window.addEventListener('pointerdown', (e) => { heldOn = e.target instanceof Element ? e.target : document.body; }, true);
  window.addEventListener('pointerup', release, true);
  window.addEventListener('pointercancel', release, true);
  // A bubbling listener: a field's blur does not reach it, the window's does.
  window.addEventListener('blur', release);
}
