// The 3D view: loads three.js on first use, owns the renderer, camera, orbit
// controls and the frame loop, follows the timeline, draws the camera inset
// for video shots, and turns the page's own gestures and navigation box into
// camera moves. Everything WebGL holds is freed on every rebuild and on close.

import { $, FOCUS_COLOURS, fx, last } from './state.js';
import { buildNav, easeInOut, flightHeading, shortRot, touchInfo, twoFingerMove } from './view.js';
import { toast } from './messages.js';
import { TL, tlInit, tlPlay, tlRedraw } from './timeline.js';
import { afText, lookDir, rigDistances, sceneDispose, sceneExtent, sceneGround, sceneMissions, scenePos, sceneRig, sceneVideoTrack, videoFrame } from './view3d_scene.js';

export const V3 = {
  lib: null, open: false, renderer: null, scene: null, camera: null, controls: null,
  content: null, ext: null, rig: null, shotCam: null, drone: null, raf: 0,
  fitted: false, follow: false, inset: true, dof: true, pivot: null, anim: null,
  frameMs: 0, buildMs: 0, size: { w: 0, h: 0 }, resize: null,
};

function v3dScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = src;
    s.onload = () => resolve();
    s.onerror = () => {
      s.remove();
      reject(new Error(`could not load ${src}`));
    };
    document.head.appendChild(s);
  });
}

// three.js r128 and its orbit controls, loaded once from the page's own origin.
function v3dLoad() {
  if (!V3.lib) {
    const ver = encodeURIComponent((typeof QV === 'object' && QV && QV.version) || '');
    V3.lib = (typeof THREE === 'object' ? Promise.resolve() : v3dScript(`/static/vendor/three.min.js?v=${ver}`))
      .then(() => (THREE.OrbitControls ? undefined : v3dScript(`/static/vendor/OrbitControls.js?v=${ver}`)))
      .catch((err) => {
        V3.lib = null;
        throw err;
      });
  }
  return V3.lib;
}

export function open3D() {
  if (!last) {
    toast('Plan a mission first.', 'bad');
    return;
  }
  V3.open = true;
  $('v3d').classList.add('on');
  tlInit();
  v3dLoad().then(() => {
    if (!V3.open || V3.renderer) return;
    v3dSetup();
    build3D();
    V3.raf = requestAnimationFrame(v3dFrame);
  }, () => {
    if (V3.open) toast('Could not load the 3D engine (offline?).', 'bad');
  });
}

function close3D() {
  V3.open = false;
  $('v3d').classList.remove('on');
  $('cam3').classList.remove('on');
  cancelAnimationFrame(V3.raf);
  v3dTeardown();
  tlRedraw();
}

// Renderer, camera, controls and lights on a fresh canvas.
function v3dSetup() {
  const canvas = $('c3d');
  const r = new THREE.WebGLRenderer({ canvas, antialias: false });
  r.setPixelRatio(window.devicePixelRatio || 1);
  r.setClearColor(0x0b0d10, 1);
  V3.renderer = r;
  V3.scene = new THREE.Scene();
  V3.scene.background = new THREE.Color(0x0b0d10);
  V3.camera = new THREE.PerspectiveCamera(50, 1, 0.5, 50000);
  const c = new THREE.OrbitControls(V3.camera, canvas);
  c.enableDamping = true;
  c.enableRotate = false;
  c.screenSpacePanning = false;
  c.mouseButtons = { LEFT: THREE.MOUSE.PAN, MIDDLE: THREE.MOUSE.DOLLY, RIGHT: -1 };
  c.touches = { ONE: THREE.TOUCH.PAN, TWO: -1 };
  c.minPolarAngle = 0.02;
  c.maxPolarAngle = (80 * Math.PI) / 180;
  V3.controls = c;
  V3.scene.add(new THREE.AmbientLight(0xffffff, 0.7));
  const sun = new THREE.DirectionalLight(0xffffff, 0.6);
  sun.position.set(1, 2, 1);
  V3.scene.add(sun);
  V3.fitted = false;
  V3.size = { w: canvas.clientWidth, h: canvas.clientHeight };
  V3.resize = new ResizeObserver(([entry]) => {
    V3.size = { w: entry.contentRect.width, h: entry.contentRect.height };
  });
  V3.resize.observe(canvas);
  v3dGestures(canvas);
}

