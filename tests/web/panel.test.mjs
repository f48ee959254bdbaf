// The mission-settings panel: sections per mission type, the formulas
// against Python, typed readouts, caps, the drone limits, changed marks and
// the open state of sections.
import assert from 'node:assert/strict';
import { panelReady, python, responseFor, useSuite } from './harness.mjs';

const suite = useSuite();
const desktop = (cfg = {}) => ({ qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false, ...cfg }) });

const ALL = ['Location & drawing', 'Presets', 'Camera'];
const SAFETY = ['Safety & limits'];
const TAIL = ['Flight conditions', 'Remote controller (USB upload)', 'DJI Fly file'];
const PHOTO_CAPTURE = ['Overlap', 'Automatic capture & speed', 'Resume mission'];
// Sections in order per mission type, and keys that must and must not show.
const TYPES = {
  grid: {
    sections: [...ALL, 'Camera settings', 'Detail zones', 'Wind & batteries', 'After the flight: gap check',
      'Altitude & GSD', 'Flight order & direction', 'Overlap', 'Pattern & orientation', 'Side-look shots',
      'Automatic capture & speed', 'Resume mission', ...SAFETY, 'Terrain following', ...TAIL],
    shown: ['capture_mode', 'min_photo_interval', 'fast_iso_max', 'min_height', 'terrain_step', 'altitude'],
    hidden: ['obj_capture', 'vid_speed', 'obj_height'],
  },
  orbit: {
    sections: [...ALL, 'Camera settings', 'Object (POI)', 'Flight order & direction', ...PHOTO_CAPTURE, ...SAFETY,
      'Terrain following', ...TAIL],
    shown: ['obj_capture', 'fast_shutter_max', 'orbit_rings'],
    hidden: ['capture_mode', 'min_photo_interval', 'min_height', 'terrain_step'],
  },
  facade: {
    sections: [...ALL, 'Camera settings', 'Facade', 'Flight order & direction', ...PHOTO_CAPTURE, ...SAFETY,
      'Terrain following', ...TAIL],
    shown: ['obj_capture', 'facade_side', 'fast_iso_max'],
    hidden: ['capture_mode', 'altitude'],
  },
  video: {
    sections: [...ALL, 'Video waypoints', 'Path & smoothing', 'Video camera', 'Shot preview',
      'Flight order & direction', ...SAFETY, ...TAIL],
    shown: ['vid_cam', 'vid_speed', 'vid_res', 'scene_light', 'nd_filter'],
    hidden: ['capture_mode', 'obj_capture', 'shutter_denom', 'front_overlap', 'terrain_follow'],
  },
  pano: {
    sections: [...ALL, 'Camera settings', 'Panorama', 'Flight order & direction', ...PHOTO_CAPTURE, ...SAFETY,
      'Terrain following', ...TAIL],
    shown: ['pano_dir', 'shutter_denom', 'speed'],
    hidden: ['capture_mode', 'obj_capture', 'fast_iso_max', 'fast_shutter_max', 'min_photo_interval'],
  },
  footprint: {
    sections: [...ALL, 'Camera settings', 'Hi-res footprint', 'Flight order & direction', ...PHOTO_CAPTURE,
      ...SAFETY, 'Terrain following', ...TAIL],
    shown: ['fp_height', 'fp_top', 'hover_time'],
    hidden: ['capture_mode', 'obj_capture', 'fast_iso_max'],
  },
};

async function panelKeys(page) {
  return page.evaluate(() => ({
    sections: [...document.querySelectorAll('#panel .sec')].map((s) => s.dataset.sec),
    keys: [...document.querySelectorAll('#panel [data-k], #panel [data-seg]')].map((el) => el.dataset.k || el.dataset.seg),
    mode: document.querySelector('#modes .on').dataset.mode,
  }));
}

// Types a value into a slider's readout and accepts it with Enter (or Escape).
async function typeInto(page, key, text, finish = 'Enter') {
  await page.locator(`#v_${key}`).click();
  const input = page.locator(`#v_${key} .vin`);
  await input.fill(text);
  await input.press(finish);
}

suite.test('each mission type shows exactly its sections and items', async (page) => {
  await panelReady(page);
  for (const [type, want] of Object.entries(TYPES)) {
    await page.locator(`#modes [data-mode=${type}]`).click();
    const got = await panelKeys(page);
    assert.equal(got.mode, type);
    assert.deepEqual(got.sections, want.sections, type);
    for (const key of want.shown) assert.ok(got.keys.includes(key), `${type} shows ${key}`);
    for (const key of want.hidden) assert.ok(!got.keys.includes(key), `${type} hides ${key}`);
    assert.equal(new Set(got.keys).size, got.keys.length, `${type}: a control appears twice`);
  }
  assert.equal(await page.evaluate(() => QVTest.P.mission_type), 'footprint');
}, { storage: desktop() });

