// The mission-settings panel: the mode bar, the rebuild from the schema
// (render), the one setter (set), slider limits, caps and fill, typed
// readouts, changed marks with reset, the drone choice and the drone check.

import { $, CAMS, CFG, DEFAULTS, DORDER, DRONES, FACTORY, HOOK, ON_RENDER, ON_SET, P, clone, esc, isObject, last, requestReplan, setTplB64 } from './state.js';
import { CONTROL_INDEX, FACTORY_RANGES, MODES, SCHEMA, SHUTTERS, SHUTTER_LIST, SIZE_KEYS, SIZE_TOP_ONLY, ZONE_NUMBERS, gsdCap, shownFor, sizeOfType } from './panel_schema.js';
import { toast } from './messages.js';
import { infoBox, updAids } from './aids.js';
import { jsonList } from './map.js';

export const OPEN_STATE = {};           // section title → open, remembered across rebuilds
const CAP_KEYS = new Set(['max_agl', 'camera', 'altitude', 'front_overlap', 'side_overlap']);
const SPEED_KEYS = ['speed', 'max_speed', 'transit_speed', 'vid_speed'];
export const ACTIONS = {};              // data-act value → handler, for the document listener

ACTIONS['gsd-off'] = () => {
  P.target_gsd = 0;
  render();
  requestReplan();
};

// ---- Limits, caps and readouts ---------------------------------------------
// The user's slider range, else the factory range, else the schema's.
export function sliderRange(item) {
  const own = isObject(CFG.limits) ? CFG.limits[item.k] : null;
  if (Array.isArray(own) && own.length === 2 && own.every((v) => Number.isFinite(Number(v)))) return own.map(Number);
  if (FACTORY_RANGES[item.k]) return [...FACTORY_RANGES[item.k]];
  return [item.min, item.max];
}

// A key's value within what the panel lets the pilot set: a slider's range, a
// listed choice, a shutter within the list's span; the advice signatures.
export function pickValueAllowed(key, raw) {
  if (key === 'cap_ack') return /^[A-Za-z]+\/[0-9.]+\/[0-9]+$/.test(raw);
  if (key === 'head_ack') return raw === '1';
  const item = CONTROL_INDEX[key];
  if (!item || raw === '') return false;
  if (key === 'shutter_denom') return Number(raw) >= Math.min(...SHUTTERS) && Number(raw) <= Math.max(...SHUTTERS);
  if (item.t === 'slider') {
    const [min, max] = sliderRange(item);
    return Number(raw) >= Math.min(min, item.min) && Number(raw) <= Math.max(max, item.max);
  }
  if (item.t === 'seg' || item.t === 'sel') {
    const opts = typeof item.opts === 'function' ? item.opts() : item.opts;
    return (opts || []).some(([v]) => String(v) === raw);
  }
  return false;
}

// The sizes of a stored file's parameters held, in place, to what the panel
// offers (the slider's range, or the schema's where that is wider); an
// automatic value stays. Returns the range message of each size it moved.
export function holdSizesToRanges(params) {
  const messages = [];
  if (!isObject(params)) return messages;
  for (const key of SIZE_KEYS) {
    // A size the mission type's panel does not show is not read by its planner.
    if (!sizeOfType(key, params.mission_type)) continue;
    const item = CONTROL_INDEX[key];
    const raw = params[key];
    if (!item || raw === undefined || raw === null || raw === '' || typeof raw === 'boolean') continue;
    const number = Number(raw);
    if (!Number.isFinite(number) || (item.auto !== undefined && number <= item.auto)) continue;
    const [own, ownMax] = sliderRange(item);
    const min = SIZE_TOP_ONLY.includes(key) ? -Infinity : Math.min(own, item.min);
    const held = typedValue(item, String(number), [min, Math.max(ownMax, item.max)], false);
    if (!held.message) continue;
    params[key] = held.value;
    messages.push(held.message);
  }
  return messages;
}

