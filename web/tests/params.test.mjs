import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  defaultsOf, findFilter, formatParamValue, isVisible, randomizeParams, sanitizeParam, sanitizeParams,
} from '../params.js';
import { catalogue } from './helpers.mjs';

const toner = findFilter(catalogue, 'toner');
const basic = findFilter(catalogue, 'basic');

test('formatParamValue', () => {
  const cases = [
    [-0.5, { step: 0.1, unit: 'stops' }, '\u22120.5 EV'],
    [12, { step: 1, unit: 'percent', signed: true }, '+12 %'],
    [12, { step: 1, unit: 'percent' }, '12 %'],
    [0, { step: 1, unit: 'percent', signed: true }, '0 %'],
    [0.25, { step: 0.05, unit: 'stops', signed: true }, '+0.25 EV'],
    [1.5, { step: 0.005 }, '1.500'],
    [3, { step: 0 }, '3'],
    [-90, { step: 1, unit: 'degrees', signed: true }, '\u221290°'],
    [359.6, { unit: 'degrees', hue: true }, '360°'],
  ];
  for (const [v, opts, want] of cases) assert.equal(formatParamValue(v, opts), want, `${v} ${JSON.stringify(opts)}`);
});

test('sanitizeParam by kind', () => {
  const [mode, hue, amount, mono] = toner.groups[0].params;
  const cases = [
    [amount, 150, 100], [amount, -1, 0], [amount, NaN, 50], [amount, '5', 50], [amount, 33, 33],
    [hue, -30, 330], [hue, 725, 5], [hue, 360, 0], [hue, Infinity, 30], [hue, null, 30],
    [mono, true, true], [mono, 1, false], [mono, 'true', false],
    [mode, 'custom', 'custom'], [mode, 'Custom', 'warm'], [mode, 3, 'warm'],
  ];
  for (const [p, v, want] of cases) assert.equal(sanitizeParam(p, v), want, `${p.id} ${String(v)}`);
  assert.deepEqual(sanitizeParams(toner, { amount: 999, extra: 1 }), { mode: 'warm', hue: 30, amount: 100, mono: false });
  assert.deepEqual(defaultsOf(basic), { exposure: 0, contrast: 0, hue: 0, saturation: 0 });
});

test('visible_if shows a parameter only while the other value strictly equals', () => {
  const hue = toner.groups[0].params[1];
  assert.equal(isVisible(hue, { mode: 'custom' }, toner), true);
  assert.equal(isVisible(hue, { mode: 'warm' }, toner), false);
  assert.equal(isVisible(hue, {}, toner), false, 'falls back to the default of the other parameter');
  assert.equal(isVisible(basic.groups[0].params[0], {}, basic), true);
});

test('randomizeParams stays inside the dice rules', () => {
  const seqs = [0, 0.999999, 0.5, 0.25, 0.75];
  for (const r of seqs) {
    const out = randomizeParams(toner, { mode: 'warm', hue: 30, amount: 50, mono: false }, () => r);
    assert.ok(out.amount >= 0 && out.amount <= 40, `amount ${out.amount}`);
    assert.ok(Number.isInteger(out.amount));
    assert.ok(out.hue >= 300 || out.hue <= 60, `hue ${out.hue} passes through 360`);
    assert.ok(out.hue >= 0 && out.hue < 360);
    assert.equal(out.mode, 'custom');
    assert.equal(out.mono, r < 0.5);
    assert.ok(!('missing' in out), 'a rule naming an unknown parameter is skipped');
  }
});

test('a bound of 0 is a bound, and steps snap inside the range', () => {
  const schema = {
    groups: [{ params: [
      { id: 'a', kind: 'slider', min: -100, max: 100, step: 1, default: 0 },
      { id: 'b', kind: 'slider', min: -1, max: 1, step: 0.3, default: 0 },
      { id: 'h', kind: 'hue', default: 0 },
    ] }],
    dice: [{ param: 'a', min: 0 }, { param: 'b', max: 0 }, { param: 'h', max: 0, min: 0 }],
  };
  for (const r of [0, 0.3, 0.999]) {
    const out = randomizeParams(schema, {}, () => r);
    assert.ok(out.a >= 0, `a ${out.a}`);
    assert.ok(out.b <= 0 && out.b >= -1, `b ${out.b}`);
    assert.equal(out.h, 0);
  }
  const sel = { groups: [{ params: [{ id: 's', kind: 'select', options: [{ id: 'x' }, { id: 'y' }], default: 'x' }] }],
    dice: [{ param: 's' }] };
  assert.equal(randomizeParams(sel, {}, () => 0.999999).s, 'y');
  assert.equal(randomizeParams(sel, {}, () => 0).s, 'x');
});