// Frees the scene, the controls and the renderer, and puts a new canvas in place.
function v3dTeardown() {
  if (!V3.renderer) return;
  v3dClearContent();
  V3.resize.disconnect();
  V3.controls.dispose();
  V3.renderer.dispose();
  V3.renderer.forceContextLoss();
  const old = $('c3d');
  const fresh = document.createElement('canvas');
  fresh.id = 'c3d';
  old.replaceWith(fresh);
  Object.assign(V3, { renderer: null, scene: null, camera: null, controls: null, rig: null, shotCam: null, drone: null, anim: null, resize: null });
}

function v3dClearContent() {
  if (!V3.content) return;
  V3.scene.remove(V3.content);
  sceneDispose(V3.content);
  V3.content = null;
  V3.rig = null;
  V3.drone = null;
  V3.renderer.renderLists.dispose();
}

function v3dVideo() {
  const v = last && last.type === 'video' ? last.video : null;
  return v && Array.isArray(v.t) && v.t.length >= 2 ? v : null;
}

// Rebuilds the scene from the last answer; the first build after opening frames it.
export function build3D() {
  if (!V3.open || !V3.renderer || !last) return;
  const t0 = performance.now();
  v3dClearContent();
  $('vid3').style.display = 'none';
  $('cam3').classList.remove('on');
  const ext = sceneExtent(last);
  V3.ext = ext;
  const group = new THREE.Group();
  sceneGround(group, last, ext);
  sceneMissions(group, last, ext);
  const first = last.missions && last.missions[0] && last.missions[0].path3d && last.missions[0].path3d[0];
  V3.drone = new THREE.Mesh(new THREE.SphereGeometry(Math.max(0.8, 0.008 * ext.size), 16, 12), new THREE.MeshLambertMaterial({ color: 0xffffff }));
  if (first) V3.drone.position.set(...scenePos(ext, first[0], first[1], first[2]));
  group.add(V3.drone);
  const v = v3dVideo();
  if (v) {
    sceneVideoTrack(group, v, ext);
    V3.rig = sceneRig(ext);
    group.add(V3.rig.rig, V3.rig.point, V3.rig.ray);
    const tanV = Math.tan(((Number(v.hfov) || 70) * Math.PI) / 360) * (9 / 16);
    V3.shotCam = new THREE.PerspectiveCamera((2 * Math.atan(tanV) * 180) / Math.PI, 16 / 9, Math.max(0.15, ext.size / 3000), 60 * ext.size);
    V3.drone.visible = false;
    $('vid3').style.display = '';
    $('sc3d').style.display = 'none';
  } else V3.shotCam = null;
  V3.content = group;
  V3.scene.add(group);
  if (!V3.fitted) {
    v3dFit();
    V3.fitted = true;
  }
  v3dButtons();
  v3dFollow();
  V3.buildMs = performance.now() - t0;
}

// "Reset view": the whole plan from the south-east, looking at the pivot.
function v3dFit() {
  const { size, H } = V3.ext;
  V3.camera.near = size / 2000;
  V3.camera.far = 50 * size;
  V3.camera.updateProjectionMatrix();
  V3.pivot = new THREE.Vector3(0, 0.3 * H, 0);
  V3.camera.position.set(0.9 * size, 0.75 * size, 0.9 * size);
  V3.controls.target.copy(V3.pivot);
  V3.controls.update();
}

// Moves the drone to the timeline's location (missions); the rig follows each frame.
export function v3dFollow() {
  if (!V3.open || !V3.drone || !V3.ext || !TL.loc || TL.kind !== 'mission') return;
  V3.drone.position.set(...scenePos(V3.ext, TL.loc.x, TL.loc.y, TL.loc.h));
}

function v3dButtons() {
  $('cv3d').classList.toggle('on', V3.inset);
  $('df3d').classList.toggle('on', V3.dof);
  $('fl3d').classList.toggle('on', V3.follow);
}

