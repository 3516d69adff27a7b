// The zoomable viewer: base frames with sharper region renders laid over
// them when zoomed in, the compare layers (reveal, wipe, peek), the zoom
// plate, and the histogram overlay.

import { h } from './dom.js';
import { t } from './i18n.js';
import { latestOnlyRunner } from './runner.js';
import { focusKind } from './attention.js';
import { viewerKeyAction } from './keys.js';
import {
  FIT_VIEW, ZOOM_STEP, aboveNative, clampPan, clipPercent, divider, geometry, histPoint, histogramSeries, isZoomed,
  limitedSplit, rectContains, regionNeeded, regionOutSize, stepReveal, toggleNative, visibleRect, wheelStep,
  zoomAbout, zoomPercent, HIST_W, HIST_H,
} from './view.js';

const REGION_DELAY_MS = 120;
const PLATE_MS = 1600;
const px = (v) => `${v}px`;

/** Pointer capture, when the pointer can still be captured. */
function capture(el, id) {
  try {
    el.setPointerCapture?.(id);
  } catch {
    // the pointer is already gone
  }
}

/**
 * @param {any} app the page: {S, set, regionRender(rect, outW, outH, which), previewWidth(), attention (attention.js)}
 * @param {{role?: 'single'|'left'|'right'}} opts
 *   single: the viewer of modes "result" and "wipe"; left and right: the side-by-side pair
 */
