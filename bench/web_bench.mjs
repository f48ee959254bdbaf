// Page benchmark: starts the real server and headless Chromium and prints,
// for this machine and run, the time from navigation to a built settings
// panel and the page's JS heap after it. Run by `make bench`.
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
  const ms = await page.evaluate(() => window.__qvPanelAt);
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await page.evaluate(() => performance.memory.usedJSHeapSize);
  await context.close();
  return { ms, heap };
}

const server = await startQuorvane();
const browser = await launchChromium();
try {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await panelTime(browser, server));
  const times = runs.map((r) => r.ms);
  console.log(`web: navigation to a built panel: median ${median(times).toFixed(0)} ms ` +
    `(min ${Math.min(...times).toFixed(0)}, max ${Math.max(...times).toFixed(0)}, ${RUNS} runs; target < 500 ms)`);
  console.log(`web: JS heap after boot: ${(median(runs.map((r) => r.heap)) / 1048576).toFixed(1)} MiB`);
} finally {
  await browser.close();
  server.stop();
}
