// The test interface: what the browser tests read and drive, put on
// window.QVTest only when the test harness opened the page with its flag.
// The page's state that is reassigned (P, last, the map layers) is read
// through getters, so a test always sees the current value.

import { capCalcModel, closeDlg, fastModel, legTime, openTut, overlapFactor } from './aids.js';
import { panelBuilt } from './boot.js';
import { isCompact, openSection, syncRail } from './compact.js';
import { infoColumns } from './compact_tools.js';
import { DRAW, setLine, setPoly, shapePoints } from './draw.js';
import { GAP, gapMinimum } from './gaps.js';
import { HIST, histPush, undo } from './history.js';
import { LG, fitAll, map, setPoi, setTakeoff } from './map.js';
import { MSG, isCritical, parseMarkers, toast } from './messages.js';
import { OPEN_STATE, camIds, limitsFor, render, set, syncSlider } from './panel.js';
import { CONTROL_INDEX, SHUTTERS, gsdCap, shutterText } from './panel_schema.js';
import { PLAN, busy, doPlan, payload, planIdle, replan } from './plan.js';
import { PRESET_LIB } from './preset_library.js';
import { applyPreset, loadPresets, userPresetList } from './presets.js';
import { PROJ, editorGeom, pjList, projectActivate, projectDelete, projectNew, restoreStoreCur, setEditorGeom, snapObj, storeCur, storeData, storeLoad, storeSave } from './projects.js';
import { RC, rcUpload } from './rc_panel.js';
import { RESULTS, cardsBuild, draw, resultsClear } from './results.js';
import { KEPT, keptBusy, keptSettled } from './kept.js';
import { openCfg } from './settings_dialog.js';
import { CAMS, CFG, CFG_BUILTIN, DEFAULTS, DORDER, DRONES, FACTORY, P, STORE_INFO, USER_PRESETS, WRITE_ROUTES, apiHeaders, esc, fline, fx, getJson, last, poi, poly, post, sendsWaiting, setLast, setPoiLayer, setTplB64, tplB64 } from './state.js';
import { localMidnight, sunDay, sunPos, wxBadge, wxRating } from './sun.js';
import { TL } from './timeline.js';
import { VG } from './video_editor.js';
import { VIEW, viewCentre, viewSet } from './view.js';
import { V3, build3D } from './view3d.js';
import { WX } from './weather.js';
import { ZN, zonesList, zonesStore } from './zones.js';

export function exposeTestApi() {
  if (window.__qvTestApi !== true) return;
  const api = {
    capCalcModel, closeDlg, fastModel, legTime, openTut, overlapFactor,
    isCompact, openSection, syncRail,
    infoColumns,
    DRAW, setLine, setPoly, shapePoints,
    GAP, gapMinimum,
    HIST, histPush, undo,
    LG, fitAll, setPoi, setTakeoff,
    MSG, isCritical, parseMarkers, toast,
    OPEN_STATE, camIds, limitsFor, render, set, syncSlider,
    CONTROL_INDEX, SHUTTERS, gsdCap, shutterText,
    PLAN, busy, doPlan, payload, replan,
    // True when no plan is waiting, on its way or being drawn, no forecast will
    // plan again, and nothing already set in motion will still send a request
    // (a history step, the autosave, a write of what is kept waiting or on its way).
    idle: () => planIdle() && !sendsWaiting() && !keptBusy(),
    PRESET_LIB,
    applyPreset, loadPresets, userPresetList,
    PROJ, editorGeom, pjList, projectActivate, projectDelete, projectNew, setEditorGeom, snapObj, storeData, storeLoad, storeSave,
    RC, rcUpload,
    RESULTS, cardsBuild, draw, resultsClear,
    KEPT,
    // What changed in the settings and the working state goes as when the page
    // is left; resolves once it has reached the server. With `stop`, nothing is
    // sent after (the harness, as a test ends).
    settleKept: keptSettled,
    openCfg,
    CFG_BUILTIN, WRITE_ROUTES, apiHeaders, esc, fx, getJson, post,
    localMidnight, sunDay, sunPos, wxBadge, wxRating,
    TL,
    VG,
    VIEW, viewCentre, viewSet,
    V3, build3D,
    WX,
    ZN, zonesList, zonesStore,
    get panelBuilt() { return panelBuilt; },
    get map() { return map; },
    get storeCur() { return storeCur; },
    set storeCur(value) { restoreStoreCur(value); },
    get CAMS() { return CAMS; },
    get CFG() { return CFG; },
    get DEFAULTS() { return DEFAULTS; },
    get DORDER() { return DORDER; },
    get DRONES() { return DRONES; },
    get FACTORY() { return FACTORY; },
    get P() { return P; },
    get STORE_INFO() { return STORE_INFO; },
    get USER_PRESETS() { return USER_PRESETS; },
    get fline() { return fline; },
    get last() { return last; },
    set last(value) { setLast(value); },
    get poi() { return poi; },
    set poi(value) { setPoiLayer(value); },
    get poly() { return poly; },
    get tplB64() { return tplB64; },
    set tplB64(value) { setTplB64(value); },
  };
  Object.defineProperty(window, 'QVTest', { value: Object.freeze(api) });
}
