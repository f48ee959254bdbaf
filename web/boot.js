// Boot: the start-up (settings and the kept working state from the server, the catalogue and
// defaults from /api/meta, saved parameters, drone check, first plan), the
// look of the app settings, the start screen and the scroll
// pinning that keeps the page from shifting. The layout choice is compact.js's.

import { $, CFG, DEFAULTS, LAYER_TOGGLES, ON_CFG, ON_START, P, TOKEN_MISSING, applyMeta, bootRead, clone, getJson, hasAccessToken, isObject, linkToken, requestRender, sendLater, setAsideBrowserState, setStoreInfo, setUserPresets, settleAccessToken } from './state.js';
import { keptBootFailed, keptNotRead, keptRead, keptSettingsStart } from './kept.js';
import { toast } from './messages.js';
import { bindPanelDelegates, droneCheck } from './panel.js';
import { doPlan } from './plan.js';
import { applyLayers, fitAll, map } from './map.js';
import { initTips } from './aids.js';
import { histInit } from './history.js';
import { workRestore } from './work.js';
import { applyUI } from './compact.js';

export let panelBuilt = false; // boot's own first panel build has run
export const SET_ASIDE = 'Work and settings found in this browser were set aside unused - open your saved project with “Open…” to go on with it.';

// Each channel of a #rrggbb colour × 0.7, rounded.
function darker(hex) {
  const m = /^#([0-9a-f]{6})$/i.exec(String(hex));
  if (!m) return hex;
  const v = parseInt(m[1], 16);
  const ch = [16, 8, 0].map((s) => Math.max(0, Math.min(255, Math.round(((v >> s) & 255) * 0.7))));
  return `#${ch.map((c) => c.toString(16).padStart(2, '0')).join('')}`;
}

function accentColour() {
  const accent = CFG.accent || '#3ea6ff';
  return CFG.ui_style === 'vorlund' && accent.toLowerCase() === '#3ea6ff' ? '#22d3ff' : accent;
}

// The darker accent: the theme's own #1c7fd6 for the default accent, else derived.
function accentDark() {
  const accent = String(CFG.accent || '#3ea6ff').toLowerCase();
  return accent === '#3ea6ff' ? '#1c7fd6' : darker(accent);
}

// The look and the statistics strip; other modules add their parts to ON_CFG.
export function applyCFG() {
  const root = document.documentElement;
  root.classList.toggle('th-vorlund', CFG.ui_style === 'vorlund');
  const accent = accentColour();
  const px = (v, fallback) => `${Number.isFinite(Number(v)) && v !== null ? Number(v) : fallback}px`;
  root.style.setProperty('--fz', String((Number(CFG.text_size) || 100) / 100));
  root.style.setProperty('--acc', accent);
  root.style.setProperty('--acc2', accentDark());
  root.style.setProperty('--rs', px(CFG.rail_size, 30));
  root.style.setProperty('--tp', px(CFG.top_offset === null ? CFG.rail_size : CFG.top_offset, 30));
  root.style.setProperty('--pw', px(CFG.panel_w, 310));
  $('cards').hidden = CFG.stats_cards === false;
  for (const fn of ON_CFG) fn();
}

function installedApp() {
  return window.matchMedia('(display-mode: fullscreen), (display-mode: standalone)').matches;
}

function maybeShowTapScreen() {
  if (CFG.fs_start === false || CFG.tap_start === false) return;
  if (document.fullscreenElement || installedApp()) return;
  $('tap').classList.add('on');
}

// The page never scrolls as a whole: focusing an input on a touch screen must
// not shift the layout.
function pinScroll() {
  const pinned = () => [document.scrollingElement, document.documentElement, document.body,
    document.querySelector('main'), $('grid')];
  document.addEventListener('scroll', () => {
    for (const el of pinned()) {
      if (el && (el.scrollTop || el.scrollLeft)) {
        el.scrollTop = 0;
        el.scrollLeft = 0;
      }
    }
  }, true);
}

