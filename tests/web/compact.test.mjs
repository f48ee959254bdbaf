// The compact touch layout at the remote controller's 960 × 540 and 540 × 960:
// nothing outside the window or under another control, touch sizes, the rail
// with its pop-outs and drawers, the info panel's column rule and priorities,
// full screen, two-finger gestures as touch events; and the desktop overlaps
// of the map tools, the timeline bar and the launch-site question.
import assert from 'node:assert/strict';
import { frames, shot, useSuite } from './harness.mjs';
import { FIELD, outline, planned } from './map_util.mjs';
import { kept } from './page_util.mjs';

const suite = useSuite();

const LANDSCAPE = { width: 960, height: 540 };
const PORTRAIT = { width: 540, height: 960 };
const COMPACT = { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false }) };
const DESKTOP = { qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false, fs_start: false }) };

// Booted: the panel built and the layout applied (the compact panel is a closed drawer).
async function ready(page) {
  await page.waitForFunction(() => typeof QVTest.panelBuilt === 'boolean' && QVTest.panelBuilt && QVTest.map !== null);
}

// No drawer or box still sliding.
async function settled(page) {
  await page.waitForFunction(() => document.getAnimations().length === 0);
}

// A drawn area map, planned and drawn.
async function plannedField(page) {
  await ready(page);
  await outline(page, FIELD);
  await planned(page);
  await page.waitForFunction(() => document.getElementById('rci').children.length > 0 || !QVTest.isCompact());
}

async function rail(page, action) {
  await page.locator(`#rail [data-r="${action}"]`).click();
}

// Every visible control: outside the window, partly under another element
// (its centre and inset corners must hit itself), or smaller than 28 px.
// Controls scrolled out of their scrolling box, and those under an open
// drawer or pop-out, are left out.
function controlProblems(page) {
  return page.evaluate(() => {
    const W = window.innerWidth;
    const H = window.innerHeight;
    const out = [];
    const sel = 'button, input, select, a.leaflet-control-zoom-in, a.leaflet-control-zoom-out, .leaflet-bar a, '
      + '.leaflet-control-layers-toggle, .leaflet-draw-actions a, .sech, .val.ed, .rct, #rci';
    // An open drawer or pop-out lies over the map on purpose, and so do the
    // drawing bar and the finish button under the info panel while drawing.
    const over = [...document.querySelectorAll('aside.fly-on, .float.fly-on, #rPop.on, html.rcdraw .leaflet-draw-actions, html.rcdraw main > .vplace')];
    const name = (el) => `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${el.dataset.r ? `[${el.dataset.r}]` : ''} "${(el.textContent || el.getAttribute('title') || '').trim().slice(0, 24)}"`;
    for (const el of document.querySelectorAll(sel)) {
      if (el.type === 'hidden' || el.type === 'file') continue;
      const style = getComputedStyle(el);
      if (style.visibility !== 'visible' || el.getClientRects().length === 0) continue;
      let target = el;
      if (el.type === 'checkbox' && el.closest('label')) target = el.closest('label');
      const r = target.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      // Clipped by a scrolling box: only what shows in it counts.
      let clip = { left: 0, top: 0, right: W, bottom: H };
      for (let p = el.parentElement; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (/(auto|scroll|hidden)/.test(s.overflowX + s.overflowY) && p !== document.body && p !== document.documentElement) {
          const pr = p.getBoundingClientRect();
          clip = { left: Math.max(clip.left, pr.left), top: Math.max(clip.top, pr.top), right: Math.min(clip.right, pr.right), bottom: Math.min(clip.bottom, pr.bottom) };
        }
      }
      const cx = r.left + r.width / 2;
      const cy = r.top + r.height / 2;
      if (cx < clip.left || cx > clip.right || cy < clip.top || cy > clip.bottom) continue;
      if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) out.push(`outside the window: ${name(el)} ${JSON.stringify(r)}`);
      if (Math.min(r.width, r.height) < 27.5) out.push(`smaller than 28 px: ${name(el)} ${Math.round(r.width)}×${Math.round(r.height)}`);
      const inset = Math.min(3, r.width / 4, r.height / 4);
      const points = [[cx, cy], [r.left + inset, r.top + inset], [r.right - inset, r.top + inset], [r.left + inset, r.bottom - inset], [r.right - inset, r.bottom - inset]]
        .filter(([x, y]) => x >= clip.left && x <= clip.right && y >= clip.top && y <= clip.bottom);
      for (const [x, y] of points) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || target.contains(hit) || hit.contains(target)) continue;
        if (over.some((o) => o.contains(hit) && !o.contains(el))) continue;
        out.push(`under another element: ${name(el)} at ${Math.round(x)},${Math.round(y)} lies under ${name(hit)}`);
        break;
      }
    }
    return out;
  });
}

