// Every click lands and nothing covers what the pilot needs: clicks and hovers
// reach the map's own shapes and markers through the plan's canvases, typed
// readouts never fall back to "automatic" on a typo, the floating boxes keep
// apart and the cards keep their values inside at common desktop sizes and on
// the controller (both orientations, text at 100 % and 150 %), a windy plan's
// critical pop-ups stay readable with nothing over the statistics, the compact
// info panel shows a video plan, and drawing in compact takes every tap.
import assert from 'node:assert/strict';
import { frames, hover, idle, shot, useSuite } from './harness.mjs';
import { FIELD, VIDEO_SHOT, drawTakes, outline, planned } from './map_util.mjs';
import { textCut } from './page_util.mjs';

// A forecast for today (UTC), so that the plan carries the wind card and the
// flight-conditions box shows its tiles.
function forecast(wind120) {
  const start = Date.parse(`${new Date().toISOString().slice(0, 10)}T00:00:00Z`);
  const hourly = { time: [], wind_speed_10m: [], wind_speed_120m: [], wind_gusts_10m: [], wind_direction_120m: [],
    cloud_cover: [], precipitation_probability: [], temperature_2m: [] };
  for (let i = 0; i < 48; i++) {
    hourly.time.push(new Date(start + i * 3600000).toISOString().slice(0, 16));
    hourly.wind_speed_10m.push(2.5);
    hourly.wind_speed_120m.push(wind120);
    hourly.wind_gusts_10m.push(7.1);
    hourly.wind_direction_120m.push(240);
    hourly.cloud_cover.push(35);
    hourly.precipitation_probability.push(10);
    hourly.temperature_2m.push(-12.5);
  }
  return { latitude: 0, longitude: 0, utc_offset_seconds: 0, hourly };
}

// The server keeps one forecast per place: WINDY_FIELD's place has 14.6 m/s at
// 120 m, more than the drone's rated wind resistance; every other place 6.4 m/s.
const WINDY_FIELD = FIELD.map(([lat, lon]) => [lat - 0.1, lon]);
const suite = useSuite({
  stub: (request) => {
    const query = new URL(request.url, 'http://stub').searchParams;
    if (!query.has('hourly')) return { status: 503, type: 'text/plain', body: 'stub' };
    return { body: JSON.stringify(forecast(Number(query.get('latitude')) < 35.9 ? 14.6 : 6.4)) };
  },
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

// Of the points of the list that show on the map itself (no box or marker over
// them) and lie on the drawn outline (its fill, or its stroke 2 px either side
// of the edge), the one nearest the edge: its index and where it shows.
function onOutlineSpot(page, lls) {
  return page.evaluate((pts) => {
    const r = QVTest.map.getContainer().getBoundingClientRect();
    const screen = (ll) => {
      const pt = QVTest.map.latLngToContainerPoint(ll);
      return { x: r.left + pt.x, y: r.top + pt.y };
    };
    const ring = QVTest.poly.getLatLngs()[0].map(screen);
    const edge = (p) => Math.min(...ring.map((a, k) => {
      const b = ring[(k + 1) % ring.length];
      const t = Math.max(0, Math.min(1, ((p.x - a.x) * (b.x - a.x) + (p.y - a.y) * (b.y - a.y)) / ((b.x - a.x) ** 2 + (b.y - a.y) ** 2)));
      return Math.hypot(p.x - a.x - t * (b.x - a.x), p.y - a.y - t * (b.y - a.y));
    }));
    const inside = (p) => ring.reduce((odd, a, k) => {
      const b = ring[(k + 1) % ring.length];
      return (a.y > p.y) !== (b.y > p.y) && p.x < a.x + ((p.y - a.y) * (b.x - a.x)) / (b.y - a.y) ? !odd : odd;
    }, false);
    let best = null;
    pts.forEach((ll, i) => {
      const p = screen(ll);
      const hit = document.elementFromPoint(p.x, p.y);
      if (!hit || !QVTest.map.getContainer().contains(hit) || hit.closest('.leaflet-marker-icon')) return;
      const d = edge(p);
      if ((d <= 2 || inside(p)) && (!best || d < best.d)) best = { i, x: p.x, y: p.y, d };
    });
    return best;
  }, lls);
}

// The pointer glides onto a point as a hand moves a mouse: several moves in a
// row, the last one where it comes to rest.
async function glide(page, to) {
  await hover(page, to.x + 14, to.y - 10);
  await page.mouse.move(to.x, to.y, { steps: 5 });
}

// A waypoint that shows on the outline, once the waypoints are drawn, of the
// first mission that has one (an open drawer may hide the others): its
// mission's index `m` too. The browser finds its own circle there, over the outline.
async function waypointOnOutline(page, paths) {
  await page.waitForFunction(() => QVTest.LG.wp.getLayers().length > 0);
  let wp = null;
  for (let m = 0; m < paths.length && !wp; m++) {
    const spot = await onOutlineSpot(page, paths[m]);
    if (spot) wp = { ...spot, m };
  }
  assert.ok(wp, 'a waypoint shows on the outline');
  const under = await page.evaluate(({ x, y }) => {
    const el = document.elementFromPoint(x, y);
    const layer = QVTest.LG.wp.getLayers().find((l) => l.getElement && l.getElement() === el);
    return layer ? [layer.getLatLng().lat, layer.getLatLng().lng] : el.tagName;
  }, wp);
  assert.deepEqual(under, paths[wp.m][wp.i], 'the browser finds the waypoint\'s own circle there');
  return wp;
}

// Photo dots and waypoints lie on the outline's stroke and fill: wherever the
// pointer comes to rest on one, that one takes it, not the outline.
suite.test('a photo dot and a waypoint on the drawn outline take the pointer from it', async (page) => {
  await plannedField(page);
  const answer = await page.evaluate(() => QVTest.last);
  const dot = await onOutlineSpot(page, answer.missions[0].photos);
  assert.ok(dot, 'a photo dot shows on the outline');
  await glide(page, dot);
  await page.locator('.leaflet-tooltip', { hasText: new RegExp(`^M1 · photo ${dot.i + 1} · `) }).waitFor();

  await sectionOpen(page, 'Resume mission');
  const wp = await waypointOnOutline(page, answer.missions.map((m) => m.path));
  await glide(page, wp);
  await page.locator('.leaflet-tooltip', { hasText: `M${wp.m + 1} · WP ${wp.i + 1} (tap = resume here)` }).waitFor();
  await page.mouse.click(wp.x, wp.y);
  await page.waitForFunction(() => QVTest.P.resume_on === true);
  assert.deepEqual(await page.evaluate(() => [QVTest.P.resume_mission, QVTest.P.resume_wp]), [wp.m + 1, wp.i + 1]);
}, { storage: DESKTOP });

// On the controller's touch screen: a tap on a waypoint lying on the outline resumes there.
suite.test('compact: a tap on a waypoint on the drawn outline resumes there', async (page) => {
  await plannedField(page);
  await page.evaluate(() => QVTest.openSection('Resume mission'));
  const paths = (await page.evaluate(() => QVTest.last)).missions.map((m) => m.path);
  const wp = await waypointOnOutline(page, paths);
  await page.touchscreen.tap(wp.x, wp.y);
  await page.waitForFunction(() => QVTest.P.resume_on === true);
  assert.deepEqual(await page.evaluate(() => [QVTest.P.resume_mission, QVTest.P.resume_wp]), [wp.m + 1, wp.i + 1]);
  await shot(page, 'layout-resume-tap-960x540');
}, { viewport: { width: 960, height: 540 }, hasTouch: true, storage: compactAt(100) });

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
  await page.locator('#msgl').getByText(new RegExp(`^Speed \\(moving: capture · stop: point to point\\): 999 is outside the range Auto – ${max} m/s - set to ${max}\\.`)).waitFor();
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
    QVTest.toast('The forecast wind at 120 m is near the drone\'s limit: plan shorter flights and keep a battery in reserve.', 'bad');
  });
  await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 2);
  // The boxes make room for the pop-ups at the next frame: what a test reads
  // of their places is read after it.
  await frames(page, 2);
}

// Lines of the launch-site question or of a pop-up that do not show: under
// another box of `over`, or (unless the pop-ups may scroll, as on the desktop
// where the newest shows) scrolled away inside their box.
function hiddenLines(page, over, popupsScroll = false) {
  return page.evaluate(([sels, scroll]) => {
    const out = [];
    const ask = document.getElementById('ask');
    if (ask.classList.contains('on') && ask.scrollHeight > ask.clientHeight + 1) out.push(`question scrolls: ${ask.scrollHeight} > ${ask.clientHeight}`);
    const list = document.getElementById('toasts').getBoundingClientRect();
    const texts = [];
    if (ask.classList.contains('on') && getComputedStyle(ask).visibility === 'visible') texts.push(['question', ask.getBoundingClientRect()]);
    for (const t of document.querySelectorAll('#toasts .toast')) {
      const r = t.getBoundingClientRect();
      if (!scroll && (r.top < list.top - 0.5 || r.bottom > list.bottom + 0.5)) out.push(`pop-up cut: ${t.textContent.slice(0, 40)}`);
      const top = Math.max(r.top, list.top);
      const bottom = Math.min(r.bottom, list.bottom);
      if (bottom > top) texts.push([`pop-up "${t.textContent.slice(2, 30)}"`, { left: r.left, right: r.right, top, bottom }]);
    }
    for (const s of sels) {
      for (const el of document.querySelectorAll(s)) {
        if (getComputedStyle(el).visibility !== 'visible' || el.getClientRects().length === 0) continue;
        const b = el.getBoundingClientRect();
        for (const [name, a] of texts) {
          if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) out.push(`${name} under ${s}`);
        }
      }
    }
    return out;
  }, [over, popupsScroll]);
}

// The share of the map area where a tap reaches the map: sampled on a grid.
function openShare(page) {
  return page.evaluate(() => {
    const m = document.querySelector('main').getBoundingClientRect();
    const map = document.getElementById('map');
    let open = 0;
    let all = 0;
    for (let y = m.top + 5; y < m.bottom; y += 10) {
      for (let x = m.left + 5; x < m.right; x += 10) {
        const hit = document.elementFromPoint(x, y);
        all++;
        if (hit && map.contains(hit) && !hit.closest('.leaflet-control')) open++;
      }
    }
    return open / all;
  });
}

// Points spread over the open map around its middle (a tap there reaches the map), as [x, y].
function openPoints(page, n) {
  return page.evaluate((count) => {
    const m = document.querySelector('main').getBoundingClientRect();
    const map = document.getElementById('map');
    const cx = m.left + m.width * 0.45;
    const cy = m.top + m.height * 0.55;
    const out = [];
    for (let ring = 1; ring < 12 && out.length < count; ring++) {
      for (let k = 0; k < count && out.length < count; k++) {
        const a = (2 * Math.PI * k) / count + ring * 0.3;
        const x = cx + Math.cos(a) * ring * 22;
        const y = cy + Math.sin(a) * ring * 14;
        const hit = document.elementFromPoint(x, y);
        if (!hit || !map.contains(hit) || hit.closest('.leaflet-control, .leaflet-marker-icon')) continue;
        if (out.some(([px, py]) => Math.hypot(px - x, py - y) < 40)) continue;
        out.push([Math.round(x), Math.round(y)]);
      }
    }
    return out;
  }, n);
}

