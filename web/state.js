// The shared editor state every page module reads (the objects P, CFG and
// DEFAULTS are set in place; a binding replaced as a whole only through its
// setter here), the hooks the features register with, the guarded
// browser-storage keys, the built-in app settings, the small utilities
// ($, esc, fx, post, getJson) that the whole page uses, and the drawing
// helpers the map, the timeline, the video and the 3D view share.

// ---- Shared editor state ----------------------------------------------------
export let P = {};            // parameter object, sent whole with every plan request
export let FACTORY = {};      // the server's defaults (deep copy)
export let DEFAULTS = {};     // defaults in force: factory overlaid by the user's own
export let CAMS = {};         // camera catalogue by id
export let DRONES = {};       // drone catalogue by id
export let DORDER = [];       // drone ids in display order
export let META_RC = false;   // the meta reply's "rc": tooltips stay off when true
export let last = null;       // the most recent plan answer that was drawn
export let lastParams = null; // the parameters it was planned with (null when not known)
export let poly = null;       // area outline layer
export let fline = null;      // facade line layer
export let poi = null;        // point-of-interest marker
export let takeoff = null;    // launch-site marker
export let tplB64 = null;     // mission template (KMZ) as base64 text
export let STORE_INFO = null; // GET /api/store/info reply: the store folder
export let USER_PRESETS = []; // GET /api/presets "items": the user's own presets

// Extension points: main.js registers the features' parts here in a fixed
// order before boot; features add to ON_CFG and ON_LAYOUT as they start.
export const ON_START = [];   // at boot, before the catalogue: build tables, the map, bars; bind fixed buttons
export const ON_RENDER = [];  // after every panel rebuild and binding
export const ON_SET = [];     // after set(key, value) stored a value: fn(key, value)
export const ON_CFG = [];     // after the app settings are applied
export const ON_LAYOUT = [];  // after the layout is applied
export const ON_UNLINK = [];  // the server refused the token: the page is no longer linked

// What the plan, the panel and the undo history do when a feature asks for
// it, set by main.js before boot: features ask through these rather than
// import the plan, the panel or the history.
const ASK = { replan() {}, render() {}, histStep() {}, histNow() {} };
export function setAsks(fns) {
  Object.assign(ASK, fns);
}
export function requestReplan() { ASK.replan(); }    // replan after the debounce
export function requestRender() { ASK.render(); }    // rebuild the panel
export function requestHistStep() { ASK.histStep(); } // record an undo step once edits settle
export function requestHistNow() { ASK.histNow(); }   // record an undo step now

// What a feature calls in a feature built on top of it (the map turning the
// video preview, the panel opening the weather, the timeline following the 3D
// view...), set by main.js before boot so that the imports between features
// only run one way.
export const HOOK = {};
export function setHooks(fns) {
  Object.assign(HOOK, fns);
}
// App setting → map layer group of each layer switch.
export const LAYER_TOGGLES = [['layer_path', 'L_path'], ['layer_photos', 'L_photos'], ['layer_fp', 'L_fp'], ['layer_cov', 'L_cov']];

// Built-in app settings; keys found in the server's copy that are not
// listed here stay in the object and are written back.
export const CFG_BUILTIN = {
  ui_style: 'classic', drones: ['m3p'], layout: 'auto', info_boxes: true,
  fs_start: true, tap_start: true, text_size: 100, accent: '#3ea6ff',
  rail_size: 30, panel_w: 310, quick_info: false, toast_secs: 0,
  stats_cards: true, map_base: 'Esri satellite', layer_path: true,
  layer_photos: true, layer_fp: false, layer_cov: true, hist_max: 100,
  autosave: true, autosave_ms: 1200, rc_restart: true, rc_tpl: true,
  confirm_upload: true, my_defaults: null, limits: {}, orient_sense: true,
  orient_lock: 'auto', top_offset: null,
};
export let CFG = clone(CFG_BUILTIN);

// ---- Utilities --------------------------------------------------------------
export function $(id) {
  return document.getElementById(id);
}

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Text for built markup: a value can never open a tag or end an attribute
// written with either quote.
export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

// A name from outside as the page shows it and the planner quotes it: marker
// brackets become single angle quotation marks, as the server turns them. A
// name that addresses a stored file is kept and sent as given; only what is
// shown of it is turned.
export function shownName(name) {
  return String(name).replace(/\u27e8/g, '\u2039').replace(/\u27e9/g, '\u203a');
}

