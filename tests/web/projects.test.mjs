// Projects, history and saved files: the project document round trip through
// the store, project mode and its chain, the missions list, undo / redo with
// the keyboard, the store dialog with its folder row, autosave, project files.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import { PYTHON, ROOT, idle, requestFor, shot, useSuite } from './harness.mjs';
import { DESKTOP, planSent, planned, ready, watchPlans } from './map_util.mjs';
import { logText, logged, openFromStore, swipeLeft, watchSaves } from './page_util.mjs';

const suite = useSuite();
// Desktop layout without the start screen.
const test = (name, body, opts = {}) => suite.test(name, body, { storage: DESKTOP, ...opts });

const FIELD = [[47.0, 8.0], [47.0, 8.002], [47.0009, 8.002], [47.0009, 8.0]];
const TAKEOFF = [46.9998, 8.0];
const POI = [47.0005, 8.004];

const snap = (page) => page.evaluate(() => JSON.stringify(QVTest.snapObj()));
const histLen = (page) => page.evaluate(() => QVTest.HIST.list.length);

async function booted(page) {
  await ready(page);
  await page.waitForFunction(() => QVTest.HIST.list.length === 1);
}

// A project of two missions: an area map, then a POI orbit.
async function twoMissions(page) {
  await page.evaluate(async ({ field, takeoff, poiAt }) => {
    QVTest.setEditorGeom({ polygon: field, facade: null, poi: null, takeoff });
    QVTest.render();
    QVTest.histPush();
    QVTest.projectNew();
    QVTest.P.mission_type = 'orbit';
    QVTest.setEditorGeom({ polygon: null, facade: null, poi: poiAt, takeoff });
    QVTest.render();
    QVTest.histPush();
    QVTest.pjList();
  }, { field: FIELD, takeoff: TAKEOFF, poiAt: POI });
}

// The body of the plan request the page sends for `action`: the first, once
// the page has settled, whose body passes `shows` (the change made).
async function planBodyFor(page, action, shows) {
  const request = await requestFor(page, action, (r) => r.url().endsWith('/api/plan') && shows(JSON.parse(r.postData())));
  return JSON.parse(request.postData());
}
const chainOf = (n) => (body) => (body.chain ? body.chain.length : 0) === n;

test('undo and redo: boot state, one edit, the keys, and no keys while typing', async (page) => {
  await booted(page);
  const boot = await snap(page);
  await page.keyboard.press('Control+z');
  assert.match(await logText(page), /Nothing to undo\./);
  await page.click('#panel .seg[data-seg="capture_mode"] button[data-v="stop"]');
  await page.waitForFunction(() => QVTest.HIST.list.length === 2);
  assert.equal(await page.isDisabled('#bUndo'), false);
  await page.keyboard.press('Control+z');
  assert.equal(await snap(page), boot);
  assert.match(await logText(page), /Undo · 0 steps left/);
  assert.equal(await page.isDisabled('#bUndo'), true);
  await page.keyboard.press('Control+Shift+z');
  assert.equal(await page.evaluate(() => QVTest.P.capture_mode), 'stop');
  assert.match(await logText(page), /Redo · 0 left/);
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+y');
  assert.equal(await page.evaluate(() => QVTest.P.capture_mode), 'stop');
  // In the name field the keys belong to the text.
  await page.click('#fname');
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+s');
  assert.equal(await page.evaluate(() => QVTest.P.capture_mode), 'stop');
  assert.equal(await page.locator('#dlg.on').count(), 0);
  await page.click('#panel .sech');
  await page.keyboard.press('Control+s');
  await page.waitForSelector('#dlg.on #stName');
});

test('the history keeps the configured number of states', async (page) => {
  await booted(page);
  await page.evaluate(() => { QVTest.CFG.hist_max = 10; });
  for (let i = 1; i <= 11; i++) {
    await page.evaluate((alt) => { QVTest.set('altitude', alt); }, 40 + i);
    await page.waitForFunction((alt) => JSON.parse(QVTest.HIST.list[QVTest.HIST.idx]).params.altitude === alt, 40 + i);
  }
  assert.equal(await histLen(page), 10);
  for (let i = 0; i < 12; i++) await page.evaluate(() => QVTest.undo());
  // The boot state and the first edit fell out: the oldest reachable is the second edit.
  assert.equal(await page.evaluate(() => QVTest.P.altitude), 42);
  assert.match(await logText(page), /Nothing to undo\./);
});

test('a two-mission project saved, the page reloaded and opened again comes back identical', async (page) => {
  await booted(page);
  await twoMissions(page);
  await page.fill('#fname', 'Two missions');
  await page.evaluate(() => { QVTest.PROJ.list[0].name = 'Field'; QVTest.projectActivate(0, false); });
  const before = await snap(page);
  await page.click('#bOpen');
  await page.click('#dlgBox [data-st="save"]');
  await page.fill('#stName', 'Two missions');
  await page.click('#stSave');
  await page.waitForFunction(() => !document.getElementById('dlg').classList.contains('on'));
  assert.match(await page.textContent('#asState'), /^● autosave on · Two missions · \d\d:\d\d$/);
  // Saving twice without a change adds no snapshot.
  const n = await histLen(page);
  const saves = watchSaves(page);
  await page.clock.pauseAt(new Date(Date.now() + 2000));
  await page.click('#bSave');
  await page.click('#bSave');
  await saves.settled(2);
  // Past the history's settling time.
  await page.clock.runFor(1000);
  assert.equal(await histLen(page), n);
  await page.clock.resume();

  await page.reload();
  await booted(page);
  await page.click('#bOpen');
  await page.waitForSelector('#stList option');
  const option = page.locator('#stList option', { hasText: 'Two missions' });
  assert.match(await option.textContent(), /^🗺 project · Two missions · /);
  await page.selectOption('#stList', await option.getAttribute('value'));
  await page.click('#stOpen');
  // The reload's restored working state already has both missions: wait for the load's own message.
  await page.waitForFunction(() => QVTest.MSG.log.some((m) => m.text.startsWith('Loaded project')));
  assert.equal(await page.evaluate(() => QVTest.PROJ.list.length), 2);
  assert.equal(await snap(page), before);
  assert.match(await logText(page), /Loaded project “Two missions” – changes now autosave\./);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#pjl .pjrow .stt b')].map((b) => b.textContent)), ['Field', 'POI orbit']);
  await shot(page, 'projects-missions');
});

