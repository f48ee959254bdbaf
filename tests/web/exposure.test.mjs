// The exposure rule the page shares: a shutter denominator that is missing,
// not a number, zero or negative counts as the 20 s floor, as the planner
// counts it, in the shutter text and the capture calculator alike.
import assert from 'node:assert/strict';
import { panelReady, useSuite } from './harness.mjs';

const suite = useSuite();
const DESKTOP = { qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false }) };

suite.test('a shutter that is not a positive number reads and counts as the 20 s floor', async (page) => {
  await panelReady(page);
  const got = await page.evaluate(() => {
    const plan = { type: 'orbit', stats: { gsd_cm: 1.1, speed_ms: 4, waypoints: 10, distance_km: 1 } };
    const look = (d) => {
      const model = QVTest.capCalcModel({ ...QVTest.P, mission_type: 'orbit', shutter_denom: d }, plan, QVTest.CAMS);
      return { text: QVTest.shutterText(d), rows: JSON.stringify(model.rows) };
    };
    return { floor: look(0.05), odd: [NaN, 'fast', null, undefined, 0, -4].map(look), long: look(0.5) };
  });
  assert.equal(got.floor.text, '20 s');
  assert.match(got.floor.rows, /Blur @ 20 s/);
  for (const odd of got.odd) assert.deepEqual(odd, got.floor);
  assert.equal(got.long.text, '2 s');
  assert.notEqual(got.long.rows, got.floor.rows);
}, { storage: DESKTOP });
