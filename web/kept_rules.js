// The rules of what the page keeps, with no page around them (Node loads this
// module): the state of each kept file (the working state, the settings) and
// of the stored item that autosaves (the open project or preset), and the
// events that move them. kept.js, work.js and projects.js hold the glue: the
// requests, the leaving of the page, the browser's storage.
//
// A kept file: edit (the text to keep changes) → sent (a write numbered seq
// goes) → answered (kept, or refused: then sent again with the next edit).
// Each write of the working state, an edit's and the one as the page is left,
// goes as a list of the changes since the last kept write, small whatever the
// size of the job, so the browser carries it past the page's end (keepalive).
// Left: what changed since the last write sent goes, unless that write is
// carried; the next page waits only for writes that are carried.
//
// The stored item: opened (from the store, or as the working state named it
// at boot) → edit → saved. An edit is owed to it while what the editor holds
// differs from what its file was last given (or the last page said one was
// owed); a save leaves nothing owed, so opening writes nothing.

// The browser's bound for requests that outlive the page is 64 KiB in flight
// in all; the working state's and the settings' leave writes fit in it together.
export const KEEPALIVE_BYTES = 30000;
export const KEEPALIVE_TOTAL = 60000;

// ---- Changes between two JSON values ----------------------------------------
// A list of steps: [path] deletes the key at path, [path, value] sets it,
// [path, start, count, items] splices the list at path. A path is a list of
// keys and indexes; [] is the whole value.

const isPlain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Whether two JSON values are equal, walked once with no text made: the page
// runs this as it is left, on a job of thousands of corners.
function same(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!same(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.hasOwn(b, k) && same(a[k], b[k]));
}

export function changesOf(was, now, path = [], out = []) {
  if (same(was, now)) return out;
  if (isPlain(was) && isPlain(now)) {
    for (const k of Object.keys(was)) if (!Object.hasOwn(now, k)) out.push([[...path, k]]);
    for (const k of Object.keys(now)) {
      if (!Object.hasOwn(was, k)) out.push([[...path, k], now[k]]);
      else changesOf(was[k], now[k], [...path, k], out);
    }
    return out;
  }
  if (Array.isArray(was) && Array.isArray(now)) {
    const a = was, b = now;
    let head = 0;
    while (head < a.length && head < b.length && same(a[head], b[head])) head += 1;
    let tail = 0;
    while (tail < a.length - head && tail < b.length - head && same(a[a.length - 1 - tail], b[b.length - 1 - tail])) tail += 1;
    const gone = a.length - head - tail, added = b.length - head - tail;
    // The same count in between: each item changed in place (a corner moved).
    if (gone === added) {
      for (let i = head; i < head + gone; i += 1) changesOf(was[i], now[i], [...path, i], out);
    } else {
      out.push([path, head, gone, now.slice(head, head + added)]);
    }
    return out;
  }
  out.push([path, now]);
  return out;
}

// `value` with the steps made (a copy; `value` is left as it is). Answers
// undefined for a step that does not fit the value.
export function withChanges(value, steps) {
  let root = JSON.parse(JSON.stringify(value === undefined ? null : value));
  for (const step of steps) {
    const [path] = step;
    if (!Array.isArray(path) || ![1, 2, 4].includes(step.length)) return undefined;
    if (!path.length) {
      if (step.length !== 2) {
        if (step.length !== 4 || !Array.isArray(root)) return undefined;
        if (!splice(root, step)) return undefined;
        continue;
      }
      root = step[1];
      continue;
    }
    let at = root;
    for (const key of path.slice(0, -1)) {
      at = at !== null && typeof at === 'object' ? at[key] : undefined;
      if (at === null || typeof at !== 'object') return undefined;
    }
    const last = path[path.length - 1];
    const listed = Array.isArray(at);
    if (listed ? !Number.isInteger(last) || last < 0 || last >= at.length : typeof last !== 'string') return undefined;
    if (step.length === 1) {
      if (listed) return undefined;
      delete at[last];
    } else if (step.length === 2) {
      at[last] = step[1];
    } else if (!Array.isArray(at[last]) || !splice(at[last], step)) {
      return undefined;
    }
  }
  return root;
}

function splice(list, [, start, count, items]) {
  if (!Number.isInteger(start) || !Number.isInteger(count) || start < 0 || count < 0 || start + count > list.length
    || !Array.isArray(items)) return false;
  list.splice(start, count, ...items);
  return true;
}

