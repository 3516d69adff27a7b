// The filter panel: chain editor, filter picker, parameter controls, preset
// chips and the reset and random buttons.

import { h, keyed, icon, mount, guardPopup, remount, ICON_BOOKMARK } from './dom.js';
import { t, currentLocale } from './i18n.js';
import { sliderGesture } from './schedule.js';
import {
  allParams, currentValue, defaultsOf, findFilter, formatParam, isVisible, presetMatches, randomizeParams,
} from './params.js';
import {
  chainView, currentFilterOf, disabledOf, filterName, hasUserPresets, matchingPreset, pickerItems, pickerLabel,
} from './panelmodel.js';

export { currentFilterOf };

const ICON_UNDO = 'M9 14 4 9l5-5M4 9h10.5a5.5 5.5 0 0 1 0 11H11';
const ICON_REDO = 'm15 14 5-5-5-5M20 9H9.5a5.5 5.5 0 0 0 0 11H13';
const ICON_CHEVRON = 'm6 9 6 6 6-6';

/** @param {any} app the page: {S, editor, scheduler} */
export function filterPanel(app) {
  const chainPart = keyed(
    (S) => JSON.stringify([currentLocale(), S.chain.map((s) => s.filter), S.active, disabledOf(S), S.schemas.length]),
    (S) => chainEditor(app, S),
  );
  const picker = filterPicker(app);
  const toolRow = keyed(
    (S) => JSON.stringify([currentLocale(), disabledOf(S), !!currentFilterOf(S), hasUserPresets(S), app.editor.canUndo,
      app.editor.canRedo]),
    (S) => h('div', { class: 'row picker-row' },
      picker.el,
      h('button', { class: 'icon-btn', title: t('presetsMineHint'), attrs: { 'aria-label': t('presetsMineHint') },
        disabled: disabledOf(S) || !currentFilterOf(S), dataset: { fk: 'presets' },
        onclick: (e) => app.openPresetMenu?.(e.currentTarget) }, icon(ICON_BOOKMARK, 16, hasUserPresets(S))),
      h('button', { class: 'icon-btn', title: t('undoHint'), attrs: { 'aria-label': t('undoHint') },
        disabled: !app.editor.canUndo, dataset: { fk: 'undo' }, onclick: () => app.editor.undo() }, icon(ICON_UNDO)),
      h('button', { class: 'icon-btn', title: t('redoHint'), attrs: { 'aria-label': t('redoHint') },
        disabled: !app.editor.canRedo, dataset: { fk: 'redo' }, onclick: () => app.editor.redo() }, icon(ICON_REDO)),
    ),
  );
  const params = keyed(
    (S) => {
      const f = currentFilterOf(S);
      if (!f) return 'none';
      const step = S.chain[S.active];
      const shown = allParams(f).map((p) => (isVisible(p, step.params, f) ? 1 : 0)).join('');
      return JSON.stringify([currentLocale(), S.active, f.id, shown]);
    },
    (S) => paramSections(app, S),
  );
  const el = h('section', { class: 'panel' }, chainPart.el, toolRow.el, params.el);
  return {
    el,
    closePicker: () => picker.close(),
    update(S) {
      el.setAttribute('aria-label', t('grpFilter'));
      chainPart.update(S);
      toolRow.update(S);
      picker.update(S);
      params.update(S);
    },
  };
}

