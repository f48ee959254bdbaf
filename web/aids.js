// Panel aids: the three pictograms, the capture calculator, the camera card,
// the resume readout, the fastest-setup and flight-order boxes, the tutorials
// dialog, the ⓘ info boxes and the hover tooltips. Recomputed from P, the
// catalogues and `last`.
// The formulas are plain functions (no DOM) so tests can call them directly.

import { exposureTimeS, movingExposureIntervalS, stopExposureHoldS } from './exposure.js';
import { $, CAMS, CFG, HOOK, META_RC, P, esc, fx, last, lastParams, requestHistStep, requestRender, requestReplan } from './state.js';
import { saveParams } from './kept.js';
import { SCHEMA, shutterText } from './panel_schema.js';
import { isCritical, toast } from './messages.js';
import { INFO_BOXES, PARAM_TIPS, SECTION_TIPS, TUTORIALS, TUT_ORDER } from './help_texts.js';
import { dialogKeys } from './dialog.js';

export const isNum = (x) => typeof x === 'number' && Number.isFinite(x);

// Travel time of a straight leg (the planner's rule).
export function legTime(d, v, a) {
  if (!(d > 0) || !(v > 0)) return 0;
  if (d < (v * v) / a) return 2 * Math.sqrt(d / a);
  return d / v + v / a;
}

// "≈ 16.7× per point": how many photos see one ground point.
export function overlapFactor(front, side) {
  return Math.max(1, 1 / ((1 - front / 100) * (1 - side / 100)));
}

// Over-/along-track wording of the overlap pictogram by mission type.
function overlapWords(type) {
  return {
    footprint: ['around each ring', 'between rings'], pano: ['along path', 'between rows'],
    grid: ['along track', 'between lines'], orbit: ['along ring', 'between rings'],
    facade: ['along wall', 'between rows'],
  }[type] || ['front', 'side'];
}

function svgText(x, y, text, extra) {
  return `<text x="${fx(x, 1)}" y="${fx(y, 1)}" ${extra || ''}>${esc(text)}</text>`;
}

// Overlap pictogram (230 × 118). The plan's spacing shows only beside the
// overlaps it was planned with (`planned`: its parameters).
function picOverlap(p, lastPlan, planned) {
  const front = Number(p.front_overlap) || 0, side = Number(p.side_overlap) || 0;
  const along = p.mission_type === 'grid' && p.image_orientation === 'along';
  const w = along ? 40 : 60, h = along ? 60 : 40;
  const dx = w * (1 - side / 100), dy = h * (1 - front / 100);
  const k = Math.min(118 / (w + 2 * dx), 104 / (h + 2 * dy));
  const x0 = 6, y0 = 7;
  let s = '';
  for (let c = 0; c < 3; c++) {
    const fill = c % 2 ? 'var(--acc2)' : 'var(--acc)';
    for (let r = 0; r < 3; r++) {
      s += `<rect x="${fx(x0 + c * dx * k, 1)}" y="${fx(y0 + r * dy * k, 1)}" width="${fx(w * k, 1)}" height="${fx(h * k, 1)}" fill="${fill}" fill-opacity=".22" stroke="${fill}" stroke-width="1"/>`;
    }
  }
  for (let c = 0; c < 3; c++) {
    const cx = x0 + (c * dx + w / 2) * k;
    s += `<line x1="${fx(cx, 1)}" y1="${fx(y0 + (h / 2) * k, 1)}" x2="${fx(cx, 1)}" y2="${fx(y0 + (2 * dy + h / 2) * k, 1)}" stroke="var(--text)" stroke-width="1.2"/>`;
    for (let r = 0; r < 3; r++) s += `<circle cx="${fx(cx, 1)}" cy="${fx(y0 + (r * dy + h / 2) * k, 1)}" r="2.2" fill="var(--text)"/>`;
  }
  const [wa, wb] = overlapWords(p.mission_type);
  s += svgText(130, 18, `Front ${front} %`, 'class="pt"') + svgText(130, 31, wa, 'class="pm"');
  s += svgText(130, 50, `Side ${side} %`, 'class="pt"') + svgText(130, 63, wb, 'class="pm"');
  const st = lastPlan && lastPlan.stats;
  const asPlanned = planned && ['mission_type', 'front_overlap', 'side_overlap', 'image_orientation'].every((k) => planned[k] === p[k]);
  if (p.mission_type === 'grid' && asPlanned && st && isNum(st.photo_spacing_m)) {
    let fig = svgText(130, 79, `photo every ${fx(st.photo_spacing_m, 1)} m`, 'class="pm"');
    if (isNum(st.line_spacing_m)) fig += svgText(130, 91, `lines ${fx(st.line_spacing_m, 1)} m apart`, 'class="pm"');
    s += `<g class="planfig">${fig}</g>`;
  }
  s += svgText(130, 110, `≈ ${fx(overlapFactor(front, side), 1)}× per point`, 'class="pt"');
  return `<svg viewBox="0 0 230 118" width="230" height="118">${s}</svg>`;
}

