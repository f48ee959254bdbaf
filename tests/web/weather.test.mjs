// Flight conditions: the sun's position, solar noon and good-light window against
// PyEphem; the hour rating at its thresholds; the forecast box against a stub
// weather service (current hour by the service's UTC offset, tiles, strip, the
// values the plan requests carry); a failing service; the sun and shadow planner;
// the detail zones and the forecast box whole and beside, never over, the cards
// and controls, on the desktop and the compact layout.
import assert from 'node:assert/strict';
import { idle, python, responseFor, shot, useSuite } from './harness.mjs';
import { DESKTOP, FIELD, outline, planSent, planned, ready, watchPlans } from './map_util.mjs';

const HOURLY = ['time', 'wind_speed_10m', 'wind_speed_120m', 'wind_gusts_10m', 'wind_direction_120m',
  'cloud_cover', 'precipitation_probability', 'temperature_2m'];
const HOUR_MS = 3600000;

// 48 hours from the local midnight of `day`; hour `marginal` has wind 9 m/s at
// 120 m, gusts 10 m/s and 10 % rain; hour `gusty` is a no-go.
function forecast(day, offset, marginal = -1, gusty = -1) {
  const start = Date.parse(`${day}T00:00:00Z`);
  const hourly = Object.fromEntries(HOURLY.map((k) => [k, []]));
  for (let i = 0; i < 48; i++) {
    hourly.time.push(new Date(start + i * HOUR_MS).toISOString().slice(0, 16));
    hourly.wind_speed_10m.push(1 + i / 10);
    hourly.wind_speed_120m.push(i === marginal ? 9 : i === gusty ? 13 : 3 + (i % 10) / 5);
    hourly.wind_gusts_10m.push(i === marginal ? 10 : 5 + (i % 10) / 5);
    hourly.wind_direction_120m.push((i * 10) % 360);
    hourly.cloud_cover.push(i);
    hourly.precipitation_probability.push(i === marginal ? 10 : i % 20);
    hourly.temperature_2m.push(10 + i / 2);
  }
  return { latitude: 0, longitude: 0, utc_offset_seconds: offset, hourly };
}

const STUB = { weather: null, fail: false, asked: [], places: [] };

const suite = useSuite({
  stub: (request) => {
    const url = new URL(request.url, 'http://stub');
    if (request.method === 'GET' && url.searchParams.has('q')) return { body: JSON.stringify(STUB.places) };
    if (request.method !== 'GET' || !url.searchParams.has('hourly')) return { status: 503, body: '' };
    STUB.asked.push(url);
    if (STUB.fail || !STUB.weather) return { status: 503, type: 'text/plain', body: 'down' };
    return { body: JSON.stringify(STUB.weather) };
  },
});

// The page opened at a fixed clock (the forecast's current hour depends on it).
async function openAt(page, iso) {
  await page.clock.setFixedTime(new Date(iso));
  // The link differs from the open page only in its fragment: leave first, so it loads anew.
  await page.goto('about:blank');
  await page.goto(suite.link, { waitUntil: 'load' });
  await ready(page);
}

// Settled before and after: a forecast or plan answer still coming builds the
// panel again, and the box scrolled to would no longer be the one shown.
async function openConditions(page) {
  await idle(page);
  await page.locator('#panel .sec[data-sec="Flight conditions"] .sech').click();
  await idle(page);
  await page.locator('#wxBox').scrollIntoViewIfNeeded();
}

async function tiles(page) {
  return page.$$eval('#wxBox .wxt', (els) => Object.fromEntries(els.map((e) =>
    [e.querySelector('small').textContent, e.querySelector('b').textContent])));
}

function weatherRequests(page) {
  const seen = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/weather') seen.push(new URL(r.url())); });
  return seen;
}

const minutes = (ms) => ms / 60000;
const clockMs = (day, hhmm, offset) => Date.parse(`${day}T${hhmm}:00Z`) - offset * 1000;
const angleGap = (a, b) => Math.abs((((a - b) % 360) + 540) % 360 - 180);

// Equator, 47° N, 70° N, 65° N (sun below 10° at midwinter), 45° S and both sides of the date line.
const PLACES = [[0, 10], [47, 8.5], [70, 25], [65, 25], [-45, 170], [10, 179.9], [10, -179.9]];
const DATES = ['2026-06-21', '2026-12-21', '2026-03-20'];

