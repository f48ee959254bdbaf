// A planned video shot: drawing the answer (speed-coloured track, keyframes,
// cards, quality and mission rows), the video advice and autofocus cards, and
// the shot preview at a time t (view cone, focus mark, sharp zone, drone, chart).

import { $, FOCUS_COLOURS, HOOK, P, batteryBar, droneArrow, esc, fx, last, missionColour, speedHue, takeoff, vidOffset } from './state.js';
import { VIEW, liftPoint } from './view.js';
import { LG } from './map.js';
import { VG, vgInit } from './video_editor.js';
import { CHART_H, CHART_W, drawChart } from './video_chart.js';
import { tlBearing, tlFloorIndex } from './timeline_model.js';
import { TL, tlPlay, tlRedraw, tlSet } from './timeline.js';

const VP = { segs: [], t: 0 };   // track segments of the drawn answer; preview time

function vidFx(v, d) {
  return fx(v, d);
}

function vidCards(s) {
  return [
    ['Duration', `${vidFx(s.duration_s, 0)} s`],
    ['Path', `${vidFx(s.length_m, 0)} m`],
    ['Keyframes', vidFx(s.keyframes, 0)],
    ['Avg speed', `${vidFx(s.avg_speed, 1)} m/s`],
    ['Max speed', `${vidFx(s.max_speed, 1)} m/s`],
    ['Heading swing', `${vidFx(s.yaw_total, 0)}°`],
    ['Gimbal', `${vidFx(s.pitch_min, 0)}…${vidFx(s.pitch_max, 0)}°`],
    ['Footage', `${vidFx(s.video_gb, 1)} GB`],
    ['Batteries', vidFx(s.missions, 0)],
  ];
}

function vidMissionRows(a) {
  return a.missions.map((m, i) => {
    return `<div class="mrow" data-mi="${i}"><i class="mdot" style="background:${missionColour(i)}"></i>` +
      `<div class="mmain"><div class="mtitle">Mission ${esc(m.num || i + 1)}</div>` +
      `<div class="msub">${esc(`${vidFx(m.waypoints, 0)} keyframes · ${vidFx(m.distance_km, 2)} km`)}</div>` +
      `${batteryBar(m)}</div><span class="mtime">${esc(vidFx(m.time_min, 1))}′</span></div>`;
  }).join('');
}

// Draws a video answer in place of the photo drawing.
export function drawVideo(a) {
  for (const g of ['path', 'photos', 'fp', 'cov', 'hl', 'wp']) LG[g].clearLayers();
  const v = a.video || {};
  const n = Array.isArray(v.lat) ? v.lat.length : 0;
  const speeds = (v.speed || []).map(Number);
  const vmax = Math.max(1, ...speeds.filter(Number.isFinite));
  VP.segs = [];
  for (let i = 1; i < n; i++) {
    const sp = ((speeds[i - 1] || 0) + (speeds[i] || 0)) / 2;
    const seg = L.polyline([[v.lat[i - 1], v.lon[i - 1]], [v.lat[i], v.lon[i]]], {
      color: `hsl(${speedHue(sp, vmax).toFixed(1)},90%,55%)`, weight: 4, opacity: 0.95, interactive: false,
    }).addTo(LG.path);
    VP.segs.push(seg);
  }
  a.missions.forEach((m, i) => {
    const path = m.path || [];
    for (const p of path) L.circleMarker(p, { radius: 2, stroke: false, fillColor: '#ffffff', fillOpacity: 0.8, interactive: false }).addTo(LG.path);
    if (path.length) {
      L.circleMarker(path[0], { radius: 7, color: '#ffffff', weight: 2, fillColor: missionColour(i), fillOpacity: 1 })
        .bindTooltip(`M${m.num || i + 1} start`).addTo(LG.path);
    }
  });
  const to = takeoff ? takeoff.getLatLng() : null;
  const ms = a.missions;
  if (to && ms.length && ms[0].path.length && ms[ms.length - 1].path.length) {
    const lastPath = ms[ms.length - 1].path;
    const dashed = { color: '#888', weight: 1.5, dashArray: '4 6', opacity: 0.8, interactive: false };
    L.polyline([[to.lat, to.lng], ms[0].path[0]], dashed).addTo(LG.path);
    L.polyline([lastPath[lastPath.length - 1], [to.lat, to.lng]], dashed).addTo(LG.path);
  }
  const legend = $('legendBox');
  if (legend) legend.style.display = 'none';
  const s = a.stats || {};
  const cards = $('cards');
  if (cards) {
    cards.innerHTML = vidCards(s).map(([cap, val]) => `<div class="scard"><small>${esc(cap)}</small><b>${esc(val)}</b></div>`).join('');
    if (typeof HOOK.cardsFit === 'function') HOOK.cardsFit();
  }
  const q = $('quality');
  if (q) {
    q.innerHTML = [['Path colour', 'blue = slow … red = fast'], ['Peak heading rate', `${vidFx(s.yaw_peak, 0)}°/s`]]
      .map(([cap, val]) => `<div class="qrow"><span>${esc(cap)}</span><b>${esc(val)}</b></div>`).join('');
  }
  const ml = $('mlist');
  if (ml) ml.innerHTML = ms.length ? vidMissionRows(a) : '–';
  vidCardsFill(a);
  vidPreviewFill();
  return true;
}

