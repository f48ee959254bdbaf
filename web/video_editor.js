// The video shot editor: key-point pins, point-of-interest markers and bend
// handles on the map, the add / POI / reverse / clear tools, the shot recipes,
// the quick guide, the key-point list with its fields and bulk look editing.

import { $, P, esc, last, requestRender, requestReplan } from './state.js';
import { set } from './panel.js';
import { fitTo } from './view.js';
import { map, onPlaceStart, placeBegin } from './map.js';
import { drawBusy } from './draw.js';
import { toast } from './messages.js';
import { findLibPreset } from './presets.js';
import { VE, VID_GIMBALS, VID_LOOKS, VID_RECIPES, recipeBuild, vidBendInsert, vidBulkApply, vidDelete, vidFromLine, vidInsertAfter, vidLegs, vidLoad, vidMove, vidNewPoint, vidPoiRemoved, vidPois, vidPts, vidTicksInserted } from './video_model.js';
import { vidPreviewFill } from './video.js';
import { tlStopVideo } from './timeline.js';
import { closeFly, compactPanel } from './compact.js';

export const VG = {};   // the editor's map layer groups

export function vgInit() {
  if (VG.track || !map) return;
  for (const name of ['track', 'look', 'handles', 'pois', 'pins', 'prev']) VG[name] = L.featureGroup().addTo(map);
  map.on('click', vidMapClick);
  onPlaceStart(vidPlaceClose, vidPlaceCue);
}

export function vidIsVideo() {
  return P.mission_type === 'video';
}

// Stores edited lists through the setter (which plans again) and redraws.
function vidStore(pts, pois, rebuildList) {
  P.vpois = JSON.stringify(pois);
  set('vpts', JSON.stringify(pts));
  vidRedraw();
  if (rebuildList) vidListBuild();
}

function vidSelect(i, scroll) {
  VE.sel = i;
  vidRedraw();
  const list = $('vlist');
  if (!list) return;
  for (const row of list.querySelectorAll('.vrow')) row.classList.toggle('on', Number(row.dataset.vi) === i);
  const row = list.querySelector(`.vrow[data-vi="${i}"]`);
  if (row && scroll) row.scrollIntoView({ block: 'nearest' });
}

// ---- map drawing ------------------------------------------------------------
function vidPinIcon(n, selected) {
  const size = selected ? Math.round(24 * 1.2) : 24;
  return L.divIcon({
    className: 'vpin' + (selected ? ' on' : ''),
    html: `<span>${n}</span>`,
    iconSize: [size, size],
    iconAnchor: [size / 2, size / 2],
  });
}

export function vidRedraw() {
  vgInit();
  if (!VG.track) return;
  for (const g of ['track', 'look', 'handles', 'pois', 'pins']) VG[g].clearLayers();
  if (!vidIsVideo()) {
    VG.prev.clearLayers();
    tlStopVideo();
    return;
  }
  const { pts, pois } = vidLoad();
  const lls = pts.map((p) => [p.lat, p.lon]);
  const closed = !!P.vid_closed && pts.length > 2;
  if (lls.length > 1) {
    L.polyline(closed ? [...lls, lls[0]] : lls, { color: '#ffd43b', weight: 1.5, dashArray: '3 6', opacity: 0.7, interactive: false }).addTo(VG.track);
  }
  pts.forEach((p) => {
    const k = Math.trunc(+p.poi || 0);
    if ((p.yaw_mode === 'poi' || p.pitch_mode === 'poi') && pois[k]) {
      L.polyline([[p.lat, p.lon], [pois[k].lat, pois[k].lon]], { color: '#ff6bd6', weight: 1, dashArray: '2 5', interactive: false }).addTo(VG.look);
    }
  });
  pts.forEach((p, i) => {
    const selected = i === VE.sel;
    const pin = L.marker([p.lat, p.lon], { icon: vidPinIcon(i + 1, selected), draggable: true, zIndexOffset: selected ? 2000 : 1000 });
    pin.on('click', () => vidSelect(i, true));
    pin.on('dragend', () => {
      const ll = pin.getLatLng();
      const now = vidPts();
      if (!now[i]) return;
      now[i] = { ...now[i], lat: ll.lat, lon: ll.lng };
      VE.sel = i;
      vidStore(now, vidPois(), true);
    });
    pin.addTo(VG.pins);
  });
  pois.forEach((q, k) => {
    const m = L.marker([q.lat, q.lon], {
      icon: L.divIcon({ className: 'vpoi', html: `<span>◎${k + 1}</span>`, iconSize: [34, 22], iconAnchor: [17, 11] }),
      draggable: true, zIndexOffset: 900,
    });
    m.on('dragend', () => {
      const ll = m.getLatLng();
      const now = vidPois();
      if (!now[k]) return;
      now[k] = { ...now[k], lat: ll.lat, lon: ll.lng };
      vidStore(vidPts(), now, true);
    });
    m.addTo(VG.pois);
  });
  for (const [a, b] of vidLegs(pts.length, !!P.vid_closed)) {
    const mid = [(pts[a].lat + pts[b].lat) / 2, (pts[a].lon + pts[b].lon) / 2];
    const h = L.marker(mid, {
      icon: L.divIcon({ className: 'vbend', html: '<span>◇</span>', iconSize: [22, 22], iconAnchor: [11, 11] }),
      draggable: true, zIndexOffset: 800,
    });
    h.bindTooltip('Drag to bend the track (inserts a point)');
    const insert = () => vidBend(a, h.getLatLng());
    h.on('click', insert);
    h.on('dragend', insert);
    h.addTo(VG.handles);
  }
}