// Landscape in the vorlund look, portrait in the classic one.
const VORLUND = { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, ui_style: 'vorlund' }) };

for (const [label, viewport, storage] of [['landscape', LANDSCAPE, VORLUND], ['portrait', PORTRAIT, COMPACT]]) {
  suite.test(`compact ${label}: controls inside the window, uncovered and at least 28 px, panel open and closed`, async (page) => {
    await plannedField(page);
    const state = await page.evaluate(() => ({
      rc: document.documentElement.classList.contains('rc'),
      port: document.documentElement.classList.contains('port'),
      rail: document.getElementById('rail').getBoundingClientRect().toJSON(),
    }));
    assert.equal(state.rc, true, 'no stored layout: compact');
    assert.equal(state.port, viewport.height > viewport.width);
    if (state.port) assert.equal(Math.round(state.rail.bottom), viewport.height, 'the rail runs along the bottom');
    else assert.equal(Math.round(state.rail.left), 0, 'the rail runs down the left edge');
    await settled(page);
    assert.deepEqual(await controlProblems(page), []);
    await shot(page, `compact-${label}-closed`);

    // "More" opens beside its button: right of the rail and top-aligned, or
    // above the rail and left-aligned; 6 px inside the window.
    await page.locator('#rMore').click();
    const more = await page.locator('#rMore').boundingBox();
    const pop = await page.locator('#rPop').boundingBox();
    if (state.port) assert.ok(pop.y + pop.height <= state.rail.top - 5 && (Math.abs(pop.x - more.x) < 1 || pop.x + pop.width === viewport.width - 6));
    else assert.ok(pop.x >= state.rail.right + 5 && (Math.abs(pop.y - more.y) < 1 || pop.y + pop.height === viewport.height - 6));
    assert.ok(pop.x >= 6 && pop.y >= 6 && pop.x + pop.width <= viewport.width - 6 && pop.y + pop.height <= viewport.height - 6);
    assert.deepEqual(await controlProblems(page), []);
    await shot(page, `compact-${label}-more`);
    await page.locator('#rMore').click();

    await rail(page, 'panel');
    await page.waitForFunction(() => document.documentElement.classList.contains('pnl'));
    await page.locator('aside').evaluate((el) => new Promise((resolve) => {
      if (getComputedStyle(el).transform === 'none') resolve();
      else el.addEventListener('transitionend', () => resolve(), { once: true });
    }));
    const panel = await page.locator('aside').boundingBox();
    const railBox = await page.locator('#rail').boundingBox();
    if (state.port) {
      assert.ok(Math.abs(panel.y + panel.height - railBox.y) < 1, 'the panel slides up from the rail');
      assert.ok(panel.height <= Math.min(0.62 * viewport.height, 520) + 1);
    } else {
      assert.ok(Math.abs(panel.x - railBox.width) < 1, 'the panel sits next to the rail');
      assert.ok(panel.width <= 0.72 * viewport.width + 1);
    }
    await settled(page);
    assert.deepEqual(await controlProblems(page), []);
    // The footer's toggle shows the project name; the rest opens with it.
    await page.locator('#footT').click();
    assert.match(await page.locator('#footT').textContent(), /📁survey/);
    await page.locator('#fname').fill('Quarry north');
    assert.match(await page.locator('#footT').textContent(), /Quarry north/);
    await settled(page);
    assert.deepEqual(await controlProblems(page), []);
    await shot(page, `compact-${label}-panel`);
  }, { viewport, storage, hasTouch: true });
}