export function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}
// Each mission's colour on the map, in the lists and in the 3D view.
const MISSION_COLOURS = ['#3bd4ff', '#ff9b4d', '#6be36b', '#c27af2', '#ffd43b', '#ff8a8a', '#a0c9ff', '#ffffff'];

export function missionColour(i) {
  return MISSION_COLOURS[((i % 8) + 8) % 8];
}

// A mission's battery bar in either mission list: its share of a battery,
// coloured by the one rule of both lists. A mission without a battery figure
// (a battery of no time) is over a battery, as the warnings say.
export function batteryBar(m) {
  const pct = m.battery_pct == null ? NaN : Number(m.battery_pct);
  let cls = 'ok';
  if (!Number.isFinite(pct) || pct > 100) cls = 'bad';
  else if (pct > 85) cls = 'warn';
  const width = Number.isFinite(pct) ? Math.min(100, Math.max(0, pct)) : 100;
  return `<div class="mbat"><div class="${cls}" style="width:${width}%"></div></div>`;
}

// Colour of a speed v with the highest speed vmax: blue slow … red fast.
export function speedHue(v, vmax) {
  return 210 - 210 * Math.min(1, v / Math.max(1, vmax));
}

// The colours of the two focus marks, on the map and in the 3D view.
export const FOCUS_COLOURS = { 1: '#ff6bd6', 2: '#6be36b' };

// The point m metres from (lat, lon) towards the compass bearing deg.
export function vidOffset(lat, lon, deg, m) {
  const r = (deg * Math.PI) / 180;
  return [lat + (m * Math.cos(r)) / 110540, lon + (m * Math.sin(r)) / (111320 * Math.cos((lat * Math.PI) / 180))];
}

// An arrow pointing along heading deg (0 = up = north).
export function droneArrow(deg, fill, stroke) {
  return `<span style="transform:rotate(${Number(deg).toFixed(1)}deg)"><svg viewBox="0 0 24 24" width="100%" height="100%">` +
    `<path d="M12 2 20 21 12 16.5 4 21Z" fill="${fill}" stroke="${stroke}" stroke-width="2" stroke-linejoin="round"/></svg></span>`;
}


// Number with d decimals, '–' when missing; a zero is never "-0".
export function fx(v, d) {
  const n = Number(v);
  if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return '–';
  const text = n.toFixed(d);
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}

// ---- Timers that end in a request ----------------------------------------------
// The re-plan pause, the history step, the autosave and the settings write:
// while one waits, or a write of what is kept is on its way (its answer may
// send the next), the page has a request still to send (the test interface's
// idle waits for none to be left).
const SENDS = new Set();
let keepsOnTheWay = 0;
export function sendLater(fn, ms) {
  const id = setTimeout(() => {
    SENDS.delete(id);
    fn();
  }, ms);
  SENDS.add(id);
  return id;
}
export function sendCancel(id) {
  clearTimeout(id);
  SENDS.delete(id);
}
export function sendsWaiting() {
  return SENDS.size > 0 || keepsOnTheWay > 0;
}

// ---- Access token -----------------------------------------------------------
// The printed link carries the token in the address's fragment, which no
// browser sends to a server. The page keeps it in its own origin's storage
// (so another port's page never sees it), takes it out of the address bar,
// and sends it as a bearer header with every /api/ request.
const TOKEN_KEY = 'qv_token';
export const TOKEN_MISSING = 'Open Quorvane from the link it printed when it started.';
// Every start of the server makes a new token, so a refused one is from an earlier start.
export const TOKEN_STALE = 'Quorvane was restarted - open the link it printed when it started.';
// A request the server did not answer at all: the window was closed.
export const PLANNER_DOWN = 'The planner did not answer - check that Quorvane is still running, then try again.';

let API_TOKEN = null;

