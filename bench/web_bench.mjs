// Page benchmark: starts the real server and headless Chromium and prints,
// for this machine and run, the time from navigation to a built settings
// panel (and the share before DOMContentLoaded) and the page's JS heap after
// it, the time from an input event to the plan request, and the time to draw
// the answers of a 10 ha area map and of a 1 km² oblique area map (about
// 94,000 photos), the 3D view's figures, and the gap check's reading of 2,000
// photos of 10 MB. Run by `make bench`.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium, startQuorvane } from '../tests/web/harness.mjs';

const RUNS = 7;
const DESKTOP = [
  { name: 'qv_ui', value: 'desktop' },
  { name: 'qv_cfg', value: JSON.stringify({ tap_start: false }) },
];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// One fresh context per run: navigation start to the first rebuilt panel,
// measured in the page's own clock.
async function panelTime(browser, server) {
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
    storageState: { cookies: [], origins: [{ origin: server.base, localStorage: DESKTOP }] },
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

async function openDesktop(browser, server) {
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
    storageState: { cookies: [], origins: [{ origin: server.base, localStorage: DESKTOP }] },
  });
  const page = await context.newPage();
  await page.goto(server.link);
  await page.waitForSelector('#panel .sec', { timeout: 20000 });
  return { context, page };
}

// Input event on a slider to the moment the plan request leaves, in the page's clock.
async function inputToRequest(page) {
  await page.evaluate(async (ring) => {
    const send = window.fetch;
    window.fetch = (url, ...rest) => {
      if (String(url).endsWith('/api/plan')) window.__qvSentAt = performance.now();
      return send(url, ...rest);
    };
    setPoly(ring);
    await new Promise((r) => setTimeout(r, 3000));
  }, square(316));
  const waits = [];
  for (let i = 0; i < RUNS; i++) {
    waits.push(await page.evaluate(async () => {
      window.__qvSentAt = undefined;
      const el = document.querySelector('#panel input[type=range][data-k="front_overlap"]');
      el.value = String(Number(el.value) + (el.value > 80 ? -1 : 1));
      const at = performance.now();
      el.dispatchEvent(new Event('input', { bubbles: true }));
      while (window.__qvSentAt === undefined) await new Promise((r) => setTimeout(r, 2));
      const ms = window.__qvSentAt - at;
      await new Promise((r) => setTimeout(r, 1500));
      return ms;
    }));
  }
  return waits;
}

// Draw time of one answer (synchronous part, and until the next frame is painted) and the heap after it.
async function drawTime(page, params, ring) {
  const answer = await page.evaluate(async ([p, r]) => {
    window.__qvAnswer = await post('/api/plan', { polygon: r, params: { ...P, ...p } });
    return { photos: window.__qvAnswer.stats.photos, missions: window.__qvAnswer.missions.length };
  }, [params, ring]);
  const runs = [];
  for (let i = 0; i < 3; i++) {
    runs.push(await page.evaluate(async () => {
      const a = window.__qvAnswer;
      const t0 = performance.now();
      last = a;
      draw(a);
      const sync = performance.now() - t0;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return { sync, frame: performance.now() - t0 };
    }));
  }
  // The page's own performance.memory is coarse without a flag: the heap is asked of the engine.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  return { ...answer, sync: median(runs.map((r) => r.sync)), frame: median(runs.map((r) => r.frame)), heap };
}

