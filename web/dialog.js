// What every dialog of the page does with the keys, as desktop programs do: on
// opening its first field takes the focus with its text selected; Enter in a
// one-line field does the dialog's main action (or the action of the field's
// own button, named by data-enter); Escape closes it as its own close does.
// The on-screen keyboard's Enter arrives as the same keydown.

import { $ } from './state.js';

const ONE_LINE = new Set(['text', 'search', 'number', 'email', 'url', 'tel', 'password']);
const FIELDS = 'input:not([type=hidden]):not([disabled]), select:not([disabled]), textarea:not([disabled])';

function oneLine(el) {
  if (el.tagName === 'INPUT') return ONE_LINE.has(el.type);
  // A list of choices (Open…) answers Enter with its choice.
  return el.tagName === 'SELECT' && (el.size > 1 || el.multiple);
}

// The modal dialog on screen, or null.
function modalShown() {
  const dlg = $('dlg');
  return dlg && dlg.classList.contains('on') ? $('dlgBox') : null;
}

// Gives the dialog in `root` its keys. actions: main (may be absent), close,
// and first (the field to focus, else the first field). With focus false the
// focus stays where it is (a dialog drawn again while open).
export function dialogKeys(root, actions, focus = true) {
  if (!root) return;
  root.qvDialog = actions;
  root.dataset.keys = '';
  for (const el of root.querySelectorAll(FIELDS)) {
    if (el.tagName === 'INPUT' && ONE_LINE.has(el.type) && !el.hasAttribute('enterkeyhint')) el.setAttribute('enterkeyhint', el.dataset.enter || !actions.main ? 'done' : 'go');
  }
  if (!focus) return;
  const first = actions.first || root.querySelector(FIELDS);
  if (first) {
    first.focus();
    if (typeof first.select === 'function' && first.tagName === 'INPUT') first.select();
  } else {
    // Nothing to type in: the dialog itself takes the keys.
    root.tabIndex = -1;
    root.focus();
  }
}

// Closed without a change: the field being typed in lets go of its text
// unheard (leaving a field would otherwise take what was typed).
function dropTyping(root) {
  const field = document.activeElement;
  if (!field || field === root || !root.contains(field)) return;
  const hush = (ev) => ev.stopImmediatePropagation();
  field.addEventListener('change', hush, true);
  field.blur();
  field.removeEventListener('change', hush, true);
}

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' && e.key !== 'Escape') return;
  // A held key repeats: the action is done once.
  if (e.defaultPrevented || e.isComposing || e.repeat) return;
  const root = (e.target.closest && e.target.closest('[data-keys]')) || modalShown();
  const actions = root && root.qvDialog;
  if (!actions) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    dropTyping(root);
    actions.close();
    return;
  }
  const field = e.target;
  if (!root.contains(field) || !oneLine(field) || e.shiftKey || e.altKey || e.ctrlKey || e.metaKey) return;
  const own = field.dataset.enter ? $(field.dataset.enter) : null;
  if (!own && !actions.main) return;
  e.preventDefault();
  if (own) own.click();
  else actions.main();
});
