// The application on a 1366 × 768 screen: the window fits it, the sidebar
// scrolls, and a photo is opened, filtered and saved by clicks alone. Run by
// tests/e2e/run.sh under a virtual screen of that size:
//   node tests/e2e/small_screen.e2e.mjs <karvelo binary>
// KARVELO_E2E_SHOTS=<folder> keeps screenshots there.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { isolatedEnv, launch, waitFor } from './webdriver.mjs';
import en from '../../web/i18n/en.js';

const binary = process.argv[2];
if (!binary) throw new Error('usage: small_screen.e2e.mjs <karvelo binary>');
const SCREEN = { width: 1366, height: 768 };

const home = mkdtempSync(join(tmpdir(), 'karvelo-small-'));
const shots = process.env.KARVELO_E2E_SHOTS || null;
if (shots) mkdirSync(shots, { recursive: true });
const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push(`ok   ${name}`);
  } catch (e) {
    results.push(`FAIL ${name}: ${e.message}`);
  }
}

// Every control of the sidebar, scrolled into view in turn, shows whole on
// the screen and is the element a click at its centre would hit.
const UNREACHABLE = `
  const out = [];
  const sidebar = document.querySelector('.sidebar');
  for (const el of sidebar.querySelectorAll('button, input, select')) {
    if (!el.getClientRects().length) continue;
    el.scrollIntoView({ block: 'nearest' });
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
    if (!inside || !hit || !(hit === el || el.contains(hit))) out.push(el.outerHTML.slice(0, 80));
  }
  sidebar.scrollTop = 0;
  return out;`;

// What the page shows of a save: the Save button (disabled and reading
// "Saving…" while one runs), the progress bar of a render, and the message line.
const SAVE_STATE = `
  const b = document.querySelector('section.export button.primary');
  const m = document.querySelector('.message');
  return { button: b.textContent, disabled: b.disabled, busy: !document.querySelector('.busy-bar').hidden,
    message: m ? m.querySelector('span').textContent : null, error: !!document.querySelector('.message.error') };`;

async function run() {
  // A geometry saved on a larger screen.
  const stateFile = join(home, 'state', 'com.dravik.orvex', 'window-state.json');
  mkdirSync(join(home, 'state', 'com.dravik.orvex'), { recursive: true });
  writeFileSync(stateFile, JSON.stringify({ width: 1333, height: 1222, x: 40, y: 30, maximized: false }));
  const photo = join(home, 'small screen.jpg');
  execFileSync('convert', ['-size', '1200x800', 'gradient:red-blue', '-quality', '92', photo]);

  const app = await launch(binary, isolatedEnv(home));
  const shot = async (name) => shots && app.screenshot(join(shots, `small-${name}.png`));
  try {
    await check('a geometry saved on a larger screen is fitted to the screen', async () => {
      const r = await app.req('GET', '/window/rect');
      assert.deepEqual([r.x, r.y, r.width, r.height], [SCREEN.width - 1333, 0, 1333, SCREEN.height]);
    });
    await check('the minimum size shrinks to the screen', async () => {
      await app.req('POST', '/window/rect', { width: 800, height: 500 });
      await waitFor('the smallest window', async () => {
        const r = await app.req('GET', '/window/rect');
        return r.width === 1024 && r.height === SCREEN.height;
      });
    });
    await check('open, choose a filter and save, all by clicks', async () => {
      await app.command('automation_dialog_answer', { path: photo });
      await app.click('button[data-fk="open"]');
      await waitFor('the photo', () => app.js('return !!document.querySelector(".viewer .layer.result img.base[src^=\\"preview:\\"]");'));
      await app.click('button[data-fk="picker"]');
      await app.click('.picker-list .item[data-filter="film"]');
      await waitFor('the film controls', () => app.js('return document.querySelectorAll(".sidebar input[type=range]").length > 4;'));
      await shot('film');
      // The long panel pushes Save below the screen; only scrolling reaches it.
      const below = await app.js('return document.querySelector("section.export button.primary").getBoundingClientRect().top > innerHeight;');
      assert.ok(below, 'Save is below the screen before scrolling');
      const target = join(home, 'saved.jpg');
      await app.command('automation_dialog_answer', { path: target });
      await app.click('section.export button.primary');
      // The page tells when its save has ended: Save is back and the message line names the file or the error.
      // The limit only stops a save that never ends; then the page's state and a screenshot tell where it stood.
      const ended = await waitFor('the end of the save', async () => {
        const st = await app.js(SAVE_STATE);
        return !st.disabled && st.message ? st : null;
      }, 120000).catch(async (e) => {
        const file = join(shots ?? tmpdir(), `small-save-timeout-${process.pid}.png`);
        await app.screenshot(file).catch(() => {});
        const st = await app.js(SAVE_STATE).catch((x) => x.message);
        throw new Error(`${e.message}; the page: ${JSON.stringify(st)}; target written: ${existsSync(target)}; screenshot ${file}`);
      });
      assert.deepEqual([ended.error, ended.button], [false, en.saveAs], ended.message);
      assert.ok(ended.message.startsWith(en.saved.replace('{name}', 'saved.jpg').split(' (')[0]), ended.message);
      assert.ok(readFileSync(target).length > 1000, 'the saved file');
      await shot('saved');
    });
    await check('every sidebar control is reachable', async () => {
      assert.ok(await app.js('const s = document.querySelector(".sidebar"); return s.scrollHeight > s.clientHeight;'));
      assert.deepEqual(await app.js(UNREACHABLE), []);
    });
    await app.quit();
  } finally {
    app.kill();
  }
}

try {
  await run();
} finally {
  for (const line of results) console.log(line);
  rmSync(home, { recursive: true, force: true });
}
if (results.some((l) => l.startsWith('FAIL'))) process.exit(1);