// What a press at [x, y] reaches when that is not the map itself.
function offMap(page, [x, y]) {
  return page.evaluate(([px, py]) => {
    const hit = document.elementFromPoint(px, py);
    if (hit && document.getElementById('map').contains(hit) && !hit.closest('.leaflet-control, .leaflet-marker-icon')) return null;
    return hit ? `${hit.tagName.toLowerCase()}#${hit.id}.${hit.className}` : 'nothing';
  }, [x, y]);
}

// Zone corners placed by clicks or taps, then finished: the zone has every
// corner, each press reached the map, and with `quick` pairs of presses come
// as quickly as a pilot's thumb (the page's clock stands still within a pair)
// and never zoom the map as a double tap would.
async function zoneByHand(page, points, press, quick = false) {
  const before = await page.evaluate(() => QVTest.zonesList().length);
  const zoom = await page.evaluate(() => QVTest.map.getZoom());
  const start = await page.evaluate(() => { window.realNow = Date.now; return Date.now(); });
  for (const [i, [x, y]] of points.entries()) {
    assert.equal(await offMap(page, [x, y]), null, `corner ${i + 1} at ${x},${y} lies under a box`);
    if (quick) await page.evaluate((t) => { Date.now = () => t; }, start + 1000 * Math.floor(i / 2));
    await press(x, y);
    await page.waitForFunction((n) => QVTest.ZN.corners.length >= n, i + 1);
  }
  await page.evaluate(() => { Date.now = window.realNow; });
  assert.equal(await page.evaluate(() => QVTest.map.getZoom()), zoom, 'the map keeps its zoom while corners are set');
  const finish = await page.locator('#zFinish').boundingBox();
  await press(finish.x + finish.width / 2, finish.y + finish.height / 2);
  await page.waitForFunction((n) => QVTest.zonesList().length === n + 1, before);
  return page.evaluate(() => QVTest.zonesList().at(-1).polygon.length);
}

for (const [w, h] of [[1920, 1080], [1440, 900], [1366, 768], [1280, 720], [1100, 800], [1000, 700], [920, 800]]) {
  suite.test(`desktop ${w} × ${h}: no floating box covers another, every card keeps its values`, async (page) => {
    await plannedField(page);
    await busyScreen(page);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await shot(page, `layout-desktop-${w}x${h}`);
    assert.deepEqual(await layoutProblems(page, DESK_BOXES), []);
    // The timeline bar: 480 px wide, or as wide as a narrow map area leaves it.
    const bar = await page.locator('main > .tlbar').boundingBox();
    const area = await page.locator('main').boundingBox();
    assert.ok(bar.width >= Math.min(480, area.width - 76), `the timeline bar is ${bar.width} px wide`);
    // The classic look with the default accent keeps its own darker accent.
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--acc2').trim()), '#1c7fd6');
    assert.ok(await page.locator('#cards .scard').count() >= 12);
    assert.deepEqual(await hiddenLines(page, DESK_BOXES.filter((b) => b !== '#toasts' && b !== '#ask.on'), true), []);
    // The critical pop-ups come first, and the first of them shows whole.
    assert.ok(await page.evaluate(() => {
      const list = document.getElementById('toasts').getBoundingClientRect();
      const first = [...document.querySelectorAll('#toasts .toast')].sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)[0];
      const r = first.getBoundingClientRect();
      return first.classList.contains('crit') && r.top >= list.top - 0.5 && r.bottom <= list.bottom + 0.5;
    }), 'the first critical pop-up shows whole');
  }, { viewport: { width: w, height: h }, storage: DESKTOP });
}

// ---- A windy plan at every window and text size ----

// What of the critical pop-ups a pilot cannot read or press: each one that
// shows must show whole without scrolling, every line of its text and its FIX
// on top where the pointer finds them, before every other pop-up, those that
// say do not fly first. When not all fit, those that say do not fly and then
// the newest show, and one line on top says how many more wait.
function unreadWarnings(page) {
  return page.evaluate(() => {
    const out = [];
    const box = document.getElementById('toasts');
    const all = [...box.querySelectorAll('.toast')];
    const crit = all.filter((t) => t.classList.contains('crit'));
    if (crit.length < 2 || all.length === crit.length) return [`${crit.length} critical pop-up(s) of ${all.length}`];
    if (getComputedStyle(box).visibility !== 'visible') return ['the pop-ups are hidden'];
    const top = (t) => t.getBoundingClientRect().top;
    const noFly = (t) => /do not fly/.test(t.textContent);
    const shown = all.filter((t) => t.getClientRects().length > 0).sort((a, b) => top(a) - top(b));
    const critShown = shown.filter((t) => t.classList.contains('crit'));
    if (critShown.length === 0) return ['no critical pop-up shows'];
    if (shown.indexOf(critShown.at(-1)) !== critShown.length - 1) out.push('a pop-up comes before a critical one');
    if (critShown.some((t, i) => i > 0 && noFly(t) && !noFly(critShown[i - 1]))) out.push('a critical pop-up comes before one that says do not fly');
    const name = (t) => `"${t.textContent.slice(0, 40)}"`;
    const area = box.getBoundingClientRect();
    const onTop = (el, r, what) => {
      const inset = Math.min(3, r.width / 4, r.height / 4);
      for (const [x, y] of [[(r.left + r.right) / 2, (r.top + r.bottom) / 2], [r.left + inset, r.top + inset], [r.right - inset, r.bottom - inset]]) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !el.contains(hit)) out.push(`${what} under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'} at ${Math.round(x)},${Math.round(y)}`);
      }
    };
    for (const t of critShown) {
      const r = t.getBoundingClientRect();
      if (r.top < Math.max(area.top, 0) - 0.5 || r.bottom > Math.min(area.bottom, innerHeight) + 0.5) out.push(`not whole without scrolling: ${name(t)}`);
      const text = document.createRange();
      text.selectNodeContents(t.querySelector('.ttx'));
      for (const line of text.getClientRects()) {
        const y = (line.top + line.bottom) / 2;
        for (const x of [line.left + 2, (line.left + line.right) / 2, line.right - 2]) {
          const hit = document.elementFromPoint(x, y);
          if (!hit || !t.contains(hit)) out.push(`${name(t)} under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'} at ${Math.round(x)},${Math.round(y)}`);
        }
      }
      for (const fix of t.querySelectorAll('.mfix')) onTop(fix, fix.getBoundingClientRect(), `${fix.textContent} of ${name(t)}`);
    }
    // Those left out are the last to keep (not do-not-fly, the oldest), and a
    // line says how many wait.
    const kept = crit.map((t, i) => ({ t, i })).sort((a, b) => noFly(b.t) - noFly(a.t) || b.i - a.i).map((x) => x.t);
    if (kept.slice(0, critShown.length).some((t) => !critShown.includes(t))) out.push('a critical pop-up shows while one to keep longer waits');
    // Waiting: the plan's critical messages (the list's) no pop-up shows, and logged ones folded.
    const planCrit = [...document.querySelectorAll('#msgl .msg.crit[data-text]')].map((el) => el.dataset.text);
    const shownTexts = new Set(critShown.map((t) => t.dataset.text));
    const waiting = planCrit.filter((t) => !shownTexts.has(t)).length
      + crit.filter((t) => !critShown.includes(t) && !planCrit.includes(t.dataset.text)).length;
    const more = document.getElementById('tmore');
    const moreShown = more && more.getClientRects().length > 0 && getComputedStyle(more).visibility === 'visible';
    const asking = all.filter((t) => !t.classList.contains('crit') && t.getClientRects().length === 0).length;
    if (waiting > 0 && !(moreShown && more.textContent.includes(`${waiting} more critical`))) out.push(`${waiting} critical pop-up(s) left out without a word`);
    if (asking > 0 && !(moreShown && more.textContent.includes(`${asking} more question`))) out.push(`${asking} question(s) left out without a word`);
    if (moreShown && waiting + asking > 0) onTop(more, more.getBoundingClientRect(), 'the line of those waiting');
    else if (moreShown) out.push('a line says pop-ups wait where none do');
    return out;
  });
}

// What of one pop-up (found by a part of its text) a pilot cannot read or
// press: it shows whole without scrolling, every line of its text and each of
// its buttons on top where the pointer finds them; with `first`, above every
// other pop-up.
function popupUnread(page, part, first = false) {
  return page.evaluate(([want, onTopOfAll]) => {
    const box = document.getElementById('toasts');
    const all = [...box.querySelectorAll('.toast')];
    const t = all.find((el) => el.textContent.includes(want));
    if (!t) return [`no pop-up "${want}"`];
    if (t.getClientRects().length === 0 || getComputedStyle(box).visibility !== 'visible') return [`"${want}" does not show`];
    const out = [];
    const r = t.getBoundingClientRect();
    const area = box.getBoundingClientRect();
    if (r.top < Math.max(area.top, 0) - 0.5 || r.bottom > Math.min(area.bottom, innerHeight) + 0.5) out.push(`"${want}" not whole without scrolling`);
    if (onTopOfAll && all.some((o) => o !== t && o.getClientRects().length > 0 && o.getBoundingClientRect().top < r.top)) out.push(`"${want}" is not the first pop-up`);
    const points = [];
    const text = document.createRange();
    text.selectNodeContents(t.querySelector('.ttx'));
    for (const line of text.getClientRects()) {
      const y = (line.top + line.bottom) / 2;
      for (const x of [line.left + 2, (line.left + line.right) / 2, line.right - 2]) points.push([t, x, y, 'text']);
    }
    for (const b of t.querySelectorAll('.mfix')) {
      const br = b.getBoundingClientRect();
      const inset = Math.min(3, br.width / 4, br.height / 4);
      for (const [x, y] of [[(br.left + br.right) / 2, (br.top + br.bottom) / 2], [br.left + inset, br.top + inset], [br.right - inset, br.bottom - inset]]) points.push([b, x, y, `"${b.textContent}"`]);
    }
    if (!points.length) out.push(`"${want}" shows no text`);
    for (const [el, x, y, what] of points) {
      const hit = document.elementFromPoint(x, y);
      if (!hit || !el.contains(hit)) out.push(`${what} of "${want}" under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'} at ${Math.round(x)},${Math.round(y)}`);
    }
    return out;
  }, [part, first]);
}

// The question that offers picks (❓ … "Faster shutter" / "Keep"): its buttons
// show on top where the pointer finds them, or it waits folded and the line
// on top counts it.
function pickUnreachable(page) {
  return page.evaluate(() => {
    const box = document.getElementById('toasts');
    const pick = [...box.querySelectorAll('.toast.ask')].find((t) => t.querySelector('.mfix[data-pick]'));
    if (!pick) return ['no question with picks'];
    if (getComputedStyle(box).visibility !== 'visible') return ['the pop-ups are hidden'];
    if (pick.getClientRects().length === 0) {
      const more = document.getElementById('tmore');
      const said = more && more.getClientRects().length > 0 && /\b1 more question\b/.test(more.textContent);
      return said ? [] : [`the question waits without a word (the line: "${more ? more.textContent : ''}")`];
    }
    const out = [];
    for (const b of pick.querySelectorAll('.mfix')) {
      const r = b.getBoundingClientRect();
      for (const [x, y] of [[(r.left + r.right) / 2, (r.top + r.bottom) / 2], [r.left + 3, r.top + 3], [r.right - 3, r.bottom - 3]]) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !b.contains(hit)) {
          out.push(`"${b.textContent}" under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'} at ${Math.round(x)},${Math.round(y)}`);
          break;
        }
      }
    }
    return out;
  });
}

