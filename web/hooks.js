// Joints to page files that are not written yet. Each function below is called
// by the shell, the panel or the plan cycle; the file that owns the feature
// defines it and deletes its entry here (the lint's no-redeclare finds a pair).

// Help texts (panel aids): tooltip of a parameter key and of a section title,
// and the info box at the top of a section's body.
function paramTip() {
  return '';
}
function sectionTip() {
  return '';
}
function infoBox() {
  return '';
}

// Panel aids: the pictograms, the capture calculator and the resume readout.
function updAids() {}

// Weather: loads the forecast, when none was loaded yet, as "Flight
// conditions" opens.
function wxOpen() {}

// History: one undo step after an edit, and the first state at boot.
function histStep() {}
function histInit() {}
