// Page benchmark: starts the real server and headless Chromium and prints,
// for this machine and run, the time from navigation to a built settings
// panel (and the share before DOMContentLoaded) and the page's JS heap after
// it, the time from an input event to the plan request, the longest
// main-thread task after a 10 ha re-plan, the longest task and the total
// frozen time while a 10 km² oblique answer arrives and is drawn (first plan
// and re-plan), the time to draw the answers of a 10 ha area map and of a
// 1 km² oblique area map (about 94,000 photos), the 3D view's figures on that
// oblique plan, and the gap check's reading of 2,000 photos of 10 MB.
// `--base DIR` measures another build folder's program the same way, each
// figure for both builds one after the other, and prints them side by side.
// Run by `make bench`.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { keepFor, launchChromium, startQuorvane } from '../tests/web/harness.mjs';

const RUNS = 7;
const DESKTOP = [
  { name: 'qv_ui', value: 'desktop' },
  { name: 'qv_cfg', value: JSON.stringify({ tap_start: false }) },
];
const OBLIQUE = { grid_pattern: 'oblique5', altitude: 32, front_overlap: 85, side_overlap: 75 };
const LARGE_OBLIQUE = { grid_pattern: 'oblique5' };

// The local-storage entries of a page of `server`, its kept state put where
// that build keeps it: this build keeps the settings and parameters on the
// server; a base build from before kept them in the browser.
function pageStorage(server, entries) {
  const byName = Object.fromEntries(entries.map((e) => [e.name, e.value]));
  const inBrowser = keepFor(path.join(server.home, '.vorlund-quorvane'), byName);
  return Object.entries(server.keepsInBrowser ? byName : inBrowser).map(([name, value]) => ({ name, value }));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function percentile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
}

// Every main-thread task of 50 ms or more, recorded from the page's start.
function watchLongTasks() {
  window.__qvLong = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__qvLong.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
}

// One fresh context per run: navigation start to the first rebuilt panel,
// measured in the page's own clock.
async function panelTime(browser, server) {
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
    storageState: { cookies: [], origins: [{ origin: server.origin, localStorage: pageStorage(server, DESKTOP) }] },
  });
  const page = await context.newPage();
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      const panel = document.getElementById('panel');
      if (panel && panel.querySelector('.sec')) {
        window.__qvPanelAt = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(server.link);
  await page.waitForFunction(() => window.__qvPanelAt !== undefined, null, { timeout: 20000 });
  const { ms, dcl } = await page.evaluate(() => ({
    ms: window.__qvPanelAt,
    dcl: performance.getEntriesByType('navigation')[0].domContentLoadedEventStart,
  }));
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await page.evaluate(() => performance.memory.usedJSHeapSize);
  await context.close();
  return { ms, dcl, heap };
}

// A square of `side` metres near the start view, as [lat, lon] corners.
function square(side) {
  const lat0 = 35.955;
  const lon0 = 14.36;
  const dlat = side / 111320;
  const dlon = side / (111320 * Math.cos((lat0 * Math.PI) / 180));
  return [[lat0, lon0], [lat0 + dlat, lon0], [lat0 + dlat, lon0 + dlon], [lat0, lon0 + dlon]];
}

// A desktop page, optionally with stored parameters, long tasks recorded.
async function openDesktop(browser, server, params) {
  const storage = params ? [...DESKTOP, { name: 'qv3_params', value: JSON.stringify(params) }] : DESKTOP;
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
    storageState: { cookies: [], origins: [{ origin: server.origin, localStorage: pageStorage(server, storage) }] },
  });
  const page = await context.newPage();
  await page.addInitScript(watchLongTasks);
  // The page's test interface (window.QVTest) drives the runs.
  await page.addInitScript(() => { window.__qvTestApi = true; });
  await page.goto(server.link);
  await page.waitForSelector('#panel .sec', { state: 'attached', timeout: 20000 });
  await page.waitForFunction(() => typeof QVTest.map === 'object' && QVTest.map !== null, null, { timeout: 20000 });
  return { context, page };
}

// Waits until a plan newer than `seq` is drawn and the busy pill is gone, then
// for two painted frames and a quiet spell; returns the long tasks since `from`.
async function settled(page, seq, from, timeout) {
  await page.waitForFunction((s) => QVTest.PLAN.seq > s && QVTest.last !== null && !document.getElementById('busy').classList.contains('on'), seq, { timeout });
  return page.evaluate(async (t0) => {
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await new Promise((r) => setTimeout(r, 500));
    const tasks = window.__qvLong.filter(([at]) => at >= t0).map(([, d]) => d);
    return { longest: tasks.length ? Math.max(...tasks) : 0, frozen: tasks.reduce((a, b) => a + b, 0), photos: QVTest.last.stats.photos };
  }, from);
}

