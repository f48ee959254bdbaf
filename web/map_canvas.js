// Fast canvas layers over the map: positions projected once per answer, a
// canvas cut to what it draws within the view, and the polyline layer the
// plan paths and the turned view's air lines use; the pane the plan's points
// live in and the pointer they follow.

import { esc } from './state.js';
import { VIEW } from './view.js';

// Web Mercator world coordinates (0 … 1) of [lat, lon] points, as the map projects them.
export function worldCoords(pts) {
  const out = new Float64Array(pts.length * 2);
  const max = 85.0511287798;
  for (let k = 0; k < pts.length; k++) {
    const lat = Math.max(-max, Math.min(max, pts[k][0])) * Math.PI / 180;
    out[2 * k] = pts[k][1] / 360 + 0.5;
    out[2 * k + 1] = 0.5 - Math.log(Math.tan(Math.PI / 4 + lat / 2)) / (2 * Math.PI);
  }
  return out;
}

// The plan's points (photo dots, path starts, waypoints) live in a pane over
// the drawn shapes (overlay pane 400) and under the markers (600): they show
// above the outline and take the pointer before it, whatever order the layers
// came in. Its vectors are SVG (`POINTS.svg`): each circle is its own element,
// hit by the browser where it shows, and the pane lets the pointer through
// everywhere else.
// The footprints and view lines have a canvas of their own (`POINTS.fp`) in a
// pane over the drawn shapes that takes no pointer: a refused plan dims them
// with the plan's other figures, and the pilot's outline stays as it is.
export const POINTS = { pane: 'points', svg: null, fpPane: 'footprints', fp: null };

export function pointsPaneInit(m) {
  m.createPane(POINTS.fpPane).style.zIndex = '400';
  POINTS.fp = L.canvas({ pane: POINTS.fpPane });
  m.createPane(POINTS.pane).style.zIndex = '450';
  POINTS.svg = L.svg({ pane: POINTS.pane });
}

// Calls `fn` with the container point of every pointer move over the map, and
// with null when the pointer leaves it or rests on a marker that takes it (a
// pin, a handle, the drawing tool's cursor); returns the function that stops
// it. Moves while the map is dragged or zoomed wait for the next one. The
// map's own 'mousemove' is no use here: over its vector canvas it comes only
// through that canvas's hover test, which takes one move in 32 ms and drops
// the rest, the last one (where the pointer comes to rest) among them.
export function followPointer(m, fn) {
  const box = m.getContainer();
  const pane = m.getPane('mapPane');
  const onMap = (el) => (el === box || pane.contains(el)) && !el.closest('.leaflet-marker-icon.leaflet-interactive');
  const move = (e) => {
    if ((m.dragging && m.dragging.moving()) || m._animatingZoom) return;
    fn(onMap(e.target) ? m.mouseEventToContainerPoint(e) : null);
  };
  const leave = () => fn(null);
  box.addEventListener('mousemove', move);
  box.addEventListener('mouseleave', leave);
  return () => {
    box.removeEventListener('mousemove', move);
    box.removeEventListener('mouseleave', leave);
  };
}

