// What the page leaves on window: its modules keep their names to
// themselves, so only the test interface and the vendor scripts' globals are
// added to what a blank page has.
import assert from 'node:assert/strict';
import { useSuite } from './harness.mjs';
import { DESKTOP, FIELD, outline, planned, ready } from './map_util.mjs';

const suite = useSuite();
// Put there by the harness itself before the page's scripts run.
const HARNESS = ['__qvFullScreen', '__qvTestApi', '__qvViolation'];

suite.test('window holds QVTest and the vendor globals, nothing else of the page', async (page, { context }) => {
  await ready(page);
  // The 3D view loads three.js on first use: open it so THREE is counted too.
  await outline(page, FIELD);
  await planned(page);
  await page.click('#b3d');
  await page.waitForFunction(() => typeof THREE === 'object' && QVTest.V3.renderer !== null);
  // A page of the same origin without scripts (secure like the page, so it
  // has the same browser globals).
  const blank = await context.newPage();
  await blank.goto(new URL('/static/fonts.css', page.url()).href);
  const before = new Set(await blank.evaluate(() => Object.getOwnPropertyNames(window)));
  await blank.close();
  const added = (await page.evaluate(() => Object.getOwnPropertyNames(window)))
    .filter((name) => !before.has(name) && !HARNESS.includes(name)).sort();
  // Leaflet: L, leaflet and its listener list _leaflet_events; three.js: THREE
  // and its version mark __THREE__; QV: the prelude's configuration.
  assert.deepEqual(added, ['L', 'QV', 'QVTest', 'THREE', '__THREE__', '_leaflet_events', 'leaflet']);
}, { storage: DESKTOP });
