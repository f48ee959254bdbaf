// The global timeline: the two bars (map and 3D view), building the clock after
// every plan answer, setting the time (drone marker, flown paths, last photo's
// footprint or view line, video preview, 3D drone) and playing at a rate.

import { $, HOOK, P, droneArrow, missionColour, vidOffset } from './state.js';
import { VIEW, liftPoint } from './view.js';
import { map } from './map.js';
import { TL_RATES, tlLocateMission, tlLocateVideo, tlModels, tlTexts } from './timeline_model.js';

export const TL = {
  t: 0, T: 0, kind: null, answer: null, models: null, cum: null, params: null,
  rate: 20, playing: false, loc: null, source: '', heading: 0, raf: 0, lastFrame: 0,
  layers: null, flown: [], touchTimer: {}, videoStarts: null, hl: null, drone: null, stem: null,
};

const TL_PREFIXES = ['', '3'];

function tlBarHtml(p) {
  return `<button type="button" id="${p}tlPlay" class="tlplay" data-tip="Play / pause the preview">▶</button>` +
    `<div class="tlmid"><div class="tltx"><div id="${p}tlL1" class="num"></div><div id="${p}tlL2" class="num"></div></div>` +
    `<div class="tlsl"><input type="range" id="${p}tlS" min="0" max="10000" step="1" value="0" data-tip="Timeline: drag along the route - all values and previews follow"><div id="${p}tlM" class="tlmarks"></div></div></div>` +
    `<button type="button" id="${p}tlR" class="tlrate" data-tip="Preview speed (×1 / ×5 / ×20 / ×60)">×20</button>`;
}

// Builds both bars once and binds them.
export function tlInit() {
  if ($('tlb')) return;
  const hosts = { '': $('map') ? $('map').parentElement : null, 3: $('v3d') };
  for (const p of TL_PREFIXES) {
    const host = hosts[p];
    if (!host) continue;
    const bar = document.createElement('div');
    bar.id = `${p}tlb`;
    bar.className = 'tlbar off';
    bar.innerHTML = tlBarHtml(p);
    host.appendChild(bar);
    $(`${p}tlPlay`).addEventListener('click', () => tlPlay());
    $(`${p}tlR`).addEventListener('click', () => {
      TL.rate = TL_RATES[(TL_RATES.indexOf(TL.rate) + 1) % TL_RATES.length];
      tlBars();
    });
    const slider = $(`${p}tlS`);
    slider.addEventListener('input', () => tlSet((Number(slider.value) / 10000) * TL.T, `${p}tlS`));
    bar.addEventListener('pointerdown', () => {
      bar.classList.add('touch');
      clearTimeout(TL.touchTimer[p]);
      TL.touchTimer[p] = setTimeout(() => bar.classList.remove('touch'), 1500);
    });
  }
  tlBars();
}

// Rebuilds the clock for a new answer (or none), keeping the position as a fraction.
export function tlBuild(answer) {
  tlInit();
  const frac = TL.T > 0 ? TL.t / TL.T : 0;
  const built = answer ? tlModels(answer, P) : { kind: null, T: 0 };
  if (built.kind !== TL.kind && built.kind) TL.rate = built.kind === 'video' ? 1 : 20;
  TL.kind = built.kind;
  TL.T = built.T;
  TL.models = built.models || null;
  TL.cum = built.cum || null;
  TL.answer = built.kind ? answer : null;
  TL.params = { ...P };
  TL.heading = 0;
  TL.flown = [];
  TL.videoStarts = null;
  TL.hl = null;
  TL.drone = null;
  TL.stem = null;
  tlLayers().clearLayers();
  if (!TL.kind) {
    tlPlay(false);
    TL.t = 0;
    TL.loc = null;
    tlBars();
    return;
  }
  tlMarks();
  tlSet(frac * TL.T, 'build');
}

// Thin marks where missions 2, 3, … start.
function tlMarks() {
  const starts = TL.kind === 'mission' ? TL.models.slice(1).map((md) => md.start / TL.T) : [];
  for (const p of TL_PREFIXES) {
    const el = $(`${p}tlM`);
    if (el) el.innerHTML = starts.map((f) => `<i style="left:${(f * 100).toFixed(3)}%"></i>`).join('');
  }
}

function tlState() {
  return { kind: TL.kind, t: TL.t, T: TL.T, models: TL.models, cum: TL.cum, answer: TL.answer, params: TL.params };
}

