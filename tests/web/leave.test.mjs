// An edit made just before the page is left is kept: a reload, the tab closed
// and the link opened again, or the browser's Back and the link opened again,
// at once or 50 ms after the edit. Nothing stands between the page and the
// server here (no route, no proxy), as in a pilot's browser: the reopened page
// shows the edit, the server's working state holds it, and so does the file of
// the stored project that autosaves, which the reopened page saves it into:
// another project opened and this one again shows the edit too.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { idle, useSuite, withTestApi } from './harness.mjs';
import { DROP } from './proxy.mjs';
import { DESKTOP, FIELD, planned, ready } from './map_util.mjs';
import { logged, openFromStore, watchSaves } from './page_util.mjs';

const suite = useSuite();

const ZONE = { name: 'Roofs', kind: 'manual', polygon: [[35.9548, 14.3584], [35.9548, 14.3594], [35.9556, 14.3594], [35.9556, 14.3584]] };
// Seeded for every row: a stored project with an outline, open and autosaving
// (the working state names it), and another stored project to open in between.
const PROJECT = 'North field';
const OTHER = 'South field';
const OTHER_FIELD = FIELD.map(([lat, lon]) => [lat - 0.01, lon]);
const projectDoc = (name, polygon, params) => ({ app: 'quorvane', version: 3, name, params, polygon, facade: null, poi: null, takeoff: null });
const OPEN = { polygon: FIELD, name: PROJECT, store: { name: PROJECT, kind: 'project' } };
const DRAWN = { ...DESKTOP, qv_work: JSON.stringify(OPEN) };
const ZONED_PARAMS = { mission_type: 'grid', zones: JSON.stringify([ZONE]) };
const ZONED = { ...DRAWN, qv3_params: JSON.stringify(ZONED_PARAMS) };

// The stored projects as the seeded working state has them; written as a script would.
async function seedProjects(params) {
  for (const doc of [projectDoc(PROJECT, FIELD, params), projectDoc(OTHER, OTHER_FIELD, { mission_type: 'grid' })]) {
    const reply = await fetch(`${suite.base}/api/store/save`, {
      method: 'POST', headers: { ...suite.authHeaders(), 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: doc.name, kind: 'project', data: doc }),
    });
    assert.deepEqual(Object.keys(await reply.json()).sort(), ['dir', 'file', 'warn']);
  }
}

// The open project's file as the server's store folder holds it.
async function projectFile() {
  const { dir } = await (await fetch(`${suite.base}/api/store/info`, { headers: suite.authHeaders() })).json();
  return JSON.parse(fs.readFileSync(path.join(dir, 'Projects', `${PROJECT}.json`), 'utf8'));
}

// Opens the stored project `name` and waits until the page says it autosaves.
async function openProject(page, name) {
  await openFromStore(page, name);
  await logged(page, `Loaded project “${name}” – changes now autosave.`);
}

// The screen point of a map position.
const screenOf = (page, ll) => page.evaluate((p) => {
  const box = QVTest.map.getContainer().getBoundingClientRect();
  const q = QVTest.map.latLngToContainerPoint(p);
  return { x: q.x + box.left, y: q.y + box.top };
}, ll);

const zoneField = (page) => page.locator('#zlist .zrow[data-z="0"] [data-zf="front_overlap"]');
const openZones = (page) => page.locator('#panel .sec[data-sec="Detail zones"] .sech').click();