function chainEditor(app, S) {
  const { editor } = app;
  const view = chainView(S);
  const n = S.chain.length;
  const disabled = disabledOf(S);
  const head = h('div', { class: 'section-head' },
    h('h2', {}, t('grpFilter')),
    view.showAdd
      ? h('button', { class: 'icon-btn add-step', title: t('chainAddHint'), attrs: { 'aria-label': t('chainAddHint') },
        disabled, dataset: { fk: 'add' }, onclick: () => editor.selectStep(n) }, '+')
      : null,
  );
  if (!view.rows.length) return h('div', { class: 'chain' }, head);

  const list = h('ol', { class: 'chain-list', attrs: { 'aria-label': t('chainLabel') } });
  const rows = [];
  let ignoreClick = false;

  for (const { index: i, number, name, active } of view.rows) {
    const row = h('li', {
      class: ['chain-row', active && 'active'],
      tabIndex: 0,
      title: t('chainStepHint', { n: number, name }),
      dataset: { fk: `step-${i}` },
      attrs: { 'aria-current': active ? 'true' : undefined },
      onclick: () => {
        if (ignoreClick) {
          ignoreClick = false;
          return;
        }
        editor.selectStep(i);
      },
      onkeydown: (e) => {
        if (e.target !== row) return;
        if ((e.key === 'Enter' || e.key === ' ') && !e.altKey) {
          e.preventDefault();
          editor.selectStep(i);
        } else if (e.key === 'Delete') {
          e.preventDefault();
          editor.removeStep(i);
        } else if (e.altKey && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
          e.preventDefault();
          const to = e.key === 'ArrowUp' ? i - 1 : i + 1;
          if (to >= 0 && to < n) {
            row.dataset.fk = `step-${to}`;
            editor.moveStep(i, to);
          }
        }
      },
    },
    h('span', { class: 'step-num' }, String(number)),
    h('span', { class: 'step-name' }, name),
    disabled ? null : h('button', {
      class: 'step-remove', title: t('chainRemoveHint'), attrs: { 'aria-label': `${t('chainRemoveHint')}: ${name}` },
      onclick: (e) => {
        e.stopPropagation();
        editor.removeStep(i);
      },
      onpointerdown: (e) => e.stopPropagation(),
    }, '×'));
    rows.push(row);
    list.append(row);
    dragToReorder(row, i, rows, editor, () => (ignoreClick = true));
  }
  if (view.adding) {
    list.append(h('li', { class: 'chain-row active adding' },
      h('span', { class: 'step-num' }, String(view.addingNumber)),
      h('span', { class: 'step-name' }, t('chainAddPlaceholder')),
      h('button', { class: 'step-remove', title: t('chainAddCancel'), attrs: { 'aria-label': t('chainAddCancel') },
        disabled, onclick: () => editor.selectStep(n - 1) }, '×')));
  }
  return h('div', { class: 'chain' }, head, list);
}

/** Pointer reordering of a chain row. */
function dragToReorder(row, from, rows, editor, suppressClick) {
  row.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    const startY = e.clientY;
    let moved = false;
    let target = from;
    row.setPointerCapture?.(e.pointerId);
    const clear = () => rows.forEach((r) => r.classList.remove('drop-above', 'drop-below', 'dragging'));
    const move = (ev) => {
      if (!moved && Math.abs(ev.clientY - startY) < 4) return;
      moved = true;
      const idx = rows.findIndex((r) => {
        const b = r.getBoundingClientRect();
        return b.top + b.height / 2 > ev.clientY;
      });
      target = idx < 0 ? rows.length - 1 : idx;
      clear();
      row.classList.add('dragging');
      if (target !== from) rows[target].classList.add(target < from ? 'drop-above' : 'drop-below');
    };
    const end = (ev) => {
      row.removeEventListener('pointermove', move);
      row.removeEventListener('pointerup', end);
      row.removeEventListener('pointercancel', end);
      clear();
      if (ev.type === 'pointerup' && moved) {
        suppressClick();
        if (target !== from) editor.moveStep(from, target);
      }
    };
    row.addEventListener('pointermove', move);
    row.addEventListener('pointerup', end);
    row.addEventListener('pointercancel', end);
  });
}