suite.test('sun position, solar noon and the good-light window agree with PyEphem', async (page) => {
  await ready(page);
  const points = [];
  for (const [lat, lon] of PLACES) {
    for (const day of DATES) {
      for (let h = 0; h < 24; h += 2) points.push({ ms: Date.parse(`${day}T${String(h).padStart(2, '0')}:00:00Z`), lat, lon });
    }
  }
  const mine = await page.evaluate((pts) => pts.map((p) => QVTest.sunPos(p.ms, p.lat, p.lon)), points);
  // Local days at each place's zone offset, so the date line's two sides get different days.
  const days = await page.evaluate(({ places, dates }) => {
    const out = [];
    for (const [lat, lon] of places) {
      for (const day of dates) {
        const offset = Math.round(lon / 15) * 3600;
        const ms = QVTest.localMidnight(Date.parse(`${day}T12:00:00Z`) - offset * 1000, offset);
        const d = QVTest.sunDay(ms, lat, lon);
        out.push({ ms, lat, lon, threshold: d.threshold, noon: d.noon, first: d.window[0], last: d.window.at(-1), n: d.window.length,
          lowest: d.window.length ? Math.min(...d.window.map((s) => s.alt)) : null });
      }
    }
    return out;
  }, { places: PLACES, dates: DATES });
  const oracle = await python('sun_ephem.py', { points, days });

  points.forEach((p, i) => {
    const [a, b] = [mine[i], oracle.points[i]];
    const where = `${p.lat}, ${p.lon} at ${new Date(p.ms).toISOString()}`;
    assert.ok(Math.abs(a.alt - b.alt) <= 0.3, `altitude ${a.alt} vs ${b.alt} at ${where}`);
    // Azimuth is undefined at the zenith.
    if (b.alt < 85) assert.ok(angleGap(a.az, b.az) <= 0.3, `azimuth ${a.az} vs ${b.az} at ${where}`);
  });
  days.forEach((d, i) => {
    const o = oracle.days[i];
    const where = `${d.lat}, ${d.lon} on ${new Date(d.ms).toISOString()}`;
    // Solar noon is the 10-minute step nearest the transit.
    assert.ok(Math.abs(minutes(d.noon.t - o.transit_ms)) <= 6, `noon ${where}`);
    assert.ok(Math.abs(d.noon.alt - o.transit_alt) <= 1, `noon altitude ${where}`);
    // Ten degrees under the noon sun, at most 35° and never under 5°.
    assert.equal(d.threshold, Math.max(5, Math.min(35, d.noon.alt - 10)));
    if (d.n) assert.ok(d.lowest >= 5, `a window step with the sun at ${d.lowest}° ${where}`);
    // A sun that stays under the threshold all day leaves no window.
    if (o.transit_alt < d.threshold - 0.5) {
      assert.equal(d.n, 0, `window ${where}`);
      return;
    }
    // The window runs from the first step at or after the sun reaches the threshold
    // to the last step before it sinks below it.
    assert.ok(d.n > 0 && o.rise_ms !== null && o.set_ms !== null, `window ${where}`);
    const rise = minutes(d.first.t - o.rise_ms);
    const set = minutes(o.set_ms - d.last.t);
    assert.ok(rise >= -1 && rise <= 11, `window start ${rise} min after the crossing ${where}`);
    assert.ok(set >= -1 && set <= 11, `window end ${set} min before the crossing ${where}`);
  });
  // At 65° N and 70° N in midwinter the sun stays under 5°: no window at all.
  const low = days.filter((d, i) => oracle.days[i].transit_alt < 4);
  assert.ok(low.length >= 2);
  for (const d of low) assert.deepEqual([d.threshold, d.n], [5, 0]);
}, { storage: DESKTOP });

suite.test('hour rating at its thresholds', async (page) => {
  await ready(page);
  const cases = [
    [{ w120: 8, g: 10.7, pr: 29 }, 'ok'],
    [{ w120: 8.1, g: 10.7, pr: 29 }, 'warn'],
    [{ w120: 8, g: 10.8, pr: 29 }, 'warn'],
    [{ w120: 8, g: 10.7, pr: 30 }, 'warn'],
    [{ w120: 9, g: 10, pr: 10 }, 'warn'],
    [{ w120: 11, g: 12, pr: 49 }, 'warn'],
    [{ w120: 11.1, g: 5, pr: 0 }, 'bad'],
    [{ w120: 5, g: 12.1, pr: 0 }, 'bad'],
    [{ w120: 5, g: 5, pr: 50 }, 'bad'],
    [{ w120: null, g: 5, pr: 0 }, 'bad'],
  ];
  const got = await page.evaluate((list) => list.map(([hour]) => QVTest.wxRating(hour)), cases);
  assert.deepEqual(got, cases.map(([, want]) => want));
}, { storage: DESKTOP });

