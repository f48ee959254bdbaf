// Finishing what is drawn on the map as map drawing tools do: a double click or double tap on
// the point just placed adds it once and finishes an outline, a facade line, a video dolly line
// or a detail zone, whose points then are exactly those placed, on the map and in the plan
// request; a button that starts placing closes a drawing left open, so its press places what was
// asked for; a double press on a corner handle leaves the zoom; the launch site's ✕ shows
// whenever a launch site stands.
import assert from 'node:assert/strict';
import { frames, idle, shot, useSuite } from './harness.mjs';
import { DESKTOP, FIELD, drawTakes, outline, planned, watchPlans } from './map_util.mjs';
import {
  COMPACT, LAYOUTS, centres, cornerHandles, doublePress, onScreen, openSpots, pause, press, pressButton, ready,
  sameSpots, still, toLatLng, tool, where, zoomNow,
} from './press_util.mjs';

const suite = useSuite();
const ROWS = [LAYOUTS.mouse, LAYOUTS.compactTouch];
const gestureOf = (row) => (row.touch ? 'double tap' : 'double click');

// A person's pace between presses: the page's clock moves on this many ms after each point.
const PACE_MS = [420, 560, 330, 480, 600];

// The page opened in video mode.
const inVideo = (row) => {
  const storage = row.compact ? COMPACT : DESKTOP;
  return { ...row.opts, storage: { ...storage, qv3_params: JSON.stringify({ mission_type: 'video' }) } };
};

// A section of the panel, opened as the pilot does (in the compact layout from the rail's panel drawer).
async function openSection(page, row, title) {
  if (row.compact && !await page.evaluate(() => document.documentElement.classList.contains('pnl'))) {
    await page.locator('#rail [data-r="panel"]').tap();
  }
  const head = page.locator(`#panel .sec[data-sec="${title}"] .sech`);
  await head.scrollIntoViewIfNeeded();
  if (!await page.locator(`#panel .sec.open[data-sec="${title}"]`).count()) await pressButton(row, head);
  await page.locator(`#panel .sec.open[data-sec="${title}"]`).waitFor();
}

// A placing button of the panel, pressed as the pilot does; in the compact layout the drawer is
// closed again from the rail when placing leaves it open, so that the map is in view.
async function startPlacing(page, row, button) {
  await openSection(page, row, button === '#vPoi' ? 'Video waypoints' : 'Location & drawing');
  await page.locator(button).scrollIntoViewIfNeeded();
  await pressButton(row, page.locator(button));
  await page.waitForFunction(() => QVTest.map.getContainer().classList.contains('placing'));
  if (row.compact && await page.evaluate(() => document.documentElement.classList.contains('flyopen'))) {
    await page.locator('#rail [data-r="panel"]').tap();
    await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));
  }
}

// The drawing tool still takes points.
const toolOpen = (page) => page.evaluate(() => QVTest.DRAW.mode === 'draw');

// A drawn layer's points on the screen, and the corner handles shown.
const layerOnMap = (layer) => async (page) => {
  const pts = await page.evaluate((name) => (QVTest[name] ? QVTest.shapePoints(QVTest[name]) : []), layer);
  return { layer: await onScreen(page, pts), handles: await cornerHandles(page) };
};