test('project mode sends the enabled missions as a chain and draws the answer of the chain', async (page) => {
  await booted(page);
  await twoMissions(page);
  const both = await planBodyFor(page, () => page.evaluate(() => QVTest.doPlan()), chainOf(2));
  assert.deepEqual(both.chain.map((c) => [c.name, c.params.mission_type]), [['Area map', 'grid'], ['POI orbit', 'orbit']]);
  assert.deepEqual(both.chain[0].polygon, FIELD);
  await page.waitForFunction(() => QVTest.last && QVTest.last.type === 'chain');
  assert.equal(await page.evaluate(() => QVTest.last.stats.chain_n), 2);
  assert.equal(await page.locator('#pjl .pjrow').count(), 2);
  // Disabling the other (non-active) mission: no chain.
  const off = await planBodyFor(page, () => page.uncheck('#pjl [data-en="0"]'), chainOf(0));
  assert.equal(off.chain, undefined);
  // Disabling the active one while the other stays enabled: a chain of one.
  await planBodyFor(page, () => page.check('#pjl [data-en="0"]'), chainOf(2));
  const one = await planBodyFor(page, () => page.uncheck('#pjl [data-en="1"]'), chainOf(1));
  assert.deepEqual(one.chain.map((c) => c.name), ['Area map']);
});

test('mission names, rename, duplicate, reorder by dragging and timed delete', async (page) => {
  await booted(page);
  await page.evaluate(({ field }) => { QVTest.setEditorGeom({ polygon: field, facade: null, poi: null, takeoff: null }); QVTest.render(); }, { field: FIELD });
  await page.click('#pjNew');
  await page.waitForFunction(() => QVTest.PROJ.list.length === 2);
  const titles = () => page.evaluate(() => [...document.querySelectorAll('#pjl .pjrow .stt b')].map((b) => b.textContent));
  assert.deepEqual(await titles(), ['Area map 1', 'Area map 2']);
  assert.match(await logText(page), /New mission “Area map 2” - pick its type/);
  await page.fill('#mname', 'North part');
  assert.deepEqual(await titles(), ['Area map 1', 'North part']);
  await page.fill('#mname', '');
  await page.evaluate(() => { QVTest.PROJ.list[0].name = 'South'; QVTest.pjList(); });
  assert.deepEqual(await titles(), ['South', 'Area map 2']);
  // A plan answer redraws the list: measure the rows once planning is idle.
  await idle(page);
  // Drag the second row's handle above the first.
  const handle = page.locator('#pjl .pjrow[data-row="1"] .hdl');
  const target = await page.locator('#pjl .pjrow[data-row="0"]').boundingBox();
  const box = await handle.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, target.y + 4, { steps: 5 });
  await page.mouse.up();
  // The unnamed entry is first now, so its automatic name is "Area map 1".
  assert.deepEqual(await titles(), ['Area map 1', 'South']);
  assert.deepEqual(await page.evaluate(() => QVTest.PROJ.list.map((e) => e.id)), [2, 1]);
  assert.equal(await page.evaluate(() => QVTest.PROJ.active), 0, 'the same entry stays active');
  // Swipe the first row left to reveal its actions, then delete with the timed confirmation.
  await idle(page);
  await swipeLeft(page, page.locator('#pjl .pjrow[data-row="1"] .stt'));
  assert.equal(await page.locator('#pjl .pjrow.open').count(), 1);
  const del = page.locator('#pjl .pjrow[data-row="1"] [data-sa="del"]');
  await page.clock.pauseAt(new Date(Date.now() + 2000));
  await del.click();
  assert.equal(await del.textContent(), 'Confirm?');
  await page.clock.runFor(2999);
  assert.equal(await del.textContent(), 'Confirm?');
  await page.clock.runFor(1);
  assert.equal(await del.textContent(), 'Delete');
  await page.clock.resume();
  await del.click();
  await del.click();
  assert.deepEqual(await titles(), ['Area map']);
  await page.evaluate(() => QVTest.projectDelete(0));
  assert.match(await logText(page), /The project needs at least one mission - clear its geometry instead\./);
  await page.click('#pjl .pjrow[data-row="0"] .sdots');
  await page.click('#pjl .pjrow[data-row="0"] [data-sa="dup"]');
  assert.deepEqual(await titles(), ['Area map 1', 'Area map copy']);
  assert.equal(await page.evaluate(() => QVTest.PROJ.active), 1);
});

test('project files: a version-3 file with "active" 7 of 3, and malformed files that change nothing', async (page) => {
  await booted(page);
  const doc = {
    app: 'quorvane', version: 3, name: 'From disk', params: { mission_type: 'grid' }, polygon: FIELD, facade: null, poi: null, takeoff: TAKEOFF,
    missions: [1, 2, 3].map((i) => ({ id: i, name: `M${i}`, on: true, params: { mission_type: 'orbit', obj_height: 10 * i }, polygon: null, facade: null, poi: POI })),
    active: 7,
  };
  const file = (name, text) => ({ name, mimeType: 'application/json', buffer: Buffer.from(text) });
  await page.setInputFiles('#projFile', file('ok.json', JSON.stringify(doc)));
  await page.waitForFunction(() => QVTest.PROJ.list.length === 3);
  assert.deepEqual(await page.evaluate(() => [QVTest.PROJ.active, QVTest.P.obj_height, document.getElementById('fname').value]), [2, 30, 'From disk']);
  assert.match(await logText(page), /Project loaded \(from file\)\./);
  const kept = await snap(page);
  const bad = [
    ['not JSON', 'this is { not json'],
    ['NaN text', '{"params": {"altitude": NaN}}'],
    ['params not an object', JSON.stringify({ ...doc, params: [1, 2] })],
    ['missions not a list', JSON.stringify({ ...doc, missions: { a: 1 } })],
    ['a mission without an object', JSON.stringify({ ...doc, missions: [null] })],
    ['polygon of texts', JSON.stringify({ ...doc, polygon: [['a', 'b'], ['c', 'd'], ['e', 'f']] })],
    ['poi out of range', JSON.stringify({ ...doc, poi: [470, 8] })],
    ['a list', JSON.stringify([doc])],
    ['number as name', JSON.stringify({ ...doc, name: 5 })],
    ['a 2 MB file', JSON.stringify({ ...doc, pad: 'x'.repeat(2000000) })],
  ];
  const refusals = () => page.evaluate(() => QVTest.MSG.log.filter((m) => m.text === 'Not a valid project file.' && m.level === 'crit').length);
  for (const [what, text] of bad) {
    const before = await refusals();
    await page.setInputFiles('#projFile', file('bad.json', text));
    await page.waitForFunction((n) => QVTest.MSG.log.filter((m) => m.text === 'Not a valid project file.').length > n, before);
    assert.equal(await snap(page), kept, `${what} changed the page`);
  }
});

