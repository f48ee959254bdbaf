// Figures that agree: a needed shutter reads as the same camera setting
// everywhere the pilot meets it, both mission lists colour a battery bar by the
// same rule, and an edit the stopped planner cannot answer says so in words
// and dims the figures of the last plan.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { ownContext, python, shot, startQuorvane, useSuite } from './harness.mjs';
import { DESKTOP, FIELD, outline, planned, ready } from './map_util.mjs';
import { openOwnPage } from './page_util.mjs';

const suite = useSuite();
const PLANNER_DOWN = 'The planner did not answer - check that Quorvane is still running, then try again.';

// Plans the field with these parameters laid over the page's (a fixture: the figures are under test).
async function planWith(page, params, field = FIELD) {
  await page.evaluate(async ({ field: outlinePts, params: extra }) => {
    Object.assign(QVTest.P, extra);
    QVTest.setEditorGeom({ polygon: outlinePts, facade: null, poi: null, takeoff: outlinePts[0] });
    QVTest.render();
    await QVTest.doPlan();
  }, { field, params });
}

// The row's value of a box of label/value rows (cards, camera card, calculator).
function rowValue(page, box, label) {
  return page.evaluate(({ sel, text }) => {
    for (const row of document.querySelectorAll(sel)) {
      const parts = row.querySelectorAll('small, span, b');
      if (parts.length >= 2 && parts[0].textContent === text) return parts[parts.length - 1].textContent;
    }
    return null;
  }, { sel: box, text: label });
}

// "1/1000 s or faster", "1/1000", "1.3 s" → the denominator it names.
function denominatorOf(text) {
  const fraction = /1\/([\d.]+)(?: s)?/.exec(text);
  if (fraction) return Number(fraction[1]);
  const seconds = /([\d.]+) s/.exec(text);
  return seconds ? 1 / Number(seconds[1]) : NaN;
}

// Shutter times a moving plan may need, as denominators: most lie between two settings.
const NEEDS = [1001, 1130, 700, 2150];

suite.test('a needed shutter reads as the camera\'s nearest setting on the card, in the messages, the camera card, the calculator and the summary', async (page) => {
  await ready(page);
  // Dusk light at 1/500 s: the shutter is too slow for each speed, yet fast enough to fly
  // continuously, and the light is not too bright for it.
  const base = { capture_mode: 'distance', shutter_denom: 500, scene_light: 'dusk', autofix: '', max_speed: 15, max_blur_px: 0.25, altitude: 40 };
  await planWith(page, { ...base, speed: 5 });
  const gsd = (await page.evaluate(() => QVTest.last.stats.gsd_cm)) / 100;
  const rows = [];
  for (const need of NEEDS) {
    const speed = Math.round(need * base.max_blur_px * gsd * 10) / 10;
    await planWith(page, { ...base, speed });
    const stats = await page.evaluate(() => QVTest.last.stats);
    assert.equal(stats.speed_ms, speed, 'the plan flies the chosen speed');
    // The export the pilot downloads, its summary read by Python below.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#bExport')]);
    const zip = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qv-shutter-')), 'plan.zip');
    await download.saveAs(zip);
    const warning = await page.evaluate(() => QVTest.last.warnings.find((w) => w.includes(' is too slow for ')) || '');
    const listed = await page.textContent('#msgl');
    const advice = /- use (\S+ s) or faster/.exec(warning);
    assert.ok(advice, warning);
    assert.ok(listed.includes(advice[0]), 'the message is listed as planned');
    rows.push({
      need: speed / (base.max_blur_px * stats.gsd_cm / 100),
      zip,
      texts: {
        card: await rowValue(page, '#cards .scard', 'Shutter'),
        message: advice[1],
        camera: await rowValue(page, '#camCard .arow', 'Shutter'),
        calculator: await rowValue(page, '#capCalc .arow', 'Shutter needed @ planned'),
      },
    });
  }
  const oracle = await python('shutter_standard.py', { needs: rows.map((r) => Math.ceil(r.need - 1e-9)), zips: rows.map((r) => r.zip) });
  rows.forEach((row, i) => {
    const want = oracle.standard[i];
    const texts = { ...row.texts, summary: oracle.summary[i] };
    for (const [where, text] of Object.entries(texts)) {
      assert.ok(text, `${where} shows a shutter for 1/${row.need.toFixed(1)} s`);
      assert.ok(Math.abs(denominatorOf(text) - want) < 1e-9, `${where}: "${text}" for a need of 1/${row.need.toFixed(1)} s, the nearest setting 1/${want}`);
    }
    // The server's texts are one text.
    assert.equal(texts.camera, `${texts.message} or faster`);
    assert.equal(texts.summary, `Shutter         : ${texts.card} or faster (≤ 0.25 px blur)`);
    fs.rmSync(path.dirname(row.zip), { recursive: true, force: true });
  });
  // The table reaches needs that are no setting themselves.
  assert.ok(rows.some((r) => oracle.standard[rows.indexOf(r)] !== Math.ceil(r.need - 1e-9)));
  await page.locator('#capCalc').scrollIntoViewIfNeeded();
  await shot(page, 'figures-shutter');
}, { storage: DESKTOP });

