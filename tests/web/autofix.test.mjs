// Automatic fixes the pilot armed: the wind fix stays armed through a reload,
// a project opened in a fresh page and a visit to another mission type, as
// the forecast the wind needs comes in after the first plan; a forecast whose
// wind has dropped takes it out again, with the message that says so.
import assert from 'node:assert/strict';
import { shot, useSuite } from './harness.mjs';
import { DESKTOP, outline, planSent, ready, watchPlans } from './map_util.mjs';
import { logText, watchSaves } from './page_util.mjs';

const DAY = '2026-06-21';
// Until noon (UTC, the forecast's own time) 8 m/s from 255° at 120 m, then 2 m/s.
const WINDY = new Date(`${DAY}T09:20:00Z`);
const CALM = new Date(`${DAY}T14:20:00Z`);
const HOUR_MS = 3600000;
const HOURLY = ['time', 'wind_speed_10m', 'wind_speed_120m', 'wind_gusts_10m', 'wind_direction_10m',
  'wind_direction_120m', 'cloud_cover', 'precipitation_probability', 'temperature_2m'];

function forecast() {
  const start = Date.parse(`${DAY}T00:00:00Z`);
  const hourly = Object.fromEntries(HOURLY.map((k) => [k, []]));
  for (let i = 0; i < 48; i++) {
    const windy = i < 12;
    hourly.time.push(new Date(start + i * HOUR_MS).toISOString().slice(0, 16));
    hourly.wind_speed_10m.push(windy ? 6 : 1.5);
    hourly.wind_speed_120m.push(windy ? 8 : 2);
    hourly.wind_gusts_10m.push(windy ? 9 : 3);
    hourly.wind_direction_10m.push(255);
    hourly.wind_direction_120m.push(255);
    hourly.cloud_cover.push(30);
    hourly.precipitation_probability.push(0);
    hourly.temperature_2m.push(18);
  }
  return { latitude: 0, longitude: 0, utc_offset_seconds: 0, hourly };
}

// The forecast service answers what the server asks it (the page asks only
// after its first plan is drawn, as on a real connection); the elevation
// service gives flat ground at 400 m.
const suite = useSuite({
  stub: (request) => {
    const url = new URL(request.url, 'http://stub');
    if (request.method !== 'GET') return { status: 503, body: '' };
    if (url.searchParams.has('hourly')) return { body: JSON.stringify(forecast()) };
    const locations = url.searchParams.get('locations');
    if (!locations) return { status: 503, body: '' };
    return { body: JSON.stringify({ status: 'OK', results: locations.split('|').map(() => ({ elevation: 400 })) }) };
  },
});

// About 40 ha (630 m × 630 m) and a point of interest at its centre.
const FIELD = [[47.2, 8.2], [47.2057, 8.2], [47.2057, 8.2083], [47.2, 8.2083]];
const POI = [47.20285, 8.20415];
// About 2 ha, for the terrain check.
const SMALL = [[47.2, 8.2], [47.2012, 8.2], [47.2012, 8.2018], [47.2, 8.2018]];
const AIRSPEED = 'need an airspeed above';
const ACTIVE = 'FIX active - wind';
const NO_LONGER = 'Automatic fix no longer needed - your settings now allow the original movement, so it was removed: wind / ground speed.';

// The page opened on the suite's link with its clock at `time`; the clock runs on from there.
async function openAt(page, time) {
  await page.clock.install({ time });
  await page.goto('about:blank');
  await page.goto(suite.link, { waitUntil: 'load' });
  await ready(page);
}

// Waits until the plan on screen was made with the forecast, of `type`, and nothing more is coming.
function settled(page, type = 'grid') {
  return page.waitForFunction((t) => QVTest.WX.state === 'ok' && QVTest.last !== null && QVTest.last.type === t && QVTest.idle(), type);
}

// The stored project after the history's settling time and the autosave delay have run out.
async function storedAfterAutosave(page, saves, name) {
  await page.clock.runFor(3000);
  await saves.settled();
  return page.evaluate(async (n) => (await QVTest.getJson(`/api/store/load?name=${encodeURIComponent(n)}&kind=project`)).data, name);
}

