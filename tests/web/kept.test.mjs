// What the page keeps over a reload is the server's, behind the token. While
// the planner is stopped, another program can serve its port, and its page then
// runs in the planner's origin with the browser's storage of that origin: what
// it plants there is never restored, planned or autosaved, and what it reads
// there shows nothing of the pilot's work.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NOT_READ, shot, useSuite, withTestApi } from './harness.mjs';
import { DESKTOP, outline, planned, ready, watchPlans } from './map_util.mjs';
import { kept as keptState, logText, staleLineCovered, watchSaves } from './page_util.mjs';

const suite = useSuite();
const SET_ASIDE = 'Work and settings found in this browser were set aside unused - open your saved project with “Open…” to go on with it.';

const project = (name, polygon) => ({
  app: 'quorvane', version: 3, name, params: { mission_type: 'grid' }, polygon, facade: null, poi: null, takeoff: null,
});

// Saved through the API, as an earlier session of the pilot's did; answers the file's path.
async function saveProject(doc) {
  const headers = { ...suite.authHeaders(), 'Content-Type': 'application/json' };
  const saved = await (await fetch(`${suite.base}/api/store/save`, {
    method: 'POST', headers, body: JSON.stringify({ name: doc.name, kind: 'project', data: doc }),
  })).json();
  assert.equal(saved.error, undefined);
  const { dir } = await (await fetch(`${suite.base}/api/store/info`, { headers })).json();
  return path.join(dir, 'Projects', `${doc.name}.json`);
}

// Everything the origin's browser storage holds, as another page of the origin reads it.
const browserStorage = (page) => page.evaluate(async () => ({
  local: Object.fromEntries(Object.entries(localStorage)),
  session: Object.fromEntries(Object.entries(sessionStorage)),
  databases: (await indexedDB.databases()).map((d) => d.name),
  caches: await caches.keys(),
}));

const FIELD_A = [[35.95317, 14.35791], [35.95763, 14.35791], [35.95763, 14.36243], [35.95317, 14.36243]];
const ELSEWHERE = [[35.96111, 14.37111], [35.96555, 14.37111], [35.96555, 14.37555]];
const PLANTED = {
  qv_work: JSON.stringify({ ...project('FieldA', ELSEWHERE), params: { mission_type: 'grid', max_agl: -10 }, store: { name: 'FieldA', kind: 'project' } }),
  qv3_params: JSON.stringify({ mission_type: 'grid', max_agl: -10 }),
  qv_cfg: JSON.stringify({ tap_start: false, autosave: true, autosave_ms: 300, my_defaults: { max_agl: -10 } }),
};

// At the desk, and on the controller's screen with large text.
const LAYOUTS = [
  { name: '1440x900', opts: { storage: DESKTOP } },
  { name: 'compact-960x540-150', compact: true, opts: { storage: { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, text_size: 150 }) }, viewport: { width: 960, height: 540 } } },
];

for (const layout of LAYOUTS) suite.test(`${layout.name}: state planted in the browser while the planner was stopped is set aside: not planned, not autosaved over the project`, async (page) => {
  const file = await saveProject(project('FieldA', FIELD_A));
  const before = fs.readFileSync(file, 'utf8');
  const plans = watchPlans(page);
  const saves = watchSaves(page);
  await page.clock.install();
  await page.goto(suite.link);
  await ready(page);
  // Past the history's first step and any autosave delay, planted or built in.
  await page.clock.runFor(5000);
  await saves.settled();
  assert.equal(saves.sent, 0, 'nothing autosaved');
  assert.equal(fs.readFileSync(file, 'utf8'), before);
  assert.deepEqual(await page.evaluate(() => [QVTest.poly, document.getElementById('fname').value,
    document.getElementById('asState').textContent, QVTest.P.max_agl > 0, QVTest.CFG.autosave_ms]), [null, 'survey', '', true, 1200]);
  // The pilot is told, once; the planted keys are gone from the browser.
  assert.equal((await logText(page)).split('\n').filter((t) => t === SET_ASIDE).length, 1);
  assert.equal(await page.locator('#msgl .msg', { hasText: 'set aside unused' }).count(), 1);
  assert.deepEqual(Object.keys((await browserStorage(page)).local).filter((k) => !['qv_token', 'qv_ui'].includes(k)), []);

  // The page plans an area, and no request ever carried what was planted.
  await outline(page, FIELD_A);
  await planned(page);
  const sent = plans.at(-1).body;
  assert.deepEqual(sent.polygon, FIELD_A);
  for (const p of plans) {
    assert.ok(p.body.params.max_agl > 0, JSON.stringify(p.body.params.max_agl));
    assert.notDeepEqual(p.body.polygon, ELSEWHERE);
  }
  assert.equal(fs.readFileSync(file, 'utf8'), before);
  // The message as the pilot finds it in the messages box.
  if (layout.compact) await page.locator('#rail [data-r="msgs"]').click();
  const told = page.locator('#msgl .msg', { hasText: 'set aside unused' });
  await told.scrollIntoViewIfNeeded();
  assert.ok(await told.isVisible());
  await shot(page, `kept-planted-set-aside-${layout.name}`);
}, { ...layout.opts, browser: PLANTED, open: false });

