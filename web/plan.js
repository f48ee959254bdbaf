// The planning cycle's start: replan() after every edit saves P and sends one
// plan request 220 ms after the last edit; doPlan() runs a request now and
// hands the newest answer to draw().

const PLAN_DELAY_MS = 220;
let planTimer = 0;
let planSeq = 0;   // only the newest request's answer is drawn

function replan() {
  redrawHalo();
  saveParams();
  histStep();
  busy(true);
  clearTimeout(planTimer);
  planTimer = setTimeout(() => doPlan(), PLAN_DELAY_MS);
}

function layerPoints(layer) {
  if (!layer) return null;
  let points = layer.getLatLngs();
  while (Array.isArray(points[0])) points = points[0];
  return points.map((p) => [p.lat, p.lng]);
}

function markerPoint(marker) {
  if (!marker) return null;
  const p = marker.getLatLng();
  return [p.lat, p.lng];
}

function videoPointCount() {
  try {
    const points = JSON.parse(P.vpts || '[]');
    return Array.isArray(points) ? points.length : 0;
  } catch {
    return 0;
  }
}

// What the current mission type needs drawn before anything can be planned.
function hasGeometry() {
  switch (P.mission_type) {
    case 'grid': return Boolean(poly);
    case 'facade': return Boolean(fline);
    case 'video': return videoPointCount() >= 2;
    default: return Boolean(poi);
  }
}

function payload(extra) {
  return {
    polygon: layerPoints(poly),
    facade: layerPoints(fline),
    poi: markerPoint(poi),
    takeoff: markerPoint(takeoff),
    params: clone(P),
    template: tplB64 || null,
    name: $('fname').value,
    ...extra,
  };
}

async function doPlan(extra) {
  const seq = ++planSeq;
  busy(true);
  try {
    if (!hasGeometry()) {
      last = null;
      clearPlan();
      return;
    }
    const answer = await post('/api/plan', payload(extra));
    if (seq !== planSeq) return;
    if (answer.error) {
      toast(answer.error, 'bad');
      return;
    }
    last = answer;
    draw(answer);
  } catch (err) {
    if (seq === planSeq) toast(`Planning failed: ${err.message}`, 'bad');
  } finally {
    if (seq === planSeq) busy(false);
  }
}
