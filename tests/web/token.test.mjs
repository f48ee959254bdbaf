// The access token: it reaches the page only in the link's fragment and stays
// in the planner's own origin, the link's name of this start. Another
// loopback server (another port) never receives it, and the images and forms
// its page aims at the planner's loopback address are refused before any
// work. The page keeps working after a reload; every start of the server
// makes a new token and a new name, so after a restart a page left open says
// so, and one opened without the link says how to get it; neither plans
// anything.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { ownContext, shot, startQuorvane, useSuite, withTestApi } from './harness.mjs';
import { DESKTOP, FIELD, outline, planned, ready } from './map_util.mjs';
import { DROP } from './proxy.mjs';

// Place searches that reach the outside service.
const searched = [];
const suite = useSuite({
  stub: (request) => {
    searched.push(request.url);
    return { status: 503, type: 'text/plain', body: 'stub' };
  },
});
const NO_TOKEN = 'Open Quorvane from the link it printed when it started.';
const RESTARTED = 'Quorvane was restarted - open the link it printed when it started.';

// A page of another program on 127.0.0.1 that tries the planner's API the
// ways a page can without the planner's help: an image and a form.
const other = { server: null, base: '', seen: [] };

function otherPage(planner) {
  const body = JSON.stringify({ cfg: { evil: 1 }, pad: '=' }).slice(0, -1);
  return `<!doctype html><title>other</title>
<img id="probe" src="${planner}/api/geocode?q=visitor">
<form method="POST" action="${planner}/api/settings" enctype="text/plain">
<input type="hidden" name='${body.replace(/'/g, '&#39;')}' value='"}'><button id="go">Go</button></form>`;
}

before(async () => {
  other.server = http.createServer((request, response) => {
    other.seen.push({ url: request.url, headers: request.headers });
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(otherPage(suite.base));
  });
  await new Promise((resolve) => other.server.listen(0, '127.0.0.1', resolve));
  other.base = `http://127.0.0.1:${other.server.address().port}`;
});

after(() => other.server.close());

// Every /api/ request of a page, with the headers it really carried.
function apiRequests(page, base) {
  const seen = [];
  page.on('request', (request) => {
    if (request.url().startsWith(`${base}/api/`)) seen.push(request.allHeaders().then((headers) => ({ url: request.url(), headers })));
  });
  return seen;
}

suite.test('the token stays in the planner\'s origin; another loopback page never gets it and is refused', async (page, { context }) => {
  await ready(page);
  assert.equal(new URL(page.url()).origin, suite.origin);
  assert.match(suite.origin, /^http:\/\/q-[a-z0-9]{26}\.localhost:\d+$/);
  const sent = apiRequests(page, suite.origin);
  // The address bar has lost the token; the page's own storage holds it.
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_token')), suite.token);
  await outline(page, FIELD);
  await planned(page);
  const download = page.waitForEvent('download');
  await page.click('#bExport');
  await download;
  const own = await Promise.all(sent);
  assert.ok(own.some((r) => r.url.endsWith('/api/plan')) && own.some((r) => r.url.endsWith('/api/export')));
  for (const r of own) assert.equal(r.headers.authorization, `Bearer ${suite.token}`, r.url);
  await shot(page, 'token-planner-1440x900');

  // The other program's page, in the same browser after the planner's.
  const visitor = await context.newPage();
  const tried = apiRequests(visitor, suite.base);
  // The browser keeps the image's answer from the page, so only the form's is read here.
  await Promise.all([visitor.waitForRequest(`${suite.base}/api/geocode?q=visitor`), visitor.goto(`${other.base}/`)]);
  const [form] = await Promise.all([visitor.waitForResponse(`${suite.base}/api/settings`), visitor.click('#go')]);
  assert.deepEqual([form.status(), await form.text()], [403, 'Cross-origin request refused']);
  const sentByVisitor = await Promise.all(tried);
  assert.deepEqual(sentByVisitor.map((r) => new URL(r.url).pathname).sort(), ['/api/geocode', '/api/settings']);
  for (const r of sentByVisitor) {
    assert.equal(r.headers.authorization, undefined, r.url);
    assert.ok(!String(r.headers.cookie || '').includes(suite.token), r.url);
  }
  assert.ok(!searched.some((url) => url.includes('visitor')), 'the image\'s search never reached the service');
  // The other server saw neither a cookie nor the token anywhere.
  assert.ok(other.seen.length > 0);
  for (const { url, headers } of other.seen) {
    assert.equal(headers.cookie, undefined, url);
    assert.ok(!JSON.stringify(headers).includes(suite.token), url);
  }
  // The form changed nothing.
  const settings = await (await page.request.get(`${suite.base}/api/settings`, { headers: suite.authHeaders() })).json();
  assert.ok(!JSON.stringify(settings).includes('evil'));
  await visitor.close();
}, {
  storage: DESKTOP,
});

