// The compact layout's map tools and folded boxes: the tool column at the
// right edge (navigation button, collapsed drawing button), the two-row info
// panel in place of the statistics strip, and the project footer toggle.

import { $, ON_LAYOUT, P, esc, last } from './state.js';
import { VIEW, navPlace, navSync } from './view.js';
import { LG, map, placeCue } from './map.js';
import { DRAW } from './draw.js';
import { closeFly, compactPanel, isCompact, popClose } from './compact.js';

const TOOLS = { navBtn: null, shapeBtn: null, order: null, rciW: 0, tapsOff: [], hintTimer: 0, cue: null, drawing: false };

const INFO_ORDER = {
  grid: ['Flight time', 'Batteries', 'Photos', 'GSD', 'Max above home', 'Wind 120 m', 'Distance', 'Speed', 'Interval', 'Shutter', 'Area', 'Height / home'],
  orbit: ['Flight time', 'Batteries', 'Photos', 'Surface GSD', 'Max above home', 'Wind 120 m', 'Radius', 'Rings', 'Distance', 'Photos/ring', 'Step'],
  facade: ['Flight time', 'Batteries', 'Photos', 'Surface GSD', 'Max above home', 'Wind 120 m', 'To wall', 'Rows', 'Distance', 'Photos/row', 'Wall'],
  footprint: ['Flight time', 'Batteries', 'Photos', 'Nadir GSD', 'Rings', 'Coverage', 'Max above home', 'Height'],
  pano: ['Flight time', 'Batteries', 'Photos', 'Surface GSD', 'Panorama', 'Max above home', 'Rows', 'Stops', 'Path', 'To subject'],
  video: ['Duration', 'Batteries', 'Path', 'Max speed', 'Footage', 'Wind 120 m', 'Avg speed', 'Keyframes', 'Gimbal', 'Heading swing'],
  chain: ['Flight time', 'Batteries', 'Photos', 'Missions', 'Max above home', 'Wind 120 m', 'Distance', 'GSD', 'Speed'],
};
const SHORT_CAPS = {
  'Flight time': 'Flight', 'Max above home': 'Max ↑ home', 'Height / home': 'Height', 'Wind 120 m': 'Wind 120m',
  'Home point ASL': 'Home ASL', 'Surface GSD': 'GSD (surface)', 'Heading swing': 'Yaw swing',
};
const KEY_TILES = new Set(['Flight time', 'Batteries', 'Duration', 'GSD', 'Surface GSD', 'Max above home']);

// ---- formulas (no DOM) --------------------------------------------------------

export function infoColumns(width) {
  return Math.min(5, Math.max(3, Math.floor(width / 118)));
}

// The 2·cols tiles of the info panel from the cards [{cap, val, red}]: red
// ones first, then by the type's priority list, then the rest in card order.
function infoTiles(cards, type, cols) {
  const order = INFO_ORDER[type] || INFO_ORDER.grid;
  const rank = (cap) => {
    const i = order.indexOf(cap);
    return i < 0 ? order.length : i;
  };
  return cards.map((c, i) => ({ ...c, i }))
    .sort((a, b) => (Number(b.red) - Number(a.red)) || (rank(a.cap) - rank(b.cap)) || (a.i - b.i))
    .slice(0, 2 * cols)
    .map((c) => ({ cap: SHORT_CAPS[c.cap] || c.cap, val: c.val, red: Boolean(c.red), key: KEY_TILES.has(c.cap) }));
}

// The footer toggle's state text from the status line.
function footState(status) {
  const text = String(status || '').toLowerCase();
  if (text.includes('fail')) return '⚠ save';
  if (text.includes('autosave')) return '● autosave';
  return '';
}

// ---- the tool column -------------------------------------------------------------

