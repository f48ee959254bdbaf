// Presets: the built-in library planned through the real server, applying,
// the user presets in the store with the name rule, swipe rows and the timed
// delete confirmation.
import assert from 'node:assert/strict';
import { idle, requestFor, shot, useSuite } from './harness.mjs';
import { DESKTOP, outline, ready } from './map_util.mjs';
import { promised } from './preset_promises.mjs';
import { logText, swipeLeft } from './page_util.mjs';

const suite = useSuite();
// Desktop layout without the start screen.
const test = (name, body) => suite.test(name, body, { storage: DESKTOP });

// Fixed geometry for every mission type (a 150 × 100 m field, a wall, a point).
const GEOMETRY = {
  polygon: [[47.0, 8.0], [47.0, 8.002], [47.0009, 8.002], [47.0009, 8.0]],
  facade: [[47.0, 8.0], [47.0, 8.0008]],
  poi: [47.0005, 8.001],
  takeoff: [46.9998, 8.0],
};
const VIDEO_POINTS = JSON.stringify([
  { lat: 47.0, lon: 8.0, alt: 30, speed: 0, hold: 0, yaw_mode: 'path', yaw: 0, pitch_mode: 'angle', pitch: -10, poi: 0 },
  { lat: 47.0, lon: 8.002, alt: 35, speed: 0, hold: 0, yaw_mode: 'path', yaw: 0, pitch_mode: 'angle', pitch: -10, poi: 0 },
]);

// The side overlap of "Gigapixel wall · tele 48 MP · 5 rows" is given as 35 %, below the slider's 40 %.
const GIVEN_OUTSIDE_RANGE = new Set(['pano/pn_tele5/side_overlap']);

test('every built-in preset applies inside its control limits, keeps its promises and plans without an error', async (page) => {
  await ready(page);
  const rows = await page.evaluate(async ({ geometry, vpts }) => {
    const out = [];
    const groups = QVTest.PRESET_LIB.map((g) => [g.type, g.title, g.presets.length]);
    for (const g of QVTest.PRESET_LIB) {
      for (const p of g.presets) {
        QVTest.applyPreset(g.type, p.v, { lib: true, type: g.type, id: p.id });
        clearTimeout(QVTest.PLAN.timer); // the table plans each preset itself
        QVTest.P.vpts = vpts;
        const limits = {};
        for (const k of Object.keys(p.v)) {
          const item = QVTest.CONTROL_INDEX[k];
          if (!item) { limits[k] = 'no control'; continue; }
          const v = QVTest.P[k];
          if (item.t === 'slider') {
            const [min, max] = QVTest.limitsFor(item);
            if (!(v >= min - 1e-9 && v <= max + 1e-9)) limits[k] = `${v} outside ${min} … ${max}`;
          } else if (item.t === 'seg' || item.t === 'sel') {
            const opts = typeof item.opts === 'function' ? item.opts() : item.opts;
            if (!opts.some(([o]) => String(o) === String(v))) limits[k] = `${v} not offered`;
          } else if (item.t === 'bool') {
            if (typeof v !== 'boolean') limits[k] = `${v} is no switch value`;
          } else if (item.t === 'cams') {
            if (!QVTest.camIds().includes(v)) limits[k] = `${v} is not a camera of the drone`;
          }
        }
        const answer = await QVTest.post('/api/plan', { ...QVTest.payload(), ...geometry });
        out.push({ type: g.type, id: p.id, label: p.label, desc: p.desc, given: p.v, applied: { ...QVTest.P }, limits,
          error: answer.error || null, photos: answer.stats ? answer.stats.photos : null, rowCount: document.querySelectorAll('#presetList .srow').length });
        await new Promise((r) => setTimeout(r, 0));
      }
    }
    return { out, groups };
  }, { geometry: GEOMETRY, vpts: VIDEO_POINTS });
  assert.equal(rows.groups.length, 18);
  assert.equal(rows.out.length, 92);
  const ids = new Set(rows.out.map((r) => `${r.type}/${r.id}`));
  assert.equal(ids.size, 92);
  for (const r of rows.out) {
    const where = `${r.type} ${r.id} “${r.label}”`;
    assert.equal(r.error, null, `${where} plans: ${r.error}`);
    assert.equal(r.applied.mission_type, r.type, where);
    for (const [k, v] of Object.entries(r.given)) assert.deepEqual(r.applied[k], v, `${where}: ${k}`);
    for (const [k, why] of Object.entries(r.limits)) {
      if (!GIVEN_OUTSIDE_RANGE.has(`${r.type}/${r.id}/${k}`)) assert.fail(`${where}: ${k} ${why}`);
    }
    for (const [k, v] of Object.entries(promised(r.type, r.label, r.desc))) {
      assert.deepEqual(r.applied[k], v, `${where} promises ${k} = ${v}`);
    }
  }
  // Given rows, exactly as listed.
  const byId = Object.fromEntries(rows.out.map((r) => [`${r.type}/${r.id}`, r]));
  assert.deepEqual(byId['grid/map'].given, { altitude: 80, front_overlap: 80, side_overlap: 70, grid_pattern: 'single', gimbal_pitch: -90, capture_mode: 'distance' });
  assert.equal(byId['video/chase'].applied.vid_max_yaw_rate, 55);
  assert.equal(byId['video/crawl'].applied.vid_ease, 1);
  assert.equal(byId['pano/pn_tele5'].applied.side_overlap, 35);
});

