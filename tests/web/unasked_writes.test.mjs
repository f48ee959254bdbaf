// The page writes only what the pilot did. Opening it, reloading it and the
// link opened in a second browser leave a saved, autosaving project as it
// was; and a page whose read of what is kept does not answer as it opens says
// so within seconds and sends no write at all, so that its Save can never
// replace a kept project with the built-in defaults.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NOT_READ, idle, shot, useSuite } from './harness.mjs';
import { ready } from './map_util.mjs';

const suite = useSuite();
// The page's bound on each read it makes as it opens.
const BOOT_READ_MS = 8000;
const NAME = 'Quiet field';
const FIELD = [[35.95317, 14.35791], [35.95763, 14.35791], [35.95763, 14.36243], [35.95317, 14.36243]];
const PROJECT = {
  app: 'quorvane', version: 3, name: NAME, params: { mission_type: 'grid', altitude: 64 },
  polygon: FIELD, facade: null, poi: null, takeoff: [35.9554, 14.3601],
};
// Seeded: the settings (autosave on, the desktop layout already chosen) and
// the working state of a session that saved the project and autosaves it.
const SEEDED = {
  qv_ui: 'desktop',
  qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, qv_ui: 'desktop', autosave: true }),
  qv3_params: JSON.stringify(PROJECT.params),
  qv_work: JSON.stringify({ ...PROJECT, store: { name: NAME, kind: 'project' } }),
};

// Saved through the API by a script, as an earlier session did; answers the file's path.
async function saveProject() {
  const headers = { ...suite.authHeaders(), 'Content-Type': 'application/json' };
  const saved = await (await fetch(`${suite.base}/api/store/save`, {
    method: 'POST', headers, body: JSON.stringify({ name: NAME, kind: 'project', data: PROJECT }),
  })).json();
  assert.equal(saved.error, undefined);
  const { dir } = await (await fetch(`${suite.base}/api/store/info`, { headers })).json();
  return path.join(dir, 'Projects', `${NAME}.json`);
}

// A file's bytes and time, or null when it is missing.
function fileNow(file) {
  if (!fs.existsSync(file)) return null;
  return { bytes: fs.readFileSync(file, 'utf8'), mtime: fs.statSync(file).mtimeMs };
}

// The writes (the routes the page itself lists as writes) that a context's pages sent.
function watchWrites(context) {
  const posts = [];
  context.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  return {
    async sent(page) {
      const routes = await page.evaluate(() => QVTest.WRITE_ROUTES);
      return posts.filter((p) => routes.includes(p));
    },
  };
}

// What a page says about saving and keeping: the autosave line, the pop-ups,
// the messages and the dimming line.
const saidOnPage = (page) => page.evaluate(() => [
  document.getElementById('asState').textContent,
  document.getElementById('stale').textContent,
  ...[...document.querySelectorAll('#toasts .toast')].map((el) => el.dataset.text),
  ...QVTest.MSG.log.map((m) => m.text),
].join('\n'));

// When the first page is reloaded: as it opens, its history's first step not
// yet taken (its clock held there), or once it has taken it.
const RELOADED = [
  {
    name: 'as it opens',
    shot: 'opening',
    async reload(page) {
      await page.clock.install();
      await page.clock.pauseAt(new Date(Date.now() + 1000));
      await page.goto(suite.link);
      await ready(page);
      // The working state is laid out and the first step is still to come.
      await page.waitForFunction((name) => document.getElementById('fname').value === name, NAME);
      assert.equal(await page.evaluate(() => QVTest.HIST.list.length), 0);
      await page.reload();
      await page.clock.resume();
    },
  },
  {
    name: 'once settled',
    shot: 'settled',
    async reload(page) {
      await page.goto(suite.link);
      await ready(page);
      await page.waitForFunction(() => QVTest.HIST.list.length > 0);
      await idle(page);
      await page.reload();
    },
  },
];

for (const when of RELOADED) suite.test(`a reload ${when.name} and the link opened in a second browser profile meanwhile write nothing: the autosaving project stays as saved`, async (page, { context }) => {
  const file = await saveProject();
  const before = fileNow(file);
  const writes = watchWrites(context);
  await when.reload(page);
  await ready(page);
  // The controller opens the link while the reloaded page is still opening (before its
  // history's first step), in a browser of its own.
  const other = await suite.openPage({ open: false });
  try {
    const otherWrites = watchWrites(other.context);
    await other.page.goto(suite.link);
    await ready(other.page);
    // Nothing is done: each page takes its history's first step, and idle waits
    // for anything that step set in motion (an autosave, a working-state write).
    for (const shown of [page, other.page]) {
      await shown.waitForFunction(() => QVTest.HIST.list.length > 0);
      await idle(shown);
    }
    for (const [where, shown, sent] of [['reloaded page', page, writes], ['second profile', other.page, otherWrites]]) {
      assert.deepEqual(await sent.sent(shown), [], `${where}: no write left the page`);
      const said = await saidOnPage(shown);
      assert.doesNotMatch(said, /save failed|opened again/, where);
      assert.match(await shown.locator('#asState').textContent(), new RegExp(`^● autosave on · ${NAME}`), `${where}: autosaving`);
      assert.equal(await shown.inputValue('#fname'), NAME, where);
    }
    assert.deepEqual(fileNow(file), before, 'the project file: the same bytes and time');
    await shot(page, `unasked-reloaded-${when.shot}`);
    await shot(other.page, `unasked-second-profile-${when.shot}`);
    assert.deepEqual(other.problems, []);
  } finally {
    await other.page.evaluate(() => QVTest.settleKept(true)).catch(() => {});
    await other.context.close();
  }
}, { storage: SEEDED, open: false });