// A canvas over the map, redrawn after every move or zoom; subclasses paint
// through `_paint` and give the world rectangle of what they draw through
// `_extent` ([u0, v0, u1, v1] and a margin in CSS pixels, or null). The canvas
// covers only that rectangle within the view: its cost follows the plan, not
// the window.
export const WorldCanvas = L.Layer.extend({
  options: { pane: POINTS.pane },
  onAdd(m) {
    this._canvas = L.DomUtil.create('canvas', 'qv-canvas leaflet-zoom-hide');
    this.getPane().appendChild(this._canvas);
    m.on('moveend resize', this._redraw, this);
    this._redraw();
  },
  onRemove(m) {
    m.off('moveend resize', this._redraw, this);
    this._canvas.remove();
  },
  _redraw() {
    const m = this._map;
    if (!m) return;
    const size = m.getSize();
    // The turned view's square already reaches past the window: no margin needed there.
    const pad = size.multiplyBy(VIEW.on ? 0 : 0.1).round();
    const view0 = m.containerPointToLayerPoint(pad.multiplyBy(-1)).round();
    const dpr = window.devicePixelRatio || 1;
    const scale = 256 * 2 ** m.getZoom();
    const po = m.getPixelOrigin();
    // Layer pixels of the content, cut to the view and its margin.
    const ext = this._extent();
    let x0 = view0.x;
    let y0 = view0.y;
    let x1 = view0.x + size.x + 2 * pad.x;
    let y1 = view0.y + size.y + 2 * pad.y;
    if (ext) {
      const [u0, v0, u1, v1, margin] = ext;
      x0 = Math.max(x0, Math.floor(u0 * scale - po.x - margin));
      y0 = Math.max(y0, Math.floor(v0 * scale - po.y - margin));
      x1 = Math.min(x1, Math.ceil(u1 * scale - po.x + margin));
      y1 = Math.min(y1, Math.ceil(v1 * scale - po.y + margin));
    }
    const w = Math.max(0, x1 - x0);
    const h = Math.max(0, y1 - y0);
    const cv = this._canvas;
    // Resizing a canvas reallocates it: only when the size changed.
    if (cv.width !== Math.round(w * dpr) || cv.height !== Math.round(h * dpr)) {
      cv.width = Math.round(w * dpr);
      cv.height = Math.round(h * dpr);
      cv.style.width = w + 'px';
      cv.style.height = h + 'px';
    }
    L.DomUtil.setPosition(cv, L.point(x0, y0));
    // world (u, v) -> canvas pixel (device pixels)
    this._tf = { scale: scale * dpr, ox: (po.x + x0) * dpr, oy: (po.y + y0) * dpr, dpr, w: cv.width, h: cv.height };
    // Pixels are written and lines stroked on the CPU: cheaper than a GPU canvas read back each time.
    this._paint(cv.getContext('2d', { willReadFrequently: true }), this._tf);
  },
  // A container point in the canvas's device pixels, as [x, y].
  _canvasXY(at) {
    const tf = this._tf;
    const lp = this._map.containerPointToLayerPoint(at).add(this._map.getPixelOrigin());
    return [lp.x * tf.dpr - tf.ox, lp.y * tf.dpr - tf.oy];
  },
});

// World rectangle [u0, v0, u1, v1] of lists of world coordinates, or null when all are empty.
export function worldExtent(lists) {
  let u0 = Infinity;
  let v0 = Infinity;
  let u1 = -Infinity;
  let v1 = -Infinity;
  for (const xy of lists) {
    for (let k = 0; k < xy.length; k += 2) {
      if (xy[k] < u0) u0 = xy[k];
      if (xy[k] > u1) u1 = xy[k];
      if (xy[k + 1] < v0) v0 = xy[k + 1];
      if (xy[k + 1] > v1) v1 = xy[k + 1];
    }
  }
  return u0 <= u1 ? [u0, v0, u1, v1] : null;
}

// Whether two lists of numbers hold the same values.
export function sameNumbers(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let k = 0; k < a.length; k++) if (a[k] !== b[k]) return false;
  return true;
}