suite.test('rail: one drawer at a time, marks, pop-outs, sections and quick-info labels', async (page) => {
  await plannedField(page);
  await rail(page, 'panel');
  await rail(page, 'layers');
  const marks = await page.evaluate(() => ({
    panel: document.querySelector('aside').classList.contains('fly-on'),
    layers: document.getElementById('layers').classList.contains('fly-on'),
    classes: ['flyopen', 'pnl', 'drw'].filter((c) => document.documentElement.classList.contains(c)),
    on: [...document.querySelectorAll('#rail button.on')].map((b) => b.dataset.r),
  }));
  assert.deepEqual(marks, { panel: false, layers: true, classes: ['flyopen', 'drw'], on: ['layers'] });
  // A tap on the map closes the drawers.
  await page.touchscreen.tap(600, 300);
  await page.waitForFunction(() => !document.documentElement.classList.contains('flyopen'));

  // "Mission type" opens its pop-out right of the rail, top-aligned; choosing
  // a type sets it and opens the panel.
  await page.locator('#rType').click();
  const pop = await page.locator('#rPop').boundingBox();
  const type = await page.locator('#rType').boundingBox();
  assert.ok(Math.abs(pop.y - type.y) < 1 && pop.x >= type.x + type.width);
  assert.deepEqual(await page.locator('#rPop button').allTextContents(),
    ['▦Area map', '◎POI orbit', '▶Video path', '▤Facade', '⛰Panorama', '◉Hi-res footprint']);
  for (const b of await page.locator('#rPop button').all()) {
    const box = await b.boundingBox();
    assert.ok(box.width >= 184 && box.height >= 42, `pop-out item ${Math.round(box.width)}×${Math.round(box.height)}`);
  }
  // Opening "More" closes the type pop-out.
  await page.locator('#rMore').click();
  assert.deepEqual(await page.locator('#rPop button').allTextContents(),
    ['💾Save', '📂Open / save as', '📖Tutorials', '⚙App settings', '⛶Full screen', '🖵Desktop layout', 'ⓘQuick info (this)']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#rail button.on')].map((b) => b.id)), ['rMore']);
  await page.locator('#rMore').click();
  assert.equal(await page.locator('#rPop').isVisible(), false);
  await page.locator('#rType').click();
  await page.locator('#rPop [data-r="mode:orbit"]').click();
  await page.waitForFunction(() => QVTest.P.mission_type === 'orbit' && document.documentElement.classList.contains('pnl'));
  assert.equal(await page.locator('#rType .ri').textContent(), '◎');
  assert.equal(await page.locator('#rPop').isVisible(), false);

  // Opening a section closes every other one.
  await page.locator('#panel .sec:not(.open) > .sech').first().click();
  await page.locator('#panel .sec:not(.open) > .sech').first().click();
  assert.equal(await page.locator('#panel .sec.open').count(), 1);

  // "Quick info (this)" puts the labels beside the rail's buttons, stored.
  await page.touchscreen.tap(600, 300);
  await page.locator('#rMore').click();
  await page.locator('#rPop [data-r="info"]').click();
  const labels = await page.evaluate(() => [...document.querySelectorAll('#qi .qil')].map((l) => l.textContent));
  assert.deepEqual(labels, ['Mission type', 'Mission settings', 'Layers', 'Missions', 'Messages', '3D view', 'Undo', 'Redo', 'More']);
  assert.equal((await kept(page)).cfg.quick_info, true);
  await shot(page, 'compact-landscape-quickinfo');
  // With a drawer open the labels go.
  await rail(page, 'msgs');
  assert.equal(await page.locator('#qi .qil').count(), 0);

  // "Desktop layout" leaves compact and stores the choice.
  await page.touchscreen.tap(600, 300);
  await page.locator('#rMore').click();
  await page.locator('#rPop [data-r="desk"]').click();
  await page.waitForFunction(() => !document.documentElement.classList.contains('rc'));
  assert.equal((await kept(page)).cfg.layout, 'desktop');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST'
    && JSON.parse(r.request().postData()).cfg.layout === 'compact');
  await page.locator('#toRC').click();
  await page.waitForFunction(() => document.documentElement.classList.contains('rc'));
  // The choices went to the server too.
  await saved;
  const server = await page.evaluate(async () => (await (await fetch('/api/settings', { headers: QVTest.apiHeaders() })).json()).cfg);
  assert.deepEqual([server.layout, server.quick_info], ['compact', true]);
}, { viewport: LANDSCAPE, storage: COMPACT, hasTouch: true });

