// Drawing a plan answer: mission paths, photo dots with their hover highlight,
// footprints, resume markers and the coverage image on the map; the statistics
// cards, the quality rows and the mission list.

import { $, HOOK, P, batteryBar, esc, fx, last, llOf, missionColour, requestRender, requestReplan, takeoff } from './state.js';
import { OPEN_STATE } from './panel.js';
import { drawAir, fitTo, navPlace } from './view.js';
import { LG, askHide, offsetLL, styleShapes } from './map.js';
import { LineCanvas, POINTS, WorldCanvas, followPointer, sameNumbers, worldCoords, worldExtent } from './map_canvas.js';
import { idleFixes, messagesFromPlan, planMessagesDrop, planMessagesFit } from './message_box.js';
import { MSG, parseMarkers, toast, toastWithdraw } from './messages.js';
import { keptLine } from './kept.js';
import { fastBox, orderList } from './aids.js';
import { pjList } from './projects.js';
import { drawVideo } from './video.js';

const COVERAGE_STEPS = [
  [15, [40, 170, 255, 150]], [9, [70, 210, 120, 150]], [5, [255, 220, 60, 160]],
  [3, [255, 150, 50, 170]], [1, [255, 70, 70, 170]],
];
const FOOTPRINT_LIMIT = 4000;
export const RESULTS = { fpBuilt: null, cov: null, painted: Promise.resolve(), layersGen: 0 };

// [r, g, b, a] of an image count; a count of 0 is transparent.
function coverageColour(count) {
  for (const [min, rgba] of COVERAGE_STEPS) if (count >= min) return rgba;
  return [0, 0, 0, 0];
}

// ---- fast canvas layers: positions projected once per answer ----

// Resolves in a new task: input and painting queued meanwhile go first. A
// message, not a timer: no clamping of nested timers, nor a paused clock.
const NEXT_TASK = { channel: null, waiting: [] };
export function nextTask() {
  if (!NEXT_TASK.channel) {
    NEXT_TASK.channel = new MessageChannel();
    NEXT_TASK.channel.port1.onmessage = () => NEXT_TASK.waiting.shift()();
  }
  return new Promise((resolve) => {
    NEXT_TASK.waiting.push(resolve);
    NEXT_TASK.channel.port2.postMessage(0);
  });
}

