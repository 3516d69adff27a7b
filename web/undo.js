// Undo history of chain edits: snapshots of {chain, active}.

export const UNDO_LIMIT = 200;

/** @param {{filter: string, params: object}[]} chain @param {number} active */
export function snapshot(chain, active) {
  return { chain: structuredClone(chain), active };
}

/** Snapshots are equal when their chains serialise identically. */
export function sameSnapshot(a, b) {
  return JSON.stringify(a.chain) === JSON.stringify(b.chain);
}

export class UndoStack {
  constructor(limit = UNDO_LIMIT) {
    this.limit = limit;
    this.past = [];
    this.future = [];
  }
  record(s) {
    this.past.push(s);
    if (this.past.length > this.limit) this.past.shift();
    this.future = [];
  }
  undo(current) {
    if (!this.past.length) return null;
    const s = this.past.pop();
    this.future.push(current);
    return s;
  }
  redo(current) {
    if (!this.future.length) return null;
    const s = this.future.pop();
    this.past.push(current);
    return s;
  }
  clear() {
    this.past = [];
    this.future = [];
  }
  get canUndo() {
    return this.past.length > 0;
  }
  get canRedo() {
    return this.future.length > 0;
  }
}