function tlBars() {
  const [l1, l2] = tlTexts(tlState(), TL.loc);
  for (const p of TL_PREFIXES) {
    const bar = $(`${p}tlb`);
    if (!bar) continue;
    bar.classList.toggle('off', !TL.kind);
    $(`${p}tlL1`).textContent = l1;
    $(`${p}tlL2`).textContent = l2;
    const s = $(`${p}tlS`);
    s.disabled = !TL.kind;
    if (TL.source !== `${p}tlS`) s.value = String(TL.T > 0 ? Math.round((TL.t / TL.T) * 10000) : 0);
    $(`${p}tlPlay`).textContent = TL.playing ? '❚❚' : '▶';
    $(`${p}tlR`).textContent = `×${TL.rate}`;
  }
  const p3 = $('play3d');
  if (p3) p3.textContent = TL.playing ? '❚❚ Pause' : '▶ Simulate flight';
  if (typeof HOOK.vidPlaySync === 'function') HOOK.vidPlaySync();
}

// Sets the time t (seconds), clamped to the plan; source names the control that moved.
export function tlSet(time, source) {
  TL.source = source || '';
  if (!TL.kind) {
    TL.source = '';
    return;
  }
  TL.t = Math.max(0, Math.min(TL.T, Number(time) || 0));
  if (TL.kind === 'video') {
    TL.loc = tlLocateVideo(TL.answer.video, TL.cum, TL.t, TL.heading);
    TL.heading = TL.loc.heading;
  } else {
    TL.loc = tlLocateMission(TL.models, TL.t);
  }
  tlBars();
  // The 3D view covers the map: its layers catch up when the view closes.
  if (!HOOK.V3.open) tlMapDraw();
  if (TL.kind === 'video') HOOK.vAt(TL.t);
  HOOK.v3dFollow();
  TL.source = '';
}

export function tlHeading() {
  return TL.loc ? TL.loc.heading : null;
}

// ---- map layers ----------------------------------------------------------------
function tlLayers() {
  if (!TL.layers) {
    TL.layers = L.featureGroup();
    if (map) TL.layers.addTo(map);
  }
  return TL.layers;
}

function tlLighten(hex, k) {
  const n = parseInt(hex.slice(1), 16);
  const mix = (c) => Math.round(c + (255 - c) * k);
  return `rgb(${mix((n >> 16) & 255)},${mix((n >> 8) & 255)},${mix(n & 255)})`;
}

// Four stacked lines with rounded ends in a mission colour.
function tlFlownLines(colour) {
  const style = { lineCap: 'round', lineJoin: 'round', interactive: false };
  return [
    L.polyline([], { ...style, color: colour, weight: 16, opacity: 0.16 }),
    L.polyline([], { ...style, color: colour, weight: 9, opacity: 0.38 }),
    L.polyline([], { ...style, color: tlLighten(colour, 0.35), weight: 4, opacity: 1 }),
    L.polyline([], { ...style, color: '#ffffff', weight: 1.3, opacity: 0.85 }),
  ];
}

function tlTilted() {
  return VIEW.air && VIEW.tilt > 0;
}

function tlLift(lat, lon, h) {
  return tlTilted() ? liftPoint(lat, lon, h, VIEW.tilt, VIEW.rot) : [lat, lon];
}

function tlSetFlown(k, colour, lls) {
  // A mission not flown yet gets its lines when the drone reaches it.
  if (!TL.flown[k] && !lls.length) return;
  if (!TL.flown[k]) {
    TL.flown[k] = { lines: tlFlownLines(colour), key: '' };
    for (const line of TL.flown[k].lines) line.addTo(tlLayers());
  }
  for (const line of TL.flown[k].lines) line.setLatLngs(lls);
}

