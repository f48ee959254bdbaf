// The message box: its open/collapse and clear controls, the plan's warnings
// taken into the messages, and what the buttons in them do (automatic fixes,
// undo and setting picks).

import { $, DRONES, HOOK, P, fx, requestHistStep, requestRender, requestReplan } from './state.js';
import { saveParams } from './kept.js';
import { MSG, centreOpen, isNoFly, msgRender, msgSeen, parseMarkers, pickAllowed, toast, toastShow, toastStands, toastsDrop, warningLevel } from './messages.js';
import { shutterText } from './panel_schema.js';
import { pjMissionByName, pjMissionNames, pjMissionParams } from './projects.js';
import { videoRedraw } from './video_editor.js';
import { flyIn } from './compact.js';
import { undo } from './history.js';
import { floatSoon, msgsFolded, msgsGlyph, popupsWaiting } from './float_layout.js';

const FIX_NAMES = { yaw: 'camera turn', tilt: 'gimbal tilt', speed: 'capture speed', wind: 'wind / ground speed', height: 'height limit' };

function fixName(code) {
  return FIX_NAMES[code] || code;
}

function fixSet(text) {
  return String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
}

function upTenth(x) {
  return Math.ceil(10 * x - 1e-9) / 10;
}

// ---- the centre ----

// Which project mission a chain warning "{name}: …" belongs to (index), or -1.
function warningMission(text) {
  const names = pjMissionNames();
  for (let i = 0; i < names.length; i++) {
    if (names[i] && text.startsWith(names[i] + ': ')) return i;
  }
  return -1;
}

function samePick(a, b) {
  return !!a && !!b && a.code === b.code && a.options.join(';') === b.options.join(';');
}

function sameButtons(a, b) {
  return a.fix === b.fix && a.fixed === b.fixed && (a.pick ? samePick(a.pick, b.pick) : !b.pick);
}

// A new answer withdraws the pop-ups (warnings and questions) of the answer
// before: their buttons apply settings worked out for that plan. One the new
// answer gives again word for word stays, and its buttons then apply the new answer.
function withdrawPopups(messages) {
  const box = $('toasts');
  if (!box) return;
  for (const el of [...box.children]) {
    const old = el.qvMsg;
    if (!old || !old.fromPlan) continue;
    const again = messages.find((m) => m.text === old.text && sameButtons(m, old));
    if (again) {
      el.qvMsg = again;
      continue;
    }
    el.remove();
    MSG.popped.delete(old.text);
  }
}

// The plan on screen is cleared or is of another mission type than the answer
// whose warnings are shown: they go, pop-ups and buttons with them.
export function planMessagesDrop() {
  for (const m of MSG.plan) MSG.popped.delete(m.text);
  MSG.plan = [];
  MSG.prevTexts = new Set();
  MSG.planType = '';
  withdrawPopups([]);
  msgRender();
  floatSoon();
}

// Whether the warnings shown belong to the mission type being edited.
export function planMessagesFit() {
  return !MSG.planType || MSG.planType === P.mission_type;
}

// A typed wind is a planning figure; the forecast is today's weather. A
// forecast for the plan's place whose wind at 120 m is above the drone's rated
// wind says do not fly, whatever wind the plan was made with. '' when it does not.
export function typedWindWarning(params, drone, wx) {
  const typed = Number(params.wind_speed);
  if (!wx || !drone || wx.wind120 === null || wx.wind120 === undefined || !(typed >= 0)) return '';
  const forecast = Number(wx.wind120);
  const rated = Number(drone.wind);
  if (!Number.isFinite(forecast) || !Number.isFinite(rated) || !(forecast > rated)) return '';
  return `The forecast wind at 120 m is ${fx(forecast, 1)} m/s, above the ${drone.name}'s rated ${fx(rated, 1)} m/s - do not fly.`
    + ` The plan uses the ${fx(typed, 1)} m/s you typed.`;
}

