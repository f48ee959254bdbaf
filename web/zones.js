// Detail zones: the zones held in the parameter `zones` drawn on the map, the
// zone tools of "Detail zones" (find from OpenStreetMap, draw by hand, the list
// with its per-zone overrides) and the shared reading and writing of the list.

import { $, P, PLANNER_DOWN, esc, isObject, poly, post } from './state.js';
import { ACTIONS, clampTyped, options, set } from './panel.js';
import { ZONE_NUMBERS } from './panel_schema.js';
import { fitTo, viewMain } from './view.js';
import { jsonList, map, onPlaceStart, placeBegin } from './map.js';
import { DRAW, SAME_SPOT_PX, drawBusy, shapePoints } from './draw.js';
import { toast } from './messages.js';
import { closeFly, compactPanel } from './compact.js';
import { GAP } from './gaps.js';

// again: the press that landed on the corner just set once more (half of a double press).
export const ZN = { layer: null, preview: null, drawing: false, corners: [], again: -1, msg: '' };
const ZONE_COLOURS = { gap: '#ff4d4d', veg: '#6be36b' };
const ZONE_PATTERNS = [['', 'Main'], ['single', 'Grid'], ['crosshatch', 'Cross'], ['oblique4', 'Obl. 4'], ['oblique5', 'Obl. 5']];
const ZONE_DRAW_HINT = 'Tap the corners of the zone on the map, then press “Finish zone”.';

function zoneColour(kind) {
  return ZONE_COLOURS[kind] || '#c27af2';
}

// The zones as a list of objects; unreadable text is an empty list.
export function zonesList() {
  return jsonList(P.zones).filter(isObject);
}

// [lat, lon] corners of a zone that are finite numbers.
function zoneCorners(zone) {
  if (!Array.isArray(zone.polygon)) return [];
  return zone.polygon.filter((p) => Array.isArray(p) && Number.isFinite(Number(p[0])) && Number.isFinite(Number(p[1])))
    .map((p) => [Number(p[0]), Number(p[1])]);
}

// Stores the list through the setter, so it is saved and planned again.
export function zonesStore(list) {
  set('zones', JSON.stringify(list));
}

export function zonesInit() {
  ZN.layer = L.featureGroup().addTo(map);
  ZN.preview = L.featureGroup().addTo(map);
  map.on('click', zoneMapClick);
  map.on('dblclick', zoneMapDouble);
  onPlaceStart(zoneDrawClose, zoneDrawCue);
  ACTIONS['zone-find'] = zonesFind;
  ACTIONS['zone-draw'] = () => (ZN.drawing ? zoneDrawEnd() : zoneDrawStart());
}

// Before every plan request: the zones in grid mode, and the tools' state.
export function zonesRedraw() {
  if (!ZN.layer) return;
  ZN.layer.clearLayers();
  zoneToolsState();
  const grid = P.mission_type === 'grid';
  // The gap overlay belongs to the area map as well.
  if (grid !== map.hasLayer(GAP.overlay)) {
    if (grid) GAP.overlay.addTo(map);
    else map.removeLayer(GAP.overlay);
  }
  if (!grid) return;
  zonesList().forEach((zone, i) => {
    const corners = zoneCorners(zone);
    if (corners.length < 3) return;
    const colour = zoneColour(zone.kind);
    L.polygon(corners, { color: colour, weight: 2, dashArray: '5 4', fillColor: colour, fillOpacity: 0.12 })
      .bindTooltip(esc(zone.name || `Zone ${i + 1}`)).addTo(ZN.layer);
  });
}

// Buttons that need an outline follow it without a rebuild.
function zoneToolsState() {
  const find = $('zOsm');
  if (find) find.disabled = !poly;
  const go = $('gapGo');
  if (go) go.disabled = !poly || GAP.busy;
}

// ---- the section's tools ----------------------------------------------------

export function zonesBox() {
  const box = $('zoneBox');
  if (!box) return;
  box.innerHTML = '<div class="hint">Extra passes inside the survey area, shared batteries.</div>' +
    `<div class="zbtns"><button id="zOsm" type="button" data-act="zone-find"${poly ? '' : ' disabled'}>🏢 Find buildings &amp; trees</button>` +
    `<button id="zDraw" type="button" data-act="zone-draw">${ZN.drawing ? '✓ Finish zone' : '＋ Draw zone'}</button></div>` +
    `<div id="zMsg" class="zmsg">${esc(ZN.msg)}</div><div id="zlist" class="zlist"></div>`;
  box.addEventListener('change', zoneFieldChanged);
  box.addEventListener('click', zoneRowClick);
  zoneRows();
}

