// One home folder is one planner. The program started again on a home folder
// it already serves (two terminals, a launcher pressed twice) serves no copy
// of its own: it says so and opens the running copy's page, so every page of
// that folder is numbered by one server and the newest one wins. Two home
// folders (two users) each get a planner of their own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { BUILD, launchChromium, ownContext, shot, startQuorvane, startServer, withTestApi } from './harness.mjs';
import { outline, planned, ready } from './map_util.mjs';

const REPLACED = 'This planner was opened again in another tab or after a reload - reload this page to go on here.';
const FIELD_TWO = [[35.94813, 14.36127], [35.95259, 14.36127], [35.95259, 14.36583], [35.94813, 14.36583]];
// The server keeps the pilot's settings: seeded, so that the test is about the
// second start alone (no tap to start; the desktop layout).
const SEEDED = { qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false, fs_start: false }) };

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

const appDir = (home) => path.join(home, '.vorlund-quorvane');
const autosaving = (page, name) => page.waitForFunction(
  (n) => document.getElementById('asState').textContent.startsWith(`● autosave on · ${n}`), name);

// A fake browser command on PATH: it notes the one argument it is opened with.
function fakeBrowser() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-xdg-'));
  const log = path.join(folder, 'opened.txt');
  fs.writeFileSync(path.join(folder, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${log}.part'\nmv '${log}.part' '${log}'\n`, { mode: 0o700 });
  return { folder, log };
}

// The program started once more on the running copy's home folder, as the
// pilot starts it (the browser opened). Resolves once it has ended, or,
// should it serve a copy of its own, once that copy has printed its link.
function startAgain(own, xdg) {
  const child = spawn(path.join(BUILD, 'quorvane'), ['--port', new URL(own.base).port], {
    env: { ...own.env, PATH: `${xdg.folder}:${own.env.PATH}` }, cwd: own.home, stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, out: '', err: '', code: null };
  return new Promise((resolve) => {
    const serving = () => /is running at[^]*Open this link in your browser: \S+\n/.test(run.out);
    child.stdout.on('data', (d) => { run.out += d; if (serving()) resolve(run); });
    child.stderr.on('data', (d) => { run.err += d; });
    child.on('close', (code) => { run.code = code; resolve(run); });
  });
}

// The file the fake browser was opened on, once it has noted it.
async function openedWith(xdg) {
  while (!fs.existsSync(xdg.log)) await new Promise((resolve) => { setTimeout(resolve, 20); });
  return fs.readFileSync(xdg.log, 'utf8');
}

// The working state as the server keeps it on disk.
const keptWork = (home) => JSON.parse(fs.readFileSync(path.join(appDir(home), 'work.json'), 'utf8'));

async function storedProject(own, name) {
  const reply = await fetch(`${own.base}/api/store/load?kind=project&name=${encodeURIComponent(name)}`, { headers: own.authHeaders() });
  return (await reply.json()).data;
}

// What leaves the page besides its plan requests: reads are GETs, and planning writes nothing.
function watchWrites(page) {
  const writes = [];
  page.on('request', (r) => {
    if (r.method() !== 'GET' && new URL(r.url()).pathname !== '/api/plan') writes.push(`${r.method()} ${new URL(r.url()).pathname}`);
  });
  return writes;
}

// Page A1 saves "Two"; the planner is started again on the same home folder
// and its page, B, raises the height to 86 m (autosaved). A1, lowered to 72 m
// and saved with Ctrl+S, writes nothing and says why; after a restart the
// project and the working state hold B's 86 m.
test('a second start on a home folder hands over the running planner\'s page; its older page writes nothing more', async () => {
  const own = await startQuorvane();
  const xdg = fakeBrowser();
  let again = null;
  const context = await ownContext(browser, own, SEEDED);
  try {
    const pageA = await context.newPage();
    await withTestApi(pageA);
    await pageA.goto(own.link);
    await ready(pageA);
    await outline(pageA, FIELD_TWO);
    await planned(pageA);
    await pageA.keyboard.press('Control+s');
    await pageA.fill('#dlg.on #stName', 'Two');
    await pageA.click('#stSave');
    await pageA.waitForFunction(() => /^● autosave on · Two · \d\d:\d\d$/.test(document.getElementById('asState').textContent));
    await pageA.evaluate(() => QVTest.settleKept());

    again = await startAgain(own, xdg);
    assert.equal(again.code, 0, `the second start ended, serving nothing: ${again.out}${again.err}`);
    assert.equal(again.out, `Vorlund Quorvane is already running for the app folder ${appDir(own.home)} at ${own.base}`
      + ` - go on in its page, which the link below opens.\nOpen this link in your browser: ${own.link}\n`);
    assert.equal(again.err, '');
    const opened = await openedWith(xdg);
    assert.equal(opened, path.join(appDir(own.home), 'open.html'));

    // The browser opens that file in a new tab, and it sends the tab on to the running copy's page.
    const tabB = await context.newPage();
    await withTestApi(tabB);
    await tabB.goto(`file://${opened}`);
    // Once the tab is on that address, the page's own readiness is what counts, not the load of every file.
    await tabB.waitForURL((url) => url.origin === own.origin, { waitUntil: 'commit' });
    await ready(tabB);
    await autosaving(tabB, 'Two');
    await planned(tabB);
    const savedAt86 = tabB.waitForResponse((r) => r.url().endsWith('/api/store/save') && r.request().postDataJSON().data.params.altitude === 86);
    await tabB.evaluate(() => QVTest.set('altitude', 86));
    assert.equal((await savedAt86).status(), 200);
    await tabB.evaluate(() => QVTest.settleKept());
    assert.equal(keptWork(own.home).params.altitude, 86);

    const writes = watchWrites(pageA);
    await pageA.evaluate(() => QVTest.set('altitude', 72));
    const told = pageA.locator('#toasts .toast .ttx', { hasText: 'opened again' });
    await told.waitFor();
    const sentAfterTold = writes.length;
    await pageA.keyboard.press('Control+s');
    // Its answer: the sentence again, or "Saved".
    await pageA.waitForFunction((t) => QVTest.MSG.log.filter((m) => m.text === t).length === 2
      || QVTest.MSG.log.filter((m) => /^Saved /.test(m.text)).length === 2, REPLACED);
    await planned(pageA);
    assert.deepEqual(writes.slice(sentAfterTold), [], 'nothing leaves the older page once it was told');
    const log = await pageA.evaluate(() => QVTest.MSG.log.map((m) => [m.level, m.text]));
    assert.deepEqual(log[0], ['crit', REPLACED], 'Ctrl+S says the sentence');
    assert.equal(log.filter(([, t]) => /^Saved /.test(t)).length, 1, 'only the first save said "Saved"');
    assert.equal(await pageA.textContent('#stale'), REPLACED);
    assert.ok(await pageA.locator('#stale').isVisible());
    for (const id of ['cards', 'map']) assert.equal(await pageA.locator(`#${id}.stale`).count(), 1, `#${id} dimmed`);
    assert.equal((await storedProject(own, 'Two')).params.altitude, 86);
    assert.equal(keptWork(own.home).params.altitude, 86);
    await shot(pageA, 'one-home-older-page-1440x900');
    await shot(tabB, 'one-home-newer-page-1440x900');
    await context.close();

    // Closed and started again: the newer edit is what comes back.
    await own.restart();
    // A new browser profile; what the folder keeps is left as it is.
    const later = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    try {
      const page = await later.newPage();
      await withTestApi(page);
      await page.goto(own.link);
      await ready(page);
      await autosaving(page, 'Two');
      await planned(page);
      assert.equal(await page.evaluate(() => QVTest.P.altitude), 86);
      assert.equal(await page.locator('#stale').isVisible(), false);
      assert.equal((await storedProject(own, 'Two')).params.altitude, 86);
      await shot(page, 'one-home-after-restart-1440x900');
    } finally {
      await later.close();
    }
  } finally {
    await context.close().catch(() => {});
    if (again && again.code === null) again.child.kill('SIGKILL');
    own.stop();
    fs.rmSync(xdg.folder, { recursive: true, force: true });
  }
});

// Two users, or one pilot with two home folders: the second start takes the
// next port and serves its own folder, and neither page is told it was opened again.
test('two starts on two home folders both serve, each keeping its own work', async () => {
  const own = await startQuorvane();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-web-'));
  const contexts = [];
  let other = null;
  try {
    other = await startServer({ home, env: { ...own.env, HOME: home }, port: new URL(own.base).port });
    assert.notEqual(other.base, own.base);
    const servers = [
      { home: own.home, link: own.link, altitude: 64 },
      { home, link: other.link, altitude: 93 },
    ];
    const pages = [];
    for (const server of servers) {
      const context = await ownContext(browser, { home: server.home }, SEEDED);
      contexts.push(context);
      const page = await context.newPage();
      await withTestApi(page);
      await page.goto(server.link);
      await ready(page);
      await outline(page, FIELD_TWO);
      await planned(page);
      pages.push(page);
    }
    for (const [k, page] of pages.entries()) {
      await page.evaluate((a) => QVTest.set('altitude', a), servers[k].altitude);
      await page.evaluate(() => QVTest.settleKept());
    }
    for (const [k, page] of pages.entries()) {
      await planned(page);
      assert.equal(keptWork(servers[k].home).params.altitude, servers[k].altitude);
      assert.equal(await page.locator('#stale').isVisible(), false);
      assert.equal(await page.evaluate((t) => QVTest.MSG.log.some((m) => m.text === t), REPLACED), false);
    }
    await shot(pages[1], 'one-home-second-folder-1440x900');
  } finally {
    for (const context of contexts) await context.close();
    if (other) other.child.kill('SIGKILL');
    own.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
