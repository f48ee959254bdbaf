// Where the floating boxes over the map go so that none covers another: on the
// desktop the timeline bar, the launch-site question, the caps of the messages
// box and the pop-ups; in the compact layout the offsets below the info panel.

import { $, ON_LAYOUT } from './state.js';
import { isCompact } from './compact.js';
import { tltSync } from './compact_tools.js';
import { MSG } from './messages.js';

const FLOAT = { frame: 0 };
const BAR_MIN = 480;        // the timeline bar's least width
const BAR_SIDES = 244 + 314; // left of the missions box, right of the layers box
const BOX_TOP = 104;        // messages box and pop-ups, below a one-row statistics strip
// Narrower than this the messages box (12 + 300) and the pop-ups (their width,
// 64 from the right) cannot sit side by side: the pop-ups go under the
// messages box, which folds to its header while they show.
const sideBySide = (w, toastW) => w >= 12 + 300 + 8 + toastW + 64;
// The pop-ups' width grows with the text, so that large text adds lines less
// than it widens them; never more than the map area leaves.
const TOAST_W = 330;
const TOAST_W_MAX = 460;
// Folded (style sheet): the navigation box to its header, and below a risen
// timeline bar the layers and missions boxes to a share of the height.
const NAV_FOLDED = 36;
const ROW_FOLDED = 0.22;
const ASK_MIN = 260;        // the narrowest question that still reads well
const TOAST_GAP = 6;        // between pop-ups (style sheet)
// The share of the height the open messages box keeps at least (as far as its
// list needs), the layers box below it giving way and scrolling.
const MSGS_LEAST = 0.3;

// What makes room for the critical pop-ups and keeps the question clear of
// the statistics, cheapest first: the question steps left of the pop-ups,
// then takes the timeline bar's place (the bar waits hidden), then folds its
// hint away. The warning itself never gives way.
const ASK_STEPS = [{}, { aside: true }, { aside: true, overBar: true }, { aside: true, overBar: true, fold: true }];

// The bar rises above the bottom boxes in a map area this narrow.
const barUp = (w) => w - BAR_SIDES < BAR_MIN;
// The bottom row (layers and missions boxes) waits hidden only under a risen
// bar: the bar, the attribution and the question (as wide as the band) go
// down into its place.
const rowHidden = (w, opts) => Boolean(opts.rowHide) && barUp(w);

// ---- formulas (no DOM) --------------------------------------------------------

// The bottom of a map area of w × h: the layers and missions boxes, the
// timeline bar, the attribution and the navigation box (sizes as in floatPlan),
// folded when navFold. Offsets from the bottom unless named as a top (y).
function bottomPlan(w, h, sizes, navFold) {
  // Too narrow between the bottom boxes: the bar rises above them, full width
  // but clear of the tool column, and the navigation box joins the bottom row
  // when it fits between the layers and missions boxes.
  const up = barUp(w);
  const nav = navFold && sizes.nav ? Math.min(sizes.nav, NAV_FOLDED) : sizes.nav;
  const rowFold = (v) => (navFold && up ? Math.min(v, ROW_FOLDED * h) : v);
  const layers = rowFold(sizes.layers);
  const missions = rowFold(sizes.missions);
  const navInRow = up && w - 314 - 132 >= 12 + 220 + 8;
  const row = Math.max(layers, missions, navInRow ? nav : 0);
  const attBottom = up && row > 0 ? row + 16 : 0;
  const barBottom = up ? attBottom + sizes.att + 4 : 34;
  let navBottom = Math.max(130, missions + 34);
  if (up) navBottom = navInRow ? 12 : barBottom + sizes.bar + 8;
  const navX = navInRow ? [w - 314 - sizes.navW, w - 314] : [w - 56 - sizes.navW, w - 56];
  return {
    up, navInRow, nav, layers, attBottom, barBottom, navBottom, navX,
    barTopY: h - barBottom - sizes.bar, navTopY: h - navBottom - nav,
  };
}

