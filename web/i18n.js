// Translation lookup over the two tables. The current locale lives here;
// storing it and marking the document are the page's job.

import en from './i18n/en.js';
import ru from './i18n/ru.js';

export const LOCALES = [
  { id: 'ru', label: 'Русский' },
  { id: 'en', label: 'English' },
];

export const TABLES = { ru, en };

let current = 'en';

export function currentLocale() {
  return current;
}

export function isLocale(id) {
  return LOCALES.some((l) => l.id === id);
}

export function setCurrentLocale(id) {
  if (isLocale(id)) current = id;
  return current;
}

/** Locale at start: the stored one when valid, else Russian for a Russian browser, else English. */
export function initialLocale(stored, browserLanguage) {
  if (isLocale(stored)) return stored;
  return String(browserLanguage ?? '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
}

/**
 * Replaces every "{name}" whose name is in values, in one pass, so inserted
 * text is never expanded again; placeholders without a value stay.
 */
export function fill(text, values) {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (m, name) => (Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : m));
}

const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

/** Text of key in the current locale, else English, else the key itself. */
export function t(key, values) {
  const table = TABLES[current];
  const text = own(table, key) ? table[key] : own(en, key) ? en[key] : key;
  return fill(text, values);
}