suite.test('info panel: five columns and ten tiles at 600 px, a red card first, then the type\'s priorities', async (page) => {
  await plannedField(page);
  // Fixture: the plan's statistics with the highest point over the limit.
  const cards = await page.evaluate(() => {
    QVTest.cardsBuild({ ...QVTest.last, stats: { ...QVTest.last.stats, max_home_h: Number(QVTest.P.max_agl) + 20, home_asl: 12 } });
    return [...document.querySelectorAll('#cards .scard small')].map((s) => s.textContent);
  });
  assert.equal(cards.length, 12);
  await page.evaluate(() => { Object.assign(document.getElementById('rci').style, { right: 'auto', width: '600px' }); });
  await page.waitForFunction(() => document.getElementById('rci').children.length === 10);
  const info = await page.evaluate(() => ({
    cols: getComputedStyle(document.getElementById('rci')).gridTemplateColumns.split(' ').length,
    tiles: [...document.querySelectorAll('#rci .rct')].map((t) => [t.querySelector('small').textContent, t.className]),
  }));
  assert.equal(info.cols, 5);
  assert.deepEqual(info.tiles, [
    ['Max ↑ home', 'rct key red'], ['Flight', 'rct key'], ['Batteries', 'rct key'], ['Photos', 'rct'], ['GSD', 'rct key'],
    ['Distance', 'rct'], ['Speed', 'rct'], ['Interval', 'rct'], ['Shutter', 'rct'], ['Area', 'rct'],
  ]);
  // The column rule at other widths.
  assert.deepEqual(await page.evaluate(() => [200, 353, 354, 472, 589, 590, 1200].map(QVTest.infoColumns)), [3, 3, 3, 4, 4, 5, 5]);
  // A tap opens every value and the quality rows; a press outside closes it.
  await page.locator('#rci').click();
  const detail = await page.locator('#rcid').innerText();
  assert.match(detail, /Mission · all values/);
  assert.match(detail, /Home point ASL/);
  assert.match(detail, /Coverage & quality/);
  await page.touchscreen.tap(500, 400);
  assert.equal(await page.locator('#rcid').isVisible(), false);
  // Without cards both are empty and closed.
  await page.evaluate(() => QVTest.resultsClear());
  await page.waitForFunction(() => document.getElementById('rci').children.length === 0 && document.getElementById('rcid').innerHTML === '');
}, { viewport: LANDSCAPE, storage: COMPACT, hasTouch: true });