// The question's [left, width]: centred in the band above the bar, or aside,
// left in the band and clear of the pop-ups' column (popupsX) where it would
// cross it and a width of at least ASK_MIN remains.
function askPlace(w, low, navW, popupsX, aside, wide) {
  const band = low.up ? [12, w - 64] : [244, w - 314];
  // The navigation box just above the risen bar: the question keeps left of it.
  if (low.up && !low.navInRow && low.nav) band[1] = Math.min(band[1], w - 56 - navW - 8);
  // Wide (in the bottom row's place) it takes the whole band: fewer lines.
  const width = wide ? band[1] - band[0] : Math.min(420, band[1] - band[0]);
  const left = band[0] + (band[1] - band[0] - width) / 2;
  const asideW = Math.min(420, popupsX[0] - 8 - band[0]);
  if (aside && asideW >= ASK_MIN && across(popupsX, [left, left + width])) return [band[0], asideW];
  return [left, width];
}

// Desktop places in a map area of w × h. sizes: heights of the layers box
// (layers), missions box (missions), navigation box (nav, navW its width),
// timeline bar (bar), attribution (att), question (ask, 0 when closed) and
// messages box (msgs, only where the pop-ups go under it), and the pop-ups'
// width (toastW). opts: where the messages box and the pop-ups start (top,
// below the statistics), the least room of the critical pop-ups (crit), the
// room wanted for the pop-ups (need, at least crit), the messages box's
// header (head), and how the room is made (navFold, and the question's aside
// and overBar of ASK_STEPS; navHidden when the navigation box waits hidden,
// rowHide when the bottom row does).
// Offsets from the bottom of the map area unless named as a top (y); ok when
// the pop-ups get `need`, the question keeps below `top` and the messages box
// keeps its header.
function floatPlan(w, h, sizes, opts = {}) {
  const { ask, msgs } = sizes;
  const { top = BOX_TOP, crit = 0, need = crit, head = 0 } = opts;
  const rowHide = rowHidden(w, opts);
  const low = bottomPlan(w, h, rowHide ? { ...sizes, layers: 0, missions: 0 } : sizes, Boolean(opts.navFold));
  const popupsX = [w - 64 - sizes.toastW, w - 64];
  const [askL, askW] = askPlace(w, low, sizes.navW, popupsX, Boolean(opts.aside), rowHide);
  const barHidden = Boolean(opts.overBar) && ask > 0;
  const askBottom = barHidden ? low.barBottom : low.barBottom + sizes.bar + 8;
  const askTopY = h - askBottom - ask;
  const askX = [askL, askL + askW];
  // Where what lies above the bar's strip ends: the bar's top, or with the bar
  // hidden under the question its bottom.
  const barEndY = barHidden ? h - low.barBottom : low.barTopY;
  let msgsEnd = low.up ? barEndY - 8 : h - 12 - low.layers - 8;
  const askUnderMsgs = ask > 0 && across([12, 312], askX);
  if (askUnderMsgs) msgsEnd = Math.min(msgsEnd, askTopY - 8);
  const navBox = low.navTopY < h && !opts.navHidden ? [low.navX, low.navTopY] : null;
  const toastsEnd = popupsEnd(popupsX, barEndY - 8, navBox, ask ? [askX, askTopY] : null);
  const toastsTop = sideBySide(w, sizes.toastW) ? top : top + msgs + 8;
  const room = toastsEnd - toastsTop;
  const askOk = !ask || (askTopY >= top && (!askUnderMsgs || msgsEnd - top >= head));
  return {
    ...low, askW, askL, askBottom, barHidden, toastsTop, room, ok: room >= need && askOk,
    // The question's answers stay free: the messages box ends above it.
    msgsAskEnd: askUnderMsgs ? askTopY - 8 - top : Infinity,
    // The messages box keeps its header, the pop-up area one critical pop-up.
    msgsMax: Math.max(head, Math.min(0.42 * h, msgsEnd - top)),
    toastsMax: Math.max(crit, Math.min(0.4 * h, room)),
  };
}