suite.test('forecast: the current hour by the service offset, tiles, strip, and the plan carries its values', async (page) => {
  // 22:30 UTC at UTC+2 is 00:30 of the next local day: entry 24, not 22.
  STUB.weather = forecast('2026-06-21', 7200, 24, 30);
  STUB.fail = false;
  const asked = STUB.asked.length;
  const now = '2026-06-21T22:30:00Z';
  await openAt(page, now);
  const pageAsked = weatherRequests(page);
  const plans = watchPlans(page);
  await outline(page, FIELD);
  await planned(page);
  // The first plan answer loads the forecast.
  await page.waitForFunction(() => QVTest.WX.state === 'ok');
  await openConditions(page);
  // Half past midnight: the marginal hour is after civil dusk as well.
  assert.equal(await page.textContent('#wxBox .wxbadge'), 'Dark - night flying rules apply');
  assert.match(await page.getAttribute('#wxBox .wxbadge', 'class'), /\br-warn\b/);
  const t = await tiles(page);
  assert.equal(t['Wind 10 m'], '3.4 m/s');
  assert.equal(t['Wind 120 m'], '9.0 m/s');
  assert.equal(t.Gusts, '10.0 m/s');
  assert.equal(t['Rain chance'], '10 %');
  assert.equal(t.Clouds, '24 %');
  assert.equal(t.Temp, '22 °C');

  // The page asked for the outline's centre; the server asked the service for every list the page reads.
  assert.equal(pageAsked.length, 1);
  const lat = (FIELD[0][0] + FIELD[1][0]) / 2;
  const lon = (FIELD[0][1] + FIELD[2][1]) / 2;
  assert.match(pageAsked[0].search, /^\?lat=-?\d+\.\d{4}&lon=-?\d+\.\d{4}$/);
  assert.ok(Math.abs(Number(pageAsked[0].searchParams.get('lat')) - lat) < 1e-4);
  assert.ok(Math.abs(Number(pageAsked[0].searchParams.get('lon')) - lon) < 1e-4);
  const served = STUB.asked.slice(asked);
  assert.equal(served.length, 1);
  const lists = served[0].searchParams.get('hourly').split(',');
  for (const name of HOURLY.slice(1)) assert.ok(lists.includes(name), `the service is asked for ${name}`);

  // Sun now and solar noon against PyEphem at the place.
  const ms = Date.parse(now);
  const o = await python('sun_ephem.py', {
    points: [{ ms, lat, lon }],
    days: [{ ms: clockMs('2026-06-22', '00:00', 7200), lat, lon, threshold: 35 }],
  });
  const [alt, az] = t['Sun now'].split(' / ').map((s) => Number(s.replace('°', '')));
  assert.ok(Math.abs(alt - o.points[0].alt) <= 0.8 && angleGap(az, o.points[0].az) <= 0.8, t['Sun now']);
  const [noonAt, noonAlt] = t['Solar noon'].split(' · ');
  assert.ok(Math.abs(minutes(clockMs('2026-06-22', noonAt, 7200) - o.days[0].transit_ms)) <= 6, noonAt);
  assert.ok(Math.abs(Number(noonAlt.replace('°', '')) - o.days[0].transit_alt) <= 1, noonAlt);
  const hint = await page.textContent('#wxBox .hint');
  const best = /^Best light \(sun ≥ 35°\): (\d\d:\d\d) – (\d\d:\d\d)\. Overcast gives the most even textures for 3D\. Mavic 3 Pro wind limit ≈ 12 m\/s\.$/.exec(hint);
  assert.ok(best, hint);
  assert.ok(Math.abs(minutes(clockMs('2026-06-22', best[1], 7200) - o.days[0].rise_ms)) <= 11, best[1]);
  assert.ok(Math.abs(minutes(clockMs('2026-06-22', best[2], 7200) - o.days[0].set_ms)) <= 11, best[2]);

  // The strip: 24 hours from the current one, coloured by rating, height by wind at 120 m.
  const bars = await page.$$eval('#wxBox .wxstrip i', (els) => els.map((e) => ({ cls: e.className, h: e.style.height, tip: e.dataset.tip })));
  assert.equal(bars.length, 24);
  assert.deepEqual(bars[0], { cls: 'r-warn', h: '64.3%', tip: '00:00 · 9.0 m/s @120 m · gust 10.0 · rain 10%' });
  assert.equal(bars[6].cls, 'r-bad');
  assert.equal(bars[6].h, '92.9%');
  assert.equal(bars[1].cls, 'r-ok');
  assert.equal(bars[23].tip, '23:00 · 4.4 m/s @120 m · gust 6.4 · rain 7%');
  assert.deepEqual(await page.$$eval('#wxBox .wxlabels span', (els) => els.map((e) => e.textContent)),
    ['now', '+6 h', '+12 h', '+18 h', '+24 h']);

  // The next plan request carries the current hour's values; the wind card shows it.
  await page.locator('#panel input[type=range][data-k="front_overlap"]').focus();
  await page.keyboard.press('ArrowRight');
  const { params } = (await planSent(plans, (p) => p.front_overlap === 81)).body;
  assert.equal(params.wind_speed, 9);
  assert.equal(params.wind_dir, 240);
  assert.equal(params.cloud, 24);
  assert.ok(Math.abs(params.sun_elev - o.points[0].alt) <= 0.3);
  await page.waitForFunction(() => document.getElementById('cards').textContent.includes('Wind 120 m9.0 m/s'));
  await shot(page, 'conditions-desktop');
}, { storage: DESKTOP, open: false });

suite.test('after civil dusk a flyable hour is amber and says that night rules apply', async (page) => {
  const day = '2026-03-20';
  STUB.weather = forecast(day, 0);
  STUB.fail = false;
  await ready(page);
  // Minutes at the equator at 10° E with the sun just above and just below -6°, by the page's sun.
  const at = await page.evaluate((start) => {
    const found = {};
    for (let t = start; t < start + 86400000; t += 60000) {
      const alt = QVTest.sunPos(t, 0, 10).alt;
      if (alt > -5.9 && alt < -5.6 && !found.dusk) found.dusk = t;
      if (alt < -6.1 && alt > -6.4 && !found.dark) found.dark = t;
    }
    return found;
  }, Date.parse(`${day}T12:00:00Z`));
  const o = await python('sun_ephem.py', { points: [at.dusk, at.dark].map((ms) => ({ ms, lat: 0, lon: 10 })), days: [] });
  assert.ok(o.points[0].alt > -6 && o.points[1].alt < -6, JSON.stringify(o.points));
  for (const [ms, badge, cls] of [[at.dusk, 'Good to fly', 'r-ok'], [at.dark, 'Dark - night flying rules apply', 'r-warn']]) {
    await openAt(page, new Date(ms).toISOString());
    await page.evaluate(() => QVTest.map.setView([0, 10], 15, { animate: false }));
    await openConditions(page);
    await page.waitForSelector('#wxBox .wxbadge');
    assert.equal(await page.textContent('#wxBox .wxbadge'), badge);
    assert.ok((await page.getAttribute('#wxBox .wxbadge', 'class')).includes(cls));
  }
  // A no-go hour stays a no-go in the dark.
  assert.deepEqual(await page.evaluate(() => QVTest.wxBadge({ w120: 13, g: 5, pr: 0 }, -20)), { rating: 'bad', text: 'No-go' });
  await shot(page, 'conditions-dark');
}, { storage: DESKTOP });

