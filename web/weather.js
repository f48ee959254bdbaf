// Flight conditions: the hourly forecast through the server for the mission's
// place, the box `wxBox` with its rating, tiles and 24-hour strip, today's sun,
// and the sun and shadow planner. Also the current values the plan requests use.

import { $, HOOK, P, esc, fline, fx, getJson, isObject, last, llOf, poi, poly } from './state.js';
import { ACTIONS } from './panel.js';
import { map } from './map.js';
import { shapePoints } from './draw.js';
import { cardsBuild, forecastWait } from './results.js';
import { bestStart, jobMinutes, localClock, localMidnight, shadowLength, shadowsLong, stepSpan, sunDay, sunPos, wallFacing, wallSunlit, wxBadge, wxHourIndex, wxHours, wxRating } from './sun.js';

// place: where the forecast was asked for; found: the last place search's hit {at, name}.
export const WX = { state: 'none', place: null, hourly: null, offset: 0, seq: 0, height: '', found: null, failed: '' };
const WX_FAILED = 'Weather unavailable (offline?)';
// A forecast serves the plans within this distance of its place.
const WX_NEAR_KM = 20;

export function wxInit() {
  ACTIONS['wx-load'] = () => wxLoad();
}

// The forecast's place: the point of interest, the wall's centre, the
// outline's centre, else the map's centre.
function wxPlace() {
  const type = P.mission_type;
  if (['orbit', 'pano', 'footprint'].includes(type) && poi) return llOf(poi);
  const centre = (layer) => {
    const c = layer.getBounds().getCenter();
    return [c.lat, c.lng];
  };
  if (type === 'facade' && fline) return centre(fline);
  if (poly) return centre(poly);
  const c = map.getCenter();
  return [c.lat, c.lng];
}

// Great-circle distance in km between two [lat, lon] points.
function wxDistanceKm(a, b) {
  const rad = Math.PI / 180;
  const dLat = (b[0] - a[0]) * rad;
  const dLon = (b[1] - a[1]) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a[0] * rad) * Math.cos(b[0] * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * 6371 * Math.asin(Math.min(1, Math.sqrt(h)));
}

function wxNear(a, b) {
  return !!a && !!b && wxDistanceKm(a, b) <= WX_NEAR_KM;
}

// The place search's hit names the forecast of its place.
export function wxFound(lat, lon, name) {
  WX.found = typeof name === 'string' && name.trim() ? { at: [lat, lon], name: name.trim() } : null;
}

// Before a plan request: a plan that moved away from the forecast's place (a
// project opened elsewhere, an area drawn elsewhere) gets the forecast of its
// own place, asked for once; until it arrives the plan goes without weather.
export function wxFollow() {
  // After a failure nothing loads by itself; Retry asks for the plan's place.
  if ((WX.state !== 'ok' && WX.state !== 'loading') || wxNear(WX.place, wxPlace())) return;
  wxLoad();
}

async function wxLoad() {
  const seq = ++WX.seq;
  WX.place = wxPlace();
  WX.state = 'loading';
  wxRender();
  const [lat, lon] = WX.place;
  try {
    const reply = await getJson(`/api/weather?lat=${lat.toFixed(4)}&lon=${lon.toFixed(4)}`);
    const hourly = isObject(reply) ? reply.hourly : null;
    if (!isObject(hourly) || !Array.isArray(hourly.time) || !hourly.time.length) throw new Error('no hourly forecast');
    if (seq !== WX.seq) return;
    WX.hourly = hourly;
    WX.offset = Number(reply.utc_offset_seconds) || 0;
    WX.state = 'ok';
  } catch (err) {
    if (seq !== WX.seq) return;
    WX.state = 'error';
    // A refused token says how to go on (a restart), a planner that did not
    // answer says so as every control does; anything else is the service.
    WX.failed = err && (err.status === 403 || err.unanswered) ? err.message : WX_FAILED;
  }
  wxRender();
  // The plan's wind card follows the forecast, and a plan of this place is
  // planned again with its light and wind; without them the plan drawn is the plan.
  if (last && last.type !== 'video') cardsBuild(last);
  if (last && wxNow()) HOOK.doPlan();
  else forecastWait(false);
}

// A forecast for the plan's place is asked for or about to be (after the
// first answer): a plan drawn without weather is not yet the plan.
export function wxPending() {
  return WX.state === 'none' || WX.state === 'loading';
}

// Opening "Flight conditions" loads a forecast when none was asked for yet.
export function wxOpen() {
  if (WX.state === 'none') wxLoad();
}

// After a plan answer: the first forecast, or the planner with the new job; a
// plan sent before its place's forecast came in is planned again with it.
export function wxEnsure(withWeather) {
  if (WX.state === 'none') wxLoad();
  else if (WX.state === 'ok') {
    wxRender();
    if (!withWeather && wxNow()) HOOK.doPlan();
  }
}

