// WebDriver plumbing shared by the end-to-end checks: starting
// WebKitWebDriver and the application under it, running scripts in the page,
// the page's own command transport, elements, input actions and screenshots.
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import net from 'node:net';

/** The process environment with every per-user folder under `home`, so a run touches nothing of the user's. */
export function isolatedEnv(home) {
  return {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
  };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export async function request(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json().catch(() => ({}));
  if (!res.ok) {
    const e = new Error(`${method} ${path}: ${res.status} ${JSON.stringify(json.value ?? json)}`);
    e.status = res.status;
    throw e;
  }
  return json.value;
}

/**
 * The ids of the processes of one run: the ones whose environment holds the
 * run's own cache folder (the application and its web processes, also once
 * orphaned by the application's exit).
 */
function processesOf(env) {
  const marker = Buffer.from(`\0XDG_CACHE_HOME=${env.XDG_CACHE_HOME}\0`);
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const environ = Buffer.concat([Buffer.from([0]), readFileSync(`/proc/${name}/environ`)]);
      if (environ.includes(marker)) out.push(Number(name));
    } catch {
      // exited meanwhile, or not ours to read
    }
  }
  return out;
}

const running = (pid) => {
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
};

const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

function waitGone(pids, ms) {
  const end = Date.now() + ms;
  while (pids.some(running)) {
    if (Date.now() > end) return false;
    pause(50);
  }
  return true;
}

// What the shell writes under automation when the page's web process ends.
const PAGE_END = "karvelo: the page's web process ended";

/** The ids of the web processes of the application under `driver`. */
export function webProcesses(driver) {
  return processesOf(driver.runEnv).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0].endsWith('/WebKitWebProcess');
    } catch {
      return false;
    }
  });
}

/** Kills the web processes of the application under `driver`, as a crash would; answers how many. */
export function killWebProcesses(driver) {
  const web = webProcesses(driver);
  for (const pid of web) process.kill(pid, 'SIGKILL');
  driver.pageEnds = (driver.pageEnds ?? 0) + (web.length ? 1 : 0);
  return web.length;
}

/**
 * Stops WebKitWebDriver and waits until the application it started and that
 * one's web processes have exited, so that nothing writes into the run's
 * folders any more; an application left running (its window still open after
 * a failed check, or on purpose with `graceMs` 0) is ended.
 */
export function stopDriver(driver, graceMs = 3000) {
  driver.kill();
  // The shell reloads a page whose web process ended; a check that did not
  // end it on purpose must not pass on a reloaded page unnoticed.
  const ends = (driver.log?.() ?? '').split('\n').filter((l) => l.includes(PAGE_END)).length;
  if (ends > (driver.pageEnds ?? 0) && !driver.reported) {
    driver.reported = true;
    console.log(`FAIL the page's web process ended unexpectedly:\n${driver.log()}${crashReports(driver.startedAt)}`);
    process.exitCode = 1;
  }
  const tree = processesOf(driver.runEnv);
  if (waitGone(tree, graceMs)) return;
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    for (const pid of tree.filter(running)) {
      try {
        process.kill(pid, signal);
      } catch {
        // exited meanwhile
      }
    }
    if (waitGone(tree, 5000)) return;
  }
}

/**
 * The stack of every core file written since `since` (ms) where the kernel
 * writes them (run.sh lifts the size limit), as gdb reads it; those files are
 * removed after. Files of the core pattern's name that gdb does not take for
 * core files are left alone.
 */
