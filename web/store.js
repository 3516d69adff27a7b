// What the page keeps in local storage: the settings of the last run, the
// user's presets and the recent files. Every stored value is read field by
// field without trusting its shape; anything unreadable falls back to its
// default, entry by entry.

import { defaultsOf, findFilter } from './params.js';
import { MAX_CHAIN_LEN } from './chain.js';

export const PREFS_KEY = 'orx-prefs';
export const PRESETS_KEY = 'orx-presets';
export const RECENT_KEY = 'orx-recent';
export const PRESETS_MAX = 500;
export const RECENT_MAX = 5;
export const PRESET_NAME_MAX = 40;
export const HIDDEN_MAX = 256;
export const PATH_MAX = 32767;
export const DEFAULT_QUALITY = 93;
/** Largest time value a Date accepts, in milliseconds either side of the epoch. */
const DATE_LIMIT = 8.64e15;

const MODES = ['result', 'wipe', 'side'];
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);
/** Keys that would reach an object's prototype when assigned. */
const unsafeKey = (k) => k === '__proto__' || k === 'constructor' || k === 'prototype';
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function parse(text) {
  if (typeof text !== 'string') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/** Parameter values: only number, boolean and string entries; a non-object gives {}. */
export function readValues(v) {
  const out = {};
  if (!isObject(v)) return out;
  for (const [k, x] of Object.entries(v)) {
    if (unsafeKey(k)) continue;
    if (isFiniteNumber(x) || typeof x === 'boolean' || typeof x === 'string') out[k] = x;
  }
  return out;
}

export function defaultSettings() {
  return {
    chain: [], active: 0, filter: null, params: {}, mode: 'result', quality: DEFAULT_QUALITY, split: 0.5,
    saveDir: null, showHist: true, hidden: [],
  };
}

/** The stored settings text, validated; text that is not a JSON object gives all defaults. */
export function readSettings(text) {
  const out = defaultSettings();
  const o = parse(text);
  if (!isObject(o)) return out;
  if (Array.isArray(o.chain)) {
    for (const e of o.chain) {
      if (out.chain.length >= MAX_CHAIN_LEN) break;
      if (isObject(e) && typeof e.filter === 'string' && e.filter !== '' && isFiniteNumber(e.v)) {
        out.chain.push({ filter: e.filter, v: e.v, values: readValues(e.values) });
      }
    }
  }
  if (Number.isInteger(o.active) && o.active >= 0) out.active = Math.min(o.active, out.chain.length);
  if (typeof o.filter === 'string' || o.filter === null) out.filter = o.filter;
  if (isObject(o.params)) {
    for (const [k, e] of Object.entries(o.params)) {
      if (unsafeKey(k)) continue;
      if (isObject(e) && isFiniteNumber(e.v) && isObject(e.values)) out.params[k] = { v: e.v, values: readValues(e.values) };
    }
  }
  if (MODES.includes(o.mode)) out.mode = o.mode;
  if (isFiniteNumber(o.quality)) out.quality = clamp(Math.round(o.quality), 1, 100);
  if (isFiniteNumber(o.split)) out.split = clamp(o.split, 0, 1);
  if (typeof o.saveDir === 'string' && o.saveDir.length >= 1 && o.saveDir.length <= PATH_MAX) out.saveDir = o.saveDir;
  if (typeof o.showHist === 'boolean') out.showHist = o.showHist;
  if (Array.isArray(o.hidden)) {
    const seen = new Set();
    for (const id of o.hidden) {
      if (out.hidden.length >= HIDDEN_MAX) break;
      if (typeof id === 'string' && id !== '' && id.length <= 64 && !seen.has(id)) {
        seen.add(id);
        out.hidden.push(id);
      }
    }
  }
  return out;
}

/**
 * The chain part of the settings object for the chain on screen.
 * @param {{filter: string, params: object}[]} chain @param {number} active @param {any[]} schemas
 */
export function chainSettings(chain, active, schemas) {
  const version = (id) => findFilter(schemas, id)?.version ?? 0;
  const params = {};
  for (const s of chain) params[s.filter] = { v: version(s.filter), values: s.params };
  return {
    chain: chain.map((s) => ({ filter: s.filter, v: version(s.filter), values: s.params })),
    active: Math.min(active, chain.length),
    filter: chain[0]?.filter ?? null,
    params,
  };
}

/**
 * The whole settings object in the order written. chainPart is chainSettings
 * of the chain on screen, or the stored chain fields while the chain has not
 * been restored (so an empty or failed catalogue never wipes a stored chain).
 */
export function settingsObject(chainPart, S) {
  return {
    chain: chainPart.chain, active: chainPart.active, filter: chainPart.filter, params: chainPart.params,
    mode: S.mode, quality: S.quality, split: S.split, saveDir: S.saveDir, showHist: S.showHist, hidden: S.hidden,
  };
}

/**
 * Restores the chain from validated settings once the catalogue is known.
 * @returns {{chain: {filter: string, params: object}[], active: number}}
 */
export function restoreChain(settings, schemas) {
  let stored = settings.chain;
  if (!stored.length && typeof settings.filter === 'string') {
    const p = Object.prototype.hasOwnProperty.call(settings.params, settings.filter) ? settings.params[settings.filter] : null;
    stored = [{ filter: settings.filter, v: p ? p.v : -1, values: p ? p.values : {} }];
  }
  const chain = [];
  for (const e of stored) {
    const f = findFilter(schemas, e.filter);
    if (!f) continue;
    const params = defaultsOf(f);
    if (e.v === f.version) {
      for (const [k, v] of Object.entries(e.values)) if (Object.prototype.hasOwnProperty.call(params, k)) params[k] = v;
    }
    chain.push({ filter: f.id, params });
  }
  return { chain, active: Math.min(settings.active, Math.max(0, chain.length - 1)) };
}

// Presets ----------------------------------------------------------------

/** Trim, one blank for every run of white space, at most 40 characters, trim again. */
export function normalizePresetName(text) {
  return String(text).trim().replace(/\s+/g, ' ').slice(0, PRESET_NAME_MAX).trim();
}

export function samePresetName(a, b) {
  return a.toLocaleLowerCase() === b.toLocaleLowerCase();
}

export function readPresets(text) {
  const o = parse(text);
  const out = [];
  if (!Array.isArray(o)) return out;
  const ids = new Set();
  for (const p of o) {
    if (out.length >= PRESETS_MAX) break;
    if (!isObject(p) || typeof p.id !== 'string' || p.id === '' || ids.has(p.id)) continue;
    if (typeof p.filter !== 'string' || p.filter === '' || typeof p.name !== 'string' || !isObject(p.values)) continue;
    const name = normalizePresetName(p.name);
    if (name === '') continue;
    ids.add(p.id);
    out.push({ id: p.id, filter: p.filter, name, values: readValues(p.values) });
  }
  return out;
}

/** The presets of a filter sorted by name, ignoring case and accents, digits compared as numbers. */
export function presetsOfFilter(list, filter, locale) {
  return list.filter((p) => p.filter === filter)
    .sort((a, b) => a.name.localeCompare(b.name, locale, { sensitivity: 'base', numeric: true }));
}

/** A new preset id: base-36 time, "-", up to 8 base-36 digits of a random number; unique in list. */
export function newPresetId(list, now = Date.now, random = Math.random) {
  const taken = new Set(list.map((p) => p.id));
  for (;;) {
    const digits = random().toString(36).split('.')[1] ?? '';
    const id = `${now().toString(36)}-${digits.slice(0, 8)}`;
    if (!taken.has(id)) return id;
  }
}

/**
 * The list after saving values under name for filter: an equal name of the
 * same filter is replaced where it stands, keeping its id.
 * @returns {{list: any[], replaced: boolean, preset: any}}
 */
export function withPreset(list, filter, name, values, makeId = () => newPresetId(list)) {
  const i = list.findIndex((p) => p.filter === filter && samePresetName(p.name, name));
  if (i >= 0) {
    const preset = { ...list[i], name, values: { ...values } };
    return { list: list.map((p, k) => (k === i ? preset : p)), replaced: true, preset };
  }
  const preset = { id: makeId(), filter, name, values: { ...values } };
  return { list: [...list, preset], replaced: false, preset };
}

// Recent files -------------------------------------------------------------

/**
 * Paths name the same file when they are equal: file names here tell case
 * apart (IMG.jpg and img.jpg are two photos), as the thumbnail cache does.
 */
export function sameFile(a, b) {
  return a === b;
}

export function readRecent(text) {
  const o = parse(text);
  const out = [];
  if (!Array.isArray(o)) return out;
  for (const e of o) {
    if (out.length >= RECENT_MAX) break;
    if (!isObject(e) || typeof e.path !== 'string' || e.path.length < 1 || e.path.length > PATH_MAX) continue;
    if (out.some((r) => sameFile(r.path, e.path))) continue;
    const t = e.openedAt;
    out.push({ path: e.path, openedAt: isFiniteNumber(t) && Math.abs(t) <= DATE_LIMIT ? t : 0 });
  }
  return out;
}

export function withRecent(list, path, now) {
  return [{ path, openedAt: now }, ...list.filter((r) => !sameFile(r.path, path))].slice(0, RECENT_MAX);
}

export function withoutRecent(list, path) {
  return list.filter((r) => !sameFile(r.path, path));
}

/** The folder of a path shortened to its last two parts. */
export function shortFolder(path) {
  const i = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  const folder = i >= 0 ? path.slice(0, i) : '';
  const parts = folder.split(/[\\/]/).filter((x) => x !== '');
  if (parts.length <= 2) return folder !== '' ? folder : path.slice(0, i + 1);
  const sep = folder.includes('\\') ? '\\' : '/';
  return `…${sep}${parts.slice(-2).join(sep)}`;
}

/** Short date and time of a stored time, or "" when it cannot be shown. */
export function openedAtText(ms, locale) {
  if (!isFiniteNumber(ms) || ms === 0) return '';
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return '';
  try {
    return date.toLocaleString(locale, { dateStyle: 'short', timeStyle: 'short' });
  } catch {
    return '';
  }
}

// Writing ----------------------------------------------------------------

/**
 * Coalesces writes: the newest value is written once the changes have
 * paused for delay ms, or at once by flush().
 */
export function batchedWriter(write, delay = 400, timers = globalThis) {
  let pending;
  let has = false;
  let timer = null;
  const flush = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    if (!has) return;
    has = false;
    write(pending);
  };
  return {
    put(value) {
      pending = value;
      has = true;
      if (timer !== null) timers.clearTimeout(timer);
      timer = timers.setTimeout(flush, delay);
    },
    flush,
  };
}
