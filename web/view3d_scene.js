// The 3D scene of a plan answer, built with three.js but without the DOM:
// extent and placement, grid, outline, object, wall, take-off cone, missions
// with photo points and view ticks, the video track and the camera rig; and
// freeing every geometry, material and texture of a scene.

import { missionColour, speedHue } from './state.js';
import { tlFloorIndex, tlTurn } from './timeline_model.js';

// Extent of the plan: centre (cx, cy), top height H and size.
export function sceneExtent(a) {
  let x0 = Infinity;
  let x1 = -Infinity;
  let y0 = Infinity;
  let y1 = -Infinity;
  let top = 0;
  const add = (x, y, h) => {
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    x0 = Math.min(x0, x);
    x1 = Math.max(x1, x);
    y0 = Math.min(y0, y);
    y1 = Math.max(y1, y);
    if (Number.isFinite(h)) top = Math.max(top, h);
  };
  for (const m of a.missions || []) for (const p of m.path3d || []) add(p[0], p[1], p[2]);
  const sc = a.scene || {};
  for (const p of Array.isArray(sc.polygon) ? sc.polygon : []) add(p[0], p[1], 0);
  if (!Number.isFinite(x0)) {
    x0 = 0;
    x1 = 0;
    y0 = 0;
    y1 = 0;
  }
  return { cx: (x0 + x1) / 2, cy: (y0 + y1) / 2, H: top, size: Math.max(x1 - x0, y1 - y0, top, 20) };
}

// Plan point (x east, y north, h up) to scene coordinates.
export function scenePos(ext, x, y, h) {
  return [x - ext.cx, h || 0, -(y - ext.cy)];
}

// View direction of a heading hd and a pitch p (degrees).
export function lookDir(hd, p) {
  const h = (hd * Math.PI) / 180;
  const t = (p * Math.PI) / 180;
  return [Math.sin(h) * Math.cos(t), Math.sin(t), -Math.cos(h) * Math.cos(t)];
}

function s3Line(positions, colour, opacity, segments) {
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
  const mat = new THREE.LineBasicMaterial({ color: colour, transparent: opacity < 1, opacity });
  return segments ? new THREE.LineSegments(g, mat) : new THREE.Line(g, mat);
}

function s3Mesh(geometry, colour, opacity, extra) {
  return new THREE.Mesh(geometry, new THREE.MeshLambertMaterial({ color: colour, transparent: opacity < 1, opacity, ...(extra || {}) }));
}

// Grid, outline, object, wall and take-off cone.
export function sceneGround(group, a, ext) {
  const s = ext.size;
  group.add(new THREE.GridHelper(1.6 * s, 24, 0x2a3444, 0x171c24));
  const sc = a.scene || {};
  if (Array.isArray(sc.polygon) && sc.polygon.length > 1) {
    const pos = [];
    for (const p of [...sc.polygon, sc.polygon[0]]) pos.push(...scenePos(ext, p[0], p[1], 0.2));
    group.add(s3Line(pos, 0xff4d6d, 1));
  }
  const poi = sc.poi;
  if (poi && Number.isFinite(poi.x) && Number(poi.d) > 0 && Number(poi.h) > 0) {
    const geo = new THREE.CylinderGeometry(poi.d / 2, poi.d / 2, poi.h, 40);
    const cyl = s3Mesh(geo, 0xff4d6d, 0.35, { depthWrite: false });
    cyl.position.set(...scenePos(ext, poi.x, poi.y, poi.h / 2));
    group.add(cyl);
    const edges = new THREE.LineSegments(new THREE.EdgesGeometry(geo), new THREE.LineBasicMaterial({ color: 0xff8aa0 }));
    edges.position.copy(cyl.position);
    group.add(edges);
  }
  const fac = sc.facade;
  if (fac && Array.isArray(fac.pts) && fac.pts.length > 1 && Number(fac.top) > 0) {
    const pos = [];
    for (let k = 1; k < fac.pts.length; k++) {
      const a0 = scenePos(ext, fac.pts[k - 1][0], fac.pts[k - 1][1], 0);
      const b0 = scenePos(ext, fac.pts[k][0], fac.pts[k][1], 0);
      const a1 = [a0[0], fac.top, a0[2]];
      const b1 = [b0[0], fac.top, b0[2]];
      pos.push(...a0, ...b0, ...b1, ...a0, ...b1, ...a1);
    }
    const g = new THREE.BufferGeometry();
    g.setAttribute('position', new THREE.Float32BufferAttribute(pos, 3));
    g.computeVertexNormals();
    group.add(s3Mesh(g, 0xff4d6d, 0.35, { side: THREE.DoubleSide, depthWrite: false }));
  }
  if (Array.isArray(sc.takeoff)) {
    const cone = s3Mesh(new THREE.ConeGeometry(0.012 * s, 0.035 * s, 24), 0x1c7fd6, 1);
    cone.position.set(...scenePos(ext, sc.takeoff[0], sc.takeoff[1], 0.0175 * s));
    group.add(cone);
  }
}

