// What the filter panel shows, worked out from the page state without the
// DOM: the chain editor's rows, the picker's items and its button text.

import { t, currentLocale } from './i18n.js';
import { MAX_CHAIN_LEN } from './chain.js';
import { findFilter, sanitizeParams } from './params.js';
import { presetsOfFilter } from './store.js';

/** Translated filter name, or the id for a filter the catalogue lacks. */
export function filterName(schemas, id) {
  const s = findFilter(schemas, id);
  return s ? t(s.name) : String(id);
}

/** The panel is disabled while no photo is open. */
export const disabledOf = (S) => !S.image;

export function currentFilterOf(S) {
  const step = S.chain[S.active];
  return step ? findFilter(S.schemas, step.filter) : undefined;
}

/**
 * The chain editor: whether the "+" button shows, the step rows (only with
 * two or more steps, or while adding) and the adding row.
 */
export function chainView(S) {
  const n = S.chain.length;
  const adding = n > 0 && S.active === n;
  const rows = n >= 2 || adding
    ? S.chain.map((step, i) => ({ index: i, number: i + 1, name: filterName(S.schemas, step.filter), active: i === S.active }))
    : [];
  return { showAdd: n >= 1 && n < MAX_CHAIN_LEN && !adding, adding, rows, addingNumber: adding ? n + 1 : null };
}

/** The picker's items in normal mode. */
export function pickerItems(S) {
  const hidden = new Set(S.hidden);
  const items = [{ kind: 'none' }];
  for (const f of S.schemas) {
    if (hidden.has(f.id)) continue;
    items.push({ kind: 'filter', id: f.id });
    for (const p of presetsOfFilter(S.presets ?? [], f.id, currentLocale())) items.push({ kind: 'preset', id: f.id, preset: p });
  }
  items.push({ kind: 'action', act: 'customize' });
  return items;
}

/** Whether every sanitised value of a user preset of filter f strictly equals the current one. */
export function userPresetMatches(f, preset, params) {
  const v = sanitizeParams(f, preset.values);
  return Object.keys(v).every((k) => v[k] === params?.[k]);
}

/** The first user preset of the current filter, in the picker's order, whose values all equal the current ones. */
export function matchingPreset(S) {
  const f = currentFilterOf(S);
  if (!f) return undefined;
  const params = S.chain[S.active].params;
  return presetsOfFilter(S.presets ?? [], f.id, currentLocale()).find((p) => userPresetMatches(f, p, params));
}

/** The user-preset button's bookmark is filled while the current filter has presets of the user. */
export function hasUserPresets(S) {
  const f = currentFilterOf(S);
  return !!f && (S.presets ?? []).some((p) => p.filter === f.id);
}

export function pickerLabel(S) {
  const f = currentFilterOf(S);
  const preset = matchingPreset(S);
  if (f && preset) return `${t(f.name)} · ${preset.name}`;
  if (!f && S.chain.length > 0 && S.active === S.chain.length) return t('chainAddPlaceholder');
  const step = S.chain[S.active];
  return step ? filterName(S.schemas, step.filter) : t('filterNoneOption');
}