test('applying a preset keeps limits, battery and drawing and resets the other shot settings', async (page) => {
  await ready(page);
  const field = [[47.0, 8.0], [47.0, 8.002], [47.0009, 8.002], [47.0009, 8.0]];
  await page.evaluate((f) => {
    QVTest.setEditorGeom({ polygon: f, facade: null, poi: null, takeoff: null });
    Object.assign(QVTest.P, { max_agl: 100, battery_minutes: 30, hover_time: 3.3 });
    QVTest.render();
  }, field);
  await page.locator('#presetList .srow', { hasText: 'Ortho · fast' }).locator('.stt').click();
  const after = await page.evaluate(() => ({ max_agl: QVTest.P.max_agl, battery: QVTest.P.battery_minutes, hover: QVTest.P.hover_time, outline: QVTest.editorGeom().polygon, cur: document.querySelector('#presetList .srow.cur .stt b').textContent }));
  assert.deepEqual(after, { max_agl: 100, battery: 30, hover: 1, outline: field, cur: 'Ortho · fast' });
  // The same id in two libraries: the row's own mission type wins.
  await page.locator('#presetList .srow', { hasText: 'Coastline / beach' }).locator('.stt').click();
  assert.deepEqual(await page.evaluate(() => [QVTest.P.mission_type, QVTest.P.altitude, QVTest.P.heading_mode]), ['grid', 70, 'follow']);
  await page.evaluate(() => { QVTest.P.mission_type = 'video'; QVTest.render(); });
  await page.locator('#presetList .srow', { hasText: 'Coast / water run' }).locator('.stt').click();
  assert.deepEqual(await page.evaluate(() => [QVTest.P.mission_type, QVTest.P.vid_speed, QVTest.P.vid_fps]), ['video', 7, 30]);
  await shot(page, 'presets-video');
});

// The sizes of the real object (a 60 m tower 8 m across, a wall whose rows run
// from 4 to 30 m) through a preset of each kind: one of another mission type
// keeps every size; one of the object's own type sets them, says so in one
// line with the old and new values, and ↶ takes it back.
const OBJECT = { obj_height: 60, obj_diameter: 8, facade_base: 4, facade_top: 30 };
const SIZE_ROWS = [
  { type: 'grid', label: 'Ortho · fast', sets: {} },
  { type: 'video', label: 'Coast / water run', sets: {} },
  { type: 'footprint', label: 'Site overview · to the horizon', sets: {} },
  {
    type: 'orbit', label: 'Tower / church / monument', sets: { obj_height: 40, obj_diameter: 10 }, shown: ['obj_height', '60 m'],
    line: '“Tower / church / monument” set the object: height 60 → 40 m, diameter 8 → 10 m - press ↶ to take the preset back if the real object differs.',
  },
  {
    type: 'facade', label: 'High-rise façade', sets: { facade_base: 5, facade_top: 100 }, shown: ['facade_top', '30.0 m'],
    line: '“High-rise façade” set the object: lowest row 4 → 5 m, highest row 30 → 100 m - press ↶ to take the preset back if the real object differs.',
  },
];

