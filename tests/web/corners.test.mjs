// Corners stay where the pilot put them: a double click or double tap that finishes
// a rectangle, an outline or a facade line, and a plain click or tap on a drawn corner,
// keep every corner on the map and in the plan request; a double tap that places the
// launch site or the point of interest does not zoom the map.
import assert from 'node:assert/strict';
import { frames, idle, shot, useSuite } from './harness.mjs';
import { DESKTOP, FIELD, drawTakes, outline, planned, watchPlans } from './map_util.mjs';

const suite = useSuite();

// The controller as pilots set it up outdoors: text at 150 %.
const COMPACT = { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, text_size: 150 }) };
const LAYOUTS = {
  mouse: { name: 'desktop 1440 × 900, mouse', touch: false, compact: false, opts: { storage: DESKTOP } },
  compactTouch: {
    name: 'compact 960 × 540 at 150 %, touch', touch: true, compact: true,
    opts: { storage: COMPACT, hasTouch: true, viewport: { width: 960, height: 540 } },
  },
};

async function ready(page) {
  await page.waitForFunction(() => typeof QVTest.panelBuilt === 'boolean' && QVTest.panelBuilt && QVTest.map !== null);
  // Every click, whatever made it (a mouse, a tap), counted in the page.
  await page.evaluate(() => {
    window.qvClicks = 0;
    window.qvMapClicks = 0;
    addEventListener('click', (e) => {
      window.qvClicks += 1;
      if (document.getElementById('map').contains(e.target)) window.qvMapClicks += 1;
    }, true);
  });
}

// Points of the open map (no control, card, marker or bar over them) near fractions of the map's box.
function openSpots(page, fractions) {
  return page.evaluate((fs) => {
    const map = document.getElementById('map');
    const box = document.querySelector('main').getBoundingClientRect();
    const free = (x, y) => {
      const hit = document.elementFromPoint(x, y);
      return hit && map.contains(hit) && !hit.closest('.leaflet-control, .leaflet-marker-icon, .leaflet-draw-actions');
    };
    return fs.map(([fx, fy]) => {
      for (let r = 0; r < 200; r += 6) {
        for (let a = 0; a < 360; a += 45) {
          const x = Math.round(box.left + box.width * fx + r * Math.cos(a * Math.PI / 180));
          const y = Math.round(box.top + box.height * fy + r * Math.sin(a * Math.PI / 180));
          if (free(x, y)) return { x, y };
          if (r === 0) break;
        }
      }
      return null;
    });
  }, fractions);
}

// A click or a tap, as the row's pointer makes it; it is seen by the page before this returns.
async function press(page, row, { x, y }) {
  const seen = await page.evaluate(() => window.qvClicks);
  if (row.touch) await page.touchscreen.tap(x, y); else await page.mouse.click(x, y);
  await page.waitForFunction((n) => window.qvClicks > n, seen);
}

// Two presses at one spot as quick as a pilot's double click or double tap: the mouse's
// is one real double click; the taps are seen by the page 60 ms apart (its clock held),
// the second after the first one's click was taken, as on a device.
async function doublePress(page, row, { x, y }) {
  const [seen, onMap] = await page.evaluate(() => [window.qvClicks, window.qvMapClicks]);
  if (!row.touch) {
    await page.mouse.dblclick(x, y);
    await page.waitForFunction((n) => window.qvClicks >= n + 2, seen);
  } else {
    const t0 = await page.evaluate(() => Date.now());
    await page.evaluate((t) => { window.qvNow = Date.now; Date.now = () => t; }, t0);
    await page.touchscreen.tap(x, y);
    await page.waitForFunction((n) => window.qvClicks > n, seen);
    await page.evaluate((t) => { Date.now = () => t; }, t0 + 60);
    await page.touchscreen.tap(x, y);
    await page.waitForFunction((n) => window.qvClicks > n + 1, seen);
    await frames(page);
    await page.evaluate(() => { Date.now = window.qvNow; });
  }
  assert.equal(await page.evaluate(() => window.qvMapClicks) - onMap, 2, 'both presses reached the map');
}

// The pilot pauses: the page's clock moves on by a second (a press this long after
// the last point is never read as part of the press that set it).
async function pause(page) {
  await page.evaluate(() => {
    const now = Date.now;
    Date.now = () => now() + 1000;
  });
}

async function tool(page, row, name) {
  if (row.compact) await page.locator('.qv-shape').tap();
  const button = page.locator(`.leaflet-draw-draw-${name}`);
  if (row.touch) await button.tap(); else await button.click();
  await page.waitForFunction(() => QVTest.DRAW.mode === 'draw');
}

// The map at rest: no zoom or pan under way.
async function still(page) {
  await frames(page, 3);
  await page.waitForFunction(() => !QVTest.map._animatingZoom && !(QVTest.map._panAnim && QVTest.map._panAnim._inProgress));
  await frames(page);
}

// Screen points of [lat, lon] pairs.
function onScreen(page, lls) {
  return page.evaluate((pts) => {
    const r = QVTest.map.getContainer().getBoundingClientRect();
    return pts.map((p) => {
      const q = QVTest.map.latLngToContainerPoint(p);
      return { x: r.left + q.x, y: r.top + q.y };
    });
  }, lls);
}

// Centres of the corner handles on screen (the faint middle handles that add a corner left out).
function cornerHandles(page) {
  return page.evaluate(() => [...document.querySelectorAll('.qv-vertex')]
    .filter((el) => Number(getComputedStyle(el).opacity) > 0.9)
    .map((el) => {
      const b = el.getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
    }));
}

const close = (a, b) => Math.hypot(a.x - b.x, a.y - b.y) <= 3;
const where = (pts) => JSON.stringify(pts.map((p) => [Math.round(p.x), Math.round(p.y)]));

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

const zoomNow = (page) => page.evaluate(() => QVTest.map.getZoom());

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

// "⌂ Place takeoff", "⌖ Place POI" or, for a video shot, "◎ Add POI" from the panel.
async function startPlacing(page, row, pin) {
  const press = (locator) => (row.touch ? locator.tap() : locator.click());
  const drawerOpen = () => page.evaluate(() => document.documentElement.classList.contains('flyopen'));
  if (row.compact) await page.locator('#rail [data-r="panel"]').tap();
  if (pin.mode) await press(page.locator(`#modes [data-mode="${pin.mode}"]`));
  await page.locator(pin.button).scrollIntoViewIfNeeded();
  await press(page.locator(pin.button));
  await page.waitForFunction(() => QVTest.map.getContainer().classList.contains('placing'));
  // The drawer closed again from the rail: the map is in view.
  if (row.compact && await drawerOpen()) {
    await page.locator('#rail [data-r="panel"]').tap();
    await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));
  }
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
      await startPlacing(page, row, pin);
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