// The settings panel keeps room for its settings (scrolled to them as a
// pilot would where the side panel scrolls), and the footer's buttons show on
// top where the pointer finds them.
function panelCramped(page) {
  return page.evaluate(() => {
    const out = [];
    const aside = document.querySelector('aside');
    const panel = document.getElementById('panel');
    aside.scrollTop += panel.getBoundingClientRect().top - aside.getBoundingClientRect().top;
    const p = panel.getBoundingClientRect();
    const seen = Math.min(p.bottom, document.querySelector('.foot').getBoundingClientRect().top, innerHeight) - Math.max(p.top, 0);
    if (seen < 0.25 * innerHeight) out.push(`the settings show ${Math.round(seen)} px of ${innerHeight}`);
    for (const id of ['bUndo', 'b3d', 'bSave', 'bOpen', 'bExport']) {
      const el = document.getElementById(id);
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      if (!hit || !el.contains(hit)) out.push(`"${el.textContent}" at ${Math.round(r.top)}–${Math.round(r.bottom)} px out of reach`);
    }
    aside.scrollTop = 0;
    return out;
  });
}

// Statistics values (desktop cards, compact tiles) that something lies over:
// five points of each value, hit-tested with the strip taking the pointer.
function coveredValues(page) {
  return page.evaluate(() => {
    const out = [];
    const strip = document.getElementById('cards');
    strip.style.pointerEvents = 'auto';
    const values = [...document.querySelectorAll('#cards .scard b, #rci .rct b')].filter((b) => b.getClientRects().length > 0);
    if (values.length < 6) out.push(`${values.length} values shown`);
    for (const value of values) {
      const card = value.parentElement;
      const r = value.getBoundingClientRect();
      const points = [[r.left + 1, r.top + 1], [r.right - 1, r.top + 1], [(r.left + r.right) / 2, (r.top + r.bottom) / 2],
        [r.left + 1, r.bottom - 1], [r.right - 1, r.bottom - 1]];
      for (const [x, y] of points) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !card.contains(hit)) {
          out.push(`${card.querySelector('small').textContent} under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'}`);
          break;
        }
      }
    }
    strip.style.pointerEvents = '';
    return out;
  });
}

// Quick-info labels that overlap one another, the question, a pop-up or a tile.
function labelClashes(page) {
  return page.evaluate(() => {
    const out = [];
    const labels = [...document.querySelectorAll('#qi .qil')];
    if (labels.length < 5) return [`${labels.length} labels`];
    const over = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    const rects = labels.map((l) => l.getBoundingClientRect());
    rects.forEach((a, i) => rects.slice(i + 1).forEach((b, j) => {
      if (over(a, b)) out.push(`"${labels[i].textContent}" overlaps "${labels[i + 1 + j].textContent}"`);
    }));
    for (const el of document.querySelectorAll('#ask.on, #toasts .toast, #rci .rct, main > .tlbar')) {
      if (getComputedStyle(el).visibility !== 'visible' || el.getClientRects().length === 0) continue;
      const b = el.getBoundingClientRect();
      rects.forEach((a, i) => { if (over(a, b)) out.push(`"${labels[i].textContent}" covers ${el.id || el.className}`); });
    }
    return out;
  });
}

// The brand block shows the product name and the drone's name whole.
function brandCut(page) {
  return page.evaluate(() => {
    const aside = document.querySelector('aside').getBoundingClientRect();
    const out = [];
    const drone = QVTest.DRONES[QVTest.P.drone].name;
    for (const [el, want] of [[document.querySelector('.bname b'), 'Quorvane'], [document.getElementById('brandDrone'), drone]]) {
      const r = el.getBoundingClientRect();
      if (el.textContent !== want || el.scrollWidth > el.clientWidth + 0.5 || r.right > aside.right - 0.5) out.push(`${want}: ${el.textContent} ${el.scrollWidth}/${el.clientWidth}`);
    }
    return out;
  });
}

async function warningsChecked(page, what, touch, portrait) {
  await page.waitForFunction(() => document.getAnimations().length === 0);
  await frames(page, 3);
  assert.deepEqual(await layoutProblems(page, touch ? RC_BOXES : DESK_BOXES), [], `${what}: boxes`);
  assert.deepEqual(await unreadWarnings(page), [], `${what}: critical pop-ups`);
  assert.deepEqual(await pickUnreachable(page), [], `${what}: the question's picks`);
  if (!touch) assert.deepEqual(await panelCramped(page), [], `${what}: settings panel`);
  assert.deepEqual(await coveredValues(page), [], `${what}: statistics`);
  assert.deepEqual(await askButtonsCovered(page), [], `${what}: the question's answers`);
  if (!touch) assert.deepEqual(await msgsSliver(page), [], `${what}: messages box`);
  if (portrait) assert.deepEqual(await labelClashes(page), [], `${what}: quick-info labels`);
}

// An open messages box whose list shows less than its heading and two lines
// of text: a sliver a pilot cannot read (folded to its header is fine).
function msgsSliver(page) {
  return page.evaluate(() => {
    const box = document.getElementById('msgs');
    const list = document.getElementById('msgl');
    if (list.getClientRects().length === 0 || getComputedStyle(box).visibility !== 'visible') return [];
    const line = parseFloat(getComputedStyle(list).lineHeight);
    const shown = Math.min(box.getBoundingClientRect().bottom, list.getBoundingClientRect().bottom) - list.getBoundingClientRect().top;
    const whole = list.getBoundingClientRect().bottom <= box.getBoundingClientRect().bottom + 0.5;
    return whole || shown >= 3 * line ? [] : [`the list shows ${Math.round(shown)} px, lines of ${Math.round(line)} px`];
  });
}

// The launch-site question's answers that something lies over (centre and
// inset corners hit-tested); with `waitOk`, unless the question waits hidden.
function askButtonsCovered(page, waitOk = false) {
  return page.evaluate((hiddenOk) => {
    const out = [];
    if (!document.querySelector('#ask.on')) return out;
    if (hiddenOk && getComputedStyle(document.getElementById('ask')).visibility === 'hidden') return out;
    for (const el of document.querySelectorAll('#ask.on button')) {
      if (el.getClientRects().length === 0) continue;
      const r = el.getBoundingClientRect();
      for (const [x, y] of [[(r.left + r.right) / 2, (r.top + r.bottom) / 2], [r.left + 3, r.top + 3], [r.right - 3, r.top + 3], [r.left + 3, r.bottom - 3], [r.right - 3, r.bottom - 3]]) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !el.contains(hit)) {
          out.push(`"${el.textContent}" under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'}`);
          break;
        }
      }
    }
    return out;
  }, waitOk);
}

// [width, height, layout, text sizes]
const WINDY_ROWS = [[1920, 1080, 'desktop', [100, 150]], [1440, 900, 'desktop', [100, 150]], [1366, 768, 'desktop', [100, 150]],
  [1280, 720, 'desktop', [100, 150]], [1100, 800, 'desktop', [150]], [920, 800, 'desktop', [150]], [960, 540, 'desktop', [100, 150]],
  [960, 540, 'touch', [100, 150]], [540, 960, 'touch', [100, 150]]];

const windyStorage = (size, touch, portrait) => ({
  ...(touch ? {} : { qv_ui: 'desktop' }),
  qv_cfg: cfg({ text_size: size, quick_info: portrait }),
});

// The windy field planned at a fixed clock (the sun's height decides which
// capture advice comes): two critical warnings and, newer than them, a
// question about the shutter.
async function windyPlanned(page) {
  await page.clock.setFixedTime(new Date(`${new Date().toISOString().slice(0, 10)}T10:00:00Z`));
  await page.goto(suite.link, { waitUntil: 'load' });
  await booted(page);
  await outline(page, WINDY_FIELD);
  await planned(page);
  await page.waitForFunction(() => document.querySelectorAll('#toasts .toast.crit').length === 2 && QVTest.last.warnings.some((w) => w.includes('do not fly')));
}

for (const [w, h, kind, sizes] of WINDY_ROWS) {
  for (const size of sizes) {
    const touch = kind === 'touch';
    const portrait = h > w;
    suite.test(`${kind} ${w} × ${h} at ${size} %, wind over the limit: the critical pop-ups read whole and nothing covers a value, with the question open and answered`, async (page) => {
      await windyPlanned(page);
      await page.waitForSelector('#ask.on');
      if (!touch) assert.deepEqual(await brandCut(page), []);
      await warningsChecked(page, 'question open', touch, portrait);
      await shot(page, `layout-windy-${kind}-${w}x${h}-${size}-question`);

      const seq = await page.evaluate(() => QVTest.PLAN.seq);
      if (touch) await page.locator('#askCtr').tap(); else await page.locator('#askCtr').click();
      await planned(page, seq + 1);
      assert.equal(await page.locator('#ask.on').count(), 0);
      await warningsChecked(page, 'answered', touch, portrait);
      await shot(page, `layout-windy-${kind}-${w}x${h}-${size}-answered`);
      if (!touch) {
        // Closed, the pop-ups give back whatever waited hidden for their room.
        while (await page.locator('#toasts .toast').count() > 0) await page.locator('#toasts .toast .tx >> visible=true').first().click();
        await frames(page, 3);
        assert.deepEqual(await page.evaluate(() => ['layers', 'missions', 'nav', 'tlb']
          .filter((id) => getComputedStyle(document.getElementById(id)).visibility !== 'visible')), [], 'hidden after the pop-ups closed');
        assert.deepEqual(await layoutProblems(page, DESK_BOXES), [], 'boxes after the pop-ups closed');
        return;
      }

      // The messages drawer, its count of critical ones in the header: the
      // header's buttons keep their captions inside.
      await page.locator('#rail [data-r="msgs"]').tap();
      await page.waitForFunction(() => document.querySelector('#msgs.fly-on') && document.getAnimations().length === 0);
      assert.match(await page.locator('#msgN').textContent(), /critical/);
      assert.deepEqual(await page.$$eval('#msgs .fhd button', (els) => els.filter((b) => b.scrollWidth > b.clientWidth + 0.5)
        .map((b) => `"${b.textContent}" runs out of its button: ${b.scrollWidth} > ${b.clientWidth}`)), []);
      await shot(page, `layout-windy-${w}x${h}-${size}-messages`);
      // Each drawer of the map area hides what lies under it.
      assert.equal(await seeThrough(page, '#msgs'), '', 'the messages drawer');
      for (const drawer of ['layers', 'missions']) {
        await page.locator(`#rail [data-r="${drawer}"]`).tap();
        await page.waitForFunction((id) => document.querySelector(`#${id}.fly-on`) && document.getAnimations().length === 0, drawer);
        assert.equal(await seeThrough(page, `#${drawer}`), '', `the ${drawer} drawer`);
      }
    }, { viewport: { width: w, height: h }, hasTouch: touch, open: false, storage: windyStorage(size, touch, portrait) });
  }
}