function bindShell() {
  pinScroll();
  bindPanelDelegates();
  $('tap').addEventListener('click', () => $('tap').classList.remove('on'));
  $('bUpload').hidden = true;
}

// Boot goes no further: the page says why, and writes nothing (it has read nothing kept).
function showBootFailure(text) {
  keptBootFailed(text);
  const box = document.createElement('div');
  box.className = 'bootfail';
  box.setAttribute('role', 'alert');
  box.textContent = text;
  document.querySelector('main').append(box);
}

async function loadMeta() {
  const meta = await getJson('/api/meta');
  if (!isObject(meta) || !isObject(meta.defaults)) throw new Error('no defaults');
  return meta;
}

export async function boot() {
  // The link opened in this tab changes only the fragment: the page is loaded
  // anew, so that its token is taken as at any opening.
  window.addEventListener('hashchange', () => {
    if (linkToken()) window.location.reload();
  });
  // The parameters, settings and drawing of earlier versions, or planted by
  // whatever served this port meanwhile: never used, and gone at once.
  const setAside = setAsideBrowserState();
  await settleAccessToken();
  // The catalogue, defaults, the server's settings and the working state it
  // keeps are asked for first: the server answers while the map is being made.
  const metaReply = hasAccessToken() ? bootRead(loadMeta()) : null;
  const kept = metaReply ? keptRead() : null;
  if (metaReply) metaReply.catch(() => {});
  // The tables, the map and bars of the features.
  bindShell();
  for (const fn of ON_START) fn();
  // Without the token nothing can be planned: say how to get it.
  if (!metaReply) {
    showBootFailure(TOKEN_MISSING);
    return;
  }
  // The catalogue and defaults; without them there is nothing to build.
  let meta;
  try {
    meta = await metaReply;
  } catch (err) {
    // A refused token (a stored one is from an earlier start) or the server's own sentence.
    if (err && err.said && !err.unanswered) showBootFailure(err.message);
    // Not answered in time, or not in its form: as for the other reads as the
    // page opens, it keeps nothing, says so and is dimmed.
    else keptNotRead();
    return;
  }
  applyMeta(meta);
  initTips();
  // The store folder and the user's presets, without waiting for them.
  getJson('/api/store/info').then((info) => { setStoreInfo(info); }, () => {});
  getJson('/api/presets').then((reply) => {
    setUserPresets(isObject(reply) && Array.isArray(reply.items) ? reply.items : []);
    // Presets that come before the first panel build are shown by that build.
    if (!panelBuilt) return;
    try {
      requestRender();
    } catch {
      // the panel as built stays
    }
  }, () => {});
  // The server's copy of the settings; without it the built-in ones stay.
  keptSettingsStart(await kept.settings.catch(() => null));
  // The user's own defaults, then the parameters of the last session.
  if (isObject(CFG.my_defaults)) {
    Object.assign(P, clone(CFG.my_defaults));
    Object.assign(DEFAULTS, clone(CFG.my_defaults));
  }
  // The parameters, drawing and missions of the last session; without an
  // answer nothing is restored, and nothing written over it.
  const restored = workRestore(await kept.work.catch(() => null));
  // The drone in force (one of the enabled ones), the first panel build, then
  // the look and the layout.
  droneCheck();
  requestRender();
  panelBuilt = true;
  applyCFG();
  applyUI();
  if (restored) {
    // The layout just changed the map's size: fit to the size it has now.
    map.invalidateSize({ pan: false });
    fitAll();
  }
  // The tap-for-full-screen screen.
  maybeShowTapScreen();
  // The layer switches as the settings have them.
  for (const [key, id] of LAYER_TOGGLES) $(id).checked = CFG[key] === true;
  applyLayers();
  // The first plan, and the undo history's first step half a second later.
  doPlan();
  sendLater(histInit, 500);
  if (setAside) toast(SET_ASIDE, 'warn');
}