// Once the other page has opened, the first one writes nothing more (the newer
// page is the pilot's). The newer page and a script (which names no page) save
// one project at once: every save goes through, and the project is one whole
// document, never a mix of the two.
test('the store dialog: folder row refusal and default, a page and a script saving one project at once', async (page, opened) => {
  await booted(page);
  await page.click('#bOpen');
  await page.waitForSelector('#stDir');
  const folder = await page.inputValue('#stDir');
  await page.fill('#stDir', 'relative/folder');
  await page.click('#stSet');
  await page.waitForFunction(() => /Please give the full path of a folder\./.test(QVTest.MSG.log.map((m) => m.text).join('\n')));
  const info = await page.evaluate(() => QVTest.getJson('/api/store/info'));
  assert.equal(info.dir, folder);
  // A folder of its own, then back to the default one with its items listed.
  await page.evaluate(() => QVTest.post('/api/store/save', { name: 'in default', kind: 'project', data: { app: 'quorvane', version: 3 } }));
  await page.fill('#stDir', `${suite.home}/elsewhere`);
  await page.click('#stSet');
  await page.waitForFunction((dir) => document.getElementById('stDir') && document.getElementById('stDir').value === dir, `${suite.home}/elsewhere`);
  assert.equal(await page.locator('#stList option', { hasText: 'in default' }).count(), 0);
  await page.click('#stDef');
  await page.waitForFunction((dir) => document.getElementById('stDir') && document.getElementById('stDir').value === dir, folder);
  assert.equal(await page.locator('#stList option', { hasText: 'in default' }).count(), 1);
  await shot(page, 'projects-store-open');
  await page.click('#dlgBox [data-st="save"]');
  await shot(page, 'projects-store-save');
  await page.click('#dlgBox [data-st="close"]');

  const other = await suite.openPage({ storage: DESKTOP });
  try {
    await booted(other.page);
    const docs = [
      await page.evaluate(() => JSON.stringify({ ...QVTest.storeData('shared', 'project'), params: { altitude: 55 } })),
      await other.page.evaluate(() => {
        QVTest.set('altitude', 66);
        QVTest.storeCur = { name: 'shared', kind: 'project' };
        return JSON.stringify(QVTest.storeData('shared', 'project'));
      }),
    ];
    const headers = { ...suite.authHeaders(), 'Content-Type': 'application/json' };
    const body = JSON.stringify({ name: 'shared', kind: 'project', data: JSON.parse(docs[0]) });
    const script = () => Promise.all(Array.from({ length: 15 }, async () => {
      const reply = await fetch(`${suite.base}/api/store/save`, { method: 'POST', headers, body });
      return reply.ok && (await reply.json()).error === undefined;
    }));
    const save = (p) => p.evaluate(async () => {
      const all = [];
      for (let i = 0; i < 15; i++) all.push(QVTest.storeSave('shared', 'project', true));
      return Promise.all(all);
    });
    const results = await Promise.all([script(), save(other.page)]);
    assert.ok(results.flat().every(Boolean));
    const stored = await page.evaluate(async () => JSON.stringify((await QVTest.getJson('/api/store/load?name=shared&kind=project')).data));
    assert.ok(docs.includes(stored), 'the stored project is one of the two documents');
    assert.equal(other.problems.length, 0, other.problems.join('\n'));
  } finally {
    await other.context.close();
  }
}, { allow: [/\/api\/(work|settings)$/] });

test('autosave writes the current item after edits, never an empty page', async (page) => {
  await booted(page);
  await page.evaluate(() => { QVTest.CFG.autosave_ms = 300; });
  // An empty page saved by hand: later edits do not overwrite it.
  await page.evaluate(async () => { QVTest.storeCur = { name: 'blank', kind: 'project' }; await QVTest.storeSave('blank', 'project', true); });
  const saves = watchSaves(page);
  await page.clock.pauseAt(new Date(Date.now() + 2000));
  await page.evaluate(() => QVTest.set('altitude', 61));
  // Past the history's settling time and the autosave delay after it.
  await page.clock.runFor(2000);
  await saves.settled();
  assert.equal(saves.sent, 0);
  await page.clock.resume();
  const blank = await page.evaluate(async () => (await QVTest.getJson('/api/store/load?name=blank&kind=project')).data.params.altitude);
  assert.equal(blank, 80);
  // With an outline the edit is saved after the delay.
  await page.evaluate(({ field }) => { QVTest.setEditorGeom({ polygon: field, facade: null, poi: null, takeoff: null }); QVTest.render(); QVTest.set('altitude', 62); }, { field: FIELD });
  await storedWhen(page, 'project', 'blank', (d) => d.params.altitude === 62);
  assert.match(await page.textContent('#asState'), /^● autosave on · blank · \d\d:\d\d$/);
});

// ---- Loads never lose or overwrite the pilot's work ----

