// The editor's working state, kept by the server with the parameters (kept.js
// writes it): the drawing, the video key points and zones, the project's
// missions, the name and the item that autosaves, so that a reload or a
// browser killed on the controller loses nothing. Handed over on every edit,
// with every history snapshot and when the page is left; laid over the editor
// once at boot, before the first plan.

import { $, P, clone, fline, isObject, poi, poly, shownName } from './state.js';
import { WORK_PARAMS, keepBaseline, keepDoc, keptWorkStart } from './kept.js';
import { videoKeyPoints } from './map.js';
import { presetMark, presetMarkRestore } from './presets.js';
import { PROJ, autosaveOwes, missionsOfDoc, restoreStoreCur, setEditorGeom, setStatus, snapObj, storeCur, validProjectDoc } from './projects.js';

let workReady = false; // nothing is written before boot has read what is stored

// The project document of the current state (or `doc`) with the current
// stored item, and whether an edit is owed to it.
function workDoc(doc) {
  const now = doc || snapObj();
  const store = storeCur ? { ...clone(storeCur), ...(autosaveOwes(now) ? { owed: true } : {}) } : null;
  return { ...now, store, preset: presetMark() };
}

export function workSave(doc) {
  if (!workReady) return;
  keepDoc(workDoc(doc));
}

// The boot's first snapshot (`doc`): the kept working state as this page shows it.
export function workBaseline(doc) {
  if (workReady) keepBaseline(workDoc(doc));
}

function workStoreValid(s) {
  if (s === null || s === undefined) return true;
  return isObject(s) && typeof s.name === 'string' && s.name !== '' && (s.kind === 'project' || s.kind === 'preset')
    && (s.type === undefined || typeof s.type === 'string') && (s.note === undefined || typeof s.note === 'string');
}

// Lays the working state the server kept (the reply to boot's read) over the
// editor; a state that cannot be read is ignored. Answers whether something
// drawn came back. Without an answer from the server (`reply` null) nothing
// is kept either, so that what it holds is not written over.
export function workRestore(reply) {
  workReady = true;
  const kept = keptWorkStart(reply, () => workDoc());
  const w = kept && isObject(kept.doc) ? kept.doc : null;
  if (!w || !validProjectDoc(w) || !workStoreValid(w.store)) return false;
  const params = isObject(w.params) ? w.params : {};
  for (const k of WORK_PARAMS) if (typeof params[k] === 'string') P[k] = params[k];
  const { list, active } = missionsOfDoc(w);
  if (list.length) {
    PROJ.list = list;
    PROJ.active = active;
    PROJ.nextId = Math.max(list.length, ...list.map((e) => e.id)) + 1;
  }
  if (typeof w.name === 'string') $('fname').value = w.name;
  presetMarkRestore(w.preset);
  setEditorGeom({ polygon: w.polygon || null, facade: w.facade || null, poi: w.poi || null, takeoff: w.takeoff || null });
  if (w.store) {
    const { owed, ...item } = w.store;
    restoreStoreCur(clone(item), owed === true);
    setStatus(`● autosave on · ${shownName(storeCur.name)}`);
  }
  return Boolean(poly || fline || poi || videoKeyPoints().length);
}
