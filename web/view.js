// Viewer geometry: fitting, zoom and pan, the wipe divider, the region to
// render when zoomed in, and the histogram's drawing rules. No DOM here.

export const FIT_VIEW = Object.freeze({ scale: 1, x: 0, y: 0 });
export const ZOOM_STEP = 1.25;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

/**
 * Geometry of a photo I {w, h} in a pane C {w, h} at device pixel ratio d.
 * F: fitted size; N: scale at which one photo pixel covers one device pixel.
 */
export function geometry(I, C, d = 1) {
  const ok = I.w > 0 && I.h > 0 && C.w > 0 && C.h > 0;
  const k = ok ? Math.min(C.w / I.w, C.h / I.h) : 0;
  const F = { w: I.w * k, h: I.h * k };
  const ratio = Math.max(1, Number.isFinite(d) ? d : 1);
  const N = F.w > 0 ? I.w / (F.w * ratio) : 1;
  return { I, C, d: ratio, F, N, max: Math.max(8, 2 * N) };
}

/** The view with its pan kept inside the limits. */
export function clampPan(g, v) {
  const lx = Math.max(0, (g.F.w * v.scale - g.C.w) / 2);
  const ly = Math.max(0, (g.F.h * v.scale - g.C.h) / 2);
  return { scale: v.scale, x: clamp(v.x, -lx, lx), y: clamp(v.y, -ly, ly) };
}

/** Zoom by factor about (ax, ay) relative to the pane's centre; stops once at 1:1. */
export function zoomAbout(g, v, factor, ax, ay) {
  const old = v.scale;
  let next = clamp(old * factor, 1, g.max);
  if (g.N > 1 && ((old < g.N && next > g.N) || (old > g.N && next < g.N))) next = g.N;
  if (next === old) return v;
  if (next === 1) return FIT_VIEW;
  const f = next / old;
  return clampPan(g, { scale: next, x: ax - (ax - v.x) * f, y: ay - (ay - v.y) * f });
}

/** 1:1 about an anchor, or the fit view when the photo is not larger than the pane. */
export function toggleNative(g, v, ax, ay) {
  if (g.N <= 1) return FIT_VIEW;
  return zoomAbout(g, v, g.N / v.scale, ax, ay);
}

export const zoomPercent = (g, v) => Math.round((v.scale / g.N) * 100);
export const isZoomed = (v) => v.scale > 1;
export const aboveNative = (g, v) => v.scale > g.N * 1.001;

/** Left and right edges of the photo on screen, clamped to the pane. */
export function photoEdges(g, v) {
  const L = g.C.w / 2 + v.x - (g.F.w * v.scale) / 2;
  return { L, left: clamp(L, 0, g.C.w), right: clamp(L + g.F.w * v.scale, 0, g.C.w) };
}

/** split limited to the photo's visible extent. */
export function limitedSplit(g, v, split) {
  if (!(g.C.w > 0)) return clamp(split, 0, 1);
  const e = photoEdges(g, v);
  return clamp(split, e.left / g.C.w, e.right / g.C.w);
}

/** Divider position in pane pixels and as a fraction of the photo (used by the compare export). */
export function divider(g, v, split) {
  const D = Math.round(g.C.w * limitedSplit(g, v, split));
  const { L } = photoEdges(g, v);
  const width = g.F.w * v.scale;
  return { D, wipeAt: width > 0 ? clamp((D - L) / width, 0, 1) : 0.5 };
}

/** Whether the photo is shown more than 2 % wider, in device pixels, than the fit tier. */
export function regionNeeded(g, v, previewWidth) {
  return previewWidth > 0 && g.F.w * v.scale * g.d > previewWidth * 1.02;
}

/** Visible rectangle in photo pixels with margin m, or null. */
export function visibleRect(g, v, m) {
  if (!(g.F.w > 0)) return null;
  const s = g.I.w / g.F.w;
  const left = ((-g.C.w / 2 - v.x) / v.scale + g.F.w / 2) * s;
  const right = ((g.C.w / 2 - v.x) / v.scale + g.F.w / 2) * s;
  const top = ((-g.C.h / 2 - v.y) / v.scale + g.F.h / 2) * s;
  const bottom = ((g.C.h / 2 - v.y) / v.scale + g.F.h / 2) * s;
  const dx = (right - left) * m;
  const dy = (bottom - top) * m;
  const x0 = clamp(Math.floor(left - dx), 0, g.I.w);
  const x1 = clamp(Math.ceil(right + dx), 0, g.I.w);
  const y0 = clamp(Math.floor(top - dy), 0, g.I.h);
  const y1 = clamp(Math.ceil(bottom + dy), 0, g.I.h);
  if (x1 <= x0 || y1 <= y0) return null;
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

/** Output size of a region render for rectangle r. */
export function regionOutSize(g, v, r) {
  const o = (v.scale * g.d) / (g.I.w / g.F.w);
  return {
    outW: Math.max(1, Math.min(r.w, Math.round(r.w * o))),
    outH: Math.max(1, Math.min(r.h, Math.round(r.h * o))),
  };
}

export function rectContains(outer, inner) {
  return !!outer && !!inner && outer.x <= inner.x && outer.y <= inner.y
    && outer.x + outer.w >= inner.x + inner.w && outer.y + outer.h >= inner.y + inner.h;
}

/** Wheel step t from a wheel event's delta and mode (0 pixels, 1 lines, 2 pages). */
export function wheelStep(deltaY, deltaMode) {
  const t = deltaMode === 1 ? deltaY / 3 : deltaMode === 2 ? Math.sign(deltaY) : deltaY / 100;
  return clamp(t, -3, 3);
}

/** reveal moved by the viewer's keys: a multiple of 0.05 within [0, 1]. */
export function stepReveal(reveal, delta) {
  return clamp(Math.round((reveal + delta) / 0.05) * 0.05, 0, 1);
}

// Histogram ----------------------------------------------------------------

export const HIST_W = 256;
export const HIST_H = 88;

/** Two passes of a 5-bin mean over bins 1 to 254; bins 0 and 255 stay. */
export function smoothBins(bins) {
  let a = Array.from({ length: 256 }, (_, k) => Number(bins?.[k]) || 0);
  for (let pass = 0; pass < 2; pass++) {
    const b = a.slice();
    for (let k = 1; k <= 254; k++) {
      const lo = Math.max(1, k - 2);
      const hi = Math.min(254, k + 2);
      let sum = 0;
      for (let i = lo; i <= hi; i++) sum += a[i];
      b[k] = sum / (hi - lo + 1);
    }
    a = b;
  }
  return a;
}

/** Smoothed series and their common top (largest of bins 1 to 254, at least 1). */
export function histogramSeries(hist) {
  const series = ['luma', 'r', 'g', 'b'].map((k) => ({ key: k, bins: smoothBins(hist?.[k]) }));
  let top = 1;
  for (const s of series) for (let k = 1; k <= 254; k++) top = Math.max(top, s.bins[k]);
  return { series, top };
}

/** Point of bin k of a smoothed series. */
export function histPoint(k, value, top) {
  return [(k * HIST_W) / 255, HIST_H - Math.min(1, value / top) * 86];
}

/** A count as a percentage of total for the clipping tooltips. */
export function clipPercent(count, total) {
  if (!(total > 0) || !(count > 0)) return '0';
  const p = (count / total) * 100;
  return p < 0.01 ? '<0.01' : p.toFixed(2);
}
