// The map workspace: drawing by clicks, the plan drawn as answered, export, the
// rotated and tilted view, rectangles, circles, direct editing and the area text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { frames, hover, idle, python, shot, useSuite } from './harness.mjs';
import { centre, clickAll, DESKTOP, drag, drawTakes, FIELD, mapSettled, near, outline, planned, ready, watchPlans } from './map_util.mjs';

const suite = useSuite();

suite.test('a polygon drawn by clicks is planned once, drawn as answered and exported as a valid ZIP', async (page) => {
  await ready(page);
  const plans = watchPlans(page);
  await page.fill('#fname', 'north_field');
  await page.click('.leaflet-draw-draw-polygon');
  await clickAll(page, [[820, 330], [1120, 330], [1120, 620], [820, 620]]);
  // Settled first: the answer taken is the one for this outline.
  await idle(page);
  const answerSeen = page.waitForResponse((r) => r.url().endsWith('/api/plan') && JSON.parse(r.request().postData()).polygon !== null);
  // The finishing click and the request's start, both in the browser's own clock.
  await page.evaluate(() => document.addEventListener('mouseup', () => { window.lastEditAt = performance.now(); }, true));
  await page.mouse.click(820, 330);
  const answer = await (await answerSeen).json();
  // Every edit shows the busy mark at once and planned() waited for it to go:
  // no further request is waiting behind the debounce.
  await planned(page);
  assert.equal(plans.length, 1, 'one plan request after the drawing');
  // The plan request leaves from the page or from its worker: their timelines share one clock.
  const sentAt = () => {
    const sent = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/plan'));
    return sent.length ? performance.timeOrigin + sent[0].startTime : null;
  };
  const times = [await page.evaluate(sentAt), ...await Promise.all(page.workers().map((w) => w.evaluate(sentAt)))];
  const wait = times.find((t) => t !== null) - await page.evaluate(() => performance.timeOrigin + window.lastEditAt);
  // The debounce is what is timed; the upper bound only catches a request held far too long,
  // with room for a machine busy with other work.
  assert.ok(wait >= 215 && wait < 5000, `request ${wait} ms after the last edit`);
  assert.equal(plans[0].body.polygon.length, 4);

  const shown = await page.evaluate(() => ({
    dots: QVTest.LG.photos.getLayers().reduce((s, l) => s + l.count(), 0),
    rows: document.querySelectorAll('#mlist .mrow').length,
    cards: [...document.querySelectorAll('#cards .scard')].map((c) => [c.querySelector('small').textContent, c.querySelector('b').textContent]),
  }));
  const photos = answer.missions.reduce((s, m) => s + m.photos.length, 0);
  assert.equal(shown.dots, photos);
  assert.equal(shown.dots, answer.stats.photos);
  assert.equal(shown.rows, answer.missions.length);
  const cards = Object.fromEntries(shown.cards);
  assert.equal(cards.Photos, String(answer.stats.photos));
  assert.equal(cards['Flight time'], `${answer.stats.total_time_min.toFixed(1)} min`);
  assert.equal(cards.Distance, `${answer.stats.distance_km.toFixed(2)} km`);
  assert.equal(cards.Batteries, String(answer.stats.missions));
  assert.equal(cards.GSD, `${answer.stats.gsd_cm.toFixed(2)} cm`);
  assert.equal(cards.Area, `${answer.stats.area_ha.toFixed(2)} ha`);
  await shot(page, 'map-plan-1440x900');

  const download = page.waitForEvent('download');
  await page.click('#bExport');
  const file = await download;
  assert.equal(file.suggestedFilename(), 'north_field.zip');
  const saved = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qv-zip-')), 'export.zip');
  await file.saveAs(saved);
  const zip = await python('web_map_check.py', { op: 'zip', path: saved });
  fs.rmSync(path.dirname(saved), { recursive: true, force: true });
  assert.equal(zip.bad, null);
  assert.equal(zip.kmz_ok.length, answer.missions.length);
  assert.ok(zip.kmz_ok.every(Boolean));
  assert.equal(await page.textContent('#bExport'), 'Export ZIP');

  // Right-drag turns and tilts the view: 0.4° per px sideways, 0.25° per px upwards.
  const c = await centre(page.locator('main'));
  await hover(page, c.x, c.y + 100);
  await page.mouse.down({ button: 'right' });
  await page.mouse.move(c.x + 75, c.y - 60, { steps: 6 });
  await page.mouse.up({ button: 'right' });
  assert.deepEqual(await page.evaluate(() => [QVTest.VIEW.rot, QVTest.VIEW.tilt]), [30, 40]);
  assert.equal(await page.textContent('#tiltV'), '40°');
  await mapSettled(page);
  await shot(page, 'map-plan-rotated-tilted-1440x900');
}, { storage: DESKTOP });

