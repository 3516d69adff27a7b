// A tiny element builder. Text always goes in as text nodes; nothing here
// ever parses markup.

/**
 * h('button', {class: 'x', title: '...', onclick: fn, disabled: true}, 'text', child)
 * Properties starting with "on" become listeners; "class", "style" (object),
 * "dataset" (object) and "attrs" (object of attributes) are handled; other
 * keys are set as element properties.
 */
export function h(tag, props, ...children) {
  const el = tag.includes(':') ? document.createElementNS('http://www.w3.org/2000/svg', tag.split(':')[1]) : document.createElement(tag);
  for (const [k, v] of Object.entries(props ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') el.setAttribute('class', classNames(v));
    else if (k === 'style') for (const [sk, sv] of Object.entries(v)) { if (sk.startsWith('--')) el.style.setProperty(sk, sv); else el.style[sk] = sv; }
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k === 'attrs') for (const [a, av] of Object.entries(v)) { if (av !== undefined && av !== null && av !== false) el.setAttribute(a, av === true ? '' : String(av)); }
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (el instanceof SVGElement) el.setAttribute(k, String(v));
    else el[k] = v;
  }
  append(el, children);
  return el;
}

/**
 * The class attribute of a class value: a name, or an array of names, false
 * values and arrays of the same, at any depth; false values are left out.
 */
export function classNames(v) {
  return Array.isArray(v) ? v.flat(Infinity).filter(Boolean).join(' ') : String(v);
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

/** Replaces all children of el. */
export function mount(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

/**
 * Which element gets the focus after a redraw, given the data-fk key of the
 * one that had it and the keys drawn now in order: the same key, or else,
 * for a key of the form "kind:id" whose element is gone, the element of that
 * kind now at its place (place: its index among the keys of its kind before),
 * or the last one of that kind. null when there is none.
 */
export function nextFocusKey(fk, place, keys) {
  if (fk === undefined) return null;
  if (keys.includes(fk)) return fk;
  const kind = fk.includes(':') ? fk.slice(0, fk.indexOf(':') + 1) : null;
  if (kind === null || place < 0) return null;
  const same = keys.filter((k) => k.startsWith(kind));
  return same.length ? same[Math.min(place, same.length - 1)] : null;
}

/**
 * Replaces all children of el and keeps the keyboard focus inside it (a
 * focused element that is removed would leave the focus nowhere): the new
 * element chosen by nextFocusKey gets it, or else fallback() places it.
 */
export function remount(el, children, fallback) {
  const active = document.activeElement;
  const inside = !!active && active !== el && el.contains(active);
  const keysIn = () => [...el.querySelectorAll('[data-fk]')].map((x) => x.dataset.fk);
  const fk = inside ? active.dataset?.fk : undefined;
  let place = -1;
  if (fk !== undefined && fk.includes(':')) {
    const kind = fk.slice(0, fk.indexOf(':') + 1);
    place = keysIn().filter((k) => k.startsWith(kind)).indexOf(fk);
  }
  mount(el, children);
  if (!inside) return el;
  const next = nextFocusKey(fk, place, keysIn());
  if (next !== null) el.querySelector(`[data-fk="${CSS.escape(next)}"]`)?.focus({ preventScroll: true });
  // A disabled element takes no focus.
  if (!el.contains(document.activeElement)) fallback?.();
  return el;
}

/**
 * Calls fn on a resize event once the window's inner size differs from the
 * one it had at this call. A resize event can arrive well after the layout
 * took the new size, so a pop-up opened in between would otherwise close on a
 * change it was already placed for. Returns the function that stops it.
 */
export function onSizeChange(fn, win = window) {
  const w = win.innerWidth;
  const ht = win.innerHeight;
  const listener = () => {
    if (win.innerWidth !== w || win.innerHeight !== ht) fn();
  };
  win.addEventListener('resize', listener);
  return () => win.removeEventListener('resize', listener);
}

// As an object: some event targets read no capture flag from a plain true when removing.
const CAPTURE = { capture: true };

/** Keeps the rest of a press (its release and click) from everything under it. */
function consumeRestOfPress(win) {
  const types = ['mousedown', 'pointerup', 'mouseup', 'click', 'auxclick', 'contextmenu'];
  const stop = (e) => {
    e.preventDefault();
    e.stopPropagation();
  };
  const done = () => {
    for (const type of types) win.removeEventListener(type, stop, CAPTURE);
    win.removeEventListener('pointerdown', done, CAPTURE);
  };
  for (const type of types) win.addEventListener(type, stop, CAPTURE);
  // The click follows the release in the same task; a new press ends it too.
  win.addEventListener('pointerup', () => win.setTimeout(done, 0), { capture: true, once: true });
  win.addEventListener('pointerdown', done, CAPTURE);
}

/**
 * What a list or menu does while it is open: a press outside it and its
 * button closes it and does nothing else (nothing under the pointer is
 * pressed or clicked); Escape closes it wherever the focus is and gives the
 * focus back to the button; a change of the window size closes it. close()
 * is called for each of these and must call the returned stop function.
 */
export function guardPopup(el, button, close, win = window) {
  // The button may have been drawn anew meanwhile: the one on the page with its focus key stands for it.
  const current = () => {
    const fk = button.dataset?.fk;
    if (button.isConnected || fk === undefined) return button;
    return win.document.querySelector(`[data-fk="${CSS.escape(fk)}"]`) ?? button;
  };
  const onPress = (e) => {
    if (el.contains(e.target) || current().contains(e.target)) return;
    e.preventDefault();
    e.stopPropagation();
    consumeRestOfPress(win);
    close();
  };
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    close();
    current().focus({ preventScroll: true });
  };
  win.addEventListener('pointerdown', onPress, CAPTURE);
  win.addEventListener('keydown', onKey, CAPTURE);
  const stopSizeWatch = onSizeChange(close, win);
  return () => {
    win.removeEventListener('pointerdown', onPress, CAPTURE);
    win.removeEventListener('keydown', onKey, CAPTURE);
    stopSizeWatch();
  };
}

export const ICON_BOOKMARK = 'M6 3h12v18l-6-4-6 4z';

/** A small inline icon from path data; filled: the shape is filled as well as outlined. */
export function icon(d, size = 16, filled = false) {
  return h('svg:svg', { viewBox: '0 0 24 24', width: size, height: size, class: 'icon', 'aria-hidden': 'true' },
    h('svg:path', { d, fill: filled ? 'currentcolor' : undefined }));
}

/**
 * A part of the page rebuilt only when its key changes. build returns an
 * element, or {el, patch} where patch(state) updates values in place on
 * every pass. Focus inside the part survives a rebuild when the focused
 * element carries data-fk and the new build has one with the same value.
 */
export function keyed(keyFn, build) {
  const holder = h('div', { class: 'keyed' });
  let lastKey;
  let patch = null;
  return {
    el: holder,
    update(state) {
      const k = keyFn(state);
      if (k !== lastKey) {
        lastKey = k;
        const built = build(state);
        const el = built instanceof Node ? built : built.el;
        patch = built instanceof Node ? null : built.patch ?? null;
        remount(holder, el);
      }
      patch?.(state);
    },
  };
}
