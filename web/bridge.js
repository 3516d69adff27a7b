// Page side of the native bridge.
//
// Protocol with the desktop shell:
// - Commands: window.webkit.messageHandlers.karvelo.postMessage(JSON.stringify({cmd, args}))
//   returns a Promise of a JSON text: {"ok": value} on success, {"err": "text"} on failure.
//   args is always an object (empty when the command takes none).
// - Dialogs are commands: "dialog_open" {} -> path or null; "dialog_save" {defaultPath} -> path or null.
//   "window_close" {} destroys the window.
// - "start_files" {} -> [path, ...]: the files the application was started with; the first call
//   takes them, later ones answer [].
// - Events from native: window.__karveloEvent(name, payload):
//     "drop"            {paths: [string, ...]}  files dropped on the window
//     "drag-enter", "drag-over", "drag-leave"   {}  (optional; a drop also ends the drag state)
//     "close-requested" {}  the window's close button was pressed; the window stays open until the
//                           page answers with "window_close".
// - Images: preview://localhost/<slot>?v=<version>; thumbnails:
//   preview://localhost/thumb?p=<encodeURIComponent(path)>&v=<openedAt>.

import { folderOf, withJpegExtension } from './paths.js';
import { APP_VERSION } from './version.js';

const SCHEME_BASE = 'preview://localhost/';

/** @returns {{postMessage: (text: string) => Promise<unknown>} | undefined} */
function handler() {
  return globalThis.window?.webkit?.messageHandlers?.karvelo;
}

/** Whether the shell's message handler is present. */
export function available() {
  return !!handler();
}

/** Parses a reply of the shell into its value, or throws its error text. */
export function parseReply(reply) {
  const msg = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (msg && typeof msg === 'object') {
    if (typeof msg.err === 'string') throw new Error(msg.err);
    if ('ok' in msg) return msg.ok;
  }
  throw new Error('malformed reply from the shell');
}

/** Calls one native command; resolves with its result, rejects with its error text. */
export async function invoke(cmd, args = {}) {
  const h = handler();
  if (!h) throw new Error('backend unavailable outside the app');
  return parseReply(await h.postMessage(JSON.stringify({ cmd, args })));
}

// Event listeners by name; the shell calls window.__karveloEvent.
const listeners = new Map();

function listen(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  return () => listeners.get(name)?.delete(fn);
}

function dispatch(name, payload) {
  for (const fn of [...(listeners.get(name) ?? [])]) {
    try {
      fn(payload ?? {});
    } catch {
      // one failing listener must not stop the others
    }
  }
}

if (globalThis.window) globalThis.window.__karveloEvent = dispatch;

/** The first path of a list of files from the shell (a drop, the start), or undefined. */
function firstPath(paths) {
  return Array.isArray(paths) ? paths.find((x) => typeof x === 'string') : undefined;
}

/** The scheme URL of a preview slot. */
export function slotUrl(slot, version) {
  return `${SCHEME_BASE}${encodeURIComponent(slot)}?v=${version}`;
}

/** Frame of a RenderResult. */
export function frameOf(r) {
  const frame = { kind: 'url', url: slotUrl(r.slot, r.version), w: r.width, h: r.height, version: r.version };
  if (r.hist != null) frame.hist = r.hist;
  return frame;
}

/**
 * The backend adapter over the shell.
 * @param {(cmd: string, args?: object) => Promise<any>} call the command transport (invoke by default)
 */
export function create(call = invoke) {
  /** Path of the photo opened through this adapter. */
  let openedPath = null;

  async function openPath(path) {
    const info = await call('open_image', { path });
    openedPath = path;
    return { ...info, path };
  }

  /** ready: awaited after the dialog, right before the export; its failure fails the save. */
  async function saveFlow(name, saveDir, ready, exportCmd, exportArgs) {
    let start = '';
    if (typeof saveDir === 'string' && saveDir !== '' && (await call('dir_exists', { path: saveDir }).catch(() => false))) {
      start = saveDir;
      if (!/[\\/]$/.test(start)) start += start.includes('\\') ? '\\' : '/';
    } else if (openedPath) {
      start = folderOf(openedPath);
    }
    const chosen = await call('dialog_save', { defaultPath: start + name });
    if (typeof chosen !== 'string' || chosen === '') return null;
    const path = withJpegExtension(chosen);
    await ready?.();
    const r = await call(exportCmd, { path, ...exportArgs });
    return { path, bytes: r.bytes, ms: r.ms };
  }

  return {
    async pickAndOpen() {
      const path = await call('dialog_open', {});
      return typeof path === 'string' && path !== '' ? openPath(path) : null;
    },
    async openDropped(path) {
      return typeof path === 'string' ? openPath(path) : null;
    },
    /** The photo the native side holds open (the page was started anew meanwhile), or null. */
    async openedPhoto() {
      const r = await call('current_image', {});
      if (!r || typeof r !== 'object') return null;
      const { path, ...info } = r;
      openedPath = typeof path === 'string' ? path : null;
      return info;
    },
    thumbUrl(path, openedAt) {
      return `${SCHEME_BASE}thumb?p=${encodeURIComponent(path)}&v=${openedAt}`;
    },
    async close() {
      openedPath = null;
      await call('close_image', {});
    },
    async schema() {
      const text = await call('filters_schema', {});
      return typeof text === 'string' ? JSON.parse(text) : text;
    },
    setPreviewSize(edge) {
      return call('set_preview_size', { edge });
    },
    async renderBase(steps, which, tier, marks) {
      return frameOf(await call('render_base', { steps, which, tier, marks }));
    },
    async renderRegion(rect, outW, outH, which, marks) {
      return frameOf(await call('render_region', { rect, outW, outH, which, marks }));
    },
    saveAs(quality, name, saveDir, ready) {
      return saveFlow(name, saveDir, ready, 'export_jpeg', { quality });
    },
    saveCompare(quality, name, at, saveDir, ready) {
      return saveFlow(name, saveDir, ready, 'export_compare_jpeg', { quality, at });
    },
    async setTitle(name, dirty) {
      try {
        await call('set_doc_title', { name: name ?? null, dirty: !!dirty });
      } catch {
        // the title is cosmetic
      }
    },
    onDrop(handlers) {
      const offs = [
        listen('drag-enter', () => handlers.over(true)),
        listen('drag-over', () => handlers.over(true)),
        listen('drag-leave', () => handlers.over(false)),
        listen('drop', (e) => {
          handlers.over(false);
          const p = firstPath(e.paths);
          if (p !== undefined) handlers.drop(p, p);
        }),
      ];
      return () => offs.forEach((off) => off());
    },
    /** The first file the application was started with, or null; one photo is open at a time. */
    async startFile() {
      return firstPath(await call('start_files', {})) ?? null;
    },
    onCloseRequested(shouldAsk, ask) {
      const destroy = () => call('window_close', {}).catch(() => {});
      return listen('close-requested', () => {
        if (shouldAsk()) ask(destroy);
        else destroy();
      });
    },
    async versions() {
      return { app: APP_VERSION, engine: await call('engine_version', {}) };
    },
    notices() {
      return call('third_party_notices', {});
    },
    async openExternal(url) {
      try {
        await call('open_external', { url });
      } catch {
        // nothing to tell the user
      }
    },
  };
}