// Whether what lies under the open box `sel` shows through it: its inside
// (clear of its border and rounded corners) with its own content hidden, then
// with everything else of the page hidden too. Answers '' when the two look
// the same, else what lay under it.
async function seeThrough(page, sel) {
  const inset = 24;
  const r = await page.locator(sel).boundingBox();
  const view = page.viewportSize();
  const x = Math.max(r.x, 0) + inset;
  const y = Math.max(r.y, 0) + inset;
  const clip = { x, y, width: Math.min(r.x + r.width, view.width) - inset - x, height: Math.min(r.y + r.height, view.height) - inset - y };
  // Hides what `which` names and answers those of them under the clip.
  const hide = (which) => page.evaluate(([s, c, inside]) => {
    const box = document.querySelector(s);
    const names = new Set();
    for (const el of document.querySelectorAll('body *')) {
      if (el === box || el.contains(box) || box.contains(el) !== inside || getComputedStyle(el).visibility !== 'visible') continue;
      const b = el.getBoundingClientRect();
      if (b.left < c.x + c.width && c.x < b.right && b.top < c.y + c.height && c.y < b.bottom && el.parentElement && !el.parentElement.dataset.qvHid) {
        names.add(el.id || String(el.className).split(' ')[0] || el.tagName);
      }
      el.dataset.qvHid = '1';
      el.style.visibility = 'hidden';
    }
    return [...names].slice(0, 8).join(', ');
  }, [sel, clip, which === 'inside']);
  await hide('inside');
  await frames(page, 2);
  const painted = await page.screenshot({ clip });
  const under = await hide('outside');
  await frames(page, 2);
  const bare = await page.screenshot({ clip });
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('[data-qv-hid]')) {
      delete el.dataset.qvHid;
      el.style.removeProperty('visibility');
    }
  });
  // A shade or two may differ where a gradient is drawn anew: only more counts.
  const changed = await page.evaluate(async (pngs) => {
    const pixels = async (b64) => {
      const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = canvas.getContext('2d');
      g.drawImage(bitmap, 0, 0);
      return g.getImageData(0, 0, bitmap.width, bitmap.height).data;
    };
    const [a, b] = await Promise.all(pngs.map(pixels));
    let n = 0;
    for (let i = 0; i < a.length; i += 4) if ([0, 1, 2].some((k) => Math.abs(a[i + k] - b[i + k]) > 3)) n += 1;
    return n;
  }, [painted.toString('base64'), bare.toString('base64')]);
  return changed ? `${changed} pixels show through: ${under}` : '';
}

// What keeps the pilot from reading the messages list's entry for `text`:
// the list is not open, or the entry does not lie whole in its visible part
// and in the window, or its text is under something else.
function listEntryUnread(page, text) {
  return page.evaluate((want) => {
    const box = document.getElementById('msgs');
    const entry = [...document.querySelectorAll('#msgl .msg[data-text]')].find((el) => el.dataset.text === want);
    if (!entry || entry.getClientRects().length === 0) return [`no entry "${want.slice(0, 40)}" shows`];
    const out = [];
    const r = entry.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    if (r.top < Math.max(b.top, 0) - 0.5 || r.bottom > Math.min(b.bottom, innerHeight) + 0.5) out.push(`"${want.slice(0, 40)}" not whole in the list's view`);
    const text = document.createRange();
    text.selectNodeContents(entry.querySelector('.mtx'));
    const first = text.getClientRects()[0];
    const hit = first && document.elementFromPoint((first.left + first.right) / 2, (first.top + first.bottom) / 2);
    if (!hit || !entry.contains(hit)) out.push(`"${want.slice(0, 40)}" under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'}`);
    return out;
  }, text);
}

// Whether the messages list shows (compact: its drawer slid in).
function listOpen(page, touch) {
  return page.waitForFunction((rc) => (rc ? document.querySelector('#msgs.fly-on')
    : getComputedStyle(document.getElementById('msgl')).display !== 'none') && document.getAnimations().length === 0, touch);
}

// The lowest window at large text with both ⛔: the one that says do not fly
// shows whole above every other pop-up, and a press on the line opens the
// messages at the other, its FIX on top.
for (const touch of [false, true]) {
  const kind = touch ? 'compact' : 'desktop';
  suite.test(`${kind} 960 × 540 at 150 %, wind over the limit: the do-not-fly ⛔ shows first and whole, the line opens the messages at the other`, async (page) => {
    await windyPlanned(page);
    await page.waitForSelector('#ask.on');
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await frames(page, 3);
    await shot(page, `layout-nofly-${kind}-960x540-150`);
    assert.deepEqual(await popupUnread(page, 'do not fly', true), []);
    assert.match(await page.locator('#tmore').textContent(), /^⛔ 1 more critical warning/);
    const press = (locator) => (touch ? locator.tap() : locator.click());
    await press(page.locator('#tmore'));
    await listOpen(page, touch);
    await frames(page, 3);
    await shot(page, `layout-nofly-${kind}-960x540-150-more`);
    const other = await page.$eval('#msgl .msg.crit[data-text*="not safely flyable"]', (el) => el.dataset.text);
    assert.deepEqual(await listEntryUnread(page, other), []);
    assert.equal(await page.locator('#msgl .msg', { hasText: 'not safely flyable' }).locator('.mfix', { hasText: 'FIX' }).isVisible(), true);
    if (touch) {
      // The do-not-fly ⛔ stays where it was.
      assert.equal(await page.locator('#toasts .toast', { hasText: 'do not fly' }).isVisible(), true);
    } else {
      // On the desktop the pop-ups give way to the launch-site question while the list is
      // open; the list holds the do-not-fly ⛔, whole once scrolled to.
      assert.equal(await page.locator('#toasts .toast', { hasText: 'do not fly' }).isVisible(), false);
      const entry = page.locator('#msgl .msg.crit[data-text*="do not fly"]');
      await entry.scrollIntoViewIfNeeded();
      await frames(page, 2);
      const noFly = await entry.evaluate((el) => el.dataset.text);
      assert.deepEqual(await listEntryUnread(page, noFly), []);
    }
  }, { viewport: { width: 960, height: 540 }, hasTouch: touch, open: false, storage: windyStorage(150, touch, false) });
}

// The navigation box the pilot opens over a windy plan on the controller:
// the do-not-fly ⛔ and the line that counts the other stay whole beside it,
// none of their text cut, and the box's controls stay on top.
for (const size of [100, 150]) {
  for (const [w, h] of [[960, 540], [540, 960]]) {
    suite.test(`compact ${w} × ${h} at ${size} %, wind over the limit, the navigation box open: the do-not-fly ⛔ and the line show whole beside it`, async (page) => {
      await windyPlanned(page);
      const seq = await page.evaluate(() => QVTest.PLAN.seq);
      await page.locator('#askCtr').tap();
      await planned(page, seq + 1);
      await page.locator('.qv-navbtn a').tap();
      await page.waitForSelector('#nav', { state: 'visible' });
      await page.waitForFunction(() => document.getAnimations().length === 0);
      await frames(page, 3);
      await shot(page, `layout-nofly-nav-${w}x${h}-${size}`);
      const clash = await page.evaluate(() => {
        const nav = document.getElementById('nav').getBoundingClientRect();
        const out = [];
        for (const el of document.querySelectorAll('#toasts .toast.crit, #tmore.on')) {
          if (el.getClientRects().length === 0) continue;
          const r = el.getBoundingClientRect();
          const name = `"${el.textContent.slice(0, 30)}"`;
          if (r.left < nav.right - 0.5 && nav.left < r.right - 0.5 && r.top < nav.bottom - 0.5 && nav.top < r.bottom - 0.5) out.push(`${name} under the navigation box`);
          for (const part of [el, ...el.querySelectorAll('.ttx')]) if (part.scrollWidth > part.clientWidth + 0.5) out.push(`${name} cut`);
        }
        return out;
      });
      assert.deepEqual(clash, []);
      assert.deepEqual(await popupUnread(page, 'do not fly', true), []);
      assert.deepEqual(await page.evaluate(() => ['#navRing', '#navP', '#navN', '#navD'].filter((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !hit || !document.querySelector(sel).contains(hit);
      })), [], 'the box\'s controls on top');
    }, { viewport: { width: w, height: h }, hasTouch: true, open: false, storage: windyStorage(size, true, h > w) });
  }
}

// A plan's warning is critical where its text (markers taken out) holds one
// of these, unless it carries an active fix.
const CRITICAL_WORDS = /1 m\/s minimum|exceed|capped|clamped|limited to|not safely flyable|below the minimum-height|lowest ring below|lowest row below|only \d+ m from|too low|faster than|would leave|would reach|would need|no poi is placed|not enough|cannot|can't/i;
const criticalWarning = (w) => !/⟨fixed:/.test(w) && CRITICAL_WORDS.test(w.replace(/ ?⟨(?:fix|fixed|pick):[^⟩]*⟩/g, ''));

// The windy field on a 5-minute battery with the launch site inside: the
// do-not-fly ⛔, the airspeed ⛔ and one per mission over its battery, far more
// than the pop-ups hold. The line counts each one no pop-up shows, exactly,
// and a tap opens the messages with the first of them in view.
for (const [w, h, touch] of [[1440, 900, false], [960, 540, false], [960, 540, true], [540, 960, true]]) {
  for (const size of [100, 150]) {
    const kind = touch ? 'compact' : 'desktop';
    suite.test(`${kind} ${w} × ${h} at ${size} %, a 5-minute battery in wind over the limit: the line counts every ⛔ not on screen, a tap opens the messages at the first`, async (page) => {
      await windyPlanned(page);
      const press = (locator) => (touch ? locator.tap() : locator.click());
      let seq = await page.evaluate(() => QVTest.PLAN.seq);
      await press(page.locator('#askCtr'));
      await planned(page, seq + 1);
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/plan') && r.request().postDataJSON().params.battery_minutes === 5);
      seq = await page.evaluate(() => QVTest.PLAN.seq);
      await page.evaluate(() => {
        QVTest.set('battery_minutes', 5);
        QVTest.syncSlider('battery_minutes');
        QVTest.replan();
      });
      const answer = await (await reply).json();
      assert.notEqual(answer.takeoff_assumed, true, 'the launch site is placed');
      await planned(page, seq + 1);
      await page.waitForFunction(() => document.getAnimations().length === 0);
      await frames(page, 3);
      await shot(page, `layout-allcrit-${kind}-${w}x${h}-${size}`);

      const critical = answer.warnings.filter(criticalWarning);
      assert.ok(critical.length >= 10, `${critical.length} critical warnings`);
      const seen = await page.evaluate(() => {
        const planned = new Set([...document.querySelectorAll('#msgl .msg.crit[data-text]')].map((el) => el.dataset.text));
        const shown = [...document.querySelectorAll('#toasts .toast.crit')]
          .filter((t) => t.getClientRects().length > 0 && getComputedStyle(t).visibility === 'visible' && planned.has(t.dataset.text));
        const more = document.getElementById('tmore');
        const moreShown = more && more.getClientRects().length > 0 && getComputedStyle(more).visibility === 'visible';
        return { listed: planned.size, shown: shown.map((t) => t.dataset.text), more: moreShown ? more.textContent : '' };
      });
      assert.equal(seen.listed, critical.length, 'the list holds each critical warning');
      const count = /^⛔ (\d+) more critical warnings?\b/.exec(seen.more);
      assert.ok(count, `the line: "${seen.more}"`);
      assert.equal(seen.shown.length + Number(count[1]), critical.length, `${seen.shown.length} ⛔ pop-up(s) and the line: "${seen.more}"`);
      assert.deepEqual(await layoutProblems(page, touch ? RC_BOXES : DESK_BOXES), [], 'boxes');

      // The tap: the messages open with the first ⛔ no pop-up shows in view.
      const firstHidden = await page.evaluate((shown) => [...document.querySelectorAll('#msgl .msg.crit[data-text]')]
        .map((el) => el.dataset.text).find((t) => !shown.includes(t)), seen.shown);
      await press(page.locator('#tmore'));
      await listOpen(page, touch);
      await frames(page, 3);
      await shot(page, `layout-allcrit-${kind}-${w}x${h}-${size}-list`);
      assert.deepEqual(await listEntryUnread(page, firstHidden), []);
    }, { viewport: { width: w, height: h }, hasTouch: touch, open: false, storage: windyStorage(size, touch, h > w) });
  }
}

