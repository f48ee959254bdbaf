// Browser test harness shared by every tests/web/*.test.mjs file.
//
// useSuite() starts, for one test file, the real server (port 0, a temporary
// HOME, outside services pointed at a loopback stub) and Debian's headless
// Chromium; suite.test() gives every test a fresh browser context with the
// page opened (through the access-token link the server prints) and
// fails the test on a page error, a console error, a security-policy
// violation or a failed request to the page's own origin.
//
// Two addresses of one server: `origin`, the page's own (the link's random
// ".localhost" name and the port), and `base`, http://127.0.0.1:{port}, where
// the tests' own requests reach the API with the token, as scripts do.
import { spawn } from 'node:child_process';
import dns from 'node:dns';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startProxy } from './proxy.mjs';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD = process.env.QV_BUILD || path.join(ROOT, 'build');
export const SHOTS = path.join(BUILD, 'web-shots');
export const PYTHON = '/usr/bin/python3';
const CHROMIUM = process.env.QV_CHROMIUM || '/usr/bin/chromium-headless-shell';

// The tools are installed into the build folder, not the checkout.
const requireBuilt = createRequire(path.join(BUILD, 'npm', 'noop.js'));
export const { chromium } = requireBuilt('playwright-core');

// The map tiles fail as they fail offline: the browser finds no outside name.
const TILE_HOSTS = /(^|\.)(arcgisonline\.com|basemaps\.cartocdn\.com)$/;
const RUNNING = /is running at (http:\/\/127\.0\.0\.1:\d+)/;
// Older builds (benchmarked as a base) opened the page at 127.0.0.1, some with the token in the query.
const TOKEN_LINK = /Open this link in your browser: (http:\/\/(?:127\.0\.0\.1|q-[a-z0-9]{26}\.localhost):\d+\/[#?]token=[0-9a-f]{64})/;
const START_TIMEOUT_MS = 15000;
// The forecast loads by itself after the first plan; unless a test's stub
// answers it, the weather service is unreachable and the server says so.
const ALWAYS_ALLOWED = [/\/api\/weather\?/];
// What a page says when it could not read what is kept as it opened: from then
// on it keeps nothing. Unless a test breaks that read on purpose (openPage's
// `notRead`), a page that says it fails the test.
export const NOT_READ = 'The planner did not answer as this page opened, so nothing here is kept or saved - check that Quorvane is still running, then reload this page.';

// Every outside name resolves to nothing: no test reaches the internet, and no
// request of a page passes through this process. The browser itself takes
// localhost and every name under it to the loopback address.
// No zygote: it both starts each page's process and reaps the ended ones, so a
// reap the kernel is slow to finish (seen taking minutes on a loaded machine)
// held every page opened after it; without it a page's process starts on its own.
const LAUNCH_ARGS = ['--no-sandbox', '--no-zygote', '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost , EXCLUDE *.localhost',
  '--disable-gpu', '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];

// Resolves after the page has drawn `n` more frames: scroll and resize events,
// layout and Leaflet's frame-timed updates of what came before have run.
export function frames(page, n = 2) {
  return page.evaluate((k) => new Promise((resolve) => {
    const step = (left) => (left ? requestAnimationFrame(() => step(left - 1)) : resolve());
    step(k);
  }), n);
}

// A loopback stand-in for the outside services (elevation, geocoder, weather,
// Overpass): the handler gets (request, body) and returns {status, type, body}.
async function startStub(handler) {
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', () => {
      const reply = handler(request, Buffer.concat(chunks).toString('utf8'));
      response.writeHead(reply.status || 200, { 'Content-Type': reply.type || 'application/json' });
      response.end(reply.body || '');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

const unavailable = () => ({ status: 503, type: 'text/plain', body: 'stub: no outside service in tests' });

// Addresses of this machine only: 127.0.0.1, localhost and the names under it.
export function onLoopback(url) {
  const { hostname } = new URL(url);
  return hostname === '127.0.0.1' || hostname === 'localhost' || hostname.endsWith('.localhost');
}

// The browser takes every name under .localhost to the loopback address
// itself; this process asks the system, which may not know them. The requests
// Playwright makes here for a page (a route's fetch) find them as the browser does.
const systemLookup = dns.promises.lookup;
dns.promises.lookup = function lookup(hostname, options = {}) {
  if (!String(hostname).toLowerCase().endsWith('.localhost')) return systemLookup.call(this, hostname, options);
  const family = typeof options === 'number' ? options : options.family;
  const found = family === 6 || family === 'IPv6' ? [] : [{ address: '127.0.0.1', family: 4 }];
  if (options.all) return Promise.resolve(found);
  return found.length ? Promise.resolve(found[0]) : Promise.reject(Object.assign(new Error(`${hostname}: no IPv6 address`), { code: 'ENOTFOUND' }));
};

// Starts the program as a server and waits for its address and its access
// link.
export async function startServer({ home, env, build, port = 0 }) {
  const child = spawn(path.join(build || BUILD, 'quorvane'), ['--no-browser', '--port', String(port)], {
    env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  const seen = (pattern) => (pattern.exec(out) || [])[1];
  // Checked again on each piece of output and on exit; `ms` only bounds a server that never answers.
  const waitFor = (pattern, ms) => new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      child.stdout.off('data', check);
      child.stderr.off('data', check);
      child.off('exit', check);
      resolve(seen(pattern));
    };
    const check = () => {
      if (seen(pattern) || child.exitCode !== null || child.signalCode !== null) done();
    };
    const timer = setTimeout(done, ms);
    child.stdout.on('data', check);
    child.stderr.on('data', check);
    child.on('exit', check);
    check();
  });
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const base = await waitFor(RUNNING, START_TIMEOUT_MS);
  if (!base) {
    child.kill('SIGKILL');
    throw new Error(`the server did not start: ${out}`);
  }
  const link = await waitFor(TOKEN_LINK, START_TIMEOUT_MS);
  if (!link) {
    child.kill('SIGKILL');
    throw new Error(`the server printed no access link: ${out}`);
  }
  return { child, base, origin: new URL(link).origin, link, token: link.slice(-64) };
}

// The programs a test server may run, as links in a folder of this process:
// curl and the shell tools of the controller's file walk. The server's PATH
// holds nothing else (a test that wants a device gives PATH itself): where an
// adb is installed, the controller routes would start a real adb server that
// outlives the tests.
const SERVER_TOOLS = ['curl', 'python3', 'sh', 'cat', 'cmp', 'cp', 'date', 'find', 'grep', 'head', 'id', 'ln', 'ls',
  'mkdir', 'mv', 'rm', 'sleep', 'sort', 'stat', 'touch', 'tr'];
let serverTools = '';
function serverPath() {
  if (serverTools) return serverTools;
  serverTools = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-web-tools-'));
  process.on('exit', () => fs.rmSync(serverTools, { recursive: true, force: true }));
  for (const name of SERVER_TOOLS) {
    const found = ['/usr/bin', '/bin'].map((dir) => path.join(dir, name)).find((file) => fs.existsSync(file));
    if (found) fs.symlinkSync(found, path.join(serverTools, name));
  }
  return serverTools;
}

// The server with a temporary HOME and the outside services on a loopback
// stub; stop() ends both and removes the HOME. Options: stub, env, and build
// (another build folder whose program runs instead of this one's).
export async function startQuorvane(options = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-web-'));
  const stub = await startStub(options.stub || unavailable);
  const env = {
    PATH: serverPath(), HOME: home, LANG: 'C.UTF-8',
    // The mark of this test run's processes, looked for once the run is over.
    ...(process.env.QV_SUITE ? { QV_SUITE: process.env.QV_SUITE } : {}),
    QV_ELEVATION_URL: stub.url, QV_GEOCODER_URL: stub.url, QV_OPENMETEO_URL: stub.url, QV_OVERPASS_URL: stub.url,
    ...options.env,
  };
  let server;
  try {
    server = await startServer({ home, env, build: options.build });
  } catch (error) {
    stub.server.close();
    fs.rmSync(home, { recursive: true, force: true });
    throw error;
  }
  const ended = async () => {
    server.child.kill('SIGKILL');
    if (server.child.exitCode === null && server.child.signalCode === null) await new Promise((resolve) => server.child.once('exit', resolve));
  };
  const started = {
    home, stub, env, base: server.base, origin: server.origin, link: server.link, token: server.token,
    // The headers of a request the test makes itself to the API.
    authHeaders: () => ({ Authorization: `Bearer ${server.token}` }),
    // A new process on the same port and HOME, as after closing the window and starting again.
    restart: async () => {
      await ended();
      server = await startServer({ home, env, port: new URL(server.base).port });
      Object.assign(started, { base: server.base, origin: server.origin, link: server.link, token: server.token });
    },
    // The window closed: the port is free until restart().
    halt: ended,
    stop: () => {
      server.child.kill('SIGKILL');
      stub.server.close();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  return started;
}

// Before the page's scripts run: the page then puts its test interface on
// window.QVTest. A test that opens a page of its own calls this first.
export function withTestApi(page) {
  return page.addInitScript(() => { window.__qvTestApi = true; });
}

// QV_CPU_SLOWDOWN=4: every page the tests open (pop-ups and pages of a
// test's own context too) runs its scripts four times slower, through
// Chromium's CPU throttling, so that a race that shows only on a loaded
// machine shows on any.
const CPU_SLOWDOWN = Number(process.env.QV_CPU_SLOWDOWN) || 1;

function slowDown(page) {
  return page.context().newCDPSession(page)
    .then((session) => session.send('Emulation.setCPUThrottlingRate', { rate: CPU_SLOWDOWN }))
    .catch(() => {}); // a page closed before it could be slowed
}

export async function launchChromium() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: LAUNCH_ARGS, headless: true });
  if (CPU_SLOWDOWN <= 1) return browser;
  const slowed = new WeakMap();
  const slow = (page) => {
    if (!slowed.has(page)) slowed.set(page, slowDown(page));
    return slowed.get(page);
  };
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    // Waits bound work the slowed page does more slowly, not races: scaled with it.
    context.setDefaultTimeout(30000 * CPU_SLOWDOWN);
    context.on('page', slow);
    const newPage = context.newPage.bind(context);
    // A page the test opens is slowed before it loads anything.
    context.newPage = async () => {
      const page = await newPage();
      await slow(page);
      return page;
    };
    return context;
  };
  return browser;
}

// One server and one browser per test file. Options: stub (outside-service
// handler), env (more environment for the server).
export function useSuite(options = {}) {
  const suite = {
    home: '', base: '', origin: '', link: '', token: '', browser: null, stop: null,
    appDir: () => path.join(suite.home, '.vorlund-quorvane'),
    pages: new Set(), // the pages of openPage still open
    notReadSaid: [], // pages of the running test that said NOT_READ unasked, the test's own or others it opened
    proxy: null, // started for the first page opened through it (openPage's `proxy`)
  };

  before(async () => {
    const started = await startQuorvane(options);
    Object.assign(suite, started);
    suite.browser = await launchChromium();
  });

  after(async () => {
    if (suite.browser) await suite.browser.close();
    if (suite.proxy) suite.proxy.close();
    if (suite.stop) suite.stop();
  });

  // A new install: the server started again on a new HOME, its app folder and store empty.
  suite.newInstall = async () => {
    suite.stop();
    suite.stop = null;
    Object.assign(suite, await startQuorvane(options));
  };

  // The server's settings file, as GET /api/settings will read it (null removes it).
  suite.writeSettings = (cfg) => {
    const file = path.join(suite.appDir(), 'settings.json');
    fs.mkdirSync(suite.appDir(), { recursive: true });
    if (cfg === null) fs.rmSync(file, { force: true });
    else fs.writeFileSync(file, JSON.stringify(cfg));
  };

  // Opens a fresh context and page: a new browser profile. Options: viewport,
  // storage (what the page keeps before it loads, seeded into the app folder
  // and the browser: see keepFor; without it nothing is seeded, and what the
  // server keeps stays as it is), browser (entries put into
  // the origin's local storage as they are), allow (regexps of same-origin
  // addresses that may fail), proxy (the page opened through the suite's
  // loopback proxy, see proxy.mjs: true, or the handler that answers its
  // requests; the test's `proxy` changes it later), hasTouch, open (false: do
  // not navigate), notRead (a page of the context may say NOT_READ).
  // Resolves to { page, context, problems, saves, origin, link, proxy }: the
  // page's origin and link, the proxy's when it goes through one.
  suite.openPage = async (opts = {}) => {
    let proxy = null;
    if (opts.proxy) {
      suite.proxy = suite.proxy || await startProxy(() => suite);
      proxy = suite.proxy;
      proxy.handle(typeof opts.proxy === 'function' ? opts.proxy : null);
    }
    const origin = proxy ? proxy.origin : suite.origin;
    const link = proxy ? proxy.link : suite.link;
    // The pages still open have sent what they keep: their writes on the way
    // would land over what this page is given.
    for (const open of suite.pages) await settleKept(open, false);
    const inBrowser = { ...(opts.storage ? keepFor(suite.appDir(), opts.storage) : {}), ...(opts.browser || {}) };
    const context = await suite.browser.newContext({
      viewport: opts.viewport || { width: 1440, height: 900 },
      hasTouch: Boolean(opts.hasTouch),
      // An origin listed here costs a page opened and loaded before the test's own,
      // so one is listed only when it has something to hold.
      storageState: {
        cookies: [],
        origins: Object.keys(inBrowser).length
          ? [{ origin, localStorage: Object.entries(inBrowser).map(([name, value]) => ({ name, value })) }] : [],
      },
    });
    const problems = [];
    context.on('page', (opened) => {
      suite.pages.add(opened);
      opened.on('close', () => suite.pages.delete(opened));
    });
    const allowed = (url) => [...ALWAYS_ALLOWED, ...(opts.allow || [])].some((re) => re.test(url));
    // Watched, not routed: the map tiles are the only outside requests a page makes.
    context.on('request', (request) => {
      const url = new URL(request.url());
      if (/^https?:$/.test(url.protocol) && !onLoopback(url.href) && !TILE_HOSTS.test(url.hostname)) problems.push(`outside request: ${url.href}`);
    });
    const saves = settingsSaves(context, origin);
    if (!opts.notRead) await watchNotRead(context, (text) => { problems.push(text); suite.notReadSaid.push(text); });
    const page = await context.newPage();
    await withTestApi(page);
    await page.exposeBinding('__qvViolation', (_source, text) => problems.push(`security policy: ${text}`));
    await page.addInitScript(() => {
      // Full-screen requests are kept, so that a test ends only after the window has changed.
      window.__qvFullScreen = [];
      const ask = Element.prototype.requestFullscreen;
      Element.prototype.requestFullscreen = function (...args) {
        const asked = ask.apply(this, args);
        window.__qvFullScreen.push(Promise.resolve(asked).catch(() => {}));
        return asked;
      };
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__qvViolation(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'}`);
      });
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      const where = message.location() ? message.location().url || '' : '';
      if (allowed(where) || allowed(message.text())) return;
      // A map tile not loaded, as offline.
      if (/^https?:/.test(where) && TILE_HOSTS.test(new URL(where).hostname)) return;
      problems.push(`console error: ${message.text()} ${where}`);
    });
    page.on('dialog', (dialog) => {
      problems.push(`dialog opened: ${dialog.message()}`);
      dialog.dismiss().catch(() => {});
    });
    page.on('requestfailed', (request) => {
      const url = request.url();
      const reason = request.failure().errorText;
      // A reload or navigation cancels what the old page had in flight.
      if (reason === 'net::ERR_ABORTED') return;
      if (url.startsWith(origin) && !allowed(url)) problems.push(`request failed: ${url} ${reason}`);
    });
    page.on('response', (response) => {
      const url = response.url();
      if (url.startsWith(origin) && response.status() >= 400 && !allowed(url)) problems.push(`HTTP ${response.status()}: ${url}`);
    });
    if (opts.open !== false) await page.goto(link, { waitUntil: 'load' });
    return { page, context, problems, saves, origin, link, proxy };
  };

  // A test with its own page: fails when anything in the page went wrong.
  // Every test starts from nothing kept (no settings, no working state, a new
  // browser profile) unless its `storage` seeds some, and ends with none of its saves still on the way:
  // the server is shared by the file's tests, and a late save would change the next one's layout.
  suite.test = (name, body, opts = {}) => test(name, { skip: opts.skip }, async () => {
    if (opts.newInstall) await suite.newInstall();
    suite.writeSettings(null);
    fs.rmSync(path.join(suite.appDir(), 'work.json'), { force: true });
    suite.notReadSaid = [];
    const opened = await suite.openPage(opts);
    try {
      await body(opened.page, opened).catch((error) => {
        // A wait that timed out often has its cause in what the page said: both are reported.
        const said = [...new Set([...opened.problems, ...suite.notReadSaid])];
        if (said.length && error instanceof Error) error.message += `\nthe page reported:\n${said.join('\n')}`;
        throw error;
      });
      // One round trip, after any full-screen change the page asked for: what the
      // page reported before it has reached the listeners.
      await opened.page.evaluate(() => Promise.all(window.__qvFullScreen || [])).catch(() => {});
      const problems = [...new Set([...opened.problems, ...suite.notReadSaid])];
      if (problems.length) throw new Error(`the page reported:\n${problems.join('\n')}`);
    } finally {
      await settleKept(opened.page, true);
      await opened.saves.stop();
      await opened.context.close();
      if (opened.proxy) opened.proxy.handle(null);
    }
  });

  return suite;
}

