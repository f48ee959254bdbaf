// Panel aids and help: the worked cases of the formulas, the fastest-setup and
// flight-order boxes against real plans, info boxes, tutorials and tooltips.
import assert from 'node:assert/strict';
import { frames, idle, shot, useSuite } from './harness.mjs';
import { DESKTOP, ready } from './map_util.mjs';
import { logText } from './page_util.mjs';

const suite = useSuite();
// Desktop layout without the start screen.
const test = (name, body) => suite.test(name, body, { storage: DESKTOP });

const FIELD = [[47.0, 8.0], [47.0, 8.002], [47.0009, 8.002], [47.0009, 8.0]];

// Draws the test field as the outline (grid) and waits for its plan.
async function planField(page, params, field = FIELD) {
  await page.evaluate(async ({ field: outline, params: extra }) => {
    Object.assign(QVTest.P, extra || {});
    QVTest.setEditorGeom({ polygon: outline, facade: null, poi: null, takeoff: [46.9998, 8.0] });
    QVTest.render();
    await QVTest.doPlan();
  }, { field, params });
}

test('the formulas give the worked figures', async (page) => {
  await ready(page);
  const got = await page.evaluate(() => {
    const grid = { ...QVTest.P, mission_type: 'grid', capture_mode: 'distance', shutter_denom: 1000, max_blur_px: 0.5, max_speed: 15, min_photo_interval: 0.7 };
    const moving = QVTest.capCalcModel(grid, { type: 'grid', stats: { gsd_cm: 2, speed_ms: 4.234, photo_spacing_m: 30 } }, QVTest.CAMS);
    const stop = QVTest.capCalcModel({ ...grid, capture_mode: 'stop', hover_time: 0, wind_speed: 0, focus_mode: 'auto', shutter_denom: 2, accel: 2, photo_format: 'jpeg' },
      { type: 'grid', stats: { gsd_cm: 1.1, speed_ms: 4, waypoints: 10, distance_km: 1 } }, QVTest.CAMS);
    const set = { capture_mode: 'distance', speed: 6.2, shutter_denom: 1600, iso: 200 };
    const fastest = { set, stop: false, speed: 6.2, shutter_denom: 1600, iso: 200, nd: 2, time_min: 7.04 };
    const plan = { type: 'grid', stats: { fastest, total_time_min: 9.5 } };
    return {
      factor: QVTest.overlapFactor(80, 70).toFixed(1),
      moving: moving.rows.map((r) => r.slice(0, 2)),
      movingButton: moving.button.text,
      stop: stop.rows,
      stopButton: stop.button,
      video: QVTest.capCalcModel({ ...grid, mission_type: 'video' }, { type: 'video', stats: {} }, QVTest.CAMS).empty,
      fastSame: QVTest.fastModel({ ...grid, ...set, speed: 6.24, iso: 200.5 }, { ...plan, stats: { fastest, total_time_min: 7.3 } }),
      // The same settings flying well over the time shown are not the fastest setup.
      fastSameSlower: QVTest.fastModel({ ...grid, ...set }, plan),
      fastOther: QVTest.fastModel({ ...grid, speed: 0 }, plan),
      fastChain: QVTest.fastModel(grid, { ...plan, type: 'chain' }),
      shutters: [8000, 12.5, 1.3, 1, 0.7692, 0.1].map(QVTest.shutterText),
      legs: [QVTest.legTime(0, 5, 2), QVTest.legTime(4, 5, 2), QVTest.legTime(100, 5, 2)],
    };
  });
  assert.equal(got.factor, '16.7');
  assert.deepEqual(got.moving, [
    ['Blur limit @ 1/1000', '10.00 m/s'],
    ['Camera interval (0.7 s)', '42.86 m/s'],
    ['Fastest blur-free speed', '10.00 m/s'],
    ['Planned', '4.23 m/s → 0.21 px'],
    // 4.234 / (0.5 · 0.02) = 423.4 → 1/424 s needed, the camera's nearest setting 1/400.
    ['Shutter needed @ planned', '1/400'],
  ]);
  assert.equal(got.movingButton, 'Apply 10 m/s');
  // Stop mode: no wind (sway 0.08 m/s), 1/2 s, 1.1 cm/px, legs of 100 m at 4 m/s and 2 m/s².
  assert.deepEqual(got.stop.map((r) => r.slice(0, 2)), [
    ['Hover sway (assumed)', '0.08 m/s'],
    ['Blur @ 1/2', '3.64 px'],
    ['Slowest shutter for ≤0.5 px', '1/15'],
    ['Avg leg / peak speed', '100.0 m · 4.0 m/s'],
    ['Leg time @ 2.0 m/s²', '27.0 s'],
    ['Hover before (rec.)', '1.0 s'],
    ['Hold after trigger', '0.8 s'],
    ['Cycle · camera min', '27.8 s · 0.7 s'],
    ['Rate', '2 photos/min'],
  ]);
  assert.deepEqual(got.stop.filter((r) => r[2]).map((r) => r[0]), ['Blur @ 1/2', 'Hover before (rec.)']);
  assert.deepEqual(got.stopButton, { id: 'capH', text: 'Apply hover 1.0 s', key: 'hover_time', value: 1 });
  assert.equal(got.video, true);
  assert.equal(got.fastSame.already, true);
  assert.equal(got.fastSameSlower.already, false);
  assert.equal(got.fastOther.already, false);
  assert.equal(got.fastOther.line, 'Continuous 6.2 m/s · 1/1600 · ISO 200 · ND4 → 7.0 min (now 9.5 min)');
  assert.equal(got.fastOther.msg, 'As fast as possible: continuous 6.2 m/s · 1/1600 · ISO 200 · fit ND4 → 7.0 min.');
  assert.equal(got.fastChain.text, 'Plan the mission to calculate.');
  assert.deepEqual(got.shutters, ['1/8000', '1/12.5', '1/1.3', '1 s', '1.3 s', '10 s']);
  assert.deepEqual(got.legs.map((x) => x.toFixed(3)), ['0.000', '2.828', '22.500']);
});