// Photo dots (radius 2.3 px) written straight into the pixels, with a grid index
// for hovering. Only the rectangle that held dots is cleared and put back, and a
// large set is painted in slices, each its own task.
const DOTS_SLICE = 25000;
const PhotoDots = WorldCanvas.extend({
  initialize(missions) {
    this._box = null;
    this._gen = 0;
    this.painted = Promise.resolve();
    this.setMissions(missions);
  },
  // Repaints only when a position or a colour changed; returns whether it did.
  setMissions(missions) {
    const next = missions.map((mi) => ({ xy: worldCoords(mi.pts), rgba: colourBytes(mi.colour) }));
    if (this._missions && this._missions.length === next.length &&
      next.every((mi, k) => mi.rgba === this._missions[k].rgba && sameNumbers(mi.xy, this._missions[k].xy))) return false;
    this._missions = next;
    this._world = worldExtent(next.map((mi) => mi.xy));
    this._n = next.reduce((s, mi) => s + mi.xy.length / 2, 0);
    this._grid = null;
    if (this._map) {
      this._leave();
      this._redraw();
    }
    return true;
  },
  count() { return this._n; },
  // Dots are kept 3 px inside the canvas edge: 6 px of margin keep every one.
  _extent() {
    return this._world ? [...this._world, 6] : [0, 0, 0, 0, 0];
  },
  // Dots written by the last finished paint (those inside the canvas).
  drawnCount() { return this._drawn || 0; },
  onAdd(m) {
    WorldCanvas.prototype.onAdd.call(this, m);
    this._unfollow = followPointer(m, (at) => this._hover(at));
  },
  onRemove(m) {
    this._gen++;
    this.painting = false;
    WorldCanvas.prototype.onRemove.call(this, m);
    this._unfollow();
    this._leave();
  },
  _paint(ctx, tf) {
    const gen = ++this._gen;
    this._grid = null;
    if (!tf.w || !tf.h) {
      this._img = null;
      this._box = null;
      this._drawn = 0;
      this.painting = false;
      this.painted = Promise.resolve();
      return;
    }
    if (!this._img || this._img.width !== tf.w || this._img.height !== tf.h) {
      // A new size cleared the canvas.
      this._img = ctx.createImageData(tf.w, tf.h);
      this._box = null;
    }
    const px = new Uint32Array(this._img.data.buffer);
    const old = this._box;
    if (old) for (let y = old[1]; y < old[3]; y++) px.fill(0, y * tf.w + old[0], y * tf.w + old[2]);
    this._box = null;
    const job = { ctx, tf, px, disk: diskOffsets(2.3 * tf.dpr), mi: 0, k: 0, drawn: 0 };
    this._put(job, old);
    this.painting = true;
    this.painted = this._slices(job, gen);
  },
  async _slices(job, gen) {
    for (;;) {
      const box = this._slice(job);
      // What is written counts as drawn at once: a paint cut short is cleared by the next.
      this._box = unionBox(this._box, box);
      this._put(job, box);
      if (job.mi >= this._missions.length) break;
      await nextTask();
      if (gen !== this._gen) return;
    }
    this._drawn = job.drawn;
    this.painting = false;
  },
  // Writes up to DOTS_SLICE dots from where the job stands; returns the rectangle they touch.
  _slice(job) {
    const { tf, px, disk } = job;
    const r = Math.ceil(2.3 * tf.dpr);
    let budget = DOTS_SLICE;
    let box = null;
    while (job.mi < this._missions.length && budget > 0) {
      const mi = this._missions[job.mi];
      const xy = mi.xy;
      const c = mi.rgba;
      const end = Math.min(xy.length, job.k + 2 * budget);
      for (let k = job.k; k < end; k += 2) {
        const x = Math.round(xy[k] * tf.scale - tf.ox);
        const y = Math.round(xy[k + 1] * tf.scale - tf.oy);
        if (x < 3 || y < 3 || x >= tf.w - 3 || y >= tf.h - 3) continue;
        for (let d = 0; d < disk.length; d += 2) px[(y + disk[d + 1]) * tf.w + x + disk[d]] = c;
        job.drawn++;
        if (!box) box = [x - r, y - r, x + r + 1, y + r + 1];
        else {
          if (x - r < box[0]) box[0] = x - r;
          if (y - r < box[1]) box[1] = y - r;
          if (x + r + 1 > box[2]) box[2] = x + r + 1;
          if (y + r + 1 > box[3]) box[3] = y + r + 1;
        }
      }
      budget -= (end - job.k) / 2;
      job.k = end;
      if (job.k >= xy.length) {
        job.mi++;
        job.k = 0;
      }
    }
    return box && [Math.max(0, box[0]), Math.max(0, box[1]), Math.min(tf.w, box[2]), Math.min(tf.h, box[3])];
  },
  // Puts the rectangle [x0, y0, x1, y1) of the pixels on the canvas.
  _put(job, box) {
    if (box && box[2] > box[0] && box[3] > box[1]) job.ctx.putImageData(this._img, 0, 0, box[0], box[1], box[2] - box[0], box[3] - box[1]);
  },
  // Grid of photo indices by 16 px cell, built on the first hover after a redraw.
  _index() {
    const tf = this._tf;
    const cell = 16 * tf.dpr;
    this._cell = cell;
    this._grid = new Map();
    this._missions.forEach((mi, i) => {
      const xy = mi.xy;
      for (let k = 0; k < xy.length; k += 2) {
        const x = xy[k] * tf.scale - tf.ox;
        const y = xy[k + 1] * tf.scale - tf.oy;
        if (x < 0 || y < 0 || x >= tf.w || y >= tf.h) continue;
        const key = Math.floor(x / cell) * 65536 + Math.floor(y / cell);
        const list = this._grid.get(key);
        if (list) list.push(i, k >> 1); else this._grid.set(key, [i, k >> 1]);
      }
    });
  },
  // Nearest photo within 5 px of a container point: [mission, photo] or null.
  hit(containerPoint) {
    if (!this._map || !this._tf) return null;
    if (!this._grid) this._index();
    const tf = this._tf;
    const [x, y] = this._canvasXY(containerPoint);
    const cx = Math.floor(x / this._cell);
    const cy = Math.floor(y / this._cell);
    let best = null;
    let bestD = 5 * tf.dpr;
    for (let gx = cx - 1; gx <= cx + 1; gx++) {
      for (let gy = cy - 1; gy <= cy + 1; gy++) {
        const list = this._grid.get(gx * 65536 + gy);
        if (!list) continue;
        for (let j = 0; j < list.length; j += 2) {
          const xy = this._missions[list[j]].xy;
          const k = list[j + 1];
          const d = Math.hypot(xy[2 * k] * tf.scale - tf.ox - x, xy[2 * k + 1] * tf.scale - tf.oy - y);
          if (d <= bestD) { bestD = d; best = [list[j], k]; }
        }
      }
    }
    return best;
  },
  // The photo under a container point (none for null) is highlighted with its tooltip.
  _hover(at) {
    const h = at && this.hit(at);
    const key = h ? h.join(':') : '';
    if (key === this._hovered) return;
    this._hovered = key;
    LG.hl.clearLayers();
    if (h) photoHighlight(h[0], h[1]);
  },
  _leave() {
    this._hovered = '';
    if (LG.hl) LG.hl.clearLayers();
  },
});