// The index of the present hour in the forecast, or -1 when it has none.
function wxHourNow() {
  return wxHourIndex(WX.hourly.time, Date.now(), WX.offset);
}

function wxHoursNow() {
  return wxHours(WX.hourly, Math.max(0, wxHourNow()));
}

// The current values laid over the plan requests, or null without a current
// forecast for the plan's place.
export function wxNow() {
  if (WX.state !== 'ok' || wxHourNow() < 0 || !wxNear(WX.place, wxPlace())) return null;
  const hour = wxHoursNow()[0];
  return {
    sun_elev: sunPos(Date.now(), WX.place[0], WX.place[1]).alt,
    cloud: hour.cl, wind120: hour.w120, wind10: hour.w10, dir120: hour.dir,
  };
}

// The badge the box shows for the plan's place now, when it warns (a caution
// or a do-not-fly), with its hour and figures: the export's summary lists it.
export function wxExportRating() {
  if (WX.state !== 'ok' || wxHourNow() < 0 || !wxNear(WX.place, wxPlace())) return null;
  const hour = wxHoursNow()[0];
  const badge = wxBadge(hour, sunPos(Date.now(), WX.place[0], WX.place[1]).alt);
  if (badge.rating === 'ok') return null;
  return {
    rating: badge.rating, dark: badge.rating === 'warn' && wxRating(hour) === 'ok',
    hour: wxHourText(WX.hourly.time[wxHourNow()]), wind: hour.w120, gust: hour.g, rain: hour.pr,
  };
}

// ---- the box ------------------------------------------------------------------

function wxFixed(value, decimals) {
  return value === null ? '–' : value.toFixed(decimals);
}

export function wxRender() {
  const box = $('wxBox');
  if (!box) return;
  if (WX.state === 'none') {
    box.innerHTML = '<button id="wxGo" type="button" class="wide" data-act="wx-load">Load forecast &amp; sun</button>';
  } else if (WX.state === 'loading') {
    box.innerHTML = '<div class="hint wxwait">Loading…</div>';
  } else if (WX.state === 'error') {
    box.innerHTML = `<div class="wxerr">${esc(WX.failed || WX_FAILED)}</div><button type="button" class="wide" data-act="wx-load">Retry</button>`;
  } else {
    box.innerHTML = wxBoxHtml();
    // Without a good-light window there is no planner and no height field.
    const field = $('sunH');
    if (!field) return;
    field.addEventListener('input', () => {
      WX.height = field.value.trim();
      $('sunLines').innerHTML = sunLinesHtml(wxToday());
    });
  }
}

function wxToday() {
  return sunDay(localMidnight(Date.now(), WX.offset), WX.place[0], WX.place[1]);
}

function wxTile(caption, value) {
  return `<div class="wxt"><small>${esc(caption)}</small><b>${esc(value)}</b></div>`;
}

// The forecast's place as the pilot knows it: the place search's name, else the coordinates.
function wxPlaceName() {
  if (WX.found && wxNear(WX.found.at, WX.place)) return WX.found.name;
  return `${WX.place[0].toFixed(4)}, ${WX.place[1].toFixed(4)}`;
}

// "2026-12-15 14:00" of a forecast time "2026-12-15T14:00".
function wxHourText(time) {
  return String(time).slice(0, 16).replace('T', ' ');
}