function across(a, b) {
  return a[0] < b[1] && b[0] < a[1];
}

// How far down the pop-ups (x range `x`) may reach: above `end` and above each
// [x range, top] box below them that they would cross.
function popupsEnd(x, end, ...below) {
  let y = end;
  for (const box of below) if (box && across(x, box[0])) y = Math.min(y, box[1] - 8);
  return y;
}

// With the navigation box (and below a risen bar the bottom row) folded when
// that makes the room the plan lacks.
function floatPlanNav(w, h, sizes, opts) {
  const plan = floatPlan(w, h, sizes, opts);
  if (plan.ok || opts.navFold) return { plan, navFold: Boolean(opts.navFold) };
  const folded = floatPlan(w, h, sizes, { ...opts, navFold: true });
  return folded.ok || folded.room > plan.room ? { plan: folded, navFold: true } : { plan, navFold: false };
}

// ---- applying it ------------------------------------------------------------------

function floatShown(el) {
  return el && el.offsetParent !== null ? el.offsetHeight : 0;
}

function floatAttribution() {
  return document.querySelector('main > .leaflet-control-container .leaflet-control-attribution');
}

// Where the messages box and the pop-ups start: 8 px below the statistics
// strip as it is laid out (one or two rows, any text size), at least BOX_TOP.
function boxTop() {
  let bottom = 0;
  for (const el of [$('cards'), $('stale')]) if (floatShown(el)) bottom = Math.max(bottom, el.offsetTop + el.offsetHeight);
  return Math.max(BOX_TOP, Math.ceil(bottom) + 8);
}

// The line that marks a refused plan's cards sits 6 px under the strip (the
// messages box and the pop-ups then start under it).
function staleTop(main) {
  const cards = $('cards');
  const bottom = cards && floatShown(cards) ? cards.offsetTop + cards.offsetHeight : 6;
  main.style.setProperty('--staletop', `${Math.ceil(bottom) + 6}px`);
}

// The room of the pop-ups: the least they need (the pop-up area never gets
// less: the tallest, a question included since the line brings each folded
// one forward in turn, under the line that says how many more wait), what the
// critical ones take with the line counting the questions, and what all take
// together, gaps included.
function popupHeights() {
  const all = [...document.querySelectorAll('#toasts .toast')];
  const crit = all.filter((el) => el.classList.contains('crit'));
  const stack = (els) => els.reduce((sum, el) => sum + el.offsetHeight + TOAST_GAP, -TOAST_GAP);
  const tallest = Math.max(0, ...all.map((el) => el.offsetHeight));
  const asks = all.length - crit.length;
  // Critical messages of the plan that no pop-up holds: the line shows for them whatever fits.
  const unheld = critUnheld().length;
  const line = (text) => moreHeight(text) + TOAST_GAP;
  return {
    least: all.length > 1 || unheld ? tallest + line(moreText(crit.length + unheld, asks)) : tallest,
    crit: (asks || unheld) && crit.length ? stack(crit) + line(moreText(unheld, asks)) : stack(crit),
    together: unheld ? stack(all) + line(moreText(unheld, 0)) : stack(all),
    critical: crit.length > 0,
  };
}

// The height of the line that says how many pop-ups wait, with `text`.
function moreHeight(text) {
  const more = critMoreLine();
  if (!more) return 0;
  const was = [more.classList.contains('on'), more.textContent];
  more.classList.add('on');
  more.textContent = text;
  const h = more.offsetHeight;
  more.classList.toggle('on', was[0]);
  more.textContent = was[1];
  return h;
}

// The messages box folded to its header: box padding and borders included.
function msgsHead() {
  const box = $('msgs');
  const head = box && box.querySelector('.fhd');
  if (!head || !floatShown(box)) return 0;
  return head.offsetHeight + box.offsetHeight - box.clientHeight + 16;
}