// What the page keeps over a reload, as the test's `storage` entries name it:
// the settings (qv_cfg) and the parameters and working state (qv3_params,
// qv_work) are kept by the server in the app folder, so they are written
// there; the rest (qv_ui, qv_token) stays in the browser, where the page
// finds it (and carries qv_ui into the settings).
// The settings already on the server are laid over qv_cfg, as the page used
// to lay its server's copy over what its browser held; the working state is
// the test's alone, as a fresh browser's storage was.
export function keepFor(appDir, storage) {
  const { qv_cfg: cfg, qv3_params: params, qv_work: work, ...browser } = storage;
  fs.mkdirSync(appDir, { recursive: true, mode: 0o700 });
  const settingsFile = path.join(appDir, 'settings.json');
  if (cfg !== undefined) {
    let onServer = null;
    try {
      onServer = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    } catch {
      // none yet, or unreadable: the test's alone
    }
    let text = cfg;
    try {
      const own = JSON.parse(cfg);
      if (own && typeof own === 'object' && onServer && typeof onServer === 'object') text = JSON.stringify({ ...own, ...onServer });
    } catch {
      // kept as the test wrote it: the server reads it as no settings
    }
    fs.writeFileSync(settingsFile, text);
  }
  const workFile = path.join(appDir, 'work.json');
  if (params === undefined && work === undefined) fs.rmSync(workFile, { force: true });
  else fs.writeFileSync(workFile, `{"params":${params === undefined ? 'null' : params},"doc":${work === undefined ? 'null' : work}}`);
  return browser;
}