suite.test('video resolutions follow the camera\'s video modes', async (page) => {
  await panelReady(page);
  const meta = await (await page.request.get(`${suite.base}/api/meta`, { headers: suite.authHeaders() })).json();
  await page.locator('#modes [data-mode=video]').click();
  for (const id of meta.drones.m3p.cams) {
    await page.locator(`[data-cam="${id}"]`).click();
    const cam = meta.cameras[id];
    const want = ['6K', '5.1K', '4K', 'FHD'].filter((r) => r in cam.vid_max)
      .map((r) => (r === 'FHD' ? '1080p' : r === '4K' ? '4K' : `${r} (${cam.name})`));
    const got = await page.locator('#c_vid_res option').allTextContents();
    assert.deepEqual(got, want, id);
    const chosen = await page.evaluate(() => QVTest.P.vid_res);
    assert.ok(chosen in cam.vid_max, `${id} records ${chosen}`);
    assert.equal(await page.locator('#c_vid_res').inputValue(), chosen);
  }
}, { storage: desktop() });

suite.test('"Check terrain now" turns terrain following on and runs one terrain preview plan', async (page) => {
  await panelReady(page);
  await page.evaluate(() => { QVTest.poi = L.marker([47.3769, 8.5417]); });
  // The orbit around the marker is planned first, before the preview is held.
  await responseFor(page, () => page.locator('#modes [data-mode=orbit]').click(),
    (r) => r.url().endsWith('/api/plan') && JSON.parse(r.request().postData()).params.mission_type === 'orbit');
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const previews = [];
  // One route: the terrain previews held while the panel is looked at.
  await page.route('**/api/plan', async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.terrain_preview === true) {
      previews.push(body);
      await held;
    }
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: 'No ground heights in this test.' }) });
  });
  await page.locator('.sec[data-sec="Terrain following"] .sech').click();
  await page.locator('#terrainBtn').click();
  await page.locator('#terrainBtn', { hasText: 'Sampling…' }).waitFor();
  assert.equal(await page.locator('#c_terrain_follow').isChecked(), true);
  assert.equal(await page.evaluate(() => QVTest.P.terrain_follow), true);
  release();
  await page.locator('#terrainBtn', { hasText: 'Check terrain now' }).waitFor();
  assert.equal(previews.length, 1);
  assert.equal(previews[0].params.terrain_follow, true);
  await page.locator('#toasts').getByText('No ground heights in this test.').first().waitFor();
}, { storage: desktop() });

suite.test('the GSD cap and the shutter texts agree with Python', async (page) => {
  await panelReady(page);
  const cams = await page.evaluate(() => QVTest.CAMS);
  let seed = 7;
  const rand = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const ids = [...Object.keys(cams), 'no-such-camera'];
  const gsd = [];
  for (let i = 0; i < 300; i++) {
    const params = { camera: ids[Math.floor(rand() * ids.length)] };
    if (rand() > 0.1) params.altitude = Math.round(3 + rand() * 497);
    if (rand() > 0.1) params.max_agl = Math.round(30 + rand() * 470);
    if (rand() > 0.1) params.front_overlap = Math.round(50 + rand() * 45);
    if (rand() > 0.1) params.side_overlap = Math.round(40 + rand() * 55);
    gsd.push(params);
  }
  const shutters = await page.evaluate(() => QVTest.SHUTTERS);
  for (let i = 0; i < 100; i++) shutters.push(Math.round(125 + rand() * 999875) / 100);
  for (let i = 0; i < 100; i++) shutters.push(Number((1 / (1 + Math.round(rand() * 290) / 10)).toFixed(4)));
  // A shutter reads as the camera's setting nearest to it, so the text oracle gets that setting.
  const { standard } = await python('shutter_standard.py', { needs: shutters });
  const want = await python('panel_formulas.py', { cams, gsd, shutters: standard });
  const got = await page.evaluate(({ gsd, shutters }) => ({
    gsd: gsd.map((p) => QVTest.gsdCap(p, QVTest.CAMS)),
    shutters: shutters.map(QVTest.shutterText),
    listed: [...document.querySelectorAll('#c_shutter_denom option')].map((o) => o.textContent),
  }), { gsd, shutters });
  let compared = 0;
  want.gsd.forEach((cap, i) => {
    if (cap === null) return;
    compared++;
    assert.ok(Math.abs(got.gsd[i] - cap) < 1e-9, `${JSON.stringify(gsd[i])}: ${got.gsd[i]} != ${cap}`);
  });
  assert.ok(compared > 250);
  assert.deepEqual(got.shutters, want.shutters);
  assert.deepEqual(got.listed, want.shutters.slice(0, 51));
  assert.equal(got.listed[39], '1 s');
  assert.equal(got.listed[40], '1.3 s');
}, { storage: desktop() });

