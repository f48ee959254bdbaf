// The rules of what the page keeps, run in Node with no page: a page opened
// on a kept working state (an outline of a few corners or of 3,000, a stored
// project open or none) is edited or not, saved just before or not, and left
// (the tab closed, a reload, Back, or another project opened and then the tab
// closed). The browser here delivers what it carries past a page's end
// (keepalive) and drops every other write still on its way, the worst a
// pilot's browser does. The server is a stand-in that keeps writes as the
// planner's does (a write of changes made on the write it names).
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  KEEPALIVE_BYTES, KEEPALIVE_TOTAL, carriedBytes, changesOf, fileAnswered, fileRead, fileSent, itemOpened, itemOwes, itemSaved,
  keptFile, leaveWrite, leftNumbers, storedItem, withChanges,
} from '../../web/kept_rules.js';

const clone = (v) => JSON.parse(JSON.stringify(v));
const PROJECT = { name: 'North field', kind: 'project' };
const OTHER = { name: 'South field', kind: 'project' };

// An outline of `corners` corners around a field, its points as a pilot's import has them.
const outline = (corners, lat = 35.95) => Array.from({ length: corners }, (_, i) => {
  const a = (2 * Math.PI * i) / corners;
  return [Number((lat + 0.004 * Math.sin(a)).toFixed(7)), Number((14.36 + 0.005 * Math.cos(a)).toFixed(7))];
});

// The project document as the editor snaps it: the active mission's state is
// in it twice (the editor's and the mission list's).
function projectDoc(name, polygon, missions = 1) {
  const params = { mission_type: 'grid', front_overlap: 80, side_overlap: 70, altitude: 60 };
  return {
    app: 'quorvane', version: 3, name, params, polygon, facade: null, poi: null, takeoff: null,
    missions: Array.from({ length: missions }, (_, i) => ({ id: i + 1, name: `Mission ${i + 1}`, on: true, params, polygon, facade: null, poi: null })),
    active: 0,
  };
}

// The planner's keeping of the working state: whole writes, or changes made on
// one of the page's writes (0: what its read found); a write older than one
// kept is dropped.
class Server {
  constructor(work) {
    this.work = clone(work);
  }

  // A page's numbered read: its writes are numbered afresh.
  read() {
    this.bases = new Map([[0, clone(this.work)]]);
    this.lastSeq = 0;
    this.arrived = new Set();
    return clone(this.work);
  }

  receive(body) {
    const write = JSON.parse(body);
    this.arrived.add(write.seq);
    const value = Object.hasOwn(write, 'work') ? write.work : withChanges(this.bases.get(write.base), write.changes);
    if (value === undefined || !this.bases.has(write.base ?? 0)) return false;
    this.bases.set(write.seq, clone(value));
    if (write.seq > this.lastSeq) {
      this.lastSeq = write.seq;
      this.work = clone(value);
    }
    return true;
  }
}

// One page: the working state's file, the stored item, the writes on their way.
class Page {
  constructor(server, projectFile, { corners, missions = 1, open }) {
    this.server = server;
    this.files = projectFile;
    this.work = keptFile();
    this.item = storedItem();
    this.onTheWay = [];
    this.seq = 0;
    const read = server.read();
    this.doc = clone(read.doc);
    delete this.doc.store;
    delete this.doc.preset;
    const owed = Boolean(read.doc.store && read.doc.store.owed);
    fileRead(this.work, JSON.stringify(read));
    if (read.doc.store) itemOpened(this.item, { name: read.doc.store.name, kind: read.doc.store.kind }, owed ? null : this.docText());
    this.saves = 0;
    this.opened = { corners, missions, open };
    // Once open: an edit an earlier page left owed is saved now, and only then.
    if (itemOwes(this.item, this.docText(), true)) this.save();
  }

  docText() {
    return JSON.stringify(this.doc);
  }

  workText() {
    const owes = itemOwes(this.item, this.docText(), true);
    const store = this.item.item ? { ...this.item.item, ...(owes ? { owed: true } : {}) } : null;
    return JSON.stringify({ params: this.doc.params, doc: { ...this.doc, store, preset: null } });
  }

  // Every edit hands the working state over: written at once, as what changed
  // since the last kept write, unless a write is on its way.
  changed() {
    const text = this.workText();
    if (this.onTheWay.some((w) => !w.leave) || text === this.work.sent) return;
    const w = leaveWrite(this.work, { text, seq: this.seq + 1, page: 1, key: 'work', changes: true, room: KEEPALIVE_TOTAL - carriedBytes([this.work]) });
    this.seq += 1;
    fileSent(this.work, this.seq, text, w.bytes, w.carried);
    this.onTheWay.push({ seq: this.seq, text, body: w.body, carried: w.carried });
  }

