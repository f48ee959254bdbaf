// Every click lands and nothing covers what the pilot needs: clicks and hovers
// reach the map's own shapes and markers through the plan's canvases, typed
// readouts never fall back to "automatic" on a typo, the floating boxes keep
// apart and the cards keep their values inside at common desktop sizes and on
// the controller (both orientations, text at 100 % and 150 %), the compact
// info panel shows a video plan, and drawing in compact takes every tap.
import assert from 'node:assert/strict';
import { hover, shot, useSuite } from './harness.mjs';
import { FIELD, outline, planned } from './map_util.mjs';

// A forecast for today (UTC), so that the plan carries the wind card and the
// flight-conditions box shows its tiles.
function forecast() {
  const start = Date.parse(`${new Date().toISOString().slice(0, 10)}T00:00:00Z`);
  const hourly = { time: [], wind_speed_10m: [], wind_speed_120m: [], wind_gusts_10m: [], wind_direction_120m: [],
    cloud_cover: [], precipitation_probability: [], temperature_2m: [] };
  for (let i = 0; i < 48; i++) {
    hourly.time.push(new Date(start + i * 3600000).toISOString().slice(0, 16));
    hourly.wind_speed_10m.push(2.5);
    hourly.wind_speed_120m.push(6.4);
    hourly.wind_gusts_10m.push(7.1);
    hourly.wind_direction_120m.push(240);
    hourly.cloud_cover.push(35);
    hourly.precipitation_probability.push(10);
    hourly.temperature_2m.push(-12.5);
  }
  return { latitude: 0, longitude: 0, utc_offset_seconds: 0, hourly };
}

const suite = useSuite({
  stub: (request) => (new URL(request.url, 'http://stub').searchParams.has('hourly')
    ? { body: JSON.stringify(forecast()) } : { status: 503, type: 'text/plain', body: 'stub' }),
});

const cfg = (extra) => JSON.stringify({ tap_start: false, fs_start: false, ...extra });
const DESKTOP = { qv_ui: 'desktop', qv_cfg: cfg() };
const compactAt = (size) => ({ qv_cfg: cfg({ text_size: size }) });

async function booted(page) {
  await page.waitForFunction(() => typeof QVTest.panelBuilt === 'boolean' && QVTest.panelBuilt && QVTest.map !== null);
}

// The area map planned and its forecast in.
async function plannedField(page) {
  await booted(page);
  await outline(page, FIELD);
  await planned(page);
  await page.waitForFunction(() => document.getElementById('cards').textContent.includes('Wind 120 m'));
}

// Where a [lat, lon] shows on the page.
function onPage(page, ll) {
  return page.evaluate((p) => {
    const pt = QVTest.map.latLngToContainerPoint(p);
    const r = QVTest.map.getContainer().getBoundingClientRect();
    return { x: r.left + pt.x, y: r.top + pt.y };
  }, ll);
}

// The index of the first point, from the middle of the list outwards, that
// shows on the map itself (no box over it); and where it shows.
function openSpot(page, lls) {
  return page.evaluate((pts) => {
    const r = QVTest.map.getContainer().getBoundingClientRect();
    const mid = Math.floor(pts.length / 2);
    for (let d = 0; d < pts.length; d++) {
      for (const i of [mid + d, mid - d]) {
        if (i < 0 || i >= pts.length) continue;
        const pt = QVTest.map.latLngToContainerPoint(pts[i]);
        const x = r.left + pt.x;
        const y = r.top + pt.y;
        const hit = document.elementFromPoint(x, y);
        if (hit && QVTest.map.getContainer().contains(hit) && !hit.closest('.leaflet-marker-icon')) return { i, x, y };
      }
    }
    return null;
  }, lls);
}

async function sectionOpen(page, title) {
  const sec = page.locator(`#panel .sec[data-sec="${title}"]`);
  if (!(await sec.evaluate((el) => el.classList.contains('open')))) await sec.locator('.sech').click();
}

