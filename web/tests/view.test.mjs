import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  FIT_VIEW, clampPan, clipPercent, divider, geometry, limitedSplit, regionNeeded, regionOutSize, smoothBins, histogramSeries,
  stepReveal, toggleNative, visibleRect, wheelStep, zoomAbout, zoomPercent, rectContains,
} from '../view.js';

// A 4000 x 2000 photo in an 1000 x 800 pane: fitted 1000 x 500, 1:1 at scale 4.
const big = geometry({ w: 4000, h: 2000 }, { w: 1000, h: 800 }, 1);
// A photo smaller than the pane.
const small = geometry({ w: 400, h: 300 }, { w: 1000, h: 800 }, 1);

test('fit, native scale and maximum', () => {
  assert.deepEqual([big.F.w, big.F.h, big.N, big.max], [1000, 500, 4, 8]);
  assert.deepEqual([small.N < 1, small.max], [true, 8]);
  const hidpi = geometry({ w: 4000, h: 2000 }, { w: 1000, h: 800 }, 2);
  assert.equal(hidpi.N, 2);
  const huge = geometry({ w: 20000, h: 10000 }, { w: 1000, h: 800 }, 1);
  assert.equal(huge.max, 40);
  assert.deepEqual(geometry({ w: 400, h: 300 }, { w: 0, h: 800 }).F, { w: 0, h: 0 });
});

test('zoom stops once at 1:1 in either direction, then passes it', () => {
  let v = zoomAbout(big, FIT_VIEW, 3, 0, 0);
  assert.equal(v.scale, 3);
  v = zoomAbout(big, v, 2, 0, 0);
  assert.equal(v.scale, 4, 'stops at 1:1 on the way in');
  v = zoomAbout(big, v, 1.5, 0, 0);
  assert.equal(v.scale, 6);
  v = zoomAbout(big, v, 0.5, 0, 0);
  assert.equal(v.scale, 4, 'stops at 1:1 on the way out');
  assert.equal(zoomAbout(big, v, 100, 0, 0).scale, 8, 'maximum');
  assert.equal(zoomAbout(big, { scale: 8, x: 0, y: 0 }, 2, 0, 0).scale, 8);
  assert.equal(zoomAbout(big, { scale: 2, x: 100, y: 0 }, 0.1, 0, 0), FIT_VIEW, 'back to fit resets the pan');
  // A small photo never stops at N (below 1) and the click toggle keeps the fit view.
  assert.equal(zoomAbout(small, FIT_VIEW, 3, 0, 0).scale, 3);
  assert.equal(toggleNative(small, FIT_VIEW, 10, 10), FIT_VIEW);
});

test('zoom keeps the anchored point still and pans stay in limits', () => {
  // Anchor 200 px right of the centre: that photo point stays under the pointer.
  const v = zoomAbout(big, FIT_VIEW, 2, 200, 0);
  assert.deepEqual([v.scale, v.x, v.y], [2, -200, 0]);
  // Limits: x within ±(F.w*scale - C.w)/2, y within ±max(0, (F.h*scale - C.h)/2).
  assert.deepEqual(clampPan(big, { scale: 2, x: 5000, y: 5000 }), { scale: 2, x: 500, y: 100 });
  assert.deepEqual(clampPan(big, { scale: 1.2, x: -5000, y: 5000 }), { scale: 1.2, x: -100, y: 0 });
  const t = toggleNative(big, FIT_VIEW, 0, 0);
  assert.deepEqual([t.scale, zoomPercent(big, t)], [4, 100]);
  assert.equal(zoomPercent(big, FIT_VIEW), 25);
});

test('wipe divider stays on the photo; wipeAt is the split in photo terms', () => {
  // A tall photo: fitted 400 x 800, its edges at 300 and 700 at fit.
  const tall = geometry({ w: 1000, h: 2000 }, { w: 1000, h: 800 }, 1);
  const cases = [
    // [geometry, view, split, D, wipeAt]
    [big, FIT_VIEW, 0.5, 500, 0.5],
    [big, FIT_VIEW, 0.25, 250, 0.25],
    [big, { scale: 2, x: 500, y: 0 }, 0.1, 100, 0.05],
    [big, { scale: 2, x: -500, y: 0 }, 0.75, 750, 0.875],
    [tall, FIT_VIEW, 0.1, 300, 0],
    [tall, FIT_VIEW, 0.5, 500, 0.5],
    [tall, FIT_VIEW, 0.9, 700, 1],
    [tall, { scale: 2, x: 0, y: 0 }, 0.05, 100, 0],
  ];
  for (const [g, v, split, D, at] of cases) {
    const d = divider(g, v, split);
    assert.equal(d.D, D, JSON.stringify([v, split]));
    assert.ok(Math.abs(d.wipeAt - at) < 1e-9, `${d.wipeAt} vs ${at}`);
  }
  assert.equal(limitedSplit(tall, FIT_VIEW, 0), 0.3);
});