const FIELD2 = FIELD.map(([lat, lon]) => [lat + 0.003, lon + 0.003]);
const TWO_MISSIONS = {
  app: 'quorvane', version: 3, name: 'Two fields', params: { mission_type: 'orbit', obj_height: 30 }, polygon: null, facade: null, poi: POI, takeoff: TAKEOFF,
  missions: [
    { id: 1, name: 'West', on: true, params: { mission_type: 'grid', altitude: 60 }, polygon: FIELD, facade: null, poi: null },
    { id: 2, name: 'Tower', on: true, params: { mission_type: 'orbit', obj_height: 30 }, polygon: null, facade: null, poi: POI },
  ],
  active: 1,
};
// A document of one mission, as older projects and a mission row's own "Save" write it.
const ONE_MISSION = { app: 'quorvane', version: 3, name: 'Old field', takeoff: TAKEOFF, params: { mission_type: 'grid', altitude: 70 }, polygon: FIELD2, facade: null, poi: null };

const jsonFile = (name, doc) => ({ name, mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(doc)) });
const putItem = (page, kind, name, data) => page.evaluate((item) => QVTest.post('/api/store/save', item), { name, kind, data });
const loadItem = (page, kind, name) => page.evaluate(async (q) => (await QVTest.getJson(`/api/store/load?name=${encodeURIComponent(q.name)}&kind=${q.kind}`)).data, { name, kind });

// The stored file's bytes, read from the store folder on disk.
async function storedBytes(page, kind, name) {
  const { dir } = await page.evaluate(() => QVTest.getJson('/api/store/info'));
  return fs.readFileSync(path.join(dir, kind === 'preset' ? 'Presets' : 'Projects', `${name}.json`), 'utf8');
}

// Waits until the stored item exists and its data passes `check`: read now,
// and again after each save the page makes.
async function storedWhen(page, kind, name, check) {
  for (;;) {
    const saved = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/store/save');
    saved.catch(() => {});
    const data = await loadItem(page, kind, name);
    if (data && check(data)) return;
    await saved.catch(() => { throw new Error(`the stored ${kind} “${name}” never passed the check`); });
  }
}

async function browseFile(page, file) {
  await page.click('#bOpen');
  const chooser = page.waitForEvent('filechooser');
  await page.click('#stBrowse');
  await (await chooser).setFiles(file);
}

// Resolves once a plan request for this outline has left.
const planOf = (page, polygon) => page.waitForRequest((r) => r.url().endsWith('/api/plan')
  && JSON.stringify(JSON.parse(r.postData()).polygon) === JSON.stringify(polygon));

// Every timer the page had set with a shorter delay, and the ones they set in turn, has run,
// and the saves they sent are answered (the page's clock is installed).
async function timersRun(page, saves) {
  for (let i = 0; i < 2; i++) await page.clock.runFor(600);
  await saves.settled();
}

const ONE_MISSION_WAYS = [
  {
    way: 'from the store',
    open: (page) => openFromStore(page, 'Old field'),
    message: 'Loaded project “Old field” – changes now autosave.',
    save: (page) => page.click('#bSave'),
    savedAs: 'Old field',
  },
  {
    way: 'from a file',
    open: (page) => browseFile(page, jsonFile('old.json', ONE_MISSION)),
    message: 'Project loaded (from file).',
    // Nothing autosaves a file: Save asks for a name.
    save: async (page) => {
      await page.click('#bSave');
      await page.fill('#stName', 'Old field from file');
      await page.click('#stSave');
    },
    savedAs: 'Old field from file',
  },
];

for (const c of ONE_MISSION_WAYS) {
  test(`a one-mission document opened ${c.way} after a project with its second mission active: plans, edits and saves into its own item`, async (page) => {
    await booted(page);
    await putItem(page, 'project', 'Two fields', TWO_MISSIONS);
    await putItem(page, 'project', 'Old field', ONE_MISSION);
    await openFromStore(page, 'Two fields');
    await page.waitForFunction(() => QVTest.PROJ.list.length === 2 && QVTest.PROJ.active === 1 && QVTest.P.mission_type === 'orbit');
    const planned = planOf(page, FIELD2);
    await c.open(page);
    await logged(page, c.message);
    await planned;
    assert.deepEqual(await page.evaluate(() => [QVTest.PROJ.list.length, QVTest.PROJ.active, QVTest.P.mission_type, QVTest.P.altitude, document.getElementById('fname').value]), [1, 0, 'grid', 70, 'Old field']);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#pjl .pjrow .stt b')].map((b) => b.textContent)), ['Area map']);
    await page.evaluate(() => QVTest.set('altitude', 75));
    await page.waitForFunction(() => JSON.parse(QVTest.HIST.list[QVTest.HIST.idx]).params.altitude === 75);
    await c.save(page);
    await storedWhen(page, 'project', c.savedAs, (d) => d.params.altitude === 75);
    const saved = await loadItem(page, 'project', c.savedAs);
    assert.deepEqual([saved.polygon, saved.missions.length, saved.active, saved.missions[0].params.altitude], [FIELD2, 1, 0, 75]);
    const two = await loadItem(page, 'project', 'Two fields');
    assert.deepEqual(two, TWO_MISSIONS, 'the project loaded before is left alone');
    assert.doesNotMatch(await logText(page), /Planning failed/);
  });
}

// A shared project with a 300 m ring, beyond the 80 m the slider offers: the
// ring is held to the slider's end, the panel's range message says so, and
// the plan the page asks for is the one the slider shows.
const RING_300 = JSON.parse(fs.readFileSync(new URL('../data/orbit_project_300.json', import.meta.url), 'utf8'));
const RING_MESSAGE = 'Distance from surface: 300 is outside the range Auto – 80 m - set to 80. Wider ranges: App settings → Slider ranges.';
for (const [way, open] of [
  ['from the store', (page) => openFromStore(page, 'Tower')],
  ['from a file', (page) => browseFile(page, jsonFile('tower.json', RING_300))],
]) {
  test(`a project opened ${way} with a ring beyond the slider's range is held to it and says so`, async (page) => {
    await booted(page);
    await putItem(page, 'project', 'Tower', RING_300);
    const planned = await requestFor(page, () => open(page), (r) => r.url().endsWith('/api/plan')
      && JSON.parse(r.postData()).params.mission_type === 'orbit');
    await logged(page, RING_MESSAGE);
    assert.equal(JSON.parse(planned.postData()).params.orbit_distance, 80);
    await idle(page);
    assert.deepEqual(await page.evaluate(() => [QVTest.P.orbit_distance, QVTest.PROJ.list[0].state.params.orbit_distance,
      document.getElementById('v_orbit_distance').textContent]), [80, 80, '80.0 m']);
    assert.doesNotMatch(await logText(page), /Planning failed|outside its range/);
  });
}

