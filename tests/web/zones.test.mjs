// Detail zones and the gap check: "Find" against a stub Overpass service keeps
// the hand-drawn and gap zones, drawing by taps, the list's override fields;
// JPEGs made here with the drone maker's XMP properties read by the page, the
// gap route's figures and overlay, the re-fly mission and back; many large files.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { shot, useSuite } from './harness.mjs';
import { DESKTOP, FIELD, clickAll, outline, planSent, planned, ready, watchPlans } from './map_util.mjs';
import { logText } from './page_util.mjs';

const M_PER_DEG = 111320;

// A closed square way of half-size h metres around lat, lon, as Overpass gives geometry.
function square(lat, lon, h) {
  const dlat = h / M_PER_DEG;
  const dlon = h / (M_PER_DEG * Math.cos(lat * Math.PI / 180));
  const ring = [[-1, -1], [1, -1], [1, 1], [-1, 1], [-1, -1]];
  return ring.map(([a, b]) => ({ lat: lat + a * dlat, lon: lon + b * dlon }));
}

const way = (id, tags, geometry) => ({ type: 'way', id, tags, geometry });

// Answers of the stub Overpass service, in turn.
const OSM = [
  // Three buildings close together (one 70 m tall) and a wood: two zones.
  [way(1, { building: 'yes', height: '70' }, square(35.9545, 14.3590, 10)),
    way(2, { building: 'yes', 'building:levels': '4' }, square(35.9545, 14.3593, 10)),
    way(3, { building: 'yes' }, square(35.9548, 14.3590, 10)),
    way(4, { natural: 'wood' }, square(35.9565, 14.3612, 30))],
  // A wood somewhere else, no building: one zone and no height.
  [way(5, { landuse: 'forest' }, square(35.9540, 14.3615, 25))],
  // A shed too small to be a zone.
  [way(6, { building: 'shed' }, square(35.9550, 14.3600, 3))],
];
const STUB = { osm: [] };

const suite = useSuite({
  stub: (request, body) => {
    if (request.method === 'POST' && body.startsWith('data=')) {
      const elements = STUB.osm.shift() || [];
      return { body: JSON.stringify({ version: 0.6, elements }) };
    }
    return { status: 503, type: 'text/plain', body: '' };
  },
});

const GAP_ZONE = { name: 'Gap 1', kind: 'gap', polygon: [[35.9571, 14.3572], [35.9571, 14.3580], [35.9566, 14.3580]] };

function storageWith(params) {
  return { ...DESKTOP, qv3_params: JSON.stringify({ mission_type: 'grid', ...params }) };
}

async function openSection(page, title) {
  await page.locator(`#panel .sec[data-sec="${title}"] .sech`).click();
}

const zones = (page) => page.evaluate(() => JSON.parse(QVTest.P.zones));


// Screen point of a map position.
function screenOf(page, ll) {
  return page.evaluate((p) => {
    const box = QVTest.map.getContainer().getBoundingClientRect();
    const q = QVTest.map.latLngToContainerPoint(p);
    return [q.x + box.left, q.y + box.top];
  }, ll);
}

async function tapCorners(page, corners) {
  const points = [];
  for (const c of corners) points.push(await screenOf(page, c));
  await clickAll(page, points);
}

const ZONE_CORNERS = [[35.9548, 14.3584], [35.9548, 14.3594], [35.9556, 14.3594], [35.9556, 14.3584]];