function unionBox(a, b) {
  if (!a) return b;
  if (!b) return a;
  return [Math.min(a[0], b[0]), Math.min(a[1], b[1]), Math.max(a[2], b[2]), Math.max(a[3], b[3])];
}

// Pixel offsets [dx, dy, …] of a filled disk.
function diskOffsets(r) {
  const out = [];
  const n = Math.ceil(r);
  for (let dy = -n; dy <= n; dy++) {
    for (let dx = -n; dx <= n; dx++) if (dx * dx + dy * dy <= r * r) out.push(dx, dy);
  }
  return out;
}

// "#rrggbb" as one little-endian RGBA word, fully opaque.
function colourBytes(hex) {
  const v = parseInt(String(hex).slice(1), 16);
  return ((0xff << 24) | ((v & 0xff) << 16) | (v & 0xff00) | ((v >> 16) & 0xff)) >>> 0;
}

function photoHighlight(mi, k) {
  const a = last;
  if (!a) return;
  const m = a.missions[mi];
  const pose = (m.photos3d || [])[k] || [];
  const at = m.photos[k];
  if (a.type === 'grid') {
    const fp = (m.footprints || [])[k];
    if (fp) L.polygon(fp, { color: '#ffffff', weight: 1.5, fillOpacity: 0.12, interactive: false }).addTo(LG.hl);
  } else {
    const len = Number((a.stats || {}).surface_dist_m) || 10;
    L.polyline([at, offsetLL(at[0], at[1], pose[3] || 0, len)], { color: '#ffffff', weight: 2, interactive: false }).addTo(LG.hl);
  }
  const n = m.num || mi + 1;
  L.tooltip({ direction: 'top', offset: [0, -4] }).setLatLng(at)
    .setContent(esc(`M${n} · photo ${k + 1} · ${fx(pose[2], 0)} m · ${fx(pose[4], 0)}°`)).addTo(LG.hl);
}

// ---- drawing an answer ----

// `sent`: the request the answer is for.
export function draw(answer, sent) {
  refusalDrop();
  if (answer.type === 'video' && drawVideo(answer)) {
    RESULTS.layersGen++;
    messagesFromPlan(answer);
    drawAir();
    pjList();
    return;
  }
  // The path and photo canvases stay and repaint only when their data changed.
  for (const g of ['fp', 'hl', 'wp']) LG[g].clearLayers();
  RESULTS.fpBuilt = null;
  const to = llOf(takeoff);
  const dots = [];
  const lines = [];
  const starts = [];
  answer.missions.forEach((m, i) => {
    const colour = missionColour(i);
    const path = m.path;
    if (to && path.length) {
      lines.push({ pts: [to, path[0]], colour, weight: 1.5, dash: [4, 6], opacity: 0.7 },
        { pts: [path[path.length - 1], to], colour, weight: 1.5, dash: [4, 6], opacity: 0.7 });
    }
    if (path.length) {
      lines.push({ pts: path, colour, weight: 2.5, opacity: 0.95 });
      starts.push({ at: path[0], colour, tip: `M${m.num || i + 1} start` });
    }
    dots.push({ pts: m.photos, colour });
  });
  RESULTS.painted = drawLayers(answer, lines, starts, dots);
  if ($('L_fp') && $('L_fp').checked) footprintsBuild();
  const legend = $('legendBox');
  if (legend) legend.style.display = answer.type === 'grid' ? '' : 'none';
  resumeMarkers(answer);
  cardsBuild(answer);
  qualityBuild(answer);
  missionList(answer);
  messagesFromPlan(answer);
  drawAir();
  pjList();
  idleFixes(answer, sent);
  fastBox(answer);
  styleShapes();
  orderList(answer);
}