function toolsBuild() {
  const Nav = L.Control.extend({
    options: { position: 'topright' },
    onAdd() {
      const box = L.DomUtil.create('div', 'leaflet-bar qv-navbtn');
      box.innerHTML = '<a href="#" role="button" data-tip="Map navigation: compass, pitch, north-up">' +
        '<span class="cmp"><i></i></span><span class="cmpp" id="navBtnP"></span></a>';
      L.DomEvent.disableClickPropagation(box);
      L.DomEvent.on(box.firstChild, 'click', (e) => {
        L.DomEvent.preventDefault(e);
        navShow(!document.documentElement.classList.contains('navo'));
        if (document.documentElement.classList.contains('port')) closeFly();
      });
      return box;
    },
  });
  TOOLS.navBtn = new Nav().addTo(map).getContainer();
  const draw = DRAW.ctl.getContainer();
  const btn = document.createElement('a');
  btn.href = '#';
  btn.className = 'qv-shape';
  btn.setAttribute('role', 'button');
  btn.dataset.tip = 'Draw: line / polygon / rectangle / circle';
  btn.innerHTML = '<svg viewBox="0 0 24 24" width="22" height="22" aria-hidden="true"><path d="M5 17 8 5l11 4-3 10z" fill="none" stroke="currentColor" stroke-width="2" stroke-linejoin="round"/></svg>';
  const bar = document.createElement('div');
  bar.className = 'leaflet-bar qv-shapebar';
  bar.append(btn);
  draw.prepend(bar);
  L.DomEvent.disableClickPropagation(bar);
  btn.addEventListener('click', (e) => {
    e.preventDefault();
    shapesFold(!draw.classList.contains('unfold'));
  });
  TOOLS.shapeBtn = btn;
  // Choosing a tool folds the row.
  draw.querySelector('.leaflet-draw-toolbar').addEventListener('click', () => shapesFold(false));
  document.addEventListener('pointerdown', (e) => {
    if (!e.target.closest('.leaflet-draw')) shapesFold(false);
  }, true);
  TOOLS.order = [...document.querySelector('main > .leaflet-control-container .leaflet-top.leaflet-right').children];
}

function shapesFold(open) {
  const draw = DRAW.ctl && DRAW.ctl.getContainer();
  if (draw) draw.classList.toggle('unfold', Boolean(open) && isCompact());
}

export function navShow(open) {
  document.documentElement.classList.toggle('navo', Boolean(open) && isCompact());
  if (open) navSync();
}

// Compact: the navigation button first at the top right, the zoom buttons and
// the drawing toolbar in the bottom-right corner; desktop: the first order.
function toolsPlace() {
  if (!TOOLS.order) return;
  const corner = (v) => document.querySelector(`main > .leaflet-control-container .leaflet-${v}.leaflet-right`);
  const top = corner('top');
  const bottom = corner('bottom');
  const zoom = top.parentElement.querySelector('.leaflet-control-zoom');
  const draw = DRAW.ctl.getContainer();
  if (isCompact()) {
    top.prepend(TOOLS.navBtn);
    bottom.prepend(zoom, draw);
  } else {
    for (const el of TOOLS.order) top.append(el);
    navShow(false);
  }
  shapesFold(false);
}

// The compass needle turns with the view; the pitch shows while tilted.
export function navBtnSync() {
  const needle = TOOLS.navBtn && TOOLS.navBtn.querySelector('.cmp i');
  if (needle) needle.style.transform = `rotate(${VIEW.rot}deg)`;
  const pitch = $('navBtnP');
  if (pitch) pitch.textContent = VIEW.tilt > 0.5 ? `${90 - VIEW.tilt}°` : '';
}

const TAP_GROUPS = ['path', 'photos', 'wp'];

// While the plug-in's edit or delete mode runs in compact, taps reach the
// shapes, not the plan's paths, photo dots and resume markers, including
// those a new plan draws meanwhile.
function planTaps(on) {
  if (on) {
    for (const [layer, was] of TOOLS.tapsOff) {
      layer.options.interactive = was;
      const el = layer.getElement && layer.getElement();
      if (el) el.style.pointerEvents = '';
    }
    TOOLS.tapsOff = [];
    document.documentElement.classList.remove('rcedit');
    return;
  }
  if (!isCompact()) return;
  document.documentElement.classList.add('rcedit');
  for (const group of TAP_GROUPS) LG[group].eachLayer(tapsHold);
}

function tapsHold(layer) {
  TOOLS.tapsOff.push([layer, layer.options.interactive]);
  layer.options.interactive = false;
  const el = layer.getElement && layer.getElement();
  if (el) el.style.pointerEvents = 'none';
}

const DRAW_MISS_HINT = 'Drawing: tap the open map to set the next point.';