// Side view of a camera at a pitch: drone, dashed horizon, ground, view ray and the two FOV rays.
function picSideView(cx, cy, ground, pitch, fov, label) {
  const rad = Math.PI / 180;
  let s = `<line x1="${cx - 34}" y1="${cy}" x2="${cx + 40}" y2="${cy}" stroke="var(--mut)" stroke-dasharray="3 3"/>`;
  s += `<line x1="${cx - 34}" y1="${cy + ground}" x2="${cx + 40}" y2="${cy + ground}" stroke="var(--mut)"/>`;
  for (const [off, width, op] of [[0, 1.6, 1], [-fov / 2, 1, 0.6], [fov / 2, 1, 0.6]]) {
    const a = pitch + off;
    const len = Math.min(64, ground / Math.max(Math.sin(-a * rad), 0.12));
    s += `<line x1="${cx}" y1="${cy}" x2="${fx(cx + Math.cos(a * rad) * len, 1)}" y2="${fx(cy - Math.sin(a * rad) * len, 1)}" stroke="var(--acc)" stroke-width="${width}" stroke-opacity="${op}"/>`;
  }
  s += `<rect x="${cx - 5}" y="${cy - 3}" width="10" height="6" rx="2" fill="var(--text)"/>`;
  s += svgText(cx - 34, cy + ground + 14, `${Math.round(pitch)}°`, 'class="pt"');
  s += svgText(cx - 34, cy + ground + 26, label, 'class="pm"');
  return s;
}

// Clips the segment p + t·d (t in ±big) to the box [lo, hi]²; null when outside.
function clipLine(px, py, ux, uy, lo, hi) {
  let t0 = -1e4, t1 = 1e4;
  for (const [p, u] of [[px, ux], [py, uy]]) {
    if (Math.abs(u) < 1e-12) { if (p < lo || p > hi) return null; continue; }
    let a = (lo - p) / u, b = (hi - p) / u;
    if (a > b) [a, b] = [b, a];
    t0 = Math.max(t0, a); t1 = Math.min(t1, b);
  }
  return t0 < t1 ? [px + ux * t0, py + uy * t0, px + ux * t1, py + uy * t1] : null;
}

const PATTERN_TITLES = { single: 'single grid', crosshatch: 'crosshatch · 2 passes', oblique4: 'oblique · 4 passes', oblique5: 'oblique · 5 passes' };

// Pattern pictogram (230 × 128).
function picPattern(p, cams) {
  const rad = Math.PI / 180, c = 62, cy = 54, half = 34;
  const course = Number(p.course) >= 0 ? Number(p.course) : 0;
  const margin = Number(p.margin) < 0 ? 6 : Math.min(12, 2 + 0.2 * Number(p.margin));
  const spacing = Math.min(14, Math.max(6, (100 - Number(p.side_overlap)) * 0.5 + 3));
  const pattern = PATTERN_TITLES[p.grid_pattern] ? p.grid_pattern : 'single';
  let s = `<rect x="${c - half}" y="${cy - half}" width="${2 * half}" height="${2 * half}" fill="none" stroke="var(--mut)" stroke-dasharray="4 3"/>`;
  const passes = pattern === 'single' ? [0] : [0, 90];
  for (const extra of passes) {
    const a = (course + extra) * rad;
    const ux = Math.sin(a), uy = -Math.cos(a);
    const stroke = extra ? 'var(--warn)' : 'var(--acc)';
    for (let o = -half - margin; o <= half + margin; o += spacing) {
      const seg = clipLine(-uy * o, ux * o, ux, uy, -half - margin, half + margin);
      if (!seg) continue;
      s += `<line x1="${fx(c + seg[0], 1)}" y1="${fx(cy + seg[1], 1)}" x2="${fx(c + seg[2], 1)}" y2="${fx(cy + seg[3], 1)}" stroke="${stroke}" stroke-width="1.1" stroke-opacity=".85"/>`;
    }
  }
  if (pattern.startsWith('oblique')) {
    for (const [mx, my] of [[0, -1], [1, 0], [0, 1], [-1, 0]]) {
      s += `<circle cx="${c + mx * (half + 9)}" cy="${cy + my * (half + 9)}" r="3" fill="var(--warn)"/>`;
    }
    if (pattern === 'oblique5') s += `<circle cx="${c}" cy="${cy}" r="3.5" fill="var(--warn)"/>`;
  }
  const along = p.image_orientation === 'along';
  const fw = along ? 9 : 16, fh = along ? 16 : 9;
  s += `<rect x="${c - fw / 2}" y="${cy - fh / 2}" width="${fw}" height="${fh}" fill="var(--ok)" fill-opacity=".35" stroke="var(--ok)" transform="rotate(${fx(course, 1)} ${c} ${cy})"/>`;
  const mode = p.heading_mode;
  const nose = mode === 'follow' ? course : mode === 'custom' ? Number(p.heading_custom) || 0 : 0;
  const ay = 104;
  s += `<g transform="rotate(${fx(nose, 1)} ${c} ${ay})"><line x1="${c}" y1="${ay + 7}" x2="${c}" y2="${ay - 7}" stroke="var(--text)" stroke-width="1.6"/><path d="M${c - 4} ${ay - 3} L${c} ${ay - 8} L${c + 4} ${ay - 3}" fill="none" stroke="var(--text)" stroke-width="1.6"/></g>`;
  const courseTxt = Number(p.course) >= 0 ? `${Math.round(course)}°` : 'auto';
  const noseTxt = mode === 'follow' ? '= track' : mode === 'custom' ? `${Math.round(nose)}°` : 'fixed';
  s += svgText(4, 124, `course ${courseTxt} · long side ${along ? '∥' : '⟂'} · nose ${noseTxt}`, 'class="pm"');
  const cam = (cams && cams[p.camera]) || null;
  const sh = cam && cam.sensor_h > 0 ? cam.sensor_h : 13, fl = cam && cam.focal > 0 ? cam.focal : 12.3;
  const vfov = 2 * Math.atan(sh / (2 * fl)) / rad;
  s += svgText(132, 12, PATTERN_TITLES[pattern], 'class="pt"');
  s += picSideView(170, 34, 56, Number(p.gimbal_pitch), vfov, 'gimbal pitch');
  return `<svg viewBox="0 0 230 128" width="230" height="128">${s}</svg>`;
}

