// Shared test helpers: a manual clock, a promise gate and the fixture catalogue.
import { readFileSync } from 'node:fs';

export const catalogue = JSON.parse(readFileSync(new URL('./fixtures/catalogue.json', import.meta.url), 'utf8'));

/** Timers that fire only when advanced. */
export function manualTimers() {
  let now = 0;
  let seq = 0;
  const pending = new Map();
  return {
    setTimeout(fn, ms) {
      const id = ++seq;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    advance(ms) {
      now += ms;
      for (const [id, p] of [...pending].sort((a, b) => a[1].at - b[1].at)) {
        if (p.at <= now && pending.has(id)) {
          pending.delete(id);
          p.fn();
        }
      }
    },
    get count() {
      return pending.size;
    },
  };
}

/** A promise with its resolve and reject outside. */
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const flush = () => new Promise((r) => setImmediate(r));
