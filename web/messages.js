// The messages: plan warnings and logged notices with their levels, the log of
// 100, unseen counters, at most three pop-ups with the buttons made from the
// action markers in warning texts. What the buttons do is the message box's.

import { $, CFG, esc } from './state.js';

// planType: the mission type the plan warnings were given for.
// refusal: the standing refusal of the plan route ({text, type}), or null.
export const MSG = { plan: [], log: [], unseen: 0, unseenCrit: 0, prevTexts: new Set(), popped: new Set(), collapsed: false, asked: false, hideTimer: 0, planType: '', refusal: null };
const LOG_MAX = 100;
const TOAST_MAX = 3;

const CRITICAL_PARTS = ['1 m/s minimum', 'exceed', 'capped', 'clamped', 'limited to', 'not safely flyable',
  'below the minimum-height', 'lowest ring below', 'lowest row below', 'too low', 'faster than', 'would leave',
  'would reach', 'would need', 'no poi is placed', 'not enough', 'cannot', "can't"];

const PICK_LABELS = {
  a: ['Set height', 'Fly the height this resolution needs'],
  h: ['Nose forward', 'Fly every line and hop nose first'],
  s: ['Speed', "Raise the speeds just enough for DJI Fly's 1 m/s minimum"],
  e: ['Ease', "Reduce ease-in/out just enough for DJI Fly's 1 m/s minimum"],
  c: ['Switch', 'Use continuous capture with these settings'],
  f: ['Faster shutter', 'Faster shutter, ISO as now'],
  i: ['Higher ISO', 'Raise ISO for a faster shutter'],
  k: ['Keep', 'Keep my settings - do not ask again for this setup'],
};

const LEVEL_ICON = { fixed: '🛠', crit: '⛔', good: '✓', info: 'ℹ', warn: '⚠' };

// ---- formulas (no DOM) ----

// The one marker of a plan warning: the server writes it last, after a blank,
// so a bracket anywhere else (a mission or zone name, a service's text) is
// only text. Pick options that set anything their kind does not offer are dropped.
const END_MARKER = / ⟨(fix|fixed|pick):([^⟨⟩]+)⟩$/;

export function parseMarkers(text) {
  const src = String(text ?? '');
  const out = { text: src, fix: '', fixed: '', pick: null };
  const end = END_MARKER.exec(src);
  if (!end) return out;
  const [whole, kind, payload] = end;
  if (kind === 'pick') {
    const pm = /^([A-Za-z0-9_]+):(.*)$/.exec(payload);
    if (!pm) return out;
    const options = pm[2].split(';').filter((o) => o !== '' && pickAllowed(pm[1], o));
    if (options.length) out.pick = { code: pm[1], options };
  } else if (/^[A-Za-z0-9_]+$/.test(payload)) {
    out[kind] = payload;
  } else {
    return out;
  }
  out.text = src.slice(0, src.length - whole.length);
  return out;
}

// What each pick may set, by its code and option letter: the capture advice
// sets the capture and exposure keys, the height advice the height, the
// heading advice the heading, "k" only the keys that silence an advice; the
// video's minimum-speed choice a speed factor or ease/acceleration.
const CAPTURE_KEYS = ['capture_mode', 'obj_capture', 'speed', 'shutter_denom', 'iso'];
const PICK_KEYS = {
  cap: { a: ['altitude', 'target_gsd'], c: CAPTURE_KEYS, f: CAPTURE_KEYS, i: CAPTURE_KEYS, h: ['heading_mode'], k: ['cap_ack', 'head_ack'] },
  minv: { s: 'factor', e: 'ease' },
};

// Whether a value lies within what the panel lets the pilot set for its key
// (the panel's, set once at start): until then no pick offers anything.
let pickValueAllowed = () => false;
export function setPickValueCheck(fn) {
  pickValueAllowed = fn;
}

