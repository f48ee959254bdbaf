// The remote-controller box (rcBox): detecting a controller or phone on USB,
// its DJI Fly mission slots, assigning planned missions to slots, the upload
// with its refusals, restoring backups and installing the platform tools.

import { $, CFG, DRONES, ON_CFG, P, esc, getJson, isObject, last, missionColour, post } from './state.js';
import { OPEN_STATE } from './panel.js';
import { payload } from './plan.js';
import { toast } from './messages.js';
import { ON_KEPT_LINK, keptLine } from './kept.js';

const RC_SECTION = 'Remote controller (USB upload)';
const RC_HINT = 'Connect the DJI RC Pro (or phone) by USB-C, unlock it, then press Detect.';
const RC_METHOD_TEXT = { adb: 'USB debugging (ADB)', mtp: 'Windows file transfer (MTP)' };
const RC_SETUP = [
  '<b>1.</b> DJI Fly: one saved dummy waypoint mission (2 pts) per battery – files get replaced.',
  '<b>2a. ADB (auto):</b> RC Pro Settings → About → Build number ×7 → Developer options → USB debugging. USB-C to PC, Allow. ADB tools auto-download.',
  '<b>2b. MTP (Windows):</b> RC “File transfer”; confirm file replacement prompts.',
  '<b>3.</b> Backups: <code>rc_backups/</code>; Restore per slot.',
  'Android phone + RC-N1/N2 works. iOS / RC 2: folder may be hidden.',
];

const RC_AWAY = 'not on the RC now - Restore puts the old mission back';

// status: the last status reply; listed: a listing succeeded; assign: per
// mission a slot id or ""; results: the last upload's entries as answered;
// backups: the slot ids whose backup Restore can write, listed or not; bad:
// the status line says what went wrong.
export const RC = {
  status: null, method: '', serial: '', slots: [], listed: false, device: '', busy: false,
  restart: true, tpl: true, assign: [], text: '', bad: false, err: '', diag: '', results: [], backups: [],
};

function rcSay(text, bad = false) {
  RC.text = text;
  RC.bad = bad;
}

function rcMissionCount() {
  return last && Array.isArray(last.missions) ? last.missions.length : 0;
}