test('a preset of another mission type keeps the object\'s sizes; one of its own type says what it set and ↶ takes it back', async (page) => {
  await ready(page);
  const sizes = () => page.evaluate((keys) => Object.fromEntries(keys.map((k) => [k, QVTest.P[k]])), Object.keys(OBJECT));
  const sizeLines = () => page.evaluate(() => QVTest.MSG.log.map((m) => m.text).filter((t) => t.includes(' set the object: ')));
  for (const row of SIZE_ROWS) {
    await page.evaluate(({ type, object }) => {
      QVTest.P.mission_type = type;
      Object.assign(QVTest.P, object);
      QVTest.render();
      QVTest.histPush();
    }, { type: row.type, object: OBJECT });
    const before = (await sizeLines()).length;
    await page.locator('#presetList .srow', { hasText: row.label }).locator('.stt').click();
    assert.deepEqual(await sizes(), { ...OBJECT, ...row.sets }, row.label);
    const said = await sizeLines();
    assert.deepEqual(said.slice(0, said.length - before), row.line ? [row.line] : [], row.label);
    // Said where the pilot is looking: a pop-up with its own ↶.
    const popup = page.locator('#toasts .toast.note', { hasText: ' set the object: ' });
    if (!row.line) {
      assert.equal(await popup.count(), 0, row.label);
      continue;
    }
    assert.equal(await popup.locator('.ttx').textContent(), `⚠ ${row.line}`);
    assert.ok(await popup.isVisible(), row.label);
    await idle(page);
    // The pop-up's ↶ for one, the page's for the other: each takes the preset back, and the pop-up goes.
    await (row.type === 'orbit' ? popup.locator('[data-undo]') : page.locator('#bUndo')).click();
    assert.deepEqual(await sizes(), OBJECT, `${row.label}, then ↶`);
    assert.equal(await popup.count(), 0, `${row.label}, then ↶: the pop-up`);
    const [key, text] = row.shown;
    assert.equal(await page.textContent(`#v_${key}`), text, `${row.label}, then ↶: the panel`);
  }
  // Opened from the store: a mapping preset saved through "Save as…" holds
  // every parameter, a 20 m object's sizes among them; an orbit one sets its own.
  for (const [name, type, line] of [
    ['Whole grid', 'grid', null],
    ['Chimney', 'orbit', '“Chimney” set the object: height 60 → 20 m, diameter 8 → 20 m - set them again in the panel if the real object differs.'],
  ]) {
    const before = (await sizeLines()).length;
    const opened = await page.evaluate(async ({ object, preset, kind }) => {
      QVTest.P.mission_type = 'grid';
      Object.assign(QVTest.P, object);
      QVTest.render();
      const params = { ...QVTest.DEFAULTS, mission_type: kind, altitude: 90 };
      await QVTest.post('/api/store/save', { name: preset, kind: 'preset', data: { app: 'quorvane', kind: 'preset', name: preset, params } });
      return QVTest.storeLoad(preset, 'preset');
    }, { object: OBJECT, preset: name, kind: type });
    assert.equal(opened, true, name);
    const defaults = await page.evaluate((keys) => Object.fromEntries(keys.map((k) => [k, QVTest.DEFAULTS[k]])), Object.keys(OBJECT));
    const want = type === 'orbit' ? { ...OBJECT, obj_height: defaults.obj_height, obj_diameter: defaults.obj_diameter } : OBJECT;
    assert.deepEqual([await sizes(), await page.evaluate(() => QVTest.P.altitude)], [want, 90], name);
    const said = await sizeLines();
    assert.deepEqual(said.slice(0, said.length - before), line ? [line] : [], name);
    // Popped up too; opening an item starts the history afresh, so it has no ↶ of its own.
    if (line) {
      const popup = page.locator('#toasts .toast.note', { hasText: line });
      assert.ok(await popup.isVisible(), name);
      assert.equal(await popup.locator('[data-undo]').count(), 0, name);
    }
  }
  // The orbit flown next plans for the real object the mapping preset kept.
  await outline(page, GEOMETRY.polygon);
  await page.evaluate(({ object, at }) => {
    QVTest.setPoi(at);
    QVTest.P.mission_type = 'grid';
    Object.assign(QVTest.P, object);
    QVTest.render();
    QVTest.histPush();
  }, { object: OBJECT, at: GEOMETRY.poi });
  await page.locator('#presetList .srow', { hasText: 'Ortho · fast' }).locator('.stt').click();
  const orbit = await requestFor(page, () => page.click('#modes [data-mode="orbit"]'),
    (r) => r.url().endsWith('/api/plan') && r.postDataJSON().params.mission_type === 'orbit');
  const { params } = orbit.postDataJSON();
  assert.deepEqual([params.obj_height, params.obj_diameter], [OBJECT.obj_height, OBJECT.obj_diameter], 'the orbit\'s plan request');
  // The store is the file's: the next test lists its own presets only.
  await idle(page);
  await page.evaluate(async () => {
    for (const name of ['Whole grid', 'Chimney']) await QVTest.post('/api/store/delete', { kind: 'preset', name });
  });
});