// Side-look pictogram (230 × 128).
function picSide(p, lastPlan) {
  const on = !!p.side_shots;
  const every = Number(p.side_every) > 0 ? Number(p.side_every)
    : (lastPlan && lastPlan.stats && Number(lastPlan.stats.side_every) > 0 ? Number(lastPlan.stats.side_every) : 3);
  const pitch = Number(p.side_pitch);
  const reach = Math.min(46, Math.max(4, 22 / Math.max(Math.tan(-Math.min(pitch, -3) * Math.PI / 180), 0.28)));
  const sides = p.side_sides || 'both';
  const y = 56;
  let s = `<line x1="8" y1="${y}" x2="120" y2="${y}" stroke="var(--text)" stroke-width="1.2"/>`;
  for (let i = 0; i < 9; i++) {
    const x = 10 + i * 13.5;
    const big = i % every === 0;
    s += `<circle cx="${fx(x, 1)}" cy="${y}" r="${big ? 3.4 : 2}" fill="var(--text)"/>`;
    if (!big) continue;
    for (const dir of [-1, 1]) {
      if ((dir < 0 && sides === 'right') || (dir > 0 && sides === 'left')) continue;
      const ty = y + dir * reach;
      s += `<path d="M${fx(x, 1)} ${y} L${fx(x - 5, 1)} ${fx(ty, 1)} L${fx(x + 5, 1)} ${fx(ty, 1)} Z" fill="var(--acc)" fill-opacity=".35" stroke="var(--acc)" stroke-width=".8"/>`;
    }
  }
  s += svgText(4, 122, on ? `every ${every}. point · yaw ±90° · ${sides}` : 'side-look off', 'class="pm"');
  s += picSideView(170, 34, 56, Math.min(30, Math.max(-90, pitch)), 40, 'side pitch');
  return `<svg viewBox="0 0 230 128" width="230" height="128" style="opacity:${on ? 1 : 0.4}">${s}</svg>`;
}

function picMarkup(kind) {
  if (kind === 'ov') return picOverlap(P, last, lastParams);
  if (kind === 'pat') return picPattern(P, CAMS);
  if (kind === 'side') return picSide(P, last);
  return '';
}

// The camera's shortest interval for the chosen format (fallbacks when the camera is unknown).
function cameraInterval(p, cams) {
  const cam = cams && cams[p.camera];
  const jpeg = p.photo_format === 'jpeg';
  if (!cam) return jpeg ? 0.7 : 2;
  return Number(jpeg ? cam.min_int_jpg : cam.min_int_raw) || 0;
}