// Any page can open the planner with a link of its own: a token from the
// address is kept only once the server has taken it, so a wrong one never
// replaces the right one. The address keeps the link until the server has
// answered about it: a reload meanwhile must find the token again.
// Runs before the first /api/ request.
export async function settleAccessToken() {
  const linked = linkToken();
  if (!linked) return;
  const stored = lsGet(TOKEN_KEY);
  let status = linked === stored ? 200 : 0;
  if (!status) {
    try {
      status = (await bootRead(fetch('/api/settings', { headers: { Authorization: `Bearer ${linked}` } }))).status;
    } catch {
      // the server did not answer: nothing is known about the token
    }
    if (status === 200) lsSet(TOKEN_KEY, linked);
  }
  // Out of the address bar only once the server has answered about it.
  if (status !== 0) window.history.replaceState(null, '', window.location.pathname + window.location.search);
  // Refused: the stored token stays. Unanswered: the link's is tried for this page only.
  API_TOKEN = status === 200 ? linked : stored || (status === 0 ? linked : '');
}

// The token in the address's fragment, or ''.
export function linkToken() {
  const m = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(window.location.hash);
  return m ? m[1] : '';
}

// The headers of an /api/ request: `extra` (such as a JSON content type)
// and the bearer token.
export function apiHeaders(extra) {
  if (API_TOKEN === null) API_TOKEN = lsGet(TOKEN_KEY) || '';
  const headers = { ...extra };
  if (API_TOKEN) headers.Authorization = `Bearer ${API_TOKEN}`;
  return headers;
}

export function hasAccessToken() {
  return Boolean(apiHeaders().Authorization);
}

// The server refused this page's token (the page's own requests are never
// refused for their origin). A stored token it refuses opens nothing any more
// and is dropped, unless another page has stored a newer one meanwhile. The
// text says how to get in again.
export function tokenRefused() {
  if (!API_TOKEN) return TOKEN_MISSING;
  if (lsGet(TOKEN_KEY) === API_TOKEN) lsRemove(TOKEN_KEY);
  for (const fn of ON_UNLINK) fn();
  return TOKEN_STALE;
}

// What the page says about a reply that is not ok: a refused token is from an
// earlier start (or missing); another status says the server's own sentence
// (`said`, the "error" of its JSON body) when it gave one.
export function failedReplyText(status, said) {
  if (status === 403) return tokenRefused();
  return typeof said === 'string' && said.trim() ? said : `HTTP ${status}`;
}

// The error of a reply that is not ok, with its status and whether its text
// is a sentence for the pilot (the server's or the restart one).
async function replyError(reply) {
  let said = null;
  if (reply.status !== 403) {
    try {
      const body = await reply.json();
      if (isObject(body) && typeof body.error === 'string') said = body.error;
    } catch {
      // no JSON: the status is all there is
    }
  }
  const text = failedReplyText(reply.status, said);
  return Object.assign(new Error(text), { status: reply.status, said: reply.status === 403 || said !== null });
}

// The routes whose POST writes what the pilot keeps (the working state, the
// settings, projects, presets, the store folder) or the missions on the
// controller: those the server's route table marks so (its tests hold the two
// lists equal).
export const WRITE_ROUTES = ['/api/work', '/api/settings', '/api/store/save', '/api/store/delete', '/api/store/rename',
  '/api/store/dir', '/api/rc/upload', '/api/rc/restore'];
// Every write passes here (kept.js sets it): open() answers the headers that
// name this page (or a promise of them while the page awaits its number), or
// throws the sentence to say once the page writes nothing more; refused(text)
// hears the server refuse a write because a newer page took over.
const WRITE_GATE = { open: () => ({}), refused() {} };
export function setWriteGate(gate) {
  Object.assign(WRITE_GATE, gate);
}

// The one way the page calls the server: the bearer header on every request,
// and a reply that is not ok rejects with what to tell the pilot (above).
// `init` as for fetch; its headers are added to the token's.
export async function apiFetch(path, init = {}) {
  const write = init.method === 'POST' && WRITE_ROUTES.includes(path);
  // Awaited only while held: a write as the page is left must leave at once.
  let own = write ? WRITE_GATE.open() : {};
  if (own instanceof Promise) own = await own;
  const keeps = write && !path.startsWith('/api/rc/');
  if (keeps) keepsOnTheWay += 1;
  let reply;
  try {
    reply = await fetch(path, { ...init, headers: apiHeaders({ ...init.headers, ...own }) });
  } catch {
    // No answer at all: the browser's own words ("Failed to fetch") say nothing to a pilot.
    throw plannerDown();
  } finally {
    if (keeps) keepsOnTheWay -= 1;
  }
  if (reply.ok) return reply;
  const err = await replyError(reply);
  if (write && reply.status === 409) WRITE_GATE.refused(err.message);
  throw err;
}