test('region renders only past 2 % more device pixels than the fit tier', () => {
  // Fit tier 1600 wide; the photo is shown 1000 * scale device pixels wide.
  for (const [scale, d, want] of [[1.632, 1, false], [1.633, 1, true], [1, 2, true], [1, 1.5, false], [8, 1, true]]) {
    const g = geometry({ w: 4000, h: 2000 }, { w: 1000, h: 800 }, d);
    assert.equal(regionNeeded(g, { scale, x: 0, y: 0 }, 1600), want, `${scale}@${d}`);
  }
  assert.equal(regionNeeded(big, { scale: 8, x: 0, y: 0 }, 0), false);
});

test('visible rectangle and output size', () => {
  const v = { scale: 4, x: 0, y: 0 };
  assert.deepEqual(visibleRect(big, v, 0), { x: 1500, y: 600, w: 1000, h: 800 });
  assert.deepEqual(visibleRect(big, v, 0.15), { x: 1350, y: 480, w: 1300, h: 1040 });
  assert.deepEqual(visibleRect(big, { scale: 4, x: 1500, y: 0 }, 0.15), { x: 0, y: 480, w: 1150, h: 1040 });
  assert.deepEqual(regionOutSize(big, v, { x: 0, y: 0, w: 1000, h: 1600 }), { outW: 1000, outH: 1600 });
  assert.deepEqual(regionOutSize(big, { scale: 2, x: 0, y: 0 }, { x: 0, y: 0, w: 1000, h: 3 }), { outW: 500, outH: 2 });
  assert.deepEqual(visibleRect(big, FIT_VIEW, 0), { x: 0, y: 0, w: 4000, h: 2000 });
  assert.ok(rectContains({ x: 0, y: 0, w: 10, h: 10 }, { x: 2, y: 2, w: 8, h: 8 }));
  assert.ok(!rectContains({ x: 0, y: 0, w: 10, h: 10 }, { x: 2, y: 2, w: 9, h: 8 }));
  assert.ok(!rectContains(null, { x: 0, y: 0, w: 1, h: 1 }));
});

test('wheel steps and reveal steps', () => {
  for (const [dy, mode, want] of [[100, 0, 1], [-1000, 0, -3], [3, 1, 1], [-400, 2, -1], [0, 2, 0]]) {
    assert.equal(wheelStep(dy, mode), want, `${dy}/${mode}`);
  }
  for (const [r, d, want] of [[1, 0.05, 1], [0.5, -0.05, 0.45], [0.33, 0.05, 0.4], [0.02, -0.05, 0]]) {
    assert.ok(Math.abs(stepReveal(r, d) - want) < 1e-9, `${r}${d}`);
  }
});

test('histogram smoothing keeps the end bins, the top ignores them', () => {
  const bins = Array(256).fill(0);
  bins[0] = 1e6;
  bins[255] = 5e5;
  bins[128] = 25;
  const s = smoothBins(bins);
  assert.equal(s[0], 1e6);
  assert.equal(s[255], 5e5);
  // Two passes of a 5-bin mean spread one spike over 9 bins, weights 1,2,3,4,5,4,3,2,1 / 25.
  assert.deepEqual(s.slice(124, 133).map((x) => Math.round(x * 1e6) / 1e6), [1, 2, 3, 4, 5, 4, 3, 2, 1]);
  assert.equal(histogramSeries({ r: bins, g: [], b: [], luma: [] }).top, 5);
  assert.equal(histogramSeries({ r: [], g: [], b: [], luma: [] }).top, 1);
  for (const [c, tot, want] of [[0, 100, '0'], [5, 0, '0'], [1, 100000, '<0.01'], [1, 3, '33.33'], [1, 1, '100.00']]) {
    assert.equal(clipPercent(c, tot), want);
  }
});