// While a shape is drawn, edited or deleted or a point placed, the launch-site
// question steps aside (mapdraw); in compact also the timeline bar, the
// attribution and the pop-ups (rcdraw), so that every tap over the map reaches it.
// On the desktop the pop-ups make way for the shape tool's bar (tooldraw).
function drawingSync() {
  const placing = map && map.getContainer().classList.contains('placing');
  const drawing = DRAW.mode !== '' || Boolean(placing);
  // Every start of drawing or placing (a shape, a zone, a pin, video points)
  // closes the navigation box and the rail's pop-outs: the map is wanted.
  if (drawing && !TOOLS.drawing) {
    navShow(false);
    popClose();
  }
  TOOLS.drawing = drawing;
  document.documentElement.classList.toggle('mapdraw', drawing);
  document.documentElement.classList.toggle('rcdraw', isCompact() && drawing);
  document.documentElement.classList.toggle('tooldraw', DRAW.mode !== '');
  // The hint about a missed tap belongs to the drawing: it goes with it.
  if (!drawing) drawHintOff();
  cueSync();
  // Two quick taps while points are set are two points, never a zoom.
  if (!map) return;
  if (placing || DRAW.mode === 'draw') map.doubleClickZoom.disable();
  else map.doubleClickZoom.enable();
}

// The finish buttons of placing (the drawing tool's bar, a zone's or the video
// points' button) keep their place under the info panel at the right; the
// line goes on their row where it fits left of them, else under them, so that
// it takes as little of the map as it can, in either orientation.
function cueBelowFinish() {
  const shown = [...document.querySelectorAll('main > .vplace, .leaflet-right .leaflet-draw-actions')]
    .filter((el) => el.getClientRects().length > 0);
  const height = Math.max(0, ...shown.map((el) => el.offsetHeight));
  const root = document.documentElement;
  const line = $('placeCue');
  root.style.setProperty('--cuetop', '0px');
  let below = 0;
  if (line && height) {
    const left = Math.min(...shown.map((el) => el.getBoundingClientRect().left));
    if (line.getBoundingClientRect().right + 8 > left) below = height + 8;
  }
  root.style.setProperty('--cuetop', `${below}px`);
  if (line) root.style.setProperty('--cueh', `${line.offsetHeight + 8 + below}px`);
}

// What each drawing tool waits for, by the shape it makes: short enough for
// one row at 150 % on the controller's screen (the line lies on the map).
function drawCue() {
  const mode = DRAW.mode === 'draw' && DRAW.ctl && DRAW.ctl._toolbars.draw._activeMode;
  const handler = mode && mode.handler;
  if (!handler) return null;
  let text = 'Tap the corners of the outline; tap the first corner again to finish.';
  if (handler instanceof L.Draw.Rectangle) text = 'Tap two opposite corners of the rectangle on the map.';
  else if (handler instanceof L.Draw.Circle) text = 'Tap the centre on the map, then a point on the edge.';
  else if (handler instanceof L.Draw.Polygon) text = 'Tap the corners of the outline; tap the first corner again to finish.';
  else if (handler instanceof L.Draw.Polyline) {
    text = P.mission_type === 'video' ? 'Tap the dolly track point by point; tap the last point again to finish.'
      : 'Tap the wall\'s base from end to end; tap the last point again to finish.';
  }
  return { text, cancel: () => handler.disable() };
}

// Compact: while the map waits for a press (a point placed, a shape drawn), a
// line at the top of the map says what for, with a Cancel. The pop-ups and the
// question make way meanwhile, and the drawing tool's own hint would sit in the
// map's corner on touch (it follows the mouse): the line sits under the info
// panel, where the pilot reads the plan, clear of the thumb at the map tools.
function cueSync() {
  const cue = isCompact() ? placeCue() || drawCue() : null;
  TOOLS.cue = cue;
  let line = $('placeCue');
  if (!cue) {
    if (line) line.remove();
    document.documentElement.style.removeProperty('--cueh');
    document.documentElement.style.removeProperty('--cuetop');
    return;
  }
  if (!line) {
    line = document.createElement('div');
    line.id = 'placeCue';
    line.setAttribute('role', 'status');
    line.innerHTML = '<span class="pctx"></span><button type="button" id="placeCancel">Cancel</button>';
    line.querySelector('button').addEventListener('click', (e) => {
      e.stopPropagation();
      if (TOOLS.cue) TOOLS.cue.cancel();
      drawingSync();
    });
    document.querySelector('main').append(line);
  }
  line.querySelector('.pctx').textContent = cue.text;
  cueBelowFinish();
  // The drawing tool shows its bar as it starts: placed again once drawn.
  requestAnimationFrame(cueBelowFinish);
}

