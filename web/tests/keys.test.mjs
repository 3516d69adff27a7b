import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageKeyAction } from '../keys.js';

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