// The portrait controller with the panel drawer open: the critical pop-ups
// stay readable, their FIX pressable, beside the drawer.
for (const size of [100, 150]) {
  suite.test(`compact 540 × 960 at ${size} %, wind over the limit, panel drawer open: the drawer covers no critical pop-up`, async (page) => {
    await windyPlanned(page);
    await page.locator('#rail [data-r="panel"]').tap();
    await page.waitForFunction(() => document.querySelector('aside.fly-on') && document.getAnimations().length === 0);
    await frames(page, 3);
    assert.deepEqual(await unreadWarnings(page), []);
    await shot(page, `layout-windy-540x960-${size}-drawer`);
  }, { viewport: { width: 540, height: 960 }, hasTouch: true, open: false, storage: windyStorage(size, true, true) });
}

// What keeps the pilot from reading the ⛔ whose text holds `part` whole: it
// does not show, lies outside the window or is cut by the pop-up area, lies
// under the panel, a drawer, the launch-site question, the timeline bar or the
// rail, or does not come first; its text and buttons not on top where the
// pointer finds them. And whatever the pop-up area shows (a pop-up, the line)
// lying under an open drawer.
async function noFlyUnread(page, part) {
  const out = await page.evaluate((want) => {
    const found = [];
    const t = [...document.querySelectorAll('#toasts .toast.crit')].find((el) => el.textContent.includes(want));
    if (!t || t.getClientRects().length === 0) return [`"${want}" does not show`];
    const r = t.getBoundingClientRect();
    const area = document.getElementById('toasts').getBoundingClientRect();
    if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) found.push(`"${want}" outside the window`);
    if (r.top < area.top - 0.5 || r.bottom > area.bottom + 0.5) found.push(`"${want}" cut by the pop-up area`);
    const over = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === 'visible';
    for (const sel of ['aside', '#layers.fly-on', '#missions.fly-on', '#msgs.fly-on', '#ask.on', 'main > .tlbar', '#rail']) {
      for (const el of document.querySelectorAll(sel)) if (shown(el) && over(r, el.getBoundingClientRect())) found.push(`"${want}" under ${sel}`);
    }
    for (const drawer of document.querySelectorAll('aside.fly-on, #layers.fly-on, #missions.fly-on, #msgs.fly-on')) {
      for (const el of document.querySelectorAll('#toasts .toast, #tmore.on')) {
        if (el.getClientRects().length > 0 && over(el.getBoundingClientRect(), drawer.getBoundingClientRect())) {
          found.push(`"${el.textContent.slice(0, 40)}" under the open drawer`);
        }
      }
    }
    return found;
  }, part);
  return [...out, ...(out.length ? [] : await popupUnread(page, part, true))];
}

// The windy field with four critical warnings, none of them a mission's
// battery budget: after the forecast's wind said do not fly (and that lines
// need too much airspeed), the pilot flies faster than the shutter and the
// camera allow (two more ⛔); then types a wind under the drone's rated one
// (the plan's do-not-fly goes, the forecast's comes) and takes it back with ↶.
const NOFLY_EDITS = { speed: 15, front_overlap: 90 };
const PLAN_NOFLY = 'rated wind resistance';
const FORECAST_NOFLY = 'The forecast wind at 120 m is';

async function edited(page, values) {
  const seq = await page.evaluate((v) => {
    for (const [k, x] of Object.entries(v)) {
      QVTest.set(k, x);
      QVTest.syncSlider(k);
    }
    QVTest.replan();
    return QVTest.PLAN.seq;
  }, values);
  await planned(page, seq + 1);
  // The edit settles into its own undo step.
  await page.waitForFunction((v) => {
    const at = JSON.parse(QVTest.HIST.list[QVTest.HIST.idx]);
    return Object.entries(v).every(([k, x]) => at.params[k] === x);
  }, values);
}

for (const [w, h, touch, drawer] of [[1440, 900, false, false], [960, 540, false, false], [960, 540, true, false], [540, 960, true, false], [540, 960, true, true]]) {
  const kind = touch ? 'compact' : 'desktop';
  const where = `${kind} ${w} × ${h} at 150 %${drawer ? ', panel drawer open' : ''}`;
  suite.test(`${where}, wind over the limit and four critical warnings: the do-not-fly ⛔ shows whole, and again after ↶`, async (page) => {
    await windyPlanned(page);
    const press = (locator) => (touch ? locator.tap() : locator.click());
    await edited(page, NOFLY_EDITS);
    if (drawer) {
      await press(page.locator('#rail [data-r="panel"]'));
      await page.waitForFunction(() => document.querySelector('aside.fly-on'));
    }
    const critical = await page.$$eval('#msgl .msg.crit[data-text]', (els) => els.map((el) => el.dataset.text));
    assert.ok(critical.length >= 4 && critical.some((t) => t.includes(PLAN_NOFLY)), `critical: ${critical.join(' | ')}`);
    assert.ok(!critical.some((t) => /^Mission \d+:/.test(t)), 'no mission over its battery budget');
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await frames(page, 3);
    await shot(page, `layout-nofly-${kind}-${w}x${h}-150${drawer ? '-drawer' : ''}`);
    assert.deepEqual(await noFlyUnread(page, PLAN_NOFLY), [], 'four critical warnings');
    assert.deepEqual(await layoutProblems(page, touch ? RC_BOXES : DESK_BOXES), [], 'boxes');

    await edited(page, { wind_speed: 8 });
    assert.equal(await page.locator('#toasts .toast', { hasText: PLAN_NOFLY }).count(), 0);
    await frames(page, 3);
    assert.deepEqual(await noFlyUnread(page, FORECAST_NOFLY), [], 'a wind typed under the rated one');

    const seq = await page.evaluate(() => QVTest.PLAN.seq);
    await press(page.locator(touch ? '#rail [data-r="undo"]' : '#bUndo'));
    await planned(page, seq + 1);
    assert.equal(await page.evaluate(() => QVTest.P.wind_speed), -1);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await frames(page, 3);
    await shot(page, `layout-nofly-${kind}-${w}x${h}-150${drawer ? '-drawer' : ''}-undone`);
    assert.deepEqual(await noFlyUnread(page, PLAN_NOFLY), [], 'after ↶');
  }, { viewport: { width: w, height: h }, hasTouch: touch, open: false, storage: windyStorage(150, touch, false) });
}

// Every way a pop-up leaves the screen but the pilot's own close leaves the
// do-not-fly ⛔ while the plan says it: a tap on the line (the messages open),
// a tap on it (the messages open), "Clear" and auto-hide; its ✕ closes it
// until the next answer that still says it.
suite.test('compact 960 × 540 at 150 %, wind over the limit: the do-not-fly ⛔ stays through the line, a tap, "Clear" and auto-hide; its ✕ closes it until the next answer', async (page) => {
  await windyPlanned(page);
  await edited(page, NOFLY_EDITS);
  const noFly = page.locator('#toasts .toast', { hasText: PLAN_NOFLY });
  const others = page.locator('#toasts .toast:not(.nofly)');
  const settled = async () => {
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await frames(page, 3);
  };
  await settled();
  assert.match(await page.locator('#tmore').textContent(), /^⛔ \d+ more critical warnings/);

  // The line opens the messages; the do-not-fly ⛔ stays first and whole.
  await page.locator('#tmore').tap();
  await listOpen(page, true);
  await settled();
  assert.deepEqual(await noFlyUnread(page, PLAN_NOFLY), [], 'the line');
  await page.locator('#rail [data-r="msgs"]').tap();
  await page.waitForFunction(() => !document.querySelector('#msgs.fly-on'));
  await settled();

  // A tap on its text opens the messages; it stays.
  const text = await noFly.locator('.ttx').boundingBox();
  await page.touchscreen.tap(text.x + 20, text.y + text.height / 2);
  await page.waitForFunction(() => document.querySelector('#msgs.fly-on'));
  assert.equal(await noFly.count(), 1, 'a tap on it');

  // "Clear" takes the log, the list and the other pop-ups.
  await settled();
  await page.locator('#msgC').tap();
  await page.locator('#msgl', { hasText: 'No messages.' }).waitFor();
  assert.deepEqual([await noFly.count(), await others.count()], [1, 0], '"Clear"');
  await page.locator('#rail [data-r="msgs"]').tap();
  await page.waitForFunction(() => !document.querySelector('#msgs.fly-on'));

  // Auto-hide (set to 1 s: at least 8 s) takes the others after the last came.
  await page.evaluate(() => { QVTest.CFG.toast_secs = 1; });
  await edited(page, { speed: 14 });
  assert.ok(await others.count() > 0, 'a new warning pops up');
  await page.waitForFunction(() => document.querySelectorAll('#toasts .toast:not(.nofly)').length === 0, null, { timeout: 20000 });
  await settled();
  assert.deepEqual(await noFlyUnread(page, PLAN_NOFLY), [], 'auto-hide');

  // Its ✕: gone until the next answer that still says it.
  const box = await noFly.boundingBox();
  await page.touchscreen.tap(box.x + box.width - 12, box.y + 16);
  assert.equal(await noFly.count(), 0, 'closed by its ✕');
  await edited(page, { speed: 13 });
  await settled();
  assert.deepEqual(await noFlyUnread(page, PLAN_NOFLY), [], 'the next answer after its ✕');
  await shot(page, 'layout-nofly-compact-960x540-150-back');
}, { viewport: { width: 960, height: 540 }, hasTouch: true, open: false, storage: windyStorage(150, true, false) });