function filterPicker(app) {
  const { editor, scheduler } = app;
  let S = app.S;
  let list = null;
  let mode = 'normal';
  let items = [];
  let hi = 0;
  let previewed;
  let stopGuard = null;
  const label = h('span', { class: 'picker-label' });
  const button = h('button', {
    class: 'picker-btn', dataset: { fk: 'picker' }, attrs: { 'aria-haspopup': 'listbox', 'aria-expanded': 'false' },
    onclick: () => (list ? close() : open()),
    onkeydown: (e) => {
      if (!list && ['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(e.key)) {
        e.preventDefault();
        open();
      }
    },
  }, label, icon(ICON_CHEVRON, 14));

  function endPreview() {
    if (previewed !== undefined) scheduler.setPickerPreview(undefined);
    previewed = undefined;
  }

  function currentIndex() {
    const preset = matchingPreset(S);
    const step = S.chain[S.active];
    let i = preset ? items.findIndex((it) => it.kind === 'preset' && it.preset === preset) : -1;
    if (i < 0 && step) i = items.findIndex((it) => it.kind === 'filter' && it.id === step.filter);
    if (i < 0 && !step && S.active < S.chain.length) i = 0;
    return Math.max(0, i);
  }

  function open() {
    if (button.disabled) return;
    mode = 'normal';
    items = pickerItems(S);
    hi = currentIndex();
    list = h('div', { class: 'popup picker-list', tabIndex: -1, attrs: { role: 'listbox' },
      onkeydown: onListKey, onpointerleave: endPreview });
    document.body.append(list);
    button.setAttribute('aria-expanded', 'true');
    place();
    draw(true);
    list.focus();
    stopGuard = guardPopup(list, button, () => close());
  }

  function place() {
    const b = button.getBoundingClientRect();
    Object.assign(list.style, {
      left: `${b.left}px`, top: `${b.bottom + 2}px`, width: `${Math.max(250, b.width)}px`,
      maxHeight: `${Math.max(80, window.innerHeight - b.bottom - 12)}px`,
    });
  }

  function close(focusButton = false) {
    if (!list) return;
    endPreview();
    list.remove();
    list = null;
    button.setAttribute('aria-expanded', 'false');
    stopGuard?.();
    stopGuard = null;
    if (focusButton) button.focus();
  }

  function highlight(i, byKeys) {
    hi = Math.min(items.length - 1, Math.max(0, i));
    for (const [k, el] of [...list.querySelectorAll('.item')].entries()) el.classList.toggle('hi', k === hi);
    if (byKeys) list.querySelectorAll('.item')[hi]?.scrollIntoView({ block: 'nearest' });
    if (mode !== 'normal') return;
    const it = items[hi];
    if (!it || it.kind === 'action') return;
    const key = it.kind === 'preset' ? `p:${it.preset.id}` : it.kind === 'filter' ? `f:${it.id}` : 'none';
    if (key === previewed) return;
    previewed = key;
    if (it.kind === 'preset') scheduler.setPickerPreview(it.id, it.preset.values);
    else scheduler.setPickerPreview(it.kind === 'filter' ? it.id : null);
  }

  function choose(i) {
    const it = items[i];
    if (!it) return;
    if (it.kind === 'action') {
      endPreview();
      mode = it.act === 'customize' ? 'customize' : 'normal';
      items = mode === 'customize'
        ? [...S.schemas.map((f) => ({ kind: 'toggle', id: f.id })), { kind: 'action', act: 'done' }]
        : pickerItems(S);
      hi = mode === 'customize' ? 0 : currentIndex();
      draw(true);
      return;
    }
    if (it.kind === 'toggle') {
      app.toggleHidden(it.id);
      draw(false);
      return;
    }
    // The chosen item's own commit renders; ending the preview here spares a render.
    scheduler.endPickerPreview();
    previewed = undefined;
    close(true);
    if (it.kind === 'preset') app.applyPreset?.(it.preset);
    else editor.chooseFilter(it.kind === 'filter' ? it.id : null);
  }

  function onListKey(e) {
    const keys = { ArrowDown: hi + 1, ArrowUp: hi - 1, Home: 0, End: items.length - 1 };
    if (e.key in keys) {
      e.preventDefault();
      highlight(keys[e.key], true);
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      choose(hi);
    } else if (e.key === 'Tab') {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    }
  }

  function itemEl(it, i) {
    const common = (cls, title, ...kids) => h('div', {
      class: ['item', cls, i === hi && 'hi'], title, attrs: { role: 'option' },
      onpointerenter: () => highlight(i, false),
      onclick: () => choose(i),
    }, ...kids);
    switch (it.kind) {
      case 'none':
        return common('none', undefined, t('filterNoneOption'));
      case 'filter': {
        const f = findFilter(S.schemas, it.id);
        const el = common('filter', t(f.hint), t(f.name));
        el.dataset.filter = it.id;
        return el;
      }
      case 'preset':
        return common('preset', t('presetItemHint', { filter: filterName(S.schemas, it.id) }),
          icon(ICON_BOOKMARK, 12), it.preset.name);
      case 'toggle': {
        const f = findFilter(S.schemas, it.id);
        const shown = !S.hidden.includes(it.id);
        return common(['toggle', !shown && 'dim'], t('pickerShowHint'),
          h('input', { type: 'checkbox', checked: shown, tabIndex: -1, dataset: { fk: `toggle:${it.id}` },
            attrs: { 'aria-label': t('pickerShowHint') },
            onclick: (e) => {
              e.stopPropagation();
              choose(i);
            } }),
          t(f.name));
      }
      default: {
        if (it.act === 'done') return common('action', undefined, t('pickerDone'));
        const n = S.hidden.filter((id) => findFilter(S.schemas, id)).length;
        return common('action', t('pickerCustomizeHint'), t('pickerCustomize'),
          n > 0 ? h('span', { class: 'count' }, t('pickerHiddenCount', { n })) : null);
      }
    }
  }

  function draw(scroll) {
    if (!list) return;
    const nodes = [];
    if (mode === 'customize') {
      const total = S.schemas.length;
      const shown = S.schemas.filter((f) => !S.hidden.includes(f.id)).length;
      nodes.push(h('div', { class: 'list-head' },
        h('span', {}, t('pickerShownCount', { n: shown, total })),
        h('button', { class: 'link', disabled: shown === total, dataset: { fk: 'all' }, onclick: () => {
          app.setHidden([]);
          draw(false);
        } }, t('pickerAll')),
        h('button', { class: 'link', disabled: shown === 0, dataset: { fk: 'none' }, onclick: () => {
          app.setHidden(S.schemas.map((f) => f.id));
          draw(false);
        } }, t('pickerNone'))));
    }
    items.forEach((it, i) => nodes.push(itemEl(it, i)));
    // The list keeps the focus (and with it its keys) when what had it is drawn anew.
    remount(list, nodes, () => list.focus());
    if (scroll) list.querySelectorAll('.item')[hi]?.scrollIntoView({ block: 'nearest' });
  }

  return {
    el: button,
    update(state) {
      S = state;
      mount(label, pickerLabel(S));
      button.title = t('grpFilter');
      const disabled = disabledOf(S);
      if (disabled && list) close();
      button.disabled = disabled;
    },
    close,
  };
}

function paramSections(app, S) {
  const f = currentFilterOf(S);
  if (!f) return h('div', { class: 'params empty' });
  const patches = [];
  const getParams = () => app.S.chain[app.S.active]?.params ?? {};
  const set = (id, value, dragging) => app.editor.changeParams({ ...getParams(), [id]: value }, dragging);
  const step = S.chain[S.active];
  const sections = f.groups.map((g) => {
    const controls = g.params.filter((p) => isVisible(p, step.params, f))
      .map((p) => paramControl(p, set, patches));
    return controls.length ? h('div', { class: 'group' }, h('h3', {}, t(g.label)), controls) : null;
  });
  let chips = null;
  if (f.presets?.length) {
    const chipEls = f.presets.map((pr) => {
      const el = h('button', { class: 'chip', onclick: () => app.editor.changeParams({ ...getParams(), ...pr.values }, false) },
        t(pr.label));
      patches.push((st) => el.classList.toggle('on', presetMatches(pr, st.chain[st.active]?.params)));
      return el;
    });
    chips = h('div', { class: 'group presets' }, h('h3', {}, t('presets')), h('div', { class: 'chips' }, chipEls));
  }
  const buttons = h('div', { class: 'row actions' },
    h('button', { onclick: () => app.editor.changeParams(defaultsOf(f), false) }, t('reset')),
    f.dice?.length
      ? h('button', { title: t('diceHint'), onclick: () => app.editor.changeParams(randomizeParams(f, getParams()), false) },
        t('dice'))
      : null);
  return {
    el: h('div', { class: 'params' }, sections, chips, buttons),
    patch: (st) => patches.forEach((p) => p(st)),
  };
}

function paramControl(p, set, patches) {
  const valueOf = (st) => currentValue(p, st.chain[st.active]?.params);
  const title = p.hint ? t(p.hint) : undefined;
  if (p.kind === 'slider' || p.kind === 'hue') {
    const hue = p.kind === 'hue';
    const value = h('span', { class: 'value' });
    const gesture = sliderGesture((v, dragging) => set(p.id, v, dragging));
    const toDefault = () => set(p.id, p.default, false);
    const input = h('input', {
      type: 'range', min: hue ? 0 : p.min, max: hue ? 360 : p.max, step: hue ? 1 : p.step,
      attrs: { 'aria-label': t(p.label) },
      oninput: () => gesture.input(Number(input.value)),
      onchange: () => gesture.release(),
      onpointerup: () => gesture.release(),
      onlostpointercapture: () => gesture.release(),
      ondblclick: toDefault,
    });
    patches.push((st) => {
      const v = valueOf(st);
      if (document.activeElement !== input || String(Number(input.value)) !== String(v)) input.value = String(v);
      value.textContent = formatParam(p, v);
    });
    const chips = hue && p.chips?.length
      ? h('div', { class: 'chips' }, p.chips.map((c) => h('button', {
        class: 'chip hue-chip', style: { '--chip-hue': String(c.hue) }, onclick: () => set(p.id, c.hue, false),
      }, h('span', { class: 'swatch' }), t(c.label))))
      : null;
    return h('div', { class: 'control slider', title },
      h('div', { class: 'label-row', ondblclick: toDefault }, h('span', {}, t(p.label)), value), input, chips);
  }
  if (p.kind === 'checkbox') {
    const box = h('input', { type: 'checkbox', onchange: () => set(p.id, box.checked, false) });
    patches.push((st) => (box.checked = valueOf(st) === true));
    return h('label', { class: 'control checkbox', title }, box, h('span', {}, t(p.label)));
  }
  if (p.kind === 'select') {
    const sel = h('select', { attrs: { 'aria-label': t(p.label) }, onchange: () => set(p.id, sel.value, false) },
      (p.options ?? []).map((o) => h('option', { value: o.id }, t(o.label))));
    patches.push((st) => (sel.value = String(valueOf(st))));
    return h('label', { class: 'control select', title }, h('span', {}, t(p.label)), sel);
  }
  return null;
}