// The path, photo and coverage layers, each in a task of its own after the
// first; a newer drawing stops an older one between them. Resolves when all
// are painted.
async function drawLayers(answer, lines, starts, dots) {
  const gen = ++RESULTS.layersGen;
  resultCanvas('path', LineCanvas, [[], []]).setLines(lines, starts);
  await nextTask();
  if (gen !== RESULTS.layersGen) return;
  const photos = resultCanvas('photos', PhotoDots, [[]]);
  photos.setMissions(dots);
  await Promise.all([photos.painted, coverageImage(answer.coverage)]);
}

// Whether photo dots are still being painted (a large set takes several tasks).
// Their hover index is built from the painted positions on the first hover.
export function dotsPainting() {
  return LG.photos.getLayers().some((l) => l instanceof PhotoDots && l.painting);
}

// The one canvas layer of a kind in a group, made (with `args`) when the group has none.
function resultCanvas(group, Kind, args) {
  const found = LG[group].getLayers().find((l) => l instanceof Kind);
  if (found) return found;
  for (const l of LG[group].getLayers()) LG[group].removeLayer(l);
  const layer = new Kind(...args);
  layer.addTo(LG[group]);
  return layer;
}

// Footprints (grid) or view lines (other types); built when the layer is first shown.
function footprintsBuild() {
  const a = last;
  if (!a || RESULTS.fpBuilt === a) return;
  RESULTS.fpBuilt = a;
  LG.fp.clearLayers();
  const dist = Number((a.stats || {}).surface_dist_m);
  a.missions.forEach((m, i) => {
    const colour = missionColour(i);
    if (a.type === 'grid') {
      const fps = m.footprints || [];
      if (fps.length > FOOTPRINT_LIMIT) return;
      for (const f of fps) {
        if (f) L.polygon(f, { color: colour, weight: 0.6, opacity: 0.55, fillOpacity: 0.03, interactive: false, renderer: POINTS.fp }).addTo(LG.fp);
      }
      return;
    }
    const len = Number.isFinite(dist) && dist > 0 ? 0.7 * dist : 7;
    const segs = m.photos.map((p, k) => [p, offsetLL(p[0], p[1], (m.photos3d[k] || [])[3] || 0, len)]);
    if (segs.length) L.polyline(segs, { color: colour, weight: 1, opacity: 0.6, interactive: false, renderer: POINTS.fp }).addTo(LG.fp);
  });
}

function resumeWanted() {
  if (P.resume_on === true) return true;
  return OPEN_STATE['Resume mission'] === true;
}

function resumeMarkers(a) {
  LG.wp.clearLayers();
  if (!resumeWanted()) return;
  const res = a.resume && typeof a.resume === 'object' ? a.resume : null;
  let paths = a.missions.map((m) => m.path);
  if (res && Array.isArray(res.orig)) {
    paths = res.orig;
    for (const p of paths) L.polyline(p, { color: '#9aa', weight: 1.5, dashArray: '3 5', opacity: 0.7, interactive: false, renderer: POINTS.svg }).addTo(LG.wp);
  }
  paths.forEach((path, i) => {
    const colour = missionColour(i);
    const every = Math.max(1, Math.ceil(path.length / 80));
    path.forEach((p, j) => {
      const here = res && res.mission === i + 1 && res.start_wp === j + 1;
      const mk = L.circleMarker(p, { renderer: POINTS.svg, ...(here
        ? { radius: 7, color: '#ffb547', weight: 3, fillColor: colour, fillOpacity: 1 }
        : { radius: 3.5, color: '#ffffff', weight: 1, fillColor: colour, fillOpacity: 1 }) });
      mk.bindTooltip(`M${i + 1} · WP ${j + 1} (tap = resume here)`);
      mk.on('click', () => {
        P.resume_mission = i + 1;
        P.resume_wp = j + 1;
        P.resume_on = true;
        requestRender();
        requestReplan();
      });
      mk.addTo(LG.wp);
      if (j % every === 0) {
        L.marker(p, { icon: L.divIcon({ className: 'qv-wpn', html: `<span>${j + 1}</span>`, iconSize: [0, 0] }), interactive: false }).addTo(LG.wp);
      }
    });
  });
}

