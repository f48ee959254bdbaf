// The shared editor state every page file reads and writes, the guarded
// browser-storage keys, the built-in app settings, and the small utilities
// ($, esc, post, getJson) and the hover tooltips that the whole page uses.
'use strict';

// ---- Shared editor state ----------------------------------------------------
let P = {};            // parameter object, sent whole with every plan request
let FACTORY = {};      // the server's defaults (deep copy)
let DEFAULTS = {};     // defaults in force: factory overlaid by the user's own
let CAMS = {};         // camera catalogue by id
let DRONES = {};       // drone catalogue by id
let DORDER = [];       // drone ids in display order
let META_RC = false;   // the meta reply's "rc": tooltips stay off when true
let last = null;       // the most recent plan answer that was drawn
let poly = null;       // area outline layer
let fline = null;      // facade line layer
let poi = null;        // point-of-interest marker
let takeoff = null;    // launch-site marker
let tplB64 = null;     // mission template (KMZ) as base64 text
let STORE_INFO = null; // GET /api/store/info reply: the store folder
let USER_PRESETS = []; // GET /api/presets "items": the user's own presets

// Extension points: other page files push their functions here while the
// script loads (every top level runs before boot), in join order.
const ON_START = [];   // boot step 2: build tables, the map, bars; bind fixed buttons
const ON_RENDER = [];  // after every panel rebuild and binding
const ON_SET = [];     // after set(key, value) stored a value: fn(key, value)

// Built-in app settings; keys found in storage or on the server that are not
// listed here stay in the object and are written back.
const CFG_BUILTIN = {
  ui_style: 'classic', drones: ['m3p'], layout: 'auto', info_boxes: true,
  fs_start: true, tap_start: true, text_size: 100, accent: '#3ea6ff',
  rail_size: 30, panel_w: 310, quick_info: false, toast_secs: 0,
  stats_cards: true, map_base: 'Esri satellite', layer_path: true,
  layer_photos: true, layer_fp: false, layer_cov: true, hist_max: 100,
  autosave: true, autosave_ms: 1200, rc_restart: true, rc_tpl: true,
  confirm_upload: true, my_defaults: null, limits: {}, orient_sense: true,
  orient_lock: 'auto', top_offset: null,
};
let CFG = clone(CFG_BUILTIN);

// ---- Utilities --------------------------------------------------------------
function $(id) {
  return document.getElementById(id);
}

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Text for built markup: a value can never open a tag or end an attribute
// written with either quote.
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// ---- Access token -----------------------------------------------------------
// The printed link carries the token in the address's fragment, which no
// browser sends to a server. The page keeps it in its own origin's storage
// (so another port's page never sees it), takes it out of the address bar,
// and sends it as a bearer header with every /api/ request.
const TOKEN_KEY = 'qv_token';
const TOKEN_MISSING = 'Open Quorvane from the link it printed when it started.';

function takeAccessToken() {
  const m = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(window.location.hash);
  if (!m) return lsGet(TOKEN_KEY);
  lsSet(TOKEN_KEY, m[1]);
  window.history.replaceState(null, '', window.location.pathname + window.location.search);
  return m[1];
}

let API_TOKEN = null;

// The headers of an /api/ request: `extra` (such as a JSON content type)
// and the bearer token.
function apiHeaders(extra) {
  if (API_TOKEN === null) API_TOKEN = takeAccessToken() || '';
  const headers = { ...extra };
  if (API_TOKEN) headers.Authorization = `Bearer ${API_TOKEN}`;
  return headers;
}

function hasAccessToken() {
  return Boolean(apiHeaders().Authorization);
}

// Every route answers failures as {"error": text} with status 200, so callers
// test the reply; only a transport failure or a reply that is not JSON rejects.
async function post(path, body) {
  const reply = await fetch(path, {
    method: 'POST',
    headers: apiHeaders({ 'Content-Type': 'application/json' }),
    body: JSON.stringify(body === undefined || body === null ? {} : body),
  });
  if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
  return reply.json();
}

async function getJson(path) {
  const reply = await fetch(path, { headers: apiHeaders() });
  if (!reply.ok) throw Object.assign(new Error(`HTTP ${reply.status}`), { status: reply.status });
  return reply.json();
}

// ---- Browser storage --------------------------------------------------------
// qv3_params: the whole P; qv_cfg: the app settings; qv_ui: "rc" or another
// value (written by nobody here, read by the layout choice). A storage that
// fails or is full changes nothing.
function lsGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function lsSet(key, text) {
  try {
    window.localStorage.setItem(key, text);
  } catch {
    // private mode or full storage: the page goes on without it
  }
}

