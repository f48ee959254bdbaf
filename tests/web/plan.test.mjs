// The planning cycle: debouncing and request numbers, answers that cannot be drawn,
// the message centre with its fix buttons, the launch-site question, export and import.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { frames, idle, shot, useSuite } from './harness.mjs';
import { DESKTOP, FIELD, outline, planned, ready, watchPlans } from './map_util.mjs';

const suite = useSuite();

// Answers of /api/plan passed through `change(answer, body, n)` (n counts from 1), once
// `hold(n)` resolves. answered(n) resolves when answer n has been handed over (or dropped).
async function rewritePlans(page, change, hold = () => null) {
  let n = 0;
  const given = [];
  const answered = (k) => {
    if (!given[k]) {
      let resolve;
      const promise = new Promise((r) => { resolve = r; });
      given[k] = { promise, resolve };
    }
    return given[k].promise;
  };
  // One route: each plan answer is held and released in the order this test chooses.
  await page.route('**/api/plan', async (route) => {
    const k = ++n;
    answered(k);
    const body = route.request().postDataJSON();
    const reply = await route.fetch();
    const answer = await reply.json();
    await hold(k);
    await route.fulfill({ json: change(answer, body, k) || answer }).catch(() => {});
    given[k].resolve();
  });
  return { answered };
}

const slider = (page, key) => page.locator(`#panel input[type=range][data-k="${key}"]`);

suite.test('ten slider steps within 200 ms send one request; an overtaken answer is never drawn', async (page) => {
  await ready(page);
  // Answer 2 is held until answer 3 has been given.
  let third;
  const { answered } = await rewritePlans(page, (a, body, n) => { a.warnings.push(`answer ${n}`); },
    (n) => (n === 2 ? third : null));
  third = answered(3);
  await outline(page, FIELD);
  await planned(page);
  const plans = watchPlans(page);
  // Ten input events 15 ms apart on the page's own clock, through the slider's own listener.
  await page.clock.pauseAt(new Date(Date.now() + 2000));
  for (let i = 0; i < 10; i++) {
    if (i) await page.clock.runFor(15);
    await slider(page, 'front_overlap').evaluate((el, k) => {
      el.value = String(Number(el.value) + (k % 2 ? -1 : 1));
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, i);
  }
  await page.clock.runFor(219);
  assert.equal(plans.length, 0, 'nothing sent within 220 ms of the last input');
  const sent = plans.next();
  await page.clock.runFor(1);
  await sent;
  // Any later timer of these inputs would have run by now.
  await page.clock.runFor(1000);
  assert.equal(plans.length, 1);
  await page.clock.resume();
  await slider(page, 'front_overlap').focus();

  // Request 2 (above) answers once request 3, sent meanwhile, has its answer.
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.getElementById('msgl').textContent.includes('answer 3'));
  await answered(2);
  await frames(page);
  const texts = await page.evaluate(() => QVTest.last.warnings.filter((w) => w.startsWith('answer ')));
  assert.deepEqual(texts, ['answer 3']);
  assert.ok(!(await page.textContent('#msgl')).includes('answer 2'));
}, { storage: DESKTOP });

// A forecast for today (UTC) with light wind: its arrival plans again.
function forecastToday() {
  const start = Date.parse(`${new Date().toISOString().slice(0, 10)}T00:00:00Z`);
  const hours = Array.from({ length: 48 }, (_, i) => new Date(start + i * 3600000).toISOString().slice(0, 16));
  const flat = (v) => hours.map(() => v);
  return { latitude: 0, longitude: 0, utc_offset_seconds: 0, hourly: { time: hours, wind_speed_10m: flat(2), wind_speed_120m: flat(4),
    wind_gusts_10m: flat(5), wind_direction_120m: flat(200), cloud_cover: flat(20), precipitation_probability: flat(0), temperature_2m: flat(15) } };
}

suite.test('the page is idle only once the plan is drawn and the forecast that plans again has been planned', async (page) => {
  await ready(page);
  const isIdle = () => page.evaluate(() => QVTest.idle());
  const gate = () => {
    let open;
    const opened = new Promise((resolve) => { open = resolve; });
    return { opened, open };
  };
  const plan = gate();
  const weather = gate();
  let weatherAsked = false;
  // One route each: the plan and the forecast held until this test opens their gates, the forecast answered here.
  await page.route('**/api/plan', async (route) => { await plan.opened; await route.fallback(); });
  await page.route('**/api/weather?*', async (route) => {
    weatherAsked = true;
    await weather.opened;
    await route.fulfill({ json: forecastToday() });
  });
  // Nothing to plan at start: the page settles (its first history step taken).
  await idle(page);
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/plan') && JSON.parse(r.postData()).polygon !== null);
  await outline(page, FIELD);
  assert.equal(await isIdle(), false, 'a plan waits for the edit to settle');
  await sent;
  assert.equal(await isIdle(), false, 'a plan is on its way');
  plan.open();
  // The answer asks for the forecast, which is held: the page is not idle while it is coming.
  await page.waitForFunction(() => QVTest.last !== null && QVTest.WX.state === 'loading');
  await frames(page, 4);
  assert.equal(await isIdle(), false, 'a forecast on its way will plan again');
  assert.ok(weatherAsked);
  const seq = await page.evaluate(() => QVTest.PLAN.seq);
  weather.open();
  await idle(page);
  // Idle means the forecast's plan was made and drawn: every photo of that answer painted.
  const drawn = await page.evaluate(() => ({
    seq: QVTest.PLAN.seq,
    photos: QVTest.last.stats.photos,
    dots: QVTest.LG.photos.getLayers().reduce((s, l) => s + (l.drawnCount ? l.drawnCount() : 0), 0),
  }));
  assert.ok(drawn.seq > seq, 'the forecast planned again');
  assert.equal(drawn.dots, drawn.photos);
}, { storage: DESKTOP });