// The field planned with its lines along the forecast's wind (and 8 m/s typed
// when `typed`): the airspeed warning pops up, its FIX is pressed, and the
// project is saved as `name`.
async function armWindFix(page, name, typed) {
  await openAt(page, WINDY);
  await outline(page, FIELD);
  await page.evaluate((speed) => {
    const typedAs = { wind_opt: false, course: 75, ...(speed ? { wind_speed: speed } : {}) };
    for (const [key, value] of Object.entries(typedAs)) QVTest.set(key, value);
    QVTest.render();
  }, typed ? 8 : 0);
  await settled(page);
  const warning = page.locator('#toasts .toast.crit', { hasText: AIRSPEED });
  assert.match(await warning.locator('.ttx').textContent(),
    /^⛔ \d+ line\(s\) need an airspeed above 16 m\/s against the wind \(Mavic 3 Pro\) - not safely flyable/);
  await warning.locator('.mfix', { hasText: 'FIX' }).click();
  await page.waitForFunction((t) => QVTest.P.autofix === 'wind' && QVTest.MSG.plan.some((m) => m.text.startsWith(t)), ACTIVE);
  await settled(page);
  await page.click('#bOpen');
  await page.click('#dlgBox [data-st="save"]');
  await page.fill('#stName', name);
  await page.click('#stSave');
  await page.waitForFunction(() => !document.getElementById('dlg').classList.contains('on'));
}

// What the pilot sees and what is stored when the fix stayed armed.
async function assertStillArmed(page, plans, saves, name) {
  assert.ok(plans.length > 0, 'the page planned again');
  assert.deepEqual(plans.map((p) => p.body.params.autofix), plans.map(() => 'wind'), 'every plan request carries the fix');
  assert.ok(!(await logText(page)).includes('no longer needed'), await logText(page));
  assert.equal(await page.locator('#toasts .toast', { hasText: AIRSPEED }).count(), 0);
  assert.equal(await page.locator('#msgl .msg', { hasText: AIRSPEED }).count(), 0);
  assert.equal(await page.locator('#msgl .msg.good', { hasText: ACTIVE }).locator('.mfix').textContent(), 'Undo fix');
  const stored = await storedAfterAutosave(page, saves, name);
  assert.equal(stored.params.autofix, 'wind');
  assert.deepEqual(saves.bodies.map((s) => s.data.params.autofix), saves.bodies.map(() => 'wind'), 'no autosave wrote the fix away');
}

// The project opened through the store dialog in a fresh page (no working state
// of its own) at `time`; resolves with that page once its forecast plan is drawn.
async function openInFreshPage(name, time) {
  const opened = await suite.openPage({ storage: DESKTOP, open: false });
  await openAt(opened.page, time);
  const plans = watchPlans(opened.page);
  const saves = watchSaves(opened.page);
  await opened.page.click('#bOpen');
  await opened.page.selectOption('#stList', { label: await opened.page.locator('#stList option', { hasText: name }).textContent() });
  await opened.page.click('#stOpen');
  await settled(opened.page);
  return { ...opened, plans, saves };
}

const ROWS = [
  {
    name: 'a reload',
    act: async (page) => {
      const plans = watchPlans(page);
      const saves = watchSaves(page);
      await page.reload();
      await ready(page);
      await settled(page);
      await shot(page, 'autofix-after-reload');
      return { page, plans, saves };
    },
  },
  { name: 'the project opened in a fresh page', act: (_page, project) => openInFreshPage(project, WINDY) },
  {
    name: 'a visit to POI orbit and back',
    act: async (page) => {
      await page.evaluate((at) => QVTest.setPoi(at), POI);
      const plans = watchPlans(page);
      const saves = watchSaves(page);
      await page.click('#modes .mode[data-mode="orbit"]');
      await settled(page, 'orbit');
      await page.click('#modes .mode[data-mode="grid"]');
      await settled(page);
      return { page, plans, saves };
    },
  },
];

for (const [i, row] of ROWS.entries()) {
  suite.test(`the wind fix stays armed through ${row.name}`, async (page) => {
    const project = `Windy field ${i + 1}`;
    await armWindFix(page, project, true);
    const seen = await row.act(page, project);
    try {
      await assertStillArmed(seen.page, seen.plans, seen.saves, project);
      if (seen.problems) assert.equal(seen.problems.length, 0, seen.problems.join('\n'));
    } finally {
      if (seen.context) await seen.context.close();
    }
  }, { storage: DESKTOP, open: false });
}