suite.test('zones: drawn by taps, Find twice keeps hand-drawn and gap zones, drawn dashed on the map', async (page) => {
  STUB.osm = OSM.map((elements) => elements);
  await ready(page);
  await outline(page, FIELD);
  await planned(page);
  await openSection(page, 'Detail zones');
  assert.equal(await page.locator('#zlist .zrow').count(), 1);

  // Drawing: two corners are dropped, four make a zone.
  await page.click('#zDraw');
  assert.equal(await page.textContent('#zDraw'), '✓ Finish zone');
  await page.waitForSelector('#zFinish');
  assert.ok((await logText(page)).includes('Tap the corners of the zone on the map, then press “Finish zone”.'));
  await tapCorners(page, ZONE_CORNERS.slice(0, 2));
  await page.click('#zDraw');
  assert.equal(await page.locator('#zFinish').count(), 0);
  assert.equal((await zones(page)).length, 1);
  assert.equal(await page.evaluate(() => QVTest.ZN.preview.getLayers().length), 0);

  await page.click('#zDraw');
  await tapCorners(page, ZONE_CORNERS);
  assert.equal(await page.evaluate(() => QVTest.ZN.preview.getLayers().length > 0), true);
  await page.click('#zFinish');
  let list = await zones(page);
  assert.equal(list.length, 2);
  const drawn = list[1];
  assert.deepEqual({ ...drawn, polygon: undefined }, {
    name: 'Zone 2', kind: 'manual', polygon: undefined, front_overlap: 88, side_overlap: 78, alt_mult: 0.85,
  });
  drawn.polygon.forEach(([lat, lon], i) => {
    assert.ok(Math.abs(lat - ZONE_CORNERS[i][0]) < 2e-5 && Math.abs(lon - ZONE_CORNERS[i][1]) < 2e-5, `corner ${i}`);
  });
  assert.equal(await page.textContent('#zDraw'), '＋ Draw zone');

  // Find: the buildings and the wood become zones; the flight is too low for 70 m.
  const plans = watchPlans(page);
  await page.click('#zOsm');
  await page.waitForFunction(() => document.getElementById('zMsg').textContent.includes('zone(s)'));
  assert.equal(await page.textContent('#zMsg'), '2 zone(s) from 4 OSM objects. Tallest building ≈ 70 m.');
  await page.waitForSelector('#toasts .toast.crit');
  assert.ok((await logText(page)).includes('Flight altitude 80 m is too low for a 70 m building (OSM) – raise it to at least 90 m.'));
  list = await zones(page);
  assert.deepEqual(list.map((z) => z.kind), ['gap', 'manual', 'veg', 'building']);
  await planSent(plans, (params) => params.zones === JSON.stringify(list));

  // Find again: only the OpenStreetMap zones are replaced.
  await page.click('#zOsm');
  await page.waitForFunction(() => document.getElementById('zMsg').textContent === '1 zone(s) from 1 OSM objects.');
  list = await zones(page);
  assert.deepEqual(list.map((z) => [z.kind, z.name]), [['gap', 'Gap 1'], ['manual', 'Zone 2'], ['veg', list[2].name]]);
  // The map follows the list with the next plan request, a debounce later.
  await planSent(plans, (params) => params.zones === JSON.stringify(list));

  // Nothing big enough: the message only.
  await page.click('#zOsm');
  await page.waitForFunction(() => document.getElementById('zMsg').textContent === '1 features found, no clusters big enough.');
  assert.equal((await zones(page)).length, 3);
  assert.equal(await page.locator('#zlist .zrow').count(), 3);

  // On the map: dashed, in the kind's colour, named.
  const drawnOnMap = await page.evaluate(() => QVTest.ZN.layer.getLayers().map((l) => ({
    colour: l.options.color, dash: l.options.dashArray, weight: l.options.weight, fill: l.options.fillOpacity,
    tip: l.getTooltip().getContent(),
  })));
  assert.deepEqual(drawnOnMap.map((z) => [z.colour, z.tip]),
    [['#ff4d4d', 'Gap 1'], ['#c27af2', 'Zone 2'], ['#6be36b', list[2].name]]);
  for (const z of drawnOnMap) assert.deepEqual([z.dash, z.weight, z.fill], ['5 4', 2, 0.12]);
  // Another mission type hides them.
  await page.click('#modes [data-mode="orbit"]');
  await page.waitForFunction(() => QVTest.ZN.layer.getLayers().length === 0);
}, { storage: storageWith({ zones: JSON.stringify([GAP_ZONE]) }) });

