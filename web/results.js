// Drawing a plan answer: mission paths, photo dots with their hover highlight,
// footprints, resume markers and the coverage image on the map; the statistics
// cards, the quality rows and the mission list.

const MISSION_COLOURS = ['#3bd4ff', '#ff9b4d', '#6be36b', '#c27af2', '#ffd43b', '#ff8a8a', '#a0c9ff', '#ffffff'];
const COVERAGE_STEPS = [
  [15, [40, 170, 255, 150]], [9, [70, 210, 120, 150]], [5, [255, 220, 60, 160]],
  [3, [255, 150, 50, 170]], [1, [255, 70, 70, 170]],
];
const FOOTPRINT_LIMIT = 4000;
const RESULTS = { fpBuilt: null };

function missionColour(i) {
  return MISSION_COLOURS[((i % 8) + 8) % 8];
}

// [r, g, b, a] of an image count; a count of 0 is transparent.
function coverageColour(count) {
  for (const [min, rgba] of COVERAGE_STEPS) if (count >= min) return rgba;
  return [0, 0, 0, 0];
}

// Number with d decimals, '–' when missing; a zero is never "-0".
function fx(v, d) {
  const n = Number(v);
  if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return '–';
  const text = n.toFixed(d);
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}

// ---- fast canvas layers: positions projected once per answer ----

// Web Mercator world coordinates (0 … 1) of [lat, lon] points, as the map projects them.
function worldCoords(pts) {
  const out = new Float64Array(pts.length * 2);
  const max = 85.0511287798;
  for (let k = 0; k < pts.length; k++) {
    const lat = Math.max(-max, Math.min(max, pts[k][0])) * Math.PI / 180;
    out[2 * k] = pts[k][1] / 360 + 0.5;
    out[2 * k + 1] = 0.5 - Math.log(Math.tan(Math.PI / 4 + lat / 2)) / (2 * Math.PI);
  }
  return out;
}

// A canvas over the map, redrawn after every move or zoom; subclasses paint through `_paint`.
const WorldCanvas = L.Layer.extend({
  onAdd(m) {
    this._canvas = L.DomUtil.create('canvas', 'qv-canvas leaflet-zoom-hide');
    m.getPane('overlayPane').appendChild(this._canvas);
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
    const origin = m.containerPointToLayerPoint(pad.multiplyBy(-1)).round();
    const w = size.x + 2 * pad.x;
    const h = size.y + 2 * pad.y;
    const dpr = window.devicePixelRatio || 1;
    const cv = this._canvas;
    // Resizing a canvas reallocates it: only when the size changed.
    if (cv.width !== Math.round(w * dpr) || cv.height !== Math.round(h * dpr)) {
      cv.width = Math.round(w * dpr);
      cv.height = Math.round(h * dpr);
      cv.style.width = w + 'px';
      cv.style.height = h + 'px';
    }
    L.DomUtil.setPosition(cv, origin);
    const scale = 256 * 2 ** m.getZoom();
    const po = m.getPixelOrigin();
    // world (u, v) -> canvas pixel (device pixels)
    this._tf = { scale: scale * dpr, ox: (po.x + origin.x) * dpr, oy: (po.y + origin.y) * dpr, dpr, w: cv.width, h: cv.height };
    // Pixels are written and lines stroked on the CPU: cheaper than a GPU canvas read back each time.
    const ctx = cv.getContext('2d', { willReadFrequently: true });
    ctx.clearRect(0, 0, cv.width, cv.height);
    this._paint(ctx, this._tf);
  },
});

