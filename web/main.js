// The page's entry: wires the features into the shared hooks in a fixed
// order (the order their parts run in on start, on every panel rebuild and
// after every set()), then boots once the document is parsed.

// The bundle is a classic script: this makes it strict, as the modules are.
'use strict';

import { $, ON_RENDER, ON_SET, ON_START, setAsks, setHooks } from './state.js';
import { setMsgDrawerOpen, setPickValueCheck } from './messages.js';
import { mapInit, mapOnRender, mapOnSet } from './map.js';
import { bindMessages } from './message_box.js';
import { bindMissionList, cardsFit, draw, resultsTypeCheck, staleShow } from './results.js';
import { bindIo } from './io.js';
import { doPlan, replan } from './plan.js';
import { paramText, pickValueAllowed, render } from './panel.js';
import { histPush, histStep } from './history.js';
import { tutorialRow, updPlanBoxes } from './aids.js';
import { fillPresetBox } from './presets.js';
import { activeMissionName, bindProjects, pjList } from './projects.js';
import { recipeInsert, vidPanelFill, vidTrackFromLine } from './video_editor.js';
import { shotsInit, shotsOnSet } from './shot_joins.js';
import { bindCompact, closeFly, compactOnRender, compactPanel, flyIsOpen } from './compact.js';
import { bindCompactTools, compactEditMission, footSync, navBtnSync } from './compact_tools.js';
import { bindFloat } from './float_layout.js';
import { settingsInit } from './settings.js';
import { bindCfgButton, cfgText, openCfg } from './settings_dialog.js';
import { rcAssign, rcInit, rcRender } from './rc_panel.js';
import { zonesBox, zonesInit } from './zones.js';
import { gapBox, gapsInit } from './gaps.js';
import { wxInit, wxNow, wxOpen, wxRender } from './weather.js';
import { tlHeading } from './timeline.js';
import { vAt, vidPlaySync, videoPreviewRedraw, videoTrackDim } from './video.js';
import { VID_RECIPES } from './video_model.js';
import { V3, v3dFollow } from './view3d.js';
import { ON_KEPT_LINK, keptInit } from './kept.js';
import { boot } from './boot.js';
import { exposeTestApi } from './test_api.js';

setAsks({ replan, render, histStep, histNow: histPush });
keptInit({ param: paramText, setting: cfgText });
ON_KEPT_LINK.push(staleShow);
setHooks({
  V3, VID_RECIPES, activeMissionName, cardsFit, closeFly, compactEditMission, compactPanel,
  doPlan, draw, navBtnSync, openCfg, rcAssign, recipeInsert, tlHeading, v3dFollow,
  vAt, vidPlaySync, vidTrackFromLine, videoPreviewRedraw, videoTrackDim, wxNow, wxOpen,
});
ON_START.push(mapInit);
ON_START.push(bindMessages);
ON_START.push(bindMissionList);
ON_START.push(() => bindIo());
ON_RENDER.push(mapOnRender);
ON_RENDER.push(() => bindIo($('locBox')));
ON_SET.push(mapOnSet);
ON_RENDER.push(updPlanBoxes);
ON_RENDER.push(resultsTypeCheck);
ON_RENDER.push(tutorialRow);
ON_RENDER.push(fillPresetBox);
ON_START.push(bindProjects);
ON_RENDER.push(pjList);
ON_START.push(shotsInit);
ON_RENDER.push(vidPanelFill);
ON_SET.push(shotsOnSet);
ON_START.push(bindCompact);
setMsgDrawerOpen(() => flyIsOpen('msgs'));
setPickValueCheck(pickValueAllowed);
ON_RENDER.push(compactOnRender);
ON_START.push(bindCompactTools);
ON_RENDER.push(footSync);
ON_START.push(bindFloat);
ON_START.push(settingsInit);
ON_START.push(bindCfgButton);
ON_RENDER.push(rcRender);
ON_START.push(rcInit);
ON_START.push(zonesInit);
ON_RENDER.push(zonesBox);
ON_START.push(gapsInit);
ON_RENDER.push(gapBox);
ON_START.push(wxInit);
ON_RENDER.push(wxRender);

exposeTestApi();
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => boot());
else boot();