// An opened row of the missions box: the mission's name, its "⋯" and every
// action show whole and on top (centre and inset corners hit themselves).
for (const [w, h, size, touch] of [[1440, 900, 100, false], [1440, 900, 150, false], [960, 540, 150, true]]) {
  suite.test(`${touch ? 'compact' : 'desktop'} ${w} × ${h} at ${size} %: an opened mission row keeps its name, "⋯" and actions in sight`, async (page) => {
    await plannedField(page);
    const press = (locator) => (touch ? locator.tap() : locator.click());
    if (touch) {
      // The pilot taps the row once the drawer has slid in (a tap during the slide
      // lets the test tool scroll the drawer to reach the off-screen button).
      await press(page.locator('#rail [data-r="missions"]'));
      await page.waitForFunction(() => document.querySelector('#missions.fly-on') && document.getAnimations().length === 0);
    }
    await press(page.locator('#pjl .pjrow .sdots'));
    await page.waitForFunction(() => document.querySelector('#pjl .pjrow.open') && document.getAnimations().length === 0);
    const hidden = await page.evaluate(() => {
      const row = document.querySelector('#pjl .pjrow.open');
      const parts = [row.querySelector('.stt b'), row.querySelector('.sdots'), ...row.querySelectorAll('.sact')];
      const out = [];
      for (const el of parts) {
        const r = el.getBoundingClientRect();
        const inset = Math.min(3, r.width / 4, r.height / 4);
        const points = [[(r.left + r.right) / 2, (r.top + r.bottom) / 2], [r.left + inset, r.top + inset], [r.right - inset, r.top + inset],
          [r.left + inset, r.bottom - inset], [r.right - inset, r.bottom - inset]];
        if (points.some(([x, y]) => !el.contains(document.elementFromPoint(x, y)))) out.push(`"${el.textContent}" out of sight`);
        if (el.scrollWidth > el.clientWidth + 0.5) out.push(`"${el.textContent}" cut`);
      }
      return { out, acts: [...row.querySelectorAll('.sact')].map((b) => b.textContent) };
    });
    assert.deepEqual(hidden.acts, ['Edit', 'Duplicate', 'Save', 'Delete']);
    assert.deepEqual(hidden.out, []);
    await shot(page, `layout-mission-row-${w}x${h}-${size}`);
  }, { viewport: { width: w, height: h }, hasTouch: touch, storage: touch ? compactAt(size) : { qv_ui: 'desktop', qv_cfg: cfg({ text_size: size }) } });
}

// Drawing a zone on the desktop: the question makes way (a click where it was
// is a corner) and the finish button covers no card or box.
for (const [w, h] of [[1440, 900], [920, 800]]) {
  suite.test(`desktop ${w} × ${h}: while zone corners are placed the question steps aside and the finish button covers nothing`, async (page) => {
    await plannedField(page);
    await busyScreen(page);
    const ask = await page.locator('#ask').boundingBox();
    await sectionOpen(page, 'Detail zones');
    await page.locator('#zDraw').click();
    await page.locator('#zFinish').waitFor();
    assert.equal(await page.locator('#ask').isVisible(), false, 'the question steps aside');
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.deepEqual(await layoutProblems(page, [...DESK_BOXES, '#zFinish']), []);
    await shot(page, `layout-desktop-zone-${w}x${h}`);
    const points = [[Math.round(ask.x + ask.width / 2), Math.round(ask.y + ask.height / 2)], ...(await openPoints(page, 3))];
    const corners = await zoneByHand(page, points, (x, y) => page.mouse.click(x, y));
    assert.equal(corners, 4);
    assert.equal(await page.locator('#ask').isVisible(), true, 'the question is back');
  }, { viewport: { width: w, height: h }, storage: DESKTOP });
}

// Drawing a dolly track on the desktop with critical pop-ups open: every
// button of the line tool's bar shows on top where the pointer finds it.
suite.test('desktop 1440 × 900: while a dolly track is drawn no pop-up covers the line tool\'s buttons', async (page) => {
  await booted(page);
  await planned(page);
  await page.evaluate(() => {
    QVTest.toast('The elevation service cannot be reached - heights are above the launch point.', 'bad');
    QVTest.toast('The forecast wind at 120 m is near the drone\'s limit: plan shorter flights and keep a battery in reserve.', 'bad');
  });
  await page.locator('.leaflet-draw-draw-polyline').click();
  for (const [x, y] of await openPoints(page, 2)) {
    await page.mouse.click(x, y);
    await drawTakes(page);
  }
  await frames(page, 2);
  const covered = await page.evaluate(() => {
    const out = [];
    const links = [...document.querySelectorAll('.leaflet-draw-actions a')].filter((a) => a.getClientRects().length > 0);
    if (links.length < 2) out.push(`${links.length} buttons in the bar`);
    for (const a of links) {
      const r = a.getBoundingClientRect();
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      if (!hit || !a.contains(hit)) out.push(`"${a.textContent}" under ${hit ? hit.id || hit.className : 'nothing'}`);
    }
    return out;
  });
  await shot(page, 'layout-desktop-dolly-drawing');
  assert.deepEqual(covered, []);
}, { storage: { ...DESKTOP, qv3_params: VIDEO_SHOT } });

// Every text field of the page shows its text at 4.5:1 or more against what
// lies under it, read from the computed colours, in both looks.
function weakFields(page) {
  return page.evaluate(() => {
    const rgba = (text) => {
      const m = text.match(/rgba?\(([^)]*)\)/);
      if (!m) return null;
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
    };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3]));
    // The opaque colours the element's text may sit on (a gradient gives several).
    const grounds = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        const bg = rgba(s.backgroundColor);
        const grads = (s.backgroundImage.match(/rgba?\([^)]*\)/g) || []).map(rgba);
        layers.push({ bg, grads });
        if (bg && bg[3] >= 1) break;
      }
      let under = [[255, 255, 255]];
      for (const { bg, grads } of layers.reverse()) {
        if (bg && bg[3] > 0) under = under.map((u) => over(bg, u));
        if (grads.length) under = grads.flatMap((g) => under.map((u) => over(g, u)));
      }
      return under;
    };
    const lum = (c) => {
      const [r, g, b] = c.map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => { const [l1, l2] = [lum(a), lum(b)].sort((x, y) => y - x); return (l1 + 0.05) / (l2 + 0.05); };
    const out = [];
    let seen = 0;
    for (const el of document.querySelectorAll('input:not([type]), input[type=text], input[type=number], input[type=search], select, textarea')) {
      if (el.getClientRects().length === 0 || getComputedStyle(el).visibility !== 'visible') continue;
      seen++;
      const fg = rgba(getComputedStyle(el).color);
      for (const g of grounds(el)) {
        const r = ratio(over(fg, g), g);
        if (r < 4.5) out.push(`${el.id || el.dataset.k || el.type}: ${r.toFixed(2)}:1`);
      }
    }
    return { seen, weak: [...new Set(out)] };
  });
}

suite.test('every text field shows its typed text at 4.5:1 or more in both looks', async (page) => {
  await booted(page);
  await page.evaluate(() => {
    for (const sec of document.querySelectorAll('#panel .sec')) QVTest.OPEN_STATE[sec.dataset.sec] = true;
    QVTest.render();
  });
  await page.locator('#q').fill('Valletta harbour');
  for (const look of ['classic', 'vorlund']) {
    await page.evaluate((v) => document.documentElement.classList.toggle('th-vorlund', v === 'vorlund'), look);
    const { seen, weak } = await weakFields(page);
    assert.ok(seen >= 5, `${seen} text fields`);
    assert.deepEqual(weak, [], look);
  }
  await page.locator('#q').scrollIntoViewIfNeeded();
  await shot(page, 'layout-fields-vorlund');
}, { storage: DESKTOP });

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
      // Right after the first plan, with its question, half of the map stays open.
      await page.waitForSelector('#ask.on');
      await page.waitForFunction(() => document.getAnimations().length === 0);
      const share = await openShare(page);
      await shot(page, `layout-compact-${w}x${h}-${size}-first`);
      assert.ok(share >= 0.5, `${Math.round(share * 100)} % of the map is open`);
      await busyScreen(page);
      await page.waitForFunction(() => document.getAnimations().length === 0);
      await shot(page, `layout-compact-${w}x${h}-${size}`);
      assert.deepEqual(await layoutProblems(page, RC_BOXES), []);
      assert.deepEqual(await touchProblems(page), []);
      assert.deepEqual(await hiddenLines(page, RC_BOXES.filter((b) => b !== '#toasts' && b !== '#ask.on')), []);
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
      // No label covers an info tile; in landscape (labels beside the rail) not
      // the question or the timeline bar either.
      await page.waitForFunction(() => document.getAnimations().length === 0);
      assert.deepEqual(await page.evaluate(() => {
        const out = [];
        const port = document.documentElement.classList.contains('port');
        for (const label of document.querySelectorAll('#qi .qil')) {
          const a = label.getBoundingClientRect();
          for (const tile of document.querySelectorAll(port ? '#rci .rct' : '#rci .rct, #ask.on, main > .tlbar')) {
            if (getComputedStyle(tile).visibility !== 'visible') continue;
            const b = tile.getBoundingClientRect();
            if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) out.push(`"${label.textContent}" covers "${tile.textContent}"`);
          }
        }
        return out;
      }), []);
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

// Where a finish button or bar lies wrong while drawing: it must sit right
// under the info panel beside the tool column (the corner of the map the
// pilot taps least), covering no tile of the info panel.
function finishMisplaced(page, sel) {
  return page.evaluate((s) => {
    const out = [];
    const m = document.querySelector('main').getBoundingClientRect();
    const info = document.getElementById('rci').getBoundingClientRect();
    const column = m.right - parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--cw'));
    for (const el of document.querySelectorAll(s)) {
      if (el.getClientRects().length === 0 || getComputedStyle(el).visibility !== 'visible') continue;
      const r = el.getBoundingClientRect();
      const where = JSON.stringify(r.toJSON());
      if (r.top < info.bottom - 0.5 || r.top > info.bottom + 16.5) out.push(`${s} not right under the info panel: ${where}`);
      if (r.right > column + 0.5 || r.right < column - 16.5) out.push(`${s} not beside the tool column: ${where}`);
      for (const tile of document.querySelectorAll('#rci .rct')) {
        const t = tile.getBoundingClientRect();
        if (r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom) out.push(`${s} covers "${tile.textContent}"`);
      }
    }
    return out;
  }, sel);
}