// A file's zone numbers as the zone rows show them and the planner flies
// them: one outside its field's range held to it, one no number is read from
// (a hand-edited "NaN") taken back to the mission's own value; each said.
// An altitude factor of 0 is the mission's own altitude as well. Answers the
// messages; `params.zones` is rewritten where a value changed.
export function holdZonesToRanges(params) {
  const messages = [];
  if (!isObject(params) || typeof params.zones !== 'string') return messages;
  const list = jsonList(params.zones);
  let changed = false;
  list.forEach((zone, i) => {
    if (!isObject(zone)) return;
    const name = typeof zone.name === 'string' && zone.name ? `“${zone.name}”` : String(i + 1);
    for (const [key, label, min, max] of ZONE_NUMBERS) {
      const raw = zone[key];
      if (raw === undefined || raw === null || raw === '') continue;
      const number = typeof raw === 'number' || typeof raw === 'string' ? Number(raw) : NaN;
      if (!Number.isFinite(number) || (key === 'alt_mult' && number === 0)) {
        zone[key] = null;
        changed = true;
        if (number !== 0) messages.push(`Zone ${name}: ${label} is “${String(raw)}”, not a number - it flies the mission's own value; set one in the zone's row if it should differ.`);
        continue;
      }
      const held = clampTyped(label, number, min, max);
      if (held.message) messages.push(`Zone ${name}: ${held.message}`);
      if (held.value !== raw) {
        zone[key] = held.value;
        changed = true;
      }
    }
  });
  if (changed) params.zones = JSON.stringify(list);
  return messages;
}

export function limitsFor(item) {
  let [min, max] = sliderRange(item);
  const drone = DRONES[P.drone];
  if (SPEED_KEYS.includes(item.k) && drone && Number.isFinite(Number(drone.wp_speed))) {
    max = Math.min(max, Number(drone.wp_speed));
  }
  if (item.k === 'target_gsd') max = Math.min(max, gsdCap(P, CAMS));
  if (item.k === 'altitude' && Number(P.max_agl) > 0) max = Math.min(max, Number(P.max_agl));
  return [min, max];
}

function applyCaps() {
  const cap = gsdCap(P, CAMS);
  if (Number(P.target_gsd) > 0 && Number(P.target_gsd) > cap + 1e-9) P.target_gsd = cap;
  if (Number(P.max_agl) > 0 && Number(P.altitude) > Number(P.max_agl)) P.altitude = Number(P.max_agl);
}

function decimalsFor(step) {
  if (step < 0.1) return 2;
  return step < 1 ? 1 : 0;
}

export function unitText(item) {
  return (item.u || '').trim();
}

function readoutText(item, value) {
  if (item.auto !== undefined && Number(value) === item.auto) return item.autoText;
  const unit = unitText(item);
  // A value no number is read from (a hand-edited file's "abc"): a dash, and
  // the plan's refusal names the field.
  const number = Number(value);
  const text = Number.isFinite(number) ? number.toFixed(decimalsFor(item.step)) : '–';
  return unit ? `${text} ${unit}` : text;
}

function fillPercent(value, min, max) {
  if (!(max > min)) return 0;
  return Math.max(0, Math.min(100, ((Number(value) - min) / (max - min)) * 100));
}

function paintFill(range) {
  range.style.setProperty('--p', `${fillPercent(range.value, Number(range.min), Number(range.max))}%`);
}

function paintAllFills() {
  for (const range of document.querySelectorAll('input[type=range]')) paintFill(range);
}

// A slider's limits, value, readout and fill from P (after a cap moved them).
export function syncSlider(key) {
  const item = CONTROL_INDEX[key];
  const range = document.querySelector(`#panel input[type=range][data-k="${key}"]`);
  if (!item || !range) return;
  const [min, max] = limitsFor(item);
  range.min = min;
  range.max = max;
  range.value = P[key];
  const readout = $(`v_${key}`);
  if (readout && !readout.querySelector('.vin')) readout.textContent = readoutText(item, P[key]);
  paintFill(range);
}