// With the view turned (and tilted), clicks and drags land under the pointer: checked
// with the elements' boxes on screen, not with the page's own mapping.
for (const [rot, tilt] of [[37, 40], [90, 0]]) {
  suite.test(`rotated ${rot}° and tilted ${tilt}°: a vertex drag and a POI click land under the pointer`, async (page) => {
    await ready(page);
    await outline(page, FIELD);
    await page.evaluate(([r, t]) => QVTest.viewSet(r, t), [rot, tilt]);
    await page.waitForFunction(() => document.querySelectorAll('.qv-vertex').length >= 8);
    const handle = page.locator('.qv-vertex').first();
    const from = await centre(handle);
    const to = { x: from.x + 60, y: from.y - 45 };
    await drag(page, from, to);
    const moved = await centre(page.locator('.qv-vertex').first());
    assert.ok(near(moved, to, 2), `vertex at ${JSON.stringify(moved)}, pointer at ${JSON.stringify(to)}`);

    for (const click of [{ x: 900, y: 420 }, { x: 1060, y: 560 }]) {
      await page.click('#placePoi');
      await page.mouse.click(click.x, click.y);
      const pin = await centre(page.locator('.qv-poi'));
      assert.ok(near(pin, click, 2), `pin at ${JSON.stringify(pin)}, click at ${JSON.stringify(click)}`);
    }
    assert.equal(await page.evaluate(() => QVTest.P.mission_type), 'orbit');
  }, { storage: DESKTOP });
}

suite.test('a rectangle by two clicks has four corners that move one by one', async (page) => {
  await ready(page);
  await page.click('.leaflet-draw-draw-rectangle');
  await page.mouse.click(760, 320);
  await page.locator('.leaflet-draw-tooltip', { hasText: 'Click the opposite corner.' }).waitFor();
  assert.equal(await page.textContent('.leaflet-draw-tooltip'), 'Click the opposite corner.');
  await page.mouse.move(900, 450, { steps: 4 });
  await page.mouse.click(980, 520);
  await page.waitForFunction(() => QVTest.poly !== null && document.querySelectorAll('.qv-vertex').length === 8);
  const before = await page.evaluate(() => QVTest.shapePoints(QVTest.poly));
  assert.equal(before.length, 4);
  await drag(page, { x: 980, y: 520 }, { x: 1040, y: 580 });
  const after = await page.evaluate(() => QVTest.shapePoints(QVTest.poly));
  assert.equal(after.length, 4);
  const changed = after.filter((p, i) => p[0] !== before[i][0] || p[1] !== before[i][1]);
  assert.equal(changed.length, 1, 'only the dragged corner moved');
  assert.equal(await page.evaluate(() => QVTest.P.area_circle), '');
}, { storage: DESKTOP });

// Geodesic distances (PROJ geod) from the centre to every outline point, relative to r.
async function radiusSpread(page, r) {
  const { c, pts } = await page.evaluate(() => ({ c: JSON.parse(QVTest.P.area_circle).c, pts: QVTest.shapePoints(QVTest.poly) }));
  const { dist } = await python('web_map_check.py', { op: 'geod', pairs: pts.map((p) => [c[0], c[1], p[0], p[1]]) });
  return Math.max(...dist.map((d) => Math.abs(d - r) / r));
}