// A line set (pairs of points) or a point set in per-vertex colours.
function s3Coloured(pos, col, opacity, pointSize) {
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.BufferAttribute(pos, 3));
  g.setAttribute('color', new THREE.BufferAttribute(col, 3));
  if (pointSize) return new THREE.Points(g, new THREE.PointsMaterial({ vertexColors: true, size: pointSize }));
  return new THREE.LineSegments(g, new THREE.LineBasicMaterial({ vertexColors: true, transparent: opacity < 1, opacity }));
}

// Fixed-size lists of positions and colours filled vertex by vertex.
function s3Vertices(n) {
  const pos = new Float32Array(3 * n);
  const col = new Float32Array(3 * n);
  let k = 0;
  return {
    pos, col,
    add(ext, x, y, h, c) {
      pos[k] = x - ext.cx;
      pos[k + 1] = h || 0;
      pos[k + 2] = -(y - ext.cy);
      col[k] = c.r;
      col[k + 1] = c.g;
      col[k + 2] = c.b;
      k += 3;
    },
    addScene(p, c) {
      pos.set(p, k);
      col[k] = c.r;
      col[k + 1] = c.g;
      col[k + 2] = c.b;
      k += 3;
    },
  };
}

// Paths, photos and view ticks of every mission: one buffer per kind for all
// missions, coloured per vertex, so a frame draws a handful of objects.
export function sceneMissions(group, a, ext) {
  const s = ext.size;
  const sc = a.scene || {};
  const tk = Array.isArray(sc.takeoff) ? scenePos(ext, sc.takeoff[0], sc.takeoff[1], 0) : null;
  const tickLen = a.type === 'grid' ? 0.025 * s : Math.max(2, 0.5 * (Number(a.stats && a.stats.surface_dist_m) || 0));
  const missions = (a.missions || []).filter((m) => (m.path3d || []).length);
  let nPath = 0;
  let nPhotos = 0;
  let nTicks = 0;
  for (const m of missions) {
    nPath += 2 * (m.path3d.length - 1);
    const n = (m.photos3d || []).length;
    nPhotos += n;
    nTicks += 2 * Math.ceil(n / Math.max(1, Math.ceil(n / 2500)));
  }
  const legs = s3Vertices(tk ? 4 * missions.length : 0);
  const paths = s3Vertices(nPath);
  const dots = s3Vertices(nPhotos);
  const ticks = s3Vertices(nTicks);
  (a.missions || []).forEach((m, i) => {
    const path = m.path3d || [];
    if (!path.length) return;
    const colour = new THREE.Color(missionColour(i));
    const first = path[0];
    const end = path[path.length - 1];
    if (tk) {
      legs.addScene(tk, colour);
      legs.add(ext, first[0], first[1], first[2], colour);
      legs.add(ext, end[0], end[1], end[2], colour);
      legs.addScene(tk, colour);
    }
    for (let k = 1; k < path.length; k++) {
      paths.add(ext, path[k - 1][0], path[k - 1][1], path[k - 1][2], colour);
      paths.add(ext, path[k][0], path[k][1], path[k][2], colour);
    }
    const photos = m.photos3d || [];
    for (const p of photos) dots.add(ext, p[0], p[1], p[2], colour);
    const every = Math.max(1, Math.ceil(photos.length / 2500));
    for (let k = 0; k < photos.length; k += every) {
      const p = photos[k];
      const d = lookDir(Number(p[3]) || 0, Number(p[4]) || 0);
      ticks.add(ext, p[0], p[1], p[2], colour);
      ticks.add(ext, p[0] + d[0] * tickLen, p[1] - d[2] * tickLen, (p[2] || 0) + d[1] * tickLen, colour);
    }
  });
  if (tk && missions.length) group.add(s3Coloured(legs.pos, legs.col, 0.35));
  if (nPath) group.add(s3Coloured(paths.pos, paths.col, 1));
  if (nPhotos) {
    group.add(s3Coloured(dots.pos, dots.col, 1, Math.max(0.6, 0.004 * s)));
    group.add(s3Coloured(ticks.pos, ticks.col, 0.45));
  }
}

