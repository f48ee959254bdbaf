// Joins from the map workspace and the planning cycle to page parts that are not
// written yet (video shot editor, timeline and 3D view, weather, projects, compact
// layout). The file that owns a feature defines the function and deletes
// its entry here (the lint's no-redeclare finds a pair). Each one does nothing.

// Remote controller: slot assignment when the number of missions changed.
function rcAssign() {}

// Compact layout: its drawers (closed while placing; the messages drawer's state).
function closeDrawers() {}
function drawerOpen() { return false; }
function openDrawer() {}
