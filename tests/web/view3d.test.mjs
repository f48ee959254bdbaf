// The 3D view: no plan, the lazy load of three.js, a drawn canvas that follows
// the timeline, the camera inset of a video shot, flat memory over many opens,
// closes and re-plans, and a failed load of the engine.
import assert from 'node:assert/strict';
import { frames, shot, useSuite } from './harness.mjs';
import { DESKTOP, FIELD, outline, planned, ready } from './map_util.mjs';

const suite = useSuite();
const GRID = { ...DESKTOP, qv3_params: JSON.stringify({ mission_type: 'grid', battery_minutes: 9 }) };

// Counts the WebGL objects alive in contexts that are not lost: buffers, textures,
// programs, shaders, framebuffers, renderbuffers and vertex arrays.
function countGlObjects() {
  const live = new Map();
  window.__glLive = () => {
    let n = 0;
    let contexts = 0;
    for (const [gl, count] of live) {
      if (gl.isContextLost()) continue;
      contexts += 1;
      n += count.value;
    }
    return { objects: n, contexts };
  };
  for (const proto of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype]) {
    for (const kind of ['Buffer', 'Texture', 'Program', 'Shader', 'Framebuffer', 'Renderbuffer', 'VertexArray']) {
      const make = proto[`create${kind}`];
      const drop = proto[`delete${kind}`];
      if (!make || !drop) continue;
      proto[`create${kind}`] = function (...args) {
        if (!live.has(this)) live.set(this, { value: 0 });
        live.get(this).value += 1;
        return make.apply(this, args);
      };
      proto[`delete${kind}`] = function (obj) {
        if (obj && live.has(this)) live.get(this).value -= 1;
        return drop.call(this, obj);
      };
    }
  }
}

// The JS heap after garbage collection (MiB) and how many three.js geometries,
// materials and scene objects are alive.
async function heapAndObjects(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  let three = 0;
  for (const name of ['THREE.BufferGeometry', 'THREE.Material', 'THREE.Object3D']) {
    const { result } = await cdp.send('Runtime.evaluate', { expression: `${name}.prototype` });
    const found = await cdp.send('Runtime.queryObjects', { prototypeObjectId: result.objectId });
    const n = await cdp.send('Runtime.callFunctionOn', { objectId: found.objects.objectId, functionDeclaration: 'function () { return this.length; }', returnByValue: true });
    three += n.result.value;
  }
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return { heap: usedSize / 1048576, three };
}

// Draws the scene once more and reads its pixels back: the number of distinct colours.
const sceneColours = (page) => page.evaluate(() => {
  const r = QVTest.V3.renderer;
  r.render(QVTest.V3.scene, QVTest.V3.camera);
  const gl = r.getContext();
  const w = gl.drawingBufferWidth;
  const h = gl.drawingBufferHeight;
  const px = new Uint8Array(w * h * 4);
  gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, px);
  const seen = new Set();
  for (let k = 0; k < px.length; k += 4 * 31) seen.add(`${px[k] >> 3},${px[k + 1] >> 3},${px[k + 2] >> 3}`);
  return seen.size;
});

const opened3d = (page) => page.waitForFunction(() => QVTest.V3.renderer !== null && QVTest.V3.content !== null);

suite.test('without a plan the 3D view says "Plan a mission first." and nothing else', async (page) => {
  await ready(page);
  const scripts = [];
  page.on('request', (r) => { if (r.url().includes('/static/vendor/three')) scripts.push(r.url()); });
  await page.click('#b3d');
  await page.waitForFunction(() => document.getElementById('msgl').textContent.includes('Plan a mission first.'));
  assert.ok(!(await page.locator('#v3d').isVisible()));
  assert.deepEqual(scripts, []);
  assert.equal(await page.evaluate(() => typeof THREE), 'undefined');
}, { storage: DESKTOP });

suite.test('with a plan the view loads three once, draws a scene that follows the timeline', async (page) => {
  await ready(page);
  const scripts = [];
  page.on('request', (r) => { if (r.url().includes('/static/vendor/')) scripts.push(new URL(r.url()).pathname + new URL(r.url()).search); });
  await outline(page, FIELD);
  await planned(page);
  await page.click('#b3d');
  await opened3d(page);
  assert.deepEqual(scripts, ['/static/vendor/three.min.js?v=1.3.1', '/static/vendor/OrbitControls.js?v=1.3.1']);
  assert.ok(await page.locator('#c3d').isVisible());
  assert.ok((await sceneColours(page)) >= 5, 'the canvas shows several colours');
  await page.locator('[id="3tlS"]').fill('2500');
  const a = await page.evaluate(() => QVTest.V3.drone.position.toArray());
  await page.locator('[id="3tlS"]').fill('7500');
  const b = await page.evaluate(() => QVTest.V3.drone.position.toArray());
  assert.ok(Math.hypot(a[0] - b[0], a[2] - b[2]) > 5, 'the drone moved with the timeline');
  const loc = await page.evaluate(() => [QVTest.TL.loc.x, QVTest.TL.loc.y, QVTest.TL.loc.h]);
  const ext = await page.evaluate(() => QVTest.V3.ext);
  assert.ok(Math.abs(b[0] - (loc[0] - ext.cx)) < 1e-6 && Math.abs(b[2] + (loc[1] - ext.cy)) < 1e-6 && Math.abs(b[1] - loc[2]) < 1e-6);
  assert.equal(await page.inputValue('#tlS'), '7500', 'the map bar follows the 3D bar');
  assert.ok(!(await page.locator('#vid3').isVisible()), 'no video group for a photo plan');
  await page.click('#close3d');
  await page.click('#b3d');
  await opened3d(page);
  assert.equal(scripts.length, 2, 'three is loaded only once');
  await shot(page, 'view3d-grid');
}, { storage: GRID });