// Polylines: [{pts, colour, weight, opacity, dash}], each list of points one line, or
// with `segments` true a list of two-point segments.
const LineCanvas = WorldCanvas.extend({
  // circles: [{at, colour, tip}] drawn on top (radius 7, white border), with their tooltips on hover.
  initialize(lines, circles) {
    this.setLines(lines, circles);
  },
  setLines(lines, circles) {
    this._lines = lines.map((l) => ({ ...l, xy: worldCoords(l.segments ? l.pts.flat() : l.pts) }));
    this._circles = circles || [];
    this._cxy = worldCoords(this._circles.map((c) => c.at));
    if (this._map) this._redraw();
    return this;
  },
  onAdd(m) {
    WorldCanvas.prototype.onAdd.call(this, m);
    if (this._circles.length) m.on('mousemove', this._hover, this);
  },
  onRemove(m) {
    WorldCanvas.prototype.onRemove.call(this, m);
    m.off('mousemove', this._hover, this);
    if (this._tip) this._tip.remove();
  },
  _hover(e) {
    const tf = this._tf;
    const lp = this._map.containerPointToLayerPoint(e.containerPoint).add(this._map.getPixelOrigin());
    const x = lp.x * tf.dpr - tf.ox;
    const y = lp.y * tf.dpr - tf.oy;
    let hit = -1;
    for (let k = 0; k < this._circles.length; k++) {
      if (Math.hypot(this._cxy[2 * k] * tf.scale - tf.ox - x, this._cxy[2 * k + 1] * tf.scale - tf.oy - y) <= 8 * tf.dpr) { hit = k; break; }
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
    ctx.lineJoin = 'round';
    ctx.lineCap = 'round';
    for (const l of this._lines) {
      const xy = l.xy;
      if (xy.length < 4) continue;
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

// Photo dots (radius 2.3 px) written straight into the pixels, with a grid index for hovering.
const PhotoDots = WorldCanvas.extend({
  initialize(missions) {
    this._missions = missions.map((mi) => ({ xy: worldCoords(mi.pts), rgba: colourBytes(mi.colour) }));
    this._n = missions.reduce((s, mi) => s + mi.pts.length, 0);
  },
  count() { return this._n; },
  onAdd(m) {
    WorldCanvas.prototype.onAdd.call(this, m);
    m.on('mousemove', this._hover, this);
    m.on('mouseout', this._leave, this);
  },
  onRemove(m) {
    WorldCanvas.prototype.onRemove.call(this, m);
    m.off('mousemove', this._hover, this);
    m.off('mouseout', this._leave, this);
    this._leave();
  },
  _paint(ctx, tf) {
    if (!this._img || this._img.width !== tf.w || this._img.height !== tf.h) this._img = ctx.createImageData(tf.w, tf.h);
    const img = this._img;
    const px = new Uint32Array(img.data.buffer);
    px.fill(0);
    const disk = diskOffsets(2.3 * tf.dpr);
    this._grid = null;
    for (const mi of this._missions) {
      const xy = mi.xy;
      const c = mi.rgba;
      for (let k = 0; k < xy.length; k += 2) {
        const x = Math.round(xy[k] * tf.scale - tf.ox);
        const y = Math.round(xy[k + 1] * tf.scale - tf.oy);
        if (x < 3 || y < 3 || x >= tf.w - 3 || y >= tf.h - 3) continue;
        for (let d = 0; d < disk.length; d += 2) px[(y + disk[d + 1]) * tf.w + x + disk[d]] = c;
      }
    }
    ctx.putImageData(img, 0, 0);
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
    const m = this._map;
    if (!m || !this._tf) return null;
    if (!this._grid) this._index();
    const tf = this._tf;
    const lp = m.containerPointToLayerPoint(containerPoint).add(m.getPixelOrigin());
    const x = lp.x * tf.dpr - tf.ox;
    const y = lp.y * tf.dpr - tf.oy;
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
  _hover(e) {
    const h = this.hit(e.containerPoint);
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

function draw(answer) {
  if (answer.type === 'video' && drawVideo(answer)) {
    messagesFromPlan(answer);
    drawAir();
    return;
  }
  for (const g of ['path', 'photos', 'fp', 'cov', 'hl', 'wp']) LG[g].clearLayers();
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
  new LineCanvas(lines, starts).addTo(LG.path);
  new PhotoDots(dots).addTo(LG.photos);
  if ($('L_fp') && $('L_fp').checked) footprintsBuild();
  const legend = $('legendBox');
  if (legend) legend.style.display = answer.type === 'grid' ? '' : 'none';
  resumeMarkers(answer);
  if (answer.coverage) coverageImage(answer.coverage);
  cardsBuild(answer);
  qualityBuild(answer);
  missionList(answer);
  messagesFromPlan(answer);
  drawAir();
  pjList();
  idleFixes(answer);
  fastBox(answer);
  styleShapes();
  orderList(answer);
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
        if (f) L.polygon(f, { color: colour, weight: 0.6, opacity: 0.55, fillOpacity: 0.03, interactive: false }).addTo(LG.fp);
      }
      return;
    }
    const len = Number.isFinite(dist) && dist > 0 ? 0.7 * dist : 7;
    const segs = m.photos.map((p, k) => [p, offsetLL(p[0], p[1], (m.photos3d[k] || [])[3] || 0, len)]);
    if (segs.length) L.polyline(segs, { color: colour, weight: 1, opacity: 0.6, interactive: false }).addTo(LG.fp);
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
    for (const p of paths) L.polyline(p, { color: '#9aa', weight: 1.5, dashArray: '3 5', opacity: 0.7, interactive: false }).addTo(LG.wp);
  }
  paths.forEach((path, i) => {
    const colour = missionColour(i);
    const every = Math.max(1, Math.ceil(path.length / 80));
    path.forEach((p, j) => {
      const here = res && res.mission === i + 1 && res.start_wp === j + 1;
      const mk = L.circleMarker(p, here
        ? { radius: 7, color: '#ffb547', weight: 3, fillColor: colour, fillOpacity: 1 }
        : { radius: 3.5, color: '#ffffff', weight: 1, fillColor: colour, fillOpacity: 1 });
      mk.bindTooltip(`M${i + 1} · WP ${j + 1} (tap = resume here)`);
      mk.on('click', () => {
        P.resume_mission = i + 1;
        P.resume_wp = j + 1;
        P.resume_on = true;
        render();
        replan();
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
  for (let j = 0; j < n; j++) px.set(coverageColour(Number(cov.counts[j]) || 0), 4 * j);
  return px;
}

function coverageImage(cov) {
  const cv = document.createElement('canvas');
  cv.width = cov.nx;
  cv.height = cov.ny;
  cv.getContext('2d', { willReadFrequently: true }).putImageData(new ImageData(coveragePixels(cov), cov.nx, cov.ny), 0, 0);
  L.imageOverlay(cv.toDataURL('image/png'), cov.bounds, { opacity: 0.75, interactive: false, className: 'qv-cov' }).addTo(LG.cov);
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

function cardsBuild(a) {
  const el = $('cards');
  if (!el) return;
  const wx = wxNow();
  const rows = cardRows(a, P.max_agl, wx ? wx.wind120 : undefined);
  el.innerHTML = rows.map(([cap, val, cls]) =>
    `<div class="scard${cls ? ' ' + cls : ''}"><small>${esc(cap)}</small><b>${esc(val)}</b></div>`).join('');
  cardsFit();
}

let cardsFitFrame = 0;
function cardsFit() {
  if (cardsFitFrame) return;
  cardsFitFrame = requestAnimationFrame(() => {
    cardsFitFrame = 0;
    const el = $('cards');
    if (!el || !el.children.length) return;
    el.style.setProperty('--k', '1');
    let sum = 0;
    for (const c of el.children) sum += c.scrollWidth + 8;
    const k = Math.min(1.2, Math.max(0.4, (el.clientWidth - 2) / sum));
    el.style.setProperty('--k', k.toFixed(3));
  });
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

function batteryClass(pct) {
  if (!Number.isFinite(pct)) return 'bad';
  if (pct > 100) return 'bad';
  return pct > 85 ? 'warn' : 'ok';
}

function missionList(a) {
  const el = $('mlist');
  if (!el) return;
  requestAnimationFrame(navPlace);
  if (!a.missions.length) {
    el.textContent = '–';
    return;
  }
  el.innerHTML = a.missions.map((m, i) => {
    const pct = Number(m.battery_pct);
    const chain = Array.isArray(m.names) && m.names.length;
    const title = chain ? `Flight ${i + 1}` : `Mission ${m.num || i + 1}`;
    const tag = chain ? `<span class="mtag">${esc(m.names.join(' → '))}</span>` : '';
    const width = Number.isFinite(pct) ? Math.min(100, Math.max(0, pct)) : 100;
    return `<div class="mrow" data-mi="${i}"><i class="mdot" style="background:${missionColour(i)}"></i>` +
      `<div class="mmain"><div class="mtitle">${esc(title)}${tag}</div>` +
      `<div class="msub">${esc(`${fx(m.photos.length, 0)} photos · ${fx(m.waypoints, 0)} WP · ${fx(m.distance_km, 2)} km`)}</div>` +
      `<div class="mbat"><div class="${batteryClass(pct)}" style="width:${width}%"></div></div></div>` +
      `<span class="mtime">${esc(fx(m.time_min, 1))}′</span></div>`;
  }).join('');
}

function bindMissionList() {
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
}

function resultsClear() {
  const cards = $('cards');
  if (cards) cards.innerHTML = '';
  const q = $('quality');
  if (q) q.innerHTML = '';
  const ml = $('mlist');
  if (ml) ml.textContent = '–';
  RESULTS.fpBuilt = null;
}