// ---- Building the markup ----------------------------------------------------
function modeBar() {
  return MODES.map(([type, title, sub]) =>
    `<button type="button" class="mode${P.mission_type === type ? ' on' : ''}" data-mode="${type}">` +
    `<b>${esc(title)}</b><small>${esc(sub)}</small></button>`).join('');
}

export function options(opts, value) {
  return opts.map(([v, text]) =>
    `<option value="${esc(v)}"${String(v) === String(value) ? ' selected' : ''}>${esc(text)}</option>`).join('');
}

function controlHtml(item) {
  const k = item.k;
  const value = P[k];
  const label = `<label class="lbl" for="c_${k}">${esc(item.l)}</label>`;
  switch (item.t) {
    case 'bool':
      return `<div class="sw"><input id="c_${k}" type="checkbox" data-k="${k}"${value === true ? ' checked' : ''}>${label}</div>`;
    case 'seg':
      return `<div class="fld"><div class="lh"><span class="lbl">${esc(item.l)}</span></div><div class="seg" data-seg="${k}">` +
        item.opts.map(([v, text]) =>
          `<button type="button" data-v="${esc(v)}"${String(v) === String(value) ? ' class="on"' : ''}>${esc(text)}</button>`).join('') +
        '</div></div>';
    case 'sel': {
      const opts = typeof item.opts === 'function' ? item.opts() : item.opts;
      return `<div class="fld"><div class="lh">${label}</div><select id="c_${k}" data-k="${k}">${options(opts, value)}</select></div>`;
    }
    case 'num':
      return `<div class="fld"><div class="lh">${label}</div><input id="c_${k}" type="number" data-k="${k}" value="${esc(value)}"></div>`;
    case 'cams':
      return camList();
    default: {
      const [min, max] = limitsFor(item);
      return `<div class="fld"><div class="lh">${label}<span class="val ed num" id="v_${k}" data-ro="${k}">${esc(readoutText(item, value))}</span></div>` +
        `<input id="c_${k}" type="range" data-k="${k}" min="${min}" max="${max}" step="${item.step}" value="${esc(value)}"></div>`;
    }
  }
}

// A parameter as the panel names it, with its value ("Front (along path /
// ring / row) 78 %"); '' for one the panel does not show.
export function paramText(key, value) {
  if (key === 'mission_type') {
    const mode = MODES.find(([type]) => type === value);
    return mode ? `Mission type ${mode[1]}` : '';
  }
  const item = CONTROL_INDEX[key];
  if (!item || !item.l) return '';
  switch (item.t) {
    case 'slider':
      // The value keeps to its unit where the line wraps.
      return `${item.l} ${readoutText(item, value).replace(' ', '\u00a0')}`;
    case 'bool':
      return `${item.l} ${value === true ? 'on' : 'off'}`;
    case 'seg':
    case 'sel': {
      const opts = typeof item.opts === 'function' ? item.opts() : item.opts;
      const picked = (opts || []).find(([v]) => String(v) === String(value));
      return `${item.l} ${picked ? picked[1] : value}`;
    }
    default:
      return item.t === 'num' ? `${item.l} ${value}` : item.l;
  }
}

export function camIds() {
  const drone = DRONES[P.drone] || DRONES.m3p;
  const ids = drone && Array.isArray(drone.cams) ? drone.cams : Object.keys(CAMS);
  return ids.filter((id) => CAMS[id]);
}

function camList() {
  return '<div class="cams">' + camIds().map((id) => {
    const cam = CAMS[id];
    return `<button type="button" class="camc${id === P.camera ? ' on' : ''}" data-cam="${esc(id)}">` +
      `<b>${esc(cam.name)}</b><small>${esc(cam.desc)}</small><span class="chip">${esc(cam.zoom)}</span></button>`;
  }).join('') + '</div>';
}

function itemHtml(item) {
  if (item.html !== undefined) return typeof item.html === 'function' ? item.html() : item.html;
  return controlHtml(item);
}