// What is drawn: how it is started, whether it is still open, and where its points are once
// finished, on the map and in the last plan request (screen points, to compare with the presses).
const SHAPES = {
  outline: {
    name: 'an outline', at: [[0.36, 0.36], [0.62, 0.38], [0.64, 0.64], [0.38, 0.66]],
    start: (page, row) => tool(page, row, 'polygon'),
    open: toolOpen,
    onMap: layerOnMap('poly'),
    sent: (body) => body.polygon || [],
  },
  line: {
    name: 'a facade line', at: [[0.34, 0.52], [0.5, 0.4], [0.66, 0.56]],
    start: (page, row) => tool(page, row, 'polyline'),
    open: toolOpen,
    onMap: layerOnMap('fline'),
    sent: (body) => body.facade || [],
  },
  dolly: {
    name: 'a video dolly line', at: [[0.34, 0.44], [0.5, 0.58], [0.66, 0.42]], video: true,
    start: (page, row) => tool(page, row, 'polyline'),
    open: toolOpen,
    onMap: async (page) => {
      const pts = await page.evaluate(() => JSON.parse(QVTest.P.vpts || '[]').map((p) => [p.lat, p.lon]));
      return { layer: await onScreen(page, pts), handles: await centres(page, '.vpin') };
    },
    sent: (body) => JSON.parse(body.params.vpts || '[]').map((p) => [p.lat, p.lon]),
  },
  zone: {
    name: 'a detail zone', at: [[0.42, 0.4], [0.58, 0.42], [0.6, 0.6], [0.44, 0.62]], zone: true,
    start: async (page, row) => {
      await openSection(page, row, 'Detail zones');
      await pressButton(row, page.locator('#zDraw'));
      await page.waitForSelector('#zFinish');
      await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));
    },
    open: (page) => page.evaluate(() => QVTest.ZN.drawing || document.getElementById('zFinish') !== null),
    // The zone in the list, and as drawn on the map.
    onMap: async (page) => {
      const [listed, drawn] = await page.evaluate(() => {
        const zones = QVTest.zonesList();
        const shapes = QVTest.ZN.layer.getLayers().map((l) => QVTest.shapePoints(l));
        return [zones.length ? zones[zones.length - 1].polygon : [], shapes.length ? shapes[shapes.length - 1] : []];
      });
      return { layer: await onScreen(page, listed), handles: await onScreen(page, drawn) };
    },
    sent: (body) => {
      const zones = JSON.parse(body.params.zones || '[]');
      return zones.length ? zones[zones.length - 1].polygon : [];
    },
  },
};

// The page before drawing: a zone is drawn inside a planned outline.
async function before(page, shape) {
  await ready(page);
  if (shape.zone) {
    await outline(page, FIELD);
    await planned(page);
    await still(page);
  }
}

// The earlier points, pressed one by one at a person's pace; on a touch screen the tap that adds
// a point (its click lands on the point just made) never finishes the shape, nor reads as a
// finish refused (the tool's error).
async function placeAtPace(page, row, shape, spots) {
  for (const [i, spot] of spots.entries()) {
    await press(page, row, spot);
    await drawTakes(page);
    assert.ok(await shape.open(page), `${shape.name} is still open after its point ${i + 1}`);
    assert.equal(await page.locator('.leaflet-error-draw-tooltip').count(), 0, `no error shows after point ${i + 1}`);
    await pause(page, PACE_MS[i % PACE_MS.length]);
  }
}

// Exactly the points placed, none twice: on the map and in the last plan request.
async function pointsKept(page, plans, shape, spots) {
  await idle(page);
  await still(page);
  const shown = await shape.onMap(page);
  sameSpots(shown.layer, spots, `${shape.name}'s points`);
  const marks = shown.handles.slice().sort((a, b) => a.x - b.x);
  const want = spots.slice().sort((a, b) => a.x - b.x);
  sameSpots(marks, want, `${shape.name} on the map`);
  assert.ok(plans.length > 0, 'a plan was asked for');
  sameSpots(await onScreen(page, shape.sent(plans[plans.length - 1].body)), spots, `${shape.name} in the plan request`);
}

// A launch site placed by one press at a free spot of the map: its pin is there, its ✕ shows, the
// next plan request carries it.
async function launchSitePlaced(page, row, plans, spot) {
  const sent = plans.length;
  await press(page, row, spot);
  await page.waitForSelector('.qv-home');
  await idle(page);
  await still(page);
  const [pin] = await centres(page, '.qv-home');
  sameSpots([pin], [spot], 'the launch site');
  assert.notEqual(await page.evaluate(() => getComputedStyle(document.getElementById('clrTo')).display), 'none', 'its ✕ shows');
  assert.ok(plans.length > sent, 'a plan was asked for with the launch site');
  sameSpots(await onScreen(page, [plans[plans.length - 1].body.takeoff]), [spot], 'the launch site in the plan request');
}

