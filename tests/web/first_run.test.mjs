// A new user's first run, as the README starts it: a new install (an empty app
// folder) and a new browser profile, nothing seeded. The page keeps what the
// pilot does from the first minute: an area drawn, saved as a project and the
// layout chosen come back after a reload and in a second new browser profile,
// and the settings file on disk holds the choice.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NOT_READ, idle, shot, useSuite } from './harness.mjs';
import { drawTakes, planned, watchPlans } from './map_util.mjs';
import { cornerHandles, doublePress, onScreen, openSpots, press, pressButton, ready, sameSpots, still, tool } from './press_util.mjs';

const suite = useSuite();

// At the desk, with a mouse; on the controller's screen, by touch.
const ROWS = [
  { name: 'desktop 1440 × 900, mouse', key: 'desktop-1440x900', viewport: { width: 1440, height: 900 }, touch: false, layout: 'desktop' },
  { name: 'compact 960 × 540, touch', key: 'compact-960x540', viewport: { width: 960, height: 540 }, touch: true, compact: true, layout: 'compact' },
];
const NAME = 'First field';
const CORNERS = [[0.44, 0.42], [0.57, 0.43], [0.58, 0.58], [0.45, 0.57]];

const compactShown = (page) => page.evaluate(() => document.documentElement.classList.contains('rc'));
// An action of the rail's "More" pop-out (save, the app settings, the desktop layout).
async function more(page, row, action) {
  await pressButton(row, page.locator('#rMore'));
  await pressButton(row, page.locator(`#rPop [data-r="${action}"]`));
}

// Booted, past the start screen a first run shows (full screen on a tap), and
// nothing says that the page keeps nothing: no such pop-up or message, no
// dimming line. Before anything is drawn (`empty`), no pop-up at all.
async function started(page, row, empty) {
  await ready(page);
  await page.waitForSelector('#tap.on');
  await pressButton(row, page.locator('#tap'));
  await page.waitForFunction(() => !document.getElementById('tap').classList.contains('on'));
  const popped = await page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((t) => t.dataset.text));
  if (empty) assert.deepEqual(popped, []);
  assert.ok(!popped.includes(NOT_READ));
  assert.equal(await page.locator('#msgl .msg', { hasText: 'nothing here is kept' }).count(), 0);
  // A kept area is dimmed until its forecast is in: read once the page has settled.
  await idle(page);
  assert.equal(await page.locator('#stale').isVisible(), false, 'the plan is not dimmed');
}

// The layout switched by its own button: the rail's "Desktop layout", the panel's "▣ Compact".
async function switchLayout(page, row, to) {
  if (to === 'desktop') await more(page, row, 'desk');
  else await pressButton(row, page.locator('#toRC'));
  await page.waitForFunction((compact) => document.documentElement.classList.contains('rc') === compact, to === 'compact');
}

// An outline of four corners drawn with the drawing tool, finished on the last
// one, the launch site put at its centre as the question after the plan offers.
// Answers the outline as the page holds it.
async function drawArea(page, row) {
  const plans = watchPlans(page);
  await tool(page, row, 'polygon');
  const spots = await openSpots(page, CORNERS);
  assert.ok(spots.every(Boolean), 'open map for the corners');
  for (const spot of spots.slice(0, -1)) {
    await press(page, row, spot);
    await drawTakes(page);
  }
  await doublePress(page, row, spots[spots.length - 1]);
  await planned(page);
  await page.waitForSelector('#ask.on');
  await pressButton(row, page.locator('#askCtr'));
  await page.waitForSelector('.qv-home');
  await planned(page);
  const area = { polygon: await page.evaluate(() => QVTest.shapePoints(QVTest.poly)), takeoff: plans.at(-1).body.takeoff };
  assert.equal(area.polygon.length, 4);
  assert.equal(area.takeoff.length, 2, 'the launch site in the plan request');
  assert.deepEqual(plans.at(-1).body.polygon, area.polygon);
  return area;
}

// "Save" (Ctrl+S at the desk, the rail's save button on the controller), a name, "Save".
async function saveAs(page, row, name) {
  if (row.compact) await more(page, row, 'save');
  else await page.keyboard.press('Control+s');
  await page.locator('#dlg.on #stName').fill(name);
  await pressButton(row, page.locator('#stSave'));
  await page.waitForFunction((n) => document.getElementById('asState').textContent.startsWith(`● autosave on · ${n}`), name);
}

