// A large plan answer (about 94,000 photos) arrives in pieces and is painted in
// slices: checked against the answer as the network delivered it, with
// Leaflet's own projection placing the photos on screen: every photo and path
// point is drawn, each photo where it belongs, nothing of an earlier plan stays,
// typing meanwhile is kept, and the 3D view holds the same photos.
import assert from 'node:assert/strict';
import { idle, shot, useSuite } from './harness.mjs';
import { DESKTOP, planned, ready } from './map_util.mjs';

const suite = useSuite();
const OBLIQUE = { mission_type: 'grid', grid_pattern: 'oblique5', altitude: 32, front_overlap: 85, side_overlap: 75 };
const storage = { ...DESKTOP, qv3_params: JSON.stringify(OBLIQUE) };

// A square of `side` metres with its south-west corner at (lat, lon), as [lat, lon] corners.
function square(lat, lon, side) {
  const dlat = side / 111320;
  const dlon = side / (111320 * Math.cos((lat * Math.PI) / 180));
  return [[lat, lon], [lat + dlat, lon], [lat + dlat, lon + dlon], [lat, lon + dlon]];
}
const LARGE = square(35.955, 14.36, 1000);

const settled = (page) => planned(page, 1, { timeout: 120000 });

// Draws `ring` and returns the plan answer as the server sent it, read here
// from the bytes passed on to the page.
async function planOf(page, ring) {
  const reply = new Promise((resolve) => {
    // One route, once: the answer's bytes as passed on to the page, whatever their size.
    page.route('**/api/plan', async (route) => {
      const response = await route.fetch();
      const body = await response.body();
      await route.fulfill({ response, body });
      resolve(JSON.parse(body.toString('utf8')));
    }, { times: 1 });
  });
  await page.evaluate((r) => QVTest.setPoly(r), ring);
  return reply;
}

// For every `step`-th photo of the answer: its alpha on the photo canvas at
// the spot where the map puts it. Also what the layers report as drawn.
function readDots(page, answer, step) {
  const photos = answer.missions.flatMap((m) => m.photos).filter((_, k) => k % step === 0);
  return page.evaluate((pts) => {
    const layer = QVTest.LG.photos.getLayers()[0];
    const cv = layer._canvas;
    const ctx = cv.getContext('2d', { willReadFrequently: true });
    const box = cv.getBoundingClientRect();
    const mapBox = QVTest.map.getContainer().getBoundingClientRect();
    const img = ctx.getImageData(0, 0, cv.width, cv.height).data;
    const alphaAt = (p) => {
      const c = QVTest.map.latLngToContainerPoint(p);
      const x = Math.round(c.x + mapBox.left - box.left);
      const y = Math.round(c.y + mapBox.top - box.top);
      return x < 0 || y < 0 || x >= cv.width || y >= cv.height ? -1 : img[4 * (y * cv.width + x) + 3];
    };
    return {
      alphas: pts.map(alphaAt),
      drawn: layer.drawnCount(),
      count: layer.count(),
      pathPoints: QVTest.LG.path.getLayers()[0].drawnPoints(),
    };
  }, photos);
}

