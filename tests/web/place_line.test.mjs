// The compact placing line at the remote controller's 960 × 540, by touch, at 100 % and 150 %
// text size: a tap on its text is a tap on the map (a corner, a zone corner, the launch site),
// it stays one line high, a shape being drawn offers one Cancel, and the hint about a missed
// tap goes with the drawing. A placing started from the panel's drawer closes it; the launch
// site's ✕ removes it at once and one ↶ brings it back.
import assert from 'node:assert/strict';
import { idle, shot, useSuite } from './harness.mjs';
import { FIELD, VIDEO_SHOT, drawTakes, outline, planned } from './map_util.mjs';
import { centres, onScreen, ready, sameSpots, still, tool } from './press_util.mjs';

const suite = useSuite();
const ROW = { touch: true, compact: true };
const SIZES = [100, 150];
const compactAt = (size, params) => ({
  viewport: { width: 960, height: 540 }, hasTouch: true,
  storage: { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, text_size: size }), ...(params ? { qv3_params: params } : {}) },
});


// An area map drawn and planned: the info panel over the map, as a pilot has it.
async function plannedField(page) {
  await ready(page);
  await outline(page, FIELD);
  await planned(page);
  await page.waitForFunction(() => document.getElementById('rci').children.length > 0);
  await still(page);
}

// A section of the panel, opened from ☰ as the pilot does.
async function openSection(page, title) {
  await page.locator('#rail [data-r="panel"]').tap();
  await page.waitForFunction(() => document.documentElement.classList.contains('pnl'));
  const head = page.locator(`#panel .sec[data-sec="${title}"] .sech`);
  await head.scrollIntoViewIfNeeded();
  if (!await page.locator(`#panel .sec.open[data-sec="${title}"]`).count()) await head.tap();
  await page.locator(`#panel .sec.open[data-sec="${title}"]`).waitFor();
}

// The placing line as it shows: its text, how many rows the text takes, and a spot on the
// text (not on the Cancel), in the middle of its first row.
function placeLine(page) {
  return page.evaluate(() => {
    const line = document.getElementById('placeCue');
    if (!line || line.getClientRects().length === 0) return null;
    const text = line.querySelector('.pctx');
    const range = document.createRange();
    range.selectNodeContents(text);
    const rows = [...range.getClientRects()].filter((r) => r.width > 0);
    const tops = new Set(rows.map((r) => Math.round(r.top)));
    const first = rows[0];
    // The finish buttons of the placing it would lie over.
    const box = line.getBoundingClientRect();
    const over = [...document.querySelectorAll('main > .vplace, .leaflet-draw-actions, #rci')].filter((el) => {
      if (el.getClientRects().length === 0) return false;
      const r = el.getBoundingClientRect();
      return r.left < box.right && box.left < r.right && r.top < box.bottom && box.top < r.bottom;
    }).map((el) => el.id || el.className);
    return {
      text: text.textContent, rows: tops.size, box: box.toJSON(), over,
      spot: { x: first.left + first.width / 2, y: first.top + first.height / 2 },
    };
  });
}

// The controls that say they cancel, a finger can reach: shown and on top at their middle.
function cancels(page) {
  return page.evaluate(() => [...document.querySelectorAll('button, a')].filter((el) => {
    if (!/\bcancel\b/i.test(el.textContent) || el.getClientRects().length === 0) return false;
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return Boolean(hit) && el.contains(hit);
  }).map((el) => el.id || el.title || el.tagName));
}

// Each placing whose line is tapped: how it starts, and where what the tap placed shows.
const THROUGH = [
  {
    what: 'a corner of an outline',
    start: (page) => tool(page, ROW, 'polygon'),
    placed: async (page) => {
      await drawTakes(page);
      return centres(page, '.leaflet-marker-pane .leaflet-editing-icon');
    },
  },
  {
    what: 'a corner of a detail zone',
    start: async (page) => {
      await openSection(page, 'Detail zones');
      await page.locator('#zDraw').tap();
      await page.waitForSelector('#zFinish');
    },
    placed: async (page) => onScreen(page, await page.evaluate(() => QVTest.ZN.corners)),
  },
  {
    what: 'the launch site',
    start: async (page) => {
      await page.waitForSelector('#ask.on');
      await page.locator('#askSet').tap();
    },
    placed: async (page) => {
      await page.waitForSelector('.qv-home');
      return centres(page, '.qv-home');
    },
  },
];