function vidBend(i, ll) {
  const pts = vidPts();
  if (!pts[i]) return;
  VE.ticks = vidTicksInserted(VE.ticks, i + 1);
  VE.sel = i + 1;
  vidStore(vidBendInsert(pts, i, { lat: ll.lat, lon: ll.lng }), vidPois(), true);
}

// ---- placing points -----------------------------------------------------------
function vidPlaceStart(kind) {
  vidPlaceEnd(false);
  placeBegin(vidPlaceClose);
  VE.placing = kind;
  closeFly();
  const btn = document.createElement('button');
  btn.id = 'vPlaceBtn';
  btn.type = 'button';
  // The subject's button only cancels: in compact the placing line's Cancel does that.
  btn.className = kind === 'pt' ? 'vplace' : 'vplace vcancel';
  btn.textContent = kind === 'pt' ? '✓ Done adding waypoints' : 'Tap the subject on the map… (cancel)';
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    vidPlaceEnd();
  });
  ($('map').parentElement || document.body).appendChild(btn);
  map.getContainer().classList.add('placing');
  vidToolsSync();
}

function vidPlaceCue() {
  if (!VE.placing || !vidIsVideo()) return null;
  const text = VE.placing === 'pt' ? 'Tap the map for each waypoint, then press “✓ Done adding waypoints”.' : 'Tap the subject on the map.';
  return { text, cancel: () => vidPlaceEnd() };
}

// Another placing starts: this one ends and the panel stays closed, the map in reach.
function vidPlaceClose() {
  vidPlaceEnd(false);
}

function vidPlaceEnd(reopen = true) {
  const was = VE.placing;
  VE.placing = '';
  const btn = $('vPlaceBtn');
  if (btn) btn.remove();
  if (map) map.getContainer().classList.remove('placing');
  vidToolsSync();
  if (was === 'pt') vidGuideDone();
  if (reopen && was && document.documentElement.classList.contains('rc')) {
    setTimeout(compactPanel, 80);
  }
}

function vidMapClick(e) {
  if (!VE.placing || !vidIsVideo()) return;
  if (drawBusy()) return;
  const pos = { lat: e.latlng.lat, lon: e.latlng.lng };
  if (VE.placing === 'pt') {
    const pts = vidPts();
    pts.push(vidNewPoint(pts, pos));
    VE.sel = pts.length - 1;
    vidStore(pts, vidPois(), true);
    return;
  }
  const pois = vidPois();
  pois.push({ lat: pos.lat, lon: pos.lon, alt: 2 });
  vidPlaceEnd();
  vidStore(vidPts(), pois, true);
}

function vidToolsSync() {
  const add = $('vAdd');
  if (add) add.textContent = VE.placing === 'pt' ? '✓ Done adding' : '＋ Add waypoint';
}

// A line drawn with the line tool in video mode becomes the dolly track.
export function vidTrackFromLine(latlngs) {
  const old = vidPts();
  const pts = vidFromLine(latlngs, old);
  VE.sel = -1;
  VE.ticks = new Set();
  const replaced = old.length ? ' (replaced the old track - undo restores it)' : '';
  vidStore(pts, vidPois(), true);
  vidGuideDone();
  toast(`Dolly track: ${pts.length} waypoints from the drawn legs${replaced}. Path roundness turns them into a spline; drag ◇ handles to bend, pins to move.`, 'good');
}

