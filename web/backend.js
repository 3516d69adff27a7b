// Choosing the backend: the shell's bridge inside the app, or a stand-alone
// stand-in when the page is opened on its own (for example in a browser).

import { APP_NAME, APP_VERSION } from './version.js';

export const UNAVAILABLE = 'backend unavailable outside the app';

/** Window title text for a photo name and dirty flag. */
export function titleFor(name, dirty) {
  const base = `${APP_NAME} ${APP_VERSION}`;
  return name == null ? base : `${base} \u2014 ${name}${dirty ? ' *' : ''}`;
}

/** @param {{doc?: Document, open?: (url: string, target: string, features: string) => unknown}} env */
export function standaloneBackend(env = {}) {
  const fail = async () => {
    throw new Error(UNAVAILABLE);
  };
  return {
    standalone: true,
    pickAndOpen: async () => null,
    openDropped: async () => null,
    thumbUrl: () => '',
    close: async () => {},
    schema: async () => [],
    setPreviewSize: async () => 0,
    renderBase: fail,
    renderRegion: fail,
    saveAs: async () => null,
    saveCompare: async () => null,
    async setTitle(name, dirty) {
      if (env.doc) env.doc.title = titleFor(name, dirty);
    },
    onDrop: () => () => {},
    startFile: async () => null,
    onCloseRequested: () => () => {},
    versions: async () => ({ app: APP_VERSION, engine: APP_VERSION }),
    notices: async () => null,
    async openExternal(url) {
      env.open?.(url, '_blank', 'noopener,noreferrer');
    },
  };
}

/** The shell's adapter when its message handler is present, else the stand-alone one. */
export async function selectBackend(win = globalThis.window) {
  if (win?.webkit?.messageHandlers?.karvelo) {
    const bridge = await import('./bridge.js');
    return bridge.create();
  }
  return standaloneBackend({ doc: win?.document, open: win?.open?.bind(win) });
}
