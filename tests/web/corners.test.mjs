// Corners stay where the pilot put them: a double click or double tap that finishes
// a rectangle, an outline or a facade line, and a plain click or tap on a drawn corner,
// keep every corner on the map and in the plan request; a double tap that places the
// launch site or the point of interest does not zoom the map.
import assert from 'node:assert/strict';
import { idle, shot, useSuite } from './harness.mjs';
import { FIELD, drawTakes, outline, planned, watchPlans } from './map_util.mjs';
import { LAYOUTS, close, cornerHandles, doublePress, onScreen, openSpots, pause, press, ready, startPlacing, still, tool, where, zoomNow } from './press_util.mjs';

const suite = useSuite();

// Every spot drawn is a corner: on the map (the layer's points and a handle each) and
// in the last plan request sent.
async function cornersKept(page, plans, key, spots) {
  await idle(page);
  await still(page);
  const layer = await page.evaluate((k) => {
    const l = k === 'polygon' ? QVTest.poly : QVTest.fline;
    return l ? QVTest.shapePoints(l) : [];
  }, key);
  const drawn = await onScreen(page, layer);
  assert.equal(layer.length, spots.length, `the drawn ${key} has ${layer.length} points at ${where(drawn)}, drawn at ${where(spots)}`);
  for (const s of spots) assert.ok(drawn.some((p) => close(p, s)), `no point at ${where([s])}: ${where(drawn)}`);
  const handles = await cornerHandles(page);
  assert.equal(handles.length, spots.length, `corner handles at ${where(handles)}`);
  for (const s of spots) assert.ok(handles.some((h) => close(h, s)), `no handle at ${where([s])}: ${where(handles)}`);
  assert.ok(plans.length > 0, 'a plan was asked for');
  const sent = plans[plans.length - 1].body[key] || [];
  const sentOnScreen = await onScreen(page, sent);
  assert.equal(sent.length, spots.length, `the plan request's ${key}: ${where(sentOnScreen)}`);
  for (const s of spots) assert.ok(sentOnScreen.some((p) => close(p, s)), `the plan request has no point at ${where([s])}`);
}

// What is drawn: the tool, the spots as fractions of the map's box, how many of them are
// set by single presses first, the one the quick pair lands on (the rectangle's second
// corner, the outline's first point, the line's last point), and whether the pilot
// paused before the pair.
const CORNERS = [[0.38, 0.4], [0.62, 0.42], [0.6, 0.68], [0.4, 0.66]];
const SHAPES = [
  { shape: 'a rectangle finished with a double press on its second corner', tool: 'rectangle', key: 'polygon', at: [[0.38, 0.42], [0.62, 0.68]], singles: 1, pair: 1 },
  { shape: 'an outline closed with a double press on its first point', tool: 'polygon', key: 'polygon', at: CORNERS, singles: 4, pair: 0 },
  { shape: 'a facade line finished with a double press on its last point', tool: 'polyline', key: 'facade', at: [[0.36, 0.5], [0.5, 0.62], [0.64, 0.46]], singles: 3, pair: 2, pause: true },
];

for (const row of [LAYOUTS.mouse, LAYOUTS.compactTouch]) {
  for (const s of SHAPES) {
    const gesture = row.touch ? 'double tap' : 'double click';
    suite.test(`${row.name}: ${s.shape.replace('double press', gesture)} keeps every corner, on the map and in the plan request, and does not zoom`, async (page) => {
      await ready(page);
      const plans = watchPlans(page);
      await tool(page, row, s.tool);
      const spots = await openSpots(page, s.at);
      assert.ok(spots.every(Boolean), `open map at ${JSON.stringify(s.at)}`);
      const zoom = await zoomNow(page);
      for (const spot of spots.slice(0, s.singles)) {
        await press(page, row, spot);
        await drawTakes(page);
      }
      if (s.pause) await pause(page);
      await doublePress(page, row, spots[s.pair]);
      await page.waitForFunction(() => QVTest.DRAW.mode === '');
      // A rectangle's corners: its two clicks and the two they span (the map is not turned).
      const [a, b] = spots;
      const corners = s.tool === 'rectangle' ? [a, { x: a.x, y: b.y }, b, { x: b.x, y: a.y }] : spots;
      await cornersKept(page, plans, s.key, corners);
      assert.equal(await zoomNow(page), zoom, 'the map keeps its zoom');
      if (s.tool === 'polygon') await shot(page, `corners-${row.compact ? 'compact-960x540-150' : 'desktop-1440x900-100'}-${row.touch ? 'tap' : 'click'}-outline`);
    }, row.opts);
  }
}