// The first step, by the first need it meets, that gives the room: each step
// places the question (its width and fold) and measures it again.
function floatChoose(w, h, sizes, opts, needs, steps) {
  const main = document.querySelector('main');
  // A finish button of placing waits where the question goes (which then steps aside).
  const place = floatShown(document.querySelector('main > .vplace'));
  let chosen = null;
  for (const need of needs) {
    for (const step of steps) {
      const stepOpts = { ...opts, ...step, need };
      const first = floatPlan(w, h, sizes, stepOpts);
      main.style.setProperty('--askl', `${Math.round(first.askL)}px`);
      main.style.setProperty('--askw', `${Math.round(first.askW)}px`);
      document.documentElement.classList.toggle('askfold', Boolean(step.fold));
      document.documentElement.classList.toggle('rowhide', rowHidden(w, stepOpts));
      const ask = Math.max(floatShown($('ask')), place);
      chosen = floatPlanNav(w, h, { ...sizes, ask }, stepOpts);
      if (chosen.plan.ok) return chosen;
    }
  }
  return chosen;
}

// Desktop from 900 px: where the brand, the mode bar and the footer would
// leave the settings less than this share of the side panel (a low window,
// large text), the panel scrolls as one with the brand and the mode bar (the
// modes without their subtitles) and the footer stays in reach at the bottom.
const SETTINGS_SHARE = 0.3;

function sideFit() {
  const root = document.documentElement;
  const aside = document.querySelector('aside');
  root.classList.remove('sidescroll');
  if (!aside || isCompact() || window.innerWidth < 900) return;
  const fixed = ['.brand', '#modes', '.foot'].reduce((sum, sel) => sum + floatShown(document.querySelector(sel)), 0);
  root.classList.toggle('sidescroll', aside.clientHeight - fixed < SETTINGS_SHARE * aside.clientHeight);
}