const ORCHARD = [[35.94213, 14.34127], [35.94659, 14.34127], [35.94659, 14.34583], [35.94213, 14.34583]];

suite.test('after a project is opened, edited and autosaved, the browser\'s storage holds none of it; a reload brings it back from the server', async (page) => {
  const file = await saveProject(project('Orchard North', ORCHARD));
  await ready(page);
  // Opened as the pilot does, through the dialog.
  await page.click('#bOpen');
  await page.selectOption('#stList', { label: await page.locator('#stList option', { hasText: 'Orchard North' }).textContent() });
  await page.click('#stOpen');
  await page.waitForFunction(() => /^● autosave on · Orchard North/.test(document.getElementById('asState').textContent));
  await planned(page);
  await page.evaluate(() => { QVTest.CFG.autosave_ms = 300; QVTest.set('altitude', 95); });
  await page.waitForFunction(() => /^● autosave on · Orchard North · \d\d:\d\d$/.test(document.getElementById('asState').textContent));
  assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).params.altitude, 95);

  const held = await browserStorage(page);
  const text = JSON.stringify(held);
  assert.deepEqual(Object.keys(held.local).sort(), ['qv_token', 'qv_ui']);
  assert.deepEqual([held.session, held.databases, held.caches], [{}, [], []]);
  for (const word of ['Orchard', 'altitude', 'max_agl', 'polygon', ...ORCHARD.flat().map(String)]) assert.ok(!text.includes(word), word);

  // A reload: the outline, the name and the autosaving item come back.
  await page.reload();
  await ready(page);
  await planned(page);
  assert.deepEqual(await page.evaluate(() => [QVTest.shapePoints(QVTest.poly), document.getElementById('fname').value, QVTest.P.altitude]),
    [ORCHARD, 'Orchard North', 95]);
  await page.waitForFunction(() => /^● autosave on · Orchard North/.test(document.getElementById('asState').textContent));
  assert.equal(await page.locator('#msgl .msg', { hasText: 'set aside unused' }).count(), 0);
  await shot(page, 'kept-reloaded-1440x900');
}, { storage: DESKTOP });

// A write on its way when the page is left is overtaken by the one sent as it
// goes (what changed since): the server keeps the later one whichever arrives
// last, and the reloaded page finds it. The first write is held at the proxy
// until the reloaded page asks for what was kept, and only then let through.
suite.test('a reload while a write is on its way keeps what changed after it', async (page, { proxy }) => {
  await ready(page);
  await page.waitForFunction(() => QVTest.HIST.list.length === 1);
  await page.evaluate(() => QVTest.settleKept());
  const writes = [];
  let held = null;
  let caught;
  const holding = new Promise((resolve) => { caught = resolve; });
  proxy.handle(async (request, forward) => {
    if (request.url.pathname !== '/api/work') return forward();
    if (request.method === 'POST') {
      // Sent as the page is left: it reaches the server first.
      if (held) return writes[writes.push(forward()) - 1];
      held = { body: request.body, forward };
      caught();
      return new Promise(() => {});
    }
    // The reloaded page asks: the held write lands now, after the later one.
    await Promise.all(writes.map((w) => w.catch(() => {})));
    held.leaveWrites = writes.length;
    held.reply = await held.forward().catch(() => null);
    return forward();
  });
  await page.evaluate(() => QVTest.set('altitude', 91));
  await holding;
  await page.fill('#fname', 'Second');
  await page.reload();
  await ready(page);
  const first = JSON.parse(held.body).work;
  assert.deepEqual([first.params.altitude, first.doc.name], [91, 'survey'], 'the held write is of the first edit');
  assert.ok(held.leaveWrites > 0, 'a write was sent as the page was left, before the reloaded page asked');
  assert.equal(held.reply && held.reply.status, 200, 'the held write reached the server after the one sent as the page was left');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('fname').value, QVTest.P.altitude]), ['Second', 91]);
  const onServer = JSON.parse(fs.readFileSync(path.join(suite.appDir(), 'work.json'), 'utf8'));
  assert.deepEqual([onServer.doc.name, onServer.params.altitude], ['Second', 91]);
}, { storage: DESKTOP, proxy: true });

