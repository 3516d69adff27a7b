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

  function cancelTimer() {
    if (fitTimer !== null) timers.clearTimeout(fitTimer);
    fitTimer = null;
  }

  function requestRender(tier) {
    const s = get();
    if (!s.backend || !s.image) return Promise.resolve();
    set({ busy: true });
    const steps = stepsForRender(s.chain, s.active, preview);
    const marks = marksOf(s.over, s.under);
    const image = s.image;
    return runner
      .run(() => s.backend.renderBase(steps, 'result', tier, marks))
      .then(
        (frame) => {
          // A frame of a photo that has since been replaced is never shown.
          if (frame && get().image === image) {
            const patch = { result: frame };
            if (frame.hist) patch.histogram = frame.hist;
            set(patch);
          }
        },
        (err) => showError('errRender', err),
      )
      .finally(() => set({ busy: runner.busy }));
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
      const source = await s.backend.renderBase(get().chain, 'source', 'fit', 0);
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