function sectionHtml(section) {
  const type = P.mission_type;
  const open = Object.hasOwn(OPEN_STATE, section.title) ? OPEN_STATE[section.title] : section.open;
  const body = section.items.filter((item) => shownFor(item, type)).map(itemHtml).join('');
  return `<section class="sec${open ? ' open' : ''}" data-sec="${esc(section.title)}">` +
    `<div class="sech" role="button" tabindex="0"><span class="sect">${esc(section.title)}</span><span class="chn"></span></div>` +
    `<div class="secb">${infoBox(section.title)}${body}</div></section>`;
}

// ---- Drone choice -------------------------------------------------------------
export function enabledDrones() {
  const wanted = Array.isArray(CFG.drones) ? CFG.drones : ['m3p'];
  const ids = DORDER.filter((id) => wanted.includes(id));
  return ids.length ? ids : ['m3p'];
}

export function droneSelector() {
  const ids = enabledDrones().filter((id) => DRONES[id]);
  const drone = DRONES[P.drone];
  let html = '';
  if (ids.length > 1) {
    html += '<div class="seg drones">' + ids.map((id) =>
      `<button type="button" data-drone="${esc(id)}"${id === P.drone ? ' class="on"' : ''}>${esc(DRONES[id].name)}</button>`).join('') + '</div>';
  } else if (drone) {
    html += `<div class="hint">Drone: ${esc(drone.name)} · more drones: App settings → Drones</div>`;
  }
  if (drone) {
    html += `<div class="dspec">${esc(drone.weight)} g · ${esc(drone.rated_min)} min rated (${esc(drone.battery)} min planned) · ` +
      `wind ≤ ${esc(drone.wind)} m/s · waypoint legs ≤ ${esc(drone.wp_speed)} m/s · gimbal ${esc(drone.pitch_min)}° … +${esc(drone.pitch_max)}°` +
      (drone.note ? `<br>${esc(drone.note)}` : '') + '</div>';
  }
  return html;
}

export function applyDrone(id, quiet) {
  const drone = DRONES[id];
  if (!drone) return;
  const changed = P.drone !== id;
  P.drone = id;
  const cams = Array.isArray(drone.cams) ? drone.cams : [];
  if (cams.length && !cams.includes(P.camera)) P.camera = cams[0];
  P.drone_enum = drone.enum;
  P.drone_sub_enum = drone.sub;
  if (changed) P.battery_minutes = drone.battery;
  for (const key of SPEED_KEYS) {
    if (Number(P[key]) > Number(drone.wp_speed)) P[key] = Number(drone.wp_speed);
  }
  fixVidRes();
  showBrandDrone();
  if (changed && !quiet) {
    const text = `${drone.name} selected - cameras, photo interval, speed / wind / gimbal limits and battery (${drone.battery} min) follow its specs.`;
    if (drone.waypoints === false) toast(`${text} No waypoint mode in DJI Fly: export the KMZ for a third-party app.`, 'info');
    else toast(text, 'good');
  }
}

// A video resolution the camera records: 4K, else its first mode.
function fixVidRes() {
  const cam = CAMS[P.camera];
  const modes = cam && isObject(cam.vid_max) ? Object.keys(cam.vid_max) : [];
  if (!modes.includes(P.vid_res)) P.vid_res = modes.includes('4K') ? '4K' : modes[0] || '4K';
}

// The resolution drop-down offers what the newly chosen camera records.
function syncVidRes() {
  const select = $('c_vid_res');
  if (!select) return;
  fixVidRes();
  select.innerHTML = options(CONTROL_INDEX.vid_res.opts(), P.vid_res);
}

// At boot and whenever the enabled drones change.
export function droneCheck() {
  if (!Object.keys(DRONES).length) return;
  const enabled = enabledDrones();
  if (!enabled.includes(P.drone)) {
    applyDrone(enabled[0], true);
    render();
    requestReplan();
  } else {
    applyDrone(P.drone, true);
  }
}

function showBrandDrone() {
  const line = $('brandDrone');
  if (line) line.textContent = DRONES[P.drone] ? DRONES[P.drone].name : '';
}