test('⚡ applies the planner’s faster setup; the plan at it is the fastest setup, with no button left', async (page) => {
  await ready(page);
  await planField(page, { capture_mode: 'stop', shutter_denom: 250 });
  await page.waitForSelector('#fastBox #bFast');
  assert.match(await page.textContent('#fastBox'), /→ [\d.]+ min \(now [\d.]+ min\)/);
  const offered = await page.evaluate(() => ({ ...QVTest.last.stats.fastest, now: QVTest.last.stats.total_time_min }));
  assert.ok(offered.time_min < offered.now, `${offered.time_min} min offered against ${offered.now} min`);
  const before = await page.evaluateHandle(() => QVTest.last);
  await page.click('#bFast');
  await page.waitForFunction((old) => QVTest.last !== old, before);
  await idle(page);
  const applied = await page.evaluate((keys) => Object.fromEntries(keys.map((k) => [k, QVTest.P[k]])), Object.keys(offered.set));
  assert.deepEqual(applied, offered.set);
  assert.match(await logText(page), /As fast as possible: /);
  // The plan at that setup keeps the promised time, and names that setup as the fastest.
  const now = await page.evaluate(() => QVTest.last.stats);
  assert.ok(Math.abs(now.total_time_min - offered.time_min) <= 0.05 * offered.time_min, `${now.total_time_min} vs ${offered.time_min}`);
  assert.ok(now.fastest && typeof now.fastest === 'object', JSON.stringify(now.fastest));
  assert.deepEqual(now.fastest.set, offered.set);
  assert.equal(now.fastest.time_min, now.total_time_min);

  await page.waitForSelector('#fastBox .aok');
  assert.equal(await page.textContent('#fastBox .aok'), '✓ Already the fastest setup.');
  assert.equal(await page.locator('#fastBox #bFast').count(), 0, 'no ⚡ at the fastest setup');
  assert.ok(!(await page.textContent('#fastBox')).includes('No faster setting'));
  await page.locator('#fastBox').scrollIntoViewIfNeeded();
  await shot(page, 'aids-fastest-already');
});

// Waits for the plan answer that follows `old` to be drawn.
async function nextPlan(page, old) {
  await page.waitForFunction((prev) => QVTest.last !== prev && !document.getElementById('busy').classList.contains('on'), old);
}

