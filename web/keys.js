// The page-wide key map: which action a key press asks for, given where the
// focus is and what is on screen. The page carries the actions out.

/**
 * @param {{key: string, code: string, ctrlKey?: boolean, metaKey?: boolean, altKey?: boolean, shiftKey?: boolean, repeat?: boolean}} e
 * @param {{inField: boolean, textField: boolean, notices: boolean, about: boolean, ask: boolean, hasImage: boolean, mode: string}} ctx
 *   inField: focus in an input, select or text area; textField: in a field that edits text
 * @returns {string|null}
 */
export function pageKeyAction(e, ctx) {
  const ctrl = (e.ctrlKey || e.metaKey) && !e.altKey;
  // Letters match the typed character or the physical key, so any layout works.
  const letter = (l) => e.key.toLowerCase() === l || e.code === `Key${l.toUpperCase()}`;
  if (ctrl && letter('o')) return 'open';
  if (ctrl && letter('s')) return 'save';
  if (e.key === 'Escape') {
    if (ctx.notices) return 'close-notices';
    if (ctx.about) return 'close-about';
    return ctx.ask ? 'ask-cancel' : null;
  }
  if (ctx.ask || ctx.about || ctx.notices) return null;
  if (ctrl && (letter('y') || letter('z'))) {
    if (ctx.textField) return null;
    return letter('y') || e.shiftKey ? 'redo' : 'undo';
  }
  if (e.code === 'Backslash' && !e.repeat && !ctx.inField) return 'peek-on';
  if (e.ctrlKey || e.metaKey || e.altKey || ctx.inField || !ctx.hasImage) return null;
  if (e.key === '1') return ctx.mode === 'result' ? 'reveal-full' : 'mode-result';
  if (e.key === '2') return 'mode-wipe';
  if (e.key === '3') return 'mode-side';
  if (e.code === 'KeyH') return 'toggle-hist';
  if (e.code === 'KeyJ') return 'toggle-marks';
  return null;
}

/**
 * The viewer's action for a key press, or null when the key is not the viewer's.
 * The viewer's keys follow the user's attention: they work while the viewer
 * has the focus, while the pointer rests over it, and while nothing else has
 * the focus. A control with the focus keeps its keys while the pointer is
 * elsewhere; digits and signs, which buttons and rows do not take, still
 * reveal the result then.
 * @param {{key: string, code: string, ctrlKey?: boolean, metaKey?: boolean, altKey?: boolean}} e
 * @param {{modal: boolean, popup: boolean, operating: boolean, focus: 'viewer'|'text'|'field'|'control'|'none',
 *   over: boolean, mode: string, wheelCompare: boolean, peek: boolean, zoomed: boolean}} ctx
 *   popup: a list or menu is open; operating: a control is held pressed; focus: see focusKind (attention.js);
 *   over: the pointer rests over a viewer
 * @returns {'reveal-none'|'reveal-more'|'reveal-less'|'fit'|'zoom-in'|'zoom-out'|'toggle-100'|null}
 */
export function viewerKeyAction(e, ctx) {
  if (ctx.modal || ctx.popup || ctx.operating || ctx.focus === 'text') return null;
  const plus = e.key === '+' || e.key === '=' || e.code === 'NumpadAdd';
  const minus = e.key === '-' || e.code === 'NumpadSubtract';
  const zero = e.key === '0' || e.code === 'Numpad0';
  const attended = ctx.focus === 'viewer' || ctx.focus === 'none' || ctx.over;
  if (ctx.mode === 'result' && ctx.wheelCompare && !ctx.peek && !e.ctrlKey && !e.metaKey && !e.altKey && (plus || minus || zero)) {
    if (!attended && ctx.focus !== 'control') return null;
    return zero ? 'reveal-none' : plus ? 'reveal-more' : 'reveal-less';
  }
  if (!attended) return null;
  if ((e.ctrlKey || e.metaKey) && !e.altKey) return zero ? 'fit' : plus ? 'zoom-in' : minus ? 'zoom-out' : null;
  if (e.key === ' ') return 'toggle-100';
  if (e.key === 'Escape' && ctx.zoomed) return 'fit';
  return null;
}
