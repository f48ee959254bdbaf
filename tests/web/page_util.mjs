// Small page actions shared by the preset, project and automatic-fix tests.
import { withTestApi } from './harness.mjs';
import { ready } from './map_util.mjs';

// Drags a row's content 150 px to the left with the mouse.
export async function swipeLeft(page, locator) {
  await locator.scrollIntoViewIfNeeded();
  const box = await locator.boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 - 150, y, { steps: 8 });
  await page.mouse.up();
}

// Every logged message text, newest first, one per line.
export function logText(page) {
  return page.evaluate(() => QVTest.MSG.log.map((m) => m.text).join('\n'));
}

// Resolves once the page has logged a message with exactly `text`.
export const logged = (page, text) => page.waitForFunction((t) => QVTest.MSG.log.some((m) => m.text === t), text);

// Picks the stored project `name` in the Open dialog and opens it.
export async function openFromStore(page, name) {
  await page.click('#bOpen');
  const option = page.locator('#stList option', { hasText: ` · ${name} · ` });
  await option.waitFor();
  await page.selectOption('#stList', await option.getAttribute('value'));
  await page.click('#stOpen');
}

// Store saves the page sends (`bodies`: what each carried); settled(n) resolves
// once n were sent and none is unanswered.
export function watchSaves(page) {
  const open = new Set();
  const state = { sent: 0, bodies: [] };
  let wake = () => {};
  const isSave = (r) => new URL(r.url()).pathname === '/api/store/save';
  const end = (r) => { if (open.delete(r)) wake(); };
  page.on('request', (r) => {
    if (!isSave(r)) return;
    open.add(r);
    state.sent++;
    state.bodies.push(r.postDataJSON());
    wake();
  });
  page.on('requestfinished', end);
  page.on('requestfailed', end);
  state.settled = async (n = 0) => {
    // A round trip first: what the page sent before is known here.
    await page.evaluate(() => 0);
    while (state.sent < n || open.size) await new Promise((resolve) => { wake = resolve; });
  };
  return state;
}

// What the server keeps for the page once the page has sent it: the settings
// ("cfg") and the working state ("work": {"params", "doc"}).
export function kept(page) {
  return page.evaluate(async () => {
    await QVTest.settleKept();
    return { cfg: (await QVTest.getJson('/api/settings')).cfg, work: (await QVTest.getJson('/api/work')).work };
  });
}

// The line that says why the plan is dimmed (#stale): the shown boxes that lie
// over it (whatever opens over the map: a drawer, a box, a pop-up, the map's
// tools) and whether it lies whole in the window, once any drawer has slid.
export async function staleLineCovered(page) {
  await page.waitForFunction(lineCovered, true).catch(() => {});
  return page.evaluate(lineCovered, false);
}

// With `clear`, whether nothing lies over the line; else {over, inWindow}.
function lineCovered(clear) {
  const line = document.getElementById('stale').getBoundingClientRect();
  const shown = (el) => {
    const style = getComputedStyle(el);
    return style.display !== 'none' && style.visibility !== 'hidden' && el.getClientRects().length > 0;
  };
  const over = [];
  for (const el of document.querySelectorAll('aside, #toasts .toast, #msgs, #layers, #missions, #rcid, #ask, #nav, .leaflet-control, #rail')) {
    if (!shown(el)) continue;
    const b = el.getBoundingClientRect();
    if (b.left < line.right && line.left < b.right && b.top < line.bottom && line.top < b.bottom) over.push(el.id || el.className || el.tagName);
  }
  const inWindow = line.left >= 0 && line.top >= 0 && line.right <= innerWidth && line.bottom <= innerHeight && line.width > 0;
  return clear ? inWindow && !over.length : { over, inWindow };
}

