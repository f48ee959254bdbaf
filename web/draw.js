// Drawing tools: the drawing plug-in's toolbar with click-drawn rectangles and circles,
// the circle geometry and handles, direct editing of outlines and facade lines,
// taking a finished shape (outline, facade line or dolly track) and the area text.

import { HOOK, P, fline, poly, requestHistStep, requestRender, requestReplan, setFlineLayer, setPolyLayer } from './state.js';
import { saveParams } from './kept.js';
import { HALO_STYLE, LG, LINE_STYLE, SHAPE_STYLE, map, styleShapes } from './map.js';

// presses counts pointer presses, so a finish can tell whether it comes from the press that added
// the point (a slow device can take long between the two); placedBy is the press that last placed
// something on the map (a finished shape, a pin), which a double click or tap must not zoom.
export const DRAW = { ctl: null, mode: '', lastAdd: null, pointer: 'mouse', presses: 0, placedBy: -1 };
const MAX_EDIT_POINTS = 300;
// Two presses this close (px) are at one spot.
export const SAME_SPOT_PX = 10;

// ---- formulas (no DOM) ----

// Metres per degree of latitude and longitude at latitude lat.
function metresPerDeg(lat) {
  const f = lat * Math.PI / 180;
  return {
    lat: 111132.954 - 559.822 * Math.cos(2 * f) + 1.175 * Math.cos(4 * f),
    lon: 111412.84 * Math.cos(f) - 93.5 * Math.cos(3 * f),
  };
}

function circleRadius(c, e) {
  const k = metresPerDeg(c[0]);
  return Math.hypot((e[0] - c[0]) * k.lat, (e[1] - c[1]) * k.lon);
}

// 72 points at 5° steps clockwise from north.
function circlePoints(c, r) {
  const k = metresPerDeg(c[0]);
  const pts = [];
  for (let i = 0; i < 72; i++) {
    const a = i * 5 * Math.PI / 180;
    pts.push([c[0] + r * Math.cos(a) / k.lat, c[1] + r * Math.sin(a) / k.lon]);
  }
  return pts;
}

function circleNorth(c, r) {
  return [c[0] + r / metresPerDeg(c[0]).lat, c[1]];
}

// The stored circle ({"c", "e"}) of the area_circle parameter, or null.
function parseCircle(text) {
  if (!text || typeof text !== 'string') return null;
  try {
    const v = JSON.parse(text);
    const ok = (p) => Array.isArray(p) && p.length === 2 && p.every(Number.isFinite);
    return v && ok(v.c) && ok(v.e) ? v : null;
  } catch {
    return null;
  }
}

// Area text in m², ha or km².
function areaText(m2) {
  if (!Number.isFinite(m2)) return '';
  if (m2 >= 1e6) return (m2 / 1e6).toFixed(2) + ' km²';
  if (m2 >= 1e4) return (m2 / 1e4).toFixed(2) + ' ha';
  return m2.toFixed(0) + ' m²';
}

// ---- the plug-in ----

// The plug-in's readableArea assigns to an undeclared variable; this replaces it.
function fixReadableArea() {
  L.GeometryUtil.readableArea = function (area) {
    return areaText(Number(area));
  };
}

function drawTexts() {
  const h = L.drawLocal.draw.handlers;
  h.rectangle.tooltip.start = 'Click the first corner.';
  h.circle.tooltip.start = 'Click the centre.';
  h.simpleshape.tooltip.end = 'Click to finish.';
}

// Rectangle and circle by two clicks instead of press-and-drag.
function twoClickShape(proto, nextText) {
  const addHooks = proto.addHooks;
  const removeHooks = proto.removeHooks;
  proto.addHooks = function () {
    addHooks.call(this);
    if (!this._map) return;
    this._map.off('mousedown', this._onMouseDown, this).off('touchstart', this._onMouseDown, this);
    // The press-and-drag form blocks every touchstart; two clicks need taps.
    document.removeEventListener('touchstart', L.DomEvent.preventDefault);
    this._lastPress = -1;
    this._lastPoint = null;
    this._map.on('click', this._qvClick, this);
  };
  proto.removeHooks = function () {
    if (this._map) this._map.off('click', this._qvClick, this);
    removeHooks.call(this);
  };
  // One tap can arrive as two clicks at the same spot; a click from another press is a real one.
  // A second corner within 10 px of the first (a double click, two quick taps) would make a shape
  // of no size: the tool keeps waiting for the real one.
  proto._qvClick = function (e) {
    const again = this._lastPoint && e.containerPoint.distanceTo(this._lastPoint) <= 10;
    if (again && DRAW.presses === this._lastPress) return;
    if (this._isDrawing && this._map.latLngToContainerPoint(this._startLatLng).distanceTo(e.containerPoint) <= SAME_SPOT_PX) return;
    this._lastPress = DRAW.presses;
    this._lastPoint = e.containerPoint;
    if (!this._isDrawing) {
      this._isDrawing = true;
      this._startLatLng = e.latlng;
      this._tooltip.updateContent({ text: nextText });
      return;
    }
    this._drawShape(e.latlng);
    this._qvEnd = e.latlng;
    this._fireCreatedEvent();
    this.disable();
  };
}