suite.test('a video shot shows the camera inset; opening, closing and re-planning keep memory flat', async (page) => {
  await page.addInitScript(countGlObjects);
  await page.reload();
  await ready(page);
  await planned(page);
  await page.click('#b3d');
  await opened3d(page);
  // The inset and its caption follow the first drawn frames.
  await page.locator('#cam3').waitFor();
  await page.waitForFunction(() => document.getElementById('cam3t').textContent.includes('°') && /^\d+\.\d \/ /.test(document.getElementById('t3d').textContent));
  await frames(page);
  assert.ok(await page.locator('#vid3').isVisible());
  assert.ok(!(await page.locator('#sc3d').isVisible()));
  assert.ok(await page.locator('#cam3').isVisible(), 'the camera inset shows');
  const inset = await page.locator('#cam3').boundingBox();
  const canvas = await page.locator('#c3d').boundingBox();
  assert.ok(Math.abs(inset.width - Math.min(0.26 * canvas.width, 420)) < 1.5);
  assert.ok(Math.abs(inset.width / inset.height - 16 / 9) < 0.02);
  assert.ok(Math.abs(canvas.x + canvas.width - 12 - (inset.x + inset.width)) < 1.5);
  assert.ok((await page.textContent('#cam3t')).includes('°'));
  // The caption shows whole, above the inset and inside the window.
  const caption = await page.locator('#cam3t').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { cut: el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 0.5, r: r.toJSON(), w: innerWidth };
  });
  assert.equal(caption.cut, false);
  assert.ok(caption.r.left >= inset.x - 0.5 && caption.r.right <= Math.min(caption.w, inset.x + inset.width) + 0.5 && caption.r.bottom <= inset.y + 0.5);
  assert.match(await page.textContent('#t3d'), /^\d+\.\d \/ \d+ s · \d+ m · \d+\.\d m\/s · hdg \d+° · tilt -?\d+° · AF /);
  assert.ok((await sceneColours(page)) >= 5);
  await page.click('#cv3d');
  await page.locator('#cam3').waitFor({ state: 'hidden' });
  assert.ok(!(await page.locator('#cam3').isVisible()));
  await page.click('#cv3d');
  await shot(page, 'view3d-video');

  const counts = async () => ({ ...(await heapAndObjects(page)), gl: await page.evaluate(() => window.__glLive()) });
  const cycle = async () => {
    await page.click('#close3d');
    await page.click('#b3d');
    await opened3d(page);
  };
  const replan = async (k) => {
    const seq = await page.evaluate(() => QVTest.PLAN.seq);
    await page.evaluate((n) => QVTest.set('vid_speed', 3 + (n % 4) * 0.5), k);
    await planned(page, seq + 1);
    await frames(page);
  };
  const flat = (was, now, what) => {
    assert.equal(now.gl.contexts, 1, `${what}: one live WebGL context`);
    assert.ok(now.gl.objects <= was.gl.objects * 1.1, `${what}: WebGL objects ${was.gl.objects} → ${now.gl.objects}`);
    assert.ok(now.three <= was.three * 1.1, `${what}: three.js objects ${was.three} → ${now.three}`);
    assert.ok(now.heap <= was.heap * 1.1, `${what}: heap ${was.heap.toFixed(2)} → ${now.heap.toFixed(2)} MiB`);
  };
  // Every re-plan here is an edit, and each edit is an undo state until the
  // history is full: it is filled before the first count, so that what is
  // compared is what should stay flat.
  for (let k = 0; k < 10; k++) {
    await cycle();
    await replan(k);
  }
  assert.equal(await page.evaluate(() => QVTest.HIST.list.length), 10, 'the undo history is full');
  const before = await counts();
  for (let k = 0; k < 20; k++) await cycle();
  flat(before, await counts(), 'after opening and closing 20 times');
  for (let k = 0; k < 20; k++) await replan(k);
  flat(before, await counts(), 'after re-planning 20 times');
}, {
  storage: {
    ...DESKTOP,
    qv_cfg: JSON.stringify({ tap_start: false, hist_max: 10 }), // the shortest undo history the settings offer
    qv3_params: JSON.stringify({
      mission_type: 'video',
      vpts: JSON.stringify([[35.9544, 14.3594, 30], [35.955, 14.3602, 22], [35.9555, 14.36, 14]].map(([lat, lon, alt]) => ({ lat, lon, alt, speed: 0, hold: 0, yaw_mode: 'poi', yaw: 0, pitch_mode: 'poi', pitch: -10, poi: 0 }))),
      vpois: JSON.stringify([{ lat: 35.9552, lon: 14.3612, alt: 2 }]),
    }),
  },
});

suite.test('a blocked engine file shows "Could not load the 3D engine (offline?)."', async (page) => {
  await ready(page);
  // One route: the engine's file alone fails to load.
  await page.route('**/static/vendor/three.min.js*', (route) => route.abort('internetdisconnected'));
  await outline(page, FIELD);
  await planned(page);
  await page.click('#b3d');
  await page.waitForFunction(() => document.getElementById('msgl').textContent.includes('Could not load the 3D engine (offline?).'));
  assert.ok(await page.locator('#v3d').isVisible(), 'the empty view stays until closed');
  await page.click('#close3d');
  assert.ok(!(await page.locator('#v3d').isVisible()));
}, { storage: GRID, allow: [/three\.min\.js/] });