export function messagesFromPlan(answer) {
  const prev = MSG.prevTexts;
  const fresh = [];
  MSG.plan = (answer.warnings || []).map((w) => {
    const p = parseMarkers(w);
    const m = { text: p.text, level: warningLevel(p), fix: p.fix, fixed: p.fixed, pick: p.pick,
      mission: answer.type === 'chain' ? warningMission(p.text) : -1, fromPlan: true };
    if (!prev.has(m.text)) fresh.push(m);
    return m;
  });
  const wind = typedWindWarning(P, DRONES[P.drone], HOOK.wxNow());
  if (wind) {
    const m = { text: wind, level: 'crit', fix: '', fixed: '', pick: null, mission: -1, fromPlan: true };
    MSG.plan.push(m);
    if (!prev.has(m.text)) fresh.push(m);
  }
  withdrawPopups(MSG.plan);
  MSG.prevTexts = new Set(MSG.plan.map((m) => m.text));
  MSG.planType = P.mission_type;
  if (!centreOpen()) {
    MSG.unseen += fresh.length;
    MSG.unseenCrit += fresh.filter((m) => m.level === 'crit').length;
  }
  for (const m of fresh) if (m.level === 'crit' || m.pick) toastShow(m);
  noFlyShown();
  msgRender();
  // The line counts the plan's critical messages even where no pop-up came or went.
  floatSoon();
}

// Every new answer that says do not fly shows that ⛔, whole and first, where
// no pop-up shows it (closed by the pilot).
function noFlyShown() {
  const box = $('toasts');
  if (!box) return;
  for (const m of MSG.plan) {
    if (m.level !== 'crit' || !isNoFly(m.text)) continue;
    const el = [...box.querySelectorAll('.toast')].find((t) => t.qvMsg && t.qvMsg.fromPlan && t.qvMsg.text === m.text);
    if (!el) toastShow(m, true);
  }
}

// Opened by the pilot, the list gets its room even where the layout had
// folded it (asked); folded, it stays so until opened again.
function msgCollapse(collapsed) {
  MSG.collapsed = collapsed;
  MSG.asked = !collapsed;
  const box = $('msgs');
  if (box) box.classList.toggle('col', collapsed);
  msgsGlyph();
  // Where the layout folded it, the list opened takes its room at the next frame.
  floatSoon();
  if (!collapsed) msgSeen();
}

function msgOpen() {
  if (document.documentElement.classList.contains('rc')) flyIn($('msgs'), true);
  else msgCollapse(false);
  msgSeen();
}

// The entry of the messages list that shows message record `m`.
function msgEntry(m) {
  const rows = [...document.querySelectorAll('#msgl .msg')];
  if (m.fromPlan) return rows.find((el) => el.dataset.text === m.text) || null;
  return rows.find((el) => !el.dataset.text && el.querySelector('.mtx').textContent === m.text) || null;
}

// A tap on the line over the pop-ups: the messages open, scrolled to the
// first critical message not on screen (else the first question waiting).
function msgOpenAtWaiting() {
  const { crit, asks } = popupsWaiting();
  const first = crit[0] || asks[0];
  msgOpen();
  if (!first) return;
  // After the layout gave the opened list its room (at the next frame).
  floatSoon();
  requestAnimationFrame(() => {
    const box = $('msgs');
    const row = msgEntry(first);
    if (!box || !row) return;
    // As little as brings it whole into view: the list's header stays where it can.
    const r = row.getBoundingClientRect();
    const view = box.getBoundingClientRect();
    const top = view.top + box.clientTop;
    const bottom = Math.min(top + box.clientHeight, window.innerHeight);
    if (r.top < top) box.scrollTop -= top - r.top;
    else if (r.bottom > bottom) box.scrollTop += Math.min(r.bottom - bottom, r.top - top);
  });
}

function msgClear() {
  MSG.plan = [];
  MSG.log = [];
  MSG.unseen = 0;
  MSG.unseenCrit = 0;
  MSG.popped.clear();
  // What the plan on screen says against flying stays in view.
  const box = $('toasts');
  if (box) {
    toastsDrop(box.querySelectorAll('.toast'));
    for (const el of box.querySelectorAll('.toast')) MSG.popped.add(el.qvMsg.text);
  }
  msgRender();
  floatSoon();
}

// ---- the buttons ----

function toastRemove(text) {
  const box = $('toasts');
  if (!box) return;
  for (const el of [...box.children]) if (el.dataset.text === text) el.remove();
}