// The 3D view with a plan of about 20,000 photos: the time to build its scene,
// and the frame interval and the view's own work per frame while the timeline plays.
const BIG_AREA = [[35.950, 14.355], [35.959, 14.355], [35.959, 14.366], [35.950, 14.366]];
async function view3dFigures(browser, server) {
  const params = { mission_type: 'grid', altitude: 34, front_overlap: 85, side_overlap: 80, battery_minutes: 40 };
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
    storageState: { cookies: [], origins: [{ origin: server.base, localStorage: [...DESKTOP, { name: 'qv3_params', value: JSON.stringify(params) }] }] },
  });
  const page = await context.newPage();
  await page.goto(server.link);
  await page.waitForFunction(() => typeof map === 'object' && map !== null, null, { timeout: 20000 });
  await page.evaluate((ring) => setPoly(ring), BIG_AREA);
  await page.waitForFunction(() => last && last.stats && last.stats.photos > 1000, null, { timeout: 60000 });
  const photos = await page.evaluate(() => last.stats.photos);
  await page.click('#b3d');
  await page.waitForFunction(() => V3.content !== null, null, { timeout: 60000 });
  const builds = [await page.evaluate(() => V3.buildMs)];
  for (let i = 0; i < 4; i++) builds.push(await page.evaluate(() => { build3D(); return V3.buildMs; }));
  await page.click('#play3d');
  const frames = await page.evaluate(() => new Promise((resolve) => {
    const gaps = [];
    const work = [];
    let prev = performance.now();
    const end = prev + 4000;
    const step = (now) => {
      gaps.push(now - prev);
      work.push(V3.frameMs);
      prev = now;
      if (now < end) requestAnimationFrame(step);
      else resolve({ gaps, work });
    };
    requestAnimationFrame(step);
  }));
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await page.evaluate(() => performance.memory.usedJSHeapSize);
  await context.close();
  return { photos, builds, frames, heap };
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
    await page.evaluate((ring) => setPoly(ring), square(316));
    await page.waitForFunction(() => last !== null, null, { timeout: 30000 });
    await page.evaluate(() => { OPEN_STATE['After the flight: gap check'] = true; render(); });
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
      $('gapGo').click();
    }));
    await page.waitForFunction(() => !GAP.busy, null, { timeout: 60000 });
    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
    return { ...figures, heap };
  } finally {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const server = await startQuorvane();
const browser = await launchChromium();
try {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await panelTime(browser, server));
  const times = runs.map((r) => r.ms);
  console.log(`web: navigation to a built panel: median ${median(times).toFixed(0)} ms ` +
    `(min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)}, ${RUNS} runs; target < 500 ms)`);
  console.log(`web: of which navigation to DOMContentLoaded (page and map scripts loaded and run): median ${median(runs.map((r) => r.dcl)).toFixed(0)} ms`);
  console.log(`web: JS heap after boot: ${(median(runs.map((r) => r.heap)) / 1048576).toFixed(1)} MiB`);

  const { context, page } = await openDesktop(browser, server);
  const waits = await inputToRequest(page);
  console.log(`web: input event to plan request: median ${median(waits).toFixed(0)} ms ` +
    `(min ${Math.min(...waits).toFixed(0)}, max ${Math.max(...waits).toFixed(0)}, ${RUNS} runs; target 220 ms plus a few)`);
  const cases = [
    ['10 ha area map', {}, square(316), 100],
    ['1 km² oblique area map', { grid_pattern: 'oblique5', altitude: 32, front_overlap: 85, side_overlap: 75 }, square(1000), 1500],
  ];
  for (const [label, params, ring, target] of cases) {
    const r = await drawTime(page, params, ring);
    console.log(`web: draw ${label} (${r.photos} photos, ${r.missions} missions): ${r.sync.toFixed(0)} ms, ` +
      `next frame after ${r.frame.toFixed(0)} ms (median of 3; target < ${target} ms); ` +
      `JS heap ${(r.heap / 1048576).toFixed(1)} MiB`);
  }
  await context.close();
  const v3 = await view3dFigures(browser, server);
  const gaps = v3.frames.gaps.slice(1);
  const p95 = [...gaps].sort((a, b) => a - b)[Math.floor(gaps.length * 0.95)];
  console.log(`web: 3D view, ${v3.photos} photos: scene build median ${median(v3.builds).toFixed(0)} ms ` +
    `(first ${v3.builds[0].toFixed(0)} ms, ${v3.builds.length} builds)`);
  console.log(`web: 3D view playing: frame interval median ${median(gaps).toFixed(1)} ms, 95th percentile ${p95.toFixed(1)} ms ` +
    `(${gaps.length} frames; target < 33 ms); the view's own work median ${median(v3.frames.work).toFixed(1)} ms per frame`);
  console.log(`web: JS heap with the 3D view open: ${(v3.heap / 1048576).toFixed(1)} MiB`);
  const gap = await gapFigures(browser, server);
  console.log(`web: gap check, 2,000 photos of 10 MB: read in ${(gap.ms / 1000).toFixed(1)} s, ` +
    `longest time between painted frames ${gap.longest.toFixed(0)} ms; JS heap after ${(gap.heap / 1048576).toFixed(1)} MiB`);
} finally {
  await browser.close();
  server.stop();
}
