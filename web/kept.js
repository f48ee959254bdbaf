// What survives a reload: the app settings and the working state (the
// parameters, the drawing, the missions, the name, the item that autosaves),
// both kept by the server behind the token, and the layout hint qv_ui, kept
// with the settings. Read once at boot; every change written in order, what
// changed since sent as the page is left; a write that is not kept is said.
//
// The server numbers the pages that read the working state, and every write
// of this page names it: once a newer one has read it (a reload, another
// window), this page's writes are refused, so that its late writes never put
// back what the pilot changed since. This page then writes nothing more
// anywhere (the working state, the settings, projects, presets, the store
// folder, the controller), nor does a page that could not read what is kept as
// it opened (a read not answered within a bound counts as not read): it is
// dimmed with one line that says why, and every action that would write says
// it. Until the numbered read is answered, a write waits for it. After a
// restart the server refuses the token: the page
// is no longer linked, and says which edits were not kept.

import {
  CFG, ON_UNLINK, P, TOKEN_STALE, apiFetch, bootRead, getJson, isObject, lsGet, lsRemove, lsSet, sendCancel, sendLater, setWriteGate,
} from './state.js';
import { toast, toastWithdraw } from './messages.js';
import { KEEPALIVE_TOTAL, carriedBytes, fileAnswered, fileRead, fileSent, fileStoredUnknown, keptFile as fileRules, leaveWrite, leftNumbers } from './kept_rules.js';

const SETTINGS_DELAY_MS = 400; // settings go 400 ms after the last change
export const WORK_PARAMS = ['vpts', 'vpois', 'zones', 'zones_before']; // drawn on the map, kept with the parameters

// page: this page's number from the server (0: none); seq orders this page's
// writes. why: the sentence once this page writes nothing more (a newer page
// took over, or what is kept could not be read at boot), else ''; stopped: a
// test has ended; unlinked: the token is refused. asRead: the working state is
// still as boot read it, with no edit handed over and the editor not yet
// settled into its own form of it.
export const KEPT = { page: 0, seq: 0, why: '', stopped: false, unlinked: false, doc: null, docNow: null, asRead: false };
// Run when the page is no longer linked (and with every edit after) or writes
// nothing more: the features show keptLine().
export const ON_KEPT_LINK = [];
// Run once settings that were not kept are taken back: fn(keys changed).
export const ON_CFG_BACK = [];
const PAGE_HEADER = 'X-Quorvane-Page';
export const NOT_READ = 'The planner did not answer as this page opened, so nothing here is kept or saved - check that Quorvane is still running, then reload this page.';
// Labels for the line that names what was not kept: fn(key, value) → text or ''.
const LABELS = { param: () => '', setting: () => '' };

// One kept file: its route, its key, its text now, the write on its way, and
// the state its rules move (kept_rules.js: the text last sent and last kept,
// the numbers of the writes sent, answered and kept).
function keptFile(path, key, textNow) {
  return { ...fileRules(), path, key, textNow, ready: false, busy: null, again: false, timer: 0, refusedSaid: false };
}
const WORK = keptFile('/api/work', 'work', () => JSON.stringify({ params: P, doc: KEPT.doc }));
const SETTINGS = keptFile('/api/settings', 'cfg', () => JSON.stringify(CFG));

// ---- Boot -----------------------------------------------------------------------

// Writes wait here until boot has laid the numbered read over the editor, or
// counted it as not answered (or boot ended before it).
let settle = () => {};
const BOOT_SETTLED = new Promise((resolve) => { settle = resolve; });
let booted = false;
function bootSettled() {
  booted = true;
  settle();
}

// Asks for the settings and the working state (numbering this page), each
// once the writes the last page left on their way have arrived; both replies
// are awaited by boot, which lays them over the editor. One that has not
// answered in time fails.
export function keptRead() {
  const left = leftWrites();
  const settings = bootRead(getJson(`/api/settings${left ? `?${left}` : ''}`));
  const work = bootRead(getJson(`/api/work?page=new${left ? `&${left}` : ''}`));
  settings.catch(() => {});
  work.catch(() => {});
  return { settings, work };
}

// A boot read's reply has the reply's form: an object with its key, whose
// value may be null (nothing kept yet: a first start). A read that failed
// (no answer, a status other than 200, no JSON) comes here as null.
const readWith = (reply, key) => isObject(reply) && Object.hasOwn(reply, key);