const TAKEOFF_SPOTS = [[0.2, 0.5], [0.8, 0.5], [0.2, 0.3], [0.8, 0.3], [0.5, 0.2]];

for (const row of ROWS) {
  for (const [key, shape] of Object.entries(SHAPES)) {
    const gesture = gestureOf(row);
    suite.test(`${row.name}: a ${gesture} on the point just placed finishes ${shape.name} with that point once, on the map and in the plan request`, async (page) => {
      await before(page, shape);
      const plans = watchPlans(page);
      await shape.start(page, row);
      const spots = await openSpots(page, shape.at);
      assert.ok(spots.every(Boolean), `open map at ${JSON.stringify(shape.at)}`);
      const zoom = await zoomNow(page);
      await placeAtPace(page, row, shape, spots.slice(0, -1));
      await doublePress(page, row, spots[spots.length - 1]);
      // The pair's events are all handled a frame after its last click.
      await frames(page);
      assert.equal(await shape.open(page), false, 'the tool is closed');
      await pointsKept(page, plans, shape, spots);
      assert.equal(await zoomNow(page), zoom, 'the map keeps its zoom');
      const layout = row.compact ? 'compact-960x540-150' : 'desktop-1440x900-100';
      await shot(page, `finish-${layout}-${row.touch ? 'tap' : 'click'}-${key}`);
      if (key !== 'outline') return;
      // The launch-site question that follows the plan: "Set Manually", then one press on the map.
      await page.waitForSelector('#ask.on');
      await shot(page, `finish-${layout}-outline-question`);
      await pressButton(row, page.locator('#askSet'));
      await page.waitForFunction(() => QVTest.map.getContainer().classList.contains('placing'));
      // The spot is looked for once the placing's pop-up and the boxes have settled over the map.
      await idle(page);
      await still(page);
      const spot = (await openSpots(page, TAKEOFF_SPOTS)).find(Boolean);
      await launchSitePlaced(page, row, plans, spot);
      await pointsKept(page, plans, shape, spots);
    }, shape.video ? inVideo(row) : row.opts);
  }
}

// A drawing left open when a placing button is pressed: finished when it has the points its
// shape needs, else dropped; the next press places what the button asked for, never a corner.
const LEFT_OPEN = [
  { shape: 'outline', points: 4, button: '#placeTo', placed: 'launch site', kept: true },
  { shape: 'line', points: 1, button: '#placePoi', placed: 'point of interest', kept: false },
  { shape: 'zone', points: 3, button: '#placeTo', placed: 'launch site', kept: true },
  { shape: 'dolly', points: 3, button: '#vPoi', placed: 'point of interest of the shot', kept: true },
];

// Where the placed point shows on the map.
const PLACED = {
  'launch site': (page) => centres(page, '.qv-home'),
  'point of interest': (page) => centres(page, '.qv-poi'),
  'point of interest of the shot': (page) => centres(page, '.vpoi'),
};

