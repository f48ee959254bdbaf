// Undo and redo over snapshots of the project document, the undo buttons and
// the keyboard shortcuts (Ctrl/Cmd + Z, Y, Shift+Z, S).
// The list logic is plain (histAdd); the page glue schedules and applies.

import { $, CFG, sendCancel, sendLater } from './state.js';
import { toast, undoNoticesDrop } from './messages.js';
import { applyState, autosaveCancel, autosaveIfOwed, autosaveSoon, quickSave, snapObj } from './projects.js';
import { workBaseline, workSave } from './work.js';

export const HIST = { list: [], idx: -1, lock: false, timer: 0 };
const HIST_SETTLE_MS = 350;

function histLimit() {
  const n = Number(CFG && CFG.hist_max);
  return n >= 1 ? Math.floor(n) : 100;
}

// Adds a snapshot text after the current entry; answers false when it equals the current one.
function histAdd(h, snap, limit) {
  if (h.idx >= 0 && h.list[h.idx] === snap) return false;
  h.list.splice(h.idx + 1);
  h.list.push(snap);
  while (h.list.length > limit) h.list.shift();
  h.idx = h.list.length - 1;
  return true;
}

export function histPush() {
  sendCancel(HIST.timer);
  if (HIST.lock) return;
  const doc = snapObj();
  workSave(doc);
  // A history's first snapshot (the boot's, a loaded document's) is where it
  // starts, not an edit: only a change after it autosaves the item.
  const first = HIST.list.length === 0;
  if (!histAdd(HIST, JSON.stringify(doc), histLimit())) return;
  updUndo();
  if (!first) autosaveSoon();
}

// A loaded document starts the history afresh: undo never goes back to the
// state before the load, which would autosave it into the loaded item.
export function histRestart() {
  HIST.list = [];
  HIST.idx = -1;
  histPush();
  autosaveCancel();
}

// Every edit: the working state is written at once (a reload or a killed
// browser right after it keeps it), the undo step once edits settle.
export function histSoon() {
  if (HIST.lock) return;
  workSave();
  sendCancel(HIST.timer);
  HIST.timer = sendLater(histPush, HIST_SETTLE_MS);
}

function histMove(dir) {
  histPush();
  const to = HIST.idx + dir;
  if (to < 0 || to >= HIST.list.length) {
    toast(dir < 0 ? 'Nothing to undo.' : 'Nothing to redo.', 'info');
    return;
  }
  HIST.idx = to;
  undoNoticesDrop();
  applyState(JSON.parse(HIST.list[to]), false);
  workSave();
  updUndo();
  const n = dir < 0 ? to : HIST.list.length - 1 - to;
  toast(dir < 0 ? `Undo · ${n} ${n === 1 ? 'step' : 'steps'} left` : `Redo · ${n} left`, 'good');
  autosaveSoon();
}

export function undo() { histMove(-1); }
export function redo() { histMove(1); }

// The shell's joints: a history step after an edit, and the first state at boot.
export function histStep() { histSoon(); }
// The boot's snapshot is what was kept, in the page's own form: neither the
// working state nor the item is written for it, unless an earlier page left
// an edit unsaved in the item. An edit made before it is one.
export function histInit() {
  if (HIST.list.length || HIST.lock) {
    histPush();
  } else {
    const doc = snapObj();
    const text = JSON.stringify(doc);
    autosaveIfOwed(text);
    workBaseline(doc);
    histAdd(HIST, text, histLimit());
  }
  updUndo();
}

function updUndo() {
  const canUndo = HIST.idx > 0, canRedo = HIST.idx < HIST.list.length - 1;
  for (const [id, on] of [['bUndo', canUndo], ['rUndo', canUndo], ['bRedo', canRedo], ['rRedo', canRedo]]) {
    const b = $(id);
    if (!b) continue;
    b.disabled = !on;
    b.style.opacity = on ? '' : '0.35';
  }
}

function typingInField(el) {
  if (!el) return false;
  if (el.tagName === 'TEXTAREA' || el.isContentEditable) return true;
  if (el.tagName !== 'INPUT') return false;
  return !['checkbox', 'radio', 'range', 'button', 'submit', 'file', 'color'].includes(el.type);
}

document.addEventListener('keydown', (e) => {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || typingInField(document.activeElement)) return;
  const k = e.key.toLowerCase();
  let act = null;
  if (k === 'z') act = e.shiftKey ? redo : undo;
  else if (k === 'y') act = redo;
  else if (k === 's') act = quickSave;
  if (!act) return;
  e.preventDefault();
  act();
});