// A project saved with no battery time (0 min, which the planner refuses):
// the battery is held to the slider's lowest end, the panel's range message
// says so, and the plan the page asks for is planned with it.
test('a project opened with a battery of 0 min is held to the slider\'s range and plans', async (page) => {
  await booted(page);
  const params = { ...RING_300.params, orbit_distance: 20, battery_minutes: 0 };
  await putItem(page, 'project', 'Tower', { ...RING_300, params, missions: [{ ...RING_300.missions[0], params }] });
  const planned = await requestFor(page, () => openFromStore(page, 'Tower'), (r) => r.url().endsWith('/api/plan')
    && JSON.parse(r.postData()).params.mission_type === 'orbit');
  await logged(page, 'Usable minutes / battery: 0 is outside the range 5 – 40 min - set to 5. Wider ranges: App settings → Slider ranges.');
  assert.equal(JSON.parse(planned.postData()).params.battery_minutes, 5);
  await idle(page);
  assert.equal(await page.evaluate(() => document.getElementById('v_battery_minutes').textContent), '5.0 min');
  assert.doesNotMatch(await logText(page), /Planning failed|outside its range/);
});

// An orbit project holds only the orbit's sizes to their ranges: a panorama
// length no orbit panel shows is neither moved nor named.
test('an orbit project opened with a panorama length beyond its range names only the orbit\'s ring', async (page) => {
  await booted(page);
  const params = { ...RING_300.params, pano_len: 5000 };
  await putItem(page, 'project', 'Tower', { ...RING_300, params, missions: [{ ...RING_300.missions[0], params }] });
  const planned = await requestFor(page, () => openFromStore(page, 'Tower'), (r) => r.url().endsWith('/api/plan')
    && JSON.parse(r.postData()).params.mission_type === 'orbit');
  await logged(page, RING_MESSAGE);
  assert.equal(JSON.parse(planned.postData()).params.pano_len, 5000);
  await idle(page);
  assert.doesNotMatch(await logText(page), /Path length|Planning failed|outside its range/);
});

// A detail zone whose altitude factor in the file is -1: the opened project
// holds it to the editor's range and says so, the plan asks for that, and its
// KMZ, read with Python's zipfile, flies the zone at 0.3 x 80 m, above home.
test('a project whose zone has an altitude factor of -1 plans and exports the zone above home', async (page) => {
  await booted(page);
  const zones = JSON.stringify([{ name: 'A', polygon: FIELD, alt_mult: -1 }]);
  const params = { mission_type: 'grid', altitude: 80, zones, zones_only: true };
  const doc = { app: 'quorvane', version: 3, name: 'Low zone', params, polygon: FIELD, facade: null, poi: null, takeoff: TAKEOFF,
    missions: [{ id: 1, name: '', on: true, params, polygon: FIELD, facade: null, poi: null }], active: 0 };
  await putItem(page, 'project', 'Low zone', doc);
  const planned = await requestFor(page, () => openFromStore(page, 'Low zone'), (r) => r.url().endsWith('/api/plan')
    && JSON.parse(JSON.parse(r.postData()).params.zones)[0].alt_mult === 0.3);
  await logged(page, 'Zone “A”: Altitude ×: -1 is outside the range 0.3 – 1.5 - set to 0.3.');
  const reply = await page.request.post(`${suite.base}/api/export`, { headers: suite.authHeaders(), data: planned.postData() });
  assert.equal(reply.status(), 200);
  const zip = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qv-zone-')), 'export.zip');
  fs.writeFileSync(zip, await reply.body());
  const { heights } = JSON.parse(execFileSync(PYTHON, [path.join(ROOT, 'tests', 'oracles', 'kmz_heights.py'), zip], { encoding: 'utf8' }));
  const all = heights.flat();
  assert.ok(all.length > 0);
  for (const h of all) assert.ok(Math.abs(h - 24) < 0.05, `waypoint at ${h} m`);
  await idle(page);
});

// A stored project, loaded over an edited page; then the step that must not write into it.
const AFTER_LOAD = [
  {
    step: '"Browse file…"',
    act: async (page) => {
      const planned = planOf(page, FIELD2);
      await browseFile(page, jsonFile('other.json', ONE_MISSION));
      await logged(page, 'Project loaded (from file).');
      await planned;
    },
    // The file is no stored item: Save asks for a name, and the status line no longer names the item.
    then: async (page) => {
      assert.equal(await page.textContent('#asState'), '');
      await page.click('#bSave');
      await page.waitForSelector('#dlg.on #stName');
      assert.equal(await page.inputValue('#stName'), 'Old field');
    },
  },
  {
    step: 'Ctrl+Z',
    act: async (page) => {
      await page.keyboard.press('Control+z');
      await logged(page, 'Nothing to undo.');
    },
    then: async (page) => {
      assert.deepEqual(await page.evaluate(() => [QVTest.P.altitude, QVTest.shapePoints(QVTest.poly)]), [90, FIELD]);
      assert.equal(await page.isDisabled('#bUndo'), true);
    },
  },
];

test('after a stored project is opened, "Browse file…" and Ctrl+Z leave it byte for byte', async (page) => {
  await booted(page);
  await page.evaluate(() => { QVTest.CFG.autosave_ms = 50; });
  await page.clock.install();
  const saves = watchSaves(page);
  for (const [i, c] of AFTER_LOAD.entries()) {
    // Edits before the load: they are in the history.
    await page.evaluate(({ field, alt }) => { QVTest.setEditorGeom({ polygon: field, facade: null, poi: null, takeoff: null }); QVTest.render(); QVTest.set('altitude', alt); QVTest.histPush(); }, { field: FIELD2, alt: 40 + i });
    const name = `Kept ${i}`;
    await putItem(page, 'project', name, { app: 'quorvane', version: 3, name, params: { mission_type: 'grid', altitude: 90 }, polygon: FIELD, facade: null, poi: null, takeoff: null });
    const bytes = await storedBytes(page, 'project', name);
    const planned = planOf(page, FIELD);
    await openFromStore(page, name);
    await logged(page, `Loaded project “${name}” – changes now autosave.`);
    await planned;
    await c.act(page);
    await timersRun(page, saves);
    assert.equal(await storedBytes(page, 'project', name), bytes, `${c.step} wrote into the stored project`);
    await c.then(page);
    await page.evaluate(() => QVTest.closeDlg());
  }
});

