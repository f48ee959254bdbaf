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

// Map workspace: turns the four layer toggles into shown or hidden layers, the
// outline halo, and the point-of-interest circle after obj_diameter changed.
function applyLayers() {}
function redrawHalo() {}

// Planning cycle: draws an answer, clears the drawing when there is nothing to
// plan, the busy pill.
function draw() {}
function clearPlan() {}
function busy() {}

// Weather: loads the forecast, when none was loaded yet, as "Flight
// conditions" opens.
function wxOpen() {}

// History: one undo step after an edit, and the first state at boot.
function histStep() {}
function histInit() {}

// Message centre. Until it exists a message is logged in the messages list
// as plain text, newest first; critical ones also pop up.
function toast(texts, level) {
  const list = Array.isArray(texts) ? texts : [texts];
  for (const text of list) {
    const row = document.createElement('div');
    row.className = `msg ${level || 'warn'}`;
    row.textContent = String(text);
    $('msgl').prepend(row);
    if (level === 'bad') {
      const pop = row.cloneNode(true);
      pop.className = 'toast crit';
      pop.textContent = `⛔ ${text}`;
      $('toasts').append(pop);
    }
  }
}
