import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createMessages, shownMessage } from '../messages.js';
import { setCurrentLocale, t } from '../i18n.js';
import { manualTimers } from './helpers.mjs';

function setup() {
  const S = { error: null, info: null };
  const timers = manualTimers();
  const m = createMessages({ set: (p) => Object.assign(S, p), getError: () => S.error, timers });
  return { S, timers, m };
}

test('an info message vanishes after 6 s, a newer one restarts the time', () => {
  const { S, timers, m } = setup();
  m.showInfo('presetSaved', { name: 'a' });
  timers.advance(5000);
  m.showInfo('presetSaved', { name: 'b' });
  timers.advance(5999);
  assert.equal(shownMessage(S, t).text, 'Preset “b” saved');
  timers.advance(1);
  assert.equal(shownMessage(S, t), null);
  m.showInfo('presetSaved', { name: 'c' });
  m.closeInfo();
  assert.equal(timers.count, 0);
});

test('the error line stays, wins over info and follows the language', (ctx) => {
  ctx.after(() => setCurrentLocale('en'));
  const { S, timers, m } = setup();
  m.showInfo('presetSaved', { name: 'a' });
  m.showError('errRender', new Error('no image is open'));
  timers.advance(60000);
  assert.deepEqual(shownMessage(S, t), { kind: 'error', text: 'Error: Processing: no image is open' });
  setCurrentLocale('ru');
  assert.equal(shownMessage(S, t).text, 'Ошибка: Обработка: no image is open');
  m.showOwnError('notJpeg', { name: 'a.png' });
  assert.equal(shownMessage(S, t).text, 'Ошибка: Только JPEG: a.png');
  m.showError('errOpen', 'read /x: denied');
  assert.equal(shownMessage(S, t).text, 'Ошибка: Не удалось открыть: read /x: denied');
  m.closeError();
  assert.equal(S.error, null);
});

test('a new save clears the error of the save before it, and only that one', () => {
  const { S, m } = setup();
  m.showError('errSave', 'write /full/a.jpg: No space left on device');
  m.showInfo('saved', { name: 'a.jpg', mb: '1.0', ms: 20 });
  assert.equal(shownMessage(S, t).kind, 'error', 'the error line wins while it stands');
  m.clearErrorOf('errSave');
  assert.equal(shownMessage(S, t).text, 'Saved: a.jpg (1.0 MB, 20 ms)');
  m.showError('errRender', 'no image is open');
  m.clearErrorOf('errSave');
  assert.equal(S.error.prefixKey, 'errRender', 'another action\'s error stays');
  m.showOwnError('notJpeg', { name: 'a.png' });
  m.clearErrorOf('errSave');
  assert.equal(S.error.key, 'notJpeg');
});
