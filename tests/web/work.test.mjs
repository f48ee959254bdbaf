// The working state over a reload: what was drawn and not saved (the outline,
// the project's missions, zones, video key points, the name and the item that
// autosaves) comes back and is planned; a first visit and a stored state that
// cannot be read boot as with empty storage.
import assert from 'node:assert/strict';
import { shot, useSuite } from './harness.mjs';
import { clickAll, DESKTOP, FIELD, outline, planned, ready } from './map_util.mjs';

const suite = useSuite();

const COMPACT = { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false }) };
const TAKEOFF = [35.9528, 14.3568];
const TOWER = [35.9552, 14.3660];
const ZONE = { name: 'Barn', kind: 'manual', polygon: [[35.954, 14.358], [35.954, 14.359], [35.955, 14.359]], front_overlap: 88 };
const KEYS = [[35.9560, 14.3640], [35.9565, 14.3650], [35.9560, 14.3660]].map(([lat, lon]) => ({ lat, lon, alt: 30, speed: 0, hold: 0, yaw_mode: 'path', yaw: 0, pitch_mode: 'angle', pitch: -15, poi: 0 }));

const snap = (page) => page.evaluate(() => JSON.stringify(QVTest.snapObj()));
const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#pjl .pjrow .stt b')].map((b) => b.textContent));

// The history holds the current state, so the working state was written with it.
const settled = (page) => page.waitForFunction(() => QVTest.HIST.idx >= 0 && QVTest.HIST.list[QVTest.HIST.idx] === JSON.stringify(QVTest.snapObj()));

// The field in view, clear of the floating boxes over the map's edges; its corners on the page.
async function fieldCorners(page) {
  await page.evaluate((b) => QVTest.map.fitBounds(b, { animate: false, padding: [260, 260] }), [FIELD[0], FIELD[2]]);
  return page.evaluate((pts) => pts.map((p) => {
    const q = QVTest.map.latLngToContainerPoint(p);
    const box = QVTest.map.getContainer().getBoundingClientRect();
    return [Math.round(q.x + box.left), Math.round(q.y + box.top)];
  }), FIELD);
}

const LAYOUTS = [
  {
    layout: 'desktop',
    opts: { storage: DESKTOP },
    // Drawn by clicks on the map, as a pilot does.
    draw: async (page) => {
      const corners = await fieldCorners(page);
      await page.click('.leaflet-draw-draw-polygon');
      await clickAll(page, [...corners, corners[0]]);
      await page.waitForFunction(() => QVTest.poly !== null);
    },
  },
  {
    layout: 'compact',
    opts: { storage: COMPACT, viewport: { width: 960, height: 540 } },
    draw: (page) => outline(page, FIELD),
  },
];

for (const c of LAYOUTS) {
  suite.test(`${c.layout}: a reload brings back the drawing, the missions, the name and the autosaving item, then plans them`, async (page) => {
    await ready(page);
    await page.waitForFunction(() => QVTest.HIST.list.length === 1);
    await c.draw(page);
    const drawn = await page.evaluate(() => QVTest.shapePoints(QVTest.poly));
    await page.evaluate(({ zone, takeoff, tower, keys }) => {
      document.getElementById('fname').value = 'Hill farm';
      QVTest.setTakeoff(takeoff);
      QVTest.set('zones', JSON.stringify([zone]));
      // A second mission: a video shot, and a third: a tower orbit.
      QVTest.projectNew();
      QVTest.set('mission_type', 'video');
      QVTest.set('vpts', JSON.stringify(keys));
      QVTest.projectNew();
      QVTest.set('mission_type', 'orbit');
      QVTest.setPoi(tower);
      QVTest.PROJ.list[2].name = 'Tower';
      QVTest.render();
      // Back to the area map, which stays active.
      QVTest.projectActivate(0, false);
      QVTest.storeCur = { name: 'Hill farm', kind: 'project' };
      QVTest.histPush();
    }, { zone: ZONE, takeoff: TAKEOFF, tower: TOWER, keys: KEYS });
    await settled(page);
    const before = await snap(page);
    assert.deepEqual(JSON.parse(before).missions.map((m) => m.params.mission_type), ['grid', 'video', 'orbit']);
    // Saved into the item, as the store dialog's Save does.
    assert.equal(await page.evaluate(() => QVTest.storeSave('Hill farm', 'project', true)), true);
    await page.waitForFunction(() => /^● autosave on · Hill farm · \d\d:\d\d$/.test(document.getElementById('asState').textContent));

    // The reloaded page's first plan: the restored chain of three.
    const plan = page.waitForRequest((r) => r.url().endsWith('/api/plan') && (JSON.parse(r.postData()).chain || []).length === 3);
    await page.reload();
    await ready(page);
    const body = JSON.parse((await plan).postData());
    assert.deepEqual(body.polygon, drawn);
    assert.deepEqual(body.chain.map((m) => [m.name, m.params.mission_type]), [['Area map', 'grid'], ['Video path', 'video'], ['Tower', 'orbit']]);
    assert.equal(body.chain[1].params.vpts, JSON.stringify(KEYS));
    await page.waitForFunction(() => QVTest.HIST.list.length === 1);
    assert.equal(await snap(page), before);
    assert.deepEqual(JSON.parse(await page.evaluate(() => QVTest.P.zones)), [ZONE]);
    assert.deepEqual(await rows(page), ['Area map', 'Video path', 'Tower']);
    assert.equal(await page.inputValue('#fname'), 'Hill farm');
    // The item goes on autosaving; opening the page wrote nothing into it.
    assert.equal(await page.locator('#asState').textContent(), '● autosave on · Hill farm');
    const stored = await page.evaluate(async () => (await QVTest.getJson('/api/store/load?name=Hill%20farm&kind=project')).data);
    assert.deepEqual(stored, JSON.parse(before));
    // The restored outline is in view.
    assert.ok(await page.evaluate(() => QVTest.map.getBounds().contains(QVTest.poly.getBounds())));
    await planned(page);
    await shot(page, `work-reloaded-${c.layout}`);
  }, c.opts);
}

