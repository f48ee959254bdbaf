// Joins from the map workspace and the planning cycle to page parts that are not
// written yet (video shot editor, timeline and 3D view, weather, projects, compact
// layout). The file that owns a feature defines the function and deletes
// its entry here (the lint's no-redeclare finds a pair). Each one does nothing.

// Weather: the loaded forecast's current values ({sun_elev, cloud, wind120, wind10,
// dir120}) or null, and loading one when none was loaded yet.
function wxNow() { return null; }
function wxEnsure() {}

// Detail zones drawn on the map before each request.
function zonesRedraw() {}

