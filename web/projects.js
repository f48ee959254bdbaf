// Projects: the project document (version 3), applying it, the project
// missions list with project mode (the "chain" of enabled missions), saving
// and loading through the store with autosave, the store dialog and opening
// a project file from the computer.

import { $, CFG, DEFAULTS, HOOK, P, STORE_INFO, clone, esc, fline, fx, getJson, isObject, last, llOf, missionColour, poi, poly, post, requestRender, requestReplan, sendCancel, sendLater, setFlineLayer, setPolyLayer, setStoreInfo, shownName, takeoff } from './state.js';
import { LG, LINE_STYLE, SHAPE_STYLE, clearPoi, fitAll, map, setPoi, setTakeoff, styleShapes } from './map.js';
import { editOff, editOn, shapePoints } from './draw.js';
import { toast, toastNotice } from './messages.js';
import { closeDlg, isNum } from './aids.js';
import { dialogKeys } from './dialog.js';
import { bindSwipeRows, loadPresets, presetAfterApply, presetSizeLine, presetType, presetValuesFor, setRowOpen, validParams } from './presets.js';
import { HIST, histPush, histRestart, histSoon, redo, undo } from './history.js';
import { workSave } from './work.js';
import { holdSizesToRanges, holdZonesToRanges } from './panel.js';
import { itemOpened, itemOwes, itemSaved, storedItem } from './kept_rules.js';

const TYPE_NAMES = { grid: 'Area map', orbit: 'POI orbit', facade: 'Facade', video: 'Video path', pano: 'Panorama', footprint: 'Hi-res footprint' };
export const TYPE_ICONS = { footprint: '◉', grid: '▦', orbit: '◎', facade: '▤', video: '▶', pano: '⛰' };
const PROJECT_FILE_LIMIT = 1500000;
const NOT_PROJECT = 'Not a valid project file.';
const NOT_PRESET = 'Not a valid preset file.';

// Missions of the project; the active entry's state lives in the editor.
export const PROJ = { list: [], active: 0, nextId: 2 };
export let storeCur = null; // {name, kind} while an item autosaves; a preset's {note, type} when it has them
let autosaveTimer = 0;
// What the autosaving item's file was last given (kept_rules.js): an edit it
// does not hold yet is kept with the working state, so that a page opened
// after a reload or a closed browser saves it, and only then.
const ITEM = storedItem();
const docText = () => JSON.stringify(snapObj());
const autosaveOn = () => !(CFG && CFG.autosave === false);

// ---- Document checks (plain) ----

const isLatLon = (p) => Array.isArray(p) && p.length >= 2 && isNum(p[0]) && isNum(p[1]) && Math.abs(p[0]) <= 90 && Math.abs(p[1]) <= 180;
const validPoint = (p) => p === null || p === undefined || isLatLon(p);
const validLine = (l) => l === null || l === undefined || (Array.isArray(l) && l.every(isLatLon));

function validMission(m) {
  if (!m || typeof m !== 'object' || Array.isArray(m)) return false;
  if (m.params !== undefined && !validParams(m.params)) return false;
  if (m.name !== undefined && typeof m.name !== 'string') return false;
  if (m.on !== undefined && typeof m.on !== 'boolean') return false;
  if (m.id !== undefined && !isNum(m.id)) return false;
  return validLine(m.polygon) && validLine(m.facade) && validPoint(m.poi);
}

// Whether a parsed JSON value is a project document this page can apply whole.
export function validProjectDoc(d) {
  if (!d || typeof d !== 'object' || Array.isArray(d)) return false;
  if (d.params !== undefined && !validParams(d.params)) return false;
  if (d.name !== undefined && typeof d.name !== 'string') return false;
  if (!validLine(d.polygon) || !validLine(d.facade) || !validPoint(d.poi) || !validPoint(d.takeoff)) return false;
  // An "active" that is not a number opens the first mission.
  return d.missions === undefined || (Array.isArray(d.missions) && d.missions.every(validMission));
}

function validPresetDoc(d) {
  return !!d && typeof d === 'object' && !Array.isArray(d) && (d.params === undefined || validParams(d.params));
}

// The project list a document describes: {list, active} (plain; no editor state).
export function missionsOfDoc(doc) {
  const ms = Array.isArray(doc.missions) ? doc.missions : [];
  const list = ms.map((m, i) => ({
    id: isNum(m.id) ? m.id : i + 1,
    name: typeof m.name === 'string' ? m.name : '',
    on: m.on !== false,
    state: { params: m.params || {}, polygon: m.polygon || null, facade: m.facade || null, poi: m.poi || null },
  }));
  const want = isNum(doc.active) ? Math.round(doc.active) : 0;
  const active = list.length ? Math.min(list.length - 1, Math.max(0, want)) : 0;
  return { list, active };
}