// ---- A kept file ----------------------------------------------------------------
// sent: the text last sent (the write on its way or kept); kept: the text of
// the last write the server kept, or the text it held when boot read it
// (stored, with keptSeq 0): a leave write's changes are made against it.
// carried: the writes not yet answered that the browser carries past the
// page's end (seq → bytes).

export function keptFile() {
  return { sent: '', kept: '', stored: '', sentSeq: 0, answeredSeq: 0, keptSeq: 0, carried: new Map() };
}

// Boot read `text` (the server's copy) and the page starts from it; `shown`:
// the same in the page's own form, which is not written again.
export function fileRead(file, text, shown = text) {
  file.stored = text;
  file.kept = shown;
  file.sent = shown;
}

// A change is to go unless it is the text already sent.
export const fileOwes = (file, text) => text !== file.sent;

export function fileSent(file, seq, text, bytes = 0, carried = false) {
  file.sent = text;
  file.sentSeq = seq;
  if (carried) file.carried.set(seq, bytes);
}

// The answer to write `seq`: kept, or not (refused, failed, dropped). A write
// with no answer at all (the page went on before it) is not answered.
export function fileAnswered(file, seq, text, kept) {
  file.answeredSeq = Math.max(file.answeredSeq, seq);
  file.carried.delete(seq);
  if (kept && seq > file.keptSeq) {
    file.keptSeq = seq;
    file.kept = text;
    file.stored = text;
  } else if (!kept && file.sent === text) {
    file.sent = '';
  }
}

// The bytes of the carried writes on their way, against the browser's bound.
export const carriedBytes = (files) => files.reduce((n, f) => n + [...f.carried.values()].reduce((a, b) => a + b, 0), 0);

// The write of `text` now, as an edit's or as the page is left: null when
// nothing is owed (what was last sent is answered, or carried past the end,
// and is `text`). Otherwise
// {body, carried}: the working state (`changes`) goes as its changes against
// the last kept write, which the server holds (numbered `base`); the
// settings whole. `carried`: it fits what the browser carries past the
// page's end, with `room` bytes left of the bound; else it goes as an
// ordinary request, which the browser may drop, and the next page is not
// told to wait for it.
export function leaveWrite(file, { text, seq, page, key, changes, room }) {
  const onItsWay = file.sentSeq > file.answeredSeq;
  const sentCarried = file.carried.has(file.sentSeq);
  if (text === file.sent && (!onItsWay || sentCarried)) return null;
  const numbered = page ? `"page":${page},"seq":${seq},` : '';
  let body = `{${numbered}"${key}":${text}}`;
  let asChanges = false;
  if (changes && file.stored) {
    const steps = changesOf(JSON.parse(file.stored), JSON.parse(text));
    const short = `{${numbered}"base":${file.keptSeq},"changes":${JSON.stringify(steps)}}`;
    asChanges = short.length < body.length;
    if (asChanges) body = short;
  }
  const bytes = new TextEncoder().encode(body).length;
  return { body, bytes, carried: bytes < KEEPALIVE_BYTES && bytes <= room, changes: asChanges };
}

// A write of changes was refused (the server no longer holds its base): the
// next goes whole, until one is kept again.
export function fileStoredUnknown(file) {
  file.stored = '';
}

// The numbers the next page names in its reads: this page's, and the last
// write of each file that is carried past the page's end and not yet
// answered (0: none). A write that is not carried may never arrive: nobody
// waits for it. null when nothing is to be waited for.
export function leftNumbers(page, files) {
  const waited = (f) => Math.max(0, ...[...f.carried.keys()].filter((s) => s > f.answeredSeq));
  const left = { page, work: waited(files.work), cfg: waited(files.cfg) };
  return left.work || left.cfg ? left : null;
}

// ---- The stored item that autosaves --------------------------------------------
// item: {name, kind} or null; given: the document text its file was last
// given (a save that was answered, or the document as opened), or null when
// that is not known (the last page said an edit was owed).

export const storedItem = () => ({ item: null, given: null });

export function itemOpened(s, item, text) {
  s.item = item;
  s.given = item ? text : null;
}

// A save of `item` with the document `text` was kept.
export function itemSaved(s, item, text) {
  if (s.item && item && s.item.name === item.name && s.item.kind === item.kind) s.given = text;
}

// Whether an edit of the document `text` (the editor's now) is owed to the item.
export function itemOwes(s, text, autosaveOn) {
  return Boolean(s.item) && autosaveOn && s.given !== text;
}
