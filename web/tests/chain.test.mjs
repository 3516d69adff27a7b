import { test } from 'node:test';
import assert from 'node:assert/strict';
import { activeAfterMove, activeAfterRemove, createChainEditor, dirtyAfterSave, savedState } from '../chain.js';
import { UndoStack } from '../undo.js';
import { sliderGesture } from '../schedule.js';
import { catalogue } from './helpers.mjs';

function setup({ chain = [], active = 0, image = { name: 'a.jpg' } } = {}) {
  const S = { chain, active, image, schemas: catalogue, dirty: false };
  const renders = [];
  let ended = 0;
  const editor = createChainEditor({
    get: () => S,
    set: (p) => Object.assign(S, p),
    requestRender: (tier) => renders.push(tier),
    endPickerPreview: () => ended++,
  });
  return { S, editor, renders, ended: () => ended };
}
const step = (filter, params = {}) => ({ filter, params });
const ids = (S) => S.chain.map((s) => s.filter);

test('active index after remove and move', () => {
  for (const [active, r, n, want] of [[2, 0, 2, 1], [0, 0, 2, 0], [2, 2, 2, 1], [0, 0, 0, 0], [1, 3, 3, 1]]) {
    assert.equal(activeAfterRemove(active, r, n), want, `remove ${r} active ${active}`);
  }
  for (const [active, f, t, want] of [[2, 2, 0, 0], [0, 2, 0, 1], [1, 2, 0, 2], [3, 2, 0, 3], [1, 0, 2, 0], [0, 0, 2, 2]]) {
    assert.equal(activeAfterMove(active, f, t), want, `move ${f}->${t} active ${active}`);
  }
});

test('dragging step 3 of 4 to the top reorders and the active index follows', () => {
  const { S, editor, renders } = setup({ chain: ['a', 'b', 'c', 'd'].map((f) => step(f)), active: 1 });
  editor.moveStep(2, 0);
  assert.deepEqual(ids(S), ['c', 'a', 'b', 'd']);
  assert.equal(S.active, 2, 'the shifted step stays active');
  assert.deepEqual(renders, ['fit']);
  editor.moveStep(0, 9);
  assert.deepEqual(ids(S), ['c', 'a', 'b', 'd'], 'out of range does nothing');
});

test('choosing filters: append, replace with defaults, remove the only step, abandon adding', () => {
  const { S, editor } = setup();
  editor.chooseFilter('toner');
  assert.deepEqual(S.chain, [step('toner', { mode: 'warm', hue: 30, amount: 50, mono: false })]);
  assert.equal(S.dirty, true);
  editor.changeParams({ ...S.chain[0].params, amount: 10 }, false);
  editor.chooseFilter('toner');
  assert.equal(S.chain[0].params.amount, 50, 'choosing the current filter again resets it');
  editor.undo();
  assert.equal(S.chain[0].params.amount, 10, 'and that is undoable');
  editor.selectStep(1);
  assert.equal(S.active, 1, 'adding state');
  editor.chooseFilter(null);
  assert.equal(S.active, 0);
  assert.equal(S.chain.length, 1);
  editor.chooseFilter(null);
  assert.deepEqual(S.chain, []);
  assert.equal(S.active, 0);
  assert.equal(S.dirty, false);
});

test('a chain of 8 takes no ninth step', () => {
  const { S, editor } = setup({ chain: Array.from({ length: 8 }, () => step('basic')), active: 8 });
  editor.chooseFilter('toner');
  assert.equal(S.chain.length, 8);
  assert.ok(S.chain.every((s) => s.filter === 'basic'));
});

test('one undo entry per slider drag; a drag back to the start records nothing but still ends in fit', () => {
  const { S, editor, renders } = setup({ chain: [step('basic', { exposure: 0 })] });
  const drag = sliderGesture((v, dragging) => editor.changeParams({ exposure: v }, dragging));
  for (const v of [0.1, 0.2, 0.3]) drag.input(v);
  drag.release();
  drag.release();
  assert.deepEqual(renders, ['draft', 'draft', 'draft', 'fit'], 'a second release adds nothing');
  assert.equal(editor.history.past.length, 1);
  editor.undo();
  assert.equal(S.chain[0].params.exposure, 0, 'values from before the drag, in one step');
  editor.redo();
  assert.equal(S.chain[0].params.exposure, 0.3);

  renders.length = 0;
  const before = editor.history.past.length;
  drag.input(0.5);
  drag.input(0.3);
  drag.release();
  assert.deepEqual(renders, ['draft', 'draft', 'fit']);
  assert.equal(editor.history.past.length, before);
});

test('undo keeps 200 entries, a new change empties redo, opening a photo clears it', () => {
  const { S, editor } = setup({ chain: [step('basic', { contrast: 0 })] });
  for (let i = 1; i <= 201; i++) editor.changeParams({ contrast: i }, false);
  assert.equal(editor.history.past.length, 200);
  let undos = 0;
  while (editor.canUndo) {
    editor.undo();
    undos++;
  }
  assert.equal(undos, 200);
  assert.equal(S.chain[0].params.contrast, 1, 'the oldest change is beyond reach');
  editor.redo();
  assert.equal(editor.canRedo, true);
  editor.changeParams({ contrast: -5 }, false);
  assert.equal(editor.canRedo, false);
  editor.clearHistory();
  assert.equal(editor.canUndo || editor.canRedo, false);
});

test('a save clears dirty only while the photo and the chain shown are those it exported', () => {
  const toner = step('toner', { mode: 'warm', hue: 30, amount: 50, mono: false });
  // What happens while the file is being written, and dirty once it is.
  const cases = [
    ['nothing', () => {}, false],
    ['a slider being dragged', (S, e) => e.changeParams({ ...S.chain[0].params, amount: 80 }, true), true],
    ['a slider dragged and released', (S, e) => {
      e.changeParams({ ...S.chain[0].params, amount: 80 }, true);
      e.changeParams({ ...S.chain[0].params, amount: 80 }, false);
    }, true],
    ['a slider released where it was', (S, e) => e.changeParams({ ...S.chain[0].params }, false), false],
    ['a step added and undone', (S, e) => {
      e.selectStep(1);
      e.chooseFilter('basic');
      e.undo();
    }, false],
    // What opening a photo does to the page state.
    ['another photo opened', (S) => Object.assign(S, { image: { name: 'b.jpg' }, dirty: true }), true],
    ['the only step removed', (S, e) => e.removeStep(0), false],
  ];
  for (const [what, edit, want] of cases) {
    const { S, editor } = setup({ chain: [toner] });
    S.dirty = true;
    const saved = savedState(S);
    edit(S, editor);
    assert.equal(dirtyAfterSave(S, saved), want, what);
  }
  const { S } = setup({ chain: [toner] });
  S.dirty = true;
  assert.equal(dirtyAfterSave(S, null), true, 'nothing exported');
});

test('UndoStack swaps the current state with the stored one', () => {
  const u = new UndoStack(2);
  assert.equal(u.undo('now'), null);
  u.record('a');
  u.record('b');
  u.record('c');
  assert.deepEqual(u.past, ['b', 'c']);
  assert.equal(u.undo('d'), 'c');
  assert.deepEqual(u.future, ['d']);
  assert.equal(u.redo('c'), 'd');
  assert.deepEqual(u.past, ['b', 'c']);
});