suite.test('a failing weather service shows Retry and loads nothing more by itself', async (page) => {
  STUB.fail = true;
  // From today's midnight (UTC): the page's own clock runs in this test.
  STUB.weather = forecast(new Date().toISOString().slice(0, 10), 0);
  await ready(page);
  const asked = weatherRequests(page);
  const plans = watchPlans(page);
  await page.evaluate(() => QVTest.map.setView([-33.91, 18.42], 15, { animate: false }));
  await openConditions(page);
  await page.waitForSelector('#wxBox .wxerr');
  assert.equal(await page.textContent('#wxBox .wxerr'), 'Weather unavailable (offline?)');
  assert.equal(await page.textContent('#wxBox button'), 'Retry');
  assert.equal(asked.length, 1);
  // A plan answer and opening the section again ask nothing; the request has no weather values.
  // (A field of its own: the server keeps each place's reply for a while.)
  await outline(page, fieldAt(-33.91, 18.42));
  await planned(page);
  const head = page.locator('#panel .sec[data-sec="Flight conditions"] .sech');
  await head.click();
  await head.click();
  await page.waitForSelector('#wxBox .wxerr');
  assert.equal(asked.length, 1);
  await planSent(plans, () => true);
  assert.ok(plans.every((p) => p.body.params.wind_speed === -1 && p.body.params.cloud === -1));
  assert.ok(!(await page.textContent('#cards')).includes('Wind 120 m'));
  // Retry asks again; with the service back the box is drawn.
  STUB.fail = false;
  await page.click('#wxBox button');
  await page.waitForSelector('#wxBox .wxbadge');
  assert.equal(asked.length, 2);
  // This test runs on the real clock: after civil dusk in Cape Town the calm hour reads dark.
  const dark = await page.evaluate(() => QVTest.sunPos(Date.now(), -33.91, 18.42).alt < -6);
  assert.equal(await page.textContent('#wxBox .wxbadge'), dark ? 'Dark - night flying rules apply' : 'Good to fly');
}, { storage: DESKTOP, allow: [/\/api\/weather/] });

// A square field of about 20 ha centred on lat, lon.
function fieldAt(lat, lon) {
  const dlat = 0.002;
  const dlon = 0.002 / Math.cos(lat * Math.PI / 180);
  return [[lat - dlat, lon - dlon], [lat - dlat, lon + dlon], [lat + dlat, lon + dlon], [lat + dlat, lon - dlon]];
}

