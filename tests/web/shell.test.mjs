// The page shell: its files and their order, the icons, the boot paths with
// storage and settings, the layout choice, the debounced plan request, and
// outside text shown literally.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { NOT_READ, ROOT, frames, idle, panelReady, shot, useSuite } from './harness.mjs';
import { watchPlans } from './map_util.mjs';
import { kept } from './page_util.mjs';
import { DROP } from './proxy.mjs';

const suite = useSuite();
const DESKTOP = { qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false }) };
const HOSTILE = ['<img src=x onerror=alert(1)>', '"\'><b>bold</b>'];

// A point of interest for the orbit type, so that there is something to plan.
async function placePoi(page) {
  await page.evaluate(() => {
    QVTest.poi = L.marker([47.3769, 8.5417]);
  });
}

// Scrolls the panel to the first sliders, for the screenshots.
async function showSliders(page) {
  await page.locator('.sec[data-sec="Camera"] .sech').click();
  await page.locator('.sec[data-sec="Camera settings"] .sech').click();
  await page.evaluate(() => document.querySelector('.sec[data-sec="Camera settings"]').scrollIntoView());
}

suite.test('the index page loads its style sheets and scripts in order, all versioned', async (page) => {
  await panelReady(page);
  const head = await page.evaluate(() => ({
    sheets: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
    scripts: [...document.scripts].map((s) => s.getAttribute('src')),
    metas: Object.fromEntries([...document.querySelectorAll('meta[name]')].map((m) => [m.name, m.content])),
    icon: document.querySelector('link[rel=icon]').getAttribute('href'),
    manifest: document.querySelector('link[rel=manifest]').getAttribute('href'),
    title: document.title,
    qv: window.QV,
    chipHidden: document.getElementById('userChip').hidden,
    fonts: [...document.fonts].map((f) => `${f.family.replaceAll('"', '')} ${f.weight}`).sort(),
  }));
  assert.deepEqual(head.sheets, ['/static/fonts.css?v=1.3.1', '/static/vendor/leaflet.css?v=1.3.1',
    '/static/vendor/leaflet.draw.css?v=1.3.1', '/static/app.css?v=1.3.1']);
  assert.deepEqual(head.scripts, ['/static/vendor/leaflet.js?v=1.3.1', '/static/vendor/leaflet.draw.js?v=1.3.1',
    '/static/local_prelude.js?v=1.3.1', '/static/app.js?v=1.3.1']);
  const meta = await (await page.request.get(`${suite.base}/api/meta`, { headers: suite.authHeaders() })).json();
  assert.deepEqual(head.metas, {
    viewport: 'width=device-width,initial-scale=1,viewport-fit=cover', 'mobile-web-app-capable': 'yes',
    'theme-color': '#0b0d10', 'qv-uid': 'local', 'qv-version': '1.3.1', 'qv-user': 'Local', 'qv-tiles': meta.tiles,
  });
  assert.equal(head.icon, '/static/favicon.svg');
  assert.equal(head.manifest, '/manifest.webmanifest');
  assert.equal(head.title, 'Vorlund Quorvane');
  assert.deepEqual(head.qv, { uid: 'local', csrf: '', version: '1.3.1', user: 'Local edition', tiles: meta.tiles });
  assert.equal(head.chipHidden, true);
  assert.deepEqual(head.fonts, ['Inter 400', 'Inter 500', 'Inter 600', 'Inter 700', 'JetBrains Mono 500']);
}, { storage: DESKTOP });