// The class a battery bar must have for a mission's battery figure: no figure is over a battery.
function barClass(pct) {
  if (pct === null || pct === undefined || !(pct <= 100)) return 'bad';
  return pct > 85 ? 'warn' : 'ok';
}

const VIDEO_ROW = [0, 1, 2].map((k) => ({ lat: 35.955, lon: 14.358 + 0.002 * k, alt: 25, speed: 0, hold: 0, yaw_mode: 'path', yaw: 0, pitch_mode: 'angle', pitch: -10, poi: 0 }));

for (const kind of ['area map', 'video shot']) {
  suite.test(`the ${kind}'s mission list colours a battery bar by the mission's battery figure, none being over a battery`, async (page) => {
    await ready(page);
    const lists = [];
    // The shortest battery the panel offers, and a long one.
    for (const minutes of [5, 30]) {
      await page.evaluate(async ({ video, row, field, battery }) => {
        Object.assign(QVTest.P, { battery_minutes: battery }, video ? { mission_type: 'video', vpts: JSON.stringify(row) } : {});
        if (!video) QVTest.setEditorGeom({ polygon: field, facade: null, poi: null, takeoff: field[0] });
        QVTest.render();
        await QVTest.doPlan();
      }, { video: kind === 'video shot', row: VIDEO_ROW, field: FIELD, battery: minutes });
      await planned(page);
      const figures = await page.evaluate(() => QVTest.last.missions.map((m) => m.battery_pct));
      const bars = await page.evaluate(() => [...document.querySelectorAll('#mlist .mbat > div')].map((b) => b.className));
      assert.equal(bars.length, figures.length);
      lists.push({ minutes, figures, bars });
      assert.deepEqual(bars, figures.map(barClass), `${minutes} min per battery: ${JSON.stringify(figures)}`);
    }
    // Every mission has its figure, and a shorter battery fills more of it.
    for (const { figures } of lists) assert.ok(figures.every((f) => Number.isFinite(f)), JSON.stringify(figures));
    assert.ok(Math.max(...lists[0].figures) > Math.max(...lists[1].figures), JSON.stringify(lists));
    await shot(page, `figures-battery-${kind.replace(' ', '-')}`);
  }, { storage: DESKTOP });
}

// An own server, since this one is stopped.
// numbers: the resume markers' waypoint numbers, in the map's marker pane (the
// compact panel keeps one section open: the overlap drawing opened below
// folds the resume section, and its markers go).
const STOPPED_LAYOUTS = [
  { name: 'desktop-1440x900-100', viewport: { width: 1440, height: 900 }, storage: DESKTOP, cards: 'cards', numbers: ['#map .leaflet-marker-pane .qv-wpn span'] },
  { name: 'compact-960x540-150', viewport: { width: 960, height: 540 }, storage: { qv_ui: 'rc', qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, text_size: 150 }) }, cards: 'rci', numbers: [] },
];

