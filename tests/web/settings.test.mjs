// The app settings: the dialog's controls through real input, keeping them
// (browser storage at once, the server 400 ms after the last change) across a
// reload and a new server process, the refusals, the look, the mission
// defaults and the reset.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { panelReady, shot, startQuorvane, useSuite, withTestApi } from './harness.mjs';
import { kept, logText } from './page_util.mjs';

const suite = useSuite();
const DESKTOP = { qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false }) };

async function openDialog(page) {
  await panelReady(page);
  await page.locator('#toCfg').click();
  await page.locator('#dlgBox .cfhd').waitFor();
}

// Types into a range row's readout and accepts with the given key.
async function typeReadout(page, key, text, finish = 'Enter') {
  await page.locator(`[data-cfro="${key}"]`).click();
  const input = page.locator(`[data-cfro="${key}"] input`);
  await input.fill(text);
  await input.press(finish);
}

async function serverCfg(page) {
  const reply = await (await page.request.get(`${suite.base}/api/settings`, { headers: suite.authHeaders() })).json();
  return reply.cfg;
}

// Reads the server's copy now, and again after each settings save the page makes.
async function waitServerHas(page, cfg) {
  for (;;) {
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
    saved.catch(() => {});
    const now = await serverCfg(page);
    if (JSON.stringify(now) === JSON.stringify(cfg)) return;
    if (!(await saved.then(() => true, () => false))) assert.deepEqual(now, cfg, 'the server never received the settings');
  }
}

// What the page shows and applies for the settings the first test changes.
function appliedLook(page) {
  return page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    return {
      vorlund: document.documentElement.classList.contains('th-vorlund'),
      acc: root.getPropertyValue('--acc').trim(), fz: root.getPropertyValue('--fz').trim(),
      rs: root.getPropertyValue('--rs').trim(), tp: root.getPropertyValue('--tp').trim(), pw: root.getPropertyValue('--pw').trim(),
      cards: document.getElementById('cards').hidden,
      dark: QVTest.map.hasLayer(QVTest.LG.base['Dark streets']), sat: QVTest.map.hasLayer(QVTest.LG.base['Esri satellite']),
      toggles: ['L_path', 'L_photos', 'L_fp', 'L_cov'].map((id) => document.getElementById(id).checked),
      fpShown: QVTest.map.hasLayer(QVTest.LG.fp), pathShown: QVTest.map.hasLayer(QVTest.LG.path),
      drones: [...document.querySelectorAll('#panel [data-drone]')].map((b) => b.dataset.drone),
      aglMax: document.getElementById('c_max_agl').max,
      infoBoxes: document.querySelectorAll('#panel .ibox').length,
    };
  });
}

