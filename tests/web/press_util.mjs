// Helpers of the browser tests that press on the map as a pilot does: clicks and taps counted
// in the page, double presses, open spots of the map, the drawing tools and the placing buttons.
import assert from 'node:assert/strict';
import { frames } from './harness.mjs';
import { DESKTOP } from './map_util.mjs';

// The controller as pilots set it up outdoors: text at 150 %.
export const COMPACT = { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, text_size: 150 }) };
export const LAYOUTS = {
  mouse: { name: 'desktop 1440 × 900, mouse', touch: false, compact: false, opts: { storage: DESKTOP } },
  compactTouch: {
    name: 'compact 960 × 540 at 150 %, touch', touch: true, compact: true,
    opts: { storage: COMPACT, hasTouch: true, viewport: { width: 960, height: 540 } },
  },
};

export async function ready(page) {
  await page.waitForFunction(() => typeof QVTest.panelBuilt === 'boolean' && QVTest.panelBuilt && QVTest.map !== null);
  // Every click, whatever made it (a mouse, a tap), counted in the page, and every
  // press of a mouse: a mouse press whose target the page redraws between its down
  // and its up makes no click, so a mouse press is known as seen by its up.
  await page.evaluate(() => {
    window.qvClicks = 0;
    window.qvMapClicks = 0;
    window.qvUps = 0;
    window.qvMapDowns = 0;
    const onMap = (e) => document.getElementById('map').contains(e.target);
    addEventListener('click', (e) => {
      window.qvClicks += 1;
      if (onMap(e)) window.qvMapClicks += 1;
    }, true);
    addEventListener('pointerdown', (e) => { if (onMap(e)) window.qvMapDowns += 1; }, true);
    addEventListener('pointerup', () => { window.qvUps += 1; }, true);
  });
}

// Points of the open map (no control, card, marker or bar over them) near fractions of the map's box.
export function openSpots(page, fractions) {
  return page.evaluate((fs) => {
    const map = document.getElementById('map');
    const box = document.querySelector('main').getBoundingClientRect();
    const free = (x, y) => {
      const hit = document.elementFromPoint(x, y);
      return hit && map.contains(hit) && !hit.closest('.leaflet-control, .leaflet-marker-icon, .leaflet-draw-actions');
    };
    return fs.map(([fx, fy]) => {
      for (let r = 0; r < 200; r += 6) {
        for (let a = 0; a < 360; a += 45) {
          const x = Math.round(box.left + box.width * fx + r * Math.cos(a * Math.PI / 180));
          const y = Math.round(box.top + box.height * fy + r * Math.sin(a * Math.PI / 180));
          if (free(x, y)) return { x, y };
          if (r === 0) break;
        }
      }
      return null;
    });
  }, fractions);
}

// A click or a tap, as the row's pointer makes it; it is seen by the page before this returns.
export async function press(page, row, { x, y }) {
  const count = row.touch ? 'qvClicks' : 'qvUps';
  const seen = await page.evaluate((c) => window[c], count);
  if (row.touch) await page.touchscreen.tap(x, y); else await page.mouse.click(x, y);
  await page.waitForFunction(([c, n]) => window[c] > n, [count, seen]);
}

// A button pressed as the row's pointer does.
export function pressButton(row, locator) {
  return row.touch ? locator.tap() : locator.click();
}

// Two presses at one spot as quick as a pilot's double click or double tap: the mouse's
// is one real double click; the taps are seen by the page 60 ms apart (its clock held),
// the second after the first one's click was taken, as on a device.
export async function doublePress(page, row, { x, y }) {
  const [count, onMapCount] = row.touch ? ['qvClicks', 'qvMapClicks'] : ['qvUps', 'qvMapDowns'];
  const [seen, onMap] = await page.evaluate((c) => c.map((name) => window[name]), [count, onMapCount]);
  if (!row.touch) {
    await page.mouse.dblclick(x, y);
    await page.waitForFunction((n) => window.qvUps >= n + 2, seen);
  } else {
    const t0 = await page.evaluate(() => Date.now());
    await page.evaluate((t) => { window.qvNow = Date.now; Date.now = () => t; }, t0);
    await page.touchscreen.tap(x, y);
    await page.waitForFunction((n) => window.qvClicks > n, seen);
    await page.evaluate((t) => { Date.now = () => t; }, t0 + 60);
    await page.touchscreen.tap(x, y);
    await page.waitForFunction((n) => window.qvClicks > n + 1, seen);
    await frames(page);
    await page.evaluate(() => { Date.now = window.qvNow; });
  }
  assert.equal(await page.evaluate((c) => window[c], onMapCount) - onMap, 2, 'both presses reached the map');
}