suite.test('the icons are the logo rasterised afresh at 192 and 512 pixels, not blank', async (page) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-icons-'));
  try {
    for (const size of [192, 512]) {
      const fresh = path.join(tmp, `${size}.png`);
      execFileSync('rsvg-convert', ['--width', String(size), '--height', String(size), '--format', 'png',
        '--output', fresh, path.join(ROOT, 'static', 'favicon.svg')]);
      const result = await page.evaluate(async ({ url, freshB64, size }) => {
        const pixels = async (blob) => {
          const bitmap = await createImageBitmap(blob);
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const g = canvas.getContext('2d');
          g.drawImage(bitmap, 0, 0);
          return { w: bitmap.width, h: bitmap.height, data: g.getImageData(0, 0, bitmap.width, bitmap.height).data };
        };
        const served = await pixels(await (await fetch(url)).blob());
        const bytes = Uint8Array.from(atob(freshB64), (c) => c.charCodeAt(0));
        const own = await pixels(new Blob([bytes], { type: 'image/png' }));
        let diff = 0;
        let opaque = 0;
        const colours = new Set();
        for (let i = 0; i < served.data.length; i += 4) {
          for (let c = 0; c < 4; c++) diff += Math.abs(served.data[i + c] - (own.data[i + c] ?? 0));
          if (served.data[i + 3] > 200) opaque++;
          colours.add(served.data[i] * 65536 + served.data[i + 1] * 256 + served.data[i + 2]);
        }
        return { served: [served.w, served.h], fresh: [own.w, own.h], meanDiff: diff / served.data.length,
          opaqueShare: opaque / (size * size), colours: colours.size };
      }, { url: `/static/icon-${size}.png`, freshB64: fs.readFileSync(fresh).toString('base64'), size });
      assert.deepEqual(result.served, [size, size]);
      assert.deepEqual(result.fresh, [size, size]);
      assert.ok(result.meanDiff < 8, `icon-${size}.png differs from a fresh rasterisation: ${result.meanDiff}`);
      assert.ok(result.opaqueShare > 0.9 && result.colours > 100, `icon-${size}.png looks blank`);
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}, { storage: DESKTOP });

suite.test('a first visit opens compact with the start screen and plans nothing', async (page) => {
  const plans = watchPlans(page);
  await page.clock.install();
  await page.reload();
  await panelReady(page);
  const state = await page.evaluate(() => ({
    rc: document.documentElement.classList.contains('rc'),
    tap: getComputedStyle(document.getElementById('tap')).display,
    same: JSON.stringify(QVTest.P) === JSON.stringify(QVTest.FACTORY),
    stored: localStorage.getItem('qv3_params'),
  }));
  assert.equal(state.rc, true);
  assert.equal(state.tap, 'flex');
  assert.equal(state.same, true);
  await page.mouse.click(300, 300);
  assert.equal(await page.locator('#tap').isVisible(), false);
  // Every timer the boot and the tap set, the re-plan debounce among them, runs now.
  await page.clock.runFor(2000);
  await page.evaluate(() => 0);
  assert.equal(plans.length, 0);
});

suite.test('qv_ui chooses the desktop layout: 390 px panel beside the map, one column below 900 px', async (page) => {
  await panelReady(page);
  const box = async () => page.evaluate(() => {
    const r = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
    return { rc: document.documentElement.classList.contains('rc'), aside: r('aside'), main: r('main'),
      layers: getComputedStyle(document.getElementById('layers')).display, scrollH: document.documentElement.scrollHeight };
  });
  const wide = await box();
  assert.equal(wide.rc, false);
  assert.equal(wide.aside.width, 390);
  assert.deepEqual([wide.main.x, wide.main.width, wide.main.height], [390, 1440 - 390, 900]);
  await showSliders(page);
  await shot(page, 'desktop-classic-1440x900');

  await page.setViewportSize({ width: 800, height: 900 });
  const narrow = await box();
  assert.equal(narrow.main.y, 0);
  assert.equal(Math.round(narrow.main.height), 495);
  assert.equal(narrow.aside.y, narrow.main.height);
  assert.equal(narrow.aside.width, 800);
  assert.equal(narrow.layers, 'none');
  assert.ok(narrow.scrollH <= 900, 'the page itself never scrolls');
  await shot(page, 'desktop-one-column-800x900');
}, { storage: DESKTOP });

suite.test('the vorlund look: theme class, accent #22d3ff, filled slider tracks', async (page) => {
  await panelReady(page);
  const look = await page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const range = document.querySelector('#panel input[type=range]');
    return { cls: document.documentElement.className, acc: root.getPropertyValue('--acc').trim(),
      acc2: root.getPropertyValue('--acc2').trim(), p: range.style.getPropertyValue('--p') };
  });
  assert.match(look.cls, /th-vorlund/);
  assert.equal(look.acc, '#22d3ff');
  assert.equal(look.acc2, '#1c7fd6', 'the default accent keeps its own darker shade');
  assert.match(look.p, /^\d+(\.\d+)?%$/);
  await showSliders(page);
  await shot(page, 'desktop-vorlund-1440x900');
}, { storage: { qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false, ui_style: 'vorlund' }) } });

