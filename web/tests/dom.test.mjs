import { test } from 'node:test';
import assert from 'node:assert/strict';
import { onSizeChange } from '../dom.js';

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