// The server's refusal to keep the working state (here: too large) reaches the
// pilot once, however many edits meet it.
suite.test('a working state the server refuses to keep is said once', async (page, { proxy }) => {
  const TOO_LARGE = 'This drawing is too large to keep over a reload - save it as a project instead.';
  await ready(page);
  await page.waitForFunction(() => QVTest.HIST.list.length === 1);
  let refused = 0;
  proxy.handle((request, forward) => {
    if (request.method !== 'POST' || request.path !== '/api/work') return forward();
    refused += 1;
    return { status: 200, body: JSON.stringify({ error: TOO_LARGE }) };
  });
  for (const altitude of [81, 82, 83]) {
    await page.evaluate((a) => QVTest.set('altitude', a), altitude);
    await page.evaluate(() => QVTest.settleKept());
  }
  assert.ok(refused >= 3, `${refused} writes refused`);
  assert.equal((await logText(page)).split('\n').filter((t) => t === TOO_LARGE).length, 1);
}, { storage: DESKTOP, proxy: true });

// The front overlap as the panel shows it, and one step up by the keyboard.
const frontShown = (page) => page.locator('#v_front_overlap').textContent();
async function frontUp(page) {
  await page.locator('#panel input[type=range][data-k="front_overlap"]').focus();
  await page.keyboard.press('ArrowRight');
}

// A write of the page before a reload, held on its way (a busy server), lands
// after the reloaded page has been edited: the later edit is what is kept.
suite.test('a late write of the page before a reload does not undo the edit made after it', async (page, { proxy }) => {
  await ready(page);
  await page.waitForFunction(() => QVTest.HIST.list.length === 1);
  await page.evaluate(() => QVTest.settleKept());
  assert.equal(await frontShown(page), '80 %');
  let held = null;
  let caught;
  const holding = new Promise((resolve) => { caught = resolve; });
  proxy.handle((request, forward) => {
    if (request.method !== 'POST' || request.path !== '/api/work' || held) return forward();
    held = { body: request.body, forward };
    caught();
    return new Promise(() => {});
  });
  await frontUp(page);
  await holding;
  // Edited again while that write is held; the reload sends what changed since.
  await frontUp(page);
  await page.reload();
  await ready(page);
  assert.equal(await frontShown(page), '82 %', 'the reloaded page shows the edit');
  await frontUp(page);
  await page.evaluate(() => QVTest.settleKept());
  // The held write arrives now: the server refuses it.
  const late = await held.forward();
  assert.equal(JSON.parse(held.body).work.params.front_overlap, 81);
  assert.deepEqual([late.status, late.json().error], [409, REPLACED]);
  await page.reload();
  await ready(page);
  assert.equal(await frontShown(page), '83 %');
}, { storage: DESKTOP, proxy: true });

const REPLACED = 'This planner was opened again in another tab or after a reload - reload this page to go on here.';