suite.test('a project opened 2,000 km away is planned with its own sun once its own forecast is in, never the start view\'s', async (page) => {
  const day = '2026-12-15';
  const now = `${day}T10:00:00Z`;
  STUB.weather = forecast(day, 3600);
  STUB.fail = false;
  await openAt(page, now);
  // The forecast of the start view, where the map opens.
  await openConditions(page);
  await page.waitForFunction(() => QVTest.WX.state === 'ok');
  const start = await page.evaluate(() => QVTest.WX.place);

  // Its answer for the far place is held until the page has planned there without it.
  const far = [53.9, 14.3];
  const [lat, lon] = far;
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  // One route: the far place's forecast held while the near one's comes.
  await page.route('**/api/weather?*', async (route) => {
    const url = new URL(route.request().url());
    if (Math.abs(Number(url.searchParams.get('lat')) - lat) < 0.01) await held;
    await route.continue();
  });
  const asked = weatherRequests(page);
  const plans = watchPlans(page);
  const doc = { app: 'quorvane', version: 3, name: 'Far field', params: { mission_type: 'grid' }, polygon: fieldAt(lat, lon), facade: null, poi: null, takeoff: [lat - 0.0025, lon] };
  await page.setInputFiles('#projFile', { name: 'far.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)) });
  const before = await planSent(plans, () => true);
  assert.equal(before.body.params.sun_elev, -99);
  assert.equal(before.body.params.cloud, -1);
  release();
  const after = await planSent(plans, (p) => p.sun_elev !== -99);

  // The sun of the far field's centre, and of the start view, from PyEphem at the page's clock.
  const ms = Date.parse(now);
  const o = await python('sun_ephem.py', { points: [{ ms, lat, lon }, { ms, lat: start[0], lon: start[1] }] });
  const [here, there] = [o.points[0].alt, o.points[1].alt];
  assert.ok(Math.abs(here - there) > 5, `the two places' suns differ: ${here} and ${there}`);
  assert.ok(Math.abs(after.body.params.sun_elev - here) <= 0.3, `${after.body.params.sun_elev} vs PyEphem ${here}`);
  assert.equal(after.body.params.cloud, 11);
  // No plan of the far field went out with the start view's weather.
  for (const p of plans) assert.ok(p.body.params.sun_elev === -99 || Math.abs(p.body.params.sun_elev - here) <= 0.3, String(p.body.params.sun_elev));
  assert.equal(asked.length, 1);
  assert.ok(Math.abs(Number(asked[0].searchParams.get('lat')) - lat) < 1e-3 && Math.abs(Number(asked[0].searchParams.get('lon')) - lon) < 1e-3);

  // The box names the place and the hour it shows (11:00 local at UTC+1); its sun is the far one.
  await page.waitForFunction(() => QVTest.WX.state === 'ok' && document.getElementById('wxBox').querySelector('.wxplace'));
  assert.equal(await page.textContent('#wxBox .wxplace'), `Forecast for ${lat.toFixed(4)}, ${lon.toFixed(4)} · ${day} 11:00`);
  const sunNow = Number((await tiles(page))['Sun now'].split('°')[0]);
  assert.ok(Math.abs(sunNow - here) <= 0.8, `Sun now ${sunNow} vs ${here}`);
  await page.locator('#wxBox').scrollIntoViewIfNeeded();
  await shot(page, 'conditions-far-place');

  // A place found by the search gives the box its name.
  STUB.places = [{ lat: '47.3769', lon: '8.5417', display_name: 'Zürich, Switzerland' }];
  await page.evaluate(() => { QVTest.setEditorGeom({ polygon: null, facade: null, poi: null, takeoff: null }); });
  await page.fill('#q', 'Zürich');
  await page.press('#q', 'Enter');
  await page.waitForFunction(() => Math.abs(QVTest.map.getCenter().lat - 47.3769) < 1e-3);
  await page.click('#wxBox [data-act="wx-load"]');
  await page.waitForFunction(() => QVTest.WX.state === 'ok' && Math.abs(QVTest.WX.place[0] - 47.3769) < 1e-3);
  assert.equal(await page.textContent('#wxBox .wxplace'), `Forecast for Zürich, Switzerland · ${day} 11:00`);
}, { storage: DESKTOP, open: false });

suite.test('a forecast without the present hour is not shown as current and lays nothing over the plan', async (page) => {
  STUB.weather = forecast('2026-12-10', 3600);
  STUB.fail = false;
  await openAt(page, '2026-12-15T10:00:00Z');
  const plans = watchPlans(page);
  const asked = weatherRequests(page);
  // A place of its own: the server keeps each place's reply for a while.
  await outline(page, fieldAt(40.5, 20.5));
  await planned(page);
  await page.waitForFunction(() => QVTest.WX.state === 'ok');
  await openConditions(page);
  assert.equal(await page.textContent('#wxBox .wxstale'), 'Forecast from 2026-12-10 - press Retry for a current one.');
  assert.equal(await page.locator('#wxBox .wxbadge').count(), 0);
  assert.equal(await page.locator('#wxBox .wxstrip').count(), 0);
  assert.deepEqual(Object.keys(await tiles(page)), ['Sun now', 'Solar noon']);
  await shot(page, 'conditions-stale');
  await page.locator('#panel input[type=range][data-k="front_overlap"]').focus();
  await page.keyboard.press('ArrowRight');
  const { params } = (await planSent(plans, (p) => p.front_overlap === 81)).body;
  assert.deepEqual([params.sun_elev, params.cloud, params.wind_speed], [-99, -1, -1]);
  assert.ok(!(await page.textContent('#cards')).includes('Wind 120 m'));
  // Retry asks again.
  const before = asked.length;
  await responseFor(page, () => page.click('#wxBox button:has-text("Retry")'), (r) => new URL(r.url()).pathname === '/api/weather');
  assert.equal(asked.length, before + 1);
}, { storage: DESKTOP, open: false });

suite.test('a low sun: the good-light threshold stays at 5° or more, and no best start under it', async (page) => {
  const day = '2026-12-15';
  STUB.weather = forecast(day, 3600);
  STUB.fail = false;
  // 62° N: the sun stays under 5° all day. 58° N: it climbs to about 8.6°.
  const cases = [[62, 10, false], [58, 10, true]];
  for (const [lat, lon, window] of cases) {
    await openAt(page, `${day}T09:00:00Z`);
    await outline(page, fieldAt(lat, lon));
    const answer = await planned(page);
    await page.waitForFunction(() => QVTest.WX.state === 'ok');
    await openConditions(page);
    const o = await python('sun_ephem.py', { days: [{ ms: clockMs(day, '00:00', 3600), lat, lon, threshold: 5 }] });
    const hint = await page.textContent('#wxBox .hint');
    const lines = await page.$$eval('#sunLines .sunl', (els) => els.map((e) => e.textContent));
    assert.equal(o.days[0].transit_alt >= 5, window, `PyEphem noon ${o.days[0].transit_alt}° at ${lat}° N`);
    if (!window) {
      assert.equal(hint, 'The sun stays below 5° today - no good-light window. Overcast gives the most even textures for 3D. Mavic 3 Pro wind limit ≈ 12 m/s.');
      assert.deepEqual(lines, []);
      assert.ok(!(await page.textContent('#wxBox')).includes('Best start'));
      await shot(page, 'conditions-low-sun');
      continue;
    }
    const [, from, to] = /^Best light \(sun ≥ 5°\): (\d\d:\d\d) – (\d\d:\d\d)\./.exec(hint);
    assert.ok(Math.abs(minutes(clockMs(day, from, 3600) - o.days[0].rise_ms)) <= 11, from);
    assert.ok(Math.abs(minutes(clockMs(day, to, 3600) - o.days[0].set_ms)) <= 11, to);
    const job = answer.stats.total_time_min + 8 * (answer.stats.missions - 1);
    const best = /Best start: (\d\d:\d\d)/.exec(lines.join(' '));
    if (best) {
      const at = clockMs(day, best[1], 3600);
      assert.ok(at >= o.days[0].rise_ms - 60000, `best start ${best[1]} before the sun reaches 5°`);
      assert.ok(at + job * 60000 <= clockMs(day, to, 3600) + 10 * 60000);
    } else {
      assert.match(lines.join(' '), /Longer than today's good-light window/);
    }
  }
}, { storage: DESKTOP, open: false });

suite.test('no "-0" for a zero: the sun just under the horizon reads 0°', async (page) => {
  await ready(page);
  assert.deepEqual(await page.evaluate(() => [QVTest.fx(-0.3, 0), QVTest.fx(-0.04, 1), QVTest.fx(-0, 2), QVTest.fx(-0.6, 0), QVTest.fx(0.2, 0), QVTest.fx(null, 0)]),
    ['0', '0.0', '0.00', '-1', '0', '–']);
  // A minute when the sun stands between 0.1° and 0.4° under the horizon of the equator at 10° E.
  const day = '2026-03-20';
  STUB.weather = forecast(day, 0);
  STUB.fail = false;
  const at = await page.evaluate((start) => {
    for (let t = start; t < start + 86400000; t += 60000) {
      const alt = QVTest.sunPos(t, 0, 10).alt;
      if (alt > -0.4 && alt < -0.1) return t;
    }
    return null;
  }, Date.parse(`${day}T00:00:00Z`));
  assert.ok(at !== null);
  await openAt(page, new Date(at).toISOString());
  await page.evaluate(() => QVTest.map.setView([0, 10], 15, { animate: false }));
  await openConditions(page);
  await page.waitForSelector('#wxBox .wxt');
  assert.match((await tiles(page))['Sun now'], /^0° \/ \d+°$/);
  assert.ok(!(await page.textContent('#wxBox')).includes('-0°'));
}, { storage: DESKTOP });

// The numbers of "Shadow length: 10:00: 58 m · …" with their clock times.
function shadowsOf(text) {
  return [...text.matchAll(/(\d\d:\d\d): (\d+) m/g)].map((m) => ({ at: m[1], len: Number(m[2]) }));
}

suite.test('sun and shadow planner: shadows, best start, a north wall in winter and a south wall', async (page) => {
  const day = '2026-12-15';
  STUB.weather = forecast(day, 3600);
  STUB.fail = false;
  await openAt(page, `${day}T09:00:00Z`);
  // A wall along 47° N from west to east, flown on its left: it faces north.
  const wall = [[47, 8.5], [47, 8.5015]];
  await page.evaluate((pts) => { QVTest.setLine(pts); QVTest.fitAll(); }, wall);
  const answer = await planned(page);
  await page.waitForFunction(() => QVTest.WX.state === 'ok');
  await openConditions(page);
  const lines = () => page.$$eval('#sunLines .sunl', (els) => els.map((e) => e.textContent));
  let text = await lines();
  assert.equal(text[2], 'Wall faces 0°: sunlit not today (north-facing shade – wait for overcast or use exposure bracketing).');

  // Shadows of the wall's top (20 m) at the window's first, middle and last step, against PyEphem.
  const shadows = shadowsOf(text[0]);
  assert.equal(shadows.length, 3);
  const [lat, lon] = [47, 8.50075];
  const o = await python('sun_ephem.py', {
    points: shadows.map((s) => ({ ms: clockMs(day, s.at, 3600), lat, lon })),
    days: [{ ms: clockMs(day, '00:00', 3600), lat, lon, threshold: 8 }],
  });
  shadows.forEach((s, i) => {
    const want = 20 / Math.tan(o.points[i].alt * Math.PI / 180);
    assert.ok(Math.abs(s.len - want) <= 1, `${s.at}: ${s.len} m, PyEphem ${want.toFixed(1)} m`);
  });
  assert.ok(text[0].endsWith(' Long shadows hide detail and confuse 3D matching - fly nearer midday.'), text[0]);

  // The job: flight time and 8 minutes per battery change, started inside the window.
  const s = answer.stats;
  const job = s.total_time_min + 8 * (s.missions - 1);
  const hint = await page.textContent('#wxBox .hint');
  const [, , windowEnd] = /: (\d\d:\d\d) – (\d\d:\d\d)\./.exec(hint);
  const start = /^This job needs ≈ (\d+) min( incl\. battery swaps)?\. Best start: (\d\d:\d\d) \(finishes inside the good-light window\)\.$/.exec(text[1]);
  assert.ok(start, text[1]);
  assert.equal(Number(start[1]), Math.round(job));
  assert.equal(Boolean(start[2]), s.missions > 1);
  assert.ok(clockMs(day, start[3], 3600) + job * 60000 <= clockMs(day, windowEnd, 3600) + 10 * 60000);

  // Flown on the right the wall faces south: lit while the sun stands above 8° (its azimuth
  // stays within 75° of south all that time in December).
  await page.click('#panel .seg[data-seg="facade_side"] button[data-v="right"]');
  await page.waitForFunction(() => /Wall faces 180°: sunlit \d/.test(document.getElementById('sunLines').textContent));
  text = await lines();
  const [, from, to] = /^Wall faces 180°: sunlit (\d\d:\d\d) – (\d\d:\d\d)\.$/.exec(text[2]);
  assert.ok(Math.abs(minutes(clockMs(day, from, 3600) - o.days[0].rise_ms)) <= 11, from);
  assert.ok(Math.abs(minutes(clockMs(day, to, 3600) - o.days[0].set_ms)) <= 11, to);

  // A typed height redraws the shadows and lasts through a panel rebuild.
  await page.fill('#sunH', '40');
  text = await lines();
  shadowsOf(text[0]).forEach((x, i) => assert.ok(Math.abs(x.len - 2 * shadows[i].len) <= 2, `${x.len} vs ${shadows[i].len}`));
  await page.click('#modes [data-mode="facade"]');
  await page.waitForSelector('#sunH');
  assert.equal(await page.inputValue('#sunH'), '40');
}, { storage: DESKTOP, open: false });

// The three sections with content, for looking at: desktop in both themes, compact both ways.
const LOOKS = [
  ['desktop-classic', { width: 1440, height: 900 }, {}],
  ['desktop-vorlund', { width: 1440, height: 900 }, { ui_style: 'vorlund' }],
  ['compact-960x540', { width: 960, height: 540 }, { layout: 'compact' }],
  ['compact-540x960', { width: 540, height: 960 }, { layout: 'compact' }],
];
const SHOT_ZONES = [
  { name: 'Buildings (3)', kind: 'building', polygon: [[35.9543, 14.3587], [35.9543, 14.3596], [35.9550, 14.3596], [35.9550, 14.3587]], front_overlap: 85, side_overlap: 80, grid_pattern: 'crosshatch', gimbal_pitch: -65, alt_mult: 0.85 },
  { name: 'Zone 2', kind: 'manual', polygon: [[35.9560, 14.3600], [35.9560, 14.3610], [35.9567, 14.3605]], front_overlap: 88, side_overlap: 78, alt_mult: 0.85 },
];

// The cards and controls beside the panel's boxes, which a box must never lie
// over. The compact layout's open panel is a drawer over the map on purpose:
// there only what is outside the map counts.
const BESIDE = ['#cards .scard', '#rail button', '#nav', '#msgs', '#layers', '#missions', '#ask.on', 'main > .tlbar',
  '#toasts .toast', '.leaflet-control'];

// What keeps the box `sel` from showing whole, with its part `part` scrolled
// into view: the box or a line of it cut at the sides of the panel's scrolling
// area or running out of it sideways, text running out of its line or tile, the part cut at the top or
// bottom when it fits, a point of the box under another element (sampled
// every 8 px), or the box lying over a card or control.
function boxProblems(page, sel, part) {
  return page.evaluate(([boxSel, partSel, beside]) => {
    const box = document.querySelector(boxSel);
    const out = [];
    const name = (el) => `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${[...el.classList].join('.')} "${el.textContent.trim().slice(0, 30)}"`;
    let clip = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    for (let p = box.parentElement; p && p !== document.body; p = p.parentElement) {
      const style = getComputedStyle(p);
      if (!/(auto|scroll|hidden)/.test(style.overflowX + style.overflowY)) continue;
      if (p.scrollWidth > p.clientWidth + 0.5) out.push(`${name(p).slice(0, 40)} runs out at the side`);
      const r = p.getBoundingClientRect();
      clip = { left: Math.max(clip.left, r.left), top: Math.max(clip.top, r.top), right: Math.min(clip.right, r.right), bottom: Math.min(clip.bottom, r.bottom) };
    }
    const b = box.getBoundingClientRect();
    if (b.left < clip.left - 0.5 || b.right > clip.right + 0.5) out.push(`${boxSel} cut at the side: ${Math.round(b.left)}-${Math.round(b.right)} in ${Math.round(clip.left)}-${Math.round(clip.right)}`);
    for (const el of box.querySelectorAll('*')) {
      if (el.getClientRects().length === 0 || getComputedStyle(el).visibility !== 'visible') continue;
      const r = el.getBoundingClientRect();
      if (r.left < b.left - 0.5 || r.right > b.right + 0.5) out.push(`beside the box: ${name(el)}`);
      if (el.scrollWidth > el.clientWidth + 0.5 && getComputedStyle(el).overflowX !== 'visible') out.push(`text runs out: ${name(el)}`);
    }
    const shown = document.querySelector(partSel).getBoundingClientRect();
    const fits = shown.height <= clip.bottom - clip.top;
    if (fits && (shown.top < clip.top - 0.5 || shown.bottom > clip.bottom + 0.5)) out.push(`${partSel} cut at the top or bottom`);
    const seen = { left: Math.max(b.left, clip.left), top: Math.max(b.top, clip.top), right: Math.min(b.right, clip.right), bottom: Math.min(b.bottom, clip.bottom) };
    for (let y = seen.top + 2; y < seen.bottom - 1; y += 8) {
      for (let x = seen.left + 2; x < seen.right - 1; x += 8) {
        const hit = document.elementFromPoint(x, y);
        if (hit && box.contains(hit)) continue;
        out.push(`under ${hit ? name(hit) : 'nothing'} at ${Math.round(x)},${Math.round(y)}`);
        y = seen.bottom;
        break;
      }
    }
    const drawer = document.querySelector('aside.fly-on') ? document.querySelector('main') : null;
    for (const s of beside) {
      for (const el of document.querySelectorAll(s)) {
        if (el.getClientRects().length === 0 || getComputedStyle(el).visibility !== 'visible') continue;
        if (drawer && drawer.contains(el)) continue;
        const r = el.getBoundingClientRect();
        if (r.left < seen.right - 0.5 && seen.left < r.right - 0.5 && r.top < seen.bottom - 0.5 && seen.top < r.bottom - 0.5) out.push(`over ${name(el)}`);
      }
    }
    return out;
  }, [sel, part, BESIDE]);
}

for (const [name, viewport, cfg] of LOOKS) {
  suite.test(`zones and flight conditions show whole beside the cards and controls, ${name}`, async (page) => {
    STUB.weather = forecast('2026-06-21', 7200, 24, 30);
    STUB.fail = false;
    await openAt(page, '2026-06-22T06:30:00Z');
    await outline(page, FIELD);
    await planned(page);
    await page.waitForFunction(() => QVTest.WX.state === 'ok');
    // One section at a time: the compact layout keeps only one open.
    for (const [title, box, part, file] of [['Detail zones', '#zoneBox', '#zoneBox', 'zones'], ['Flight conditions', '#wxBox', '#sunLines', 'conditions']]) {
      await page.evaluate((open) => QVTest.openSection(open), title);
      await page.waitForFunction((open) => [...document.querySelectorAll('#panel .sec.open')].some((sec) => sec.dataset.sec === open), title);
      await page.locator(part).scrollIntoViewIfNeeded();
      await shot(page, `${file}-${name}`);
      assert.deepEqual(await boxProblems(page, box, part), [], `${title}, ${name}`);
    }
  }, {
    viewport, open: false,
    storage: {
      qv_ui: cfg.layout ? 'rc' : 'desktop', qv_cfg: JSON.stringify({ tap_start: false, ...cfg }),
      qv3_params: JSON.stringify({ mission_type: 'grid', zones: JSON.stringify(SHOT_ZONES) }),
    },
  });
}

// 48 hours from `day` with the same wind at 120 m all day, from the east.
function steady(day, w120) {
  const f = forecast(day, 0);
  f.hourly.wind_speed_120m = f.hourly.wind_speed_120m.map(() => w120);
  f.hourly.wind_direction_120m = f.hourly.wind_direction_120m.map(() => 90);
  return f;
}

// The critical texts in the message list and the pop-ups, as the pilot reads them.
async function criticalOnScreen(page) {
  return {
    list: await page.locator('#msgl .msg.crit .mtx').allTextContents(),
    popups: await page.locator('#toasts .toast.crit .ttx').allTextContents(),
  };
}

const SERVER_NO_GO = 'Wind 14 m/s exceeds the Mavic 3 Pro\'s rated wind resistance (12.0 m/s) - do not fly.';
const TYPED_NO_GO = 'The forecast wind at 120 m is 13.5 m/s, above the Mavic 3 Pro\'s rated 12.0 m/s - do not fly. The plan uses the 8.0 m/s you typed.';
// Typed wind (-1: "Forecast") × the forecast at 120 m, and the do-not-fly message the plan gets.
// Each row at a place of its own: the server keeps a place's forecast for a while.
const WIND_ROWS = [
  [-1, 5, null],
  [-1, 13.5, SERVER_NO_GO],
  [8, 5, null],
  [8, 13.5, TYPED_NO_GO],
];

for (const [i, [typed, w120, noGo]] of WIND_ROWS.entries()) {
  const place = [36.5 + i, 14.36];
  suite.test(`typed wind ${typed < 0 ? 'none' : `${typed} m/s`}, forecast ${w120} m/s at 120 m: ${noGo ? 'do not fly' : 'no do-not-fly message'}`, async (page) => {
    STUB.weather = steady('2026-06-21', w120);
    STUB.fail = false;
    await openAt(page, '2026-06-21T10:30:00Z');
    const plans = watchPlans(page);
    await outline(page, fieldAt(...place));
    // The plan made once the forecast is in: its direction, and the typed speed when there is one.
    const sent = await planSent(plans, (p) => p.wind_dir === 90);
    assert.equal(sent.body.params.wind_speed, typed < 0 ? w120 : typed);
    await planned(page);
    const shown = await criticalOnScreen(page);
    const noFly = (list) => list.filter((t) => t.includes('do not fly'));
    assert.deepEqual(noFly(shown.list), noGo ? [noGo] : [], JSON.stringify(shown));
    assert.deepEqual(noFly(shown.popups), noGo ? [`⛔ ${noGo}`] : [], JSON.stringify(shown));
    if (noGo) await shot(page, `wind-no-go-${typed < 0 ? 'forecast' : 'typed'}`);
    if (noGo !== TYPED_NO_GO) return;
    // The plan moves to a calm place: its forecast takes the message away.
    STUB.weather = steady('2026-06-21', 5);
    await outline(page, fieldAt(place[0] + 0.5, place[1]));
    await page.waitForFunction((lat) => QVTest.WX.state === 'ok' && QVTest.WX.place[0] > lat
      && !QVTest.MSG.plan.some((m) => m.text.includes('do not fly')), place[0] + 0.25);
    await planned(page);
    const calm = await criticalOnScreen(page);
    assert.deepEqual([...calm.list, ...calm.popups].filter((t) => t.includes('do not fly')), [], JSON.stringify(calm));
  }, {
    storage: { ...DESKTOP, qv3_params: JSON.stringify({ mission_type: 'grid', wind_speed: typed }) },
    open: false,
  });
}

// The export carries the forecast's rating where the box warns (here a
// do-not-fly, with the hour and the figures the box shows), so the summary
// the pilot takes to the field lists it; a calm hour sends none.
const EXPORT_ROWS = [
  [13.5, { rating: 'bad', dark: false, hour: '2026-06-21 10:00', wind: 13.5, gust: 5, rain: 10 }],
  [5, null],
];
for (const [i, [w120, carried]] of EXPORT_ROWS.entries()) {
  const place = [45.5 + i, 14.36];
  suite.test(`export with a forecast of ${w120} m/s at 120 m: ${carried ? 'carries the do-not-fly' : 'carries no rating'}`, async (page) => {
    STUB.weather = steady('2026-06-21', w120);
    STUB.fail = false;
    await openAt(page, '2026-06-21T10:30:00Z');
    const plans = watchPlans(page);
    await outline(page, fieldAt(...place));
    await planSent(plans, (p) => p.wind_dir === 90);
    await planned(page);
    const exported = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/export');
    await page.click('#bExport');
    assert.deepEqual(JSON.parse((await exported).postData()).forecast, carried);
    await idle(page);
  }, {
    storage: { ...DESKTOP, qv3_params: JSON.stringify({ mission_type: 'grid', wind_speed: 8 }) },
    open: false,
  });
}

// A windy day, the field kept from the last session: the page opens and plans
// it before the forecast is in. What the cards show is never the calm-air plan
// as the plan: every state of the cards is either dimmed with the line that
// says the forecast is coming, or the plan made with the forecast's wind (its
// "do not fly"). Read from each change of the cards as it happens.
const FORECAST_COMING = 'Dimmed: the forecast for this place is on its way - the plan is made again with its wind and light in a moment.';
const WINDY_FIELD = fieldAt(36.2, 14.36);

suite.test('a windy day opens with no calm-air figures shown as the plan: dimmed until the forecast\'s wind is planned', async (page) => {
  STUB.weather = steady('2026-06-21', 14);
  STUB.fail = false;
  await page.addInitScript(() => {
    window.cardStates = [];
    document.addEventListener('DOMContentLoaded', () => {
      const cards = document.getElementById('cards');
      if (!cards) return; // about:blank, left before the page opens
      new MutationObserver(() => {
        if (!cards.children.length || !window.QVTest) return;
        window.cardStates.push({
          dimmed: cards.classList.contains('stale'), line: document.getElementById('stale').textContent,
          noFly: QVTest.MSG.plan.some((m) => m.text.includes('do not fly')),
        });
      }).observe(cards, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
    });
  });
  await openAt(page, '2026-06-21T10:30:00Z');
  await page.waitForFunction(() => QVTest.WX.state === 'ok' && QVTest.MSG.plan.some((m) => m.text.includes('do not fly')));
  await planned(page);
  const states = await page.evaluate(() => window.cardStates);
  assert.ok(states.some((s) => s.dimmed && !s.noFly), `the calm-air plan came first: ${JSON.stringify(states)}`);
  for (const s of states) {
    if (s.dimmed) assert.equal(s.line, FORECAST_COMING, JSON.stringify(s));
    else assert.ok(s.noFly, `shown as the plan without the forecast's wind: ${JSON.stringify(states)}`);
  }
  assert.equal(await page.locator('#cards.stale').count(), 0);
  assert.equal(await page.locator('#stale').isVisible(), false);
  await shot(page, 'wind-open-planned-with-forecast');
}, {
  storage: {
    ...DESKTOP,
    qv3_params: JSON.stringify({ mission_type: 'grid' }),
    qv_work: JSON.stringify({ app: 'quorvane', version: 3, name: 'Windy', params: { mission_type: 'grid' }, polygon: WINDY_FIELD, facade: null, poi: null, takeoff: WINDY_FIELD[0] }),
  },
  open: false,
});