// The message record behind a button.
function msgOfButton(btn) {
  const t = btn.closest('.toast');
  if (t) return t.qvMsg;
  const idx = btn.dataset.mi || '';
  if (idx[0] === 'p') return MSG.plan[Number(idx.slice(1))];
  if (idx[0] === 'l') return MSG.log[Number(idx.slice(1))];
  return null;
}

// Parameters a button acts on: its project mission's, else P.
function msgParams(m) {
  if (m && m.mission >= 0) {
    const pm = pjMissionParams(m.mission);
    if (pm) return pm;
  }
  return P;
}

function afterAction() {
  saveParams();
  requestHistStep();
  requestReplan();
}

function applyFix(m, code, on) {
  const target = msgParams(m);
  const set = fixSet(target.autofix).filter((c) => c !== code);
  if (on) set.push(code);
  target.autofix = set.join(',');
  if (m) toastRemove(m.text);
  if (on) toast(`FIX on (${fixName(code)}): solved as close as possible to your plan - your settings stay as they are.`, 'good');
  else toast(`Fix removed (${fixName(code)}) - planned with your original settings again.`, 'info');
  afterAction();
}

// Applies one pick option "{letter}={value}" to the parameters; returns the message or ''.
function applyPick(target, opt) {
  const eq = opt.indexOf('=');
  const letter = eq < 0 ? opt : opt.slice(0, eq);
  const value = eq < 0 ? '' : opt.slice(eq + 1);
  if ('cfikha'.includes(letter) && letter.length === 1) return pickFields(target, letter, value);
  if (letter === 's') return pickVideoSpeed(target, value);
  if (letter === 'e') return pickVideoEase(target, value);
  return '';
}

// "field:value|…": the capture settings (and the heading) the option names.
function pickFields(target, letter, value) {
  const changes = [];
  for (const part of value.split('|')) {
    const c = part.indexOf(':');
    if (c < 0) continue;
    const field = part.slice(0, c);
    const raw = part.slice(c + 1);
    const num = raw !== '' && Number.isFinite(Number(raw)) && field !== 'cap_ack';
    target[field] = num ? Number(raw) : raw;
    if (field !== 'cap_ack') changes.push(pickedText(field, raw));
  }
  if (letter === 'k') return 'Kept your settings - not asked again for this setup.';
  if (letter === 'h') return 'Heading set to nose forward.';
  return `Capture set: ${changes.join(' · ')}.`;
}

function pickedText(field, raw) {
  if (field === 'shutter_denom') return shutterText(Number(raw));
  if (field === 'iso') return 'ISO ' + raw;
  if (field === 'speed') return raw + ' m/s';
  return raw;
}

// Speed factor f: the video's cruise, curve and climb limits and point speeds
// raised together, within the drone's limits.
function pickVideoSpeed(target, value) {
  const f = Number(value);
  if (!Number.isFinite(f) || f <= 0) return '';
  const old = Number(target.vid_speed) || 0;
  target.vid_speed = Math.min(15, upTenth(old * f));
  target.vid_lat_acc = Math.min(5, upTenth((Number(target.vid_lat_acc) || 0) * f * f));
  target.vid_max_climb = Math.min(8, upTenth((Number(target.vid_max_climb) || 0) * f));
  try {
    const pts = JSON.parse(target.vpts || '[]');
    if (Array.isArray(pts)) {
      for (const p of pts) if (p && Number(p.speed)) p.speed = Math.min(15, upTenth(Number(p.speed) * f));
      target.vpts = JSON.stringify(pts);
    }
  } catch { /* unreadable key points stay as they are */ }
  return `Speed raised for DJI Fly's 1 m/s minimum: cruise ${old.toFixed(1)} → ${target.vid_speed.toFixed(1)} m/s, curve / climb limits and point speeds ×${f.toFixed(2)}.`;
}

// "ease/accel": the video's ease-in/out and acceleration lowered.
function pickVideoEase(target, value) {
  const [ease, accel] = value.split('/').map(Number);
  const oldE = Number(target.vid_ease) || 0;
  const oldA = Number(target.vid_accel) || 0;
  if (Number.isFinite(ease)) target.vid_ease = ease;
  if (Number.isFinite(accel)) target.vid_accel = accel;
  let text = `Ease reduced for DJI Fly's 1 m/s minimum: ease-in/out ${oldE.toFixed(2)} → ${Number(target.vid_ease).toFixed(2)}`;
  if (Number(target.vid_accel) !== oldA) text += `, acceleration ${oldA.toFixed(2)} → ${Number(target.vid_accel).toFixed(2)} m/s²`;
  return text + '.';
}