suite.test('map tools: navigation pop-out, folded drawing tools, drawers close as drawing starts', async (page) => {
  await plannedField(page);
  const col = await page.evaluate(() => {
    const top = document.querySelector('main .leaflet-top.leaflet-right').children;
    const bottom = document.querySelector('main .leaflet-bottom.leaflet-right');
    return { first: top[0].className, zoomBottom: !!bottom.querySelector('.leaflet-control-zoom'), drawBottom: !!bottom.querySelector('.leaflet-draw') };
  });
  assert.match(col.first, /qv-navbtn/);
  assert.equal(col.zoomBottom && col.drawBottom, true);
  // The navigation pop-out opens left of the tool column.
  await page.locator('.qv-navbtn a').click();
  const nav = await page.locator('#nav').boundingBox();
  const btn = await page.locator('.qv-navbtn').boundingBox();
  assert.ok(nav.x + nav.width <= btn.x + 1, 'left of the tool column');
  assert.equal(await page.locator('#navL').isVisible(), false);
  // Tilted: the pitch shows under the compass.
  await page.locator('#navD').evaluate(() => QVTest.viewSet(30, 20));
  assert.equal(await page.locator('#navBtnP').textContent(), '70°');
  await page.evaluate(() => QVTest.viewSet(0, 0));
  // The shape tools unfold to the left of the folded button and fold on a choice.
  assert.equal(await page.locator('.leaflet-draw-draw-polygon').isVisible(), false);
  await rail(page, 'panel');
  await page.locator('.qv-shape').click();
  const poly = await page.locator('.leaflet-draw-draw-polygon').boundingBox();
  const shape = await page.locator('.qv-shape').boundingBox();
  assert.ok(poly.x + poly.width <= shape.x && Math.abs(poly.y - shape.y) < 8);
  await page.locator('.leaflet-draw-draw-polygon').click();
  const drawing = await page.evaluate(() => ({
    folded: !document.querySelector('.leaflet-draw').classList.contains('unfold'),
    marked: document.querySelector('.qv-shape').classList.contains('on'),
    drawers: document.documentElement.classList.contains('flyopen'),
    navo: document.documentElement.classList.contains('navo'),
  }));
  assert.deepEqual(drawing, { folded: true, marked: true, drawers: false, navo: false });
  await settled(page);
  assert.deepEqual(await controlProblems(page), []);
  await shot(page, 'compact-landscape-drawing');
  await page.locator('#placeCancel').click();
  // The edit mode keeps taps off the plan's paths and dots.
  await page.locator('.leaflet-draw-edit-edit').click();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('rcedit')), true);
  await page.getByTitle('Cancel editing, discards all changes').click();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('rcedit')), false);
}, { viewport: LANDSCAPE, storage: COMPACT, hasTouch: true });

// The navigation box the pilot opens over a plan lies on top where it is
// tapped: each of its controls is what a tap at its centre reaches, over the
// info panel and a ❓ pop-up, at 100 % and 150 %, landscape and portrait.
// Starting a zone drawing closes it.
const NAV_CONTROLS = ['#navRing', '#navP', '#navN', '#navA', '#navD'];
// A long continuous flight held back by a slow shutter asks whether it is intended.
const ASKING_FIELD = [[35.950, 14.350], [35.950, 14.355], [35.9536, 14.355], [35.9536, 14.350]];

for (const size of [100, 150]) {
  for (const [label, viewport] of [['landscape', LANDSCAPE], ['portrait', PORTRAIT]]) {
    suite.test(`navigation box at ${size} % ${label}: on top of the info panel and a ❓ pop-up, closed by a zone drawing`, async (page) => {
      await ready(page);
      await page.evaluate((f) => {
        Object.assign(QVTest.P, { mission_type: 'grid', capture_mode: 'distance', shutter_denom: 100, altitude: 100 });
        QVTest.setEditorGeom({ polygon: f, facade: null, poi: [35.9518, 14.3525], takeoff: [35.9498, 14.350] });
        QVTest.render();
        QVTest.replan();
      }, ASKING_FIELD);
      await planned(page);
      await page.waitForFunction(() => document.getElementById('rci').children.length > 0);
      await page.waitForSelector('#toasts .toast.ask');
      await page.locator('.qv-navbtn a').tap();
      await page.waitForSelector('#nav', { state: 'visible' });
      await settled(page);
      const reached = await page.evaluate((sels) => sels.map((sel) => {
        const el = document.querySelector(sel);
        const r = el.getBoundingClientRect();
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        const inside = r.width > 0 && x >= 0 && y >= 0 && x <= window.innerWidth && y <= window.innerHeight;
        const hit = inside ? document.elementFromPoint(x, y) : null;
        const what = hit ? `${hit.tagName.toLowerCase()}${hit.id ? '#' + hit.id : ''}.${hit.className}` : 'outside the window';
        return [sel, Boolean(hit) && el.contains(hit), what];
      }), NAV_CONTROLS);
      assert.deepEqual(reached.filter(([, ok]) => !ok), [], 'controls a tap at their centre does not reach');
      // The info panel and the pop-up are really there beside it.
      assert.ok(await page.locator('#rci').isVisible());
      assert.ok(await page.locator('#toasts .toast.ask').first().isVisible());
      await shot(page, `compact-nav-${label}-${size}`);

      // "＋ Draw zone" of the panel's zone section, pressed while the box is
      // open (in portrait the box's button closes the panel drawer: the
      // zone button is then pressed from the page's script).
      await rail(page, 'panel');
      await page.evaluate(() => { QVTest.OPEN_STATE['Detail zones'] = true; QVTest.render(); });
      await page.waitForSelector('#zDraw', { state: 'attached' });
      if (!(await page.evaluate(() => document.documentElement.classList.contains('navo')))) {
        await page.locator('.qv-navbtn a').tap();
      }
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('navo')), true);
      await page.evaluate(() => document.getElementById('zDraw').click());
      await page.waitForSelector('#zFinish');
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('navo')), false, 'the box stays open while a zone is drawn');
      assert.equal(await page.locator('#nav').isVisible(), false);
    }, { viewport, hasTouch: true, storage: { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, text_size: size }) } });
  }
}

