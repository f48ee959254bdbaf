// The video shot editor: the six recipes against the table and the server's plan,
// the map editor (POIs, bend handles, loop handles, free camera), key points with
// broken coordinates, adding and bulk editing, and the preview with its chart.
import assert from 'node:assert/strict';
import { idle, python, shot, useSuite } from './harness.mjs';
import { DESKTOP, centre, drag, mapSettled, planSent, planned, ready, watchPlans } from './map_util.mjs';
import { LAYOUTS, openSpots, press, pressButton, ready as pressReady, startPlacing } from './press_util.mjs';

const suite = useSuite();
const START = { lat: 35.955, lon: 14.36 };

function videoStorage(pts, pois, extra) {
  const params = { mission_type: 'video', vpts: JSON.stringify(pts || []), vpois: JSON.stringify(pois || []), ...(extra || {}) };
  return { ...DESKTOP, qv3_params: JSON.stringify(params) };
}

// A key point with the editor's fields; pos is [lat, lon].
function kp(pos, extra) {
  return { lat: pos[0], lon: pos[1], alt: 30, speed: 0, hold: 0, yaw_mode: 'path', yaw: 0, pitch_mode: 'angle', pitch: -10, poi: 0, ...(extra || {}) };
}

// Five key points in a row going east about the start view.
const ROW = [0, 1, 2, 3, 4].map((k) => kp([START.lat, START.lon - 0.002 + 0.001 * k], { alt: 20 + 4 * k }));

async function videoReady(page) {
  await ready(page);
  await page.waitForSelector('#vidTools .vrec');
}

const keyPoints = (page) => page.evaluate(() => JSON.parse(QVTest.P.vpts));
const pois = (page) => page.evaluate(() => JSON.parse(QVTest.P.vpois));
const messages = (page) => page.textContent('#msgl');

// The recipe table: rows (a metres along the travel heading b, s metres to its right,
// height, hold) and the look, written out here from the recipe table.
const R = (d) => Math.max(25, d / 2);
const RECIPES = [
  { key: 'pushin', title: 'Push-in (dolly in)', d: 60, b: 30, rows: (d) => [[-(d + 10), 0, 30, 2], [-(d / 2 + 10), 0, 22, 0], [-10, 0, 14, 2]], look: () => ({ yaw_mode: 'poi', pitch_mode: 'poi' }), poi: true },
  { key: 'pullout', title: 'Pull-out (dolly out / reveal)', d: 80, b: 200, rows: (d) => [[-10, 0, 10, 2], [-(d / 2 + 10), 0, 25, 0], [-(d + 10), 0, 40, 2]], look: () => ({ yaw_mode: 'poi', pitch_mode: 'poi' }), poi: true },
  { key: 'truck', title: 'Truck (lateral slide)', d: 50, b: 90, rows: (d) => [[-30, -d / 2, 15, 2], [-30, 0, 15, 0], [-30, d / 2, 15, 2]], look: (b) => ({ yaw_mode: 'angle', yaw: b, pitch_mode: 'angle', pitch: -8 }), poi: true },
  { key: 'crane', title: 'Crane / pedestal up', d: 40, b: 0, rows: () => [[-30, 0, 4, 2], [-25, 0, 25, 0], [-20, 0, 50, 2]], look: (b, i) => ({ yaw_mode: 'angle', yaw: b, pitch_mode: 'angle', pitch: [-3, -15, -35][i] }), poi: true },
  { key: 'arc', title: 'Orbit arc around subject', d: 30, b: 45, rows: (d) => [0, 1, 2, 3, 4, 5, 6].map((i) => { const al = ((-90 + 30 * i) * Math.PI) / 180; return [-R(d) * Math.cos(al), R(d) * Math.sin(al), 25, i === 0 || i === 6 ? 2 : 0]; }), look: () => ({ yaw_mode: 'poi', pitch_mode: 'poi' }), poi: true },
  { key: 'track', title: 'Fly-over / tracking path', d: 120, b: 300, rows: (d) => [[-d / 2, 0, 35, 2], [-d / 6, d / 6, 33, 0], [d / 6, -d / 6, 31, 0], [d / 2, 0, 30, 2]], look: () => ({ yaw_mode: 'path', pitch_mode: 'angle', pitch: -15 }), poi: false },
];