function entryType(i) {
  if (i === PROJ.active) return P.mission_type || 'grid';
  const st = PROJ.list[i] && PROJ.list[i].state;
  return (st && st.params && st.params.mission_type) || 'grid';
}

// Automatic name: the type name, numbered when several entries share the type.
function autoName(i) {
  const t = entryType(i);
  const same = PROJ.list.map((_, j) => j).filter((j) => entryType(j) === t);
  return (TYPE_NAMES[t] || t) + (same.length > 1 ? ` ${same.indexOf(i) + 1}` : '');
}

function entryName(i) {
  return (PROJ.list[i] && PROJ.list[i].name) || autoName(i);
}

// As the chain answer names it.
export function activeMissionName() {
  return plannerName(entryName(PROJ.active));
}

function stateHasGeometry(st) {
  if (!st) return false;
  const t = (st.params && st.params.mission_type) || 'grid';
  if (t === 'grid') return Array.isArray(st.polygon) && st.polygon.length >= 3;
  if (t === 'facade') return Array.isArray(st.facade) && st.facade.length >= 2;
  if (t === 'video') {
    try { return JSON.parse((st.params && st.params.vpts) || '[]').length >= 2; } catch (e) { return false; }
  }
  return isLatLon(st.poi);
}

// ---- Editor state ----

// The drawn geometry of the editor as document fields.
export function editorGeom() {
  return {
    polygon: poly ? shapePoints(poly) : null,
    facade: fline ? shapePoints(fline) : null,
    poi: llOf(poi),
    takeoff: llOf(takeoff),
  };
}

// Replaces the drawn geometry (styled for P's mission type, editing set up); plans nothing.
export function setEditorGeom(g) {
  editOff();
  if (poly) LG.drawn.removeLayer(poly);
  if (fline) LG.drawn.removeLayer(fline);
  setPolyLayer(g.polygon && g.polygon.length >= 3 ? L.polygon(g.polygon, SHAPE_STYLE).addTo(LG.drawn) : null);
  setFlineLayer(g.facade && g.facade.length >= 2 ? L.polyline(g.facade, LINE_STYLE).addTo(LG.drawn) : null);
  clearPoi();
  if (g.poi) setPoi(g.poi);
  setTakeoff(g.takeoff || null);
  styleShapes();
  editOn();
}

function fnameText() {
  const f = $('fname');
  return f ? f.value : 'survey';
}

function editorState() {
  const g = editorGeom();
  return { params: clone(P), polygon: g.polygon, facade: g.facade, poi: g.poi };
}

function syncActive() {
  if (!PROJ.list.length) PROJ.list.push({ id: 1, name: '', on: true, state: null });
  PROJ.list[PROJ.active].state = editorState();
}

export function snapObj() {
  syncActive();
  const g = editorGeom();
  return {
    app: 'quorvane', version: 3, name: fnameText(), params: clone(P),
    polygon: g.polygon, facade: g.facade, poi: g.poi, takeoff: g.takeoff,
    missions: PROJ.list.map((e) => ({ id: e.id, name: e.name, on: e.on, params: e.state.params, polygon: e.state.polygon, facade: e.state.facade, poi: e.state.poi })),
    active: PROJ.active,
  };
}

// Loads a single mission's state with the shared name and launch site into the editor.
function applySingle(doc, fit) {
  const params = doc.params || {};
  const type = params.mission_type || 'grid';
  for (const k of Object.keys(P)) delete P[k];
  Object.assign(P, clone(DEFAULTS), clone(params));
  P.mission_type = type;
  const f = $('fname');
  if (f) f.value = typeof doc.name === 'string' && doc.name ? doc.name : 'survey';
  setEditorGeom({ polygon: doc.polygon || null, facade: doc.facade || null, poi: doc.poi || null, takeoff: doc.takeoff || null });
  requestRender();
  if (fit) fitAll();
  requestReplan();
}

// A file's sizes beyond the panel's ranges are held to them, and its zones' numbers
// to their rows' ranges, each said once.
function holdFileSizes(paramsList) {
  const said = new Set();
  for (const params of paramsList) for (const message of [...holdSizesToRanges(params), ...holdZonesToRanges(params)]) said.add(message);
  for (const message of said) toast(message, 'info');
}

