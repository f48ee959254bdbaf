// The rotated and tilted map view: the enlarged map square, the mapping of screen
// points into it (pointer events, drags, bounds fitting), mouse and touch gestures,
// the "⛰" control, the navigation box and the elevated path.

import { $, HOOK, P, esc, fline, last, missionColour, poi, poly } from './state.js';
import { LG, map, placing, videoKeyPoints, videoPoiPoints } from './map.js';
import { LineCanvas } from './map_canvas.js';
import { toast } from './messages.js';

const PERSP = 1600;
export const VIEW = { tilt: 0, rot: 0, air: true, R: 0, on: false, anim: 0 };

// ---- formulas (no DOM) ----

function viewNorm(rot, tilt) {
  let t = Math.round((Number(tilt) || 0) * 2) / 2;
  t = Math.min(60, Math.max(0, t));
  let r = ((Number(rot) || 0) % 360 + 360) % 360;
  r = Math.round(r * 10) / 10;
  if (r >= 359.95) r = 0;
  return { rot: r, tilt: t };
}

// Pre-tilt plane coordinates of a screen point relative to the view's centre.
function untilt(X, Y, tiltDeg) {
  const t = tiltDeg * Math.PI / 180;
  const den = Math.max(PERSP * Math.cos(t) + Y * Math.sin(t), 0.02 * PERSP);
  const y1 = Y * PERSP / den;
  const s = PERSP / (PERSP - y1 * Math.sin(t));
  return { x1: X / s, y1, s };
}

// Half size of the enlarged square that covers a W x H view at this tilt.
function viewHalfSize(W, H, tiltDeg, dpr) {
  let m = Math.hypot(W, H) / 2;
  for (const X of [-W / 2, 0, W / 2]) {
    for (const Y of [-H / 2, H / 2]) {
      const { x1, y1 } = untilt(X, Y, tiltDeg);
      m = Math.max(m, Math.hypot(x1, y1));
    }
  }
  const cap = Math.floor(Math.min(2304, 6144 / (dpr || 1)) / 2 / 128) * 128;
  return Math.min(Math.ceil(1.03 * m / 128) * 128, Math.max(cap, 640));
}

// Screen point (relative to the view's centre) -> point inside the map square of half size R.
function screenToMap(X, Y, R, rotDeg, tiltDeg) {
  const { x1, y1 } = untilt(X, Y, tiltDeg);
  const r = rotDeg * Math.PI / 180;
  return [R + x1 * Math.cos(r) + y1 * Math.sin(r), R - x1 * Math.sin(r) + y1 * Math.cos(r)];
}

export function easeInOut(k) {
  return k < 0.5 ? 2 * k * k : 1 - (2 - 2 * k) ** 2 / 2;
}

// Rotation target taking the shorter way round from `from`.
export function shortRot(from, to) {
  let d = ((to - from) % 360 + 540) % 360 - 180;
  if (d === -180) d = 180;
  return from + d;
}

// A point at height h drawn displaced towards the view's top by h·tan(tilt).
export function liftPoint(lat, lon, h, tiltDeg, rotDeg) {
  const k = h * Math.tan(tiltDeg * Math.PI / 180);
  const hd = -rotDeg * Math.PI / 180;
  return [lat + k * Math.cos(hd) / 110540, lon + k * Math.sin(hd) / (111320 * Math.cos(lat * Math.PI / 180))];
}

// Which two-finger gesture: pinch, twist or drag.
function gestureKind(distChange, centreMove, turnDeg) {
  const pz = Math.abs(distChange) / 1.2;
  const pm = centreMove;
  const pt = 5 * Math.abs(turnDeg);
  if (pz >= pm && pz >= pt) return 'pinch';
  return pt > pm ? 'twist' : 'drag';
}

// A two-finger gesture's movement since it began; its kind is decided, and kept
// on the gesture, once it has moved far enough to tell (null until then).
export function twoFingerMove(g, cur) {
  const s = g.start;
  const dx = cur.cx - s.cx;
  const dy = cur.cy - s.cy;
  const turn = ((cur.ang - s.ang + 540) % 360) - 180;
  if (!g.kind) {
    const moved = Math.hypot(dx, dy);
    if (Math.abs(cur.d / s.d - 1) <= 0.07 && moved <= 22 && Math.abs(turn) <= 14) return null;
    g.kind = gestureKind(cur.d - s.d, moved, turn);
    if (g.kind === 'drag') g.kind = Math.abs(dx) >= Math.abs(dy) ? 'side' : 'updown';
  }
  return { s, dx, dy, turn };
}