suite.test('a first visit, and stored working states that cannot be read, boot as with empty storage', async (page) => {
  await ready(page);
  await page.waitForFunction(() => QVTest.HIST.list.length === 1);
  const fresh = await snap(page);
  assert.deepEqual(await page.evaluate(() => [QVTest.poly, document.getElementById('fname').value, QVTest.PROJ.list.length, document.getElementById('asState').textContent]), [null, 'survey', 1, '']);
  const unreadable = [
    ['not JSON', '{"polygon": [[35.9'],
    ['a list', JSON.stringify([{ polygon: FIELD }])],
    ['an outline of texts', JSON.stringify({ polygon: [['a', 'b'], ['c', 'd'], ['e', 'f']] })],
    ['missions not a list', JSON.stringify({ polygon: FIELD, missions: { a: 1 } })],
    ['a stored item without a name', JSON.stringify({ polygon: FIELD, store: { kind: 'project' } })],
    ['a stored item of another kind', JSON.stringify({ polygon: FIELD, store: { name: 'x', kind: 'mission' } })],
  ];
  for (const [what, text] of unreadable) {
    const other = await suite.openPage({ storage: { ...DESKTOP, qv_work: text } });
    try {
      await ready(other.page);
      await other.page.waitForFunction(() => QVTest.HIST.list.length === 1);
      assert.equal(await snap(other.page), fresh, what);
      assert.equal(await other.page.textContent('#asState'), '', what);
      assert.deepEqual(other.problems, [], what);
    } finally {
      await other.context.close();
    }
  }
}, { storage: DESKTOP });

// The working state is written with the edit itself, not when the undo history settles
// (350 ms later): the page's clock is held so that the history cannot settle before the reload.
suite.test('a reload right after the first plan answer of a new outline brings the outline back', async (page) => {
  await ready(page);
  await page.waitForFunction(() => QVTest.HIST.list.length === 1);
  const corners = await fieldCorners(page);
  await page.click('.leaflet-draw-draw-polygon');
  await clickAll(page, corners);
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/plan') && JSON.parse(r.request().postData()).polygon !== null);
  await page.mouse.click(...corners[0]);
  // The plan leaves after its 220 ms; the history's step is still waiting when the answer is in.
  await page.clock.runFor(230);
  await answered;
  const drawn = await page.evaluate(() => ({ outline: QVTest.shapePoints(QVTest.poly), steps: QVTest.HIST.list.length }));
  assert.equal(drawn.steps, 1, 'no history step yet');
  await page.reload();
  await page.clock.resume();
  await ready(page);
  assert.deepEqual(await page.evaluate(() => QVTest.poly && QVTest.shapePoints(QVTest.poly)), drawn.outline);
}, { storage: DESKTOP });

// The first plan, made at boot for the restored outline, is fetched by the plan worker like
// every other: the page's own resource timings hold no plan request, the worker's hold it.
suite.test('the plan made at boot for a restored outline goes through the plan worker', async (page) => {
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/plan') && JSON.parse(r.request().postData()).polygon !== null);
  await page.goto(suite.link, { waitUntil: 'load' });
  await ready(page);
  await answered;
  await planned(page);
  assert.deepEqual(await page.evaluate(() => QVTest.shapePoints(QVTest.poly)), FIELD);
  const plansIn = () => performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/plan')).length;
  assert.equal(await page.evaluate(plansIn), 0, 'none from the page');
  const inWorkers = await Promise.all(page.workers().map((w) => w.evaluate(plansIn)));
  assert.equal(inWorkers.reduce((a, b) => a + b, 0), 1, 'one from the worker');
}, { storage: { ...DESKTOP, qv_work: JSON.stringify({ polygon: FIELD }) }, open: false });
