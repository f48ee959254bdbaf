// Replies the server refused: after a restart every route the pilot uses says
// so (the store dialog never shows a folder whose list failed as empty), and a
// reply the server could not read reaches the pilot as the server's sentence.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { ownContext, shot, startQuorvane, useSuite, withTestApi } from './harness.mjs';
import { DESKTOP, FIELD, outline, planned, ready } from './map_util.mjs';
import { openOwnPage, staleLineCovered } from './page_util.mjs';

const suite = useSuite();
const RESTARTED = 'Quorvane was restarted - open the link it printed when it started.';
const UNREADABLE = 'That request could not be read - reload the page and try again.';

// What the pilot does after the restart, and where the page answers it.
const AFTER_RESTART = [
  {
    name: 'the store dialog\'s Open tab',
    act: async (page) => {
      await page.click('#bOpen');
      const failed = page.locator('#dlgBox #stFail');
      await failed.waitFor();
      const box = await page.textContent('#dlgBox');
      assert.ok(!box.includes('nothing saved in this folder yet') && !box.includes('Saved files ('), box);
      assert.equal(await page.locator('#stOpen').count(), 0, 'nothing to open from a list that failed');
      return failed.textContent();
    },
  },
  {
    name: 'the place search',
    act: async (page) => {
      await page.fill('#q', 'Valletta');
      await page.press('#q', 'Enter');
      return popup(page);
    },
  },
  {
    name: 'a layer switch (the settings the server keeps)',
    act: async (page) => {
      await page.click('#L_fp');
      return popup(page);
    },
  },
];

// The text of the critical pop-up that says the page must be opened anew.
async function popup(page) {
  const toast = page.locator('#toasts .toast.crit .ttx', { hasText: 'restarted' });
  await toast.waitFor();
  return toast.textContent();
}