function circleCreated() {
  L.Draw.Circle.prototype._fireCreatedEvent = function () {
    const c = [this._startLatLng.lat, this._startLatLng.lng];
    const end = this._qvEnd || this._startLatLng;
    const r = circleRadius(c, [end.lat, end.lng]);
    const layer = L.polygon(circlePoints(c, r));
    layer.qvCircle = { c, e: circleNorth(c, r) };
    L.Draw.Feature.prototype._fireCreatedEvent.call(this, layer);
  };
}

// On touch screens one tap can reach the line or outline tool twice: the tap adds a point, and
// its click then lands on that point's new handle, which asks to finish (an outline's first
// point would flash the crossing-edges error). A finish asked by the very press that added the
// point (however slowly its click comes), at that point, is ignored. Any other press there is
// the pilot's: a double click or a double tap on the point just placed finishes the shape with
// that point once, as soon as the shape has its points (a line two, an outline three); before,
// the tool keeps waiting (the plug-in would close a line of one point, or refuse an outline
// with an error about crossing edges).
function lineFinishGuard() {
  const add = L.Draw.Polyline.prototype.addVertex;
  L.Draw.Polyline.prototype.addVertex = function (latlng) {
    // The second press of a double tap reaches the tool as a new point on the last one:
    // a leg of no length is no corner.
    if (onLastPoint(this, latlng)) return;
    add.call(this, latlng);
    DRAW.lastAdd = { press: DRAW.presses, p: this._map.latLngToContainerPoint(latlng), touch: DRAW.pointer !== 'mouse' };
  };
  const finish = L.Draw.Polyline.prototype._finishShape;
  L.Draw.Polyline.prototype._finishShape = function (e) {
    if (finishFromAddingPress(e, this) || tooFewPoints(this)) return;
    finish.call(this, e);
  };
}

function onLastPoint(handler, latlng) {
  const markers = handler._markers || [];
  if (!markers.length) return false;
  const last = handler._map.latLngToContainerPoint(markers[markers.length - 1].getLatLng());
  return last.distanceTo(handler._map.latLngToContainerPoint(latlng)) <= SAME_SPOT_PX;
}

function tooFewPoints(handler) {
  return (handler._markers || []).length < (handler.type === L.Draw.Polygon.TYPE ? 3 : 2);
}

function finishFromAddingPress(e, handler) {
  const a = DRAW.lastAdd;
  if (!a || !a.touch || DRAW.presses !== a.press) return false;
  const ll = (e && e.latlng) || handler._currentLatLng;
  if (!ll) return true;
  return handler._map.latLngToContainerPoint(ll).distanceTo(a.p) <= SAME_SPOT_PX;
}

// Enter closes the line or outline being drawn, as "Finish" does.
function finishOnEnter(e) {
  if (e.key !== 'Enter' || DRAW.mode !== 'draw' || e.target.closest('input, textarea, select, button, [contenteditable]')) return;
  const mode = DRAW.ctl && DRAW.ctl._toolbars.draw._activeMode;
  const handler = mode && mode.handler;
  if (!(handler instanceof L.Draw.Polyline)) return;
  e.preventDefault();
  handler.completeShape();
}