// The editor after the key points changed elsewhere (a plan request, a pick, an undo):
// the map at once, the list unless the user is typing in it.
export function videoRedraw() {
  vidRedraw();
  vidGuideShow();
  const list = $('vlist');
  if (list && !list.contains(document.activeElement)) vidListBuild();
}

// ---- recipes -----------------------------------------------------------------

export function recipeInsert(key, opts) {
  const rec = VID_RECIPES[key];
  if (!rec) return;
  const ask = !opts || opts.ask !== false;
  if (ask && vidPts().length && !window.confirm('Replace the current video waypoints?')) return;
  const c = map.getCenter();
  const dist = opts && opts.useDefault ? rec.d : VE.recD;
  const { pts, pois } = recipeBuild(key, { lat: c.lat, lon: c.lng }, Number(VE.recB) || 0, dist);
  P.mission_type = 'video';
  const preset = findLibPreset('video', rec.preset);
  if (preset) Object.assign(P, JSON.parse(JSON.stringify(preset.v)));
  VE.sel = -1;
  VE.ticks = new Set();
  VE.guideOpen = null;
  P.vpts = JSON.stringify(pts);
  P.vpois = JSON.stringify(pois);
  // The rebuilt panel fills the editor and the preview from the new key points.
  requestRender();
  requestReplan();
  fitTo(L.latLngBounds([...pts, ...pois].map((p) => [p.lat, p.lon])), 60, 19);
  toast(`${rec.title}: ${pts.length} waypoints inserted around the map centre. Drag pins / edit points, then check the preview.`, 'good');
}

function recipesHtml() {
  const rec = VID_RECIPES[VE.recipe];
  const chips = Object.entries(VID_RECIPES).map(([k, r]) => `<button type="button" class="chip${k === VE.recipe ? ' on' : ''}" data-rec="${k}">${esc(r.title)}</button>`).join('');
  const d = VE.recD === null ? rec.d : VE.recD;
  return '<div class="vrec"><div class="subh">Shot recipes</div>' +
    '<div class="hint">1. Pan the map so the <b>subject</b> is at the centre. 2. Pick a recipe, set direction + distance. 3. Insert, then drag pins.</div>' +
    `<div class="chips">${chips}</div>` +
    `<div class="vrecl">${rec.lines.map((l) => `<div>${esc(l)}</div>`).join('')}</div>` +
    '<div class="vrecf">' +
    `<label>Direction °<input id="recB" type="number" min="0" max="359" step="1" value="${esc(VE.recB)}"></label>` +
    `<label>Distance m<input id="recD" type="number" min="15" max="500" step="1" value="${esc(d)}"></label></div>` +
    '<button id="recGo" type="button" class="wide pri">＋ Insert at map centre</button>' +
    '<div class="hint">Direction = compass heading of travel (0 = north). Replaces the current waypoints.</div></div>';
}

const VID_GUIDE = [
  '⌂ Takeoff at real launch spot (heights = above home).',
  '＋ Add waypoint → tap dolly track → ✓ Done. Drag to adjust, ＋ inserts, ⇄ reverses.',
  'Per point: height, speed, hold.',
  '◎ Add POI if subject-locked. Look mode per point: path / POI / fixed heading + gimbal.',
  'Path &amp; smoothing: roundness, ease, accel limits, yaw / gimbal smoothing.',
  'Shot preview: scrub speed / yaw / pitch; clear warnings.',
  'Video camera: res, fps, 180° shutter, ND.',
  'Export / upload → take off at home → start in DJI Fly. Test slow first. VLOS; RC overrides.',
];

function vidGuideOpen() {
  return VE.guideOpen === null ? vidPts().length === 0 : VE.guideOpen;
}

function guideHtml() {
  const open = vidGuideOpen();
  return `<div class="vguide${open ? ' open' : ''}"><button type="button" class="vgoh" data-act="vgo">Quick guide: video shot ▾</button>` +
    (open ? `<ol>${VID_GUIDE.map((s) => `<li>${s}</li>`).join('')}</ol>` : '') + '</div>';
}

// The guide on screen as it should be now.
function vidGuideShow() {
  const box = $('vidTools');
  const guide = box && box.querySelector('.vguide');
  if (guide && guide.classList.contains('open') !== vidGuideOpen()) guide.outerHTML = guideHtml();
}

// data-act "vgo": opens or closes the quick guide.
export function vidGuideToggle() {
  VE.guideOpen = !vidGuideOpen();
  vidGuideShow();
}