// The server's settings laid over the built-in ones (`reply`, or null when
// the read failed); writes of the settings start from them. None kept yet, or
// a value that is no settings object: the built-in ones, written once the
// pilot changes one. A layout hint found in this browser is carried into the
// settings, which keep it for the next start (whose page may have a storage
// of its own). Settings that could not be read are not written over.
export function keptSettingsStart(reply) {
  if (!readWith(reply, 'cfg')) notRead();
  else if (isObject(reply.cfg)) Object.assign(CFG, reply.cfg);
  SETTINGS.ready = true;
  fileRead(SETTINGS, SETTINGS.textNow());
  const hint = lsGet('qv_ui');
  if (hint !== null && hint !== CFG.qv_ui) {
    CFG.qv_ui = hint;
    settingsSoon();
  }
}

// The working state boot read (`reply`; null when the read failed, and then
// nothing is restored nor written over what the server holds): its
// parameters are laid over P, and writes start from it; "work": null is
// nothing kept yet. `docNow` gives the working state's document as the page
// is left. Answers the kept value. A page the server did not number cannot be
// told that a newer one took over: it writes nothing.
export function keptWorkStart(reply, docNow) {
  if (!readWith(reply, 'work') || !Number.isSafeInteger(reply.page) || reply.page <= 0) {
    notRead();
    return null;
  }
  KEPT.page = reply.page;
  const kept = isObject(reply.work) ? reply.work : null;
  if (kept && isObject(kept.params)) Object.assign(P, kept.params);
  KEPT.docNow = docNow;
  KEPT.doc = kept ? kept.doc : null;
  KEPT.asRead = true;
  WORK.ready = true;
  fileRead(WORK, JSON.stringify(reply.work), WORK.textNow());
  bootSettled();
  // A settings change that waited for the number.
  writeSoon(SETTINGS);
  return kept;
}

// Boot ended before reading what is kept (no token, or no catalogue): the
// page says so in its place (`text`), and every write is refused with it.
export function keptBootFailed(text) {
  KEPT.why = KEPT.why || text;
  bootSettled();
}

// ---- Writes ---------------------------------------------------------------------

// Room left of what the browser carries past the page's end.
const carryRoom = () => KEEPALIVE_TOTAL - carriedBytes([WORK, SETTINGS]);

// The write of `text` (kept_rules.js leaveWrite): the working state as what
// changed since the last kept write, when that is shorter. A write the
// browser carries past the page's end if it has to (keepalive) is one the
// next page may wait for: an edit's own write is, as it goes, however busy
// the page is after it.
const writeOf = (file, text) => leaveWrite(file, { text, seq: KEPT.seq + 1, page: KEPT.page, key: file.key, changes: file === WORK, room: carryRoom() });

async function send(file, text, write = writeOf(file, text)) {
  KEPT.seq += 1;
  const seq = KEPT.seq;
  const { body, bytes, carried } = write;
  fileSent(file, seq, text, bytes, carried);
  let answer;
  try {
    const reply = await apiFetch(file.path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body, keepalive: carried });
    answer = await reply.json();
  } catch (err) {
    fileAnswered(file, seq, text, false);
    throw err;
  }
  const refused = isObject(answer) && typeof answer.error === 'string';
  fileAnswered(file, seq, text, !refused);
  // Changes the server could not make go whole next time.
  if (refused && write.changes) fileStoredUnknown(file);
  if (refused) throw Object.assign(new Error(answer.error), { refused: true });
}

// From now on nothing more is written: said once, and the page is dimmed with it.
function stopWrites(text) {
  if (KEPT.why) return;
  KEPT.why = text;
  for (const file of [WORK, SETTINGS]) sendCancel(file.timer);
  toast(text, 'bad');
  // The settings changed since the last kept write (the refused one, or one
  // still waiting) are taken back: what the page shows and uses is what is kept.
  settingsBack();
  linkChanged();
}

// The settings back at what the server last kept, shown and in use again.
function settingsBack() {
  if (!SETTINGS.ready) return;
  const kept = parsed(SETTINGS.kept);
  if (!isObject(kept) || SETTINGS.textNow() === SETTINGS.kept) return;
  const keys = [...new Set([...Object.keys(CFG), ...Object.keys(kept)])].filter((k) => !same(CFG[k], kept[k]));
  for (const k of Object.keys(CFG)) delete CFG[k];
  Object.assign(CFG, kept);
  SETTINGS.sent = SETTINGS.kept;
  for (const fn of ON_CFG_BACK) fn(keys);
}