// The settings file in the app folder, as the server wrote it.
const settingsOnDisk = () => JSON.parse(fs.readFileSync(path.join(suite.appDir(), 'settings.json'), 'utf8'));

async function projectOnDisk(name) {
  const { dir } = await (await fetch(`${suite.base}/api/store/info`, { headers: suite.authHeaders() })).json();
  return JSON.parse(fs.readFileSync(path.join(dir, 'Projects', `${name}.json`), 'utf8'));
}

// What the pilot left is all there: the layout, the name with its autosave,
// and the area and launch site, on the map and in the plan request.
async function allBack(page, row, area, plans, where) {
  assert.equal(await compactShown(page), Boolean(row.compact), `${where}: the layout`);
  await page.waitForFunction((n) => document.getElementById('asState').textContent.startsWith(`● autosave on · ${n}`), NAME);
  assert.equal(await page.inputValue('#fname'), NAME, `${where}: the name`);
  await planned(page);
  await still(page);
  const sent = plans.at(-1).body;
  assert.deepEqual([sent.polygon, sent.takeoff], [area.polygon, area.takeoff], `${where}: the plan request`);
  // The outline's corner handles stand on the corners drawn.
  const handles = (await cornerHandles(page)).sort((a, b) => a.x - b.x);
  const corners = (await onScreen(page, area.polygon)).sort((a, b) => a.x - b.x);
  sameSpots(handles, corners, `${where}: the outline's corners on the map`);
}

for (const row of ROWS) {
  suite.test(`${row.name}: a first run from nothing keeps the area, the project and the layout over a reload and in a new browser profile`, async (page) => {
    const plans = watchPlans(page);
    await page.goto(suite.link);
    await started(page, row, true);
    // The first visit opens the compact layout, whatever the screen.
    assert.equal(await compactShown(page), true, 'compact at first');
    if (row.layout === 'desktop') await switchLayout(page, row, 'desktop');
    const area = await drawArea(page, row);
    await saveAs(page, row, NAME);
    // On the controller: to the desktop layout and back, which the settings then name.
    if (row.layout === 'compact') {
      await switchLayout(page, row, 'desktop');
      await switchLayout(page, row, 'compact');
    }
    await page.evaluate(() => QVTest.settleKept());
    const settings = settingsOnDisk();
    assert.equal(settings.layout, row.layout);
    assert.deepEqual(settings, await page.evaluate(() => QVTest.CFG));
    const project = await projectOnDisk(NAME);
    assert.deepEqual([project.name, project.polygon, project.takeoff], [NAME, area.polygon, area.takeoff]);

    await page.reload();
    await started(page, row);
    await allBack(page, row, area, plans, 'reloaded');
    await shot(page, `first-run-${row.key}-reloaded`);

    // The link opened in a second new browser profile, nothing in its storage.
    const other = await suite.openPage({ viewport: row.viewport, hasTouch: row.touch, open: false });
    try {
      const otherPlans = watchPlans(other.page);
      await other.page.goto(suite.link);
      await started(other.page, row);
      assert.deepEqual(await other.page.evaluate(() => Object.keys(localStorage)), ['qv_token']);
      await allBack(other.page, row, area, otherPlans, 'second profile');
      await shot(other.page, `first-run-${row.key}-second-profile`);
      // A setting changed there is kept too: the text at 150 %.
      if (row.compact) await more(other.page, row, 'cfg');
      else await other.page.click('#toCfg');
      await other.page.locator('[data-cfro="text_size"]').click();
      await other.page.locator('[data-cfro="text_size"] input').fill('150');
      await other.page.locator('[data-cfro="text_size"] input').press('Enter');
      await pressButton(row, other.page.locator('#cfgClose'));
      await other.page.evaluate(() => QVTest.settleKept());
      assert.deepEqual(settingsOnDisk(), { ...settings, text_size: 150 });
      await shot(other.page, `first-run-${row.key}-second-profile-150`);
      assert.deepEqual(other.problems, []);
    } finally {
      await other.context.close();
    }
  }, { newInstall: true, open: false, viewport: row.viewport, hasTouch: row.touch });
}