export function createViewer(app, { role = 'single' } = {}) {
  const wheelCompare = role === 'single';
  const primary = role !== 'left';
  const tagAfter = role === 'right';

  const layer = (name) => {
    const base = h('img', { class: 'base', alt: '', draggable: false });
    const region = h('img', { class: 'region', alt: '', draggable: false, hidden: true });
    return { el: h('div', { class: `layer ${name}` }, base, region), base, region, which: name, state: null };
  };
  const source = layer('source');
  const result = layer('result');
  const handle = h('div', { class: 'wipe-handle', hidden: true }, h('div', { class: 'wipe-line' }));
  const tagBefore = h('div', { class: 'tag before', hidden: true });
  const tagAfterEl = h('div', { class: 'tag after', hidden: true });
  const plate = h('div', { class: 'plate', hidden: true });
  // Focusable, and focused by a press or the wheel on it, so that its keys follow the user's
  // attention; the pane that handles the keys keeps one focus key across a change of layout.
  const pane = h('div', {
    class: ['viewer', role], tabIndex: 0, dataset: { viewer: role, fk: primary ? 'viewer' : 'viewer-left' },
  }, source.el, result.el, handle, tagBefore, tagAfterEl, plate);
  const takeFocus = () => pane.focus({ preventScroll: true });
  pane.addEventListener('pointerdown', takeFocus, true);

  let S = app.S;
  let C = { w: 0, h: 0 };
  let dpr = window.devicePixelRatio || 1;
  const runners = { result: latestOnlyRunner(), source: latestOnlyRunner() };
  let counter = 0;
  let regionTimer = null;
  let plateTimer = null;
  let last = {};

  const geo = () => geometry({ w: S.image?.width ?? 0, h: S.image?.height ?? 0 }, C, dpr);
  const peekOn = () => role === 'left' || S.peek;
  const mode = () => (role === 'single' ? S.mode : 'result');
  const sourceShown = () => peekOn() || mode() === 'wipe' || (mode() === 'result' && S.reveal < 1);

  function setView(v) {
    if (v === S.view) return;
    app.set({ view: v });
    showPlate(false);
  }

  // Each pane shows the plate for the zoom and pan made over it, the left one of a pair too.
  function showPlate(reveal) {
    const g = geo();
    const v = S.view;
    if (reveal) {
      plate.textContent = t('revealPct', { v: Math.round(S.reveal * 100) });
      plate.title = t('revealTip');
    } else if (isZoomed(v)) {
      plate.textContent = t('zoomPct', { v: zoomPercent(g, v) });
      plate.title = t('zoomTipFit');
    } else {
      plate.textContent = t('zoomFit');
      plate.title = t('zoomTip100');
    }
    plate.hidden = false;
    clearTimeout(plateTimer);
    plateTimer = setTimeout(() => (plate.hidden = true), PLATE_MS);
  }

  // Region renders ---------------------------------------------------------
  function scheduleRegions() {
    clearTimeout(regionTimer);
    regionTimer = setTimeout(fetchRegions, REGION_DELAY_MS);
  }
  function dropRegion(l) {
    l.state = null;
  }
  function fetchRegions() {
    regionTimer = null;
    if (!S.image) return;
    const g = geo();
    const v = S.view;
    if (!regionNeeded(g, v, app.previewWidth())) {
      counter++;
      dropRegion(result);
      dropRegion(source);
      paint();
      return;
    }
    const r = visibleRect(g, v, 0.15);
    const seen = visibleRect(g, v, 0);
    if (!r || !seen) return;
    const my = ++counter;
    const image = S.image;
    const { outW, outH } = regionOutSize(g, v, r);
    const wanted = [];
    if (!peekOn() && !rectContains(result.state?.rect, seen)) wanted.push(result);
    if (sourceShown() && !rectContains(source.state?.rect, seen)) wanted.push(source);
    if (!wanted.length) return;
    const jobs = wanted.map((l) => runners[l.which].run(() => app.regionRender(r, outW, outH, l.which)).catch(() => null));
    Promise.all(jobs).then((frames) => {
      // An answer for a view, frame or photo that has moved on is dropped.
      if (my !== counter || S.image !== image) return;
      wanted.forEach((l, i) => {
        if (frames[i]) l.state = { frame: frames[i], rect: r };
      });
      paint();
    });
  }

  // Input ------------------------------------------------------------------
  const anchorOf = (e) => {
    const b = pane.getBoundingClientRect();
    return [e.clientX - b.left - b.width / 2, e.clientY - b.top - b.height / 2];
  };

  pane.addEventListener('wheel', (e) => {
    // An open list or menu keeps the focus it has.
    if (!app.attention?.popupOpen()) takeFocus();
    if (!S.image) return;
    if (e.ctrlKey) {
      e.preventDefault();
      setView(zoomAbout(geo(), S.view, Math.exp(-e.deltaY * 0.0015), ...anchorOf(e)));
      return;
    }
    if (!wheelCompare || S.peek || e.altKey || e.shiftKey || e.metaKey) return;
    e.preventDefault();
    const step = wheelStep(e.deltaY, e.deltaMode);
    if (S.mode === 'wipe') {
      const g = geo();
      const next = Math.min(1, Math.max(0, limitedSplit(g, S.view, S.split) - step * 0.02));
      app.set({ split: limitedSplit(g, S.view, next) });
    } else if (S.mode === 'result') {
      app.set({ reveal: Math.min(1, Math.max(0, S.reveal - step * 0.05)) });
      queueMicrotask(() => showPlate(true));
    }
  }, { passive: false });

  let gesture = null;
  pane.addEventListener('pointerdown', (e) => {
    if (!S.image || (e.button !== 0 && e.button !== 1) || e.ctrlKey || e.shiftKey || e.altKey || e.metaKey) return;
    if (e.target.closest?.('.wipe-handle')) return;
    e.preventDefault();
    capture(pane, e.pointerId);
    gesture = { id: e.pointerId, button: e.button, x: e.clientX, y: e.clientY, pan: S.view, moved: false };
  });
  pane.addEventListener('pointermove', (e) => {
    if (!gesture || e.pointerId !== gesture.id) return;
    const dx = e.clientX - gesture.x;
    const dy = e.clientY - gesture.y;
    if (Math.abs(dx) + Math.abs(dy) > 5) gesture.moved = true;
    if (isZoomed(S.view)) setView(clampPan(geo(), { scale: S.view.scale, x: gesture.pan.x + dx, y: gesture.pan.y + dy }));
  });
  const endGesture = (e) => {
    if (!gesture || e.pointerId !== gesture.id) return;
    const g = gesture;
    gesture = null;
    if (e.type !== 'pointerup' || g.button !== 0 || g.moved) return;
    if (isZoomed(S.view)) setView(FIT_VIEW);
    else setView(toggleNative(geo(), S.view, ...anchorOf(e)));
  };
  pane.addEventListener('pointerup', endGesture);
  pane.addEventListener('pointercancel', endGesture);

  handle.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    capture(handle, e.pointerId);
    const move = (ev) => {
      const b = pane.getBoundingClientRect();
      if (b.width > 0) app.set({ split: limitedSplit(geo(), S.view, (ev.clientX - b.left) / b.width) });
    };
    const up = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', up);
      handle.removeEventListener('pointercancel', up);
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
    handle.addEventListener('pointercancel', up);
  });

  // A Space the viewer took is not released onto a focused button either.
  let spaceTaken = false;
  function onKey(e) {
    if (!primary || !S.image || !pane.isConnected) return;
    const attention = app.attention;
    const action = viewerKeyAction(e, {
      modal: !!S.ask || S.aboutOpen || S.notices !== null, popup: !!attention?.popupOpen(), operating: !!attention?.operating(),
      focus: focusKind(e.target instanceof Element ? e.target : null), over: !!attention?.overViewer(),
      mode: mode(), wheelCompare, peek: S.peek, zoomed: isZoomed(S.view),
    });
    if (!action) return;
    // Taken before any control sees it, so a focused button or row never acts on it as well.
    e.preventDefault();
    e.stopPropagation();
    if (e.key === ' ') spaceTaken = true;
    const g = geo();
    switch (action) {
      case 'reveal-none':
      case 'reveal-more':
      case 'reveal-less':
        app.set({ reveal: action === 'reveal-none' ? 0 : stepReveal(S.reveal, action === 'reveal-more' ? 0.05 : -0.05) });
        queueMicrotask(() => showPlate(true));
        break;
      case 'fit':
        setView(FIT_VIEW);
        break;
      case 'zoom-in':
        setView(zoomAbout(g, S.view, ZOOM_STEP, 0, 0));
        break;
      case 'zoom-out':
        setView(zoomAbout(g, S.view, 1 / ZOOM_STEP, 0, 0));
        break;
      default:
        setView(isZoomed(S.view) ? FIT_VIEW : toggleNative(g, S.view, 0, 0));
    }
  }
  function onKeyUp(e) {
    if (e.key !== ' ' || !spaceTaken) return;
    spaceTaken = false;
    e.preventDefault();
    e.stopPropagation();
  }
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('keyup', onKeyUp, true);

  const onResize = () => {
    dpr = window.devicePixelRatio || 1;
  };
  window.addEventListener('resize', onResize);
  const observer = typeof ResizeObserver === 'function'
    ? new ResizeObserver(() => {
      const b = pane.getBoundingClientRect();
      dpr = window.devicePixelRatio || 1;
      if (b.width === C.w && b.height === C.h) return;
      C = { w: b.width, h: b.height };
      const v = clampPan(geo(), S.view);
      if (v.x !== S.view.x || v.y !== S.view.y) app.set({ view: v });
      paint();
      scheduleRegions();
    })
    : null;
  observer?.observe(pane);

  // Drawing ----------------------------------------------------------------
  function placeLayer(l, g, v, frame, shown, clipLeft, opacity) {
    l.el.hidden = !shown || !frame;
    if (l.el.hidden) return;
    const w = g.F.w * v.scale;
    const hgt = g.F.h * v.scale;
    const L = g.C.w / 2 + v.x - w / 2;
    const T = g.C.h / 2 + v.y - hgt / 2;
    Object.assign(l.el.style, { left: px(L), top: px(T), width: px(w), height: px(hgt), opacity: String(opacity) });
    l.el.style.clipPath = clipLeft > 0 ? `inset(0 0 0 ${clipLeft}px)` : '';
    l.el.classList.toggle('pixelated', aboveNative(g, v));
    if (l.base.getAttribute('src') !== frame.url) l.base.src = frame.url;
    const st = l.state;
    l.region.hidden = !st;
    if (st) {
      const P = g.I.w / g.F.w;
      const k = v.scale / P;
      if (l.region.getAttribute('src') !== st.frame.url) l.region.src = st.frame.url;
      Object.assign(l.region.style, {
        left: px(st.rect.x * k), top: px(st.rect.y * k), width: px(st.rect.w * k), height: px(st.rect.h * k),
      });
    }
  }

  function paint() {
    if (!S.image) return;
    const g = geo();
    const v = S.view;
    const peek = peekOn();
    const m = mode();
    const resultFrame = S.result;
    const { D, wipeAt } = divider(g, v, S.split);
    const wipe = m === 'wipe' && !peek;
    placeLayer(source, g, v, S.source, sourceShown() || !S.result, 0, 1);
    const L = g.C.w / 2 + v.x - (g.F.w * v.scale) / 2;
    placeLayer(result, g, v, resultFrame, !peek, wipe ? Math.max(0, D - L) : 0,
      m === 'result' && !peek && S.reveal < 1 ? S.reveal : 1);
    handle.hidden = !wipe;
    if (wipe) handle.style.left = px(D - 6);
    tagBefore.hidden = !(wipe || peek);
    tagBefore.textContent = t('labelBefore');
    tagAfterEl.hidden = !(wipe || (tagAfter && !peek));
    tagAfterEl.textContent = t('labelAfter');
    pane.title = t('viewerHint');
    // The compare export splits where the divider stands (or would stand in wipe mode).
    if (role === 'single' && Math.abs(S.wipeAt - wipeAt) > 1e-9) app.set({ wipeAt });
  }

  return {
    el: pane,
    update(next) {
      S = next;
      const key = {
        rv: S.result?.version, sv: S.source?.version, shown: sourceShown(), peek: peekOn(), view: S.view,
      };
      if (key.rv !== last.rv) {
        dropRegion(result);
        counter++;
      }
      if (key.sv !== last.sv) {
        dropRegion(source);
        counter++;
      }
      let trigger = key.rv !== last.rv || key.sv !== last.sv || key.shown !== last.shown || key.peek !== last.peek;
      if (key.view !== last.view) {
        // Answers still on their way belong to the old view.
        counter++;
        const g = geo();
        if (!regionNeeded(g, S.view, app.previewWidth())) {
          dropRegion(result);
          dropRegion(source);
        } else {
          const seen = visibleRect(g, S.view, 0);
          for (const l of [result, source]) if (l.state && !rectContains(l.state.rect, seen)) dropRegion(l);
        }
        trigger = true;
      }
      last = key;
      paint();
      if (trigger) scheduleRegions();
    },
    destroy() {
      clearTimeout(regionTimer);
      clearTimeout(plateTimer);
      observer?.disconnect();
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onKeyUp, true);
      window.removeEventListener('resize', onResize);
    },
    /** Counter of region requests (for tests of late answers). */
    get regionCounter() {
      return counter;
    },
  };
}

