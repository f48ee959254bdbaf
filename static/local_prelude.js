// Sets the page's configuration object QV from the index page's meta tags
// before app.js runs; this edition has no accounts, so the user chip is hidden.
(function () {
  'use strict';
  function meta(name) {
    const tag = document.querySelector('meta[name="' + name + '"]');
    return tag ? tag.getAttribute('content') || '' : '';
  }
  window.QV = {
    uid: 'local',
    csrf: '',
    version: meta('qv-version'),
    user: 'Local edition',
    tiles: meta('qv-tiles'),
  };
  function hideUserChip() {
    const chip = document.getElementById('userChip');
    if (chip) chip.hidden = true;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', hideUserChip);
  else hideUserChip();
})();