suite.test('full screen on the first tap, not again after leaving it through the rail', async (page) => {
  await ready(page);
  await page.touchscreen.tap(600, 300);
  await page.waitForFunction(() => document.fullscreenElement !== null);
  await page.locator('#rMore').click();
  assert.equal(await page.locator('#rPop [data-r="fs"]').getAttribute('class'), 'on');
  await page.locator('#rPop [data-r="fs"]').click();
  await page.waitForFunction(() => document.fullscreenElement === null);
  // Full screen is asked for within the tap's own handlers: counted there.
  await page.evaluate(() => {
    const ask = Element.prototype.requestFullscreen;
    window.fsAsked = 0;
    Element.prototype.requestFullscreen = function (...args) {
      window.fsAsked++;
      return ask.apply(this, args);
    };
  });
  await page.touchscreen.tap(600, 300);
  await page.locator('#rail [data-r="panel"]').click();
  assert.equal(await page.evaluate(() => window.fsAsked), 0);
  assert.equal(await page.evaluate(() => document.fullscreenElement), null);
  // The rail's button enters it again.
  await page.locator('#rMore').click();
  await page.locator('#rPop [data-r="fs"]').click();
  await page.waitForFunction(() => document.fullscreenElement !== null);
}, { viewport: LANDSCAPE, storage: { qv_cfg: JSON.stringify({ tap_start: false }) }, hasTouch: true });

// Two fingers through the browser's own touch input.
async function fingers(page, cdp, from, to, steps = 8) {
  const pts = (pairs) => pairs.map(([x, y], id) => ({ x, y, id, radiusX: 4, radiusY: 4, force: 1 }));
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: pts(from) });
  for (let i = 1; i <= steps; i++) {
    const k = i / steps;
    const at = from.map(([x, y], j) => [x + (to[j][0] - x) * k, y + (to[j][1] - y) * k]);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: pts(at) });
    // Every touch move so far has reached the page.
    await frames(page);
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

suite.test('pinch, twist and two-finger drags change zoom, rotation and tilt by the decision rule', async (page, { context }) => {
  await ready(page);
  const cdp = await context.newCDPSession(page);
  const c = await page.evaluate(() => QVTest.viewCentre());
  const state = () => page.evaluate(() => ({ zoom: QVTest.map.getZoom(), rot: QVTest.VIEW.rot, tilt: QVTest.VIEW.tilt }));
  const reset = () => page.evaluate(() => { QVTest.viewSet(0, 0); QVTest.map.setZoom(15, { animate: false }); });
  const turned = (deg, r) => {
    const a = (deg * Math.PI) / 180;
    return [[c.x - r * Math.cos(a), c.y - r * Math.sin(a)], [c.x + r * Math.cos(a), c.y + r * Math.sin(a)]];
  };
  // Pinch out to twice the distance (with a small turn): zoom + 1.
  await reset();
  await fingers(page, cdp, turned(0, 50), turned(4, 100));
  let s = await state();
  assert.ok(Math.abs(s.zoom - 16) < 0.05 && s.rot === 0 && s.tilt === 0, JSON.stringify(s));
  // Twist by 30° at the same distance: rotation + 30.
  await reset();
  await fingers(page, cdp, turned(0, 80), turned(30, 80));
  s = await state();
  assert.ok(Math.abs(s.rot - 30) < 0.6 && Math.abs(s.zoom - 15) < 0.01 && s.tilt === 0, JSON.stringify(s));
  // Both fingers 80 px up: tilt 0.25 · 80 = 20.
  await reset();
  const pair = turned(0, 60);
  await fingers(page, cdp, pair, pair.map(([x, y]) => [x, y - 80]));
  s = await state();
  assert.ok(Math.abs(s.tilt - 20) < 0.6 && s.rot === 0 && Math.abs(s.zoom - 15) < 0.01, JSON.stringify(s));
  // Both fingers 60 px right: rotation 0.35 · 60 = 21.
  await page.evaluate(() => QVTest.viewSet(0, 0));
  await fingers(page, cdp, pair, pair.map(([x, y]) => [x + 60, y]));
  s = await state();
  assert.ok(Math.abs(s.rot - 21) < 0.6 && s.tilt === 0, JSON.stringify(s));
}, { viewport: LANDSCAPE, storage: COMPACT, hasTouch: true });