suite.test('a large answer is drawn whole and in place, typing meanwhile is kept, and a smaller re-plan leaves nothing behind', async (page) => {
  await ready(page);
  await page.evaluate((r) => QVTest.map.fitBounds(r, { padding: [80, 80], animate: false }), LARGE);
  // Typing goes on from before the request until the answer is drawn.
  await page.click('#fname');
  await page.fill('#fname', '');
  const typed = [];
  const answerSeen = planOf(page, LARGE);
  let drawing = true;
  answerSeen.finally(() => { drawing = false; });
  const word = 'north field ';
  while (drawing || await page.evaluate(() => document.getElementById('busy').classList.contains('on'))) {
    const ch = word[typed.length % word.length];
    await page.keyboard.type(ch);
    typed.push(ch);
  }
  const answer = await answerSeen;
  await settled(page);
  assert.equal(await page.inputValue('#fname'), typed.join(''), 'every key typed while the answer arrived and was drawn is in the field');

  const photos = answer.missions.reduce((s, m) => s + m.photos.length, 0);
  const points = answer.missions.reduce((s, m) => s + m.path.length, 0);
  assert.ok(photos > 50000, `a large answer: ${photos} photos`);
  assert.equal(photos, answer.stats.photos);
  const seen = await readDots(page, answer, 97);
  assert.equal(seen.count, photos);
  assert.equal(seen.drawn, photos, 'every photo painted');
  assert.equal(seen.pathPoints, points, 'every path point stroked');
  const missing = seen.alphas.filter((a) => a !== 255).length;
  assert.equal(missing, 0, `${missing} of ${seen.alphas.length} photos without a dot where the map puts them`);
  // The page kept the answer as the server wrote it.
  assert.deepEqual(await page.evaluate(() => QVTest.last.missions.map((m) => [m.photos.length, m.photos3d.length, m.footprints.length])),
    answer.missions.map((m) => [m.photos.length, m.photos3d.length, m.footprints.length]));
  assert.deepEqual(await page.evaluate(() => QVTest.last.missions.map((m) => [m.photos[m.photos.length - 1], m.photos3d[1234 % m.photos3d.length]])),
    answer.missions.map((m) => [m.photos[m.photos.length - 1], m.photos3d[1234 % m.photos3d.length]]));
  await shot(page, 'large-plan');

  // A small area in the south-west corner of the view: the old dots elsewhere are gone.
  const small = square(35.955, 14.36, 120);
  const next = await planOf(page, small);
  await page.waitForFunction((n) => QVTest.last && QVTest.last.stats.photos === n, next.stats.photos, { timeout: 60000 });
  await idle(page, { timeout: 60000 });
  const after = await readDots(page, answer, 97);
  const far = after.alphas.filter((_, k) => {
    const p = answer.missions.flatMap((m) => m.photos).filter((__, j) => j % 97 === 0)[k];
    return p[0] > small[1][0] + 0.0015 || p[1] > small[2][1] + 0.0015;
  });
  assert.ok(far.length > 100);
  assert.equal(far.filter((a) => a > 0).length, 0, 'no dot of the earlier plan is left');
  const mine = await readDots(page, next, 1);
  assert.equal(mine.drawn, next.stats.photos);
  assert.equal(mine.alphas.filter((a) => a !== 255).length, 0);
}, { storage });

suite.test('the 3D view holds every photo of a large answer, spaced as in the plan', async (page) => {
  await ready(page);
  const answer = await planOf(page, LARGE);
  await settled(page);
  await page.click('#b3d');
  await page.waitForFunction(() => QVTest.V3.renderer !== null && QVTest.V3.content !== null, null, { timeout: 60000 });
  const points = await page.evaluate(() => {
    const sets = [];
    QVTest.V3.content.traverse((o) => { if (o.isPoints) sets.push(Array.from(o.geometry.attributes.position.array)); });
    return sets;
  });
  assert.equal(points.length, 1, 'one point set for all missions');
  const all = answer.missions.flatMap((m) => m.photos3d);
  const pos = points[0];
  assert.equal(pos.length, 3 * all.length);
  // Scene x is east, y up and z south: offsets between photos match the plan's.
  for (let k = 1; k < all.length; k += 4999) {
    const d = [pos[3 * k] - pos[0], pos[3 * k + 1] - pos[1], pos[3 * k + 2] - pos[2]];
    const e = [all[k][0] - all[0][0], all[k][2] - all[0][2], -(all[k][1] - all[0][1])];
    for (let i = 0; i < 3; i++) assert.ok(Math.abs(d[i] - e[i]) < 0.01, `photo ${k}: scene offset ${d} against ${e}`);
  }
}, { storage });
