// Helpers of the map and planning-cycle browser tests: drawing by real clicks,
// counting plan requests, element centres on screen.
import { frames, hover, idle, panelReady } from './harness.mjs';

export const DESKTOP = { qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false }) };

// Four corners of a ~25 ha square near the start view, as [lat, lon].
export const FIELD = [[35.953, 14.357], [35.9575, 14.357], [35.9575, 14.3625], [35.953, 14.3625]];
// A short video shot along four points, planned as the page opens.
export const VIDEO_SHOT = JSON.stringify({
  mission_type: 'video',
  vpts: JSON.stringify([0, 1, 2, 3].map((k) => ({ lat: 35.955, lon: 14.358 + 0.0012 * k, alt: 20 + 5 * k, speed: 0, hold: 0,
    yaw_mode: 'path', yaw: 0, pitch_mode: 'angle', pitch: -10, poi: 0 }))),
  vpois: '[]',
});

export async function ready(page) {
  await panelReady(page);
  await page.waitForFunction(() => typeof QVTest.map === 'object' && QVTest.map !== null);
}

// Every plan request with the time it left and its body.
export function watchPlans(page) {
  const seen = [];
  const waiting = new Set();
  page.on('request', (req) => {
    if (!req.url().endsWith('/api/plan') || req.method() !== 'POST') return;
    seen.push({ at: Date.now(), body: req.postDataJSON() });
    for (const wake of waiting) wake();
  });
  // Resolves on the next plan request.
  seen.next = () => new Promise((resolve) => {
    const wake = () => { waiting.delete(wake); resolve(); };
    waiting.add(wake);
  });
  return seen;
}

// Waits until a watched plan request whose parameters pass `check` has left, and returns it.
export async function planSent(plans, check) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('no plan request with the expected parameters was sent')), 20000);
  });
  try {
    for (;;) {
      const found = plans.find((p) => check(p.body.params));
      if (found) return found;
      await Promise.race([plans.next(), late]);
    }
  } finally {
    clearTimeout(timer);
  }
}

// Resolves once the drawing plug-in takes a new point: it ignores clicks for
// 50 ms after each vertex.
export async function drawTakes(page) {
  await page.waitForFunction(() => {
    const mode = QVTest.DRAW.ctl && QVTest.DRAW.ctl._toolbars.draw._activeMode;
    return !mode || !mode.handler._disableMarkers;
  });
}

export async function clickAll(page, points) {
  for (const [x, y] of points) {
    await page.mouse.click(x, y);
    await drawTakes(page);
  }
}

// Waits until the map has no zoom or pan under way, its tiles are in (or
// failed, as offline: the tests reach no tile service) and the result is drawn.
export async function mapSettled(page) {
  await page.waitForFunction(() => !QVTest.map._animatingZoom && !(QVTest.map._panAnim && QVTest.map._panAnim._inProgress)
    && [...document.querySelectorAll('img.leaflet-tile')].every((t) => t.complete && (t.classList.contains('leaflet-tile-loaded') || t.naturalWidth === 0)));
  await frames(page);
}

export async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// A mouse drag, started and left with the page idle: the plan it asks for is drawn.
export async function drag(page, from, to) {
  await hover(page, from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 4 });
  await page.mouse.move(to.x, to.y, { steps: 4 });
  await page.mouse.up();
  await frames(page);
  await idle(page);
}

// Waits until at least `count` plans were made, an answer is drawn and the
// page is idle (the forecast's own plan included), and returns that answer.
export async function planned(page, count = 1, options) {
  await page.waitForFunction((n) => QVTest.PLAN.seq >= n && QVTest.last !== null, count, options);
  await idle(page, options);
  return page.evaluate(() => QVTest.last);
}

// Draws an outline straight into the page (a fixture, not the behaviour under test).
export async function outline(page, points) {
  await page.evaluate((pts) => {
    QVTest.setPoly(pts);
    QVTest.fitAll();
  }, points);
}

export function near(a, b, tol) {
  return Math.hypot(a.x - b.x, a.y - b.y) <= tol;
}
