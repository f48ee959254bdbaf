// Presets: applying built-in and user presets, the user presets kept in the
// store folder, the "Presets" section with its swipeable rows and editor.
// The swipe rows are shared with the project missions list (projects.js).

import { $, DEFAULTS, FACTORY, P, USER_PRESETS, clone, esc, getJson, isObject, post, requestHistNow, requestRender, requestReplan, setUserPresets, shownName } from './state.js';
import { applyDrone, holdSizesToRanges } from './panel.js';
import { poiResize } from './map.js';
import { toast, toastNotice } from './messages.js';
import { PRESET_LIB } from './preset_library.js';
import { isNum } from './aids.js';
import { dialogKeys } from './dialog.js';

// Keys a preset never touches: geometry and per-site keys, then the limits.
// The drone stays too: it belongs with the untouched drone codes and limits.
const PRESET_UNTOUCHED = new Set(['head_ack', 'cap_ack', 'area_circle', 'path_order', 'path_rev', 'resume_on',
  'resume_mission', 'resume_wp', 'resume_back', 'vpts', 'vpois', 'zones', 'zones_only', 'zones_before', 'sun_elev', 'cloud',
  'wind_speed', 'wind_dir', 'course', 'margin', 'orbit_start', 'heading_custom', 'mission_type', 'crosshatch',
  'max_agl', 'min_height', 'max_speed', 'transit_speed', 'takeoff_security_height', 'finish_action',
  'rc_lost_action', 'max_waypoints', 'battery_minutes', 'terrain_dataset', 'terrain_step', 'drone_enum',
  'drone_sub_enum', 'drone']);

const PRESET_WORDS = { grid: 'mapping', orbit: 'orbit', facade: 'facade', video: 'video', pano: 'panorama', footprint: 'footprint' };

// The sizes of the real object, by the mission type they describe it for and
// their name in a message: a preset of another type keeps them, one of their
// own type sets them and says so.
const OBJECT_SIZES = {
  obj_height: ['orbit', 'height'], obj_diameter: ['orbit', 'diameter'],
  facade_base: ['facade', 'lowest row'], facade_top: ['facade', 'highest row'],
};
const keptSize = (k, type) => Boolean(OBJECT_SIZES[k]) && OBJECT_SIZES[k][0] !== type;
const presetSets = (k, type) => !PRESET_UNTOUCHED.has(k) && !keptSize(k, type);

// The parameters after applying a preset of type `type` with `values`.
function presetApplied(params, defaults, type, values) {
  const out = { ...params };
  for (const k of Object.keys(defaults)) if (presetSets(k, type)) out[k] = clone(defaults[k]);
  for (const k of Object.keys(values || {})) if (presetSets(k, type)) out[k] = clone(values[k]);
  out.mission_type = type;
  return out;
}

// A stored preset's values as they apply to the object: without the sizes of
// another type's object.
export function presetValuesFor(type, values) {
  const out = {};
  for (const [k, v] of Object.entries(values || {})) if (!keptSize(k, type)) out[k] = v;
  return out;
}

// The line that says which sizes of the object a preset (`title`) changed,
// from `before` to `after`, or '' when none; `then` is what the pilot can do.
export function presetSizeLine(title, before, after, then) {
  const changed = Object.keys(OBJECT_SIZES).filter((k) => JSON.stringify(before[k]) !== JSON.stringify(after[k]));
  if (!changed.length) return '';
  const sizes = changed.map((k) => `${OBJECT_SIZES[k][1]} ${before[k]} → ${after[k]} m`).join(', ');
  return `${title ? `“${title}”` : 'The preset'} set the object: ${sizes} - ${then}`;
}
const UNDO_SIZES = 'press ↶ to take the preset back if the real object differs.';

// A stored preset's mission type: its own, else its parameters', else an area map.
export function presetType(data, params) {
  if (typeof data.mission_type === 'string') return data.mission_type;
  return typeof params.mission_type === 'string' ? params.mission_type : 'grid';
}

// The keys a saved preset keeps: outside the untouched keys and different from the factory value.
function presetChanged(params, factory) {
  const out = {};
  for (const [k, v] of Object.entries(params)) {
    if (!PRESET_UNTOUCHED.has(k) && JSON.stringify(v) !== JSON.stringify(factory[k])) out[k] = clone(v);
  }
  return out;
}

