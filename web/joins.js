// Joins from the map workspace and the planning cycle to page parts that are not
// written yet (video shot editor, timeline and 3D view, weather, projects, compact
// layout). The file that owns a feature defines the function and deletes
// its entry here (the lint's no-redeclare finds a pair). Each one does nothing.

// Video shot editor: draws a video answer (true when drawn), redraws the editor and
// its list, the shot preview at its current time, and dims the flat track.
function drawVideo() { return false; }
function videoRedraw() {}
function videoPreviewRedraw() {}
function videoTrackDim() {}

// Timeline and 3D view: the current flight heading (null without one), rebuild and
// clear after a plan, and the open 3D view rebuilt with a new answer.
function tlHeading() { return null; }
function tlBuild() {}
function tlClear() {}
function view3dRefresh() {}

// Weather: the loaded forecast's current values ({sun_elev, cloud, wind120, wind10,
// dir120}) or null, and loading one when none was loaded yet.
function wxNow() { return null; }
function wxEnsure() {}

// Detail zones drawn on the map before each request.
function zonesRedraw() {}

// Remote controller: slot assignment when the number of missions changed.
function rcAssign() {}

// Compact layout: its drawers (closed while placing; the messages drawer's state).
function closeDrawers() {}
function drawerOpen() { return false; }
function openDrawer() {}
