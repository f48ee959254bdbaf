// Replies the server refused: after a restart every route the pilot uses says
// so (the store dialog never shows a folder whose list failed as empty), and a
// reply the server could not read reaches the pilot as the server's sentence.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ownContext, shot, startQuorvane, useSuite, withTestApi } from './harness.mjs';
import { DESKTOP, FIELD, outline, planned, ready } from './map_util.mjs';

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