suite.test('every setting survives a reload and a new server process', async (page) => {
  await openDialog(page);
  const ids = await page.evaluate(() => ({ drones: QVTest.DORDER, builtin: QVTest.CFG_BUILTIN }));
  const second = ids.drones.find((id) => id !== 'm3p');
  const dlg = page.locator('#dlgBox');
  for (const key of ['orient_sense', 'fs_start', 'stats_cards', 'layer_path', 'layer_photos', 'layer_cov',
    'autosave', 'rc_restart', 'rc_tpl', 'confirm_upload', 'info_boxes']) await dlg.locator(`#cf_${key}`).uncheck();
  for (const key of ['tap_start', 'quick_info', 'layer_fp']) await dlg.locator(`#cf_${key}`).check();
  await dlg.locator('#cf_orient_lock').selectOption('portrait');
  await dlg.locator('#cf_layout').selectOption('desktop');
  await dlg.locator('#cf_ui_style').selectOption('vorlund');
  await dlg.locator('#cf_map_base').selectOption('Dark streets');
  await dlg.locator('#cf_accent').fill('#ff8800');
  await typeReadout(page, 'text_size', '120');
  await typeReadout(page, 'rail_size', '40');
  await typeReadout(page, 'top_offset', '20');
  await typeReadout(page, 'panel_w', '400');
  await typeReadout(page, 'toast_secs', '5');
  await typeReadout(page, 'autosave_ms', '2500');
  await typeReadout(page, 'hist_max', '50');
  await dlg.locator(`[data-cfdrone="${second}"]`).check();
  const aglMax = dlg.locator('[data-lim="max_agl"][data-b="1"]');
  await aglMax.fill('800');
  await aglMax.press('Tab');
  await dlg.locator('#cfgMyDef').click();

  const cfg = await page.evaluate(() => QVTest.CFG);
  const expected = {
    ...ids.builtin, orient_sense: false, fs_start: false, stats_cards: false, layer_path: false, layer_photos: false,
    layer_cov: false, autosave: false, rc_restart: false, rc_tpl: false, confirm_upload: false, info_boxes: false,
    tap_start: true, quick_info: true, layer_fp: true, orient_lock: 'portrait', layout: 'desktop', ui_style: 'vorlund',
    map_base: 'Dark streets', accent: '#ff8800', text_size: 120, rail_size: 40, top_offset: 20, panel_w: 400,
    toast_secs: 5, autosave_ms: 2500, hist_max: 50, drones: ['m3p', second].sort((a, b) => ids.drones.indexOf(a) - ids.drones.indexOf(b)),
    limits: { max_agl: [30, 800] }, my_defaults: await page.evaluate(() => QVTest.P),
    // The layout hint this browser held, carried into the settings.
    qv_ui: 'desktop',
  };
  assert.deepEqual(cfg, expected);
  await waitServerHas(page, expected);
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_cfg')), null, 'the browser keeps no settings');

  const look = {
    vorlund: true, acc: '#ff8800', fz: '1.2', rs: '40px', tp: '20px', pw: '400px', cards: true, dark: true, sat: false,
    toggles: [false, false, true, false], fpShown: true, pathShown: false, drones: expected.drones, aglMax: '800', infoBoxes: 0,
  };
  assert.deepEqual(await appliedLook(page), look);
  await page.locator('#cfgClose').click();

  await page.reload();
  await panelReady(page);
  assert.deepEqual(await page.evaluate(() => QVTest.CFG), expected);
  assert.deepEqual(await appliedLook(page), look);

  // A new server process given the same settings file (in a home folder of
  // its own: the suite's is served by the suite's server), and a browser
  // without any stored copy.
  const again = await startQuorvane();
  fs.copyFileSync(path.join(suite.appDir(), 'settings.json'), path.join(again.home, '.vorlund-quorvane', 'settings.json'));
  const fresh = await suite.browser.newContext({ viewport: { width: 1440, height: 900 } });
  try {
    const other = await fresh.newPage();
    await withTestApi(other);
    await other.goto(again.link);
    await panelReady(other);
    await other.waitForFunction((want) => JSON.stringify(QVTest.CFG) === want, JSON.stringify(expected));
    await openDialog(other);
    const shown = await other.evaluate(() => ({
      text: document.querySelector('[data-cfro="text_size"]').textContent,
      toast: document.querySelector('[data-cfro="toast_secs"]').textContent,
      hist: document.querySelector('[data-cfro="hist_max"]').textContent,
      lock: document.getElementById('cf_orient_lock').value,
      accent: document.getElementById('cf_accent').value,
      aglMax: document.querySelector('[data-lim="max_agl"][data-b="1"]').value,
      drones: [...document.querySelectorAll('[data-cfdrone]')].filter((b) => b.checked).map((b) => b.dataset.cfdrone),
    }));
    assert.deepEqual(shown, { text: '120 %', toast: '5 s', hist: '50', lock: 'portrait', accent: '#ff8800', aglMax: '800', drones: expected.drones });
  } finally {
    await fresh.close();
    again.stop();
  }
}, { storage: DESKTOP });

// The page's clock stands still while the steps go in, however busy the machine is.
suite.test('each change is taken at once; the server gets one copy 400 ms after the last', async (page) => {
  await page.clock.install();
  await page.goto(suite.link);
  await openDialog(page);
  await page.clock.pauseAt(new Date(Date.now() + 2000));
  const posts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/settings') && r.method() === 'POST') posts.push(r.postDataJSON()); });
  await page.locator('#cf_text_size').focus();
  const stored = [];
  for (let i = 0; i < 5; i++) {
    if (i > 0) await page.clock.runFor(100);
    await page.keyboard.press('ArrowRight');
    stored.push(await page.evaluate(() => QVTest.CFG.text_size));
  }
  assert.deepEqual(stored, [105, 110, 115, 120, 125]);
  // The save timer cannot have run on the page's paused clock: nothing to wait for.
  await page.clock.runFor(399);
  assert.equal(posts.length, 0);
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
  await page.clock.runFor(1);
  await sent;
  await page.clock.runFor(2000);
  await page.evaluate(() => 0);
  assert.equal(posts.length, 1);
  assert.equal(posts[0].cfg.text_size, 125);
}, { storage: DESKTOP, open: false });