// What an edit sets in motion besides its plan: the history step, the
// project's autosave after it and the working state's write. Idle waits for
// each to be sent and answered, so the server holds the edit once it is idle.
suite.test('the page is idle only once the edit\'s autosave and working-state write have reached the server', async (page) => {
  await ready(page);
  const NAME = 'Idle field';
  const read = async (route) => (await fetch(`${suite.base}${route}`, { headers: suite.authHeaders() })).json();
  // An autosave well after the plan is drawn.
  await page.evaluate((name) => {
    QVTest.CFG.autosave_ms = 3000;
    QVTest.storeCur = { name, kind: 'project' };
  }, NAME);
  await outline(page, FIELD);
  await idle(page);
  await page.evaluate(() => QVTest.set('altitude', 77));
  await idle(page);
  const stored = await read(`/api/store/load?name=${encodeURIComponent(NAME)}&kind=project`);
  const { work } = await read('/api/work');
  assert.deepEqual([stored.data && stored.data.params.altitude, work.params.altitude], [77, 77]);
}, { storage: DESKTOP });

suite.test('an answer that cannot be drawn is reported and the previous drawing stays', async (page) => {
  await ready(page);
  await rewritePlans(page, (a, body, n) => {
    if (n === 2) a.missions[0].photos3d = a.missions[0].photos3d.slice(1);
    if (n === 3) a.missions[0].path[1] = [null, 14.36];
    if (n === 4) return [];
    return undefined;
  });
  await outline(page, FIELD);
  const good = await planned(page);
  const dots = () => page.evaluate(() => QVTest.LG.photos.getLayers().reduce((s, l) => s + l.count(), 0));
  const before = await dots();
  await page.evaluate(() => QVTest.replan());
  await page.waitForSelector('#toasts .toast.crit');
  assert.equal(await page.textContent('#toasts .toast.crit .ttx'),
    '⛔ The plan answer could not be drawn: mission 1 has fewer photo poses than photos. Plan again, and report it if it repeats.');
  await page.evaluate(() => QVTest.replan());
  await page.waitForFunction(() => document.getElementById('msgl').textContent.includes('without a finite position'));
  await page.evaluate(() => QVTest.replan());
  await page.waitForFunction(() => document.getElementById('msgl').textContent.includes('could not be drawn: the answer is not an object.'));
  assert.equal(await dots(), before);
  assert.equal(await page.evaluate(() => QVTest.last.stats.photos), good.stats.photos);
}, { storage: DESKTOP });

suite.test('messages: levels, pop-ups, FIX and Undo fix through the request, the log of 100', async (page) => {
  await ready(page);
  const warn = 'Gusts turn the camera hard on the cross legs.';
  await rewritePlans(page, (a, body) => {
    const active = (body.params.autofix || '').split(',').includes('yaw');
    a.warnings.push(`${warn} ${active ? '⟨fixed:yaw⟩' : '⟨fix:yaw⟩'}`,
      'The drone cannot reach the far corner.', 'This mission will take longer than one battery.');
    a.autofix_idle = [];
  });
  const plans = watchPlans(page);
  await outline(page, FIELD);
  await planned(page);
  const row = page.locator('#msgl .msg', { hasText: warn });
  assert.equal(await row.locator('.mtx').textContent(), warn);
  assert.equal(await row.locator('.mfix').textContent(), 'FIX');
  assert.ok((await page.locator('#msgl .msg').first().getAttribute('class')).includes('crit'), 'critical first');
  const popups = await page.locator('#toasts .toast').allTextContents();
  assert.equal(popups.filter((t) => t.startsWith('⛔ The drone cannot reach the far corner.')).length, 1);
  assert.ok(!popups.some((t) => t.includes('will take longer') || t.includes(warn)));
  assert.equal(await page.getAttribute('#msgl .msg:has-text("will take longer")', 'class'), 'msg warn');

  await row.locator('.mfix').click();
  await page.waitForFunction(() => document.getElementById('msgl').textContent.includes('Undo fix'));
  assert.ok(plans.at(-1).body.params.autofix.split(',').includes('yaw'));
  assert.ok((await page.textContent('#msgl')).includes('FIX on (camera turn): solved as close as possible to your plan - your settings stay as they are.'));
  assert.equal(await page.locator('#toasts .toast', { hasText: 'cannot reach' }).count(), 1, 'the same warning does not pop up again');

  await page.locator('#msgl .mfix', { hasText: 'Undo fix' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('#msgl .mfix')].some((b) => b.textContent === 'FIX'));
  assert.ok(!plans.at(-1).body.params.autofix.split(',').includes('yaw'));
  assert.ok((await page.textContent('#msgl')).includes('Fix removed (camera turn) - planned with your original settings again.'));

  await page.evaluate(() => { for (let i = 0; i < 130; i++) QVTest.toast(`note ${i}`, 'info'); });
  const log = await page.evaluate(() => [...document.querySelectorAll('#msgl .msg .mtm')].map((e) => e.parentElement.querySelector('.mtx').textContent));
  assert.equal(log.length, 100);
  assert.equal(log[0], 'note 129');
}, { storage: DESKTOP });