// The figures of the plan the page shows, its critical messages without their figures.
function planFacts(page) {
  return page.evaluate(() => ({
    minutes: QVTest.last.stats.total_time_min,
    fastest: QVTest.last.stats.fastest,
    critical: QVTest.last.warnings.filter((w) => QVTest.isCritical(w)).map((w) => w.replace(/[\d.,]+/g, '#')),
    question: QVTest.last.warnings.find((w) => w.includes(' would take ') && w.includes('⟨pick:cap:')) || null,
  }));
}

test('in 7 m/s wind the capture question and ⚡ deliver the times they show', async (page) => {
  await ready(page);
  // Across the wind the fastest blur-free speed stays flyable at 10 m/s.
  const windy = { capture_mode: 'stop', shutter_denom: 250, speed: 0, iso: 0, max_speed: 10, wind_speed: 7, wind_dir: 90, autofix: 'wind' };
  const field = [[47.0, 8.0], [47.0, 8.003], [47.0013, 8.003], [47.0013, 8.0]];
  await planField(page, windy, field);
  const before = await planFacts(page);
  assert.ok(before.question, 'the plan asks whether to switch to continuous capture');
  const promised = Number(/ would take ([\d.]+) min/.exec(before.question)[1]);
  assert.ok(promised < before.minutes, `${promised} min offered against ${before.minutes} min`);

  // The question, answered from its message: the plan flies in the time it named.
  let old = await page.evaluateHandle(() => QVTest.last);
  await page.locator('#toasts .mfix[data-pick^="c="]').first().click();
  await nextPlan(page, old);
  let after = await planFacts(page);
  assert.ok(Math.abs(after.minutes - promised) <= 0.05 * promised, `question: ${after.minutes} min against ${promised} min shown`);
  assert.deepEqual(after.critical.filter((k) => !before.critical.includes(k)), [], 'no new critical message');
  await shot(page, 'aids-wind-question-kept');

  // ⚡ from the same start: success is reported once the plan delivers.
  old = await page.evaluateHandle(() => QVTest.last);
  await planField(page, windy, field);
  await nextPlan(page, old);
  await page.waitForSelector('#fastBox #bFast');
  const offered = await planFacts(page);
  assert.ok(offered.fastest && offered.fastest.time_min < offered.minutes, 'a faster setup is shown');
  assert.match(await page.textContent('#fastBox'), new RegExp(`→ ${offered.fastest.time_min.toFixed(1)} min \\(now ${offered.minutes.toFixed(1)} min\\)`));
  old = await page.evaluateHandle(() => QVTest.last);
  await page.click('#bFast');
  await nextPlan(page, old);
  after = await planFacts(page);
  const shown = offered.fastest.time_min;
  assert.ok(Math.abs(after.minutes - shown) <= 0.05 * shown, `⚡: ${after.minutes} min against ${shown} min shown`);
  assert.deepEqual(after.critical.filter((k) => !offered.critical.includes(k)), [], 'no new critical message');
  const log = await logText(page);
  assert.match(log, /As fast as possible: /);
  assert.doesNotMatch(log, /The fastest setup /);
  // Nothing claims to be the fastest setup unless the plan is.
  const box = await page.textContent('#fastBox');
  if (box.includes('Already the fastest setup')) assert.match(box, new RegExp(`\\(now ${after.minutes.toFixed(1)} min\\)`));
  await page.locator('#fastBox').scrollIntoViewIfNeeded();
  await shot(page, 'aids-wind-fastest-kept');
});

