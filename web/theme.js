// Colour theme: "light", "dark" or "system" (anything else stored).

export const THEME_KEY = 'theme';

export function themeOf(stored) {
  return stored === 'light' || stored === 'dark' ? stored : 'system';
}

/** The theme button cycles system, dark, light. */
export function nextTheme(theme) {
  return { system: 'dark', dark: 'light', light: 'system' }[themeOf(theme)];
}

export const THEME_LABEL = { system: 'themeSystem', light: 'themeLight', dark: 'themeDark' };

/** Local storage, or null when the page cannot reach it. */
export function safeStorage(win = globalThis) {
  try {
    const s = win.localStorage;
    if (!s) return null;
    s.getItem('theme');
    return s;
  } catch {
    return null;
  }
}

export function readKey(storage, key) {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeKey(storage, key, value) {
  try {
    storage?.setItem(key, value);
    return !!storage;
  } catch {
    return false;
  }
}