for (const rec of RECIPES) {
  suite.test(`recipe ${rec.key}: points about the map centre as in the table, and the plan passes every point`, async (page) => {
    await videoReady(page);
    await page.click(`[data-rec="${rec.key}"]`);
    await page.fill('#recB', String(rec.b));
    await page.press('#recB', 'Tab');
    await page.fill('#recD', String(rec.d));
    await page.press('#recD', 'Tab');
    // Settled first, and the answer taken is the one for the recipe's points.
    await idle(page);
    const answerSeen = page.waitForResponse((r) => r.url().endsWith('/api/plan')
      && JSON.parse(JSON.parse(r.request().postData()).params.vpts || '[]').length === rec.rows(rec.d).length);
    // The centre is read in the same task as the click: a late layout pass may
    // still move the map on a slow machine, and the recipe uses the centre of the moment.
    const c = await page.evaluate(() => {
      const at = QVTest.map.getCenter();
      document.getElementById('recGo').click();
      return at;
    });
    const pts = await keyPoints(page);
    const rows = rec.rows(rec.d);
    assert.equal(pts.length, rows.length);
    const inv = await python('web_shot_check.py', { op: 'inv', pairs: pts.map((p) => [c.lat, c.lng, p.lat, p.lon]) });
    rows.forEach(([a, s, h, hold], i) => {
      const p = pts[i];
      const dist = Math.hypot(a, s);
      assert.ok(Math.abs(inv.dist[i] - dist) < 0.004 * dist + 0.1, `point ${i + 1}: ${inv.dist[i]} m from the centre, wanted ${dist}`);
      const az = (((rec.b + (Math.atan2(s, a) * 180) / Math.PI) % 360) + 360) % 360;
      const daz = Math.abs((((inv.az[i] - az) % 360) + 540) % 360 - 180);
      assert.ok(daz < 0.5, `point ${i + 1}: azimuth ${inv.az[i]}, wanted ${az}`);
      assert.equal(p.alt, h);
      assert.equal(p.hold, hold);
      assert.equal(p.speed, 0);
      for (const [k, v] of Object.entries(rec.look(rec.b, i))) assert.equal(p[k], v, `point ${i + 1} ${k}`);
    });
    const subjects = await pois(page);
    if (rec.poi) {
      assert.equal(subjects.length, 1);
      assert.ok(Math.abs(subjects[0].lat - c.lat) < 1e-9 && Math.abs(subjects[0].lon - c.lng) < 1e-9);
      assert.equal(subjects[0].alt, 2);
    } else assert.deepEqual(subjects, []);
    assert.equal(await page.evaluate(() => QVTest.P.mission_type), 'video');
    assert.ok((await messages(page)).includes(`${rec.title}: ${rows.length} waypoints inserted around the map centre. Drag pins / edit points, then check the preview.`));
    const answer = await (await answerSeen).json();
    assert.equal(answer.type, 'video', JSON.stringify(answer.error || ''));
    const track = answer.video.lat.map((lat, i) => [lat, answer.video.lon[i]]);
    const gaps = await python('web_shot_check.py', { op: 'nearest', points: pts.map((p) => [p.lat, p.lon]), track });
    gaps.dist.forEach((d, i) => assert.ok(d <= 8, `the shot passes ${d.toFixed(2)} m from key point ${i + 1}`));
    assert.equal(await page.locator('.vpin').count(), rows.length);
  }, { storage: videoStorage([], []) });
}

