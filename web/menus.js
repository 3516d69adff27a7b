// Pop-up menus beside the sidebar's buttons: the user presets of the current
// filter and the recent files; and the drop zone's recent list.

import { h, icon, guardPopup, remount, ICON_BOOKMARK } from './dom.js';
import { t, currentLocale } from './i18n.js';
import { fileNameOf } from './paths.js';
import { normalizePresetName, openedAtText, presetsOfFilter, samePresetName, shortFolder } from './store.js';
import { currentFilterOf, userPresetMatches } from './panelmodel.js';

/**
 * A menu placed 2 px below a row, as wide as the row; closes on a press
 * outside it and its button (a press that does nothing else), on Escape
 * (focus back to the button) and on a change of the window size.
 */
function popup(anchorRow, button, onClose) {
  const el = h('div', { class: 'popup menu', tabIndex: -1 });
  const b = anchorRow.getBoundingClientRect();
  Object.assign(el.style, {
    left: `${b.left}px`, top: `${b.bottom + 2}px`, width: `${b.width}px`,
    maxHeight: `${Math.max(80, window.innerHeight - b.bottom - 12)}px`,
  });
  function close() {
    if (!el.isConnected) return;
    el.remove();
    stopGuard();
    onClose();
  }
  const stopGuard = guardPopup(el, button, close);
  document.body.append(el);
  return { el, close };
}

/** Thumbnail of a recent file; hidden when it fails to load. */
function thumb(app, entry) {
  const img = h('img', { class: 'thumb', alt: '', src: app.S.backend?.thumbUrl(entry.path, entry.openedAt) || undefined });
  img.addEventListener('error', () => (img.hidden = true));
  if (!img.getAttribute('src')) img.hidden = true;
  return img;
}

/** The recent-files menu under the "open" row. */
export function recentMenu(app) {
  let menu = null;
  function open(button) {
    if (menu) return close();
    const row = button.closest('.row') ?? button;
    menu = popup(row, button, () => (menu = null));
    drawnKey = null;
    update();
    menu?.el.focus();
  }
  function close() {
    menu?.close();
  }
  function draw() {
    if (!menu) return;
    const list = app.S.recent;
    if (!list.length) return close();
    // Forgetting the focused entry leaves the focus on the entry now in its place.
    remount(menu.el, [
      h('div', { class: 'menu-head' }, t('recentTitle')),
      ...list.map((e) => {
        const name = fileNameOf(e.path);
        return h('div', {
          class: 'menu-row recent-row', title: e.path, tabIndex: 0, dataset: { recent: e.path, fk: `recent:${e.path}` },
          onclick: () => {
            close();
            app.openDroppedFile(e.path, e.path);
          },
        },
        thumb(app, e),
        h('div', { class: 'recent-text' }, h('div', { class: 'name' }, name), h('div', { class: 'muted' }, shortFolder(e.path))),
        h('button', {
          class: 'step-remove', title: t('recentForget'), attrs: { 'aria-label': `${t('recentForget')}: ${name}` },
          dataset: { fk: `forget:${e.path}` },
          onclick: (ev) => {
            ev.stopPropagation();
            app.forgetRecent(e);
          },
        }, '×'));
      }),
    ], () => menu.el.focus());
  }
  // Drawn again only when what it shows changed, so the row under the pointer stays the same element.
  let drawnKey = null;
  function update() {
    const key = menu && JSON.stringify([currentLocale(), app.S.recent]);
    if (key !== drawnKey) {
      drawnKey = key;
      draw();
    }
  }
  return { open, close, update };
}

/** The drop zone's list of recent files. */
export function recentList(app, S) {
  if (!S.recent.length) return null;
  return h('div', { class: 'recent-list' },
    h('h2', {}, t('recentTitle')),
    S.recent.map((e) => {
      const name = fileNameOf(e.path);
      const when = openedAtText(e.openedAt, currentLocale());
      return h('div', {
        class: 'recent-row', title: e.path, dataset: { recent: e.path },
        onclick: () => app.openDroppedFile(e.path, e.path),
      },
      thumb(app, e),
      h('div', { class: 'recent-text' },
        h('div', { class: 'name' }, name),
        h('div', { class: 'muted' }, shortFolder(e.path) + (when ? ` · ${when}` : ''))),
      h('button', {
        class: 'step-remove', title: t('recentForget'), attrs: { 'aria-label': `${t('recentForget')}: ${name}` },
        onclick: (ev) => {
          ev.stopPropagation();
          app.forgetRecent(e);
        },
      }, '✕'));
    }));
}

