import { test } from 'node:test';
import assert from 'node:assert/strict';
import { classNames, guardPopup, nextFocusKey, onSizeChange } from '../dom.js';
import { flush } from './helpers.mjs';

test('a pop-up closes on a change of the window size, not on a late event for the size it was placed at', () => {
  const win = Object.assign(new EventTarget(), { innerWidth: 1024, innerHeight: 768 });
  let closes = 0;
  const stop = onSizeChange(() => closes++, win);
  win.dispatchEvent(new Event('resize'));
  assert.equal(closes, 0, 'the size it opened at');
  win.innerHeight = 700;
  win.dispatchEvent(new Event('resize'));
  assert.equal(closes, 1);
  stop();
  win.innerWidth = 800;
  win.dispatchEvent(new Event('resize'));
  assert.equal(closes, 1, 'no longer listening');
});

test('class values nest at any depth and leave false values out', () => {
  assert.equal(classNames('a b'), 'a b');
  assert.equal(classNames(['item', ['toggle', false && 'x', ['dim']], null, 'hi']), 'item toggle dim hi');
  assert.equal(classNames(['item', ['toggle', false], undefined]), 'item toggle');
});

test('the focus after a redraw: the same element, else the one of its kind now in its place', () => {
  const keys = ['del:a', 'del:c', 'field'];
  assert.equal(nextFocusKey('del:c', 2, keys), 'del:c');
  assert.equal(nextFocusKey('del:b', 1, keys), 'del:c', 'the deleted row\'s place');
  assert.equal(nextFocusKey('del:z', 5, keys), 'del:c', 'the last row when the place is gone');
  assert.equal(nextFocusKey('del:b', 0, ['field']), null, 'no row left');
  assert.equal(nextFocusKey('quality', -1, ['save']), null, 'a plain key has no kind');
  assert.equal(nextFocusKey(undefined, -1, keys), null);
});

// Events dispatched on the window with a target of the test's choosing.
function popupWorld() {
  const win = Object.assign(new EventTarget(), { innerWidth: 1024, innerHeight: 768, setTimeout: (fn, ms) => setTimeout(fn, ms) });
  const inside = { name: 'item' };
  const onButton = { name: 'button' };
  const under = { name: 'photo' };
  const el = { contains: (t) => t === inside };
  let focused = null;
  const button = { contains: (t) => t === onButton, focus: () => (focused = 'button') };
  const fire = (type, target, init = {}) => {
    const e = Object.assign(new Event(type, { cancelable: true }), init);
    Object.defineProperty(e, 'target', { value: target });
    win.dispatchEvent(e);
    return e;
  };
  return { win, el, button, inside, onButton, under, fire, focused: () => focused };
}

test('a press outside an open pop-up closes it and nothing under it sees the press or its click', async () => {
  const w = popupWorld();
  let closes = 0;
  let stop = null;
  const close = () => {
    closes++;
    stop();
  };
  stop = guardPopup(w.el, w.button, close, w.win);
  for (const target of [w.inside, w.onButton]) assert.equal(w.fire('pointerdown', target).defaultPrevented, false);
  assert.equal(closes, 0, 'presses on the pop-up and its button are its own');
  const press = w.fire('pointerdown', w.under);
  assert.equal(closes, 1);
  assert.ok(press.defaultPrevented && press.cancelBubble, 'the press goes no further');
  for (const type of ['pointerup', 'mouseup', 'click']) {
    const e = w.fire(type, w.under);
    assert.ok(e.defaultPrevented && e.cancelBubble, `its ${type} goes no further`);
  }
  await flush();
  await new Promise((r) => setTimeout(r, 5));
  const later = w.fire('click', w.under);
  assert.equal(later.defaultPrevented || later.cancelBubble, false, 'the next click is the page\'s again');
  assert.equal(w.fire('pointerdown', w.under).defaultPrevented, false, 'a closed pop-up takes no press');
  assert.equal(closes, 1);
});

test('Escape closes an open pop-up wherever the focus is, with the focus back on its button', () => {
  const w = popupWorld();
  let closes = 0;
  const stop = guardPopup(w.el, w.button, () => closes++, w.win);
  assert.equal(w.fire('keydown', w.under, { key: 'Enter' }).defaultPrevented, false);
  const esc = w.fire('keydown', w.under, { key: 'Escape' });
  assert.equal(closes, 1);
  assert.equal(w.focused(), 'button');
  assert.ok(esc.defaultPrevented && esc.cancelBubble, 'the viewer and the page do not act on it too');
  stop();
  w.fire('keydown', w.under, { key: 'Escape' });
  assert.equal(closes, 1);
});

test('a pop-up whose button was drawn anew gives the focus to the new one', (ctx) => {
  const w = popupWorld();
  let focused = null;
  const drawn = { contains: (t) => t === 'new button', focus: () => (focused = 'new') };
  const old = { isConnected: false, dataset: { fk: 'presets' }, contains: () => false, focus: () => (focused = 'old') };
  w.win.document = { querySelector: (sel) => (sel === '[data-fk="presets"]' ? drawn : null) };
  const hadCss = 'CSS' in globalThis;
  if (!hadCss) globalThis.CSS = { escape: (v) => v };
  ctx.after(() => hadCss || delete globalThis.CSS);
  let closes = 0;
  guardPopup(w.el, old, () => closes++, w.win);
  assert.equal(w.fire('pointerdown', 'new button').defaultPrevented, false, 'a press on the new button is its own');
  w.fire('keydown', w.under, { key: 'Escape' });
  assert.deepEqual([closes, focused], [1, 'new']);
});

test('a press that ends outside the window leaves the next press alone', () => {
  const w = popupWorld();
  let stop = null;
  stop = guardPopup(w.el, w.button, () => stop(), w.win);
  w.fire('pointerdown', w.under);
  // No release arrives; the next press is a new one.
  assert.equal(w.fire('pointerdown', w.under).defaultPrevented, false);
  const click = w.fire('click', w.under);
  assert.equal(click.defaultPrevented, false);
});