suite.test('inserting over existing points asks first; declining keeps them', async (page, opened) => {
  await videoReady(page);
  const dialogs = [];
  page.on('dialog', (d) => dialogs.push(d.message()));
  const asked = page.waitForEvent('dialog');
  await page.click('#recGo');
  await asked;
  assert.deepEqual(dialogs, ['Replace the current video waypoints?']);
  opened.problems.splice(0, opened.problems.length, ...opened.problems.filter((p) => !p.startsWith('dialog opened: Replace')));
  assert.equal((await keyPoints(page)).length, 5);
}, { storage: videoStorage(ROW, []) });

suite.test('deleting POI 2 of 2 points the key points that looked at it to POI 1', async (page) => {
  await videoReady(page);
  const pts = await keyPoints(page);
  assert.deepEqual(pts.map((p) => p.poi), [0, 1, 1]);
  await page.click('[data-pdel="1"]');
  assert.deepEqual((await keyPoints(page)).map((p) => p.poi), [0, 0, 0]);
  assert.equal((await pois(page)).length, 1);
  assert.equal(await page.locator('.vpoi').count(), 1);
  assert.equal(await page.locator('.vpoirow').count(), 1);
}, {
  storage: videoStorage([kp(ROW[0].lat ? [ROW[0].lat, ROW[0].lon] : [0, 0], { yaw_mode: 'poi', poi: 0 }), kp([ROW[1].lat, ROW[1].lon], { yaw_mode: 'poi', poi: 1 }), kp([ROW[2].lat, ROW[2].lon], { pitch_mode: 'poi', poi: 1 })],
    [{ lat: START.lat + 0.001, lon: START.lon, alt: 2 }, { lat: START.lat - 0.001, lon: START.lon, alt: 5 }]),
});

suite.test('a bend handle between points 3 and 4 inserts point 4 and renumbers the pins', async (page) => {
  await videoReady(page);
  // Each plan request draws the handles anew: the first one is let through before measuring.
  await planned(page);
  await page.evaluate(() => QVTest.fitAll());
  await mapSettled(page);
  const handles = page.locator('.vbend');
  assert.equal(await handles.count(), 4);
  const from = await centre(handles.nth(2));
  const to = { x: from.x, y: from.y - 40 };
  await drag(page, from, to);
  const dropped = await page.evaluate(({ x, y }) => {
    const box = QVTest.map.getContainer().getBoundingClientRect();
    return QVTest.map.containerPointToLatLng([x - box.left, y - box.top]);
  }, to);
  const pts = await keyPoints(page);
  assert.equal(pts.length, 6);
  assert.ok(Math.abs(pts[3].lat - dropped.lat) < 2e-6 && Math.abs(pts[3].lon - dropped.lng) < 2e-6);
  assert.equal(pts[3].alt, Math.round((ROW[2].alt + ROW[3].alt) / 2));
  assert.equal(pts[3].hold, 0);
  assert.deepEqual(pts.filter((_, i) => i !== 3).map((p) => p.lon), ROW.map((p) => p.lon));
  const labels = await page.locator('.vpin').allTextContents();
  assert.deepEqual(labels, ['1', '2', '3', '4', '5', '6']);
  const pin5 = await centre(page.locator('.vpin').nth(4));
  const old4 = await page.evaluate((p) => {
    const box = QVTest.map.getContainer().getBoundingClientRect();
    const q = QVTest.map.latLngToContainerPoint([p.lat, p.lon]);
    return { x: q.x + box.left, y: q.y + box.top };
  }, ROW[3]);
  assert.ok(Math.hypot(pin5.x - old4.x, pin5.y - old4.y) < 2, 'pin 5 stands where point 4 stood');
  assert.equal(await page.locator('.vrow.on b').textContent(), '4');
}, { storage: videoStorage(ROW, []) });

suite.test('closed loops: three points have three bend handles, two points one', async (page) => {
  await videoReady(page);
  assert.equal(await page.locator('.vbend').count(), 3);
  await page.click('.vrow[data-vi="2"] [data-va="del"]');
  assert.equal((await keyPoints(page)).length, 2);
  assert.equal(await page.locator('.vbend').count(), 1);
}, { storage: videoStorage(ROW.slice(0, 3), [], { vid_closed: true }) });