suite.test('a circle is 72 points at the geodesic radius and keeps its shape when centre and edge move', async (page) => {
  await ready(page);
  await page.click('.leaflet-draw-draw-circle');
  await page.mouse.click(900, 430);
  await page.locator('.leaflet-draw-tooltip', { hasText: 'Click the edge point to set the size.' }).waitFor();
  await page.mouse.click(1010, 470);
  await page.waitForFunction(() => QVTest.poly !== null && document.querySelectorAll('.qv-handle').length === 2);
  const drawn = await page.evaluate(() => {
    const rect = QVTest.map.getContainer().getBoundingClientRect();
    const edge = QVTest.map.containerPointToLatLng([1010 - rect.left, 470 - rect.top]);
    return { n: QVTest.shapePoints(QVTest.poly).length, circle: JSON.parse(QVTest.P.area_circle), edge: [edge.lat, edge.lng], vertices: document.querySelectorAll('.qv-vertex').length };
  });
  assert.equal(drawn.n, 72);
  assert.equal(drawn.vertices, 0);
  const c = drawn.circle.c;
  const { dist: [r] } = await python('web_map_check.py', { op: 'geod', pairs: [[c[0], c[1], drawn.edge[0], drawn.edge[1]]] });
  assert.ok(await radiusSpread(page, r) < 0.005);

  await drag(page, await centre(page.locator('.qv-handle.ctr')), { x: 850, y: 400 });
  const moved = await page.evaluate(() => ({ n: QVTest.shapePoints(QVTest.poly).length, circle: JSON.parse(QVTest.P.area_circle) }));
  assert.equal(moved.n, 72);
  assert.notDeepEqual(moved.circle.c, c);
  assert.ok(await radiusSpread(page, r) < 0.005, 'moving the centre keeps the radius');

  const edge = await centre(page.locator('.qv-handle.edge'));
  await drag(page, edge, { x: edge.x, y: edge.y - 60 });
  const grown = await page.evaluate(() => {
    const k = JSON.parse(QVTest.P.area_circle);
    return { n: QVTest.shapePoints(QVTest.poly).length, c: k.c, e: k.e };
  });
  assert.equal(grown.n, 72);
  assert.deepEqual(grown.c, moved.circle.c);
  assert.equal(grown.e[1], grown.c[1], 'the stored edge point lies due north');
  const { dist: [r2] } = await python('web_map_check.py', { op: 'geod', pairs: [[grown.c[0], grown.c[1], grown.e[0], grown.e[1]]] });
  assert.ok(r2 > r * 1.2);
  assert.ok(await radiusSpread(page, r2) < 0.005);
}, { storage: DESKTOP });

suite.test('outlines of more than 300 points get no vertex handles, not even in edit mode', async (page) => {
  await ready(page);
  const ring = (n) => Array.from({ length: n }, (_, i) => {
    const a = (2 * Math.PI * i) / n;
    return [35.955 + 0.002 * Math.cos(a), 14.36 + 0.0025 * Math.sin(a)];
  });
  await outline(page, ring(300));
  assert.equal(await page.evaluate(() => document.querySelectorAll('.qv-vertex').length), 600);
  await outline(page, ring(301));
  assert.equal(await page.evaluate(() => document.querySelectorAll('.qv-vertex').length), 0);
  await page.click('.leaflet-draw-edit-edit');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.leaflet-editing-icon').length), 0);
}, { storage: DESKTOP });

suite.test('a line drawn in video mode becomes the dolly track, in grid mode the facade line', async (page) => {
  await ready(page);
  await page.click('#modes [data-mode="video"]');
  await page.click('.leaflet-draw-draw-polyline');
  await clickAll(page, [[800, 350], [950, 420], [1100, 380]]);
  // Enter closes the line at once, however soon after its last point.
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => JSON.parse(QVTest.P.vpts || '[]').length === 3);
  assert.equal(await page.evaluate(() => QVTest.fline), null);
  assert.equal(await page.evaluate(() => QVTest.P.mission_type), 'video');

  await page.click('#modes [data-mode="grid"]');
  await page.click('.leaflet-draw-draw-polyline');
  await clickAll(page, [[800, 600], [1000, 640]]);
  await page.getByTitle('Finish drawing').click();
  await page.waitForFunction(() => QVTest.fline !== null);
  assert.equal(await page.evaluate(() => QVTest.P.mission_type), 'facade');
  assert.equal(await page.evaluate(() => QVTest.shapePoints(QVTest.fline).length), 2);
}, { storage: DESKTOP });

