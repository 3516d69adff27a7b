import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRenderScheduler, edgeNeedsSending, previewEdgeFor, previewWidthOf, stepsForRender } from '../schedule.js';
import { catalogue, deferred, flush, manualTimers } from './helpers.mjs';

test('preview edge from pane size and pixel ratio, and when it is sent', () => {
  for (const [w, hh, d, want] of [[1000, 700, 1, 1600], [1000, 700, 2, 2048], [3000, 700, 2, 4096], [700, 1800, 1, 2048], [1700, 100, 1, 1792],
    [100, 100, 0.5, 1600], [1000, 700, NaN, 1600]]) {
    assert.equal(previewEdgeFor(w, hh, d), want, `${w}x${hh}@${d}`);
  }
  for (const [edge, prev, want] of [[1600, 0, true], [1792, 1600, true], [2816, 2560, false], [4096, 3840, false],
    [2304, 2560, false], [2048, 2560, true]]) {
    assert.equal(edgeNeedsSending(edge, prev), want, `${prev} -> ${edge}`);
  }
});

test('fit tier width', () => {
  for (const [w, hh, edge, want] of [[6000, 4000, 1600, 1600], [4000, 6000, 1600, 1067], [1000, 500, 1600, 1000],
    [1600, 900, 1600, 1600], [6000, 4000, 0, 0]]) {
    assert.equal(previewWidthOf({ width: w, height: hh }, edge), want, `${w}x${hh} at ${edge}`);
  }
  assert.equal(previewWidthOf(null, 1600), 0);
});

test('steps with a picker preview at the active index', () => {
  const chain = [{ filter: 'a', params: {} }, { filter: 'b', params: {} }];
  const p = { step: { filter: 'x', params: { k: 1 } } };
  assert.deepEqual(stepsForRender(chain, 1, p).map((s) => s.filter), ['a', 'x']);
  assert.deepEqual(stepsForRender(chain, 2, p).map((s) => s.filter), ['a', 'b', 'x']);
  assert.deepEqual(stepsForRender(chain, 0, { none: true }).map((s) => s.filter), ['b']);
  assert.deepEqual(stepsForRender(chain, 2, { none: true }).map((s) => s.filter), ['a', 'b']);
  const full = Array.from({ length: 8 }, () => ({ filter: 'a', params: {} }));
  assert.equal(stepsForRender(full, 8, p).length, 8);
});

/** A scheduler over a fake backend whose renders wait until released. */
function setup(extra = {}) {
  const calls = [];
  const gates = [];
  const backend = {
    renderBase(steps, which, tier, marks) {
      calls.push({ steps: steps.map((s) => s.filter), which, tier, marks });
      const g = deferred();
      gates.push(g);
      return g.promise;
    },
    setPreviewSize: async (edge) => edge,
  };
  const S = { backend, image: { name: 'x.jpg' }, chain: [{ filter: 'basic', params: {} }], active: 0,
    schemas: catalogue, over: false, under: false, previewEdge: 0, busy: false, ...extra };
  const errors = [];
  const timers = manualTimers();
  const sched = createRenderScheduler({ get: () => S, set: (p) => Object.assign(S, p),
    showError: (k, e) => errors.push([k, e.message]), timers });
  const settleAll = async () => {
    for (let i = 0; i < 10; i++) {
      gates.forEach((g, k) => g.resolve({ kind: 'url', url: `u${k}`, version: k, hist: { total: k } }));
      await flush();
    }
  };
  return { S, sched, calls, gates, errors, timers, settleAll };
}

test('a fast drag reaches the backend as the running render plus the newest', async () => {
  const { S, sched, calls, settleAll } = setup();
  sched.requestRender('draft');
  sched.requestRender('draft');
  sched.requestRender('draft');
  assert.equal(S.busy, true);
  await settleAll();
  assert.equal(calls.length, 2);
  assert.equal(S.result.url, 'u1');
  assert.deepEqual(S.histogram, { total: 1 });
  assert.equal(S.busy, false);
});

test('picker hover: draft at once, fit 250 ms later, cancelled by a newer highlight or a commit', async () => {
  const { sched, calls, timers, settleAll } = setup();
  sched.setPickerPreview('toner');
  assert.deepEqual(calls.map((c) => [c.tier, c.steps]), [['draft', ['toner']]]);
  timers.advance(100);
  sched.setPickerPreview(null);
  timers.advance(200);
  await settleAll();
  assert.equal(calls.length, 2, 'the first fit was cancelled by the newer highlight');
  assert.deepEqual(calls[1], { steps: [], which: 'result', tier: 'draft', marks: 0 });
  timers.advance(50);
  await settleAll();
  assert.deepEqual(calls.map((c) => c.tier), ['draft', 'draft', 'fit']);

  sched.setPickerPreview('basic');
  sched.endPickerPreview();
  timers.advance(1000);
  await settleAll();
  assert.equal(calls.length, 4, 'a committing action cancels the pending fit');
  assert.equal(timers.count, 0);
  sched.requestRender('fit');
  await settleAll();
  assert.deepEqual(calls.at(-1).steps, ['basic'], 'the preview step is gone after the commit');
});