// Draws `ring`, then moves the front overlap slider: the long tasks of each.
async function planAndReplan(page, ring, runs, timeout) {
  const first = await page.evaluate((r) => {
    const seq = QVTest.PLAN.seq;
    const from = performance.now();
    QVTest.setPoly(r);
    return { seq, from };
  }, ring);
  const plans = [await settled(page, first.seq, first.from, timeout)];
  for (let i = 0; i < runs; i++) {
    const next = await page.evaluate(() => {
      const seq = QVTest.PLAN.seq;
      const el = document.querySelector('#panel input[type=range][data-k="front_overlap"]');
      el.value = String(Number(el.value) + (Number(el.value) > 80 ? -1 : 1));
      el.dispatchEvent(new Event('input', { bubbles: true }));
      // The slider's own handler is not part of the re-plan.
      return { seq, from: performance.now() };
    });
    plans.push(await settled(page, next.seq, next.from, timeout));
  }
  return plans;
}

// The 10 ha area map: the longest task of each re-plan after the first plan.
async function replanSmall(browser, server) {
  const { context, page } = await openDesktop(browser, server);
  try {
    const plans = await planAndReplan(page, square(316), RUNS, 30000);
    return plans.slice(1).map((p) => p.longest);
  } finally {
    await context.close();
  }
}

// The 10 km² oblique area map: first plan and one re-plan, each in a fresh page.
async function largeAnswer(browser, server) {
  const { context, page } = await openDesktop(browser, server, LARGE_OBLIQUE);
  try {
    const bytes = { n: 0 };
    page.on('response', (r) => {
      if (r.url().endsWith('/api/plan')) bytes.n = Number(r.headers()['content-length']) || 0;
    });
    const [first, again] = await planAndReplan(page, square(3162), 1, 180000);
    return { first, again, bytes: bytes.n };
  } finally {
    await context.close();
  }
}

// Input event on a slider to the moment the plan request leaves (seen by the
// browser's network layer, so wherever the page sends it from).
async function inputToRequest(browser, server) {
  const { context, page } = await openDesktop(browser, server);
  try {
    let sentAt = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/plan')) sentAt = Date.now(); });
    await page.evaluate((ring) => QVTest.setPoly(ring), square(316));
    await page.waitForFunction(() => QVTest.last !== null && !document.getElementById('busy').classList.contains('on'), null, { timeout: 30000 });
    const waits = [];
    for (let i = 0; i < RUNS; i++) {
      sentAt = 0;
      const at = Date.now();
      await page.evaluate(() => {
        const el = document.querySelector('#panel input[type=range][data-k="front_overlap"]');
        el.value = String(Number(el.value) + (Number(el.value) > 80 ? -1 : 1));
        el.dispatchEvent(new Event('input', { bubbles: true }));
      });
      while (!sentAt) await new Promise((r) => setTimeout(r, 2));
      waits.push(sentAt - at);
      await page.waitForFunction(() => !document.getElementById('busy').classList.contains('on'), null, { timeout: 30000 });
    }
    return waits;
  } finally {
    await context.close();
  }
}

// Draw time of one answer (synchronous part, and until the next frame is painted) and the heap after it.
async function drawTime(browser, server, params, ring) {
  const { context, page } = await openDesktop(browser, server);
  try {
    const answer = await page.evaluate(async ([p, r]) => {
      window.__qvAnswer = await QVTest.post('/api/plan', { polygon: r, params: { ...QVTest.P, ...p } });
      return { photos: window.__qvAnswer.stats.photos, missions: window.__qvAnswer.missions.length };
    }, [params, ring]);
    const runs = [];
    for (let i = 0; i < 3; i++) {
      runs.push(await page.evaluate(async () => {
        const a = window.__qvAnswer;
        // Every run draws afresh, as a new answer would be.
        for (const g of ['path', 'photos', 'cov']) QVTest.LG[g].clearLayers();
        const t0 = performance.now();
        QVTest.last = a;
        QVTest.draw(a);
        const sync = performance.now() - t0;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const frame = performance.now() - t0;
        // Until a layer drawn in slices is complete.
        if (typeof QVTest.RESULTS === 'object' && QVTest.RESULTS.painted) await QVTest.RESULTS.painted;
        return { sync, frame, whole: performance.now() - t0 };
      }));
    }
    // The page's own performance.memory is coarse without a flag: the heap is asked of the engine.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
    return {
      ...answer, sync: median(runs.map((r) => r.sync)), frame: median(runs.map((r) => r.frame)),
      whole: median(runs.map((r) => r.whole)), heap,
    };
  } finally {
    await context.close();
  }
}