suite.test('a forecast whose wind dropped to 2 m/s takes the wind fix out, and says so', async (page) => {
  await armWindFix(page, 'Calmer field', false);
  const seen = await openInFreshPage('Calmer field', CALM);
  try {
    const { plans } = seen;
    // The plan of the opened project goes out before the forecast and keeps the fix;
    // the forecast's plan finds it idle and the page takes it out.
    assert.equal(plans[0].body.params.autofix, 'wind');
    assert.equal(plans[0].body.params.wind_dir, -1);
    const complete = plans.find((p) => p.body.params.wind_dir === 255);
    assert.deepEqual([complete.body.params.wind_speed, complete.body.params.autofix], [2, 'wind']);
    assert.equal(await seen.page.evaluate(() => QVTest.P.autofix), '');
    assert.equal(await seen.page.locator('#msgl .msg.good', { hasText: 'no longer needed' }).locator('.mtx').textContent(), NO_LONGER);
    assert.equal(await seen.page.locator('#msgl .msg', { hasText: AIRSPEED }).count(), 0);
    assert.equal(seen.problems.length, 0, seen.problems.join('\n'));
  } finally {
    await seen.context.close();
  }
}, { storage: DESKTOP, open: false });

suite.test('in a chain the orbit keeps its armed wind fix while a complete plan takes the area map\'s out', async (page) => {
  await openAt(page, WINDY);
  await outline(page, FIELD);
  await settled(page);
  await page.click('#pjNew');
  await page.click('#modes .mode[data-mode="orbit"]');
  await page.evaluate((at) => QVTest.setPoi(at), POI);
  await settled(page, 'chain');
  // Both missions armed earlier; the wind typed, so every plan has it whole.
  const plans = watchPlans(page);
  await page.evaluate(() => {
    QVTest.PROJ.list[0].state.params.autofix = 'wind';
    QVTest.P.autofix = 'wind';
    QVTest.set('wind_dir', 255);
    QVTest.set('wind_speed', 8);
  });
  await page.waitForFunction(() => QVTest.MSG.log.some((m) => m.text.startsWith('Automatic fix no longer needed')));
  await settled(page, 'chain');
  const sent = plans.at(-1).body;
  assert.deepEqual(sent.chain.map((item) => [item.name, item.params.mission_type, item.params.autofix]),
    [['Area map', 'grid', 'wind'], ['POI orbit', 'orbit', 'wind']]);
  assert.deepEqual(await page.evaluate(() => QVTest.last.autofix_idle), [{ name: 'Area map', code: 'wind' }, { name: 'POI orbit', code: 'wind' }]);
  assert.deepEqual(await page.evaluate(() => [QVTest.PROJ.list[0].state.params.autofix, QVTest.P.autofix]), ['', 'wind']);
  assert.equal(await page.locator('#msgl .msg.good', { hasText: 'no longer needed' }).locator('.mtx').textContent(),
    'Automatic fix no longer needed - your settings now allow the original movement, so it was removed: Area map: wind / ground speed.');
}, { storage: DESKTOP, open: false });

suite.test('the height fix stays armed through plans without ground heights and goes once a terrain check finds it idle', async (page) => {
  await openAt(page, WINDY);
  await outline(page, SMALL);
  await settled(page);
  const plans = watchPlans(page);
  // Armed earlier; the pilot now switches terrain following on.
  await page.evaluate(() => { QVTest.P.autofix = 'height'; });
  await page.locator('.sec[data-sec="Terrain following"] .sech').click();
  await page.locator('#c_terrain_follow').check();
  const ordinary = (await planSent(plans, (p) => p.terrain_follow === true)).body;
  await settled(page);
  assert.deepEqual([ordinary.terrain_preview, ordinary.params.terrain_follow, ordinary.params.autofix], [undefined, true, 'height']);
  assert.ok(await page.evaluate(() => QVTest.last.autofix_idle.some((it) => it.code === 'height')), 'the planner reported the fix idle');
  assert.equal(await page.evaluate(() => QVTest.P.autofix), 'height');
  assert.ok(!(await logText(page)).includes('no longer needed'));

  await page.click('#terrainBtn');
  await page.waitForFunction(() => QVTest.MSG.log.some((m) => m.text.startsWith('Automatic fix no longer needed')));
  const check = plans.at(-1).body;
  assert.deepEqual([check.terrain_preview, check.params.autofix], [true, 'height']);
  assert.equal(await page.evaluate(() => QVTest.P.autofix), '');
  assert.equal(await page.locator('#msgl .msg.good', { hasText: 'no longer needed' }).locator('.mtx').textContent(),
    'Automatic fix no longer needed - your settings now allow the original movement, so it was removed: height limit.');
}, { storage: DESKTOP, open: false });