// ---- frame loop ---------------------------------------------------------------
function v3dFrame(now) {
  if (!V3.open || !V3.renderer) return;
  V3.raf = requestAnimationFrame(v3dFrame);
  const t0 = performance.now();
  const canvas = V3.renderer.domElement;
  // The size comes from a resize observer: reading it here would lay out the
  // page again after the timeline bars changed their texts.
  const w = V3.size.w || 1;
  const h = V3.size.h || 1;
  const pr = V3.renderer.getPixelRatio();
  if (canvas.width !== Math.round(w * pr) || canvas.height !== Math.round(h * pr)) {
    V3.renderer.setSize(w, h, false);
  }
  V3.camera.aspect = w / h;
  V3.camera.updateProjectionMatrix();
  v3dAnimStep(now);
  const pos = v3dRigUpdate();
  const target = pos || (V3.drone && V3.drone.visible ? V3.drone.position : null);
  if (V3.follow && target) V3.controls.target.lerp(target, 0.15);
  V3.controls.update();
  v3dNavSync();
  V3.renderer.setScissorTest(false);
  V3.renderer.setViewport(0, 0, w, h);
  V3.renderer.render(V3.scene, V3.camera);
  v3dInset(w, h);
  V3.frameMs = performance.now() - t0;
}

// Places the rig at the video time; returns its position.
function v3dRigUpdate() {
  const v = v3dVideo();
  const rig = V3.rig;
  if (!v || !rig) return null;
  const fr = videoFrame(v, TL.kind === 'video' ? TL.t : 0);
  const p = new THREE.Vector3(...scenePos(V3.ext, fr.x, fr.y, fr.h));
  const f = new THREE.Vector3(...lookDir(fr.yaw, fr.pitch));
  const yr = (fr.yaw * Math.PI) / 180;
  const right = new THREE.Vector3(Math.cos(yr), 0, Math.sin(yr));
  const up = new THREE.Vector3().crossVectors(right, f);
  const basis = new THREE.Matrix4().makeBasis(right, up, f.clone().negate());
  rig.rig.position.copy(p);
  rig.rig.quaternion.setFromRotationMatrix(basis);
  const { Df, near, far } = rigDistances(fr, V3.ext.size);
  const tanH = Math.tan(((Number(v.hfov) || 70) * Math.PI) / 360);
  const tanV = tanH * (9 / 16);
  const corner = (d, sx, sy) => [sx * d * tanH, sy * d * tanV, -d];
  const c = [corner(Df, -1, -1), corner(Df, 1, -1), corner(Df, 1, 1), corner(Df, -1, 1)];
  const fp = rig.frustum.geometry.attributes.position;
  const segs = [[0, 0, 0], c[0], [0, 0, 0], c[1], [0, 0, 0], c[2], [0, 0, 0], c[3], c[0], c[1], c[1], c[2], c[2], c[3], c[3], c[0]];
  segs.forEach((q, k) => fp.setXYZ(k, ...q));
  fp.needsUpdate = true;
  rig.frustum.geometry.computeBoundingSphere();
  rig.plane.position.set(0, 0, -Df);
  rig.plane.scale.set(2 * Df * tanH, 2 * Df * tanV, 1);
  const vp = rig.volume.geometry.attributes.position;
  [corner(near, -1, -1), corner(near, 1, -1), corner(near, 1, 1), corner(near, -1, 1), corner(far, -1, -1), corner(far, 1, -1), corner(far, 1, 1), corner(far, -1, 1)]
    .forEach((q, k) => vp.setXYZ(k, ...q));
  vp.needsUpdate = true;
  rig.volume.geometry.computeBoundingSphere();
  const focus = fr.kind !== 0 && fr.pt ? new THREE.Vector3(...scenePos(V3.ext, fr.pt[0], fr.pt[1], fr.pt[2])) : p.clone().addScaledVector(f, Df);
  rig.point.position.copy(focus);
  rig.point.material.color.set(FOCUS_COLOURS[fr.kind] || '#ffffff');
  const rp = rig.ray.geometry.attributes.position;
  rp.setXYZ(0, p.x, p.y, p.z);
  rp.setXYZ(1, focus.x, focus.y, focus.z);
  rp.needsUpdate = true;
  rig.ray.geometry.computeBoundingSphere();
  for (const o of [rig.plane, rig.volume, rig.point, rig.ray]) o.visible = V3.dof;
  V3.shotCam.position.copy(p);
  V3.shotCam.quaternion.copy(rig.rig.quaternion);
  const T = Number(v.t[v.t.length - 1]) || 0;
  const yaw = Math.round(((fr.yaw % 360) + 360) % 360) % 360;
  $('t3d').textContent = `${TL.t.toFixed(1)} / ${T.toFixed(0)} s · ${fr.h.toFixed(0)} m · ${fr.speed.toFixed(1)} m/s · hdg ${yaw}° · tilt ${fx(fr.pitch, 0)}° · ${afText(fr)}`;
  V3.camText = `${afText(fr)} · ${yaw}° / ${fx(fr.pitch, 0)}°`;
  return p;
}