for (const row of ROWS) {
  for (const c of LEFT_OPEN) {
    const shape = SHAPES[c.shape];
    const label = c.button === '#placeTo' ? '“⌂ Place takeoff”' : c.button === '#placePoi' ? '“⌖ Place POI”' : '“◎ Add POI”';
    const fate = c.kept ? 'is finished as drawn' : 'is dropped';
    suite.test(`${row.name}: ${shape.name} left open with ${c.points} point(s) ${fate} by ${label}, whose one press places the ${c.placed}`, async (page) => {
      await before(page, shape);
      const plans = watchPlans(page);
      await shape.start(page, row);
      const spots = await openSpots(page, shape.at.slice(0, c.points));
      assert.ok(spots.every(Boolean), `open map at ${JSON.stringify(shape.at)}`);
      await placeAtPace(page, row, shape, spots);
      await startPlacing(page, row, c.button);
      assert.equal(await shape.open(page), false, 'the drawing is closed');
      // The shape just finished is planned: its answer's messages may fill the
      // messages box over the map, so the open spot is found once it is drawn.
      await idle(page);
      const spot = (await openSpots(page, TAKEOFF_SPOTS)).find(Boolean);
      await press(page, row, spot);
      await idle(page);
      await still(page);
      const placed = await PLACED[c.placed](page);
      sameSpots(placed, [spot], `the ${c.placed}`);
      if (c.kept) {
        await pointsKept(page, plans, shape, spots);
      } else {
        assert.deepEqual(await page.evaluate(() => [QVTest.fline, QVTest.DRAW.mode]), [null, ''], 'no line is left');
        assert.equal(plans[plans.length - 1].body.facade, null, 'the plan request has no line');
      }
      if (row.compact) await shot(page, `finish-compact-960x540-150-left-open-${c.shape}`);
    }, shape.video ? inVideo(row) : row.opts);
  }
}

// A double press on a corner handle of an outline, a point of a facade line and the centre and
// edge handles of a circle: the map keeps its zoom and the shape its points.
const CORNERS = [[0.38, 0.4], [0.62, 0.42], [0.6, 0.68], [0.4, 0.66]];
const LINE_AT = [[0.3, 0.42], [0.46, 0.34]];

// The centre of a handle that takes a press there (no pop-up or card over it); `keep` picks
// among the handles found.
async function freeHandle(page, selector, keep = () => true) {
  const all = (await centres(page, selector)).filter(keep);
  const free = await page.evaluate(({ pts, sel }) => pts.map(({ x, y }) => {
    const hit = document.elementFromPoint(x, y);
    return Boolean(hit && hit.closest(sel));
  }), { pts: all, sel: selector });
  const spot = all[free.indexOf(true)];
  assert.ok(spot, `a handle ${selector} to press: ${where(all)}`);
  return spot;
}

const shapesNow = (page) => page.evaluate(() => ({
  poly: QVTest.poly && QVTest.shapePoints(QVTest.poly), fline: QVTest.fline && QVTest.shapePoints(QVTest.fline), circle: QVTest.P.area_circle,
}));

// A double press on a handle keeps every shape's points; a zoom it made is noted, and the view
// put back, so that every handle is tried.
async function pressedTwice(page, row, what, spot, zoomed) {
  const [view, shapes] = await Promise.all([
    page.evaluate(() => ({ c: QVTest.map.getCenter(), z: QVTest.map.getZoom() })), shapesNow(page),
  ]);
  await pause(page, 500);
  await doublePress(page, row, spot);
  await still(page);
  const zoom = await zoomNow(page);
  if (zoom !== view.z) {
    zoomed.push(`${what}: ${view.z} → ${zoom}`);
    await page.evaluate((v) => QVTest.map.setView(v.c, v.z, { animate: false }), view);
    await still(page);
  }
  await idle(page);
  assert.deepEqual(await shapesNow(page), shapes, `${what}: the shapes keep their points`);
}