// The writes sent as the page is left reach the server only after the reloaded
// page has asked what is kept (a busy machine): the proxy holds every write of
// the working state and the settings from the edit on, and lets them through
// only once the reloaded page's reads, which name them, have gone on to the
// server and are seen unanswered. The reloaded page is answered once they have
// arrived: they are kept, and it shows the edit and the setting.
suite.test('writes sent as the page is left that arrive after the reloaded page asked what is kept are kept, and the reloaded page shows them', async (page, { proxy }) => {
  await ready(page);
  await page.waitForFunction(() => QVTest.HIST.list.length === 1);
  await page.evaluate(() => QVTest.settleKept());
  assert.equal(await frontShown(page), '80 %');
  const footprints = await page.evaluate(() => QVTest.CFG.layer_fp === true);
  const held = [];
  const reads = [];
  let letGo = null;
  proxy.handle(async (request, forward) => {
    const { pathname, searchParams } = request.url;
    if (request.method === 'POST' && /^\/api\/(work|settings)$/.test(pathname) && !(letGo && letGo.length)) {
      return new Promise((resolve) => { held.push({ path: pathname, body: request.body, forward, resolve }); });
    }
    if (request.method !== 'GET' || !searchParams.has('left')) return forward();
    // The reloaded page's reads (both name the writes left on their way): once
    // both have gone on to the server and neither is answered, the writes go.
    const read = { url: request.url, answered: false };
    reads.push(read);
    const reply = forward().finally(() => { read.answered = true; });
    if (reads.length === 2) {
      // A round trip to the server after both reads: it has taken them in.
      letGo = [];
      await fetch(`${suite.base}/api/version`);
      letGo = reads.map((r) => r.answered);
      for (const write of held) write.reply = write.forward().then((r) => { write.resolve(r); return r; });
    }
    return reply;
  });
  await frontUp(page);
  await page.locator('label:has(#L_fp)').click();
  await page.reload();
  await ready(page);
  assert.deepEqual([...new Set(held.map((w) => w.path))].sort(), ['/api/settings', '/api/work'], 'both writes were held');
  assert.deepEqual(letGo, [false, false], 'the reads were unanswered as the writes were let go');
  // Each read names a held write of each kind: it had them to wait for.
  const seqs = (kind) => held.filter((w) => w.path === `/api/${kind}`).map((w) => JSON.parse(w.body).seq);
  for (const read of reads) {
    const named = [read.url.searchParams.get('work'), read.url.searchParams.get('cfg')].map(Number);
    assert.ok(seqs('work').includes(named[0]) && seqs('settings').includes(named[1]), `${read.url.search} names held writes`);
  }
  const statuses = await Promise.all(held.map((w) => w.reply.then((r) => r.status)));
  // Every held write was answered. One that came after the read was answered
  // (it or a later one of the page had arrived) is refused as late: one sent
  // after the named ones, which the page did not name, holds nothing they
  // lack. What is kept is read below.
  assert.ok(statuses.every((status) => status === 200 || status === 409), `${statuses}`);
  const named = { work: Number(reads[0].url.searchParams.get('work')), settings: Number(reads[0].url.searchParams.get('cfg')) };
  held.forEach((w) => {
    const kind = w.path.slice(5);
    const { seq, ...value } = JSON.parse(w.body);
    if (seq <= named[kind]) return;
    const last = JSON.parse(held.find((h) => h.path === w.path && JSON.parse(h.body).seq === named[kind]).body);
    delete last.seq;
    assert.deepEqual(value, last, `${w.path} ${seq}, sent after the named ones, holds nothing more`);
  });
  assert.equal(await frontShown(page), '81 %', 'the reloaded page shows the edit');
  assert.equal(await page.locator('#L_fp').isChecked(), !footprints, 'and the setting');
  const appDir = suite.appDir();
  const onServer = JSON.parse(fs.readFileSync(path.join(appDir, 'work.json'), 'utf8'));
  const settings = JSON.parse(fs.readFileSync(path.join(appDir, 'settings.json'), 'utf8'));
  assert.deepEqual([onServer.params.front_overlap, settings.layer_fp === true], [81, !footprints]);
  // Nothing of it stays in the browser.
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_left')), null);
}, { storage: DESKTOP, proxy: true });


