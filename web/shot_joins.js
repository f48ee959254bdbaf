// Where the video editor, the timeline and the 3D view join the page: boot,
// every panel rebuild, the setter, the data-act listener and the plan cycle.

ON_START.push(() => {
  vgInit();
  tlInit();
  v3dInit();
});
ON_RENDER.push(vidPanelFill);
ON_SET.push((key) => {
  if (!vidIsVideo()) return;
  if (key === 'vid_cam') {
    const hint = document.querySelector('.vcamhint');
    if (hint) hint.textContent = vidCamHint();
    vidListBuild();
  } else if (key === 'vid_closed') vidRedraw();
});
ACTIONS.vgo = vidGuideToggle;

// Nothing to plan: an empty timeline, no video cards, an empty preview.
function tlClear() {
  tlBuild(null);
  vidCardsFill(null);
  vidPreviewFill();
}

// A new answer while the 3D view is open.
function view3dRefresh() {
  build3D();
}