suite.test('with the free camera the bulk box is hidden and the look fields cannot be changed', async (page) => {
  await videoReady(page);
  assert.equal(await page.locator('.vbulk').count(), 1);
  await page.click('.seg[data-seg="vid_cam"] button:has-text("Free (live)")');
  assert.equal(await page.evaluate(() => QVTest.P.vid_cam), 'free');
  assert.equal(await page.locator('.vbulk').count(), 0);
  const looks = page.locator('#vlist [data-vk="yaw_mode"], #vlist [data-vk="pitch_mode"], #vlist [data-vk="pitch"], #vlist [data-vk="yaw"]');
  assert.ok((await looks.count()) >= 10);
  for (const el of await looks.all()) assert.ok(await el.isDisabled());
  assert.ok((await page.textContent('.vcamhint')).startsWith('Free dolly: the drone flies the track'));
  assert.ok(!(await page.locator('#vlist [data-vk="alt"]').first().isDisabled()));
}, { storage: videoStorage(ROW, []) });

suite.test('key points and POIs with broken coordinates are dropped with a message naming them', async (page) => {
  await videoReady(page);
  const pts = await keyPoints(page);
  assert.equal(pts.length, 2);
  assert.deepEqual(pts.map((p) => p.lon), [ROW[0].lon, ROW[3].lon]);
  assert.equal(await page.locator('.vpin').count(), 2);
  assert.equal(await page.locator('.vpoi').count(), 1);
  assert.equal((await keyPoints(page))[1].poi, 0, 'the index of the POI behind the dropped one moved down');
  const text = await messages(page);
  for (const n of [2, 3, 5]) assert.ok(text.includes(`Video waypoint ${n} was removed: its position is missing or not a number. Add it again on the map with ＋ Add waypoint.`), `point ${n}`);
  assert.ok(text.includes('Point of interest 1 was removed: its position is missing or not a number. Place it again with ◎ Add POI.'));
  const layers = await page.evaluate(() => {
    const out = [];
    for (const g of Object.values(QVTest.VG)) g.eachLayer((l) => { if (l.getLatLng) out.push([l.getLatLng().lat, l.getLatLng().lng]); });
    return out;
  });
  for (const [lat, lon] of layers) assert.ok(Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) > 1, `a marker at ${lat}, ${lon}`);
}, {
  storage: {
    ...DESKTOP,
    qv3_params: `{"mission_type":"video","vpts":${JSON.stringify(`[${JSON.stringify(ROW[0])},{"lat":null,"lon":14.36},{"lat":"abc","lon":14.36},${JSON.stringify({ ...ROW[3], poi: 1, yaw_mode: 'poi' })},{"lat":1e999,"lon":14.36}]`)},` +
      `"vpois":${JSON.stringify(`[{"lon":14.36,"alt":2},{"lat":${START.lat},"lon":${START.lon},"alt":3}]`)}}`,
  },
});