suite.test('with the default layers on, a waypoint circle resumes, the outline deletes and map tooltips show', async (page) => {
  await plannedField(page);
  const layers = await page.evaluate(() => ['L_path', 'L_photos', 'L_fp', 'L_cov'].map((id) => document.getElementById(id).checked));
  assert.deepEqual(layers, [true, true, false, true]);

  // The assumed launch site shows its tooltip; a click on it goes on to the map.
  const answer = await page.evaluate(() => QVTest.last);
  assert.equal(answer.takeoff_assumed, true);
  const pin = await onPage(page, answer.takeoff_ll);
  await hover(page, pin.x, pin.y);
  await page.locator('.leaflet-tooltip', { hasText: 'Assumed launch site (outline centre)' }).waitFor();
  const clicks = await page.evaluate(() => {
    window.__mapClicks = 0;
    QVTest.map.on('click', () => { window.__mapClicks++; });
  });
  assert.equal(clicks, undefined);
  await page.mouse.click(pin.x, pin.y);
  assert.equal(await page.evaluate(() => window.__mapClicks), 1);

  // Hovering a photo dot still shows that photo, read from the map's own events.
  const dot = await openSpot(page, answer.missions[0].photos);
  await hover(page, dot.x + 1, dot.y + 1);
  await page.locator('.leaflet-tooltip', { hasText: new RegExp(`^M1 · photo ${dot.i + 1} · `) }).waitFor();

  // Tap = resume here, on a waypoint in the middle of mission 2.
  await sectionOpen(page, 'Resume mission');
  await page.waitForFunction(() => QVTest.LG.wp.getLayers().length > 0);
  const wp = await openSpot(page, answer.missions[1].path);
  const j = wp.i;
  await hover(page, wp.x, wp.y);
  await page.locator('.leaflet-tooltip', { hasText: `M2 · WP ${j + 1} (tap = resume here)` }).waitFor();
  await page.mouse.click(wp.x, wp.y);
  await page.waitForFunction(() => QVTest.P.resume_on === true);
  assert.deepEqual(await page.evaluate(() => [QVTest.P.resume_mission, QVTest.P.resume_wp]), [2, j + 1]);
  await shot(page, 'layout-resume-1440x900');
  await planned(page);
  await page.evaluate(() => { QVTest.P.resume_on = false; });
  await page.locator('#panel .sec[data-sec="Resume mission"] .sech').click();
  await page.waitForFunction(() => QVTest.LG.wp.getLayers().length === 0);

  // Delete mode: a click inside the outline, where paths and photo dots are
  // drawn, removes it; saving leaves nothing to plan.
  await page.locator('.leaflet-draw-edit-remove').click();
  const inside = await openSpot(page, [[(FIELD[0][0] + FIELD[1][0]) / 2, (FIELD[0][1] + FIELD[2][1]) / 2]]);
  assert.ok(inside, 'the outline centre shows, with the assumed launch site on it');
  await page.mouse.click(inside.x, inside.y);
  await page.getByTitle('Save changes').click();
  await page.waitForFunction(() => QVTest.poly === null && QVTest.last === null);
}, { storage: DESKTOP });

suite.test('a panorama plan: the subject\'s tooltip shows over the drawn plan', async (page) => {
  await booted(page);
  await page.evaluate(() => { QVTest.setPoi([35.955, 14.36]); QVTest.replan(); });
  const answer = await planned(page);
  assert.equal(answer.type, 'pano');
  assert.ok(answer.missions[0].photos.length > 0);
  const subject = await page.evaluate(() => {
    const dot = QVTest.LG.pano.getLayers().find((l) => l.getTooltip && l.getTooltip());
    const ll = dot.getLatLng();
    return { ll: [ll.lat, ll.lng], text: `Subject · ${Math.round(QVTest.P.pano_dist)} m · ${Math.round(QVTest.P.pano_dir)}°` };
  });
  const at = await openSpot(page, [subject.ll]);
  assert.ok(at, 'the subject shows on the map');
  await hover(page, at.x, at.y);
  await page.locator('.leaflet-tooltip', { hasText: subject.text }).waitFor();
}, { storage: { ...DESKTOP, qv3_params: JSON.stringify({ mission_type: 'pano' }) } });

