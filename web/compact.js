// The compact touch layout: the layout choice and its root classes, the icon
// rail with its pop-outs and quick-info labels, the drawers (one at a time),
// orientation and full screen. The map tools column, the info panel and the
// project footer toggle live in compact_tools.js.

import { $, CFG, HOOK, ON_CFG, ON_LAYOUT, P, esc, requestRender, requestReplan } from './state.js';
import { saveCFG } from './kept.js';
import { setOpenState } from './panel.js';
import { navLegend } from './view.js';
import { map } from './map.js';
import { msgSeen } from './messages.js';
import { openTut, tutTopicFor } from './aids.js';
import { redo, undo } from './history.js';
import { TYPE_ICONS, openStore, quickSave } from './projects.js';
import { open3D } from './view3d.js';
import { navShow, tltSync } from './compact_tools.js';

const UI = {
  compact: false,  // the layout last applied
  pop: '',         // open rail pop-out: '', 'type' or 'more'
  left: false,     // the user left full screen through the rail in this page
  portTimer: 0,
};
const FLY_BOXES = ['layers', 'missions', 'msgs'];
const ORIENT_LOCKS = { landscape: 'landscape-primary', 'landscape-flip': 'landscape-secondary', portrait: 'portrait-primary' };

const RAIL_TYPES = [
  ['grid', 'Area map'], ['orbit', 'POI orbit'], ['video', 'Video path'],
  ['facade', 'Facade'], ['pano', 'Panorama'], ['footprint', 'Hi-res footprint'],
];
const RAIL_MORE = [
  ['save', '💾', 'Save'], ['open', '📂', 'Open / save as'], ['tut', '📖', 'Tutorials'],
  ['cfg', '⚙', 'App settings'], ['fs', '⛶', 'Full screen'], ['desk', '🖵', 'Desktop layout'],
  ['info', 'ⓘ', 'Quick info (this)'],
];

const QI_LIFT = 10; // portrait labels: the lowest row's height above the rail
const QI_GAP = 4;   // between labels side by side and between rows

// ---- formulas (no DOM) --------------------------------------------------------

// Rows of labels [left, right] in order along the rail: each goes into the
// lowest row where it keeps `gap` px right of that row's last label.
function qiRows(spans, gap) {
  const ends = [];
  return spans.map(([left, right]) => {
    let row = ends.findIndex((end) => left >= end + gap);
    if (row < 0) row = ends.length;
    ends[row] = right;
    return row;
  });
}

// Where a pop-out of size (w, h) opens beside its rail button: right of the
// rail and top-aligned in landscape, above the rail and left-aligned in
// portrait; always 6 px inside the window.
function popPlace(btn, rail, size, win, portrait) {
  let left = portrait ? btn.left : rail.right + 6;
  let top = portrait ? rail.top - size.h - 6 : btn.top;
  left = Math.max(6, Math.min(left, win.w - size.w - 6));
  top = Math.max(6, Math.min(top, win.h - size.h - 6));
  return { left, top };
}

// ---- the layout ------------------------------------------------------------------

export function isCompact() {
  return document.documentElement.classList.contains('rc');
}

// Compact (root class "rc") or desktop: the "layout" setting, and with
// "auto" the layout hint qv_ui (kept with the settings), else compact.
function compactChosen() {
  if (CFG.layout === 'compact') return true;
  if (CFG.layout === 'desktop') return false;
  const ui = CFG.qv_ui;
  return typeof ui === 'string' ? ui === 'rc' : true;
}

export function applyUI() {
  const compact = compactChosen();
  const root = document.documentElement;
  root.classList.toggle('rc', compact);
  UI.compact = compact;
  navLegend('');
  setTimeout(HOOK.cardsFit, 50);
  closeFly();
  if (map) setTimeout(() => map.invalidateSize({ pan: false }), 250);
  if (compact) collapseSections(null);
  evalPortrait();
  applyOrientLock();
  syncRail();
  for (const fn of ON_LAYOUT) fn();
  popClose();
  goFullScreen();
}

// The layout setting "compact" or "desktop", saved and applied.
function chooseLayout(layout) {
  CFG.layout = layout;
  saveCFG();
  applyUI();
}

// Portrait: the setting "orient_sense" is on and the window is taller than wide.
export function evalPortrait() {
  const port = CFG.orient_sense !== false && window.innerHeight > window.innerWidth;
  const root = document.documentElement;
  if (root.classList.contains('port') === port) return;
  root.classList.toggle('port', port);
  if (port && (UI.pop || root.classList.contains('navo'))) popClose();
}