suite.test('zone list: override fields store without a rebuild, show and delete', async (page) => {
  const a = { name: 'North roofs', kind: 'building', polygon: ZONE_CORNERS, front_overlap: 85, side_overlap: 80, grid_pattern: 'crosshatch', gimbal_pitch: -65, alt_mult: 0.85 };
  const b = { name: '', kind: 'manual', polygon: [[35.9560, 14.3600], [35.9560, 14.3610], [35.9567, 14.3605]] };
  await ready(page);
  await outline(page, FIELD);
  await planned(page);
  await openSection(page, 'Detail zones');
  const row = (i) => page.locator(`#zlist .zrow[data-z="${i}"]`);
  assert.equal(await row(1).locator('.zname').getAttribute('placeholder'), 'Zone');
  assert.equal(await row(1).locator('[data-zf="alt_mult"]').inputValue(), '1');
  assert.equal(await row(1).locator('[data-zf="front_overlap"]').getAttribute('placeholder'), 'main');
  assert.deepEqual(await row(0).locator('[data-zf="grid_pattern"] option').allTextContents(),
    ['Main', 'Grid', 'Cross', 'Obl. 4', 'Obl. 5']);
  await row(0).evaluate((el) => { el.dataset.mark = 'same'; });

  const plans = watchPlans(page);
  await row(0).locator('[data-zf="front_overlap"]').fill('90');
  await row(0).locator('[data-zf="front_overlap"]').press('Tab');
  await row(0).locator('[data-zf="side_overlap"]').fill('');
  await row(0).locator('[data-zf="side_overlap"]').press('Tab');
  await row(0).locator('[data-zf="grid_pattern"]').selectOption('');
  await row(1).locator('[data-zf="grid_pattern"]').selectOption('oblique4');
  await row(1).locator('.zname').fill('<i>Tower</i>');
  await row(1).locator('.zname').press('Tab');
  let list = await zones(page);
  assert.deepEqual([list[0].front_overlap, list[0].side_overlap, list[0].grid_pattern, list[0].gimbal_pitch], [90, null, null, -65]);
  assert.deepEqual([list[1].grid_pattern, list[1].name], ['oblique4', '<i>Tower</i>']);
  assert.equal(await row(0).getAttribute('data-mark'), 'same');
  await planSent(plans, (params) => params.zones === JSON.stringify(list));
  // The name on the map is text, never markup.
  const tip = await page.evaluate(() => {
    const layer = QVTest.ZN.layer.getLayers()[1];
    layer.openTooltip();
    const el = layer.getTooltip().getElement();
    return { text: el.textContent, tags: el.querySelectorAll('i').length };
  });
  assert.deepEqual(tip, { text: '<i>Tower</i>', tags: 0 });

  // Show fits the map to the zone.
  await row(1).locator('[data-zact="show"]').click();
  const fit = await page.evaluate((corners) => {
    const zone = L.latLngBounds(corners);
    const view = QVTest.map.getBounds();
    return { inside: view.contains(zone), share: (zone.getNorth() - zone.getSouth()) / (view.getNorth() - view.getSouth()) };
  }, b.polygon);
  assert.ok(fit.inside && fit.share > 0.3, JSON.stringify(fit));

  // Delete rebuilds the list.
  await row(0).locator('[data-zact="del"]').click();
  list = await zones(page);
  assert.deepEqual(list.map((z) => z.name), ['<i>Tower</i>']);
  assert.equal(await page.locator('#zlist .zrow').count(), 1);
  assert.equal(await row(0).getAttribute('data-mark'), null);
  await row(0).locator('[data-zact="del"]').click();
  assert.equal(await page.textContent('#zlist'), 'No zones.');
}, { storage: storageWith({ zones: JSON.stringify([{ name: 'North roofs', kind: 'building', polygon: ZONE_CORNERS, front_overlap: 85, side_overlap: 80, grid_pattern: 'crosshatch', gimbal_pitch: -65, alt_mult: 0.85 }, { name: '', kind: 'manual', polygon: [[35.9560, 14.3600], [35.9560, 14.3610], [35.9567, 14.3605]] }]) }) });