suite.test('refusals: the last drone stays on, a slider range must rise, typed values are clamped or ignored', async (page) => {
  await openDialog(page);
  const dlg = page.locator('#dlgBox');
  const only = dlg.locator('[data-cfdrone="m3p"]');
  await only.click();
  assert.equal(await only.isChecked(), true);
  assert.deepEqual(await page.evaluate(() => QVTest.CFG.drones), ['m3p']);
  assert.match(await logText(page), /^At least one drone stays enabled\.$/m);

  // 200 … 100 for the altitude: refused from either side, the field restored.
  const [min, max] = [dlg.locator('[data-lim="altitude"][data-b="0"]'), dlg.locator('[data-lim="altitude"][data-b="1"]')];
  await max.fill('100');
  await max.press('Tab');
  await min.fill('200');
  await min.press('Tab');
  assert.equal(await min.inputValue(), '3');
  assert.deepEqual(await page.evaluate(() => QVTest.CFG.limits), { altitude: [3, 100] });
  await max.fill('2');
  await max.press('Tab');
  assert.equal(await max.inputValue(), '100');
  const log = await logText(page);
  assert.equal(log.split('\n').filter((l) => l === 'Minimum must be below maximum.').length, 2);
  assert.equal(await page.evaluate(() => QVTest.MSG.log.find((m) => m.text === 'Minimum must be below maximum.').level), 'crit');
  assert.equal(await page.locator('#c_altitude').getAttribute('max'), '100');

  // Typed readouts: clamped to the row's limits, rounded to its step, or nothing.
  for (const [text, finish, want] of [['999', 'Enter', '150 %'], ['87', 'Enter', '85 %'], ['', 'Enter', '85 %'], ['120', 'Escape', '85 %'], ['60', 'Tab', '70 %']]) {
    await typeReadout(page, 'text_size', text, finish);
    assert.equal(await page.locator('[data-cfro="text_size"]').textContent(), want, `${text} ${finish}`);
  }
  assert.equal(await page.evaluate(() => QVTest.CFG.text_size), 70);

  // "Reset slider ranges" empties them and shows the dialog again.
  await dlg.locator('#cfgClrLim').click();
  await page.locator('#dlgBox .cfhd').waitFor();
  assert.deepEqual(await page.evaluate(() => QVTest.CFG.limits), {});
  assert.equal(await dlg.locator('[data-lim="altitude"][data-b="1"]').inputValue(), '120');
  assert.equal(await page.locator('#c_altitude').getAttribute('max'), '120');
}, { storage: DESKTOP });

suite.test('the look: vorlund with the default accent shows #22d3ff, another accent stays', async (page) => {
  await openDialog(page);
  const accentOf = () => page.evaluate(() => ({
    variable: getComputedStyle(document.documentElement).getPropertyValue('--acc').trim(),
    heading: getComputedStyle(document.querySelector('.cfsec h4')).color,
  }));
  assert.deepEqual(await accentOf(), { variable: '#3ea6ff', heading: 'rgb(62, 166, 255)' });
  await page.locator('#cf_ui_style').selectOption('vorlund');
  assert.deepEqual(await accentOf(), { variable: '#22d3ff', heading: 'rgb(34, 211, 255)' });
  await shot(page, 'settings-vorlund-1440x900');
  await page.locator('#cf_accent').fill('#e040a0');
  assert.deepEqual(await accentOf(), { variable: '#e040a0', heading: 'rgb(224, 64, 160)' });
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--acc2').trim()), '#9d2d70');
  await page.locator('#cf_ui_style').selectOption('classic');
  assert.equal((await accentOf()).variable, '#e040a0');
  await page.locator('#cf_accent').fill('#3ea6ff');
  await shot(page, 'settings-classic-1440x900');
  await page.locator('#cfgFolder').evaluate((el) => el.closest('.cfsec').previousElementSibling.scrollIntoView());
  await shot(page, 'settings-drones-1440x900');
}, { storage: DESKTOP });