suite.test('compact journeys: ＋ and Edit open the panel, the rail opens the tutorial of the type', async (page, { context }) => {
  await plannedField(page);
  await rail(page, 'missions');
  await page.locator('#pjNew').click();
  await page.waitForFunction(() => document.documentElement.classList.contains('pnl'));
  await rail(page, 'missions');
  const row = page.locator('#pjl .pjrow').first();
  await row.locator('[data-sa="menu"]').click();
  // A slow device may draw no frame of the panel's slide before the mission
  // name is focused: the slides are held at their start until it is.
  await settled(page);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Animation.enable');
  await cdp.send('Animation.setPlaybackRate', { playbackRate: 0 });
  await row.locator('[data-sa="edit"]').click();
  await page.waitForFunction(() => document.documentElement.classList.contains('pnl') && document.querySelector('.foot').classList.contains('open'));
  await page.waitForFunction(() => document.activeElement === document.getElementById('mname'));
  await cdp.send('Animation.setPlaybackRate', { playbackRate: 1 });
  await page.locator('#rMore').click();
  await page.locator('#rPop [data-r="tut"]').click();
  await page.waitForFunction(() => document.getElementById('dlg').classList.contains('on'));
  assert.match(await page.locator('#dlgBox').innerText(), /Area map \(2D \/ 3D\)/);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('flyopen')), false);
}, { viewport: LANDSCAPE, storage: COMPACT, hasTouch: true });

// Boxes that must not overlap on the desktop layouts.
function overlaps(page, selectors) {
  return page.evaluate((sels) => {
    const boxes = sels.flatMap((s) => [...document.querySelectorAll(s)].filter((el) => el.getClientRects().length && getComputedStyle(el).visibility === 'visible')
      .map((el) => ({ s, r: el.getBoundingClientRect() })));
    const out = [];
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const a = boxes[i].r;
        const b = boxes[j].r;
        if (boxes[i].s === boxes[j].s) continue;
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) out.push(`${boxes[i].s} overlaps ${boxes[j].s}`);
      }
    }
    return out;
  }, selectors);
}

const DESK_BOXES = ['#nav', '#missions', '#layers', '#msgs', '#ask.on', 'main > .tlbar', '.leaflet-control-attribution', '.leaflet-top.leaflet-right .leaflet-control'];

suite.test('desktop: map tools, timeline bar, launch-site question and attribution keep apart at 1440 × 900 and 800 × 900', async (page) => {
  await plannedField(page);
  await page.waitForSelector('#ask.on');
  assert.deepEqual(await overlaps(page, DESK_BOXES), []);
  await shot(page, 'desktop-ask');
  await page.setViewportSize({ width: 800, height: 900 });
  await page.waitForFunction(() => document.querySelector('main').getBoundingClientRect().height < 600);
  await frames(page);
  assert.deepEqual(await overlaps(page, DESK_BOXES), []);
  await shot(page, 'desktop-one-column-tools');
}, { storage: DESKTOP });
