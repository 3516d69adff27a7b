import { test } from 'node:test';
import assert from 'node:assert/strict';

// The bridge registers its event entry point on window when loaded.
globalThis.window = {};
const { create, frameOf, parseReply, invoke } = await import('../bridge.js');
const { standaloneBackend, titleFor, UNAVAILABLE } = await import('../backend.js');
const { baseNameOf, folderOf, suggestedName, withJpegExtension } = await import('../paths.js');

/** A fake shell: answers by command name and records every call. */
function shell(answers) {
  const calls = [];
  const call = async (cmd, args) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (a instanceof Error) throw a;
    return typeof a === 'function' ? a(args) : a;
  };
  return { calls, call };
}

test('replies of the shell', async () => {
  assert.equal(parseReply('{"ok": 5}'), 5);
  assert.equal(parseReply('{"ok": null}'), null);
  assert.throws(() => parseReply('{"err": "no image is open"}'), /^Error: no image is open$/);
  assert.throws(() => parseReply('[]'), /malformed/);
  await assert.rejects(invoke('engine_version'), new RegExp(UNAVAILABLE));
  let posted;
  window.webkit = { messageHandlers: { karvelo: { postMessage: async (text) => {
    posted = JSON.parse(text);
    return '{"ok": "0.9.43"}';
  } } } };
  assert.equal(await invoke('engine_version'), '0.9.43');
  assert.deepEqual(posted, { cmd: 'engine_version', args: {} });
  delete window.webkit;
});

test('save flow: start folder, extension and result', async () => {
  const cases = [
    // chosen path, saveDir, dir exists, expected dialog default, expected export path
    ['C:\\x\\y', 'D:\\out\\', true, 'D:\\out\\n.jpg', 'C:\\x\\y.jpg'],
    ['C:\\x\\y.JPEG', 'D:\\gone\\', false, 'C:\\photos\\n.jpg', 'C:\\x\\y.JPEG'],
    ['/home/u/a.jpg', null, false, 'C:\\photos\\n.jpg', '/home/u/a.jpg'],
    ['/home/u/a.jpg.png', '', true, 'C:\\photos\\n.jpg', '/home/u/a.jpg.png.jpg'],
  ];
  for (const [chosen, saveDir, exists, wantDefault, wantPath] of cases) {
    const { calls, call } = shell({
      open_image: { name: 'a.jpg', width: 1, height: 1 }, dir_exists: exists, dialog_save: chosen,
      export_jpeg: { bytes: 10, ms: 3 },
    });
    const b = create(call);
    await b.openDropped('C:\\photos\\a.jpg');
    const r = await b.saveAs(90, 'n.jpg', saveDir);
    assert.deepEqual(r, { path: wantPath, bytes: 10, ms: 3 });
    assert.deepEqual(calls.find((c) => c[0] === 'dialog_save')[1], { defaultPath: wantDefault });
    assert.deepEqual(calls.at(-1), ['export_jpeg', { path: wantPath, quality: 90 }]);
  }
  const { calls, call } = shell({ dialog_save: null, dir_exists: false });
  const ready = async () => calls.push(['ready']);
  assert.equal(await create(call).saveCompare(90, 'n.jpg', 0.4, null, ready), null, 'cancelled dialog');
  assert.deepEqual(calls.at(-1), ['dialog_save', { defaultPath: 'n.jpg' }], 'no photo opened: no folder');
});

test('the page gets ready for an export after the dialog, and its failure fails the save', async () => {
  const { calls, call } = shell({ dialog_save: '/out/a', export_compare_jpeg: { bytes: 1, ms: 1 } });
  const b = create(call);
  await b.saveCompare(90, 'n.jpg', 0.4, null, async () => calls.push(['ready']));
  assert.deepEqual(calls.map((c) => c[0]), ['dialog_save', 'ready', 'export_compare_jpeg']);
  await assert.rejects(b.saveAs(90, 'n.jpg', null, async () => {
    throw new Error('out of memory');
  }), /out of memory/);
  assert.equal(calls.filter((c) => c[0] === 'export_jpeg').length, 0);
});

test('a failed open keeps the photo opened before it for the save folder', async () => {
  let fail = false;
  const { calls, call } = shell({
    open_image: () => {
      if (fail) throw new Error('read /b/x.jpg: No such file or directory');
      return { name: 'a.jpg' };
    },
    dialog_save: null, dir_exists: false,
  });
  const b = create(call);
  await b.openDropped('/a/a.jpg');
  fail = true;
  await assert.rejects(b.openDropped('/b/x.jpg'), /^Error: read /);
  await b.saveAs(90, 'n.jpg', null);
  assert.deepEqual(calls.at(-1), ['dialog_save', { defaultPath: '/a/n.jpg' }]);
});