suite.test('mission defaults: my own, then factory again, change no current value', async (page) => {
  await openDialog(page);
  await page.locator('#cfgClose').click();
  await page.evaluate(() => { QVTest.set('altitude', 77); QVTest.render(); });
  const marked = () => page.evaluate(() => [...document.querySelectorAll('#panel .chg [data-k]')].map((el) => el.dataset.k));
  assert.ok((await marked()).includes('altitude'));
  await openDialog(page);
  await page.locator('#cfgMyDef').click();
  const before = await page.evaluate(() => JSON.stringify(QVTest.P));
  assert.deepEqual(await marked(), []);
  assert.equal((await kept(page)).cfg.my_defaults.altitude, 77);
  await page.locator('#cfgClrDef').click();
  const after = await page.evaluate(() => ({ P: JSON.stringify(QVTest.P),
    standard: QVTest.DEFAULTS.altitude, factory: QVTest.FACTORY.altitude }));
  after.stored = (await kept(page)).cfg.my_defaults;
  assert.equal(after.P, before);
  assert.equal(after.stored, null);
  assert.equal(after.standard, after.factory);
  assert.ok((await marked()).includes('altitude'));
  const log = await logText(page);
  assert.match(log, /^Factory mission defaults restored \(applies to new sessions \/ undo baseline\)\.\nCurrent mission settings are now your defaults\.$/m);
}, { storage: DESKTOP });

suite.test('reset all app settings asks first, then brings back the built-in values', async (page, opened) => {
  const asked = [];
  let answer = false;
  page.removeAllListeners('dialog');
  page.on('dialog', (d) => { asked.push(d.message()); (answer ? d.accept() : d.dismiss()).catch(() => {}); });
  await openDialog(page);
  await page.locator('#cf_stats_cards').uncheck();
  await page.locator('#cf_map_base').selectOption('Dark streets');
  await page.locator('#cfgReset').click();
  assert.equal(await page.evaluate(() => QVTest.CFG.stats_cards), false);
  answer = true;
  await page.locator('#cfgReset').click();
  await page.waitForFunction(() => QVTest.CFG.stats_cards === true);
  assert.deepEqual(asked, ['Reset all app settings to factory values?', 'Reset all app settings to factory values?']);
  // The layout hint is no setting: it stays.
  const state = await page.evaluate(() => ({ same: JSON.stringify(QVTest.CFG) === JSON.stringify({ ...QVTest.CFG_BUILTIN, qv_ui: 'desktop' }),
    stored: localStorage.getItem('qv_cfg') === null, sat: QVTest.map.hasLayer(QVTest.LG.base['Esri satellite']),
    cards: document.getElementById('cards').hidden, dialog: document.querySelector('#dlg.on .cfhd') !== null,
    rc: document.documentElement.classList.contains('rc') }));
  // The built-in layout "auto" follows qv_ui, which says desktop here.
  assert.deepEqual(state, { same: true, stored: true, sat: true, cards: false, dialog: true, rc: false });
  assert.equal(await page.locator('#cf_stats_cards').isChecked(), true);
  await waitServerHas(page, await page.evaluate(() => ({ ...QVTest.CFG_BUILTIN, qv_ui: 'desktop' })));
  assert.deepEqual(opened.problems, []);
}, { storage: DESKTOP });

suite.test('the layers box and the map\'s layer switch keep their choice; Saved files opens the store', async (page) => {
  await panelReady(page);
  await page.locator('#L_fp').check();
  await page.locator('.leaflet-control-layers').hover();
  await page.getByLabel('Dark streets').check();
  assert.deepEqual([...await page.evaluate(() => [QVTest.CFG.layer_fp, QVTest.CFG.map_base]), (await kept(page)).cfg.map_base],
    [true, 'Dark streets', 'Dark streets']);
  await openDialog(page);
  assert.equal(await page.locator('#cf_layer_fp').isChecked(), true);
  assert.equal(await page.locator('#cf_map_base').inputValue(), 'Dark streets');
  await page.waitForFunction(() => QVTest.STORE_INFO && QVTest.STORE_INFO.dir);
  const folder = await page.evaluate(() => QVTest.STORE_INFO.dir);
  assert.equal(await page.locator('.cfdir').textContent(), folder);
  await page.locator('#cfgFolder').click();
  await page.locator('#stList').waitFor();
  assert.equal(await page.locator('#stDir').inputValue(), folder);
}, { storage: DESKTOP });