// Polylines: [{pts, colour, weight, opacity, dash}], each list of points one line, or
// with `segments` true a list of two-point segments.
export const LineCanvas = WorldCanvas.extend({
  // circles: [{at, colour, tip}] drawn on top (radius 7, white border), with their tooltips on hover.
  initialize(lines, circles) {
    this.setLines(lines, circles);
  },
  // Redraws only when a line, a circle or a style changed; returns whether it did.
  setLines(lines, circles) {
    const next = lines.map((l) => ({ ...l, xy: worldCoords(l.segments ? l.pts.flat() : l.pts) }));
    const nextCircles = circles || [];
    const cxy = worldCoords(nextCircles.map((c) => c.at));
    const style = (l) => [l.colour, l.weight, l.opacity, l.dash, l.segments].join('|');
    const same = this._lines && this._lines.length === next.length && sameNumbers(this._cxy, cxy) &&
      next.every((l, k) => style(l) === style(this._lines[k]) && sameNumbers(l.xy, this._lines[k].xy)) &&
      nextCircles.every((c, k) => c.colour === this._circles[k].colour && c.tip === this._circles[k].tip);
    if (same) return false;
    this._lines = next;
    this._circles = nextCircles;
    this._cxy = cxy;
    this._world = worldExtent([cxy, ...next.map((l) => l.xy)]);
    this._hit = -1;
    if (this._tip) { this._tip.remove(); this._tip = null; }
    if (this._map) this._redraw();
    return true;
  },
  // Path points stroked by the last paint.
  drawnPoints() { return this._drawnPoints || 0; },
  // Circles reach 9 px past their centres, the widest lines half their weight.
  _extent() {
    const widest = this._lines.reduce((w, l) => Math.max(w, l.weight || 1), 1);
    return this._world ? [...this._world, Math.ceil(Math.max(this._circles.length ? 9 : 0, widest / 2 + 2))] : [0, 0, 0, 0, 0];
  },
  onAdd(m) {
    WorldCanvas.prototype.onAdd.call(this, m);
    // Circles may come with later data: the hover is listened for from the start.
    this._unfollow = followPointer(m, (at) => this._hover(at));
  },
  onRemove(m) {
    WorldCanvas.prototype.onRemove.call(this, m);
    this._unfollow();
    this._hit = -1;
    if (this._tip) { this._tip.remove(); this._tip = null; }
  },
  // The circle under a container point (none for null) shows its tooltip.
  _hover(at) {
    const tf = this._tf;
    let hit = -1;
    if (at) {
      const [x, y] = this._canvasXY(at);
      const cxy = this._cxy;
      hit = this._circles.findIndex((c, k) => Math.hypot(cxy[2 * k] * tf.scale - tf.ox - x, cxy[2 * k + 1] * tf.scale - tf.oy - y) <= 8 * tf.dpr);
    }
    if (hit === this._hit) return;
    this._hit = hit;
    if (this._tip) { this._tip.remove(); this._tip = null; }
    if (hit >= 0) {
      const c = this._circles[hit];
      this._tip = L.tooltip({ direction: 'top', offset: [0, -8] }).setLatLng(c.at).setContent(esc(c.tip)).addTo(this._map);
    }
  },
  _paint(ctx, tf) {
    ctx.clearRect(0, 0, tf.w, tf.h);
    ctx.lineJoin = 'round';
    ctx.lineCap = 'round';
    this._drawnPoints = 0;
    for (const l of this._lines) {
      const xy = l.xy;
      if (xy.length < 4) continue;
      if (!l.segments && !l.dash) this._drawnPoints += xy.length / 2;
      ctx.beginPath();
      for (let k = 0; k < xy.length; k += 2) {
        const x = xy[k] * tf.scale - tf.ox;
        const y = xy[k + 1] * tf.scale - tf.oy;
        if (k === 0 || (l.segments && k % 4 === 0)) ctx.moveTo(x, y); else ctx.lineTo(x, y);
      }
      ctx.strokeStyle = l.colour;
      ctx.globalAlpha = l.opacity ?? 1;
      ctx.lineWidth = (l.weight || 1) * tf.dpr;
      ctx.setLineDash(l.dash ? l.dash.map((d) => d * tf.dpr) : []);
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    ctx.setLineDash([]);
    ctx.lineWidth = 2 * tf.dpr;
    ctx.strokeStyle = '#ffffff';
    for (let k = 0; k < this._circles.length; k++) {
      ctx.beginPath();
      ctx.arc(this._cxy[2 * k] * tf.scale - tf.ox, this._cxy[2 * k + 1] * tf.scale - tf.oy, 7 * tf.dpr, 0, 2 * Math.PI);
      ctx.fillStyle = this._circles[k].colour;
      ctx.fill();
      ctx.stroke();
    }
  },
});