function zoneMessage(text) {
  ZN.msg = text;
  const line = $('zMsg');
  if (line) line.textContent = text;
}

function zoneNumberField(zone, [key, label, min, max, step, placeholder]) {
  const own = zone[key];
  const value = own === null || own === undefined ? (key === 'alt_mult' ? 1 : '') : own;
  return `<label class="zf"><span>${esc(label)}</span><input type="number" data-zf="${key}" min="${min}" max="${max}" step="${step}"` +
    ` placeholder="${esc(placeholder)}" value="${esc(value)}"></label>`;
}

function zoneRowHtml(zone, i) {
  const pattern = zone.grid_pattern || '';
  return `<div class="zrow" data-z="${i}"><div class="zhead">` +
    `<span class="zbadge" style="background:${zoneColour(zone.kind)}">${i + 1}</span>` +
    `<input type="text" class="zname" data-zf="name" placeholder="Zone" value="${esc(zone.name || '')}" aria-label="Zone name">` +
    '<button type="button" data-zact="show" data-tip="Show">⌖</button>' +
    '<button type="button" data-zact="del" aria-label="Delete zone">✕</button></div>' +
    '<div class="zfields">' + ZONE_NUMBERS.slice(0, 3).map((f) => zoneNumberField(zone, f)).join('') +
    `<label class="zf"><span>Pattern</span><select data-zf="grid_pattern">${options(ZONE_PATTERNS, pattern)}</select></label>` +
    zoneNumberField(zone, ZONE_NUMBERS[3]) + '</div></div>';
}

function zoneRows() {
  const el = $('zlist');
  if (!el) return;
  const list = zonesList();
  el.innerHTML = list.length ? list.map(zoneRowHtml).join('') : '<div class="hint">No zones.</div>';
}

// A field's stored value: an emptied number or the pattern "Main" is null; a
// number outside the field's range is held to it, with the range message.
function zoneFieldValue(el) {
  const key = el.dataset.zf;
  if (key === 'name') return el.value;
  if (key === 'grid_pattern') return el.value || null;
  const text = el.value.trim();
  const n = Number(text);
  if (text === '' || !Number.isFinite(n)) return null;
  const [, label, min, max] = ZONE_NUMBERS.find((f) => f[0] === key) || [];
  if (label === undefined) return n;
  const held = clampTyped(label, n, min, max);
  if (held.message) {
    el.value = String(held.value);
    toast(held.message, 'info');
  }
  return held.value;
}

function zoneFieldChanged(event) {
  const el = event.target.closest('[data-zf]');
  const row = el && el.closest('[data-z]');
  if (!row) return;
  const list = zonesList();
  const zone = list[Number(row.dataset.z)];
  if (!zone) return;
  zone[el.dataset.zf] = zoneFieldValue(el);
  zonesStore(list);
}

function zoneRowClick(event) {
  const button = event.target.closest('[data-zact]');
  const row = button && button.closest('[data-z]');
  if (!row) return;
  const i = Number(row.dataset.z);
  const list = zonesList();
  if (!list[i]) return;
  if (button.dataset.zact === 'show') {
    const corners = zoneCorners(list[i]);
    if (corners.length) fitTo(L.latLngBounds(corners), 60, 20);
    closeFly();
    return;
  }
  list.splice(i, 1);
  zonesStore(list);
  zoneRows();
}

// ---- find from OpenStreetMap ----------------------------------------------

async function zonesFind() {
  if (!poly) return;
  zoneMessage('Asking OpenStreetMap…');
  let reply;
  try {
    reply = await post('/api/osm/zones', { polygon: shapePoints(poly) });
  } catch (err) {
    zoneMessage(err && err.said ? err.message : PLANNER_DOWN);
    return;
  }
  if (!isObject(reply)) reply = { error: 'Could not load OpenStreetMap data - try again in a minute.' };
  if (typeof reply.error === 'string') {
    zoneMessage(reply.error);
    return;
  }
  const found = Array.isArray(reply.zones) ? reply.zones.filter(isObject) : [];
  const features = Number(reply.features) || 0;
  if (!found.length) {
    zoneMessage(`${features} features found, no clusters big enough.`);
    return;
  }
  const kept = zonesList().filter((z) => z.kind === 'manual' || z.kind === 'gap');
  zonesStore(kept.concat(found));
  zoneRows();
  // The reply always carries "tallest"; 0 means no building height was known.
  const tallest = Number(reply.tallest);
  const known = Number.isFinite(tallest) && tallest > 0;
  zoneMessage(`${found.length} zone(s) from ${features} OSM objects.` + (known ? ` Tallest building ≈ ${tallest.toFixed(0)} m.` : ''));
  if (known && Number(P.altitude) < tallest + 15) {
    toast(`Flight altitude ${P.altitude} m is too low for a ${tallest.toFixed(0)} m building (OSM) – raise it to at least ${Math.ceil(tallest + 20)} m.`, 'bad');
  }
}