// A tap over the map that the map did not get while drawing: a short hint.
function drawingMissed(e) {
  if (!document.documentElement.classList.contains('rcdraw') || DRAW.mode === 'edit' || DRAW.mode === 'delete') return;
  const t = e.target;
  if (!t.closest || !t.closest('main') || t.closest('#map, .leaflet-control, .vplace, .toast, button, input, select, a')) return;
  let hint = $('drawHint');
  if (!hint) {
    hint = document.createElement('div');
    hint.id = 'drawHint';
    hint.setAttribute('role', 'status');
    document.querySelector('main').append(hint);
  }
  hint.textContent = DRAW_MISS_HINT;
  hint.classList.add('on');
  clearTimeout(TOOLS.hintTimer);
  TOOLS.hintTimer = setTimeout(drawHintOff, 2500);
}

function drawHintOff() {
  clearTimeout(TOOLS.hintTimer);
  const hint = $('drawHint');
  if (hint) hint.classList.remove('on');
}

// --tlt: the map timeline bar's top, measured from the bottom of the map area.
export function tltSync() {
  const bar = $('tlb');
  if (!bar || !bar.offsetHeight) return;
  const bottom = parseFloat(getComputedStyle(bar).bottom) || 0;
  document.documentElement.style.setProperty('--tlt', `${Math.round(bottom + bar.offsetHeight)}px`);
}

// ---- the info panel ----------------------------------------------------------------

function cardsRead() {
  return [...$('cards').querySelectorAll('.scard')].map((c) => ({
    cap: (c.querySelector('small') || c).textContent.trim(),
    val: (c.querySelector('b') || c).textContent.trim(),
    red: c.classList.contains('over'),
  }));
}

function infoBuild() {
  // Shown only in the compact layout, which builds it when it is switched on.
  if (!isCompact()) return;
  const panel = $('rci');
  const detail = $('rcid');
  const cards = cardsRead();
  if (!cards.length) {
    panel.innerHTML = '';
    detail.innerHTML = '';
    detail.classList.remove('on');
    return;
  }
  const width = panel.clientWidth || $('map').clientWidth - 110;
  TOOLS.rciW = panel.clientWidth;
  const cols = infoColumns(width);
  const type = (last && last.type) || P.mission_type;
  panel.style.setProperty('--cols', String(cols));
  panel.innerHTML = infoTiles(cards, type, cols).map((t) =>
    `<div class="rct${t.key ? ' key' : ''}${t.red ? ' red' : ''}"><small>${esc(t.cap)}</small><b>${esc(t.val)}</b></div>`).join('');
  infoFit(panel);
  const quality = [...$('quality').querySelectorAll('.qrow')].map((q) =>
    `<div class="rdrow"><span>${esc(q.children[0] ? q.children[0].textContent : '')}</span><b>${esc(q.children[1] ? q.children[1].textContent : '')}</b></div>`);
  detail.innerHTML = '<div class="rdh">Mission · all values</div>' +
    cards.map((c) => `<div class="rdrow${c.red ? ' red' : ''}"><span>${esc(c.cap)}</span><b>${esc(c.val)}</b></div>`).join('') +
    (quality.length ? `<div class="rdh">Coverage &amp; quality</div>${quality.join('')}` : '');
}

// A value wider than its tile gets smaller type, down to 11 px, and then
// wraps rather than being cut.
function infoFit(panel) {
  const text = document.createRange();
  // The text's own width: scrollWidth rounds a part of a pixel away.
  const wide = (value) => {
    text.selectNodeContents(value);
    return text.getBoundingClientRect().width > value.clientWidth + 0.5;
  };
  for (const value of panel.querySelectorAll('.rct b')) {
    let size = parseFloat(getComputedStyle(value).fontSize);
    while (wide(value) && size > 11) {
      size = Math.max(11, size * 0.92);
      value.style.fontSize = `${size.toFixed(1)}px`;
    }
    value.classList.toggle('wrap', wide(value));
  }
}