test('adapter commands and frames', async () => {
  const { calls, call } = shell({
    dialog_open: null,
    render_base: { slot: 'fit_result', version: 7, width: 10, height: 5, hist: null },
    filters_schema: '[{"id":"basic"}]',
    set_doc_title: new Error('gone'),
    engine_version: '0.9.42',
  });
  const b = create(call);
  assert.equal(await b.pickAndOpen(), null);
  assert.equal(await b.openDropped(42), null);
  assert.deepEqual(await b.renderBase([], 'result', 'fit', 3),
    { kind: 'url', url: 'preview://localhost/fit_result?v=7', w: 10, h: 5, version: 7 });
  assert.deepEqual(calls.at(-1), ['render_base', { steps: [], which: 'result', tier: 'fit', marks: 3 }]);
  assert.deepEqual(await b.schema(), [{ id: 'basic' }]);
  await b.setTitle(null, true);
  assert.deepEqual(await b.versions(), { app: '0.9.43', engine: '0.9.42' });
  assert.equal(b.thumbUrl('C:\\a b&c.jpg', 12), 'preview://localhost/thumb?p=C%3A%5Ca%20b%26c.jpg&v=12');
  assert.deepEqual(frameOf({ slot: 's', version: 1, width: 1, height: 1, hist: { total: 1 } }).hist, { total: 1 });
});

test('native events: drop gives the first path; a close request asks only when told to', async () => {
  const { calls, call } = shell({ window_close: null });
  const b = create(call);
  const seen = [];
  const off = b.onDrop({ over: (v) => seen.push(v), drop: (p, n) => seen.push([p, n]) });
  window.__karveloEvent('drag-enter', {});
  window.__karveloEvent('drop', { paths: ['/a.jpg', '/b.jpg'] });
  off();
  window.__karveloEvent('drop', { paths: ['/c.jpg'] });
  assert.deepEqual(seen, [true, false, ['/a.jpg', '/a.jpg']]);

  let dirty = true;
  let proceed = null;
  b.onCloseRequested(() => dirty, (p) => (proceed = p));
  window.__karveloEvent('close-requested', {});
  assert.equal(calls.length, 0, 'held back while there is unsaved work');
  await proceed();
  dirty = false;
  window.__karveloEvent('close-requested', {});
  assert.deepEqual(calls.map((c) => c[0]), ['window_close', 'window_close']);
});

test('the file the application was started with: the first of its files, as of a drop', async () => {
  const cases = [[['/a.jpg', '/b.jpg'], '/a.jpg'], [[], null], [[7, '/c.jpg'], '/c.jpg'], [null, null]];
  for (const [answer, want] of cases) {
    const { calls, call } = shell({ start_files: answer });
    assert.equal(await create(call).startFile(), want, JSON.stringify(answer));
    assert.deepEqual(calls, [['start_files', {}]]);
  }
});

test('stand-alone backend', async () => {
  const doc = { title: '' };
  const opened = [];
  const b = standaloneBackend({ doc, open: (...a) => opened.push(a) });
  assert.equal(await b.pickAndOpen(), null);
  assert.deepEqual(await b.schema(), []);
  assert.equal(await b.setPreviewSize(2048), 0);
  await assert.rejects(b.renderBase([], 'result', 'fit', 0), new RegExp(UNAVAILABLE));
  await assert.rejects(b.renderRegion({}, 1, 1, 'source', 0), new RegExp(UNAVAILABLE));
  assert.equal(await b.saveAs(93, 'a.jpg', null), null);
  await b.setTitle(null, true);
  assert.equal(doc.title, 'Karvelo 0.9.43');
  await b.setTitle('a.jpg', true);
  assert.equal(doc.title, 'Karvelo 0.9.43 \u2014 a.jpg *');
  assert.deepEqual(await b.versions(), { app: '0.9.43', engine: '0.9.43' });
  assert.equal(await b.notices(), null);
  await b.openExternal('https://example.org/');
  assert.deepEqual(opened, [['https://example.org/', '_blank', 'noopener,noreferrer']]);
  assert.equal(titleFor('x', false), 'Karvelo 0.9.43 \u2014 x');
});

test('file-name rules', () => {
  for (const [path, want] of [['C:\\x\\y', 'C:\\x\\y.jpg'], ['a.JPEG', 'a.JPEG'], ['a.Jpg', 'a.Jpg'], ['a.jpeg.x', 'a.jpeg.x.jpg'],
    ['ajpg', 'ajpg.jpg']]) {
    assert.equal(withJpegExtension(path), want);
  }
  for (const [name, want] of [['archive.tar.jpg', 'archive.tar'], ['IMG.', 'IMG.'], ['noext', 'noext']]) {
    assert.equal(baseNameOf(name), want);
  }
  assert.equal(folderOf('C:\\a/b\\c.jpg'), 'C:\\a/b\\');
  assert.equal(folderOf('c.jpg'), '');
  const chain = [{ filter: 'film' }, { filter: 'vignette' }];
  assert.equal(suggestedName('IMG_0001.JPG', chain), 'IMG_0001_film+vignette.jpg');
  assert.equal(suggestedName('IMG_0001.JPG', chain, true), 'IMG_0001_film+vignette_compare.jpg');
  assert.equal(suggestedName('IMG_0001.JPG', []), 'IMG_0001_copy.jpg');
});