// ---- drawing a zone by hand ---------------------------------------------------

function zoneDrawStart() {
  // The drawing plug-in's edit and delete modes take the map's presses.
  if (DRAW.mode === 'edit' || DRAW.mode === 'delete') return;
  placeBegin(zoneDrawClose);
  ZN.drawing = true;
  ZN.corners = [];
  closeFly();
  map.getContainer().classList.add('placing');
  const button = document.createElement('button');
  button.id = 'zFinish';
  button.type = 'button';
  button.className = 'vplace';
  button.textContent = '✓ Finish zone';
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    zoneDrawEnd();
  });
  viewMain().appendChild(button);
  zoneDrawLabel();
  toast(ZONE_DRAW_HINT, 'good');
}

function zoneDrawLabel() {
  const button = $('zDraw');
  if (button) button.textContent = ZN.drawing ? '✓ Finish zone' : '＋ Draw zone';
}

function zoneMapClick(event) {
  if (!ZN.drawing || drawBusy()) return;
  // The second press of a double click or tap on the corner just set is no corner of its own.
  if (onLastCorner(event)) {
    ZN.again = DRAW.presses;
    return;
  }
  ZN.corners.push([event.latlng.lat, event.latlng.lng]);
  zonePreview();
}

function onLastCorner(event) {
  const last = ZN.corners[ZN.corners.length - 1];
  return Boolean(last) && map.latLngToContainerPoint(last).distanceTo(event.containerPoint) <= SAME_SPOT_PX;
}

// A double click or tap on the corner just set finishes the zone, once it has its three corners.
// Its second press is the one that landed on that corner again: two quick taps that set two
// corners (the map library reads any two taps this quick as a double tap) finish nothing.
function zoneMapDouble() {
  if (!ZN.drawing || drawBusy() || ZN.corners.length < 3 || ZN.again !== DRAW.presses) return;
  zoneDrawEnd();
}

function zonePreview() {
  ZN.preview.clearLayers();
  const style = { color: '#c27af2', weight: 2, dashArray: '4 4', interactive: false };
  if (ZN.corners.length >= 3) L.polygon(ZN.corners, { ...style, fillOpacity: 0.08 }).addTo(ZN.preview);
  else if (ZN.corners.length === 2) L.polyline(ZN.corners, style).addTo(ZN.preview);
  for (const c of ZN.corners) {
    L.circleMarker(c, { radius: 4, color: '#c27af2', fillColor: '#c27af2', fillOpacity: 1, interactive: false }).addTo(ZN.preview);
  }
}

// Cancelled, the corners set so far are dropped.
function zoneDrawCue() {
  if (!ZN.drawing) return null;
  return {
    text: 'Tap the corners of the zone on the map, then press “✓ Finish zone”.',
    cancel: () => {
      ZN.corners = [];
      zoneDrawEnd();
    },
  };
}

// Another placing starts: the zone is finished or dropped as "Finish zone" does, and the
// panel stays closed so that the map stays in reach.
function zoneDrawClose() {
  zoneDrawEnd(false);
}

// Ends placing; with more than two corners a hand-drawn zone is appended.
function zoneDrawEnd(reopen = true) {
  if (!ZN.drawing) return;
  ZN.drawing = false;
  const corners = ZN.corners;
  ZN.corners = [];
  ZN.preview.clearLayers();
  const button = $('zFinish');
  if (button) button.remove();
  map.getContainer().classList.remove('placing');
  zoneDrawLabel();
  if (corners.length > 2) {
    const list = zonesList();
    list.push({
      name: `Zone ${list.length + 1}`, kind: 'manual', polygon: corners,
      front_overlap: Math.min(95, Number(P.front_overlap) + 8),
      side_overlap: Math.min(95, Number(P.side_overlap) + 8),
      alt_mult: 0.85,
    });
    zonesStore(list);
    zoneRows();
  }
  if (reopen) setTimeout(compactPanel, 80);
}