suite.test('a link with a wrong token never replaces the right one: the page and a reload still work', async (page) => {
  await ready(page);
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_token')), suite.token);
  const sent = apiRequests(page, suite.origin);
  const planOnce = async () => {
    await ready(page);
    await outline(page, FIELD);
    await planned(page);
    assert.equal(await page.locator('main .bootfail').count(), 0);
  };
  // Any page can open such a link; it loads the planner anew (not a jump within the open page).
  const wrong = '0'.repeat(64);
  await page.goto('about:blank');
  await page.goto(`${suite.origin}/#token=${wrong}`);
  await planOnce();
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_token')), suite.token);
  await shot(page, 'token-wrong-link-1440x900');
  await page.reload();
  await planOnce();
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_token')), suite.token);

  // The wrong token was shown to the server once, to be checked, and never used for work.
  const requests = await Promise.all(sent);
  const withWrong = requests.filter((r) => r.headers.authorization === `Bearer ${wrong}`);
  assert.deepEqual(withWrong.map((r) => new URL(r.url).pathname), ['/api/settings']);
  const plans = requests.filter((r) => r.url.endsWith('/api/plan'));
  assert.ok(plans.length >= 2, `${plans.length} plans`);
  for (const r of plans) assert.equal(r.headers.authorization, `Bearer ${suite.token}`);
}, { storage: DESKTOP, allow: [/\/api\/settings/, /status of 403/] });

test('after a restart the page left open says so and drops its token; the earlier address opens nothing; the new link works', async () => {
  const own = await startQuorvane();
  const context = await ownContext(suite.browser, own, DESKTOP);
  try {
    const open = async () => {
      const page = await context.newPage();
      await withTestApi(page);
      return page;
    };
    const planOnce = async (page) => {
      await ready(page);
      await outline(page, FIELD);
      await planned(page);
      assert.equal(await page.locator('main .bootfail').count(), 0);
    };
    const stored = (page) => page.evaluate(() => localStorage.getItem('qv_token'));

    // A page opened from the first start's link keeps working after a reload.
    const earlier = await open();
    await earlier.goto(own.link);
    await planOnce(earlier);
    await earlier.reload();
    await planOnce(earlier);
    const first = { token: own.token, origin: own.origin };
    assert.equal(await stored(earlier), first.token);

    await own.restart();
    assert.notEqual(own.token, first.token, 'every start makes a new token');
    assert.notEqual(own.origin, first.origin, 'and a new name for the page');

    // Opened without the link, at the loopback address: no token, nothing planned.
    const later = await open();
    const sent = apiRequests(later, own.base);
    await later.goto(`${own.base}/`);
    const message = later.locator('main .bootfail');
    await message.waitFor();
    assert.equal(await message.textContent(), NO_TOKEN);
    assert.equal(await later.locator('#panel .sec').count(), 0);
    assert.deepEqual(await Promise.all(sent), []);

    // The link the new start printed.
    const plans = [];
    later.on('response', (response) => {
      if (response.url().endsWith('/api/plan')) plans.push(response.status());
    });
    await later.goto(own.link);
    await planOnce(later);
    assert.equal(new URL(later.url()).origin, own.origin);
    assert.equal(await stored(later), own.token);
    assert.ok(plans.length >= 1 && plans.every((status) => status === 200), plans.join());

    // The page left open from the first start: its next plan is refused, it
    // says why and drops its token; the new one never reaches its origin.
    const moved = FIELD.map(([lat, lon]) => [lat + 0.001, lon]);
    const refused = earlier.waitForResponse((r) => r.url().endsWith('/api/plan') && r.status() === 403
      && JSON.stringify(JSON.parse(r.request().postData()).polygon) === JSON.stringify(moved));
    await outline(earlier, moved);
    await refused;
    const toast = earlier.locator('.toast.crit .ttx');
    await toast.waitFor();
    assert.equal(await toast.textContent(), `⛔ Planning failed: ${RESTARTED}`);
    assert.equal(await stored(earlier), null);
    await shot(earlier, 'token-restarted-open-page-1440x900');
    // Reloaded (or restored with the browser's tabs), the earlier address is no
    // page of this start, and says why.
    const again = await earlier.reload();
    assert.deepEqual([again.status(), await again.text()], [403, RESTARTED]);
  } finally {
    await context.close();
    own.stop();
  }
});

