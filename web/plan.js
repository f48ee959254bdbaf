// The planning cycle: every edit calls replan(), which sends one plan request 220 ms
// after the last edit; only the newest request's answer is drawn. Also the request
// body, the "nothing to plan" reset and the check of an answer before it is drawn.

import { $, HOOK, P, fline, last, llOf, poi, poly, requestHistStep, sendCancel, sendLater, setLast, takeoff, tplB64 } from './state.js';
import { saveParams } from './kept.js';
import { planFetch, planWorker } from './plan_fetch.js';
import { viewMain } from './view.js';
import { LG, askEval, askReset, jsonList } from './map.js';
import { redrawHalo, shapePoints } from './draw.js';
import { RESULTS, dotsPainting, draw, forecastWait, nextTask, refusalShow, resultsClear } from './results.js';
import { toast } from './messages.js';
import { adviceCards, fastDelivered, fastPromise, updAids } from './aids.js';
import { pjChain, pjHasGeometry, pjOutlines } from './projects.js';
import { videoRedraw } from './video_editor.js';
import { tlBuild } from './timeline.js';
import { tlClear, view3dRefresh } from './shot_joins.js';
import { zonesRedraw } from './zones.js';
import { WX, wxEnsure, wxFollow, wxNow, wxPending } from './weather.js';

// timer: the re-plan waiting for edits to settle (0 when none); running: doPlan calls not yet finished.
export const PLAN = { timer: 0, seq: 0, running: 0 };
const REPLAN_MS = 220;

export function replan() {
  redrawHalo();
  saveParams();
  requestHistStep();
  busy(true);
  // The plan worker starts with the first edit, so it is ready when the request leaves.
  planWorker();
  sendCancel(PLAN.timer);
  PLAN.timer = sendLater(() => {
    PLAN.timer = 0;
    doPlan();
  }, REPLAN_MS);
}

// Nothing that will change the drawn plan is under way: no re-plan waiting,
// no plan on its way or being drawn (its dots painted to the last, the steps
// after drawing run), and no forecast coming whose arrival plans again.
export function planIdle() {
  return !PLAN.timer && PLAN.running === 0 && !dotsPainting() && WX.state !== 'loading';
}

export function busy(on) {
  let el = $('busy');
  if (!el) {
    if (!on) return;
    el = document.createElement('div');
    el.id = 'busy';
    el.innerHTML = '<span class="spin"></span>Calculating…';
    viewMain().appendChild(el);
  }
  el.classList.toggle('on', on);
}

// Weather values laid over the parameters when a forecast is loaded.
function weatherParams(params, wx) {
  if (!wx) return params;
  const out = { ...params };
  if (Number.isFinite(wx.sun_elev)) out.sun_elev = wx.sun_elev;
  if (Number.isFinite(wx.cloud)) out.cloud = wx.cloud;
  const ws = Number(params.wind_speed);
  out.wind_speed = ws >= 0 ? ws : (wx.wind120 ?? wx.wind10 ?? 0);
  const wd = Number(params.wind_dir);
  out.wind_dir = wd >= 0 ? wd : (wx.dir120 ?? -1);
  return out;
}

export function payload(extra) {
  const body = {
    polygon: poly ? shapePoints(poly) : null,
    facade: fline ? shapePoints(fline) : null,
    poi: llOf(poi),
    takeoff: llOf(takeoff),
    params: weatherParams(JSON.parse(JSON.stringify(P)), wxNow()),
    template: tplB64 || null,
    name: $('fname') ? $('fname').value : '',
  };
  const chain = pjChain();
  if (chain) body.chain = chain;
  return Object.assign(body, extra || {});
}

// Whether the drawing holds what the mission type needs (project mode asks its owner).
export function hasGeometry(ignoreProject) {
  if (!ignoreProject) {
    const pj = pjHasGeometry();
    if (pj !== null) return pj;
  }
  switch (P.mission_type) {
    case 'grid': return !!poly;
    case 'orbit': case 'pano': case 'footprint': return !!poi;
    case 'video': return jsonList(P.vpts).length >= 2;
    case 'facade': return !!fline;
    default: return !!poly;
  }
}

// Nothing to plan: the drawing, cards, rows and list are emptied and the answer forgotten.
function clearPlan() {
  for (const g of ['path', 'photos', 'fp', 'cov', 'hl', 'wp', 'air']) LG[g].clearLayers();
  resultsClear();
  setLast(null);
  forecastWait(false);
  tlClear();
  askReset();
}

const UNANSWERED_STALE = 'Dimmed: the last plan that worked - the planner did not answer; check that Quorvane is still running.';