// Desktop from 900 px: the boxes placed by floatPlan; below (one column) and
// in the compact layout the style sheet alone.
function floatPlace() {
  FLOAT.frame = 0;
  const root = document.documentElement;
  const main = document.querySelector('main');
  if (!main) return;
  // Measured as laid out without the room-making steps, which are chosen again.
  root.classList.remove('navfold', 'askfold', 'askbar', 'navhide', 'rowhide', 'msgover', 'popyield');
  main.style.removeProperty('--laymax');
  sideFit();
  popupFold(0);
  floatInfoOffset();
  staleTop(main);
  const vars = ['--attb', '--tlbb', '--navb', '--askl', '--askw', '--askb', '--msgmax', '--tstmax', '--tsttop', '--boxtop', '--botmax', '--tstw'];
  if (isCompact() || window.innerWidth < 900) {
    root.classList.remove('tlup', 'navrow', 'msgfold');
    for (const v of vars) main.style.removeProperty(v);
    if (!isCompact()) main.style.setProperty('--boxtop', `${boxTop()}px`);
    popupFit();
    msgsGlyph();
    return;
  }
  const w = main.clientWidth;
  const h = main.clientHeight;
  const top = boxTop();
  main.style.setProperty('--boxtop', `${top}px`);
  // The layers and missions boxes keep below the statistics too.
  main.style.setProperty('--botmax', `${Math.max(0, h - 12 - top - 8)}px`);
  // Sizes depend on the mode (the bottom boxes are capped when the bar rises).
  root.classList.toggle('tlup', barUp(w));
  // Too narrow for the messages box and the pop-ups side by side: while pop-ups
  // or the question show, the messages box and the navigation box fold to
  // their headers, so that what asks for an answer finds room.
  const asking = $('ask').classList.contains('on');
  const popups = $('toasts').children.length > 0;
  const fz = parseFloat(getComputedStyle(root).getPropertyValue('--fz')) || 1;
  const toastW = Math.round(Math.min(TOAST_W_MAX, TOAST_W * fz, w - 76));
  main.style.setProperty('--tstw', `${toastW}px`);
  const narrowFold = !sideBySide(w, toastW) && (asking || popups);
  root.classList.toggle('msgfold', !sideBySide(w, toastW) && popups && !MSG.asked);
  root.classList.toggle('navfold', narrowFold);
  const sizes = {
    layers: floatShown($('layers')), missions: floatShown($('missions')), nav: floatShown($('nav')),
    navW: $('nav') ? $('nav').offsetWidth : 0,
    bar: floatShown($('tlb')), att: floatShown(floatAttribution()), ask: 0, msgs: floatShown($('msgs')), toastW,
  };
  const crit = popupHeights();
  const opts = { top, crit: crit.least, head: msgsHead(), navFold: narrowFold };
  // Every pop-up at once where some step makes that room (up to the usual
  // share of the height), else the critical ones, else at least the first to
  // keep (each tried only when it asks for less: the same need twice would
  // measure the same steps).
  const needs = [...new Set([crit.together, crit.crit, crit.least].map((v) => Math.max(crit.least, Math.min(v, 0.4 * h))))]
    .sort((a, b) => b - a);
  // While zone corners or points are placed the question waits hidden in its spot.
  const steps = asking ? ASK_STEPS : [{}];
  let { plan, navFold } = floatChoose(w, h, sizes, opts, needs, steps);
  // Where no step makes the room, the navigation box waits hidden while
  // critical pop-ups need its place (the map still turns and tilts by hand).
  const navHide = !plan.ok && crit.critical && sizes.nav > 0;
  if (navHide) ({ plan, navFold } = floatChoose(w, h, sizes, { ...opts, navHidden: true }, needs, steps));
  root.classList.toggle('navhide', navHide);
  // Nor with it hidden (a low map area, large text): the bottom row waits
  // hidden too until the pop-ups close or the question is answered.
  if (!plan.ok && (crit.critical || asking) && barUp(w)) {
    ({ plan, navFold } = floatChoose(w, h, sizes, { ...opts, navHidden: navHide, rowHide: true }, needs, steps));
  }
  // The open list short of room above the question: the question folds its
  // explanation first (its answers stay whole).
  if (asking && msgsShort(plan, h, top, opts.head) && !root.classList.contains('askfold')) {
    ({ plan, navFold } = floatChoose(w, h, sizes, { ...opts, navHidden: navHide, rowHide: root.classList.contains('rowhide') }, needs, [ASK_STEPS[ASK_STEPS.length - 1]]));
  }
  const msgsMax = msgsRoom(plan, h, top, opts.head);
  root.classList.toggle('navfold', navFold);
  root.classList.toggle('askbar', plan.barHidden);
  root.classList.toggle('navrow', plan.navInRow);
  main.style.setProperty('--attb', `${plan.attBottom}px`);
  main.style.setProperty('--tlbb', `${plan.barBottom}px`);
  main.style.setProperty('--navb', `${plan.navBottom}px`);
  main.style.setProperty('--askb', `${plan.askBottom}px`);
  main.style.setProperty('--msgmax', `${Math.floor(msgsMax)}px`);
  main.style.setProperty('--tstmax', `${Math.floor(plan.toastsMax)}px`);
  main.style.setProperty('--tsttop', `${Math.round(plan.toastsTop)}px`);
  tltSync();
  popupFit();
  popupsYield();
  msgsGlyph();
}

// The pop-ups under the open messages list that would lie over the question
// give way while the list is open: the list holds every message they say.
function popupsYield() {
  const ask = $('ask');
  if (msgsFolded() || !ask || !ask.classList.contains('on') || !floatShown(ask)) return;
  const a = ask.getBoundingClientRect();
  const over = [...$('toasts').querySelectorAll('.toast')].some((t) => {
    const r = t.getBoundingClientRect();
    return r.height > 0 && r.top < a.bottom && a.top < r.bottom && r.left < a.right && a.left < r.right;
  });
  if (over) document.documentElement.classList.add('popyield');
}