for (const size of SIZES) {
  for (const c of THROUGH) {
    suite.test(`compact 960 × 540 at ${size} %, touch: a tap on the placing line's text places ${c.what} there; the line is one row`, async (page) => {
      await plannedField(page);
      await c.start(page);
      await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));
      await page.waitForFunction(() => document.getAnimations().length === 0);
      await idle(page);
      await still(page);
      const line = await placeLine(page);
      assert.ok(line, 'the line says what the map waits for');
      assert.equal(line.rows, 1, `"${line.text}" on one row: ${JSON.stringify(line.box)}`);
      assert.deepEqual(line.over, [], 'the line lies over no finish button nor the info panel');
      await shot(page, `place-line-960x540-${size}-${c.what.replace(/\W+/g, '-')}`);
      await page.touchscreen.tap(line.spot.x, line.spot.y);
      sameSpots(await c.placed(page), [line.spot], c.what);
    }, compactAt(size));
  }

  // Drawing an outline: one Cancel (the line's), and it ends the drawing; the hint about a tap
  // that missed the map goes with the drawing, as it does when the video points are done.
  suite.test(`compact 960 × 540 at ${size} %, touch: one Cancel while an outline is drawn; the missed-tap hint goes as the drawing ends`, async (page) => {
    await plannedField(page);
    await tool(page, ROW, 'polygon');
    await idle(page);
    await still(page);
    assert.deepEqual(await cancels(page), ['placeCancel']);
    const info = await page.locator('#rci').boundingBox();
    await page.touchscreen.tap(info.x + info.width / 2, info.y + info.height / 2);
    await page.locator('#drawHint', { hasText: 'Drawing: tap the open map to set the next point.' }).waitFor();
    await shot(page, `place-line-960x540-${size}-outline-hint`);
    await page.locator('#placeCancel').tap();
    await page.waitForFunction(() => QVTest.DRAW.mode === '');
    assert.equal(await page.locator('#drawHint').isVisible(), false, 'the hint went with the drawing');
    assert.equal(await page.locator('#placeCue').count(), 0, 'the line went');
  }, compactAt(size));

  suite.test(`compact 960 × 540 at ${size} %, touch: the missed-tap hint goes with "✓ Done adding waypoints"`, async (page) => {
    await ready(page);
    await planned(page);
    await page.waitForFunction(() => document.getElementById('rci').children.length > 0);
    await openSection(page, 'Video waypoints');
    await page.locator('#vAdd').tap();
    await page.waitForSelector('#vPlaceBtn');
    await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));
    const info = await page.locator('#rci').boundingBox();
    await page.touchscreen.tap(info.x + info.width / 2, info.y + info.height / 2);
    await page.locator('#drawHint', { hasText: 'Drawing: tap the open map to set the next point.' }).waitFor();
    await page.locator('#vPlaceBtn').tap();
    await page.waitForFunction(() => !QVTest.map.getContainer().classList.contains('placing'));
    assert.equal(await page.locator('#drawHint').isVisible(), false, 'the hint went with the placing');
    await idle(page);
    await shot(page, `place-line-960x540-${size}-waypoints-done`);
  }, compactAt(size, VIDEO_SHOT));

  suite.test(`compact 960 × 540 at ${size} %, touch: placing a video shot's subject offers one Cancel, and it ends the placing`, async (page) => {
    await ready(page);
    await planned(page);
    await openSection(page, 'Video waypoints');
    await page.locator('#vPoi').tap();
    await page.waitForFunction(() => QVTest.map.getContainer().classList.contains('placing'));
    await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));
    await page.waitForFunction(() => document.getAnimations().length === 0);
    assert.equal((await placeLine(page)).text, 'Tap the subject on the map.');
    assert.deepEqual(await cancels(page), ['placeCancel']);
    await shot(page, `place-line-960x540-${size}-video-subject`);
    await page.locator('#placeCancel').tap();
    await page.waitForFunction(() => !QVTest.map.getContainer().classList.contains('placing'));
    assert.equal(await page.locator('#placeCue').count(), 0, 'the line went');
  }, compactAt(size, VIDEO_SHOT));

  // From ☰: the drawer closes as placing starts, so the map and the line are in view.
  suite.test(`compact 960 × 540 at ${size} %, touch: ☰ → "⌂ Place takeoff" closes the drawer; ✕ removes the launch site at once, one ↶ brings it back`, async (page) => {
    await plannedField(page);
    await page.locator('#rail [data-r="panel"]').tap();
    await page.waitForFunction(() => document.documentElement.classList.contains('pnl'));
    await page.locator('#placeTo').tap();
    await page.waitForFunction(() => QVTest.map.getContainer().classList.contains('placing'));
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('flyopen')), false, 'the drawer closed');
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await idle(page);
    const line = await placeLine(page);
    assert.equal(line && line.text, 'Tap the launch spot on the map.');
    await shot(page, `place-line-960x540-${size}-takeoff-from-drawer`);
    await page.touchscreen.tap(line.spot.x, line.spot.y);
    await page.waitForSelector('.qv-home');
    await idle(page);
    await still(page);
    const [pin] = await centres(page, '.qv-home');
    sameSpots([pin], [line.spot], 'the launch site');

    await page.locator('#rail [data-r="panel"]').tap();
    await page.locator('#clrTo').tap();
    assert.equal(await page.locator('.qv-home').count(), 0, 'removed at once');
    await idle(page);
    await page.locator('#rail [data-r="panel"]').tap();
    await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));
    await page.locator('#rail [data-r="undo"]').tap();
    await page.waitForSelector('.qv-home');
    await idle(page);
    sameSpots(await centres(page, '.qv-home'), [pin], 'the launch site back after ↶');
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.getElementById('clrTo')).display), 'none', 'its ✕ shows again');
  }, compactAt(size));
}