// What is kept could not be read at boot. A refused token is not this: the
// page is no longer linked, and says so in its own way.
function notRead() {
  if (!KEPT.unlinked) stopWrites(NOT_READ);
  bootSettled();
}

// Boot could not read the catalogue as the page opened: the same as for what is kept.
export function keptNotRead() {
  notRead();
}

// An action that would write says why it does not: a pop-up of the sentence
// closed since comes back with it.
function sayWhy(text = KEPT.why) {
  const shown = [...document.querySelectorAll('#toasts .toast')].some((el) => el.dataset.text === text);
  if (!shown) toastWithdraw(text);
}

// Every write of the page (state.js): it names this page, or, once the page
// writes nothing more, throws the sentence, which the action then says. Until
// boot has its number it is held, then named or refused: a page without a
// number could never be told that a newer one took over. The server's refusal
// of any write (a project saved, an upload) stops them all.
const WRITE_GATE = {
  open() {
    if (!KEPT.why && KEPT.page) return { [PAGE_HEADER]: String(KEPT.page) };
    if (!KEPT.why && !booted) return BOOT_SETTLED.then(() => WRITE_GATE.open());
    const why = KEPT.why || (KEPT.unlinked ? TOKEN_STALE : NOT_READ);
    sayWhy(why);
    throw Object.assign(new Error(why), { said: true });
  },
  refused: stopWrites,
};

function failed(file, err) {
  if (!err || err.status === 409) return;
  // The server's sentence (too large, a folder it cannot write): the working
  // state's is said once, since every later edit meets the same refusal. A
  // refused settings write says why, the restart sentence included; the
  // working state's refused token is said by the line (ON_UNLINK).
  if (file === SETTINGS) {
    if (err.said || err.refused) toast(err.message, 'bad');
    return;
  }
  if (!err.refused || file.refusedSaid) return;
  file.refusedSaid = true;
  toast(err.message, 'warn');
}

// Sends what is to be kept unless it is already on its way or kept. A write
// that failed is sent again with the next change.
function writeSoon(file) {
  if (!file.ready || !KEPT.page || KEPT.why || KEPT.stopped) return;
  // Not linked: the line names this change too. The write still goes, and
  // its refusal says how to go on as every other route's does.
  if (KEPT.unlinked) linkChanged();
  if (file.busy) {
    file.again = true;
    return;
  }
  const text = file.textNow();
  if (text === file.sent) return;
  file.busy = send(file, text).catch((err) => failed(file, err)).finally(() => {
    file.busy = null;
    if (file.again) {
      file.again = false;
      writeSoon(file);
    }
  });
}

// The parameters changed: written with the document as the editor holds it
// now (the missions' copy of them, the mark of an edit owed), so that this one
// write holds the whole edit as it goes.
export function saveParams() {
  KEPT.asRead = false;
  docFromEditor();
  writeSoon(WORK);
}

// The working state's document changed (work.js).
export function keepDoc(doc) {
  KEPT.asRead = false;
  KEPT.doc = doc;
  writeSoon(WORK);
}

// The working state as the page showed it once booted (work.js): what was
// read, in the page's own form, so not written again. Once this page has
// written it (an edit came first), it is a change like any other.
export function keepBaseline(doc) {
  const unwritten = WORK.ready && !WORK.busy && WORK.keptSeq === 0 && WORK.sent === WORK.kept;
  if (!unwritten) {
    keepDoc(doc);
    return;
  }
  KEPT.asRead = false;
  KEPT.doc = doc;
  WORK.sent = WORK.textNow();
  WORK.kept = WORK.sent;
}

function settingsSoon() {
  sendCancel(SETTINGS.timer);
  SETTINGS.timer = sendLater(() => {
    SETTINGS.timer = 0;
    writeSoon(SETTINGS);
  }, SETTINGS_DELAY_MS);
}

// The pilot changed the settings: written once they have not changed for a
// moment. Answers '' when they will be kept; else the sentence why not, said
// in place of what the action would say.
export function saveCFG() {
  // No longer linked, a write would be refused too: said at once, in the
  // words every refused route uses (the dimmed page's line names the rest).
  const why = KEPT.why || (KEPT.unlinked ? TOKEN_STALE : '');
  if (!why) {
    settingsSoon();
    return '';
  }
  sayWhy(why);
  toast(why, 'bad');
  // The page writes nothing more: the change goes back. (Not linked, the
  // line names what was not kept, and each action takes its own back.)
  if (KEPT.why) settingsBack();
  return why;
}