// ---- Live hints, changed marks ---------------------------------------------
const LIVE_HINTS = {
  height: (el) => {
    if (Number(P.target_gsd) > 0) {
      el.innerHTML = `Target GSD set: the height stays at ${esc(P.altitude)} m; a coarser target lowers the overlap (min 10 %) for fewer photos. ` +
        `Max = what ${esc(P.altitude)} m allows. <button type="button" class="lnk" data-act="gsd-off">Off</button>`;
    } else {
      el.textContent = P.terrain_follow === true
        ? 'Terrain ON: ground clearance held, converted to height above home.'
        : 'Terrain OFF: height held above home – ground clearance shrinks on rising ground.';
    }
  },
  side: (el) => {
    el.textContent = P.side_shots === true
      ? 'Per point: nadir → yaw ±90° → side pitch → shoot → yaw back. Stop or hybrid mode.'
      : 'Emulates a sideways-looking gimbal: extra oblique images to both sides of every flight line for much more detail on walls, slopes and trees.';
  },
};

function refreshLiveHints() {
  for (const el of document.querySelectorAll('#panel [data-live]')) {
    const fill = LIVE_HINTS[el.dataset.live];
    if (fill) fill(el);
  }
}

function standardOf(key) {
  if (Object.hasOwn(DEFAULTS, key)) return DEFAULTS[key];
  if (Object.hasOwn(FACTORY, key)) return FACTORY[key];
  return undefined;
}

// Values compare as text: a drop-down's "3" equals a standard of 3.
function isChanged(key) {
  const standard = standardOf(key);
  return standard !== undefined && String(P[key]) !== String(standard);
}

export function updateMarks() {
  for (const row of document.querySelectorAll('#panel .fld, #panel .sw')) {
    const control = row.querySelector('[data-k], [data-seg]');
    if (!control) continue;
    const key = control.dataset.k || control.dataset.seg;
    const changed = isChanged(key);
    row.classList.toggle('chg', changed);
    const old = row.querySelector('.rst');
    if (!changed) {
      if (old) old.remove();
      continue;
    }
    const tip = `Changed – reset to standard (${String(standardOf(key))})`;
    if (old) {
      old.dataset.tip = tip;
      continue;
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'rst';
    button.dataset.rst = key;
    button.dataset.tip = tip;
    button.textContent = '↺';
    const label = row.querySelector('.lbl');
    label.prepend(button);
  }
  for (const section of document.querySelectorAll('#panel .sec')) {
    const n = section.querySelectorAll('.secb .chg').length;
    section.querySelector('.chn').textContent = n > 0 ? `${n} changed` : '';
  }
}

// Pictograms, readouts (panel aids) and this panel's live parts.
function refreshAids() {
  updAids();
  refreshLiveHints();
  updateMarks();
}

// ---- Rebuild and binding ----------------------------------------------------
export function render() {
  applyCaps();
  const panel = $('panel');
  // Read before anything is written, and only from a built panel: no layout
  // is forced while the panel is built.
  const scroll = panel.firstChild ? panel.scrollTop : 0;
  $('modes').innerHTML = modeBar();
  panel.innerHTML = SCHEMA.filter((section) => shownFor(section, P.mission_type)).map(sectionHtml).join('');
  if (scroll) panel.scrollTop = scroll;
  bindPanel();
  for (const fn of ON_RENDER) fn();
  refreshAids();
  showBrandDrone();
  paintAllFills();
}

function controlValue(el) {
  if (el.type === 'checkbox') return el.checked;
  if (el.type === 'range' || el.type === 'number') return Number(el.value);
  const item = CONTROL_INDEX[el.dataset.k];
  if (item && item.numeric === SHUTTER_LIST) return Number(el.value);
  return el.value;
}

function bindPanel() {
  for (const button of document.querySelectorAll('#modes [data-mode]')) {
    button.addEventListener('click', () => {
      P.mission_type = button.dataset.mode;
      render();
      requestReplan();
    });
  }
  const panel = $('panel');
  for (const heading of panel.querySelectorAll('.sech')) {
    heading.addEventListener('click', (event) => {
      if (event.target.closest('.rst')) return;
      toggleSection(heading.parentElement);
    });
    heading.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        toggleSection(heading.parentElement);
      }
    });
  }
  for (const el of panel.querySelectorAll('input[data-k], select[data-k]')) {
    if (el.type === 'range') {
      el.addEventListener('input', () => {
        const item = CONTROL_INDEX[el.dataset.k];
        $(`v_${el.dataset.k}`).textContent = readoutText(item, Number(el.value));
        paintFill(el);
        set(el.dataset.k, Number(el.value));
      });
    } else {
      el.addEventListener('change', () => set(el.dataset.k, controlValue(el)));
    }
  }
  for (const group of panel.querySelectorAll('.seg[data-seg]')) {
    for (const button of group.querySelectorAll('button[data-v]')) {
      button.addEventListener('click', () => {
        for (const other of group.children) other.classList.toggle('on', other === button);
        set(group.dataset.seg, button.dataset.v);
      });
    }
  }
  for (const card of panel.querySelectorAll('[data-cam]')) {
    card.addEventListener('click', () => {
      for (const other of panel.querySelectorAll('[data-cam]')) other.classList.toggle('on', other === card);
      set('camera', card.dataset.cam);
    });
  }
  for (const button of panel.querySelectorAll('[data-drone]')) {
    button.addEventListener('click', () => {
      applyDrone(button.dataset.drone, false);
      render();
      requestReplan();
    });
  }
  for (const readout of panel.querySelectorAll('.val.ed')) {
    readout.addEventListener('click', () => startTyping(readout));
  }
  const tpl = $('tpl');
  if (tpl) tpl.addEventListener('change', () => readTemplate(tpl.files && tpl.files[0]));
  const terrain = $('terrainBtn');
  if (terrain) terrain.addEventListener('click', checkTerrain);
}

