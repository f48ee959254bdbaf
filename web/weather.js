// Flight conditions: the hourly forecast through the server for the mission's
// place, the box `wxBox` with its rating, tiles and 24-hour strip, today's sun,
// and the sun and shadow planner. Also the current values the plan requests use.

const WX = { state: 'none', place: null, hourly: null, offset: 0, seq: 0, height: '' };
const WX_RATING_TEXT = { ok: 'Good to fly', warn: 'Marginal', bad: 'No-go' };
const WX_FAILED = 'Weather unavailable (offline?)';

ON_START.push(() => { ACTIONS['wx-load'] = () => wxLoad(); });
ON_RENDER.push(wxRender);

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
  } catch {
    if (seq !== WX.seq) return;
    WX.state = 'error';
  }
  wxRender();
  // The plan's wind card follows the forecast.
  if (last && last.type !== 'video') cardsBuild(last);
}

// Opening "Flight conditions" loads a forecast when none was asked for yet.
function wxOpen() {
  if (WX.state === 'none') wxLoad();
}

// After a plan answer: the first forecast, or the planner with the new job.
function wxEnsure() {
  if (WX.state === 'none') wxLoad();
  else if (WX.state === 'ok') wxRender();
}

function wxHoursNow() {
  return wxHours(WX.hourly, wxHourIndex(WX.hourly.time, Date.now(), WX.offset));
}

// The current values laid over the plan requests, or null without a forecast.
function wxNow() {
  if (WX.state !== 'ok') return null;
  const hour = wxHoursNow()[0];
  return {
    sun_elev: sunPos(Date.now(), WX.place[0], WX.place[1]).alt,
    cloud: hour.cl, wind120: hour.w120, wind10: hour.w10, dir120: hour.dir,
  };
}

// ---- the box ------------------------------------------------------------------

function wxFixed(value, decimals) {
  return value === null ? '–' : value.toFixed(decimals);
}

function wxRender() {
  const box = $('wxBox');
  if (!box) return;
  if (WX.state === 'none') {
    box.innerHTML = '<button id="wxGo" type="button" class="wide" data-act="wx-load">Load forecast &amp; sun</button>';
  } else if (WX.state === 'loading') {
    box.innerHTML = '<div class="hint wxwait">Loading…</div>';
  } else if (WX.state === 'error') {
    box.innerHTML = `<div class="wxerr">${esc(WX_FAILED)}</div><button type="button" class="wide" data-act="wx-load">Retry</button>`;
  } else {
    box.innerHTML = wxBoxHtml();
    const field = $('sunH');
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

function wxBoxHtml() {
  const hours = wxHoursNow();
  const now = hours[0];
  const rating = wxRating(now);
  const sun = sunPos(Date.now(), WX.place[0], WX.place[1]);
  const day = wxToday();
  const tiles = [
    ['Wind 10 m', `${wxFixed(now.w10, 1)} m/s`], ['Wind 120 m', `${wxFixed(now.w120, 1)} m/s`],
    ['Gusts', `${wxFixed(now.g, 1)} m/s`], ['Rain chance', `${wxFixed(now.pr, 0)} %`],
    ['Clouds', `${wxFixed(now.cl, 0)} %`], ['Temp', `${wxFixed(now.tp, 0)} °C`],
    ['Sun now', `${sun.alt.toFixed(0)}° / ${sun.az.toFixed(0)}°`],
    ['Solar noon', `${localClock(day.noon.t, WX.offset)} · ${day.noon.alt.toFixed(0)}°`],
  ];
  const bars = hours.map((h) => {
    const height = Math.min(100, ((h.w120 || 0) / 14) * 100);
    const tip = `${h.time} · ${wxFixed(h.w120, 1)} m/s @120 m · gust ${wxFixed(h.g, 1)} · rain ${wxFixed(h.pr, 0)}%`;
    return `<i class="r-${wxRating(h)}" style="height:${height.toFixed(1)}%" data-tip="${esc(tip)}"></i>`;
  }).join('');
  const best = stepSpan(day.window, WX.offset, 'none today');
  return `<div class="wxhead"><span class="wxbadge r-${rating}">${WX_RATING_TEXT[rating]}</span>` +
    '<button type="button" data-act="wx-load" aria-label="Reload the forecast">↻</button></div>' +
    `<div class="wxtiles">${tiles.map(([c, v]) => wxTile(c, v)).join('')}</div>` +
    `<div class="wxstrip">${bars}</div>` +
    '<div class="wxlabels"><span>now</span><span>+6 h</span><span>+12 h</span><span>+18 h</span><span>+24 h</span></div>' +
    `<div class="hint">Best light (sun ≥ ${esc(day.threshold.toFixed(0))}°): ${esc(best)}. Overcast gives the most even textures for 3D. ` +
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
