// The settings panel as data: mission types, the 27 sections with every
// control (key, label, kind, range, step, unit, automatic value), the shutter
// list and its texts, and the formulas behind slider limits and the GSD cap.

import { exposureTimeS } from './exposure.js';
import { CAMS, P, isObject } from './state.js';
import { droneSelector } from './panel.js';
import RANGES from './size_ranges.json' with { type: 'json' };

export const MODES = [
  ['grid', 'Area map', 'Ortho · 3D terrain'],
  ['orbit', 'POI orbit', '3D object scan'],
  ['facade', 'Facade', 'Walls · structures'],
  ['video', 'Video path', 'Cinema · dolly shots'],
  ['pano', 'Panorama', 'Parallel · super-res'],
  ['footprint', 'Hi-res footprint', 'Nadir + rings · one spot'],
];

const PHOTO = ['grid', 'orbit', 'facade', 'pano', 'footprint'];

// Shutter times as denominators d = 1/t: fractions, then whole seconds stored
// as 1/t to 4 decimals.
export const SHUTTERS = [
  8000, 6400, 5000, 4000, 3200, 2500, 2000, 1600, 1250, 1000, 800, 640, 500, 400, 320, 240, 200,
  160, 120, 100, 80, 60, 50, 40, 30, 25, 20, 15, 12.5, 10, 8, 6.25, 5, 4, 3, 2.5, 2, 1.6, 1.3,
  1, 0.7692, 0.625, 0.5, 0.4, 0.3333, 0.3125, 0.25, 0.2, 0.1667, 0.125, 0.1,
];

// The series value nearest to d in stops (a tie keeps the faster), so that a
// computed need reads as a setting the camera has; d itself when it lies more
// than half a third-stop beyond either end, or is no positive number.
export function standardShutter(d) {
  if (!(d > 0) || !Number.isFinite(d)) return d;
  const stops = (step) => Math.abs(Math.log2(d / step));
  const halfStep = 1 / 6;
  if (Math.log2(d / SHUTTERS[0]) > halfStep || Math.log2(SHUTTERS[SHUTTERS.length - 1] / d) > halfStep) return d;
  return SHUTTERS.reduce((best, step) => (stops(step) < stops(best) ? step : best));
}

// The text of the standard shutter nearest to d: "1/d" with at most two
// decimals for d >= 1.25, else the time 1/d in seconds with at most one
// decimal ("0.7692" reads "1.3 s"); the same setting the server's texts name.
export function shutterText(d) {
  const denom = standardShutter(Number(d));
  if (denom >= 1.25) return `1/${trimZeros(denom.toFixed(2))}`;
  // One that is not a positive number reads as the exposure it counts as.
  const seconds = denom > 0 ? 1 / denom : exposureTimeS(denom);
  return `${trimZeros(seconds.toFixed(1))} s`;
}

function trimZeros(text) {
  return text.includes('.') ? text.replace(/\.?0+$/, '') : text;
}

const SHUTTER_OPTS = SHUTTERS.map((d) => [d, shutterText(d)]);
const FAST_SHUTTER_OPTS = SHUTTER_OPTS.filter(([d]) => d >= 500);

const LIGHT_OPTS = [
  ['auto', 'Auto (sun + clouds)'], ['sunny', 'Sunny'], ['hazy', 'Hazy sun'], ['overcast', 'Overcast'],
  ['shade', 'Shade'], ['golden', 'Golden hour'], ['dusk', 'Dusk'],
];
const ND_OPTS = [
  ['0', 'None'], ['1', 'ND2'], ['2', 'ND4'], ['3', 'ND8'], ['4', 'ND16'], ['5', 'ND32'], ['6', 'ND64'],
];
export const SHUTTER_LIST = 'shutter';  // marks the drop-downs whose value is a number

// Video resolutions offered for the selected camera: of 6K, 5.1K, 4K and FHD
// those in its "vid_max" table (a camera without one has 5.1K, 4K and FHD).
function vidResOptions(camera) {
  const table = camera && isObject(camera.vid_max) ? camera.vid_max : null;
  const has = (res) => (table ? Object.hasOwn(table, res) : ['5.1K', '4K', 'FHD'].includes(res));
  const name = camera && camera.name ? camera.name : '';
  return ['6K', '5.1K', '4K', 'FHD'].filter(has).map((res) => {
    if (res === 'FHD') return [res, '1080p'];
    if (res === '5.1K' || res === '6K') return [res, `${res} (${name})`];
    return [res, res];
  });
}

