// The page: application state, layout, messages, theme, About and notices
// boxes, and the page-wide keys.

import { h, keyed, icon, mount } from './dom.js';
import { t, currentLocale, setCurrentLocale, initialLocale, LOCALES } from './i18n.js';
import { selectBackend } from './backend.js';
import { createChainEditor, dirtyAfterSave, savedState } from './chain.js';
import { createRenderScheduler, previewWidthOf } from './schedule.js';
import { filterPanel, currentFilterOf } from './panel.js';
import { findFilter, sanitizeParams } from './params.js';
import { fileNameOf, folderOf, hasJpegExtension, suggestedName } from './paths.js';
import { THEME_KEY, THEME_LABEL, nextTheme, readKey, safeStorage, themeOf, writeKey } from './theme.js';
import { APP_NAME, SITE_URL } from './version.js';
import { pageKeyAction } from './keys.js';
import { focusKind, trackAttention } from './attention.js';
import { createMessages, shownMessage } from './messages.js';
import {
  PREFS_KEY, PRESETS_KEY, RECENT_KEY, batchedWriter, chainSettings, readPresets, readRecent, readSettings, restoreChain,
  settingsObject, withPreset, withRecent, withoutRecent,
} from './store.js';
import { FIT_VIEW } from './view.js';
import { createViewer, histogramView } from './viewer.js';
import { presetMenu, recentList, recentMenu } from './menus.js';

const EDGE_DELAY_MS = 200;
const DEFAULT_QUALITY = 93;
const SETTINGS_BATCH_MS = 400;

const ICON_URL = new URL('./app-icon.png', import.meta.url).href;
const ICON_CLOCK = 'M12 7v5l3 2M21 12a9 9 0 1 1-18 0 9 9 0 0 1 18 0z';

