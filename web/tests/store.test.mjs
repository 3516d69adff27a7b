import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  batchedWriter, chainSettings, normalizePresetName, openedAtText, readPresets, readRecent, readSettings, restoreChain,
  settingsObject, shortFolder, withPreset, withRecent, withoutRecent, defaultSettings, PRESETS_MAX,
} from '../store.js';
import { catalogue, manualTimers } from './helpers.mjs';

const step = (filter, v = 1, values = {}) => ({ filter, v, values });

test('settings fields are read one by one, unreadable ones fall back to defaults', () => {
  const cases = [
    [{ quality: 120.4 }, { quality: 100 }],
    [{ quality: 0.2 }, { quality: 1 }],
    [{ quality: '90' }, { quality: 93 }],
    [{ split: -1 }, { split: 0 }],
    [{ split: 0.25 }, { split: 0.25 }],
    [{ mode: 'side' }, { mode: 'side' }],
    [{ mode: 'toString' }, { mode: 'result' }],
    [{ saveDir: '' }, { saveDir: null }],
    [{ saveDir: 'x'.repeat(32768) }, { saveDir: null }],
    [{ saveDir: '/p/' }, { saveDir: '/p/' }],
    [{ showHist: 0 }, { showHist: true }],
    [{ showHist: false }, { showHist: false }],
    [{ hidden: ['a', 'a', '', 7, 'x'.repeat(65), 'b'] }, { hidden: ['a', 'b'] }],
    [{ filter: 3 }, { filter: null }],
    [{ active: 1.5, chain: [step('a'), step('b')] }, { active: 0 }],
    [{ active: 9, chain: [step('a')] }, { active: 1 }],
  ];
  for (const [stored, want] of cases) {
    const got = readSettings(JSON.stringify(stored));
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${JSON.stringify(stored)} -> ${k}`);
  }
});

test('corrupt settings text gives all defaults', () => {
  for (const text of [null, '', '{', 'null', '[]', '"x"', '42', '{"chain": 5, "params": [], "hidden": {}}', '{"quality": 1e999}']) {
    assert.deepEqual(readSettings(text), defaultSettings(), String(text));
  }
});

test('stored chain: at most 8 well-formed steps, values filtered, prototype keys never applied', () => {
  const chain = [...Array(9)].map((_, i) => step(`f${i}`));
  chain.splice(1, 0, { filter: '', v: 1 }, { filter: 'x', v: '1' }, 'junk');
  const got = readSettings(JSON.stringify({ chain }));
  assert.deepEqual(got.chain.map((s) => s.filter), ['f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7']);

  const text = '{"chain":[{"filter":"basic","v":1,"values":{"__proto__":{"polluted":1},"exposure":1,"o":{},"n":null,"s":"x"}}],'
    + '"params":{"__proto__":{"v":1,"values":{}},"basic":{"v":1,"values":{"constructor":1,"b":true}},"bad":{"v":1}}}';
  const s = readSettings(text);
  assert.deepEqual(Object.keys(s.chain[0].values), ['exposure', 's']);
  assert.equal(Object.getPrototypeOf(s.chain[0].values), Object.prototype);
  assert.equal({}.polluted, undefined);
  assert.deepEqual(Object.keys(s.params), ['basic']);
  assert.deepEqual(s.params.basic.values, { b: true });
});

test('restoring the chain against the catalogue', () => {
  const basic = catalogue.find((f) => f.id === 'basic');
  const cases = [
    // same schema version: stored values over the defaults; unknown parameters dropped
    [{ chain: [step('basic', basic.version, { exposure: 1.5, nope: 1 })] }, [['basic', { exposure: 1.5 }]], 0],
    // changed schema version: the defaults
    [{ chain: [step('basic', basic.version + 1, { exposure: 1.5 })] }, [['basic', { exposure: 0 }]], 0],
    // unknown filters are dropped; active limited to the kept steps
    [{ chain: [step('gone'), step('basic', basic.version), step('toner', 1)], active: 2 }, [['basic', {}], ['toner', {}]], 1],
    // no chain: the first-filter fields
    [{ filter: 'basic', params: { basic: { v: basic.version, values: { exposure: -1 } } } }, [['basic', { exposure: -1 }]], 0],
    [{ filter: 'basic' }, [['basic', { exposure: 0 }]], 0],
    [{}, [], 0],
  ];
  for (const [stored, want, active] of cases) {
    const r = restoreChain(readSettings(JSON.stringify(stored)), catalogue);
    assert.deepEqual(r.chain.map((s) => s.filter), want.map((w) => w[0]), JSON.stringify(stored));
    r.chain.forEach((s, i) => {
      for (const [k, v] of Object.entries(want[i][1])) assert.equal(s.params[k], v);
    });
    assert.equal(r.active, active);
  }
});

test('settings written in field order; an unrestored chain is written back as stored', () => {
  const basic = catalogue.find((f) => f.id === 'basic');
  const chain = [{ filter: 'basic', params: { exposure: 1 } }, { filter: 'zzz', params: {} }];
  const S = { mode: 'wipe', quality: 80, split: 0.3, saveDir: null, showHist: true, hidden: [] };
  const o = settingsObject(chainSettings(chain, 5, catalogue), S);
  assert.deepEqual(Object.keys(o), ['chain', 'active', 'filter', 'params', 'mode', 'quality', 'split', 'saveDir', 'showHist', 'hidden']);
  assert.deepEqual(o.chain, [{ filter: 'basic', v: basic.version, values: { exposure: 1 } }, { filter: 'zzz', v: 0, values: {} }]);
  assert.equal(o.active, 2);
  assert.equal(o.filter, 'basic');

  // Empty catalogue: what was stored comes back unchanged, and restores later.
  const stored = readSettings(JSON.stringify({ chain: [step('basic', basic.version, { exposure: 2 })], active: 0 }));
  const kept = settingsObject({ chain: stored.chain, active: stored.active, filter: stored.filter, params: stored.params }, S);
  assert.equal(restoreChain(readSettings(JSON.stringify(kept)), catalogue).chain[0].params.exposure, 2);
  assert.deepEqual(restoreChain(stored, []).chain, []);
});

test('batched settings writes: one write with the newest value, flush writes at once', () => {
  const timers = manualTimers();
  const written = [];
  const w = batchedWriter((v) => written.push(v), 400, timers);
  for (let i = 0; i < 50; i++) {
    w.put(i);
    timers.advance(10);
  }
  assert.deepEqual(written, []);
  timers.advance(400);
  assert.deepEqual(written, [49]);
  w.put('a');
  w.flush();
  w.flush();
  timers.advance(1000);
  assert.deepEqual(written, [49, 'a']);
});

test('presets: validation, names, replace keeps the id', () => {
  const list = readPresets(JSON.stringify([
    { id: 'a', filter: 'basic', name: '  My   look ', values: { x: 1, y: {}, __proto__: 1 } },
    { id: 'a', filter: 'basic', name: 'dup id', values: {} },
    { id: '', filter: 'basic', name: 'n', values: {} },
    { id: 'b', filter: '', name: 'n', values: {} },
    { id: 'c', filter: 'basic', name: '   ', values: {} },
    { id: 'd', filter: 'basic', name: 'n', values: [] },
    { id: 'e', filter: 'toner', name: 'ok', values: {} },
  ]));
  assert.deepEqual(list.map((p) => p.id), ['a', 'e']);
  assert.equal(list[0].name, 'My look');
  assert.deepEqual(list[0].values, { x: 1 });
  assert.equal(normalizePresetName('  My   look '), 'My look');
  assert.equal(normalizePresetName(`a${' '.repeat(38)}bcdef`), 'a bcdef');
  assert.equal(normalizePresetName('x'.repeat(39) + ' y'), 'x'.repeat(39));

  const r = withPreset(list, 'basic', 'MY LOOK', { x: 2 }, () => 'new');
  assert.equal(r.replaced, true);
  assert.deepEqual(r.list[0], { id: 'a', filter: 'basic', name: 'MY LOOK', values: { x: 2 } });
  const n = withPreset(list, 'toner', 'My look', {}, () => 'new');
  assert.deepEqual([n.replaced, n.list.length, n.list[2].id], [false, 3, 'new']);

  const many = [...Array(PRESETS_MAX + 20)].map((_, i) => ({ id: `p${i}`, filter: 'basic', name: `n${i}`, values: {} }));
  assert.equal(readPresets(JSON.stringify(many)).length, PRESETS_MAX);
  for (const text of ['{', '{}', 'null']) assert.deepEqual(readPresets(text), []);
});

test('recent files: the same path once, names that differ in case apart, five at most, unusable times become 0', () => {
  let list = withRecent([], '/photos/a.jpg', 1);
  list = withRecent(list, '/photos/A.jpg', 2);
  list = withRecent(list, '/photos/a.jpg', 3);
  assert.deepEqual(list, [{ path: '/photos/a.jpg', openedAt: 3 }, { path: '/photos/A.jpg', openedAt: 2 }]);
  assert.deepEqual(withoutRecent(list, '/photos/A.jpg'), [{ path: '/photos/a.jpg', openedAt: 3 }]);
  for (let i = 0; i < 7; i++) list = withRecent(list, `/p/${i}.jpg`, 10 + i);
  assert.deepEqual(list.map((r) => r.path), ['/p/6.jpg', '/p/5.jpg', '/p/4.jpg', '/p/3.jpg', '/p/2.jpg']);

  const read = readRecent(JSON.stringify([
    { path: '/a.jpg', openedAt: 1e300 }, { path: '/a.jpg', openedAt: 5 }, { path: '', openedAt: 1 },
    { path: 7 }, { path: '/b.jpg', openedAt: 'x' }, { path: '/B.jpg', openedAt: 1700000000000 },
  ]));
  assert.deepEqual(read, [{ path: '/a.jpg', openedAt: 0 }, { path: '/b.jpg', openedAt: 0 }, { path: '/B.jpg', openedAt: 1700000000000 }]);
  assert.equal(openedAtText(0, 'en'), '');
  assert.equal(openedAtText(8.64e15 + 1, 'en'), '');
  assert.notEqual(openedAtText(1700000000000, 'ru'), '');
});

test('short folder', () => {
  for (const [path, want] of [
    ['C:\\Photos\\2024\\trip\\a.jpg', '…\\2024\\trip'], ['C:\\a.jpg', 'C:'], ['/home/u/a.jpg', '/home/u'],
    ['/home/u/p/x/a.jpg', '…/p/x'], ['/a.jpg', '/'], ['a.jpg', ''], ['C:\\Photos/x/y\\a.jpg', '…\\x\\y'],
  ]) {
    assert.equal(shortFolder(path), want, path);
  }
});