// "{short date, short time} · {n} WP · {first 8 of the id}"
function rcSlotLabel(slot) {
  const parts = [];
  const mtime = Number(slot.mtime);
  if (Number.isFinite(mtime) && mtime > 0) {
    parts.push(new Date(mtime * 1000).toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' }));
  }
  if (Number.isFinite(slot.waypoints)) parts.push(`${slot.waypoints} WP`);
  parts.push(String(slot.uuid).slice(0, 8));
  return parts.join(' · ');
}

function rcSlotWhere(slot) {
  return Number.isFinite(slot.lat) && Number.isFinite(slot.lon) ? `${slot.lat.toFixed(5)}, ${slot.lon.toFixed(5)}` : String(slot.uuid);
}

// Mission i takes slot i ("" once the slots run out).
function rcAssignAll() {
  const n = rcMissionCount();
  RC.assign = Array.from({ length: n }, (_, i) => (RC.slots[i] ? RC.slots[i].uuid : ''));
}

// After a plan answer: a new mission count assigns again when slots are known.
export function rcAssign() {
  if (!RC.listed) return;
  if (RC.assign.length !== rcMissionCount()) {
    rcAssignAll();
    rcRender();
  }
}

// The slots chosen for the plan's missions ("— skip —" left out).
function rcAssigned() {
  return RC.assign.slice(0, rcMissionCount()).filter((id) => id);
}

// The upload button counts the missions that go to a slot.
function rcUploadText() {
  const k = rcAssigned().length;
  return `⇪ Upload ${k} mission${k === 1 ? '' : 's'} to RC`;
}

// Of the chosen slots, "dup" when one is chosen twice, "none" when none is.
function rcAssignFault(assign) {
  const chosen = assign.filter((id) => id);
  if (new Set(chosen).size !== chosen.length) return 'dup';
  return chosen.length ? '' : 'none';
}

function rcReadyDevices() {
  const list = RC.status && Array.isArray(RC.status.devices) ? RC.status.devices : [];
  return list.filter((d) => isObject(d) && d.state === 'device' && typeof d.serial === 'string');
}

function rcMissionRows(n) {
  const choices = (current) => `<option value="">— skip —</option>` + RC.slots.map((s) =>
    `<option value="${esc(s.uuid)}"${s.uuid === current ? ' selected' : ''}>${esc(rcSlotLabel(s))}</option>`).join('');
  let html = '<div class="subh">Mission → DJI Fly slot to replace</div>';
  for (let i = 0; i < n; i++) {
    html += `<div class="rcm"><i class="mdot" style="background:${missionColour(i)}"></i><b>M${i + 1}</b>` +
      `<select data-rcm="${i}" aria-label="Slot for mission ${i + 1}">${choices(RC.assign[i] || '')}</select></div>`;
  }
  const m = RC.slots.length;
  if (n > m) html += `<div class="rcwarn">Need ${n} slots but only ${m} exist – create ${n - m} more dummy waypoint missions in DJI Fly, then Detect again.</div>`;
  return html;
}

function rcSlotsBlock(n) {
  let html = rcMissionRows(n);
  if (RC.method !== 'mtp') {
    html += `<div class="sw"><input id="rcRe" type="checkbox"${RC.restart ? ' checked' : ''}><label class="lbl" for="rcRe">Restart DJI Fly after upload</label></div>`;
  }
  html += `<div class="sw"><input id="rcTp" type="checkbox"${RC.tpl ? ' checked' : ''}><label class="lbl" for="rcTp">Copy drone IDs from replaced mission</label></div>`;
  html += `<button type="button" id="rcUp" class="pri wide"${n === 0 || RC.busy ? ' disabled' : ''}>${esc(rcUploadText())}</button>`;
  if (RC.results.length) {
    html += '<ul class="rcres">' + RC.results.map((r) =>
      `<li class="${r.ok === true ? 'ok' : 'bad'}">${r.ok === true ? '✓' : '✗'} M${esc(r.mission)}: ${esc(r.msg)}</li>`).join('') + '</ul>';
  }
  // A slot whose file is gone (a failed write can leave it so) keeps its Restore.
  const away = RC.backups.filter((id) => !RC.slots.some((s) => s.uuid === id));
  const row = (label, small, uuid) => `<div class="rcslot"><div><span>${esc(label)}</span><small>${esc(small)}</small></div>` +
    `<button type="button" data-rcr="${esc(uuid)}"${RC.busy ? ' disabled' : ''}>Restore</button></div>`;
  html += `<details class="rcslots"><summary>Slots on RC (${RC.slots.length}) · restore backups</summary>` +
    RC.slots.map((s) => row(rcSlotLabel(s), rcSlotWhere(s), s.uuid)).join('') +
    away.map((id) => row(id.slice(0, 8), RC_AWAY, id)).join('') + '</details>';
  return html;
}

function rcHtml() {
  // Green for a good listing; what went wrong (a refusal too) in red.
  const look = RC.bad ? ' bad' : RC.listed && RC.slots.length > 0 ? ' ok' : '';
  let html = `<div class="rcst${look}">${esc(RC.text || RC_HINT)}</div>`;
  html += '<div class="rcbtns">' +
    `<button type="button" id="rcDet"${RC.busy ? ' disabled' : ''}>${RC.busy ? 'Working…' : 'Detect RC'}</button>`;
  if (RC.status && RC.status.adb === false) html += `<button type="button" id="rcAdb"${RC.busy ? ' disabled' : ''}>Install ADB tools</button>`;
  html += '</div>';
  const devices = rcReadyDevices();
  if (devices.length > 1) {
    html += `<div class="fld"><div class="lh"><label class="lbl" for="rcDev">Device</label></div><select id="rcDev"${RC.busy ? ' disabled' : ''}>` +
      devices.map((d) => `<option value="${esc(d.serial)}"${d.serial === RC.serial ? ' selected' : ''}>${esc(d.model || d.serial)}</option>`).join('') +
      '</select></div>';
  }
  if (RC.listed) html += rcSlotsBlock(rcMissionCount());
  if (RC.diag) {
    html += '<div class="rcwarn">No mission files found in DJI Fly\'s folders. Make sure the missions are <b>saved</b> in DJI Fly (then close DJI Fly once) and press Detect again. What the RC shows:</div>' +
      `<pre class="rcdiag">${esc(RC.diag)}</pre>`;
  }
  html += '<details class="rcsetup"><summary>Connection setup</summary>' + RC_SETUP.map((l) => `<div class="hint">${l}</div>`).join('') + '</details>';
  return html;
}

// Rebuilt after every change of the state and every panel rebuild; open
// collapsibles stay open.
export function rcRender() {
  const box = $('rcBox');
  if (!box) return;
  const open = [...box.querySelectorAll('details[open]')].map((d) => d.className);
  // Dimmed with the plan while the page keeps nothing: every write here says why.
  box.classList.toggle('stale', Boolean(keptLine()));
  box.innerHTML = rcHtml();
  for (const d of box.querySelectorAll('details')) if (open.includes(d.className)) d.open = true;
}

// What a failed request says: a sentence of the server's or of the page's own
// (a write this page may no longer make) as it is, else the reason.
function rcFailed(err) {
  if (err && err.said) return err.message;
  return `Error: ${err && err.message ? err.message : String(err)}`;
}

async function rcWork(text, job) {
  RC.busy = true;
  if (text !== null) rcSay(text);
  rcRender();
  try {
    await job();
  } finally {
    RC.busy = false;
    rcRender();
  }
}

async function rcListSlots() {
  let reply;
  try {
    reply = await post('/api/rc/slots', { method: RC.method, serial: RC.serial });
  } catch (err) {
    reply = { error: rcFailed(err) };
  }
  if (!isObject(reply) || typeof reply.error === 'string' || !Array.isArray(reply.slots)) {
    const text = isObject(reply) && typeof reply.error === 'string' ? reply.error : 'Error: the slot list could not be read';
    RC.slots = [];
    RC.backups = [];
    RC.listed = false;
    rcSay(text, true);
    RC.err = text;
    RC.diag = '';
    if (RC.method === 'mtp') RC.method = '';
    return;
  }
  RC.slots = reply.slots.filter((s) => isObject(s) && typeof s.uuid === 'string' && s.uuid);
  RC.backups = Array.isArray(reply.backups) ? reply.backups.filter((id) => typeof id === 'string' && id) : [];
  RC.listed = true;
  RC.device = typeof reply.device === 'string' ? reply.device : '';
  RC.diag = typeof reply.diag === 'string' ? reply.diag : '';
  rcSay(`${RC.device || 'RC'} · ${RC_METHOD_TEXT[RC.method] || RC.method} · ${RC.slots.length} DJI Fly missions found`);
  rcAssignAll();
}

async function rcDetectNow() {
  RC.err = '';
  try {
    const status = await getJson('/api/rc/status');
    RC.status = isObject(status) ? status : null;
    const ready = rcReadyDevices();
    if (ready.length) {
      RC.method = 'adb';
      if (!ready.some((d) => d.serial === RC.serial)) RC.serial = ready[0].serial;
    } else if (RC.status && RC.status.mtp === true) {
      RC.method = 'mtp';
      RC.serial = '';
    } else {
      RC.method = '';
    }
    if (RC.method) {
      await rcListSlots();
    } else {
      RC.slots = [];
      RC.backups = [];
      RC.listed = false;
      rcSay('');
    }
  } catch (err) {
    rcSay(rcFailed(err), true);
  }
}

function rcDetect() {
  return rcWork('Detecting…', rcDetectNow);
}

function rcInstall() {
  return rcWork('Downloading Google platform-tools…', async () => {
    let reply;
    try {
      reply = await post('/api/rc/install', {});
    } catch (err) {
      reply = { error: rcFailed(err) };
    }
    if (isObject(reply) && typeof reply.error === 'string') {
      rcSay(reply.error, true);
      return;
    }
    rcSay('ADB tools installed.');
    await rcDetectNow();
  });
}

function rcRestore(uuid) {
  if (RC.busy || !window.confirm('Restore the last backup into this DJI Fly mission slot?')) return;
  rcWork(null, async () => {
    let reply;
    try {
      reply = await post('/api/rc/restore', { method: RC.method, serial: RC.serial, uuid });
    } catch (err) {
      reply = { error: rcFailed(err) };
    }
    if (isObject(reply) && typeof reply.error === 'string') toast(reply.error, 'bad');
    else toast(`Restored ${reply.file}`, 'good');
    // What the restore could not keep is said whether the write went well or not.
    if (isObject(reply) && typeof reply.warning === 'string') toast(reply.warning, 'bad');
    await rcListSlots();
  });
}

// The refusal that stops an upload before anything is sent, or ''.
function rcUploadRefusal() {
  const drone = DRONES[P.drone];
  if (drone && drone.waypoints === false) {
    return `${drone.name} has no waypoint mode in DJI Fly, so nothing can be uploaded to it. Use Export ZIP and fly the KMZ with a third-party app (Litchi, Dronelink …).`;
  }
  if (rcMissionCount() === 0) return 'Plan a mission first.';
  return '';
}

function rcOpenSection() {
  OPEN_STATE[RC_SECTION] = true;
  const section = document.querySelector(`#panel .sec[data-sec="${RC_SECTION}"]`);
  if (section) section.classList.add('open');
}

// assign: the slot of each mission as sent ("" = skipped).
function rcShowResults(reply, assign) {
  const results = Array.isArray(reply.results) ? reply.results.filter(isObject) : [];
  RC.results = results;
  const allOk = results.length > 0 && results.every((r) => r.ok === true);
  // The count is of the missions that had a slot; the others are named apart.
  const sent = results.filter((r) => assign[Number(r.mission) - 1]);
  const ok = sent.filter((r) => r.ok === true).length;
  const skipped = results.length - sent.length;
  const left = skipped > 0 ? ` · ${skipped} mission${skipped === 1 ? '' : 's'} had no slot` : '';
  rcSay(`Uploaded ${ok}/${sent.length}${left}${reply.restarted === true ? ' · DJI Fly restarted' : ''}`);
  // Each mission's line as the server answered it; the closing lines follow the whole.
  for (const r of results) toast(`M${r.mission}: ${r.msg}`, r.ok === true ? 'good' : 'bad');
  const closing = [];
  if (reply.need_manual_restart === true) closing.push('M!: Swipe DJI Fly away in Recent apps and reopen it to load the new missions.');
  if (allOk) closing.push('Open DJI Fly → Waypoints and check each mission on the map before flying.');
  if (closing.length) toast(closing, allOk ? 'good' : 'bad');
}

export async function rcUpload() {
  if (RC.busy) return;
  const refusal = rcUploadRefusal();
  if (refusal) {
    toast(refusal, 'bad');
    return;
  }
  if (!RC.slots.length) {
    rcOpenSection();
    await rcDetect();
    if (!RC.slots.length) {
      toast('No RC slots found – see “Remote controller” in the sidebar.', 'bad');
      return;
    }
  }
  const assign = RC.assign.slice(0, rcMissionCount());
  const fault = rcAssignFault(assign);
  if (fault) {
    toast(fault === 'dup' ? 'Two missions are assigned to the same slot.' : 'Assign at least one mission to a slot.', 'bad');
    return;
  }
  const k = assign.filter((id) => id).length;
  if (CFG.confirm_upload !== false && !window.confirm(`Replace ${k} DJI Fly mission file(s) on the RC? The originals are backed up first.`)) return;
  const body = payload({ rc: { method: RC.method, serial: RC.serial, assign, restart: RC.restart, use_template: RC.tpl } });
  await rcWork(P.terrain_follow === true ? 'Sampling terrain & uploading…' : 'Uploading…', async () => {
    let reply;
    try {
      reply = await post('/api/rc/upload', body);
    } catch (err) {
      reply = { error: rcFailed(err) };
    }
    if (!isObject(reply) || typeof reply.error === 'string') {
      const text = isObject(reply) ? reply.error : 'Error: the upload answer could not be read';
      rcSay(text, true);
      toast(text, 'bad');
      return;
    }
    rcShowResults(reply, assign);
    const status = RC.text;
    await rcListSlots();
    if (RC.listed) rcSay(status);
  });
}

function bindRcBox() {
  const panel = $('panel');
  panel.addEventListener('click', (e) => {
    const el = e.target.closest('#rcBox button');
    if (!el || el.disabled) return;
    if (el.id === 'rcDet') rcDetect();
    else if (el.id === 'rcAdb') rcInstall();
    else if (el.id === 'rcUp') rcUpload();
    else if (el.dataset.rcr) rcRestore(el.dataset.rcr);
  });
  panel.addEventListener('change', (e) => {
    const el = e.target;
    if (!el.closest || !el.closest('#rcBox')) return;
    if (el.dataset.rcm !== undefined) {
      RC.assign[Number(el.dataset.rcm)] = el.value;
      const up = $('rcUp');
      if (up) up.textContent = rcUploadText();
    }
    else if (el.id === 'rcRe') RC.restart = el.checked;
    else if (el.id === 'rcTp') RC.tpl = el.checked;
    else if (el.id === 'rcDev') {
      RC.serial = el.value;
      rcWork(null, rcListSlots);
    }
  });
}

export function rcInit() {
  bindRcBox();
  ON_KEPT_LINK.push(rcRender);
  // The upload switches start from the settings each time they are applied.
  ON_CFG.push(() => {
    RC.restart = CFG.rc_restart !== false;
    RC.tpl = CFG.rc_tpl !== false;
    rcRender();
  });
}
