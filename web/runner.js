// Latest-only job runner: at most one job runs and at most one waits.
// A waiting job that is overtaken by a newer one settles with null without
// ever running, so a fast series of requests costs the running job plus the
// newest one.

/**
 * @template T
 * @typedef {{ job: () => Promise<T>, resolve: (v: T|null) => void, reject: (e: unknown) => void }} Entry
 */

export function latestOnlyRunner() {
  /** @type {Entry<any>|null} */
  let pending = null;
  let running = false;

  function start(entry) {
    running = true;
    let p;
    try {
      p = Promise.resolve(entry.job());
    } catch (e) {
      p = Promise.reject(e);
    }
    p.then(
      (value) => finish(entry, () => entry.resolve(value)),
      (err) => finish(entry, () => (pending ? entry.resolve(null) : entry.reject(err))),
    );
  }

  function finish(entry, settle) {
    settle();
    running = false;
    const next = pending;
    pending = null;
    if (next) start(next);
  }

  return {
    /** @template T @param {() => Promise<T>} job @returns {Promise<T|null>} */
    run(job) {
      return new Promise((resolve, reject) => {
        const entry = { job, resolve, reject };
        if (!running) {
          start(entry);
        } else {
          if (pending) pending.resolve(null);
          pending = entry;
        }
      });
    },
    get busy() {
      return running;
    },
  };
}
