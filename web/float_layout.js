// Where the floating boxes over the map go so that none covers another: on the
// desktop the timeline bar, the launch-site question, the caps of the messages
// box and the pop-ups; in the compact layout the offsets below the info panel.

import { $, ON_LAYOUT } from './state.js';
import { isCompact } from './compact.js';
import { tltSync } from './compact_tools.js';

const FLOAT = { frame: 0 };
const BAR_MIN = 480;        // the timeline bar's least width
const BAR_SIDES = 244 + 314; // left of the missions box, right of the layers box
const BOX_TOP = 104;        // messages box and pop-ups
// Narrower than this the messages box (12 + 300) and the pop-ups (330, 64 from
// the right) cannot sit side by side: the pop-ups go under the messages box,
// which folds to its header while they show.
const SIDE_BY_SIDE = 12 + 300 + 8 + 330 + 64;

// ---- formulas (no DOM) --------------------------------------------------------

// Desktop places in a map area of w × h. sizes: heights of the layers box
// (layers), missions box (missions), navigation box (nav, navW its width),
// timeline bar (bar), attribution (att), question (ask, 0 when closed) and
// messages box (msgs, only where the pop-ups go under it). Offsets from the
// bottom of the map area unless named as a top (y).
function floatPlan(w, h, sizes) {
  const { layers, missions, nav, navW, bar, att, ask, msgs } = sizes;
  // Too narrow between the bottom boxes: the bar rises above them, full width
  // but clear of the tool column, and the navigation box joins the bottom row
  // when it fits between the layers and missions boxes.
  const up = w - BAR_SIDES < BAR_MIN;
  const navInRow = up && w - 314 - 132 >= 12 + 220 + 8;
  const row = Math.max(layers, missions, navInRow ? nav : 0);
  const attBottom = up ? row + 16 : 0;
  const barBottom = up ? attBottom + att + 4 : 34;
  const barTopY = h - barBottom - bar;
  let navBottom = Math.max(130, missions + 34);
  if (up) navBottom = navInRow ? 12 : barBottom + bar + 8;
  const navTopY = h - navBottom - nav;
  const band = up ? [12, w - 64] : [244, w - 314];
  // The navigation box just above the risen bar: the question keeps left of it.
  if (up && !navInRow && nav) band[1] = Math.min(band[1], w - 56 - navW - 8);
  const askW = Math.min(420, band[1] - band[0]);
  const askL = band[0] + (band[1] - band[0] - askW) / 2;
  const askTopY = barTopY - 8 - ask;
  const askX = [askL, askL + askW];
  let msgsEnd = up ? barTopY - 8 : h - 12 - layers - 8;
  if (ask && across([12, 312], askX)) msgsEnd = Math.min(msgsEnd, askTopY - 8);
  const navX = up && navInRow ? [w - 314 - navW, w - 314] : [w - 56 - navW, w - 56];
  const toastsEnd = popupsEnd(w, barTopY - 8, navTopY < h ? [navX, navTopY] : null, ask ? [askX, askTopY] : null);
  const toastsTop = w < SIDE_BY_SIDE ? BOX_TOP + msgs + 8 : BOX_TOP;
  return {
    up, navInRow, attBottom, barBottom, navBottom, askW, askL, toastsTop,
    msgsMax: Math.max(0, Math.min(0.42 * h, msgsEnd - BOX_TOP)),
    toastsMax: Math.max(0, Math.min(0.4 * h, toastsEnd - toastsTop)),
  };
}

function across(a, b) {
  return a[0] < b[1] && b[0] < a[1];
}

// How far down the pop-ups (right, 330 px wide) may reach: above `end` and
// above each [x range, top] box below them that they would cross.
function popupsEnd(w, end, ...below) {
  const x = [w - 394, w - 64];
  let y = end;
  for (const box of below) if (box && across(x, box[0])) y = Math.min(y, box[1] - 8);
  return y;
}

// ---- applying it ------------------------------------------------------------------

function floatShown(el) {
  return el && el.offsetParent !== null ? el.offsetHeight : 0;
}

function floatAttribution() {
  return document.querySelector('main > .leaflet-control-container .leaflet-control-attribution');
}