function presetSummary(type, params, defaults) {
  const v = (k) => (params && params[k] !== undefined ? params[k] : defaults[k]);
  switch (type) {
    case 'grid': return `${v('altitude')} m · ${v('front_overlap')}/${v('side_overlap')} % · ${v('grid_pattern')}`;
    case 'orbit': return `${v('obj_height')} m high · ${v('obj_diameter')} m dia`;
    case 'facade': return `${v('facade_distance')} m · ${v('facade_base')}-${v('facade_top')} m`;
    case 'footprint': return `${v('fp_height')} m · rings up to ${v('fp_top')}°`;
    case 'pano': {
      const rows = 1 + Number(v('pano_up')) + Number(v('pano_down'));
      return `${v('pano_len')} m path · ${v('pano_dist')} m away · ${rows} row(s)`;
    }
    case 'video': return `${v('vid_speed')} m/s · ${v('vid_res')}/${v('vid_fps')}`;
    default: return '';
  }
}

// The page's name rule: forbidden characters become "_", trimmed, at most 60 characters.
function cleanPresetName(name) {
  return String(name || '').replace(/[\\/:*?"<>|]+/g, '_').trim().slice(0, 60);
}

const sameName = (a, b) => a.toLowerCase() === b.toLowerCase();

function uniquePresetName(name, users) {
  const taken = (n) => users.some((u) => sameName(u.name, n));
  if (!taken(name)) return name;
  for (let i = 2; ; i++) if (!taken(`${name} ${i}`)) return `${name} ${i}`;
}

// A parameter object as stored: every value a finite number, a text or a flag.
export function validParams(params) {
  if (!isObject(params)) return false;
  return Object.values(params).every((v) => typeof v === 'string' || typeof v === 'boolean' || isNum(v));
}

// One item of GET /api/presets, or null when its data is not a preset document.
function readUserPreset(item) {
  const d = item && item.data;
  if (!item || typeof item.name !== 'string' || !isObject(d)) return null;
  if (d.params !== undefined && !validParams(d.params)) return null;
  if (d.note !== undefined && typeof d.note !== 'string') return null;
  const params = d.params || {};
  const type = presetType(d, params);
  // "name" addresses the file; "shown", when the store gives one, is how the page shows it.
  return { name: item.name, shown: typeof item.shown === 'string' ? item.shown : shownName(item.name), type, note: d.note || '', params };
}

export function findLibPreset(type, id) {
  for (const g of PRESET_LIB) {
    if (g.type !== type) continue;
    const hit = g.presets.find((x) => x.id === id);
    if (hit) return hit;
  }
  return null;
}

// ---- Manager state ----
// The user's presets as read from USER_PRESETS (the raw GET /api/presets items).
export function userPresetList() {
  return USER_PRESETS.map(readUserPreset).filter(Boolean);
}
let curPreset = null; // {lib: true, type, id} or {name}

// The preset picked, kept with the working state so that its row is marked
// again after a reload; a mark that is not one of the two forms is dropped.
export function presetMark() {
  return curPreset ? clone(curPreset) : null;
}

export function presetMarkRestore(mark) {
  const lib = isObject(mark) && mark.lib === true && typeof mark.type === 'string' && typeof mark.id === 'string';
  const own = isObject(mark) && mark.lib === undefined && typeof mark.name === 'string' && mark.name !== '';
  curPreset = lib ? { lib: true, type: mark.type, id: mark.id } : own ? { name: mark.name } : null;
}
let presetEditor = null; // {mode: 'new'|'edit', name, note, of}

export async function loadPresets() {
  try {
    const reply = await getJson('/api/presets');
    setUserPresets(isObject(reply) && Array.isArray(reply.items) ? reply.items : []);
  } catch (err) {
    setUserPresets([]);
    if (err && err.said) toast(err.message, 'bad');
  }
}

// `title`: the preset as its row names it.
export function applyPreset(type, values, mark, title = '') {
  // An edit made just before is an undo step of its own: ↶ takes back the preset alone.
  requestHistNow();
  const next = presetApplied(P, DEFAULTS, type, values);
  // A stored preset's size beyond the panel's range is held to it, as a project's.
  for (const message of new Set(holdSizesToRanges(next))) toast(message, 'info');
  const sizes = presetSizeLine(title, P, next, UNDO_SIZES);
  for (const k of Object.keys(P)) delete P[k];
  Object.assign(P, next);
  if (sizes) toastNotice(sizes, true);
  curPreset = mark;
  presetEditor = null;
  presetAfterApply();
  requestRender();
  requestReplan();
}

// What applying changes beside P: the POI circle, and the camera must be one the drone has.
export function presetAfterApply() {
  poiResize();
  applyDrone(P.drone, true);
}

function presetDoc(name, type, note, params) {
  return { app: 'quorvane', kind: 'preset', name, mission_type: type, note, params };
}

// Writes one preset; shows the store's error and answers false on failure.
async function writePreset(name, type, note, params) {
  let r;
  try {
    r = await post('/api/store/save', { name, kind: 'preset', data: presetDoc(name, type, note, params) });
  } catch (e) {
    r = { error: String(e.message || e) };
  }
  if (r.error) { toast(r.error, 'bad'); return false; }
  await loadPresets();
  return true;
}

async function presetsDone(msg) {
  if (msg) toast(msg, 'good');
  requestRender();
}

function openPresetEditor(mode, name, note, of) {
  // focus: the name field takes it once, as the editor opens.
  presetEditor = { mode, name, note: note || '', of, focus: true };
  requestRender();
}

async function editorSave() {
  const ed = presetEditor;
  const typed = cleanPresetName($('peN').value);
  const note = $('peT').value.trim();
  if (!typed) { toast('Name required.', 'bad'); return; }
  if (ed.mode === 'new') {
    const name = typed;
    if (userPresetList().some((u) => sameName(u.name, name))) { toast('Name already used.', 'bad'); return; }
    if (!(await writePreset(name, P.mission_type, note, presetChanged(P, FACTORY)))) return;
    curPreset = { name };
    presetEditor = null;
    presetsDone(`Saved “${shownName(name)}”.`);
    return;
  }
  const old = userPresetList().find((u) => u.name === ed.of);
  if (!old) { presetEditor = null; requestRender(); return; }
  // The name as shown, left as it was, is the preset's own: no rename.
  const name = typed === cleanPresetName(old.shown) ? old.name : typed;
  if (!sameName(name, old.name) && userPresetList().some((u) => sameName(u.name, name))) { toast('Name already used.', 'bad'); return; }
  if (name !== old.name) {
    const r = await post('/api/store/rename', { kind: 'preset', old: old.name, new: name }).catch((e) => ({ error: String(e.message || e) }));
    if (r.error) { toast(r.error, 'bad'); return; }
  }
  const overwrite = $('peU') && $('peU').checked;
  const ok = await writePreset(name, overwrite ? P.mission_type : old.type, note, overwrite ? presetChanged(P, FACTORY) : old.params);
  if (curPreset && curPreset.name === old.name) curPreset = { name };
  if (!ok) { requestRender(); return; }
  presetEditor = null;
  presetsDone(`Updated “${shownName(name)}”.`);
}

async function presetAction(act, row) {
  const src = presetOfRow(row);
  if (!src) return;
  if (act === 'saveas') { openPresetEditor('new', uniquePresetName(`${src.label} (mine)`, userPresetList())); return; }
  if (act === 'edit') { openPresetEditor('edit', src.shown, src.note, src.name); return; }
  if (act === 'save') {
    if (!(await writePreset(src.name, P.mission_type, src.note, presetChanged(P, FACTORY)))) return;
    curPreset = { name: src.name };
    presetsDone(`“${src.shown}” overwritten with current settings.`);
    return;
  }
  if (act === 'dup') {
    const name = uniquePresetName(`${src.name || src.label} copy`, userPresetList());
    if (!(await writePreset(name, src.type, src.lib ? '' : src.note, clone(src.values)))) return;
    presetsDone(`Created “${shownName(name)}”.`);
    return;
  }
  if (act === 'del') {
    const r = await post('/api/store/delete', { kind: 'preset', name: src.name }).catch((e) => ({ error: String(e.message || e) }));
    if (r.error) { toast(r.error, 'bad'); return; }
    if (curPreset && curPreset.name === src.name) curPreset = null;
    await loadPresets();
    presetsDone(`Deleted “${src.shown}”.`);
  }
}

// The preset a row stands for: {lib, type, id, label, name, shown, note, values}.
function presetOfRow(row) {
  const [kind, a, b] = row.dataset.row.split(':');
  if (kind === 'lib') {
    const p = findLibPreset(a, b);
    return p && { lib: true, type: a, id: b, label: p.label, values: p.v };
  }
  const u = userPresetList()[Number(a)];
  return u && { lib: false, type: u.type, name: u.name, shown: u.shown, note: u.note, values: u.params };
}

function presetTap(row) {
  const src = presetOfRow(row);
  if (!src) return;
  applyPreset(src.type, src.values, src.lib ? { lib: true, type: src.type, id: src.id } : { name: src.name }, src.lib ? src.label : src.shown);
}

// ---- Markup ----

function swipeRow(key, title, sub, actions, marked, extraCls) {
  const acts = actions.map(([act, text, cls]) => `<button class="sact${cls ? ` ${cls}` : ''}" data-sa="${act}">${esc(text)}</button>`).join('');
  return `<div class="srow${marked ? ' cur' : ''}${extraCls || ''}" data-row="${esc(key)}"><div class="sacts">${acts}</div>`
    + `<div class="scont"><div class="stt"><b>${esc(title)}</b><small>${esc(sub)}</small></div>`
    + '<button class="sdots" data-sa="menu" title="Actions">⋯</button></div></div>';
}

function presetEditorHtml() {
  const ed = presetEditor;
  return `<div class="peditor"><input type="text" id="peN" placeholder="Name" value="${esc(ed.name)}" maxlength="80">`
    + `<input type="text" id="peT" placeholder="Note (optional)" value="${esc(ed.note)}">`
    + (ed.mode === 'edit' ? '<label class="sw"><input type="checkbox" id="peU"> Overwrite with current settings</label>' : '')
    + '<div class="pebtns"><button class="pri" id="peS">Save</button><button type="button" id="peC">Cancel</button></div></div>';
}

const USER_ACTS = [['save', 'Save'], ['edit', 'Edit'], ['dup', 'Duplicate'], ['del', 'Delete', 'red']];
const LIB_ACTS = [['dup', 'Duplicate'], ['saveas', 'Save as new']];

function presetsHtml() {
  const type = P.mission_type;
  let s = '<button type="button" id="pNew">＋ Save current as new preset</button>';
  if (presetEditor && presetEditor.mode === 'new') s += presetEditorHtml();
  s += '<div class="hint">Tap = apply · swipe ← = actions · applies shot settings only (limits, battery, drawing kept).</div>';
  const all = userPresetList();
  const mine = all.filter((u) => u.type === type);
  if (mine.length) {
    s += '<div class="pgrp">My presets</div>';
    for (const u of mine) {
      s += swipeRow(`user:${all.indexOf(u)}`, u.shown, u.note || presetSummary(type, u.params, DEFAULTS), USER_ACTS,
        curPreset && !curPreset.lib && curPreset.name === u.name);
      if (presetEditor && presetEditor.mode === 'edit' && presetEditor.of === u.name) s += presetEditorHtml();
    }
  }
  for (const g of PRESET_LIB) {
    if (g.type !== type) continue;
    s += `<div class="pgrp">${esc(g.title)}</div>`;
    for (const p of g.presets) {
      s += swipeRow(`lib:${type}:${p.id}`, p.label, p.desc, LIB_ACTS,
        curPreset && curPreset.lib && curPreset.type === type && curPreset.id === p.id);
    }
  }
  return `<div id="presetList">${s}</div>`;
}

// ---- Swipe rows (presets and project missions) ----

const DELETE_WINDOW_MS = 3000;

function rowStrip(row) {
  return row.querySelector('.sacts').offsetWidth;
}

// An open row shows its actions under its name and "⋯" (style sheet), so that
// a narrow box or large text never pushes them out of sight.
export function setRowOpen(row, open) {
  const cont = row.querySelector('.scont');
  row.classList.toggle('open', open);
  cont.style.transition = '';
  cont.style.transform = '';
}

function closeRows(except) {
  document.querySelectorAll('.srow.open').forEach((r) => { if (r !== except) setRowOpen(r, false); });
}

// Binds every ".srow" under root: tap, swipe, "⋯" and the action strip.
export function bindSwipeRows(root, onTap, onAction) {
  root.querySelectorAll('.srow').forEach((row) => {
    const cont = row.querySelector('.scont');
    cont.addEventListener('pointerdown', (e) => {
      if (e.button > 0 || e.target.closest('button,input,label,[data-drag]')) return;
      const sw = rowStrip(row), x0 = e.clientX, y0 = e.clientY;
      const base = row.classList.contains('open') ? -sw : 0;
      let dragging = false, far = false;
      try { cont.setPointerCapture(e.pointerId); } catch (err) { /* synthetic pointer */ }
      const offset = (ev) => Math.min(0, Math.max(-sw, base + ev.clientX - x0));
      const move = (ev) => {
        const dx = ev.clientX - x0, dy = ev.clientY - y0;
        if (Math.hypot(dx, dy) > 8) far = true;
        if (!dragging && Math.abs(dx) > 8 && Math.abs(dx) > Math.abs(dy)) {
          dragging = true;
          closeRows(row);
          cont.style.transition = 'none';
        }
        // A closed row slides over its actions; an open one closes when swiped right.
        if (dragging && !row.classList.contains('open')) cont.style.transform = `translateX(${offset(ev)}px)`;
      };
      const end = () => {
        cont.removeEventListener('pointermove', move);
        cont.removeEventListener('pointerup', up);
        cont.removeEventListener('pointercancel', cancel);
      };
      const up = (ev) => {
        end();
        if (dragging) { setRowOpen(row, -offset(ev) > sw / 3); return; }
        if (far) return;
        if (row.classList.contains('open')) setRowOpen(row, false); else onTap(row);
      };
      const cancel = () => { end(); setRowOpen(row, row.classList.contains('open')); };
      cont.addEventListener('pointermove', move);
      cont.addEventListener('pointerup', up);
      cont.addEventListener('pointercancel', cancel);
    });
    row.querySelectorAll('[data-sa]').forEach((b) => {
      b.onclick = (e) => {
        e.stopPropagation();
        const act = b.dataset.sa;
        if (act === 'menu') { const open = !row.classList.contains('open'); closeRows(row); setRowOpen(row, open); return; }
        if (act === 'del' && !confirmPress(b)) return;
        onAction(act, row, b);
      };
    });
  });
}

// Timed confirmation: the first press asks "Confirm?" for 3 s; answers true on the second.
function confirmPress(btn) {
  if (btn.dataset.armed) {
    clearTimeout(Number(btn.dataset.armed));
    delete btn.dataset.armed;
    return true;
  }
  const text = btn.textContent;
  btn.textContent = 'Confirm?';
  btn.dataset.armed = String(setTimeout(() => {
    delete btn.dataset.armed;
    btn.textContent = text;
  }, DELETE_WINDOW_MS));
  return false;
}

function bindPresets() {
  const root = $('presetList');
  if (!root) return;
  $('pNew').onclick = () => openPresetEditor('new', uniquePresetName(`My ${PRESET_WORDS[P.mission_type] || 'mapping'} preset`, userPresetList()));
  if ($('peS')) {
    $('peS').onclick = () => { editorSave(); };
    $('peC').onclick = () => { presetEditor = null; requestRender(); };
    dialogKeys($('peN').closest('.peditor'), { main: editorSave, close: () => $('peC').click(), first: $('peN') }, presetEditor.focus);
    presetEditor.focus = false;
  }
  bindSwipeRows(root, presetTap, (act, row) => { presetAction(act, row); });
}

export function fillPresetBox() {
  const box = $('presetBox');
  if (!box) return;
  box.innerHTML = presetsHtml();
  bindPresets();
}