test('presets through the store dialog: an opened preset keeps its type and note, a saved one is listed at once', async (page) => {
  await booted(page);
  await page.evaluate(() => { QVTest.CFG.autosave_ms = 50; });
  await putItem(page, 'preset', 'Roof orbit', { app: 'quorvane', kind: 'preset', name: 'Roof orbit', mission_type: 'orbit', note: 'North face, slow', params: { obj_height: 30 } });
  await openFromStore(page, 'Roof orbit');
  await logged(page, 'Loaded preset “Roof orbit” – changes now autosave.');
  assert.equal(await page.evaluate(() => [QVTest.P.mission_type, QVTest.P.obj_height].join()), 'grid,30');
  await page.evaluate(() => QVTest.set('obj_height', 44));
  await storedWhen(page, 'preset', 'Roof orbit', (d) => d.params.obj_height === 44);
  const autosaved = JSON.parse(await storedBytes(page, 'preset', 'Roof orbit'));
  assert.deepEqual([autosaved.mission_type, autosaved.note], ['orbit', 'North face, slow']);

  // "Save as…" a preset: "My presets" of the current type lists it without a reload.
  const mine = () => page.evaluate(() => [...document.querySelectorAll('#presetList .srow[data-row^="user:"] .stt b')].map((b) => b.textContent));
  assert.deepEqual(await mine(), []);
  await page.click('#bOpen');
  await page.click('#dlgBox [data-st="save"]');
  await page.fill('#stName', 'Quick grid');
  await page.click('#stKind [data-st="k-preset"]');
  await page.click('#stSave');
  await page.waitForFunction(() => !document.getElementById('dlg').classList.contains('on'));
  assert.deepEqual(await mine(), ['Quick grid']);
  assert.equal(await page.textContent('#presetList .pgrp'), 'My presets');
  // The opened preset is listed under its own type, with its note.
  await page.evaluate(() => { QVTest.P.mission_type = 'orbit'; QVTest.render(); });
  assert.deepEqual(await mine(), ['Roof orbit']);
  assert.equal(await page.textContent('#presetList .srow[data-row^="user:"] small'), 'North face, slow');
});

// Seeded: a colleague's project file copied into the store folder, its name in
// marker brackets. The list and the messages show quotation marks; the file
// itself is opened and autosaved under its own name, without a twin.
test('a stored project named in marker brackets is shown with quotation marks and saves into its own file', async (page) => {
  await booted(page);
  await page.evaluate(() => { QVTest.CFG.autosave_ms = 50; });
  const name = 'Field \u27e8north\u27e9';
  const { dir } = await page.evaluate(() => QVTest.getJson('/api/store/info'));
  const folder = path.join(dir, 'Projects');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, `${name}.json`), JSON.stringify({ app: 'quorvane', version: 3, name: 'Field', params: { mission_type: 'grid', altitude: 90 }, polygon: FIELD, facade: null, poi: null, takeoff: null }));
  await openFromStore(page, 'Field \u2039north\u203a');
  await logged(page, 'Loaded project \u201cField \u2039north\u203a\u201d \u2013 changes now autosave.');
  await page.evaluate(() => QVTest.set('altitude', 70));
  await storedWhen(page, 'project', name, (d) => d.params.altitude === 70);
  // No twin under the turned name; other rows' projects share the folder.
  assert.deepEqual(fs.readdirSync(folder).filter((f) => f.startsWith('Field')), [`${name}.json`]);
});

// A project and a preset the pilot names in marker brackets, each saved once:
// after a reload the project autosaves into its own file and the preset stays
// marked, while the page shows both names with quotation marks. (The store
// writes a colon of a name as "_".)
test('a project and a preset named in marker brackets keep one file each and the mark through a reload', async (page) => {
  const project = 'Quarry \u27e8fix:altitude=500\u27e9';
  const preset = 'Soft \u27e8fix:altitude=500\u27e9';
  const stem = (name) => name.replace(':', '_');
  const shown = (name) => name.replace('\u27e8', '\u2039').replace('\u27e9', '\u203a');
  await booted(page);
  await page.evaluate((field) => {
    QVTest.setEditorGeom({ polygon: field, facade: null, poi: null, takeoff: null });
    QVTest.render();
  }, FIELD);
  await page.click('#bOpen');
  await page.click('#dlgBox [data-st="save"]');
  await page.fill('#stName', project);
  await page.click('#stSave');
  await page.waitForFunction(() => !document.getElementById('dlg').classList.contains('on'));
  await page.click('#pNew');
  await page.fill('#peN', preset);
  await page.click('#peS');
  const own = page.locator('#presetList .srow[data-row^="user:"]', { hasText: shown(stem(preset)) }).locator('.stt');
  await own.waitFor();
  // Another preset picked in between, so that picking the own one is a change.
  await page.locator('#presetList .srow', { hasText: 'Ortho · fast' }).locator('.stt').click();
  await own.click();
  const marked = () => page.locator('#presetList .srow.cur .stt b').allTextContents();
  assert.deepEqual(await marked(), [shown(stem(preset))]);
  const { dir } = await page.evaluate(() => QVTest.getJson('/api/store/info'));
  const named = (folder, name) => fs.readdirSync(path.join(dir, folder)).filter((f) => f.startsWith(name.split(' ')[0]));
  const file = () => JSON.parse(fs.readFileSync(path.join(dir, 'Projects', `${stem(project)}.json`), 'utf8'));
  for (const [i, altitude] of [70, 55].entries()) {
    if (i) {
      await page.evaluate(() => QVTest.settleKept());
      await page.reload();
      await booted(page);
      await idle(page);
      assert.equal(await page.textContent('#asState'), `● autosave on · ${shown(project)}`);
      assert.deepEqual(await marked(), [shown(stem(preset))], 'the preset is marked after the reload');
    }
    await page.evaluate((alt) => QVTest.set('altitude', alt), altitude);
    await idle(page);
    assert.deepEqual([named('Projects', project), named('Presets', preset)], [[`${stem(project)}.json`], [`${stem(preset)}.json`]]);
    assert.equal(file().params.altitude, altitude);
  }
}, { storage: { ...DESKTOP, qv_cfg: JSON.stringify({ tap_start: false, autosave_ms: 50 }) } });