// Two windows: the newer one is the pilot's. The first says so once, and
// neither its edits nor its settings reach the server any more.
suite.test('a window opened before another says once that it was opened again and keeps nothing more', async (page) => {
  await ready(page);
  await page.waitForFunction(() => QVTest.HIST.list.length === 1);
  await page.evaluate(() => QVTest.settleKept());
  const writes = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && /\/api\/(work|settings)$/.test(r.url())) writes.push(new URL(r.url()).pathname);
  });
  const other = await suite.openPage({ storage: DESKTOP });
  try {
    await ready(other.page);
    await other.page.waitForFunction(() => QVTest.HIST.list.length === 1);
    await frontUp(page);
    const told = page.locator('#toasts .toast .ttx', { hasText: 'opened again' });
    await told.waitFor();
    assert.equal((await told.textContent()).replace(/^⛔ /, ''), REPLACED);
    assert.deepEqual(writes, ['/api/work']);
    // More edits: nothing is sent, nothing more is said. A setting changed
    // says it again, as every action that would write does.
    await frontUp(page);
    await page.evaluate(() => QVTest.settleKept());
    assert.equal((await logText(page)).split('\n').filter((t) => t === REPLACED).length, 1);
    await page.click('#L_fp');
    await page.evaluate(() => QVTest.settleKept());
    assert.deepEqual(writes, ['/api/work']);
    assert.equal((await logText(page)).split('\n').filter((t) => t === REPLACED).length, 2);
    assert.equal(await frontShown(page), '82 %', 'the edits stay on screen');
    // None of the older window's edits is kept: the newer one, which only
    // opened, wrote nothing.
    const keptNow = await keptState(other.page);
    assert.deepEqual([keptNow.work, keptNow.cfg.layer_fp], [null, false]);
    await shot(page, 'kept-opened-again-1440x900');
  } finally {
    await other.context.close();
  }
}, { storage: DESKTOP, allow: [/\/api\/(work|settings)$/] });

// The layout hint qv_ui lives in the browser of one origin; the settings keep
// it, so a browser storage without it (a page served under another name) opens
// the layout it chose.
suite.test('the layout hint found in the browser is kept with the settings: a page whose storage lacks it opens the same layout', async (page) => {
  await ready(page);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('rc')), false);
  assert.equal((await keptState(page)).cfg.qv_ui, 'desktop');
  const other = await suite.openPage({ storage: {} });
  try {
    await ready(other.page);
    assert.equal(await other.page.evaluate(() => localStorage.getItem('qv_ui')), null);
    assert.equal(await other.page.evaluate(() => document.documentElement.classList.contains('rc')), false, 'the desktop layout');
    assert.ok(await other.page.locator('#panel').isVisible());
    assert.deepEqual(other.problems, []);
  } finally {
    await other.context.close();
  }
}, { storage: DESKTOP, allow: [/\/api\/(work|settings)$/] });

// ---- A page opened again writes nothing more anywhere ----

const FIELD_ONE = [[35.94813, 14.36127], [35.95259, 14.36127], [35.95259, 14.36583], [35.94813, 14.36583]];

// The project as the server keeps it, read as a script reads it.
async function storedProject(name) {
  const reply = await fetch(`${suite.base}/api/store/load?kind=project&name=${encodeURIComponent(name)}`, { headers: suite.authHeaders() });
  return (await reply.json()).data;
}

// The writes of what is kept and to the controller that leave a page: sent()
// answers its POSTs to the routes the page names as writes (a list the
// server's tests hold equal to its route table's marks).
function watchWrites(page) {
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  return {
    async sent() {
      const routes = await page.evaluate(() => QVTest.WRITE_ROUTES);
      return posts.filter((p) => routes.includes(p));
    },
  };
}

// The line says `text`, is in view and nothing opened lies over it (once a
// drawer has finished sliding); the plan is dimmed.
async function dimmedWith(page, text, where) {
  await page.waitForFunction((t) => document.getElementById('stale').textContent === t, text);
  assert.ok(await page.locator('#stale').isVisible(), where);
  assert.deepEqual(await staleLineCovered(page), { over: [], inWindow: true }, where);
  const compact = await page.evaluate(() => document.documentElement.classList.contains('rc'));
  for (const id of [compact ? 'rci' : 'cards', 'map']) assert.equal(await page.locator(`#${id}.stale`).count(), 1, `${where}: #${id}`);
}

const cfgWith = (cfg) => JSON.stringify({ tap_start: false, fs_start: false, ...cfg });

// The planner opened again in a second tab of the same browser: it reads the
// working state after this page, so it is the newer one.
async function newerTab(context) {
  const tab = await context.newPage();
  await withTestApi(tab);
  await tab.goto(suite.link);
  await ready(tab);
  return tab;
}

async function tabClosed(tab) {
  await tab.evaluate(() => QVTest.settleKept(true)).catch(() => {});
  await tab.close();
}

