// The "App settings" dialog (openCfg): one row per setting in its sections,
// the drone switches, the store folder, the user's slider ranges, the user's
// mission defaults and the reset; every change is stored, saved and applied.

import { $, CAMS, CFG, CFG_BUILTIN, DEFAULTS, DORDER, DRONES, FACTORY, LAYER_TOGGLES, P, STORE_INFO, clone, esc, isObject, requestRender, setCfg, setDefaults } from './state.js';
import { CONTROL_INDEX } from './panel_schema.js';
import { droneCheck, enabledDrones, options, sliderRange, unitText, updateMarks } from './panel.js';
import { applyLayers } from './map.js';
import { toast } from './messages.js';
import { closeDlg } from './aids.js';
import { dialogKeys } from './dialog.js';
import { openStore } from './projects.js';
import { applyOrientLock, applyUI, evalPortrait, goFullScreen } from './compact.js';
import { cfgTyped, droneLine, unitNote, unitWord } from './settings.js';
import { ON_CFG_BACK, ON_KEPT_LINK, keptLine, saveCFG, settingsKept } from './kept.js';
import { applyCFG } from './boot.js';

const LOOK_HINT = 'Vorlund takes its colours, panels, buttons and sliders from the website style.';

const CFG_ROWS = [
  ['Interface', [
    { k: 'orient_sense', l: 'Orientation sense', h: 'Icon bar moves to the bottom in portrait', t: 'sw' },
    { k: 'orient_lock', l: 'Screen rotation', h: 'Locking works in full screen', t: 'sel',
      opts: [['auto', 'Follow device'], ['landscape', 'Lock landscape'], ['landscape-flip', 'Lock landscape (flipped)'], ['portrait', 'Lock portrait']] },
    { k: 'layout', l: 'Layout', h: 'Automatic = compact icon-bar layout on every device (same as the RC)', t: 'sel',
      opts: [['auto', 'Automatic'], ['compact', 'Compact (icon bar)'], ['desktop', 'Desktop']] },
    { k: 'fs_start', l: 'Start in full screen', h: 'Browsers need one tap to allow it', t: 'sw' },
    { k: 'tap_start', l: '“Tap to start” screen', h: 'The one tap that enables full screen', t: 'sw' },
    { k: 'text_size', l: 'Text size', t: 'range', min: 70, max: 150, step: 5, u: '%' },
    { k: 'ui_style', l: 'Look', h: LOOK_HINT, t: 'sel', opts: [['classic', 'Classic'], ['vorlund', 'Vorlund website (navy · cyan → violet)']] },
    { k: 'accent', l: 'Accent colour', t: 'color' },
    { k: 'rail_size', l: 'Icon size', t: 'range', min: 24, max: 48, step: 2, u: 'px' },
    { k: 'top_offset', l: 'Top bar clearance', h: 'Space kept free for the RC clock/battery bar (default = one icon height)', t: 'range', min: 0, max: 80, step: 2, u: 'px' },
    { k: 'panel_w', l: 'Panel width', t: 'range', min: 240, max: 480, step: 10, u: 'px' },
    { k: 'quick_info', l: 'Quick-info labels next to icons', t: 'sw' },
    { k: 'stats_cards', l: 'Top statistics strip', t: 'sw' },
    { k: 'toast_secs', l: 'Auto-hide messages', t: 'range', min: 0, max: 20, step: 1, u: 's (0 = tap to close)' },
  ]],
  ['Map', [
    { k: 'map_base', l: 'Base map', t: 'sel', opts: [['Esri satellite', 'Satellite (Esri)'], ['Dark streets', 'Dark streets']] },
    { k: 'layer_path', l: 'Show flight path', t: 'sw' },
    { k: 'layer_photos', l: 'Show photo positions', t: 'sw' },
    { k: 'layer_fp', l: 'Show footprints', t: 'sw' },
    { k: 'layer_cov', l: 'Show coverage heatmap', t: 'sw' },
  ]],
  ['Files & history', [
    { k: 'autosave', l: 'Autosave saved projects', t: 'sw' },
    { k: 'autosave_ms', l: 'Autosave delay', t: 'range', min: 300, max: 10000, step: 100, u: 'ms' },
    { k: 'hist_max', l: 'Undo / redo states', t: 'range', min: 10, max: 500, step: 10, u: '' },
  ]],
  ['Remote controller & processing', [
    { k: 'rc_restart', l: 'Restart DJI Fly after upload', t: 'sw' },
    { k: 'rc_tpl', l: 'Copy drone IDs from existing mission', t: 'sw' },
    { k: 'confirm_upload', l: 'Ask before replacing missions', t: 'sw' },
    { k: 'info_boxes', l: 'Show ⓘ info boxes', t: 'sw' },
  ]],
];