// On the controller, at 100 % and 150 %, a tower preset tapped in the panel
// drawer: its pop-up shows whole beside the drawer, its text and ↶ on top
// where a finger finds them, and that ↶ takes the preset back.
for (const size of [100, 150]) {
  suite.test(`compact 960 × 540 at ${size} %: the preset's pop-up shows whole beside the panel drawer and its ↶ takes the preset back`, async (page) => {
    await ready(page);
    await page.evaluate((object) => {
      QVTest.P.mission_type = 'orbit';
      Object.assign(QVTest.P, object);
      QVTest.render();
      QVTest.histPush();
    }, OBJECT);
    await page.locator('#rail [data-r="panel"]').tap();
    await page.waitForFunction(() => document.querySelector('aside.fly-on') && document.getAnimations().length === 0);
    if (!(await page.locator('#panel .sec[data-sec="Presets"].open').count())) await page.locator('#panel .sec[data-sec="Presets"] .sech').tap();
    const row = page.locator('#presetList .srow', { hasText: 'Tower / church / monument' }).locator('.stt');
    await row.scrollIntoViewIfNeeded();
    await row.tap();
    const popup = page.locator('#toasts .toast.note', { hasText: ' set the object: ' });
    await popup.waitFor();
    await idle(page);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await shot(page, `presets-object-notice-compact-960x540-${size}`);
    const unread = await popup.evaluate((el) => {
      const out = [];
      const r = el.getBoundingClientRect();
      if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) out.push('outside the window');
      const text = document.createRange();
      text.selectNodeContents(el.querySelector('.ttx'));
      const points = [...text.getClientRects()].flatMap((line) => [[line.left + 2, (line.top + line.bottom) / 2], [line.right - 2, (line.top + line.bottom) / 2]]);
      const b = el.querySelector('[data-undo]').getBoundingClientRect();
      points.push([(b.left + b.right) / 2, (b.top + b.bottom) / 2]);
      for (const [x, y] of points) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !el.contains(hit)) out.push(`under ${hit ? hit.id || hit.className || hit.tagName : 'nothing'} at ${Math.round(x)},${Math.round(y)}`);
      }
      return out;
    });
    assert.deepEqual(unread, []);
    assert.deepEqual(await page.evaluate(() => [QVTest.P.obj_height, QVTest.P.obj_diameter]), [40, 10]);
    await popup.locator('[data-undo]').tap();
    assert.deepEqual(await page.evaluate((keys) => keys.map((k) => QVTest.P[k]), ['obj_height', 'obj_diameter']), [OBJECT.obj_height, OBJECT.obj_diameter]);
    assert.equal(await popup.count(), 0);
  }, { viewport: { width: 960, height: 540 }, hasTouch: true, storage: { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, text_size: size }) } });
}