suite.test('typed readouts: rounding to the step, clamping with a message, automatic values, Escape', async (page) => {
  await panelReady(page);
  await typeInto(page, 'target_gsd', '1.234');
  assert.equal(await page.evaluate(() => QVTest.P.target_gsd), 1.25);
  assert.equal(await page.locator('#v_target_gsd').textContent(), '1.25 cm/px');
  assert.equal(await page.locator('#c_target_gsd').inputValue(), '1.25');

  await page.locator('.sec[data-sec="Wind & batteries"] .sech').click();
  await typeInto(page, 'wind_speed', '7', 'Escape');
  assert.equal(await page.evaluate(() => QVTest.P.wind_speed), -1);
  assert.equal(await page.locator('#v_wind_speed').textContent(), 'Forecast');
  await typeInto(page, 'wind_speed', '7');
  assert.equal(await page.locator('#v_wind_speed').textContent(), '7.0 m/s');
  await page.locator('#v_wind_speed').click();
  assert.equal(await page.locator('#v_wind_speed .vin').inputValue(), '7');
  await page.locator('#v_wind_speed .vin').fill('');
  await page.locator('#v_wind_speed .vin').press('Enter');
  assert.equal(await page.evaluate(() => QVTest.P.wind_speed), -1);
  assert.equal(await page.locator('#v_wind_speed').textContent(), 'Forecast');
  await page.locator('#v_wind_speed').click();
  assert.equal(await page.locator('#v_wind_speed .vin').getAttribute('placeholder'), 'Forecast');
  await page.locator('#v_wind_speed .vin').press('Escape');

  await page.locator('#modes [data-mode=orbit]').click();
  await typeInto(page, 'orbit_rings', '999');
  assert.equal(await page.evaluate(() => QVTest.P.orbit_rings), 12);
  assert.equal(await page.locator('#c_orbit_rings').inputValue(), '12');
  await page.locator('#msgl').getByText(
    'Rings: 999 is outside the range Auto – 12 - set to 12. Wider ranges: App settings → Slider ranges.', { exact: true }).waitFor();
  // Plain figures: no exponent, and the automatic end by its name.
  await typeInto(page, 'orbit_distance', '1e308');
  await page.locator('#msgl').getByText('Distance from surface: over 1,000,000,000,000,000 is outside the range Auto – 80 m - set to 80. ' +
    'Wider ranges: App settings → Slider ranges.', { exact: true }).waitFor();
  await typeInto(page, 'orbit_distance', '-5');
  await page.locator('#msgl').getByText(
    'Distance from surface: -5 is outside the range Auto – 80 m - set to Auto. Wider ranges: App settings → Slider ranges.', { exact: true }).waitFor();
  assert.equal(await page.locator('#v_orbit_distance').textContent(), 'Auto');
  await typeInto(page, 'obj_height', '');
  assert.equal(await page.evaluate(() => QVTest.P.obj_height), await page.evaluate(() => QVTest.FACTORY.obj_height));
}, { storage: desktop() });

suite.test('caps: max height lowers the height and its slider, overlaps lower an active target GSD', async (page) => {
  await panelReady(page);
  await page.locator('.sec[data-sec="Safety & limits"] .sech').click();
  await typeInto(page, 'altitude', '100');
  await typeInto(page, 'max_agl', '40');
  const after = await page.evaluate(() => ({ alt: QVTest.P.altitude, max: document.getElementById('c_altitude').max,
    text: document.getElementById('v_altitude').textContent }));
  assert.deepEqual(after, { alt: 40, max: '40', text: '40 m' });

  await typeInto(page, 'target_gsd', '5');
  const cams = await page.evaluate(() => QVTest.CAMS);
  const capNow = async () => {
    const p = await page.evaluate(() => ({ camera: QVTest.P.camera, altitude: QVTest.P.altitude, max_agl: QVTest.P.max_agl,
      front_overlap: QVTest.P.front_overlap, side_overlap: QVTest.P.side_overlap }));
    return (await python('panel_formulas.py', { cams, gsd: [p], shutters: [] })).gsd[0];
  };
  const first = await capNow();
  assert.equal(await page.evaluate(() => QVTest.P.target_gsd), first);
  assert.equal(await page.locator('#c_target_gsd').getAttribute('max'), String(first));
  const side = page.locator('#c_side_overlap');
  await side.focus();
  for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowLeft');
  const second = await capNow();
  assert.ok(second < first);
  assert.equal(await page.evaluate(() => QVTest.P.target_gsd), second);
  assert.match(await page.locator('[data-live=height]').textContent(), /^Target GSD set: the height stays at 40 m/);
  await page.locator('[data-live=height] [data-act=gsd-off]').click();
  assert.equal(await page.evaluate(() => QVTest.P.target_gsd), 0);
  assert.equal(await page.locator('#v_target_gsd').textContent(), 'Off');
}, { storage: desktop() });

