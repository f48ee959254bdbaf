// App settings kept by the server, sent 400 ms after the last change (at
// once when the page is left meanwhile), the map's layer choices stored back,
// and the small DOM-free rules of the settings dialog (readout unit, typed
// values, drone lines).

import { $, CFG, LAYER_TOGGLES, ON_CFG, isObject, post, postAtLeave } from './state.js';
import { toast } from './messages.js';
import { map } from './map.js';
import { syncRail } from './compact.js';

const CFG_POST_MS = 400;
export const CFG_SAVE = { timer: 0, stopped: false };

// The settings go out again with the next change; a refused save says why
// (after a restart the server keeps nothing until the page is opened anew).
export function saveCFG() {
  clearTimeout(CFG_SAVE.timer);
  if (CFG_SAVE.stopped) return;
  CFG_SAVE.timer = setTimeout(async () => {
    CFG_SAVE.timer = 0;
    let reply;
    try {
      reply = await post('/api/settings', { cfg: CFG });
    } catch (err) {
      if (err && err.said) toast(err.message, 'bad');
      return;
    }
    if (isObject(reply) && typeof reply.error === 'string') toast(reply.error, 'bad');
  }, CFG_POST_MS);
}

// Resolves once a change still waiting has reached the server; with `stop`,
// later changes are not sent.
export async function settleCfg(stop) {
  const waiting = Boolean(CFG_SAVE.timer);
  clearTimeout(CFG_SAVE.timer);
  CFG_SAVE.timer = 0;
  if (stop) CFG_SAVE.stopped = true;
  if (waiting) await post('/api/settings', { cfg: CFG }).catch(() => {});
}

// A change still waiting to be sent goes out as the page is left.
function saveAtLeave() {
  if (!CFG_SAVE.timer) return;
  clearTimeout(CFG_SAVE.timer);
  CFG_SAVE.timer = 0;
  postAtLeave('/api/settings', { cfg: CFG });
}

// The first word of a unit ("s (0 = tap to close)" → "s"); the rest is its note.
export function unitWord(unit) {
  const text = String(unit || '').trim();
  const cut = text.indexOf(' ');
  return cut < 0 ? text : text.slice(0, cut);
}

export function unitNote(unit) {
  const text = String(unit || '').trim();
  const cut = text.indexOf(' ');
  return cut < 0 ? '' : text.slice(cut + 1).replace(/^\((.*)\)$/, '$1');
}

// A typed value for a slider of min … max by step, as the slider would take
// it; null for an empty or non-numeric entry.
export function cfgTyped(text, min, max, step) {
  const t = String(text ?? '').trim();
  const n = Number(t);
  if (t === '' || !Number.isFinite(n)) return null;
  const clamped = Math.min(max, Math.max(min, n));
  const snapped = min + Math.round((clamped - min) / step) * step;
  return Number(Math.min(max, snapped).toFixed(6));
}

// The small line under a drone's name in the Drones section.
export function droneLine(drone, cams) {
  const first = Array.isArray(drone.cams) ? cams[drone.cams[0]] : null;
  const desc = first && first.desc ? String(first.desc).split('·')[0].trim() : '';
  const wp = drone.waypoints === false ? 'no DJI Fly waypoints' : 'DJI Fly waypoints';
  return `${desc ? `${desc} · ` : ''}${drone.weight} g · ${drone.rated_min} min rated · ${wp}`;
}

// The layer switch of the map and the layers box keep their choice.
function bindLayerStore() {
  map.on('baselayerchange', (e) => {
    if (!e || !e.name || e.name === CFG.map_base) return;
    CFG.map_base = e.name;
    saveCFG();
  });
  for (const [key, id] of LAYER_TOGGLES) {
    const box = $(id);
    if (!box) continue;
    box.addEventListener('change', () => {
      CFG[key] = box.checked;
      saveCFG();
    });
  }
}

// ON_CFG is declared with the boot, after this file: registered at start-up.
export function settingsInit() {
  bindLayerStore();
  window.addEventListener('pagehide', saveAtLeave);
  ON_CFG.push(() => syncRail());
}
