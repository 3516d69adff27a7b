// Chain editing: the actions of the filter panel over the page state. The
// state object is read and written through the callbacks given to
// createChainEditor, so the rules run the same in the page and in tests.

import { snapshot, sameSnapshot, UndoStack } from './undo.js';
import { defaultsOf, findFilter } from './params.js';

export const MAX_CHAIN_LEN = 8;

/** What a save of the result writes: the photo and the chain shown as its export starts. */
export function savedState(s) {
  return { image: s.image, ...snapshot(s.chain, s.active) };
}

/**
 * dirty once a save of the result that wrote `saved` is done: cleared only
 * while the photo and the chain shown are still those, so an edit made
 * while the file was being written stays unsaved.
 */
export function dirtyAfterSave(s, saved) {
  return s.dirty && !(saved && s.image === saved.image && sameSnapshot(s, saved));
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/** Active index after removing step r; n is the new length. */
export function activeAfterRemove(active, r, n) {
  if (n === 0) return 0;
  const a = active > r ? active - 1 : active;
  return clamp(a, 0, n - 1);
}

/** Active index after moving a step from f to t. */
export function activeAfterMove(active, f, t) {
  if (active === f) return t;
  if (f < active && active <= t) return active - 1;
  if (t <= active && active < f) return active + 1;
  return active;
}

/**
 * @param {{
 *   get: () => {chain: {filter: string, params: object}[], active: number, image: any, schemas: any[]},
 *   set: (patch: object) => void,
 *   requestRender: (tier: 'draft'|'fit') => void,
 *   endPickerPreview: () => void,
 *   undo?: UndoStack,
 * }} deps
 */
export function createChainEditor({ get, set, requestRender, endPickerPreview, undo = new UndoStack() }) {
  /** Snapshot taken before the first movement of a slider drag. */
  let dragBase = null;

  const current = () => snapshot(get().chain, get().active);

  function commitChain(chain, active) {
    endPickerPreview();
    const before = current();
    const s = get();
    const next = { chain, active: clamp(active, 0, chain.length) };
    set({ chain, active: next.active, dirty: !!s.image && chain.length > 0 });
    if (!sameSnapshot(before, next)) undo.record(before);
    requestRender('fit');
  }

  function chooseFilter(id) {
    const s = get();
    const schema = findFilter(s.schemas, id);
    if (schema) {
      const chain = s.chain.slice();
      const step = { filter: schema.id, params: defaultsOf(schema) };
      if (s.active < chain.length) chain[s.active] = step;
      else if (chain.length < MAX_CHAIN_LEN) chain.push(step);
      else return;
      commitChain(chain, s.active);
    } else if (s.active < s.chain.length) {
      removeStep(s.active);
    } else {
      endPickerPreview();
      set({ active: Math.max(0, s.chain.length - 1) });
      requestRender('fit');
    }
  }

  function selectStep(i) {
    endPickerPreview();
    set({ active: clamp(i, 0, get().chain.length) });
  }

  function removeStep(i) {
    const s = get();
    if (!(i >= 0 && i < s.chain.length)) return;
    const chain = s.chain.filter((_, k) => k !== i);
    commitChain(chain, activeAfterRemove(s.active, i, chain.length));
  }

  function moveStep(from, to) {
    const s = get();
    const n = s.chain.length;
    if (!(from >= 0 && from < n && to >= 0 && to < n) || from === to) return;
    const chain = s.chain.slice();
    const [step] = chain.splice(from, 1);
    chain.splice(to, 0, step);
    commitChain(chain, activeAfterMove(s.active, from, to));
  }

  function changeParams(params, dragging) {
    const s = get();
    const step = s.chain[s.active];
    if (!step) return;
    const before = current();
    const chain = s.chain.slice();
    chain[s.active] = { filter: step.filter, params };
    set({ chain, dirty: !!s.image });
    if (dragging) {
      if (!dragBase) dragBase = before;
      requestRender('draft');
      return;
    }
    const base = dragBase ?? before;
    dragBase = null;
    if (!sameSnapshot(base, { chain, active: s.active })) undo.record(base);
    requestRender('fit');
  }

  function restore(s) {
    endPickerPreview();
    dragBase = null;
    const st = get();
    set({
      chain: s.chain,
      active: Math.min(s.active, s.chain.length),
      dirty: !!st.image && s.chain.length > 0,
    });
    requestRender('fit');
  }

  return {
    commitChain,
    chooseFilter,
    selectStep,
    removeStep,
    moveStep,
    changeParams,
    undo() {
      const s = undo.undo(current());
      if (s) restore(s);
    },
    redo() {
      const s = undo.redo(current());
      if (s) restore(s);
    },
    /** A photo was opened: history starts afresh. */
    clearHistory() {
      undo.clear();
      dragBase = null;
    },
    get canUndo() {
      return undo.canUndo;
    },
    get canRedo() {
      return undo.canRedo;
    },
    history: undo,
  };
}