// Each edit: before (made ready, page idle), make (ends with the pilot's last
// input: what follows it is the leave), shown (read from the reopened page),
// kept (read from the server's working state), file (read from the project's
// file; none for the name, since a stored project's file keeps its own name)
// and the value each must hold.
const EDITS = [
  {
    name: 'a slider step by key',
    storage: DRAWN,
    before: (page) => page.locator('#panel input[type=range][data-k="front_overlap"]').focus(),
    make: (page) => page.keyboard.press('ArrowRight'),
    shown: (page) => page.locator('#v_front_overlap').textContent(),
    kept: (work) => `${work.params.front_overlap} %`,
    file: (doc) => `${doc.params.front_overlap} %`,
    want: () => '81 %',
  },
  {
    name: 'a typed name',
    storage: DRAWN,
    before: async (page) => {
      await page.locator('#fname').click();
      await page.keyboard.press('ControlOrMeta+a');
    },
    make: (page) => page.keyboard.type('North hangar'),
    shown: (page) => page.inputValue('#fname'),
    kept: (work) => work.doc.name,
    want: () => 'North hangar',
  },
  {
    name: 'a corner dragged',
    storage: DRAWN,
    // The corner whose handle takes the mouse, dragged 40 px to the side and up.
    before: async (page, c) => {
      await planned(page);
      const corners = await page.evaluate(() => QVTest.shapePoints(QVTest.poly));
      for (const [i, ll] of corners.entries()) {
        const at = await screenOf(page, ll);
        const takes = await page.evaluate(({ x, y }) => Boolean(document.elementFromPoint(x, y)?.closest('.qv-vertex')), at);
        if (!takes) continue;
        const to = { x: at.x + 40, y: at.y - 30 };
        const ll2 = await page.evaluate(({ x, y }) => {
          const box = QVTest.map.getContainer().getBoundingClientRect();
          const p = QVTest.map.containerPointToLatLng([x - box.left, y - box.top]);
          return [p.lat, p.lng];
        }, to);
        Object.assign(c, { index: i, from: at, to, target: ll2 });
        break;
      }
      assert.ok(c.from, 'a corner handle takes the mouse');
      await idle(page);
      await page.mouse.move(c.from.x, c.from.y);
      await page.mouse.down();
      await page.mouse.move((c.from.x + c.to.x) / 2, (c.from.y + c.to.y) / 2, { steps: 4 });
      await page.mouse.move(c.to.x, c.to.y, { steps: 4 });
    },
    make: (page) => page.mouse.up(),
    shown: (page, c) => page.evaluate((i) => QVTest.shapePoints(QVTest.poly)[i], c.index),
    kept: (work, c) => work.doc.polygon[c.index],
    file: (doc, c) => doc.polygon[c.index],
    want: (c) => c.target,
    near: 3e-5, // a pixel of the map is about 2 m here
  },
  {
    name: 'a zone\'s overlap typed',
    storage: ZONED,
    params: ZONED_PARAMS,
    before: async (page) => {
      await planned(page);
      await openZones(page);
      await zoneField(page).fill('90');
    },
    make: (page) => zoneField(page).press('Tab'),
    shown: async (page) => {
      await openZones(page);
      return zoneField(page).inputValue();
    },
    kept: (work) => String(JSON.parse(work.params.zones)[0].front_overlap),
    file: (doc) => String(JSON.parse(doc.params.zones)[0].front_overlap),
    want: () => '90',
  },
];

// Each way of leaving: what is done right after the edit, and the page it ends on.
async function closeAndOpen(page, { context, link }) {
  await page.close();
  const again = await context.newPage();
  await withTestApi(again);
  await again.goto(link);
  return again;
}

const LEAVES = [
  { name: 'a reload', go: async (page) => { await page.reload(); return page; } },
  { name: 'the tab closed and the link opened again', go: closeAndOpen },
  {
    name: 'the tab closed, the link opened again, another project opened and this one again',
    // What the page shows is then what the file holds: the name is the file's own.
    fromFile: true,
    go: async (page, opened) => {
      const again = await closeAndOpen(page, opened);
      await ready(again);
      // The reopened page has saved what the project's file lacked.
      await idle(again);
      await openProject(again, OTHER);
      await openProject(again, PROJECT);
      return again;
    },
  },
  {
    name: 'the browser\'s Back and the link opened again',
    go: async (page, { link }) => {
      await page.goBack();
      assert.equal(page.url(), 'about:blank');
      await page.goto(link);
      return page;
    },
  },
];

const same = (a, b, tol) => (tol ? a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) <= tol) : a === b);

for (const edit of EDITS) {
  for (const leave of LEAVES) {
    if (leave.fromFile && !edit.file) continue;
    for (const after of [0, 50]) {
      suite.test(`${edit.name}, then ${leave.name} ${after} ms later: the reopened page, the server and the project's file hold the edit`, async (first, opened) => {
        await seedProjects(edit.params || { mission_type: 'grid' });
        // The planner's page after another page of the tab, so that Back has somewhere to go.
        await first.goto('about:blank');
        await first.goto(opened.link);
        await ready(first);
        await first.waitForFunction(() => QVTest.HIST.list.length === 1);
        await idle(first);
        const c = {};
        await edit.before(first, c);
        await edit.make(first);
        // The pilot's pause between the edit and the leave, when there is one.
        if (after) await new Promise((resolve) => { setTimeout(resolve, after); });
        const page = await leave.go(first, opened);
        try {
          await ready(page);
          await idle(page);
          const want = edit.want(c);
          const shown = await edit.shown(page, c);
          const reply = await (await fetch(`${suite.base}/api/work`, { headers: suite.authHeaders() })).json();
          const kept = edit.kept(reply.work, c);
          assert.ok(same(shown, want, edit.near), `on screen: ${JSON.stringify(shown)}, the edit: ${JSON.stringify(want)}`);
          assert.ok(same(kept, want, edit.near), `on the server: ${JSON.stringify(kept)}, the edit: ${JSON.stringify(want)}`);
          if (edit.file) {
            const saved = edit.file(await projectFile(), c);
            assert.ok(same(saved, want, edit.near), `in the project's file: ${JSON.stringify(saved)}, the edit: ${JSON.stringify(want)}`);
          }
        } finally {
          if (page !== first) await page.evaluate(() => QVTest.settleKept(true)).catch(() => {});
        }
      }, { storage: edit.storage, open: false });
    }
  }
}