function wxBoxHtml() {
  const index = wxHourNow();
  const sun = sunPos(Date.now(), WX.place[0], WX.place[1]);
  const day = wxToday();
  const sunTiles = [
    ['Sun now', `${fx(sun.alt, 0)}° / ${fx(sun.az, 0)}°`],
    ['Solar noon', `${localClock(day.noon.t, WX.offset)} · ${fx(day.noon.alt, 0)}°`],
  ];
  const reload = '<button type="button" data-act="wx-load" aria-label="Reload the forecast">↻</button>';
  let html;
  if (index < 0) {
    // No entry for the present hour: nothing of it is shown as current.
    const from = wxHourText(WX.hourly.time[0]).slice(0, 10);
    html = `<div class="wxplace">${esc(`Forecast for ${wxPlaceName()}`)}</div>` +
      `<div class="wxstale">${esc(`Forecast from ${from} - press Retry for a current one.`)}</div>` +
      '<button type="button" class="wide" data-act="wx-load">Retry</button>' +
      `<div class="wxtiles">${sunTiles.map(([c, v]) => wxTile(c, v)).join('')}</div>`;
  } else {
    const hours = wxHoursNow();
    const now = hours[0];
    const badge = wxBadge(now, sun.alt);
    const tiles = [
      ['Wind 10 m', `${wxFixed(now.w10, 1)} m/s`], ['Wind 120 m', `${wxFixed(now.w120, 1)} m/s`],
      ['Gusts', `${wxFixed(now.g, 1)} m/s`], ['Rain chance', `${wxFixed(now.pr, 0)} %`],
      ['Clouds', `${wxFixed(now.cl, 0)} %`], ['Temp', `${wxFixed(now.tp, 0)} °C`], ...sunTiles,
    ];
    const bars = hours.map((h) => {
      const height = Math.min(100, ((h.w120 || 0) / 14) * 100);
      const tip = `${h.time} · ${wxFixed(h.w120, 1)} m/s @120 m · gust ${wxFixed(h.g, 1)} · rain ${wxFixed(h.pr, 0)}%`;
      return `<i class="r-${wxRating(h)}" style="height:${height.toFixed(1)}%" data-tip="${esc(tip)}"></i>`;
    }).join('');
    html = `<div class="wxhead"><span class="wxbadge r-${badge.rating}">${esc(badge.text)}</span>${reload}</div>` +
      `<div class="wxplace">${esc(`Forecast for ${wxPlaceName()} · ${wxHourText(WX.hourly.time[index])}`)}</div>` +
      `<div class="wxtiles">${tiles.map(([c, v]) => wxTile(c, v)).join('')}</div>` +
      `<div class="wxstrip">${bars}</div>` +
      '<div class="wxlabels"><span>now</span><span>+6 h</span><span>+12 h</span><span>+18 h</span><span>+24 h</span></div>';
  }
  const threshold = fx(day.threshold, 0);
  const light = day.window.length
    ? `Best light (sun ≥ ${threshold}°): ${stepSpan(day.window, WX.offset, 'none today')}.`
    : `The sun stays below ${threshold}° today - no good-light window.`;
  return html + `<div class="hint">${esc(light)} Overcast gives the most even textures for 3D. ` +
    'Mavic 3 Pro wind limit ≈ 12 m/s.</div>' + sunPlannerHtml(day);
}

// ---- sun and shadow planner ---------------------------------------------------

function sunDefaultHeight() {
  if (P.mission_type === 'orbit') return Number(P.obj_height) || 0;
  if (P.mission_type === 'facade') return Number(P.facade_top) || 0;
  return 15;
}

function sunHeight() {
  const typed = Number(WX.height);
  return WX.height !== '' && Number.isFinite(typed) ? typed : sunDefaultHeight();
}

function sunPlannerHtml(day) {
  if (!day.window.length) return '';
  return '<div class="subh">Sun &amp; shadow planner</div>' +
    '<div class="fld"><div class="lh"><label class="lbl" for="sunH">Structure / tree height</label>' +
    '<small class="small">for shadow length</small></div>' +
    `<div class="sunh"><input id="sunH" type="number" min="0" step="1" value="${esc(WX.height !== '' ? WX.height : sunDefaultHeight())}"> m</div></div>` +
    `<div id="sunLines">${sunLinesHtml(day)}</div>`;
}

function sunLinesHtml(day) {
  const off = WX.offset;
  const win = day.window;
  if (!win.length) return '';
  const h = sunHeight();
  const middle = win[Math.floor(win.length / 2)];
  const shadows = [win[0], middle, win[win.length - 1]].map((s) => {
    const len = shadowLength(h, s.alt);
    return `${localClock(s.t, off)}: ${len === null ? '–' : `${len.toFixed(0)} m`}`;
  });
  let html = `<div class="sunl">Shadow length: ${esc(shadows.join(' · '))}` +
    (shadowsLong(h, middle.alt) ? ' Long shadows hide detail and confuse 3D matching - fly nearer midday.' : '') + '</div>';
  const minutes = last ? jobMinutes(last.stats) : 0;
  if (minutes > 0) {
    const several = Number(last.stats.missions) > 1;
    const start = bestStart(win, minutes);
    html += `<div class="sunl">This job needs ≈ ${esc(minutes.toFixed(0))} min${several ? ' incl. battery swaps' : ''}. ` +
      (start ? `Best start: ${esc(localClock(start.t, off))} (finishes inside the good-light window).`
        : '<span class="wxwarn">Longer than today\'s good-light window - split over two times/days or use overcast light.</span>') + '</div>';
  }
  const wall = fline ? shapePoints(fline) : [];
  if (wall.length >= 2) {
    const facing = wallFacing(wall, P.facade_side);
    const lit = wallSunlit(day.steps, facing);
    html += `<div class="sunl">Wall faces ${esc(facing.toFixed(0))}°: sunlit ${esc(stepSpan(lit, off, 'not today'))}` +
      (lit.length ? '' : ' (north-facing shade – wait for overcast or use exposure bracketing)') + '.</div>';
  }
  return html;
}