/** @param {{root?: HTMLElement, backend?: any, storage?: Storage|null}} options */
export function startPage(options = {}) {
  const storage = options.storage !== undefined ? options.storage : safeStorage(window);
  const doc = document.documentElement;

  // Theme and locale go first, before anything is drawn.
  let theme = themeOf(readKey(storage, THEME_KEY));
  applyTheme(theme);
  setLocale(initialLocale(readKey(storage, 'locale'), navigator.language), false);

  // Stored settings, presets and recent files; anything unreadable gives defaults.
  const stored = readSettings(readKey(storage, PREFS_KEY));
  const storedChain = { chain: stored.chain, active: stored.active, filter: stored.filter, params: stored.params };

  /** Page state; see set() for how changes reach the screen. */
  const S = {
    backend: null, schemas: [], image: null, chain: [], active: 0,
    presets: readPresets(readKey(storage, PRESETS_KEY)), recent: readRecent(readKey(storage, RECENT_KEY)),
    result: null, source: null, histogram: null, showHist: stored.showHist, hidden: stored.hidden, over: false, under: false,
    dirty: false, quality: stored.quality, saveDir: stored.saveDir, saving: false, busy: false, dragOver: false,
    mode: stored.mode, peek: false, view: FIT_VIEW, split: stored.split, reveal: 1, wipeAt: 0.5, previewEdge: 0,
    error: null, info: null, ask: null, aboutOpen: false, notices: null, versions: null,
  };
  const app = { S, attention: trackAttention(window) };

  let queued = false;
  function set(patch) {
    Object.assign(S, patch);
    if (!queued) {
      queued = true;
      queueMicrotask(() => {
        queued = false;
        draw();
      });
    }
  }
  app.set = set;

  // Messages -------------------------------------------------------------
  const messages = createMessages({ set, getError: () => S.error });
  const { showError, showOwnError, showInfo } = messages;
  app.showError = showError;
  app.showInfo = showInfo;

  const scheduler = createRenderScheduler({ get: () => S, set, showError });
  const editor = createChainEditor({
    get: () => S, set, requestRender: scheduler.requestRender, endPickerPreview: scheduler.endPickerPreview,
  });
  app.scheduler = scheduler;
  /** Width of the fit tier, for the viewer's region renders. */
  app.previewWidth = () => previewWidthOf(S.image, S.previewEdge);
  app.editor = editor;
  app.toggleHidden = (id) => set({ hidden: S.hidden.includes(id) ? S.hidden.filter((x) => x !== id) : [...S.hidden, id] });
  app.setHidden = (ids) => set({ hidden: ids });
  // Settings are written in batches once the chain has been restored; until
  // then (no catalogue yet, or an empty one) the stored chain is written back
  // as it was read, so it is never wiped.
  let settingsLoaded = false;
  let chainRestored = false;
  let lastSettings = null;
  const settingsWriter = batchedWriter((text) => writeKey(storage, PREFS_KEY, text), SETTINGS_BATCH_MS);
  function watchSettings() {
    if (!settingsLoaded) return;
    const chainPart = chainRestored ? chainSettings(S.chain, S.active, S.schemas) : storedChain;
    const text = JSON.stringify(settingsObject(chainPart, S));
    if (text === lastSettings) return;
    lastSettings = text;
    settingsWriter.put(text);
  }
  window.addEventListener('pagehide', () => settingsWriter.flush());
  app.restoreChain = () => {
    if (S.schemas.length) {
      const r = restoreChain(stored, S.schemas);
      chainRestored = true;
      set({ chain: r.chain, active: r.active });
    }
    settingsLoaded = true;
    // The first write after start is the restored state itself.
    lastSettings = JSON.stringify(settingsObject(chainRestored ? chainSettings(S.chain, S.active, S.schemas) : storedChain, S));
  };

  function writePresets(list) {
    set({ presets: list });
    if (!writeKey(storage, PRESETS_KEY, JSON.stringify(list))) showOwnError('presetStoreFailed');
  }
  app.savePreset = (name) => {
    const f = currentFilterOf(S);
    if (!f) return;
    const r = withPreset(S.presets, f.id, name, S.chain[S.active].params);
    writePresets(r.list);
    showInfo(r.replaced ? 'presetReplaced' : 'presetSaved', { name });
  };
  app.deletePreset = (preset) => {
    writePresets(S.presets.filter((p) => p.id !== preset.id));
    showInfo('presetDeleted', { name: preset.name });
  };
  function writeRecent(list) {
    set({ recent: list });
    writeKey(storage, RECENT_KEY, JSON.stringify(list));
  }
  app.addRecent = (path) => writeRecent(withRecent(S.recent, path, Date.now()));
  app.forgetRecent = (entry) => writeRecent(withoutRecent(S.recent, entry.path));
  app.regionRender = (rect, outW, outH, which) => scheduler.renderRegion(rect, outW, outH, which);

  app.applyPreset = (preset) => {
    const f = findFilter(S.schemas, preset.filter);
    if (!f) return;
    const chain = S.chain.slice();
    const step = { filter: f.id, params: sanitizeParams(f, preset.values) };
    if (S.active < chain.length) chain[S.active] = step;
    else chain.push(step);
    editor.commitChain(chain, S.active);
  };

  // Theme and locale -------------------------------------------------------
  function applyTheme(value) {
    theme = themeOf(value);
    writeKey(storage, THEME_KEY, theme);
    if (theme === 'system') doc.removeAttribute('data-theme');
    else doc.setAttribute('data-theme', theme);
  }
  function setLocale(id, store = true) {
    setCurrentLocale(id);
    if (store) writeKey(storage, 'locale', currentLocale());
    doc.lang = currentLocale();
  }

  // Opening and saving -------------------------------------------------------
  function guardUnsaved(action) {
    if (!S.dirty) return action();
    set({
      ask: (answer) => {
        set({ ask: null });
        if (answer === 'drop') action();
        // An edit made while that save ran is still unsaved: the question comes again.
        else if (answer === 'save') saveResult().then((ok) => ok && guardUnsaved(action));
      },
    });
  }
  function photoOpened(info) {
    if (!info) return;
    if (info.path) app.addRecent?.(info.path);
    editor.clearHistory();
    set({
      image: info, dirty: S.chain.length > 0, result: null, source: null, histogram: null,
      previewEdge: 0, view: FIT_VIEW, reveal: 1,
    });
    queueMicrotask(updatePreviewEdge);
    // The keys of the viewer work at once: it takes the focus (the viewer that handles them in a pair).
    queueMicrotask(() => contentEl.querySelector('.viewer[data-fk="viewer"]')?.focus({ preventScroll: true }));
    // The photo is open even when the kept chain failed to analyse it; the page shows both.
    if (typeof info.chainError === 'string') showError('errOpen', info.chainError);
  }
  function openPhoto() {
    if (!S.backend) return;
    guardUnsaved(() => S.backend.pickAndOpen().then(photoOpened, (e) => showError('errOpen', e)));
  }
  function openDroppedFile(path, name) {
    if (!S.backend) return;
    if (!hasJpegExtension(name)) {
      showOwnError('notJpeg', { name: fileNameOf(name) });
      return;
    }
    guardUnsaved(() => S.backend.openDropped(path).then(photoOpened, (e) => showError('errOpen', e)));
  }
  // A save exports the committed chain: the picker and preset menu close, so
  // no hover preview is left running, and the native chain is made the
  // committed one right before the export.
  function beforeSave() {
    panel.closePicker();
    presets.close();
    scheduler.endPickerPreview();
    return () => scheduler.settleCommitted();
  }
  // A new attempt clears the error line of the save before it.
  function startSave() {
    messages.clearErrorOf('errSave');
    set({ saving: true });
    return keepFocus();
  }
  // The save disables its controls, which loses a focus they had; the control gets it back.
  function keepFocus() {
    const had = document.activeElement;
    return () => queueMicrotask(() => {
      const lost = !document.activeElement || document.activeElement === document.body;
      if (lost && had instanceof HTMLElement && had !== document.body && had.isConnected) had.focus({ preventScroll: true });
    });
  }
  async function saveResult() {
    if (!S.backend || !S.image || S.saving) return false;
    const restoreFocus = startSave();
    try {
      const settle = beforeSave();
      let saved = null;
      const ready = async () => {
        await settle();
        saved = savedState(S);
      };
      const r = await S.backend.saveAs(S.quality, suggestedName(S.image.name, S.chain), S.saveDir, ready);
      if (!r) return false;
      set({ saveDir: folderOf(r.path), dirty: dirtyAfterSave(S, saved) });
      showSaved(r);
      return true;
    } catch (e) {
      showError('errSave', e);
      return false;
    } finally {
      set({ saving: false });
      restoreFocus();
    }
  }
  async function saveComparison() {
    if (!S.backend || !S.image || !S.chain.length || S.saving) return;
    const restoreFocus = startSave();
    try {
      const ready = beforeSave();
      const r = await S.backend.saveCompare(S.quality, suggestedName(S.image.name, S.chain, true), S.wipeAt, S.saveDir, ready);
      if (!r) return;
      set({ saveDir: folderOf(r.path) });
      showSaved(r);
    } catch (e) {
      showError('errSave', e);
    } finally {
      set({ saving: false });
      restoreFocus();
    }
  }
  function showSaved(r) {
    showInfo('saved', { name: fileNameOf(r.path), mb: (r.bytes / 1048576).toFixed(1), ms: r.ms });
  }
  app.openPhoto = openPhoto;
  app.openDroppedFile = openDroppedFile;

  // Preview edge follows the content element's size.
  let content = null;
  let edgeTimer = null;
  function updatePreviewEdge() {
    if (!content) return;
    const b = content.getBoundingClientRect();
    scheduler.updatePreviewEdge(b.width, b.height, window.devicePixelRatio || 1);
  }
  const resizeObserver = typeof ResizeObserver === 'function'
    ? new ResizeObserver(() => {
      clearTimeout(edgeTimer);
      edgeTimer = setTimeout(updatePreviewEdge, EDGE_DELAY_MS);
    })
    : null;

  // Layout -------------------------------------------------------------
  const loc = () => currentLocale();
  const fileSection = keyed(
    (S) => JSON.stringify([loc(), S.image && [S.image.name, S.image.width, S.image.height], S.recent.length]),
    (S) => {
      const info = S.image;
      const facts = info ? [info.make, info.model, info.takenAt].filter((x) => typeof x === 'string' && x !== '') : [];
      return h('section', { class: 'file' },
        h('h2', {}, t('grpFile')),
        h('div', { class: 'row' },
          h('button', { class: 'primary', title: t('openHint'), dataset: { fk: 'open' }, onclick: openPhoto }, t('open')),
          h('button', { class: 'icon-btn', title: t('recentHint'), attrs: { 'aria-label': t('recentHint') },
            disabled: S.recent.length === 0, dataset: { fk: 'recent' }, onclick: (e) => recents.open(e.currentTarget) }, icon(ICON_CLOCK))),
        h('div', { class: 'status', title: facts.join(' · ') || undefined },
          info ? t('statusInfo', { w: info.width, h: info.height, mb: (info.bytes / 1048576).toFixed(1) }) : t('noFile')));
    },
  );
  const panel = filterPanel(app);
  const compareSection = keyed(
    (S) => JSON.stringify([loc(), S.mode, !!S.image]),
    (S) => {
      const modes = [['result', 'modeResult', 'modeResultHint'], ['wipe', 'modeWipe', 'modeWipeHint'], ['side', 'modeSide', 'modeSideHint']];
      const peekOff = () => S.peek && set({ peek: false });
      return h('section', { class: 'compare' },
        h('h2', {}, t('grpCompare')),
        h('div', { class: 'row segmented', attrs: { role: 'group' } },
          modes.map(([m, key, hint]) => h('button', {
            class: [S.mode === m && 'on'], title: t(hint), disabled: !S.image, dataset: { fk: `mode-${m}` },
            attrs: { 'aria-pressed': S.mode === m ? 'true' : 'false' },
            onclick: () => set({ mode: m }),
          }, t(key)))),
        h('button', {
          class: 'peek', title: t('peekHint'), disabled: !S.image,
          onpointerdown: (e) => e.button === 0 && set({ peek: true }),
          onpointerup: peekOff, onpointerleave: peekOff, onpointercancel: peekOff,
        }, t('peekBtn')));
    },
  );
  // Built once per language and patched in place, so a save (which disables its controls for a
  // while) never replaces the control that has the focus.
  const exportSection = keyed(
    () => loc(),
    () => {
      const value = h('span', { class: 'value' });
      const toDefault = () => set({ quality: DEFAULT_QUALITY });
      const slider = h('input', {
        type: 'range', min: 1, max: 100, step: 1, attrs: { 'aria-label': t('qualityLabel') }, dataset: { fk: 'quality' },
        oninput: () => set({ quality: Number(slider.value) }), ondblclick: toDefault,
      });
      const save = h('button', { class: 'primary', title: t('saveHint'), dataset: { fk: 'save' }, onclick: saveResult });
      const compare = h('button', { title: t('saveCompareHint'), dataset: { fk: 'save-compare' }, onclick: saveComparison },
        t('saveCompare'));
      return {
        el: h('section', { class: 'export' },
          h('h2', {}, t('grpExport')),
          h('div', { class: 'control slider', title: t('qualityHint') },
            h('div', { class: 'label-row', ondblclick: toDefault }, h('span', {}, t('qualityLabel')), value), slider),
          h('div', { class: 'row' }, save, compare)),
        patch: (S) => {
          slider.disabled = S.saving;
          slider.value = String(S.quality);
          value.textContent = String(S.quality);
          save.disabled = !S.image || S.saving;
          save.textContent = S.saving ? t('saving') : t('saveAs');
          compare.disabled = !S.image || !S.chain.length || S.saving;
        },
      };
    },
  );
  const foot = keyed(
    () => JSON.stringify([loc(), theme]),
    () => h('div', { class: 'foot row' },
      h('select', {
        title: t('langLabel'), attrs: { 'aria-label': t('langLabel') }, dataset: { fk: 'lang' },
        onchange: (e) => {
          setLocale(e.target.value);
          set({});
        },
      }, LOCALES.map((l) => h('option', { value: l.id, selected: l.id === currentLocale() }, l.label))),
      h('button', { dataset: { fk: 'theme' }, onclick: () => {
        applyTheme(nextTheme(theme));
        set({});
      } }, t(THEME_LABEL[theme])),
      h('button', { dataset: { fk: 'about' }, onclick: openAbout }, t('about'))),
  );

  const recents = recentMenu(app);
  const presets = presetMenu(app);
  app.openPresetMenu = (button) => presets.open(button);
  let viewers = [];
  const contentPart = keyed(
    (S) => JSON.stringify([loc(), !!S.image, S.mode === 'side', S.image ? null : [S.recent, !!S.backend]]),
    (S) => {
      viewers.forEach((v) => v.destroy());
      viewers = [];
      if (!S.image) {
        return h('div', { class: 'dropzone' },
          h('img', { class: 'app-icon', src: ICON_URL, alt: '' }),
          h('h1', {}, t('dropTitle')),
          h('p', {}, t('dropHint')),
          h('div', { class: 'or' }, t('orSep')),
          h('button', { class: 'primary', dataset: { fk: 'pick' }, onclick: openPhoto }, t('pickFile')),
          recentList(app, S));
      }
      if (S.mode === 'side') {
        viewers = [createViewer(app, { role: 'left' }), createViewer(app, { role: 'right' })];
        return { el: h('div', { class: 'side' }, viewers.map((v) => h('div', { class: 'frame-half' }, v.el))),
          patch: (S) => viewers.forEach((v) => v.update(S)) };
      }
      viewers = [createViewer(app, { role: 'single' })];
      return { el: viewers[0].el, patch: (S) => viewers[0].update(S) };
    },
  );
  const hist = histogramView(app);
  const busyBar = h('div', { class: 'busy-bar' });
  const contentEl = h('main', { class: 'content', title: undefined }, contentPart.el, hist.el, busyBar);
  content = contentEl;
  resizeObserver?.observe(contentEl);

  const overlays = h('div', { class: 'overlays' });
  const askPart = keyed((S) => JSON.stringify([loc(), !!S.ask]), (S) => (S.ask ? askBox() : h('div')));
  const aboutPart = keyed(
    (S) => JSON.stringify([loc(), S.aboutOpen, S.versions]),
    (S) => (S.aboutOpen ? aboutBox() : h('div')),
  );
  const noticesPart = keyed((S) => JSON.stringify([loc(), S.notices !== null]), (S) => (S.notices !== null ? noticesBox() : h('div')));
  const messagePart = keyed((S) => JSON.stringify([loc(), S.error, S.error ? null : S.info]), (S) => messageLine(S));
  overlays.append(askPart.el, aboutPart.el, noticesPart.el, messagePart.el);

  const sidebar = h('aside', { class: 'sidebar' }, fileSection.el, panel.el, compareSection.el, exportSection.el, foot.el);
  const root = h('div', { class: 'layout' }, sidebar, contentEl, overlays);
  const host = options.root ?? document.getElementById('app');
  mount(host, root);

  let lastTitle;
  function draw() {
    fileSection.update(S);
    panel.update(S);
    compareSection.update(S);
    exportSection.update(S);
    foot.update(S);
    contentPart.update(S);
    hist.el.hidden = !S.image;
    if (S.image) hist.update(S);
    // The message line sits at the bottom of the content area; the histogram moves up while one is shown.
    hist.el.classList.toggle('raised', !!(S.error || S.info));
    recents.update();
    presets.update();
    watchSettings();
    root.classList.toggle('drag-over', S.dragOver);
    busyBar.hidden = !S.busy;
    askPart.update(S);
    aboutPart.update(S);
    noticesPart.update(S);
    messagePart.update(S);
    const title = JSON.stringify([S.image?.name ?? null, S.dirty]);
    if (S.backend && title !== lastTitle) {
      lastTitle = title;
      S.backend.setTitle(S.image?.name ?? null, S.dirty);
    }
  }

  // Modals -------------------------------------------------------------
  function modal(onClose, wide, ...children) {
    let pressedOnBackdrop = false;
    const backdrop = h('div', {
      class: 'backdrop',
      onpointerdown: (e) => (pressedOnBackdrop = e.target === backdrop),
      onclick: (e) => {
        if (pressedOnBackdrop && e.target === backdrop) onClose();
        pressedOnBackdrop = false;
      },
    }, h('div', { class: ['modal', wide && 'wide'], attrs: { role: 'dialog', 'aria-modal': 'true' } }, ...children));
    queueMicrotask(() => backdrop.querySelector('button.primary, button')?.focus());
    return backdrop;
  }
  function askBox() {
    const answer = (a) => S.ask?.(a);
    return modal(() => answer('cancel'), false,
      h('h2', {}, t('askTitle')),
      h('p', {}, t('askText')),
      h('div', { class: 'row end' },
        h('button', { class: 'primary', onclick: () => answer('save') }, t('askSave')),
        h('button', { onclick: () => answer('drop') }, t('askDrop')),
        h('button', { onclick: () => answer('cancel') }, t('askCancel'))));
  }
  function openAbout() {
    set({ aboutOpen: true });
    fetchVersions();
  }
  function fetchVersions() {
    if (!S.backend || S.versions) return;
    S.backend.versions().then((v) => set({ versions: v }), (e) => showError('about', e));
  }
  function openNotices() {
    if (!S.backend) return;
    S.backend.notices().then((text) => set({ notices: text ?? '' }), (e) => showError('errNotices', e));
  }
  function aboutBox() {
    const v = S.versions;
    const close = () => set({ aboutOpen: false });
    let line = null;
    if (v) {
      const parts = [t('aboutVersion', { v: v.app }), t('aboutEngine', { v: v.engine })];
      if (typeof v.threads === 'number') parts.push(v.threads === 1 ? t('aboutOneThread') : t('aboutThreads', { n: v.threads }));
      line = parts.join(' · ');
    }
    return modal(close, false,
      h('img', { class: 'app-icon', src: ICON_URL, alt: '' }),
      h('h2', {}, APP_NAME),
      h('p', {}, t('aboutTagline')),
      line ? h('p', { class: 'muted' }, line) : null,
      v && v.engine && v.engine !== v.app ? h('p', { class: 'warn' }, t('aboutMismatch')) : null,
      h('p', {}, h('a', { href: SITE_URL, onclick: (e) => {
        e.preventDefault();
        S.backend?.openExternal(SITE_URL);
      } }, t('aboutSite'))),
      h('p', { class: 'muted' }, t('aboutAuthor')),
      h('p', {}, t('aboutLicense'), ' ', h('a', { href: '#', onclick: (e) => {
        e.preventDefault();
        openNotices();
      } }, t('aboutNotices'))),
      h('div', { class: 'row end' }, h('button', { class: 'primary', onclick: close }, t('aboutClose'))));
  }
  function noticesBox() {
    const close = () => set({ notices: null });
    return modal(close, true,
      h('h2', {}, t('noticesTitle')),
      h('pre', { class: 'notices' }, S.notices ?? ''),
      h('div', { class: 'row end' }, h('button', { class: 'primary', onclick: close }, t('close'))));
  }
  function messageLine(S) {
    const m = shownMessage(S, t);
    if (!m) return h('div');
    const close = m.kind === 'error' ? messages.closeError : messages.closeInfo;
    return h('div', { class: ['message', m.kind], attrs: { role: m.kind === 'error' ? 'alert' : 'status' } },
      h('span', {}, m.text),
      h('button', { class: 'close', attrs: { 'aria-label': t('close') }, onclick: close }, '✕'));
  }

  // Keys -------------------------------------------------------------
  const focusOf = (el) => focusKind(el instanceof Element ? el : null);
  const inField = (el) => ['text', 'field'].includes(focusOf(el));
  const textField = (el) => focusOf(el) === 'text';
  const actions = {
    open: openPhoto,
    save: saveResult,
    'close-notices': () => set({ notices: null }),
    'close-about': () => set({ aboutOpen: false }),
    'ask-cancel': () => S.ask?.('cancel'),
    undo: () => editor.undo(),
    redo: () => editor.redo(),
    'peek-on': () => set({ peek: true }),
    'mode-result': () => set({ mode: 'result' }),
    'reveal-full': () => set({ reveal: 1 }),
    'mode-wipe': () => set({ mode: 'wipe' }),
    'mode-side': () => set({ mode: 'side' }),
    'toggle-hist': () => set({ showHist: !S.showHist }),
    'toggle-marks': () => scheduler.toggleMarks('both'),
  };
  window.addEventListener('keydown', (e) => {
    const action = pageKeyAction(e, {
      inField: inField(e.target), textField: textField(e.target), notices: S.notices !== null, about: S.aboutOpen,
      ask: !!S.ask, hasImage: !!S.image, mode: S.mode,
    });
    if (!action) return;
    if (['open', 'save', 'undo', 'redo'].includes(action)) e.preventDefault();
    actions[action]();
  });
  window.addEventListener('keyup', (e) => e.code === 'Backslash' && S.peek && set({ peek: false }));
  window.addEventListener('blur', () => S.peek && set({ peek: false }));
  window.addEventListener('wheel', (e) => e.ctrlKey && e.preventDefault(), { passive: false });

  // Start -------------------------------------------------------------
  draw();
  (async () => {
    let backend;
    try {
      backend = options.backend ?? (await selectBackend(window));
    } catch (e) {
      showError('errStart', e);
      return;
    }
    set({ backend });
    if (S.aboutOpen) fetchVersions();
    backend.onDrop({ over: (v) => set({ dragOver: v }), drop: openDroppedFile });
    // Pending settings are written before the window may go.
    backend.onCloseRequested(() => {
      settingsWriter.flush();
      return S.dirty;
    }, (proceed) => guardUnsaved(() => {
      settingsWriter.flush();
      proceed();
    }));
    try {
      const schemas = await backend.schema();
      set({ schemas: Array.isArray(schemas) ? schemas : [] });
    } catch (e) {
      showError('errRender', e);
    }
    app.restoreChain?.();
    // A page started anew while the native side still holds a photo (its web
    // process had ended) shows that photo with the restored chain.
    if (backend.openedPhoto) photoOpened(await backend.openedPhoto().catch(() => null));
    // A photo named when the application was started opens as a dropped one does.
    const start = await backend.startFile().catch(() => null);
    if (typeof start === 'string') openDroppedFile(start, start);
  })();
  return app;
}
