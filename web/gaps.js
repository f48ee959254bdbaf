// The gap check after a flight: the drone maker's position properties read
// from the head of each chosen JPEG, the server's coverage count, its overlay on
// the map, and the re-fly mission made from the gaps (and back to the full plan).

import { $, CFG, P, PLANNER_DOWN, esc, isObject, poly, post, requestRender, requestReplan } from './state.js';
import { ACTIONS, clampTyped } from './panel.js';
import { jsonList, map } from './map.js';
import { shapePoints } from './draw.js';
import { toast } from './messages.js';
import { zonesList, zonesRedraw } from './zones.js';

// The zones text from before a re-fly mission is the parameter `zones_before`
// (kept with the zones through a reload and in the saved project), so that
// going back restores the project's own zones exactly.
export const GAP = { files: null, min: null, result: null, busy: false, line: '', overlay: null };
const GAP_HEAD_BYTES = 180000;   // the properties sit in the file's first segments
const GAP_PROGRESS_EVERY = 20;
const GAP_LATIN1 = new TextDecoder('latin1');
const GAP_NUMBER = '([-+]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][-+]?\\d+)?)';
const GAP_PROPS = {};
for (const name of ['GpsLatitude', 'GpsLongitude', 'RelativeAltitude', 'GimbalYawDegree', 'FlightYawDegree', 'GimbalPitchDegree']) {
  // An attribute (name="value") or an element (<name>value</name>).
  GAP_PROPS[name] = new RegExp(`drone-dji:${name}(?:=["']|>)\\s*${GAP_NUMBER}`);
}

export function gapsInit() {
  GAP.overlay = L.featureGroup().addTo(map);
  ACTIONS['gap-go'] = gapAnalyze;
  ACTIONS['gap-make'] = gapMake;
  ACTIONS['gap-back'] = gapBack;
}

// One property's number, or null.
function gapProp(text, name) {
  const m = GAP_PROPS[name].exec(text);
  return m ? Number(m[1]) : null;
}

// The photo record {lat, lon, alt, yaw, pitch} from a file's head as text, or
// null without both coordinates.
function gapPhotoFrom(text) {
  const lat = gapProp(text, 'GpsLatitude');
  const lon = gapProp(text, 'GpsLongitude');
  if (lat === null || lon === null) return null;
  const first = (...values) => values.find((v) => v !== null);
  return {
    lat, lon,
    alt: first(gapProp(text, 'RelativeAltitude'), 60),
    yaw: first(gapProp(text, 'GimbalYawDegree'), gapProp(text, 'FlightYawDegree'), 0),
    pitch: first(gapProp(text, 'GimbalPitchDegree'), -90),
  };
}

// Only the head of the file is read; a file that cannot be read is skipped.
async function gapReadPhoto(file) {
  try {
    const head = await file.slice(0, GAP_HEAD_BYTES).arrayBuffer();
    return gapPhotoFrom(GAP_LATIN1.decode(head));
  } catch {
    return null;
  }
}

const GAP_MIN_RANGE = [1, 12];

export function gapMinimum() {
  const n = Number(GAP.min);
  if (!Number.isFinite(n) || GAP.min === null || GAP.min === '') return 4;
  return clampTyped('', n, ...GAP_MIN_RANGE).value;
}

// ---- the section --------------------------------------------------------------

function gapStartMin() {
  const stored = Number(CFG.gap_min);
  return CFG.gap_min !== undefined && CFG.gap_min !== null && Number.isFinite(stored) ? stored : 4;
}

export function gapBox() {
  const box = $('gapBox');
  if (!box) return;
  if (GAP.min === null) GAP.min = String(gapStartMin());
  const r = GAP.result;
  box.innerHTML = '<div class="hint">Select flown JPGs → coverage check → re-fly patch.</div>' +
    '<div class="fld"><input id="gapFiles" type="file" accept=".jpg,.jpeg,image/jpeg" multiple aria-label="Flown photos"></div>' +
    '<div class="fld"><div class="lh"><label class="lbl" for="gapMin">Minimum images per spot</label>' +
    '<small class="small">3 = bare minimum, 5+ = good</small></div>' +
    `<input id="gapMin" type="number" min="${GAP_MIN_RANGE[0]}" max="${GAP_MIN_RANGE[1]}" step="1" value="${esc(GAP.min)}"></div>` +
    `<button id="gapGo" type="button" class="wide" data-act="gap-go"${!poly || GAP.busy ? ' disabled' : ''}>Analyze photos</button>` +
    (r && Array.isArray(r.zones) && r.zones.length ? '<button id="gapMake" type="button" class="wide pri" data-act="gap-make">Create re-fly mission</button>' : '') +
    (P.zones_only === true ? '<button id="gapBack" type="button" class="wide" data-act="gap-back">Back to full plan</button>' : '') +
    `<div id="gapMsg" class="gapmsg">${GAP.line}</div>`;
  const input = $('gapFiles');
  // A rebuild keeps the chosen photos.
  if (GAP.files && GAP.files.length) {
    try {
      const chosen = new DataTransfer();
      for (const file of GAP.files) chosen.items.add(file);
      input.files = chosen.files;
    } catch {
      // the field shows empty; the choice is still held
    }
  }
  input.addEventListener('change', () => { GAP.files = input.files ? [...input.files] : null; });
  const min = $('gapMin');
  min.addEventListener('input', () => { GAP.min = min.value.trim(); });
  min.addEventListener('change', () => {
    const n = Number(min.value.trim());
    if (min.value.trim() === '' || !Number.isFinite(n)) return;
    const held = clampTyped('Minimum images per spot', n, ...GAP_MIN_RANGE);
    if (!held.message) return;
    GAP.min = min.value = String(held.value);
    toast(held.message, 'info');
  });
}