const TWO_TABS = [
  { name: 'desktop-1440x900-100', storage: { qv_ui: 'desktop', qv_cfg: cfgWith({}) } },
  // The automatic layout on a desktop screen: the panel is a drawer beside the icon bar.
  { name: 'compact-1440x900-150', compact: true, storage: { qv_ui: 'rc', qv_cfg: cfgWith({ text_size: 150 }) } },
  { name: 'compact-960x540-150', compact: true, storage: { qv_ui: 'rc', qv_cfg: cfgWith({ text_size: 150 }) }, viewport: { width: 960, height: 540 } },
];

// Page A saves "Field one" (autosave on); the planner is opened again in a
// second tab, B, which raises the height to 86 m (its autosave writes it).
// A, edited to 72 m and saved with Ctrl+S, says the sentence, not "Saved":
// the project keeps B's 86 m, and A is dimmed with the line in view, over an
// open panel or drawer too.
for (const layout of TWO_TABS) suite.test(`${layout.name}: a tab opened before another writes nothing more over the saved project, says so and is dimmed`, async (page, { context }) => {
  await ready(page);
  await outline(page, FIELD_ONE);
  await planned(page);
  await page.keyboard.press('Control+s');
  await page.fill('#dlg.on #stName', 'Field one');
  await page.click('#stSave');
  await page.waitForFunction(() => /^● autosave on · Field one · \d\d:\d\d$/.test(document.getElementById('asState').textContent));
  await page.evaluate(() => QVTest.settleKept());

  const tabB = await newerTab(context);
  try {
    await tabB.waitForFunction(() => /^● autosave on · Field one/.test(document.getElementById('asState').textContent));
    await planned(tabB);
    const savedAt86 = tabB.waitForResponse((r) => r.url().endsWith('/api/store/save') && r.request().postDataJSON().data.params.altitude === 86);
    await tabB.evaluate(() => QVTest.set('altitude', 86));
    assert.equal((await savedAt86).status(), 200);
    assert.equal((await storedProject('Field one')).params.altitude, 86);

    const writes = watchWrites(page);
    await page.evaluate(() => QVTest.set('altitude', 72));
    const told = page.locator('#toasts .toast .ttx', { hasText: 'opened again' });
    await told.waitFor();
    const sentAfterTold = (await writes.sent()).length;
    await page.keyboard.press('Control+s');
    // Its answer: the sentence again, or (as before) "Saved".
    await page.waitForFunction((t) => QVTest.MSG.log.filter((m) => m.text === t).length === 2
      || QVTest.MSG.log.filter((m) => /^Saved /.test(m.text)).length === 2, REPLACED);
    await planned(page);
    assert.deepEqual((await writes.sent()).slice(sentAfterTold), [], 'nothing leaves the page once it was told');
    assert.equal((await storedProject('Field one')).params.altitude, 86, 'the project holds the newer tab\'s edit');
    const log = await page.evaluate(() => QVTest.MSG.log.map((m) => [m.level, m.text]));
    assert.deepEqual(log[0], ['crit', REPLACED], 'Ctrl+S says the sentence');
    assert.deepEqual(log.filter(([, t]) => /^Saved /.test(t)).length, 1, 'only the first save said "Saved"');
    assert.equal(await page.textContent('#asState'), `⚠ save failed: ${REPLACED}`);
    assert.equal((await told.textContent()).replace(/^⛔ /, ''), REPLACED);
    assert.equal(await page.evaluate(() => QVTest.P.altitude), 72, 'the edit stays on screen');
    await dimmedWith(page, REPLACED, `${layout.name}, panel closed`);
    await shot(page, `kept-opened-again-${layout.name}`);
    if (layout.compact) {
      // The panel drawer, then a box drawer, open over the map.
      await page.locator('#rail [data-r="panel"]').click();
      await page.waitForSelector('aside.fly-on');
      await dimmedWith(page, REPLACED, `${layout.name}, panel open`);
      await shot(page, `kept-opened-again-${layout.name}-panel`);
      await page.locator('#rail [data-r="layers"]').click();
      await page.waitForSelector('#layers.fly-on');
      await dimmedWith(page, REPLACED, `${layout.name}, layers open`);
    }
    // The newer tab is the pilot's: not dimmed, and opening the project there brings 86 m.
    assert.equal(await tabB.locator('#stale').isVisible(), false);
    await tabB.evaluate(() => QVTest.storeLoad('Field one', 'project'));
    assert.equal(await tabB.evaluate(() => QVTest.P.altitude), 86);
  } finally {
    await tabClosed(tabB);
  }
}, { storage: layout.storage, viewport: layout.viewport, allow: [/\/api\/(work|settings|store\/save)$/] });