suite.test('changed parameters come back after a reload, over the user\'s own defaults', async (page) => {
  // The page as opened carries its layout hint into the settings: that write
  // lands first, so that it does not replace the settings written here.
  await panelReady(page);
  await idle(page);
  suite.writeSettings({ my_defaults: { altitude: 80, front_overlap: 85 }, tap_start: false });
  await page.reload();
  await panelReady(page);
  await page.evaluate(() => { QVTest.P.zz_retired = 7; });
  const side = page.locator('#c_side_overlap');
  await side.focus();
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  const before = await page.evaluate(() => QVTest.P.side_overlap);
  // Kept first: what comes back over the defaults is the subject here; a
  // reload at once after an edit has its own row (work.test.mjs).
  await idle(page);
  await page.reload();
  await panelReady(page);
  const after = await page.evaluate(() => ({
    P: { altitude: QVTest.P.altitude, front: QVTest.P.front_overlap, side: QVTest.P.side_overlap, retired: QVTest.P.zz_retired },
    defaults: { altitude: QVTest.DEFAULTS.altitude, front: QVTest.DEFAULTS.front_overlap },
    marked: [...document.querySelectorAll('#panel .chg [data-k]')].map((el) => el.dataset.k),
  }));
  assert.deepEqual(after.P, { altitude: 80, front: 85, side: before, retired: 7 });
  assert.deepEqual(after.defaults, { altitude: 80, front: 85 });
  assert.deepEqual(after.marked, ['side_overlap']);
}, { storage: DESKTOP });

for (const [what, storage] of [
  ['not JSON', { qv_cfg: '{broken', qv3_params: 'not json' }],
  ['a list and null', { qv_cfg: '[1,2]', qv3_params: 'null' }],
  ['a number and a text', { qv_cfg: '3', qv3_params: '"x"' }],
]) {
  suite.test(`unreadable stored settings and parameters are ignored: ${what}`, async (page) => {
    await panelReady(page);
    const state = await page.evaluate(() => ({ same: JSON.stringify(QVTest.P) === JSON.stringify(QVTest.FACTORY), ui: QVTest.CFG.ui_style }));
    assert.deepEqual(state, { same: true, ui: 'classic' });
  }, { storage: { qv_ui: 'desktop', ...storage } });
}

for (const [what, fulfil] of [
  ['answers no JSON', { status: 200, type: 'text/plain', body: 'busy' }],
  ['does not answer', DROP],
]) {
  suite.test(`a meta request that ${what} keeps nothing, says so on the dimmed page and plans nothing`, async (page, { link }) => {
    const plans = watchPlans(page);
    await page.clock.install();
    await page.goto(link);
    await page.waitForFunction((t) => document.getElementById('stale').textContent === t, NOT_READ);
    assert.ok(await page.locator('#stale').isVisible());
    assert.equal(await page.locator('#map.stale').count(), 1);
    assert.equal(await page.locator('#toasts .toast.crit .ttx').textContent(), `⛔ ${NOT_READ}`);
    assert.equal(await page.locator('main .bootfail').count(), 0);
    assert.equal(await page.locator('#panel .sec').count(), 0);
    // Every timer the failed boot set runs now.
    await page.clock.runFor(2000);
    await page.evaluate(() => 0);
    assert.equal(plans.length, 0);
  }, {
    storage: DESKTOP, open: false, notRead: true, allow: [/\/api\/meta$/, /Failed to load resource/],
    proxy: (request, forward) => (request.path === '/api/meta' ? fulfil : forward()),
  });
}

