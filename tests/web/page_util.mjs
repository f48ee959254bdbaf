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
