// The map workspace: the Leaflet map, its two base layers and layer groups with their
// toggles, the markers (point of interest, launch site, panorama aim and preview),
// per-type shape styles, fitting the view and the launch-site question.

import { $, CFG, HOOK, ON_CFG, ON_LAYOUT, P, esc, fline, last, poi, poly, requestHistStep, requestRender, requestReplan, setPoiLayer, setTakeoffLayer, takeoff } from './state.js';
import { saveParams } from './kept.js';
import { VIEW, addTiltControl, bearingDeg, bindMapNav, bindViewGestures, drawAir, fitTo, navPlace, viewMain, viewPatchLeaflet, viewRecenter, viewSet } from './view.js';
import { DRAW, drawBusy, drawClose, drawInit, editOn, redrawHalo } from './draw.js';
import { toast } from './messages.js';
import { followPointer, pointsPaneInit } from './map_canvas.js';

export let map = null;
export const LG = {};            // layer groups by name
let poiCircle = null;
export let placing = '';         // '', 'poi', 'takeoff', 'aim'
let assumedPin = null;
const ASK = { answered: false, open: false };
// The other ways of placing on the map (a zone drawn by hand, video points) end through these.
const PLACE_ENDS = [];
const PLACE_CUES = [() => (placing ? { text: PLACE_TEXTS[placing], cancel: placeCancel } : null)];

const START_VIEW = { lat: 35.955, lon: 14.36, zoom: 15 };
const SAT_TILES = 'https://server.arcgisonline.com/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}';
const DARK_TILES = 'https://{s}.basemaps.cartocdn.com/dark_all/{z}/{x}/{y}{r}.png';

export const SHAPE_STYLE = { color: '#ff2d55', weight: 4, opacity: 1, fillColor: '#ff2d55', fillOpacity: 0.2, lineJoin: 'round' };
export const LINE_STYLE = { color: '#ff2d55', weight: 5, opacity: 1, lineJoin: 'round' };
export const HALO_STYLE = { color: '#ffffff', weight: 10, opacity: 0.92, fill: false, interactive: false, lineJoin: 'round' };

const DRAW_HINTS = {
  // Where the map's tools sit: top right on the desktop, bottom right in the compact layout.
  grid: 'Polygon / rectangle tool (top right of the map). Optional ⌂ takeoff.',
  gridCompact: 'Polygon / rectangle tool (bottom right of the map). Optional ⌂ takeoff.',
  orbit: 'Place POI at object centre, set height + diameter. Place ⌂ takeoff for ring start.',
  facade: 'Line tool along wall base; pick flight side.',
  footprint: 'Place the center point; set height and the highest ring tilt (0° = horizon).',
  pano: 'Place the center point, then tap the subject (sets direction + distance). Path runs across the view, centred on the point.',
  video: '＋ Add waypoint → tap path → set look / gimbal per point.',
};

function drawHint(type) {
  const hint = DRAW_HINTS[type] ? type : 'grid';
  const compact = document.documentElement.classList.contains('rc');
  return DRAW_HINTS[compact && DRAW_HINTS[`${hint}Compact`] ? `${hint}Compact` : hint];
}

// "Location & drawing": place search, the per-type hint, the placement buttons and the import.
function locationBlock(type) {
  const centre = type === 'pano' || type === 'footprint';
  return '<div class="lrow"><input id="q" type="search" placeholder="Search a place…">' +
    '<button id="qgo" type="button">Go</button><button id="loc" type="button" data-tip="My location">◎</button></div>' +
    `<div class="hint" id="toolHint">${esc(drawHint(type))}</div>` +
    `<div class="lrow"><button id="placePoi" type="button">${centre ? '⌖ Place center' : '⌖ Place POI'}</button>` +
    '<button id="placeTo" type="button">⌂ Place takeoff</button>' +
    '<button id="clrTo" type="button" data-tip="Remove takeoff">✕</button>' +
    (type === 'pano' ? '<button id="panoAim" type="button">◎ Tap subject</button>' : '') + '</div>' +
    '<label class="lrow filebtn"><span id="kmlBtn">Import KML / KMZ outline…</span>' +
    '<input id="kml" type="file" accept=".kml,.kmz" hidden></label>';
}

export function mapOnRender() {
  const box = $('locBox');
  if (box) box.innerHTML = locationBlock(P.mission_type);
  bindPlaceButtons(box);
  if (map) styleShapes();
}