// What of the rows `rows` (a selector) a pilot cannot read whole: a text wider
// than its box (cut, or ending in "…"), a line of text outside a box that
// clips it (within the row in both directions, beyond it sideways), a
// drop-down narrower than its choice, and a value (a `b` after its label)
// broken over lines though its row has room for it on one. A box that scrolls down is read as
// the pilot reads it, scrolled. Rows that are not laid out (a closed
// section) are left out, and so are the parts `hidden` (a selector) names,
// those that do not show while the rows rest; {rows: how many were read, cut:
// what was found}.
export function textCut(page, rows, hidden = null) {
  return page.evaluate(([sel, unseen]) => {
    const cut = [];
    let read = 0;
    const clean = (text) => text.replace(/\s+/g, ' ').trim();
    const clipBox = (el) => {
      const r = el.getBoundingClientRect();
      const left = r.left + el.clientLeft;
      const top = r.top + el.clientTop;
      return { left, top, right: left + el.clientWidth, bottom: top + el.clientHeight };
    };
    // The first box between the text and the page that cuts off part of
    // `line`: sideways any, within the row also one that clips below.
    const clipper = (el, row, line) => {
      for (let p = el; p && p !== document.body; p = p.parentElement) {
        const s = getComputedStyle(p);
        const sideways = s.overflowX !== 'visible';
        const down = row.contains(p) && (s.overflowY === 'hidden' || s.overflowY === 'clip');
        if (!sideways && !down) continue;
        const b = clipBox(p);
        if ((sideways && (line.left < b.left - 1 || line.right > b.right + 1)) || (down && (line.top < b.top - 1 || line.bottom > b.bottom + 1))) return p;
      }
      return null;
    };
    for (const row of document.querySelectorAll(sel)) {
      if (row.getClientRects().length === 0) continue;
      read++;
      const where = `"${clean((row.querySelector('b') || row).textContent).slice(0, 40)}"`;
      for (const el of [row, ...row.querySelectorAll('*')]) {
        if (el.getClientRects().length === 0 || (unseen && el.closest(unseen))) continue;
        const s = getComputedStyle(el);
        if (el.tagName === 'SELECT' && el.selectedOptions.length) {
          // The same drop-down holding only its choice, as wide as it needs.
          const probe = el.cloneNode(false);
          probe.removeAttribute('id');
          probe.append(new Option(el.selectedOptions[0].textContent));
          probe.style.cssText = 'position:absolute;visibility:hidden;width:auto;min-width:0;max-width:none;flex:none';
          el.after(probe);
          const need = probe.getBoundingClientRect().width;
          probe.remove();
          if (need > el.getBoundingClientRect().width + 1) cut.push(`${where}: the choice "${el.selectedOptions[0].textContent}" needs ${Math.round(need)} px of ${Math.round(el.getBoundingClientRect().width)}`);
          continue;
        }
        const texts = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim());
        if (!texts.length) continue;
        const text = `"${clean(el.textContent).slice(0, 50)}"`;
        if (s.display !== 'inline' && el.scrollWidth > el.clientWidth + 1) {
          cut.push(`${where}: ${text} ${s.textOverflow === 'ellipsis' ? 'ends in "…"' : 'runs out of its box'} (${el.scrollWidth} px in ${el.clientWidth})`);
          continue;
        }
        const lines = [];
        for (const t of texts) {
          const range = document.createRange();
          range.selectNodeContents(t);
          lines.push(...[...range.getClientRects()].filter((r) => r.width > 0));
        }
        const clip = lines.map((line) => clipper(el, row, line)).find(Boolean);
        if (clip) {
          cut.push(`${where}: ${text} cut off by ${clip.tagName.toLowerCase()}.${clip.className}`);
          continue;
        }
        // A value: a `b` after its label in a row of boxes.
        const value = el.tagName === 'B' && el.previousElementSibling && /flex|grid/.test(getComputedStyle(el.parentElement).display);
        if (value && new Set(lines.map((r) => Math.round(r.top))).size > 1) {
          const probe = el.cloneNode(true);
          probe.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap;width:auto;max-width:none';
          el.after(probe);
          const one = probe.getBoundingClientRect().width;
          probe.remove();
          const box = getComputedStyle(el.parentElement);
          const room = el.parentElement.clientWidth - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight);
          if (one <= room) cut.push(`${where}: ${text} broken over lines though ${Math.round(one)} px fit in ${Math.round(room)}`);
        }
      }
    }
    return { rows: read, cut };
  }, [rows, hidden]);
}

// A page of `context` opened on a test's own server `own`, ready, with the
// script errors it reports collected in `errors`.
export async function openOwnPage(context, own) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await withTestApi(page);
  await page.goto(own.link);
  await ready(page);
  return { page, errors };
}