// Every write of a page that was opened again stops in its API client, and
// each action that would write says the sentence instead of its own message:
// a preset saved, a mission saved as its own project, the store folder, the
// app settings, and every write route the page knows (the upload and the
// restore on the controller among them). Nothing leaves the page.
suite.test('a tab opened before another stops every write, and each action says why', async (page, { context }) => {
  await ready(page);
  await outline(page, FIELD_ONE);
  await planned(page);
  await page.evaluate(() => QVTest.settleKept());
  const tabB = await newerTab(context);
  try {
    await page.evaluate(() => QVTest.set('altitude', 72));
    await page.locator('#toasts .toast .ttx', { hasText: 'opened again' }).waitFor();
    const writes = watchWrites(page);
    const said = () => page.evaluate((t) => QVTest.MSG.log.filter((m) => m.text === t && m.level === 'crit').length, REPLACED);
    let saidBefore = await said();
    // Each action's answer: the sentence once more, or its own success (a
    // message, or the folder taken).
    const elsewhere = path.join(suite.home, 'Elsewhere');
    const answered = async (success) => {
      await page.waitForFunction(([t, n, ok, dir]) => QVTest.MSG.log.filter((m) => m.text === t).length > n
        || (ok && QVTest.MSG.log.some((m) => m.text.includes(ok))) || (QVTest.STORE_INFO || {}).dir === dir, [REPLACED, saidBefore, success, elsewhere]);
      if (success) assert.ok(!(await logText(page)).includes(success), `says the sentence instead of "${success}"`);
      assert.notEqual(await page.evaluate(() => (QVTest.STORE_INFO || {}).dir), elsewhere, 'the folder stays');
      saidBefore += 1;
      assert.equal(await said(), saidBefore);
    };
    // A preset, a mission row, the store folder, the pilot's own defaults.
    await page.click('#pNew');
    await page.fill('#peN', 'Soft light');
    await page.click('#peS');
    await answered('Saved “Soft light”');
    await page.locator('#pjl .pjrow[data-row="0"] .sdots').click();
    await page.locator('#pjl .pjrow[data-row="0"] [data-sa="save"]').click();
    await answered('Mission saved as its own project');
    await page.click('#bOpen');
    await page.fill('#dlg.on #stDir', elsewhere);
    await page.click('#stSet');
    await answered(null);
    await page.click('#dlgBox [data-st="close"]');
    await page.click('#toCfg');
    await page.click('#cfgMyDef');
    await answered('now your defaults');
    await page.click('#cfgClose');
    assert.ok(!fs.existsSync(elsewhere), 'no folder made');
    // The page's API client refuses each write route itself.
    const routes = await page.evaluate(() => QVTest.WRITE_ROUTES);
    const answers = await page.evaluate((list) => Promise.all(list.map((r) => QVTest.post(r, {}).then(() => 'sent', (e) => e.message))), routes);
    assert.deepEqual(answers, routes.map(() => REPLACED));
    await page.evaluate(() => new Promise((resolve) => { setTimeout(resolve, 0); }));
    assert.deepEqual(await writes.sent(), [], 'no write left the page');
    assert.deepEqual((await (await fetch(`${suite.base}/api/presets`, { headers: suite.authHeaders() })).json()).items, []);
    await shot(page, 'kept-opened-again-actions-1440x900');
  } finally {
    await tabClosed(tabB);
  }
}, { storage: DESKTOP, allow: [/\/api\/(work|settings)$/] });