// A stored preset with a ring beyond the slider's 80 m, tapped in the list and
// loaded from the store: held to the slider's end, with the panel's range message.
test('a stored preset with a size beyond the slider is held to its range and says so, from the list and the store', async (page) => {
  await ready(page);
  const message = 'Distance from surface: 300 is outside the range Auto – 80 m - set to 80. Wider ranges: App settings → Slider ranges.';
  await page.evaluate(async () => {
    await QVTest.post('/api/store/save', { name: 'Far ring', kind: 'preset', data: { app: 'quorvane', kind: 'preset', name: 'Far ring', mission_type: 'orbit', note: '', params: { mission_type: 'orbit', orbit_distance: 300 } } });
    await QVTest.loadPresets();
    QVTest.P.mission_type = 'orbit';
    QVTest.render();
  });
  const said = () => page.evaluate((t) => QVTest.MSG.log.filter((m) => m.text === t).length, message);
  await page.locator('#presetList .srow', { hasText: 'Far ring' }).locator('.stt').click();
  await page.waitForFunction((t) => QVTest.MSG.log.some((m) => m.text === t), message);
  assert.equal(await page.evaluate(() => QVTest.P.orbit_distance), 80);
  const before = await said();
  await page.evaluate(() => { QVTest.P.orbit_distance = 10; });
  assert.equal(await page.evaluate(() => QVTest.storeLoad('Far ring', 'preset')), true);
  assert.deepEqual([await page.evaluate(() => QVTest.P.orbit_distance), await said()], [80, before + 1]);
});