suite.test('zone fields and the gap minimum typed out of range are held to their ranges with the range message', async (page) => {
  await ready(page);
  await outline(page, FIELD);
  await planned(page);
  await openSection(page, 'Detail zones');
  const plans = watchPlans(page);
  const field = (key) => page.locator(`#zlist .zrow[data-z="0"] [data-zf="${key}"]`);
  const cases = [
    ['alt_mult', '5', 1.5, 'Altitude ×: 5 is outside the range 0.3 – 1.5 - set to 1.5.'],
    ['side_overlap', '5', 40, 'Side %: 5 is outside the range 40 – 95 - set to 40.'],
    ['front_overlap', '120', 95, 'Front %: 120 is outside the range 50 – 95 - set to 95.'],
    ['gimbal_pitch', '20', -30, 'Gimbal °: 20 is outside the range -90 – -30 - set to -30.'],
    ['gimbal_pitch', '-120', -90, 'Gimbal °: -120 is outside the range -90 – -30 - set to -90.'],
    ['alt_mult', '0.9', 0.9, null],
  ];
  for (const [key, typed, held, message] of cases) {
    const logged = await page.evaluate(() => QVTest.MSG.log.length);
    await field(key).fill(typed);
    await field(key).press('Tab');
    assert.equal((await zones(page))[0][key], held, `${key} ${typed}`);
    assert.equal(await field(key).inputValue(), String(held));
    const log = await page.evaluate(() => QVTest.MSG.log.map((m) => `${m.level} ${m.text}`));
    assert.deepEqual(log.slice(0, log.length - logged), message ? [`info ${message}`] : [], `${key} ${typed}`);
  }
  // The plan goes out with the held values only.
  const list = await zones(page);
  assert.deepEqual([list[0].alt_mult, list[0].side_overlap, list[0].front_overlap, list[0].gimbal_pitch], [0.9, 40, 95, -90]);
  await planSent(plans, (params) => params.zones === JSON.stringify(list));

  await openSection(page, 'After the flight: gap check');
  for (const [typed, held] of [['0', '1'], ['-3', '1'], ['40', '12'], ['5', '5']]) {
    await page.fill('#gapMin', typed);
    await page.locator('#gapMin').press('Tab');
    assert.equal(await page.inputValue('#gapMin'), held, typed);
    assert.equal(await page.evaluate(() => QVTest.gapMinimum()), Number(held));
  }
  assert.match(await logText(page), /Minimum images per spot: -3 is outside the range 1 – 12 - set to 1\./);
}, { storage: storageWith({ zones: JSON.stringify([{ name: 'Roofs', kind: 'manual', polygon: ZONE_CORNERS }]) }) });

// ---- JPEGs with the drone maker's XMP properties --------------------------------

const XMP_HEAD = 'http://ns.adobe.com/xap/1.0/\0';

// A real baseline JPEG from the browser's encoder, as bytes.
async function plainJpeg(page) {
  const b64 = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 8;
    c.height = 8;
    const g = c.getContext('2d');
    g.fillStyle = '#4a7';
    g.fillRect(0, 0, 8, 8);
    return c.toDataURL('image/jpeg', 0.8).split(',')[1];
  });
  return Buffer.from(b64, 'base64');
}

function segment(marker, payload) {
  const head = Buffer.from([0xff, marker, 0, 0]);
  head.writeUInt16BE(payload.length + 2, 2);
  return Buffer.concat([head, payload]);
}

// The JPEG with comment segments of `pad` bytes in all before an XMP segment.
function withXmp(jpeg, xmp, pad = 0) {
  const parts = [jpeg.subarray(0, 2)];
  for (let left = pad; left > 0; left -= 60000) parts.push(segment(0xfe, Buffer.alloc(Math.min(60000, left) - 4, 0x20)));
  if (xmp) parts.push(segment(0xe1, Buffer.from(XMP_HEAD + xmp, 'latin1')));
  parts.push(jpeg.subarray(2));
  return Buffer.concat(parts);
}

// An XMP packet as the drone writes it: properties as attributes, or (elements) as tags.
function xmpOf(props, elements = false) {
  const ns = 'xmlns:drone-dji="http://www.dji.com/drone-dji/1.0/"';
  const body = elements
    ? `<rdf:Description rdf:about="" ${ns}>${Object.entries(props).map(([k, v]) => `<drone-dji:${k}> ${v}</drone-dji:${k}>`).join('')}</rdf:Description>`
    : `<rdf:Description rdf:about="" ${ns} ${Object.entries(props).map(([k, v]) => `drone-dji:${k}="${v}"`).join(' ')}/>`;
  return '<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">' +
    `<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">${body}</rdf:RDF></x:xmpmeta><?xpacket end="w"?>`;
}

const signed = (v, d) => (v >= 0 ? '+' : '') + v.toFixed(d);