export function drawInit() {
  fixReadableArea();
  drawTexts();
  twoClickShape(L.Draw.Rectangle.prototype, 'Click the opposite corner.');
  twoClickShape(L.Draw.Circle.prototype, 'Click the edge point to set the size.');
  circleCreated();
  lineFinishGuard();
  document.addEventListener('keydown', finishOnEnter);
  // Corners move by dragging only. The plug-in deletes a corner on a plain click on its handle,
  // and the second press of a double click or double tap that finishes a shape lands on the
  // handle just made: the shape would be planned a corner short without a word.
  L.Edit.PolyVerticesEdit.prototype._onMarkerClick = function () {};
  // The plug-in's edit mode offers no vertex handles on outlines of more than 300 points either.
  const enableLayerEdit = L.EditToolbar.Edit.prototype._enableLayerEdit;
  L.EditToolbar.Edit.prototype._enableLayerEdit = function (e) {
    const layer = e.layer || e.target || e;
    if (shapePoints(layer).length > MAX_EDIT_POINTS) return;
    enableLayerEdit.call(this, e);
  };
  document.addEventListener('pointerdown', (e) => { DRAW.pointer = e.pointerType || 'mouse'; DRAW.presses += 1; }, true);
  DRAW.ctl = new L.Control.Draw({
    position: 'topright',
    draw: {
      polygon: { allowIntersection: false, showArea: true, shapeOptions: SHAPE_STYLE },
      rectangle: { shapeOptions: SHAPE_STYLE, showArea: true },
      circle: { shapeOptions: SHAPE_STYLE, showRadius: true },
      polyline: { shapeOptions: LINE_STYLE },
      marker: false,
      circlemarker: false,
    },
    edit: { featureGroup: LG.drawn, remove: true },
  });
  map.addControl(DRAW.ctl);
  map.on(L.Draw.Event.CREATED, onCreated);
  // The map library reads any two taps within 200 ms as a double tap, however far apart:
  // quick corners would zoom the map between them.
  map.on(L.Draw.Event.DRAWSTART, () => { DRAW.mode = 'draw'; editOff(); map.doubleClickZoom.disable(); });
  map.on(L.Draw.Event.DRAWSTOP, () => { DRAW.mode = ''; editOn(); map.doubleClickZoom.enable(); });
  map.on(L.Draw.Event.EDITSTART, () => { DRAW.mode = 'edit'; editOff(); });
  map.on(L.Draw.Event.EDITSTOP, () => { DRAW.mode = ''; editOn(); });
  map.on(L.Draw.Event.DELETESTART, () => { DRAW.mode = 'delete'; editOff(); });
  map.on(L.Draw.Event.DELETESTOP, () => { DRAW.mode = ''; editOn(); });
  map.on(L.Draw.Event.EDITED, onPluginEdited);
  map.on(L.Draw.Event.DELETED, onDeleted);
}

export function drawBusy() {
  return DRAW.mode !== '';
}

// A shape still being drawn when something else starts placing: finished when it has the points
// its shape needs (a line two, an outline three), else dropped, so that the next press on the map
// places what was asked for and never becomes a corner.
export function drawClose() {
  if (DRAW.mode !== 'draw') return;
  const mode = DRAW.ctl._toolbars.draw._activeMode;
  const handler = mode && mode.handler;
  if (!handler) return;
  if (handler instanceof L.Draw.Polyline) handler.completeShape();
  if (handler.enabled()) handler.disable();
}

function onCreated(e) {
  const layer = e.layer;
  DRAW.placedBy = DRAW.presses;
  if (e.layerType === 'polyline') {
    const pts = layer.getLatLngs().map((p) => [p.lat, p.lng]);
    if (P.mission_type === 'video') dollyTrack(pts);
    else setLine(pts);
    return;
  }
  if (e.layerType === 'rectangle') {
    const ring = layer.getLatLngs()[0].map((p) => [p.lat, p.lng]);
    setPoly(ring);
    return;
  }
  if (e.layerType === 'circle' && layer.qvCircle) {
    setPoly(layer.getLatLngs()[0].map((p) => [p.lat, p.lng]), layer.qvCircle);
    return;
  }
  setPoly(layer.getLatLngs()[0].map((p) => [p.lat, p.lng]));
}

// Outline points of a shape: [[lat, lon], …], a Leaflet layer or lat/lng objects.
export function shapePoints(shape) {
  let pts = shape;
  if (shape && typeof shape.getLatLngs === 'function') {
    pts = shape.getLatLngs();
    if (Array.isArray(pts[0])) pts = pts[0];
  }
  return (pts || []).map((p) => (Array.isArray(p) ? [Number(p[0]), Number(p[1])] : [p.lat, p.lng]));
}

// Takes an outline; circle = {c, e} when it came from a circle.
export function setPoly(shape, circle) {
  editOff();
  if (poly) LG.drawn.removeLayer(poly);
  setPolyLayer(null);
  const pts = shape ? shapePoints(shape) : [];
  if (pts.length >= 3) {
    setPolyLayer(L.polygon(pts, SHAPE_STYLE).addTo(LG.drawn));
    P.area_circle = circle ? JSON.stringify({ c: circle.c, e: circle.e }) : '';
  } else {
    P.area_circle = '';
  }
  shapeTaken(poly, 'grid');
}