// ---- A large job on a slowed page ----------------------------------------------
// A stored project of 3,000 corners (an imported field boundary), opened and
// settled, its overlap stepped, then the page left: the tab closed 30 or 60 ms
// later, a reload, Back. The page runs four times slower, as on a loaded
// controller. The write sent as the page is left reaches the server; the next
// page's reads (request to response, as the network saw them) are answered
// well within the time a read waits for a write that never comes (4 s), since
// no write the browser could not carry is waited for;
// and once another project has been opened and that page closed, the large
// project's file holds the edit.
const BIG = 'Big field';
const BIG_FIELD = Array.from({ length: 3000 }, (_, i) => {
  const a = (2 * Math.PI * i) / 3000;
  return [Number((35.95525 + 0.0022 * Math.sin(a)).toFixed(7)), Number((14.35975 + 0.0027 * Math.cos(a)).toFixed(7))];
});

async function slowed(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('Emulation.setCPUThrottlingRate', { rate: 4 });
}

// A page of the context opened on the link, slowed before it loads.
async function openSlowed(context, link) {
  const page = await context.newPage();
  await withTestApi(page);
  await slowed(page);
  await page.goto(link);
  return page;
}

const READ_BOUND_MS = 2000;
const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });
const BIG_LEAVES = [
  ...[30, 60].map((ms) => ({
    name: `the tab closed ${ms} ms later and the link opened again`,
    go: async (page, { context, link }) => {
      await pause(ms);
      await page.close();
      return openSlowed(context, link);
    },
  })),
  { name: 'a reload', go: async (page) => { await page.reload(); return page; } },
  {
    name: 'the browser\'s Back and the link opened again',
    go: async (page, { link }) => {
      await page.goBack();
      assert.equal(page.url(), 'about:blank');
      await page.goto(link);
      return page;
    },
  },
];

// The reads of what is kept that pages of `context` send from now on: each
// {url, ms} once answered, ms from the request to the end of its response.
function bootReads(context) {
  const reads = [];
  const isRead = (r) => r.method() === 'GET' && /^\/api\/(work|settings)$/.test(new URL(r.url()).pathname)
    && (new URL(r.url()).searchParams.has('page') || new URL(r.url()).pathname === '/api/settings');
  context.on('requestfinished', (r) => {
    if (isRead(r)) reads.push({ url: r.url(), ms: r.timing().responseEnd });
  });
  return reads;
}

