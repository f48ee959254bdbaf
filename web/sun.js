// Formulas of flight conditions, free of the DOM so tests can call them: the
// sun's position, today's sun and its good-light window, the rating of a
// forecast hour, shadow lengths, the job's best start and a wall's sun window.

const SUN_DAY_MS = 86400000;
const SUN_STEP_MS = 600000;     // today's sun is sampled every 10 minutes
const SUN_RAD = Math.PI / 180;

function sunMod(value, n) {
  return ((value % n) + n) % n;
}

// Altitude and azimuth (degrees) of the sun at Unix time ms seen from lat, lon.
export function sunPos(ms, lat, lon) {
  const d = ms / SUN_DAY_MS + 2440587.5 - 2451545.0;
  const g = sunMod(357.529 + 0.98560028 * d, 360) * SUN_RAD;
  const q = sunMod(280.459 + 0.98564736 * d, 360);
  const lambda = sunMod(q + 1.915 * Math.sin(g) + 0.020 * Math.sin(2 * g), 360) * SUN_RAD;
  const eps = (23.439 - 0.00000036 * d) * SUN_RAD;
  const ra = Math.atan2(Math.cos(eps) * Math.sin(lambda), Math.cos(lambda)) / SUN_RAD;
  const dec = Math.asin(Math.sin(eps) * Math.sin(lambda));
  const gmst = sunMod(18.697374558 + 24.06570982441908 * d, 24);
  const h = (sunMod(sunMod(15 * gmst + lon - ra, 360) + 540, 360) - 180) * SUN_RAD;
  const phi = lat * SUN_RAD;
  const alt = Math.asin(Math.sin(phi) * Math.sin(dec) + Math.cos(phi) * Math.cos(dec) * Math.cos(h)) / SUN_RAD;
  const az = sunMod(Math.atan2(-Math.sin(h), Math.tan(dec) * Math.cos(phi) - Math.sin(phi) * Math.cos(h)) / SUN_RAD + 360, 360);
  return { alt, az };
}

// Unix time of the midnight that starts the local day holding ms, for a place
// offsetSec seconds ahead of UTC.
export function localMidnight(ms, offsetSec) {
  const shift = offsetSec * 1000;
  return Math.floor((ms + shift) / SUN_DAY_MS) * SUN_DAY_MS - shift;
}

// "hh:mm" of Unix time ms at a place offsetSec seconds ahead of UTC.
export function localClock(ms, offsetSec) {
  const t = new Date(ms + offsetSec * 1000);
  return `${String(t.getUTCHours()).padStart(2, '0')}:${String(t.getUTCMinutes()).padStart(2, '0')}`;
}

// Today's sun from the local midnight: 144 steps {t, alt, az}, the solar noon
// (the highest step), the good-light threshold and the steps that reach it.
export function sunDay(midnightMs, lat, lon) {
  const steps = [];
  for (let i = 0; i < SUN_DAY_MS / SUN_STEP_MS; i++) {
    const t = midnightMs + i * SUN_STEP_MS;
    steps.push({ t, ...sunPos(t, lat, lon) });
  }
  let noon = steps[0];
  for (const step of steps) if (step.alt > noon.alt) noon = step;
  // Never below 5°: a low sun's threshold would otherwise reach the horizon or under it.
  const threshold = Math.max(5, Math.min(35, noon.alt - 10));
  return { steps, noon, threshold, window: steps.filter((s) => s.alt >= threshold) };
}

// A forecast value as a number, or null where the service has none.
function wxValue(value) {
  if (value === null || value === undefined || value === '') return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
}

// "ok", "warn" or "bad" for an hour {w120, g, pr}; a missing value passes no check.
export function wxRating(hour) {
  const at = (v) => (v === null || v === undefined ? NaN : Number(v));
  const [wind, gust, rain] = [at(hour.w120), at(hour.g), at(hour.pr)];
  if (wind <= 8 && gust <= 10.7 && rain < 30) return 'ok';
  if (wind <= 11 && gust <= 12 && rain < 50) return 'warn';
  return 'bad';
}

// The badge of the hour shown: its rating, except that after civil dusk (the
// sun below -6°) a flyable hour is amber, as night rules apply.
export function wxBadge(hour, sunAlt) {
  const rating = wxRating(hour);
  if (rating !== 'bad' && sunAlt < -6) return { rating: 'warn', text: 'Dark - night flying rules apply' };
  return { rating, text: { ok: 'Good to fly', warn: 'Marginal', bad: 'No-go' }[rating] };
}

// Index of the current hour in the service's "time" list: the entry whose
// date and hour equal those of the present at the service's UTC offset; -1
// when the list has none (a forecast from another day).
export function wxHourIndex(times, nowMs, offsetSec) {
  const key = new Date(nowMs + offsetSec * 1000).toISOString().slice(0, 13);
  return times.findIndex((t) => String(t).slice(0, 13) === key);
}

// The current hour and the 23 after it from the reply's "hourly" lists;
// indices past the end repeat the last entry.
export function wxHours(hourly, start) {
  const times = hourly.time;
  const pick = (name, j) => (Array.isArray(hourly[name]) ? wxValue(hourly[name][j]) : null);
  const hours = [];
  for (let i = 0; i < 24; i++) {
    const j = Math.min(start + i, times.length - 1);
    hours.push({
      time: String(times[j]).slice(11, 16),
      w10: pick('wind_speed_10m', j), w120: pick('wind_speed_120m', j), g: pick('wind_gusts_10m', j),
      dir: pick('wind_direction_120m', j), cl: pick('cloud_cover', j),
      pr: pick('precipitation_probability', j), tp: pick('temperature_2m', j),
    });
  }
  return hours;
}

// Shadow length of height h with the sun at alt degrees; null when the sun is 2° or lower.
export function shadowLength(h, alt) {
  return alt > 2 ? h / Math.tan(alt * SUN_RAD) : null;
}

// Shadows at the window's middle step longer than 1.6 times the height.
export function shadowsLong(h, midAlt) {
  return h / Math.tan(Math.max(midAlt, 5) * SUN_RAD) > 1.6 * h;
}

// Minutes of the whole job: flight time and 8 minutes per battery change.
export function jobMinutes(stats) {
  if (!stats) return 0;
  const flight = Number(stats.total_time_min) || 0;
  const missions = Math.max(1, Number(stats.missions) || 1);
  return flight + 8 * (missions - 1);
}

// The first window step from which the job ends no later than 10 minutes
// after the window's last step, or null.
export function bestStart(window, minutes) {
  if (!window.length) return null;
  const end = window[window.length - 1].t + 10 * 60000;
  return window.find((s) => s.t + minutes * 60000 <= end) || null;
}

// The direction a wall faces: its bearing from the first to the last point,
// turned 90° to the flight side.
export function wallFacing(points, side) {
  const [a, b] = [points[0], points[points.length - 1]];
  const bearing = Math.atan2((b[1] - a[1]) * Math.cos(a[0] * SUN_RAD), b[0] - a[0]) / SUN_RAD;
  return sunMod(bearing + (side === 'left' ? -90 : 90), 360);
}

// The steps of today's sun that light a wall facing `facing` degrees.
export function wallSunlit(steps, facing) {
  return steps.filter((s) => {
    const off = Math.abs(sunMod(s.az - facing + 180, 360) - 180);
    return s.alt > 8 && off <= 75;
  });
}

// "first – last" clock times of a list of steps, or the text for none.
export function stepSpan(steps, offsetSec, none) {
  if (!steps.length) return none;
  return `${localClock(steps[0].t, offsetSec)} – ${localClock(steps[steps.length - 1].t, offsetSec)}`;
}