/** Histogram overlay with the two clipping-mark buttons. */
export function histogramView(app) {
  const canvas = h('canvas', { class: 'hist-canvas' });
  const under = h('button', { class: 'clip under', dataset: { fk: 'clip-under' }, onclick: () => app.scheduler.toggleMarks('under') });
  const over = h('button', { class: 'clip over', dataset: { fk: 'clip-over' }, onclick: () => app.scheduler.toggleMarks('over') });
  const el = h('div', { class: 'histogram', dataset: { hist: '1' } }, canvas, under, over);
  let drawn = null;
  return {
    el,
    update(S) {
      const hist = S.histogram;
      el.hidden = !(S.showHist && hist);
      if (el.hidden) return;
      el.title = t('histHint');
      const total = hist.total;
      under.classList.toggle('hot', hist.under > 0);
      under.classList.toggle('on', S.under);
      under.title = t('clipUnderHint', { p: clipPercent(hist.under, total) });
      under.setAttribute('aria-pressed', String(S.under));
      over.classList.toggle('hot', hist.over > 0);
      over.classList.toggle('on', S.over);
      over.title = t('clipOverHint', { p: clipPercent(hist.over, total) });
      over.setAttribute('aria-pressed', String(S.over));
      const d = Math.max(1, window.devicePixelRatio || 1);
      if (drawn === hist && canvas.width === Math.round(HIST_W * d)) return;
      drawn = hist;
      canvas.width = Math.round(HIST_W * d);
      canvas.height = Math.round(HIST_H * d);
      const ctx = canvas.getContext('2d');
      if (!ctx) return;
      ctx.setTransform(d, 0, 0, d, 0, 0);
      ctx.clearRect(0, 0, HIST_W, HIST_H);
      const { series, top } = histogramSeries(hist);
      const fills = {
        luma: 'rgba(180, 186, 200, 0.28)', r: 'rgba(230, 60, 60, 0.55)', g: 'rgba(60, 200, 90, 0.55)', b: 'rgba(70, 120, 245, 0.55)',
      };
      for (const s of series) {
        ctx.globalCompositeOperation = s.key === 'luma' ? 'source-over' : 'lighter';
        ctx.beginPath();
        ctx.moveTo(0, HIST_H);
        for (let k = 0; k < 256; k++) ctx.lineTo(...histPoint(k, s.bins[k], top));
        ctx.lineTo(HIST_W, HIST_H);
        ctx.closePath();
        ctx.fillStyle = fills[s.key];
        ctx.fill();
      }
      ctx.globalCompositeOperation = 'source-over';
    },
  };
}