for (const [w, h] of [[960, 540], [540, 960]]) {
  for (const size of [100, 150]) {
    suite.test(`compact ${w} × ${h} at ${size} %: drawing an outline and a zone, the finish buttons wait under the info panel and cover no tile`, async (page) => {
      await plannedField(page);
      await page.waitForFunction(() => document.getElementById('rci').children.length > 0);
      await busyScreen(page);
      // An outline: the plug-in's bar beside the tool column, its buttons thumb-sized.
      await page.locator('.qv-shape').tap();
      await page.locator('.leaflet-draw-draw-polygon').tap();
      const spots = await openPoints(page, 3);
      assert.equal(spots.length, 3);
      for (const [i, [x, y]] of spots.entries()) {
        await page.touchscreen.tap(x, y);
        await page.waitForFunction((n) => document.querySelectorAll('.leaflet-marker-pane .leaflet-editing-icon').length >= n, i + 1);
        await drawTakes(page);
      }
      await page.waitForFunction(() => document.getAnimations().length === 0);
      const bar = '.leaflet-draw-actions';
      assert.equal(await page.getByTitle('Finish drawing').isVisible(), true);
      assert.deepEqual(await finishMisplaced(page, bar), []);
      assert.deepEqual(await layoutProblems(page, ['#rail', '#drawHint.on', '.leaflet-top.leaflet-right .leaflet-control', bar]), []);
      assert.deepEqual(await touchProblems(page), []);
      await shot(page, `layout-compact-${w}x${h}-${size}-outline`);
      await page.getByTitle('Finish drawing').tap();
      await page.waitForFunction(() => QVTest.poly && QVTest.shapePoints(QVTest.poly).length === 3 && QVTest.DRAW.mode === '');
      await planned(page);

      // A zone: the question steps aside, the finish button waits beside the tool column.
      await page.locator('#rail [data-r="panel"]').tap();
      const zones = page.locator('#panel .sec[data-sec="Detail zones"]');
      if (!(await zones.evaluate((el) => el.classList.contains('open')))) await zones.locator('.sech').tap();
      await page.locator('#zDraw').tap();
      await page.locator('#zFinish').waitFor();
      await page.waitForFunction(() => document.getAnimations().length === 0);
      assert.equal(await page.locator('#ask').isVisible(), false);
      assert.deepEqual(await finishMisplaced(page, '#zFinish'), []);
      assert.deepEqual(await layoutProblems(page, ['#rail', '.leaflet-top.leaflet-right .leaflet-control', '.leaflet-bottom.leaflet-right .leaflet-control', '#zFinish']), []);
      assert.deepEqual(await touchProblems(page), []);
      await shot(page, `layout-compact-${w}x${h}-${size}-zone`);
      const corners = await zoneByHand(page, await openPoints(page, 4), (x, y) => page.touchscreen.tap(x, y), true);
      assert.equal(corners, 4);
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

// What of the 3D view a pilot cannot use: a scene under a third of the view,
// the camera inset, its caption or the readout off screen, cut or under
// another box, a control off screen or under another.
function view3dProblems(page) {
  return page.evaluate(() => {
    const out = [];
    const inside = (r) => r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
    const over = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    const view = document.getElementById('v3d').getBoundingClientRect();
    const scene = document.getElementById('c3d').getBoundingClientRect();
    if (scene.height < view.height / 3) out.push(`the scene is ${Math.round(scene.height)} px high of ${Math.round(view.height)}`);
    const inset = document.getElementById('cam3');
    if (!inset.classList.contains('on')) out.push('no camera inset');
    const readout = document.getElementById('t3d');
    const parts = [['inset', inset], ['inset caption', document.getElementById('cam3t')], ['readout', readout]];
    if (readout.scrollWidth > readout.clientWidth + 0.5 || readout.scrollHeight > readout.clientHeight + 0.5) out.push('the readout is cut');
    for (const [name, el] of parts) {
      if (el.getClientRects().length === 0) continue;
      const r = el.getBoundingClientRect();
      if (!inside(r)) out.push(`${name} outside the window: ${JSON.stringify(r.toJSON())}`);
      for (const box of document.querySelectorAll('#v3d .navbox, #v3d .bar3d, #v3d .tlbar, #v3d .help3d')) {
        if (box.contains(el) || box.getClientRects().length === 0 || getComputedStyle(box).visibility !== 'visible') continue;
        if (over(r, box.getBoundingClientRect())) out.push(`${name} under ${box.className}`);
      }
    }
    for (const el of document.querySelectorAll('#v3d button, #v3d input')) {
      if (el.getClientRects().length === 0 || getComputedStyle(el).visibility !== 'visible') continue;
      const r = el.getBoundingClientRect();
      const label = `"${(el.textContent || el.title || el.id || el.type).trim().slice(0, 20)}"`;
      if (!inside(r)) {
        out.push(`${label} outside the window at y ${Math.round(r.top)}`);
        continue;
      }
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      if (!hit || !el.contains(hit)) out.push(`${label} under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'}`);
    }
    return out;
  });
}


for (const size of [100, 150]) {
  suite.test(`compact 960 × 540 at ${size} %: the 3D view of a video shot keeps its scene, camera inset, readout and controls in sight`, async (page) => {
    await booted(page);
    await planned(page);
    await page.locator('#rail [data-r="3d"]').tap();
    await page.waitForFunction(() => QVTest.V3.renderer !== null && QVTest.V3.content !== null);
    await page.waitForFunction(() => document.getElementById('cam3t').textContent.includes('°') && /^\d+\.\d \/ /.test(document.getElementById('t3d').textContent));
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await frames(page, 3);
    await shot(page, `layout-3d-video-960x540-${size}`);
    assert.deepEqual(await view3dProblems(page), []);
    assert.deepEqual(await touchProblems(page), []);
    // The timeline's play button runs the shot.
    await page.locator('#v3d .tlbar .tlplay').tap();
    await page.waitForFunction(() => QVTest.TL.playing === true);
  }, { viewport: { width: 960, height: 540 }, hasTouch: true, storage: { qv_cfg: cfg({ text_size: size }), qv3_params: VIDEO_SHOT } });
}

suite.test('compact drawing: every tap over the map is a corner, also where the timeline bar was; a missed tap hints', async (page) => {
  await plannedField(page);
  await busyScreen(page);
  const bar = await page.locator('main > .tlbar').boundingBox();
  const info = await page.locator('#rci').boundingBox();
  // The question waits in the timeline bar's place.
  assert.equal(await page.locator('main > .tlbar').isVisible(), false);
  const aside = ['#ask', '#toasts'];
  for (const sel of aside) assert.equal(await page.locator(sel).isVisible(), true, `${sel} shows before drawing`);
  await page.locator('.qv-shape').tap();
  await page.locator('.leaflet-draw-draw-polygon').tap();
  for (const sel of aside) assert.equal(await page.locator(sel).isVisible(), false, `${sel} makes way`);
  // A tap on the info panel is not a corner: it says where to tap.
  await page.touchscreen.tap(info.x + info.width / 2, info.y + info.height / 2);
  await page.locator('#drawHint', { hasText: 'Drawing: tap the open map to set the next point.' }).waitFor();
  // The line that says what the map waits for lies under the info panel: the upper corners go below it.
  const cue = await page.locator('#placeCue').boundingBox();
  assert.ok(cue, 'the line says what the map waits for');
  const taps = [
    [bar.x + 40, bar.y + bar.height / 2], [bar.x + bar.width / 2, bar.y + bar.height / 2],
    [bar.x + bar.width / 2, cue.y + cue.height + 40], [bar.x + 40, cue.y + cue.height + 70],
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
  await page.waitForFunction(() => ['#tlb', '#ask'].some((sel) => getComputedStyle(document.querySelector(sel)).visibility === 'visible'
    && document.querySelector(sel).getClientRects().length > 0));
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

// ---- Every message in reach ----

// What keeps the pilot from reading the messages list: its toggle says "▾"
// (open) exactly while the list shows; the first plain ⚠ of the list (with its
// buttons), once scrolled to inside the box, lies whole inside the box and the
// window, every line and corner on top where the pointer finds it. With
// `want`, the row that says it instead.
function plainWarningUnread(page, want = '') {
  return page.evaluate((part) => {
    const box = document.getElementById('msgs');
    const list = document.getElementById('msgl');
    const open = list.getClientRects().length > 0 && list.getBoundingClientRect().height > 0 && box.clientHeight > box.querySelector('.fhd').offsetHeight + 8;
    const glyph = document.getElementById('msgT').textContent;
    if ((glyph === '▾') !== open) return [`the toggle shows "${glyph}" over a list ${open ? 'open' : 'folded'}`];
    if (!open) return ['the list is folded'];
    const row = part ? [...list.querySelectorAll('.msg')].find((m) => m.textContent.includes(part)) : list.querySelector('.msg.warn');
    if (!row) return [`no ${part ? `"${part}"` : 'plain ⚠'} in the list`];
    const b = box.getBoundingClientRect();
    box.scrollTop += row.getBoundingClientRect().top - b.top - 12;
    const r = row.getBoundingClientRect();
    const name = `"${row.textContent.slice(0, 40)}"`;
    const out = [];
    if (r.top < b.top + box.clientTop - 0.5 || r.bottom > b.top + box.clientTop + box.clientHeight + 0.5) out.push(`${name} does not fit the box: ${Math.round(r.height)} px in ${box.clientHeight}`);
    if (r.top < -0.5 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5) out.push(`${name} outside the window`);
    const points = [[r.left + 3, r.top + 3], [r.right - 3, r.top + 3], [r.left + 3, r.bottom - 3], [r.right - 3, r.bottom - 3]];
    const text = document.createRange();
    text.selectNodeContents(row.querySelector('.mtx') || row);
    for (const line of text.getClientRects()) points.push([line.left + 2, (line.top + line.bottom) / 2], [line.right - 2, (line.top + line.bottom) / 2]);
    for (const btn of row.querySelectorAll('button')) {
      const br = btn.getBoundingClientRect();
      points.push([(br.left + br.right) / 2, (br.top + br.bottom) / 2]);
    }
    for (const [x, y] of points) {
      const hit = document.elementFromPoint(x, y);
      if (!hit || !row.contains(hit)) out.push(`${name} under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'} at ${Math.round(x)},${Math.round(y)}`);
    }
    return out;
  }, want);
}

// The launch-site question as the pilot reads it: each line of its text and
// each of its buttons on top where the pointer finds it.
async function questionUnread(page) {
  const lines = await page.evaluate(() => {
    const ask = document.querySelector('#ask.on');
    if (!ask) return ['no question'];
    const out = [];
    const walk = document.createTreeWalker(ask, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      if (!node.textContent.trim() || node.parentElement.closest('button')) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const line of range.getClientRects()) {
        for (const x of [line.left + 2, line.right - 2]) {
          const hit = document.elementFromPoint(x, (line.top + line.bottom) / 2);
          if (!hit || !ask.contains(hit)) {
            out.push(`"${node.textContent.slice(0, 30)}" under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'}`);
            break;
          }
        }
      }
    }
    return out;
  });
  return [...lines, ...await askButtonsCovered(page)];
}

// The windy plan carries ⛔ pop-ups and plain ⚠ in the list. At every desktop
// size of the table, the toggle folds and opens the list, a plain ⚠ reads
// whole once scrolled to, and the ⛔ still shows first and whole. On a laptop
// the open list also keeps clear of every other box; lower or narrower, the
// list the pilot opened lies over the question or pushes the pop-ups over it
// until folded again. The layout and the text size are seeded (windyStorage):
// the desktop layout at that size is what the rows are about.
for (const [w, h, size, apart] of [[1440, 900, 150, true], [1366, 768, 150, true], [1280, 800, 150, true], [1920, 1080, 150, true],
  [1440, 900, 100, true], [1280, 720, 150], [1100, 800, 150], [920, 800, 150], [960, 540, 100], [960, 540, 150]]) {
  suite.test(`in reach: desktop ${w} × ${h} at ${size} %, a plan with ⛔ and plain ⚠: the toggle opens the messages list and a ⚠ reads whole in it`, async (page) => {
    await windyPlanned(page);
    await page.waitForFunction(() => QVTest.MSG.plan.some((m) => m.level === 'warn' && !m.pick));
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await frames(page, 3);
    const settled = async () => {
      await frames(page, 3);
      await idle(page);
    };
    // However the page opened, a toggle that says "▸" opens the list; "▾" folds it.
    const glyph = () => page.locator('#msgT').textContent();
    if (await glyph() === '▸') {
      await page.locator('#msgT').click();
      await settled();
    }
    assert.deepEqual(await plainWarningUnread(page), [], 'opened');
    // The list opened while the launch-site question stands leaves it whole, text and answers.
    assert.deepEqual(await questionUnread(page), [], 'the question beside the open list');
    await shot(page, `reach-messages-${w}x${h}-${size}`);
    // The ⛔ reads whole: as the first pop-up, or where the pop-ups under the
    // list give way to the question while the list is open, in the list.
    if (await page.locator('#toasts').isVisible()) assert.deepEqual(await popupUnread(page, 'do not fly', true), [], 'the ⛔ beside the open list');
    else assert.deepEqual(await plainWarningUnread(page, 'do not fly'), [], 'the ⛔ in the open list');
    if (apart) assert.deepEqual(await layoutProblems(page, DESK_BOXES), [], 'boxes with the list open');

    await page.locator('#msgT').click();
    await settled();
    assert.equal(await glyph(), '▸');
    assert.equal(await page.locator('#msgl').isVisible(), false, 'folded by its toggle');
    // Opened again after the question is answered (the plan comes again).
    const seq = await page.evaluate(() => QVTest.PLAN.seq);
    await page.locator('#askCtr').click();
    await planned(page, seq + 1);
    await page.locator('#msgT').click();
    await settled();
    assert.deepEqual(await plainWarningUnread(page), [], 'opened again after the question');
  }, { viewport: { width: w, height: h }, open: false, storage: windyStorage(size, false, false) });
}

// Rows of the box `sel` (each of `rowSel`) a pilot cannot read: each, once the
// box is scrolled to it, lies inside the box and the window, its ends on top
// where the pointer finds them.
function rowsUnread(page, sel, rowSel) {
  return page.evaluate(([boxSel, rows]) => {
    const box = document.querySelector(boxSel);
    const out = [];
    for (const row of box.querySelectorAll(rows)) {
      box.scrollTop += row.getBoundingClientRect().top - box.getBoundingClientRect().top - 8;
      const b = box.getBoundingClientRect();
      const r = row.getBoundingClientRect();
      const name = `"${row.textContent.slice(0, 30)}"`;
      if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5 || r.top < -0.5 || r.bottom > innerHeight + 0.5) {
        out.push(`${name} not whole: ${Math.round(r.top)}–${Math.round(r.bottom)} in ${Math.round(b.top)}–${Math.round(b.bottom)}`);
        continue;
      }
      const y = (r.top + r.bottom) / 2;
      for (const x of [r.left + 3, r.right - 3]) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !row.contains(hit)) out.push(`${name} under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'} at ${Math.round(x)},${Math.round(y)}`);
      }
    }
    return out;
  }, [sel, rowSel]);
}

// The compact info panel's detail, opened by a tap while the launch-site
// question and the ❓ pop-up show: every row reads (scrolled to), nothing over it.
for (const [w, h, size] of [[960, 540, 100], [960, 540, 150], [540, 960, 150]]) {
  suite.test(`in reach: compact ${w} × ${h} at ${size} %, the question and a ❓ open: every row of "Mission · all values" reads`, async (page) => {
    await windyPlanned(page);
    await page.waitForSelector('#ask.on');
    await page.waitForSelector('#toasts .toast.ask', { state: 'attached' });
    await page.locator('#rci').tap();
    await page.waitForSelector('#rcid.on');
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await frames(page, 3);
    assert.equal(await page.locator('#rcid .rdh').first().textContent(), 'Mission · all values');
    assert.ok(await page.locator('#rcid .rdrow').count() >= 12);
    assert.deepEqual(await rowsUnread(page, '#rcid', '.rdh, .rdrow'), []);
    await page.evaluate(() => { document.getElementById('rcid').scrollTop = 0; });
    await shot(page, `reach-detail-${w}x${h}-${size}`);
  }, { viewport: { width: w, height: h }, hasTouch: true, open: false, storage: windyStorage(size, true, h > w) });
}

// Nothing planned, the timeline bar empty across the middle of a low map area:
// while a rectangle is drawn, a click where the bar lies is its opposite corner.
// The desktop layout and the text size are seeded.
suite.test('in reach: desktop 960 × 540 at 150 %, nothing planned: a rectangle\'s opposite corner where the empty timeline bar lies', async (page) => {
  await booted(page);
  // Close in, so that the rectangle is a field's size and plans quickly.
  await page.evaluate((at) => QVTest.map.setView(at, 18, { animate: false }), FIELD[0]);
  const bar = await page.locator('main > .tlbar').boundingBox();
  const area = await page.locator('main').boundingBox();
  assert.ok(bar.y + bar.height < area.y + area.height - 60, `the bar lies at ${Math.round(bar.y)} of ${Math.round(area.height)}`);
  const second = [Math.round(bar.x + bar.width / 2), Math.round(bar.y + bar.height / 2)];
  // The first corner on the open map above the bar.
  let first = null;
  for (let dy = 60; !first && dy < bar.y - area.y; dy += 20) {
    for (const dx of [120, -120, 200, -200]) {
      const at = [second[0] + dx, Math.round(bar.y - dy)];
      if (!first && await offMap(page, at) === null) first = at;
    }
  }
  assert.ok(first, 'an open spot above the bar');
  await page.locator('.leaflet-draw-draw-rectangle').click();
  await page.mouse.click(...first);
  await page.locator('.leaflet-draw-tooltip', { hasText: 'Click the opposite corner.' }).waitFor();
  assert.equal(await offMap(page, second), null, 'the opposite corner, where the bar lies');
  await page.mouse.move(second[0] - 20, second[1] - 20, { steps: 4 });
  await page.mouse.click(...second);
  await page.waitForFunction(() => QVTest.poly !== null && QVTest.shapePoints(QVTest.poly).length === 4);
  const corners = await page.evaluate(() => QVTest.shapePoints(QVTest.poly).map((p) => {
    const pt = QVTest.map.latLngToContainerPoint(p);
    const r = QVTest.map.getContainer().getBoundingClientRect();
    return [r.left + pt.x, r.top + pt.y];
  }));
  for (const click of [first, second]) {
    assert.ok(corners.some(([x, y]) => Math.hypot(x - click[0], y - click[1]) < 2), `a corner at ${click}: ${JSON.stringify(corners)}`);
  }
  await shot(page, 'reach-rectangle-960x540-150');
}, { viewport: { width: 960, height: 540 }, storage: windyStorage(150, false, false) });

// ---- Every text whole ----

// Five key points of a video shot, one with each way the camera looks and
// every gimbal choice, aimed at one subject; the area map comes first.
const FIVE_POINTS = JSON.stringify({
  mission_type: 'grid',
  vpts: JSON.stringify(['path', 'poi', 'angle', 'in', 'out'].map((look, k) => ({ lat: 35.955 + 0.0004 * k, lon: 14.358 + 0.0012 * k,
    alt: 20 + 5 * k, speed: 0, hold: 0, yaw_mode: look, yaw: 90, pitch_mode: ['angle', 'poi', 'level', 'path', 'angle'][k], pitch: -10, poi: 0 }))),
  vpois: JSON.stringify([{ lat: 35.956, lon: 14.36, alt: 12 }]),
});

// At every size and text size of the table: the statistics (cards or tiles),
// the quality rows, the flights and the project's missions of a planned area
// map, every built-in preset row of each mission type and the key-point list
// of a video shot read whole: they wrap or their rows grow, nothing is cut.
for (const [w, h, kind, sizes] of WINDY_ROWS) {
  for (const size of sizes) {
    const touch = kind === 'touch';
    suite.test(`${kind} ${w} × ${h} at ${size} %: every preset row, key point, quality row and card reads whole`, async (page) => {
      await booted(page);
      await outline(page, FIELD);
      await planned(page);
      // In compact each box is a drawer, opened from the rail.
      const drawer = async (r, sel) => {
        if (!touch) return;
        await page.locator(`#rail [data-r="${r}"]`).tap();
        await page.waitForFunction((s) => document.querySelector(`${s}.fly-on`) && document.getAnimations().length === 0, sel);
      };
      // A row's actions show under it once opened; at rest they lie hidden under the row.
      const ACTIONS = '.srow:not(.open) > .sacts';
      const whole = async (rows, least) => {
        const found = await textCut(page, rows, ACTIONS);
        assert.ok(found.rows >= least, `${found.rows} of ${rows} read`);
        assert.deepEqual(found.cut, [], rows);
      };
      await whole(touch ? '#rci .rct' : '#cards .scard', 6);
      await drawer('layers', '#layers');
      await whole('#quality .qrow', 6);
      await drawer('missions', '#missions');
      await whole('#mlist .mrow', 1);
      await whole('#pjl .pjrow', 1);
      if (touch) await shot(page, `text-missions-${kind}-${w}x${h}-${size}`);
      await drawer('panel', 'aside');
      // The panel of each mission type, built as a change of type builds it,
      // without planning: the rows do not depend on a plan.
      const lib = await page.evaluate(() => Object.groupBy(QVTest.PRESET_LIB, (g) => g.type));
      for (const type of ['grid', 'orbit', 'facade', 'video', 'pano', 'footprint']) {
        await page.evaluate((t) => { QVTest.P.mission_type = t; QVTest.render(); }, type);
        await sectionOpen(page, 'Presets');
        const rows = lib[type].reduce((n, g) => n + g.presets.length, 0);
        const found = await textCut(page, '#presetList .srow', ACTIONS);
        assert.equal(found.rows, rows, `${type}: preset rows`);
        assert.deepEqual(found.cut, [], `${type}: preset rows`);
        if (type === 'grid') {
          await page.locator('#presetList .srow').nth(3).evaluate((row) => row.scrollIntoView({ block: 'center' }));
          await shot(page, `text-presets-${kind}-${w}x${h}-${size}`);
        }
      }
      await page.evaluate(() => { QVTest.P.mission_type = 'video'; QVTest.render(); });
      await sectionOpen(page, 'Video waypoints');
      await whole('#vlist .vrow', 5);
      await whole('#vlist .vpoirow', 1);
      await page.locator('#vlist .vrow').nth(3).evaluate((row) => row.scrollIntoView({ block: 'center' }));
      await shot(page, `text-keypoints-${kind}-${w}x${h}-${size}`);
    }, { viewport: { width: w, height: h }, hasTouch: touch, storage: { ...windyStorage(size, touch, h > w), qv3_params: FIVE_POINTS } });
  }
}