// The capture calculator as data: {empty} or {rows, smear, bad, button, warn}.
export function capCalcModel(p, plan, cams) {
  const st = plan && plan.stats;
  if (!st || plan.type === 'video' || p.mission_type === 'video') return { empty: true };
  const t = exposureTimeS(p.shutter_denom);
  const B = Number(p.max_blur_px);
  const g = (isNum(st.gsd_cm) ? st.gsd_cm : isNum(st.surface_gsd_cm) ? st.surface_gsd_cm : 2) / 100;
  const mi = Math.max(Number(p.min_photo_interval) || 0, cameraInterval(p, cams), movingExposureIntervalS(t));
  // Without a wind figure the air counts as calm, as in the planner's hover advice.
  const w = Number(p.wind_speed) >= 0 ? Number(p.wind_speed) : 0;
  const sway = 0.08 + 0.02 * w;
  const a = Math.max(Number(p.accel) || 0, 0.3);
  const v = isNum(st.speed_ms) ? st.speed_ms : 0;
  const shut = shutterText(p.shutter_denom);
  const rows = [];
  if (p.mission_type !== 'grid' || p.capture_mode === 'stop') {
    const wps = isNum(st.waypoints) ? st.waypoints
      : (plan.missions || []).reduce((n, m) => n + (Number(m.waypoints) || 0), 0);
    const n = Math.max(1, wps);
    const leg = (Number(st.distance_km) || 0) * 1000 / n;
    const u = Math.min(Number(p.max_speed), v > 0 ? v : Number(p.transit_speed));
    const T = legTime(leg, u, a);
    const peak = Math.min(u, Math.sqrt(a * leg));
    const hover = 0.5 + 0.04 * w + 0.3 * Math.min(u, 15) / 10 + (p.focus_mode !== 'mf_inf' ? 0.4 : 0);
    const hold = stopExposureHoldS(t);
    const cycle = T + Number(p.hover_time) + hold;
    const b = sway * t / g;
    rows.push(['Hover sway (assumed)', `${fx(sway, 2)} m/s`]);
    rows.push([`Blur @ ${shut}`, `${fx(b, 2)} px`, b > B]);
    rows.push([`Slowest shutter for ≤${B} px`, shutterText(Math.max(1, Math.ceil(sway / (B * g))))]);
    rows.push(['Avg leg / peak speed', `${fx(leg, 1)} m · ${fx(peak, 1)} m/s`]);
    rows.push([`Leg time @ ${fx(a, 1)} m/s²`, `${fx(T, 1)} s`]);
    rows.push(['Hover before (rec.)', `${fx(hover, 1)} s`, Number(p.hover_time) < hover - 0.05]);
    if (hold > 0) rows.push(['Hold after trigger', `${fx(hold, 1)} s`]);
    rows.push(['Cycle · camera min', `${fx(cycle, 1)} s · ${fx(mi, 1)} s`, cycle < mi]);
    rows.push(['Rate', `${fx(60 / Math.max(cycle, mi), 0)} photos/min`]);
    const hv = Math.min(5, Number(fx(hover, 1)));
    return { rows, smear: b, bad: b > B, button: { id: 'capH', text: `Apply hover ${fx(hover, 1)} s`, key: 'hover_time', value: hv } };
  }
  const vB = B * g / t;
  const spacing = st.photo_spacing_m;
  const vI = p.capture_mode === 'distance' && isNum(spacing) ? spacing / mi : null;
  const vM = Math.min(vB, vI === null ? Infinity : vI, Number(p.max_speed));
  const b = v * t / g;
  const need = Math.ceil(v / (B * g));
  rows.push([`Blur limit @ ${shut}`, `${fx(vB, 2)} m/s`]);
  if (vI !== null) rows.push([`Camera interval (${fx(mi, 1)} s)`, `${fx(vI, 2)} m/s`]);
  else {
    const pi = Number(st.photo_interval_s) || 0;
    rows.push(['Photo interval', `${fx(pi, 1)} s ≥ ${fx(mi, 1)} s`, pi < mi]);
  }
  rows.push(['Fastest blur-free speed', `${fx(vM, 2)} m/s`]);
  rows.push(['Planned', `${fx(v, 2)} m/s → ${fx(b, 2)} px`, b > 1.001 * B]);
  rows.push(['Shutter needed @ planned', shutterText(need)]);
  const x = Math.floor(Math.min(vM, Number(p.max_speed)) * 10 + 1e-9) / 10;
  return {
    rows, smear: b, bad: b > 1.001 * B,
    warn: vM < 0.8 ? 'Very slow: use stop & shoot, a faster shutter (ND / ISO) or a lower altitude GSD limit.' : '',
    button: { id: 'capV', text: `Apply ${x} m/s`, key: 'speed', value: x },
  };
}

function aidRows(rows) {
  return rows.map(([k, v, bad]) => `<div class="arow${bad ? ' bad' : ''}"><span>${esc(k)}</span><b>${esc(v)}</b></div>`).join('');
}

function capCalc() {
  const box = $('capCalc');
  if (!box) return;
  const m = capCalcModel(P, last, CAMS);
  if (m.empty) { box.innerHTML = '<div class="hint">Draw an area / POI / wall to get the live timing calculator.</div>'; return; }
  const bar = Math.max(2, Math.min(8 * m.smear, 110)) + 8;
  const smear = `<div class="smearrow"><svg viewBox="0 0 150 22" width="150" height="22"><rect x="0" y="5" width="8" height="12" fill="var(--mut)"/>`
    + `<rect x="0" y="8" width="${fx(bar, 1)}" height="6" fill="${m.bad ? 'var(--bad)' : 'var(--acc)'}" fill-opacity=".6"/></svg>`
    + `<span>${fx(m.smear, 1)} px smear</span></div>`;
  box.innerHTML = smear + aidRows(m.rows) + (m.warn ? `<div class="awarn">${esc(m.warn)}</div>` : '')
    + `<button class="sm" id="${m.button.id}">${esc(m.button.text)}</button>`
    + '<div class="hint">Acceleration and speed go into time / battery estimates only - DJI Fly flies its own profile; the file carries speed per waypoint.</div>';
  $(m.button.id).onclick = () => { P[m.button.key] = m.button.value; requestRender(); requestReplan(); };
}