test('after a restart each route says so, and the store dialog never shows the folder as empty', async () => {
  const own = await startQuorvane();
  const context = await ownContext(suite.browser, own, DESKTOP);
  const errors = [];
  try {
    for (const row of AFTER_RESTART) {
      const page = await context.newPage();
      page.on('pageerror', (e) => errors.push(`${row.name}: ${e.message}`));
      await withTestApi(page);
      await page.goto(own.link);
      await ready(page);
      // A project in the folder, so that an empty list would be a lie.
      assert.equal(await page.evaluate(() => QVTest.storeSave('Pilot project', 'project', true)), true);
      await own.restart();
      const shown = await row.act(page);
      assert.equal(shown.replace(/^⛔ /, ''), RESTARTED, row.name);
      await shot(page, `restarted-${row.name.replace(/\W+/g, '-')}`);
      await page.close();
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    own.stop();
  }
});

suite.test('a plan request the server cannot read shows the server\'s sentence, not a status', async (page) => {
  await ready(page);
  // The request as sent, cut short on its way: the server's own answer comes back.
  let cut = null;
  // One route: the plan request's body cut short on its way.
  await page.route('**/api/plan', (route) => {
    cut = route.request().postData().slice(0, 40);
    return route.continue({ postData: cut });
  });
  await outline(page, FIELD);
  const toast = page.locator('#toasts .toast.crit .ttx', { hasText: 'Planning failed' });
  await toast.waitFor();
  // What the server answers that body, asked here directly.
  const direct = await fetch(`${suite.base}/api/plan`, {
    method: 'POST', headers: { ...suite.authHeaders(), 'Content-Type': 'application/json' }, body: cut,
  });
  assert.deepEqual([direct.status, await direct.json()], [400, { error: UNREADABLE }]);
  assert.equal(await toast.textContent(), `⛔ Planning failed: ${UNREADABLE}`);
  assert.ok(!(await page.textContent('#msgl')).includes('HTTP 400'));
  // Sent whole again, the next edit plans.
  await page.unroute('**/api/plan');
  await page.evaluate(() => QVTest.replan());
  await planned(page);
}, { storage: DESKTOP, allow: [/\/api\/plan/] });

test('after a restart, Retry in Flight conditions says so, not that the weather is unavailable', async () => {
  const own = await startQuorvane();
  const context = await ownContext(suite.browser, own, DESKTOP);
  try {
    const { page, errors } = await openOwnPage(context, own);
    // The test's weather service answers nothing: the box offers Retry.
    await page.locator('#panel .sec[data-sec="Flight conditions"] .sech').click();
    await page.waitForSelector('#wxBox .wxerr');
    assert.equal(await page.textContent('#wxBox .wxerr'), 'Weather unavailable (offline?)');
    await own.restart();
    await page.click('#wxBox button:has-text("Retry")');
    await page.waitForFunction((text) => {
      const line = document.querySelector('#wxBox .wxerr');
      return line && line.textContent === text;
    }, RESTARTED);
    assert.equal(await page.locator('#wxBox button:has-text("Retry")').count(), 1);
    await page.locator('#wxBox').scrollIntoViewIfNeeded();
    await shot(page, 'restarted-flight-conditions-retry');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    own.stop();
  }
});

const NOT_KEPT = 'Not linked: Quorvane was restarted - open the link it printed when it started, then make these changes again (not kept): ' +
  'Front (along path / ring / row) 81\u00a0%, Show footprints on.';
const cfgOf = (cfg) => JSON.stringify({ tap_start: false, fs_start: false, ...cfg });
const NOT_LINKED_LAYOUTS = [
  { name: 'desktop-1440x900-100', viewport: { width: 1440, height: 900 }, storage: { qv_ui: 'desktop', qv_cfg: cfgOf({}) } },
  { name: 'desktop-960x540-150', viewport: { width: 960, height: 540 }, storage: { qv_ui: 'desktop', qv_cfg: cfgOf({ text_size: 150 }) } },
  { name: 'compact-960x540-100', compact: true, viewport: { width: 960, height: 540 }, storage: { qv_ui: 'rc', qv_cfg: cfgOf({}) } },
  { name: 'compact-960x540-150', compact: true, viewport: { width: 960, height: 540 }, storage: { qv_ui: 'rc', qv_cfg: cfgOf({ text_size: 150 }) } },
];

// In the compact layout the panel and the layers are drawers of the icon bar.
async function drawer(page, layout, name) {
  if (layout.compact) await page.locator(`#rail [data-r="${name}"]`).click();
}

// The field planned and kept, then the server restarted: the plan's cards as they were.
async function plannedThenRestarted(page, own) {
  await outline(page, FIELD);
  await planned(page);
  // The launch-site question answered, as a pilot does: while it waits
  // beside a question pop-up on a low window, the layers box waits hidden.
  await page.locator('#askCtr').click();
  await planned(page);
  await page.evaluate(() => QVTest.settleKept());
  const plan = await page.textContent('#cards');
  await own.restart();
  return plan;
}

test('after a restart, an edit and a setting dim the cards and the map with one line that names what was not kept', async () => {
  const own = await startQuorvane();
  try {
    for (const layout of NOT_LINKED_LAYOUTS) {
      // Each row with its own settings, not the row's before.
      fs.rmSync(path.join(own.home, '.vorlund-quorvane', 'settings.json'), { force: true });
      const context = await ownContext(suite.browser, own, layout.storage, { viewport: layout.viewport });
      try {
        const { page, errors } = await openOwnPage(context, own);
        const plan = await plannedThenRestarted(page, own);
        // The footprints switched on, and the front overlap one step up.
        await drawer(page, layout, 'layers');
        await page.locator('label:has(#L_fp)').click();
        assert.equal(await page.locator('#L_fp').isChecked(), true);
        await drawer(page, layout, 'layers');
        await drawer(page, layout, 'panel');
        const front = page.locator('#panel input[type=range][data-k="front_overlap"]');
        if (!(await front.isVisible())) await page.locator('#panel .sec[data-sec="Overlap"] .sech').click();
        await front.focus();
        await page.keyboard.press('ArrowRight');
        await page.waitForFunction((text) => document.getElementById('stale').textContent === text, NOT_KEPT).catch(() => {});
        assert.equal(await page.textContent('#stale'), NOT_KEPT, layout.name);
        // The line stays in view over the open panel drawer.
        if (layout.compact) {
          assert.deepEqual(await staleLineCovered(page), { over: [], inWindow: true }, `${layout.name}, panel open`);
          await shot(page, `restarted-not-linked-${layout.name}-panel`);
        }
        // The drawer closed again, so that the map shows.
        if (layout.compact && await page.locator('aside.fly-on').count()) await drawer(page, layout, 'panel');
        // Dimmed, with the plan before the restart still shown; the edit stays on screen.
        assert.ok(await page.locator('#stale').isVisible());
        for (const id of [layout.compact ? 'rci' : 'cards', 'map']) assert.ok(await page.locator(`#${id}.stale`).count(), id);
        if (!layout.compact) assert.equal(await page.textContent('#cards'), plan);
        assert.equal(await page.evaluate(() => QVTest.P.front_overlap), 81);
        await shot(page, `restarted-not-linked-${layout.name}`);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  } finally {
    own.stop();
  }
});

// Two zones kept before the restart (seeded as the working state), inside FIELD.
const TWO_ZONES = [
  { name: 'Roofs', kind: 'manual', polygon: [[35.9548, 14.3584], [35.9548, 14.3594], [35.9556, 14.3594], [35.9556, 14.3584]] },
  { name: 'Wood', kind: 'manual', polygon: [[35.9560, 14.3600], [35.9560, 14.3610], [35.9567, 14.3605]] },
];
const ZONES_NOT_KEPT = 'Not linked: Quorvane was restarted - open the link it printed when it started, then make these changes again (not kept): ' +
  'zone 1\'s front overlap, zone 2 deleted.';

test('after a restart, a zone\'s field changed and a zone deleted are named as the pilot made them, not as "the drawing"', async () => {
  const own = await startQuorvane();
  const context = await ownContext(suite.browser, own, { ...DESKTOP, qv3_params: JSON.stringify({ mission_type: 'grid', zones: JSON.stringify(TWO_ZONES) }) });
  try {
    const { page, errors } = await openOwnPage(context, own);
    await plannedThenRestarted(page, own);
    await page.locator('#panel .sec[data-sec="Detail zones"] .sech').click();
    const front = page.locator('#zlist .zrow[data-z="0"] [data-zf="front_overlap"]');
    await front.fill('85');
    await front.press('Tab');
    await page.locator('#zlist .zrow[data-z="1"] [data-zact="del"]').click();
    await page.waitForFunction(() => JSON.parse(QVTest.P.zones).length === 1);
    await page.waitForFunction((text) => document.getElementById('stale').textContent === text, ZONES_NOT_KEPT).catch(() => {});
    assert.equal(await page.textContent('#stale'), ZONES_NOT_KEPT);
    await shot(page, 'restarted-not-linked-zones');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    own.stop();
  }
});

// The place search against a geocoder of the test's own: a place it does not
// know, one it fails on (HTTP 500) and one it never answers. The server's curl
// is found on the PATH, here one that gives up after 2 s instead of 25 s.
const PLACE_SEARCH_DOWN = 'The place search did not answer - check the internet connection, then search again.';
const SEARCHES = [
  { q: 'Xqzzyville', said: 'No place found for “Xqzzyville” - check the spelling or try a nearby town.' },
  { q: 'Failtown', said: PLACE_SEARCH_DOWN },
  { q: 'Silentburg', said: PLACE_SEARCH_DOWN },
];

async function startGeocoder() {
  const held = [];
  const server = http.createServer((request, response) => {
    const q = new URL(request.url, 'http://127.0.0.1').searchParams.get('q');
    if (q === 'Silentburg') { held.push(response); return; }
    if (q === 'Failtown') { response.writeHead(500, { 'Content-Type': 'text/plain' }); response.end('internal error'); return; }
    if (q === 'Valletta') {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify([{ lat: '35.8989', lon: '14.5146', display_name: 'Valletta, Malta' }]));
      return;
    }
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end('[]');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/search`,
    close: () => { for (const r of held) r.destroy(); server.close(); },
  };
}

for (const layout of [
  { name: 'desktop-1440x900-100', viewport: { width: 1440, height: 900 }, storage: DESKTOP },
  { name: 'compact-960x540-150', viewport: { width: 960, height: 540 }, storage: { qv_ui: 'rc', qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, text_size: 150 }) }, compact: true },
]) {
  test(`${layout.name}: a place search that finds nothing names what was searched; one the geocoder fails or never answers says the search did not answer`, async () => {
    const geocoder = await startGeocoder();
    const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-curl-'));
    // curl takes the last --max-time it is given.
    fs.writeFileSync(path.join(bin, 'curl'), '#!/bin/sh\nexec /usr/bin/curl "$@" --max-time 2\n', { mode: 0o755 });
    const own = await startQuorvane({ env: { QV_GEOCODER_URL: geocoder.url, PATH: bin } });
    const context = await ownContext(suite.browser, own, layout.storage, { viewport: layout.viewport });
    try {
      const { page, errors } = await openOwnPage(context, own);
      if (layout.compact) await page.locator('#rail [data-r="panel"]').click();
      if (!(await page.locator('#q').isVisible())) await page.locator('#panel .sec[data-sec="Location & drawing"] .sech').click();
      const saidTimes = (text) => page.evaluate((t) => QVTest.MSG.log.filter((m) => m.text === t).length, text);
      for (const row of SEARCHES) {
        // Two rows say the same: each waits for its own answer.
        const had = await saidTimes(row.said);
        await page.fill('#q', row.q);
        await page.press('#q', 'Enter');
        await page.waitForFunction(([t, n]) => QVTest.MSG.log.filter((m) => m.text === t).length > n, [row.said, had]);
        // A notice of the search, under its field: no ⛔ pop-up, not critical.
        assert.equal(await page.locator('#qNote').count(), 1, `${row.q}: a notice under the search field`);
        assert.equal(await page.textContent('#qNote'), row.said, row.q);
        assert.ok(await page.locator('#qNote').isVisible(), row.q);
        assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent)), [], row.q);
        const levels = await page.evaluate((t) => QVTest.MSG.log.filter((m) => m.text === t).map((m) => m.level), row.said);
        assert.deepEqual([...new Set(levels)], ['info'], row.q);
        await shot(page, `place-search-${row.q}-${layout.name}`);
      }
      // A place it knows moves the map there, says nothing, and the notice goes.
      const before = await page.evaluate(() => QVTest.MSG.log.length);
      await page.fill('#q', 'Valletta');
      await page.press('#q', 'Enter');
      await page.waitForFunction(() => Math.abs(QVTest.map.getCenter().lat - 35.8989) < 1e-3);
      assert.deepEqual(await page.evaluate((n) => QVTest.MSG.log.slice(0, QVTest.MSG.log.length - n).map((m) => m.text), before), []);
      assert.equal(await page.locator('#qNote').count(), 0, 'the notice went with the search that answered');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      own.stop();
      geocoder.close();
      fs.rmSync(bin, { recursive: true, force: true });
    }
  });
}