// The sizes the planners read (metres, and the battery's minutes), from the
// one range file the planner checks requests against: a stored file's value
// beyond what the panel offers is held to the slider's range when it is
// opened, and the server refuses it in a request. The subject distance is
// left out: tapping the subject on the map sets any distance from its lowest
// end up.
const SIZES = Object.fromEntries(RANGES.sizes.map((size) => [size.key, size]));
export const SIZE_KEYS = RANGES.sizes.filter((size) => !size.open_top).map((size) => size.key);
// Sizes whose smaller values only lower what is flown: held at their top only.
export const SIZE_TOP_ONLY = RANGES.sizes.filter((size) => size.lower_kept).map((size) => size.key);
// The zone editor's altitude factor: label and range.
export const ZONE_ALT_MULT = RANGES.zone.alt_mult;
// Number overrides: field key, label, min, max, step, placeholder.
export const ZONE_NUMBERS = [
  ['front_overlap', 'Front %', 50, 95, 1, 'main'],
  ['side_overlap', 'Side %', 40, 95, 1, 'main'],
  ['alt_mult', ZONE_ALT_MULT.label, ZONE_ALT_MULT.min, ZONE_ALT_MULT.max, 0.05, ''],
  ['gimbal_pitch', 'Gimbal °', -90, -30, 1, 'main'],
];

// Whether the planner of mission type `type` reads the size `key` (an unknown
// type plans an area map).
export function sizeOfType(key, type) {
  const types = SIZES[key] ? SIZES[key].types : [];
  const planner = MODES.some(([mode]) => mode === type) ? type : 'grid';
  return !types.length || types.includes(planner);
}

// Factory slider ranges that replace the schema's own.
export const FACTORY_RANGES = { altitude: [3, 120] };

// The largest useful target GSD (cm/px) for the current camera, height and overlaps.
export function gsdCap(params, cams) {
  const cam = cams[params.camera] || cams.hasselblad || {};
  const focal = Number(cam.focal) || 5;
  const sensorW = Number(cam.sensor_w) || 0;
  const imgW = Number(cam.img_w) || 1;
  const alt = numOr(params.altitude, 60);
  const agl = numOr(params.max_agl, 120);
  const h = Math.min(alt, agl);
  const g = (sensorW * h) / (focal * imgW) * 100;
  const o = Math.min(numOr(params.front_overlap, 80), numOr(params.side_overlap, 70));
  const raw = (g * 0.9) / Math.max(0.05, 1 - o / 100);
  const floored = Math.floor(raw / 0.05 + 1e-9) * 0.05;
  return Math.max(0.1, Number(floored.toFixed(6)));
}

function numOr(value, fallback) {
  return value === undefined || value === null || value === '' || !Number.isFinite(Number(value))
    ? fallback
    : Number(value);
}

// Control constructors keep the schema below readable.
function ctlSlider(k, l, min, max, step, u, auto, autoText) {
  const item = { k, l, t: 'slider', min, max, step, u: u || '' };
  if (auto !== undefined) Object.assign(item, { auto, autoText });
  return item;
}
// A size slider: label, range and unit (metres unless it names one) from the range file.
function ctlSize(k, step, autoText) {
  const size = SIZES[k];
  return ctlSlider(k, size.label, size.min, size.max, step, size.unit || 'm', size.auto,
    size.auto === undefined ? undefined : autoText);
}
function ctlSwitch(k, l) {
  return { k, l, t: 'bool' };
}
function ctlSeg(k, l, opts) {
  return { k, l, t: 'seg', opts };
}
function ctlSel(k, l, opts) {
  return { k, l, t: 'sel', opts };
}
function ctlNum(k, l) {
  return { k, l, t: 'num' };
}
function ctlBlock(html) {
  return { html };
}
function ctlOnly(types, item) {
  return { ...item, types };
}