// A context for a test's own server (`own`, from startQuorvane), with `storage` kept as the page keeps it (keepFor).
export async function ownContext(browser, own, storage, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, ...options });
  await context.addInitScript((kept) => {
    for (const [k, v] of Object.entries(kept)) localStorage.setItem(k, v);
  }, keepFor(path.join(own.home, '.vorlund-quorvane'), storage));
  return context;
}

// Every page of the context, each time it loads: a pop-up that says NOT_READ
// is a problem. The pop-up, not the log: it comes with the dimmed page.
async function watchNotRead(context, said) {
  await context.exposeBinding('__qvNotRead', ({ page }) => said(`the page said it keeps nothing: ${NOT_READ} (${page.url()})`));
  await context.addInitScript((text) => {
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node.nodeType === 1 && node.classList.contains('toast') && node.dataset.text === text) window.__qvNotRead();
        }
      }
    }).observe(document, { childList: true, subtree: true });
  }, NOT_READ);
}

// The settings and the working state the page is still sending reach the
// server; with `stop` (the test is over), the page sends nothing more: its
// last writes would land in the next test.
async function settleKept(page, stop) {
  await page.evaluate((s) => window.QVTest && window.QVTest.settleKept && window.QVTest.settleKept(s), stop).catch(() => {});
}

