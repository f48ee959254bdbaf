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
import { DESKTOP, FIELD, planned, ready } from './map_util.mjs';
import { logged, openFromStore } from './page_util.mjs';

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
