// Parameter values of a filter step: defaults, sanitising, display
// formatting and the random draw, all driven by the filter's schema from the
// catalogue.

/** @typedef {{id: string, label: string, hint?: string, kind: string, min?: number, max?: number, step?: number,
 *   default?: any, unit?: string, signed?: boolean, wrap?: boolean, options?: {id: string, label: string}[],
 *   chips?: {label: string, hue: number}[], visible_if?: {param: string, equals: any}}} ParamSchema */
/** @typedef {{id: string, version: number, name: string, hint: string,
 *   groups: {id: string, label: string, params: ParamSchema[]}[],
 *   presets: {id: string, label: string, values: Object<string, any>}[],
 *   dice?: {param: string, min?: number, max?: number, options?: string[]}[]}} FilterSchema */

/** Every parameter of the schema, in display order. @param {FilterSchema} schema */
export function allParams(schema) {
  const out = [];
  for (const g of schema?.groups ?? []) for (const p of g.params ?? []) out.push(p);
  return out;
}

/** @param {FilterSchema} schema @param {string} id */
export function findParam(schema, id) {
  return allParams(schema).find((p) => p.id === id);
}

/** @param {FilterSchema[]} schemas @param {string|null|undefined} id */
export function findFilter(schemas, id) {
  return id == null ? undefined : schemas.find((s) => s.id === id);
}

/** @param {FilterSchema} schema */
export function defaultsOf(schema) {
  const out = {};
  for (const p of allParams(schema)) out[p.id] = p.default;
  return out;
}

const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

/** @param {ParamSchema} p @param {unknown} v */
export function sanitizeParam(p, v) {
  switch (p.kind) {
    case 'slider':
      return isFiniteNumber(v) ? Math.min(p.max, Math.max(p.min, v)) : p.default;
    case 'hue':
      return isFiniteNumber(v) ? (((v % 360) + 360) % 360) : p.default;
    case 'checkbox':
      return typeof v === 'boolean' ? v : p.default;
    case 'select':
      return typeof v === 'string' && (p.options ?? []).some((o) => o.id === v) ? v : p.default;
    default:
      return p.default;
  }
}

/** @param {FilterSchema} schema @param {Object<string, unknown>|null|undefined} values */
export function sanitizeParams(schema, values) {
  const src = values && typeof values === 'object' ? values : {};
  const out = {};
  for (const p of allParams(schema)) {
    out[p.id] = sanitizeParam(p, Object.prototype.hasOwnProperty.call(src, p.id) ? src[p.id] : undefined);
  }
  return out;
}

/** The value a control shows: the current one, or the default when absent. */
export function currentValue(p, params) {
  return params && Object.prototype.hasOwnProperty.call(params, p.id) && params[p.id] !== undefined
    ? params[p.id]
    : p.default;
}

/** A parameter with a condition is shown while the named value strictly equals it. */
export function isVisible(p, params, schema) {
  if (!p.visible_if) return true;
  const other = schema ? findParam(schema, p.visible_if.param) : undefined;
  const v = other ? currentValue(other, params) : params?.[p.visible_if.param];
  return v === p.visible_if.equals;
}

/** Every value of the preset strictly equals the current one. */
export function presetMatches(preset, params) {
  return Object.entries(preset.values ?? {}).every(([k, v]) => params?.[k] === v);
}

function decimalsFor(step) {
  if (!(step > 0)) return 0;
  for (let e = 0; e <= 2; e++) {
    const x = step * 10 ** e;
    if (Math.abs(x - Math.round(x)) <= 1e-6) return e;
  }
  return 3;
}

const UNIT_SUFFIX = { percent: ' %', degrees: '°', stops: ' EV', none: '' };

/**
 * Text of a parameter value. Negative values get U+2212, signed positive
 * ones a plus sign.
 * @param {number} value @param {{step?: number, unit?: string, signed?: boolean, hue?: boolean}} opts
 */
export function formatParamValue(value, { step = 0, unit = 'none', signed = false, hue = false } = {}) {
  const dec = hue ? 0 : decimalsFor(step);
  let text = Math.abs(value).toFixed(dec);
  const zero = Number(text) === 0;
  if (value < 0 && !zero) text = '\u2212' + text;
  else if (signed && value > 0 && !zero) text = '+' + text;
  return text + (UNIT_SUFFIX[unit] ?? '');
}

/** Display text for one parameter's value. */
export function formatParam(p, value) {
  if (p.kind === 'hue') return formatParamValue(value, { unit: 'degrees', hue: true });
  return formatParamValue(value, { step: p.step, unit: p.unit, signed: p.signed });
}

/**
 * A copy of current in which every parameter named by a dice rule takes a
 * random value within the rule. Rules naming unknown parameters are skipped.
 * @param {FilterSchema} schema @param {Object<string, any>} current @param {() => number} random uniform in [0, 1)
 */
export function randomizeParams(schema, current, random = Math.random) {
  const out = { ...current };
  for (const rule of schema.dice ?? []) {
    const p = findParam(schema, rule.param);
    if (!p) continue;
    const has = (k) => typeof rule[k] === 'number';
    switch (p.kind) {
      case 'slider': {
        const lo = Math.max(p.min, has('min') ? rule.min : p.min);
        const hi = Math.min(p.max, has('max') ? rule.max : p.max);
        let v = lo + (hi - lo) * random();
        if (p.step > 0) v = Math.round(Math.round(v / p.step) * p.step * 1e6) / 1e6;
        out[p.id] = Math.min(hi, Math.max(lo, v));
        break;
      }
      case 'hue': {
        const lo = has('min') ? rule.min : 0;
        let hi = has('max') ? rule.max : 360;
        if (hi < lo) hi += 360;
        out[p.id] = Math.round(lo + (hi - lo) * random()) % 360;
        break;
      }
      case 'select': {
        const choices = rule.options?.length ? rule.options : (p.options ?? []).map((o) => o.id);
        if (choices.length) out[p.id] = choices[Math.min(choices.length - 1, Math.floor(random() * choices.length))];
        break;
      }
      case 'checkbox':
        out[p.id] = random() < 0.5;
        break;
    }
  }
  return out;
}