// The context's settings saves (POST /api/settings): stop() has the browser
// itself refuse new ones (its own blocked-address list, no request comes
// through this process) and resolves once the server has answered those already sent.
function settingsSaves(context, origin) {
  const url = `${origin}/api/settings`;
  const sent = new Set();
  const idle = [];
  const done = (request) => {
    sent.delete(request);
    if (sent.size === 0) idle.splice(0).forEach((resolve) => resolve());
  };
  context.on('request', (request) => { if (request.method() === 'POST' && request.url() === url) sent.add(request); });
  context.on('requestfinished', done);
  context.on('requestfailed', done);
  return {
    async stop() {
      // The test is over: reads of the settings go unanswered as well.
      await Promise.all(context.pages().map(async (page) => {
        try {
          const session = await context.newCDPSession(page);
          await session.send('Network.enable');
          await session.send('Network.setBlockedURLs', { urls: [url] });
        } catch {
          // a page closed meanwhile sends nothing more
        }
      }));
      if (sent.size) await new Promise((resolve) => idle.push(resolve));
    },
  };
}

// The page has finished booting: the panel is built. Built, not shown: the
// compact layout shows it for a moment and then closes its drawer.
export async function panelReady(page) {
  await page.waitForSelector('#panel .sec', { state: 'attached' });
}