test('the resume read-out counts the missions of the plan before the resume cuts it', async (page) => {
  await ready(page);
  const big = [[47.0, 8.0], [47.0, 8.006], [47.0054, 8.006], [47.0054, 8.0]];
  await page.evaluate(async (field) => {
    Object.assign(QVTest.P, { battery_minutes: 8, altitude: 60, max_waypoints: 1000 });
    QVTest.setEditorGeom({ polygon: field, facade: null, poi: null, takeoff: [46.9998, 8.0] });
    QVTest.openSection('Resume mission');
    QVTest.render();
    await QVTest.doPlan();
  }, big);
  const n = await page.evaluate(() => QVTest.last.missions.length);
  assert.ok(n >= 4, `${n} missions`);
  const readout = async (mission, wp) => {
    await page.evaluate(async ([m, w]) => {
      Object.assign(QVTest.P, { resume_on: true, resume_mission: m, resume_wp: w });
      QVTest.render();
      await QVTest.doPlan();
    }, [mission, wp]);
    return page.evaluate(() => ({ text: document.getElementById('resInfo').textContent, resume: QVTest.last.resume, missions: QVTest.last.missions.length }));
  };
  const cases = [
    // Mission 4 of n: resumed as asked (the missions before it dropped), nothing to warn about.
    [4, 10, { mission: 4, left: n - 3, only: null }],
    // Past the last mission: the last one is used, and the warning names the plan's count.
    [n + 2, 3, { mission: n, left: 1, only: `Only ${n} mission(s): using M${n}.` }],
  ];
  for (const [mission, wp, want] of cases) {
    const got = await readout(mission, wp);
    assert.equal(got.missions, want.left);
    assert.equal(got.resume.mission, want.mission);
    assert.ok(got.text.includes(`Resuming M${want.mission} from WP ${got.resume.start_wp}`), got.text);
    assert.equal(/Only \d+ mission\(s\): using M\d+\./.exec(got.text)?.[0] ?? null, want.only, got.text);
    assert.ok(got.text.includes(`Waypoints per mission: M1: `) && got.text.includes(` · M${n}: `), got.text);
  }
  await page.locator('#resInfo').scrollIntoViewIfNeeded();
  await shot(page, 'aids-resume');
});

test('reversing the whole flight twice gives back the first order and directions', async (page) => {
  await ready(page);
  await planField(page, { grid_pattern: 'crosshatch' });
  const groups = () => page.evaluate(() => QVTest.last.groups.map((g) => `${g.id}:${g.rev ? 'r' : 'f'}`));
  const first = await groups();
  assert.ok(first.length >= 2, `two passes expected, got ${first}`);
  const reverse = async () => {
    const before = await page.evaluateHandle(() => QVTest.last);
    await page.click('#ordBox [data-ord="all"]');
    await page.waitForFunction((old) => QVTest.last !== old, before);
  };
  await reverse();
  const second = await groups();
  assert.deepEqual(second.map((g) => g.split(':')[0]), first.map((g) => g.split(':')[0]).reverse());
  assert.notDeepEqual(second, first);
  await reverse();
  assert.deepEqual(await groups(), first);
  assert.equal(await page.locator('#ordBox [data-ord="reset"]').count(), 1);
});

test('info boxes open and close, and the setting turns them off everywhere', async (page) => {
  await ready(page);
  const first = page.locator('#panel .ib').first();
  assert.equal(await first.textContent(), 'ⓘ Info ▾');
  await first.click();
  assert.equal(await page.locator('#panel .ibl:not([hidden])').count(), 1);
  await page.evaluate(() => QVTest.render());
  assert.equal(await page.locator('#panel .ibl:not([hidden])').count(), 1, 'the open state lasts across rebuilds');
  await page.evaluate(() => { QVTest.CFG.info_boxes = false; QVTest.render(); });
  assert.equal(await page.locator('#panel .ib').count(), 0);
});

test('the tutorials dialog shows every topic and opens on the current mission type', async (page) => {
  await ready(page);
  await page.evaluate(() => { QVTest.P.mission_type = 'pano'; QVTest.render(); });
  await page.click('#locBox [data-tut="type"]');
  assert.equal(await page.textContent('#dlgBox h3'), 'Tutorials');
  assert.equal(await page.textContent('#dlgBox .chip.on'), 'Panorama (parallel)');
  const counts = {};
  for (const chip of await page.locator('#dlgBox [data-tutc]').all()) {
    const key = await chip.getAttribute('data-tutc');
    await page.click(`#dlgBox [data-tutc="${key}"]`);
    counts[key] = await page.locator('#dlgBox ol.tut li').count();
  }
  assert.deepEqual(counts, { grid: 8, orbit: 6, facade: 5, pano: 6, footprint: 6, video: 9, shots: 11, zones: 5, side: 5, fly: 4 });
  await page.click('#dlgBox [data-tutc="fly"]');
  assert.equal(await page.locator('#dlgBox ol.tut code').textContent(), 'rc_backups/');
  await shot(page, 'aids-tutorials');
  await page.click('#tutClose');
  assert.equal(await page.locator('#dlg.on').count(), 0);
  // The shot-design topic inserts a recipe without asking and closes the dialog.
  await page.evaluate(() => QVTest.openTut('shots'));
  assert.equal(await page.locator('#dlgBox [data-tutr]').count(), 6);
  await page.click('#dlgBox [data-tutr="pushin"]');
  assert.equal(await page.locator('#dlg.on').count(), 0);
  assert.deepEqual(await page.evaluate(() => [QVTest.P.mission_type, JSON.parse(QVTest.P.vpts).length]), ['video', 3]);
});

