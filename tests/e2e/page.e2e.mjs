// End-to-end checks of the page in the real application, driven through
// WebKitWebDriver. Run under a virtual screen by tests/e2e/run.sh:
//   node tests/e2e/page.e2e.mjs <karvelo binary>
// KARVELO_E2E_SHOTS=<folder> keeps screenshots of the main screens there.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { isolatedEnv, launch, sleep, waitFor } from './webdriver.mjs';
import en from '../../web/i18n/en.js';
import ru from '../../web/i18n/ru.js';

const binary = process.argv[2];
if (!binary) throw new Error('usage: page.e2e.mjs <karvelo binary>');

const home = mkdtempSync(join(tmpdir(), 'karvelo-page-'));
const shots = process.env.KARVELO_E2E_SHOTS || null;
if (shots) mkdirSync(shots, { recursive: true });
const env = isolatedEnv(home);
const TITLE = 'Karvelo 0.9.43';

const results = [];
async function check(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push(`FAIL ${name}: ${e.message}`);
    if (process.env.KARVELO_E2E_TRACE) console.log(`FAIL ${name}\n${e.stack}`);
  }
}

function photo(name, size, gradient = 'red-blue', exif = [], draw = []) {
  const file = join(home, name);
  execFileSync('convert', ['-size', size, `gradient:${gradient}`, ...draw, '-quality', '92', file]);
  if (exif.length) execFileSync('exiftool', ['-q', '-overwrite_original', ...exif, file]);
  return file;
}