// How far down the messages box may reach. Open, its list keeps at least
// MSGS_LEAST of the height (or what it needs): the layers box below gives way
// and scrolls; where a risen timeline bar takes that room, the list the pilot
// opened lies over it, and one the pilot did not open folds to its header
// rather than show a sliver of text. The launch-site question is never lain
// over: the list takes the room above it (the question folded where that
// leaves it less than three lines, msgsShort).
function msgsRoom(plan, h, top, head) {
  return Math.min(msgsWant(plan, h, top, head), plan.msgsAskEnd);
}

function msgsShort(plan, h, top, head) {
  const root = document.documentElement;
  const main = document.querySelector('main');
  const [classes, lay] = [root.className, main.style.getPropertyValue('--laymax')];
  const want = msgsWant(plan, h, top, head);
  // msgsWant marks the room it makes; the marks are made again once chosen.
  root.className = classes;
  if (lay) main.style.setProperty('--laymax', lay); else main.style.removeProperty('--laymax');
  const line = parseFloat(getComputedStyle($('msgl')).lineHeight) || 0;
  return want > plan.msgsAskEnd && plan.msgsAskEnd - head < 3 * line;
}

function msgsWant(plan, h, top, head) {
  const root = document.documentElement;
  const box = $('msgs');
  if (!head || MSG.collapsed || root.classList.contains('msgfold')) return plan.msgsMax;
  const want = Math.min(MSGS_LEAST * h, box.scrollHeight + box.offsetHeight - box.clientHeight);
  const line = parseFloat(getComputedStyle($('msgl')).lineHeight) || 0;
  if (plan.msgsMax >= want) return plan.msgsMax;
  if (!plan.up) {
    const main = document.querySelector('main');
    main.style.setProperty('--laymax', `${Math.max(0, Math.floor(h - 12 - 8 - top - want))}px`);
    root.classList.add('msgover');
    return want;
  }
  if (plan.msgsMax - head >= 3 * line) return plan.msgsMax;
  if (!MSG.asked) {
    root.classList.add('msgfold');
    return plan.msgsMax;
  }
  root.classList.add('msgover');
  return Math.max(plan.msgsMax, want);
}

// Whether the messages list is folded away: by the pilot, or (desktop) by the
// layout for lack of room.
export function msgsFolded() {
  const root = document.documentElement;
  return MSG.collapsed || (!root.classList.contains('rc') && root.classList.contains('msgfold'));
}

// The toggle says what the list is: "▸" folded, "▾" open.
export function msgsGlyph() {
  const t = $('msgT');
  if (t) t.textContent = msgsFolded() ? '▸' : '▾';
}

// ---- pop-ups that do not all fit ------------------------------------------------

function popupRank(t) {
  if (t.classList.contains('nofly')) return 2;
  return t.classList.contains('crit') ? 1 : 0;
}

// The pop-ups from the one kept longest to the first to fold: the critical
// ones that say do not fly, the other critical ones and the questions, the
// newest first within each.
function keepOrder(box) {
  const all = [...box.querySelectorAll('.toast')].map((t, i) => ({ t, i }));
  all.sort((a, b) => popupRank(b.t) - popupRank(a.t) || b.i - a.i);
  return all.map((x) => x.t);
}

// The texts the pop-ups on screen show.
function popupTextsShown(box) {
  return new Set([...box.querySelectorAll('.toast:not(.tfold)')].map((t) => t.qvMsg && t.qvMsg.text));
}

// The current plan's critical messages that no pop-up holds: dropped by the
// three-pop-up rule, closed, or said by an answer before and so not popped again.
function critUnheld() {
  const box = $('toasts');
  if (!box) return [];
  const held = new Set([...box.querySelectorAll('.toast')].map((t) => t.qvMsg && t.qvMsg.text));
  return MSG.plan.filter((m) => m.level === 'crit' && !held.has(m.text));
}