// The advice cards after every plan answer (the camera card; video has its own).
export function adviceCards() {
  camCard();
}

function camCard() {
  const box = $('camCard');
  if (!box) return;
  const c = last && last.camera;
  if (!c || typeof c !== 'object' || c.error) { box.innerHTML = '<div class="hint">Plan a mission to see the recommended camera settings.</div>'; return; }
  const rows = [['Mode', c.mode], ['Shutter', c.shutter], ['Aperture', c.aperture], ['ISO', c.iso], ['ND filter', c.nd],
    ['White balance', c.wb], ['Focus', c.focus], ['Format', c.format], ['Resolution', c.resolution],
    ['File size / min. interval', `${fx(c.mb_per_photo, 0)} MB · ${fx(c.min_interval_s, 1)} s`]];
  box.innerHTML = '<div class="ahead">Dial in DJI Fly</div>' + aidRows(rows.map(([k, v]) => [k, String(v ?? '')]))
    + `<div class="hint">Light assumed: ${esc(c.light)}</div>`;
}

// Resume readout as markup pieces (texts escaped).
function resInfoHtml(p, plan) {
  let s = '<div class="hint">1 Tap a numbered waypoint on the map (or type its number) · 2 enable · 3 export: <b>…resume_wpNN.kmz</b>. Drone flies straight home → that waypoint, then continues.</div>';
  if (!plan || plan.type === 'video' || !Array.isArray(plan.missions)) return s;
  const r = plan.resume;
  const counts = r && Array.isArray(r.orig) ? r.orig.map((path) => (Array.isArray(path) ? path.length : 0))
    : plan.missions.map((m) => Number(m.waypoints) || 0);
  s += `<div class="ares">Waypoints per mission: ${esc(counts.map((n, i) => `M${i + 1}: ${n}`).join(' · '))}</div>`;
  // The missions of the plan before the resume cut it to the one resumed.
  const n = counts.length;
  if (p.resume_on && n < Number(p.resume_mission)) s += `<div class="awarn">${esc(`Only ${n} mission(s): using M${n}.`)}</div>`;
  if (r) {
    s += `<div class="abox"><b>${esc(`Resuming M${r.mission} from WP ${r.start_wp}`)}</b><div>${esc(`${r.photos_done} photos done · ${r.photos_left} left`)}</div>`
      + `<div>${esc(`Straight leg ${fx(r.leg_m, 0)} m @ ${fx(r.bearing, 0)}° · ≥ ${fx(r.home_h, 0)} m above home`)}</div></div>`;
  }
  return s;
}

function resInfo() {
  const box = $('resInfo');
  if (box) box.innerHTML = resInfoHtml(P, last);
}

const FAST_NONE = 'No faster setting in this light - the current one is already the fastest.';

// Fastest capture as data: {text}, {none} when the planner found no faster
// setting than the plan's own, or {line, already, set}.
export function fastModel(p, plan) {
  const stats = plan && plan.type !== 'chain' && plan.stats;
  if (stats && 'fastest' in stats && stats.fastest === null) return { none: FAST_NONE };
  const f = stats && stats.fastest;
  if (!f || typeof f !== 'object' || !f.set || typeof f.set !== 'object') return { text: 'Plan the mission to calculate.' };
  const nd = Number(f.nd) > 0 ? ` · ND${2 ** Number(f.nd)}` : '';
  const how = f.stop ? 'Stop & shoot' : `Continuous ${fx(f.speed, 1)} m/s`;
  const line = `${how} · ${shutterText(f.shutter_denom)} · ISO ${f.iso}${nd} → ${fx(f.time_min, 1)} min (now ${fx(plan.stats.total_time_min, 1)} min)`;
  // The settings alone are not enough: the plan must also fly in the time shown.
  const already = Object.entries(f.set).every(([k, v]) => {
    if (typeof v === 'number') return Math.abs(Number(p[k]) - v) <= (k === 'speed' ? 0.05 : 1);
    return p[k] === v;
  }) && Number(plan.stats.total_time_min) <= Number(f.time_min) * (1 + FAST_KEPT);
  const msg = `As fast as possible: ${f.stop ? 'stop & shoot' : `continuous ${f.speed} m/s`} · ${shutterText(f.shutter_denom)} · ISO ${f.iso}`
    + `${Number(f.nd) > 0 ? ` · fit ND${2 ** Number(f.nd)}` : ''} → ${fx(f.time_min, 1)} min.`;
  return { line, already, set: f.set, msg };
}

// A plan within 5 % of the time ⚡ showed keeps its promise.
const FAST_KEPT = 0.05;
// The promise of the last ⚡ press, until a plan asked for after it is drawn.
let FAST_PROMISE = null;
export function fastPromise() { return FAST_PROMISE; }