// Every mission's parameters of a project document, the top-level ones included.
function docParams(doc) {
  const missions = Array.isArray(doc.missions) ? doc.missions : [];
  return [doc.params, ...missions.map((m) => m.params)];
}

export function applyState(doc, fit) {
  HIST.lock = true;
  try {
    const { list, active } = missionsOfDoc(doc);
    if (list.length) {
      PROJ.list = list;
      PROJ.active = active;
      PROJ.nextId = list.length + 1;
      applySingle({ ...list[active].state, name: doc.name, takeoff: doc.takeoff }, fit);
    } else {
      // The list and its index are consistent before the panel redraws the list.
      PROJ.list = [{ id: 1, name: '', on: true, state: null }];
      PROJ.active = 0;
      PROJ.nextId = 2;
      applySingle(doc, fit);
      PROJ.list[0].state = editorState();
    }
    pjList();
  } finally {
    HIST.lock = false;
  }
}

// ---- Project mode ----

function projectMode() {
  const n = PROJ.list.length;
  if (n < 2) return false;
  const on = PROJ.list.map((e, i) => (e.on ? i : -1)).filter((i) => i >= 0);
  return !(on.length === 1 && on[0] === PROJ.active);
}

// The "chain" of the plan request, or null outside project mode.
export function pjChain() {
  if (!projectMode()) return null;
  syncActive();
  const chain = [];
  PROJ.list.forEach((e, i) => {
    if (!e.on || !stateHasGeometry(e.state)) return;
    chain.push({ name: plannerName(entryName(i)), params: e.state.params, polygon: e.state.polygon, facade: e.state.facade, poi: e.state.poi });
  });
  return chain;
}

// In project mode: whether any enabled mission has geometry; null outside it.
export function pjHasGeometry() {
  if (!projectMode()) return null;
  syncActive();
  return PROJ.list.some((e) => e.on && stateHasGeometry(e.state));
}

// A mission's name as the planner reads and quotes it: marker brackets from
// outside text become single angle quotation marks.
export function plannerName(name) {
  return shownName(name);
}

// Names of the project missions by index, as the planner quotes them (chain warnings and statistics use them).
export function pjMissionNames() {
  return PROJ.list.map((_, i) => plannerName(entryName(i)));
}

// The parameters a message button acts on for mission i: its stored ones, or null for the active one.
export function pjMissionParams(i) {
  const e = PROJ.list[i];
  if (!e || i === PROJ.active || !e.state) return null;
  return e.state.params;
}

export function pjMissionByName(name) {
  const i = pjMissionNames().indexOf(name);
  if (i < 0) return null;
  return i === PROJ.active ? P : pjMissionParams(i);
}

// ---- Saving and loading ----

const hhmm = (d) => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;

export function setStatus(text) {
  const s = $('asState');
  if (s) s.textContent = text;
}

export function storeData(name, kind) {
  if (kind !== 'preset') return { ...snapObj(), name };
  // A preset opened from the store keeps its own mission type and note.
  const own = storeCur && storeCur.kind === 'preset' && storeCur.name === name ? storeCur : {};
  const doc = { app: 'quorvane', kind: 'preset', name };
  if (typeof own.type === 'string') doc.mission_type = own.type;
  if (typeof own.note === 'string') doc.note = own.note;
  doc.params = clone(P);
  return doc;
}

// The item that autosaves from now on (null: none), whose file holds the
// document `given`; the working state keeps it over a reload.
function setStoreCur(item, given = docText()) {
  storeCur = item;
  itemOpened(ITEM, item, given);
  workSave();
}

export async function storeSave(name, kind, quiet) {
  const cur = storeCur;
  const given = docText();
  let r;
  try {
    r = await post('/api/store/save', { name, kind, data: storeData(name, kind) });
  } catch (e) {
    r = { error: String(e.message || e) };
  }
  if (r.error) {
    if (!quiet) toast(r.error, 'bad');
    setStatus(`⚠ save failed: ${r.error}`);
    return false;
  }
  if (r.warn && STORE_INFO) STORE_INFO.warn = r.warn;
  itemSaved(ITEM, { name, kind }, given);
  const t = hhmm(new Date());
  // A save of the item the editor has since left says nothing about the new one.
  if (storeCur === cur) setStatus(storeCur ? `● autosave on · ${r.file} · ${t}` : `● saved · ${r.file} · ${t}`);
  if (!quiet) toast(`Saved ${r.file} → ${r.dir}${r.warn ? ` (${r.warn})` : ''}`, 'good');
  if (kind === 'preset' && !quiet) {
    // "My presets" lists it at once.
    await loadPresets();
    requestRender();
  }
  return true;
}