suite.test('the area shown while drawing leaks no global and agrees with shapely', async (page) => {
  await ready(page);
  const clicks = [[760, 300], [1180, 330], [1050, 640]];
  await page.click('.leaflet-draw-draw-polygon');
  await clickAll(page, clicks);
  await page.mouse.move(900, 700, { steps: 3 });
  const tip = await page.textContent('.leaflet-draw-tooltip-subtext');
  const ring = await page.evaluate((pts) => {
    const rect = QVTest.map.getContainer().getBoundingClientRect();
    return pts.map(([x, y]) => {
      const ll = QVTest.map.containerPointToLatLng([x - rect.left, y - rect.top]);
      return [ll.lat, ll.lng];
    });
  }, clicks);
  assert.equal(await page.evaluate(() => typeof window.type), 'undefined');
  const m = /([\d.]+) (m²|ha|km²)/.exec(tip);
  assert.ok(m, `area text in "${tip}"`);
  const shown = Number(m[1]) * { 'm²': 1, ha: 1e4, 'km²': 1e6 }[m[2]];
  const { m2 } = await python('web_map_check.py', { op: 'area', ring });
  assert.ok(Math.abs(shown - m2) / m2 < 0.01, `${shown} m² shown, ${m2} m² by shapely`);
  await page.mouse.click(760, 300);
  await page.waitForFunction(() => QVTest.poly !== null);
}, { storage: DESKTOP });

suite.test('on a touch screen the tap that adds a line point does not also finish the line', async (page) => {
  await ready(page);
  await page.click('#modes [data-mode="facade"]');
  await page.tap('.leaflet-draw-draw-polyline');
  // A slow device: each tap's click reaches the page a second after its touch.
  await page.evaluate(() => {
    const now = Date.now;
    window.late = 0;
    window.clicks = 0;
    Date.now = () => now() + window.late;
    addEventListener('touchend', () => { window.late += 1000; }, true);
    addEventListener('click', () => { window.clicks += 1; }, true);
  });
  const tap = async (x, y, n) => {
    await page.touchscreen.tap(x, y);
    await page.waitForFunction((k) => window.clicks >= k, n);
  };
  for (const [i, [x, y]] of [[800, 420], [950, 470], [1100, 430]].entries()) {
    await tap(x, y, i + 1);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.leaflet-marker-pane .leaflet-editing-icon').length), i + 1);
    await drawTakes(page);
  }
  assert.equal(await page.evaluate(() => QVTest.fline && QVTest.shapePoints(QVTest.fline).length), null, 'still drawing after three taps');
  // Tapping the last point again finishes; that tap's click lands on the new handle and keeps it.
  await tap(1100, 430, 4);
  assert.equal(await page.evaluate(() => QVTest.fline && QVTest.shapePoints(QVTest.fline).length), 3);
}, { storage: DESKTOP, hasTouch: true });

// A double click, or two quick taps at one spot, finishes no shape that lacks its points: as a
// line's or an outline's first point, or a rectangle's or circle's first corner (a shape of no
// size), the tool keeps waiting and what was drawn before stays; the shape then closes by a
// second point elsewhere. As a line's second point the pair adds it once and finishes the line.
const LINE = [[35.9540, 14.3580], [35.9540, 14.3610]];
const QUICK = [
  { gesture: 'a mouse double click', touch: false },
  { gesture: 'two taps 50 ms apart', touch: true },
];
const SHAPES = [
  { tool: 'rectangle', tip: 'Click the opposite corner.', points: 4 },
  { tool: 'circle', tip: 'Click the edge point to set the size.', points: 72 },
  { tool: 'polyline', points: 2 },
];
const drawnNow = (page) => page.evaluate(() => ({
  poly: QVTest.poly && QVTest.shapePoints(QVTest.poly), fline: QVTest.fline && QVTest.shapePoints(QVTest.fline),
}));

// Screen position of a [lat, lon].
const onScreen = (page, ll) => page.evaluate((p) => {
  const q = QVTest.map.latLngToContainerPoint(p);
  const r = QVTest.map.getContainer().getBoundingClientRect();
  return { x: r.left + q.x, y: r.top + q.y };
}, ll);

// Two taps at one spot that the page sees 50 ms apart, whatever the load on this machine;
// the drawing plug-in has taken the first before the second comes.
async function twoTaps(page, x, y) {
  const t0 = await page.evaluate(() => { window.realNow = window.realNow || Date.now; return window.realNow(); });
  await page.evaluate((t) => { Date.now = () => t; }, t0);
  await page.touchscreen.tap(x, y);
  await drawTakes(page);
  await page.evaluate((t) => { Date.now = () => t; }, t0 + 50);
  await page.touchscreen.tap(x, y);
  await frames(page);
  await page.evaluate(() => { Date.now = window.realNow; });
}