// Typed, then what the control holds: a typo changes nothing, only an empty
// entry is automatic, a decimal comma is a point, too much is clamped.
const TYPED = [
  ['speed', 'e', 7], ['speed', '1e', 7], ['speed', '-', 7], ['speed', '4,5', 4.5], ['speed', ' 6.2 ', 6.2], ['speed', '', 0],
  ['target_gsd', 'e', 2], ['target_gsd', '-', 2], ['target_gsd', '1,5', 1.5], ['target_gsd', '', 0],
  ['wind_speed', '1e', 4], ['wind_speed', '', -1],
];

suite.test('typed readouts: typos cancel, empty is automatic, a decimal comma reads as a point, 999 is clamped', async (page) => {
  await booted(page);
  await sectionOpen(page, 'Wind & batteries');
  for (const [key, text, want] of TYPED) {
    const start = { speed: 7, target_gsd: 2, wind_speed: 4 }[key];
    await page.evaluate(([k, v]) => { QVTest.set(k, v); QVTest.syncSlider(k); }, [key, start]);
    await page.locator(`#v_${key}`).click();
    await page.locator(`#v_${key} .vin`).fill(text);
    await page.locator(`#v_${key} .vin`).press('Enter');
    assert.equal(await page.evaluate((k) => QVTest.P[k], key), want, `${key} typed "${text}"`);
    const shown = await page.locator(`#v_${key}`).textContent();
    const slider = Number(await page.locator(`#c_${key}`).inputValue());
    assert.equal(slider, want, `${key} slider after "${text}"`);
    if (key === 'speed' && want === 0) assert.equal(shown, 'Auto');
    if (key === 'target_gsd' && want === 0) assert.equal(shown, 'Off');
    if (key === 'wind_speed' && want === -1) assert.equal(shown, 'Forecast');
  }
  await page.locator('#v_speed').click();
  await page.locator('#v_speed .vin').fill('999');
  await page.locator('#v_speed .vin').press('Enter');
  const max = Number(await page.locator('#c_speed').getAttribute('max'));
  assert.equal(await page.evaluate(() => QVTest.P.speed), max);
  await page.locator('#msgl').getByText(new RegExp(`^Speed \\(moving: capture · stop: point to point\\): 999 is outside the range 0 – ${max} m/s - set to ${max}\\.`)).waitFor();
}, { storage: DESKTOP });

// Rectangles of the visible boxes by selector; pairs that overlap; boxes
// outside the window; cards whose text runs out of them.
function layoutProblems(page, selectors) {
  return page.evaluate((sels) => {
    const W = window.innerWidth;
    const H = window.innerHeight;
    const boxes = [];
    for (const s of sels) {
      for (const el of document.querySelectorAll(s)) {
        const style = getComputedStyle(el);
        if (style.display === 'none' || style.visibility !== 'visible') continue;
        const r = el.getBoundingClientRect();
        if (r.width < 1 || r.height < 1) continue;
        boxes.push({ s: `${s}${el.id ? '#' + el.id : ''}`, el, r });
      }
    }
    const out = [];
    for (let i = 0; i < boxes.length; i++) {
      const a = boxes[i].r;
      if (a.left < -0.5 || a.top < -0.5 || a.right > W + 0.5 || a.bottom > H + 0.5) out.push(`${boxes[i].s} outside the window`);
      for (let j = i + 1; j < boxes.length; j++) {
        const b = boxes[j].r;
        if (boxes[i].el.contains(boxes[j].el) || boxes[j].el.contains(boxes[i].el)) continue;
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) {
          out.push(`${boxes[i].s} overlaps ${boxes[j].s}`);
        }
      }
    }
    const strip = document.getElementById('cards').getBoundingClientRect();
    for (const card of document.querySelectorAll('#cards .scard, #rci .rct, #wxBox .wxt')) {
      if (card.getClientRects().length === 0) continue;
      const c = card.getBoundingClientRect();
      if (card.classList.contains('scard') && (c.right > strip.right + 0.5 || c.bottom > strip.bottom + 0.5)) out.push(`card outside the strip: ${card.textContent}`);
      for (const part of card.children) {
        if (part.scrollWidth > part.clientWidth + 0.5) out.push(`text runs out of its card: ${card.textContent}`);
        const p = part.getBoundingClientRect();
        if (p.right > c.right + 0.5 || p.bottom > c.bottom + 0.5) out.push(`text below or beside its card: ${card.textContent}`);
      }
    }
    return out;
  }, selectors);
}