test('with the planner stopped, an edit and a save say in words that it did not answer, and the last plan\'s figures are dimmed', async () => {
  for (const layout of STOPPED_LAYOUTS) {
    const own = await startQuorvane();
    const context = await ownContext(suite.browser, own, layout.storage, { viewport: layout.viewport });
    try {
      const { page, errors } = await openOwnPage(context, own);
      // The footprints and the resume markers shown too, so that they are among the figures read below.
      await page.evaluate(() => {
        const fp = document.getElementById('L_fp');
        fp.checked = true;
        fp.dispatchEvent(new Event('change'));
        QVTest.OPEN_STATE['Resume mission'] = true;
      });
      await outline(page, FIELD);
      await planned(page);
      assert.equal(await page.locator(`#${layout.cards}.stale`).count(), 0);
      // The overlap drawing, with the plan's spacing beside the overlaps it was planned with.
      await page.evaluate(() => { QVTest.OPEN_STATE.Overlap = true; QVTest.OPEN_STATE['Flight conditions'] = true; QVTest.render(); });
      assert.match(await page.textContent('#panel [data-pic="ov"]'), /photo every [\d.]+ m/);
      // The weather service is out of reach of this server: the forecast says so.
      assert.equal(await page.textContent('#wxBox .wxerr'), 'Weather unavailable (offline?)');
      await own.halt();
      // An edit: the front overlap one step up, planned again.
      await page.evaluate(() => { QVTest.set('front_overlap', QVTest.P.front_overlap + 1); QVTest.syncSlider('front_overlap'); });
      const said = page.locator('#toasts .toast.crit .ttx', { hasText: 'did not answer' });
      await said.waitFor();
      assert.equal((await said.textContent()).replace(/^⛔ /, ''), PLANNER_DOWN);
      await page.waitForSelector(`#${layout.cards}.stale`);
      assert.ok(await page.locator('#map.stale').count());
      assert.ok(await page.locator('#stale').isVisible());
      // Every figure of the last plan, the coverage heat map, the footprints, the resume
      // markers and their waypoint numbers too, is dimmed with the cards: its opacity as
      // painted (its own times its boxes'), read from the page once the dimming
      // has faded in (the timeline bar's opacity is a transition).
      const dimmed = await page.evaluate(async (sels) => {
        const fades = document.getAnimations().filter((a) => a instanceof CSSTransition);
        await Promise.all(fades.map((a) => a.finished.catch(() => {})));
        const painted = (el) => {
          let o = 1;
          for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
          return o;
        };
        return sels.map((sel) => {
          const els = [...document.querySelectorAll(sel)];
          return [sel, els.length > 0 && els.every((el) => painted(el) <= 0.5)];
        });
      }, [`#${layout.cards}`, '#quality .qrow, #quality > *', '#mlist > *', '#pjl .pjsub', '#tlb', '#map .qv-cov',
        '#map .leaflet-footprints-pane canvas', '#map .leaflet-points-pane > svg', ...layout.numbers]);
      assert.deepEqual(dimmed.filter(([, ok]) => !ok).map(([sel]) => sel), [], 'figures at full strength');
      // The overlap drawing shows the new front overlap, never beside the old plan's spacing.
      const [front, ov] = await page.evaluate(() => [QVTest.P.front_overlap, document.querySelector('#panel [data-pic="ov"]').textContent]);
      assert.ok(ov.includes(`Front ${front} %`), ov);
      assert.ok(!/photo every|apart/.test(ov), ov);
      // The forecast asked again meets the stopped planner, and says it in the same words.
      await page.evaluate(() => document.querySelector('#wxBox [data-act="wx-load"]').click());
      await page.waitForFunction(() => QVTest.WX.state === 'error');
      assert.equal(await page.textContent('#wxBox .wxerr'), PLANNER_DOWN);
      // Saving the project meets the same stopped planner.
      assert.equal(await page.evaluate(() => QVTest.storeSave('Field', 'project', true)), false);
      const log = await page.evaluate(() => QVTest.MSG.log.map((m) => m.text).join('\n'));
      const status = await page.evaluate(() => document.body.textContent);
      for (const text of [log, status, await page.textContent('#stale')]) {
        assert.ok(!/Failed to fetch|TypeError|NetworkError|HTTP \d/.test(text), text);
      }
      assert.ok(status.includes(`save failed: ${PLANNER_DOWN}`));
      await shot(page, `figures-planner-stopped-${layout.name}`, { idle: false });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      own.stop();
    }
  }
});