for (const row of ROWS) {
  const gesture = gestureOf(row);
  suite.test(`${row.name}: a ${gesture} on a corner handle, a facade line point or a circle's centre or edge leaves the zoom and the shape`, async (page) => {
    await ready(page);
    // An outline and a facade line with their points on the open map.
    const [corners, ends] = await Promise.all([openSpots(page, CORNERS), openSpots(page, LINE_AT)]);
    const [field, line] = await Promise.all([toLatLng(page, corners), toLatLng(page, ends)]);
    await page.evaluate(([f, l]) => {
      QVTest.setLine(l);
      QVTest.setPoly(f);
    }, [field, line]);
    await planned(page);
    await still(page);
    const zoomed = [];
    const lineEnds = await onScreen(page, line);
    const onLine = (p) => lineEnds.some((q) => Math.hypot(p.x - q.x, p.y - q.y) < 3);
    await pressedTwice(page, row, 'an outline corner', await freeHandle(page, '.qv-vertex', (p) => !onLine(p)), zoomed);
    await pressedTwice(page, row, 'a facade line point', await freeHandle(page, '.qv-vertex', onLine), zoomed);
    // A circle drawn by two presses, then its two handles.
    const [c, e] = await openSpots(page, [[0.22, 0.62], [0.26, 0.62]]);
    await tool(page, row, 'circle');
    await press(page, row, c);
    await drawTakes(page);
    await pause(page, 500);
    await press(page, row, e);
    await page.waitForFunction(() => document.querySelectorAll('.qv-handle').length === 2);
    await idle(page);
    await still(page);
    await pressedTwice(page, row, 'the circle\'s centre', await freeHandle(page, '.qv-handle.ctr'), zoomed);
    await pressedTwice(page, row, 'the circle\'s edge', await freeHandle(page, '.qv-handle.edge'), zoomed);
    assert.deepEqual(zoomed, [], 'no double press on a handle zooms the map');
  }, row.opts);
}

// The launch site's ✕ ("Remove takeoff") shows as soon as a launch site stands and hides when it
// goes, whatever placed or removed it.
const clearShown = (page) => page.evaluate(() => getComputedStyle(document.getElementById('clrTo')).display !== 'none');

for (const row of ROWS) {
  suite.test(`${row.name}: the launch site's ✕ shows at once after “Assume Center”, and follows the launch site through its removal, undo, redo and a reload`, async (page) => {
    await ready(page);
    await outline(page, FIELD);
    await planned(page);
    await page.waitForSelector('#ask.on');
    assert.equal(await clearShown(page), false, 'no ✕ without a launch site');
    // What the ✕ shows as the press's own handling ends, before anything is built again.
    await page.evaluate(() => {
      addEventListener('click', (e) => {
        if (e.target.id === 'askCtr') window.qvClearAtPress = getComputedStyle(document.getElementById('clrTo')).display !== 'none';
      });
    });
    await pressButton(row, page.locator('#askCtr'));
    await page.waitForFunction(() => typeof window.qvClearAtPress === 'boolean');
    assert.equal(await page.evaluate(() => window.qvClearAtPress), true, 'the ✕ shows at once');
    await page.waitForSelector('.qv-home');
    await idle(page);
    assert.equal(await clearShown(page), true, 'the ✕ shows with the launch site');
    if (row.compact) {
      await page.locator('#rail [data-r="panel"]').tap();
      await page.locator('#locBox').waitFor();
      await frames(page);
      await shot(page, 'finish-compact-960x540-150-assume-centre');
      await page.locator('#rail [data-r="panel"]').tap();
      await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));
      return;
    }
    await shot(page, 'finish-desktop-1440x900-100-assume-centre');
    // The ✕ removes it; undo brings it back, redo removes it again; a reload keeps it.
    const steps = [
      ['its ✕', () => page.click('#clrTo'), false],
      ['undo', () => page.click('#bUndo'), true],
      ['redo', () => page.click('#bRedo'), false],
      ['undo', () => page.click('#bUndo'), true],
    ];
    for (const [what, act, stands] of steps) {
      // The history holds the step before: its last entry has the launch site as the map has it.
      await page.waitForFunction(() => {
        const top = JSON.parse(QVTest.HIST.list[QVTest.HIST.idx] || '{}');
        return Boolean(top.takeoff) === (document.querySelector('.qv-home') !== null);
      });
      await act();
      await page.waitForFunction((want) => (document.querySelector('.qv-home') !== null) === want, stands);
      assert.equal(await clearShown(page), stands, `after ${what}: the ✕ ${stands ? 'shows' : 'is hidden'}`);
      await idle(page);
    }
    await page.evaluate(() => QVTest.settleKept(false));
    await page.reload();
    await ready(page);
    await page.waitForSelector('.qv-home');
    assert.equal(await clearShown(page), true, 'after a reload: the ✕ shows');
  }, row.opts);
}

