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