export function mapOnSet(key) {
  if (key === 'obj_diameter') poiResize();
  if (key.startsWith('pano_')) panoPreview();
}

function pinIcon(text, colour, kind) {
  return L.divIcon({
    className: 'qv-pin ' + kind,
    html: `<div class="pin" style="background:${colour}">${esc(text)}</div>`,
    iconSize: [28, 28],
    iconAnchor: [14, 14],
  });
}

// A double click or double tap one of whose presses placed something (a pin, the corner that
// finished a shape) is that placing, not a zoom: the map would move away from what was just set.
// Nor does one on something the pilot drags (a corner or circle handle, a pin) zoom: the map
// would jump under the finger that is about to move it.
function noZoomAfterPlacing() {
  const zoom = L.Map.DoubleClickZoom.prototype._onDoubleClick;
  L.Map.DoubleClickZoom.prototype._onDoubleClick = function (e) {
    if (DRAW.placedBy >= DRAW.presses - 1) return;
    const target = e.originalEvent && e.originalEvent.target;
    if (target && target.closest && target.closest('.leaflet-marker-draggable')) return;
    zoom.call(this, e);
  };
}

export function mapInit() {
  noZoomAfterPlacing();
  map = L.map('map', {
    preferCanvas: true, zoomControl: false, zoomSnap: 0.1, zoomDelta: 0.5,
    wheelPxPerZoomLevel: 90, touchZoom: false, maxZoom: 22,
  }).setView([START_VIEW.lat, START_VIEW.lon], START_VIEW.zoom);
  const satUrl = (typeof QV === 'object' && QV && QV.tiles) || SAT_TILES;
  const sat = L.tileLayer(satUrl, {
    maxZoom: 22, maxNativeZoom: 19,
    attribution: 'Tiles &copy; Esri &mdash; Source: Esri, Maxar, Earthstar Geographics, and the GIS User Community',
  });
  const dark = L.tileLayer(DARK_TILES, {
    maxZoom: 20, subdomains: 'abcd',
    attribution: '&copy; <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a> contributors &copy; <a href="https://carto.com/attributions">CARTO</a>',
  });
  LG.base = { 'Esri satellite': sat, 'Dark streets': dark };
  sat.addTo(map);
  L.control.zoom({ position: 'topright' }).addTo(map);
  L.control.layers(LG.base, null, { position: 'topright' }).addTo(map);
  pointsPaneInit(map);
  for (const name of ['drawn', 'halo', 'handles', 'path', 'photos', 'fp', 'cov', 'hl', 'wp', 'assumed', 'pano', 'air', 'markers']) {
    LG[name] = L.featureGroup().addTo(map);
  }
  viewPatchLeaflet();
  addTiltControl();
  drawInit();
  // Controls live outside the map element so that they never turn with the view.
  viewMain().appendChild(map._controlContainer);
  map.on('click', onMapClick);
  bindLayerToggles();
  bindViewGestures();
  bindMapNav();
  bindAsk();
  ON_CFG.push(() => mapBase(CFG.map_base));
  ON_LAYOUT.push(() => {
    navPlace();
    editOn();
    // The hint names where the tools sit in this layout.
    const hint = $('toolHint');
    if (hint) hint.textContent = drawHint(P.mission_type);
  });
}

// Base layer by the app setting "map_base" (a base layer's name).
function mapBase(name) {
  const want = LG.base[name] ? name : 'Esri satellite';
  for (const [label, layer] of Object.entries(LG.base)) {
    if (label === want) { if (!map.hasLayer(layer)) layer.addTo(map); } else if (map.hasLayer(layer)) map.removeLayer(layer);
  }
}

const LAYER_GROUPS = { L_path: 'path', L_photos: 'photos', L_fp: 'fp', L_cov: 'cov' };

export function applyLayers() {
  for (const [id, group] of Object.entries(LAYER_GROUPS)) {
    const box = $(id);
    if (!box) continue;
    if (box.checked && !map.hasLayer(LG[group])) LG[group].addTo(map);
    if (!box.checked && map.hasLayer(LG[group])) map.removeLayer(LG[group]);
  }
}

function bindLayerToggles() {
  for (const id of Object.keys(LAYER_GROUPS)) {
    const box = $(id);
    if (box) box.addEventListener('change', applyLayers);
  }
  const air = $('L_air');
  if (air) {
    air.addEventListener('change', () => {
      VIEW.air = air.checked;
      drawAir();
    });
  }
  const tilt = $('tiltR');
  if (tilt) {
    tilt.addEventListener('input', () => {
      viewRecenter();
      viewSet(VIEW.rot, Number(tilt.value));
    });
  }
  applyLayers();
}