// What the line counts, as message records in the order of the messages list:
// every critical message not on screen (the current plan's that no pop-up
// shows, then logged ones whose pop-up waits folded) and the questions folded away.
export function popupsWaiting() {
  const box = $('toasts');
  if (!box) return { crit: [], asks: [] };
  const shown = popupTextsShown(box);
  const folded = [...box.querySelectorAll('.toast.tfold')].map((t) => t.qvMsg).filter(Boolean);
  const crit = MSG.plan.filter((m) => m.level === 'crit' && !shown.has(m.text));
  crit.push(...folded.filter((m) => m.level === 'crit' && !m.fromPlan));
  return { crit, asks: folded.filter((m) => m.level !== 'crit' && !m.note) };
}

// The line, made once it is needed (a pop-up shows) and kept: the pop-up
// area's own children change only as pop-ups come and go.
function critMoreLine() {
  const box = $('toasts');
  let more = $('tmore');
  if (more || !box || !box.querySelector('.toast')) return more;
  more = document.createElement('button');
  more.type = 'button';
  more.id = 'tmore';
  box.prepend(more);
  return more;
}

function moreText(crit, asks) {
  const warnings = crit === 1 ? '1 more critical warning' : `${crit} more critical warnings`;
  const questions = asks === 1 ? '1 more question' : `${asks} more questions`;
  if (!asks) return `⛔ ${warnings}: tap to read ${crit === 1 ? 'it' : 'them'}.`;
  if (!crit) return `❓ ${questions}: tap to read ${asks === 1 ? 'it' : 'them'}.`;
  return `⛔ ${warnings} and ${questions}: tap to read them.`;
}

// The last `n` pop-ups of the keep order wait folded away; a line on top of
// the pop-ups says how many critical messages are not on screen and how many
// questions wait; with none it hides.
function popupFold(n) {
  const box = $('toasts');
  if (!box) return;
  const order = keepOrder(box);
  order.forEach((t, i) => t.classList.toggle('tfold', i >= order.length - n));
  const more = critMoreLine();
  if (!more) return;
  const { crit, asks } = popupsWaiting();
  // "More" than the pop-ups on screen: with every pop-up closed, the list's counter says it.
  if ((!crit.length && !asks.length) || !box.querySelector('.toast')) {
    more.classList.remove('on');
    return;
  }
  more.textContent = moreText(crit.length, asks.length);
  more.classList.toggle('ask', crit.length === 0);
  more.classList.add('on');
}

// Where the pop-ups must end to show whole: above their area's lower edge, the
// window's and the question or timeline bar below them that they cross.
function popupsEndY(box) {
  const r = box.getBoundingClientRect();
  let end = Math.min(r.bottom, window.innerHeight);
  for (const el of [$('ask'), document.querySelector('main > .tlbar')]) {
    if (!el || el.getClientRects().length === 0 || getComputedStyle(el).visibility !== 'visible') continue;
    const b = el.getBoundingClientRect();
    if (b.top > r.top && b.left < r.right && r.left < b.right) end = Math.min(end, b.top);
  }
  return end;
}

// The pop-up area as laid out: where its pop-ups do not all show whole, the
// last of the keep order fold away one by one until the rest do; the first
// always shows.
function popupFit() {
  const box = $('toasts');
  if (!box) return;
  const count = box.querySelectorAll('.toast').length;
  const fits = () => {
    const shown = [...box.querySelectorAll('.toast:not(.tfold)')];
    if (!shown.length) return true;
    const end = popupsEndY(box);
    return Math.max(...shown.map((t) => t.getBoundingClientRect().bottom)) <= end + 0.5;
  };
  box.scrollTop = 0;
  let n = 0;
  while (n < count - 1 && !fits()) popupFold(++n);
}

