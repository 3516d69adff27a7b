// Render scheduling: which preview tier is asked for and when, the picker's
// hover preview with its delayed "fit" render, and the preview edge sent to
// the native side.

import { latestOnlyRunner } from './runner.js';
import { defaultsOf, findFilter, sanitizeParams } from './params.js';
import { MAX_CHAIN_LEN } from './chain.js';

export const DEFAULT_PREVIEW_EDGE = 1600;
export const PICKER_FIT_DELAY_MS = 250;

/** Preview edge for a pane of w x h CSS pixels at device pixel ratio d. */
export function previewEdgeFor(w, h, d) {
  const ratio = Math.max(1, Number.isFinite(d) ? d : 1);
  return Math.min(4096, Math.max(DEFAULT_PREVIEW_EDGE, Math.ceil((Math.max(w, h) * ratio) / 256) * 256));
}

/** Whether a newly computed edge must be sent, given the one sent last (0: none). */
export function edgeNeedsSending(edge, previous) {
  return previous <= 0 || Math.abs(edge - previous) > previous * 0.1;
}

/** Width of the fit tier for the open photo and the edge sent last (0 when either is missing). */
export function previewWidthOf(image, edge) {
  if (!image || !(edge > 0)) return 0;
  const long = Math.max(image.width, image.height);
  return long <= edge ? image.width : Math.round((image.width * edge) / long);
}

/** Clipping-mark bits sent with a render. */
export function marksOf(over, under) {
  return (over ? 1 : 0) + (under ? 2 : 0);
}

/**
 * The steps sent for a render: the chain, with a picker preview put at the
 * active index (null preview: none; {none: true}: the active step left out).
 */
export function stepsForRender(chain, active, preview) {
  const steps = chain.map((s) => ({ filter: s.filter, params: s.params }));
  if (!preview) return steps;
  if (preview.none) {
    if (active < steps.length) steps.splice(active, 1);
  } else if (active < steps.length) {
    steps[active] = preview.step;
  } else if (steps.length < MAX_CHAIN_LEN) {
    steps.push(preview.step);
  }
  return steps;
}

/**
 * @param {{
 *   get: () => {backend: any, image: any, chain: any[], active: number, schemas: any[], over: boolean, under: boolean},
 *   set: (patch: object) => void,
 *   showError: (prefixKey: string, failure: unknown) => void,
 *   timers?: {setTimeout: typeof setTimeout, clearTimeout: typeof clearTimeout},
 * }} deps
 */
