// Every dialog of the page answers the keys as desktop programs do: opened,
// its first field has the focus with its text selected; Enter in a one-line
// field does the dialog's main action (checked by the request it sends);
// Escape closes it without a change and sends nothing. On the desktop with a
// keyboard (text at 100 %), and in the compact layout (150 %) opened by taps,
// Enter coming as the on-screen keyboard sends it.
import assert from 'node:assert/strict';
import { idle, shot, useSuite } from './harness.mjs';
import { DESKTOP } from './map_util.mjs';

const suite = useSuite();
const COMPACT = { qv_cfg: JSON.stringify({ tap_start: false, fs_start: false, text_size: 150 }) };

async function booted(page) {
  await page.waitForFunction(() => typeof QVTest.panelBuilt === 'boolean' && QVTest.panelBuilt && QVTest.map !== null);
  await idle(page);
}

// The store and settings requests the page sends from now on.
function watchRequests(page) {
  const seen = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/store/') || (url.pathname === '/api/settings' && r.method() === 'POST')) {
      seen.push({ path: url.pathname, query: url.search, body: r.postData() ? r.postDataJSON() : null });
    }
  });
  return seen;
}

// In the compact layout a dialog opens from the rail's "More" list.
async function fromMore(page, act) {
  await page.locator('#rMore').tap();
  await page.locator(`#rPop [data-r="${act}"]`).tap();
}

// The presets' "New" in the settings panel (compact: its drawer).
async function newPreset(page, touch) {
  if (touch) {
    if (!(await page.locator('aside.fly-on').count())) await page.locator('#rail [data-r="panel"]').tap();
    await page.waitForFunction(() => document.querySelector('aside.fly-on') && document.getAnimations().length === 0);
    const presets = page.locator('#panel .sec[data-sec="Presets"]');
    if (!(await presets.evaluate((el) => el.classList.contains('open')))) await presets.locator('> .sech').tap();
    await page.locator('#pNew').scrollIntoViewIfNeeded();
    await page.locator('#pNew').tap();
  } else {
    await page.locator('#pNew').click();
  }
}

// A saved project to open, seeded through the store (Open… needs one to list).
const SEEDED = 'Seeded field';
function seedProject(page) {
  return page.evaluate((name) => QVTest.storeSave(name, 'project', true), SEEDED);
}

// name, how it opens (touch: by taps), the field with the focus (id, or '' for
// the dialog itself, and the value it shows selected), what Enter is checked
// by (null: no one-line field), and whether the dialog shows.
const DIALOGS = [
  {
    name: 'Save as',
    open: (page, touch) => (touch ? fromMore(page, 'save') : page.keyboard.press('Control+s')),
    focus: 'stName', selected: 'survey', shown: '#dlg.on #stName',
    enter: {
      type: 'North field 7',
      sent: (r) => r.path === '/api/store/save' && r.body.name === 'North field 7' && r.body.kind === 'project',
    },
  },
  {
    name: 'Open…',
    seed: seedProject,
    open: (page, touch) => (touch ? fromMore(page, 'open') : page.locator('#bOpen').click()),
    focus: 'stList', shown: '#dlg.on #stList',
    enter: {
      sent: (r) => r.path === '/api/store/load' && new URLSearchParams(r.query).get('name') === SEEDED,
    },
  },
  {
    name: 'App settings',
    open: (page, touch) => (touch ? fromMore(page, 'cfg') : page.locator('#toCfg').click()),
    focus: 'cf_orient_sense', shown: '#dlg.on #cfgClose',
    // The least altitude of the slider range, typed into its field.
    enter: {
      field: '[data-lim="altitude"][data-b="0"]', type: '7',
      sent: (r) => r.path === '/api/settings' && r.body.cfg && r.body.cfg.limits && r.body.cfg.limits.altitude && r.body.cfg.limits.altitude[0] === 7,
    },
  },
  {
    name: 'Tutorials',
    open: (page, touch) => (touch ? fromMore(page, 'tut') : page.locator('[data-tut="type"]').first().click()),
    focus: '', shown: '#dlg.on #tutClose',
    enter: null,
  },
  {
    name: 'New preset',
    open: newPreset,
    focus: 'peN', selected: 'My mapping preset', shown: '#peN',
    enter: {
      type: 'Windy hill',
      sent: (r) => r.path === '/api/store/save' && r.body.kind === 'preset' && r.body.name === 'Windy hill',
    },
  },
];

