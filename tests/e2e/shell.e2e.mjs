// End-to-end check of the desktop application, driven through WebKitWebDriver
// over plain HTTP. Run under a virtual screen by tests/e2e/run.sh:
//   node tests/e2e/shell.e2e.mjs <karvelo binary>
import { execFileSync } from 'node:child_process';
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import {
  isolatedEnv, killWebProcesses, launch, newSession as openSession, request, sleep, startDriver as spawnDriver,
  stopDriver, waitFor, webProcesses,
} from './webdriver.mjs';

const binary = process.argv[2];
if (!binary) throw new Error('usage: shell.e2e.mjs <karvelo binary>');

const home = mkdtempSync(join(tmpdir(), 'karvelo-e2e-'));
const env = isolatedEnv(home);
const startDriver = () => spawnDriver(env);
const newSession = (base, args) => openSession(base, binary, args);
const stateFile = join(home, 'state', 'com.dravik.orvex', 'window-state.json');

// Runs a command through the page's own transport and parses the reply.
async function command(base, sid, cmd, args = {}) {
  const script =
    'const done = arguments[arguments.length - 1];' +
    'window.webkit.messageHandlers.karvelo.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))' +
    '.then((r) => done(r), (e) => done(JSON.stringify({transport: String(e)})));';
  const text = await request(base, 'POST', `/session/${sid}/execute/async`, { script, args: [cmd, args] });
  return JSON.parse(text);
}

// Posts a message text as it stands (JSON or not) and parses the reply.
async function post(base, sid, text) {
  const script =
    'const done = arguments[arguments.length - 1];' +
    'window.webkit.messageHandlers.karvelo.postMessage(arguments[0])' +
    '.then((r) => done(r), (e) => done(JSON.stringify({transport: String(e)})));';
  return JSON.parse(await request(base, 'POST', `/session/${sid}/execute/async`, { script, args: [text] }));
}

function windowTitles() {
  return execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
}

const results = [];