// Photos over the western half of the field at 60 m, nadir, with the expected records.
function westernPhotos(jpeg) {
  const files = [];
  const expected = [];
  let n = 0;
  for (let lat = 35.9532; lat <= 35.9574; lat += 0.0003) {
    for (let lon = 14.3572; lon <= 14.3593; lon += 0.0004) {
      n++;
      const rec = { lat: Number(lat.toFixed(6)), lon: Number(lon.toFixed(6)), alt: 60.1, yaw: 90, pitch: -89.9 };
      // Vary the forms: some as tags, some with only the aircraft's yaw, some with no height or pitch.
      const props = { GpsLatitude: signed(rec.lat, 6), GpsLongitude: signed(rec.lon, 6) };
      if (n % 5 !== 0) props.RelativeAltitude = signed(rec.alt, 2);
      else rec.alt = 60;
      if (n % 3 === 0) props.FlightYawDegree = signed(rec.yaw, 1);
      else props.GimbalYawDegree = signed(rec.yaw, 2);
      if (n % 7 !== 0) props.GimbalPitchDegree = signed(rec.pitch, 2);
      else rec.pitch = -90;
      files.push({ name: `DJI_${String(n).padStart(4, '0')}.JPG`, mimeType: 'image/jpeg', buffer: withXmp(jpeg, xmpOf(props, n % 4 === 0)) });
      expected.push(rec);
    }
  }
  return { files, expected };
}

suite.test('gap check: JPEG positions read in the page, the gap figures and overlay, the re-fly mission and back', async (page) => {
  await ready(page);
  await outline(page, FIELD);
  await planned(page);
  await openSection(page, 'After the flight: gap check');
  assert.equal(await page.inputValue('#gapMin'), '4');
  assert.equal(await page.locator('#gapMake').count(), 0);

  // Without files: nothing is read.
  await page.click('#gapGo');
  await page.waitForFunction(() => QVTest.MSG.log.some((m) => m.text === 'Choose the photos first.' && m.level === 'crit'));

  const jpeg = await plainJpeg(page);
  const { files, expected } = westernPhotos(jpeg);
  // Files without the properties, one whose properties start past the first 180,000 bytes
  // (skipped) and one whose properties end just inside them (read).
  const far = { GpsLatitude: '+35.955', GpsLongitude: '+14.36' };
  const lateXmp = withXmp(jpeg, xmpOf(far), 180000);
  const nearXmp = withXmp(jpeg, xmpOf({ GpsLatitude: '+35.9551', GpsLongitude: '+14.3581', GimbalYawDegree: '-12.5' }), 178000);
  assert.ok(nearXmp.indexOf('GpsLongitude') < 180000 && lateXmp.indexOf('GpsLatitude') > 180000);
  const chosen = [
    ...files.slice(0, 30),
    { name: 'PANO_0001.JPG', mimeType: 'image/jpeg', buffer: jpeg },
    { name: 'LATE.JPG', mimeType: 'image/jpeg', buffer: lateXmp },
    { name: 'NOLON.JPG', mimeType: 'image/jpeg', buffer: withXmp(jpeg, xmpOf({ GpsLatitude: '+35.955' })) },
    { name: 'NEAR.JPG', mimeType: 'image/jpeg', buffer: nearXmp },
    ...files.slice(30),
  ];
  const want = [...expected.slice(0, 30), { lat: 35.9551, lon: 14.3581, alt: 60, yaw: -12.5, pitch: -90 }, ...expected.slice(30)];
  await page.setInputFiles('#gapFiles', chosen);
  await page.evaluate(() => {
    window.gapLines = [];
    new MutationObserver(() => window.gapLines.push(document.getElementById('gapMsg').textContent)).observe(document.getElementById('gapMsg'), { childList: true, characterData: true, subtree: true });
  });
  const request = page.waitForRequest('**/api/gaps');
  const response = page.waitForResponse('**/api/gaps');
  await page.click('#gapGo');
  const sent = (await request).postDataJSON();
  const reply = await (await response).json();
  assert.deepEqual(sent.photos, want);
  assert.deepEqual(sent.polygon, FIELD);
  assert.equal(sent.min_images, 4);
  assert.equal(sent.params.front_overlap, 80);
  const n = chosen.length;
  const progress = await page.evaluate(() => window.gapLines.filter((t) => t.startsWith('Reading')));
  assert.deepEqual([...new Set(progress)], [20, 40, 60, 80].filter((i) => i <= n).map((i) => `Reading photo ${i} / ${n}…`));

  // The result line and the buttons follow the server's answer.
  await page.waitForSelector('#gapMake');
  assert.ok(reply.zones.length > 0 && reply.covered_pct < 95, JSON.stringify({ z: reply.zones.length, pct: reply.covered_pct }));
  assert.equal(await page.textContent('#gapMsg'),
    `${want.length} photos · ${reply.covered_pct.toFixed(1)} % of the area seen by enough images · ${reply.zones.length} gap area(s)`);
  assert.equal(await page.getAttribute('#gapMsg span', 'class'), 'gwarn');
  assert.equal((await page.$$eval('#gapFiles', (els) => els[0].files.length)), n, 'the rebuilt field keeps the choice');

  // The overlay: one pixel per cell, red under the minimum (stronger where no photo saw it), else faint green.
  const drawn = await page.evaluate(async () => {
    const layer = QVTest.GAP.overlay.getLayers()[0];
    const img = layer.getElement();
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const b = layer.getBounds();
    return { w: c.width, h: c.height, px: [...g.getImageData(0, 0, c.width, c.height).data], opacity: layer.options.opacity,
      bounds: [[b.getSouth(), b.getWest()], [b.getNorth(), b.getEast()]] };
  });
  const ov = reply.overlay;
  assert.deepEqual([drawn.w, drawn.h, drawn.opacity], [ov.nx, ov.ny, 0.8]);
  assert.deepEqual(drawn.bounds, ov.bounds);
  const kinds = new Set();
  ov.counts.forEach((count, j) => {
    const rgba = count < 4 ? [255, 60, 60, count === 0 ? 200 : 120] : [60, 220, 120, 40];
    kinds.add(rgba.join());
    const got = drawn.px.slice(4 * j, 4 * j + 4);
    assert.equal(got[3], rgba[3], `alpha of cell ${j}`);
    for (let k = 0; k < 3; k++) assert.ok(Math.abs(got[k] - rgba[k]) <= 8, `colour of cell ${j}: ${got} vs ${rgba}`);
  });
  assert.equal(kinds.size, 3, 'cells of every kind');
  await page.locator('#gapMsg').scrollIntoViewIfNeeded();
  await shot(page, 'gaps-desktop');

  // Re-fly: the gaps with 5 more overlap become the zones of a patch mission.
  const plans = watchPlans(page);
  await page.click('#gapMake');
  let list = await zones(page);
  assert.deepEqual(list, reply.zones.map((z) => ({ ...z, front_overlap: 85, side_overlap: 75 })));
  assert.equal(await page.isChecked('#c_zones_only'), true);
  assert.ok((await logText(page)).includes('Re-fly mission created from the gaps – export it like any other mission.'));
  await planSent(plans, (params) => params.zones_only === true && params.zones === JSON.stringify(list));
  await page.click('#gapBack');
  assert.deepEqual(await zones(page), []);
  assert.equal(await page.isChecked('#c_zones_only'), false);
  assert.equal(await page.locator('#gapBack').count(), 0);
  await planSent(plans, (params) => params.zones_only === false && params.zones === '[]');
}, { storage: DESKTOP });