export const SCHEMA = [
  {
    title: 'Location & drawing', open: true, items: [ctlBlock('<div id="locBox"></div>')],
  },
  { title: 'Presets', open: true, items: [ctlBlock('<div id="presetBox"></div>')] },
  {
    title: 'Camera', open: true,
    items: [ctlBlock(() => droneSelector()), { k: 'camera', l: 'Camera', t: 'cams' }],
  },
  {
    title: 'Camera settings', open: false, types: PHOTO,
    items: [
      ctlBlock('<div id="camCard" class="card"></div>'),
      ctlSeg('photo_format', 'File format', [['jpeg', 'JPEG'], ['raw', 'RAW'], ['jpeg_raw', 'JPEG+RAW']]),
      ctlSlider('aperture', 'Aperture f/ (Hasselblad only)', 2.8, 11, 0.1, '', 0, 'Lens default'),
      ctlSlider('iso', 'ISO', 0, 6400, 50, '', 0, 'Advise'),
      ctlSlider('ev_comp', 'Exposure compensation', -3, 3, 0.3, ' EV'),
      ctlSel('scene_light', 'Scene light', LIGHT_OPTS),
      ctlSel('nd_filter', 'ND filter fitted', ND_OPTS),
      ctlSel('wb', 'White balance', [
        ['sunny', 'Sunny 5600 K'], ['cloudy', 'Cloudy 6500 K'], ['shade', 'Shade 7500 K'],
        ['custom', 'Custom K'], ['auto', 'Auto (not recommended)'],
      ]),
      ctlSlider('wb_kelvin', 'Custom WB', 2500, 10000, 100, ' K'),
      ctlSel('focus_mode', 'Focus', [['auto', 'Advise'], ['af_s', 'AF-S on subject'], ['mf_inf', 'Manual ∞']]),
      ctlBlock('<div class="hint">Exposure is not part of the mission file – set in DJI Fly. Medium tele: 48 MP.</div>'),
    ],
  },
  {
    title: 'Detail zones', open: false, types: ['grid'],
    items: [ctlBlock('<div id="zoneBox"></div>'), ctlSwitch('zones_only', 'Plan the zones only (patch mission)')],
  },
  {
    title: 'Wind & batteries', open: false, types: ['grid'],
    items: [
      ctlSwitch('wind_opt', 'Rotate the course to save battery in wind'),
      ctlSwitch('balance', 'Spread the lines evenly over the batteries'),
      ctlSlider('wind_speed', 'Wind speed', -1, 20, 0.5, 'm/s', -1, 'Forecast'),
      ctlSlider('wind_dir', 'Wind from', -1, 359, 5, '°', -1, 'Forecast'),
      ctlBlock('<div class="hint">Wind derates battery; auto course avoids head/crosswind legs.</div>'),
    ],
  },
  { title: 'After the flight: gap check', open: false, types: ['grid'], items: [ctlBlock('<div id="gapBox"></div>')] },
  {
    title: 'Video waypoints', open: true, types: ['video'],
    items: [
      ctlBlock('<div id="vidTools"></div>'),
      ctlSeg('vid_cam', 'Camera', [['planned', 'Planned look'], ['free', 'Free (live)']]),
      ctlBlock('<div id="vidWp"></div>'),
    ],
  },
  {
    title: 'Path & smoothing', open: true, types: ['video'],
    items: [
      ctlBlock('<div class="hint">Tip: draw the track with the <b>line tool</b> (tap the legs, Finish) - roundness turns the legs into a spline; drag the ◇ handles on the map to bend it.</div>'),
      ctlSlider('vid_tension', 'Path roundness (0 = straight legs)', 0, 1, 0.05),
      ctlSlider('vid_speed', 'Cruise speed', 0.5, 15, 0.1, 'm/s'),
      ctlSlider('vid_ease', 'Ease in / out', 0, 1, 0.05),
      ctlSlider('vid_accel', 'Max acceleration', 0.15, 4, 0.05, 'm/s²'),
      ctlSlider('vid_lat_acc', 'Max sideways accel in curves', 0.2, 5, 0.1, 'm/s²'),
      ctlSlider('vid_max_climb', 'Max climb / descent', 0.3, 8, 0.1, 'm/s'),
      ctlSlider('vid_yaw_smooth', 'Camera-heading smoothing', 0, 1, 0.05),
      ctlSlider('vid_pitch_smooth', 'Gimbal smoothing', 0, 1, 0.05),
      ctlSlider('vid_max_yaw_rate', 'Max heading rate', 3, 90, 1, '°/s'),
      ctlSlider('vid_max_pitch_rate', 'Max gimbal rate', 2, 60, 1, '°/s'),
      ctlSlider('vid_key_dt', 'Keyframe every', 0.5, 6, 0.1, 's'),
      ctlSwitch('vid_closed', 'Close the loop (return to first point)'),
    ],
  },
  {
    title: 'Video camera', open: true, types: ['video'],
    items: [
      ctlSel('vid_res', 'Resolution', () => vidResOptions(CAMS[P.camera])),
      ctlSel('vid_fps', 'Frame rate', [
        ['24', '24'], ['25', '25'], ['30', '30'], ['48', '48'], ['50', '50'], ['60', '60'], ['120', '120 (slow-mo)'],
      ]),
      ctlSel('vid_codec', 'Codec', [['h265', 'H.265'], ['h264', 'H.264'], ['prores', 'ProRes (Cine only)']]),
      ctlSlider('vid_angle', 'Shutter angle', 90, 360, 5, '°'),
      ctlSel('scene_light', 'Scene light', LIGHT_OPTS),
      ctlSel('nd_filter', 'ND filter fitted', ND_OPTS),
      ctlSwitch('vid_rec', 'Start / stop recording automatically'),
      ctlBlock('<div id="vidCard" class="card"></div>'),
    ],
  },
  { title: 'Shot preview', open: true, types: ['video'], items: [ctlBlock('<div id="vprev"></div>')] },
  {
    title: 'Altitude & GSD', open: true, types: ['grid'],
    items: [
      ctlSize('altitude', 1),
      ctlSlider('target_gsd', 'Target GSD', 0, 5, 0.05, 'cm/px', 0, 'Off'),
      ctlBlock('<div class="hint" data-live="height"></div>'),
    ],
  },
  {
    title: 'Object (POI)', open: true, types: ['orbit'],
    items: [
      ctlSize('obj_height', 1),
      ctlSize('obj_diameter', 1),
      ctlSize('orbit_distance', 0.5, 'Auto'),
      ctlSlider('orbit_rings', 'Rings', 0, 12, 1, '', 0, 'Auto'),
      ctlSize('ring_min_height', 1, 'Auto'),
      ctlSize('ring_max_height', 1, 'Auto'),
      ctlSeg('orbit_direction', 'Direction', [['cw', 'Clockwise'], ['ccw', 'Counter-cw']]),
      ctlSlider('orbit_start', 'Start bearing', -1, 359, 1, '°', -1, 'Auto'),
      ctlSlider('orbit_max_step', 'Max angle between photos', 3, 30, 1, '°'),
      ctlSwitch('orbit_top_cap', 'Nadir top cap (roof)'),
    ],
  },
  {
    title: 'Hi-res footprint', open: true, types: ['footprint'],
    items: [
      ctlBlock('<div class="hint">Flies to the center point, shoots straight down, then rings of photos all around - each ring tilted further up, spaced by the overlap - up to the highest ring tilt.</div>'),
      ctlSize('fp_height', 1),
      ctlSlider('fp_top', 'Highest ring tilt (-90 = nadir only, 0 = horizon)', -90, 0, 1, '°'),
    ],
  },
  {
    title: 'Panorama', open: true, types: ['pano'],
    items: [
      ctlBlock('<div class="hint">Start: center point → flies to one end → one slow sweep across. Camera faces the subject; every stop shoots all rows.</div>'),
      ctlSlider('pano_dir', 'Camera faces (direction)', 0, 359, 1, '°'),
      ctlSize('pano_dist', 1),
      ctlSize('pano_len', 1),
      ctlSize('pano_height', 1),
      ctlSlider('pano_pitch', 'Center row tilt', -90, 35, 0.5, '°'),
      ctlSlider('pano_up', 'Extra rows above', 0, 2, 1),
      ctlSlider('pano_down', 'Extra rows below', 0, 2, 1),
    ],
  },
  {
    title: 'Facade', open: true, types: ['facade'],
    items: [
      ctlSeg('facade_side', 'Fly on side of line', [['left', 'Left'], ['right', 'Right']]),
      ctlSize('facade_distance', 0.5),
      ctlSize('facade_base', 0.5),
      ctlSize('facade_top', 0.5),
      ctlSlider('facade_pitch', 'Gimbal pitch', -60, 20, 1, '°'),
    ],
  },
  { title: 'Flight order & direction', open: true, items: [ctlBlock('<div id="ordBox"></div>')] },
  {
    title: 'Overlap', open: true, types: PHOTO,
    items: [
      ctlBlock('<div class="pic" data-pic="ov"></div>'),
      ctlSlider('front_overlap', 'Front (along path / ring / row)', 50, 95, 1, '%'),
      ctlSlider('side_overlap', 'Side (between lines / rings / rows)', 40, 95, 1, '%'),
    ],
  },
  {
    title: 'Pattern & orientation', open: false, types: ['grid'],
    items: [
      ctlBlock('<div class="pic" data-pic="pat"></div>'),
      ctlSeg('grid_pattern', 'Pattern', [
        ['single', 'Grid'], ['crosshatch', 'Cross'], ['oblique4', 'Obl. 4'], ['oblique5', 'Obl. 5'],
      ]),
      ctlBlock('<div class="hint">Oblique 4 = 4 tilted passes; 5 adds nadir. Gimbal −45…−60°.</div>'),
      ctlSlider('course', 'Course', -1, 179, 1, '°', -1, 'Auto'),
      ctlSeg('image_orientation', 'Image long side', [['across', 'Across track'], ['along', 'Along track']]),
      ctlSeg('heading_mode', 'Heading', [['fixed', 'Fixed'], ['follow', 'Nose fwd'], ['custom', 'Custom']]),
      ctlSlider('heading_custom', 'Custom heading', -180, 180, 1, '°'),
      ctlSlider('gimbal_pitch', 'Gimbal pitch', -90, -30, 1, '°'),
      ctlSize('margin', 1, 'Auto'),
    ],
  },
  {
    title: 'Side-look shots', open: true, types: ['grid'],
    items: [
      ctlBlock('<div class="pic" data-pic="side"></div>'),
      ctlSwitch('side_shots', 'Side-look shots (aircraft yaws 90°, gimbal tilts)'),
      ctlBlock('<div class="hint" data-live="side"></div>'),
      ctlSeg('side_sides', 'Sides', [['both', 'Left + right'], ['left', 'Left'], ['right', 'Right']]),
      ctlSlider('side_pitch', 'Side gimbal pitch (0 = horizon, −90 = down)', -85, 30, 1, '°'),
      ctlSlider('side_every', 'Side shots every N photo points', 0, 10, 1, '', 0, 'Auto (overlap)'),
      ctlSwitch('side_slope', 'Tilt side shots perpendicular to the terrain slope (needs terrain following)'),
    ],
  },
  {
    title: 'Automatic capture & speed', open: true, types: PHOTO,
    items: [
      ctlOnly(['grid'], ctlSeg('capture_mode', 'Capture mode', [['stop', 'Stop & shoot'], ['distance', 'Distance'], ['timed', 'Timed']])),
      ctlOnly(['orbit', 'facade'], ctlSeg('obj_capture', 'Capture', [['stop', 'Stop & shoot'], ['fly', 'Continuous (fly through)']])),
      ctlOnly(['orbit', 'facade'], ctlBlock('<div class="hint">Continuous: the drone curves through every photo point and shoots while passing - needs a short exposure (bright light).</div>')),
      { ...ctlSel('shutter_denom', 'Shutter', SHUTTER_OPTS), numeric: SHUTTER_LIST },
      ctlSlider('max_blur_px', 'Max motion blur', 0.1, 3, 0.1, 'px'),
      ctlSlider('speed', 'Speed (moving: capture · stop: point to point)', 0, 15, 0.1, 'm/s', 0, 'Auto'),
      ctlSlider('accel', 'Acceleration between shots', 0.5, 6, 0.1, ' m/s²'),
      ctlOnly(['grid'], ctlSlider('min_photo_interval', 'Min photo interval', 0.7, 10, 0.1, 's')),
      ctlSlider('hover_time', 'Hover before photo', 0, 5, 0.1, 's'),
      ctlBlock('<div id="capCalc"></div>'),
      ctlOnly(['pano', 'footprint'], ctlBlock('<div class="hint">Stop &amp; shoot - the gimbal steps through every row at each stop.</div>')),
      ctlOnly(['grid', 'orbit', 'facade'], ctlBlock('<div class="subh">⚡ As fast as possible - fastest sharp capture within your limits:</div>')),
      ctlOnly(['grid', 'orbit', 'facade'], ctlSlider('fast_iso_max', 'Highest ISO you accept', 100, 6400, 100)),
      ctlOnly(['grid', 'orbit', 'facade'], { ...ctlSel('fast_shutter_max', 'Fastest shutter the camera may use', FAST_SHUTTER_OPTS), numeric: SHUTTER_LIST }),
      ctlOnly(['grid', 'orbit', 'facade'], ctlBlock('<div id="fastBox"></div>')),
    ],
  },
  {
    title: 'Resume mission', open: false, types: PHOTO,
    items: [
      ctlBlock('<div id="resInfo"></div>'),
      ctlSwitch('resume_on', 'Resume an interrupted flight'),
      ctlNum('resume_mission', 'Battery / mission #'),
      ctlNum('resume_wp', 'Last good waypoint # (DJI Fly numbering)'),
      ctlSlider('resume_back', 'Start N waypoints earlier (overlap safety)', 0, 10, 1),
    ],
  },
  {
    title: 'Safety & limits', open: false,
    items: [
      ctlSize('max_agl', 1),
      ctlBlock('<div class="hint">Reference: takeoff point, not ground.</div>'),
      ctlOnly(['grid'], ctlSlider('min_height', 'Min height warning', 0, 60, 1, 'm')),
      ctlSlider('transit_speed', 'Transit speed', 2, 15, 0.5, 'm/s'),
      ctlSlider('max_speed', 'Max speed', 2, 15, 0.5, 'm/s'),
      ctlSize('takeoff_security_height', 1),
      ctlSize('battery_minutes', 0.5),
      ctlSlider('max_waypoints', 'Max waypoints / mission', 20, 1000, 10),
      ctlSel('finish_action', 'Finish action', [
        ['goHome', 'Return home'], ['autoLand', 'Land'], ['noAction', 'Hover'], ['gotoFirstWaypoint', 'Go to first WP'],
      ]),
      ctlSel('rc_lost_action', 'Signal lost', [['goBack', 'Return home'], ['landing', 'Land'], ['hover', 'Hover']]),
    ],
  },
  {
    title: 'Terrain following', open: false, types: PHOTO,
    items: [
      ctlSwitch('terrain_follow', 'Adjust heights to terrain (DEM)'),
      ctlSel('terrain_dataset', 'DEM', [
        ['srtm30m', 'SRTM 30 m (global)'], ['eudem25m', 'EU-DEM 25 m'], ['aster30m', 'ASTER 30 m'], ['mapzen', 'Mapzen'],
      ]),
      ctlOnly(['grid'], ctlSize('terrain_step', 5)),
      ctlBlock('<button id="terrainBtn" type="button" class="wide">Check terrain now</button><div class="hint">Needs ⌂ takeoff. Sampled on export / upload.</div>'),
    ],
  },
  { title: 'Flight conditions', open: false, items: [ctlBlock('<div id="wxBox"></div>')] },
  { title: 'Remote controller (USB upload)', open: false, items: [ctlBlock('<div id="rcBox"></div>')] },
  {
    title: 'DJI Fly file', open: false,
    items: [
      ctlBlock('<div class="fld"><label class="lbl" for="tpl">Dummy mission .kmz (copies drone IDs; automatic when uploading by USB)</label><input id="tpl" type="file" accept=".kmz"></div>'),
      ctlNum('drone_enum', 'droneEnumValue'),
      ctlNum('drone_sub_enum', 'droneSubEnumValue'),
    ],
  },
];

// Key → control item, built once (the first item of a key wins: scene_light
// and nd_filter appear in two sections with the same control).
export const CONTROL_INDEX = {};
for (const section of SCHEMA) {
  for (const item of section.items) {
    if (item.k && !CONTROL_INDEX[item.k]) CONTROL_INDEX[item.k] = item;
  }
}

export function shownFor(entry, type) {
  return !entry.types || entry.types.includes(type);
}