// "⛰": below 1° to 55°, below 60° to 60°, from 60° back to 0.
function tiltStep(tilt) {
  if (tilt < 1) return 55;
  if (tilt < 60) return 60;
  return 0;
}

// ---- the view on the page ----

export function viewMain() { return $('map').parentElement; }

export function viewCentre() {
  const b = viewMain().getBoundingClientRect();
  return { x: b.left + b.width / 2, y: b.top + b.height / 2, w: b.width, h: b.height };
}

// Client point -> map container point while the view is on.
function viewClientToMap(cx, cy) {
  const c = viewCentre();
  const [x, y] = screenToMap(cx - c.x, cy - c.y, VIEW.R, VIEW.rot, VIEW.tilt);
  return L.point(x, y);
}

export function viewSet(rot, tilt) {
  const v = viewNorm(rot, tilt);
  VIEW.rot = v.rot;
  VIEW.tilt = v.tilt;
  const el = $('map');
  const main = viewMain();
  const on = v.tilt > 0 || v.rot !== 0;
  if (on) {
    const c = viewCentre();
    const R = viewHalfSize(c.w, c.h, v.tilt, window.devicePixelRatio || 1);
    if (!VIEW.on || R !== VIEW.R) {
      const centre = map.getCenter();
      VIEW.R = R;
      Object.assign(el.style, { position: 'absolute', width: 2 * R + 'px', height: 2 * R + 'px',
        left: (c.w / 2 - R) + 'px', top: (c.h / 2 - R) + 'px', right: 'auto', bottom: 'auto' });
      VIEW.on = true;
      map.invalidateSize({ pan: false });
      map.setView(centre, map.getZoom(), { animate: false });
    }
    main.style.perspective = v.tilt > 0 ? PERSP + 'px' : '';
    main.style.overflow = 'hidden';
    el.style.transform = v.tilt > 0 ? `rotateX(${v.tilt}deg) rotateZ(${v.rot}deg)` : `rotate(${v.rot}deg)`;
    map.dragging.disable();
  } else if (VIEW.on) {
    const centre = map.getCenter();
    VIEW.on = false;
    VIEW.R = 0;
    for (const k of ['position', 'width', 'height', 'left', 'top', 'right', 'bottom', 'transform']) el.style[k] = '';
    main.style.perspective = '';
    main.style.overflow = '';
    map.invalidateSize({ pan: false });
    map.setView(centre, map.getZoom(), { animate: false });
    map.dragging.enable();
  }
  document.documentElement.style.setProperty('--cr', (-v.rot) + 'deg');
  navSync();
  drawAir();
  const slider = $('tiltR');
  if (slider) slider.value = String(v.tilt);
  const readout = $('tiltV');
  if (readout) readout.textContent = v.tilt + '°';
  HOOK.videoPreviewRedraw();
}

// The point the view turns about, for the current mission type.
function viewPivot() {
  const type = P.mission_type;
  const lineMid = () => fline ? L.latLngBounds(fline.getLatLngs()).getCenter() : null;
  if ((type === 'orbit' || type === 'pano' || type === 'footprint') && poi) return poi.getLatLng();
  if (type === 'facade' && fline) return lineMid();
  if (type === 'video') {
    const pts = videoKeyPoints();
    if (pts.length) {
      return L.latLng(pts.reduce((s, p) => s + p[0], 0) / pts.length, pts.reduce((s, p) => s + p[1], 0) / pts.length);
    }
  }
  if (poly) return poly.getBounds().getCenter();
  if (poi) return poi.getLatLng();
  return lineMid();
}

export function viewRecenter() {
  const pivot = viewPivot();
  if (!pivot) return;
  const size = map.getSize();
  const p = map.latLngToContainerPoint(pivot);
  if (Math.hypot(p.x - size.x / 2, p.y - size.y / 2) > 0.5) map.panTo(pivot, { animate: false });
}