// The stored JSON object under key, or null when absent or unreadable.
function lsObject(key) {
  const text = lsGet(key);
  if (text === null) return null;
  try {
    const value = JSON.parse(text);
    return isObject(value) ? value : null;
  } catch {
    return null;
  }
}

function saveParams() {
  lsSet('qv3_params', JSON.stringify(P));
}

// ---- Hover tooltips ---------------------------------------------------------
const RAIL_TIPS = {
  'mode:footprint': 'Hi-res footprint: nadir + rings of photos from one spot',
  'mode:pano': 'Panorama: wide parallel panorama along a straight path',
  'mode:grid': 'Area map: grid over a drawn polygon',
  'mode:orbit': 'POI orbit: rings around an object',
  'mode:video': 'Video path: camera path with waypoints',
  'mode:facade': 'Facade: scan a wall along a line',
  panel: 'Mission settings panel',
  layers: 'Map layers and view',
  missions: 'Mission list',
  msgs: 'Messages: every warning and notice',
  '3d': '3D preview',
  undo: 'Undo',
  redo: 'Redo',
  save: 'Save mission',
  open: 'Open / save as',
  tut: 'Tutorials',
  cfg: 'App settings',
  fs: 'Full screen',
  desk: 'Desktop layout',
  info: 'Quick info on the settings',
};

const TIP_DELAY_MS = 600;
const tipState = { text: '', timer: 0, x: 0, y: 0 };

// The tooltip text for the element under the pointer: the first match walking
// up to the body.
function tipText(start) {
  for (let el = start; el && el !== document.body && el.nodeType === 1; el = el.parentElement) {
    if (el.title) {
      el.dataset.tip = el.title;
      el.removeAttribute('title');
    }
    if (el.dataset.tip) return el.dataset.tip;
    if (el.dataset.r && RAIL_TIPS[el.dataset.r]) return RAIL_TIPS[el.dataset.r];
    if (el.classList.contains('sech')) {
      const text = sectionTipFor(el.textContent || '');
      if (text) return text;
    }
    if (el.matches('.fld, .sw, .setrow, .seg')) {
      const control = el.querySelector('[data-k], [data-seg]');
      const key = control && (control.dataset.k || control.dataset.seg);
      const text = key ? paramTip(key) : '';
      if (text) return text;
      const label = el.querySelector('label, .lbl');
      if (label && label.textContent.trim()) return label.textContent.trim();
    }
    if (el.tagName === 'BUTTON' && !el.closest('.seg')) {
      const own = (el.textContent || '').trim();
      if (own.length >= 2 && own.length <= 29) return own;
    }
  }
  return '';
}

// The help text of the first section title that a heading's text starts or ends with.
function sectionTipFor(headingText) {
  const text = headingText.trim();
  for (const section of SCHEMA) {
    if (text.startsWith(section.title) || text.endsWith(section.title)) return sectionTip(section.title);
  }
  return '';
}

function hideTip() {
  clearTimeout(tipState.timer);
  tipState.text = '';
  const tip = $('tip');
  if (tip) tip.classList.remove('on');
}

function showTip() {
  const tip = $('tip');
  if (!tip || !tipState.text) return;
  tip.textContent = tipState.text;
  tip.classList.add('on');
  const box = tip.getBoundingClientRect();
  const x = Math.max(4, Math.min(tipState.x + 14, window.innerWidth - box.width - 4));
  const y = Math.max(4, Math.min(tipState.y + 20, window.innerHeight - box.height - 4));
  tip.style.left = `${x}px`;
  tip.style.top = `${y}px`;
}

function onTipMove(event) {
  tipState.x = event.clientX;
  tipState.y = event.clientY;
  const text = tipText(event.target);
  if (text === tipState.text) return;
  hideTip();
  if (!text) return;
  tipState.text = text;
  tipState.timer = setTimeout(showTip, TIP_DELAY_MS);
}

// Only where the pointing device can hover, and never for the RC build.
function initTips() {
  if (META_RC || !window.matchMedia('(hover: hover)').matches) return;
  document.addEventListener('pointermove', onTipMove, { passive: true });
  for (const type of ['pointerdown', 'wheel', 'keydown']) document.addEventListener(type, hideTip, true);
  document.addEventListener('scroll', hideTip, true);
  document.documentElement.addEventListener('pointerleave', hideTip);
}
