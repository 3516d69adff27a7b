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
    if (k === 'class') el.setAttribute('class', Array.isArray(v) ? v.filter(Boolean).join(' ') : v);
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
        const active = document.activeElement;
        const fk = active && holder.contains(active) ? active.dataset?.fk : undefined;
        const built = build(state);
        const el = built instanceof Node ? built : built.el;
        patch = built instanceof Node ? null : built.patch ?? null;
        mount(holder, el);
        if (fk !== undefined) holder.querySelector(`[data-fk="${CSS.escape(fk)}"]`)?.focus();
      }
      patch?.(state);
    },
  };
}