function onViewportChange() {
  if (CFG.layout === 'auto' || !CFG.layout) {
    // Only a change of layout closes the drawers: a keyboard that opens
    // over a field in the panel also resizes the window.
    if (compactChosen() !== UI.compact) applyUI();
  }
  evalPortrait();
  clearTimeout(UI.portTimer);
  UI.portTimer = setTimeout(() => {
    if (map) map.invalidateSize({ pan: false });
    qiDraw();
    popPlaceOpen();
  }, 120);
}

export function applyOrientLock() {
  const orientation = screen.orientation;
  if (!orientation) return;
  const want = ORIENT_LOCKS[CFG.orient_lock];
  try {
    if (want) {
      const p = orientation.lock(want);
      if (p && p.catch) p.catch(() => {});
    } else if (orientation.unlock) {
      orientation.unlock();
    }
  } catch {
    // locking works only in full screen on most devices
  }
}

// ---- full screen -------------------------------------------------------------------

// Full screen belongs to the compact layout; a desktop window stays as it is.
export function goFullScreen() {
  if (!isCompact() || CFG.fs_start === false || UI.left || document.fullscreenElement) return;
  fsEnter();
}

function fsEnter() {
  const el = document.documentElement;
  if (!el.requestFullscreen) return;
  try {
    const p = el.requestFullscreen({ navigationUI: 'hide' });
    if (p && p.catch) p.catch(() => {});
  } catch {
    // refused without a user gesture: the next press tries again
  }
}

function fsToggle() {
  if (document.fullscreenElement) {
    UI.left = true;
    const p = document.exitFullscreen();
    if (p && p.catch) p.catch(() => {});
  } else {
    UI.left = false;
    fsEnter();
  }
}

// ---- drawers -----------------------------------------------------------------------

function flyEl(id) {
  return id === 'panel' ? document.querySelector('aside') : $(id);
}

function flyOpenId() {
  if (document.querySelector('aside').classList.contains('fly-on')) return 'panel';
  return FLY_BOXES.find((id) => $(id) && $(id).classList.contains('fly-on')) || '';
}

// Whether the drawer with this id ('panel', 'layers', 'missions', 'msgs') is open.
export function flyIsOpen(id) {
  return isCompact() && flyOpenId() === id;
}

// Opens a drawer and closes the others; toggles when open is not given.
export function flyIn(el, open) {
  if (!el) return;
  const on = open === undefined ? !el.classList.contains('fly-on') : Boolean(open);
  for (const id of ['panel', ...FLY_BOXES]) {
    const other = flyEl(id);
    if (other && other !== el) other.classList.remove('fly-on');
  }
  el.classList.toggle('fly-on', on);
  flySync();
  if (on && el.id === 'msgs') msgSeen();
}

export function closeFly() {
  for (const id of ['panel', ...FLY_BOXES]) {
    const el = flyEl(id);
    if (el) el.classList.remove('fly-on');
  }
  flySync();
}

function flySync() {
  const root = document.documentElement;
  const open = flyOpenId();
  root.classList.toggle('flyopen', open !== '');
  root.classList.toggle('pnl', open === 'panel');
  root.classList.toggle('drw', open !== '' && open !== 'panel');
  if (open && root.classList.contains('port')) navShow(false);
  syncRail();
}

// The panel drawer, opened where the compact layout is in use.
export function compactPanel() {
  if (isCompact()) flyIn(flyEl('panel'), true);
}

// Closes every open panel section but keep (a title; null keeps the first open one).
function collapseSections(keep) {
  let kept = keep;
  for (const sec of document.querySelectorAll('#panel .sec')) {
    const title = sec.dataset.sec;
    if (!sec.classList.contains('open')) continue;
    if (kept === null) kept = title;
    if (title === kept) continue;
    sec.classList.remove('open');
    setOpenState(title, false);
  }
}

export function openSection(title) {
  for (const sec of document.querySelectorAll('#panel .sec')) setOpenState(sec.dataset.sec, sec.dataset.sec === title);
  requestRender();
  compactPanel();
  const sec = [...document.querySelectorAll('#panel .sec')].find((s) => s.dataset.sec === title);
  if (sec) sec.scrollIntoView({ block: 'start' });
}

// ---- the rail ------------------------------------------------------------------------

function railButton(attrs, icon, label, extra) {
  return `<button type="button" ${attrs} data-l="${esc(label)}"><span class="ri">${icon}</span>${extra || ''}</button>`;
}