// Desktop from 900 px: the boxes placed by floatPlan; below (one column) and
// in the compact layout the style sheet alone.
function floatPlace() {
  FLOAT.frame = 0;
  const root = document.documentElement;
  const main = document.querySelector('main');
  if (!main) return;
  floatInfoOffset();
  const vars = ['--attb', '--tlbb', '--navb', '--askl', '--askw', '--msgmax', '--tstmax', '--tsttop'];
  if (isCompact() || window.innerWidth < 900) {
    root.classList.remove('tlup', 'navrow', 'msgfold', 'navfold');
    for (const v of vars) main.style.removeProperty(v);
    return;
  }
  const w = main.clientWidth;
  const h = main.clientHeight;
  // Sizes depend on the mode (the bottom boxes are capped when the bar rises).
  root.classList.toggle('tlup', w - BAR_SIDES < BAR_MIN);
  // Too narrow for the messages box and the pop-ups side by side: while pop-ups
  // or the question show, the messages box and the navigation box fold to
  // their headers, so that what asks for an answer finds room.
  const asking = $('ask').classList.contains('on');
  const popups = $('toasts').children.length > 0;
  root.classList.toggle('msgfold', w < SIDE_BY_SIDE && popups);
  root.classList.toggle('navfold', w < SIDE_BY_SIDE && (asking || popups));
  const sizes = {
    layers: floatShown($('layers')), missions: floatShown($('missions')), nav: floatShown($('nav')),
    navW: $('nav') ? $('nav').offsetWidth : 0,
    bar: floatShown($('tlb')), att: floatShown(floatAttribution()), ask: 0, msgs: floatShown($('msgs')),
  };
  let plan = floatPlan(w, h, sizes);
  root.classList.toggle('navrow', plan.navInRow);
  main.style.setProperty('--askl', `${Math.round(plan.askL)}px`);
  main.style.setProperty('--askw', `${Math.round(plan.askW)}px`);
  // A finish button of placing waits where the question goes (which then steps aside).
  sizes.ask = Math.max(floatShown($('ask')), floatShown(document.querySelector('main > .vplace')));
  if (sizes.ask) plan = floatPlan(w, h, sizes);
  main.style.setProperty('--attb', `${plan.attBottom}px`);
  main.style.setProperty('--tlbb', `${plan.barBottom}px`);
  main.style.setProperty('--navb', `${plan.navBottom}px`);
  main.style.setProperty('--msgmax', `${Math.floor(plan.msgsMax)}px`);
  main.style.setProperty('--tstmax', `${Math.floor(plan.toastsMax)}px`);
  main.style.setProperty('--tsttop', `${Math.round(plan.toastsTop)}px`);
  tltSync();
}

// Compact: what opens under the info panel starts 8 px below its lower edge;
// the question's height, for what shares the map area with it.
function floatInfoOffset() {
  const info = $('rci');
  const bottom = info && info.offsetHeight ? info.offsetTop + info.offsetHeight : 0;
  const root = document.documentElement;
  root.style.setProperty('--rcib', `${Math.max(bottom, 8)}px`);
  root.style.setProperty('--askh', `${floatShown($('ask'))}px`);
}

function floatSoon() {
  if (!FLOAT.frame) FLOAT.frame = requestAnimationFrame(floatPlace);
}

export function bindFloat() {
  const watch = new ResizeObserver(floatSoon);
  for (const id of ['layers', 'missions', 'nav', 'tlb', 'ask', 'rci']) if ($(id)) watch.observe($(id));
  const att = floatAttribution();
  if (att) watch.observe(att);
  new MutationObserver(floatSoon).observe($('ask'), { attributes: true, attributeFilter: ['class'] });
  new MutationObserver(floatSoon).observe(document.querySelector('main'), { childList: true });
  if ($('msgs')) watch.observe($('msgs'));
  // Where the pop-ups are capped, the newest one shows; the first and the last
  // pop-up fold and unfold the boxes of narrow map areas.
  const toasts = $('toasts');
  new MutationObserver(() => {
    toasts.scrollTop = toasts.scrollHeight;
    floatSoon();
  }).observe(toasts, { childList: true });
  window.addEventListener('resize', floatSoon);
  ON_LAYOUT.push(floatSoon);
}