// The page's clock is paused while the keys go in, so the steps are as close
// together as the test says, however busy the machine is.
suite.test('ten slider steps send one plan request, 220 ms after the last, with P saved', async (page) => {
  await page.clock.install();
  await page.goto(suite.link);
  await panelReady(page);
  await placePoi(page);
  // The orbit's own plan leaves when the clock jumps, before the steps are counted.
  const orbit = page.waitForRequest((r) => r.url().endsWith('/api/plan') && r.method() === 'POST' && JSON.parse(r.postData()).params.mission_type === 'orbit');
  await page.locator('#modes [data-mode=orbit]').click();
  await page.clock.pauseAt(new Date(Date.now() + 2000));
  await orbit;
  const plans = watchPlans(page);
  await page.locator('#c_obj_height').focus();
  for (let i = 0; i < 10; i++) {
    if (i > 0) await page.clock.runFor(20);
    await page.keyboard.press('ArrowRight');
  }
  // The debounce cannot have run on the page's paused clock: nothing to wait for.
  await page.clock.runFor(219);
  assert.equal(plans.length, 0);
  const sent = plans.next();
  await page.clock.runFor(1);
  await sent;
  await page.clock.runFor(2000);
  await page.evaluate(() => 0);
  assert.equal(plans.length, 1);
  const stored = (await kept(page)).work.params;
  assert.equal(plans[0].body.params.obj_height, stored.obj_height);
  assert.equal(stored.obj_height, await page.evaluate(() => QVTest.FACTORY.obj_height + 10));
  assert.equal(plans[0].body.params.mission_type, 'orbit');
  assert.deepEqual(plans[0].body.poi, [47.3769, 8.5417]);
}, { storage: DESKTOP, open: false });

suite.test('outside text is shown literally: project name, template file name, server message', async (page) => {
  await panelReady(page);
  const escaped = await page.evaluate(() => [QVTest.esc('<a href="x">\'&\'</a>'), QVTest.esc(null), QVTest.esc(undefined), QVTest.esc(0)]);
  assert.deepEqual(escaped, ['&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;', '', '', '0']);
  const message = HOSTILE.join(' ');
  // One route: the plan answered with hostile text as its error.
  await page.route('**/api/plan', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: message }) }));
  await page.locator('#fname').fill(HOSTILE[0]);
  await placePoi(page);
  await page.locator('#modes [data-mode=orbit]').click();
  await page.locator('.sec[data-sec="DJI Fly file"] .sech').click();
  await page.locator('#tpl').setInputFiles({ name: `${HOSTILE[0]}${HOSTILE[1]}.kmz`, mimeType: 'application/vnd.google-earth.kmz', buffer: Buffer.from('PK\u0003\u0004') });
  await page.locator('#msgl').getByText('Template loaded – drone IDs will be copied on export.').waitFor();
  await page.locator('#toasts').getByText(message).waitFor();
  const found = await page.evaluate(() => ({
    imgs: document.querySelectorAll('img:not(.leaflet-tile)').length,
    bolds: [...document.querySelectorAll('b')].filter((b) => b.textContent === 'bold').length,
    name: document.getElementById('fname').value,
    b64: QVTest.tplB64,
  }));
  assert.deepEqual(found, { imgs: 0, bolds: 0, name: HOSTILE[0], b64: Buffer.from('PK\u0003\u0004').toString('base64') });
}, { storage: DESKTOP });

// Rests the pointer on a slider row; the page's clock is paused once the scroll
// has been handled, so the tooltip's delay runs only as the test drives it.
async function hoverRow(page, key) {
  const row = page.locator(`#c_${key}`).locator('..');
  await row.scrollIntoViewIfNeeded();
  await frames(page);
  await page.clock.pauseAt(new Date(Date.now() + 2000));
  const box = await row.boundingBox();
  await page.mouse.move(box.x + 40, box.y + 6);
  await page.mouse.move(box.x + 42, box.y + 7);
  return { x: box.x + 42, y: box.y + 7 };
}

suite.test('resting the mouse on a slider row for 0.6 s shows its tooltip; any key hides it', async (page) => {
  await panelReady(page);
  await page.clock.install();
  const at = await hoverRow(page, 'altitude');
  await page.clock.runFor(599);
  assert.equal(await page.locator('#tip').isVisible(), false);
  await page.clock.runFor(1);
  await page.locator('#tip.on').waitFor();
  const tip = await page.locator('#tip').boundingBox();
  assert.ok(tip.x >= at.x + 13 && tip.y >= at.y + 19, 'placed right of and below the pointer');
  assert.equal(await page.locator('#tip').textContent(), 'Target altitude above the home point (takeoff = ground level); sets GSD and footprint.');
  await page.keyboard.press('Shift');
  assert.equal(await page.locator('#tip').isVisible(), false);
}, { storage: DESKTOP });

suite.test('on a touch screen that cannot hover no tooltip ever shows', async (page) => {
  await panelReady(page);
  await page.clock.install();
  await hoverRow(page, 'altitude');
  await page.clock.runFor(2000);
  assert.equal(await page.locator('#tip').isVisible(), false);
}, { storage: DESKTOP, hasTouch: true });
