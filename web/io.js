// Export ZIP download, KML/KMZ outline import and place search with the browser's
// geolocation. Each request shows its busy state and always returns its button to idle.

import { $, P, apiFetch } from './state.js';
import { hasGeometry, payload } from './plan.js';
import { fitAll, map } from './map.js';
import { setLine, setPoly } from './draw.js';
import { toast } from './messages.js';
import { wxExportRating, wxFound } from './weather.js';

// Saves bytes as a download under a file name.
function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// "Export failed: {reason}. …" for a request that got no usable answer.
function ioFailed(what, reason) {
  const why = reason && reason.message ? reason.message : String(reason);
  return `${what} failed: ${why}. Check that the Quorvane window is still open, then try again.`;
}

const PLACE_SEARCH_FAILED = 'The place search did not answer - check the internet connection, then search again.';

// A reply's own sentence (the server's, or the restart one) as it is; else "… failed: …".
function failText(what, err) {
  return err && err.said ? err.message : ioFailed(what, err);
}

function exportName() {
  const el = $('fname');
  const text = el ? el.value.trim() : '';
  return (text || 'survey') + '.zip';
}

async function doExport() {
  const btn = $('bExport');
  if (!btn || btn.disabled) return;
  if (!hasGeometry(true)) {
    toast('Nothing to export yet.', 'bad');
    return;
  }
  const idle = btn.textContent;
  btn.disabled = true;
  btn.textContent = P.terrain_follow ? 'Sampling terrain…' : 'Exporting…';
  try {
    const res = await apiFetch('/api/export', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(payload({ forecast: wxExportRating() })),
    });
    const type = res.headers.get('Content-Type') || '';
    if (type.includes('application/json')) {
      const reply = await res.json();
      toast(reply && reply.error ? reply.error : ioFailed('Export', `answer without a message (HTTP ${res.status})`), 'bad');
      return;
    }
    saveBlob(await res.blob(), exportName());
  } catch (err) {
    toast(failText('Export', err), 'bad');
  } finally {
    btn.disabled = false;
    btn.textContent = idle;
  }
}

async function doImport(file) {
  const label = $('kmlBtn');
  const idle = label ? label.textContent : '';
  if (label) label.textContent = 'Importing…';
  try {
    const form = new FormData();
    form.append('file', file, file.name);
    const res = await apiFetch('/api/import', { method: 'POST', body: form });
    const reply = await res.json();
    if (reply && typeof reply.error === 'string') {
      toast(reply.error, 'bad');
      return;
    }
    const pts = reply && Array.isArray(reply.pts) ? reply.pts : [];
    if (P.mission_type === 'facade' || reply.kind === 'line') setLine(pts);
    else setPoly(pts);
    fitAll();
  } catch (err) {
    toast(failText('Import', err), 'bad');
  } finally {
    if (label) label.textContent = idle;
  }
}

// The place search's own notice (nothing found, the service did not answer):
// a line under the search field, logged at its weight, gone once a search answers.
let searchNote = '';
function searchNoteShow(root = document) {
  const row = root.querySelector('#q') && root.querySelector('#q').closest('.lrow');
  let line = $('qNote');
  if (!searchNote || !row) {
    if (line) line.remove();
    return;
  }
  if (!line || line.previousElementSibling !== row) {
    if (line) line.remove();
    line = document.createElement('div');
    line.id = 'qNote';
    line.className = 'hint qnote';
    line.setAttribute('role', 'status');
    row.after(line);
  }
  line.textContent = searchNote;
}

function searchSays(text) {
  searchNote = text;
  searchNoteShow();
  if (text) toast(text, 'info');
}

async function placeSearch(text) {
  const q = String(text || '').trim();
  if (!q) return;
  let list;
  try {
    list = await (await apiFetch('/api/geocode?q=' + encodeURIComponent(q))).json();
  } catch (err) {
    // The planner not answering or no longer linked (a restart) is every
    // control's sentence; the rest is the search's.
    if (err && (err.unanswered || err.status === 403)) {
      searchSays('');
      toast(err.message, 'bad');
    } else {
      searchSays(err && err.said ? err.message : PLACE_SEARCH_FAILED);
    }
    return;
  }
  const first = Array.isArray(list) ? list[0] : null;
  const lat = Number(first && first.lat);
  const lon = Number(first && first.lon);
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) {
    searchSays(`No place found for “${q}” - check the spelling or try a nearby town.`);
    return;
  }
  searchSays('');
  wxFound(lat, lon, first.display_name);
  map.setView([lat, lon], 17);
}

function myLocation() {
  if (!navigator.geolocation) return;
  navigator.geolocation.getCurrentPosition((pos) => {
    map.setView([pos.coords.latitude, pos.coords.longitude], 17);
  }, () => {});
}

// The export button is fixed; the search row and the file field live in the panel and
// are bound again after each rebuild.
export function bindIo(root) {
  const scope = root || document;
  const once = (el, ev, fn) => {
    if (el && !el.dataset.io) {
      el.dataset.io = '1';
      el.addEventListener(ev, fn);
    }
  };
  once($('bExport'), 'click', doExport);
  const q = scope.querySelector('#q');
  once(q, 'keydown', (e) => { if (e.key === 'Enter') placeSearch(q.value); });
  once(scope.querySelector('#qgo'), 'click', () => placeSearch(q ? q.value : ''));
  once(scope.querySelector('#loc'), 'click', myLocation);
  if (q) searchNoteShow(scope);
  const kml = scope.querySelector('#kml');
  once(kml, 'change', () => {
    const f = kml.files && kml.files[0];
    kml.value = '';
    if (f) doImport(f);
  });
}