// The remote controller's screen; the layout and text size of the settings
// come only with a page that could start.
const CONTROLLER = { storage: {}, viewport: { width: 960, height: 540 } };
const AT_DESK = { storage: DESKTOP, viewport: { width: 1440, height: 900 } };

for (const [what, stored, text, where, name] of [
  ['without a stored token', {}, NO_TOKEN, AT_DESK, 'none-1440x900'],
  ['with a token the server does not know', { qv_token: 'f'.repeat(64) }, RESTARTED, AT_DESK, 'stale-1440x900'],
  ['on the controller with a token the server does not know', { qv_token: 'f'.repeat(64) }, RESTARTED, CONTROLLER,
    'stale-960x540'],
]) {
  suite.test(`opened ${what}, the page says how to open it and plans nothing`, async (page) => {
    const sent = apiRequests(page, suite.origin);
    await page.goto(`${suite.origin}/`);
    const message = page.locator('main .bootfail');
    await message.waitFor();
    assert.equal(await message.textContent(), text);
    // All of it on the screen.
    const box = await message.boundingBox();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= where.viewport.width && box.y + box.height <= where.viewport.height,
      JSON.stringify(box));
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_token')), null);
    assert.equal(await page.locator('#panel .sec').count(), 0);
    const urls = (await Promise.all(sent)).map((r) => new URL(r.url).pathname);
    assert.ok(!urls.includes('/api/plan'), urls.join());
    if (!stored.qv_token) assert.deepEqual(urls, []);
    await shot(page, `token-missing-${name}`);
  }, { storage: { ...where.storage, ...stored }, viewport: where.viewport, open: false, allow: [/\/api\//, /Failed to load resource/] });
}

// Holds the page's check of the link's token at the proxy: the first
// /api/settings request carrying a token. `check` resolves to the held
// request's answer(reply): DROP, or forward's.
function holdTokenCheck() {
  let hold;
  const check = new Promise((resolve) => { hold = resolve; });
  let held = false;
  const proxy = (request, forward) => {
    if (held || request.url.pathname !== '/api/settings' || !request.headers.authorization) return forward();
    held = true;
    return new Promise((answer) => hold({ answer, forward }));
  };
  return { check, proxy };
}

// The server's answer about the link's token comes late (after a reload the
// pilot made meanwhile) or not at all: the link stays in the address until it
// comes, so the next page finds the token, keeps it and works.
for (const [what, name, lost] of [
  ['comes after a reload', 'late', false],
  ['never comes', 'unanswered', true],
]) {
  const held = holdTokenCheck();
  suite.test(`the link's token survives a reload when the server's answer about it ${what}`, async (page) => {
    const check = await held.check;
    assert.match(new URL(page.url()).hash, /^#token=/, 'the address keeps the link while it is unconfirmed');
    if (lost) {
      check.answer(DROP);
      // The page works on with the link's token, without keeping it.
      await ready(page);
      assert.equal(await page.evaluate(() => localStorage.getItem('qv_token')), null);
      assert.match(new URL(page.url()).hash, /^#token=/);
    }
    await page.reload();
    // The old page is gone: its check is answered into nothing.
    if (!lost) check.answer(await check.forward());
    await page.waitForSelector('#panel .sec, main .bootfail', { state: 'attached' });
    assert.equal(await page.locator('main .bootfail').count(), 0, 'the reloaded page asks for the link');
    await outline(page, FIELD);
    await planned(page);
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_token')), suite.token);
    assert.equal(new URL(page.url()).hash, '');
    await shot(page, `token-reload-${name}-1440x900`);
  }, { storage: DESKTOP, allow: [/\/api\/settings$/], proxy: held.proxy });
}
