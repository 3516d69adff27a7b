import { test } from 'node:test';
import assert from 'node:assert/strict';
import { latestOnlyRunner } from '../runner.js';
import { deferred, flush } from './helpers.mjs';

test('three jobs while one runs: the middle one is dropped unrun, first and last run', async () => {
  const runner = latestOnlyRunner();
  const started = [];
  const gates = [deferred(), deferred(), deferred()];
  const job = (i) => () => {
    started.push(i);
    return gates[i].promise;
  };
  const p0 = runner.run(job(0));
  const p1 = runner.run(job(1));
  const p2 = runner.run(job(2));
  assert.equal(runner.busy, true);
  assert.deepEqual(started, [0], 'never more than one running');
  assert.equal(await p1, null);
  gates[0].resolve('a');
  assert.equal(await p0, 'a');
  await flush();
  assert.deepEqual(started, [0, 2]);
  gates[2].resolve('c');
  assert.equal(await p2, 'c');
  await flush();
  assert.equal(runner.busy, false);
});

test('a failure rejects unless a newer job is already waiting', async () => {
  const runner = latestOnlyRunner();
  const g = deferred();
  const p0 = runner.run(() => g.promise);
  const p1 = runner.run(() => Promise.reject(new Error('late')));
  g.reject(new Error('superseded'));
  assert.equal(await p0, null);
  await assert.rejects(p1, /late/);
  // A job that throws synchronously is a failure too.
  await assert.rejects(runner.run(() => {
    throw new Error('sync');
  }), /sync/);
});

test('jobs after an idle moment start at once', async () => {
  const runner = latestOnlyRunner();
  assert.equal(await runner.run(async () => 1), 1);
  assert.equal(await runner.run(async () => 2), 2);
});