// Compact: what opens under the info panel starts 8 px below its lower edge;
// the question's height, for what shares the map area with it. When the
// pop-ups between the info panel and the question would get less than their
// tallest critical one, the question folds its hint away.
function floatInfoOffset() {
  const info = $('rci');
  const bottom = info && info.offsetHeight ? info.offsetTop + info.offsetHeight : 0;
  const root = document.documentElement;
  const rcib = Math.max(bottom, 8);
  root.style.setProperty('--rcib', `${rcib}px`);
  const crit = isCompact() ? popupHeights().least : 0;
  root.style.setProperty('--tstcrit', `${crit}px`);
  const ask = $('ask');
  // The pop-ups' room as the style sheet gives it: from 8 px under the info
  // panel to 16 px above the question.
  if (isCompact() && floatShown(ask) && ask.offsetTop - rcib - 24 < crit) root.classList.add('askfold');
  root.style.setProperty('--askh', `${floatShown(ask)}px`);
  navRoom(root);
}

// Compact: the navigation box the pilot opened covers no pop-up (a do-not-fly
// ⛔ stays whole): in landscape they move left of it, in portrait they end
// below it (--navl: from the map area's right edge to 8 px left of the box;
// --navbot: from its top to 8 px below the box).
function navRoom(root) {
  const nav = $('nav');
  const main = document.querySelector('main');
  if (!isCompact() || !root.classList.contains('navo') || !nav || !nav.offsetHeight || !main) {
    root.style.removeProperty('--navl');
    root.style.removeProperty('--navbot');
    return;
  }
  const area = main.getBoundingClientRect();
  const box = nav.getBoundingClientRect();
  root.style.setProperty('--navl', `${Math.round(area.right - box.left + 8)}px`);
  root.style.setProperty('--navbot', `${Math.round(box.bottom - area.top + 8)}px`);
}

export function floatSoon() {
  if (!FLOAT.frame) FLOAT.frame = requestAnimationFrame(floatPlace);
}

export function bindFloat() {
  const watch = new ResizeObserver(floatSoon);
  for (const id of ['layers', 'missions', 'nav', 'tlb', 'ask', 'rci', 'stale']) if ($(id)) watch.observe($(id));
  const att = floatAttribution();
  if (att) watch.observe(att);
  for (const sel of ['aside', '.brand', '#modes', '.foot']) if (document.querySelector(sel)) watch.observe(document.querySelector(sel));
  new MutationObserver(floatSoon).observe($('ask'), { attributes: true, attributeFilter: ['class'] });
  // A drawer opened or closed moves the pop-ups' room (portrait: above the drawer).
  for (const el of [document.querySelector('aside'), $('layers'), $('missions'), $('msgs')]) {
    if (el) new MutationObserver(floatSoon).observe(el, { attributes: true, attributeFilter: ['class'] });
  }
  new MutationObserver(floatSoon).observe(document.querySelector('main'), { childList: true });
  if ($('msgs')) watch.observe($('msgs'));
  if ($('cards')) watch.observe($('cards'));
  // Portrait quick-info labels lift the question: the pop-ups' room changes.
  if ($('qi')) new MutationObserver(floatSoon).observe($('qi'), { childList: true });
  // Where the pop-ups are capped, the critical ones (first, by the style
  // sheet) stay in view: the area never scrolls them away by itself; without
  // any, the newest shows. The first and the last pop-up fold and unfold the
  // boxes of narrow map areas.
  const toasts = $('toasts');
  new MutationObserver((changes) => {
    // A new pop-up gets its room again: a messages list the pilot opened over
    // the layout's fold folds back (its toggle says so).
    if (changes.some((c) => [...c.addedNodes].some((el) => el.classList && el.classList.contains('toast')))) {
      MSG.asked = false;
    }
    toasts.scrollTop = toasts.querySelector('.toast.crit, #tmore.on') ? 0 : toasts.scrollHeight;
    floatSoon();
  }).observe(toasts, { childList: true });
  window.addEventListener('resize', floatSoon);
  ON_LAYOUT.push(floatSoon);
}