suite.test('adding points by tapping the map, list edits and the bulk look', async (page) => {
  await videoReady(page);
  await page.click('#vAdd');
  assert.equal(await page.textContent('#vAdd'), '✓ Done adding');
  assert.equal(await page.textContent('#vPlaceBtn'), '✓ Done adding waypoints');
  const box = await page.locator('#map').boundingBox();
  const spots = [[0.4, 0.5], [0.5, 0.45], [0.6, 0.5]].map(([fx, fy]) => [box.x + fx * box.width, box.y + fy * box.height]);
  for (const [i, [x, y]] of spots.entries()) {
    await page.mouse.click(x, y);
    await page.waitForFunction((n) => JSON.parse(QVTest.P.vpts || '[]').length === n, i + 1);
  }
  await page.click('#vPlaceBtn');
  assert.equal(await page.textContent('#vAdd'), '＋ Add waypoint');
  let pts = await keyPoints(page);
  assert.equal(pts.length, 3);
  for (const p of pts) assert.deepEqual([p.alt, p.pitch, p.yaw_mode, p.pitch_mode, p.hold, p.speed], [30, -15, 'path', 'angle', 0, 0]);
  assert.ok(pts[0].lon < pts[1].lon && pts[1].lon < pts[2].lon);

  await page.fill('.vrow[data-vi="1"] [data-vk="alt"]', '44');
  await page.press('.vrow[data-vi="1"] [data-vk="alt"]', 'Tab');
  assert.equal((await keyPoints(page))[1].alt, 44);
  await page.click('.vrow[data-vi="2"] [data-va="up"]');
  pts = await keyPoints(page);
  assert.equal(pts[2].alt, 44);
  await page.click('.vrow[data-vi="0"] [data-va="ins"]');
  pts = await keyPoints(page);
  assert.equal(pts.length, 4);
  assert.ok(Math.abs(pts[1].lat - (pts[0].lat + pts[2].lat) / 2) < 1e-12);

  await page.check('.vrow[data-vi="0"] [data-vt]');
  await page.check('.vrow[data-vi="3"] [data-vt]');
  assert.equal((await page.textContent('.vbulk > span')).trim(), '2 selected');
  await page.selectOption('[data-vbk="yaw_mode"]', 'angle');
  await page.fill('[data-vbk="yaw"]', '90');
  await page.press('[data-vbk="yaw"]', 'Tab');
  await page.click('[data-vb="apply"]');
  pts = await keyPoints(page);
  assert.deepEqual(pts.map((p) => [p.yaw_mode, p.yaw]), [['angle', 90], ['path', 0], ['path', 0], ['angle', 90]]);
  assert.ok((await messages(page)).includes('Camera look applied to 2 waypoints - blended and smoothed between them.'));
  await page.click('[data-vb="none"]');
  assert.equal((await page.textContent('.vbulk > span')).trim(), 'Select points (☐) to set their camera together');
}, { storage: videoStorage([], []) });

suite.test('the plan draws the preview, the cards and the chart; scrubbing moves the preview', async (page) => {
  await videoReady(page);
  const answer = await planned(page);
  assert.equal(answer.type, 'video');
  const v = answer.video;
  const T = v.t[v.t.length - 1];
  const cards = await page.locator('#cards .scard').allTextContents();
  assert.equal(cards[0], `Duration${answer.stats.duration_s.toFixed(0)} s`);
  assert.ok(cards.includes(`Keyframes${answer.stats.keyframes}`));
  assert.ok(cards.includes(`Gimbal${answer.stats.pitch_min.toFixed(0)}…${answer.stats.pitch_max.toFixed(0)}°`));
  const cv = answer.camera.video;
  const card = await page.textContent('#vcCard');
  assert.ok(card.includes(`${cv.res} / ${cv.fps} fps`) && card.includes(`${cv.mb_min.toFixed(0)} MB/min`) && card.includes(`Light assumed: ${cv.light}.`));
  const af = await page.textContent('#vAF');
  for (const t of v.af.advice) assert.ok(af.includes(`• ${t}`));
  await page.locator('#vSc').fill('500');
  const ro = await page.textContent('#vRo');
  const t = T / 2;
  const i = v.t.findLastIndex((x) => x <= t + 1e-9);
  const want = `${t.toFixed(1)} / ${T.toFixed(0)} s · height ${v.h[i].toFixed(0)} m · ${v.speed[i].toFixed(1)} m/s · heading ${v.yaw[i].toFixed(0)}° · gimbal ${v.pitch[i].toFixed(0)}°`;
  assert.ok(ro.startsWith(want), `${ro} / ${want}`);
  const d = v.focus.d[i];
  assert.ok(ro.includes(d > 0 ? ` · AF ${d.toFixed(1)} m (POI or ground)` : ' · AF ∞'));
  const colours = await page.evaluate(() => {
    const c = document.getElementById('vch');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let k = 0; k < data.length; k += 4 * 97) if (data[k + 3]) seen.add(`${data[k] >> 4},${data[k + 1] >> 4},${data[k + 2] >> 4}`);
    return seen.size;
  });
  assert.ok(colours >= 4, `the chart shows ${colours} colours`);
  // A press on the chart at three quarters of its width sets the time there.
  const ch = await page.locator('#vch').boundingBox();
  await page.mouse.click(ch.x + 0.75 * ch.width, ch.y + ch.height / 2);
  const at = Number((await page.textContent('#vRo')).split(' / ')[0]);
  assert.ok(Math.abs(at - 0.75 * T) < 0.2, `chart press set ${at} s`);
  assert.equal(await page.inputValue('#vSc'), String(Math.round(at / T * 1000)));
  await page.click('#askCtr');
  await page.evaluate(() => {
    QVTest.fitAll();
    document.querySelector('section[data-sec="Shot preview"]').scrollIntoView();
  });
  await planned(page);
  await mapSettled(page);
  await shot(page, 'video-editor');
}, {
  storage: videoStorage(
    [kp([START.lat - 0.0006, START.lon - 0.0006], { yaw_mode: 'poi', pitch_mode: 'poi', hold: 2 }), kp([START.lat, START.lon + 0.0002], { alt: 22, yaw_mode: 'poi', pitch_mode: 'poi' }), kp([START.lat + 0.0005, START.lon], { alt: 14, yaw_mode: 'poi', pitch_mode: 'poi', hold: 2 })],
    [{ lat: START.lat + 0.0002, lon: START.lon + 0.0012, alt: 2 }],
  ),
});

