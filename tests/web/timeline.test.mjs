// The global timeline against the server's plan answer: the bar's length and
// mission marks, the drone on the flight trace (interpolated here on its own),
// the battery text, the stop-mode model without a trace, re-planning and playing.
import assert from 'node:assert/strict';
import { useSuite } from './harness.mjs';
import { DESKTOP, FIELD, outline, planned, ready } from './map_util.mjs';

const suite = useSuite();
const GRID = { ...DESKTOP, qv3_params: JSON.stringify({ mission_type: 'grid', battery_minutes: 9, capture_mode: 'distance' }) };

// Answers of /api/plan passed through change(answer).
async function rewritePlans(page, change) {
  // One route: the server's plan answers changed into the cases under test.
  await page.route('**/api/plan', async (route) => {
    const reply = await route.fetch();
    const answer = await reply.json();
    await route.fulfill({ json: change(answer) || answer });
  });
}

const text = async (page, id) => (await page.textContent(`#${id}`)).trim();

// Moves the map bar's slider like a user and returns the time it stands for.
async function slide(page, value, T) {
  await page.locator('#tlS').fill(String(value));
  return (value / 10000) * T;
}

const dist3 = (a, b) => Math.hypot(b[0] - a[0], b[1] - a[1], (b[2] || 0) - (a[2] || 0));

// Where the drone is at time t, from the answer alone: the mission whose span holds t,
// the flight clock after the climb-out, the trace's distance at that clock, and the
// point at that distance along the 3D path (as lat, lon interpolated on the same leg).
function expectedAt(answer, params, t) {
  let start = 0;
  let k = 0;
  const spans = answer.missions.map((m) => Math.max(1, m.time_min * 60));
  while (k < spans.length - 1 && t >= start + spans[k]) start += spans[k++];
  const m = answer.missions[k];
  const u = Math.min(spans[k], Math.max(0, t - start));
  const p3 = m.path3d;
  const tk = answer.scene && answer.scene.takeoff;
  const home = tk ? [tk[0], tk[1], 0] : [p3[0][0], p3[0][1], 0];
  const transit = Math.max(Number(params.transit_speed) || 0, 1);
  const clock = u - (dist3(home, p3[0]) / transit + 7.5);
  const { t: ts, s: ss } = m.sim;
  let s;
  if (clock <= ts[0]) s = 0;
  else if (clock >= ts[ts.length - 1]) s = ss[ss.length - 1];
  else {
    let j = 0;
    while (ts[j + 1] <= clock) j++;
    s = ss[j] + ((ss[j + 1] - ss[j]) * (clock - ts[j])) / (ts[j + 1] - ts[j]);
  }
  let acc = 0;
  for (let q = 0; q + 1 < p3.length; q++) {
    const len = dist3(p3[q], p3[q + 1]);
    if (acc + len >= s || q + 2 === p3.length) {
      const f = len > 0 ? Math.min(1, Math.max(0, (s - acc) / len)) : 0;
      return { lat: m.path[q][0] + (m.path[q + 1][0] - m.path[q][0]) * f, lon: m.path[q][1] + (m.path[q + 1][1] - m.path[q][1]) * f, k };
    }
    acc += len;
  }
  return { lat: m.path[0][0], lon: m.path[0][1], k };
}

function metres(a, b) {
  const ky = 110540;
  const kx = 111320 * Math.cos((a.lat * Math.PI) / 180);
  return Math.hypot((a.lat - b.lat) * ky, (a.lon - b.lon) * kx);
}

const droneAt = (page) => page.evaluate(() => {
  const ll = QVTest.TL.drone.getLatLng();
  return { lat: ll.lat, lon: ll.lng };
});

suite.test('two missions of 10 and 12 minutes make a 22-minute bar with one mark at 10/22', async (page) => {
  await ready(page);
  await rewritePlans(page, (a) => {
    a.missions = a.missions.slice(0, 2);
    a.missions[0].time_min = 10;
    a.missions[1].time_min = 12;
  });
  assert.ok((await page.locator('#tlb').getAttribute('class')).includes('off'));
  assert.ok(await page.locator('#tlS').isDisabled());
  assert.equal(await text(page, 'tlL1'), 'No mission planned yet');
  await outline(page, FIELD);
  const answer = await planned(page);
  assert.equal(answer.missions.length, 2, 'the field needs two batteries');
  assert.ok(!(await page.locator('#tlb').getAttribute('class')).includes('off'));
  await slide(page, 0, 1320);
  assert.ok((await text(page, 'tlL1')).includes(' · 0:00 / 22:00 · left 22:00 (this battery 10:00)'));
  const marks = page.locator('#tlM i');
  assert.equal(await marks.count(), 1);
  const left = parseFloat(await marks.first().evaluate((el) => el.style.left));
  assert.ok(Math.abs(left - (100 * 10) / 22) < 0.01, `mark at ${left} %`);
  const bar = await page.locator('#tlS').boundingBox();
  const mark = await marks.first().boundingBox();
  assert.ok(Math.abs(mark.x + mark.width / 2 - (bar.x + (bar.width * 10) / 22)) < 2);
  await slide(page, 5000, 1320);
  assert.ok((await text(page, 'tlL1')).startsWith('M2 (2/2) · WP '));
}, { storage: GRID });