const DESK_BOXES = ['#cards', '#msgs', '#layers', '#missions', '#nav', '#toasts', '#ask.on', 'main > .tlbar',
  'main > .leaflet-control-container .leaflet-control-attribution', '.leaflet-top.leaflet-right .leaflet-control'];

// Open messages and two pop-ups, as after a plan with questions and a failure.
async function busyScreen(page) {
  await page.waitForSelector('#ask.on');
  await page.evaluate(() => {
    if (document.getElementById('msgs').classList.contains('col')) document.getElementById('msgT').click();
    QVTest.toast('The elevation service cannot be reached - heights are above the launch point.', 'bad');
  });
  await page.waitForSelector('#toasts .toast');
}

for (const [w, h] of [[1920, 1080], [1440, 900], [1366, 768], [1280, 720], [1100, 800]]) {
  suite.test(`desktop ${w} × ${h}: no floating box covers another, every card keeps its values`, async (page) => {
    await plannedField(page);
    await busyScreen(page);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    assert.deepEqual(await layoutProblems(page, DESK_BOXES), []);
    const bar = await page.locator('main > .tlbar').boundingBox();
    assert.ok(bar.width >= 480, `the timeline bar is ${bar.width} px wide`);
    // The classic look with the default accent keeps its own darker accent.
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--acc2').trim()), '#1c7fd6');
    assert.ok(await page.locator('#cards .scard').count() >= 12);
    await shot(page, `layout-desktop-${w}x${h}`);
  }, { viewport: { width: w, height: h }, storage: DESKTOP });
}

const RC_BOXES = ['#rail', '#rci', '#toasts', '#ask.on', 'main > .tlbar', '#busy.on',
  '.leaflet-top.leaflet-right .leaflet-control', '.leaflet-bottom.leaflet-right .leaflet-control'];

// Touch targets under 40 px, captions under 11 px, and controls outside the
// window, among what shows (not under an open drawer, not scrolled away).
function touchProblems(page) {
  return page.evaluate(() => {
    const W = window.innerWidth;
    const H = window.innerHeight;
    const out = [];
    const shown = (el) => {
      const s = getComputedStyle(el);
      if (s.visibility !== 'visible' || el.getClientRects().length === 0) return null;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) return null;
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const ps = getComputedStyle(p);
        if (!/(auto|scroll|hidden)/.test(ps.overflowX + ps.overflowY)) continue;
        const pr = p.getBoundingClientRect();
        const cx = r.left + r.width / 2;
        const cy = r.top + r.height / 2;
        if (cx < pr.left || cx > pr.right || cy < pr.top || cy > pr.bottom) return null;
      }
      return r;
    };
    const label = (el) => `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''} "${(el.textContent || el.title || '').trim().slice(0, 30)}"`;
    for (const el of document.querySelectorAll('button, .leaflet-bar a, .leaflet-draw-actions a, .leaflet-control-layers-toggle, select')) {
      const r = shown(el);
      if (!r) continue;
      if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) out.push(`outside the window: ${label(el)}`);
      if (r.height < 39.5 || r.width < 39.5) out.push(`under 40 px: ${label(el)} ${Math.round(r.width)}×${Math.round(r.height)}`);
    }
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('svg')) continue;
      const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!own || !shown(el)) continue;
      const size = parseFloat(getComputedStyle(el).fontSize);
      if (size < 10.95) out.push(`caption of ${size} px: ${label(el)}`);
    }
    return out;
  });
}