suite.test('a panel rebuild after the answer keeps the preview and the autofocus advice', async (page) => {
  await videoReady(page);
  const answer = await planned(page);
  await page.evaluate(() => QVTest.render());
  assert.notEqual(await page.textContent('#vRo'), 'Plan a shot to preview it.');
  assert.ok((await page.textContent('#vAF')).includes(`• ${answer.video.af.advice[0]}`));
}, { storage: videoStorage(ROW, []) });

// Inserting a recipe rebuilds the panel: its sections, every control, the key-point
// list and the project's mission row show the settings the next plan request carries.
// The stored settings before differ from every recipe's (9 m/s, 60 fps, 1080p).
const OTHER_CAMERA = { vid_speed: 9, vid_fps: 60, vid_res: 'FHD' };
const INSERTS = [
  {
    how: 'from the tutorial in area-map mode', type: 'grid', key: 'pushin', want: { vid_speed: 3, vid_fps: 24, vid_res: '5.1K' },
    insert: async (page) => {
      await page.click('#locBox [data-tut="type"]');
      await page.click('#dlgBox [data-tutc="shots"]');
      await page.click('#dlgBox [data-tutr="pushin"]');
    },
  },
  {
    how: 'from the recipe block', type: 'video', key: 'track', want: { vid_speed: 5, vid_fps: 30, vid_res: '4K' },
    insert: async (page) => {
      await page.click('[data-rec="track"]');
      await page.click('#recGo');
    },
  },
];

// Each panel control's key and what it shows; a select shows its chosen option.
const panelControls = (page) => page.$$eval('#panel [data-k]', (els) => els.filter((el) => el.matches('input, select')).map((el) => ({
  k: el.dataset.k, type: el.type, value: el.type === 'checkbox' ? el.checked : el.value,
})));

