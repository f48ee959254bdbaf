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

// Markers ⟨fix:code⟩, ⟨fixed:code⟩ and ⟨pick:code:options⟩ of a warning text.
export function parseMarkers(text) {
  const src = String(text ?? '');
  const out = { text: src, fix: '', fixed: '', pick: null };
  const fm = /⟨(fix|fixed):([A-Za-z0-9_]+)⟩/.exec(src);
  if (fm) out[fm[1]] = fm[2];
  const pm = /⟨pick:([^:⟩]*):([^⟩]*)⟩/.exec(src);
  if (pm) out.pick = { code: pm[1], options: pm[2].split(';').filter((o) => o !== '') };
  out.text = src.replace(/ ?⟨(?:fix|fixed|pick):[^⟩]*⟩/g, '');
  return out;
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
    const p = parseMarkers(t);
    const lv = level === 'bad' ? 'crit' : level === 'good' ? 'good' : level === 'info' ? 'info' : warningLevel(p);
    const m = { text: p.text, level: lv, fix: p.fix, fixed: p.fixed, pick: p.pick, mission: -1, time };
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
  el.className = m.level !== 'crit' ? 'toast ask' : isNoFly(m.text) ? 'toast crit nofly' : 'toast crit';
  el.dataset.text = m.text;
  el.innerHTML = `<span class="ttx">${esc((m.level === 'crit' ? '⛔ ' : '❓ ') + m.text)}</span>${msgButtons(m, 't')}<span class="tx">✕</span>`;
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


// Takes a logged message's pop-up away (its log entry stays); the same text may pop up again.
export function toastWithdraw(text) {
  const box = $('toasts');
  if (box) for (const el of [...box.children]) if (el.qvMsg && !el.qvMsg.fromPlan && el.qvMsg.text === text) el.remove();
  MSG.popped.delete(text);
}
