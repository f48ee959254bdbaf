// Where the video editor, the timeline and the 3D view join the page: boot,
// every panel rebuild, the setter, the data-act listener and the plan cycle.

import { ACTIONS } from './panel.js';
import { vgInit, vidCamHint, vidGuideToggle, vidIsVideo, vidListBuild, vidRedraw } from './video_editor.js';
import { vidCardsFill, vidPreviewFill } from './video.js';
import { tlBuild, tlInit } from './timeline.js';
import { build3D, v3dInit } from './view3d.js';

export function shotsInit() {
  vgInit();
  tlInit();
  v3dInit();
  ACTIONS.vgo = vidGuideToggle;
}
export function shotsOnSet(key) {
  if (!vidIsVideo()) return;
  if (key === 'vid_cam') {
    const hint = document.querySelector('.vcamhint');
    if (hint) hint.textContent = vidCamHint();
    vidListBuild();
  } else if (key === 'vid_closed') vidRedraw();
}

// Nothing to plan: an empty timeline, no video cards, an empty preview.
export function tlClear() {
  tlBuild(null);
  vidCardsFill(null);
  vidPreviewFill();
}

// A new answer while the 3D view is open.
export function view3dRefresh() {
  build3D();
}