export function createRenderScheduler({ get, set, showError, timers = globalThis }) {
  const runner = latestOnlyRunner();
  /** @type {null | {none: true} | {step: {filter: string, params: object}}} */
  let preview = null;
  let fitTimer = null;

  // Which steps the native session's chain was last built from by our base
  // renders. The native side takes concurrent renders in any order, so this
  // is known only once every render sent since the last quiet moment carried
  // the same steps and succeeded; otherwise, and for another photo, unknown.
  const native = { inFlight: 0, keys: new Set(), failed: false, steps: null, image: null };
  /** The result render asked for last: its steps and its promise. */
  let newest = null;

  function baseRender(s, steps, which, tier, marks) {
    const key = JSON.stringify(steps);
    const image = s.image;
    if (native.inFlight++ === 0) {
      native.keys.clear();
      native.failed = false;
    }
    native.keys.add(key);
    native.steps = null;
    const settle = (ok) => {
      if (!ok) native.failed = true;
      if (--native.inFlight > 0) return;
      native.steps = !native.failed && native.keys.size === 1 ? key : null;
      native.image = image;
    };
    return s.backend.renderBase(steps, which, tier, marks).then((frame) => {
      settle(true);
      return frame;
    }, (err) => {
      settle(false);
      throw err;
    });
  }

  function cancelTimer() {
    if (fitTimer !== null) timers.clearTimeout(fitTimer);
    fitTimer = null;
  }

  /** A result render of the whole preview; its frame, null when superseded; rejects with the failure. */
  function renderResult(tier) {
    const s = get();
    if (!s.backend || !s.image) return Promise.resolve(null);
    set({ busy: true });
    const steps = stepsForRender(s.chain, s.active, preview);
    const marks = marksOf(s.over, s.under);
    const image = s.image;
    const done = runner
      .run(() => baseRender(s, steps, 'result', tier, marks))
      .then((frame) => {
        // A frame of a photo that has since been replaced is never shown.
        if (frame && get().image === image) {
          const patch = { result: frame };
          if (frame.hist) patch.histogram = frame.hist;
          set(patch);
        }
        return frame;
      })
      .finally(() => set({ busy: runner.busy }));
    newest = { key: JSON.stringify(steps), done };
    return done;
  }

  function requestRender(tier) {
    return renderResult(tier).then(() => {}, (err) => showError('errRender', err));
  }

  /**
   * Before an export: ends any picker preview and makes sure the native chain
   * is built from the committed steps, rendering them unless the last base
   * renders already did. Rejects with the failure of that render.
   */
  async function settleCommitted() {
    for (;;) {
      endPickerPreview();
      const s = get();
      if (!s.backend || !s.image) return;
      const key = JSON.stringify(stepsForRender(s.chain, s.active, null));
      if (!runner.busy && native.inFlight === 0 && native.image === s.image && native.steps === key) return;
      // A render of these steps already on its way is waited for rather than repeated.
      await (runner.busy && newest?.key === key ? newest.done : renderResult('fit'));
    }
  }

  /**
   * Picker hover preview. id undefined: the preview ends; null or an id not in
   * the catalogue: the active step is left out; a filter id: that filter with
   * the given values (a preset) or its defaults.
   */
  function setPickerPreview(id, values) {
    cancelTimer();
    const s = get();
    if (id === undefined) {
      if (!preview) return;
      preview = null;
      if (s.image) requestRender('fit');
      return;
    }
    const schema = findFilter(s.schemas, id);
    preview = schema
      ? { step: { filter: schema.id, params: values ? sanitizeParams(schema, values) : defaultsOf(schema) } }
      : { none: true };
    if (s.image) {
      requestRender('draft');
      fitTimer = timers.setTimeout(() => {
        fitTimer = null;
        requestRender('fit');
      }, PICKER_FIT_DELAY_MS);
    }
  }

  function endPickerPreview() {
    cancelTimer();
    preview = null;
  }

  function toggleMarks(which) {
    const s = get();
    if (which === 'over') set({ over: !s.over });
    else if (which === 'under') set({ under: !s.under });
    else {
      const on = !s.over && !s.under;
      set({ over: on, under: on });
    }
    return requestRender('fit');
  }

  /** Sends the edge when it moved by more than 10 %, then renders source and result. */
  async function updatePreviewEdge(paneW, paneH, dpr) {
    const s = get();
    if (!s.backend || !s.image) return;
    const edge = previewEdgeFor(paneW, paneH, dpr);
    if (!edgeNeedsSending(edge, s.previewEdge)) return;
    set({ previewEdge: edge });
    const image = s.image;
    try {
      await s.backend.setPreviewSize(edge);
      const source = await baseRender(s, stepsForRender(get().chain, 0, null), 'source', 'fit', 0);
      if (get().image !== image) return;
      set({ source });
    } catch (err) {
      showError('errRender', err);
      return;
    }
    await requestRender('fit');
  }

  /** Region renders for the viewer: the current marks for "result", none for "source". */
  function renderRegion(rect, outW, outH, which) {
    const s = get();
    const marks = which === 'result' ? marksOf(s.over, s.under) : 0;
    return s.backend.renderRegion(rect, outW, outH, which, marks);
  }

  return {
    requestRender,
    settleCommitted,
    setPickerPreview,
    endPickerPreview,
    toggleMarks,
    updatePreviewEdge,
    renderRegion,
    get previewing() {
      return preview !== null;
    },
    get busy() {
      return runner.busy;
    },
  };
}

/**
 * Turns the events of a range input into edits: every movement is a drag
 * step, and the release commits once, also when the value ended where the
 * drag started (the input's own change event does not fire then).
 * @param {(value: number, dragging: boolean) => void} emit
 */
export function sliderGesture(emit) {
  let moved = false;
  let last = 0;
  return {
    input(value) {
      moved = true;
      last = value;
      emit(value, true);
    },
    release() {
      if (!moved) return;
      moved = false;
      emit(last, false);
    },
  };
}