const windowTitles = () => execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
const exif = (file, tag) => execFileSync('exiftool', ['-s3', `-${tag}`, file], { encoding: 'utf8' }).trim();
/** One pixel of a JPEG file as [r, g, b]. */
function pixel(file, x, y) {
  const out = execFileSync('convert', [file, '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-'], { encoding: 'utf8' });
  const m = /\((\d+),(\d+),(\d+)/.exec(out.split('\n')[1]);
  return m.slice(1, 4).map(Number);
}

/** Whether two JPEG files decode to the same pixels. */
const rgb = (file) => execFileSync('convert', [file, '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 28 });
const samePixels = (a, b) => rgb(a).equals(rgb(b));

// Records every command the page sends, with its reply; a reply can be held
// back on purpose to stand for a slow native side (until the check lets it go),
// or amended to stand for a native failure that cannot be caused from outside.
const SPY = `
  if (!window.__spy) {
    const h = window.webkit.messageHandlers.karvelo;
    const orig = h.postMessage.bind(h);
    // Held by the page, so the handler object (and the wrapper set on it) is not collected and made anew.
    const spy = (window.__spy = { log: [], hold: [], amend: [], waiting: [], handler: h });
    // Lets the replies held until "name" go once the page's handling of what happened has run.
    spy.release = (name) => (spy.waiting = spy.waiting.filter((w) => w.name !== name || (setTimeout(w.res, 0), false)));
    h.postMessage = (text) => {
      const m = JSON.parse(text);
      const e = { cmd: m.cmd, args: m.args, t: performance.now() };
      spy.log.push(e);
      // A held reply waits until "until" is released: by the reply of a later command of that name, or by the check.
      const i = spy.hold.findIndex((x) => x.cmd === m.cmd && (!x.which || x.which === m.args.which));
      const held = i >= 0 ? spy.hold.splice(i, 1)[0] : null;
      const gate = held ? new Promise((res) => spy.waiting.push({ name: held.until, res })) : null;
      const k = spy.amend.findIndex((x) => x.cmd === m.cmd);
      const extra = k >= 0 ? spy.amend.splice(k, 1)[0].ok : null;
      return orig(text).then(async (r) => {
        if (gate) await gate;
        if (extra) r = JSON.stringify({ ok: { ...JSON.parse(r).ok, ...extra } });
        e.reply = JSON.parse(r);
        e.done = performance.now();
        spy.release(m.cmd);
        return r;
      });
    };
  }
  return window.__spy.log.length;`;

async function run() {
  const keyTexts = new Set([...Object.keys(en), ...Object.keys(ru)]);

  // ---- first start: a fresh profile, started with a picture that is not a JPEG ----
  const png = photo('picture.png', '64x48');
  let app = await launch(binary, env, [png]);
  const mark = () => app.js('return window.__spy.log.length;');
  const sent = (from, cmd) => app.js(
    'return window.__spy.log.slice(arguments[0]).filter((e) => !arguments[1] || e.cmd === arguments[1])' +
    '.map((e) => ({cmd: e.cmd, args: e.args, t: e.t, done: e.done, reply: e.reply}));', from, cmd ?? null);
  const renders = async (from) => (await sent(from, 'render_base')).filter((e) => e.args.which === 'result');
  const idle = () => waitFor('the renders to settle', async () => {
    const busy = await app.js('return !document.querySelector(".busy-bar").hidden || window.__spy.log.some((e) => !e.reply);');
    return !busy;
  });
  const shot = async (name) => {
    if (!shots) return;
    await sleep(300);
    await app.screenshot(join(shots, `${name}.png`));
  };
  const errorLine = () => app.js('const m = document.querySelector(".message.error"); return m ? m.textContent : null;');
  const closeMessage = () => app.js('document.querySelector(".message .close")?.click(); return true;');
  // A file named at start shows what a drop of it shows: the same error line, no question, nothing opened.
  const startsAsDropped = async (file) => {
    const atStart = await waitFor('the error line of the start', errorLine);
    const s = await state();
    assert.deepEqual([s.status, s.ask], [en.noFile, false]);
    await closeMessage();
    await app.command('automation_drop', { paths: [file] });
    assert.equal(await waitFor('the error line of the drop', errorLine), atStart);
    await closeMessage();
    return atStart;
  };
  const state = () => app.js(`
    const rows = [...document.querySelectorAll('.chain-row:not(.adding) .step-name')].map((e) => e.textContent);
    return { rows, picker: document.querySelector('.picker-label')?.textContent,
      status: document.querySelector('.file .status')?.textContent, ask: !!document.querySelector('.backdrop h2'),
      askCount: document.querySelectorAll('.backdrop').length };`);
  const shownResult = () => app.js('const i = document.querySelector(".viewer .layer.result img.base");' +
    'return i && !i.closest(".layer").hidden ? i.getAttribute("src") : null;');
  const chooseFilter = (id) => app.jsAsync(`
    document.querySelector('button[data-fk="picker"]').click();
    setTimeout(() => {
      const it = document.querySelector('.picker-list .item[data-filter="' + arguments[0] + '"]');
      if (!it) return done(false);
      it.click();
      setTimeout(() => done(true), 30);
    }, 30);`, id);
  const paneCentre = () => app.js('const b = document.querySelector(".viewer").getBoundingClientRect();' +
    'return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2), b.width, b.height];');
  const wheelZoom = (factor, viewer = '.viewer') => app.js(`
    const v = document.querySelector(arguments[1]); const b = v.getBoundingClientRect();
    v.dispatchEvent(new WheelEvent('wheel', { deltaY: -Math.log(arguments[0]) / 0.0015, ctrlKey: true, bubbles: true,
      cancelable: true, clientX: b.left + b.width / 2, clientY: b.top + b.height / 2 }));
    return true;`, factor, viewer);
  const unfocus = () => app.js('document.activeElement?.blur(); return true;');
  const plate = (sel = '.viewer .plate') => app.js('const p = document.querySelector(arguments[0]); return p && !p.hidden ? p.textContent : null;', sel);
  const layerBox = (sel = '.viewer .layer.result') => app.js(
    'const l = document.querySelector(arguments[0]); return l ? [parseFloat(l.style.left), parseFloat(l.style.top),' +
    'parseFloat(l.style.width), parseFloat(l.style.height), l.hidden] : null;', sel);
  /** The focus key (data-fk) of the focused element, or its tag name. */
  const focused = () => app.js('const a = document.activeElement; return a ? a.dataset?.fk ?? a.tagName.toLowerCase() : null;');
  /** Moves the pointer onto an element (offset from its centre), as a user would. */
  const pointTo = async (css, x = 0, y = 0) => app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
    actions: [{ type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': await app.find(css) }, x, y }] }]);
  /** Types text key by key. */
  const type = (text) => app.actions([{ type: 'key', id: 'kbd',
    actions: [...text].flatMap((c) => [{ type: 'keyDown', value: c }, { type: 'keyUp', value: c }]) }]);
  /** Chooses a filter in the picker with clicks of the pointer. */
  const clickFilter = async (id) => {
    await app.click('button[data-fk="picker"]');
    await app.click(`.picker-list .item[data-filter="${id}"]`);
  };

  // A white and a black patch in the middle show both clipping marks at 1:1.
  const big = photo('IMG_0001.JPG', '3000x2000', 'red-blue', ['-Make=Karvelo Test', '-Model=Bench 2', '-DateTimeOriginal=2024:05:01 10:20:30'],
    ['-fill', 'white', '-draw', 'rectangle 1150,650 1450,950', '-fill', 'black', '-draw', 'rectangle 1550,650 1850,950']);
  const small = photo('small one.jpg', '640x480', 'green-yellow');
  let fitVersion = 0;
  let ids = [];

  try {
    await check('a non-JPEG named at start is refused as a dropped one is', async () => {
      assert.equal(await startsAsDropped(png), `${en.errorPrefix}: ${en.notJpeg.replace('{name}', 'picture.png')}✕`);
    });

    await check('page starts with the bridge', async () => {
      await waitFor('the window title', async () => windowTitles().includes(`"${TITLE}"`));
      // The stand-alone backend would have set the document's own title instead.
      assert.equal(await app.js('return document.title;'), 'Karvelo');
      await app.js(SPY);
      const s = await state();
      assert.equal(s.status, en.noFile);
      assert.ok(await app.js('return !!document.querySelector(".dropzone") && document.querySelector("button[data-fk=picker]").disabled;'));
      await shot('empty');
    });

    await check('theme button cycles system, dark, light', async () => {
      const seen = [];
      for (let i = 0; i < 3; i++) {
        await app.click('button[data-fk="theme"]');
        await sleep(50);
        seen.push(await app.js('return [document.documentElement.getAttribute("data-theme"), localStorage.getItem("theme"),' +
          'document.querySelector("button[data-fk=theme]").textContent];'));
      }
      assert.deepEqual(seen, [['dark', 'dark', en.themeDark], ['light', 'light', en.themeLight], [null, 'system', en.themeSystem]]);
    });

    await check('About and notices boxes; Escape closes the top one first', async () => {
      await app.click('button[data-fk="about"]');
      const line = await waitFor('the versions', () => app.js(
        'return [...document.querySelectorAll(".modal p")].map((p) => p.textContent).find((t) => t.includes("0.9.43") && t.includes(" · "));'));
      assert.ok(line.includes('0.9.43'), line);
      assert.equal(await app.js('return !!document.querySelector(".modal .warn");'), false);
      await app.js('[...document.querySelectorAll(".modal a")].pop().click(); return true;');
      const text = await waitFor('the notices', () => app.js('const p = document.querySelector("pre.notices"); return p && p.textContent;'));
      assert.ok(text.startsWith('# Third-party notices'));
      assert.equal(await app.js('return document.querySelectorAll(".backdrop").length;'), 2);
      await app.keys('\uE00C');
      await sleep(50);
      assert.deepEqual(await app.js('return [!!document.querySelector("pre.notices"), document.querySelectorAll(".backdrop").length];'), [false, 1]);
      await app.keys('\uE00C');
      await sleep(50);
      assert.equal(await app.js('return document.querySelectorAll(".backdrop").length;'), 0);
    });

    await check('opening by dialog sends the preview edge, then a source render, then a fit render', async () => {
      const from = await mark();
      await app.command('automation_dialog_answer', { path: big });
      await app.click('button[data-fk="open"]');
      await waitFor('the result frame', async () => (await shownResult())?.includes('fit_result'));
      await idle();
      const log = (await sent(from)).filter((e) => ['open_image', 'set_preview_size', 'render_base'].includes(e.cmd));
      assert.deepEqual(log.map((e) => [e.cmd, e.args.which ?? null, e.args.tier ?? null]), [
        ['open_image', null, null], ['set_preview_size', null, null], ['render_base', 'source', 'fit'], ['render_base', 'result', 'fit']]);
      assert.equal(log[1].args.edge, 1600);
      assert.match((await state()).status, /^3000 × 2000/);
      assert.equal(await app.js('return document.querySelector(".file .status").title;'), 'Karvelo Test · Bench 2 · 2024:05:01 10:20:30');
      await waitFor('the title', async () => windowTitles().includes(`"${TITLE} \u2014 IMG_0001.JPG"`));
      await shot('photo-open');
    });

    await check('after opening by the dialog the viewer has the keys: Space over the photo zooms and no dialog opens', async () => {
      assert.equal(await focused(), 'viewer', 'the opened photo\'s viewer has the focus');
      const from = await mark();
      await pointTo('.viewer');
      await app.keys(' ');
      assert.equal(await plate(), '100 %');
      await shot('space-after-open');
      await app.keys(' ');
      assert.equal(await plate(), en.zoomFit);
      // The Open button with the focus and the pointer over the photo: Space is the viewer's, never the button's too.
      await app.js('document.querySelector("button[data-fk=open]").focus(); return true;');
      await app.keys(' ');
      assert.equal(await plate(), '100 %');
      await app.keys(' ');
      await sleep(300);
      assert.equal(await plate(), en.zoomFit);
      assert.deepEqual(await sent(from, 'dialog_open'), [], 'the Open dialog stayed shut');
      // With the pointer elsewhere the focused button keeps its own Space.
      await app.command('automation_dialog_answer', { path: null });
      await pointTo('.file .status');
      await app.keys(' ');
      await waitFor('the dialog', async () => (await sent(from, 'dialog_open')).some((e) => e.reply));
      assert.deepEqual((await layerBox()).slice(2, 4), [960, 640]);
    });

    await check('every filter in both languages shows no raw key or unfilled placeholder', async () => {
      const cat = JSON.parse((await app.command('filters_schema')).ok);
      ids = cat.map((f) => f.id);
      assert.ok(ids.length >= 16, `${ids.length} filters`);
      for (const f of cat) {
        for (const k of [f.name, f.hint]) keyTexts.add(k);
        for (const g of f.groups) {
          keyTexts.add(g.label);
          for (const p of g.params) [p.label, p.hint, ...(p.options ?? []).map((o) => o.label)].forEach((k) => k && keyTexts.add(k));
        }
        for (const p of f.presets ?? []) keyTexts.add(p.label);
      }
      const scan = `
        const keys = new Set(arguments[0]); const foreign = new Set(arguments[1]); const bad = [];
        const look = (s, where) => {
          const v = (s ?? '').trim();
          if (v && (keys.has(v) || foreign.has(v) || /\\{\\w+\\}/.test(v))) bad.push(where + ': ' + v);
        };
        const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        while (walk.nextNode()) look(walk.currentNode.nodeValue, 'text');
        for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]'))
          for (const a of ['title', 'aria-label', 'placeholder']) look(el.getAttribute(a), a);
        return bad;`;
      for (const locale of ['ru', 'en']) {
        // The other language's texts, where the two differ: every text and name follows a switch.
        const [mine, other] = locale === 'ru' ? [ru, en] : [en, ru];
        const foreign = Object.keys(other).filter((k) => typeof mine[k] === 'string' && mine[k] !== other[k]).map((k) => other[k]);
        await app.js('const s = document.querySelector("select[data-fk=lang]"); s.value = arguments[0];' +
          's.dispatchEvent(new Event("change")); return true;', locale);
        await sleep(50);
        assert.equal(await app.js('return document.documentElement.lang;'), locale);
        assert.equal(await app.js('return document.querySelector("section.panel").getAttribute("aria-label");'),
          (locale === 'ru' ? ru : en).grpFilter, 'the panel\'s accessible name follows the language');
        for (const id of ids) {
          assert.ok(await chooseFilter(id), `picker item ${id}`);
          const bad = await app.js(scan, [...keyTexts], foreign);
          assert.deepEqual(bad, [], `${locale} ${id}`);
        }
        assert.equal(await app.js('return localStorage.getItem("locale");'), locale);
      }
      await idle();
    });

    await check('hovering a picker filter renders a draft at once and a fit 250 ms later', async () => {
      await chooseFilter('vignette');
      await idle();
      await app.click('button[data-fk="picker"]');
      const item = await app.find('.picker-list .item[data-filter="bw_mixer"]');
      const from = await mark();
      const t0 = await app.js('return performance.now();');
      await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': item }, x: 0, y: 0 }] }]);
      await waitFor('the fit render', async () => (await renders(from)).some((e) => e.args.tier === 'fit'), 3000);
      const r = await renders(from);
      assert.deepEqual(r.map((e) => [e.args.tier, e.args.steps[0].filter]), [['draft', 'bw_mixer'], ['fit', 'bw_mixer']]);
      assert.ok(r[0].t - t0 < 200, `draft after ${r[0].t - t0} ms`);
      assert.ok(r[1].t - r[0].t >= 240 && r[1].t - r[0].t < 600, `fit ${r[1].t - r[0].t} ms after the draft`);
      await shot('filter-picker');
      await app.keys('\uE00C');
      await idle();
    });

    await check('a slider drag sends draft renders and one fit on release', async () => {
      await idle();
      const slider = await app.find('.panel input[type="range"]');
      const from = await mark();
      const moves = [];
      for (let i = 1; i <= 12; i++) moves.push({ type: 'pointerMove', duration: 20, origin: 'pointer', x: 6, y: 0 });
      await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': slider }, x: -40, y: 0 },
        { type: 'pointerDown', button: 0 }, ...moves, { type: 'pointerUp', button: 0 }] }]);
      await idle();
      const tiers = (await renders(from)).map((e) => e.args.tier);
      assert.ok(tiers.length >= 2, tiers.join());
      assert.equal(tiers.filter((x) => x === 'fit').length, 1, tiers.join());
      assert.equal(tiers.at(-1), 'fit');
      assert.ok(tiers.slice(0, -1).every((x) => x === 'draft'), tiers.join());
      // The drag is one undo step.
      await app.click('button[data-fk="undo"]');
      await idle();
    });

    await check('a chain of 8 built, reordered, undone and redone', async () => {
      const wanted = ids.slice(0, 8);
      await chooseFilter(wanted[0]);
      for (const [i, id] of wanted.slice(1).entries()) {
        await app.click('button[data-fk="add"]');
        assert.ok(await chooseFilter(id), id);
        if (i === 1) {
          await idle();
          await shot('chain-of-three');
        }
      }
      await idle();
      const names = await app.js('return [...document.querySelectorAll(".chain-row .step-name")].map((e) => e.textContent);');
      assert.equal(names.length, 8);
      assert.equal(await app.js('return !!document.querySelector("button[data-fk=add]");'), false, 'no "+" with 8 steps');
      // Move the last step to the top with the keyboard, then step 2 down by dragging.
      const before = names.slice();
      for (let i = 7; i > 0; i--) {
        await app.js(`document.querySelector('li[data-fk="step-${i}"]').focus(); return true;`);
        await app.keys('\uE00A', '\uE013');
      }
      await sleep(50);
      let now = (await state()).rows;
      assert.deepEqual(now, [before[7], ...before.slice(0, 7)]);
      const row1 = await app.find('li[data-fk="step-1"]');
      const y3 = await app.js('const b = document.querySelector(\'li[data-fk="step-3"]\').getBoundingClientRect(); return b.top + b.height * 0.25;');
      const y1 = await app.js('const b = document.querySelector(\'li[data-fk="step-1"]\').getBoundingClientRect(); return b.top + b.height / 2;');
      await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': row1 }, x: -30, y: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', duration: 50, origin: 'pointer', x: 0, y: Math.round((y3 - y1) / 2) },
        { type: 'pointerMove', duration: 50, origin: 'pointer', x: 0, y: Math.round(y3 - y1) - Math.round((y3 - y1) / 2) },
        { type: 'pointerUp', button: 0 }] }]);
      await sleep(100);
      now = (await state()).rows;
      assert.deepEqual([now[0], now[1], now[2], now[3]], [before[7], before[1], before[2], before[0]], `after drag ${now}`);
      // Undo the drag and seven moves, then redo all.
      for (let i = 0; i < 8; i++) await app.keys('\uE009', 'z');
      await sleep(50);
      assert.deepEqual((await state()).rows, before);
      for (let i = 0; i < 8; i++) await app.keys('\uE009', 'y');
      await sleep(50);
      assert.deepEqual((await state()).rows.slice(0, 4), [before[7], before[1], before[2], before[0]]);
      await idle();
      const last = (await renders(0)).at(-1);
      assert.equal(last.args.steps.length, 8);
      assert.equal(last.args.tier, 'fit');
      // Back to a two-step chain for the rest: film, vignette.
      while ((await state()).rows.length > 0) {
        await app.js('document.querySelector(".chain-row .step-remove").click(); return true;');
        await sleep(30);
      }
      await chooseFilter('film');
      await app.click('button[data-fk="add"]');
      await chooseFilter('vignette');
      await idle();
    });

    await check('zoom by the rules: stops once at 1:1, label, pan limits, detail renders past the threshold', async () => {
      const [, , cw] = await paneCentre();
      assert.equal(cw, 960);
      let from = await mark();
      // 1.6x shows 1536 device pixels: under 2 % more than the 1600-pixel fit tier resolves, so no detail render.
      await wheelZoom(1.6);
      assert.equal(await plate(), '51 %');
      await sleep(400);
      assert.deepEqual(await sent(from, 'render_region'), []);
      await wheelZoom(1.8 / 1.6);
      await waitFor('a detail render', async () => (await sent(from, 'render_region')).length === 1, 3000);
      // Crossing 1:1 stops there once.
      await wheelZoom(4);
      assert.equal(await plate(), '100 %');
      assert.deepEqual((await layerBox()).slice(2, 4), [3000, 2000]);
      await wheelZoom(4);
      assert.equal(await plate(), '256 %');
      await unfocus();
      await app.keys('\uE009', '0');
      assert.equal(await plate(), en.zoomFit);
      // A click toggles 1:1 about the pointer; dragging pans no further than the photo's edges.
      await app.click('.viewer');
      assert.equal(await plate(), '100 %');
      from = await mark();
      await app.js(`
        const v = document.querySelector('.viewer'); const b = v.getBoundingClientRect();
        const ev = (type, x, y) => v.dispatchEvent(new PointerEvent(type, { pointerId: 7, button: 0, buttons: 1, bubbles: true,
          clientX: x, clientY: y, isPrimary: true, pointerType: 'mouse' }));
        ev('pointerdown', b.left + 100, b.top + 100); ev('pointermove', b.left + 5000, b.top + 5000); ev('pointerup', b.left + 5000, b.top + 5000);
        return true;`);
      const box = await layerBox();
      assert.deepEqual(box.slice(0, 2), [0, 0], 'top-left corner of the photo stops at the pane corner');
      await waitFor('the detail on screen', () => app.js(
        'const i = document.querySelector(".viewer .layer.result img.region"); return !i.hidden && i.complete && i.naturalWidth > 0;'), 5000);
      const reg = (await sent(from, 'render_region')).at(-1);
      assert.equal(reg.args.which, 'result');
      assert.equal(reg.args.rect.x, 0);
      assert.equal(reg.args.rect.y, 0);
      assert.deepEqual([reg.args.outW, reg.args.outH], [reg.args.rect.w, reg.args.rect.h], '1:1 detail is at full size');
      // Space chooses in the picker list and selects a focused chain row; the viewer keeps its zoom.
      const zoomed = await layerBox();
      await app.click('button[data-fk="picker"]');
      await app.keys(' ');
      await sleep(100);
      assert.equal(await app.js('return !!document.querySelector(".picker-list");'), false, 'the list chose and closed');
      assert.deepEqual(await layerBox(), zoomed);
      await app.js('document.querySelector(\'li[data-fk="step-0"]\').focus(); return true;');
      await app.keys(' ');
      await sleep(100);
      assert.deepEqual(await layerBox(), zoomed);
      assert.equal(await app.js('return document.querySelector(\'li[data-fk="step-0"]\').classList.contains("active");'), true);
      await app.js('document.querySelector(\'li[data-fk="step-1"]\').click(); return true;');
      await idle();
    });

    await check('a late detail answer is dropped once the view has moved on', async () => {
      await unfocus();
      await app.keys('\uE009', '0');
      await sleep(300);
      await app.js('window.__spy.hold.push({ cmd: "render_region", until: "fit view" }); return true;');
      const from = await mark();
      await wheelZoom(3);
      await waitFor('the detail request', async () => (await sent(from, 'render_region')).length > 0, 3000);
      await unfocus();
      await app.keys('\uE009', '0');
      await app.js('window.__spy.release("fit view"); return true;');
      await waitFor('the held answer', async () => (await sent(from, 'render_region'))[0].reply?.ok);
      assert.equal(await app.js('return document.querySelector(".viewer .layer.result img.region").hidden;'), true);
    });

    await check('after choosing a filter and clicking the photo the zoom keys work; a dismissing press only dismisses', async () => {
      await clickFilter('vignette');
      assert.equal(await focused(), 'picker', 'the focus is back on the picker button');
      await app.click('.viewer');
      assert.equal(await plate(), '100 %');
      await app.click('.viewer');
      assert.equal(await plate(), en.zoomFit);
      assert.equal(await focused(), 'viewer');
      // The focus alone is enough: the pointer rests on the sidebar.
      await pointTo('.file .status');
      await app.keys('\uE009', '=');
      assert.equal(await plate(), '40 %');
      await app.keys('\uE009', '0');
      assert.equal(await plate(), en.zoomFit);
      await app.keys('\uE009', '=');
      await app.keys('\uE00C');
      assert.equal(await plate(), en.zoomFit);
      // The picker button keeps the focus after a choice; the pointer over the photo is enough then.
      await clickFilter('vignette');
      await pointTo('.viewer');
      await app.keys(' ');
      assert.equal(await plate(), '100 %');
      await app.keys('\uE009', '-');
      assert.equal(await plate(), '80 %');
      await app.keys('\uE00C');
      assert.equal(await plate(), en.zoomFit);
      await sleep(100);
      assert.equal(await app.js('return !!document.querySelector(".picker-list");'), false, 'Space did not open the list');
      assert.equal(await focused(), 'picker');
      // A press on the photo or on another button that closes the open list does nothing else.
      const fit = await layerBox();
      const rows = (await state()).rows;
      assert.equal(await app.js('return document.querySelector("button[data-fk=undo]").disabled;'), false);
      await app.click('button[data-fk="picker"]');
      await app.click('.viewer');
      await sleep(300);
      assert.equal(await app.js('return !!document.querySelector(".picker-list");'), false);
      assert.deepEqual(await layerBox(), fit, 'the zoom stayed as it was');
      await app.click('button[data-fk="picker"]');
      await app.click('button[data-fk="undo"]');
      await sleep(100);
      assert.equal(await app.js('return !!document.querySelector(".picker-list");'), false);
      assert.deepEqual((await state()).rows, rows, 'no undo');
      await idle();
    });

    await check('hidden filters are dimmed in the customised list, which keeps its keys', async () => {
      await app.click('button[data-fk="picker"]');
      await app.click('.picker-list .item.action');
      await app.click('.picker-list .item.toggle input');
      const cls = await app.js('return document.querySelector(".picker-list .item.toggle").getAttribute("class");');
      assert.deepEqual(cls.split(' ').sort(), ['dim', 'item', 'toggle'].concat(cls.includes(' hi') ? ['hi'] : []).sort(), cls);
      const [dimColor, shownColor] = await app.js('const items = document.querySelectorAll(".picker-list .item.toggle");' +
        'return [getComputedStyle(items[0]).color, getComputedStyle(items[1]).color];');
      assert.notEqual(dimColor, shownColor);
      await shot('customise-dimmed');
      await app.click('.picker-list button[data-fk="all"]');
      assert.equal(await app.js('return document.querySelectorAll(".picker-list .item.dim").length;'), 0);
      // The link that had the focus is disabled now; the list has it, and Escape closes the list.
      await app.keys('\uE00C');
      await sleep(100);
      assert.equal(await app.js('return !!document.querySelector(".picker-list");'), false);
      assert.equal(await focused(), 'picker');
    });

    await check('histogram overlay and clipping marks toggle; the next render carries the marks', async () => {
      const shown = () => app.js('return !document.querySelector(".histogram").hidden;');
      assert.equal(await shown(), true);
      await unfocus();
      await app.keys('h');
      assert.equal(await shown(), false);
      await app.keys('h');
      assert.equal(await shown(), true);
      let from = await mark();
      await app.click('.histogram .clip.over');
      await idle();
      assert.deepEqual((await renders(from)).map((e) => e.args.marks), [1]);
      assert.equal(await app.js('return document.querySelector(".histogram .clip.over").classList.contains("on");'), true);
      from = await mark();
      await app.keys('j');
      await idle();
      await app.keys('j');
      await idle();
      assert.deepEqual((await renders(from)).map((e) => e.args.marks), [0, 3]);
      // Zoomed 1:1: the detail render carries the marks too.
      from = await mark();
      await app.click('.viewer');
      await waitFor('a marked detail', async () => (await sent(from, 'render_region')).some((e) => e.args.marks === 3 && e.reply), 4000);
      await sleep(300);
      await shot('zoomed-marks');
      await app.keys('j');
      await unfocus();
      await app.keys('\uE009', '0');
      await idle();
    });

    await check('wipe keeps the divider on the photo and the compare export gets the split shown', async () => {
      await chooseFilterSteps(['bw_mixer']);
      await app.keys('2');
      await sleep(100);
      const [cx, cy, cw] = await paneCentre();
      const handle = await app.find('.wipe-handle');
      await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': handle }, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', duration: 50, origin: 'viewport', x: Math.round(cx - cw / 4), y: cy },
        { type: 'pointerUp', button: 0 }] }]);
      await sleep(100);
      const left = await app.js('return parseFloat(document.querySelector(".wipe-handle").style.left) + 6;');
      assert.ok(Math.abs(left - 240) <= 1, `divider at ${left}`);
      await shot('wipe');
      const out = join(home, 'wipe_out.jpg');
      await app.command('automation_dialog_answer', { path: out });
      const from = await mark();
      await app.click('.export button:nth-child(2)');
      await waitFor('the saved message', () => app.js('return document.querySelector(".message.info span")?.textContent?.includes("wipe_out");'), 15000);
      const at = (await sent(from, 'export_compare_jpeg'))[0].args.at;
      assert.ok(Math.abs(at - 0.25) < 0.002, `at ${at}`);
      // Left of the split the photo is untouched (red), right of it grey from the channel mixer.
      const [r1, , b1] = pixel(out, 600, 100);
      const [r2, g2, b2] = pixel(out, 900, 100);
      assert.ok(r1 > 200 && b1 < 60, `left ${r1},${b1}`);
      assert.ok(Math.abs(r2 - g2) < 12 && Math.abs(g2 - b2) < 12, `right ${r2},${g2},${b2}`);
      // Dragging the divider past the photo's edge (the photo is narrower than the pane in a tall pane) is covered
      // by the geometry tests; here the photo fills the pane's width, so the divider reaches both ends.
    });

    await check('side by side shares zoom and pan; holding the peek key shows the unfiltered photo', async () => {
      await app.keys('3');
      await sleep(200);
      assert.equal(await app.js('return document.querySelectorAll(".side .viewer").length;'), 2);
      await wheelZoom(2, '.viewer.left');
      assert.match(await plate('.viewer.left .plate') ?? '', /^\d+ %$/, 'a zoom over the left pane shows its plate');
      // The right pane's plate, under the histogram's corner, shows whole (no message line lifts the histogram).
      await app.js('document.querySelector(".message .close")?.click(); return true;');
      await sleep(100);
      const rightPlate = await app.js(`
        const v = document.querySelector('.viewer.right'); const r = v.getBoundingClientRect();
        v.dispatchEvent(new WheelEvent('wheel', { deltaY: -Math.log(1.25) / 0.0015, ctrlKey: true, bubbles: true,
          cancelable: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 }));
        const p = v.querySelector('.plate'); const hist = document.querySelector('.histogram');
        const a = p.getBoundingClientRect(); const b = hist.getBoundingClientRect();
        const under = !hist.hidden && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        const mx = (a.left + a.right) / 2; const my = (a.top + a.bottom) / 2;  // its ends are round
        const edges = [[a.left + 2, my], [a.right - 2, my], [mx, a.top + 1], [mx, a.bottom - 1]];
        return [!p.hidden, under, edges.every(([x, y]) => p.contains(document.elementFromPoint(x, y)))];`);
      assert.deepEqual(rightPlate, [true, true, true], 'shown, where the histogram is, and on top');
      await sleep(100);
      const a = await layerBox('.viewer.left .layer.source');
      const b = await layerBox('.viewer.right .layer.result');
      assert.deepEqual(a.slice(0, 4), b.slice(0, 4));
      assert.ok(a[2] > 800, `zoomed width ${a[2]}`);
      await shot('side-by-side');
      await app.keys('1');
      await sleep(100);
      await unfocus();
      await app.actions([{ type: 'key', id: 'kbd', actions: [{ type: 'keyDown', value: '\\' }] }]);
      await sleep(100);
      const peek = await app.js('return [document.querySelector(".viewer .layer.result").hidden, document.querySelector(".viewer .layer.source").hidden,' +
        '!document.querySelector(".viewer .tag.before").hidden];');
      await app.actions([{ type: 'key', id: 'kbd', actions: [{ type: 'keyUp', value: '\\' }] }]);
      await sleep(100);
      const after = await app.js('return document.querySelector(".viewer .layer.result").hidden;');
      assert.deepEqual(peek, [true, false, true]);
      assert.equal(after, false);
      await unfocus();
      await app.keys('\uE009', '0');
    });

    await check('proposed save names, the title star, the saved message and the carried metadata; a hover preview is never saved', async () => {
      const from0 = await mark();
      await chooseFilterSteps(['film', 'vignette']);
      const committed = (await renders(from0)).at(-1).args.steps;
      await waitFor('the dirty title', async () => windowTitles().includes(`"${TITLE} \u2014 IMG_0001.JPG *"`));
      // The pointer rests on another filter in the open picker list while Ctrl+S is pressed.
      await app.click('button[data-fk="picker"]');
      const item = await app.find('.picker-list .item[data-filter="bw_mixer"]');
      const from = await mark();
      await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': item }, x: 0, y: 0 }] }]);
      await waitFor('the preview on screen', async () => (await renders(from)).some((e) => e.reply?.ok
        && e.args.steps[1]?.filter === 'bw_mixer'), 3000);
      const out = join(home, 'exported');
      await app.command('automation_dialog_answer', { path: out });
      await app.keys('\uE009', 's');
      const info = await waitFor('the saved message', () => app.js(
        'const t = document.querySelector(".message.info span")?.textContent; return t && t.includes("exported") ? t : null;'), 20000);
      const save = (await sent(from, 'dialog_save'))[0];
      assert.equal(save.args.defaultPath, join(home, 'IMG_0001_film+vignette.jpg'));
      assert.match(info, /^Saved: exported\.jpg \(\d+\.\d MB, \d+ ms\)$/);
      await waitFor('the clean title', async () => windowTitles().includes(`"${TITLE} \u2014 IMG_0001.JPG"`));
      const file = `${out}.jpg`;
      assert.equal(exif(file, 'Make'), 'Karvelo Test');
      assert.equal(exif(file, 'Model'), 'Bench 2');
      assert.equal(exif(file, 'DateTimeOriginal'), '2024:05:01 10:20:30');
      assert.equal(exif(file, 'ImageWidth'), '3000');
      // The saved pixels are those of the committed chain, exported here once more.
      assert.equal(await app.js('return !!document.querySelector(".picker-list");'), false, 'saving closed the list');
      const quality = (await sent(from, 'export_jpeg'))[0].args.quality;
      const ref = join(home, 'committed.jpg');
      assert.ok((await app.command('render_base', { steps: committed, which: 'result', tier: 'fit', marks: 0 })).ok);
      assert.ok((await app.command('export_jpeg', { path: ref, quality })).ok);
      assert.ok(samePixels(file, ref), 'the saved file is the committed chain');
      // The comparison proposes its own name and leaves the title clean state alone.
      await app.command('automation_dialog_answer', { path: null });
      const from2 = await mark();
      await app.click('.export button:nth-child(2)');
      await waitFor('the compare dialog', async () => (await sent(from2, 'dialog_save')).length === 1);
      assert.equal((await sent(from2, 'dialog_save'))[0].args.defaultPath, join(home, 'IMG_0001_film+vignette_compare.jpg'));
    });

    await check('an existing file is never replaced without a question', async () => {
      const target = join(home, 'exported.jpg');
      const before = statSync(target).mtimeMs;
      await chooseFilterSteps(['film']);
      await app.command('automation_dialog_answer', { path: join(home, 'exported') });
      const from = await mark();
      await app.click('.export button.primary');
      await waitFor('the dialog answer', async () => (await sent(from, 'dialog_save')).some((e) => e.reply));
      await sleep(300);
      assert.equal((await sent(from, 'dialog_save'))[0].reply.ok, null);
      assert.deepEqual(await sent(from, 'export_jpeg'), []);
      assert.equal(statSync(target).mtimeMs, before);
    });

    await check('a save after a failed save shows its success; the focused control keeps the focus across saves', async () => {
      await app.command('automation_dialog_answer', { path: join(home, 'no-such-folder', 'x.jpg') });
      await app.click('.export button.primary');
      const err = await waitFor('the save error', errorLine, 20000);
      assert.ok(err.startsWith(`${en.errorPrefix}: ${en.errSave}: `), err);
      assert.equal(await focused(), 'save', 'the Save button keeps the focus');
      await shot('failed-save');
      // The quality slider has the focus while Ctrl+S saves into a good folder.
      await app.click('.export input[type=range]');
      const q = Number(await app.js('return document.querySelector(".export .value").textContent;'));
      await app.command('automation_dialog_answer', { path: join(home, 'after-failure.jpg') });
      await app.keys('\uE009', 's');
      const info = await waitFor('the saved message', () => app.js(
        'const t = document.querySelector(".message.info span")?.textContent; return t?.includes("after-failure") ? t : null;'), 20000);
      assert.match(info, /^Saved: after-failure\.jpg /);
      assert.equal(await errorLine(), null, 'the failed save\'s error is gone');
      await shot('save-after-failed-save');
      assert.equal(await focused(), 'quality');
      await app.keys('\uE012');
      assert.equal(Number(await app.js('return document.querySelector(".export .value").textContent;')), q - 1,
        'the arrow keys still move the slider');
      // Unsaved work again for the checks that follow: the same parameters, changed by hand.
      await app.click('.params .actions button');
      await waitFor('the dirty title', async () => windowTitles().includes(`"${TITLE} \u2014 IMG_0001.JPG *"`));
      await idle();
    });

    await check('the unsaved-changes question on open, one at a time; save then a cancelled dialog keeps the photo', async () => {
      await unfocus();
      const from = await mark();
      await app.keys('\uE009', 'o');
      await sleep(100);
      await app.keys('\uE009', 'o');
      await sleep(100);
      let s = await state();
      assert.deepEqual([s.ask, s.askCount], [true, 1]);
      await shot('unsaved-question');
      // Cancel: nothing opens.
      await app.keys('\uE00C');
      await sleep(100);
      assert.equal((await state()).ask, false);
      assert.deepEqual(await sent(from, 'dialog_open'), []);
      // Save, then cancel the save dialog: the pending open does not run.
      await app.keys('\uE009', 'o');
      await sleep(100);
      await app.click('.backdrop button.primary');
      await waitFor('the save dialog', async () => (await sent(from, 'dialog_save')).some((e) => e.reply));
      await sleep(300);
      assert.deepEqual(await sent(from, 'dialog_open'), []);
      s = await state();
      assert.equal(s.ask, false);
      assert.match(s.status, /^3000 × 2000/);
      // Drop: opens the next photo, keeping the chain, dirty at once. The native side answers that the
      // kept chain failed to analyse it: the page shows the new photo together with the error.
      await app.command('automation_dialog_answer', { path: small });
      await app.js('window.__spy.amend.push({ cmd: "open_image", ok: { chainError: "out of memory" } }); return true;');
      await app.keys('\uE009', 'o');
      await sleep(100);
      await app.js('[...document.querySelectorAll(".backdrop button")][1].click(); return true;');
      await waitFor('the small photo', async () => /^640 × 480/.test((await state()).status));
      await waitFor('the dirty title', async () => windowTitles().includes(`"${TITLE} \u2014 small one.jpg *"`));
      assert.equal(await errorLine(), `${en.errorPrefix}: ${en.errOpen}: out of memory✕`);
      await idle();
    });

    await check('a dropped PNG is refused without asking; a failed open keeps the photo working', async () => {
      await app.command('automation_drop', { paths: [join(home, 'picture.png')] });
      await waitFor('the error line', async () => (await errorLine())?.includes('JPEG only: picture.png'));
      assert.equal((await state()).ask, false);
      await app.js('document.querySelector(".message .close").click(); return true;');
      // A failing open with unsaved work: answer "drop", then the read fails.
      await app.command('automation_drop', { paths: [join(home, 'missing.jpg')] });
      await waitFor('the question', async () => (await state()).ask);
      await app.js('[...document.querySelectorAll(".backdrop button")][1].click(); return true;');
      const err = await waitFor('the open error', errorLine);
      assert.ok(err.startsWith(`${en.errorPrefix}: ${en.errOpen}: `), err);
      assert.match((await state()).status, /^640 × 480/);
      const from = await mark();
      await app.keys('j');
      await idle();
      const r = (await renders(from))[0];
      assert.ok(r.reply.ok && r.reply.ok.width === 640, JSON.stringify(r.reply));
      await waitFor('the new frame', async () => (await shownResult())?.endsWith(`v=${r.reply.ok.version}`));
      await app.keys('j');
      await idle();
      fitVersion = r.reply.ok.version;
    });

    await check('opening by drop; a late frame of the previous photo never lands on the new one', async () => {
      await app.js('document.querySelector(".message .close")?.click(); return true;');
      const from = await mark();
      // Hold the next result render (of the small photo) until the big one has been opened.
      await app.js('window.__spy.hold.push({ cmd: "render_base", which: "result", until: "open_image" }); return true;');
      await app.keys('j');
      await waitFor('the held render', async () => (await renders(from)).length === 1);
      await app.js(`window.__shown = []; const seen = window.__shown;
        new MutationObserver(() => { const i = document.querySelector('.viewer .layer.result img.base'); if (i) seen.push(i.getAttribute('src')); })
          .observe(document.querySelector('main.content'), { subtree: true, attributes: true, attributeFilter: ['src'], childList: true });
        return true;`);
      await app.command('automation_drop', { paths: [big] });
      await waitFor('the question', async () => (await state()).ask);
      await app.js('[...document.querySelectorAll(".backdrop button")][1].click(); return true;');
      await waitFor('the big photo', async () => /^3000 × 2000/.test((await state()).status));
      assert.equal(await focused(), 'viewer', 'a dropped photo\'s viewer has the focus');
      await waitFor('the held answer', async () => (await renders(from))[0].reply);
      await idle();
      const held = (await renders(from))[0];
      const late = held.reply.ok.version;
      const shownSrcs = await app.js('return window.__shown;');
      assert.ok(!shownSrcs.some((s) => s && s.endsWith(`v=${late}`)), `late frame ${late} shown: ${shownSrcs}`);
      assert.ok(late > fitVersion);
      const now = await shownResult();
      const lastFit = (await renders(from)).filter((e) => e.reply?.ok?.width === 1600).at(-1);
      assert.ok(now.endsWith(`v=${lastFit.reply.ok.version}`), now);
      await app.keys('j');
      await idle();
    });

    await check('presets and settings are saved for the next start', async () => {
      await app.js('document.querySelector(".export input[type=range]").value = "77";' +
        'document.querySelector(".export input[type=range]").dispatchEvent(new Event("input")); return true;');
      await app.keys('2');
      await app.click('button[data-fk="presets"]');
      await app.js('const f = document.querySelector(".menu input.preset-name"); f.value = "  My   look "; f.dispatchEvent(new Event("input"));' +
        'document.querySelector(".menu .preset-form button").click(); return true;');
      await waitFor('the preset row', () => app.js('return !!document.querySelector(".menu [data-preset=\\"My look\\"]");'));
      await app.keys('\uE00C');
      await waitFor('the batched settings', () => app.js('const p = JSON.parse(localStorage.getItem("orx-prefs") || "{}"); return p.quality === 77 && p.mode === "wipe";'));
    });

    await check('Escape closes "My presets" after a save and after an armed delete, the focus back on its button', async () => {
      const menuOpen = () => app.js('return !!document.querySelector(".menu");');
      // A filter without presets of the user: the first one saved draws its button anew (now filled).
      await chooseFilterSteps(['vignette']);
      await app.click('button[data-fk="presets"]');
      await type('Warm');
      await app.keys('\uE007');
      await waitFor('the new row', () => app.js('return !!document.querySelector(".menu [data-preset=Warm]");'));
      assert.equal(await app.js('return document.activeElement === document.querySelector(".menu input.preset-name");'), true,
        'the name field keeps the focus');
      await shot('preset-saved');
      await app.keys('\uE00C');
      assert.equal(await menuOpen(), false);
      assert.equal(await focused(), 'presets');
      await shot('presets-closed-by-escape');
      const del = '.menu .menu-row:has([data-preset=Warm]) .step-remove';
      await app.click('button[data-fk="presets"]');
      await app.click(del);
      assert.equal(await app.js('return document.querySelector(arguments[0]).textContent;', del), en.presetDeleteConfirm);
      assert.equal(await app.js('return document.activeElement === document.querySelector(arguments[0]);', del), true);
      await app.keys('\uE00C');
      assert.equal(await menuOpen(), false);
      assert.equal(await focused(), 'presets');
      // Deleting it for good: the focus stays in the menu, and Escape still closes it.
      await app.click('button[data-fk="presets"]');
      await app.click(del);
      await app.click(del);
      await waitFor('the row to go', () => app.js('return !document.querySelector(".menu [data-preset=Warm]");'));
      assert.equal(await app.js('return document.activeElement === document.querySelector(".menu input.preset-name");'), true,
        'the last row gone, the name field has the focus');
      await app.keys('\uE00C');
      assert.equal(await menuOpen(), false);
      assert.equal(await focused(), 'presets');
      await chooseFilterSteps(['film']);
    });

    await check('the unsaved-changes question on close: Save, an edit while it saves, and the question comes again', async () => {
      const from = await mark();
      const target = join(home, 'before-close.jpg');
      await app.command('automation_dialog_answer', { path: target });
      await app.js('window.__spy.hold.push({ cmd: "export_jpeg", until: "the edit" }); return true;');
      await app.command('automation_close_request');
      await waitFor('the question', async () => (await state()).ask);
      await app.click('.backdrop button.primary');
      await waitFor('the export', async () => (await sent(from, 'export_jpeg')).length > 0);
      const edit = await mark();
      // The first slider to an end and, once the question is back, to where it was (the checks after this
      // one see the chain as it was).
      const moveTo = (v) => app.js('const r = document.querySelector(".panel input[type=range]"); const was = r.value;' +
        'r.value = arguments[0] ?? String(Number(r.value) === Number(r.max) ? Number(r.min) : Number(r.max));' +
        'r.dispatchEvent(new Event("input")); r.dispatchEvent(new Event("change")); return was;', v);
      const was = await moveTo(null);
      await waitFor('the edit rendered', async () => (await sent(edit, 'render_base')).some((e) => e.reply));
      await app.js('window.__spy.release("the edit"); return true;');
      await waitFor('the saved file', async () => (await sent(from, 'export_jpeg')).some((e) => e.reply?.ok));
      await waitFor('the question again', async () => (await state()).ask, 10000);
      assert.ok(existsSync(target), 'the save before the edit was written');
      assert.ok(windowTitles().includes(`"${TITLE} \u2014 IMG_0001.JPG *"`), 'still unsaved');
      await app.keys('\uE00C');
      await sleep(300);
      assert.equal((await state()).ask, false);
      assert.ok(windowTitles().includes(`"${TITLE} \u2014 IMG_0001.JPG *"`), 'the window stays');
      await moveTo(was);
      await idle();
    });

    await check('the unsaved-changes question on close: cancel keeps the window, drop closes it', async () => {
      await app.command('automation_close_request');
      await waitFor('the question', async () => (await state()).ask);
      await app.keys('\uE00C');
      await sleep(300);
      assert.ok(windowTitles().includes(`"${TITLE} \u2014 IMG_0001.JPG *"`));
      await app.command('automation_close_request');
      await waitFor('the question', async () => (await state()).ask);
      assert.equal((await state()).askCount, 1);
      await app.js('[...document.querySelectorAll(".backdrop button")][1].click(); return true;').catch(() => {});
      await waitFor('the window to go', async () => !windowTitles().includes(`"${TITLE}`));
    });
  } finally {
    app.kill();
  }

  async function chooseFilterSteps(ids) {
    while ((await state()).rows.length > 1) {
      await app.js('document.querySelector(".chain-row .step-remove").click(); return true;');
      await sleep(30);
    }
    await chooseFilter(ids[0]);
    for (const id of ids.slice(1)) {
      await app.click('button[data-fk="add"]');
      await chooseFilter(id);
    }
    await idle();
  }

  // ---- second start: settings, presets and recent files come back; started with a file that is not there ----
  const missing = join(home, 'gone', 'missing photo.jpg');
  app = await launch(binary, env, [missing]);
  try {
    await check('a missing file named at start fails to open as a dropped one does', async () => {
      const line = await startsAsDropped(missing);
      assert.ok(line.startsWith(`${en.errorPrefix}: ${en.errOpen}: read ${missing}: `), line);
    });
    await check('settings, presets and recent files survive a restart', async () => {
      await app.js(SPY);
      const s = await waitFor('the restored chain', async () => {
        const v = await state();
        return v.picker && v.picker !== en.filterNoneOption ? v : null;
      });
      const film = JSON.parse((await app.command('filters_schema')).ok).find((f) => f.id === 'film');
      // The restored step still matches the preset saved from it.
      assert.equal(s.picker, `${en[film.name]} · My look`);
      assert.equal(await app.js('return document.querySelector(".export .value").textContent;'), '77');
      const rows = await app.js('return [...document.querySelectorAll(".dropzone .recent-row")].map((r) => r.title);');
      assert.deepEqual(rows, [big, small]);
      const thumbs = () => app.js('return [...document.querySelectorAll(".dropzone .recent-row img.thumb")]' +
        '.map((i) => [i.getAttribute("src"), i.hidden, i.complete, i.naturalWidth]);');
      await waitFor('the thumbnails', async () => (await thumbs()).every(([, hid, done, w]) => !hid && done && w > 0 && w <= 160))
        .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await thumbs())}`));
      await app.click('.dropzone .recent-row:nth-of-type(2)');
      await waitFor('the photo from the list', async () => /^640 × 480/.test((await state()).status));
      assert.equal(await focused(), 'viewer', 'a photo opened from the recent list has the focus on its viewer');
      assert.equal(await app.js('return document.querySelector("button[data-fk=mode-wipe]").classList.contains("on");'), true);
      await chooseFilterSteps(['vignette']);
      await app.click('button[data-fk="presets"]');
      await sleep(100);
      assert.equal(await app.js('return document.querySelectorAll(".menu [data-preset]").length;'), 0);
      await app.keys('\uE00C');
      await chooseFilterSteps(['film']);
      assert.equal(await app.js('return document.querySelector("button[data-fk=presets] path").getAttribute("fill");'), 'currentcolor',
        'the bookmark is filled: film has a preset of the user');
      await app.click('button[data-fk="presets"]');
      const name = await waitFor('the stored preset', () => app.find('.menu [data-preset="My look"]'));
      // Hovering previews the preset; applying it then costs one render.
      const from = await mark();
      await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': name }, x: 0, y: 0 }] }]);
      await waitFor('the preview and its fit', async () => (await renders(from)).some((e) => e.args.tier === 'fit'), 3000);
      await idle();
      const applied = await mark();
      await app.actions([{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [
        { type: 'pointerMove', duration: 0, origin: { 'element-6066-11e4-a52e-4f735466cecf': name }, x: 0, y: 0 },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }]);
      await idle();
      assert.deepEqual((await renders(applied)).map((e) => e.args.tier), ['fit']);
      assert.equal(await app.js('return !!document.querySelector(".menu");'), false);
      await shot('preset-applied');
      // The recent menu opens the other file.
      await app.click('button[data-fk="recent"]');
      const menuRows = await app.js('return [...document.querySelectorAll(".menu .recent-row")].map((r) => r.title);');
      assert.deepEqual(menuRows, [small, big]);
    });
    await check('a deliberately corrupted storage is written for the next start', async () => {
      await app.keys('\uE00C');
      await sleep(600);
      await app.js(`
        localStorage.setItem('orx-prefs', '{"quality":1e999,"chain":[{"filter":"__proto__","v":1,"values":{"__proto__":{"x":1}}}],"mode":{"a":1},"hidden":"x","split":"0"}');
        localStorage.setItem('orx-presets', '[{"id":"__proto__","filter":"film","name":{"x":1},"values":null}, 5, null');
        localStorage.setItem('orx-recent', '[{"path":"/no/such/file.jpg","openedAt":1e300},{"path":{"a":1}},{"path":"/no/other.jpg","openedAt":-1e308}]');
        localStorage.setItem('theme', '{"x":1}'); localStorage.setItem('locale', '__proto__');
        return true;`);
      // A clean page would write its settings back on close; leave through the window close without changes.
      await app.command('window_close').catch(() => {});
      await waitFor('the window to go', async () => !windowTitles().includes(`"${TITLE}`));
    });
  } finally {
    app.kill();
  }

  // ---- third start: corrupt storage starts cleanly with defaults ----
  app = await launch(binary, env);
  try {
    await check('corrupt storage starts cleanly with defaults', async () => {
      await waitFor('the page', () => app.js('return !!document.querySelector(".dropzone");'));
      await sleep(300);
      assert.equal(await errorLine(), null);
      assert.equal(await app.js('return document.querySelector(".export .value").textContent;'), '93');
      assert.equal(await app.js('return document.documentElement.getAttribute("data-theme");'), null);
      const rows = await app.js('return [...document.querySelectorAll(".dropzone .recent-row")].map((r) => [r.title, r.textContent]);');
      assert.deepEqual(rows.map((r) => r[0]), ['/no/such/file.jpg', '/no/other.jpg']);
      assert.ok(rows.every((r) => !r[1].includes(' · ')), 'no date for unusable times');
      assert.equal(await app.js('return ({}).x === undefined && ({}).a === undefined;'), true);
      assert.equal(await app.js('return document.querySelector(".picker-label").textContent;'), en.filterNoneOption);
    });
    await app.quit();
  } finally {
    app.kill();
  }
}

try {
  await run();
} finally {
  rmSync(home, { recursive: true, force: true });
}
for (const line of results) console.log(line);
const failed = results.filter((l) => l.startsWith('FAIL')).length;
if (failed) {
  console.log(`${failed} page check(s) failed`);
  process.exit(1);
}