suite.test('gap check: photos without the properties give the no-data message', async (page) => {
  await ready(page);
  await outline(page, FIELD);
  await planned(page);
  await openSection(page, 'After the flight: gap check');
  const jpeg = await plainJpeg(page);
  const gaps = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/gaps')) gaps.push(r); });
  await page.setInputFiles('#gapFiles', ['A', 'B', 'C'].map((name) => ({ name: `${name}.JPG`, mimeType: 'image/jpeg', buffer: jpeg })));
  await page.click('#gapGo');
  await page.waitForFunction(() => document.getElementById('gapMsg').textContent === 'No DJI position data found in those files.');
  assert.equal(gaps.length, 0);
  assert.equal(await page.isEnabled('#gapGo'), true);
}, { storage: DESKTOP });

suite.test('gap check: 300 photos of 10 MB are read a slice at a time while the page keeps drawing', async (page) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-gaps-'));
  try {
    await ready(page);
    await outline(page, FIELD);
    await planned(page);
    await openSection(page, 'After the flight: gap check');
    const jpeg = await plainJpeg(page);
    // Sparse files: 10 MB each on paper, a few kilobytes on disk.
    const paths = [];
    for (let i = 0; i < 300; i++) {
      const file = path.join(dir, `DJI_${String(i).padStart(4, '0')}.JPG`);
      const lat = 35.9535 + (i % 10) * 0.0004;
      const lon = 14.3575 + Math.floor(i / 10) % 10 * 0.0005;
      const bytes = i % 30 === 0 ? withXmp(jpeg, xmpOf({ GpsLatitude: signed(lat, 6), GpsLongitude: signed(lon, 6) })) : jpeg;
      fs.writeFileSync(file, bytes);
      fs.truncateSync(file, 10 * 1024 * 1024);
      paths.push(file);
    }
    await page.setInputFiles('#gapFiles', paths);
    await page.evaluate(() => {
      window.qvFrames = 0;
      window.seen = [];
      const tick = () => { window.qvFrames++; requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      new MutationObserver(() => window.seen.push([document.getElementById('gapMsg').textContent, window.qvFrames]))
        .observe(document.getElementById('gapMsg'), { childList: true, characterData: true, subtree: true });
    });
    const request = page.waitForRequest('**/api/gaps', { timeout: 60000 });
    await page.click('#gapGo');
    const sent = (await request).postDataJSON();
    assert.equal(sent.photos.length, 10);
    const seen = await page.evaluate(() => window.seen.filter(([t]) => t.startsWith('Reading')));
    assert.equal(new Set(seen.map(([t]) => t)).size, 15);
    assert.equal(seen.at(-1)[0], 'Reading photo 300 / 300…');
    // Frames were drawn between the first and the last progress line.
    assert.ok(seen.at(-1)[1] > seen[0][1], `frames ${seen[0][1]} → ${seen.at(-1)[1]}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}, { storage: DESKTOP });

// The project's own zones: one drawn by hand, one from OpenStreetMap.
const OWN_ZONES = JSON.stringify([
  { name: 'Barn', kind: 'manual', polygon: ZONE_CORNERS, front_overlap: 88, side_overlap: null, alt_mult: 1, grid_pattern: null, gimbal_pitch: null },
  { name: 'Wood 1', kind: 'veg', polygon: [[35.9560, 14.3600], [35.9565, 14.3600], [35.9565, 14.3610]] },
]);
const SHED = { name: 'Shed', kind: 'manual', polygon: [[35.9540, 14.3600], [35.9542, 14.3600], [35.9542, 14.3602]] };
// The gap with the re-fly mission's 5 more overlap than the main plan's 80 / 70.
const REFLY_GAP = { ...GAP_ZONE, front_overlap: 85, side_overlap: 75 };

// Steps between "Create re-fly mission" and "Back to full plan", with the zones flown in the patch and those after going back.
const REFLY_CASES = [
  { steps: 'once', between: [], patch: [REFLY_GAP], back: (own) => own },
  { steps: 'twice', between: ['make'], patch: [REFLY_GAP], back: (own) => own },
  { steps: 'with a zone drawn in the patch', between: ['shed'], patch: [REFLY_GAP, SHED], back: (own) => [...own, SHED] },
];

suite.test('the re-fly mission flies only its gaps, and going back restores exactly the project\'s zones', async (page) => {
  await ready(page);
  await outline(page, FIELD);
  await planned(page);
  await openSection(page, 'After the flight: gap check');
  const own = JSON.parse(OWN_ZONES);
  const plans = watchPlans(page);
  for (const c of REFLY_CASES) {
    plans.length = 0;
    await page.evaluate((text) => QVTest.set('zones', text), OWN_ZONES);
    // A gap result as the server answers it (the route itself is checked above).
    await page.evaluate((gap) => { QVTest.GAP.result = { photos: 40, covered_pct: 81.5, zones: [gap] }; QVTest.render(); }, GAP_ZONE);
    await page.click('#gapMake');
    for (const step of c.between) {
      if (step === 'make') await page.click('#gapMake');
      else await page.evaluate((zone) => QVTest.zonesStore([...QVTest.zonesList(), zone]), SHED);
    }
    const patch = c.patch;
    assert.deepEqual(await zones(page), patch, c.steps);
    await planSent(plans, (params) => params.zones_only === true && params.zones === JSON.stringify(patch));
    // The map shows the zones flown, no more.
    assert.equal(await page.evaluate(() => QVTest.ZN.layer.getLayers().length), patch.length, c.steps);
    await page.click('#gapBack');
    assert.equal(await page.isChecked('#c_zones_only'), false, c.steps);
    const back = c.back(own);
    assert.deepEqual(await zones(page), back, c.steps);
    if (!c.between.length) assert.equal(await page.evaluate(() => QVTest.P.zones), OWN_ZONES, 'the very text of before');
    await planSent(plans, (params) => params.zones_only === false && JSON.stringify(JSON.parse(params.zones)) === JSON.stringify(back));
  }
  await openSection(page, 'Detail zones');
  await page.locator('#zlist').scrollIntoViewIfNeeded();
  await shot(page, 'gaps-back-to-full-plan');
}, { storage: DESKTOP });

// A zone the pilot drew, with values of its own.
const MY_ROOF = { name: 'My roof', kind: 'manual', polygon: ZONE_CORNERS, front_overlap: 90, side_overlap: 85, alt_mult: 0.8, grid_pattern: 'crosshatch', gimbal_pitch: -70 };

// The first zone row as the pilot reads it in "Detail zones".
async function firstZoneRow(page) {
  await page.evaluate(() => QVTest.openSection('Detail zones'));
  const row = page.locator('#zlist .zrow[data-z="0"]');
  await row.waitFor();
  const value = (key) => row.locator(`[data-zf="${key}"]`).inputValue();
  return { rows: await page.locator('#zlist .zrow').count(), name: await value('name'), front: await value('front_overlap'),
    side: await value('side_overlap'), alt: await value('alt_mult'), pattern: await value('grid_pattern'), gimbal: await value('gimbal_pitch') };
}

// What happens between "Create re-fly mission" and "Back to full plan"; resolves
// with the page on which Back is pressed (and its context when it is another).
const REFLY_THROUGH = [
  { name: 'no reload', act: async (page) => ({ page }) },
  {
    name: 'a reload',
    act: async (page) => {
      await page.reload();
      await ready(page);
      return { page };
    },
  },
  {
    name: 'a save during the re-fly, opened in a fresh page',
    act: async (page) => {
      await page.click('#bOpen');
      await page.click('#dlgBox [data-st="save"]');
      await page.fill('#stName', 'Roof re-fly');
      await page.click('#stSave');
      await page.waitForFunction(() => !document.getElementById('dlg').classList.contains('on'));
      const opened = await suite.openPage({ storage: DESKTOP });
      await ready(opened.page);
      await opened.page.click('#bOpen');
      await opened.page.selectOption('#stList', { label: await opened.page.locator('#stList option', { hasText: 'Roof re-fly' }).textContent() });
      await opened.page.click('#stOpen');
      return opened;
    },
  },
];

for (const through of REFLY_THROUGH) {
  suite.test(`"Back to full plan" brings the hand-drawn zone back after ${through.name}`, async (page) => {
    await ready(page);
    await outline(page, FIELD);
    await planned(page);
    await page.evaluate(() => QVTest.openSection('After the flight: gap check'));
    await page.evaluate((gap) => { QVTest.GAP.result = { photos: 40, covered_pct: 81.5, zones: [gap] }; QVTest.render(); }, GAP_ZONE);
    await page.click('#gapMake');
    await planned(page);
    const seen = await through.act(page);
    try {
      const on = seen.page;
      await planned(on);
      // The re-fly mission flies its gap only.
      assert.deepEqual((await zones(on)).map((z) => z.name), ['Gap 1'], through.name);
      await on.evaluate(() => QVTest.openSection('After the flight: gap check'));
      const plans = watchPlans(on);
      await on.click('#gapBack');
      assert.equal(await on.evaluate(() => QVTest.P.zones), JSON.stringify([MY_ROOF]), through.name);
      await planSent(plans, (params) => params.zones_only === false && params.zones === JSON.stringify([MY_ROOF]));
      assert.deepEqual(await firstZoneRow(on),
        { rows: 1, name: 'My roof', front: '90', side: '85', alt: '0.8', pattern: 'crosshatch', gimbal: '-70' }, through.name);
      if (seen.problems) assert.equal(seen.problems.length, 0, seen.problems.join('\n'));
    } finally {
      if (seen.context) await seen.context.close();
    }
  }, { storage: storageWith({ zones: JSON.stringify([MY_ROOF]) }) });
}