// The flat track is dimmed while the tilted elevated path shows.
export function videoTrackDim(dim) {
  for (const seg of VP.segs) seg.setStyle({ opacity: dim ? 0.28 : 0.95 });
}

// ---- cards ----------------------------------------------------------------------
function vcCardHtml(a) {
  const cv = a && a.camera && a.camera.video;
  if (!cv || cv.error) return '<div id="vcCard">Plan a shot to see the video settings to dial in.</div>';
  const rows = [
    ['Video', `${cv.res} / ${cv.fps} fps`], ['Shutter', cv.shutter], ['ISO', cv.iso], ['ND filter', cv.nd],
    ['Data rate', `${vidFx(cv.mb_min, 0)} MB/min`],
  ];
  return '<div id="vcCard"><div class="subh">Dial in DJI Fly</div>' +
    rows.map(([k, v]) => `<div class="qrow"><span>${esc(k)}</span><b>${esc(v)}</b></div>`).join('') +
    `<div class="hint">Light assumed: ${esc(cv.light)}. Manual exposure, fixed white balance, stabilisation as wanted.</div></div>`;
}

const AF_MODES = { mf: 'MF', af_s: 'AF-S', af_c: 'AF-C', mf_inf: 'MF ∞' };

function vAFHtml(a) {
  const af = a && a.video && a.video.af;
  if (!af || typeof af !== 'object' || af.error) return '';
  const rows = [['Recommended', AF_MODES[af.mode] || String(af.mode)]];
  if (Number(af.dmax) > 0) rows.push(['Focus range', `${vidFx(af.dmin, 0)} – ${vidFx(af.dmax, 0)} m`]);
  rows.push(['Aperture · hyperfocal', `f/${af.f_num} · ${vidFx(af.hyperfocal_m, 0)} m`]);
  const advice = Array.isArray(af.advice) ? af.advice : [];
  return '<div class="subh">Autofocus</div>' + rows.map(([k, v]) => `<div class="qrow"><span>${esc(k)}</span><b>${esc(v)}</b></div>`).join('') +
    advice.map((t) => `<div class="hint">• ${esc(t)}</div>`).join('');
}

export function vidCardsFill(answer) {
  const a = answer || last;
  const video = a && a.type === 'video' ? a : null;
  const card = $('vidCard');
  if (card) card.innerHTML = vcCardHtml(video);
  const af = $('vAF');
  if (af) af.innerHTML = vAFHtml(video);
}

// ---- shot preview section ------------------------------------------------------------
export function vidPreviewFill() {
  const box = $('vprev');
  if (!box) return;
  if (!$('vch')) {
    box.innerHTML = `<canvas id="vch" width="${CHART_W}" height="${CHART_H}"></canvas>` +
      '<div class="vpctl"><button type="button" id="vPlay">▶</button><input id="vSc" type="range" min="0" max="1000" value="0"></div>' +
      '<div id="vRo" class="num">Plan a shot to preview it.</div><div id="vAF"></div>';
    const sc = $('vSc');
    sc.addEventListener('input', () => {
      const v = vidPlanned();
      if (v) tlSet((Number(sc.value) / 1000) * vidDuration(v), 'vSc');
    });
    $('vPlay').addEventListener('click', () => tlPlay());
    const ch = $('vch');
    let down = false;
    const at = (e) => {
      const v = vidPlanned();
      if (!v) return;
      const box2 = ch.getBoundingClientRect();
      const f = Math.max(0, Math.min(1, (e.clientX - box2.left) / box2.width));
      tlSet(f * vidDuration(v), 'chart');
    };
    ch.addEventListener('pointerdown', (e) => {
      down = true;
      ch.setPointerCapture(e.pointerId);
      at(e);
    });
    ch.addEventListener('pointermove', (e) => { if (down) at(e); });
    ch.addEventListener('pointerup', () => { down = false; });
  }
  vidCardsFill();
  const v = vidPlanned();
  if (v) vAt(VP.t);
  else {
    const ctx = $('vch').getContext('2d');
    ctx.clearRect(0, 0, CHART_W, CHART_H);
    $('vRo').textContent = 'Plan a shot to preview it.';
  }
  vidPlaySync();
}

export function vidPlaySync() {
  const b = $('vPlay');
  if (b) b.textContent = TL.playing ? '⏸' : '▶';
}

// The drawn plan's preview samples, when the page is in the video type.
function vidPlanned() {
  if (P.mission_type !== 'video' || !last || last.type !== 'video') return null;
  const v = last.video;
  return v && Array.isArray(v.t) && v.t.length >= 2 ? v : null;
}

function vidDuration(v) {
  return Number(v.t[v.t.length - 1]) || 1;
}

// View cone: the drone and nine points over the field of view at distance R.
function coneRadius(h, pitch) {
  const r = pitch < -3 ? h / Math.tan((-pitch * Math.PI) / 180) : 200;
  return Math.max(15, Math.min(200, r));
}