// The shot camera's view in a 16:9 rectangle at the bottom right.
function v3dInset(w, h) {
  const frame = $('cam3');
  if (!V3.rig || !V3.inset) {
    frame.classList.remove('on');
    return;
  }
  const iw = Math.min(0.26 * w, 420);
  const ih = (iw * 9) / 16;
  const r = V3.renderer;
  const hide = [V3.rig.rig, V3.rig.point, V3.rig.ray];
  const was = hide.map((o) => o.visible);
  for (const o of hide) o.visible = false;
  r.setViewport(w - 12 - iw, 12, iw, ih);
  r.setScissor(w - 12 - iw, 12, iw, ih);
  r.setScissorTest(true);
  r.render(V3.scene, V3.shotCam);
  r.setScissorTest(false);
  hide.forEach((o, k) => { o.visible = was[k]; });
  const cb = r.domElement.getBoundingClientRect();
  const vb = $('v3d').getBoundingClientRect();
  Object.assign(frame.style, {
    width: `${iw}px`, height: `${ih}px`,
    left: `${cb.left - vb.left + w - 12 - iw}px`, top: `${cb.top - vb.top + h - 12 - ih}px`,
  });
  frame.classList.add('on');
  const txt = $('cam3t');
  if (txt.textContent !== V3.camText) txt.textContent = V3.camText || '';
}

// ---- navigation ----------------------------------------------------------------
// Heading (0 … 360) and polar angle (rad) of the camera about the target.
function v3dOrbit() {
  const o = V3.camera.position.clone().sub(V3.controls.target);
  const r = o.length() || 1;
  let hd = (Math.atan2(-o.x, o.z) * 180) / Math.PI;
  if (hd < 0) hd += 360;
  return { heading: hd, polar: Math.acos(Math.max(-1, Math.min(1, o.y / r))), r };
}

function v3dSetOrbit(heading, polar) {
  const r = v3dOrbit().r;
  const phi = Math.max(0.02, Math.min((80 * Math.PI) / 180, polar));
  const h = (heading * Math.PI) / 180;
  const t = V3.controls.target;
  V3.camera.position.set(t.x - Math.sin(h) * r * Math.sin(phi), t.y + r * Math.cos(phi), t.z + Math.cos(h) * r * Math.sin(phi));
  V3.camera.lookAt(t);
}

// Target and camera move back so that the target is the pivot.
function v3dRecenter() {
  if (!V3.pivot) return;
  const d = V3.pivot.clone().sub(V3.controls.target);
  if (d.length() < 1e-6) return;
  V3.controls.target.add(d);
  V3.camera.position.add(d);
}

function v3dAnim(heading, polar) {
  if (!V3.renderer) return;
  v3dRecenter();
  const o = v3dOrbit();
  V3.anim = { t0: performance.now(), h0: o.heading, h1: shortRot(o.heading, heading), p0: o.polar, p1: polar };
}

function v3dAnimStep(now) {
  const a = V3.anim;
  if (!a) return;
  const k = Math.min(1, (now - a.t0) / 350);
  const e = easeInOut(k);
  v3dSetOrbit(a.h0 + (a.h1 - a.h0) * e, a.p0 + (a.p1 - a.p0) * e);
  if (k >= 1) V3.anim = null;
}

function v3dNavSync() {
  const o = v3dOrbit();
  const needle = $('3navNeedle');
  if (needle) needle.style.transform = `rotate(${(-o.heading).toFixed(1)}deg)`;
  const pitch = Math.round(90 - (o.polar * 180) / Math.PI);
  const p = $('3navP');
  if (p && document.activeElement !== p) p.value = String(pitch);
  const pv = $('3navPV');
  if (pv) pv.textContent = `${pitch}°`;
}