test('resting on a slider row shows its parameter tooltip, a section heading its section text', async (page) => {
  await ready(page);
  const row = page.locator('#panel .fld:has(input[data-k="front_overlap"])');
  // Scroll first: the panel's scroll event, which arrives after the pointer
  // has moved, hides a tooltip, as it should while the user scrolls.
  await page.clock.install();
  await row.scrollIntoViewIfNeeded();
  await frames(page);
  // The tooltips' resting time runs on the page's clock.
  await page.clock.pauseAt(new Date(Date.now() + 2000));
  await row.hover();
  await page.clock.runFor(1000);
  await page.waitForSelector('#tip.on');
  assert.match(await page.textContent('#tip'), /^Overlap between consecutive photos along the line/);
  await page.mouse.move(1000, 500);
  const heading = page.locator('#panel .sec[data-sec="Presets"] .sech');
  await heading.hover();
  await heading.hover({ position: { x: 12, y: 8 } });
  await page.clock.runFor(1000);
  await page.locator('#tip.on', { hasText: 'Saved settings for common shooting scenarios.' }).waitFor();
  assert.equal(await page.textContent('#tip'), 'Saved settings for common shooting scenarios.');
});

// A heading shows its own section's text, also where another section's title
// starts it ("Camera" and "Camera settings").
test('section headings show their own section texts', async (page) => {
  await ready(page);
  // Every section closed, so that the headings show without scrolling.
  await page.evaluate(() => {
    for (const sec of document.querySelectorAll('#panel .sec')) QVTest.OPEN_STATE[sec.dataset.sec] = false;
    QVTest.render();
  });
  await frames(page);
  await page.clock.install();
  await page.clock.pauseAt(new Date(Date.now() + 2000));
  for (const [title, text] of [['Camera settings', 'Exposure, white balance and focus.'], ['Camera', 'Lens and camera for this mission.']]) {
    await page.mouse.move(1000, 500);
    await page.clock.runFor(1000);
    const heading = page.locator(`#panel .sec[data-sec="${title}"] .sech`);
    await heading.hover();
    await heading.hover({ position: { x: 12, y: 8 } });
    await page.clock.runFor(1000);
    await page.locator('#tip.on', { hasText: text }).waitFor();
    assert.equal(await page.textContent('#tip'), text, title);
  }
});

test('the panel aids in a planned area map', async (page) => {
  await ready(page);
  await planField(page);
  assert.match(await page.textContent('#panel [data-pic="ov"]'), /≈ 16\.7× per point/);
  assert.match(await page.textContent('#panel [data-pic="ov"]'), /photo every [\d.]+ m/);
  assert.match(await page.textContent('#capCalc'), /Blur limit @ 1\/1000/);
  assert.match(await page.textContent('#camCard'), /Dial in DJI Fly/);
  assert.match(await page.textContent('#ordBox'), /\d+ lines · \d+ photos · as planned/);
  await page.evaluate(() => { for (const t of ['Automatic capture & speed', 'Overlap', 'Pattern & orientation', 'Side-look shots', 'Camera settings']) QVTest.OPEN_STATE[t] = true; QVTest.render(); });
  for (const title of ['Overlap', 'Automatic capture & speed']) {
    await page.locator(`#panel .sec[data-sec="${title}"]`).scrollIntoViewIfNeeded();
    await shot(page, `aids-${title.split(' ')[0].toLowerCase()}`);
  }
});