function toggleSection(section) {
  const title = section.dataset.sec;
  const open = !section.classList.contains('open');
  section.classList.toggle('open', open);
  setOpenState(title, open);
  if (title === 'Flight conditions' && open) HOOK.wxOpen();
}

// Keeps a section's open state, however it was opened or closed: the resume
// waypoints show on the map while "Resume mission" is open.
export function setOpenState(title, open) {
  const changed = (OPEN_STATE[title] === true) !== open;
  OPEN_STATE[title] = open;
  if (changed && title === 'Resume mission' && last) HOOK.draw(last);
}

// The one setter: P, the caps that depend on the key, aids and marks, a new plan.
export function set(key, value) {
  P[key] = value;
  for (const fn of ON_SET) fn(key, value);
  if (key === 'camera') syncVidRes();
  if (CAP_KEYS.has(key)) {
    applyCaps();
    syncSlider('target_gsd');
    syncSlider('altitude');
  }
  refreshAids();
  requestReplan();
}

// Reset marks ("↺") anywhere in the panel, and the data-act actions anywhere
// in the page, through one listener each.
export function bindPanelDelegates() {
  $('panel').addEventListener('click', (event) => {
    const reset = event.target.closest('.rst');
    if (!reset) return;
    event.preventDefault();
    event.stopPropagation();
    const standard = standardOf(reset.dataset.rst);
    set(reset.dataset.rst, clone(standard));
    render();
  });
  document.addEventListener('click', (event) => {
    const el = event.target.closest('[data-act]');
    if (el && ACTIONS[el.dataset.act]) ACTIONS[el.dataset.act](el, event);
  });
}