async function run() {
  const check = async (name, fn) => {
    try {
      await fn();
      results.push(`ok   ${name}`);
    } catch (e) {
      results.push(`FAIL ${name}: ${e.message}`);
    }
  };

  // ---- first start ----
  let { driver, base, log } = await startDriver();
  let sid;
  try {
    sid = await newSession(base);
    await waitFor('the page', async () => {
      const url = await request(base, 'GET', `/session/${sid}/url`);
      const ready = await request(base, 'POST', `/session/${sid}/execute/sync`, {
        script: 'return document.readyState === "complete" && !!document.getElementById("app");',
        args: [],
      });
      return url.startsWith('app://localhost/') && ready;
    });

    await check('window title', async () => {
      await waitFor('the title "Karvelo 0.9.43"', async () => windowTitles().includes('"Karvelo 0.9.43"'));
    });
    await check('first start size', async () => {
      const rect = await request(base, 'GET', `/session/${sid}/window/rect`);
      assert.equal(rect.width, 1280);
      assert.equal(rect.height, 1170);
    });
    await check('bridge answers engine_version', async () => {
      assert.deepEqual(await command(base, sid, 'engine_version'), { ok: '0.9.43' });
    });
    await check('argument errors and unknown commands', async () => {
      const bad = await command(base, sid, 'set_preview_size', { edge: -1 });
      assert.equal(typeof bad.err, 'string');
      assert.deepEqual(await command(base, sid, 'nope'), { err: 'command nope not found' });
    });
    await check('hostile messages: refused at once, the application answers on', async () => {
      const deep = (n, open, inner, close) => open.repeat(n) + inner + close.repeat(n);
      const message = (steps) => `{"cmd":"render_base","args":{"which":"result","tier":"fit","marks":0,"steps":${steps}}}`;
      for (const text of [
        message(deep(60000, '{"a":', '1', '}')),
        message(deep(100000, '[', '', ']')),
        message(deep(20000, '{"k":0,"k":', '0', '}')),
      ]) {
        assert.deepEqual(await post(base, sid, text), { err: 'malformed message: nested deeper than 64 levels' });
        assert.deepEqual(await command(base, sid, 'engine_version'), { ok: '0.9.43' });
      }
    });
    await check('export paths must be absolute', async () => {
      for (const path of ['', 'relative.jpg']) {
        const r = await command(base, sid, 'export_jpeg', { path, quality: 90 });
        assert.match(r.err, /^invalid argument `path` of command `export_jpeg`: expected an absolute path/);
      }
    });
    await check('catalogue is JSON text', async () => {
      const r = await command(base, sid, 'filters_schema');
      assert.ok(Array.isArray(JSON.parse(r.ok)));
    });
    await check('notices are embedded', async () => {
      const r = await command(base, sid, 'third_party_notices');
      assert.ok(r.ok.startsWith('# Third-party notices'));
      assert.ok(r.ok.length > 100000);
    });
    await check('unknown preview slot is 404', async () => {
      const status = await request(base, 'POST', `/session/${sid}/execute/async`, {
        script:
          'const done = arguments[0];' +
          'fetch("preview://localhost/no_such_slot?v=1").then((r) => done(r.status), (e) => done(String(e)));',
        args: [],
      });
      assert.equal(status, 404);
    });
    await check('navigation away is refused', async () => {
      await request(base, 'POST', `/session/${sid}/execute/sync`, {
        script: 'location.href = "https://example.com/"; return true;',
        args: [],
      });
      await sleep(500);
      const url = await request(base, 'GET', `/session/${sid}/url`);
      assert.ok(url.startsWith('app://localhost/'), url);
    });
    await check('a drop reaches the page as paths', async () => {
      await request(base, 'POST', `/session/${sid}/execute/sync`, {
        script:
          'window.__seenDrops = [];' +
          'const prev = window.__karveloEvent;' +
          'window.__karveloEvent = (n, p) => { if (n === "drop") window.__seenDrops.push(p.paths); return prev(n, p); };' +
          'return true;',
        args: [],
      });
      assert.deepEqual(await command(base, sid, 'automation_drop', { paths: ['/no/such/photo.jpg'] }), { ok: null });
      const seen = await waitFor('the drop event', async () => {
        const v = await request(base, 'POST', `/session/${sid}/execute/sync`, {
          script: 'return window.__seenDrops;',
          args: [],
        });
        return v.length ? v : null;
      });
      assert.deepEqual(seen, [['/no/such/photo.jpg']]);
    });

    await check('the page mounts under its content policy', async () => {
      const n = await request(base, 'POST', `/session/${sid}/execute/sync`, {
        script: 'return document.getElementById("app").children.length;',
        args: [],
      });
      assert.ok(n > 0);
    });
    await check("the page's web process paints on the CPU", async () => {
      const web = webProcesses(driver);
      assert.equal(web.length, 1);
      const environ = readFileSync(`/proc/${web[0]}/environ`, 'utf8').split('\0');
      assert.ok(environ.includes('WEBKIT_SKIA_ENABLE_CPU_RENDERING=1'), 'WEBKIT_SKIA_ENABLE_CPU_RENDERING=1');
    });
    await check('open through the page: dialog, render, preview and thumbnail', async () => {
      const photo = join(home, 'photo one.jpg');
      execFileSync('convert', ['-size', '640x480', 'gradient:red-blue', photo]);
      assert.deepEqual(await command(base, sid, 'automation_dialog_answer', { path: photo }), { ok: null });
      const button = await request(base, 'POST', `/session/${sid}/element`, {
        using: 'css selector',
        value: 'button[data-fk="open"]',
      });
      await request(base, 'POST', `/session/${sid}/element/${Object.values(button)[0]}/click`, {});
      const shown = await waitFor('a rendered preview', async () =>
        request(base, 'POST', `/session/${sid}/execute/sync`, {
          script:
            'const i = [...document.images].find((i) => i.src.startsWith("preview://localhost/") && ' +
            'i.complete && i.naturalWidth > 0); return i ? [i.src, i.naturalWidth, i.naturalHeight] : null;',
          args: [],
        }),
      );
      assert.match(shown[0], /^preview:\/\/localhost\/(fit|draft)_(result|source)\?v=\d+$/);
      await waitFor('the document title', async () => windowTitles().includes('"Karvelo 0.9.43 \u2014 photo one.jpg"'));
      const thumb = await request(base, 'POST', `/session/${sid}/execute/async`, {
        script:
          'const done = arguments[1];' +
          'fetch("preview://localhost/thumb?p=" + encodeURIComponent(arguments[0]) + "&v=1")' +
          '.then((r) => done([r.status, r.headers.get("content-type")]), (e) => done(String(e)));',
        args: [photo],
      });
      assert.deepEqual(thumb, [200, 'image/jpeg']);
      const chain = await command(base, sid, 'render_base', {
        steps: [{ filter: 'vignette', params: {} }],
        which: 'result',
        tier: 'draft',
        marks: 3,
      });
      assert.equal(chain.ok.slot, 'draft_result');
      assert.equal(chain.ok.hist.total, chain.ok.width * chain.ok.height);
      // KARVELO_E2E_SHOT=<file.png> keeps a picture of the screen with the photo open.
      if (process.env.KARVELO_E2E_SHOT) {
        await sleep(1500);
        execFileSync('import', ['-window', 'root', process.env.KARVELO_E2E_SHOT]);
      }
    });
    await check('save through the page: dialog answer, export, no temporary file left', async () => {
      const target = join(home, 'saved');
      assert.deepEqual(await command(base, sid, 'automation_dialog_answer', { path: target }), { ok: null });
      const button = await request(base, 'POST', `/session/${sid}/element`, {
        using: 'css selector',
        value: 'section.export button.primary',
      });
      await request(base, 'POST', `/session/${sid}/element/${Object.values(button)[0]}/click`, {});
      const file = target + '.jpg';
      await waitFor('the saved file', async () => existsSync(file));
      const bytes = readFileSync(file);
      assert.equal(bytes[0], 0xff);
      assert.equal(bytes[1], 0xd8);
      assert.deepEqual(readdirSync(home).filter((n) => n.includes('.tmp')), []);
    });
    await check('local storage is writable', async () => {
      const v = await request(base, 'POST', `/session/${sid}/execute/sync`, {
        script: 'localStorage.setItem("e2e-probe", "kept"); return localStorage.getItem("e2e-probe");',
        args: [],
      });
      assert.equal(v, 'kept');
    });
    await check('resize for the next start', async () => {
      await request(base, 'POST', `/session/${sid}/window/rect`, { x: 40, y: 30, width: 1333, height: 1222 });
      await waitFor('the new size', async () => {
        const r = await request(base, 'GET', `/session/${sid}/window/rect`);
        return r.width === 1333 && r.height === 1222 && r.x === 40 && r.y === 30;
      });
    });
    await check('clean close through the page', async () => {
      await command(base, sid, 'automation_close_request').catch(() => {});
      await waitFor('the window to go', async () => !windowTitles().includes('"Karvelo 0.9.43'));
      await waitFor('the saved window state', async () => existsSync(stateFile));
      const saved = JSON.parse(readFileSync(stateFile, 'utf8'));
      assert.equal(saved.width, 1333);
      assert.equal(saved.height, 1222);
    });
  } finally {
    if (sid) await request(base, 'DELETE', `/session/${sid}`).catch(() => {});
    stopDriver(driver);
  }

  // ---- second start: the saved geometry comes back; started with two photos, the first one opens ----
  const photo = join(home, 'photo one.jpg');
  const second = join(home, 'second.jpg');
  execFileSync('convert', ['-size', '320x200', 'gradient:green-yellow', second]);
  ({ driver, base, log } = await startDriver());
  sid = undefined;
  try {
    sid = await newSession(base, [photo, second]);
    await check('second start restores the size', async () => {
      const rect = await waitFor('the window', async () => request(base, 'GET', `/session/${sid}/window/rect`));
      assert.deepEqual([rect.x, rect.y, rect.width, rect.height], [40, 30, 1333, 1222]);
    });
    await check('local storage survives a restart', async () => {
      const v = await waitFor('the page', async () =>
        request(base, 'POST', `/session/${sid}/execute/sync`, {
          script: 'return document.readyState === "complete" ? localStorage.getItem("e2e-probe") : null;',
          args: [],
        }),
      );
      assert.equal(v, 'kept');
    });
    await check('the first photo named at start opens: its name and size show and its preview renders', async () => {
      const shown = await waitFor('the rendered preview', async () => request(base, 'POST', `/session/${sid}/execute/sync`, {
        script: 'const i = document.querySelector(".viewer .layer.result img.base");' +
          'return i && i.complete && i.naturalWidth > 0 ? [i.naturalWidth, i.naturalHeight, document.querySelector(".file .status").textContent] : null;',
        args: [],
      }));
      assert.equal(shown[0], 640);
      assert.equal(shown[1], 480);
      assert.match(shown[2], /^640 × 480 · /);
      await waitFor('the title', async () => windowTitles().includes('"Karvelo 0.9.43 \u2014 photo one.jpg"'));
      const recent = await request(base, 'POST', `/session/${sid}/execute/sync`, {
        script: 'return JSON.parse(localStorage.getItem("orx-recent")).map((r) => r.path);', args: [],
      });
      assert.ok(!recent.includes(second), 'the second photo was not opened');
      assert.equal((await command(base, sid, 'current_image')).ok.path, photo);
    });
    // A crashed web process ends the WebDriver session, so what follows is
    // watched from outside: the window's title and the screen.
    await check('a killed web process: the page comes back with the photo still open', async () => {
      // The middle of the photo opened at start on the screen, once it is shown.
      const [x, y] = await waitFor('the photo', async () => request(base, 'POST', `/session/${sid}/execute/sync`, {
        script: 'const i = document.querySelector(".viewer .layer.result img.base"); if (!i || !i.complete || !i.naturalWidth) return null;' +
          'const b = i.getBoundingClientRect(); return b.width > 0 ? [b.left + b.width / 2, b.top + b.height / 2] : null;',
        args: [],
      }));
      const rect = await request(base, 'GET', `/session/${sid}/window/rect`);
      const centre = () => {
        const out = execFileSync('import', ['-window', 'root', '-crop', `1x1+${Math.round(rect.x + x)}+${Math.round(rect.y + y)}`,
          '-depth', '8', 'txt:-'], { encoding: 'utf8' });
        return /\((\d+),(\d+),(\d+)/.exec(out.split('\n')[1]).slice(1, 4).map(Number);
      };
      // The red-to-blue gradient is purple in the middle.
      const purple = ([r, g, b]) => r > 60 && b > 60 && g < 60;
      await waitFor('the photo on the screen', async () => purple(centre()));
      // A title the page would not set: the page sets its own once it runs again.
      await command(base, sid, 'set_doc_title', { name: 'before the crash', dirty: false });
      await waitFor('the marker title', async () => windowTitles().includes('"Karvelo 0.9.43 \u2014 before the crash"'));
      assert.equal(killWebProcesses(driver), 1);
      await waitFor('the page anew with the photo', async () => windowTitles().includes('"Karvelo 0.9.43 \u2014 photo one.jpg"'));
      await waitFor('the photo on the screen', async () => purple(centre()));
    });
    await check('a second crash soon after shows an error instead of a reload', async () => {
      assert.equal(killWebProcesses(driver), 1);
      await waitFor('the error dialog', async () => windowTitles().includes('"Karvelo: the page stopped"'));
    });
  } finally {
    if (sid) await request(base, 'DELETE', `/session/${sid}`).catch(() => {});
    stopDriver(driver, 0);  // the error dialog is still up
  }

  // ---- a start with a data folder whose path ends in the byte 0xFF, in an empty folder ----
  // The web view reads its folders' paths as UTF-8: the data folder is not
  // handed to it, and nothing is written into the folder it was started in.
  const started = join(home, 'started here');
  mkdirSync(started);
  const wrapper = join(home, 'karvelo-ff');
  writeFileSync(wrapper, `#!/bin/sh\ncd "${started}" || exit 1\n` +
    `XDG_DATA_HOME="$(printf '%s\\377' "$XDG_DATA_HOME")" exec "${binary}" "$@"\n`);
  chmodSync(wrapper, 0o755);
  await check('a data folder whose path is not UTF-8: the page\'s storage is said not kept; open and save work; ' +
    'nothing is written into the folder started in', async () => {
    const app = await launch(wrapper, env, [photo]);
    try {
      await waitFor('the photo', async () => app.js('const i = document.querySelector(".viewer .layer.result img.base");' +
        'return !!(i && i.complete && i.naturalWidth);'));
      const target = join(home, 'saved from ff.jpg');
      assert.deepEqual(Object.keys(await app.command('export_jpeg', { path: target, quality: 90 })), ['ok']);
      assert.deepEqual([...readFileSync(target).subarray(0, 2)], [0xff, 0xd8]);
      const probe = 'localStorage.setItem("e2e-probe", "session"); return localStorage.getItem("e2e-probe");';
      assert.equal(await app.js(probe), 'session');
    } finally {
      await app.quit();
    }
    assert.deepEqual(readdirSync(started), []);
    const said = /the page's storage is not kept: .*\/data\uFFFD\/com\.dravik\.orvex: the path is not valid UTF-8/;
    assert.match(app.log(), said);
  });

  const failed = results.filter((l) => l.startsWith('FAIL')).length;
  if (failed) {
    console.log('driver log:\n' + log());
    throw new Error(`${failed} end-to-end check(s) failed`);
  }
}

try {
  await run();
} finally {
  for (const line of results) console.log(line);
  rmSync(home, { recursive: true, force: true });
}