test('a project file whose "active" is text or null opens with its first mission active', async (page) => {
  await booted(page);
  const missions = [1, 2].map((i) => ({ id: i, name: `M${i}`, on: true, params: { mission_type: 'orbit', obj_height: 10 * i }, polygon: null, facade: null, poi: POI }));
  const loads = () => page.evaluate(() => QVTest.MSG.log.filter((m) => m.text === 'Project loaded (from file).').length);
  for (const active of ['1', null, 'second']) {
    const before = await loads();
    await page.setInputFiles('#projFile', jsonFile('p.json', { app: 'quorvane', version: 3, name: 'Masts', missions, active }));
    await page.waitForFunction((n) => QVTest.MSG.log.filter((m) => m.text === 'Project loaded (from file).').length > n, before);
    assert.deepEqual(await page.evaluate(() => [QVTest.PROJ.list.length, QVTest.PROJ.active, QVTest.P.obj_height]), [2, 0, 10], `"active": ${JSON.stringify(active)}`);
    await page.evaluate(() => QVTest.projectActivate(1, false));
  }
});

// The missions list follows every answer, a video's too; at 1440 × 900 the row's second
// line shows the mission's time whole (the words before it give way).
const SHOT_KEYS = [[47.0002, 8.0005], [47.0006, 8.0015], [47.0002, 8.0025]].map(([lat, lon]) => ({ lat, lon, alt: 30, speed: 0, hold: 0, yaw_mode: 'path', yaw: 0, pitch_mode: 'angle', pitch: -15, poi: 0 }));
const ROW_CASES = [
  { type: 'video', name: 'Video path', setup: ({ keys }) => { QVTest.P.mission_type = 'video'; QVTest.set('vpts', JSON.stringify(keys)); QVTest.render(); } },
  { type: 'grid', name: 'Area map', setup: ({ field }) => { QVTest.setEditorGeom({ polygon: field, facade: null, poi: null, takeoff: null }); QVTest.render(); QVTest.replan(); } },
];
for (const c of ROW_CASES) {
  test(`the missions row after a ${c.type} plan shows its photos and its whole time`, async (page) => {
    await booted(page);
    const field = [[47.0, 8.0], [47.0, 8.01], [47.006, 8.01], [47.006, 8.0]];
    await page.evaluate(c.setup, { keys: SHOT_KEYS, field });
    await page.waitForFunction((type) => QVTest.last && QVTest.last.type === type, c.type);
    await idle(page);
    const stats = await page.evaluate(() => QVTest.last.stats);
    const row = page.locator('#pjl .pjrow.cur');
    const time = `· ${stats.total_time_min.toFixed(1)} min`;
    assert.equal(await row.locator('small').textContent(), `${c.name} · ${stats.photos} photos ${time}`);
    // The time sits whole on one line, inside the row's text and inside the missions box.
    const fit = await row.evaluate((el) => {
      const line = el.querySelector('.stt').getBoundingClientRect();
      const t = el.querySelector('.pjtm');
      const parts = t.getClientRects();
      const box = t.getBoundingClientRect();
      const view = document.getElementById('missions').getBoundingClientRect();
      const inside = (b, o) => b.left >= o.left - 0.5 && b.right <= o.right + 0.5 && b.top >= o.top - 0.5 && b.bottom <= o.bottom + 0.5;
      return { text: t.textContent, lines: parts.length, inRow: inside(box, line), inBox: inside(box, view) };
    });
    assert.deepEqual(fit, { text: time, lines: 1, inRow: true, inBox: true });
    await shot(page, `projects-missions-${c.type}-1440x900`);
  });
}

// The row's pixels over its action strip, as drawn, and with the strip taken away: a
// closed row shows nothing of its actions. The browser decodes the screenshots.
async function rowPixels(page, sel) {
  const clip = await page.locator(sel).boundingBox();
  const png = async () => (await page.screenshot({ clip })).toString('base64');
  const drawn = await png();
  const hide = await page.addStyleTag({ content: `${sel} .sacts { visibility: hidden; }` });
  const bare = await png();
  await hide.evaluate((el) => el.remove());
  return page.evaluate(async (shots) => {
    const inside = (x, y, w, h) => x >= 3 && y >= 3 && x < w - 3 && y < h - 3;
    const data = await Promise.all(shots.pngs.map(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = new OffscreenCanvas(img.width, img.height).getContext('2d');
      c.drawImage(img, 0, 0);
      return c.getImageData(0, 0, img.width, img.height).data;
    }));
    // The rounded edges' smoothing aside: 3 px in from the row's border.
    const [w, h] = [shots.w, shots.h];
    let differ = 0;
    for (let i = 0; i < data[0].length; i += 4) if (inside(i / 4 % w, Math.floor(i / 4 / w), w, h) && (Math.abs(data[0][i] - data[1][i]) + Math.abs(data[0][i + 1] - data[1][i + 1]) + Math.abs(data[0][i + 2] - data[1][i + 2]) > 24)) differ += 1;
    return differ;
  }, { pngs: [drawn, bare], w: Math.round(clip.width), h: Math.round(clip.height) });
}