export async function doPlan(extra) {
  const seq = ++PLAN.seq;
  PLAN.running++;
  busy(true);
  try {
    videoRedraw();
    zonesRedraw();
    pjOutlines();
    if (!hasGeometry()) {
      clearPlan();
      return;
    }
    wxFollow();
    const withWeather = wxNow() !== null;
    const promise = fastPromise();
    const sent = payload(extra);
    const got = await planFetch(sent);
    if (seq !== PLAN.seq || !got) return;
    const answer = got.answer;
    if (answer && typeof answer.error === 'string') {
      fastDelivered(null, promise);
      refusalShow(answer.error, sent.params.mission_type);
      return;
    }
    const fault = got.fault;
    if (fault) {
      toast(`The plan answer could not be drawn: ${fault}. Plan again, and report it if it repeats.`, 'bad');
      return;
    }
    setLast(answer, sent.params);
    draw(answer, sent);
    // Planned without the forecast that is coming (or came meanwhile, and plans again).
    forecastWait(!withWeather && (wxPending() || wxNow() !== null));
    // The steps after drawing run as tasks of their own, so that input and
    // painting get in between; a newer answer drawn meanwhile runs them itself.
    const steps = [() => { updAids(); tlBuild(answer); },
      () => { askEval(answer); adviceCards(answer); fastDelivered(answer, promise); HOOK.rcAssign(answer); wxEnsure(withWeather); },
      () => view3dRefresh(answer)];
    for (const step of steps) {
      await nextTask();
      if (last !== answer) return;
      step();
    }
    // The busy pill stays until the large layers are painted.
    await RESULTS.painted;
  } catch (err) {
    if (seq !== PLAN.seq) return;
    // Not running: said in words, and the figures of the last plan dimmed, as for a refused plan.
    if (err && err.unanswered) refusalShow(err.message, P.mission_type, UNANSWERED_STALE);
    else toast('Planning failed: ' + (err && err.message ? err.message : String(err)), 'bad');
  } finally {
    PLAN.running--;
    if (seq === PLAN.seq) busy(false);
  }
}

// ---- checking an answer before anything is drawn ----

export function finiteList(v, width) {
  if (!Array.isArray(v)) return false;
  for (const p of v) {
    if (!Array.isArray(p) || p.length < width) return false;
    for (let i = 0; i < width; i++) if (!Number.isFinite(p[i])) return false;
  }
  return true;
}

// What is wrong with an answer (a short text), or '' when it can be drawn whole.
export function answerFault(a) {
  if (!a || typeof a !== 'object' || Array.isArray(a)) return 'the answer is not an object';
  if (!Array.isArray(a.missions)) return 'the missions are missing';
  if (!Array.isArray(a.warnings)) return 'the warnings are missing';
  if (a.stats !== null && typeof a.stats !== 'object') return 'the statistics are missing';
  for (let i = 0; i < a.missions.length; i++) {
    const fault = missionFault(a.missions[i], `mission ${i + 1}`);
    if (fault) return fault;
  }
  return coverageFault(a.coverage) || statsFault(a.stats || {});
}

// What is wrong with one mission of an answer, or ''.
export function missionFault(m, name) {
  if (!m || typeof m !== 'object') return `${name} is not an object`;
  if (!finiteList(m.path, 2)) return `${name} has a path point without a finite position`;
  if (!finiteList(m.photos, 2)) return `${name} has a photo without a finite position`;
  if (m.path3d !== undefined && m.path3d !== null && (!finiteList(m.path3d, 3) || m.path3d.length !== m.path.length)) {
    return `${name} has fewer path heights than path points`;
  }
  if (!finiteList(m.photos3d, 5) || m.photos3d.length !== m.photos.length) {
    return `${name} has fewer photo poses than photos`;
  }
  if (Array.isArray(m.footprints) && m.footprints.length && m.footprints.length !== m.photos.length) {
    return `${name} has fewer footprints than photos`;
  }
  if (Array.isArray(m.footprints)) {
    for (const f of m.footprints) if (f !== null && !finiteList(f, 2)) return `${name} has a footprint corner that is not a finite position`;
  }
  for (const k of ['time_min', 'distance_km', 'waypoints']) {
    if (!Number.isFinite(m[k])) return `${name} has no finite ${k}`;
  }
  return '';
}

// What is wrong with the coverage grid (none is fine), or ''.
export function coverageFault(cov) {
  if (!cov) return '';
  if (!(cov.nx > 0 && cov.ny > 0 && Number.isInteger(cov.nx) && Number.isInteger(cov.ny))) return 'the coverage grid has no size';
  if (!Array.isArray(cov.counts) || cov.counts.length < cov.nx * cov.ny) return 'the coverage grid has fewer cells than its size';
  if (!finiteList(cov.bounds, 2) || cov.bounds.length !== 2) return 'the coverage grid has no bounds';
  return '';
}

// A statistic the answer gives that is not a finite number, or ''.
export function statsFault(s) {
  for (const k of ['photos', 'total_time_min', 'distance_km', 'missions']) {
    if (k in s && !Number.isFinite(s[k])) return `the statistic ${k} is not finite`;
  }
  return '';
}