function railBuild() {
  const rail = $('rail');
  rail.innerHTML =
    railButton('id="rType" data-pop="type"', esc(TYPE_ICONS.grid), 'Mission type', '<span class="rarr">▸</span>') +
    railButton('data-r="panel"', '☰', 'Mission settings') +
    railButton('data-r="layers"', '◧', 'Layers') +
    railButton('data-r="missions"', 'MI', 'Missions') +
    railButton('id="rMsg" data-r="msgs"', '⚠', 'Messages', '<span id="rBdg"></span>') +
    railButton('data-r="3d"', '3D', '3D view') +
    '<i class="rsep"></i>' +
    railButton('id="rUndo" data-r="undo"', '↶', 'Undo') +
    railButton('id="rRedo" data-r="redo"', '↷', 'Redo') +
    '<i class="rsep"></i>' +
    railButton('id="rMore" data-pop="more"', '⋯', 'More');
  const pop = document.createElement('div');
  pop.id = 'rPop';
  pop.className = 'rpop';
  document.body.append(pop);
  rail.addEventListener('click', (e) => {
    const btn = e.target.closest('button');
    if (!btn) return;
    if (btn.dataset.pop) popToggle(btn.dataset.pop);
    else railAct(btn.dataset.r);
  });
  pop.addEventListener('click', (e) => {
    const item = e.target.closest('[data-r]');
    if (!item) return;
    popClose();
    railAct(item.dataset.r);
  });
  rail.addEventListener('scroll', qiDraw, { passive: true });
  document.addEventListener('pointerdown', (e) => {
    if (UI.pop && !e.target.closest('#rail, #rPop')) popClose();
  }, true);
}

function popItems(kind) {
  if (kind === 'type') {
    return RAIL_TYPES.map(([type, label]) =>
      `<button type="button" data-r="mode:${type}"${P.mission_type === type ? ' class="on"' : ''}><span class="ri">${esc(TYPE_ICONS[type])}</span><span>${esc(label)}</span></button>`).join('');
  }
  return RAIL_MORE.map(([act, icon, label]) => {
    const on = (act === 'fs' && document.fullscreenElement) || (act === 'info' && CFG.quick_info === true);
    return `<button type="button" data-r="${act}"${on ? ' class="on"' : ''}><span class="ri">${icon}</span><span>${esc(label)}</span></button>`;
  }).join('');
}

function popToggle(kind) {
  if (UI.pop === kind) {
    popClose();
    return;
  }
  UI.pop = kind;
  const pop = $('rPop');
  pop.innerHTML = popItems(kind);
  pop.classList.add('on');
  popPlaceOpen();
  syncRail();
  qiDraw();
}

function popPlaceOpen() {
  const pop = $('rPop');
  if (!UI.pop || !pop) return;
  const btn = document.querySelector(`#rail [data-pop="${UI.pop}"]`);
  const spot = popPlace(btn.getBoundingClientRect(), $('rail').getBoundingClientRect(),
    { w: pop.offsetWidth, h: pop.offsetHeight }, { w: window.innerWidth, h: window.innerHeight },
    document.documentElement.classList.contains('port'));
  pop.style.left = `${spot.left}px`;
  pop.style.top = `${spot.top}px`;
}

export function popClose() {
  UI.pop = '';
  const pop = $('rPop');
  if (pop) pop.classList.remove('on');
  syncRail();
  qiDraw();
}

function railAct(action) {
  if (!action) return;
  if (action.startsWith('mode:')) {
    P.mission_type = action.slice(5);
    requestRender();
    requestReplan();
    compactPanel();
    return;
  }
  if (action.startsWith('sec:')) {
    openSection(action.slice(4));
    return;
  }
  if (FLY_BOXES.includes(action)) {
    flyIn($(action));
    return;
  }
  const acts = {
    panel: () => flyIn(flyEl('panel')),
    '3d': () => { closeFly(); open3D(); },
    undo, redo,
    save: () => { closeFly(); quickSave(); },
    open: () => { closeFly(); openStore('open'); },
    tut: () => { closeFly(); openTut(tutTopicFor(P.mission_type)); },
    cfg: () => { closeFly(); HOOK.openCfg(); },
    info: () => {
      CFG.quick_info = CFG.quick_info !== true;
      saveCFG();
      syncRail();
    },
    fs: fsToggle,
    desk: () => chooseLayout('desktop'),
  };
  if (acts[action]) acts[action]();
}

