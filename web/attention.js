// Where the user's attention is, for the viewer's keys: where the keyboard
// focus is, whether the pointer rests over a viewer, whether a control is
// held pressed, and whether a list or menu is open.

const TEXT_FIELD = 'textarea, input:not([type=range]):not([type=checkbox]):not([type=radio]):not([type=button])'
  + ':not([type=submit]):not([type=reset]):not([type=color])';
const CONTROL = 'button, input, select, textarea, label, a[href], [tabindex]';

/**
 * Where an element with the keyboard focus stands: 'viewer' (in a viewer),
 * 'text' (a field that edits text), 'field' (another input, or a select),
 * 'control' (a button, a row or anything else focusable), or 'none' (the page
 * itself: nothing has the focus).
 * @param {Element|null} el
 */
export function focusKind(el) {
  const doc = el?.ownerDocument;
  if (!el || !doc || el === doc.body || el === doc.documentElement) return 'none';
  if (el.closest('.viewer')) return 'viewer';
  if (el.isContentEditable || el.matches(TEXT_FIELD)) return 'text';
  if (el.matches('input, select')) return 'field';
  return 'control';
}

/** Follows the pointer and presses in the window; the page makes one. */
export function trackAttention(win = window) {
  const doc = win.document;
  let at = null;
  let held = false;
  const opts = { capture: true, passive: true };
  win.addEventListener('pointermove', (e) => {
    at = [e.clientX, e.clientY];
    if (e.buttons === 0) held = false;
  }, opts);
  win.addEventListener('pointerdown', (e) => {
    at = [e.clientX, e.clientY];
    const t = e.target instanceof Element ? e.target : null;
    held = !!t && !t.closest('.viewer') && !!t.closest(CONTROL);
  }, opts);
  const release = () => (held = false);
  win.addEventListener('pointerup', release, opts);
  win.addEventListener('pointercancel', release, opts);
  win.addEventListener('blur', release);
  // Leaving the window: the pointer rests nowhere in the page.
  win.addEventListener('pointerout', (e) => {
    if (!e.relatedTarget) at = null;
  }, opts);
  return {
    /** Whether the pointer rests over a viewer, with nothing on top of it there. */
    overViewer: () => !!(at && doc.elementFromPoint(at[0], at[1])?.closest('.viewer')),
    /** Whether a control (not a viewer) is held pressed. */
    operating: () => held,
    /** Whether a list or menu is open. */
    popupOpen: () => !!doc.querySelector('.popup'),
  };
}