for (const [name, viewport] of [['960x540', { width: 960, height: 540 }], ['540x960', { width: 540, height: 960 }]]) {
  suite.test(`the dialog in the compact layout at ${name}: inside the window, thumb-sized controls`, async (page) => {
    await panelReady(page);
    await page.evaluate(() => QVTest.openCfg());
    await page.locator('#dlgBox .cfhd').waitFor();
    await shot(page, `settings-compact-${name}`);
    const sizes = await page.evaluate(() => {
      const box = document.getElementById('dlgBox').getBoundingClientRect();
      const small = [...document.querySelectorAll('#dlgBox button, #dlgBox select, #dlgBox input')]
        .map((el) => [el.id || el.dataset.lim || el.dataset.cfdrone, el.getBoundingClientRect()])
        .filter(([, r]) => r.height < 28).map(([id, r]) => `${id} ${r.height}`);
      return { box: box.toJSON(), small, w: innerWidth, h: innerHeight };
    });
    assert.ok(sizes.box.x >= 0 && sizes.box.y >= 0 && sizes.box.right <= sizes.w && sizes.box.bottom <= sizes.h, JSON.stringify(sizes.box));
    assert.deepEqual(sizes.small, []);
    // The Close button stays reachable at the top while the dialog scrolls.
    await page.locator('#dlgBox').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.locator('#cfgClose').click();
    assert.equal(await page.locator('#dlg').isVisible(), false);
  }, { viewport, storage: { qv_cfg: JSON.stringify({ tap_start: false }) } });
}

// A page opened again elsewhere keeps nothing. Its settings dialog lies over
// the line and the ⛔ that say so: it says why at its top, on top where the
// pilot reads it; a change it cannot keep is not made (the text size stays on
// screen and in the dialog), nor are the drones, ranges, defaults or a reset.
suite.test('on a page opened again elsewhere the settings dialog says why, on top, and takes no change', async (page) => {
  const replaced = 'This planner was opened again in another tab or after a reload - reload this page to go on here.';
  await openDialog(page);
  const other = await suite.openPage({ storage: DESKTOP });
  try {
    await panelReady(other.page);
    // The first change after it is refused by the server: the page learns it keeps nothing.
    await page.locator('[data-cfg="layer_fp"]').click();
    await page.locator('#toasts .toast .ttx', { hasText: 'opened again' }).waitFor();
    const why = page.locator('#dlgBox #cfgWhy');
    await why.waitFor();
    assert.equal(await why.textContent(), `⛔ ${replaced}`);
    assert.deepEqual(await why.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const out = [[r.left + 3, r.top + 3], [r.right - 3, r.bottom - 3]].map(([x, y]) => document.elementFromPoint(x, y))
        .filter((hit) => !el.contains(hit)).map((hit) => (hit ? hit.id || hit.className || hit.tagName : 'nothing'));
      if (r.top < 0 || r.bottom > innerHeight) out.push(`${Math.round(r.top)}–${Math.round(r.bottom)} outside the window`);
      return out;
    }), [], 'the sentence shows whole, on top');
    const before = await page.evaluate(() => JSON.stringify(QVTest.CFG));
    const fz = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--fz').trim());
    const fzBefore = await fz();
    await typeReadout(page, 'text_size', '150');
    assert.equal(await page.locator('[data-cfro="text_size"]').textContent(), '100 %');
    assert.equal(await fz(), fzBefore, 'the text size stays on screen');
    const drone = await page.locator('#dlgBox [data-cfdrone]:not(:checked)').first().getAttribute('data-cfdrone');
    await page.locator(`#dlgBox [data-cfdrone="${drone}"]`).click();
    assert.equal(await page.locator(`#dlgBox [data-cfdrone="${drone}"]`).isChecked(), false, `drone ${drone}`);
    const max = page.locator('#dlgBox [data-lim="altitude"][data-b="1"]');
    await max.fill('100');
    await max.press('Tab');
    assert.equal(await page.locator('#dlgBox [data-lim="altitude"][data-b="1"]').inputValue(), '120');
    await page.locator('#dlgBox #cfgMyDef').click();
    assert.equal(await page.evaluate(() => JSON.stringify(QVTest.CFG)), before, 'no setting changed');
    assert.ok(!(await logText(page)).includes('Current mission settings are now your defaults.'));
    assert.equal(await why.isVisible(), true);
    await shot(page, 'reach-settings-opened-again');
  } finally {
    await other.context.close();
  }
}, { storage: DESKTOP, allow: [/\/api\/settings$/] });

