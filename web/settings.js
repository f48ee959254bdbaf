// The app settings' small DOM-free rules (readout unit, typed values, drone
// lines) and the map's layer choices stored back; the settings are kept by
// the server (kept.js).

import { $, CFG, LAYER_TOGGLES, ON_CFG } from './state.js';
import { saveCFG } from './kept.js';
import { map } from './map.js';
import { syncRail } from './compact.js';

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
  ON_CFG.push(() => syncRail());
}