// The 3D view with the 1 km² oblique plan: the time to build its scene, and
// the frame interval and the view's own work per frame while the timeline plays.
async function view3dFigures(browser, server) {
  const { context, page } = await openDesktop(browser, server, OBLIQUE);
  try {
    await page.evaluate((ring) => QVTest.setPoly(ring), square(1000));
    await page.waitForFunction(() => QVTest.last && QVTest.last.stats && QVTest.last.stats.photos > 1000 && !document.getElementById('busy').classList.contains('on'), null, { timeout: 120000 });
    const photos = await page.evaluate(() => QVTest.last.stats.photos);
    await page.click('#b3d');
    await page.waitForFunction(() => QVTest.V3.content !== null, null, { timeout: 60000 });
    const builds = [await page.evaluate(() => QVTest.V3.buildMs)];
    for (let i = 0; i < 4; i++) builds.push(await page.evaluate(() => { QVTest.build3D(); return QVTest.V3.buildMs; }));
    await page.click('#play3d');
    const frames = await page.evaluate(() => new Promise((resolve) => {
      const gaps = [];
      const work = [];
      let prev = performance.now();
      const end = prev + 4000;
      const step = (now) => {
        gaps.push(now - prev);
        work.push(QVTest.V3.frameMs);
        prev = now;
        if (now < end) requestAnimationFrame(step);
        else resolve({ gaps, work });
      };
      requestAnimationFrame(step);
    }));
    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await page.evaluate(() => performance.memory.usedJSHeapSize);
    return { photos, builds, frames, heap };
  } finally {
    await context.close();
  }
}

