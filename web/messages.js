// The error line and the short info messages. Both are kept as keys and
// values, not as finished text, so they follow a change of language.

export const INFO_MS = 6000;

/** The text of a failure: an Error's message, or the value as text. */
export function failureText(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

/**
 * @param {{set: (patch: object) => void, getError: () => any,
 *   timers?: {setTimeout: typeof setTimeout, clearTimeout: typeof clearTimeout}}} deps
 *   getError: the error line's current value
 */
export function createMessages({ set, getError, timers = globalThis }) {
  let timer = null;
  const stopTimer = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };
  return {
    /** Error line: a translated prefix naming the action, then the backend's text. */
    showError(prefixKey, failure) {
      set({ error: { prefixKey, text: failureText(failure) } });
    },
    /** Error line with a text of its own. */
    showOwnError(key, values) {
      set({ error: { key, values } });
    },
    /** Info message for 6 seconds; a newer one restarts the time. */
    showInfo(key, values) {
      stopTimer();
      timer = timers.setTimeout(() => {
        timer = null;
        set({ info: null });
      }, INFO_MS);
      set({ info: { key, values } });
    },
    closeError() {
      set({ error: null });
    },
    /** Clears the error line when it shows a failure of that action (prefix key). */
    clearErrorOf(prefixKey) {
      if (getError()?.prefixKey === prefixKey) set({ error: null });
    },
    closeInfo() {
      stopTimer();
      set({ info: null });
    },
  };
}

/**
 * What the message line shows: only the error line when both exist.
 * @param {{error: any, info: any}} S @param {(key: string, values?: object) => string} t
 * @returns {null | {kind: 'error'|'info', text: string}}
 */
export function shownMessage(S, t) {
  if (S.error) {
    const e = S.error;
    const text = e.key ? t(e.key, e.values) : `${t(e.prefixKey)}: ${e.text}`;
    return { kind: 'error', text: `${t('errorPrefix')}: ${text}` };
  }
  if (S.info) return { kind: 'info', text: t(S.info.key, S.info.values) };
  return null;
}