// RGBA bytes of the coverage grid, row-major from the top-left.
function coveragePixels(cov) {
  const n = cov.nx * cov.ny;
  const px = new Uint8ClampedArray(n * 4);
  const words = new Uint32Array(px.buffer);
  // Packed colours of the counts 0 … 15; a higher count has the colour of 15.
  const lut = new Uint32Array(16);
  const one = new Uint8ClampedArray(lut.buffer);
  for (let c = 0; c < 16; c++) one.set(coverageColour(c), 4 * c);
  for (let j = 0; j < n; j++) {
    const c = Number(cov.counts[j]) || 0;
    words[j] = lut[c >= 15 ? 15 : c > 0 ? Math.floor(c) : 0];
  }
  return px;
}

// The coverage image, made again only when the grid changed. The image is
// encoded off the page's thread and laid over the map when ready; the
// promise in RESULTS.painted waits for it.
function coverageImage(cov) {
  const prev = RESULTS.cov;
  if (prev && cov && (!prev.layer || LG.cov.hasLayer(prev.layer)) && prev.nx === cov.nx && prev.ny === cov.ny &&
    sameNumbers(prev.bounds, cov.bounds.flat()) && sameNumbers(prev.counts, cov.counts)) return prev.ready;
  RESULTS.cov = null;
  if (!cov) {
    LG.cov.clearLayers();
    return Promise.resolve();
  }
  const cv = document.createElement('canvas');
  cv.width = cov.nx;
  cv.height = cov.ny;
  cv.getContext('2d').putImageData(new ImageData(coveragePixels(cov), cov.nx, cov.ny), 0, 0);
  const entry = { layer: null, nx: cov.nx, ny: cov.ny, bounds: cov.bounds.flat(), counts: cov.counts };
  entry.ready = new Promise((resolve) => cv.toBlob(resolve, 'image/png'))
    .then((blob) => new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(blob);
    }))
    .then((url) => {
      if (RESULTS.cov !== entry) return;
      // The earlier image stays until this one is ready.
      LG.cov.clearLayers();
      // Its strength is the style sheet's alone, so that a refused plan dims it with the other figures.
      entry.layer = L.imageOverlay(url, cov.bounds, { interactive: false, className: 'qv-cov' }).addTo(LG.cov);
    });
  RESULTS.cov = entry;
  return entry.ready;
}

// ---- cards, quality rows, mission list ----

// [caption, value text, extra class] rows of the statistics strip.
function cardRows(a, maxAgl, windNow) {
  const s = a.stats || {};
  const rows = [
    ['Photos', fx(s.photos, 0)],
    ['Flight time', fx(s.total_time_min, 1) + ' min'],
    ['Distance', fx(s.distance_km, 2) + ' km'],
    ['Batteries', fx(s.missions, 0)],
  ];
  const t = a.type;
  if (t === 'grid') {
    rows.push(['GSD', fx(s.gsd_cm, 2) + ' cm'], ['Height / home', fx(s.altitude_m, 0) + ' m'],
      ['Area', fx(s.area_ha, 2) + ' ha'], ['Speed', fx(s.speed_ms, 1) + ' m/s'],
      ['Interval', fx(s.photo_interval_s, 1) + ' s'], ['Shutter', String(s.shutter_for_speed ?? '–')]);
    if (Number(s.side_photos)) rows.push(['Side shots', fx(s.side_photos, 0)], ['Side GSD', fx(s.side_gsd_cm, 2) + ' cm']);
  } else if (t === 'chain') {
    rows.push(['Missions', fx(s.chain_n, 0)], ['GSD', String(s.gsd_range ?? '–')], ['Speed', fx(s.speed_ms, 1) + ' m/s']);
  } else if (t === 'orbit') {
    rows.push(['Surface GSD', fx(s.surface_gsd_cm, 2) + ' cm'], ['Radius', fx(s.radius_m, 1) + ' m'],
      ['Rings', fx(s.rings, 0)], ['Photos/ring', String(s.photos_per_ring ?? '–')], ['Step', fx(s.angle_step, 1) + '°']);
  } else if (t === 'footprint') {
    rows.push(['Nadir GSD', fx(s.gsd_cm, 2) + ' cm'], ['Rings', fx(s.rings, 0)], ['Coverage', String(s.reach ?? '–')],
      ['Height', fx(s.altitude_m, 0) + ' m']);
  } else if (t === 'pano') {
    rows.push(['Surface GSD', fx(s.surface_gsd_cm, 2) + ' cm'], ['Panorama', fx(s.pano_mp, 0) + ' MP'],
      ['Rows', fx(s.rows, 0)], ['Stops', fx(s.stops, 0)], ['Path', fx(s.pano_len_m, 0) + ' m'],
      ['To subject', fx(s.surface_dist_m, 0) + ' m']);
  } else {
    rows.push(['Surface GSD', fx(s.surface_gsd_cm, 2) + ' cm'], ['Wall', fx(s.wall_length_m, 0) + ' m'],
      ['Rows', fx(s.rows, 0)], ['Photos/row', String(s.photos_per_row ?? '–')], ['To wall', fx(s.surface_dist_m, 1) + ' m']);
  }
  if (s.max_home_h !== undefined && s.max_home_h !== null) {
    const over = Number(s.max_home_h) > Number(maxAgl) + 0.5;
    rows.push(['Max above home', `${fx(s.max_home_h, 0)} / ${fx(maxAgl, 0)} m`, over ? 'over' : '']);
  }
  if (s.home_asl !== undefined && s.home_asl !== null) {
    rows.push(['Home point ASL', fx(s.home_asl, 0) + ' m']);
    if (s.asl_range !== undefined) rows.push(['Flight ASL', String(s.asl_range)]);
  }
  if (s.agl_range !== undefined && s.agl_range !== null) rows.push(['Above ground', s.agl_range + ' m']);
  if (Number.isFinite(windNow)) rows.push(['Wind 120 m', fx(windNow, 1) + ' m/s']);
  return rows;
}