// Marks the rail: the open drawer's button, the mission type, full screen, the open pop-out.
export function syncRail() {
  const rail = $('rail');
  if (!rail) return;
  const open = isCompact() ? flyOpenId() : '';
  for (const btn of rail.querySelectorAll('button')) {
    const r = btn.dataset.r;
    const on = (r && r === open) || (btn.dataset.pop && btn.dataset.pop === UI.pop);
    btn.classList.toggle('on', Boolean(on));
  }
  const type = $('rType');
  if (type) type.querySelector('.ri').textContent = TYPE_ICONS[P.mission_type] || TYPE_ICONS.grid;
  document.documentElement.classList.toggle('qi', CFG.quick_info === true && isCompact() && !open);
  qiDraw();
}

// Quick-info labels beside the visible rail buttons (landscape: right of the
// rail; portrait: above it, in rows so that neighbours do not overlap).
function qiDraw() {
  const layer = $('qi');
  if (!layer) return;
  if (!document.documentElement.classList.contains('qi') || UI.pop) {
    layer.innerHTML = '';
    // Without labels the bottom stack stands at its usual height again.
    tltSync();
    return;
  }
  const rail = $('rail').getBoundingClientRect();
  const portrait = document.documentElement.classList.contains('port');
  const html = [];
  for (const btn of $('rail').querySelectorAll('button')) {
    const b = btn.getBoundingClientRect();
    const inside = portrait ? b.right > rail.left && b.left < rail.right : b.bottom > rail.top && b.top < rail.bottom;
    if (!inside) continue;
    const style = portrait
      ? `left:${Math.round(b.left + b.width / 2)}px;bottom:${Math.round(window.innerHeight - rail.top + QI_LIFT)}px`
      : `left:${Math.round(rail.right + 6)}px;top:${Math.round(b.top + b.height / 2)}px`;
    html.push(`<span class="qil" style="${style}">${esc(btn.dataset.l)}</span>`);
  }
  layer.innerHTML = html.join('');
  // A label centred over a button near the edge is moved back inside the window.
  let reach = 0;
  const spans = [];
  for (const label of layer.children) {
    const r = label.getBoundingClientRect();
    const shift = r.left < 4 ? 4 - r.left : Math.min(0, window.innerWidth - 4 - r.right);
    if (shift) label.style.left = `${parseFloat(label.style.left) + shift}px`;
    reach = Math.max(reach, r.right + shift);
    spans.push([r.left + shift, r.right + shift, r.height]);
  }
  const root = document.documentElement.style;
  if (portrait) {
    // Each label in the lowest row clear of the labels already there: its
    // neighbours take the rows above it, at any text size.
    const rows = qiRows(spans, QI_GAP);
    let high = 0;
    [...layer.children].forEach((label, i) => {
      const lift = QI_LIFT + rows[i] * (spans[i][2] + QI_GAP);
      label.style.bottom = `${Math.round(window.innerHeight - rail.top + lift)}px`;
      high = Math.max(high, lift + spans[i][2]);
    });
    // The question and the timeline bar keep above the labels (--qih: how high they reach).
    root.setProperty('--qih', `${Math.ceil(high)}px`);
    tltSync();
    return;
  }
  // In landscape the info panel starts right of the labels (--qiw: how far
  // they reach into the map area), so that no label covers a tile.
  const main = document.querySelector('main').getBoundingClientRect();
  root.setProperty('--qiw', `${Math.max(0, Math.ceil(reach - main.left))}px`);
}

// ---- binding -------------------------------------------------------------------------

export function bindCompact() {
  railBuild();
  ON_CFG.push(syncRail);
  $('toRC').addEventListener('click', () => chooseLayout('compact'));
  // Opening a section in the compact panel closes the others.
  $('panel').addEventListener('click', (e) => {
    const head = e.target.closest('.sech');
    if (!head || !isCompact()) return;
    const sec = head.parentElement;
    if (sec.classList.contains('open')) collapseSections(sec.dataset.sec);
  });
  window.addEventListener('resize', onViewportChange);
  window.addEventListener('orientationchange', onViewportChange);
  document.addEventListener('fullscreenchange', () => {
    applyOrientLock();
    syncRail();
  });
  for (const type of ['pointerdown', 'touchend', 'click', 'keydown']) document.addEventListener(type, goFullScreen, true);
}
export function compactOnRender() {
  if (isCompact()) collapseSections(null);
  syncRail();
}