// The gap check choosing 2,000 photos of 10 MB (sparse files; every 100th
// carries a position): time until the gap request leaves, the longest gap
// between painted frames meanwhile, and the JS heap afterwards.
async function gapFigures(browser, server) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bench-gaps-'));
  const { context, page } = await openDesktop(browser, server);
  try {
    const files = [];
    for (let i = 0; i < 2000; i++) {
      const file = path.join(dir, `DJI_${String(i).padStart(4, '0')}.JPG`);
      const xmp = i % 100 === 0
        ? `<x:xmpmeta><rdf:Description drone-dji:GpsLatitude="+${(35.9536 + (i / 100) * 0.0001).toFixed(6)}" drone-dji:GpsLongitude="+14.361000"/></x:xmpmeta>`
        : '';
      fs.writeFileSync(file, Buffer.concat([Buffer.from([0xff, 0xd8]), Buffer.from(xmp, 'latin1')]));
      fs.truncateSync(file, 10 * 1024 * 1024);
      files.push(file);
    }
    await page.evaluate((ring) => QVTest.setPoly(ring), square(316));
    await page.waitForFunction(() => QVTest.last !== null, null, { timeout: 30000 });
    await page.evaluate(() => { QVTest.OPEN_STATE['After the flight: gap check'] = true; QVTest.render(); });
    await page.setInputFiles('#gapFiles', files);
    const figures = await page.evaluate(() => new Promise((resolve) => {
      const send = window.fetch;
      let longest = 0;
      let prev = performance.now();
      let done = false;
      const t0 = prev;
      const step = (now) => {
        longest = Math.max(longest, now - prev);
        prev = now;
        if (!done) requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
      window.fetch = (url, ...rest) => {
        if (String(url).endsWith('/api/gaps')) {
          done = true;
          resolve({ ms: performance.now() - t0, longest });
        }
        return send(url, ...rest);
      };
      document.getElementById('gapGo').click();
    }));
    await page.waitForFunction(() => !QVTest.GAP.busy, null, { timeout: 60000 });
    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
    return { ...figures, heap };
  } finally {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// ---- running and printing -------------------------------------------------------

const ms = (v) => `${v.toFixed(0)} ms`;
const mib = (v) => `${(v / 1048576).toFixed(1)} MiB`;
const spread = (vs) => `${ms(median(vs))} (${Math.min(...vs).toFixed(0)}-${Math.max(...vs).toFixed(0)})`;
const longest = (v) => (v > 0 ? ms(v) : 'none over 50 ms');

// The figures, each a label, a goal, and how to measure and show it for one build.
const FIGURES = [
  ['navigation to a built panel', 'target < 300 ms', async (b, s) => {
    const runs = [];
    for (let i = 0; i < RUNS; i++) runs.push(await panelTime(b, s));
    return [
      spread(runs.map((r) => r.ms)),
      `DOMContentLoaded ${ms(median(runs.map((r) => r.dcl)))}`,
      `JS heap ${mib(median(runs.map((r) => r.heap)))}`,
    ];
  }],
  ['input event to plan request', 'target 220 ms plus a few', async (b, s) => [spread(await inputToRequest(b, s))]],
  ['longest task after a 10 ha re-plan', 'target < 50 ms', async (b, s) => {
    const runs = await replanSmall(b, s);
    return [`median ${longest(median(runs))}, worst ${longest(Math.max(...runs))} (${runs.length} re-plans)`];
  }],
  ['10 km² oblique answer', 'target < 500 ms in any one task', async (b, s) => {
    const r = await largeAnswer(b, s);
    return [
      `${r.first.photos} photos, ${(r.bytes / 1e6).toFixed(1)} MB`,
      `first plan: longest task ${longest(r.first.longest)}, frozen ${ms(r.first.frozen)}`,
      `re-plan: longest task ${longest(r.again.longest)}, frozen ${ms(r.again.frozen)}`,
    ];
  }],
  ['draw 10 ha area map', 'target < 100 ms', async (b, s) => {
    const r = await drawTime(b, s, {}, square(316));
    return [`${r.photos} photos: ${ms(r.sync)} synchronous, next frame ${ms(r.frame)}, complete ${ms(r.whole)}`, `JS heap ${mib(r.heap)}`];
  }],
  ['draw 1 km² oblique area map', 'target < 1500 ms', async (b, s) => {
    const r = await drawTime(b, s, OBLIQUE, square(1000));
    return [`${r.photos} photos: ${ms(r.sync)} synchronous, next frame ${ms(r.frame)}, complete ${ms(r.whole)}`, `JS heap ${mib(r.heap)}`];
  }],
  ['3D view on the 1 km² oblique map', 'target < 8 ms own work per frame', async (b, s) => {
    const v3 = await view3dFigures(b, s);
    const gaps = v3.frames.gaps.slice(1);
    const work = v3.frames.work.slice(1);
    return [
      `${v3.photos} photos, scene build median ${ms(median(v3.builds))}`,
      `own work per frame median ${median(work).toFixed(1)} ms, 95th percentile ${percentile(work, 0.95).toFixed(1)} ms`,
      `frame interval median ${median(gaps).toFixed(1)} ms (${gaps.length} frames)`,
      `JS heap ${mib(v3.heap)}`,
    ];
  }],
  ['gap check, 2,000 photos of 10 MB', 'longest time between frames', async (b, s) => {
    const gap = await gapFigures(b, s);
    return [`read in ${(gap.ms / 1000).toFixed(1)} s, longest between frames ${ms(gap.longest)}`, `JS heap ${mib(gap.heap)}`];
  }],
];

const baseAt = process.argv.indexOf('--base');
const baseDir = baseAt >= 0 ? path.resolve(process.argv[baseAt + 1] || '') : null;
if (baseDir && !fs.existsSync(path.join(baseDir, 'quorvane'))) {
  console.error(`web bench: no program in ${baseDir}`);
  process.exit(2);
}
const builds = [];
const browser = await launchChromium();
try {
  if (baseDir) builds.push({ label: 'base', server: Object.assign(await startQuorvane({ build: baseDir }), { keepsInBrowser: true }) });
  builds.push({ label: 'this', server: await startQuorvane() });
  console.log(`web: load average ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} on ${os.cpus().length} cores` +
    (baseDir ? `; base ${baseDir}` : ''));
  for (const [label, goal, measure] of FIGURES) {
    const shown = [];
    for (const b of builds) shown.push(await measure(browser, b.server));
    console.log(`web: ${label} (${goal}):`);
    shown[0].forEach((_, k) => {
      console.log(`    ${builds.map((b, j) => `${baseDir ? `${b.label}: ` : ''}${shown[j][k]}`).join('  |  ')}`);
    });
  }
  console.log(`web: load average after ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await browser.close();
  for (const b of builds) b.server.stop();
}