// The result line as markup; text arguments are escaped here.
function gapLine(html) {
  GAP.line = html;
  const el = $('gapMsg');
  if (el) el.innerHTML = html;
}

function gapResultLine(r) {
  const pct = Number(r.covered_pct) || 0;
  const n = Array.isArray(r.zones) ? r.zones.length : 0;
  return `${esc(r.photos)} photos · <span class="${pct > 95 ? 'gok' : 'gwarn'}">${esc(pct.toFixed(1))} %</span>` +
    ` of the area seen by enough images · ${n} gap area(s)`;
}

function gapBusy(on) {
  GAP.busy = on;
  const go = $('gapGo');
  if (go) go.disabled = on || !poly;
}

// Reads the chosen photos one slice at a time, yielding to the page between
// groups, then asks the server which parts enough photos saw.
async function gapAnalyze() {
  if (GAP.busy) return;
  const files = GAP.files || [];
  if (!files.length || !poly) {
    toast('Choose the photos first.', 'bad');
    return;
  }
  gapBusy(true);
  try {
    const photos = [];
    for (let i = 0; i < files.length; i++) {
      const photo = await gapReadPhoto(files[i]);
      if (photo) photos.push(photo);
      if ((i + 1) % GAP_PROGRESS_EVERY === 0) {
        gapLine(esc(`Reading photo ${i + 1} / ${files.length}…`));
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    }
    if (!photos.length) {
      gapLine(esc('No DJI position data found in those files.'));
      return;
    }
    gapLine(esc('Analyzing…'));
    const reply = await post('/api/gaps', {
      polygon: shapePoints(poly), photos, params: P, min_images: gapMinimum(),
    });
    if (!isObject(reply) || typeof reply.error === 'string') {
      gapLine(esc(isObject(reply) ? reply.error : 'The gap check gave no result - try again.'));
      return;
    }
    GAP.result = reply;
    GAP.line = gapResultLine(reply);
    gapOverlay(reply.overlay);
  } catch (err) {
    gapLine(esc(err && err.said ? err.message : PLANNER_DOWN));
    return;
  } finally {
    gapBusy(false);
  }
  gapBox();
}

// RGBA bytes of the overlay's cells: under the minimum red (stronger where no
// photo saw the cell), else faint green.
function gapPixels(overlay, minimum) {
  const n = overlay.nx * overlay.ny;
  const px = new Uint8ClampedArray(4 * n);
  for (let j = 0; j < n; j++) {
    const count = Number(overlay.counts[j]) || 0;
    const rgba = count < minimum ? [255, 60, 60, count === 0 ? 200 : 120] : [60, 220, 120, 40];
    px.set(rgba, 4 * j);
  }
  return px;
}

function gapOverlay(overlay) {
  GAP.overlay.clearLayers();
  const ok = overlay && Number.isInteger(overlay.nx) && Number.isInteger(overlay.ny) && overlay.nx > 0 && overlay.ny > 0 &&
    Array.isArray(overlay.counts) && overlay.counts.length >= overlay.nx * overlay.ny && Array.isArray(overlay.bounds);
  if (!ok) return;
  const canvas = document.createElement('canvas');
  canvas.width = overlay.nx;
  canvas.height = overlay.ny;
  const pixels = new ImageData(gapPixels(overlay, gapMinimum()), overlay.nx, overlay.ny);
  canvas.getContext('2d').putImageData(pixels, 0, 0);
  L.imageOverlay(canvas.toDataURL('image/png'), overlay.bounds, { opacity: 0.8, interactive: false, className: 'qv-gap' })
    .addTo(GAP.overlay);
}

// A patch mission: only the gaps are flown; the project's own zones wait
// for "Back to full plan".
function gapMake() {
  const r = GAP.result;
  if (!r || !Array.isArray(r.zones)) return;
  const raise = (own, main) => Math.min(95, (own === null || own === undefined ? Number(main) : Number(own)) + 5);
  const gaps = r.zones.filter(isObject).map((z) => ({
    ...z,
    front_overlap: raise(z.front_overlap, P.front_overlap),
    side_overlap: raise(z.side_overlap, P.side_overlap),
  }));
  // A second re-fly replaces the first one's gaps; zones drawn in the first stay the project's.
  P.zones_before = refly() ? ownZones() : P.zones;
  P.zones = JSON.stringify(gaps);
  P.zones_only = true;
  requestRender();
  zonesRedraw();
  requestReplan();
  toast('Re-fly mission created from the gaps – export it like any other mission.', 'good');
}

// Whether a re-fly mission is on with the zones from before it kept.
function refly() {
  return P.zones_only === true && typeof P.zones_before === 'string' && P.zones_before !== '';
}

// The project's own zones during a re-fly: those from before it, then those
// drawn or found since (every zone but its gaps); the very text of before
// when nothing was added.
function ownZones() {
  const added = zonesList().filter((z) => z.kind !== 'gap');
  if (!added.length) return P.zones_before;
  return JSON.stringify([...jsonList(P.zones_before).filter(isObject), ...added]);
}

// The zones from before the re-fly come back; zones added to the re-fly
// mission meanwhile stay, its gaps go.
function gapBack() {
  P.zones = refly() ? ownZones() : JSON.stringify(zonesList().filter((z) => z.kind !== 'gap'));
  P.zones_before = '';
  P.zones_only = false;
  requestRender();
  zonesRedraw();
  requestReplan();
}