export function cardsBuild(a) {
  const el = $('cards');
  if (!el) return;
  const wx = HOOK.wxNow();
  const rows = cardRows(a, P.max_agl, wx ? wx.wind120 : undefined);
  const html = rows.map(([cap, val, cls]) =>
    `<div class="scard${cls ? ' ' + cls : ''}"><small>${esc(cap)}</small><b>${esc(val)}</b></div>`).join('');
  // Unchanged cards are left alone: no layout, no refit.
  if (html === RESULTS.cardsHtml && el.firstChild && el.firstChild === RESULTS.cardsFirst) return;
  el.innerHTML = html;
  RESULTS.cardsHtml = html;
  RESULTS.cardsFirst = el.firstChild;
  cardsFit();
}

// The strip's scale k for cards whose padding and text are `widths` px wide at
// k = 1 and whose borders take `frames` px, in `width` px with `gap` px between
// cards. Borders and gaps do not scale, and text does not scale quite
// linearly, so they are kept out of the scale with a small margin. Below a
// readable scale the cards take two rows (at most 0.8, so that two rows stay
// above the messages box). {k, rows}
function cardsScale(widths, frames, width, gap) {
  const n = widths.length;
  const text = widths.reduce((a, b) => a + b, 0);
  const fixed = frames.reduce((a, b) => a + b, 0) + gap * (n - 1);
  const one = (0.97 * (width - fixed)) / text;
  if (one >= 0.7) return { k: Math.min(1.2, one), rows: 1 };
  const rowsAt = (k) => {
    let rows = 1;
    let used = -gap;
    widths.forEach((w, i) => {
      const card = k * w + frames[i];
      if (used + gap + card > 0.97 * width && used > 0) { rows++; used = card; } else used += gap + card;
    });
    return rows;
  };
  let lo = 0.4;
  let hi = 0.8;
  for (let i = 0; i < 20; i++) {
    const mid = (lo + hi) / 2;
    if (rowsAt(mid) <= 2) lo = mid; else hi = mid;
  }
  return { k: lo, rows: 2 };
}

let cardsFitFrame = 0;
export function cardsFit() {
  if (cardsFitFrame) return;
  cardsFitFrame = requestAnimationFrame(() => {
    cardsFitFrame = 0;
    const el = $('cards');
    if (!el || !el.children.length || !el.clientWidth) return;
    // Natural widths: unscaled and unshrunk (a shrunk card hides how far its text runs).
    el.style.setProperty('--k', '1');
    el.classList.remove('wrap');
    el.classList.add('measure');
    const cards = [...el.children];
    const frames = cards.map((c) => c.offsetWidth - c.clientWidth);
    const widths = cards.map((c, i) => c.getBoundingClientRect().width - frames[i]);
    el.classList.remove('measure');
    const fit = cardsScale(widths, frames, el.clientWidth - 2, 8);
    el.classList.toggle('wrap', fit.rows > 1);
    // Glyph widths snap to pixels, so text does not shrink exactly with k: step
    // down until every value fits its card.
    let k = fit.k;
    for (let i = 0; i < 12; i++) {
      el.style.setProperty('--k', k.toFixed(3));
      if (k <= 0.4 || !cardsOverflow(el, fit.rows)) break;
      k = Math.max(0.4, k * 0.97);
    }
  });
}