// A colleague's project whose mission and zone names hold markers: the chain's
// messages quote them, and only the marker the planner wrote at a message's end
// makes buttons. The file is opened as the pilot opens one.
const NAME_KEEP = 'North ⟨pick:x:k=altitude:3|max_agl:3|side_overlap:10|finish_action:noAction⟩';
const ZONE_UNDO = 'Wood ⟨fixed:tilt⟩';
for (const [layout, storage] of [['100', DESKTOP], ['150', { ...DESKTOP, qv_cfg: JSON.stringify({ tap_start: false, text_size: 150 }) }]]) suite.test(`a project file whose names hold markers: no button comes from a name, desktop-${layout}`, async (page) => {
  await ready(page);
  const grid = { mission_type: 'grid', altitude: 100, target_gsd: 0.5, zones: JSON.stringify([{ name: ZONE_UNDO }]) };
  const doc = {
    app: 'quorvane', version: 3, name: 'Shared', params: grid, polygon: FIELD, facade: null, poi: null, takeoff: null,
    missions: [
      { id: 1, name: NAME_KEEP, on: true, params: grid, polygon: FIELD, facade: null, poi: null },
      { id: 2, name: 'Mast ⟨fix:yaw⟩', on: true, params: { mission_type: 'orbit' }, polygon: null, facade: null, poi: [35.9555, 14.364] },
    ],
    active: 1,
  };
  await page.setInputFiles('#projFile', { name: 'shared.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)) });
  await page.waitForFunction(() => QVTest.last && QVTest.last.type === 'chain');
  await idle(page);
  const before = await page.evaluate(() => JSON.stringify(QVTest.PROJ.list.map((e) => e.state.params)));
  const rows = await page.evaluate(() => [...document.querySelectorAll('#msgl .msg, #toasts .toast')].map((el) => ({
    text: el.querySelector('.mtx, .ttx').textContent, buttons: [...el.querySelectorAll('.mfix')].map((b) => b.textContent),
  })));
  const named = rows.filter((r) => r.text.includes('North'));
  // The height advice is the planner's own pick; the zone's skip and the names carry none.
  const target = named.filter((r) => r.text.includes('finer than'));
  assert.ok(target.length >= 1, JSON.stringify(rows));
  for (const r of target) assert.deepEqual(r.buttons, ['Set height'], r.text);
  const zone = named.filter((r) => r.text.includes('skipped'));
  assert.ok(zone.length >= 1, JSON.stringify(rows));
  for (const r of zone) assert.deepEqual(r.buttons, [], r.text);
  for (const r of rows) assert.ok(!r.buttons.includes('Keep') && !r.buttons.includes('Undo fix'), JSON.stringify(r));
  await shot(page, `plan-hostile-names-desktop-${layout}`);
  assert.equal(await page.evaluate(() => JSON.stringify(QVTest.PROJ.list.map((e) => e.state.params))), before);
}, { storage });

// Pick markers at a message's end that set what their kind does not offer, or
// a value out of its range, make no button; the planner's own still work.
suite.test('a pick naming a key its kind does not offer changes nothing', async (page) => {
  await ready(page);
  const bad = [
    'Turn the nose? ⟨pick:cap:h=heading_mode:follow|altitude:3;k=max_agl:3⟩',
    'Capture advice. ⟨pick:cap:c=capture_mode:distance|finish_action:noAction⟩',
    'Height advice. ⟨pick:cap:a=altitude:-40|target_gsd:0⟩',
    'Video advice. ⟨pick:minv:k=cap_ack:x;a=altitude:3⟩',
    'Unknown advice. ⟨pick:zz:a=altitude:50⟩',
  ];
  const good = 'Fixed heading: fly nose first? ⟨pick:cap:h=heading_mode:follow;k=head_ack:1⟩';
  await rewritePlans(page, (a) => { a.warnings.push(...bad, good); });
  await outline(page, FIELD);
  await planned(page);
  const params = () => page.evaluate(() => JSON.stringify(QVTest.P));
  const before = await params();
  for (const text of bad) {
    const shown = text.slice(0, text.indexOf(' ⟨'));
    const row = page.locator(`#msgl .msg[data-text="${shown}"]`);
    assert.equal(await row.locator('.mtx').textContent(), shown);
    // Each button the old page made would be pressed here.
    for (const button of await row.locator('.mfix').all()) await button.click();
    assert.equal(await row.locator('.mfix').count(), 0, text);
  }
  assert.equal(await page.locator('#toasts .toast', { hasText: 'advice.' }).locator('.mfix').count(), 0);
  await idle(page);
  assert.equal(await params(), before);
  const row = page.locator('#msgl .msg', { hasText: 'Fixed heading' });
  assert.deepEqual(await row.locator('.mfix').allTextContents(), ['Nose forward', 'Keep']);
  await row.locator('.mfix', { hasText: 'Nose forward' }).click();
  assert.equal(await page.evaluate(() => QVTest.P.heading_mode), 'follow');
  // The plan the press asked for is answered before the page closes.
  await idle(page);
  await page.unrouteAll({ behavior: 'wait' });
}, { storage: DESKTOP });

// The fields of a pick option "f=key:value|key:value" as the page sets them.
function pickFields(option) {
  return Object.fromEntries(option.slice(2).split('|').map((f) => {
    const [key, value] = [f.slice(0, f.indexOf(':')), f.slice(f.indexOf(':') + 1)];
    return [key, key !== 'cap_ack' && value !== '' && Number.isFinite(Number(value)) ? Number(value) : value];
  }));
}

suite.test('a question pop-up is withdrawn by the next plan; its button applies only its own answer', async (page) => {
  await ready(page);
  const field = [[35.950, 14.350], [35.950, 14.355], [35.9536, 14.355], [35.9536, 14.350]];
  const asked = () => page.$$eval('#toasts .toast.ask', (els) => els.map((e) => e.querySelector('.ttx').textContent));
  // The questions of the answer on screen (its pick warnings that are not critical), as the pop-ups quote them.
  const questions = () => page.evaluate(() => QVTest.last.warnings.map(QVTest.parseMarkers).filter((m) => m.pick && !QVTest.isCritical(m.text)).map((m) => `❓ ${m.text}`));
  const answered = async (change) => {
    const before = await page.evaluateHandle(() => QVTest.last);
    await page.evaluate(change, field);
    await page.waitForFunction((old) => QVTest.last !== old, before);
    await idle(page);
  };
  // A long continuous flight held back by a slow shutter asks whether it is intended.
  await answered((f) => {
    Object.assign(QVTest.P, { mission_type: 'grid', capture_mode: 'distance', shutter_denom: 100, altitude: 100 });
    QVTest.setEditorGeom({ polygon: f, facade: null, poi: [35.9518, 14.3525], takeoff: [35.9498, 14.350] });
    QVTest.render();
    QVTest.replan();
  });
  const first = await asked();
  assert.equal(first.filter((t) => t.startsWith('❓ Long flight (') && t.includes(' at 1/100 s: ')).length, 1, first.join('\n'));

  // A plan at 1/120 s asks again, with other figures: only the new question is up.
  await answered(() => QVTest.set('shutter_denom', 120));
  const second = await asked();
  assert.deepEqual([...second].sort(), (await questions()).sort());
  assert.ok(second.some((t) => t.includes(' at 1/120 s: ')), second.join('\n'));
  assert.ok(!second.some((t) => t.includes(' at 1/100 s: ')), second.join('\n'));

  // Its "Faster shutter" applies the settings of the answer it came with.
  const option = await page.evaluate(() => QVTest.last.warnings.map(QVTest.parseMarkers).find((m) => m.pick && m.text.includes(' at 1/120 s: '))
    .pick.options.find((o) => o.startsWith('f=')));
  assert.ok(option, 'a faster shutter is offered');
  const want = pickFields(option);
  const button = page.locator('#toasts .toast.ask .mfix', { hasText: 'Faster shutter' });
  assert.equal(await button.getAttribute('data-pick'), option);
  await button.click();
  assert.deepEqual(await page.evaluate((keys) => Object.fromEntries(keys.map((k) => [k, QVTest.P[k]])), Object.keys(want)), want);
  await planned(page);

  // Another mission type: no question of the area map stays.
  await answered(() => { QVTest.P.mission_type = 'orbit'; QVTest.render(); QVTest.replan(); });
  const third = await asked();
  assert.ok(!third.some((t) => t.includes('Long flight')), third.join('\n'));
  assert.deepEqual([...third].sort(), (await questions()).sort());
}, { storage: DESKTOP });

suite.test('the launch-site question is asked once and "Assume Center" places the site', async (page) => {
  await ready(page);
  const plans = watchPlans(page);
  await outline(page, FIELD);
  const answer = await planned(page);
  assert.equal(answer.takeoff_assumed, true);
  await page.waitForSelector('#ask.on');
  const seq = await page.evaluate(() => QVTest.PLAN.seq);
  await page.click('#askCtr');
  await planned(page, seq + 1);
  assert.deepEqual(plans.at(-1).body.takeoff, answer.takeoff_ll);
  assert.equal(await page.locator('#ask.on').count(), 0);
}, { storage: DESKTOP });

// A KML document with one line or polygon of the given [lat, lon] points.
function kmlFile(kind, pts) {
  const coords = pts.map(([lat, lon]) => `${lon},${lat},0`).join(' ');
  const shape = kind === 'line'
    ? `<LineString><coordinates>${coords}</coordinates></LineString>`
    : `<Polygon><outerBoundaryIs><LinearRing><coordinates>${coords}</coordinates></LinearRing></outerBoundaryIs></Polygon>`;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-kml-'));
  const file = path.join(dir, `${kind}.kml`);
  fs.writeFileSync(file, `<?xml version="1.0"?><kml xmlns="http://www.opengis.net/kml/2.2"><Placemark>${shape}</Placemark></kml>`);
  return file;
}

suite.test('import: a KML line in grid mode becomes the facade line; 5,001 points are refused', async (page) => {
  await ready(page);
  const line = [[35.955, 14.36], [35.9556, 14.3612], [35.9561, 14.3618]];
  await page.setInputFiles('#kml', kmlFile('line', line));
  await page.waitForFunction(() => QVTest.fline !== null);
  assert.equal(await page.evaluate(() => QVTest.P.mission_type), 'facade');
  assert.deepEqual(await page.evaluate(() => QVTest.shapePoints(QVTest.fline)), line);
  assert.equal(await page.textContent('#kmlBtn'), 'Import KML / KMZ outline…');

  const ring = Array.from({ length: 5001 }, (_, i) => {
    const a = (2 * Math.PI * i) / 5001;
    return [35.95 + 0.01 * Math.cos(a), 14.36 + 0.01 * Math.sin(a)];
  });
  await page.setInputFiles('#kml', kmlFile('polygon', ring));
  await page.waitForSelector('#toasts .toast.crit');
  assert.equal(await page.textContent('#toasts .toast.crit .ttx'),
    '⛔ The outline has 5,001 points - at most 5,000 are allowed. Simplify it first.');
  assert.equal(await page.evaluate(() => QVTest.poly), null);
}, { storage: DESKTOP });

suite.test('export: a refusal is shown and saves nothing; a lost server returns the button to idle', async (page) => {
  await ready(page);
  await page.click('#bExport');
  assert.ok((await page.textContent('#msgl')).includes('Nothing to export yet.'));
  await outline(page, FIELD);
  await planned(page);
  let downloads = 0;
  page.on('download', () => { downloads++; });
  await page.evaluate(() => { QVTest.tplB64 = '***not base64***'; });
  await page.click('#bExport');
  await page.waitForFunction(() => document.getElementById('msgl').textContent.includes('The template file could not be read.'));
  assert.equal(await page.textContent('#bExport'), 'Export ZIP');

  await page.evaluate(() => { QVTest.tplB64 = null; });
  // One route: the export meets no answer at all, as with the planner stopped.
  await page.route('**/api/export', (route) => route.abort('connectionrefused'));
  await page.click('#bExport');
  // No answer at all says that the planner is not running, not the browser's own words.
  await page.waitForFunction(() => document.getElementById('msgl').textContent.includes('The planner did not answer - check that Quorvane is still running'));
  assert.ok(!(await page.textContent('#msgl')).includes('Failed to fetch'));
  assert.equal(await page.textContent('#bExport'), 'Export ZIP');
  assert.equal(await page.isDisabled('#bExport'), false);
  // The message and the enabled button end the export: a download would have started before them.
  assert.equal(downloads, 0);
}, { storage: DESKTOP, allow: [/\/api\/export/, /ERR_CONNECTION_REFUSED/] });

// The pop-ups, the question and the FIX and pick buttons of an area-map answer belong to
// that plan: another mission type or a cleared drawing takes them away at once.
const WINDY_FIXED = {
  mission_type: 'grid', capture_mode: 'distance', shutter_denom: 2000, altitude: 100, speed: 15,
  wind_speed: 11, wind_dir: 90, course: 90, wind_opt: false, heading_mode: 'fixed',
};
const AREA_POPUPS = [
  { sel: '#toasts .toast.crit', text: 'line(s) need an airspeed above 16 m/s against the wind' },
  { sel: '#toasts .toast.ask', text: 'Fixed heading: every second line is flown backwards' },
];
// plans: the mission type changes and a new answer follows; else the plan is cleared.
const LEAVE_AREA = [
  { how: 'switching to the POI orbit', act: (page) => page.click('#modes [data-mode="orbit"]'), plans: true },
  { how: 'switching to the facade', act: (page) => page.click('#modes [data-mode="facade"]'), plans: true },
  {
    how: 'clearing the drawing', plans: false,
    act: async (page) => {
      await page.click('.leaflet-draw-edit-remove');
      // By the keyboard: at this size the pop-ups lie over the tool's actions.
      await page.getByTitle('Clear all layers').press('Enter');
    },
  },
];

suite.test('an area map\'s ⛔, question and launch-site question go on another mission type and on a cleared drawing', async (page) => {
  await ready(page);
  const field = [[35.950, 14.350], [35.950, 14.355], [35.9536, 14.355], [35.9536, 14.350]];
  const areaShown = () => page.evaluate((popups) => ({
    popups: popups.map((p) => [...document.querySelectorAll(p.sel)].filter((el) => el.textContent.includes(p.text)).length),
    fix: document.querySelectorAll('.mfix[data-fix="wind"]').length,
    pick: document.querySelectorAll('.mfix[data-pick^="h="]').length,
    centre: popups.filter((p) => document.getElementById('msgl').textContent.includes(p.text)).length,
  }), AREA_POPUPS);
  const gone = { popups: [0, 0], fix: 0, pick: 0, centre: 0 };
  // The other type's answer asks for its own launch site: it is held until
  // the page has been seen right after the switch.
  let release = () => {};
  let released = Promise.resolve();
  // One route: the other type's plan held until the page was seen.
  await page.route('**/api/plan', async (route) => {
    if (route.request().postDataJSON().params.mission_type !== 'grid') await released;
    await route.fallback();
  });
  await page.evaluate((f) => {
    QVTest.setEditorGeom({ polygon: f, facade: [[35.9510, 14.3510], [35.9510, 14.3540]], poi: [35.9518, 14.3525], takeoff: null });
    QVTest.replan();
  }, field);
  for (const c of LEAVE_AREA) {
    if (await page.evaluate(() => QVTest.P.mission_type) !== 'grid') await page.click('#modes [data-mode="grid"]');
    await page.waitForFunction((popups) => popups.every((p) => [...document.querySelectorAll(p.sel)].some((el) => el.textContent.includes(p.text))), AREA_POPUPS);
    await page.waitForSelector('#ask.on');
    assert.deepEqual(await areaShown(page), { popups: [1, 1], fix: 2, pick: 2, centre: 2 }, 'the area map asks (pop-up and centre)');
    const seq = await page.evaluate(() => QVTest.PLAN.seq);
    released = new Promise((resolve) => { release = resolve; });
    await c.act(page);
    if (c.plans) {
      // The type changed: at once, before the new answer.
      assert.deepEqual(await areaShown(page), gone, `${c.how}: at once`);
      assert.equal(await page.locator('#ask.on').count(), 0, c.how);
      release();
      await planned(page, seq + 1);
    } else {
      await page.waitForFunction((n) => QVTest.PLAN.seq > n && QVTest.last === null, seq);
      await idle(page);
      assert.equal(await page.locator('#ask.on').count(), 0, c.how);
    }
    assert.deepEqual(await areaShown(page), gone, `${c.how}: after the new plan`);
  }
  assert.equal(await page.textContent('#mlist'), '–');
}, { storage: { ...DESKTOP, qv3_params: JSON.stringify(WINDY_FIXED) } });

// A refusal of the plan route (a launch site more than 10 km away) stands only
// until a later answer of its mission type plans, and never over another type's
// plan; meanwhile the cards and the map say they show the last plan that worked.
suite.test('a refusal\'s ⛔ goes with an undo and on another mission type; until then the last plan is marked as such', async (page) => {
  await ready(page);
  const near = [35.9525, 14.3560];
  // 10.6 km north of the field, with a point of interest beside it for the orbit.
  const far = [35.953 + 0.1, 14.3600];
  const refused = page.locator('#toasts .toast.crit', { hasText: 'km from the area - move ⌂ to where you will take off' });
  const stale = page.locator('#stale');
  const cards = () => page.textContent('#cards');
  await page.evaluate(({ f, site, poiAt }) => {
    QVTest.setEditorGeom({ polygon: f, facade: null, poi: poiAt, takeoff: site });
    QVTest.replan();
  }, { f: FIELD, site: near, poiAt: [far[0] + 0.002, far[1]] });
  const worked = await planned(page);
  // The undo step of this state is taken once edits settle.
  await page.waitForFunction((site) => {
    const at = QVTest.HIST.list[QVTest.HIST.idx];
    return Boolean(at) && JSON.stringify(JSON.parse(at).takeoff) === JSON.stringify(site);
  }, near);
  const before = await cards();
  assert.ok(before.includes(`Photos${worked.stats.photos}`), before);
  assert.equal(await stale.isVisible(), false);

  const refuse = async () => {
    const seq = await page.evaluate(() => QVTest.PLAN.seq);
    await page.evaluate((site) => { QVTest.setTakeoff(site); QVTest.replan(); }, far);
    await page.waitForFunction((n) => QVTest.PLAN.seq > n, seq);
    await refused.waitFor();
    await idle(page);
    // The last plan that worked stays, dimmed, and one line says so.
    assert.equal(await stale.textContent(), 'Dimmed: the last plan that worked - change what the ⛔ message names to plan again.');
    assert.equal(await stale.isVisible(), true);
    assert.equal(await cards(), before);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('cards')).opacity), '0.4');
  };

  // Undo brings the plan back: the ⛔ goes, the cards are current and not marked.
  await refuse();
  await shot(page, 'refusal-last-plan-dimmed');
  const seq = await page.evaluate(() => QVTest.PLAN.seq);
  await page.click('#bUndo');
  const back = await planned(page, seq + 1);
  assert.deepEqual(back.missions.length, worked.missions.length);
  assert.equal(await refused.count(), 0);
  assert.equal(await stale.isVisible(), false);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('cards')).opacity), '1');
  assert.ok((await cards()).includes(`Photos${back.stats.photos}`));

  // Refused again, then the POI orbit (whose point lies beside the site): no ⛔ over its plan.
  await refuse();
  const seqOrbit = await page.evaluate(() => QVTest.PLAN.seq);
  await page.click('#modes [data-mode="orbit"]');
  assert.equal(await refused.count(), 0, 'at once');
  const orbit = await planned(page, seqOrbit + 1);
  assert.equal(orbit.type, 'orbit');
  assert.equal(await refused.count(), 0);
  assert.equal(await stale.isVisible(), false);
  assert.ok((await cards()).includes('Surface GSD'));
  // The refusal stays in the log, as everything logged does.
  assert.ok((await page.textContent('#msgl')).includes('km from the area - move ⌂'));
}, { storage: DESKTOP });