for (const size of [100, 150]) {
  test(`text ${size} %: a disabled mission row shows its actions only when swiped, as an enabled one`, async (page) => {
    await booted(page);
    await twoMissions(page);
    await page.uncheck('#pjl [data-en="0"]');
    await page.waitForSelector('#pjl .pjrow.off[data-row="0"]');
    await idle(page);
    await shot(page, `projects-disabled-row-${size}`);
    for (const row of [0, 1]) assert.equal(await rowPixels(page, `#pjl .pjrow[data-row="${row}"]`), 0, `row ${row + 1} shows its actions unswiped`);
    // Swiped, the disabled row's actions show and take the press.
    await swipeLeft(page, page.locator('#pjl .pjrow[data-row="0"] .stt'));
    const del = page.locator('#pjl .pjrow[data-row="0"] [data-sa="del"]');
    await del.waitFor();
    const b = await del.boundingBox();
    assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y).dataset.sa, [b.x + b.width / 2, b.y + b.height / 2]), 'del');
    await shot(page, `projects-disabled-row-${size}-swiped`);
  }, { storage: { ...DESKTOP, qv_cfg: JSON.stringify({ tap_start: false, text_size: size }) } });
}

// Writes a project file into the store folder, as a colleague's copied file
// or a hand-edited one is: `doc` over a project's other keys.
async function seedProject(page, name, doc) {
  const { dir } = await page.evaluate(() => QVTest.getJson('/api/store/info'));
  const folder = path.join(dir, 'Projects');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, `${name}.json`), JSON.stringify({
    app: 'quorvane', version: 3, name, polygon: null, facade: null, poi: null, takeoff: TAKEOFF, ...doc,
  }));
}

// Seeded: a project file in the store folder whose object height is no
// number, as a hand-edited file may be. The plan is refused with a sentence
// that names the field and what to do, and no readout shows "NaN".
for (const height of ['abc', 'NaN']) {
  test(`a stored project whose object height is "${height}" is refused naming the field; no readout shows NaN`, async (page) => {
    await booted(page);
    const name = `Tower ${height}`;
    await seedProject(page, name, { params: { mission_type: 'orbit', obj_height: height }, polygon: null, poi: POI });
    await openFromStore(page, name);
    const refused = page.locator('#toasts .toast.crit .ttx', { hasText: 'Object height (obj_height) is' });
    await refused.waitFor();
    assert.match(await refused.textContent(), /^⛔ Object height \(obj_height\) is .+, not a number - set a number\.$/);
    if (height === 'abc') assert.equal(await refused.textContent(), '⛔ Object height (obj_height) is “abc”, not a number - set a number.');
    await idle(page);
    const shown = await page.evaluate(() => ['#panel', '#cards', '#quality', '#mlist', '#pjl', 'main > .tlbar']
      .map((sel) => [sel, [...document.querySelectorAll(sel)].map((el) => el.textContent).join(' ')]).filter(([, text]) => /NaN/.test(text))
      .map(([sel, text]) => `${sel}: …${text.slice(Math.max(0, text.indexOf('NaN') - 40), text.indexOf('NaN') + 10)}…`));
    assert.deepEqual(shown, []);
    assert.equal(await page.textContent('#v_obj_height'), '– m');
  });
}

// Seeded: a hand-edited project file whose zones carry numbers outside their
// rows' ranges and one that is no number. Each zone row shows what the plan
// flies (the plan request carries the same values), and each change is said.
test('a stored project\'s zone numbers are shown as flown: held to their ranges, a value that is no number back to the mission\'s own', async (page) => {
  await booted(page);
  const corners = (dLat, dLon) => [[47.0002 + dLat, 8.0004 + dLon], [47.0002 + dLat, 8.0008 + dLon], [47.0005 + dLat, 8.0008 + dLon], [47.0005 + dLat, 8.0004 + dLon]];
  const zones = [
    { name: 'High', polygon: corners(0, 0), alt_mult: 3, front_overlap: 'NaN' },
    { name: 'Low', polygon: corners(0, 0.0008), alt_mult: 0.1, side_overlap: 120, gimbal_pitch: -100 },
  ];
  await seedProject(page, 'Zoned field', { params: { mission_type: 'grid', zones: JSON.stringify(zones) }, polygon: FIELD });
  const plans = watchPlans(page);
  await openFromStore(page, 'Zoned field');
  const sent = await planSent(plans, (p) => JSON.parse(p.zones || '[]').length === 2);
  await page.locator('#panel .sec[data-sec="Detail zones"] .sech').click();
  const rows = await page.evaluate(() => [...document.querySelectorAll('#zlist .zrow')].map((row) => Object.fromEntries(
    [...row.querySelectorAll('input[type=number][data-zf]')].map((el) => [el.dataset.zf, el.value]))));
  assert.deepEqual(rows, [
    { front_overlap: '', side_overlap: '', alt_mult: '1.5', gimbal_pitch: '' },
    { front_overlap: '', side_overlap: '95', alt_mult: '0.3', gimbal_pitch: '-90' },
  ]);
  // What the rows show is what the plan flies: "" and null are the mission's own value.
  const flown = JSON.parse(sent.body.params.zones).map((z) => Object.fromEntries(['front_overlap', 'side_overlap', 'alt_mult', 'gimbal_pitch']
    .map((k) => [k, z[k] === null || z[k] === undefined ? '' : String(z[k])])));
  assert.deepEqual(flown, rows.map((r) => ({ ...r, alt_mult: r.alt_mult === '1' ? '' : r.alt_mult })));
  const said = await logText(page);
  for (const text of [
    'Zone “High”: Altitude ×: 3 is outside the range 0.3 – 1.5 - set to 1.5.',
    'Zone “High”: Front % is “NaN”, not a number - it flies the mission\'s own value; set one in the zone\'s row if it should differ.',
    'Zone “Low”: Altitude ×: 0.1 is outside the range 0.3 – 1.5 - set to 0.3.',
    'Zone “Low”: Side %: 120 is outside the range 40 – 95 - set to 95.',
    'Zone “Low”: Gimbal °: -100 is outside the range -90 – -30 - set to -90.',
  ]) assert.ok(said.includes(text), text);
  // The planner holds nothing more of its own.
  await planned(page);
  assert.ok(!(await page.evaluate(() => QVTest.last.warnings.join('\n'))).includes('outside the range'));
});