const CFG_ROW_INDEX = Object.fromEntries(CFG_ROWS.flatMap(([, rows]) => rows.map((r) => [r.k, r])));

// A setting as its row names it, with its value ("Text size 150 %"); '' for
// one without a row of its own.
export function cfgText(key, value) {
  const row = CFG_ROW_INDEX[key];
  if (!row) return '';
  if (row.t === 'sw') return `${row.l} ${value === true ? 'on' : 'off'}`;
  if (row.t === 'range') return `${row.l} ${cfgReadout(row, value).replace(' ', '\u00a0')}`;
  if (row.t === 'sel') {
    const picked = row.opts.find(([v]) => String(v) === String(value));
    return `${row.l} ${picked ? picked[1] : value}`;
  }
  return row.l;
}

// The value a range row shows: top_offset without its own value follows the icon size.
function cfgRangeValue(row) {
  if (row.k === 'top_offset' && (CFG.top_offset === null || CFG.top_offset === undefined)) return Number(CFG.rail_size) || 30;
  const v = Number(CFG[row.k]);
  return Number.isFinite(v) ? v : Number(CFG_BUILTIN[row.k]);
}

function cfgReadout(row, value) {
  const unit = unitWord(row.u);
  return unit ? `${value} ${unit}` : String(value);
}

function cfgRowHtml(row) {
  const id = `cf_${row.k}`;
  const hint = row.h || unitNote(row.u);
  const label = `<label class="lbl" for="${id}">${esc(row.l)}</label>${hint ? `<small>${esc(hint)}</small>` : ''}`;
  switch (row.t) {
    case 'sw':
      return `<div class="cfrow"><div class="cfl">${label}</div><input id="${id}" class="cfsw" type="checkbox" data-cfg="${row.k}"${CFG[row.k] === true ? ' checked' : ''}></div>`;
    case 'sel':
      return `<div class="cfrow"><div class="cfl">${label}</div><select id="${id}" data-cfg="${row.k}">${options(row.opts, CFG[row.k])}</select></div>`;
    case 'color':
      return `<div class="cfrow"><div class="cfl">${label}</div><input id="${id}" type="color" data-cfg="${row.k}" value="${esc(CFG.accent || '#3ea6ff')}"></div>`;
    default: {
      const v = cfgRangeValue(row);
      return `<div class="cfrow cfrange"><div class="cfl">${label}<span class="val ed num" data-cfro="${row.k}" tabindex="0">${esc(cfgReadout(row, v))}</span></div>` +
        `<input id="${id}" type="range" data-cfg="${row.k}" min="${row.min}" max="${row.max}" step="${row.step}" value="${esc(v)}"></div>`;
    }
  }
}

function cfgDronesHtml() {
  const wanted = enabledDrones();
  const rows = DORDER.filter((id) => DRONES[id]).map((id) => {
    const d = DRONES[id];
    return `<div class="cfrow"><div class="cfl"><label class="lbl" for="cd_${esc(id)}">${esc(d.name)}</label><small>${esc(droneLine(d, CAMS))}</small></div>` +
      `<input id="cd_${esc(id)}" class="cfsw" type="checkbox" data-cfdrone="${esc(id)}"${wanted.includes(id) ? ' checked' : ''}></div>`;
  }).join('');
  return '<div class="hint">Drones offered in Mission settings → Camera. Specs (sensor, lenses, photo interval, speed, wind, gimbal, waypoint support) are used for every calculation.</div>' + rows;
}

function cfgLimitsHtml() {
  const rows = Object.values(CONTROL_INDEX).filter((item) => item.t === 'slider').map((item) => {
    const [min, max] = sliderRange(item);
    const unit = unitText(item);
    return `<div class="cfrow cflim"><div class="cfl"><span class="lbl">${esc(item.l)}</span>${unit ? `<small>${esc(unit)}</small>` : ''}</div>` +
      `<input type="number" data-lim="${esc(item.k)}" data-b="0" value="${esc(min)}" aria-label="${esc(item.l)} minimum">` +
      `<input type="number" data-lim="${esc(item.k)}" data-b="1" value="${esc(max)}" aria-label="${esc(item.l)} maximum"></div>`;
  }).join('');
  return '<div class="hint">Slider limits. Altitude default 3–120 m.</div>' + rows +
    '<div class="dbtns"><button type="button" id="cfgClrLim">Reset slider ranges</button></div>';
}

function cfgSection(title, body) {
  return `<section class="cfsec"><h4>${esc(title)}</h4>${body}</section>`;
}