  // The writes on their way are answered (the page stays).
  answered() {
    for (const w of this.onTheWay.splice(0)) fileAnswered(this.work, w.seq, w.text, this.server.receive(w.body));
    this.changed();
  }

  edit() {
    this.doc.params = { ...this.doc.params, front_overlap: 81 };
    this.doc.missions = this.doc.missions.map((m, i) => (i === this.doc.active ? { ...m, params: this.doc.params } : m));
    this.changed();
  }

  // A save of the item answered (Save as: the name typed becomes the item's
  // and the document's, as the store dialog sets it).
  save(as = null) {
    if (as) {
      itemOpened(this.item, as, null);
      this.doc.name = as.name;
    }
    const key = `${this.item.item.kind}:${this.item.item.name}`;
    this.files.set(key, this.docText());
    this.saves += 1;
    itemSaved(this.item, this.item.item, this.docText());
    this.changed();
  }

  // Another project opened: the open one gets its owed edit first.
  openOther() {
    if (itemOwes(this.item, this.docText(), true)) this.save();
    this.doc = projectDoc(OTHER.name, outline(4, 35.94));
    itemOpened(this.item, OTHER, this.docText());
    this.changed();
    this.answered();
  }

  // The page is left: the events it gets (beforeunload, pagehide), the leave
  // write each may send. Answers what the browser delivers after the end.
  leave(events) {
    for (let i = 0; i < events; i += 1) {
      const text = this.workText();
      const w = leaveWrite(this.work, { text, seq: this.seq + 1, page: 1, key: 'work', changes: true, room: KEEPALIVE_TOTAL - carriedBytes([this.work]) });
      if (!w) continue;
      this.seq += 1;
      fileSent(this.work, this.seq, text, w.bytes, w.carried);
      this.onTheWay.push({ seq: this.seq, text, body: w.body, carried: w.carried, leave: true, bytes: w.bytes });
    }
    this.left = leftNumbers(1, { work: this.work, cfg: keptFile() });
    // The leave writes overtake the one on its way, which the browser drops unless it carries it.
    const delivered = this.onTheWay.filter((w) => w.carried).sort((a, b) => b.seq - a.seq);
    for (const w of delivered) this.server.receive(w.body);
    return this.onTheWay;
  }
}

const WAYS = [
  { name: 'the tab closed', events: 1 },
  { name: 'a reload', events: 2 },
  { name: 'Back', events: 2 },
  { name: 'another project opened', events: 1, other: true },
];
const SIZES = [{ name: 'small', corners: 4 }, { name: '3,000 corners', corners: 3000 }];

const ROWS = [];
for (const edit of [true, false]) {
  for (const way of WAYS) {
    for (const size of SIZES) {
      for (const open of [true, false]) {
        for (const saved of [true, false]) {
          if (way.other && !open) continue; // opening another is a project's way of leaving
          ROWS.push({ edit, way, size, open, saved });
        }
      }
    }
  }
}

for (const row of ROWS) {
  const { edit, way, size, open, saved } = row;
  const name = `${edit ? 'an edit' : 'no edit'}, ${saved ? 'saved just before, ' : ''}${way.name}, ${size.name}, ${open ? 'a project open' : 'no project open'}`;
  test(`kept rules: ${name}`, () => {
    const doc = projectDoc(open ? PROJECT.name : 'survey', outline(size.corners));
    const files = new Map(open ? [[`project:${PROJECT.name}`, JSON.stringify(doc)]] : []);
    const kept = { params: doc.params, doc: { ...doc, store: open ? { ...PROJECT } : null, preset: null } };
    const server = new Server(kept);
    const page = new Page(server, files, { corners: size.corners, open });
    assert.equal(page.saves, 0, 'opening saves nothing');
    assert.equal(page.onTheWay.length, 0, 'opening writes nothing');
    if (edit) page.edit();
    // A save just before leaving: Ctrl+S of the open project, or Save as a new one.
    const savedAs = open ? PROJECT : { name: 'Quiet job', kind: 'project' };
    if (saved) page.save(open ? null : savedAs);
    if (way.other) page.openOther();
    const final = page.workText();
    const writes = page.leave(way.events);
    const leaveWrites = writes.filter((w) => w.leave);

    // The write sent as the page is left fits what the browser carries.
    for (const w of leaveWrites) assert.ok(w.carried && w.bytes < KEEPALIVE_BYTES, `a leave write of ${w.bytes} bytes is carried`);
    // The next page is told to wait only for writes the browser carries.
    const named = page.left ? page.left.work : 0;
    if (named) assert.ok(server.arrived.has(named), `the write named to the next page (${named}) arrived`);
    // The server keeps what the page held as it was left.
    assert.deepEqual(server.work, JSON.parse(final), 'the server holds the working state as the page was left');

    // The next page (a second profile opening the link alike) opens on it.
    const next = new Page(server, files, { corners: size.corners, open });
    const owedEdit = edit && open && !saved && !way.other;
    assert.equal(next.saves, owedEdit ? 1 : 0, owedEdit ? 'the next page saves the edit it was owed' : 'the next page saves nothing');
    if (open || saved) {
      const item = way.other ? PROJECT : savedAs;
      const file = JSON.parse(files.get(`project:${item.name}`));
      assert.equal(file.params.front_overlap, edit ? 81 : 80, 'the project\'s file holds the edit');
    }
    // And a page after that one, still with nothing edited, saves nothing.
    next.answered();
    next.leave(2);
    assert.equal(new Page(server, files, { corners: size.corners, open }).saves, 0, 'opening again saves nothing');
  });
}