// Whether a card's text runs out of it or the cards take more than `rows` rows.
function cardsOverflow(el, rows) {
  const tops = new Set();
  for (const card of el.children) {
    tops.add(card.offsetTop);
    for (const part of card.children) if (part.scrollWidth > part.clientWidth) return true;
  }
  return tops.size > rows || el.scrollWidth > el.clientWidth;
}

// [caption, value, extra class] rows of the quality box.
function qualityRows(a) {
  const s = a.stats || {};
  const rows = [];
  const heights = () => { if (s.height_range !== undefined && s.height_range !== null) rows.push(['Heights', String(s.height_range)]); };
  const list = (v) => (Array.isArray(v) ? v : []);
  switch (a.type) {
    case 'grid':
      if (s.cov_ge5 === undefined) return rows;
      rows.push(['Mean images/pt', fx(s.cov_mean, 1)],
        ['Area ≥5 images', fx(s.cov_ge5, 0) + '%', Number(s.cov_ge5) > 95 ? 'ok' : 'warn'],
        ['Area ≥9 images', fx(s.cov_ge9, 0) + '%'], ['Pattern', String(s.pattern ?? '–')],
        ['Lines · spacing', `${fx(s.lines, 0)} · ${fx(s.line_spacing_m, 1)} m`],
        ['Photo spacing', fx(s.photo_spacing_m, 1) + ' m'], ['Footprint', `${s.footprint_m ?? '–'} m`]);
      heights();
      break;
    case 'chain':
      for (const c of list(s.chain)) rows.push([String(c.name ?? ''), `${fx(c.photos, 0)} photos · ${fx(c.gsd, 2)} cm`]);
      break;
    case 'footprint':
      rows.push(['Ring step', fx(s.row_step_deg, 1) + '°'], ['Yaw circle', fx(s.spot_m, 1) + ' m']);
      list(s.ring_detail).forEach((r, i) => {
        const n = Number(r[1]);
        rows.push([i === 0 ? 'Nadir' : `Ring ${i}`, `${r[0]}° · ${r[1]} photo${n > 1 ? 's' : ''}`]);
      });
      break;
    case 'pano':
      rows.push(['Panorama size', `${s.pano_px ?? '–'} px`], ['Stop spacing', fx(s.stop_spacing_m, 1) + ' m'],
        ['Row step', fx(s.row_step_deg, 1) + '°']);
      list(s.row_detail).forEach((r, i) => rows.push([`Row ${i + 1}`, `${r[1]}°`]));
      break;
    case 'orbit':
      rows.push(['Surface distance', fx(s.surface_dist_m, 1) + ' m'], ['Top cap', s.cap ? 'yes' : 'no']);
      list(s.ring_detail).forEach((r, i) => rows.push([`Ring ${i + 1}`, `${r[0]} m · ${r[1]}°`]));
      heights();
      break;
    case 'facade':
      list(s.row_detail).forEach((r, i) => rows.push([`Row ${i + 1}`, `${r[0]} m · ${r[1]}°`]));
      heights();
      break;
    default:
      break;
  }
  return rows;
}

function qualityBuild(a) {
  const el = $('quality');
  if (!el) return;
  el.innerHTML = qualityRows(a).map(([cap, val, cls]) =>
    `<div class="qrow${cls ? ' ' + cls : ''}"><span>${esc(cap)}</span><b>${esc(val)}</b></div>`).join('');
}