export function openCfg() {
  const folder = STORE_INFO && STORE_INFO.dir ? STORE_INFO.dir : '';
  // The dialog lies over the line that says why nothing here is kept: its
  // header (in view however far it scrolls) says it too.
  const why = keptLine();
  let s = '<div class="cfhd"><h3>App settings</h3><div class="seg"><button type="button" id="cfgClose">Close</button></div>' +
    `${why ? `<div id="cfgWhy" class="cfwhy">⛔ ${esc(why)}</div>` : ''}</div>`;
  for (const [title, rows] of CFG_ROWS) s += cfgSection(title, rows.map(cfgRowHtml).join(''));
  s += cfgSection('Drones', cfgDronesHtml());
  s += cfgSection('Saved files', `<div class="cfrow"><div class="cfl"><span class="lbl">Folder</span><small class="cfdir">${esc(folder)}</small></div>` +
    '<button type="button" id="cfgFolder">Open…</button></div>');
  s += cfgSection('Slider ranges (min – max)', cfgLimitsHtml());
  s += cfgSection('Mission defaults', '<div class="cfbtns"><button type="button" id="cfgMyDef">Use current mission settings as my defaults</button>' +
    '<button type="button" id="cfgClrDef">Reset mission defaults to factory</button></div>');
  s += cfgSection('Reset', '<div class="cfbtns"><button type="button" id="cfgReset" class="bad">Reset all app settings</button></div>');
  const box = $('dlgBox');
  box.innerHTML = s;
  $('dlg').classList.add('on');
  bindCfg(box);
  dialogKeys(box, { main: cfgDone, close: closeDlg });
}

// Enter in a field: its value taken (as leaving the field takes it), then closed.
function cfgDone() {
  const field = document.activeElement;
  if (field && $('dlgBox').contains(field)) field.blur();
  closeDlg();
}

// A change is made only where it is kept: on a page that keeps nothing the
// settings stay as they were (the refusal said) and the dialog shows them so.
function cfgKept(change) {
  const before = clone(CFG);
  change();
  if (!saveCFG()) return true;
  setCfg(before);
  openCfg();
  return false;
}

// A value from its control: switches true or false, ranges numbers, the rest text.
function cfgControlValue(el) {
  if (el.type === 'checkbox') return el.checked;
  if (el.type === 'range') return Number(el.value);
  return el.value;
}

function cfgChange(key, value) {
  if (!cfgKept(() => { CFG[key] = value; })) return;
  const layer = LAYER_TOGGLES.find(([k]) => k === key);
  if (layer && $(layer[1])) {
    $(layer[1]).checked = value === true;
    applyLayers();
  }
  applyCFG();
  if (key === 'layout') applyUI();
  if (key === 'orient_sense') evalPortrait();
  if (key === 'orient_lock') applyOrientLock();
  if (key === 'fs_start' && value === true) goFullScreen();
  if (key === 'info_boxes') requestRender();
}

function cfgSetRange(range, value) {
  range.value = value;
  const row = CFG_ROW_INDEX[range.dataset.cfg];
  const readout = range.closest('.cfrow').querySelector('[data-cfro]');
  if (readout) readout.textContent = cfgReadout(row, Number(range.value));
  cfgChange(row.k, Number(range.value));
}

// Tapping a range's readout types a value: Enter or leaving accepts, Escape cancels.
function cfgStartTyping(readout) {
  if (readout.querySelector('input')) return;
  const row = CFG_ROW_INDEX[readout.dataset.cfro];
  const range = readout.closest('.cfrow').querySelector('input[type=range]');
  const input = document.createElement('input');
  Object.assign(input, { type: 'number', className: 'vin', min: row.min, max: row.max, step: row.step, value: range.value });
  readout.textContent = '';
  readout.append(input);
  input.focus();
  input.select();
  let done = false;
  const finish = (accept) => {
    if (done) return;
    done = true;
    const value = accept ? cfgTyped(input.value, row.min, row.max, row.step) : null;
    input.remove();
    readout.textContent = cfgReadout(row, Number(range.value));
    if (value !== null) cfgSetRange(range, value);
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') finish(true);
    else if (e.key === 'Escape') { e.stopPropagation(); finish(false); }
  });
  input.addEventListener('blur', () => finish(true));
  input.addEventListener('click', (e) => e.stopPropagation());
}

function cfgDroneSwitch(box) {
  const on = [...document.querySelectorAll('#dlgBox [data-cfdrone]')].filter((b) => b.checked).map((b) => b.dataset.cfdrone);
  if (!on.length) {
    box.checked = true;
    toast('At least one drone stays enabled.', 'bad');
    return;
  }
  if (!cfgKept(() => { CFG.drones = DORDER.filter((id) => on.includes(id)); })) return;
  droneCheck();
  requestRender();
}

