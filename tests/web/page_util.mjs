// Small page actions shared by the preset, project and automatic-fix tests.

// Drags a row's content 150 px to the left with the mouse.
export async function swipeLeft(page, locator) {
  await locator.scrollIntoViewIfNeeded();
  const box = await locator.boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 - 150, y, { steps: 8 });
  await page.mouse.up();
}

// Every logged message text, newest first, one per line.
export function logText(page) {
  return page.evaluate(() => QVTest.MSG.log.map((m) => m.text).join('\n'));
}

// Store saves the page sends (`bodies`: what each carried); settled(n) resolves
// once n were sent and none is unanswered.
export function watchSaves(page) {
  const open = new Set();
  const state = { sent: 0, bodies: [] };
  let wake = () => {};
  const isSave = (r) => new URL(r.url()).pathname === '/api/store/save';
  const end = (r) => { if (open.delete(r)) wake(); };
  page.on('request', (r) => {
    if (!isSave(r)) return;
    open.add(r);
    state.sent++;
    state.bodies.push(r.postDataJSON());
    wake();
  });
  page.on('requestfinished', end);
  page.on('requestfailed', end);
  state.settled = async (n = 0) => {
    // A round trip first: what the page sent before is known here.
    await page.evaluate(() => 0);
    while (state.sent < n || open.size) await new Promise((resolve) => { wake = resolve; });
  };
  return state;
}

// What the server keeps for the page once the page has sent it: the settings
// ("cfg") and the working state ("work": {"params", "doc"}).
export function kept(page) {
  return page.evaluate(async () => {
    await QVTest.settleKept();
    return { cfg: (await QVTest.getJson('/api/settings')).cfg, work: (await QVTest.getJson('/api/work')).work };
  });
}

// The line that says why the plan is dimmed (#stale): the shown boxes that lie
// over it (whatever opens over the map: a drawer, a box, a pop-up, the map's
// tools) and whether it lies whole in the window, once any drawer has slid.
export async function staleLineCovered(page) {
  await page.waitForFunction(lineCovered, true).catch(() => {});
  return page.evaluate(lineCovered, false);
}

// With `clear`, whether nothing lies over the line; else {over, inWindow}.
function lineCovered(clear) {
  const line = document.getElementById('stale').getBoundingClientRect();
  const shown = (el) => {
    const style = getComputedStyle(el);
    return style.display !== 'none' && style.visibility !== 'hidden' && el.getClientRects().length > 0;
  };
  const over = [];
  for (const el of document.querySelectorAll('aside, #toasts .toast, #msgs, #layers, #missions, #rcid, #ask, #nav, .leaflet-control, #rail')) {
    if (!shown(el)) continue;
    const b = el.getBoundingClientRect();
    if (b.left < line.right && line.left < b.right && b.top < line.bottom && line.top < b.bottom) over.push(el.id || el.className || el.tagName);
  }
  const inWindow = line.left >= 0 && line.top >= 0 && line.right <= innerWidth && line.bottom <= innerHeight && line.width > 0;
  return clear ? inWindow && !over.length : { over, inWindow };
}