// Start sample of each mission of a video answer: the sample nearest to its first point.
function tlVideoStarts(a) {
  const v = a.video;
  return a.missions.map((m) => {
    const p = m.path && m.path[0];
    if (!p) return 0;
    let best = 0;
    let bestD = Infinity;
    for (let i = 0; i < v.lat.length; i++) {
      const d = (v.lat[i] - p[0]) ** 2 + (v.lon[i] - p[1]) ** 2;
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
    return best;
  });
}

function tlDrawVideoFlown() {
  const a = TL.answer;
  const v = a.video;
  if (!TL.videoStarts) TL.videoStarts = tlVideoStarts(a);
  const starts = TL.videoStarts;
  const cur = TL.loc.i;
  starts.forEach((s, k) => {
    const end = k + 1 < starts.length ? starts[k + 1] : v.lat.length - 1;
    const lls = [];
    if (cur >= s) {
      for (let i = s; i <= Math.min(cur, end); i++) lls.push(tlLift(v.lat[i], v.lon[i], v.h[i]));
      if (cur <= end) lls.push(tlLift(TL.loc.lat, TL.loc.lon, TL.loc.h));
    }
    tlSetFlown(k, missionColour(k), lls);
  });
}

function tlMissionLatLngs(md, upto, loc) {
  const path = md.m.path || [];
  const lls = [];
  const n = upto === null ? path.length : Math.min(path.length, upto + 1);
  for (let j = 0; j < n; j++) lls.push(tlLift(path[j][0], path[j][1], md.path3d[j] ? md.path3d[j][2] : 0));
  if (loc && loc.lat !== null) lls.push(tlLift(loc.lat, loc.lon, loc.h));
  return lls;
}

function tlDrawMissionFlown() {
  const loc = TL.loc;
  TL.models.forEach((md, k) => {
    let key;
    if (k < loc.idx) key = 'full';
    else if (k > loc.idx) key = 'empty';
    else key = '';
    const tiltKey = tlTilted() ? `${VIEW.tilt},${VIEW.rot}` : '';
    if (key && TL.flown[k] && TL.flown[k].key === key + tiltKey) return;
    if (key === 'empty' && !TL.flown[k]) return;
    let lls = [];
    if (key === 'full') lls = tlMissionLatLngs(md, null, null);
    else if (!key) lls = tlMissionLatLngs(md, loc.q, loc);
    tlSetFlown(k, missionColour(k), lls);
    if (TL.flown[k]) TL.flown[k].key = key ? key + tiltKey : '';
  });
}

function tlHighlight() {
  const loc = TL.loc;
  const a = TL.answer;
  const md = TL.models[loc.idx];
  if (TL.hl) {
    TL.hl.remove();
    TL.hl = null;
  }
  if (!md.N || loc.lat === null) return;
  if (a.type === 'grid') {
    const fp = loc.taken > 0 && Array.isArray(md.m.footprints) ? md.m.footprints[loc.taken - 1] : null;
    if (fp) TL.hl = L.polygon(fp, { color: '#ffffff', weight: 1.5, fillOpacity: 0.14, interactive: false }).addTo(tlLayers());
    return;
  }
  let hd = loc.heading;
  if (!md.sim && loc.taken > 0) hd = Number(md.m.photos3d[loc.taken - 1][3]) || 0;
  const len = 0.8 * (Number(a.stats && a.stats.surface_dist_m) || 10);
  const from = tlLift(loc.lat, loc.lon, loc.h);
  TL.hl = L.polyline([from, vidOffset(from[0], from[1], hd, len)], { color: '#ffffff', weight: 2, interactive: false }).addTo(tlLayers());
}

function tlDroneMarker() {
  const loc = TL.loc;
  if (TL.stem) {
    TL.stem.remove();
    TL.stem = null;
  }
  if (TL.kind === 'video' || loc.lat === null) {
    if (TL.drone) TL.drone.remove();
    TL.drone = null;
    return;
  }
  const at = tlLift(loc.lat, loc.lon, loc.h);
  if (tlTilted()) TL.stem = L.polyline([[loc.lat, loc.lon], at], { color: '#ffffff', weight: 1.5, interactive: false }).addTo(tlLayers());
  const html = droneArrow(loc.heading, '#ffffff', '#3ea6ff');
  if (!TL.drone) {
    TL.drone = L.marker(at, {
      icon: L.divIcon({ className: 'tldrone', html, iconSize: [24, 24], iconAnchor: [12, 12] }),
      interactive: false, zIndexOffset: 10000,
    }).addTo(tlLayers());
  } else {
    TL.drone.setLatLng(at);
    const span = TL.drone.getElement() && TL.drone.getElement().firstChild;
    if (span) span.style.transform = `rotate(${loc.heading.toFixed(1)}deg)`;
  }
}

function tlMapDraw() {
  if (!map || !TL.loc) return;
  if (TL.kind === 'video') tlDrawVideoFlown();
  else {
    tlDrawMissionFlown();
    tlHighlight();
  }
  tlDroneMarker();
}

// The view turned or tilted: lifted drawings follow.
export function tlRedraw() {
  for (const f of TL.flown) if (f) f.key = '';
  if (TL.kind) tlMapDraw();
}

// ---- playing ------------------------------------------------------------------
export function tlPlay(on) {
  const want = on === undefined ? !TL.playing : !!on;
  if (want && !TL.kind) return;
  if (want === TL.playing) return;
  TL.playing = want;
  cancelAnimationFrame(TL.raf);
  if (want) {
    if (TL.t >= TL.T) tlSet(0, 'play');
    TL.lastFrame = performance.now();
    TL.raf = requestAnimationFrame(tlFrame);
  }
  tlBars();
}

function tlFrame(now) {
  if (!TL.playing) return;
  const dt = Math.max(0, (now - TL.lastFrame) / 1000);
  TL.lastFrame = now;
  const t = TL.t + dt * TL.rate;
  if (t >= TL.T) {
    tlSet(TL.T, 'play');
    tlPlay(false);
    return;
  }
  tlSet(t, 'play');
  TL.raf = requestAnimationFrame(tlFrame);
}

// Leaving the video type stops a playing video preview.
export function tlStopVideo() {
  if (TL.kind === 'video') tlPlay(false);
}
