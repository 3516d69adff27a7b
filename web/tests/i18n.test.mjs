import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { fill, initialLocale, setCurrentLocale, t, TABLES } from '../i18n.js';

const web = new URL('../', import.meta.url);
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('lookup falls back to English, then to the key; placeholders are all replaced', (ctx) => {
  ctx.after(() => setCurrentLocale('en'));
  const saved = TABLES.ru;
  try {
    setCurrentLocale('ru');
    assert.equal(t('pickerShownCount', { n: 40, total: 43 }), 'В списке 40 из 43');
    TABLES.ru = { ...saved };
    delete TABLES.ru.pickerAll;
    assert.equal(t('pickerAll'), 'all');
    assert.equal(t('noSuchKey'), 'noSuchKey');
  } finally {
    TABLES.ru = saved;
  }
  setCurrentLocale('en');
  assert.equal(t('pickerShownCount', { n: 40, total: 43 }), '40 of 43 in the list');
  assert.equal(fill('{a} and {a}, {b}', { a: 1 }), '1 and 1, {b}', 'every occurrence; a missing value stays');
  assert.equal(fill('{a}-{b}', { a: '{b}', b: 'x' }), '{b}-x', 'inserted text is not expanded again');
  assert.equal(fill('{toString}', {}), '{toString}');
});

test('texts that stand word for word', () => {
  const cases = [
    ['dropTitle', 'Drop a JPEG here', 'Перетащи сюда JPEG'],
    ['dropHint', 'Or pick a file with the button. The original is never overwritten: the result is saved next to it',
      'Или выбери файл кнопкой. Оригинал не перезаписывается: результат сохраняется рядом'],
  ];
  for (const [key, en, ru] of cases) assert.deepEqual([TABLES.en[key], TABLES.ru[key]], [en, ru], key);
});

test('locale at start', () => {
  for (const [stored, lang, want] of [[null, 'ru-RU', 'ru'], [null, 'uk-UA', 'en'], ['en', 'ru-RU', 'en'],
    ['de', 'RU', 'ru'], [null, undefined, 'en']]) {
    assert.equal(initialLocale(stored, lang), want, `${stored} ${lang}`);
  }
});

test('both tables: same keys in the same order, no empty text, the same placeholders', () => {
  const en = Object.keys(TABLES.en);
  const ru = Object.keys(TABLES.ru);
  assert.deepEqual(ru, en);
  for (const key of en) {
    for (const lang of ['en', 'ru']) {
      assert.equal(typeof TABLES[lang][key], 'string', `${lang}.${key}`);
      assert.notEqual(TABLES[lang][key].trim(), '', `${lang}.${key} is empty`);
    }
    assert.deepEqual(placeholders(TABLES.ru[key]), placeholders(TABLES.en[key]), `placeholders of ${key}`);
  }
});

test('every literal key the page code uses is in both tables', () => {
  const files = readdirSync(web).filter((f) => f.endsWith('.js') && !f.startsWith('i18n'));
  const keys = new Set();
  for (const f of files) {
    const src = readFileSync(new URL(f, web), 'utf8');
    for (const m of src.matchAll(/\b(?:t|showError|showOwnError|showInfo)\(\s*'([^']+)'/g)) keys.add(m[1]);
    // lowerCamel literals elsewhere (label tables) are keys too
    for (const m of src.matchAll(/'([a-z]+[A-Z][A-Za-z0-9]*)'/g)) keys.add(m[1]);
  }
  for (const sample of ['errorPrefix', 'errRender', 'themeDark', 'modeWipeHint', 'aboutLicense']) {
    assert.ok(keys.has(sample), `the scan misses ${sample}`);
  }
  for (const key of keys) {
    assert.ok(key in TABLES.en, `en lacks ${key}`);
    assert.ok(key in TABLES.ru, `ru lacks ${key}`);
  }
});

/** The real catalogue: $KARVELO_CATALOGUE (a JSON file) or the dump tool of a build, when there is one. */
function realCatalogue() {
  if (process.env.KARVELO_CATALOGUE) return JSON.parse(readFileSync(process.env.KARVELO_CATALOGUE, 'utf8'));
  for (const dir of ['build/release', 'build']) {
    for (const rel of ['tools/karvelo_catalogue', 'karvelo_catalogue', 'tests/karvelo_catalogue']) {
      const bin = new URL(`../../${dir}/${rel}`, import.meta.url);
      if (existsSync(bin)) return JSON.parse(execFileSync(bin.pathname, { encoding: 'utf8' }));
    }
  }
  return null;
}

function catalogueKeys(f) {
  const keys = [f.name, f.hint];
  for (const g of f.groups) {
    keys.push(g.label);
    for (const p of g.params) {
      keys.push(p.label);
      if (p.hint) keys.push(p.hint);
      for (const o of p.options ?? []) keys.push(o.label);
      for (const c of p.chips ?? []) keys.push(c.label);
    }
  }
  for (const pr of f.presets ?? []) keys.push(pr.label);
  return keys;
}

test('every text key of every catalogued filter is in both tables', (ctx) => {
  const cat = realCatalogue();
  if (!cat) {
    ctx.skip('no catalogue dump available');
    return;
  }
  assert.ok(cat.length > 0, 'empty catalogue');
  const lacking = [];
  for (const f of cat) {
    for (const key of catalogueKeys(f)) {
      for (const lang of ['en', 'ru']) if (!(key in TABLES[lang])) lacking.push(`${lang}.${key} (${f.id})`);
    }
  }
  assert.deepEqual(lacking, []);
});

test('no table key under the prefix of a catalogued filter that its entry does not use', (ctx) => {
  const cat = realCatalogue();
  if (!cat) {
    ctx.skip('no catalogue dump available');
    return;
  }
  // "basName" gives the prefix "bas"; "basExposure" and "basHint" share it, "basics" would not.
  const stale = [];
  for (const f of cat) {
    const prefix = f.name.replace(/Name$/, '');
    const used = new Set(catalogueKeys(f));
    const own = new RegExp(`^${prefix}[A-Z0-9]`);
    for (const key of Object.keys(TABLES.en)) if (own.test(key) && !used.has(key)) stale.push(`${key} (${f.id})`);
  }
  assert.deepEqual(stale, []);
});