function sectorPoints(lat, lon, yaw, hfov, r0, r1) {
  const pts = [];
  for (let k = 0; k <= 8; k++) pts.push(vidOffset(lat, lon, yaw - hfov / 2 + (hfov * k) / 8, r1));
  if (r0 <= 0) return [[lat, lon], ...pts];
  for (let k = 8; k >= 0; k--) pts.push(vidOffset(lat, lon, yaw - hfov / 2 + (hfov * k) / 8, r0));
  return pts;
}

// The focus at sample i: mark, sharp-zone radii and the readout text.
function focusAt(v, i, R) {
  const f = v.focus;
  if (!f || !Array.isArray(f.d)) return null;
  const D = Number(f.d[i]);
  const kind = Number(f.kind[i]);
  const pt = Array.isArray(f.pt) && f.pt[i] ? f.pt[i] : [v.x[i], v.y[i], 0];
  const dx = pt[0] - v.x[i];
  const dy = pt[1] - v.y[i];
  const hd = Math.hypot(dx, dy);
  const yaw = Number(v.yaw[i]);
  const dir = kind === 0 ? yaw : tlBearing(dx, dy);
  const pitch = Number(v.pitch[i]);
  const ratio = hd > 0 && D > 0 ? hd / D : Math.cos((pitch * Math.PI) / 180);
  const near = Number(f.near[i]);
  const far = Number(f.far[i]);
  const inner = near * ratio;
  const outer = far < 0 ? 1.4 * R : Math.min(far * ratio, 1.4 * R);
  const farText = far < 0 ? '∞' : far.toFixed(1);
  return {
    D, kind, dir: kind === 0 ? yaw : dir, dist: kind === 0 ? R : hd, inner, outer,
    colour: FOCUS_COLOURS[kind] || '#ffffff',
    text: D > 0 ? ` · AF ${D.toFixed(1)} m (POI or ground) · sharp ${near.toFixed(1)}–${farText} m` : ' · AF ∞',
  };
}

// Draws the preview at time t (the timeline holds the time).
export function vAt(t) {
  VP.t = t;
  const v = vidPlanned();
  vgInit();
  if (!VG.prev) return;
  VG.prev.clearLayers();
  if (!v) return;
  const T = vidDuration(v);
  const i = tlFloorIndex(v.t, t);
  const sc = $('vSc');
  if (sc && TL.source !== 'vSc') sc.value = String(Math.round((t / T) * 1000));
  const lat = Number(v.lat[i]);
  const lon = Number(v.lon[i]);
  const h = Number(v.h[i]);
  const yaw = Number(v.yaw[i]);
  const pitch = Number(v.pitch[i]);
  const hfov = Number(v.hfov) || 70;
  const R = coneRadius(h, pitch);
  L.polygon(sectorPoints(lat, lon, yaw, hfov, 0, R), { color: '#3ea6ff', weight: 1, fillOpacity: 0.22, interactive: false }).addTo(VG.prev);
  let drone = [lat, lon];
  const tilted = VIEW.air && VIEW.tilt > 0;
  if (tilted) {
    drone = liftPoint(lat, lon, h, VIEW.tilt, VIEW.rot);
    L.polyline([[lat, lon], drone], { color: '#ffffff', weight: 1.5, interactive: false }).addTo(VG.prev);
  }
  const fo = focusAt(v, i, R);
  if (fo) {
    if (fo.outer > fo.inner) {
      L.polygon(sectorPoints(lat, lon, yaw, hfov, Math.max(0, fo.inner), fo.outer), { stroke: false, fillColor: '#6be36b', fillOpacity: 0.3, interactive: false }).addTo(VG.prev);
    }
    const mark = vidOffset(lat, lon, fo.dir, fo.dist);
    L.polyline([drone, mark], { color: fo.colour, weight: 1.5, dashArray: '3 4', interactive: false }).addTo(VG.prev);
    L.circleMarker(mark, { radius: 6, color: fo.colour, weight: 2, fillOpacity: 0.2, interactive: false }).addTo(VG.prev);
  }
  L.marker(drone, {
    icon: L.divIcon({ className: 'vdrone', html: droneArrow(yaw, '#3ea6ff', '#ffffff'), iconSize: [30, 30], iconAnchor: [15, 15] }),
    interactive: false, zIndexOffset: 5000,
  }).addTo(VG.prev);
  const speed = Number(v.speed[i]) || 0;
  const ro = $('vRo');
  if (ro) ro.textContent = `${t.toFixed(1)} / ${T.toFixed(0)} s · height ${h.toFixed(0)} m · ${speed.toFixed(1)} m/s · heading ${fx(yaw, 0)}° · gimbal ${fx(pitch, 0)}°${fo ? fo.text : ''}`;
  const ch = $('vch');
  if (ch) drawChart(ch, v, t);
}

// Called by the view when it turned or tilted: lifted drawings follow.
export function videoPreviewRedraw() {
  tlRedraw();
  if (vidPlanned()) vAt(VP.t);
}