for (const row of [LAYOUTS.mouse, LAYOUTS.compactTouch]) {
  const gesture = row.touch ? 'tap' : 'click';
  suite.test(`${row.name}: a plain ${gesture} on a corner of a drawn outline keeps every corner, on the map and in the plan request`, async (page) => {
    await ready(page);
    const plans = watchPlans(page);
    // An outline with its corners on the open map.
    const spots = await openSpots(page, CORNERS);
    await page.evaluate((pts) => {
      const r = QVTest.map.getContainer().getBoundingClientRect();
      QVTest.setPoly(pts.map(({ x, y }) => {
        const ll = QVTest.map.containerPointToLatLng([x - r.left, y - r.top]);
        return [ll.lat, ll.lng];
      }));
    }, spots);
    await planned(page);
    await still(page);
    // A corner whose handle no card of the plan covers.
    const open = await page.evaluate((pts) => pts.map(({ x, y }) => {
      const hit = document.elementFromPoint(x, y);
      return Boolean(hit && hit.closest('.qv-vertex'));
    }), spots);
    const corner = spots[open.indexOf(true)];
    assert.ok(corner, `a corner's handle takes the ${gesture}: ${where(spots)}`);
    await press(page, row, corner);
    await cornersKept(page, plans, 'polygon', spots);
  }, row.opts);
}

const PIN_SPOTS = [[0.5, 0.55], [0.3, 0.5], [0.7, 0.6], [0.3, 0.3], [0.5, 0.35]];

// What is placed: its button in the panel, and where it shows on the map once placed.
const PINS = {
  takeoff: { name: 'launch site', button: '#placeTo', at: (page) => pinAt(page, '.qv-home') },
  poi: { name: 'point of interest', button: '#placePoi', at: (page) => pinAt(page, '.qv-poi') },
  vpoi: {
    name: 'point of interest of a video shot', button: '#vPoi', mode: 'video',
    at: async (page) => (await onScreen(page, await page.evaluate(() => JSON.parse(QVTest.P.vpois || '[]').map((p) => [p.lat, p.lon]))))[0],
  },
};

async function pinAt(page, selector) {
  const b = await page.locator(selector).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// In the compact layout the panel slides back 80 ms after a video point is placed, so the
// second tap of a pair may meet the drawer rather than the map: that row is the desktop's only.
for (const row of [LAYOUTS.mouse, LAYOUTS.compactTouch]) {
  for (const pin of Object.values(PINS).filter((p) => !(row.compact && p.mode))) {
    const gesture = row.touch ? 'double tap' : 'double click';
    suite.test(`${row.name}: a ${gesture} placing the ${pin.name} places it and leaves the zoom as it was`, async (page) => {
      await ready(page);
      await outline(page, FIELD);
      await planned(page);
      // A spot of the map that is open while placing and after it (the pop-ups that step
      // aside while a point is placed come back after the first press).
      const before = await openSpots(page, PIN_SPOTS);
      await startPlacing(page, row, pin.button, pin.mode);
      await still(page);
      const during = await openSpots(page, PIN_SPOTS);
      const spot = before.find((p, i) => p && during[i] && close(p, during[i]));
      assert.ok(spot, `open map to place on: ${JSON.stringify([before, during])}`);
      const zoom = await zoomNow(page);
      await doublePress(page, row, spot);
      await still(page);
      const placed = await pin.at(page);
      assert.ok(placed && close(placed, spot), `the ${pin.name} at the ${gesture}: ${where([spot])}, placed at ${JSON.stringify(placed)}`);
      assert.equal(await zoomNow(page), zoom, 'the map keeps its zoom');
    }, row.opts);
  }
}