test('user presets: name rule, duplicates refused, summary, save-as, swipe actions and timed delete', async (page) => {
  await ready(page);
  const rows = () => page.evaluate(() => [...document.querySelectorAll('#presetList .srow .stt')].map((e) => `${e.querySelector('b').textContent} | ${e.querySelector('small').textContent}`));
  // A new preset from the current (factory) settings: summary "80 m · 80/70 % · single".
  await page.click('#pNew');
  assert.equal(await page.inputValue('#peN'), 'My mapping preset');
  await page.click('#peS');
  await page.waitForSelector('#presetList .pgrp:text("My presets")');
  assert.ok((await rows()).includes('My mapping preset | 80 m · 80/70 % · single'));
  assert.match(await logText(page), /Saved “My mapping preset”\./);
  // Case-insensitive duplicate refused.
  await page.click('#pNew');
  assert.equal(await page.inputValue('#peN'), 'My mapping preset 2');
  await page.fill('#peN', 'my MAPPING preset');
  await page.click('#peS');
  await page.waitForFunction(() => /Name already used\./.test(QVTest.MSG.log.map((m) => m.text).join('\n')));
  // Slash and question mark become "_".
  await page.fill('#peN', 'Roofs/north?');
  await page.fill('#peT', '  tiles  ');
  await page.click('#peS');
  await page.waitForFunction(() => QVTest.USER_PRESETS.some((u) => u.name === 'Roofs_north_'));
  assert.ok((await rows()).includes('Roofs_north_ | tiles'));
  // Empty name.
  await page.click('#pNew');
  await page.fill('#peN', '   ');
  await page.click('#peS');
  await page.waitForFunction(() => /Name required\./.test(QVTest.MSG.log.map((m) => m.text).join('\n')));
  await page.click('#peC');
  // A preset saved through the Save-as dialog lists under its parameters' type.
  await page.evaluate(() => { QVTest.P.mission_type = 'orbit'; QVTest.P.obj_height = 33; QVTest.render(); });
  await page.click('#bOpen');
  await page.click('#dlgBox [data-st="save"]');
  await page.fill('#stName', 'Dialog orbit');
  await page.click('#stKind [data-st="k-preset"]');
  await page.click('#stSave');
  await page.waitForFunction(() => !document.getElementById('dlg').classList.contains('on'));
  await page.evaluate(async () => { await QVTest.loadPresets(); QVTest.render(); });
  assert.ok((await rows()).includes('Dialog orbit | 33 m high · 20 m dia'));
  await page.evaluate(() => { QVTest.P.mission_type = 'grid'; QVTest.render(); });
  // Swipe a row open with the mouse, then the timed delete.
  await swipeLeft(page, page.locator('#presetList .srow', { hasText: 'Roofs_north_' }).locator('.stt'));
  const row = page.locator('#presetList .srow.open');
  assert.equal(await row.count(), 1);
  assert.deepEqual(await row.locator('.sact').allTextContents(), ['Save', 'Edit', 'Duplicate', 'Delete']);
  await shot(page, 'presets-swiped');
  const del = row.locator('[data-sa="del"]');
  await del.click();
  assert.equal(await del.textContent(), 'Confirm?');
  await del.click();
  await page.waitForFunction(() => !QVTest.USER_PRESETS.some((u) => u.name === 'Roofs_north_'));
  assert.match(await logText(page), /Deleted “Roofs_north_”\./);
  // A tap on a row closes it when open, applies it otherwise; "⋯" opens it.
  const lib = page.locator('#presetList .srow', { hasText: 'Ortho · high detail' });
  await lib.locator('.sdots').click();
  assert.deepEqual(await lib.locator('.sact').allTextContents(), ['Duplicate', 'Save as new']);
  assert.equal(await page.locator('#presetList .srow.open').count(), 1);
  await lib.locator('[data-sa="saveas"]').click();
  assert.equal(await page.inputValue('#peN'), 'Ortho · high detail (mine)');
  await page.click('#peC');
  await shot(page, 'presets-list');
  // A stored preset of the wrong shape is neither listed nor loaded.
  const kept = await page.evaluate(async () => {
    await QVTest.post('/api/store/save', { name: 'broken', kind: 'preset', data: { app: 'quorvane', params: { altitude: [1, 2] } } });
    await QVTest.loadPresets();
    QVTest.render();
    const before = JSON.stringify(QVTest.P);
    const loaded = await QVTest.storeLoad('broken', 'preset');
    return { loaded, same: JSON.stringify(QVTest.P) === before, listed: QVTest.userPresetList().some((u) => u.name === 'broken') };
  });
  assert.deepEqual(kept, { loaded: false, same: true, listed: false });
  assert.match(await logText(page), /Not a valid preset file\./);
});

// The preset picked stays marked in its row over a reload: one of the
// library's, and one of the pilot's own (saved, then picked).
const MARKED = [
  { kind: 'built-in', label: 'Ortho · high detail' },
  { kind: 'own', label: 'Soft light' },
];
for (const row of MARKED) test(`the ${row.kind} preset picked is marked in its row again after a reload`, async (page) => {
  await ready(page);
  if (row.kind === 'own') {
    await page.click('#pNew');
    await page.fill('#peN', row.label);
    await page.click('#peS');
    await page.locator('#presetList .srow', { hasText: row.label }).waitFor();
    // Another preset picked in between, so that picking the own one is a change.
    await page.locator('#presetList .srow', { hasText: 'Ortho · fast' }).locator('.stt').click();
  }
  await page.locator('#presetList .srow', { hasText: row.label }).locator('.stt').click();
  const marked = () => page.locator('#presetList .srow.cur .stt b').allTextContents();
  assert.deepEqual(await marked(), [row.label]);
  await page.waitForFunction(() => QVTest.idle());
  await page.evaluate(() => QVTest.settleKept());
  await page.reload();
  await ready(page);
  await page.waitForFunction(() => QVTest.idle());
  assert.deepEqual(await marked(), [row.label]);
  await shot(page, `presets-marked-after-reload-${row.kind}`);
});