// The settings as they are now, written at once: resolves '' once the server
// has kept them, else the sentence why not (said already, and a refused
// change taken back), for an action that says it is done only when it is.
export async function settingsKept() {
  const text = SETTINGS.textNow();
  sendCancel(SETTINGS.timer);
  SETTINGS.timer = 0;
  writeSoon(SETTINGS);
  while (SETTINGS.busy) await SETTINGS.busy;
  if (SETTINGS.kept === text) return '';
  return KEPT.why || (KEPT.unlinked ? TOKEN_STALE : 'not kept');
}

// The working state's document as the editor holds it now. One still as read
// stays as read and is not sent: a page that is still opening holds it only
// half laid out, and the pilot changed nothing in it.
function docFromEditor() {
  if (WORK.ready && KEPT.docNow && !KEPT.asRead) KEPT.doc = KEPT.docNow();
}
const stillAsRead = (file) => file === WORK && KEPT.asRead;

// The page is being left: what changed since the last kept write goes now,
// small enough for the browser to carry past the page's end (the working
// state as its changes), unless what was last sent is carried already.
function keepAtLeave() {
  if (!KEPT.page || KEPT.why || KEPT.stopped || KEPT.unlinked) return;
  docFromEditor();
  for (const file of [WORK, SETTINGS]) {
    sendCancel(file.timer);
    file.timer = 0;
    if (!file.ready || stillAsRead(file)) continue;
    const text = file.textNow();
    const leave = writeOf(file, text);
    if (leave) send(file, text, leave).catch(() => {});
  }
  leaveNumbers();
}

// ---- Writes left on their way ---------------------------------------------------
// A write sent as the page is left (or just before) may reach the server only
// after the next page has read what is kept: a busy machine. It would then be
// refused as an older page's, and the edit lost. So the page leaves the
// numbers of its writes not yet answered (never what they hold: nothing of
// the pilot's work lies in the browser), and the next page names them in its
// reads, which the server answers once they have arrived. Only writes the
// browser carries past the page's end are named: another may never arrive.
const LEFT_KEY = 'qv_left';

function leaveNumbers() {
  const left = leftNumbers(KEPT.page, { work: WORK, cfg: SETTINGS });
  if (!left) return;
  // A newer page of another tab left too: the server waits for its writes, not this one's.
  const other = parsed(lsGet(LEFT_KEY));
  if (isObject(other) && Number(other.page) > KEPT.page) return;
  lsSet(LEFT_KEY, JSON.stringify(left));
}

// The reads' query naming the writes the last page left ('' for none); taken
// from the browser once read.
function leftWrites() {
  const text = lsGet(LEFT_KEY);
  if (text === null) return '';
  lsRemove(LEFT_KEY);
  const left = parsed(text);
  const whole = (n) => Number.isSafeInteger(n) && n >= 0;
  if (!isObject(left) || !whole(left.page) || !left.page || !whole(left.work) || !whole(left.cfg)) return '';
  return `left=${left.page}&work=${left.work}&cfg=${left.cfg}`;
}

// A write of the settings or the working state is on its way, up to the end
// of its answer (after which the next change may go).
export function keptBusy() {
  return Boolean(WORK.busy || SETTINGS.busy);
}

// What changed goes now, as when the page is left; resolves once everything
// is kept and nothing is on its way. With `stop`, nothing is sent after (the
// test harness, as a test ends).
export async function keptSettled(stop) {
  docFromEditor();
  for (const file of [WORK, SETTINGS]) {
    if ((file === SETTINGS && !file.timer) || stillAsRead(file)) continue;
    sendCancel(file.timer);
    file.timer = 0;
    writeSoon(file);
  }
  while (WORK.busy || SETTINGS.busy) await (WORK.busy || SETTINGS.busy);
  if (stop) KEPT.stopped = true;
}

// ---- Not linked -------------------------------------------------------------------

