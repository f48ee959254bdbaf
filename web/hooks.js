// Joints to page files that are not written yet. Each function below is called
// by the shell, the panel or the plan cycle; the file that owns the feature
// defines it and deletes its entry here (the lint's no-redeclare finds a pair).

// Weather: loads the forecast, when none was loaded yet, as "Flight
// conditions" opens.
function wxOpen() {}