// ---- markers ----

// A way of placing that ends when another starts: end() closes it without reopening a drawer;
// cue() answers, while it waits for a press, what it waits for ({ text, cancel }), else null.
export function onPlaceStart(end, cue) {
  PLACE_ENDS.push(end);
  if (cue) PLACE_CUES.push(cue);
}

// What the map waits for now, for the line that says it (compact layout).
export function placeCue() {
  for (const cue of PLACE_CUES) {
    const now = cue();
    if (now) return now;
  }
  return null;
}

const PLACE_TEXTS = {
  takeoff: 'Tap the launch spot on the map.',
  poi: 'Tap the centre of the object on the map.',
  aim: 'Tap the subject on the map to set the facing direction.',
};

// Cancelled, the launch site stays unknown: its question comes back.
function placeCancel() {
  const kind = placing;
  endPlace();
  if (kind === 'takeoff' && !takeoff) {
    ASK.answered = false;
    askEval(last);
  }
}

// Every start of placing first closes the shape being drawn (finished when it has its points,
// else dropped) and whatever else was being placed, so that the next press on the map places
// only what was asked for and never becomes a corner.
export function placeBegin(own) {
  drawClose();
  if (placing) endPlace();
  for (const end of PLACE_ENDS) if (end !== own) end();
}

function startPlace(kind) {
  placeBegin();
  // Started from a drawer (compact), the map comes into view for the tap.
  HOOK.closeFly();
  placing = kind;
  $('map').style.cursor = 'crosshair';
  map.getContainer().classList.add('placing');
  if (kind === 'poi') toast('Click the centre of the object on the map.', 'info');
  else if (kind === 'takeoff') toast('Click the takeoff / home point on the map.', 'info');
  else if (kind === 'aim') toast('Tap the subject - sets the facing direction and distance.', 'info');
  if (ASK.open) askHide();
}

export function endPlace() {
  placing = '';
  $('map').style.cursor = '';
  map.getContainer().classList.remove('placing');
}

function onMapClick(e) {
  // Whatever a click places while the map waits for a point (a pin here, a zone corner or a
  // video point elsewhere), a double click or tap of which it is one press does not zoom.
  if (map.getContainer().classList.contains('placing')) DRAW.placedBy = DRAW.presses;
  if (!placing || drawBusy()) return;
  const kind = placing;
  endPlace();
  if (kind === 'poi') {
    setPoi(e.latlng);
    if (!['orbit', 'pano', 'footprint'].includes(P.mission_type)) {
      P.mission_type = 'orbit';
      requestRender();
    }
    styleShapes();
    requestReplan();
  } else if (kind === 'takeoff') {
    setTakeoff(e.latlng);
    requestRender();
    requestReplan();
  } else if (kind === 'aim') {
    panoAimAt(e.latlng);
  }
}

function poiRadius() {
  return P.mission_type === 'orbit' ? Math.max(0.1, (Number(P.obj_diameter) || 0) / 2) : 1.5;
}

export function setPoi(pos) {
  const ll = L.latLng(pos);
  if (!poi) {
    setPoiLayer(L.marker(ll, { icon: pinIcon('POI', '#ff4d6d', 'qv-poi'), draggable: true, zIndexOffset: 500 }).addTo(LG.markers));
    poi.on('drag', () => {
      if (poiCircle) poiCircle.setLatLng(poi.getLatLng());
      panoPreview();
    });
    poi.on('dragend', () => requestReplan());
  } else {
    poi.setLatLng(ll);
  }
  if (!poiCircle) poiCircle = L.circle(ll, { radius: poiRadius(), color: '#ff2d55', weight: 3.5, fillOpacity: 0.25, interactive: false }).addTo(LG.markers);
  poiCircle.setLatLng(ll);
  poiCircle.setRadius(poiRadius());
  panoPreview();
}

export function clearPoi() {
  if (poi) LG.markers.removeLayer(poi);
  if (poiCircle) LG.markers.removeLayer(poiCircle);
  setPoiLayer(null);
  poiCircle = null;
  panoPreview();
}

// Called by the setter when the object diameter changes.
export function poiResize() {
  if (poiCircle) poiCircle.setRadius(poiRadius());
}