function parsed(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const same = (a, b) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

// What was drawn or placed on the map, by the name the page gives it.
const DRAWN = {
  polygon: 'the outline', facade: 'the facade line', poi: 'the POI', takeoff: 'the launch site',
  vpts: 'the video waypoints', vpois: 'the video POIs', zones_before: 'the re-fly mission',
};
// A zone's fields by the names of its row in "Detail zones".
const ZONE_FIELDS = {
  name: 'name', front_overlap: 'front overlap', side_overlap: 'side overlap', alt_mult: 'altitude',
  grid_pattern: 'pattern', gimbal_pitch: 'gimbal pitch',
};

function parsedList(text) {
  const list = typeof text === 'string' ? parsed(text) : null;
  return Array.isArray(list) ? list : [];
}

// The zones' changes as the pilot made them, numbered as their rows are:
// a zone is known by its corners (they never change once drawn), so that a
// deleted zone is named by the number it had, the others by the one they have.
function zoneChanges(names, was, now) {
  const left = now.map((zone, i) => ({ zone, i }));
  was.forEach((old, k) => {
    const at = left.findIndex((z) => same(isObject(z.zone) && z.zone.polygon, isObject(old) && old.polygon));
    if (at < 0) {
      names.push(`zone ${k + 1} deleted`);
      return;
    }
    const { zone, i } = left.splice(at, 1)[0];
    if (!isObject(zone) || !isObject(old)) return;
    for (const key of new Set([...Object.keys(old), ...Object.keys(zone)])) {
      if (!same(zone[key], old[key])) names.push(`zone ${i + 1}'s ${ZONE_FIELDS[key] || 'settings'}`);
    }
  });
  for (const { i } of left) names.push(`zone ${i + 1} added`);
}

// What changed in the working state since the server last kept it.
function workChanges(names) {
  if (!WORK.ready) return;
  const kept = parsed(WORK.kept) || {};
  const params = isObject(kept.params) ? kept.params : {};
  for (const key of Object.keys(P)) {
    if (same(P[key], params[key])) continue;
    if (key === 'zones') zoneChanges(names, parsedList(params.zones), parsedList(P.zones));
    else if (WORK_PARAMS.includes(key)) names.push(DRAWN[key]);
    else names.push(LABELS.param(key, P[key]) || 'the mission settings');
  }
  const doc = isObject(KEPT.doc) ? KEPT.doc : {};
  const keptDoc = isObject(kept.doc) ? kept.doc : {};
  for (const k of ['polygon', 'facade', 'poi', 'takeoff']) if (!same(doc[k], keptDoc[k])) names.push(DRAWN[k]);
  // The missions' own parameters and shapes are the editor's, named above.
  const listed = (d) => (Array.isArray(d.missions) ? d.missions.map((m) => (isObject(m) ? [m.id, m.name, m.on] : m)) : null);
  if (!same(listed(doc), listed(keptDoc)) || !same(doc.active, keptDoc.active)) names.push('the missions');
  if (!same(doc.name, keptDoc.name)) names.push('the name');
}

function settingsChanges(names) {
  if (!SETTINGS.ready) return;
  const kept = parsed(SETTINGS.kept) || {};
  for (const key of Object.keys(CFG)) {
    if (!same(CFG[key], kept[key])) names.push(LABELS.setting(key, CFG[key]) || 'the app settings');
  }
}

// The line shown while the page is not linked: how to go on, and the edits
// made since the last kept write, which the pilot makes again on the new page.
function notLinkedLine() {
  // A page refused at boot has shown nothing to dim: it says so in its place.
  if (!KEPT.unlinked || !(WORK.ready || SETTINGS.ready)) return '';
  const names = [];
  workChanges(names);
  settingsChanges(names);
  const listed = [...new Set(names)];
  const restart = TOKEN_STALE.replace(/\.$/, '');
  if (!listed.length) return `Not linked: ${restart}.`;
  return `Not linked: ${restart}, then make these changes again (not kept): ${listed.join(', ')}.`;
}

// The line of a page dimmed because it keeps nothing: not linked, or writing
// nothing more (and why); '' while it keeps what changes.
export function keptLine() {
  return notLinkedLine() || KEPT.why;
}

function linkChanged() {
  for (const fn of ON_KEPT_LINK) fn();
}

// The token was refused: what is edited from now on is named with the rest.
function unlinked() {
  if (KEPT.unlinked) return;
  KEPT.unlinked = true;
  linkChanged();
}

// At start-up: the leave writes, the refused token and the labels of what
// was not kept (panel and settings labels with values).
export function keptInit(labels) {
  Object.assign(LABELS, labels);
  setWriteGate(WRITE_GATE);
  ON_UNLINK.push(unlinked);
  // Sent as the leaving starts; pagehide sends what changed since, and covers
  // a page closed without it. The next page's reads wait for what is on its way.
  window.addEventListener('beforeunload', keepAtLeave);
  window.addEventListener('pagehide', keepAtLeave);
}
