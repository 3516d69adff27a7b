import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageKeyAction, viewerKeyAction } from '../keys.js';

const ctx = (over = {}) => ({ inField: false, textField: false, notices: false, about: false, ask: false, hasImage: true,
  mode: 'wipe', ...over });
const key = (k, code, mods = {}) => ({ key: k, code, ...mods });

test('page-wide keys', () => {
  const cases = [
    [key('o', 'KeyO', { ctrlKey: true }), ctx(), 'open'],
    [key('щ', 'KeyO', { ctrlKey: true }), ctx(), 'open', 'another layout: physical key'],
    [key('s', 'KeyS', { metaKey: true }), ctx({ about: true }), 'save', 'works over a modal'],
    [key('o', 'KeyO', { ctrlKey: true, altKey: true }), ctx(), null],
    [key('Escape', 'Escape'), ctx({ about: true, notices: true }), 'close-notices'],
    [key('Escape', 'Escape'), ctx({ about: true, ask: true }), 'close-about'],
    [key('Escape', 'Escape'), ctx({ ask: true }), 'ask-cancel'],
    [key('Escape', 'Escape'), ctx(), null],
    [key('z', 'KeyZ', { ctrlKey: true }), ctx({ about: true }), null, 'modal open'],
    [key('z', 'KeyZ', { ctrlKey: true }), ctx(), 'undo'],
    [key('я', 'KeyZ', { ctrlKey: true }), ctx(), 'undo'],
    [key('Z', 'KeyZ', { ctrlKey: true, shiftKey: true }), ctx(), 'redo'],
    [key('y', 'KeyY', { ctrlKey: true }), ctx({ inField: true }), 'redo', 'a slider is not a text field'],
    [key('y', 'KeyY', { ctrlKey: true }), ctx({ inField: true, textField: true }), null],
    [key('\\', 'Backslash'), ctx({ hasImage: false }), 'peek-on'],
    [key('\\', 'Backslash', { repeat: true }), ctx(), null],
    [key('\\', 'Backslash'), ctx({ inField: true }), null],
    [key('1', 'Digit1'), ctx(), 'mode-result'],
    [key('1', 'Digit1'), ctx({ mode: 'result' }), 'reveal-full'],
    [key('2', 'Digit2'), ctx(), 'mode-wipe'],
    [key('3', 'Digit3'), ctx({ hasImage: false }), null],
    [key('3', 'Digit3'), ctx({ inField: true }), null],
    [key('h', 'KeyH'), ctx(), 'toggle-hist'],
    [key('р', 'KeyH'), ctx(), 'toggle-hist'],
    [key('h', 'KeyJ'), ctx(), 'toggle-marks', 'H and J by physical key only'],
    [key('j', 'KeyH', { altKey: true }), ctx(), null],
  ];
  for (const [e, c, want, note] of cases) assert.equal(pageKeyAction(e, c), want, note ?? `${e.key} ${JSON.stringify(c)}`);
});

test('the viewer keys follow the attention: focus on the viewer, the pointer over it, or no focus at all', () => {
  const at = (over = {}) => ({ modal: false, popup: false, operating: false, focus: 'none', over: false, mode: 'wipe',
    wheelCompare: true, peek: false, zoomed: true, ...over });
  const space = key(' ', 'Space');
  const esc = key('Escape', 'Escape');
  const ctrlPlus = key('=', 'Equal', { ctrlKey: true });
  const cases = [
    [space, at({ focus: 'viewer' }), 'toggle-100'],
    [space, at(), 'toggle-100', 'nothing has the focus'],
    [space, at({ focus: 'control', over: true }), 'toggle-100', 'a focused button with the pointer over the photo'],
    [space, at({ focus: 'control' }), null, 'a focused button keeps its Space while the pointer is elsewhere'],
    [space, at({ focus: 'field', over: true }), 'toggle-100', 'a select or slider is not a text field'],
    [space, at({ focus: 'field' }), null],
    [space, at({ focus: 'text', over: true }), null, 'typing a name'],
    [space, at({ popup: true, focus: 'viewer', over: true }), null, 'an open menu has the keys'],
    [space, at({ modal: true, focus: 'viewer' }), null],
    [space, at({ operating: true, over: true }), null, 'a control held pressed'],
    [esc, at({ focus: 'viewer' }), 'fit'],
    [esc, at({ focus: 'viewer', zoomed: false }), null, 'Escape at fit stays with the page'],
    [esc, at({ focus: 'control', over: true }), 'fit'],
    [ctrlPlus, at({ focus: 'control', over: true }), 'zoom-in'],
    [key('+', 'NumpadAdd', { metaKey: true }), at({ focus: 'viewer' }), 'zoom-in'],
    [key('-', 'Minus', { ctrlKey: true }), at({ focus: 'viewer' }), 'zoom-out'],
    [key('0', 'Digit0', { ctrlKey: true }), at({ over: true, focus: 'control' }), 'fit'],
    [key('0', 'Digit0', { ctrlKey: true, altKey: true }), at({ focus: 'viewer' }), null],
    [key('x', 'KeyX', { ctrlKey: true }), at({ focus: 'viewer' }), null],
    [ctrlPlus, at({ focus: 'control' }), null],
  ];
  for (const [e, c, want, note] of cases) assert.equal(viewerKeyAction(e, c), want, note ?? `${e.key} ${JSON.stringify(c)}`);
});

test('the reveal keys work in result mode with the focus on a button, but not in a field unless the pointer is over the photo', () => {
  const at = (over = {}) => ({ modal: false, popup: false, operating: false, focus: 'control', over: false, mode: 'result',
    wheelCompare: true, peek: false, zoomed: false, ...over });
  const cases = [
    [key('0', 'Digit0'), at(), 'reveal-none'],
    [key('+', 'Equal', { shiftKey: true }), at(), 'reveal-more'],
    [key('-', 'NumpadSubtract'), at({ focus: 'viewer' }), 'reveal-less'],
    [key('0', 'Digit0'), at({ focus: 'field' }), null],
    [key('0', 'Digit0'), at({ focus: 'field', over: true }), 'reveal-none'],
    [key('0', 'Digit0'), at({ peek: true }), null],
    [key('0', 'Digit0'), at({ mode: 'wipe' }), null],
    [key('0', 'Digit0'), at({ wheelCompare: false, focus: 'viewer' }), null, 'the left pane of a pair'],
    [key('0', 'Digit0', { ctrlKey: true }), at({ focus: 'viewer' }), 'fit'],
  ];
  for (const [e, c, want, note] of cases) assert.equal(viewerKeyAction(e, c), want, note ?? `${e.key} ${JSON.stringify(c)}`);
});