export function setTakeoff(pos) {
  if (pos === null || pos === undefined) {
    if (takeoff) LG.markers.removeLayer(takeoff);
    setTakeoffLayer(null);
    takeoffClearShown();
    return;
  }
  const ll = L.latLng(pos);
  if (!takeoff) {
    setTakeoffLayer(L.marker(ll, { icon: pinIcon('H', '#1c7fd6', 'qv-home'), draggable: true, zIndexOffset: 600 }).addTo(LG.markers));
    takeoff.on('dragend', () => requestReplan());
  } else {
    takeoff.setLatLng(ll);
  }
  if (assumedPin) { LG.assumed.removeLayer(assumedPin); assumedPin = null; }
  askHide();
  takeoffClearShown();
}

// "✕" (Remove takeoff) shows while a launch site stands, however it came: placed, assumed at the
// centre, loaded, undone or kept over a reload.
function takeoffClearShown() {
  const clr = $('clrTo');
  if (clr) clr.style.display = takeoff ? '' : 'none';
}

function clearTakeoff() {
  setTakeoff(null);
  requestRender();
  requestReplan();
}

// ---- panorama aim and preview ----

export function offsetLL(lat, lon, headingDeg, m) {
  const h = headingDeg * Math.PI / 180;
  return [lat + Math.cos(h) * m / 111320, lon + Math.sin(h) * m / (111320 * Math.cos(lat * Math.PI / 180))];
}

// Distance in metres (local plane) and bearing from a to b.
function localDistance(a, b) {
  const lat = a[0] * Math.PI / 180;
  const dy = (b[0] - a[0]) * 111320;
  const dx = (b[1] - a[1]) * 111320 * Math.cos(lat);
  return Math.hypot(dx, dy);
}

function panoStartAim() {
  if (!poi) {
    toast('Place the center point first.', 'bad');
    return;
  }
  startPlace('aim');
}

function panoAimAt(latlng) {
  if (!poi) return;
  const c = poi.getLatLng();
  const a = [c.lat, c.lng];
  const b = [latlng.lat, latlng.lng];
  P.pano_dir = Math.round(bearingDeg(a, b)) % 360;
  P.pano_dist = Math.max(5, Math.round(localDistance(a, b)));
  requestRender();
  saveParams();
  requestHistStep();
  panoPreview();
  requestReplan();
}

// Geometry of the panorama preview: path ends, subject point, and the swept quadrilateral.
function panoGeometry(c, dir, len, dist) {
  const a = offsetLL(c[0], c[1], dir - 90, len / 2);
  const b = offsetLL(c[0], c[1], dir + 90, len / 2);
  const t = offsetLL(c[0], c[1], dir, dist);
  const a2 = offsetLL(t[0], t[1], dir - 90, len / 2);
  const b2 = offsetLL(t[0], t[1], dir + 90, len / 2);
  return { path: [a, b], view: [c, t], quad: [a, b, b2, a2], subject: t };
}

function panoPreview() {
  if (!LG.pano) return;
  LG.pano.clearLayers();
  if (P.mission_type !== 'pano' || !poi) return;
  const c = poi.getLatLng();
  const dir = Number(P.pano_dir) || 0;
  const dist = Number(P.pano_dist) || 0;
  const g = panoGeometry([c.lat, c.lng], dir, Number(P.pano_len) || 0, dist);
  L.polyline(g.path, { color: '#ffd43b', weight: 3, dashArray: '6 6', interactive: false }).addTo(LG.pano);
  L.polyline(g.view, { color: '#ff6bd6', weight: 2, dashArray: '3 6', interactive: false }).addTo(LG.pano);
  L.polygon(g.quad, { color: '#ff6bd6', weight: 1, fillOpacity: 0.06, interactive: false }).addTo(LG.pano);
  L.circleMarker(g.subject, { radius: 5, color: '#ff6bd6', fillColor: '#ff6bd6', fillOpacity: 1 })
    .bindTooltip(`Subject · ${Math.round(dist)} m · ${Math.round(dir)}°`).addTo(LG.pano);
}

// ---- shapes per mission type ----