function pickPressed(m, opt) {
  if (!m || !m.pick || !pickAllowed(m.pick.code, opt)) return;
  const target = msgParams(m);
  const text = applyPick(target, opt);
  if (m) toastRemove(m.text);
  if (text) toast(text, 'good');
  if (target === P) {
    requestRender();
    videoRedraw();
  }
  afterAction();
}

// The mission types each fix acts on: a plan of another type cannot need it,
// so its word that the fix stayed idle says nothing.
const FIX_TYPES = { wind: ['grid'], height: ['grid'], speed: ['grid', 'orbit', 'facade'], yaw: ['video'], tilt: ['video'] };

// The parameters the planner used for the mission an idle entry names: a chain
// item's own with the request's wind (the planner gives every item that one), else the request's.
function plannedParams(sent, name) {
  const item = name && Array.isArray(sent.chain) ? sent.chain.find((c) => c && c.name === name) : null;
  if (!item) return sent.params || {};
  return { ...item.params, wind_speed: sent.params.wind_speed, wind_dir: sent.params.wind_dir };
}

// Whether the plan had all a fix depends on, so that its finding the fix idle
// means the fix is not needed. A wind value left to a forecast that has not
// come yet goes out as -1; ground heights are only applied by a terrain check.
function fixPlannedWith(code, params, sent) {
  const types = FIX_TYPES[code];
  if (types && !types.includes(params.mission_type || 'grid')) return false;
  if (code === 'wind') return [params.wind_speed, params.wind_dir].every((v) => typeof v === 'number' && v >= 0);
  if (code === 'height') return sent.terrain_preview === true && params.terrain_follow === true;
  return true;
}

// After drawing: armed fixes that the plan, made with everything they depend
// on, no longer needed are taken out again. `sent` is the request the answer
// is for; an answer drawn without it disarms nothing.
export function idleFixes(answer, sent) {
  if (!sent) return;
  const removed = [];
  for (const it of answer.autofix_idle || []) {
    if (!it || typeof it.code !== 'string') continue;
    if (!fixPlannedWith(it.code, plannedParams(sent, it.name), sent)) continue;
    let target = P;
    if (it.name) {
      const pm = pjMissionByName(it.name);
      if (pm) target = pm;
    }
    const set = fixSet(target.autofix);
    if (!set.includes(it.code)) continue;
    target.autofix = set.filter((c) => c !== it.code).join(',');
    removed.push(it.name ? `${it.name}: ${fixName(it.code)}` : fixName(it.code));
  }
  if (!removed.length) return;
  saveParams();
  toast(`Automatic fix no longer needed - your settings now allow the original movement, so it was removed: ${removed.join(', ')}.`, 'good');
}

export function bindMessages() {
  const t = $('msgT');
  if (t) t.addEventListener('click', () => msgCollapse(!msgsFolded()));
  const c = $('msgC');
  if (c) c.addEventListener('click', msgClear);
  document.addEventListener('click', (e) => {
    if (e.target.closest('#tmore')) {
      msgOpenAtWaiting();
      return;
    }
    const btn = e.target.closest('.mfix');
    if (btn) {
      e.stopPropagation();
      const m = msgOfButton(btn);
      if (btn.dataset.undo) undo();
      else if (btn.dataset.fix) applyFix(m, btn.dataset.fix, true);
      else if (btn.dataset.unfix) applyFix(m, btn.dataset.unfix, false);
      else if (btn.dataset.pick) pickPressed(m, btn.dataset.pick);
      return;
    }
    const toastEl = e.target.closest('#toasts .toast');
    if (!toastEl) return;
    const closing = e.clientX > toastEl.getBoundingClientRect().right - 34;
    // A do-not-fly ⛔ goes only by its closing mark, and comes back with the
    // next answer that still says it.
    if (closing || !toastStands(toastEl)) toastEl.remove();
    if (!closing) msgOpen();
  });
  msgRender();
}