function bindInfo() {
  new MutationObserver(infoBuild).observe($('cards'), { childList: true, subtree: true, characterData: true });
  if (document.fonts) document.fonts.addEventListener('loadingdone', infoBuild);
  new ResizeObserver(() => {
    const w = $('rci').clientWidth;
    if (w && Math.abs(w - TOOLS.rciW) > 20) infoBuild();
  }).observe($('rci'));
  $('rci').addEventListener('click', () => {
    // While drawing, a tap here was meant for the map: no detail panel over it.
    if (document.documentElement.classList.contains('rcdraw')) return;
    if ($('rci').children.length) $('rcid').classList.toggle('on');
  });
  document.addEventListener('pointerdown', (e) => {
    if (!e.target.closest('#rci, #rcid')) $('rcid').classList.remove('on');
  }, true);
}

// ---- the project footer --------------------------------------------------------------

function footBuild() {
  const foot = document.querySelector('.foot');
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.id = 'footT';
  toggle.innerHTML = '<span class="fti">📁</span><span class="ftn"></span><span class="fts"></span><span class="fta">▾</span>';
  foot.prepend(toggle);
  toggle.addEventListener('click', () => footOpen(!foot.classList.contains('open')));
  $('fname').addEventListener('input', footSync);
  new MutationObserver(footSync).observe($('asState'), { childList: true, characterData: true, subtree: true });
  footSync();
}

function footOpen(open) {
  document.querySelector('.foot').classList.toggle('open', Boolean(open));
}

export function footSync() {
  const toggle = $('footT');
  if (!toggle) return;
  toggle.querySelector('.ftn').textContent = $('fname').value || 'survey';
  toggle.querySelector('.fts').textContent = footState($('asState').textContent);
}

// "Edit" on a project mission: the panel and the footer open.
export function compactEditMission() {
  compactPanel();
  footOpen(true);
}

// ---- binding -----------------------------------------------------------------------

export function bindCompactTools() {
  toolsBuild();
  bindInfo();
  footBuild();
  const closeAll = () => {
    if (!isCompact()) return;
    closeFly();
  };
  $('map').addEventListener('pointerdown', closeAll);
  map.on('dragstart', closeAll);
  const drawing = () => {
    closeFly();
    navShow(false);
    popClose();
    shapesFold(false);
  };
  map.on(L.Draw.Event.DRAWSTART, () => { drawing(); TOOLS.shapeBtn.classList.add('on'); drawingSync(); });
  map.on(L.Draw.Event.DRAWSTOP, () => { TOOLS.shapeBtn.classList.remove('on'); drawingSync(); });
  new MutationObserver(drawingSync).observe(map.getContainer(), { attributes: true, attributeFilter: ['class'] });
  document.addEventListener('pointerdown', drawingMissed, true);
  map.on(L.Draw.Event.EDITSTART, () => { drawing(); planTaps(false); });
  map.on(L.Draw.Event.DELETESTART, () => { drawing(); planTaps(false); });
  map.on(L.Draw.Event.EDITSTOP, () => planTaps(true));
  map.on(L.Draw.Event.DELETESTOP, () => planTaps(true));
  for (const type of [L.Draw.Event.EDITSTART, L.Draw.Event.EDITSTOP, L.Draw.Event.DELETESTART, L.Draw.Event.DELETESTOP]) map.on(type, drawingSync);
  for (const group of TAP_GROUPS) {
    LG[group].on('layeradd', (e) => {
      if (document.documentElement.classList.contains('rcedit')) tapsHold(e.layer);
    });
  }
  // In portrait the launch-site question closes the navigation pop-out.
  new MutationObserver(() => {
    if ($('ask').classList.contains('on') && document.documentElement.classList.contains('port')) navShow(false);
  }).observe($('ask'), { attributes: true, attributeFilter: ['class'] });
  // The navigation box keeps above the missions box as that grows; what sits
  // above the timeline bar follows its height.
  new ResizeObserver(() => navPlace()).observe($('missions'));
  if ($('tlb')) new ResizeObserver(tltSync).observe($('tlb'));
  window.addEventListener('resize', tltSync);
  ON_LAYOUT.push(() => {
    drawingSync();
    tltSync();
    toolsPlace();
    infoBuild();
    navBtnSync();
  });
}