// Its steps are done once key points are placed: the guide closes (whoever
// opened it) and is back to showing itself while there are none.
function vidGuideDone() {
  if (vidPts().length) VE.guideOpen = null;
  vidGuideShow();
}

export function vidCamHint() {
  return P.vid_cam === 'free'
    ? 'Free dolly: the drone flies the track at the planned speeds; you steer heading (stick) and gimbal (wheel) live. Look settings of the points are ignored.'
    : 'Planned: each point sets where the camera looks (path / POI / fixed heading / into or out of the curve) + gimbal; everything is blended and smoothed between points. Tick points to set several at once.';
}

// ---- the key-point list ---------------------------------------------------------
function vidOpts(list, value) {
  return list.map(([v, l]) => `<option value="${v}"${v === value ? ' selected' : ''}>${esc(l)}</option>`).join('');
}

function vidNumField(i, key, label, value, attrs, tip) {
  return `<label class="vf"${tip ? ` data-tip="${esc(tip)}"` : ''}>${esc(label)}<input type="number" data-vi="${i}" data-vk="${key}" value="${esc(value)}" ${attrs}></label>`;
}

function vidPoiChoice(i, value, pois, free) {
  const dis = free ? ' disabled' : '';
  if (!pois.length) return `<label class="vf">POI<select data-vi="${i}" data-vk="poi"${dis}><option value="0">none – add one</option></select></label>`;
  const opts = pois.map((_, k) => `<option value="${k}"${k === value ? ' selected' : ''}>POI ${k + 1}</option>`).join('');
  return `<label class="vf">POI<select data-vi="${i}" data-vk="poi"${dis}>${opts}</select></label>`;
}

function vidRowHtml(p, i, pois, free, homeAsl) {
  const dis = free ? ' disabled' : '';
  const asl = Number.isFinite(homeAsl) ? ` · ${(homeAsl + (+p.alt || 0)).toFixed(0)} m ASL` : '';
  let look = `<label class="vf">Camera looks<select data-vi="${i}" data-vk="yaw_mode"${dis}>${vidOpts(VID_LOOKS, p.yaw_mode || 'path')}</select></label>`;
  if (p.yaw_mode === 'angle') look += vidNumField(i, 'yaw', 'Heading °', +p.yaw || 0, `step="5"${dis}`);
  if (p.yaw_mode === 'poi') look += vidPoiChoice(i, Math.trunc(+p.poi || 0), pois, free);
  let gim = `<label class="vf">Gimbal<select data-vi="${i}" data-vk="pitch_mode"${dis}>${vidOpts(VID_GIMBALS, p.pitch_mode || 'angle')}</select></label>`;
  if (p.pitch_mode === 'angle') gim += vidNumField(i, 'pitch', 'Pitch °', +p.pitch || 0, `step="1" min="-90" max="30"${dis}`);
  return `<div class="vrow${i === VE.sel ? ' on' : ''}" data-vi="${i}"><div class="vrh">` +
    `<input type="checkbox" data-vt="${i}"${VE.ticks.has(i) ? ' checked' : ''} data-tip="Select for 'apply to selected'">` +
    `<b>${i + 1}</b><span class="vll">${p.lat.toFixed(5)}, ${p.lon.toFixed(5)}${asl}</span>` +
    `<button type="button" data-va="ins" data-tip="Insert a point after this one">＋</button>` +
    `<button type="button" data-va="up" data-tip="Move up">↑</button>` +
    `<button type="button" data-va="down" data-tip="Move down">↓</button>` +
    `<button type="button" data-va="del" data-tip="Delete">✕</button></div>` +
    `<div class="vfs">${vidNumField(i, 'alt', 'Height above home m', +p.alt || 0, 'step="1" min="2"', 'Height above the HOME (takeoff) point')}` +
    `${vidNumField(i, 'speed', 'Speed m/s', +p.speed || 0, 'step="0.5" min="0"')}` +
    `${vidNumField(i, 'hold', 'Hold s', +p.hold || 0, 'step="0.5" min="0"')}</div>` +
    `<div class="vfs${free ? ' dim' : ''}">${look}${gim}</div></div>`;
}