// The critical messages of an answer, their figures left out.
function criticalKinds(answer) {
  const list = answer && Array.isArray(answer.warnings) ? answer.warnings : [];
  return new Set(list.filter((w) => isCritical(w)).map((w) => String(w).replace(/[\d.,]+/g, '#')));
}

// Called with each drawn answer and the promise that was open when its
// request left: success is reported only when the plan delivers it.
export function fastDelivered(answer, promise) {
  if (!promise || promise !== FAST_PROMISE) return;
  FAST_PROMISE = null;
  if (!answer || !answer.stats) return;
  const minutes = Number(answer.stats.total_time_min);
  const before = promise.critical;
  const added = [...criticalKinds(answer)].filter((k) => !before.has(k));
  if (minutes <= promise.minutes * (1 + FAST_KEPT) && added.length === 0) {
    toast(promise.msg, 'good');
    return;
  }
  const why = added.length ? 'raises a new critical warning' : `takes ${fx(minutes, 1)} min instead of the ${fx(promise.minutes, 1)} min shown`;
  toast(`The fastest setup ${why} - check the messages, or undo to go back to your settings.`, 'warn');
}

export function fastBox() {
  const box = $('fastBox');
  if (!box) return;
  const m = fastModel(P, last);
  if (m.text) { box.innerHTML = `<div class="hint">${esc(m.text)}</div>`; return; }
  if (m.none) {
    // The button stays where the pilot looks for it, and answers instead of slowing the plan down.
    box.innerHTML = '<button class="pri" id="bFast">⚡ Make it as fast as possible</button>';
    $('bFast').onclick = () => {
      if (!box.querySelector('.aok')) box.insertAdjacentHTML('beforeend', `<div class="aok">${esc(m.none)}</div>`);
    };
    return;
  }
  box.innerHTML = `<div class="aline">${esc(m.line)}</div>`
    + (m.already ? '<div class="aok">✓ Already the fastest setup.</div>' : '<button class="pri" id="bFast">⚡ Make it as fast as possible</button>');
  if (m.already) return;
  $('bFast').onclick = () => {
    Object.assign(P, m.set);
    FAST_PROMISE = { minutes: Number(last.stats.fastest.time_min), msg: m.msg, critical: criticalKinds(last) };
    requestRender(); saveParams(); requestHistStep(); requestReplan();
  };
}

// Flight order: the group list of the last plan (the active project mission's in a chain).
function orderGroups(plan) {
  if (!plan) return [];
  if (plan.type === 'chain') {
    const by = plan.groups_by || {};
    const g = by[HOOK.activeMissionName()];
    return Array.isArray(g) ? g : [];
  }
  return Array.isArray(plan.groups) ? plan.groups : [];
}

const commaSet = (text) => String(text || '').split(',').map((x) => x.trim()).filter(Boolean);

// The order edits as pure functions of the group list; each gives {path_order, path_rev}.
function orderMove(groups, i, dir, rev) {
  const ids = groups.map((g) => String(g.id));
  const j = i + dir;
  if (j < 0 || j >= ids.length) return null;
  [ids[i], ids[j]] = [ids[j], ids[i]];
  return { path_order: ids.join(','), path_rev: rev };
}

function orderToggle(id, rev) {
  const set = commaSet(rev);
  const k = set.indexOf(String(id));
  if (k >= 0) set.splice(k, 1); else set.push(String(id));
  return set.join(',');
}

function orderReverseAll(groups) {
  return {
    path_order: groups.map((g) => String(g.id)).reverse().join(','),
    path_rev: groups.filter((g) => !g.rev).map((g) => String(g.id)).join(','),
  };
}

export function orderList() {
  const box = $('ordBox');
  if (!box) return;
  const groups = orderGroups(last);
  if (!groups.length) { box.innerHTML = '<div class="hint">Plan the mission to set its flight order and direction.</div>'; return; }
  const many = groups.length > 1;
  box.innerHTML = groups.map((g, i) => {
    const parts = [];
    if (Number(g.lines) > 1) parts.push(`${g.lines} ${g.id === 'rings' ? 'rings' : 'lines'}`);
    parts.push(`${g.photos} photos`, g.rev ? 'reversed' : 'as planned');
    const moves = many ? `<button class="ic" data-ord="up" data-i="${i}" title="Fly earlier"${i === 0 ? ' disabled' : ''}>▲</button>`
      + `<button class="ic" data-ord="down" data-i="${i}" title="Fly later"${i === groups.length - 1 ? ' disabled' : ''}>▼</button>` : '';
    return `<div class="orow"><span class="onum">${i + 1}</span><span class="olab"><b>${esc(g.label)}</b><small>${esc(parts.join(' · '))}</small></span>`
      + `${moves}<button class="ic${g.rev ? ' on' : ''}" data-ord="rev" data-i="${i}" title="Fly this path the other way round">⇄</button></div>`;
  }).join('')
    + '<div class="obtns"><button class="sm" data-ord="all">⇄ Reverse the whole flight</button>'
    + (P.path_order || P.path_rev ? '<button class="sm" data-ord="reset">As planned</button>' : '') + '</div>';
  box.querySelectorAll('[data-ord]').forEach((b) => { b.onclick = () => orderAction(b.dataset.ord, Number(b.dataset.i), groups); });
}