export function styleShapes() {
  const type = P.mission_type;
  if (poly) {
    poly.setStyle(type === 'grid' ? { ...SHAPE_STYLE, dashArray: null }
      : { ...SHAPE_STYLE, opacity: 0.3, fill: false, dashArray: '4 6' });
  }
  if (fline) {
    fline.setStyle(type === 'facade' ? { color: '#ff4d6d', weight: 4, opacity: 1, dashArray: null }
      : { color: '#ff2d55', weight: 3, opacity: 0.3, dashArray: '4 6' });
  }
  if (poi) poi.setOpacity(['orbit', 'pano', 'footprint'].includes(type) ? 1 : 0.35);
  if (poiCircle) {
    poiCircle.setRadius(poiRadius());
    poiCircle.setStyle(type === 'orbit' ? { opacity: 1, fill: true, fillOpacity: 0.15 } : { opacity: 0.3, fill: false });
  }
  redrawHalo();
  panoPreview();
}

export function fitAll() {
  const b = L.latLngBounds([]);
  if (poly) b.extend(poly.getBounds());
  if (fline) b.extend(fline.getBounds());
  if (poi) b.extend(poi.getLatLng());
  for (const p of videoKeyPoints()) b.extend(p);
  if (b.isValid()) fitTo(b, 80, 19);
}

// ---- launch-site question ----

export function askHide() {
  const el = $('ask');
  if (el) el.classList.remove('on');
  ASK.open = false;
}

export function askReset() {
  ASK.answered = false;
  askHide();
  if (assumedPin) { LG.assumed.removeLayer(assumedPin); assumedPin = null; }
}

export function askEval(answer) {
  if (assumedPin) { LG.assumed.removeLayer(assumedPin); assumedPin = null; }
  const assumed = answer && answer.takeoff_assumed === true;
  const ll = answer && Array.isArray(answer.takeoff_ll) ? answer.takeoff_ll : null;
  if (assumed && ll && !takeoff) {
    assumedPin = L.marker(ll, { icon: pinIcon('H', '#1c7fd6', 'qv-assumed'), opacity: 0.55, interactive: false })
      .bindTooltip('Assumed launch site (outline centre)').addTo(LG.assumed);
  }
  if (takeoff || !assumed) {
    askHide();
    return;
  }
  if (ASK.answered || ASK.open || placing) return;
  const el = $('ask');
  if (!el) return;
  el.classList.add('on');
  ASK.open = true;
}

// The assumed pin takes no clicks (they reach the outline under it); its
// tooltip follows the pointer over the map.
function assumedHover(at) {
  if (!assumedPin) return;
  const near = !!at && map.latLngToContainerPoint(assumedPin.getLatLng()).distanceTo(at) <= 14;
  if (near !== assumedPin.isTooltipOpen()) {
    if (near) assumedPin.openTooltip(); else assumedPin.closeTooltip();
  }
}

function bindAsk() {
  followPointer(map, assumedHover);
  const set = $('askSet');
  const ctr = $('askCtr');
  if (set) {
    set.addEventListener('click', () => {
      ASK.answered = true;
      askHide();
      HOOK.closeFly();
      startPlace('takeoff');
    });
  }
  if (ctr) {
    ctr.addEventListener('click', () => {
      ASK.answered = true;
      askHide();
      if (last && Array.isArray(last.takeoff_ll)) {
        setTakeoff(last.takeoff_ll);
        requestReplan();
      }
    });
  }
}

// The placement buttons of "Location & drawing" (built by the panel), bound after each rebuild.
function bindPlaceButtons(root) {
  const scope = root || document;
  const on = (id, fn) => {
    const el = scope.querySelector('#' + id);
    if (el && !el.dataset.bound) {
      el.dataset.bound = '1';
      el.addEventListener('click', fn);
    }
  };
  on('placePoi', () => startPlace('poi'));
  on('placeTo', () => startPlace('takeoff'));
  on('clrTo', clearTakeoff);
  on('panoAim', panoStartAim);
  takeoffClearShown();
}

// ---- video key points and points of interest, as held in the parameters ----

export function jsonList(text) {
  try {
    const v = JSON.parse(text || '[]');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

// [lat, lon] of every readable key point of the video shot.
export function videoKeyPoints() {
  return jsonList(P.vpts).filter((p) => p && Number.isFinite(Number(p.lat)) && Number.isFinite(Number(p.lon)))
    .map((p) => [Number(p.lat), Number(p.lon)]);
}

// [lat, lon, alt] of every readable point of interest of the video shot.
export function videoPoiPoints() {
  return jsonList(P.vpois).filter((p) => p && Number.isFinite(Number(p.lat)) && Number.isFinite(Number(p.lon)))
    .map((p) => [Number(p.lat), Number(p.lon), Number(p.alt) || 0]);
}