// Whether there is anything worth keeping: some drawn geometry in the editor or a mission.
function hasDrawnState() {
  const g = editorGeom();
  if (g.polygon || g.facade || g.poi || g.takeoff) return true;
  syncActive();
  return PROJ.list.some((e) => stateHasGeometry(e.state));
}

async function autosaveNow() {
  autosaveTimer = 0;
  if (!storeCur || HIST.lock) return;
  if (storeCur.kind !== 'preset' && !hasDrawnState()) return;
  // Owed until saved: a save cut off by a reload is made by the next page.
  await storeSave(storeCur.name, storeCur.kind, true);
}

export function autosaveCancel() {
  sendCancel(autosaveTimer);
  autosaveTimer = 0;
}

export function autosaveSoon() {
  autosaveCancel();
  if (!storeCur || (CFG && CFG.autosave === false)) return;
  const delay = Number(CFG && CFG.autosave_ms) > 0 ? Number(CFG.autosave_ms) : 1200;
  autosaveTimer = sendLater(autosaveNow, delay);
}

// Whether the item's file lacks an edit of `doc` (the project document now):
// the document differs from what the file was last given, however young the
// edit (the page may be left before it settles into the history).
export function autosaveOwes(doc) {
  return itemOwes(ITEM, JSON.stringify(doc), autosaveOn());
}

// Once the page has opened with the document `text`, in its own form: the item
// restored with no edit owed holds it; an edit an earlier page left unsaved in
// the item is saved now.
export function autosaveIfOwed(text) {
  if (ITEM.item && ITEM.given !== null) ITEM.given = text;
  if (itemOwes(ITEM, text, autosaveOn())) autosaveSoon();
}

// Before another document replaces the editor: the current item gets its last
// edits now, and no later autosave can write the new document into it.
function autosaveFlush() {
  histPush();
  if (!autosaveTimer && !autosaveOwes(snapObj())) return;
  sendCancel(autosaveTimer);
  autosaveNow();
}

export function quickSave() {
  histPush();
  if (!storeCur) { openStore('save'); return; }
  if (storeCur.kind !== 'preset' && $('fname')) $('fname').value = shownName(storeCur.name);
  storeSave(storeCur.name, storeCur.kind, false);
}

// `shown`: the name as the store's list shows it, when it differs from the one that addresses the item.
export async function storeLoad(name, kind, shown = shownName(name)) {
  autosaveFlush();
  let r;
  try {
    r = await getJson(`/api/store/load?name=${encodeURIComponent(name)}&kind=${encodeURIComponent(kind)}`);
  } catch (e) {
    r = { error: String(e.message || e) };
  }
  if (r.error) { toast(r.error, 'bad'); return false; }
  if (kind === 'preset') {
    if (!validPresetDoc(r.data)) { toast(NOT_PRESET, 'bad'); return false; }
    const params = clone(r.data.params || {});
    const values = presetValuesFor(presetType(r.data, params), params);
    holdFileSizes([values]);
    const sizes = presetSizeLine(shown, P, { ...P, ...values }, 'set them again in the panel if the real object differs.');
    Object.assign(P, values);
    if (sizes) toastNotice(sizes);
    presetAfterApply();
    requestRender();
    requestReplan();
  } else {
    if (!validProjectDoc(r.data)) { toast(NOT_PROJECT, 'bad'); return false; }
    holdFileSizes(docParams(r.data));
    applyState(r.data, true);
  }
  histRestart();
  setStoreCur(kind === 'preset' ? { name, kind, type: r.data.mission_type, note: r.data.note } : { name, kind });
  setStatus(`● autosave on · ${shown}`);
  toast(`Loaded ${kind} “${shown}” – changes now autosave.`, 'good');
  return true;
}

// A project file from the computer: all or nothing.
async function openProjectFile(file) {
  let doc = null;
  if (file && file.size <= PROJECT_FILE_LIMIT) {
    try { doc = JSON.parse(await file.text()); } catch (e) { doc = null; }
  }
  if (!validProjectDoc(doc)) { toast(NOT_PROJECT, 'bad'); return; }
  // A file is no stored item: nothing autosaves until the user saves it.
  autosaveFlush();
  setStoreCur(null);
  setStatus('');
  holdFileSizes(docParams(doc));
  applyState(doc, true);
  histRestart();
  toast('Project loaded (from file).', 'good');
}

// ---- Store dialog ----