function orderAction(kind, i, groups) {
  let next = null;
  if (kind === 'up' || kind === 'down') next = orderMove(groups, i, kind === 'up' ? -1 : 1, P.path_rev);
  else if (kind === 'rev') next = { path_order: P.path_order, path_rev: orderToggle(groups[i].id, P.path_rev) };
  else if (kind === 'all') next = orderReverseAll(groups);
  else if (kind === 'reset') next = { path_order: '', path_rev: '' };
  if (!next) return;
  P.path_order = next.path_order || '';
  P.path_rev = next.path_rev || '';
  saveParams(); requestHistStep(); requestReplan();
}

// Redraws the pictograms and the two live readouts (after set, render and every drawn plan).
const PIC_SHOWN = new WeakMap(); // pictogram element -> the markup it holds
export function updAids() {
  document.querySelectorAll('#panel [data-pic]').forEach((el) => {
    let html;
    try { html = picMarkup(el.dataset.pic); } catch (e) { html = ''; }
    // An unchanged pictogram is not rebuilt: no layout for it.
    if (PIC_SHOWN.get(el) === html) return;
    PIC_SHOWN.set(el, html);
    el.innerHTML = html;
  });
  capCalc();
  resInfo();
}

// The boxes that depend on the plan answer: after every drawn plan and every rebuild.
export function updPlanBoxes() {
  adviceCards();
  fastBox();
  orderList();
}

// ---- Tooltips of parameters and sections ----

function paramTip(key) {
  return PARAM_TIPS[key] || '';
}

function sectionTip(title) {
  return SECTION_TIPS[title] || '';
}

// ---- Help: info boxes and the tutorials dialog ----

const INFO_OPEN = {};

export function infoBox(title) {
  const lines = INFO_BOXES[title];
  if (!lines || (CFG && CFG.info_boxes === false)) return '';
  const open = !!INFO_OPEN[title];
  return `<div class="ibox"><button class="ib" data-info="${esc(title)}">ⓘ Info ${open ? '▴' : '▾'}</button>`
    + `<ul class="ibl"${open ? '' : ' hidden'}>${lines.map((l) => `<li>${l}</li>`).join('')}</ul></div>`;
}

function toggleInfo(btn) {
  const title = btn.dataset.info;
  INFO_OPEN[title] = !INFO_OPEN[title];
  const list = btn.nextElementSibling;
  if (list) list.hidden = !INFO_OPEN[title];
  btn.textContent = `ⓘ Info ${INFO_OPEN[title] ? '▴' : '▾'}`;
}

export function tutTopicFor(type) {
  return TUTORIALS[type] ? type : 'grid';
}

export function openTut(topic) {
  const key = TUTORIALS[topic] ? topic : 'grid';
  const [, steps] = TUTORIALS[key];
  const chips = TUT_ORDER.map((k) => `<button class="chip${k === key ? ' on' : ''}" data-tutc="${k}">${TUTORIALS[k][0]}</button>`).join('');
  $('dlgBox').innerHTML = `<h3>Tutorials</h3><div class="chips">${chips}</div>`
    + `<ol class="tut">${steps.map((s) => `<li>${s}</li>`).join('')}</ol>`
    + (key === 'shots' ? tutRecipesHtml() : '')
    + '<div class="dbtns"><button type="button" id="tutClose">Close</button></div>';
  $('dlg').classList.add('on');
  $('dlgBox').querySelectorAll('[data-tutc]').forEach((b) => { b.onclick = () => openTut(b.dataset.tutc); });
  $('dlgBox').querySelectorAll('[data-tutr]').forEach((b) => { b.onclick = () => tutInsertRecipe(b.dataset.tutr); });
  $('tutClose').onclick = closeDlg;
  dialogKeys($('dlgBox'), { close: closeDlg });
}

// The shot-design topic offers the shot recipes themselves.
function tutRecipesHtml() {
  const chips = Object.keys(HOOK.VID_RECIPES).map((k) => `<button class="chip" data-tutr="${k}">${esc(HOOK.VID_RECIPES[k].title)}</button>`).join('');
  return `<h4>Insert a recipe</h4><div class="chips">${chips}</div><p class="hint">Inserts around the map centre (pan to the subject first).</p>`;
}

// From the tutorial: the current direction, the recipe's own distance, no question.
function tutInsertRecipe(key) {
  closeDlg();
  HOOK.compactPanel();
  HOOK.recipeInsert(key, { ask: false, useDefault: true });
}