// The numbered read of what is kept fails as the page opens: the page holds no
// number, so it could never be told that a newer one took over. It keeps
// nothing (a setting changed here would replace the newer page's) and says why.
const NOT_READ_LAYOUTS = [
  TWO_TABS[0],
  { name: 'compact-960x540-100', compact: true, storage: { qv_ui: 'rc', qv_cfg: cfgWith({}) }, viewport: { width: 960, height: 540 } },
];
for (const layout of NOT_READ_LAYOUTS) suite.test(`${layout.name}: a page whose numbered read failed at boot writes no settings and says why`, async (page, { link }) => {
  suite.writeSettings({ tap_start: false, fs_start: false, qv_ui: layout.compact ? 'rc' : 'desktop', layer_fp: false });
  const writes = watchWrites(page);
  await page.goto(link);
  await ready(page);
  await outline(page, FIELD_ONE);
  await planned(page);
  // The pilot switches the footprints on: not kept, said, and taken back.
  if (layout.compact) await page.locator('#rail [data-r="layers"]').click();
  await page.locator('label:has(#L_fp)').click();
  assert.deepEqual(await page.evaluate(() => [document.getElementById('L_fp').checked, QVTest.CFG.layer_fp, QVTest.map.hasLayer(QVTest.LG.fp)]), [false, false, false]);
  await page.evaluate(() => QVTest.settleKept());
  assert.deepEqual(await writes.sent(), []);
  const onServer = (await (await fetch(`${suite.base}/api/settings`, { headers: suite.authHeaders() })).json()).cfg;
  assert.equal(onServer.layer_fp, false);
  // Said as the page opened, and again for the switch.
  assert.equal(await page.evaluate((t) => QVTest.MSG.log.filter((m) => m.text === t && m.level === 'crit').length, NOT_READ), 2);
  await page.locator('#toasts .toast .ttx', { hasText: 'did not answer' }).waitFor();
  await dimmedWith(page, NOT_READ, layout.name);
  await shot(page, `kept-not-read-${layout.name}`);
}, {
  storage: layout.storage, viewport: layout.viewport, open: false, notRead: true, allow: [/\/api\/work\?page=new$/],
  proxy: (request, forward) => (request.path === '/api/work?page=new' ? { status: 503, type: 'text/plain', body: 'busy' } : forward()),
});

// The settings read as the page opens, answered in other forms (a first run's
// {"cfg":null} is the first-run journey's). A value that is no settings object
// is read, as nothing kept: the built-in settings, and a setting changed is
// written over it. A reply that is not the route's form is a failed read: the
// page keeps nothing and says why.
const SETTINGS_READS = [
  { name: 'a value that is no settings object', status: 200, body: '{"cfg":[1,2]}', read: true },
  { name: 'a reply without the settings key', status: 200, body: '{"settings":{}}', read: false },
  { name: 'a body that is no JSON', status: 200, body: 'busy', read: false },
];
for (const c of SETTINGS_READS) suite.test(`settings read as the page opens, ${c.name}: ${c.read ? 'kept from then on' : 'nothing kept, and said'}`, async (page, { link }) => {
  const writes = watchWrites(page);
  await page.goto(link);
  await ready(page);
  await page.click('#tap');
  await page.locator('#rail [data-r="layers"]').click();
  await page.locator('label:has(#L_fp)').click();
  // Not kept, the switch goes back.
  assert.equal(await page.locator('#L_fp').isChecked(), c.read);
  await page.evaluate(() => QVTest.settleKept());
  const said = await page.evaluate((t) => QVTest.MSG.log.filter((m) => m.text === t).length, NOT_READ);
  const onServer = (await (await fetch(`${suite.base}/api/settings`, { headers: suite.authHeaders() })).json()).cfg;
  if (c.read) {
    assert.equal(said, 0);
    assert.ok((await writes.sent()).includes('/api/settings'));
    assert.deepEqual(onServer, await page.evaluate(() => QVTest.CFG));
    assert.equal(onServer.layer_fp, true);
    assert.equal(await page.locator('#stale').isVisible(), false);
  } else {
    assert.equal(said, 2, 'said as the page opened, and again for the switch');
    assert.deepEqual(await writes.sent(), []);
    assert.equal(onServer, null);
    await page.waitForFunction((t) => document.getElementById('stale').textContent === t, NOT_READ);
    assert.ok(await page.locator('#stale').isVisible());
    await shot(page, `kept-settings-read-${c.read ? 'kept' : 'not-read'}-${SETTINGS_READS.indexOf(c)}`);
  }
}, {
  open: false, notRead: !c.read,
  proxy: (request, forward) => (request.method === 'GET' && request.url.pathname === '/api/settings' ? { status: c.status, body: c.body } : forward()),
});