// After an outline or line was taken: its mission type (panel rebuilt), styles, handles, a plan.
function shapeTaken(layer, type) {
  if (layer && P.mission_type !== type) {
    P.mission_type = type;
    requestRender();
  }
  styleShapes();
  editOn();
  requestReplan();
}

export function setLine(shape) {
  editOff();
  if (fline) LG.drawn.removeLayer(fline);
  setFlineLayer(null);
  const pts = shape ? shapePoints(shape) : [];
  if (pts.length >= 2) setFlineLayer(L.polyline(pts, LINE_STYLE).addTo(LG.drawn));
  shapeTaken(fline, 'facade');
}

// A line drawn in video mode: its points become the key points of the shot.
function dollyTrack(pts) {
  HOOK.vidTrackFromLine(pts);
}

export function redrawHalo() {
  if (!LG.halo) return;
  LG.halo.clearLayers();
  if (poly) L.polygon(poly.getLatLngs(), HALO_STYLE).addTo(LG.halo);
  if (fline) L.polyline(fline.getLatLngs(), HALO_STYLE).addTo(LG.halo);
  LG.halo.bringToBack();
}

// ---- direct editing ----

function handleSize() {
  const touch = document.documentElement.classList.contains('rc') || matchMedia('(pointer: coarse)').matches;
  return touch ? 28 : 18;
}

export function editOff() {
  LG.handles && LG.handles.clearLayers();
  for (const layer of [poly, fline]) {
    if (layer && layer.editing && layer.editing.enabled()) layer.editing.disable();
    if (layer) layer.off('edit', onVertexEdit);
  }
}

export function editOn() {
  editOff();
  if (drawBusy() || !map) return;
  const circle = parseCircle(P.area_circle);
  if (poly && circle) {
    circleHandles(circle);
  } else if (poly && shapePoints(poly).length <= MAX_EDIT_POINTS) {
    vertexEditing(poly);
  }
  if (fline && shapePoints(fline).length <= MAX_EDIT_POINTS) vertexEditing(fline);
}

function vertexEditing(layer) {
  if (!layer.editing) return;
  const size = handleSize();
  const icon = L.divIcon({ iconSize: [size, size], className: 'leaflet-div-icon leaflet-editing-icon qv-vertex' });
  layer.options.poly = { icon, touchIcon: icon };
  layer.editing.enable();
  layer.on('edit', onVertexEdit);
}

function onVertexEdit(e) {
  if (e.target === poly) P.area_circle = '';
  afterShapeEdit();
}

function afterShapeEdit() {
  redrawHalo();
  saveParams();
  requestHistStep();
  requestReplan();
}

function circleHandles(circle) {
  const size = handleSize();
  const icon = (cls) => L.divIcon({ className: 'qv-handle ' + cls, iconSize: [size, size], iconAnchor: [size / 2, size / 2] });
  const centre = L.marker(circle.c, { icon: icon('ctr'), draggable: true, zIndexOffset: 900 })
    .bindTooltip('Circle centre - drag to move').addTo(LG.handles);
  const edge = L.marker(circle.e, { icon: icon('edge'), draggable: true, zIndexOffset: 900 })
    .bindTooltip('Circle edge - drag to resize').addTo(LG.handles);
  let c = circle.c.slice();
  let e = circle.e.slice();
  const follow = () => {
    const r = circleRadius(c, e);
    if (poly) poly.setLatLngs(circlePoints(c, r));
    redrawHalo();
  };
  centre.on('drag', () => {
    const p = centre.getLatLng();
    e = [e[0] + p.lat - c[0], e[1] + p.lng - c[1]];
    c = [p.lat, p.lng];
    edge.setLatLng(e);
    follow();
  });
  edge.on('drag', () => {
    const p = edge.getLatLng();
    e = [p.lat, p.lng];
    follow();
  });
  const release = () => {
    const r = circleRadius(c, e);
    P.area_circle = JSON.stringify({ c, e: circleNorth(c, r) });
    if (poly) poly.setLatLngs(circlePoints(c, r));
    afterShapeEdit();
  };
  centre.on('dragend', release);
  edge.on('dragend', release);
}

// The plug-in's own edit mode: a moved circle vertex turns the outline into a plain polygon.
function onPluginEdited(e) {
  e.layers.eachLayer((layer) => {
    if (layer === poly) P.area_circle = '';
  });
  afterShapeEdit();
}

function onDeleted(e) {
  e.layers.eachLayer((layer) => {
    if (layer === poly) { setPolyLayer(null); P.area_circle = ''; }
    if (layer === fline) setFlineLayer(null);
  });
  redrawHalo();
  requestReplan();
}