for (const [w, h] of [[960, 540], [540, 960]]) {
  for (const size of [100, 150]) {
    suite.test(`compact ${w} × ${h} at ${size} %: boxes apart, targets 40 px, captions 11 px, tiles keep their text`, async (page) => {
      await plannedField(page);
      await page.waitForFunction(() => document.getElementById('rci').children.length > 0);
      await busyScreen(page);
      await page.waitForFunction(() => document.getAnimations().length === 0);
      assert.deepEqual(await layoutProblems(page, RC_BOXES), []);
      assert.deepEqual(await touchProblems(page), []);
      await shot(page, `layout-compact-${w}x${h}-${size}`);
      // The busy pill: 70 px from the bottom of the map area.
      const pill = await page.evaluate(() => {
        QVTest.busy(true);
        const gap = document.querySelector('main').getBoundingClientRect().bottom - document.getElementById('busy').getBoundingClientRect().bottom;
        QVTest.busy(false);
        return gap;
      });
      assert.equal(pill, 70);
      // The quick-info labels stay inside the window.
      await page.evaluate(() => { QVTest.CFG.quick_info = true; QVTest.syncRail(); });
      const labels = await page.$$eval('#qi .qil', (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
      assert.ok(labels.length > 0);
      for (const r of labels) assert.ok(r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= h, JSON.stringify(r));
      await shot(page, `layout-compact-${w}x${h}-${size}-labels`);
      await page.evaluate(() => { QVTest.CFG.quick_info = false; QVTest.syncRail(); });

      // The panel drawer with the flight conditions open: the sun and wind tiles.
      await page.locator('#rail [data-r="panel"]').click();
      await page.locator('#panel .sec[data-sec="Flight conditions"] .sech').click();
      await page.locator('#wxBox .wxt').first().waitFor();
      await page.locator('#wxBox .wxtiles').scrollIntoViewIfNeeded();
      await page.waitForFunction(() => document.getAnimations().length === 0);
      assert.deepEqual(await layoutProblems(page, []), []);
      assert.deepEqual(await touchProblems(page), []);
      await shot(page, `layout-compact-${w}x${h}-${size}-conditions`);
    }, { viewport: { width: w, height: h }, storage: compactAt(size), hasTouch: true });
  }
}

suite.test('compact video plan: the info panel shows the video row, Duration first', async (page) => {
  await booted(page);
  await planned(page);
  const answer = await page.evaluate(() => QVTest.last);
  assert.equal(answer.type, 'video');
  await page.waitForFunction(() => document.getElementById('rci').children.length > 0);
  const tiles = await page.$$eval('#rci .rct', (els) => els.map((e) => [e.querySelector('small').textContent, e.querySelector('b').textContent]));
  assert.deepEqual(tiles[0], ['Duration', `${answer.stats.duration_s.toFixed(0)} s`]);
  const caps = tiles.map((t) => t[0]);
  const row = ['Duration', 'Batteries', 'Path', 'Max speed', 'Footage', 'Wind 120m', 'Avg speed', 'Keyframes', 'Gimbal', 'Yaw swing'];
  assert.deepEqual(caps, row.filter((c) => caps.includes(c)), 'in the order of the video row');
  assert.ok(caps.includes('Yaw swing') || caps.length < 9);
  await shot(page, 'layout-compact-video-960x540');
}, {
  viewport: { width: 960, height: 540 }, hasTouch: true,
  storage: {
    qv_cfg: cfg(),
    qv3_params: JSON.stringify({
      mission_type: 'video',
      vpts: JSON.stringify([0, 1, 2, 3].map((k) => ({ lat: 35.955, lon: 14.358 + 0.0012 * k, alt: 20 + 5 * k, speed: 0, hold: 0,
        yaw_mode: 'path', yaw: 0, pitch_mode: 'angle', pitch: -10, poi: 0 }))),
      vpois: '[]',
    }),
  },
});

suite.test('compact drawing: every tap over the map is a corner, also where the timeline bar was; a missed tap hints', async (page) => {
  await plannedField(page);
  await busyScreen(page);
  const bar = await page.locator('main > .tlbar').boundingBox();
  const info = await page.locator('#rci').boundingBox();
  const aside = ['main > .tlbar', '#ask', '#toasts'];
  for (const sel of aside) assert.equal(await page.locator(sel).isVisible(), true, `${sel} shows before drawing`);
  await page.locator('.qv-shape').tap();
  await page.locator('.leaflet-draw-draw-polygon').tap();
  for (const sel of aside) assert.equal(await page.locator(sel).isVisible(), false, `${sel} makes way`);
  // A tap on the info panel is not a corner: it says where to tap.
  await page.touchscreen.tap(info.x + info.width / 2, info.y + info.height / 2);
  await page.locator('#drawHint', { hasText: 'Drawing: tap the open map to set the next point.' }).waitFor();
  const taps = [
    [bar.x + 40, bar.y + bar.height / 2], [bar.x + bar.width / 2, bar.y + bar.height / 2],
    [bar.x + bar.width / 2, info.y + info.height + 60], [bar.x + 40, info.y + info.height + 90],
  ];
  // Each pair of taps comes as quickly as a pilot's thumb, whatever the load on this machine:
  // the page's clock stands still within a pair.
  const start = await page.evaluate(() => { window.realNow = Date.now; return Date.now(); });
  for (const [i, [x, y]] of taps.entries()) {
    await page.evaluate((t) => { Date.now = () => t; }, start + 1000 * Math.floor(i / 2));
    await page.touchscreen.tap(x, y);
    await page.waitForFunction((n) => document.querySelectorAll('.leaflet-marker-pane .leaflet-editing-icon').length >= n, i + 1);
    // The plug-in takes the next point once it enables new markers again.
    await page.waitForFunction(() => {
      const mode = QVTest.DRAW.ctl._toolbars.draw._activeMode;
      return !mode || !mode.handler._disableMarkers;
    });
  }
  await page.evaluate(() => { Date.now = window.realNow; });
  assert.equal(await page.evaluate(() => QVTest.DRAW.mode), 'draw', 'quick taps leave the outline open');
  await shot(page, 'layout-compact-drawing-960x540');
  await page.getByTitle('Finish drawing').tap();
  await page.waitForFunction(() => QVTest.poly && QVTest.shapePoints(QVTest.poly).length === 4);
  const corners = await page.evaluate(() => QVTest.shapePoints(QVTest.poly).map((p) => {
    const pt = QVTest.map.latLngToContainerPoint(p);
    const r = QVTest.map.getContainer().getBoundingClientRect();
    return [r.left + pt.x, r.top + pt.y];
  }));
  corners.forEach(([x, y], i) => assert.ok(Math.hypot(x - taps[i][0], y - taps[i][1]) < 2, `corner ${i + 1} at ${x},${y}`));
  assert.equal(await page.locator('main > .tlbar').isVisible(), true, 'the bar is back');
  assert.equal(await page.locator('#toasts').isVisible(), true, 'the pop-ups are back');
}, {
  viewport: { width: 960, height: 540 }, storage: compactAt(100), hasTouch: true,
});

suite.test('compact edit mode: a new plan keeps its paths and dots out of the way until the tool closes', async (page) => {
  await plannedField(page);
  await page.locator('.leaflet-draw-edit-edit').tap();
  const seq = await page.evaluate(() => QVTest.PLAN.seq);
  await page.evaluate(() => { QVTest.OPEN_STATE['Resume mission'] = true; QVTest.replan(); });
  await planned(page, seq + 1);
  const held = () => page.evaluate(() => ['path', 'photos', 'wp'].flatMap((g) => QVTest.LG[g].getLayers())
    .filter((l) => l.options.interactive !== false).length);
  assert.ok(await page.evaluate(() => QVTest.LG.wp.getLayers().length) > 0);
  assert.equal(await held(), 0);
  await page.getByTitle('Cancel editing, discards all changes').tap();
  assert.ok(await held() > 0);
}, { viewport: { width: 960, height: 540 }, storage: compactAt(100), hasTouch: true });