function storeTime(mtime) {
  return new Date(mtime * 1000).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

// Why the saved files could not be listed: the reply's own sentence, else the reason.
function storeListFailed(err) {
  if (err && err.said) return err.message;
  const why = err && err.message ? err.message : String(err);
  return `The saved files could not be listed (${why}) - check that the Quorvane window is still open, then open this dialog again.`;
}

export async function openStore(tab) {
  const [info, list] = await Promise.allSettled([getJson('/api/store/info'), getJson('/api/store/list')]);
  if (info.status === 'fulfilled' && isObject(info.value)) setStoreInfo(info.value);
  // A list that failed is never shown as an empty folder: the dialog says why.
  const listed = list.status === 'fulfilled' ? list.value : null;
  const items = isObject(listed) && Array.isArray(listed.items) ? listed.items : [];
  let failed = '';
  if (list.status === 'rejected') failed = storeListFailed(list.reason);
  else if (isObject(listed) && typeof listed.error === 'string') failed = listed.error;
  else if (!isObject(listed) || !Array.isArray(listed.items)) failed = storeListFailed(new Error('the answer holds no list'));
  const seg = (id, on, text) => `<button type="button"${on ? ' class="on"' : ''} data-st="${id}">${text}</button>`;
  let s = `<div class="seg stabs">${seg('open', tab === 'open', 'Open')}${seg('save', tab === 'save', 'Save as…')}${seg('close', false, '✕')}</div>`;
  s += `<div class="strow"><span>Folder</span><input type="text" id="stDir" data-enter="stSet" value="${esc(STORE_INFO && STORE_INFO.dir)}" placeholder="Full path of a folder">`
    + '<button class="sm" id="stSet">Use folder</button><button class="sm" id="stDef">Default</button></div>';
  if (tab === 'open') {
    const rows = Math.min(8, Math.max(3, items.length));
    const opts = items.length ? items.map((it, i) => `<option value="${i}">${it.kind === 'preset' ? '⚙ preset' : '🗺 project'} · ${esc(it.shown || it.name)} · ${esc(storeTime(it.mtime))}</option>`).join('')
      : '<option disabled>(nothing saved in this folder yet)</option>';
    // A list that failed says why instead (the file from disk still opens).
    s += '<h3>Open project or preset</h3>' + (failed ? `<div class="small" id="stFail" role="alert">${esc(failed)}</div>`
      : `<div class="small">Saved files (${items.length})</div><select id="stList" size="${rows}">${opts}</select>`)
      + `<div class="dbtns">${failed ? '' : '<button class="pri" id="stOpen">Open</button>'}<button type="button" id="stBrowse">Browse file…</button></div>`;
  } else {
    const name = (storeCur && shownName(storeCur.name)) || fnameText() || 'survey';
    s += `<h3>Save as</h3><label class="small">Name</label><input type="text" id="stName" value="${esc(name)}">`
      + `<div class="seg" id="stKind">${seg('k-project', true, 'Project (map + settings)')}${seg('k-preset', false, 'Preset (settings only)')}</div>`
      + '<div class="hint">Autosave active after first save.</div><div class="dbtns"><button class="pri" id="stSave">Save</button></div>';
  }
  $('dlgBox').innerHTML = s;
  $('dlg').classList.add('on');
  bindStore(tab, items);
}

function bindStore(tab, items) {
  $('dlgBox').querySelectorAll('.stabs [data-st]').forEach((b) => {
    b.onclick = () => { if (b.dataset.st === 'close') closeDlg(); else openStore(b.dataset.st); };
  });
  const setDir = async (dir) => {
    const r = await post('/api/store/dir', { dir }).catch((e) => ({ error: String(e.message || e) }));
    if (r.error) { toast(r.error, 'bad'); return; }
    openStore(tab);
  };
  $('stSet').onclick = () => setDir($('stDir').value);
  $('stDef').onclick = () => setDir('');
  if (tab === 'open') {
    const openSel = () => {
      const it = items[Number($('stList').value)];
      if (!it) return;
      closeDlg();
      storeLoad(it.name, it.kind, it.shown || it.name);
    };
    if ($('stList')) {
      $('stOpen').onclick = openSel;
      $('stList').ondblclick = openSel;
      // The newest first (the store lists them so): Enter opens it at once.
      if ($('stList').options.length && !$('stList').options[0].disabled) $('stList').selectedIndex = 0;
    }
    $('stBrowse').onclick = () => { closeDlg(); $('projFile').click(); };
    dialogKeys($('dlgBox'), { main: $('stList') ? openSel : null, close: closeDlg, first: $('stList') });
    return;
  }
  let kind = 'project';
  $('stKind').querySelectorAll('[data-st]').forEach((b) => {
    b.onclick = () => {
      kind = b.dataset.st.slice(2);
      $('stKind').querySelectorAll('[data-st]').forEach((x) => x.classList.toggle('on', x === b));
    };
  });
  $('stSave').onclick = async () => {
    const typed = $('stName').value.trim();
    if (!typed) return;
    // The current item's name as shown saves into its own file.
    const name = storeCur && typed === shownName(storeCur.name) ? storeCur.name : typed;
    histPush();
    storeCur = { name, kind };
    if (kind === 'project' && $('fname')) $('fname').value = shownName(name);
    // Owed until this save is answered.
    itemOpened(ITEM, storeCur, null);
    if (await storeSave(name, kind, false)) {
      closeDlg();
      setStoreCur(storeCur, ITEM.given);
    } else {
      setStoreCur(null);
    }
  };
  dialogKeys($('dlgBox'), { main: () => $('stSave').click(), close: closeDlg, first: $('stName') });
}

// ---- Project missions ----

export function projectActivate(i, fit) {
  if (i === PROJ.active || !PROJ.list[i]) return;
  syncActive();
  activateEntry(i, fit);
}

// Loads entry i into the editor without syncing the current one first.
function activateEntry(i, fit) {
  PROJ.active = i;
  const st = PROJ.list[i].state;
  const g = editorGeom();
  HIST.lock = true;
  try {
    applySingle({ ...(st || { params: clone(P) }), name: fnameText(), takeoff: g.takeoff }, fit && stateHasGeometry(st));
  } finally {
    HIST.lock = false;
  }
  histPush();
  pjList();
}

export function projectNew() {
  syncActive();
  const params = clone(P);
  Object.assign(params, { vpts: '[]', vpois: '[]', zones: '[]', resume_on: false });
  PROJ.list.push({ id: PROJ.nextId++, name: '', on: true, state: { params, polygon: null, facade: null, poi: null } });
  activateEntry(PROJ.list.length - 1, false);
  toast(`New mission “${entryName(PROJ.active)}” - pick its type (mission type) and draw it on the map.`, 'good');
  HOOK.compactPanel();
}

function projectDuplicate(i) {
  syncActive();
  const src = PROJ.list[i];
  const copy = clone(src);
  copy.id = PROJ.nextId++;
  copy.name = `${entryName(i)} copy`;
  PROJ.list.splice(i + 1, 0, copy);
  if (PROJ.active > i) PROJ.active++;
  projectActivate(i + 1, true);
}

async function projectSaveEntry(i) {
  syncActive();
  const e = PROJ.list[i];
  const name = `${fnameText() || 'project'} - ${entryName(i)}`;
  const data = { app: 'quorvane', version: 3, name, takeoff: editorGeom().takeoff, params: e.state.params, polygon: e.state.polygon, facade: e.state.facade, poi: e.state.poi };
  const r = await post('/api/store/save', { name, kind: 'project', data }).catch((err) => ({ error: String(err.message || err) }));
  if (r.error) { toast(r.error, 'bad'); return; }
  toast(`Mission saved as its own project: ${r.file} → ${r.dir}`, 'good');
}

export function projectDelete(i) {
  if (PROJ.list.length < 2) { toast('The project needs at least one mission - clear its geometry instead.', 'bad'); return; }
  syncActive();
  const wasActive = i === PROJ.active;
  PROJ.list.splice(i, 1);
  if (wasActive) {
    activateEntry(Math.min(i, PROJ.list.length - 1), true);
  } else {
    if (PROJ.active > i) PROJ.active--;
    histPush();
    pjList();
  }
  requestReplan();
}

function projectEnable(i, on) {
  syncActive();
  PROJ.list[i].on = on;
  histPush();
  pjList();
  requestReplan();
}

function projectReorder(order) {
  if (order.every((v, k) => v === k)) { pjList(); return; }
  syncActive();
  const activeEntry = PROJ.list[PROJ.active];
  PROJ.list = order.map((k) => PROJ.list[k]);
  PROJ.active = PROJ.list.indexOf(activeEntry);
  histPush();
  pjList();
  requestReplan();
}

// The second line of a row: {text, time}; the time (when the line has one) is
// kept whole: the line wraps before it rather than cut it.
function entrySub(i) {
  const e = PROJ.list[i];
  const tn = TYPE_NAMES[entryType(i)] || entryType(i);
  const st = i === PROJ.active ? editorState() : e.state;
  if (!stateHasGeometry(st)) return { text: `${tn} · nothing drawn yet`, time: '' };
  const stats = last && last.stats;
  if (last && last.type === 'chain' && e.on && stats && Array.isArray(stats.chain)) {
    const c = stats.chain.find((x) => x && x.name === plannerName(entryName(i)));
    if (c) return { text: `${tn} · ${c.photos} photos · ${fx(c.gsd, 2)} cm`, time: '' };
  }
  if (last && last.type !== 'chain' && i === PROJ.active && stats) return { text: `${tn} · ${stats.photos} photos`, time: `· ${fx(stats.total_time_min, 1)} min` };
  return { text: tn + (e.on ? '' : ' · disabled'), time: '' };
}

const MISSION_ACTS = [['edit', 'Edit'], ['dup', 'Duplicate'], ['save', 'Save'], ['del', 'Delete', 'red']];

function subHtml(sub) {
  const time = sub.time ? ` <span class="pjtm">${esc(sub.time)}</span>` : '';
  return `<small class="pjsub">${esc(sub.text)}${time}</small>`;
}

function projectRowHtml(i) {
  const e = PROJ.list[i];
  const colour = missionColour(i);
  const acts = MISSION_ACTS.map(([a, t, c]) => `<button class="sact${c ? ` ${c}` : ''}" data-sa="${a}">${t}</button>`).join('');
  return `<div class="srow pjrow${i === PROJ.active ? ' cur' : ''}${e.on ? '' : ' off'}" data-row="${i}" data-id="${e.id}"><div class="sacts">${acts}</div>`
    + `<div class="scont"><span class="hdl" data-drag="${i}" title="Drag to change the flight order">≡</span>`
    + `<span class="pjic" style="background:${colour}">${TYPE_ICONS[entryType(i)] || '▦'}</span>`
    + `<div class="stt"><b>${esc(entryName(i))}</b>${subHtml(entrySub(i))}</div>`
    + `<label class="pjsw" title="Enable / disable (disabled = hidden and not planned)"><input type="checkbox" data-en="${i}"${e.on ? ' checked' : ''}></label>`
    + '<button class="sdots" data-sa="menu" title="Actions">⋯</button></div></div>';
}

export function pjList() {
  const box = $('pjl');
  if (!box || pjDragging) return;
  if (!PROJ.list.length) PROJ.list.push({ id: 1, name: '', on: true, state: editorState() });
  const n = PROJ.list.length;
  let foot;
  if (n > 1) {
    const on = PROJ.list.filter((e) => e.on).length;
    foot = (on > 1 ? `${on} missions enabled - flown back to back in this order (drag ≡ to reorder).` : on === 1 ? 'One mission enabled.' : 'No mission enabled.')
      + ' Tap = edit · swipe left = actions.';
  } else {
    foot = '＋ adds another mission to this project (e.g. a quick 2D pass, then a high-res cross on a small area). Enabled missions are flown back to back.';
  }
  // A row the user swiped open stays open when a plan answer redraws the list.
  const open = box.querySelector('.pjrow.open');
  box.innerHTML = PROJ.list.map((_, i) => projectRowHtml(i)).join('') + `<div class="hint">${esc(foot)}</div>`;
  bindSwipeRows(box, (row) => projectActivate(Number(row.dataset.row), true), (act, row) => {
    const i = Number(row.dataset.row);
    if (act === 'edit') { projectActivate(i, true); HOOK.compactEditMission(); editMissionName(); } else if (act === 'dup') projectDuplicate(i);
    else if (act === 'save') projectSaveEntry(i);
    else if (act === 'del') projectDelete(i);
  });
  box.querySelectorAll('[data-en]').forEach((c) => { c.onchange = () => projectEnable(Number(c.dataset.en), c.checked); });
  box.querySelectorAll('[data-drag]').forEach((h) => bindDragHandle(box, h));
  const reopen = open && box.querySelector(`.pjrow[data-id="${open.dataset.id}"]`);
  if (reopen) setRowOpen(reopen, true);
  const mn = $('mname');
  if (mn && document.activeElement !== mn) {
    mn.value = PROJ.list[PROJ.active].name;
    mn.placeholder = autoName(PROJ.active);
  }
}

function editMissionName() {
  setTimeout(() => { const mn = $('mname'); if (mn) { mn.focus(); mn.select(); } }, 250);
}

// Drag by the "≡" handle: the row moves before or after the row under the pointer.
// A plan answer arriving meanwhile does not rebuild the list under the pointer.
let pjDragging = false;

function bindDragHandle(box, handle) {
  handle.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    pjDragging = true;
    const row = handle.closest('.srow');
    row.classList.add('drag');
    // Moving the row in the list ends any pointer capture, so the document listens.
    const move = (ev) => {
      const under = document.elementFromPoint(ev.clientX, ev.clientY);
      const target = under && under.closest('.pjrow');
      if (!target || target === row || target.parentNode !== box) return;
      const r = target.getBoundingClientRect();
      box.insertBefore(row, ev.clientY < r.top + r.height / 2 ? target : target.nextSibling);
    };
    const end = () => {
      pjDragging = false;
      document.removeEventListener('pointermove', move);
      document.removeEventListener('pointerup', up);
      document.removeEventListener('pointercancel', cancel);
    };
    const up = () => { end(); projectReorder([...box.querySelectorAll('.pjrow')].map((r) => Number(r.dataset.row))); };
    const cancel = () => { end(); pjList(); };
    document.addEventListener('pointermove', move);
    document.addEventListener('pointerup', up);
    document.addEventListener('pointercancel', cancel);
  });
}