/** The user-preset menu beside the filter picker. */
export function presetMenu(app) {
  let menu = null;
  let filterId = null;
  let previewed = null;
  let armed = null;
  const field = h('input', { type: 'text', maxLength: 40, class: 'preset-name' });
  const submit = h('button', { class: 'primary', type: 'submit' });
  // The head, the list and the form stay in place; a redraw changes the rows, so the
  // name field keeps the focus and a focused row's button keeps it too.
  const head = h('div', { class: 'menu-head' });
  const list = h('div', { class: 'preset-list', onpointerleave: () => endPreview() });
  const form = h('form', {
    class: 'row preset-form',
    onsubmit: (e) => {
      e.preventDefault();
      const name = normalizePresetName(field.value);
      if (!name) return;
      app.savePreset(name);
      field.value = '';
      syncSubmit();
    },
  }, field, submit);

  function endPreview() {
    if (previewed !== null) app.scheduler.setPickerPreview(undefined);
    previewed = null;
  }
  function open(button) {
    if (menu) return close();
    const f = currentFilterOf(app.S);
    if (!f) return;
    filterId = f.id;
    const row = button.closest('.row') ?? button;
    armed = null;
    field.value = '';
    menu = popup(row, button, () => {
      endPreview();
      menu = null;
    });
    menu.el.append(head, list, form);
    drawnKey = null;
    update();
    field.focus();
  }
  function close() {
    menu?.close();
  }
  function syncSubmit() {
    const name = normalizePresetName(field.value);
    const existing = app.S.presets.find((p) => p.filter === filterId && samePresetName(p.name, name));
    submit.disabled = name === '';
    submit.textContent = existing ? t('presetReplace') : t('presetSave');
    submit.title = existing ? t('presetReplaceHint', { name: existing.name }) : t('presetSaveHint');
  }
  field.addEventListener('input', syncSubmit);

  function draw() {
    if (!menu) return;
    const S = app.S;
    const f = currentFilterOf(S);
    if (!f || f.id !== filterId) return close();
    const params = S.chain[S.active].params;
    const mine = presetsOfFilter(S.presets, f.id, currentLocale());
    const rows = mine.length ? mine.map((p) => {
      const del = h('button', {
        class: 'step-remove', title: t('presetDelete'), attrs: { 'aria-label': `${t('presetDelete')}: ${p.name}` },
        dataset: { fk: `del:${p.id}` },
        onclick: (ev) => {
          ev.stopPropagation();
          if (armed !== p.id) {
            armed = p.id;
            update();
            return;
          }
          armed = null;
          if (previewed === p.id) endPreview();
          app.deletePreset(p);
        },
      }, armed === p.id ? t('presetDeleteConfirm') : '×');
      return h('div', {
        class: ['menu-row', userPresetMatches(f, p, params) && 'on'],
        onpointerleave: () => {
          if (armed === p.id) {
            armed = null;
            update();
          }
        },
      },
      h('span', {
        class: 'name', title: t('presetApplyHint'), dataset: { preset: p.name },
        onpointerenter: () => {
          if (previewed === p.id) return;
          previewed = p.id;
          app.scheduler.setPickerPreview(p.filter, p.values);
        },
        onclick: () => {
          // Applying renders the chain; ending the preview quietly first spares a render without it.
          app.scheduler.endPickerPreview();
          previewed = null;
          close();
          app.applyPreset(p);
        },
      }, icon(ICON_BOOKMARK, 12), ' ', p.name),
      del);
    }) : h('div', { class: 'muted' }, t('presetsEmpty'));
    head.textContent = t('presetsMine', { filter: t(f.name) });
    // A deleted row's focus goes to the row now in its place, or to the name field.
    remount(list, rows, () => field.focus());
    field.placeholder = t('presetNamePlaceholder');
    syncSubmit();
  }
  // Drawn again only when what it shows changed: a preview started by hovering a name must not
  // replace the row under the pointer, which would end that preview at once.
  let drawnKey = null;
  function update() {
    const S = app.S;
    const key = menu && JSON.stringify([currentLocale(), S.presets, S.active, S.chain[S.active] ?? null, armed]);
    if (key !== drawnKey) {
      drawnKey = key;
      draw();
    }
  }
  return { open, close, update };
}