// What the pilot sees of the focus: the focused element's id ('' for the
// dialog box or the editor itself) and the text selected in it.
function focusSeen(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const inDialog = el && (el.closest('#dlgBox') || el.closest('.peditor'));
    let selected = null;
    try {
      if (el.tagName === 'INPUT' && el.selectionStart !== null) selected = el.value.slice(el.selectionStart, el.selectionEnd);
    } catch { /* a field without a text selection */ }
    return { inDialog: Boolean(inDialog), id: el === document.getElementById('dlgBox') ? '' : el.id, selected };
  });
}

// What Escape must leave as it was: the settings, the file name, the presets,
// the project in the editor.
function state(page) {
  return page.evaluate(() => JSON.stringify({ cfg: QVTest.CFG, fname: document.getElementById('fname').value, presets: QVTest.USER_PRESETS, snap: QVTest.snapObj() }));
}

// Each row on a new install: an empty store, so that Open… lists only the seeded file.
for (const touch of [false, true]) {
  const kind = touch ? 'compact' : 'desktop';
  for (const d of DIALOGS) {
    suite.test(`${kind}: "${d.name}" takes the focus on opening, ${d.enter ? 'answers Enter with its main action and ' : ''}Escape by closing without a change`, async (page) => {
      const seen = watchRequests(page);
      await booted(page);
      if (d.seed) await d.seed(page);
      const press = (key) => page.keyboard.press(key);

      // Escape first: typed over, closed, nothing sent, nothing changed.
      const before = await state(page);
      await d.open(page, touch);
      await page.waitForSelector(d.shown);
      const focus = await focusSeen(page);
      assert.equal(focus.inDialog, true, 'the focus is in the dialog');
      assert.equal(focus.id, d.focus);
      if (d.selected !== undefined) assert.equal(focus.selected, d.selected, 'its text selected');
      await shot(page, `dialog-${kind}-${d.name.replace(/\W+/g, '-').toLowerCase()}`);
      if (d.enter && d.enter.type) {
        if (d.enter.field) await page.locator(d.enter.field).focus();
        await page.keyboard.type(d.enter.type);
      }
      const sentBefore = seen.length;
      await press('Escape');
      await page.waitForSelector(d.shown, { state: 'detached' });
      assert.equal(await page.locator('#dlg.on').count(), 0, 'closed');
      await page.evaluate(() => QVTest.settleKept());
      await idle(page);
      assert.deepEqual(seen.slice(sentBefore), [], 'Escape sends nothing');
      assert.equal(await state(page), before, 'Escape changes nothing');
      if (!d.enter) return;

      // Enter: the main action, by its request.
      await d.open(page, touch);
      await page.waitForSelector(d.shown);
      if (d.enter.field) {
        if (touch) await page.locator(d.enter.field).tap(); else await page.locator(d.enter.field).click();
        await page.locator(d.enter.field).selectText();
      }
      if (d.enter.type) await page.keyboard.type(d.enter.type);
      const field = await page.evaluate(() => ({ id: document.activeElement.id || document.activeElement.dataset.lim, value: document.activeElement.value,
        hint: document.activeElement.getAttribute('enterkeyhint') }));
      assert.equal(field.id, d.enter.field ? 'altitude' : d.focus, 'the field typed in has the focus');
      assert.equal(field.value, d.enter.type || field.value);
      // The on-screen keyboard's Enter key is labelled for what it does.
      if (field.hint !== null || d.focus !== 'stList') assert.ok(['done', 'go'].includes(field.hint), `the Enter key of ${field.id}: ${field.hint}`);
      const request = page.waitForRequest((r) => {
        const url = new URL(r.url());
        return d.enter.sent({ path: url.pathname, query: url.search, body: r.postData() ? r.postDataJSON() : null });
      });
      await press('Enter');
      await request;
      await page.waitForSelector(d.shown, { state: 'detached' });
      await idle(page);
    }, { viewport: touch ? { width: 960, height: 540 } : { width: 1440, height: 900 }, hasTouch: touch, storage: touch ? COMPACT : DESKTOP, newInstall: true });
  }
}