function crashReports(since) {
  let pattern = '';
  try {
    pattern = readFileSync('/proc/sys/kernel/core_pattern', 'utf8').trim();
  } catch {
    return '';
  }
  if (!pattern || pattern.startsWith('|')) return `(core files go to ${pattern || 'nowhere'}; no stack)\n`;
  const dir = pattern.includes('/') ? dirname(pattern) : process.cwd();
  const prefix = basename(pattern).split('%')[0];
  let names = [];
  try {
    names = readdirSync(dir).filter((n) => n.startsWith(prefix));
  } catch {
    return '';
  }
  let out = '';
  for (const name of names) {
    const file = join(dir, name);
    let head;
    try {
      if (!statSync(file).isFile() || statSync(file).mtimeMs < since) continue;
      head = execFileSync('gdb', ['-batch', '-nx', '-c', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch (e) {
      // gdb fails on a file that is no core file; without gdb nothing is read.
      if (e.code === 'ENOENT') out += `${file}: not read (no gdb)\n`;
      continue;
    }
    // Only what gdb takes for a core file is read and removed.
    const exe = /Core was generated by `([^ ']+)/.exec(head)?.[1];
    if (!exe) continue;
    try {
      const args = ['-batch', '-nx', '-ex', 'bt 40', '-ex', 'x/i $pc', '-ex', 'info sharedlibrary webkit'];
      const text = execFileSync('gdb', [...args, exe, '-c', file],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 24 });
      out += `core file ${file}:\n` + text.split('\n').filter((l) => !/^\[(New LWP|Thread debugging)/.test(l)).join('\n');
    } catch (e) {
      out += `core file ${file}: no stack (${e.message.split('\n')[0]})\n`;
    }
    rmSync(file, { force: true });
  }
  return out;
}

export async function startDriver(env) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  driver.runEnv = env;
  driver.startedAt = Date.now();
  let log = '';
  driver.stderr.on('data', (d) => (log += d));
  driver.log = () => log;
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      await request(base, 'GET', '/status');
      return { driver, base, log: () => log };
    } catch {
      await sleep(100);
    }
  }
  driver.kill();
  throw new Error('WebKitWebDriver did not start: ' + log);
}

/** A WebDriver session on a new start of the application; `args` follow "--automation" (files to open). */
export async function newSession(base, binary, args = []) {
  const caps = {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
      },
    },
  };
  const v = await request(base, 'POST', '/session', caps);
  return v.sessionId;
}

export async function waitFor(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
}

/**
 * One running application under WebDriver, with helpers bound to its session.
 * @param {string} binary @param {object} env @param {string[]} args the command line after "--automation"
 */
export async function launch(binary, env, args = []) {
  const { driver, base, log } = await startDriver(env);
  let sid;
  try {
    sid = await newSession(base, binary, args);
  } catch (e) {
    stopDriver(driver);
    throw e;
  }
  const s = `/session/${sid}`;
  const app = {
    base, sid, log,
    req: (method, path, body) => request(base, method, s + path, body),
    /** Runs a function body in the page; arguments as `arguments[i]`. */
    js: (script, ...args) => request(base, 'POST', `${s}/execute/sync`, { script, args }),
    /** Runs an async function body in the page; it calls `done(value)` to finish. */
    jsAsync: (script, ...args) => request(base, 'POST', `${s}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; ${script}`, args,
    }),
    /** A command through the page's transport; the parsed {ok}|{err} reply. */
    async command(cmd, args = {}) {
      const text = await app.jsAsync(
        'window.webkit.messageHandlers.karvelo.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))' +
        '.then((r) => done(r), (e) => done(JSON.stringify({transport: String(e)})));', cmd, args);
      return JSON.parse(text);
    },
    async find(css) {
      const el = await request(base, 'POST', `${s}/element`, { using: 'css selector', value: css });
      return Object.values(el)[0];
    },
    async click(css) {
      const id = await waitFor(`element ${css}`, () => app.find(css), 5000);
      await request(base, 'POST', `${s}/element/${id}/click`, {});
    },
    /** Low-level input actions (W3C WebDriver). */
    actions: (actions) => request(base, 'POST', `${s}/actions`, { actions }),
    async keys(...values) {
      const acts = [];
      for (const v of values) acts.push({ type: 'keyDown', value: v });
      for (const v of values.slice().reverse()) acts.push({ type: 'keyUp', value: v });
      await app.actions([{ type: 'key', id: 'kbd', actions: acts }]);
      await request(base, 'DELETE', `${s}/actions`).catch(() => {});
    },
    async screenshot(file) {
      const png = await request(base, 'GET', `${s}/screenshot`);
      writeFileSync(file, Buffer.from(png, 'base64'));
    },
    async quit() {
      await app.command('window_close').catch(() => {});
      await request(base, 'DELETE', s).catch(() => {});
      stopDriver(driver);
    },
    /** Stops the driver and waits for the application's processes to end (see stopDriver). */
    kill: () => stopDriver(driver),
    killWebProcesses: () => killWebProcesses(driver),
  };
  try {
    // A loaded machine can take its time over the first start of the web process.
    await waitFor('the page', async () => {
      const url = await app.req('GET', '/url');
      const ready = await app.js('return document.readyState === "complete" && !!document.getElementById("app");');
      return url.startsWith('app://localhost/') && ready;
    }, 60000);
  } catch (e) {
    stopDriver(driver);
    throw e;
  }
  return app;
}