function sceneStem(pos, p) {
  pos.push(p[0], 0, p[2], ...p);
}

// The video shot: speed-coloured track, shadow, stems, key points and subjects.
export function sceneVideoTrack(group, v, ext) {
  const n = v.t.length;
  const r = 0.008 * ext.size;
  const speeds = (v.speed || []).map(Number);
  const vmax = Math.max(1, ...speeds.filter(Number.isFinite));
  const pos = [];
  const shadow = [];
  const colours = [];
  const c = new THREE.Color();
  for (let i = 0; i < n; i++) {
    const p = scenePos(ext, v.x[i], v.y[i], v.h[i]);
    pos.push(...p);
    shadow.push(p[0], 0.05, p[2]);
    c.setHSL(speedHue(speeds[i] || 0, vmax) / 360, 0.9, 0.55);
    colours.push(c.r, c.g, c.b);
  }
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(pos, 3));
  g.setAttribute('color', new THREE.Float32BufferAttribute(colours, 3));
  group.add(new THREE.Line(g, new THREE.LineBasicMaterial({ vertexColors: true })));
  group.add(s3Line(shadow, 0x3a4658, 1));
  const stems = [];
  const every = Math.max(1, Math.floor(n / 40));
  for (let i = 0; i < n; i += every) sceneStem(stems, pos.slice(i * 3, i * 3 + 3));
  group.add(s3Line(stems, 0x5b6b85, 1, true));
  const keyStems = [];
  const sphere = new THREE.SphereGeometry(1.2 * r, 12, 8);
  for (const k of v.ctrl || []) {
    const p = scenePos(ext, k[0], k[1], k[2]);
    const m = s3Mesh(sphere, 0xffd43b, 1);
    m.position.set(...p);
    group.add(m);
    sceneStem(keyStems, p);
  }
  group.add(s3Line(keyStems, 0xffd43b, 0.8, true));
  const poiStems = [];
  const octa = new THREE.OctahedronGeometry(2 * r);
  for (const q of v.pois || []) {
    const p = scenePos(ext, q[0], q[1], q[2]);
    const m = s3Mesh(octa, 0xff6bd6, 1);
    m.position.set(...p);
    group.add(m);
    sceneStem(poiStems, p);
  }
  group.add(s3Line(poiStems, 0xff6bd6, 0.8, true));
}