function viewAnim(rot, tilt, duration) {
  viewRecenter();
  const ms = duration === undefined ? 350 : duration;
  const r0 = VIEW.rot;
  const t0 = VIEW.tilt;
  const r1 = shortRot(r0, rot);
  const run = ++VIEW.anim;
  const start = performance.now();
  const step = (now) => {
    if (run !== VIEW.anim) return;
    const k = ms > 0 ? Math.min(1, (now - start) / ms) : 1;
    const e = easeInOut(k);
    viewSet(r0 + (r1 - r0) * e, t0 + (tilt - t0) * e);
    if (k < 1) requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

// Fit bounds; while the view is on, the zoom is taken for the visible area, not the square.
export function fitTo(bounds, margin, maxZoom) {
  if (!bounds || !bounds.isValid()) return;
  if (!VIEW.on) {
    map.fitBounds(bounds, { padding: [margin, margin], maxZoom, animate: false });
    return;
  }
  const size = map.getSize();
  const c = viewCentre();
  const pad = L.point(size.x - c.w + 2 * margin, size.y - c.h + 2 * margin);
  const zoom = Math.min(maxZoom || map.getMaxZoom(), map.getBoundsZoom(bounds, false, pad));
  map.setView(bounds.getCenter(), zoom, { animate: false });
}

// Pointer events and drags of markers and vertices go through the view's mapping.
export function viewPatchLeaflet() {
  const toContainer = map.mouseEventToContainerPoint;
  map.mouseEventToContainerPoint = function (e) {
    if (!VIEW.on) return toContainer.call(this, e);
    return viewClientToMap(e.clientX, e.clientY);
  };
  const down = L.Draggable.prototype._onDown;
  const move = L.Draggable.prototype._onMove;
  const mapped = (e) => {
    const first = e.touches && e.touches.length === 1 ? e.touches[0] : e;
    const p = viewClientToMap(first.clientX, first.clientY);
    return { clientX: p.x, clientY: p.y, type: e.type, target: e.target, srcElement: e.target,
      preventDefault: () => e.preventDefault(), stopPropagation: () => e.stopPropagation() };
  };
  L.Draggable.prototype._onDown = function (e) {
    down.call(this, e);
    if (VIEW.on && this._startPoint && dragIsOurs(this)) {
      const m = mapped(e);
      this._startPoint = L.point(m.clientX, m.clientY);
      this._parentScale = { x: 1, y: 1 };
    }
  };
  L.Draggable.prototype._onMove = function (e) {
    if (!VIEW.on || !dragIsOurs(this) || (e.touches && e.touches.length > 1)) return move.call(this, e);
    return move.call(this, mapped(e));
  };
}

// Every draggable but the map's own pane (which is off while the view is on).
function dragIsOurs(d) {
  return d._element !== map._mapPane;
}

function viewOnControl(target) {
  return !!target.closest('.leaflet-control, .float, .cards, #toasts, #v3d, button, input, select, textarea, #ask, .navbox, #busy');
}

export function bindViewGestures() {
  const main = viewMain();
  let rdrag = null;
  let pan = null;
  let panned = 0;
  main.addEventListener('contextmenu', (e) => {
    if (!viewOnControl(e.target)) e.preventDefault();
  });
  main.addEventListener('mousedown', (e) => {
    if (viewOnControl(e.target)) return;
    if (e.button === 2) {
      viewRecenter();
      rdrag = { x: e.clientX, y: e.clientY, rot: VIEW.rot, tilt: VIEW.tilt };
      e.preventDefault();
    } else if (e.button === 0 && VIEW.on && !viewOnHandle(e.target) && !placing) {
      pan = viewClientToMap(e.clientX, e.clientY);
    }
  });
  document.addEventListener('mousemove', (e) => {
    if (rdrag) {
      viewSet(rdrag.rot + 0.4 * (e.clientX - rdrag.x), rdrag.tilt + 0.25 * (rdrag.y - e.clientY));
    } else if (pan && VIEW.on) {
      const cur = viewClientToMap(e.clientX, e.clientY);
      map.panBy(pan.subtract(cur), { animate: false });
      pan = viewClientToMap(e.clientX, e.clientY);
      panned += Math.abs(e.movementX) + Math.abs(e.movementY);
    }
  });
  document.addEventListener('mouseup', () => {
    // A pan is no click: the map must not place or draw where it ended.
    if (pan && panned > 4) swallowClick();
    rdrag = null;
    pan = null;
    panned = 0;
  });
  bindTouchGestures(main);
}

function swallowClick() {
  const stop = (e) => e.stopPropagation();
  window.addEventListener('click', stop, { capture: true, once: true });
  setTimeout(() => window.removeEventListener('click', stop, { capture: true }), 0);
}

function viewOnHandle(target) {
  return !!target.closest('.leaflet-marker-icon, .leaflet-draw-tooltip, .leaflet-editing-icon');
}

export function touchInfo(touches) {
  const a = touches[0];
  const b = touches[1];
  return { cx: (a.clientX + b.clientX) / 2, cy: (a.clientY + b.clientY) / 2,
    d: Math.hypot(b.clientX - a.clientX, b.clientY - a.clientY),
    ang: Math.atan2(b.clientY - a.clientY, b.clientX - a.clientX) * 180 / Math.PI };
}

function bindTouchGestures(main) {
  let g = null;
  let pan = null;
  main.addEventListener('touchstart', (e) => {
    if (viewOnControl(e.target)) return;
    const n = e.touches.length;
    if (n === 1 && VIEW.on && !viewOnHandle(e.target) && !placing) {
      pan = viewClientToMap(e.touches[0].clientX, e.touches[0].clientY);
      g = null;
      return;
    }
    pan = null;
    if (n === 2) {
      viewRecenter();
      g = { n: 2, start: touchInfo(e.touches), zoom: map.getZoom(), rot: VIEW.rot, tilt: VIEW.tilt, kind: '' };
    } else if (n === 3) {
      viewRecenter();
      const y = (e.touches[0].clientY + e.touches[1].clientY + e.touches[2].clientY) / 3;
      g = { n: 3, y, tilt: VIEW.tilt };
    }
  }, { passive: true });
  main.addEventListener('touchmove', (e) => {
    if (pan && e.touches.length === 1) {
      const cur = viewClientToMap(e.touches[0].clientX, e.touches[0].clientY);
      map.panBy(pan.subtract(cur), { animate: false });
      pan = viewClientToMap(e.touches[0].clientX, e.touches[0].clientY);
      return;
    }
    if (!g) return;
    if (g.n === 3 && e.touches.length === 3) {
      const y = (e.touches[0].clientY + e.touches[1].clientY + e.touches[2].clientY) / 3;
      viewSet(VIEW.rot, g.tilt + 0.25 * (g.y - y));
      return;
    }
    if (g.n !== 2 || e.touches.length !== 2) return;
    const cur = touchInfo(e.touches);
    const move = twoFingerMove(g, cur);
    if (!move) return;
    const { s, dx, dy, turn } = move;
    if (g.kind === 'pinch') {
      const z = Math.min(map.getMaxZoom(), Math.max(map.getMinZoom(), g.zoom + Math.log2(cur.d / s.d)));
      if (Math.abs(z - map.getZoom()) > 0.01) {
        const p = VIEW.on ? viewClientToMap(cur.cx, cur.cy) : map.mouseEventToContainerPoint({ clientX: cur.cx, clientY: cur.cy });
        map.setZoomAround(p, z, { animate: false });
      }
    } else if (g.kind === 'side') {
      viewSet(g.rot + 0.35 * dx, VIEW.tilt);
    } else if (g.kind === 'updown') {
      viewSet(VIEW.rot, g.tilt - 0.25 * dy);
    } else {
      viewSet(g.rot + turn, VIEW.tilt);
    }
  }, { passive: true });
  main.addEventListener('touchend', (e) => {
    if (e.touches.length === 0) { g = null; pan = null; }
  }, { passive: true });
}

// ---- "⛰" control and the navigation box ----

export function addTiltControl() {
  const Ctl = L.Control.extend({
    options: { position: 'topright' },
    onAdd() {
      const box = L.DomUtil.create('div', 'leaflet-bar qv-tilt');
      const a = L.DomUtil.create('a', '', box);
      a.href = '#';
      a.textContent = '⛰';
      a.setAttribute('role', 'button');
      a.dataset.tip = 'Tilt the map (right-drag up/down · 2-finger drag up/down)';
      L.DomEvent.disableClickPropagation(box);
      L.DomEvent.on(a, 'click', (e) => {
        L.DomEvent.preventDefault(e);
        viewAnim(VIEW.rot, tiltStep(VIEW.tilt));
      });
      return box;
    },
  });
  map.addControl(new Ctl());
}

const NAV_LEGEND = {
  mouse: [['L-drag', 'move'], ['R-drag', 'rot · tilt'], ['wheel', 'zoom']],
  touch: [['1 finger', 'move'], ['2 fingers', 'rot · tilt'], ['pinch', 'zoom']],
};

// Builds one navigation box; the 3D view builds its own copy with the prefix "3".
export function buildNav(prefix, parent, minPitch) {
  const box = document.createElement('div');
  box.className = 'navbox';
  box.id = prefix + 'nav';
  box.innerHTML =
    `<button class="navcol" id="${prefix}navT" data-tip="Collapse / expand the navigation HUD">▾</button>` +
    `<div class="navbody"><div class="navring" id="${prefix}navRing" data-tip="Compass: drag the ring to rotate">` +
    `<div class="navneedle" id="${prefix}navNeedle"><span>N</span></div></div>` +
    `<div class="navpitch"><input type="range" id="${prefix}navP" min="${minPitch}" max="90" step="0.5" value="90" ` +
    `data-tip="Pitch: 90° = top-down, lower = tilted towards the horizon"><span id="${prefix}navPV">90°</span></div>` +
    `<div class="navbtns"><button id="${prefix}navN" data-tip="North up">N</button>` +
    `<button id="${prefix}navA" data-tip="Look ahead: align the view with the flight direction">➤</button>` +
    `<button id="${prefix}navD" data-tip="Top-down view (pitch 90°)">⌖</button></div>` +
    `<div class="navleg" id="${prefix}navL"></div></div>`;
  parent.appendChild(box);
  $(prefix + 'navT').addEventListener('click', () => {
    box.classList.toggle('col');
    $(prefix + 'navT').textContent = box.classList.contains('col') ? '▸' : '▾';
  });
  navLegend(prefix);
  return box;
}

export function navLegend(prefix) {
  const el = $(prefix + 'navL');
  if (!el) return;
  const compact = document.documentElement.classList.contains('rc');
  if (el.dataset.kind === (compact ? 'touch' : 'mouse')) return;
  el.dataset.kind = compact ? 'touch' : 'mouse';
  el.innerHTML = NAV_LEGEND[el.dataset.kind].map(([k, v]) => `<span><b>${esc(k)}</b> ${esc(v)}</span>`).join('');
}

// Bearing in degrees from a to b ([lat, lon]).
export function bearingDeg(a, b) {
  const f1 = a[0] * Math.PI / 180;
  const f2 = b[0] * Math.PI / 180;
  const dl = (b[1] - a[1]) * Math.PI / 180;
  const y = Math.sin(dl) * Math.cos(f2);
  const x = Math.cos(f1) * Math.sin(f2) - Math.sin(f1) * Math.cos(f2) * Math.cos(dl);
  return (Math.atan2(y, x) * 180 / Math.PI + 360) % 360;
}

export function flightHeading() {
  const h = HOOK.tlHeading();
  if (Number.isFinite(h)) return h;
  const m = last && last.missions && last.missions[0];
  if (m && m.path && m.path.length >= 2) return bearingDeg(m.path[0], m.path[1]);
  return null;
}

export function bindMapNav() {
  const box = buildNav('', viewMain(), 25);
  const ring = $('navRing');
  let drag = null;
  const angleAt = (e) => {
    const b = ring.getBoundingClientRect();
    return Math.atan2(e.clientY - (b.top + b.height / 2), e.clientX - (b.left + b.width / 2)) * 180 / Math.PI;
  };
  ring.addEventListener('pointerdown', (e) => {
    viewRecenter();
    drag = { a: angleAt(e), rot: VIEW.rot };
    ring.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  ring.addEventListener('pointermove', (e) => {
    if (!drag) return;
    let d = angleAt(e) - drag.a;
    d = ((d + 540) % 360) - 180;
    viewSet(drag.rot + d, VIEW.tilt);
  });
  ring.addEventListener('pointerup', () => { drag = null; });
  $('navP').addEventListener('input', (e) => {
    viewRecenter();
    viewSet(VIEW.rot, 90 - Number(e.target.value));
  });
  $('navN').addEventListener('click', () => viewAnim(0, VIEW.tilt));
  $('navD').addEventListener('click', () => viewAnim(VIEW.rot, 0));
  $('navA').addEventListener('click', () => {
    const h = flightHeading();
    if (h === null) {
      toast('No flight path yet.');
      return;
    }
    viewAnim(-h, VIEW.tilt);
  });
  navPlace();
  window.addEventListener('resize', () => {
    navPlace();
    if (VIEW.on) viewSet(VIEW.rot, VIEW.tilt);
  });
  return box;
}

// Bottom offset: above the missions box, at least 130 px. Placed once in the
// next frame, when the page is laid out anyway, not in the middle of a build.
let navPlaceFrame = 0;
export function navPlace() {
  if (!navPlaceFrame) navPlaceFrame = requestAnimationFrame(navPlaceNow);
}

function navPlaceNow() {
  navPlaceFrame = 0;
  const box = $('nav');
  if (!box) return;
  navLegend('');
  const missions = $('missions');
  const compact = document.documentElement.classList.contains('rc');
  const hidden = !missions || missions.offsetParent === null;
  box.style.bottom = (compact || hidden ? 130 : Math.max(130, missions.offsetHeight + 34)) + 'px';
}

export function navSync() {
  const needle = $('navNeedle');
  if (needle) needle.style.transform = `rotate(${VIEW.rot}deg)`;
  const p = $('navP');
  if (p) p.value = String(90 - VIEW.tilt);
  const pv = $('navPV');
  if (pv) pv.textContent = (90 - VIEW.tilt) + '°';
  HOOK.navBtnSync();
}

// ---- elevated path ----

// One canvas for the elevated path, filled again on every change of the view.
function airCanvas(lines) {
  const layer = LG.air.getLayers().find((l) => l instanceof LineCanvas);
  if (layer) layer.setLines(lines);
  else new LineCanvas(lines).addTo(LG.air);
}

export function drawAir() {
  if (!LG.air) return;
  if (!VIEW.air || VIEW.tilt <= 0 || !last) {
    LG.air.clearLayers();
    HOOK.videoTrackDim(false);
    return;
  }
  if (last.type === 'video' && last.video) {
    drawAirVideo(last.video);
    return;
  }
  const lines = [];
  (last.missions || []).forEach((m, i) => {
    const pts = m.path || [];
    const p3 = m.path3d || [];
    if (pts.length < 2 || p3.length !== pts.length) return;
    const colour = missionColour(i);
    const lifted = pts.map((p, j) => liftPoint(p[0], p[1], p3[j][2], VIEW.tilt, VIEW.rot));
    lines.push({ pts: lifted, colour, weight: 2.5 });
    const every = Math.max(1, Math.floor(pts.length / 60));
    const stems = [];
    for (let j = 0; j < pts.length; j += every) stems.push([pts[j], lifted[j]]);
    lines.push({ pts: stems, segments: true, colour, weight: 1, opacity: 0.45 });
  });
  airCanvas(lines);
}

function drawAirVideo(v) {
  LG.air.eachLayer((l) => { if (!(l instanceof LineCanvas)) LG.air.removeLayer(l); });
  const n = Math.min(v.lat ? v.lat.length : 0, v.h ? v.h.length : 0);
  if (n < 2) return;
  HOOK.videoTrackDim(true);
  const lifted = [];
  for (let i = 0; i < n; i++) lifted.push(liftPoint(v.lat[i], v.lon[i], v.h[i], VIEW.tilt, VIEW.rot));
  const speeds = v.speed || [];
  const vmax = Math.max(1, ...speeds.filter(Number.isFinite));
  const lines = [];
  for (let i = 1; i < n; i++) {
    const sp = ((speeds[i - 1] || 0) + (speeds[i] || 0)) / 2;
    const hue = 210 - 210 * Math.min(1, sp / vmax);
    lines.push({ pts: [lifted[i - 1], lifted[i]], colour: `hsl(${hue},90%,55%)`, weight: 4 });
  }
  const every = Math.max(1, Math.floor(n / 45));
  const stems = [];
  for (let i = 0; i < n; i += every) stems.push([[v.lat[i], v.lon[i]], lifted[i]]);
  lines.push({ pts: stems, segments: true, colour: '#8fb4ff', weight: 1, opacity: 0.45 });
  airCanvas(lines);
  const keys = videoKeyPoints();
  const ctrl = v.ctrl || [];
  keys.forEach((p, i) => {
    const h = ctrl[i] ? ctrl[i][2] : 0;
    const up = liftPoint(p[0], p[1], h, VIEW.tilt, VIEW.rot);
    L.polyline([p, up], { color: '#ffd43b', weight: 1.5, interactive: false }).addTo(LG.air);
    L.circleMarker(up, { radius: 4, color: '#ffd43b', fillColor: '#ffd43b', fillOpacity: 1, weight: 1 })
      .bindTooltip(`${i + 1} · ${Math.round(h)} m`).addTo(LG.air);
  });
  const pois = videoPoiPoints();
  for (const p of pois) {
    const up = liftPoint(p[0], p[1], p[2] || 0, VIEW.tilt, VIEW.rot);
    L.polyline([[p[0], p[1]], up], { color: '#ff6bd6', weight: 1.5, interactive: false }).addTo(LG.air);
  }
}