// Whether option "{letter}={value}" of pick `code` sets only what that pick offers, each within its range.
export function pickAllowed(code, opt) {
  const offered = Object.hasOwn(PICK_KEYS, code) ? PICK_KEYS[code] : null;
  const eq = opt.indexOf('=');
  if (!offered || eq !== 1 || !Object.hasOwn(offered, opt[0])) return false;
  const keys = offered[opt[0]];
  const value = opt.slice(2);
  // A speed factor takes the slowest cruise (0.3 m/s) at most to 15 m/s.
  if (keys === 'factor') return /^[0-9.]+$/.test(value) && Number(value) > 0 && Number(value) <= 50;
  if (keys === 'ease') {
    const parts = value.split('/');
    return parts.length === 2 && pickValueAllowed('vid_ease', parts[0]) && pickValueAllowed('vid_accel', parts[1]);
  }
  const fields = value.split('|');
  return fields.every((part) => {
    const c = part.indexOf(':');
    return c > 0 && keys.includes(part.slice(0, c)) && pickValueAllowed(part.slice(0, c), part.slice(c + 1));
  });
}

// A critical message that says the mission must not be flown at all: its
// pop-up comes first and is the last to fold.
export function isNoFly(text) {
  return /\bdo not fly\b/i.test(String(text));
}

export function isCritical(text) {
  const t = String(text).toLowerCase();
  if (CRITICAL_PARTS.some((p) => t.includes(p))) return true;
  return /only \d+ m from/.test(t);
}

// Level of a plan warning or an unlevelled message.
export function warningLevel(parsed) {
  if (parsed.fixed) return 'good';
  return isCritical(parsed.text) ? 'crit' : 'warn';
}

function clockHM(d) {
  return String(d.getHours()).padStart(2, '0') + ':' + String(d.getMinutes()).padStart(2, '0');
}

// ---- the log ----

// Whether the centre shows in the compact layout, where it is a drawer: the
// drawers answer it (set once at start).
let drawerOpen = () => false;
export function setMsgDrawerOpen(fn) {
  drawerOpen = fn;
}

export function centreOpen() {
  if (document.documentElement.classList.contains('rc')) return drawerOpen();
  return !MSG.collapsed;
}

// Logs messages; texts is one text or a list; level: bad, good, info or none.
export function toast(texts, level) {
  const list = Array.isArray(texts) ? texts : [texts];
  const time = clockHM(new Date());
  for (const t of list) {
    // A logged text may quote a file, a device or a service: it never makes buttons.
    const p = parseMarkers(t);
    const lv = level === 'bad' ? 'crit' : level === 'good' ? 'good' : level === 'info' ? 'info' : warningLevel(p);
    const m = { text: p.text, level: lv, fix: '', fixed: '', pick: null, mission: -1, time };
    MSG.log.unshift(m);
    if (!centreOpen()) {
      MSG.unseen++;
      if (lv === 'crit') MSG.unseenCrit++;
    }
    if (lv === 'crit') toastShow(m);
  }
  MSG.log.length = Math.min(MSG.log.length, LOG_MAX);
  msgRender();
}

function msgButtons(m, idx) {
  const b = [];
  if (m.undo && idx === 't') b.push('<button class="mfix" data-undo="1" data-tip="Take back the last change">↶ Undo</button>');
  if (m.fix) b.push(`<button class="mfix" data-fix="${esc(m.fix)}" data-mi="${idx}" data-tip="Let the app solve this, staying as close as possible to your plan">FIX</button>`);
  if (m.fixed) b.push(`<button class="mfix" data-unfix="${esc(m.fixed)}" data-mi="${idx}" data-tip="Remove the automatic fix">Undo fix</button>`);
  if (m.pick) {
    for (const opt of m.pick.options) {
      const letter = opt.split('=')[0];
      const [label, tip] = PICK_LABELS[letter] || [letter, ''];
      b.push(`<button class="mfix" data-pick="${esc(opt)}" data-mi="${idx}"${tip ? ` data-tip="${esc(tip)}"` : ''}>${esc(label)}</button>`);
    }
  }
  return b.length ? `<div class="mbtns">${b.join('')}</div>` : '';
}

function msgIcon(m) {
  return m.fixed ? LEVEL_ICON.fixed : LEVEL_ICON[m.level] || LEVEL_ICON.warn;
}