// ---- Typing a slider value --------------------------------------------------
function startTyping(readout) {
  if (readout.querySelector('.vin')) return;
  const key = readout.dataset.ro;
  const item = CONTROL_INDEX[key];
  const [min] = limitsFor(item);
  // A text field: a number field reports a typo such as "1e" as empty (which
  // would read as "automatic") and drops a decimal comma.
  const input = document.createElement('input');
  input.type = 'text';
  input.inputMode = min < 0 ? 'text' : 'decimal';
  input.className = 'vin';
  const isAuto = item.auto !== undefined && Number(P[key]) === item.auto;
  if (isAuto) input.placeholder = item.autoText;
  else input.value = P[key];
  readout.textContent = '';
  readout.append(input);
  input.focus();
  if (!isAuto) input.select();
  let done = false;
  const finish = (accept) => {
    if (done) return;
    done = true;
    const text = input.value.trim();
    input.remove();
    if (accept) acceptTyped(item, text);
    syncSlider(key);
  };
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') finish(true);
    else if (event.key === 'Escape') finish(false);
  });
  input.addEventListener('blur', () => finish(true));
  input.addEventListener('click', (event) => event.stopPropagation());
}

// A typed number, a decimal comma read as a point; NaN for anything else.
function typedNumber(text) {
  const t = String(text).trim().replace(',', '.');
  return /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t) ? Number(t) : NaN;
}

// The typed value as the control will hold it: automatic, rounded to the step
// and to 6 decimals, clamped (with a message) to the slider's limits.
function typedValue(item, text, limits, toStep = true) {
  if (text === '' && item.auto !== undefined) return { value: item.auto };
  const number = typedNumber(text);
  if (!Number.isFinite(number)) return null;
  const rounded = toStep ? Number((Math.round(number / item.step) * item.step).toFixed(6)) : number;
  const [min, max] = limits;
  const clamped = Math.min(max, Math.max(min, rounded));
  if (clamped === rounded) return { value: rounded };
  const unit = unitText(item);
  // At or below the automatic value the planner picks the size itself.
  const shown = (n) => (item.auto !== undefined && n <= item.auto ? item.autoText : figureText(n));
  const range = `${shown(min)} – ${figureText(max)}${unit ? ` ${unit}` : ''}`;
  return {
    value: clamped,
    message: `${rangeMessage(item.l, figureText(rounded), range, shown(clamped))} Wider ranges: App settings → Slider ranges.`,
  };
}

// A figure as the planner's refusals write it: up to two decimals, thousands
// grouped, and words for what no pilot reads as digits (1e+308, NaN).
export function figureText(n) {
  if (Number.isNaN(n)) return 'NaN';
  if (Math.abs(n) > 1e15) return n > 0 ? 'over 1,000,000,000,000,000' : 'below -1,000,000,000,000,000';
  const text = n.toLocaleString('en-US', { maximumFractionDigits: 2 });
  return text === '-0' ? '0' : text;
}

// "{label}: {typed} is outside the range {range} - set to {clamped}."
function rangeMessage(label, typed, range, clamped) {
  return `${label}: ${typed} is outside the range ${range} - set to ${clamped}.`;
}

// A typed number held to min … max: {value} and, when it was outside, the message.
export function clampTyped(label, number, min, max) {
  const value = Math.min(max, Math.max(min, number));
  if (value === number) return { value };
  return { value, message: rangeMessage(label, figureText(number), `${figureText(min)} – ${figureText(max)}`, figureText(value)) };
}

function acceptTyped(item, text) {
  const result = typedValue(item, text, limitsFor(item));
  if (!result) return;
  if (result.message) toast(result.message, 'info');
  set(item.k, result.value);
}

// ---- Template file and terrain check ---------------------------------------
function readTemplate(file) {
  if (!file) return;
  const reader = new FileReader();
  reader.onload = () => {
    const url = String(reader.result || '');
    const comma = url.indexOf(',');
    setTplB64(comma >= 0 ? url.slice(comma + 1) : '');
    toast('Template loaded – drone IDs will be copied on export.', 'good');
  };
  reader.readAsDataURL(file);
}

async function checkTerrain() {
  if (P.terrain_follow !== true) {
    P.terrain_follow = true;
    render();
  }
  const button = () => $('terrainBtn');
  if (button()) button().textContent = 'Sampling…';
  try {
    await HOOK.doPlan({ terrain_preview: true });
  } finally {
    if (button()) button().textContent = 'Check terrain now';
  }
}