// The camera rig: body, frustum, focus plane, sharp-zone volume, focus point and ray.
export function sceneRig(ext) {
  const r = 0.008 * ext.size;
  const rig = new THREE.Group();
  const body = s3Mesh(new THREE.BoxGeometry(1.6 * r, 1.6 * r * 0.6, 1.6 * r), 0xffffff, 1);
  rig.add(body);
  const frustum = s3Line(new Array(16 * 3).fill(0), 0x3ea6ff, 1, true);
  rig.add(frustum);
  const plane = s3Mesh(new THREE.PlaneGeometry(1, 1), 0x6be36b, 0.28, { side: THREE.DoubleSide, depthWrite: false });
  rig.add(plane);
  const volGeo = new THREE.BufferGeometry();
  volGeo.setAttribute('position', new THREE.Float32BufferAttribute(new Array(8 * 3).fill(0), 3));
  volGeo.setIndex([0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 0, 4, 5, 0, 5, 1, 1, 5, 6, 1, 6, 2, 2, 6, 7, 2, 7, 3, 3, 7, 4, 3, 4, 0]);
  const volume = s3Mesh(volGeo, 0x6be36b, 0.1, { side: THREE.DoubleSide, depthWrite: false });
  rig.add(volume);
  const point = s3Mesh(new THREE.SphereGeometry(1.4 * r, 12, 8), 0xffffff, 1);
  const ray = s3Line([0, 0, 0, 0, 0, 0], 0xffffff, 1);
  return { rig, body, frustum, plane, volume, point, ray };
}

// Frame of the shot at video time t: interpolated samples.
export function videoFrame(v, t) {
  const n = v.t.length;
  const i = tlFloorIndex(v.t, t);
  const j = Math.min(i + 1, n - 1);
  const span = v.t[j] - v.t[i];
  const f = span > 0 ? Math.max(0, Math.min(1, (t - v.t[i]) / span)) : 0;
  const lerp = (xs) => Number(xs[i]) + (Number(xs[j]) - Number(xs[i])) * f;
  const out = {
    x: lerp(v.x), y: lerp(v.y), h: lerp(v.h), speed: v.speed ? lerp(v.speed) : 0, pitch: lerp(v.pitch),
    yaw: Number(v.yaw[i]) + tlTurn(Number(v.yaw[i]), Number(v.yaw[j])) * f,
    D: -1, near: -1, far: -1, kind: 0, pt: null,
  };
  const fo = v.focus;
  if (fo && Array.isArray(fo.d)) {
    const di = Number(fo.d[i]);
    const dj = Number(fo.d[j]);
    out.D = di > 0 && dj > 0 ? di + (dj - di) * f : di;
    out.near = lerp(fo.near);
    out.far = Number(fo.far[i]) < 0 || Number(fo.far[j]) < 0 ? -1 : lerp(fo.far);
    out.kind = Number(fo.kind[i]);
    out.pt = Array.isArray(fo.pt) ? fo.pt[i] : null;
  }
  return out;
}

// Distances of the rig for a frame: focus Df, near and far, capped at half the scene size.
export function rigDistances(fr, size) {
  const cap = 0.5 * size;
  const Df = fr.D > 0 ? Math.min(fr.D, cap) : cap;
  const near = Math.min(fr.near > 0 ? fr.near : 0.5 * Df, 0.99 * Df);
  const far = fr.far < 0 ? Math.max(cap, 1.05 * Df) : Math.min(fr.far, cap);
  return { Df, near, far };
}

// The AF text of the readouts.
export function afText(fr) {
  if (!(fr.D > 0)) return 'AF ∞';
  return `AF ${fr.D.toFixed(1)} m (POI or ground) · sharp ${fr.near.toFixed(1)}–${fr.far < 0 ? '∞' : fr.far.toFixed(1)} m`;
}

// Frees every geometry, material and texture below obj.
export function sceneDispose(obj) {
  const seen = new Set();
  obj.traverse((o) => {
    if (o.geometry && !seen.has(o.geometry)) {
      seen.add(o.geometry);
      o.geometry.dispose();
    }
    const mats = Array.isArray(o.material) ? o.material : o.material ? [o.material] : [];
    for (const m of mats) {
      if (seen.has(m)) continue;
      seen.add(m);
      for (const key of Object.keys(m)) if (m[key] && m[key].isTexture) m[key].dispose();
      m.dispose();
    }
  });
}