// The boot reads held with no answer and no error: the numbered read of the
// working state, the settings read that follows the token check (a new
// profile opening the link checks its token with a first settings read), and
// the catalogue (without it no panel is built: `built` false).
const HELD = [
  { name: 'the numbered read of the working state', key: 'work', built: true, held: (url, n) => url.pathname === '/api/work' && url.searchParams.get('page') === 'new' && n.work === 1 },
  { name: 'the settings read after the token check', key: 'settings', built: true, held: (url, n) => url.pathname === '/api/settings' && n.settings === 2 },
  { name: 'the catalogue', key: 'meta', built: false, held: (url) => url.pathname === '/api/meta' },
];

for (const c of HELD) suite.test(`${c.name} never answered: the page says so within seconds, and its Save sends nothing over the kept project`, async (page, { context, link }) => {
  const file = await saveProject();
  const appDir = suite.appDir();
  const kept = () => [fileNow(file), fileNow(path.join(appDir, 'settings.json')), fileNow(path.join(appDir, 'work.json'))];
  const before = kept();
  assert.ok(before.every(Boolean), 'the project, the settings and the working state are on disk');
  const writes = watchWrites(context);
  await page.goto(link);
  await page.waitForFunction(() => typeof window.QVTest === 'object');
  // A write asked for while the read is held waits for it, then is refused.
  const early = page.evaluate((name) => QVTest.post('/api/store/save', { name, kind: 'project', data: { params: {} } })
    .then(() => 'sent', (e) => e.message), NAME);
  // Said within the bound (8 s), and the page dimmed with it.
  await page.waitForFunction((t) => document.getElementById('stale').textContent === t, NOT_READ, { timeout: 20000 });
  assert.ok(await page.locator('#stale').isVisible());
  assert.ok(await page.locator('#toasts .toast', { hasText: 'did not answer as this page opened' }).isVisible());
  assert.equal(await early, NOT_READ);
  // Dimmed as well, and no other sentence in the map area.
  assert.equal(await page.locator('#map.stale').count(), 1);
  assert.equal(await page.locator('main .bootfail').count(), 0);
  if (c.built) await ready(page);
  await idle(page);
  // Settings not read are the built-in ones: the start screen, tapped away.
  if (await page.locator('#tap.on').count()) await page.click('#tap');
  assert.ok(await page.locator('#stale').isVisible());
  // Ctrl+S with the kept project's name.
  const said = () => page.evaluate((t) => QVTest.MSG.log.filter((m) => m.text === t).length, NOT_READ);
  const saidBefore = await said();
  await page.keyboard.press('Control+s');
  const named = page.locator('#dlg.on #stName');
  if (await page.evaluate(() => QVTest.storeCur === null)) {
    await named.fill(NAME);
    await page.click('#stSave');
  }
  await page.waitForFunction(([t, n]) => QVTest.MSG.log.filter((m) => m.text === t).length > n, [NOT_READ, saidBefore]);
  await page.evaluate(() => QVTest.settleKept());
  assert.deepEqual(await writes.sent(page), [], 'no write left the page');
  assert.deepEqual(kept(), before, 'the project, the settings and the working state unchanged');
  await shot(page, `unasked-held-${c.key}`);
}, {
  storage: SEEDED, open: false, notRead: true,
  proxy: (() => {
    const seen = { work: 0, settings: 0 };
    return (request, forward) => {
      const { url } = request;
      if (request.method !== 'GET') return forward();
      if (url.pathname === '/api/work') seen.work += 1;
      if (url.pathname === '/api/settings') seen.settings += 1;
      // Held at the proxy: neither answered nor failed.
      if (c.held(url, seen)) return new Promise(() => {});
      return forward();
    };
  })(),
});

// The page is busy with its own start for longer than the bound, right after
// asking for what is kept (as a slow controller building the map may be): the
// replies that came meanwhile count, and the page opens as usual.
suite.test('a page busy with its own start for longer than the bound opens with the replies that came meanwhile', async (page) => {
  await page.addInitScript((busyMs) => {
    const fetchNow = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const asked = fetchNow(input, init);
      if (String(input).startsWith('/api/work?page=new')) {
        const until = Date.now() + busyMs;
        while (Date.now() < until) { /* the page's own work */ }
      }
      return asked;
    };
  }, BOOT_READ_MS + 2000);
  await page.goto(suite.link);
  await ready(page);
  await idle(page);
  assert.equal(await page.locator('.bootfail').count(), 0, await page.locator('.bootfail').allTextContents().then(String));
  assert.ok(!(await page.locator('#stale').isVisible()));
  assert.ok(await page.evaluate(() => QVTest.MSG.log.every((m) => !m.text.includes('did not answer'))));
}, { open: false });