// A page opened before another, whose first write is a settings change: the
// server refuses it (409, the "opened again" sentence), and the change goes
// back on screen and in use; nothing says it was done. Each row changes one
// thing, then reads the control and what the page uses.
const fzNow = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--fz').trim());
const REFUSED_FIRST = [
  {
    name: 'text size',
    change: (page) => typeReadout(page, 'text_size', '130'),
    shown: async (page) => ({ readout: await page.textContent('[data-cfro="text_size"]'), range: await page.inputValue('#cf_text_size'), fz: await fzNow(page) }),
    want: { readout: '100 %', range: '100', fz: '1' },
  },
  {
    name: 'a second drone',
    // A click, as the pilot's: the page may take the switch back before a check() could read it on.
    change: async (page) => page.locator('#dlgBox [data-cfdrone]:not([data-cfdrone="m3p"])').first().click(),
    shown: (page) => page.evaluate(() => ({
      switches: [...document.querySelectorAll('#dlgBox [data-cfdrone]:checked')].map((b) => b.dataset.cfdrone),
      panel: [...document.querySelectorAll('#panel [data-drone]')].map((b) => b.dataset.drone),
    })),
    // One drone enabled: the panel offers no choice of drone.
    want: { switches: ['m3p'], panel: [] },
  },
  {
    name: 'a slider range',
    change: async (page) => {
      const max = page.locator('#dlgBox [data-lim="altitude"][data-b="1"]');
      await max.fill('200');
      await max.press('Tab');
    },
    shown: (page) => page.evaluate(() => ({
      field: document.querySelector('#dlgBox [data-lim="altitude"][data-b="1"]').value,
      slider: document.getElementById('c_altitude').max,
    })),
    want: { field: '120', slider: '120' },
  },
  {
    name: 'my defaults',
    change: (page) => page.locator('#dlgBox #cfgMyDef').click(),
    // The altitude was raised before the newer page opened: the defaults in use stay the factory's.
    shown: (page) => page.evaluate(() => ({ inUse: QVTest.DEFAULTS.altitude, factory: QVTest.FACTORY.altitude !== 77 })),
    want: { inUse: null, factory: true },
  },
];

for (const row of REFUSED_FIRST) suite.test(`an older page's first write, ${row.name}, is refused and taken back on screen and in use`, async (page) => {
  await panelReady(page);
  await page.evaluate(() => QVTest.set('altitude', 77));
  await page.evaluate(() => QVTest.settleKept());
  const want = { ...row.want };
  if (row.name === 'my defaults') want.inUse = await page.evaluate(() => QVTest.FACTORY.altitude);
  const cfgBefore = await page.evaluate(() => JSON.stringify(QVTest.CFG));
  await openDialog(page);
  const other = await suite.openPage({ storage: DESKTOP });
  try {
    await panelReady(other.page);
    await row.change(page);
    await page.locator('#toasts .toast .ttx', { hasText: 'opened again' }).waitFor();
    await page.waitForFunction(() => QVTest.idle());
    assert.deepEqual(await row.shown(page), want);
    assert.equal(await page.evaluate(() => JSON.stringify(QVTest.CFG)), cfgBefore, 'the settings in use are the kept ones');
    const log = await logText(page);
    assert.ok(!log.includes('now your defaults'), log);
    assert.deepEqual((await kept(other.page)).cfg, JSON.parse(cfgBefore), 'nothing reached the server');
    await shot(page, `settings-refused-first-${row.name.replace(/ /g, '-')}`);
  } finally {
    await other.context.close();
  }
}, { storage: DESKTOP, allow: [/\/api\/(work|settings)$/] });
