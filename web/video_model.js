// Video shot data without the DOM: reading and checking the key points and
// points of interest kept in P.vpts / P.vpois, the six shot recipes and their
// geometry, and the list edits the editor applies (insert, move, delete, bend).

import { P } from './state.js';
import { toast } from './messages.js';

export const VID_LOOKS = [['path', 'Along path'], ['poi', 'At POI'], ['angle', 'Fixed heading'], ['in', 'Into the curve'], ['out', 'Out of the curve']];
export const VID_GIMBALS = [['angle', 'Angle'], ['poi', 'Aim at POI'], ['level', 'Level (0°)'], ['path', 'Follow slope']];

// Editor state: the selected key point, the ticked points, the bulk look and
// the recipe being set up.
export const VE = {
  sel: -1,
  ticks: new Set(),
  bulk: { yaw_mode: 'path', yaw: 0, pitch_mode: 'angle', pitch: -10, poi: 0 },
  recipe: 'pushin',
  recD: null,
  recB: 0,
  placing: '',
  guideOpen: null,
};

// A coordinate as a finite number, or null (missing, null, empty text, NaN, ±∞).
function vidNum(value) {
  if (value === null || value === undefined || value === '' || typeof value === 'boolean') return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
}

function vidParseList(text) {
  if (Array.isArray(text)) return text;
  if (typeof text !== 'string' || !text.trim()) return [];
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

// Reads a list, keeping the items whose lat and lon are finite. Returns the
// kept items (coordinates as numbers) and the 1-based numbers of the dropped.
function vidCheckList(text) {
  const kept = [];
  const dropped = [];
  vidParseList(text).forEach((item, i) => {
    const ok = item && typeof item === 'object' && !Array.isArray(item);
    const lat = ok ? vidNum(item.lat) : null;
    const lon = ok ? vidNum(item.lon) : null;
    if (lat === null || lon === null || Math.abs(lat) > 90 || Math.abs(lon) > 180) {
      dropped.push(i + 1);
      return;
    }
    const alt = vidNum(item.alt);
    kept.push({ ...item, lat, lon, ...(item.alt === undefined ? {} : { alt: alt === null ? 0 : alt }) });
  });
  return { kept, dropped };
}

// The messages for points dropped while reading, naming each point.
function vidDropTexts(droppedPts, droppedPois) {
  const texts = [];
  for (const n of droppedPts) texts.push(`Video waypoint ${n} was removed: its position is missing or not a number. Add it again on the map with ＋ Add waypoint.`);
  for (const n of droppedPois) texts.push(`Point of interest ${n} was removed: its position is missing or not a number. Place it again with ◎ Add POI.`);
  return texts;
}

// Key points and points of interest as the editor uses them. Points read with
// a broken position are dropped from P (the point-of-interest indices of the
// key points follow the removal) and reported once.
export function vidLoad() {
  const a = vidCheckList(P.vpts);
  const b = vidCheckList(P.vpois);
  if (!a.dropped.length && !b.dropped.length) return { pts: a.kept, pois: b.kept };
  let pts = a.kept;
  let count = b.kept.length + b.dropped.length;
  for (const n of [...b.dropped].reverse()) pts = vidPoiRemoved(pts, n - 1, count--);
  P.vpts = JSON.stringify(pts);
  P.vpois = JSON.stringify(b.kept);
  const texts = vidDropTexts(a.dropped, b.dropped);
  toast(texts, 'bad');
  return { pts, pois: b.kept };
}

export function vidPts() {
  return vidLoad().pts;
}
export function vidPois() {
  return vidLoad().pois;
}

// ---- Recipes ----------------------------------------------------------------
export const VID_RECIPES = {
  pushin: {
    title: 'Push-in (dolly in)', d: 60, preset: 'dolly',
    lines: ['Straight track toward the subject, slow. Camera locked on it.', 'Look: POI. 3 points, height 30 → 14 m, 2 s hold at each end.', 'Use: reveal detail, build tension. Subject grows, background compresses.'],
  },
  pullout: {
    title: 'Pull-out (dolly out / reveal)', d: 60, preset: 'reveal',
    lines: ['Start close and low on the subject, retreat and rise.', 'Look: POI. Height 10 → 40 m.', 'Use: end shot, reveal the setting around the subject.'],
  },
  truck: {
    title: 'Truck (lateral slide)', d: 50, preset: 'dolly',
    lines: ['Straight sideways track past the subject, camera fixed to the subject direction.', 'Look: fixed heading, gimbal −8°, constant 15 m. Standoff 30 m.', 'Use: parallax, foreground passing the subject. Keep speed ≤ 4 m/s.'],
  },
  crane: {
    title: 'Crane / pedestal up', d: 40, preset: 'reveal',
    lines: ['Near-vertical rise with slight forward drift; gimbal tilts down while rising.', 'Look: fixed heading, gimbal −3° → −35°, height 4 → 50 m.', 'Use: reveal a landscape behind a foreground object.'],
  },
  arc: {
    title: 'Orbit arc around subject', d: 50, preset: 'dolly',
    lines: ['180° arc at constant radius and 25 m height; subject stays centred.', 'Look: POI. Radius = distance / 2 (min 25 m).', 'Use: hero shot. Slow speed (2–3 m/s) for a floating look.'],
  },
  track: {
    title: 'Fly-over / tracking path', d: 120, preset: 'flyby',
    lines: ['Gentle S-curve path, camera looks along the direction of travel.', 'Look: along path, gimbal −15°, height 35 → 30 m.', 'Use: follow a road / coast / river. Medium speed (8 m/s).'],
  },
};

// The point a metres along the heading b (degrees) and s metres to its right
// from the centre c ({lat, lon}).
function recipeLatLon(c, b, a, s) {
  const kx = 111320 * Math.cos((c.lat * Math.PI) / 180);
  const ky = 110540;
  const br = (b * Math.PI) / 180;
  return {
    lat: c.lat + (a * Math.cos(br) - s * Math.sin(br)) / ky,
    lon: c.lon + (a * Math.sin(br) + s * Math.cos(br)) / kx,
  };
}

// Rows (a, s, height, hold, extra fields) of a recipe with distance d and heading b.
function recipeRows(key, d, b) {
  const poiLook = { yaw_mode: 'poi', pitch_mode: 'poi', pitch: -10 };
  switch (key) {
    case 'pushin':
      return [[-(d + 10), 0, 30, 2], [-(d / 2 + 10), 0, 22, 0], [-10, 0, 14, 2]].map((r) => [...r, poiLook]);
    case 'pullout':
      return [[-10, 0, 10, 2], [-(d / 2 + 10), 0, 25, 0], [-(d + 10), 0, 40, 2]].map((r) => [...r, poiLook]);
    case 'truck': {
      const look = { yaw_mode: 'angle', yaw: b, pitch_mode: 'angle', pitch: -8 };
      return [[-30, -d / 2, 15, 2], [-30, 0, 15, 0], [-30, d / 2, 15, 2]].map((r) => [...r, look]);
    }
    case 'crane': {
      const look = (pitch) => ({ yaw_mode: 'angle', yaw: b, pitch_mode: 'angle', pitch });
      return [[-30, 0, 4, 2, look(-3)], [-25, 0, 25, 0, look(-15)], [-20, 0, 50, 2, look(-35)]];
    }
    case 'arc': {
      const r = Math.max(25, d / 2);
      const rows = [];
      for (let i = 0; i <= 6; i++) {
        const al = ((-90 + 30 * i) * Math.PI) / 180;
        rows.push([-r * Math.cos(al), r * Math.sin(al), 25, i === 0 || i === 6 ? 2 : 0, poiLook]);
      }
      return rows;
    }
    case 'track': {
      const look = { yaw_mode: 'path', pitch_mode: 'angle', pitch: -15 };
      return [[-d / 2, 0, 35, 2], [-d / 6, d / 6, 33, 0], [d / 6, -d / 6, 31, 0], [d / 2, 0, 30, 2]].map((r) => [...r, look]);
    }
    default:
      return [];
  }
}

// The key points and points of interest of a recipe about the centre c.
export function recipeBuild(key, c, b, d) {
  const dist = Number.isFinite(d) && d > 0 ? d : VID_RECIPES[key].d;
  const pts = recipeRows(key, dist, b).map(([a, s, alt, hold, look]) => ({
    ...recipeLatLon(c, b, a, s),
    alt, speed: 0, hold, yaw_mode: 'path', yaw: 0, pitch_mode: 'angle', pitch: -10, poi: 0, ...look,
  }));
  const pois = key === 'track' ? [] : [{ lat: c.lat, lon: c.lon, alt: 2 }];
  return { pts, pois };
}

// ---- List edits (each returns a new list) -------------------------------------
function vidCopy(p) {
  return { ...p };
}

// Legs that get a bend handle: [from, to] index pairs.
export function vidLegs(n, closed) {
  const legs = [];
  for (let i = 0; i + 1 < n; i++) legs.push([i, i + 1]);
  if (closed && n > 2) legs.push([n - 1, 0]);
  return legs;
}

// Inserts after point i a copy of it at pos with the mean height and no hold.
export function vidBendInsert(pts, i, pos) {
  const j = (i + 1) % pts.length;
  const p = { ...vidCopy(pts[i]), lat: pos.lat, lon: pos.lon, alt: Math.round(((+pts[i].alt || 0) + (+pts[j].alt || 0)) / 2), hold: 0 };
  return [...pts.slice(0, i + 1), p, ...pts.slice(i + 1)];
}

// Ticked indices after inserting a point at index k.
export function vidTicksInserted(ticks, k) {
  return new Set([...ticks].map((t) => (t >= k ? t + 1 : t)));
}

// "＋" of a row: a copy halfway to the next point (a step north-east of the last).
export function vidInsertAfter(pts, i) {
  const p = vidCopy(pts[i]);
  if (i + 1 < pts.length) {
    p.lat = (pts[i].lat + pts[i + 1].lat) / 2;
    p.lon = (pts[i].lon + pts[i + 1].lon) / 2;
  } else {
    p.lat = pts[i].lat + 0.0002;
    p.lon = pts[i].lon + 0.0002;
  }
  p.hold = 0;
  return [...pts.slice(0, i + 1), p, ...pts.slice(i + 1)];
}

export function vidMove(pts, i, dir) {
  const j = i + dir;
  if (j < 0 || j >= pts.length) return pts;
  const out = pts.slice();
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

export function vidDelete(pts, i) {
  return pts.filter((_, k) => k !== i);
}

// Key points after the point of interest k was removed from n: indices now out
// of range fall back to the first point of interest.
export function vidPoiRemoved(pts, k, n) {
  const left = n - 1;
  return pts.map((p) => {
    const idx = Math.trunc(+p.poi || 0);
    return idx >= left || idx < 0 ? { ...p, poi: 0 } : p;
  });
}

// A new key point after the last one, as "＋ Add waypoint" places it.
export function vidNewPoint(pts, pos) {
  const lastPt = pts[pts.length - 1];
  return {
    lat: pos.lat, lon: pos.lon,
    alt: lastPt ? lastPt.alt : 30,
    speed: 0, hold: 0,
    yaw_mode: lastPt ? lastPt.yaw_mode || 'path' : 'path',
    yaw: lastPt ? +lastPt.yaw || 0 : 0,
    pitch_mode: lastPt ? lastPt.pitch_mode || 'angle' : 'angle',
    pitch: lastPt ? (Number.isFinite(+lastPt.pitch) ? +lastPt.pitch : -15) : -15,
    poi: lastPt ? Math.trunc(+lastPt.poi || 0) : 0,
  };
}

// Key points from a drawn line ([lat, lon] pairs), taking the look of the old first point.
export function vidFromLine(latlngs, old) {
  const f = old[0] || {};
  return latlngs.map(([lat, lon]) => ({
    lat: +lat.toFixed(7), lon: +lon.toFixed(7),
    alt: f.alt !== undefined ? f.alt : 30,
    speed: 0, hold: 0,
    yaw_mode: f.yaw_mode || 'path',
    yaw: f.yaw !== undefined ? f.yaw : 0,
    pitch_mode: f.pitch_mode || 'angle',
    pitch: f.pitch !== undefined ? f.pitch : -10,
    poi: 0,
  }));
}

// The bulk look applied to the ticked points.
export function vidBulkApply(pts, ticks, look) {
  return pts.map((p, i) => {
    if (!ticks.has(i)) return p;
    const q = { ...p, yaw_mode: look.yaw_mode, pitch_mode: look.pitch_mode };
    if (look.yaw_mode === 'angle') q.yaw = +look.yaw || 0;
    if (look.pitch_mode === 'angle') q.pitch = +look.pitch || 0;
    if (look.yaw_mode === 'poi' || look.pitch_mode === 'poi') q.poi = Math.trunc(+look.poi || 0);
    return q;
  });
}