// The line that marks a refused plan's cards, whole in the window and clear of
// the cards, the messages box and the pop-ups, at a large text size and on the controller.
const REFUSAL_LOOKS = [
  ['desktop-150', { width: 1440, height: 900 }, { qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false, text_size: 150 }) }],
  ['compact-960x540', { width: 960, height: 540 }, { qv_ui: 'rc', qv_cfg: JSON.stringify({ tap_start: false }) }],
];

for (const [look, viewport, storage] of REFUSAL_LOOKS) {
  suite.test(`a refused plan's line reads whole beside the cards, messages and pop-ups, ${look}`, async (page) => {
    await ready(page);
    await page.evaluate((f) => {
      QVTest.setEditorGeom({ polygon: f, facade: null, poi: null, takeoff: [35.9525, 14.3560] });
      QVTest.replan();
    }, FIELD);
    await planned(page);
    const seq = await page.evaluate(() => QVTest.PLAN.seq);
    await page.evaluate(() => { QVTest.setTakeoff([36.053, 14.36]); QVTest.replan(); });
    await page.waitForFunction((n) => QVTest.PLAN.seq > n, seq);
    await page.locator('#toasts .toast.crit', { hasText: 'km from the area' }).waitFor();
    await idle(page);
    await frames(page);
    const problems = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const shown = (el) => el && el.getClientRects().length > 0 && getComputedStyle(el).visibility === 'visible';
      const line = document.getElementById('stale');
      const out = [];
      if (!shown(line)) return ['the line is not shown'];
      const b = box(line);
      if (b.left < 0 || b.top < 0 || b.right > innerWidth || b.bottom > innerHeight) out.push('outside the window');
      if (line.scrollWidth > line.clientWidth + 0.5) out.push('text runs out');
      for (const el of document.querySelectorAll('#cards .scard, #rci > *, #msgs, #toasts .toast, #ask.on, #busy.on')) {
        if (!shown(el)) continue;
        const r = box(el);
        if (r.left < b.right - 0.5 && b.left < r.right - 0.5 && r.top < b.bottom - 0.5 && b.top < r.bottom - 0.5) out.push(`over ${el.id || el.className}`);
      }
      return out;
    });
    assert.deepEqual(problems, [], look);
    // The statistics and the plan's layers on the map are dimmed.
    const dimmed = await page.evaluate(() => [...document.querySelectorAll('#map .qv-canvas, main > .cards, main > #rci')]
      .filter((el) => el.getClientRects().length > 0).map((el) => `${el.id || el.className} ${getComputedStyle(el).opacity}`));
    assert.ok(dimmed.length >= 3 && dimmed.every((d) => d.endsWith(' 0.4')), dimmed.join());
    await shot(page, `refusal-line-${look}`);
  }, { storage, viewport });
}

