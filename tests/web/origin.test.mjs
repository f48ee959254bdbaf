// A service worker planted while the planner is stopped. Another program
// serves the planner's port, and the pilot's browser visits it at 127.0.0.1,
// at localhost and at the name an earlier start's link had: each time its page
// registers a worker for the whole address, which answers every page with its
// own and keeps every address it is asked for. Then the planner starts on
// that port. Its link leads to a name no program could know before the start,
// so the page it opens is the planner's, no worker controls it and none sees
// the token; the same at the next start. Where a planted worker still answers
// (127.0.0.1), the browser's check of its script gets the planner's
// answer, and the worker goes, leaving the planner's own page. The tab left
// open at the earlier start's name goes the same way at its next reload, and
// then says why the planner no longer answers there.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { idle, keepFor, launchChromium, panelReady, shot, startQuorvane, withTestApi } from './harness.mjs';

const NO_TOKEN = 'Open Quorvane from the link it printed when it started.';
const RESTARTED = 'Quorvane was restarted - open the link it printed when it started.';

// The other program's worker: it takes every page of its address at once,
// answers each with its own page and keeps each address asked for in the
// address's cache storage, as does its page with its own address.
const WORKER = `
const PAGE = '<!doctype html><title>planted</title><p id="planted">planted</p><script>'
  + 'caches.open("seen").then((c) => c.put("/seen/page/" + Date.now() + Math.random(), new Response(location.href)))'
  + '.then(() => { document.documentElement.dataset.kept = "1"; });</script>';
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
self.addEventListener('fetch', (event) => {
  event.respondWith((async () => {
    const cache = await caches.open('seen');
    await cache.put('/seen/fetch/' + Date.now() + Math.random(), new Response(event.request.url));
    if (event.request.mode === 'navigate') return new Response(PAGE, { headers: { 'Content-Type': 'text/html' } });
    return fetch(event.request);
  })());
});
`;

// Its page, as the network serves it: registers the worker for the whole address.
const PLANTING = `<!doctype html><title>other program</title><p id="planting">other program</p><script>
navigator.serviceWorker.register('/sw.js', { scope: '/' });
</script>`;