// Resolves once the page is idle: no plan waiting, on its way or being drawn,
// no forecast coming that will plan again, and nothing set in motion that will
// still send a request (the re-plan pause, a history step, the autosave, a
// write of the settings or the working state). A page without the test
// interface (not booted, or not the planner) has nothing of the kind.
export async function idle(page, options) {
  await page.waitForFunction(() => typeof window.QVTest !== 'object' || window.QVTest.idle(), null, options);
}

// The request the page sends for `action`, not one it had on the way before:
// the page settles first, then the first request that passes `match` (a
// Playwright URL pattern or predicate; let it check the body shows the change)
// is taken. responseFor: its response.
export async function requestFor(page, action, match, options) {
  await idle(page);
  const [request] = await Promise.all([page.waitForRequest(match, options), action()]);
  return request;
}

export async function responseFor(page, action, match, options) {
  await idle(page);
  const [response] = await Promise.all([page.waitForResponse(match, options), action()]);
  return response;
}

// Moves the mouse onto a point once the page is idle: an answer drawn after
// the move would take the hover away.
export async function hover(page, x, y) {
  await idle(page);
  await page.mouse.move(x, y);
}

// A screenshot of the page at rest; { idle: false } takes it as it is (a plan held on purpose).
export async function shot(page, name, options = {}) {
  if (options.idle !== false) await idle(page);
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// Runs a Python oracle with JSON on stdin and returns its parsed JSON answer.
export function python(script, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(PYTHON, [path.join(ROOT, 'tests', 'oracles', script)], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('close', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`${script}: ${err}`))));
    child.stdin.end(JSON.stringify(input));
  });
}