function vidBulkHtml(pois) {
  const n = VE.ticks.size;
  const b = VE.bulk;
  let html = `<div class="vbulk"><span>${n ? `${n} selected` : 'Select points (☐) to set their camera together'}</span>` +
    '<button type="button" data-vb="all">All</button>' + (n ? '<button type="button" data-vb="none">None</button>' : '');
  if (n) {
    html += `<div class="vfs"><label class="vf">Camera looks<select data-vbk="yaw_mode">${vidOpts(VID_LOOKS, b.yaw_mode)}</select></label>`;
    if (b.yaw_mode === 'angle') html += `<label class="vf">Heading °<input type="number" step="5" data-vbk="yaw" value="${esc(b.yaw)}"></label>`;
    html += `<label class="vf">Gimbal<select data-vbk="pitch_mode">${vidOpts(VID_GIMBALS, b.pitch_mode)}</select></label>`;
    if (b.pitch_mode === 'angle') html += `<label class="vf">Pitch °<input type="number" step="1" min="-90" max="30" data-vbk="pitch" value="${esc(b.pitch)}"></label>`;
    if ((b.yaw_mode === 'poi' || b.pitch_mode === 'poi') && pois.length > 1) {
      html += `<label class="vf">POI<select data-vbk="poi">${pois.map((_, k) => `<option value="${k}"${k === b.poi ? ' selected' : ''}>POI ${k + 1}</option>`).join('')}</select></label>`;
    }
    html += `</div><button type="button" class="wide" data-vb="apply">Apply to ${n} point${n === 1 ? '' : 's'}</button>`;
  }
  return html + '</div>';
}

function vidListHtml() {
  const { pts, pois } = vidLoad();
  for (const t of [...VE.ticks]) if (t >= pts.length) VE.ticks.delete(t);
  const free = P.vid_cam === 'free';
  const homeAsl = last && last.stats ? Number(last.stats.home_asl) : NaN;
  let html = free ? '' : vidBulkHtml(pois);
  html += pts.length ? pts.map((p, i) => vidRowHtml(p, i, pois, free, homeAsl)).join('') : '<div class="hint">No waypoints. ＋ Add waypoint → tap map.</div>';
  if (pois.length) {
    html += '<div class="subh">Points of interest</div>' + pois.map((q, k) => `<div class="vpoirow" data-pk="${k}"><b>◎ POI ${k + 1}</b>` +
      `<span class="vll">${q.lat.toFixed(5)}, ${q.lon.toFixed(5)}</span>` +
      `<input type="number" step="1" data-pk="${k}" value="${esc(+q.alt || 0)}" data-tip="Height of the subject (m)"> m` +
      `<button type="button" data-pdel="${k}" data-tip="Delete">✕</button></div>`).join('');
  }
  return html;
}

export function vidListBuild() {
  const el = $('vlist');
  if (el) el.innerHTML = vidListHtml();
}

function vidWpHtml() {
  return `<div class="hint vcamhint">${esc(vidCamHint())}</div>` +
    '<div class="vtools"><button type="button" id="vAdd">＋ Add waypoint</button>' +
    '<button type="button" id="vPoi">◎ Add POI</button>' +
    '<button type="button" id="vRev" data-tip="Reverse direction">⇄</button>' +
    '<button type="button" id="vClr" data-tip="Remove all">🗑</button></div>' +
    '<div class="hint">Drag pins. Path = dolly track; look / gimbal blend between points.</div>' +
    `<div id="vlist">${vidListHtml()}</div>`;
}

// ---- list events --------------------------------------------------------------------
function vidRowAction(action, i) {
  let pts = vidPts();
  if (!pts[i]) return;
  if (action === 'del') pts = vidDelete(pts, i);
  else if (action === 'up') pts = vidMove(pts, i, -1);
  else if (action === 'down') pts = vidMove(pts, i, 1);
  else if (action === 'ins') pts = vidInsertAfter(pts, i);
  VE.sel = Math.min(i, pts.length - 1);
  vidStore(pts, vidPois(), true);
}

function vidFieldChange(el) {
  const i = Number(el.dataset.vi);
  const key = el.dataset.vk;
  const pts = vidPts();
  if (!pts[i]) return;
  const isMode = key === 'yaw_mode' || key === 'pitch_mode';
  let value = isMode ? el.value : Number(el.value);
  if (!isMode && !Number.isFinite(value)) return;
  if (key === 'alt') value = Math.max(2, value);
  if (key === 'speed' || key === 'hold') value = Math.max(0, value);
  if (key === 'pitch') value = Math.max(-90, Math.min(30, value));
  if (key === 'poi') value = Math.trunc(value);
  pts[i] = { ...pts[i], [key]: value };
  VE.sel = i;
  vidStore(pts, vidPois(), isMode);
  if (!isMode) vidSelect(i, false);
}