export function msgRender() {
  const list = $('msgl');
  if (list) {
    const order = [...MSG.plan.map((m, i) => [m, i])].sort((a, b) => (b[0].level === 'crit') - (a[0].level === 'crit'));
    let html = '';
    if (order.length) {
      html += '<div class="mhead">Current plan</div>' + order.map(([m, i]) =>
        `<div class="msg ${m.level}" data-text="${esc(m.text)}"><span class="mic">${msgIcon(m)}</span><span class="mtx">${esc(m.text)}</span>${msgButtons(m, 'p' + i)}</div>`).join('');
    }
    if (MSG.log.length) {
      html += '<div class="mhead">Log</div>' + MSG.log.map((m, i) =>
        `<div class="msg ${m.level}"><span class="mic">${msgIcon(m)}</span><span class="mtm">${esc(m.time)}</span><span class="mtx">${esc(m.text)}</span>${msgButtons(m, 'l' + i)}</div>`).join('');
    }
    list.innerHTML = html || '<div class="mnone">No messages.</div>';
  }
  const crit = MSG.plan.filter((m) => m.level === 'crit').length;
  const n = $('msgN');
  if (n) {
    n.textContent = MSG.unseen ? ` · ${MSG.unseen} new` : crit ? ` · ${crit} critical` : '';
    n.classList.toggle('red', MSG.unseen ? MSG.unseenCrit > 0 : crit > 0);
  }
  const badge = $('rBdg');
  if (badge) {
    badge.textContent = MSG.unseen ? String(MSG.unseen) : '';
    badge.classList.toggle('red', MSG.unseenCrit > 0);
  }
}

export function msgSeen() {
  MSG.unseen = 0;
  MSG.unseenCrit = 0;
  msgRender();
}

// ---- pop-ups ----

// A pop-up of the plan on screen that says do not fly: it stays while that
// plan (or its forecast) says so. Only the pilot's own close takes it away,
// until the next answer that still says it.
export function toastStands(el) {
  return el.classList.contains('nofly') && Boolean(el.qvMsg && el.qvMsg.fromPlan);
}

// Pop-ups taken away by the oldest-goes rule, auto-hide or "Clear": all but those that stand.
export function toastsDrop(els) {
  for (const el of els) if (!toastStands(el)) el.remove();
}

export function toastShow(m, again = false) {
  const box = $('toasts');
  if (!box || (MSG.popped.has(m.text) && !again)) return;
  MSG.popped.add(m.text);
  const el = document.createElement('div');
  el.className = m.note ? 'toast note' : m.level !== 'crit' ? 'toast ask' : isNoFly(m.text) ? 'toast crit nofly' : 'toast crit';
  el.dataset.text = m.text;
  const icon = m.note ? LEVEL_ICON[m.level] || LEVEL_ICON.warn : m.level === 'crit' ? '⛔' : '❓';
  el.innerHTML = `<span class="ttx">${esc(`${icon} ${m.text}`)}</span>${msgButtons(m, 't')}<span class="tx">✕</span>`;
  el.qvMsg = m;
  box.appendChild(el);
  // At most TOAST_MAX stay: the oldest that does not stand goes.
  const others = [...box.querySelectorAll('.toast')].filter((t) => !toastStands(t));
  const over = box.querySelectorAll('.toast').length - TOAST_MAX;
  if (over > 0) toastsDrop(others.slice(0, over));
  const secs = Number((CFG && CFG.toast_secs) || 0);
  clearTimeout(MSG.hideTimer);
  if (secs > 0) MSG.hideTimer = setTimeout(() => toastsDrop(box.querySelectorAll('.toast')), Math.max(secs, 8) * 1000);
}


// A change the page made for the pilot that they must see (a preset that set
// the object's sizes): logged as a warning and popped up where the pilot is
// looking; with `undo`, one ↶ takes it back, and the pop-up has its own ↶
// until the history moves.
export function toastNotice(text, undo = false) {
  toast(text, 'warn');
  const m = MSG.log[0];
  Object.assign(m, { note: true, undo });
  MSG.popped.delete(m.text);
  toastShow(m);
}

// The history moved: the pop-ups of changes ↶ took back, or that the next ↶ would not, go.
export function undoNoticesDrop() {
  const box = $('toasts');
  if (!box) return;
  for (const el of [...box.querySelectorAll('.toast.note')]) {
    if (!el.qvMsg || !el.qvMsg.undo) continue;
    el.remove();
    MSG.popped.delete(el.dataset.text);
  }
}

// Takes a logged message's pop-up away (its log entry stays); the same text may pop up again.
export function toastWithdraw(text) {
  const box = $('toasts');
  if (box) for (const el of [...box.children]) if (el.qvMsg && !el.qvMsg.fromPlan && el.qvMsg.text === text) el.remove();
  MSG.popped.delete(text);
}
