// The replay clock without the DOM: per-mission time models built from a plan
// answer (flight trace when there is one, else the hover and transit model),
// locating the drone at a time, and the two text lines of the timeline bars.

import { fx } from './state.js';
import { stopPhotoTimeS } from './exposure.js';

export const TL_RATES = [1, 5, 20, 60];

// Compass bearing (0 … 360) of a step east dx, north dy.
export function tlBearing(dx, dy) {
  const b = (Math.atan2(dx, dy) * 180) / Math.PI;
  return b < 0 ? b + 360 : b;
}

function tlDist3(a, b) {
  return Math.hypot(b[0] - a[0], b[1] - a[1], (b[2] || 0) - (a[2] || 0));
}

// Whole minutes and two-digit seconds, rounded, never negative.
function fmtMS(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// Last index k of the ascending list xs with xs[k] <= v (0 when none).
export function tlFloorIndex(xs, v) {
  let lo = 0;
  let hi = xs.length - 1;
  if (hi < 0 || v < xs[0]) return 0;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (xs[mid] <= v) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// Count of entries of the ascending list xs that are <= v.
function tlCountUpTo(xs, v) {
  if (!xs.length || v < xs[0]) return 0;
  return tlFloorIndex(xs, v) + 1;
}

// Path distance of the point on segment k nearest to q, and the squared gap.
function tlNearestOnSegment(path, cum, k, q) {
  const a = path[k];
  const b = path[k + 1];
  const d = [b[0] - a[0], b[1] - a[1], (b[2] || 0) - (a[2] || 0)];
  const len2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  let f = 0;
  if (len2 > 0) f = Math.max(0, Math.min(1, ((q[0] - a[0]) * d[0] + (q[1] - a[1]) * d[1] + ((q[2] || 0) - (a[2] || 0)) * d[2]) / len2));
  const p = [a[0] + d[0] * f, a[1] + d[1] * f, (a[2] || 0) + d[2] * f];
  const gap = (q[0] - p[0]) ** 2 + (q[1] - p[1]) ** 2 + ((q[2] || 0) - p[2]) ** 2;
  return { s: cum[k] + Math.sqrt(len2) * f, gap };
}

// Distance along the path of every photo: a window of ten segments from the
// previous photo's segment, never going back.
function tlPhotoDistances(path, cum, photos) {
  const out = [];
  const segs = path.length - 1;
  let seg = 0;
  let prev = 0;
  for (const q of photos) {
    if (segs < 1) {
      out.push(0);
      continue;
    }
    let best = null;
    let bestSeg = seg;
    for (let k = seg; k < Math.min(segs, seg + 10); k++) {
      const hit = tlNearestOnSegment(path, cum, k, q);
      if (!best || hit.gap < best.gap) {
        best = hit;
        bestSeg = k;
      }
    }
    seg = bestSeg;
    prev = Math.max(prev, best.s);
    out.push(prev);
  }
  return out;
}

// One mission's time model. params: the parameter object the plan was made with.
function tlMissionModel(answer, m, params, start) {
  const path3d = Array.isArray(m.path3d) && m.path3d.length ? m.path3d : [[0, 0, 0]];
  const cum = [0];
  for (let k = 1; k < path3d.length; k++) cum.push(cum[k - 1] + tlDist3(path3d[k - 1], path3d[k]));
  const D = Math.max(1, cum[cum.length - 1]);
  const Tm = Math.max(1, (Number(m.time_min) || 0) * 60);
  const photos3d = Array.isArray(m.photos3d) ? m.photos3d : [];
  const N = photos3d.length;
  const stop = answer.type !== 'grid' || params.capture_mode === 'stop';
  const hov = stop ? stopPhotoTimeS(params) : 0;
  const tk = answer.scene && Array.isArray(answer.scene.takeoff) ? answer.scene.takeoff : null;
  const home = tk ? [Number(tk[0]) || 0, Number(tk[1]) || 0, 0] : [path3d[0][0], path3d[0][1], 0];
  const l1 = tlDist3(home, path3d[0]);
  const l2 = tlDist3(path3d[path3d.length - 1], home);
  const transit = Math.max(Number(params.transit_speed) || 0, 1);
  const Tf = Math.max(1, Tm - (15 + (l1 + l2) / transit));
  const sim = m.sim && Array.isArray(m.sim.t) && m.sim.t.length >= 2 ? m.sim : null;
  return {
    m, path3d, cum, D, Tm, start, N, stop, hov, Tf,
    // Matched to the path when first needed: a timeline standing in one mission never matches the others.
    get photoS() {
      if (!this.photoDist) this.photoDist = tlPhotoDistances(path3d, cum, photos3d);
      return this.photoDist;
    },
    photoDist: null,
    Tmove: Math.max(1, Tf - hov * N),
    t0: l1 / transit + 7.5,
    sim,
  };
}

// Cumulative 3D distance over the video samples.
function tlVideoCum(v) {
  const cum = [0];
  for (let i = 1; i < v.t.length; i++) {
    cum.push(cum[i - 1] + Math.hypot(v.x[i] - v.x[i - 1], v.y[i] - v.y[i - 1], v.h[i] - v.h[i - 1]));
  }
  return cum;
}

// The timeline's models for an answer: {kind, T, models | cum}.
export function tlModels(answer, params) {
  const v = answer && answer.video;
  if (v && Array.isArray(v.t) && v.t.length >= 2) {
    return { kind: 'video', T: Number(v.t[v.t.length - 1]) || 1, cum: tlVideoCum(v) };
  }
  const missions = answer && Array.isArray(answer.missions) ? answer.missions : [];
  if (!missions.length) return { kind: null, T: 0 };
  const models = [];
  let start = 0;
  for (const m of missions) {
    const model = tlMissionModel(answer, m, params || {}, start);
    models.push(model);
    start += model.Tm;
  }
  return { kind: 'mission', T: start, models };
}

// Angles: the turn from a to b along the shorter way.
export function tlTurn(a, b) {
  return ((((b - a) % 360) + 540) % 360) - 180;
}

// Drone state of a video answer at time t; prevHeading keeps the heading while standing.
export function tlLocateVideo(v, cum, t, prevHeading) {
  const n = v.t.length;
  const i = tlFloorIndex(v.t, t);
  const j = Math.min(i + 1, n - 1);
  const span = v.t[j] - v.t[i];
  const f = span > 0 ? Math.max(0, Math.min(1, (t - v.t[i]) / span)) : 0;
  const lerp = (xs) => xs[i] + (xs[j] - xs[i]) * f;
  const moved = v.x[j] !== v.x[i] || v.y[j] !== v.y[i];
  const speedList = Array.isArray(v.speed) ? v.speed : null;
  return {
    i, j, f,
    lat: lerp(v.lat), lon: lerp(v.lon), h: lerp(v.h), x: lerp(v.x), y: lerp(v.y),
    flown: lerp(cum),
    heading: moved ? tlBearing(v.x[j] - v.x[i], v.y[j] - v.y[i]) : prevHeading || 0,
    speed: speedList ? lerp(speedList) : 0,
    yaw: v.yaw[i] + tlTurn(v.yaw[i], v.yaw[j]) * f,
    pitch: lerp(v.pitch),
  };
}

// Distance s along a mission without a trace at flight clock c.
function tlModelDistance(md, c) {
  if (c >= md.Tf) return md.D;
  if (c <= 0) return 0;
  let lo = 0;
  let hi = md.D;
  for (let k = 0; k < 28; k++) {
    const mid = (lo + hi) / 2;
    const reached = (md.Tmove * mid) / md.D + md.hov * tlCountUpTo(md.photoS, mid) >= c;
    if (reached) hi = mid;
    else lo = mid;
  }
  return hi;
}

// Drone state of a photo plan at time t.
export function tlLocateMission(models, t) {
  let idx = models.length - 1;
  for (let k = 0; k < models.length; k++) {
    if (t >= models[k].start && t < models[k].start + models[k].Tm) {
      idx = k;
      break;
    }
  }
  const md = models[idx];
  const u = Math.max(0, Math.min(md.Tm, t - md.start));
  const clock = u - md.t0;
  let s;
  let taken;
  let speed = null;
  let trHeading = null;
  let pitch = null;
  const sim = md.sim;
  if (sim) {
    const last = sim.t.length - 1;
    if (clock <= sim.t[0]) {
      s = 0;
      trHeading = sim.hd[0];
      pitch = sim.pt[0];
      speed = 0;
    } else if (clock >= sim.t[last]) {
      s = Math.min(sim.s[last], md.D);
      trHeading = sim.hd[last];
      pitch = sim.pt[last];
      speed = 0;
    } else {
      const k = tlFloorIndex(sim.t, clock);
      const dt = sim.t[k + 1] - sim.t[k];
      const f = dt > 0 ? (clock - sim.t[k]) / dt : 0;
      s = sim.s[k] + (sim.s[k + 1] - sim.s[k]) * f;
      trHeading = sim.hd[k] + (sim.hd[k + 1] - sim.hd[k]) * f;
      pitch = sim.pt[k] + (sim.pt[k + 1] - sim.pt[k]) * f;
      speed = dt > 0 ? (sim.s[k + 1] - sim.s[k]) / dt : 0;
    }
    taken = Math.min(md.N, tlCountUpTo(Array.isArray(sim.ph) ? sim.ph : [], clock));
  } else {
    s = tlModelDistance(md, clock);
    taken = tlCountUpTo(md.photoS, s + 1e-6);
  }
  const n = md.path3d.length;
  const q = n < 2 ? 0 : Math.min(n - 2, tlFloorIndex(md.cum, s));
  const q1 = Math.min(q + 1, n - 1);
  const len = md.cum[q1] - md.cum[q];
  const f = len > 0 ? Math.max(0, Math.min(1, (s - md.cum[q]) / len)) : 0;
  const a = md.path3d[q];
  const b = md.path3d[q1];
  const path = Array.isArray(md.m.path) && md.m.path.length === n ? md.m.path : null;
  let heading = tlBearing(b[0] - a[0], b[1] - a[1]);
  if (trHeading !== null) heading = trHeading;
  else if (md.stop && taken > 0 && md.m.photos3d[taken - 1]) heading = Number(md.m.photos3d[taken - 1][3]) || 0;
  return {
    idx, u, clock, s, q, f, taken,
    lat: path ? path[q][0] + (path[q1][0] - path[q][0]) * f : null,
    lon: path ? path[q][1] + (path[q1][1] - path[q][1]) * f : null,
    x: a[0] + (b[0] - a[0]) * f,
    y: a[1] + (b[1] - a[1]) * f,
    h: (a[2] || 0) + ((b[2] || 0) - (a[2] || 0)) * f,
    heading: ((heading % 360) + 360) % 360,
    speed, pitch,
  };
}

// The two text lines of the bars.
export function tlTexts(st, loc) {
  if (!st.kind || !loc) return ['No mission planned yet', 'Draw an area / POI / add video waypoints'];
  const t = st.t;
  const T = st.T;
  if (st.kind === 'video') {
    const fps = Number(st.params && st.params.vid_fps) || 30;
    const yaw = ((Math.round(loc.yaw) % 360) + 360) % 360;
    return [
      `${fmtMS(t)} / ${fmtMS(T)} · left ${fmtMS(T - t)} · ${Math.round((T - t) * fps)} frames left`,
      `${loc.h.toFixed(0)} m · ${loc.speed.toFixed(1)} m/s · hdg ${yaw}° · tilt ${fx(loc.pitch, 0)}° · ${loc.flown.toFixed(0)} / ${st.cum[st.cum.length - 1].toFixed(0)} m flown`,
    ];
  }
  const models = st.models;
  const md = models[loc.idx];
  const m = md.m;
  const num = m.num !== undefined && m.num !== null ? m.num : loc.idx + 1;
  let takenAll = loc.taken;
  let flown = loc.s;
  let photosAll = 0;
  let total = 0;
  models.forEach((other, k) => {
    photosAll += other.N;
    total += other.D;
    if (k < loc.idx) {
      takenAll += other.N;
      flown += other.D;
    }
  });
  const battery = Math.max(0, 100 - ((Number(m.battery_pct) || 0) * loc.u) / md.Tm);
  let speed = loc.speed;
  if (speed === null) speed = md.stop ? 0 : Number(st.answer.stats && st.answer.stats.speed_ms) || 0;
  const wps = m.waypoints !== undefined ? m.waypoints : md.path3d.length;
  return [
    `M${num} (${loc.idx + 1}/${models.length}) · WP ${loc.q + 1}/${wps} · ${fmtMS(t)} / ${fmtMS(T)} · left ${fmtMS(T - t)} (this battery ${fmtMS(md.Tm - loc.u)})`,
    `photos ${takenAll} / ${photosAll} · ${photosAll - takenAll} left · ${(flown / 1000).toFixed(2)} / ${(total / 1000).toFixed(2)} km · battery ${battery.toFixed(0)} % · ${loc.h.toFixed(0)} m · ${speed.toFixed(1)} m/s${loc.pitch !== null && md.sim ? ` · tilt ${fx(loc.pitch, 0)}°` : ''}`,
  ];
}