function vidPoiAltChange(el) {
  const k = Number(el.dataset.pk);
  const pois = vidPois();
  const alt = Number(el.value);
  if (!pois[k] || !Number.isFinite(alt)) return;
  pois[k] = { ...pois[k], alt };
  vidStore(vidPts(), pois, false);
}

function vidPoiDelete(k) {
  const pois = vidPois();
  if (!pois[k]) return;
  const pts = vidPoiRemoved(vidPts(), k, pois.length);
  vidStore(pts, pois.filter((_, j) => j !== k), true);
}

function vidBulkAction(action) {
  const pts = vidPts();
  if (action === 'all') VE.ticks = new Set(pts.map((_, i) => i));
  else if (action === 'none') VE.ticks = new Set();
  else if (action === 'apply') {
    const n = VE.ticks.size;
    if (!n) return;
    vidStore(vidBulkApply(pts, VE.ticks, VE.bulk), vidPois(), true);
    toast(`Camera look applied to ${n} waypoint${n === 1 ? '' : 's'} - blended and smoothed between them.`, 'good');
    return;
  }
  vidListBuild();
}

function vidListBind(root) {
  root.addEventListener('click', (e) => {
    const t = e.target;
    const act = t.closest('[data-va]');
    if (act) return vidRowAction(act.dataset.va, Number(act.closest('.vrow').dataset.vi));
    const bulk = t.closest('[data-vb]');
    if (bulk) return vidBulkAction(bulk.dataset.vb);
    const pdel = t.closest('[data-pdel]');
    if (pdel) return vidPoiDelete(Number(pdel.dataset.pdel));
    if (t.matches('input, select, button, label, option')) return undefined;
    const row = t.closest('.vrow');
    if (row) vidSelect(Number(row.dataset.vi), false);
    return undefined;
  });
  root.addEventListener('change', (e) => {
    const t = e.target;
    if (t.dataset.vt !== undefined) {
      const i = Number(t.dataset.vt);
      if (t.checked) VE.ticks.add(i);
      else VE.ticks.delete(i);
      vidListBuild();
    } else if (t.dataset.vk) vidFieldChange(t);
    else if (t.dataset.vbk) {
      const k = t.dataset.vbk;
      VE.bulk[k] = k.endsWith('_mode') ? t.value : Number(t.value);
      if (k.endsWith('_mode')) vidListBuild();
    } else if (t.dataset.pk !== undefined && t.tagName === 'INPUT') vidPoiAltChange(t);
  });
}

// Fills the panel's video blocks after every rebuild and binds them.
export function vidPanelFill() {
  if (!vidIsVideo()) {
    if (VE.placing) vidPlaceEnd();
    vidRedraw();
    return;
  }
  const tools = $('vidTools');
  if (tools) {
    tools.innerHTML = recipesHtml() + guideHtml();
    tools.addEventListener('click', (e) => {
      const chip = e.target.closest('[data-rec]');
      if (chip) {
        if (chip.dataset.rec !== VE.recipe) VE.recD = null;
        VE.recipe = chip.dataset.rec;
        const keep = { b: $('recB').value };
        tools.querySelector('.vrec').outerHTML = recipesHtml();
        $('recB').value = keep.b;
      } else if (e.target.closest('#recGo')) recipeInsert(VE.recipe);
    });
    tools.addEventListener('change', (e) => {
      if (e.target.id === 'recB') VE.recB = Math.max(0, Math.min(359, Math.round(Number(e.target.value) || 0)));
      if (e.target.id === 'recD') {
        const d = Number(e.target.value);
        VE.recD = Number.isFinite(d) ? Math.max(15, Math.min(500, d)) : null;
      }
    });
  }
  const wp = $('vidWp');
  if (wp) {
    wp.innerHTML = vidWpHtml();
    vidListBind($('vlist'));
    $('vAdd').addEventListener('click', () => (VE.placing === 'pt' ? vidPlaceEnd() : vidPlaceStart('pt')));
    $('vPoi').addEventListener('click', () => vidPlaceStart('poi'));
    $('vRev').addEventListener('click', () => {
      const pts = vidPts().reverse();
      VE.sel = -1;
      vidStore(pts, vidPois(), true);
    });
    $('vClr').addEventListener('click', () => {
      if (!window.confirm('Remove all video waypoints and POIs?')) return;
      VE.sel = -1;
      VE.ticks = new Set();
      vidStore([], [], true);
    });
    vidToolsSync();
  }
  // A rebuilt panel has an empty preview box: fill it from the drawn answer.
  vidPreviewFill();
  vidRedraw();
}
