// What a built-in preset's label and description promise, read from the text
// alone: {key: value} that the applied parameters must hold.
export function promised(type, label, desc) {
  const out = {};
  const all = `${label} · ${desc}`;
  const num = (s) => Number(s.replace('−', '-'));
  const m = (re, s = desc) => s.match(re);
  let r;
  if ((r = m(/(\d+)\/(\d+) %/))) { out.front_overlap = num(r[1]); out.side_overlap = num(r[2]); }
  if (/tele 48 MP|70 mm/i.test(all)) out.camera = 'tele70';
  if (/166 mm/.test(all)) out.camera = 'tele166';
  if (/hasselblad/i.test(all)) out.camera = 'hasselblad';
  if (type === 'grid') {
    if ((r = m(/^(\d+) m\b/))) out.altitude = num(r[1]);
    if ((r = m(/ortho (\d+) m$/, label)) || (r = m(/ (\d+) m$/, label))) out.altitude = num(r[1]);
    if (/stop & shoot/.test(desc)) out.capture_mode = 'stop';
    if (/moving|continuous/.test(desc)) out.capture_mode = 'distance';
    if ((r = m(/oblique (\d)/, all))) out.grid_pattern = `oblique${r[1]}`;
    if (/crosshatch/.test(all)) out.grid_pattern = 'crosshatch';
    if ((r = m(/gimbal ([−-]\d+)°/)) || (r = m(/crosshatch ([−-]\d+)°/, label))) out.gimbal_pitch = num(r[1]);
    if (/terrain-follow/.test(desc)) out.terrain_follow = true;
    if (/nose first/.test(desc)) out.heading_mode = 'follow';
  }
  if (type === 'orbit') {
    if ((r = m(/^(\d+) m\b/))) out.obj_height = num(r[1]);
    if ((r = m(/(\d+) m dia/))) out.obj_diameter = num(r[1]);
    if ((r = m(/(\d+) m standoff/))) out.orbit_distance = num(r[1]);
    if (/auto distance/.test(desc)) out.orbit_distance = 0;
    if (/no cap/.test(desc)) out.orbit_top_cap = false;
    if (/roof cap|top cap/.test(desc)) out.orbit_top_cap = true;
    if (/fly-through|continuous/.test(all)) out.obj_capture = 'fly';
    if (/stop & shoot/.test(desc)) out.obj_capture = 'stop';
  }
  if (type === 'facade') {
    if ((r = m(/(\d+) m standoff/))) out.facade_distance = num(r[1]);
    if ((r = m(/(\d+)-(\d+) m/))) { out.facade_base = num(r[1]); out.facade_top = num(r[2]); }
    if ((r = m(/gimbal ([−+-]?\d+)°/))) out.facade_pitch = num(r[1].replace('+', ''));
    if (/continuous/.test(desc)) out.obj_capture = 'fly';
    if (/stop & shoot/.test(desc)) out.obj_capture = 'stop';
  }
  if (type === 'video') {
    if ((r = m(/^(\d+(?:\.\d+)?) m\/s/))) out.vid_speed = num(r[1]);
    if ((r = m(/(6K|5\.1K|4K)\/(\d+)/))) { out.vid_res = r[1]; out.vid_fps = num(r[2]); }
    if ((r = m(/(\d+)° shutter/))) out.vid_angle = num(r[1]);
  }
  if (type === 'footprint') {
    if ((r = m(/^(\d+) m\b/))) out.fp_height = num(r[1]);
    if ((r = m(/up to ([−-]?\d+)°/))) out.fp_top = num(r[1]);
  }
  if (type === 'pano') {
    if ((r = m(/(\d+) m path/))) out.pano_len = num(r[1]);
    if ((r = m(/(\d+) m away/))) out.pano_dist = num(r[1]);
    if ((r = m(/(\d+) m high/))) out.pano_height = num(r[1]);
    if (/1 row|single row/.test(all)) { out.pano_up = 0; out.pano_down = 0; }
    if ((r = m(/(\d) up/))) out.pano_up = num(r[1]);
    if ((r = m(/(\d) down/))) out.pano_down = num(r[1]); else if (out.pano_up !== undefined) out.pano_down = 0;
  }
  if (type !== 'video' && (r = m(/(\d+(?:\.\d+)?) m\/s/))) out.speed = num(r[1]);
  if ((r = m(/1\/(\d+) s/))) out.shutter_denom = num(r[1]);
  return out;
}