function missionList(a) {
  const el = $('mlist');
  if (!el) return;
  navPlace();
  if (!a.missions.length) {
    el.textContent = '–';
    return;
  }
  el.innerHTML = a.missions.map((m, i) => {
    const chain = Array.isArray(m.names) && m.names.length;
    const title = chain ? `Flight ${i + 1}` : `Mission ${m.num || i + 1}`;
    const tag = chain ? `<span class="mtag">${esc(m.names.join(' → '))}</span>` : '';
    return `<div class="mrow" data-mi="${i}"><i class="mdot" style="background:${missionColour(i)}"></i>` +
      `<div class="mmain"><div class="mtitle">${esc(title)}${tag}</div>` +
      `<div class="msub">${esc(`${fx(m.photos.length, 0)} photos · ${fx(m.waypoints, 0)} WP · ${fx(m.distance_km, 2)} km`)}</div>` +
      `${batteryBar(m)}</div><span class="mtime">${esc(fx(m.time_min, 1))}′</span></div>`;
  }).join('');
}

export function bindMissionList() {
  const el = $('mlist');
  if (!el) return;
  el.addEventListener('click', (e) => {
    const row = e.target.closest('[data-mi]');
    if (!row || !last) return;
    const m = last.missions[Number(row.dataset.mi)];
    if (m && m.path.length) fitTo(L.latLngBounds(m.path), 80, 19);
  });
  const fp = $('L_fp');
  if (fp) fp.addEventListener('change', () => { if (fp.checked) footprintsBuild(); });
  window.addEventListener('resize', cardsFit);
  // The number font arrives after the first cards: their widths change with it.
  if (document.fonts) document.fonts.addEventListener('loadingdone', cardsFit);
}

// After a panel rebuild: a mission type other than the drawn answer's takes
// that answer's pop-ups and launch-site question away at once; its drawing
// stays until the new answer replaces it.
export function resultsTypeCheck() {
  if (MSG.refusal && MSG.refusal.type !== P.mission_type) refusalDrop();
  if (planMessagesFit()) return;
  planMessagesDrop();
  askHide();
}

export function resultsClear() {
  refusalDrop();
  planMessagesDrop();
  const cards = $('cards');
  if (cards) cards.innerHTML = '';
  const q = $('quality');
  if (q) q.innerHTML = '';
  const ml = $('mlist');
  if (ml) ml.textContent = '–';
  RESULTS.fpBuilt = null;
  RESULTS.cov = null;
  RESULTS.layersGen++;
}

// ---- a refused plan ----

// The plan route refused the request for mission type `type`: its ⛔ stands,
// and the cards and the map say they show the last plan that worked, until an
// answer is drawn, nothing is left to plan or another mission type is edited.
// `line` says under the cards why they are dimmed.
export function refusalShow(text, type, line = STALE_TEXT) {
  const shown = parseMarkers(text).text;
  if (MSG.refusal && MSG.refusal.text !== shown) refusalDrop();
  MSG.refusal = { text: shown, type };
  toast(text, 'bad');
  staleMark(Boolean(last) && line);
}

export function refusalDrop() {
  const r = MSG.refusal;
  if (!r) return;
  MSG.refusal = null;
  toastWithdraw(r.text);
  staleMark('');
}

const STALE_TEXT = 'Dimmed: the last plan that worked - change what the ⛔ message names to plan again.';
let refusedStale = '';
const FORECAST_WAIT = 'Dimmed: the forecast for this place is on its way - the plan is made again with its wind and light in a moment.';
let forecastStale = '';

// A plan drawn before the forecast its wind comes from has answered is not
// yet the plan: dimmed with the line until it is planned with it, or the
// forecast failed (`on` false).
export function forecastWait(on) {
  const line = on ? FORECAST_WAIT : '';
  if (line === forecastStale) return;
  forecastStale = line;
  staleShow();
}

// A refused plan dims what is shown until one is drawn: `line` says why ('' for none).
function staleMark(line) {
  refusedStale = line || '';
  staleShow();
}

// The cards (the compact layout's info panel) and the plan on the map dimmed,
// with one line saying why: the page is no longer linked (nothing is planned
// or kept until the new link is opened) or keeps nothing more (kept.js), or a
// plan was refused.
export function staleShow() {
  const text = keptLine() || refusedStale || (last ? forecastStale : '');
  for (const id of ['cards', 'rci', 'map']) {
    const el = $(id);
    if (el) el.classList.toggle('stale', Boolean(text));
  }
  // Every other figure of that plan (rows, lists, timeline, the panel's
  // drawings and boxes) dims with it, wherever it is built later.
  document.documentElement.classList.toggle('planstale', Boolean(text));
  const line = $('stale');
  if (!line) return;
  line.textContent = text;
  line.classList.toggle('on', Boolean(text));
}