function v3dNavBind() {
  if ($('3nav')) return;
  buildNav('3', $('v3d'), 10);
  const ring = $('3navRing');
  let drag = null;
  const angleAt = (e) => {
    const b = ring.getBoundingClientRect();
    return (Math.atan2(e.clientY - (b.top + b.height / 2), e.clientX - (b.left + b.width / 2)) * 180) / Math.PI;
  };
  ring.addEventListener('pointerdown', (e) => {
    if (!V3.renderer) return;
    v3dRecenter();
    drag = { a: angleAt(e), rot: -v3dOrbit().heading };
    ring.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  ring.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const d = ((angleAt(e) - drag.a + 540) % 360) - 180;
    v3dSetOrbit(-(drag.rot + d), v3dOrbit().polar);
  });
  ring.addEventListener('pointerup', () => { drag = null; });
  $('3navP').addEventListener('input', (e) => {
    if (!V3.renderer) return;
    v3dRecenter();
    v3dSetOrbit(v3dOrbit().heading, ((90 - Number(e.target.value)) * Math.PI) / 180);
  });
  $('3navN').addEventListener('click', () => v3dAnim(0, v3dOrbit().polar));
  $('3navD').addEventListener('click', () => v3dAnim(v3dOrbit().heading, 0.02));
  $('3navA').addEventListener('click', () => {
    const h = flightHeading();
    if (h === null || h === undefined) {
      toast('No flight path yet.');
      return;
    }
    v3dAnim(h, v3dOrbit().polar);
  });
}

// Right-button drag turns and tilts; two fingers pinch, turn or tilt.
function v3dGestures(canvas) {
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  let rd = null;
  canvas.addEventListener('pointerdown', (e) => {
    if (e.button !== 2 || !V3.renderer) return;
    v3dRecenter();
    const o = v3dOrbit();
    rd = { x: e.clientX, y: e.clientY, h: o.heading, p: o.polar };
    canvas.setPointerCapture(e.pointerId);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!rd) return;
    const dx = e.clientX - rd.x;
    const up = rd.y - e.clientY;
    v3dSetOrbit(rd.h - 0.4 * dx, rd.p + (0.25 * up * Math.PI) / 180);
  });
  const end = () => { rd = null; };
  canvas.addEventListener('pointerup', end);
  canvas.addEventListener('pointercancel', end);
  let g = null;
  canvas.addEventListener('touchstart', (e) => {
    if (e.touches.length !== 2 || !V3.renderer) {
      g = null;
      return;
    }
    v3dRecenter();
    const o = v3dOrbit();
    g = { start: touchInfo(e.touches), h: o.heading, p: o.polar, r: o.r, kind: '' };
  }, { passive: true });
  canvas.addEventListener('touchmove', (e) => {
    if (!g || e.touches.length !== 2) return;
    const cur = touchInfo(e.touches);
    const move = twoFingerMove(g, cur);
    if (!move) return;
    const { s, dx, dy, turn } = move;
    if (g.kind === 'pinch') {
      const r = Math.max(3, Math.min(0.4 * V3.camera.far, (g.r * s.d) / Math.max(1, cur.d)));
      const dir = V3.camera.position.clone().sub(V3.controls.target).normalize();
      V3.camera.position.copy(V3.controls.target).addScaledVector(dir, r);
    } else if (g.kind === 'side') v3dSetOrbit(g.h - 0.35 * dx, v3dOrbit().polar);
    else if (g.kind === 'updown') v3dSetOrbit(v3dOrbit().heading, g.p + (0.25 * -dy * Math.PI) / 180);
    else v3dSetOrbit(g.h - turn, v3dOrbit().polar);
  }, { passive: true });
  canvas.addEventListener('touchend', (e) => { if (e.touches.length < 2) g = null; }, { passive: true });
}

// Binds the fixed buttons of the 3D view once.
export function v3dInit() {
  if (!$('v3d') || V3.bound) return;
  V3.bound = true;
  $('b3d').addEventListener('click', open3D);
  $('close3d').addEventListener('click', close3D);
  $('play3d').addEventListener('click', () => tlPlay());
  $('fit3d').addEventListener('click', () => { if (V3.renderer && V3.ext) v3dFit(); });
  $('cv3d').addEventListener('click', () => { V3.inset = !V3.inset; v3dButtons(); });
  $('df3d').addEventListener('click', () => { V3.dof = !V3.dof; v3dButtons(); });
  $('fl3d').addEventListener('click', () => { V3.follow = !V3.follow; v3dButtons(); });
  v3dNavBind();
}