// The pilot pauses: the page's clock moves on by `ms` (a second unless told; a press this long
// after the last point is never read as part of the press that set it).
export async function pause(page, ms = 1000) {
  await page.evaluate((step) => {
    const now = Date.now;
    Date.now = () => now() + step;
  }, ms);
}

// A drawing tool of the plug-in's toolbar (in the compact layout behind the shape button).
export async function tool(page, row, name) {
  if (row.compact) await page.locator('.qv-shape').tap();
  await pressButton(row, page.locator(`.leaflet-draw-draw-${name}`));
  await page.waitForFunction(() => QVTest.DRAW.mode === 'draw');
}

// The map at rest: no zoom or pan under way.
export async function still(page) {
  await frames(page, 3);
  await page.waitForFunction(() => !QVTest.map._animatingZoom && !(QVTest.map._panAnim && QVTest.map._panAnim._inProgress));
  await frames(page);
}

// Screen points of [lat, lon] pairs.
export function onScreen(page, lls) {
  return page.evaluate((pts) => {
    const r = QVTest.map.getContainer().getBoundingClientRect();
    return pts.map((p) => {
      const q = QVTest.map.latLngToContainerPoint(p);
      return { x: r.left + q.x, y: r.top + q.y };
    });
  }, lls);
}

// [lat, lon] of screen points.
export function toLatLng(page, spots) {
  return page.evaluate((pts) => {
    const r = QVTest.map.getContainer().getBoundingClientRect();
    return pts.map(({ x, y }) => {
      const ll = QVTest.map.containerPointToLatLng([x - r.left, y - r.top]);
      return [ll.lat, ll.lng];
    });
  }, spots);
}

// Centres on screen of the visible elements a selector finds (the faint middle handles that
// add a corner left out).
export function centres(page, selector) {
  return page.evaluate((sel) => [...document.querySelectorAll(sel)]
    .filter((el) => Number(getComputedStyle(el).opacity) > 0.9)
    .map((el) => {
      const b = el.getBoundingClientRect();
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
    }), selector);
}

// Centres of the corner handles on screen.
export function cornerHandles(page) {
  return centres(page, '.qv-vertex');
}

export const close = (a, b) => Math.hypot(a.x - b.x, a.y - b.y) <= 3;
export const where = (pts) => JSON.stringify(pts.map((p) => [Math.round(p.x), Math.round(p.y)]));

// The points of `seen` are `spots`, one each, in their order.
export function sameSpots(seen, spots, what) {
  assert.equal(seen.length, spots.length, `${what}: ${where(seen)}, placed at ${where(spots)}`);
  spots.forEach((s, i) => assert.ok(close(seen[i], s), `${what}: point ${i + 1} at ${where([seen[i]])}, placed at ${where([s])}`));
}

export const zoomNow = (page) => page.evaluate(() => QVTest.map.getZoom());

// A placing button of the panel ("⌂ Place takeoff", "⌖ Place POI", "◎ Add POI" of a video
// shot), pressed as the pilot does: in the compact layout the panel's drawer is opened from
// the rail first and closed again from there when placing leaves it open.
export async function startPlacing(page, row, button, mode) {
  const drawerOpen = () => page.evaluate(() => document.documentElement.classList.contains('flyopen'));
  if (row.compact) await page.locator('#rail [data-r="panel"]').tap();
  if (mode) await pressButton(row, page.locator(`#modes [data-mode="${mode}"]`));
  await page.locator(button).scrollIntoViewIfNeeded();
  await pressButton(row, page.locator(button));
  await page.waitForFunction(() => QVTest.map.getContainer().classList.contains('placing'));
  // The drawer closed again from the rail: the map is in view.
  if (row.compact && await drawerOpen()) {
    await page.locator('#rail [data-r="panel"]').tap();
    await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));
  }
}