for (const q of QUICK) {
  suite.test(`${q.gesture} at one spot finishes no shape before it has its points (the tool waits, the drawing before stays), and a line of two with that point once`, async (page) => {
    await ready(page);
    await page.evaluate(({ field, line }) => {
      QVTest.setEditorGeom({ polygon: field, facade: line, poi: null, takeoff: null });
      QVTest.fitAll();
    }, { field: FIELD, line: LINE });
    await mapSettled(page);
    const press = (sel) => (q.touch ? page.tap(sel) : page.click(sel));
    const spot = { x: 860, y: 420 };
    // As a line's or an outline's first point the pair is that point once, with no error:
    // the tool waits for the next.
    for (const t of ['polyline', 'polygon']) {
      await press(`.leaflet-draw-draw-${t}`);
      if (q.touch) await twoTaps(page, spot.x, spot.y); else await page.mouse.dblclick(spot.x, spot.y);
      await frames(page);
      assert.equal(await page.evaluate(() => QVTest.DRAW.mode), 'draw', `${t}: the tool still waits`);
      assert.equal(await page.evaluate(() => QVTest.DRAW.ctl._toolbars.draw._activeMode.handler._markers.length), 1, `${t}: one point`);
      assert.equal(await page.locator('.leaflet-error-draw-tooltip').count(), 0, `${t}: no error shows`);
      await press('[title="Cancel drawing"]');
      await page.waitForFunction(() => QVTest.DRAW.mode === '');
    }
    for (const s of SHAPES) {
      // The plan of the shape before is drawn.
      await idle(page);
      const before = await drawnNow(page);
      await press(`.leaflet-draw-draw-${s.tool}`);
      if (s.tool === 'polyline') {
        if (q.touch) await page.touchscreen.tap(760, 330); else await page.mouse.click(760, 330);
        await drawTakes(page);
      }
      if (q.touch) await twoTaps(page, spot.x, spot.y); else await page.mouse.dblclick(spot.x, spot.y);
      await frames(page);
      if (s.tool === 'polyline') {
        assert.equal(await page.evaluate(() => QVTest.DRAW.mode), '', 'the line is finished');
      } else {
        assert.equal(await page.evaluate(() => QVTest.DRAW.mode), 'draw', `${s.tool}: the tool still waits`);
        assert.deepEqual(await drawnNow(page), before, `${s.tool}: the drawing before stays`);
        // Waiting for the second point: the tooltip asks for it ("Click to finish." once the pointer moved).
        const tipNow = await page.textContent('.leaflet-draw-tooltip > span:last-child');
        assert.ok([s.tip, 'Click to finish.'].includes(tipNow), `${s.tool}: ${tipNow}`);
        assert.equal(await page.evaluate(() => QVTest.DRAW.ctl._toolbars.draw._activeMode.handler._isDrawing), true, s.tool);
        await drawTakes(page);
        if (q.touch) await page.touchscreen.tap(spot.x + 120, spot.y + 90); else await page.mouse.click(spot.x + 120, spot.y + 90);
        await page.waitForFunction((old) => QVTest.poly && JSON.stringify(QVTest.shapePoints(QVTest.poly)) !== old, JSON.stringify(before.poly));
      }
      const after = await drawnNow(page);
      const made = s.tool === 'polyline' ? after.fline : after.poly;
      assert.equal(made.length, s.points, s.tool);
      // A corner of the rectangle, the circle's centre, the line's second point: where the quick pair was.
      const anchors = s.tool === 'rectangle' ? made : s.tool === 'circle' ? [JSON.parse(await page.evaluate(() => QVTest.P.area_circle)).c] : [made[1]];
      const shown = await Promise.all(anchors.map((ll) => onScreen(page, ll)));
      assert.ok(shown.some((pt) => near(pt, spot, 2)), `${s.tool}: the quick pair's spot is a point of the shape`);
      assert.equal(await page.evaluate(() => QVTest.DRAW.mode), '', s.tool);
    }
  }, { storage: DESKTOP, hasTouch: q.touch });
}