function cfgLimitField(field) {
  const item = CONTROL_INDEX[field.dataset.lim];
  const bounds = sliderRange(item);
  const typed = field.value.trim() === '' ? NaN : Number(field.value);
  const next = [...bounds];
  next[Number(field.dataset.b)] = typed;
  if (!Number.isFinite(typed)) {
    field.value = bounds[Number(field.dataset.b)];
    return;
  }
  if (!(next[0] < next[1])) {
    toast('Minimum must be below maximum.', 'bad');
    field.value = bounds[Number(field.dataset.b)];
    return;
  }
  if (!cfgKept(() => { CFG.limits = { ...(isObject(CFG.limits) ? CFG.limits : {}), [item.k]: next }; })) return;
  requestRender();
}

// The defaults in force: the factory's overlaid by the user's own.
function defaultsFromCfg() {
  setDefaults(clone(FACTORY));
  if (isObject(CFG.my_defaults)) Object.assign(DEFAULTS, clone(CFG.my_defaults));
  updateMarks();
}

// Said done only once kept: a refusal has said why and taken the change back.
async function cfgDefaultsKept(change, done) {
  if (!cfgKept(change)) return;
  defaultsFromCfg();
  if (!(await settingsKept())) toast(done, 'good');
}

function cfgMyDefaults() {
  cfgDefaultsKept(() => { CFG.my_defaults = clone(P); }, 'Current mission settings are now your defaults.');
}

function cfgFactoryDefaults() {
  cfgDefaultsKept(() => { CFG.my_defaults = null; }, 'Factory mission defaults restored (applies to new sessions / undo baseline).');
}

// Settings that were not kept are taken back (kept.js): the page shows and
// uses the kept ones again, the dialog included.
function cfgTakenBack(keys) {
  for (const [key, id] of LAYER_TOGGLES) if ($(id)) $(id).checked = CFG[key] === true;
  applyLayers();
  applyCFG();
  if (keys.includes('layout') || keys.includes('qv_ui')) applyUI();
  if (keys.includes('orient_sense')) evalPortrait();
  if (keys.includes('orient_lock')) applyOrientLock();
  defaultsFromCfg();
  droneCheck();
  requestRender();
  if ($('dlg').classList.contains('on') && $('cfgClose')) openCfg();
}

// Everything back to the built-in values; the drones, slider ranges and layer
// toggles the panel and map show follow too.
function cfgResetAll() {
  if (!window.confirm('Reset all app settings to factory values?')) return;
  // The layout hint is the browser's, not a setting: it stays.
  const hint = CFG.qv_ui;
  const kept = cfgKept(() => {
    setCfg(clone(CFG_BUILTIN));
    if (hint !== undefined) CFG.qv_ui = hint;
  });
  if (!kept) return;
  for (const [key, id] of LAYER_TOGGLES) if ($(id)) $(id).checked = CFG[key] === true;
  applyLayers();
  applyCFG();
  applyUI();
  droneCheck();
  requestRender();
  openCfg();
}

function bindCfg(box) {
  $('cfgClose').addEventListener('click', closeDlg);
  for (const el of box.querySelectorAll('[data-cfg]')) {
    if (el.type === 'range') el.addEventListener('input', () => cfgSetRange(el, Number(el.value)));
    else el.addEventListener('change', () => cfgChange(el.dataset.cfg, cfgControlValue(el)));
  }
  for (const readout of box.querySelectorAll('[data-cfro]')) {
    readout.addEventListener('click', () => cfgStartTyping(readout));
    readout.addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.target === readout) cfgStartTyping(readout); });
  }
  for (const el of box.querySelectorAll('[data-cfdrone]')) el.addEventListener('change', () => cfgDroneSwitch(el));
  for (const el of box.querySelectorAll('[data-lim]')) el.addEventListener('change', () => cfgLimitField(el));
  $('cfgFolder').addEventListener('click', () => openStore('open'));
  $('cfgClrLim').addEventListener('click', () => {
    if (!cfgKept(() => { CFG.limits = {}; })) return;
    requestRender();
    openCfg();
  });
  $('cfgMyDef').addEventListener('click', cfgMyDefaults);
  $('cfgClrDef').addEventListener('click', cfgFactoryDefaults);
  $('cfgReset').addEventListener('click', cfgResetAll);
}

export function bindCfgButton() {
  $('toCfg').addEventListener('click', () => openCfg());
  // Open as the page stops keeping what changes: the dialog says so at once.
  ON_KEPT_LINK.push(() => { if ($('dlg').classList.contains('on') && $('cfgClose')) openCfg(); });
  ON_CFG_BACK.push(cfgTakenBack);
}