// Every job the planner takes: the writes after an edit, its own and the one
// as the page is left, are carried.
const JOBS = [
  { name: 'an outline of 5,000 corners', doc: () => projectDoc(PROJECT.name, outline(5000)) },
  { name: 'a project of 10 missions of 300 corners', doc: () => projectDoc(PROJECT.name, outline(300), 10) },
];
for (const job of JOBS) {
  test(`kept rules: ${job.name}, edited and left at once: every write is carried`, () => {
    const doc = job.doc();
    const server = new Server({ params: doc.params, doc: { ...doc, store: { ...PROJECT }, preset: null } });
    const files = new Map([[`project:${PROJECT.name}`, JSON.stringify(doc)]]);
    const page = new Page(server, files, {});
    page.edit();
    // The edit's own write, and any sent as the page is left.
    const writes = page.leave(2);
    assert.ok(writes.length >= 1);
    for (const w of writes) assert.ok(w.carried && Buffer.byteLength(w.body) < 2000, `${Buffer.byteLength(w.body)} bytes`);
    assert.equal(server.work.params.front_overlap, 81);
    assert.equal(server.work.doc.store.owed, true);
  });
}

// A write refused or failed is not named and goes again with what changes
// next; one the browser cannot carry goes but is never named.
test('kept rules: a refused write is sent again, and a write too large to carry is never named', () => {
  const file = keptFile();
  fileRead(file, '{"a":1}');
  fileSent(file, 1, '{"a":2}', 100, true);
  assert.deepEqual(leftNumbers(3, { work: file, cfg: keptFile() }), { page: 3, work: 1, cfg: 0 });
  fileAnswered(file, 1, '{"a":2}', false);
  assert.equal(leftNumbers(3, { work: file, cfg: keptFile() }), null);
  assert.equal(file.sent, '', 'sent again with the next change');
  assert.equal(file.kept, '{"a":1}');
  // Nothing stored to make changes on (a first start): whole, and not carried when large.
  const empty = keptFile();
  fileRead(empty, 'null');
  const big = JSON.stringify({ polygon: outline(3000) });
  const w = leaveWrite(empty, { text: big, seq: 1, page: 3, key: 'work', changes: true, room: KEEPALIVE_TOTAL });
  assert.ok(w.body.includes('"work":') && !w.carried);
  fileSent(empty, 1, big, w.bytes, w.carried);
  assert.equal(leftNumbers(3, { work: empty, cfg: keptFile() }), null);
  // The room left decides too: two carried writes never pass the browser's bound.
  const settings = keptFile();
  fileRead(settings, '{}');
  const s = leaveWrite(settings, { text: JSON.stringify({ note: 'x'.repeat(20000) }), seq: 2, page: 3, key: 'cfg', room: 10000 });
  assert.equal(s.carried, false);
});

// Changes made on the value they were taken from give the value now: a corner
// moved, put in, taken out, keys set and deleted, a list's length changed.
test('kept rules: changes between two values, made on the first, give the second', () => {
  const base = projectDoc(PROJECT.name, outline(40), 3);
  const cases = [
    (d) => { d.polygon[7] = [1, 2]; },
    (d) => { d.polygon.splice(10, 0, [3, 4], [5, 6]); },
    (d) => { d.polygon.splice(0, 5); },
    (d) => { d.missions.pop(); d.name = 'x'; },
    (d) => { delete d.params.altitude; d.params.speed = 9; },
    (d) => { d.polygon = null; },
    (d) => { d.missions[1].polygon.push([0, 0]); d.active = 2; },
  ];
  for (const change of cases) {
    const now = clone(base);
    change(now);
    const steps = changesOf(base, now);
    assert.deepEqual(withChanges(base, steps), now, String(change));
    assert.ok(JSON.stringify(steps).length < 600, `${JSON.stringify(steps).length} bytes for ${change}`);
  }
  assert.equal(withChanges({ a: [1] }, [[['a', 3], 1]]), undefined, 'a step that does not fit');
});