// A far launch site as the pilot reads it: the way there and back its
// missions take in one ⚠ (listed, not popped up), the missions only that way
// puts over a battery in one ⛔ (popped up; none said on its own), and a
// launch site from which no mission fits refused. A triangle of the field's
// corners, its launch sites due south of the middle of its south edge, placed
// with PROJ: `geod +ellps=WGS84 -f %.9f` on "35.953 14.35975 180 <metres>".
const FAR_SITE_LOOKS = [
  ['desktop-100', { width: 1440, height: 900 }, DESKTOP],
  ['desktop-150', { width: 1440, height: 900 }, { qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false, text_size: 150 }) }],
];

for (const [look, viewport, storage] of FAR_SITE_LOOKS) {
  suite.test(`a far launch site: one ⚠ with its missions' way, one ⛔ for the missions it puts over a battery, a refusal beyond, ${look}`, async (page) => {
    await ready(page);
    const triangle = [FIELD[0], FIELD[3], FIELD[1]];
    const site3800m = [35.918752749, 14.35975];
    const site6200m = [35.897122806, 14.35975];
    const site6800m = [35.891715308, 14.35975];
    // The current plan's messages that speak of the launch site, as listed, and its pop-ups.
    const aboutTheSite = () => page.$$eval('#msgl .msg[data-text]', (els) => els
      .filter((el) => el.dataset.text.includes('launch site'))
      .map((el) => ({ level: el.classList.contains('crit') ? 'crit' : el.classList.contains('warn') ? 'warn' : 'other', icon: el.querySelector('.mic').textContent, text: el.dataset.text })));
    const popped = () => page.$$eval('#toasts .toast .ttx', (els) => els.map((el) => el.textContent).filter((t) => t.includes('launch site')));
    const ownMissionTexts = () => page.$$eval('#msgl .msg[data-text]', (els) => els.map((el) => el.dataset.text).filter((t) => /^Mission \d+: /.test(t)));
    const replanFrom = async (site) => {
      const seq = await page.evaluate(() => QVTest.PLAN.seq);
      await page.evaluate((s) => { QVTest.setTakeoff(s); QVTest.replan(); }, site);
      await page.waitForFunction((n) => QVTest.PLAN.seq > n, seq);
      await idle(page);
    };

    // 3.8 km: about 60 % of the battery on the way; a warning, listed only.
    await page.evaluate(({ f, site }) => {
      QVTest.setEditorGeom({ polygon: f, facade: null, poi: null, takeoff: site });
      QVTest.replan();
    }, { f: triangle, site: site3800m });
    await planned(page);
    let said = await aboutTheSite();
    assert.equal(said.length, 1, JSON.stringify(said));
    assert.match(said[0].text, /^The launch site is 3\.8 km from the area - every flight spends 12\.\d(–12\.\d)? min getting there and back; take off nearer the area if you can\.$/);
    assert.deepEqual([said[0].level, said[0].icon], ['warn', '⚠']);
    assert.deepEqual(await popped(), []);
    await shot(page, `far-site-warned-${look}`);

    // 6.2 km: some missions fit, the others only the way puts over: one ⛔ with the figures, popped up whole.
    await replanFrom(site6200m);
    const answer = await page.evaluate(() => QVTest.last);
    // The ⛔ counts exactly the missions the list draws red.
    const over = await page.$$eval('#mlist .mrow .mbat > .bad', (els) => els.length);
    assert.equal(over, answer.missions.filter((m) => m.battery_pct > 100).length);
    assert.ok(over > 0 && over < answer.missions.length, `${over} of ${answer.missions.length}`);
    said = await aboutTheSite();
    assert.equal(said.length, 1, JSON.stringify(said));
    assert.match(said[0].text, new RegExp(`^The launch site is 6\\.2 km from the area - getting there and back takes \\d+\\.\\d–\\d+\\.\\d min, and with it ${over} of ${answer.missions.length} missions exceed the 22 min battery budget; take off nearer the area\\.$`));
    assert.deepEqual([said[0].level, said[0].icon], ['crit', '⛔']);
    assert.deepEqual(await ownMissionTexts(), []);
    assert.deepEqual(await popped(), [`⛔ ${said[0].text}`]);
    await shot(page, `far-site-some-over-${look}`);

    // 6.8 km: no mission fits a battery with the way: refused, the last plan dimmed.
    await replanFrom(site6800m);
    const refused = page.locator('#toasts .toast.crit', { hasText: 'and with it no mission fits into the 22 min battery budget; move ⌂ nearer the area.' });
    await refused.waitFor();
    assert.match(await refused.locator('.ttx').textContent(), /^⛔ The launch site is 6\.8 km from the area - getting there and back takes \d+\.\d–\d+\.\d min, and with it no mission fits/);
    assert.equal(await page.locator('#stale').isVisible(), true);
    await shot(page, `far-site-refused-${look}`);
  }, { storage, viewport });
}
