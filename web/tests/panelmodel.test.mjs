import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chainView, hasUserPresets, matchingPreset, pickerItems, pickerLabel } from '../panelmodel.js';
import { catalogue } from './helpers.mjs';

const step = (filter, params = {}) => ({ filter, params });
const state = (chain, active, extra = {}) => ({ chain, active, schemas: catalogue, hidden: [], presets: [], ...extra });

test('chain editor: "+" button, rows and the adding row', () => {
  const cases = [
    // chain length, active, showAdd, rows, adding row number
    [0, 0, false, 0, null],
    [1, 0, true, 0, null],
    [1, 1, false, 1, 2],
    [2, 1, true, 2, null],
    [7, 7, false, 7, 8],
    [8, 3, false, 8, null],
  ];
  for (const [n, active, showAdd, rows, addingNumber] of cases) {
    const v = chainView(state(Array.from({ length: n }, () => step('basic')), active));
    assert.deepEqual([v.showAdd, v.rows.length, v.addingNumber], [showAdd, rows, addingNumber], `${n} steps, active ${active}`);
  }
  const v = chainView(state([step('basic'), step('gone')], 1));
  assert.deepEqual(v.rows.map((r) => [r.number, r.name, r.active]), [[1, 'Basic adjustments', false], [2, 'gone', true]]);
});

test('picker items: hidden filters left out, user presets after their filter sorted by name', () => {
  const presets = [
    { id: '1', filter: 'toner', name: 'look 10', values: {} },
    { id: '2', filter: 'toner', name: 'Look 9', values: {} },
    { id: '3', filter: 'basic', name: 'b', values: {} },
  ];
  const items = pickerItems(state([], 0, { presets, hidden: ['basic'] }));
  assert.deepEqual(items.map((i) => i.preset?.name ?? i.id ?? i.kind), ['none', 'toner', 'Look 9', 'look 10', 'action']);
});

test('picker button text', () => {
  const toner = { mode: 'warm', hue: 30, amount: 25, mono: false };
  const presets = [{ id: 'p', filter: 'toner', name: 'Soft', values: { amount: 25 } }];
  const cases = [
    [state([], 0), 'No filter'],
    [state([step('basic')], 1), 'Add a filter…'],
    [state([step('toner', toner)], 0, { presets }), 'tonName · Soft'],
    [state([step('toner', { ...toner, amount: 26 })], 0, { presets }), 'tonName'],
    [state([step('gone')], 0), 'gone'],
  ];
  for (const [S, want] of cases) assert.equal(pickerLabel(S), want);
});

test('the matching user preset is the first in the picker\'s order; the bookmark is filled while the filter has presets', () => {
  const toner = { mode: 'warm', hue: 30, amount: 25, mono: false };
  // Both toner presets with these values match; "Cold" does not.
  const p = (id, filter, name, values = {}) => ({ id, filter, name, values });
  // Stored order differs from the picker's, which sorts by name.
  const presets = [p('1', 'toner', 'warm 10', toner), p('2', 'toner', 'Warm 9', { amount: 25 }), p('3', 'toner', 'Cold', { hue: 200 }),
    p('4', 'basic', 'b')];
  const S = state([step('toner', toner)], 0, { presets });
  assert.equal(matchingPreset(S).name, 'Warm 9');
  assert.equal(pickerLabel(S), 'tonName · Warm 9');
  const cases = [
    [state([step('toner', toner)], 0, { presets }), true],
    [state([step('toner', toner)], 0, { presets: [p('4', 'basic', 'b')] }), false],
    [state([step('toner', toner)], 1, { presets }), false, 'adding a step: no current filter'],
    [state([], 0, { presets }), false],
  ];
  for (const [st, want, note] of cases) assert.equal(hasUserPresets(st), want, note);
});