for (const leave of BIG_LEAVES) {
  suite.test(`a 3,000-corner project on a page slowed 4×, its overlap stepped, then ${leave.name}: the next page's reads answer at once and the project's file holds the edit`, async (first, opened) => {
    for (const doc of [projectDoc(BIG, BIG_FIELD, { mission_type: 'grid' }), projectDoc(OTHER, OTHER_FIELD, { mission_type: 'grid' })]) {
      const reply = await fetch(`${suite.base}/api/store/save`, {
        method: 'POST', headers: { ...suite.authHeaders(), 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: doc.name, kind: 'project', data: doc }),
      });
      assert.equal((await reply.json()).error, undefined);
    }
    // The planner's page after another page of the tab, so that Back has somewhere to go.
    await first.goto('about:blank');
    await first.goto(opened.link);
    await ready(first);
    await openProject(first, BIG);
    await planned(first);
    await slowed(first);
    const slider = first.locator('#panel input[type=range][data-k="front_overlap"]');
    await slider.focus();
    await idle(first);
    const reads = bootReads(opened.context);
    // A busy server from the edit on: the working state's writes wait at the
    // proxy until the next page asks what is kept. One the browser gives up
    // meanwhile (a request it does not carry past the page's end) never
    // arrives, as when the browser cancels it before it reached the planner.
    const held = [];
    let asked = false;
    opened.proxy.handle(async (request, forward) => {
      const { pathname, searchParams } = request.url;
      if (!asked && request.method === 'POST' && pathname === '/api/work') {
        return new Promise((resolve) => {
          const write = { forward, resolve, gone: false };
          held.push(write);
          request.gone.then(() => { write.gone = true; resolve(DROP); });
        });
      }
      // The next page's first read of what is kept lets the writes still held go.
      const isRead = request.method === 'GET' && (pathname === '/api/settings' || (pathname === '/api/work' && searchParams.has('page')));
      if (asked || !isRead) return forward();
      asked = true;
      const reply = forward();
      for (const write of held.filter((w) => !w.gone)) write.resolve(write.forward());
      return reply;
    });
    await first.keyboard.press('ArrowRight');
    const page = await leave.go(first, opened);
    try {
      await ready(page);
      await idle(page);
      assert.equal(await page.locator('#v_front_overlap').textContent(), '81 %', 'the next page shows the edit');
      assert.equal(reads.length, 2, JSON.stringify(reads));
      // Well under the 4 s a read waits for a write that never comes: under a
      // second on a machine at rest, up to 1.1 s on two cores with one kept busy.
      for (const read of reads) assert.ok(read.ms >= 0 && read.ms < READ_BOUND_MS, `${read.url} answered in ${read.ms} ms`);
      // Another project opened: the large one gets the edit it is owed first.
      await openProject(page, OTHER);
      await idle(page);
    } finally {
      await page.evaluate(() => QVTest.settleKept(true)).catch(() => {});
    }
    await page.close();
    const { dir } = await (await fetch(`${suite.base}/api/store/info`, { headers: suite.authHeaders() })).json();
    const file = JSON.parse(fs.readFileSync(path.join(dir, 'Projects', `${BIG}.json`), 'utf8'));
    assert.equal(file.params.front_overlap, 81, 'the project\'s file holds the edit');
    assert.equal(file.polygon.length, 3000);
  }, { storage: DESKTOP, open: false, proxy: true });
}

// A project saved, then the page reloaded and the link opened in a second
// browser profile, nothing edited: neither writes the project's file or the
// settings again, past every autosave delay.
suite.test('after a Save, a reload and a second profile opening the link write no file', async (page) => {
  const dir = suite.appDir();
  await ready(page);
  await planned(page);
  await page.keyboard.press('Control+s');
  await page.locator('#dlg.on #stName').fill('Quiet job');
  await page.click('#stSave');
  await page.waitForFunction(() => /^● autosave on · Quiet job · \d\d:\d\d$/.test(document.getElementById('asState').textContent));
  await idle(page);
  const { dir: store } = await (await fetch(`${suite.base}/api/store/info`, { headers: suite.authHeaders() })).json();
  const files = [path.join(store, 'Projects', 'Quiet job.json'), path.join(dir, 'settings.json')];
  const times = () => files.map((f) => (fs.existsSync(f) ? fs.statSync(f).mtimeMs : null));
  const before = times();
  assert.ok(before[0] !== null, 'the project was saved');

  const saves = watchSaves(page);
  await page.clock.install();
  await page.reload();
  await ready(page);
  await idle(page);
  await page.clock.runFor(5000);
  await idle(page);
  await saves.settled();
  assert.equal(await page.locator('#asState').textContent(), '● autosave on · Quiet job');
  assert.equal(saves.sent, 0, 'the reloaded page saves nothing');
  assert.deepEqual(times(), before, 'no file written on the reload');

  const context = await suite.browser.newContext({ viewport: { width: 1440, height: 900 } });
  try {
    const other = await context.newPage();
    await withTestApi(other);
    const otherSaves = watchSaves(other);
    await other.clock.install();
    await other.goto(suite.link);
    await ready(other);
    await idle(other);
    await other.clock.runFor(5000);
    await idle(other);
    await otherSaves.settled();
    assert.equal(otherSaves.sent, 0, 'the second profile saves nothing');
    assert.deepEqual(times(), before, 'no file written by the second profile');
    await other.evaluate(() => QVTest.settleKept(true)).catch(() => {});
  } finally {
    await context.close();
  }
}, { storage: { ...DESKTOP, qv_work: JSON.stringify({ polygon: FIELD, name: 'survey' }) } });