// The tutorial buttons at the top of "Location & drawing" (after the map part filled it).
export function tutorialRow() {
  const box = $('locBox');
  if (!box) return;
  const shots = P.mission_type === 'video' ? '<button type="button" data-tut="shots">🎬 Shot design</button>' : '';
  box.insertAdjacentHTML('afterbegin', `<div class="lrow tutrow"><button type="button" data-tut="type">📖 Tutorial</button>${shots}<button type="button" data-tut="fly">Upload &amp; fly</button></div>`);
}

export function closeDlg() {
  $('dlg').classList.remove('on');
  $('dlgBox').innerHTML = '';
  $('dlgBox').qvDialog = null;
}

// One delegated listener for the help buttons ("data-tut", "data-info").
document.addEventListener('click', (e) => {
  const t = e.target.closest && e.target.closest('[data-tut],[data-info]');
  if (!t) return;
  if (t.dataset.info !== undefined) { toggleInfo(t); return; }
  const topic = t.dataset.tut;
  openTut(topic === 'type' || !topic ? tutTopicFor(P.mission_type) : topic);
});

// ---- Hover tooltips ---------------------------------------------------------
const RAIL_TIPS = {
  'mode:footprint': 'Hi-res footprint: nadir + rings of photos from one spot',
  'mode:pano': 'Panorama: wide parallel panorama along a straight path',
  'mode:grid': 'Area map: grid over a drawn polygon',
  'mode:orbit': 'POI orbit: rings around an object',
  'mode:video': 'Video path: camera path with waypoints',
  'mode:facade': 'Facade: scan a wall along a line',
  panel: 'Mission settings panel',
  layers: 'Map layers and view',
  missions: 'Mission list',
  msgs: 'Messages: every warning and notice',
  '3d': '3D preview',
  undo: 'Undo',
  redo: 'Redo',
  save: 'Save mission',
  open: 'Open / save as',
  tut: 'Tutorials',
  cfg: 'App settings',
  fs: 'Full screen',
  desk: 'Desktop layout',
  info: 'Quick info on the settings',
};

const TIP_DELAY_MS = 600;
const tipState = { text: '', timer: 0, x: 0, y: 0 };

// The tooltip text for the element under the pointer: the first match walking
// up to the body.
function tipText(start) {
  for (let el = start; el && el !== document.body && el.nodeType === 1; el = el.parentElement) {
    if (el.title) {
      el.dataset.tip = el.title;
      el.removeAttribute('title');
    }
    if (el.dataset.tip) return el.dataset.tip;
    if (el.dataset.r && RAIL_TIPS[el.dataset.r]) return RAIL_TIPS[el.dataset.r];
    if (el.classList.contains('sech')) {
      const text = sectionTipFor(el.textContent || '');
      if (text) return text;
    }
    if (el.matches('.fld, .sw, .setrow, .seg')) {
      const control = el.querySelector('[data-k], [data-seg]');
      const key = control && (control.dataset.k || control.dataset.seg);
      const text = key ? paramTip(key) : '';
      if (text) return text;
      const label = el.querySelector('label, .lbl');
      if (label && label.textContent.trim()) return label.textContent.trim();
    }
    if (el.tagName === 'BUTTON' && !el.closest('.seg')) {
      const own = (el.textContent || '').trim();
      if (own.length >= 2 && own.length <= 29) return own;
    }
  }
  return '';
}

// The help text of the section title that a heading's text starts or ends
// with; of several ("Camera" and "Camera settings"), the longest.
function sectionTipFor(headingText) {
  const text = headingText.trim();
  let best = '';
  for (const section of SCHEMA) {
    const title = section.title;
    if (title.length > best.length && (text.startsWith(title) || text.endsWith(title))) best = title;
  }
  return best ? sectionTip(best) : '';
}

function hideTip() {
  clearTimeout(tipState.timer);
  tipState.text = '';
  const tip = $('tip');
  if (tip) tip.classList.remove('on');
}

function showTip() {
  const tip = $('tip');
  if (!tip || !tipState.text) return;
  tip.textContent = tipState.text;
  tip.classList.add('on');
  const box = tip.getBoundingClientRect();
  const x = Math.max(4, Math.min(tipState.x + 14, window.innerWidth - box.width - 4));
  const y = Math.max(4, Math.min(tipState.y + 20, window.innerHeight - box.height - 4));
  tip.style.left = `${x}px`;
  tip.style.top = `${y}px`;
}

function onTipMove(event) {
  tipState.x = event.clientX;
  tipState.y = event.clientY;
  const text = tipText(event.target);
  if (text === tipState.text) return;
  hideTip();
  if (!text) return;
  tipState.text = text;
  tipState.timer = setTimeout(showTip, TIP_DELAY_MS);
}

// Only where the pointing device can hover, and never for the RC build.
export function initTips() {
  if (META_RC || !window.matchMedia('(hover: hover)').matches) return;
  document.addEventListener('pointermove', onTipMove, { passive: true });
  for (const type of ['pointerdown', 'wheel', 'keydown']) document.addEventListener(type, hideTip, true);
  document.addEventListener('scroll', hideTip, true);
  document.documentElement.addEventListener('pointerleave', hideTip);
}