for (const c of INSERTS) {
  suite.test(`a recipe inserted ${c.how}: the panel, the editor and the mission row show what the plan flies`, async (page) => {
    await ready(page);
    const plans = watchPlans(page);
    await c.insert(page);
    const sent = await planSent(plans, (p) => p.mission_type === 'video' && JSON.parse(p.vpts || '[]').length > 0);
    const params = sent.body.params;
    for (const [k, v] of Object.entries(c.want)) assert.equal(String(params[k]), String(v), k);
    const sections = await page.$$eval('#panel .sec', (els) => els.map((s) => s.dataset.sec));
    for (const title of ['Video waypoints', 'Path & smoothing', 'Video camera', 'Shot preview']) assert.ok(sections.includes(title), `${title} in ${sections}`);
    for (const title of ['Altitude & GSD', 'Overlap', 'Detail zones']) assert.ok(!sections.includes(title), `no ${title}`);
    assert.equal(await page.getAttribute('#modes .mode.on', 'data-mode'), 'video');
    const controls = await panelControls(page);
    assert.ok(controls.length > 20, `${controls.length} controls`);
    for (const ctl of controls) {
      const want = ctl.type === 'checkbox' ? Boolean(params[ctl.k]) : String(params[ctl.k]);
      assert.equal(ctl.value, want, `${ctl.k} shows what the plan flies`);
    }
    for (const k of Object.keys(c.want)) assert.ok(controls.some((ctl) => ctl.k === k), `${k} is in the panel`);
    assert.equal(await page.locator('#vlist .vrow').count(), JSON.parse(params.vpts).length);
    assert.equal(await page.textContent('#pjl .pjrow.cur .stt b'), 'Video path');
    await planned(page);
    await page.locator('#panel [data-k="vid_speed"]').scrollIntoViewIfNeeded();
    await shot(page, `video-recipe-${c.type}-${c.key}`);
  }, { storage: { ...DESKTOP, qv3_params: JSON.stringify({ mission_type: c.type, ...OTHER_CAMERA }) } });
}

// The quick guide shows its steps while there are no key points; once they are placed
// ("✓ Done adding waypoints") it closes, and its header opens it again.
for (const row of [LAYOUTS.mouse, LAYOUTS.compactTouch]) {
  suite.test(`${row.name}: the video quick guide closes once the key points are placed and opens again`, async (page) => {
    await pressReady(page);
    // In the compact layout the panel is a drawer, its section may wait folded.
    const panelOpen = async () => {
      if (!row.compact) return;
      await page.waitForSelector('aside.fly-on');
      await page.waitForFunction(() => document.getAnimations().length === 0);
      if (!(await page.locator('#vidTools').isVisible())) await page.locator('#panel .sec[data-sec="Video waypoints"] .sech').tap();
    };
    // A video shot, chosen as the mission type (the compact layout has no mode bar).
    await page.evaluate(() => { QVTest.P.mission_type = 'video'; QVTest.render(); });
    await page.waitForSelector('#vidTools .vguide.open ol li', { state: 'attached' });
    if (row.compact) {
      // The section opened in the drawer, which is closed again (placing opens it from the rail).
      await page.locator('#rail [data-r="panel"]').tap();
      await panelOpen();
      await page.locator('#vidTools').waitFor();
      await page.locator('#rail [data-r="panel"]').tap();
      await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));
    }
    await startPlacing(page, row, '#vAdd');
    for (const [i, spot] of (await openSpots(page, [[0.4, 0.55], [0.55, 0.5], [0.7, 0.55]])).entries()) {
      await press(page, row, spot);
      await page.waitForFunction((n) => JSON.parse(QVTest.P.vpts || '[]').length === n, i + 1);
    }
    await pressButton(row, page.locator('#vPlaceBtn'));
    await idle(page);
    await panelOpen();
    const guide = page.locator('#vidTools .vguide');
    await guide.scrollIntoViewIfNeeded();
    assert.equal(await guide.evaluate((el) => el.classList.contains('open')), false, 'closed once the points are placed');
    assert.equal(await guide.locator('ol').count(), 0);
    await shot(page, `video-guide-done-${row.compact ? 'compact' : 'desktop'}`);
    await pressButton(row, guide.locator('.vgoh'));
    await page.waitForSelector('#vidTools .vguide.open ol li', { state: 'attached' });
    assert.equal(await page.locator('#vidTools .vguide ol li').count(), 8);
    await shot(page, `video-guide-again-${row.compact ? 'compact' : 'desktop'}`);
  }, row.opts);
}