suite.test('a drone with 12 m/s waypoint speed caps the speed sliders and lowers 14 to 12', async (page) => {
  await panelReady(page);
  await page.locator('.sec[data-sec="Safety & limits"] .sech').click();
  await typeInto(page, 'max_speed', '14');
  await typeInto(page, 'speed', '14');
  assert.equal(await page.locator('#c_speed').getAttribute('max'), '15');
  await page.locator('[data-drone=mini5p]').click();
  const got = await page.evaluate(() => ({
    speed: QVTest.P.speed, max: QVTest.P.max_speed, camera: QVTest.P.camera, battery: QVTest.P.battery_minutes,
    brand: document.getElementById('brandDrone').textContent,
    limits: ['speed', 'max_speed', 'transit_speed'].map((k) => document.getElementById(`c_${k}`).max),
    cams: [...document.querySelectorAll('[data-cam]')].map((c) => c.dataset.cam),
  }));
  assert.deepEqual(got, { speed: 12, max: 12, camera: 'mini5_12', battery: 18, brand: 'Mini 5 Pro',
    limits: ['12', '12', '12'], cams: ['mini5_12', 'mini5_50'] });
  await page.locator('#msgl').getByText(
    'Mini 5 Pro selected - cameras, photo interval, speed / wind / gimbal limits and battery (18 min) follow its specs.').waitFor();
  assert.match(await page.locator('.dspec').textContent(), /^250 g · 36 min rated \(18 min planned\) · wind ≤ 12 m\/s · waypoint legs ≤ 12 m\/s · gimbal -90° … \+55°/);
}, { storage: desktop({ drones: ['m3p', 'mini5p'] }) });

suite.test('a selected drone that is not enabled gives way to the first enabled one', async (page) => {
  await panelReady(page);
  const got = await page.evaluate(() => ({ drone: QVTest.P.drone, camera: QVTest.P.camera, hint: document.querySelector('#panel .sec[data-sec="Camera"] .hint').textContent }));
  assert.deepEqual(got, { drone: 'm3p', camera: 'hasselblad', hint: 'Drone: Mavic 3 Pro · more drones: App settings → Drones' });
}, { storage: { ...desktop(), qv3_params: JSON.stringify({ drone: 'mini4p', camera: 'mini4_48' }) } });

suite.test('changed marks compare as text, reset with ↺, and count per section', async (page) => {
  await panelReady(page);
  await page.locator('.sec[data-sec="Camera settings"] .sech').click();
  const section = page.locator('.sec[data-sec="Camera settings"]');
  assert.equal(await section.locator('.chn').textContent(), '');
  await page.locator('#c_nd_filter').selectOption('3');
  await page.locator('#c_scene_light').selectOption('golden');
  assert.equal(await section.locator('.chn').textContent(), '2 changed');
  const row = page.locator('#c_nd_filter').locator('..');
  assert.equal(await row.getAttribute('class'), 'fld chg');
  assert.equal(await row.locator('.rst').getAttribute('data-tip'), 'Changed – reset to standard (0)');
  await page.locator('#c_nd_filter').selectOption('0');
  assert.equal(await page.evaluate(() => QVTest.P.nd_filter), '0');
  assert.equal(await row.locator('.rst').count(), 0);
  assert.equal(await section.locator('.chn').textContent(), '1 changed');
  await page.locator('#c_scene_light').locator('..').locator('.rst').click();
  assert.equal(await page.evaluate(() => QVTest.P.scene_light), await page.evaluate(() => QVTest.FACTORY.scene_light));
  assert.equal(await page.locator('.sec[data-sec="Camera settings"] .chn').textContent(), '');
  assert.equal(await page.locator('#panel .chg').count(), 0);
}, { storage: desktop() });

suite.test('a rebuilt panel keeps the sections the user opened or closed', async (page) => {
  await panelReady(page);
  const open = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#panel .sec')]
    .map((s) => [s.dataset.sec, s.classList.contains('open')])));
  await page.locator('.sec[data-sec="Safety & limits"] .sech').click();
  await page.locator('.sec[data-sec="Camera"] .sech').click();
  const before = await open();
  assert.equal(before['Safety & limits'], true);
  assert.equal(before.Camera, false);
  await page.locator('#modes [data-mode=video]').click();
  await page.locator('#modes [data-mode=grid]').click();
  assert.deepEqual(await open(), before);
}, { storage: desktop() });