test('ending a preview renders the chain without it; presets are sanitised', async () => {
  const { sched, calls, settleAll } = setup();
  sched.setPickerPreview('toner', { amount: 500, mode: 'custom' });
  await settleAll();
  sched.setPickerPreview(undefined);
  await settleAll();
  assert.deepEqual(calls.map((c) => [c.tier, c.steps]), [['draft', ['toner']], ['fit', ['basic']]]);
});

test('without a photo nothing is rendered; failures show the processing error', async () => {
  const { S, sched, calls, gates, errors } = setup({ image: null });
  sched.setPickerPreview('toner');
  sched.requestRender('fit');
  assert.equal(calls.length, 0);
  S.image = { name: 'x.jpg' };
  const p = sched.requestRender('fit');
  gates[0].reject(new Error('no image is open'));
  await p;
  assert.deepEqual(errors, [['errRender', 'no image is open']]);
  assert.equal(S.busy, false);
});

test('J twice: both marks on then off, each with a fit render', async () => {
  const { S, sched, calls, settleAll } = setup({ over: true });
  sched.toggleMarks('both');
  await settleAll();
  assert.equal(S.over || S.under, false, 'one mark on turns both off');
  sched.toggleMarks('both');
  await settleAll();
  sched.toggleMarks('both');
  await settleAll();
  assert.deepEqual(calls.map((c) => [c.tier, c.marks]), [['fit', 0], ['fit', 3], ['fit', 0]]);
});

test('updatePreviewEdge sends the edge once, then renders source and result', async () => {
  const { S, sched, calls, settleAll } = setup();
  const sent = [];
  S.backend.setPreviewSize = async (e) => sent.push(e);
  const p = sched.updatePreviewEdge(1280, 700, 2);
  await settleAll();
  await p;
  assert.deepEqual(sent, [2560]);
  assert.deepEqual(calls.map((c) => [c.which, c.tier, c.marks]), [['source', 'fit', 0], ['result', 'fit', 0]]);
  assert.equal(S.source.url, 'u0');
  await sched.updatePreviewEdge(1400, 700, 2);
  assert.deepEqual(sent, [2560], 'exactly 10 % more (2816) is not sent');
  assert.equal(calls.length, 2);
});

test('a render that ends after another photo was opened is dropped', async () => {
  const { S, sched, gates } = setup();
  const p = sched.requestRender('fit');
  S.image = { name: 'other.jpg' };
  gates[0].resolve({ kind: 'url', url: 'old', version: 1, hist: { total: 1 } });
  await p;
  assert.equal(S.result, undefined);
  assert.equal(S.histogram, undefined);
  assert.equal(S.busy, false);
});

test('before an export the native chain is made the committed one, rendering only when needed', async () => {
  const { S, sched, calls, gates, timers, settleAll } = setup();
  const settled = (p) => Promise.race([p.then(() => true), flush().then(() => false)]);

  // A hover preview is showing: it ends, its fit never comes, and the committed steps are rendered first.
  sched.setPickerPreview('toner');
  await settleAll();
  let p = sched.settleCommitted();
  assert.equal(await settled(p), false, 'waits for the committed render');
  assert.deepEqual(calls.map((c) => [c.tier, c.steps]), [['draft', ['toner']], ['fit', ['basic']]]);
  await settleAll();
  assert.equal(await settled(p), true);
  timers.advance(1000);
  assert.equal(calls.length, 2);

  // The last renders set exactly these steps: nothing to do. One still on its way is waited for, not repeated.
  await sched.settleCommitted();
  sched.requestRender('fit');
  p = sched.settleCommitted();
  await flush();
  assert.equal(await settled(p), false);
  await settleAll();
  assert.equal(await settled(p), true);
  assert.equal(calls.length, 3);

  // After a failed render, or for another photo, the steps are rendered again; a failure fails the export.
  sched.requestRender('fit');
  gates.at(-1).reject(new Error('out of memory'));
  await flush();
  p = sched.settleCommitted();
  await flush();
  gates.at(-1).reject(new Error('out of memory'));
  await assert.rejects(p, /out of memory/);
  assert.equal(calls.length, 5);
  S.image = { name: 'y.jpg' };
  p = sched.settleCommitted();
  await settleAll();
  await p;
  assert.equal(calls.length, 6);
});