// ---- The other missions on the map ----

let pjLayer = null;

function pjLabel(ll, colour, text) {
  const icon = L.divIcon({ className: 'pjlabel', html: `<span style="border-color:${colour}">${esc(text)}</span>`, iconSize: [0, 0] });
  L.marker(ll, { icon, interactive: false, keyboard: false }).addTo(pjLayer);
}

// The enabled missions other than the active one, dashed in their colours; not clickable.
export function pjOutlines() {
  if (!map) return;
  if (!pjLayer) pjLayer = L.layerGroup().addTo(map);
  pjLayer.clearLayers();
  PROJ.list.forEach((e, i) => {
    if (i === PROJ.active || !e.on || !e.state) return;
    const st = e.state, params = st.params || {}, type = params.mission_type || 'grid';
    const colour = missionColour(i), text = `${TYPE_ICONS[type] || '▦'} ${entryName(i)}`;
    const style = { color: colour, weight: 2.5, opacity: 0.9, dashArray: '6 6', fillOpacity: 0.06, interactive: false };
    if (type === 'grid' && stateHasGeometry(st)) {
      const b = L.polygon(st.polygon, style).addTo(pjLayer).getBounds();
      pjLabel([b.getNorth(), b.getCenter().lng], colour, text);
    } else if ((type === 'pano' || type === 'footprint') && isLatLon(st.poi)) {
      L.circleMarker(st.poi, { ...style, radius: 6 }).addTo(pjLayer);
    } else if (type === 'orbit' && isLatLon(st.poi)) {
      L.circle(st.poi, { ...style, radius: Math.max(3, (Number(params.obj_diameter) || 0) / 2) }).addTo(pjLayer);
    } else if (type === 'facade' && stateHasGeometry(st)) {
      L.polyline(st.facade, style).addTo(pjLayer);
    } else if (type === 'video' && stateHasGeometry(st)) {
      const pts = JSON.parse(params.vpts).map((k) => [Number(k.lat), Number(k.lon)]).filter(isLatLon);
      if (pts.length < 2) return;
      const b = L.polyline(pts, style).addTo(pjLayer).getBounds();
      pjLabel(b.getCenter(), colour, text);
    }
  });
}