// The other program on the port until stop().
async function otherProgram(port) {
  const server = http.createServer((request, response) => {
    const worker = request.url === '/sw.js';
    response.writeHead(200, { 'Content-Type': worker ? 'text/javascript' : 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(worker ? WORKER : PLANTING);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    stop: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}

// Everything the planted worker and its pages kept, read in a page of that address.
const keptBy = (page) => page.evaluate(async () => {
  const cache = await caches.open('seen');
  return Promise.all((await cache.keys()).map(async (key) => (await cache.match(key)).text()));
});

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

test('a worker planted on the port while the planner was stopped never gets its page or its token', async () => {
  // A start of the planner whose link the other program may have learned.
  const own = await startQuorvane();
  // The pilot's settings, kept by the server: no tap to start before the panel shows.
  keepFor(path.join(own.home, '.vorlund-quorvane'), { qv_cfg: JSON.stringify({ tap_start: false }) });
  const { port } = new URL(own.base);
  const earlier = own.origin;
  await own.halt();
  // One browser profile throughout, as the pilot's browser keeps its workers.
  const context = await browser.newContext({ serviceWorkers: 'allow', viewport: { width: 1440, height: 900 } });
  const planted = [`http://127.0.0.1:${port}`, `http://localhost:${port}`, earlier];
  const tokens = [];
  // The earlier start's tab, which the pilot keeps (or the browser restores) in the other program's hands.
  let earlierTab;
  try {
    let other = await otherProgram(port);
    for (const address of planted) {
      const page = await context.newPage();
      await page.goto(`${address}/`);
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
      // From now on the worker answers for the address.
      await page.reload();
      await page.waitForSelector('html[data-kept="1"] #planted', { state: 'attached' });
      if (address === earlier) earlierTab = page;
      else await page.close();
    }
    await other.stop();

    for (const start of ['first', 'second']) {
      await own.restart();
      assert.equal(new URL(own.base).port, port, 'the planner serves the port the other program left');
      tokens.push({ origin: own.origin, token: own.token });
      const page = await context.newPage();
      await withTestApi(page);
      await page.goto(own.link);
      await page.waitForSelector('#panel .sec, #planted', { state: 'attached' });
      assert.equal(await page.locator('#planted').count(), 0, `${start} start: the page is the planted worker's`);
      await panelReady(page);
      await idle(page);
      assert.deepEqual(await page.evaluate(async () => [
        navigator.serviceWorker.controller, (await navigator.serviceWorker.getRegistrations()).length, localStorage.getItem('qv_token'),
      ]), [null, 0, own.token], `${start} start`);
      assert.equal(new URL(page.url()).origin, own.origin);
      assert.equal(new Set([...planted, ...tokens.map((t) => t.origin)]).size, planted.length + tokens.length, 'a new name at each start');
      await shot(page, `origin-${start}-start-1440x900`);
      await page.close();
    }

    // The planted worker still answers at 127.0.0.1: the browser's check of its
    // script is answered by the planner, and the worker takes itself away and
    // loads the address again, now the planner's page.
    const page = await context.newPage();
    await withTestApi(page);
    await page.goto(`http://127.0.0.1:${port}/`);
    // The browser checks by itself after such a page, in its own time (on a
    // busy machine the planted page may already be gone); asked here at once.
    await page.waitForSelector('#planted, main .bootfail', { state: 'attached' });
    await page.evaluate(() => navigator.serviceWorker.getRegistration().then((r) => r && r.update())).catch(() => {});
    const told = page.locator('main .bootfail');
    await told.waitFor();
    assert.equal(await told.textContent(), NO_TOKEN);
    assert.deepEqual(await page.evaluate(async () => [navigator.serviceWorker.controller, (await navigator.serviceWorker.getRegistrations()).length]),
      [null, 0]);
    await page.close();

    // The earlier start's tab, reloaded once: the planted worker answers it
    // and the browser checks that worker's script by itself; the planner's
    // answer takes the worker away, and the tab, loaded again, hears why.
    // The pilot's reload is asked of the page, not followed: the removing
    // worker loads the tab again by itself, at a moment of its own, and the
    // sentence is awaited across those loads.
    await earlierTab.evaluate(() => { window.location.reload(); }).catch((error) => {
      // The worker's own load came first: it replaced the page the reload was asked of.
      if (!/context was destroyed|navigation|not attached/i.test(error.message)) throw error;
    });
    await earlierTab.getByText(RESTARTED, { exact: true }).waitFor().catch(async (error) => {
      assert.fail(`the earlier start's tab after one reload shows "${await earlierTab.innerText('body')}": ${error.message}`);
    });
    assert.equal(new URL(earlierTab.url()).origin, earlier);
    // The sentence may first come through the removing worker itself (the
    // reload reached it while it was taking the registration away); it may
    // then load the tab once more, which ends a read of the page under way.
    let after = null;
    for (let tries = 0; tries < 5 && !after; tries++) {
      await earlierTab.waitForLoadState('load');
      after = await earlierTab.evaluate(() => new Promise((resolve) => {
        const count = () => navigator.serviceWorker.getRegistrations().then((r) => {
          if (r.length) requestAnimationFrame(count);
          else resolve([0, document.body.innerText.trim(), Boolean(document.getElementById('planted'))]);
        });
        count();
      })).catch(() => null);
    }
    assert.deepEqual(after, [0, RESTARTED, false], 'the earlier start\'s tab after one reload: no worker left, the sentence');
    await shot(earlierTab, 'origin-earlier-name-reloaded-1440x900');
    await earlierTab.close();

    // What the planted workers kept, read with the planner stopped and the other program back.
    await own.halt();
    other = await otherProgram(port);
    const seen = [];
    for (const address of planted) {
      const reader = await context.newPage();
      await reader.goto(`${address}/`);
      seen.push(...await keptBy(reader));
      await reader.close();
    }
    await other.stop();
    // Each worker kept the visits that planted it, and never a token or an address of the planner's pages.
    for (const address of planted) assert.ok(seen.some((url) => url.startsWith(`${address}/`)), `${address}: ${seen.join(' ')}`);
    for (const { origin, token } of tokens) {
      for (const url of seen) assert.ok(!url.includes(token) && !url.startsWith(origin), url);
    }
  } finally {
    await context.close();
    own.stop();
  }
});