// ---- What the compact map waits for ----

// The line over the map that says what a placing waits for: its text, and whether it and its
// Cancel lie whole inside the map, on top where a finger finds them.
function placeCue(page) {
  return page.evaluate(() => {
    const line = document.getElementById('placeCue');
    if (!line || line.getClientRects().length === 0) return null;
    const map = document.getElementById('map').getBoundingClientRect();
    const out = [];
    const cancel = line.querySelector('#placeCancel');
    // Its text lets taps through to the map: for the look whether anything lies over it, it
    // takes them for a moment.
    line.style.pointerEvents = 'auto';
    for (const el of [line.querySelector('.pctx'), cancel]) {
      const r = el.getBoundingClientRect();
      if (r.left < map.left - 0.5 || r.right > map.right + 0.5 || r.top < map.top - 0.5 || r.bottom > map.bottom + 0.5) out.push(`"${el.textContent}" outside the map`);
      if (el.scrollWidth > el.clientWidth + 1) out.push(`"${el.textContent}" cut`);
      for (const [x, y] of [[r.left + 3, r.top + 3], [r.right - 3, r.bottom - 3], [(r.left + r.right) / 2, (r.top + r.bottom) / 2]]) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !el.contains(hit)) {
          out.push(`"${el.textContent}" under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'}`);
          break;
        }
      }
    }
    line.style.pointerEvents = '';
    return { text: line.querySelector('.pctx').textContent, cancel: cancel.textContent, unread: out };
  });
}

const LAUNCH_CUE = 'Tap the launch spot on the map.';
const compactAt = (size) => ({
  ...LAYOUTS.compactTouch.opts,
  storage: { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, text_size: size }) },
});

// "Set Manually" hides the question and the pop-ups: the line says the map waits for the
// launch spot. A tap on a corner handle of the outline places nothing, and the line stays; a
// tap on the open map places the launch site, and the line goes.
for (const size of [100, 150]) {
  const row = LAYOUTS.compactTouch;
  suite.test(`compact 960 × 540 at ${size} %, touch: while the launch site is placed a line says so; a tap on a corner handle leaves it, a tap on the map places`, async (page) => {
    await ready(page);
    await outline(page, FIELD);
    await planned(page);
    await still(page);
    await page.waitForSelector('#ask.on');
    const plans = watchPlans(page);
    await page.locator('#askSet').tap();
    await page.waitForFunction(() => QVTest.map.getContainer().classList.contains('placing'));
    await idle(page);
    assert.deepEqual(await placeCue(page), { text: LAUNCH_CUE, cancel: 'Cancel', unread: [] }, 'placing');
    await shot(page, `place-cue-compact-960x540-${size}-launch`);
    await press(page, row, await freeHandle(page, '.qv-vertex'));
    await idle(page);
    assert.equal(await page.locator('.qv-home').count(), 0, 'a tap on a corner handle places no launch site');
    assert.deepEqual(await placeCue(page), { text: LAUNCH_CUE, cancel: 'Cancel', unread: [] }, 'after the tap on the corner handle');
    await pause(page);
    const spot = (await openSpots(page, TAKEOFF_SPOTS)).find(Boolean);
    await launchSitePlaced(page, row, plans, spot);
    assert.equal(await placeCue(page), null, 'the line goes once the launch site is placed');
  }, compactAt(size));
}