// ---- Fixed buttons and fields ----

export function bindProjects() {
  $('bSave').addEventListener('click', quickSave);
  $('bOpen').addEventListener('click', () => openStore('open'));
  $('pjOpen').addEventListener('click', () => openStore('open'));
  $('pjNew').addEventListener('click', projectNew);
  $('bUndo').addEventListener('click', undo);
  $('bRedo').addEventListener('click', redo);
  $('projFile').addEventListener('change', () => {
    const input = $('projFile');
    const file = input.files && input.files[0];
    input.value = '';
    if (file) openProjectFile(file);
  });
  $('fname').addEventListener('input', histSoon);
  const mn = $('mname');
  mn.addEventListener('input', () => {
    PROJ.list[PROJ.active].name = mn.value.trim();
    const title = document.querySelector(`#pjl .pjrow[data-row="${PROJ.active}"] .stt b`);
    if (title) title.textContent = entryName(PROJ.active);
    histSoon();
  });
  mn.addEventListener('change', () => { pjList(); requestReplan(); });
  $('dlg').addEventListener('click', (e) => { if (e.target === $('dlg')) closeDlg(); });
}

// A restored working state's item autosaves again, without a save of its own
// unless an edit is `owed` to it.
export function restoreStoreCur(item, owed = false) {
  storeCur = item;
  itemOpened(ITEM, item, owed ? null : docText());
}