// The error of a request the server did not answer: a sentence for the pilot.
export function plannerDown() {
  return Object.assign(new Error(PLANNER_DOWN), { said: true, unanswered: true });
}

// Most routes answer failures as {"error": text} with status 200, so callers
// test the reply as well.
export async function post(path, body) {
  const reply = await apiFetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body === undefined || body === null ? {} : body),
  });
  return reply.json();
}

export async function getJson(path) {
  return (await apiFetch(path)).json();
}

// A read as the page opens that has not answered by then counts as not
// answered. The server answers each from memory or a small file, except one
// that names writes the last page left on their way: it waits for them up to
// 4 s. The bound leaves room for that wait on a busy controller, and the pilot
// still learns within seconds why the page shows or keeps nothing, instead of
// facing a page that waits without a word.
// The time counts in short steps, each run only when the page is free: a
// page busy with its own start (the map built on a slow controller) is not
// waiting, and one long timer would then run out before the reply that came
// meanwhile had its turn.
export const BOOT_READ_MS = 8000;
const BOOT_READ_STEP_MS = 250;
export function bootRead(promise) {
  let answered = false;
  const over = () => { answered = true; };
  promise.then(over, over);
  const late = new Promise((_resolve, reject) => {
    let left = BOOT_READ_MS / BOOT_READ_STEP_MS;
    const step = () => {
      if (answered) return;
      left -= 1;
      if (left > 0) setTimeout(step, BOOT_READ_STEP_MS);
      else reject(new Error('no answer in time'));
    };
    setTimeout(step, BOOT_READ_STEP_MS);
  });
  return Promise.race([promise, late]);
}

// ---- Browser storage --------------------------------------------------------
// The browser keeps only the access token (qv_token), qv_ui ("rc" or
// another value, written by nobody here, carried into the settings at boot
// for the layout choice: kept.js) and, from a page left with writes on their
// way until the next opens, their numbers (qv_left: kept.js): whatever serves
// this port while the planner is stopped runs in this origin and can read and
// write that storage.
// A storage that fails or is full changes nothing.
export function lsGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function lsSet(key, text) {
  try {
    window.localStorage.setItem(key, text);
  } catch {
    // private mode or full storage: the page goes on without it
  }
}

export function lsRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // a storage that cannot be used holds nothing to remove
  }
}

// What earlier versions kept in the browser (the parameters, the settings, the
// working state). Whatever is found under them now was planted or is from
// before, and is never used: removed, answers whether there was any.
const LEFT_IN_BROWSER = ['qv3_params', 'qv_cfg', 'qv_work'];
export function setAsideBrowserState() {
  let found = false;
  for (const key of LEFT_IN_BROWSER) {
    if (lsGet(key) === null) continue;
    found = true;
    lsRemove(key);
  }
  return found;
}

// The catalogue and the defaults of the /api/meta reply; the parameters
// start from the defaults.
export function applyMeta(meta) {
  CAMS = isObject(meta.cameras) ? meta.cameras : {};
  DRONES = isObject(meta.drones) ? meta.drones : {};
  DORDER = Array.isArray(meta.drone_order) ? meta.drone_order : Object.keys(DRONES);
  P = clone(meta.defaults);
  FACTORY = clone(meta.defaults);
  DEFAULTS = clone(FACTORY);
  META_RC = meta.rc === true;
}

// Other modules change these through here: an import cannot be assigned.
export function setCfg(value) {
  CFG = value;
}
export function setDefaults(value) {
  DEFAULTS = value;
}
export function setStoreInfo(value) {
  STORE_INFO = value;
}
export function setUserPresets(value) {
  USER_PRESETS = value;
}
export function setFlineLayer(value) {
  fline = value;
}
export function setLast(value, params = null) {
  last = value;
  lastParams = params;
}
export function setPoiLayer(value) {
  poi = value;
}
export function setPolyLayer(value) {
  poly = value;
}
export function setTakeoffLayer(value) {
  takeoff = value;
}
export function setTplB64(value) {
  tplB64 = value;
}

// A marker's position as [lat, lon], or null without a marker.
export function llOf(marker) {
  if (!marker) return null;
  const p = marker.getLatLng();
  return [p.lat, p.lng];
}