// Each placing says what it waits for; its Cancel ends it as the pilot would expect of it.
const CANCELS = [
  {
    what: 'the launch site', text: LAUNCH_CUE,
    start: (page) => page.locator('#askSet').tap(),
    // Still unknown: the question comes back.
    after: async (page) => {
      await page.waitForSelector('#ask.on');
      assert.equal(await page.locator('.qv-home').count(), 0);
    },
  },
  {
    what: 'the POI', text: 'Tap the centre of the object on the map.',
    start: (page, row) => startPlacing(page, row, '#placePoi'),
    after: async (page) => assert.equal(await page.locator('.qv-poi').count(), 0),
  },
  {
    what: 'a zone', text: 'Tap the corners of the zone on the map, then press “✓ Finish zone”.', taps: 2,
    start: (page, row) => SHAPES.zone.start(page, row),
    // The corners tapped so far are dropped.
    after: async (page) => {
      assert.equal(await page.locator('#zFinish').count(), 0);
      assert.deepEqual(await page.evaluate(() => QVTest.zonesList().length), 0);
    },
  },
  {
    what: 'the facade line', text: 'Tap the wall\'s base from end to end; tap the last point again to finish.', taps: 1,
    start: (page, row) => SHAPES.line.start(page, row),
    after: async (page) => assert.deepEqual(await page.evaluate(() => [QVTest.fline, QVTest.DRAW.mode]), [null, '']),
  },
];

for (const c of CANCELS) {
  const row = LAYOUTS.compactTouch;
  suite.test(`${row.name}: placing ${c.what}, a line says what the map waits for, and its Cancel ends the placing`, async (page) => {
    await ready(page);
    await outline(page, FIELD);
    await planned(page);
    await still(page);
    await page.waitForSelector('#ask.on');
    await c.start(page, row);
    await idle(page);
    // The panel's drawer has slid away.
    await page.waitForFunction(() => document.getAnimations().length === 0);
    assert.deepEqual(await placeCue(page), { text: c.text, cancel: 'Cancel', unread: [] });
    // The drawing tool's own hint (it follows a mouse) gives way to the line.
    assert.equal(await page.locator('.leaflet-draw-tooltip').filter({ visible: true }).count(), 0, 'no hint of the drawing tool');
    const spots = await openSpots(page, SHAPES.zone.at.slice(0, c.taps || 0));
    await placeAtPace(page, row, { name: c.what, open: async () => true }, spots);
    await page.locator('#placeCancel').tap();
    await idle(page);
    assert.equal(await placeCue(page), null, 'the line goes');
    assert.equal(await page.evaluate(() => QVTest.map.getContainer().classList.contains('placing') || QVTest.DRAW.mode !== ''), false, 'nothing waits for a tap');
    await c.after(page);
  }, row.opts);
}

// On compact the drawing tool's hint gives way to the line, but not its refusal: a tap whose edge
// would cross an earlier one says so where the pilot tapped.
{
  const row = LAYOUTS.compactTouch;
  suite.test(`${row.name}: an outline's crossing edge is refused with the drawing tool's own word, in view`, async (page) => {
    await ready(page);
    await SHAPES.outline.start(page, row);
    await idle(page);
    const spots = await openSpots(page, [[0.36, 0.36], [0.64, 0.64], [0.64, 0.36], [0.36, 0.64]]);
    for (const spot of spots.slice(0, 3)) {
      await press(page, row, spot);
      await drawTakes(page);
      await pause(page);
    }
    await press(page, row, spots[3]);
    const refusal = page.locator('.leaflet-error-draw-tooltip');
    await refusal.waitFor({ state: 'visible' });
    assert.match(await refusal.innerText(), /cannot cross/i);
    const box = await refusal.boundingBox();
    const map = await page.locator('#map').boundingBox();
    assert.ok(box.x >= map.x && box.x + box.width <= map.x + map.width && box.y >= map.y && box.y + box.height <= map.y + map.height, 'the refusal lies on the map');
    assert.ok(await toolOpen(page), 'the outline is still open');
  }, row.opts);
}
