// Joins from the map workspace and the planning cycle to page parts that are not
// written yet (video shot editor, timeline and 3D view, weather, projects, compact
// layout, panel aids). The file that owns a feature defines the function and deletes
// its entry here (the lint's no-redeclare finds a pair). Each one does nothing.

// Weather: the loaded forecast's current values ({sun_elev, cloud, wind120, wind10,
// dir120}) or null, and loading one when none was loaded yet.
function wxNow() { return null; }
function wxEnsure() {}

// Detail zones drawn on the map before each request.
function zonesRedraw() {}

// Projects: in project mode the chain of enabled missions and whether any has geometry
// (null outside project mode), the other missions' outlines, the project list after a
// drawing, and the parameters of a project mission by index or name (null when none).
function pjChain() { return null; }
function pjHasGeometry() { return null; }
function pjOutlines() {}
function pjList() {}
function pjMissionNames() { return []; }
function pjMissionParams() { return null; }
function pjMissionByName() { return null; }

// Panel aids after a drawing: the fastest-capture box, the flight-order list and
// the camera and video advice cards.
function fastBox() {}
function orderList() {}
function adviceCards() {}

// Remote controller: slot assignment when the number of missions changed.
function rcAssign() {}

// Compact layout: its drawers (closed while placing; the messages drawer's state).
function closeDrawers() {}
function drawerOpen() { return false; }
function openDrawer() {}