suite.test('with a flight trace the drone stands where the trace puts it, and the battery ends at 100 − battery_pct', async (page) => {
  await ready(page);
  await outline(page, FIELD);
  const answer = await planned(page);
  const params = await page.evaluate(() => QVTest.P);
  assert.ok(answer.missions.length >= 2);
  for (const m of answer.missions) assert.ok(m.sim && m.sim.t.length >= 2, 'every mission has a trace');
  const spans = answer.missions.map((m) => Math.max(1, m.time_min * 60));
  const T = spans.reduce((x, y) => x + y, 0);
  let start = 0;
  for (let k = 0; k < spans.length; k++) {
    for (const f of [0.25, 0.5, 0.75]) {
      const value = Math.round(((start + f * spans[k]) / T) * 10000);
      const t = await slide(page, value, T);
      const want = expectedAt(answer, params, t);
      assert.equal(want.k, k);
      const got = await droneAt(page);
      assert.ok(metres(got, want) <= 1, `mission ${k + 1} at ${f}: ${metres(got, want).toFixed(2)} m off the trace`);
      assert.ok((await text(page, 'tlL1')).startsWith(`M${answer.missions[k].num || k + 1} (${k + 1}/${spans.length})`));
    }
    start += spans[k];
  }
  await slide(page, 10000, T);
  const lastM = answer.missions[answer.missions.length - 1];
  const line = await text(page, 'tlL2');
  assert.ok(line.includes(` · battery ${(100 - lastM.battery_pct).toFixed(0)} % · `), line);
  const photos = answer.missions.reduce((n, m) => n + m.photos.length, 0);
  assert.ok(line.startsWith(`photos ${photos} / ${photos} · 0 left`), line);
}, { storage: GRID });

suite.test('in stop mode without a trace the photo counter steps while the drone stands', async (page) => {
  await ready(page);
  await rewritePlans(page, (a) => {
    for (const m of a.missions) delete m.sim;
  });
  await page.evaluate(() => {
    QVTest.setPoi({ lat: 35.955, lng: 14.36 });
    QVTest.P.mission_type = 'orbit';
    QVTest.render();
    QVTest.replan();
  });
  const answer = await planned(page);
  assert.equal(answer.type, 'orbit');
  const T = answer.missions.reduce((n, m) => n + Math.max(1, m.time_min * 60), 0);
  const step = Math.max(1, Math.ceil((0.2 / T) * 10000));
  const samples = [];
  for (let v = 1500; v < 1500 + 120 * step && v <= 10000; v += step) {
    await slide(page, v, T);
    const taken = Number((await text(page, 'tlL2')).match(/^photos (\d+) \//)[1]);
    samples.push({ taken, at: await droneAt(page) });
  }
  // Standing still, the drone is at the photo the counter has just counted; the
  // counter steps from stop to stop and the drone moves in between.
  const photos = answer.missions[0].photos;
  let stands = 0;
  let moved = false;
  const counts = new Set();
  for (let k = 1; k < samples.length; k++) {
    const d = metres(samples[k].at, samples[k - 1].at);
    if (d > 0.05) moved = true;
    if (d >= 0.001 || samples[k].taken !== samples[k - 1].taken) continue;
    stands += 1;
    counts.add(samples[k].taken);
    const ph = photos[samples[k].taken - 1];
    assert.ok(ph && metres(samples[k].at, { lat: ph[0], lon: ph[1] }) < 1, `standing at photo ${samples[k].taken}`);
  }
  assert.ok(moved, 'the drone moves between photos');
  assert.ok(stands >= 3 && counts.size >= 2, `the drone stood ${stands} times at ${counts.size} photos`);
  assert.ok(samples[samples.length - 1].taken > samples[0].taken);
}, { storage: DESKTOP });

suite.test('re-planning at 40 % stays at 40 %; play at the end starts again from the beginning', async (page) => {
  await ready(page);
  await outline(page, FIELD);
  await planned(page);
  const seq0 = await page.evaluate(() => QVTest.PLAN.seq);
  await page.click('#askCtr');
  const first = await planned(page, seq0 + 1);
  const T1 = first.missions.reduce((n, m) => n + Math.max(1, m.time_min * 60), 0);
  await slide(page, 4000, T1);
  const seq = await page.evaluate(() => QVTest.PLAN.seq);
  await page.evaluate(() => QVTest.set('front_overlap', QVTest.P.front_overlap - 6));
  const second = await planned(page, seq + 1);
  const T2 = second.missions.reduce((n, m) => n + Math.max(1, m.time_min * 60), 0);
  assert.notEqual(Math.round(T1), Math.round(T2));
  assert.equal(await page.inputValue('#tlS'), '4000');
  const mmss = (s) => `${Math.floor(Math.round(s) / 60)}:${String(Math.round(s) % 60).padStart(2, '0')}`;
  assert.ok((await text(page, 'tlL1')).includes(` · ${mmss(0.4 * T2)} / ${mmss(T2)} · `));

  await slide(page, 10000, T2);
  // Read as the press is taken: any later, a busy machine's frames would have
  // played on at ×20 from wherever it started.
  const t = await page.evaluate(() => {
    document.getElementById('tlPlay').click();
    return QVTest.TL.t;
  });
  assert.equal(t, 0, 'play at the end starts again from the beginning');
  assert.equal(await text(page, 'tlPlay'), '❚❚');
  await page.waitForFunction(() => QVTest.TL.t > 0);
  assert.equal(await text(page, 'tlR'), '×20');
  await page.click('#tlR');
  assert.equal(await text(page, 'tlR'), '×60');
  await page.click('#tlPlay');
  assert.equal(await text(page, 'tlPlay'), '▶');
}, { storage: GRID });
