// The remote-controller box against the scripted fake device (its adb first
// on PATH, fixture MTP folders): detect, slots, assignment, the refusals, the
// upload shown as the server answered it, restore, and installing the tools.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PYTHON, ROOT, panelReady, shot, useSuite } from './harness.mjs';
import { FIELD, outline, planned } from './map_util.mjs';
import { logText } from './page_util.mjs';

const FAKE = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-rc-web-'));
const BIN = path.join(FAKE, 'bin');
const STATE = path.join(FAKE, 'state');
const MTP = path.join(FAKE, 'mtp');
const MAKE = path.join(ROOT, 'tests', 'fake_device', 'make_device.py');
const APPS = path.join(STATE, 'device/sdcard/Android/data');
const WAYPOINT = path.join(APPS, 'dji.go.v5/files/waypoint');
const SLOT_A = '0a1b2c3d-aaaa-4bbb-8ccc-000000000001';
const SLOT_B = '0a1b2c3d-aaaa-4bbb-8ccc-000000000002';
const SECOND = 'R5CT7654321';
const SLOT_D = '0a1b2c3d-aaaa-4bbb-8ccc-00000000000d';

// Links to the few ordinary programs the fakes and the MTP script run, so a
// real adb or jmtpfs on this machine never takes part.
const TOOLS = path.join(FAKE, 'tools');
fs.mkdirSync(TOOLS);
for (const program of ['python3', 'sh', 'cat', 'cmp', 'cp', 'date', 'find', 'grep', 'head', 'id', 'ln', 'ls', 'mkdir', 'mv',
  'rm', 'sleep', 'sort', 'stat', 'touch', 'tr']) {
  const found = ['/usr/bin', '/bin'].map((dir) => path.join(dir, program)).find((file) => fs.existsSync(file));
  if (found) fs.symlinkSync(found, path.join(TOOLS, program));
}

fs.mkdirSync(BIN, { recursive: true });
execFileSync(PYTHON, [MAKE, 'adb', STATE]);
execFileSync(PYTHON, [MAKE, 'mtp', MTP]);
fs.symlinkSync(path.join(ROOT, 'tests', 'fake_device', 'adb'), path.join(BIN, 'adb'));
fs.symlinkSync(path.join(ROOT, 'tests', 'fake_device', 'curl'), path.join(BIN, 'curl'));
// Two slots on the device (A and B); a second controller ready beside the first.
for (const id of ['0a1b2c3d-aaaa-4bbb-8ccc-000000000003', '0a1b2c3d-aaaa-4bbb-8ccc-00000000000f']) {
  fs.rmSync(path.join(WAYPOINT, id), { recursive: true });
}
fs.appendFileSync(path.join(STATE, 'devices'), `${SECOND}            device usb:1-2 product:rm510 model:DJI_RC_2 device:rm510 transport_id:3\n`);

// The platform-tools archive the fake curl hands over: the fake adb as platform-tools/adb.
const ARCHIVE = path.join(FAKE, 'platform-tools.zip');
execFileSync(PYTHON, ['-c', 'import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], "w") as z: z.write(sys.argv[2], "platform-tools/adb")',
  ARCHIVE, path.join(ROOT, 'tests', 'fake_device', 'adb')]);

const suite = useSuite({
  env: {
    PATH: `${BIN}:${TOOLS}`, FAKE_ADB_STATE: STATE, QV_MTP_ROOTS: path.join(MTP, 'DJI RC Pro'),
    XDG_RUNTIME_DIR: FAKE, FAKE_CURL_ARGS: path.join(FAKE, 'curl-args'), FAKE_CURL_ARCHIVE: ARCHIVE,
    QV_PLATFORM_TOOLS_URL: 'https://127.0.0.1:9/platform-tools.zip',
    QV_PLATFORM_TOOLS_SHA256: crypto.createHash('sha256').update(fs.readFileSync(ARCHIVE)).digest('hex'),
  },
});
const DESKTOP = { qv_ui: 'desktop', qv_cfg: JSON.stringify({ tap_start: false }) };
const SECTION = '.sec[data-sec="Remote controller (USB upload)"]';

function slotFile(id) {
  return path.join(WAYPOINT, id, `${id}.kmz`);
}

// Every question the page asks, answered yes; the harness's refusal of dialogs is replaced.
function answerYes(page) {
  const asked = [];
  page.removeAllListeners('dialog');
  page.on('dialog', (d) => { asked.push(d.message()); d.accept().catch(() => {}); });
  return asked;
}

function watch(page, route) {
  const seen = [];
  page.on('request', (r) => { if (r.url().endsWith(route)) seen.push(r.method() === 'POST' ? r.postDataJSON() : {}); });
  return seen;
}

async function openBox(page) {
  await panelReady(page);
  await page.locator(`${SECTION} .sech`).click();
  await page.locator('#rcDet').waitFor();
}

async function detect(page, until) {
  await page.locator('#rcDet').click();
  await page.waitForFunction((text) => !QVTest.RC.busy && document.querySelector('#rcBox .rcst').textContent.includes(text), until, { timeout: 60000 });
}

async function serverPost(page, route, body) {
  return (await page.request.post(`${suite.base}${route}`, { data: body, headers: suite.authHeaders(), timeout: 120000 })).json();
}

// Each message text of the log with its level, newest first.
function levels(page) {
  return page.evaluate(() => QVTest.MSG.log.map((m) => `${m.level} ${m.text}`));
}

// Three flights over the field: the battery cuts the area map.
async function threeMissions(page) {
  await page.evaluate(() => { QVTest.P.battery_minutes = 14; QVTest.P.max_waypoints = 1000; QVTest.P.altitude = 60; });
  await outline(page, FIELD);
  await page.evaluate(() => QVTest.replan());
  const answer = await planned(page, 2);
  assert.equal(answer.missions.length, 3);
  return answer;
}

suite.test('detect, choose the device, assign three missions to two slots, refuse a duplicate, upload, restore', async (page) => {
  const asked = answerYes(page);
  const uploads = watch(page, '/api/rc/upload');
  const listings = watch(page, '/api/rc/slots');
  await openBox(page);
  assert.equal(await page.locator('#rcBox .rcst').textContent(), 'Connect the DJI RC Pro (or phone) by USB-C, unlock it, then press Detect.');
  await threeMissions(page);
  await detect(page, 'missions found');

  const listing = await serverPost(page, '/api/rc/slots', { method: 'adb', serial: 'R5CT1234567' });
  assert.deepEqual(listing.slots.map((s) => s.uuid).sort(), [SLOT_A, SLOT_B]);
  assert.equal(await page.locator('#rcBox .rcst').textContent(), `${listing.device} · USB debugging (ADB) · 2 DJI Fly missions found`);
  assert.equal(await page.locator('#rcAdb').count(), 0);

  // Two ready controllers: a choice by model; choosing lists the slots again with its serial.
  const status = await (await page.request.get(`${suite.base}/api/rc/status`, { headers: suite.authHeaders() })).json();
  const ready = status.devices.filter((d) => d.state === 'device');
  assert.deepEqual(ready.map((d) => d.serial), ['R5CT1234567', SECOND]);
  assert.deepEqual(await page.locator('#rcDev option').allTextContents(), ready.map((d) => d.model || d.serial));
  await page.locator('#rcDev').selectOption(SECOND);
  await page.waitForFunction(() => !QVTest.RC.busy && QVTest.RC.serial === 'R5CT7654321');
  assert.deepEqual(listings.at(-1), { method: 'adb', serial: SECOND });

  // Mission i takes slot i; the third is skipped and more dummy missions are asked for.
  const rows = page.locator('#rcBox [data-rcm]');
  assert.equal(await rows.count(), 3);
  const order = listing.slots.map((s) => s.uuid);
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.value)), [order[0], order[1], '']);
  assert.deepEqual(await rows.first().locator('option').evaluateAll((els) => els.map((e) => e.value)), ['', ...order]);
  const labels = await rows.first().locator('option').allTextContents();
  assert.equal(labels[0], '— skip —');
  listing.slots.forEach((s, i) => assert.ok(labels[i + 1].endsWith(` · ${s.waypoints} WP · ${s.uuid.slice(0, 8)}`), labels[i + 1]));
  assert.equal(await page.locator('#rcBox .rcwarn').textContent(),
    'Need 3 slots but only 2 exist – create 1 more dummy waypoint missions in DJI Fly, then Detect again.');
  // The button counts the missions that go to a slot, and follows the choices.
  assert.equal(await page.locator('#rcUp').textContent(), '⇪ Upload 2 missions to RC');
  for (const [choice, text] of [['', '⇪ Upload 1 mission to RC'], [order[1], '⇪ Upload 2 missions to RC']]) {
    await rows.nth(1).selectOption(choice);
    assert.equal(await page.locator('#rcUp').textContent(), text);
  }
  await page.locator('#rcBox .rcslots summary').click();
  assert.deepEqual(await page.locator('#rcBox .rcslot small').allTextContents(),
    listing.slots.map((s) => `${s.lat.toFixed(5)}, ${s.lon.toFixed(5)}`));

  // The same slot twice: refused before any request or question.
  await rows.nth(1).selectOption(order[0]);
  await page.locator('#rcUp').click();
  assert.equal((await levels(page))[0], 'crit Two missions are assigned to the same slot.');
  assert.equal(uploads.length, 0);
  assert.deepEqual(asked, []);

  // The upload: held at the network until the box has been looked at.
  await rows.nth(1).selectOption(order[1]);
  const original = fs.readFileSync(slotFile(order[0]));
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  // One route: the upload held while its box is looked at.
  await page.route('**/api/rc/upload', async (route) => { await held; await route.continue(); });
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/rc/upload'), { timeout: 120000 });
  await page.locator('#rcUp').click();
  await page.waitForFunction(() => QVTest.RC.busy);
  assert.deepEqual(asked, ['Replace 2 DJI Fly mission file(s) on the RC? The originals are backed up first.']);
  assert.equal(await page.locator('#rcBox .rcst').textContent(), 'Uploading…');
  assert.equal(await page.locator('#rcUp').isDisabled(), true);
  assert.equal(await page.locator('#rcDet').textContent(), 'Working…');
  assert.deepEqual(await page.locator('#rcBox [data-rcr]').evaluateAll((els) => els.map((e) => e.disabled)), [true, true]);
  await page.evaluate(() => QVTest.rcUpload());
  release();
  const reply = await (await answered).json();
  await page.waitForFunction(() => !QVTest.RC.busy, null, { timeout: 60000 });
  assert.equal(uploads.length, 1);
  assert.deepEqual(uploads[0].rc, { method: 'adb', serial: SECOND, assign: [order[0], order[1], ''], restart: true, use_template: true });
  assert.equal(uploads[0].polygon.length, 4);

  // As the server answered: one line per mission with its own outcome.
  assert.deepEqual(reply.results.map((r) => [r.mission, r.ok]), [[1, true], [2, true], [3, false]]);
  // The count is of the two missions that had a slot; the third is named apart.
  const ok = reply.results.filter((r) => r.ok && r.mission <= 2).length;
  assert.equal(ok, 2);
  assert.equal(await page.locator('#rcBox .rcst').textContent(),
    `Uploaded 2/2 · 1 mission had no slot${reply.restarted ? ' · DJI Fly restarted' : ''}`);
  const log = await levels(page);
  assert.deepEqual(log.slice(0, 3).reverse(), reply.results.map((r) => `${r.ok ? 'good' : 'crit'} M${r.mission}: ${r.msg}`));
  assert.ok(!log.some((l) => l.includes('check each mission on the map')));
  assert.deepEqual(await page.locator('#rcBox .rcres li').allTextContents(),
    reply.results.map((r) => `${r.ok ? '✓' : '✗'} M${r.mission}: ${r.msg}`));
  assert.notDeepEqual(fs.readFileSync(slotFile(order[0])), original);
  await page.locator('#rcBox .rcslots summary').scrollIntoViewIfNeeded();
  await shot(page, 'rc-box-1440x900');

  // Restore slot 1: the backup goes back in place.
  const restored = page.waitForResponse((r) => r.url().endsWith('/api/rc/restore'), { timeout: 60000 });
  await page.locator(`#rcBox [data-rcr="${order[0]}"]`).click();
  const back = await (await restored).json();
  await page.waitForFunction(() => !QVTest.RC.busy, null, { timeout: 60000 });
  assert.equal(asked.at(-1), 'Restore the last backup into this DJI Fly mission slot?');
  assert.equal(typeof back.file, 'string');
  assert.ok((await levels(page)).includes(`good Restored ${back.file}`));
  assert.deepEqual(fs.readFileSync(slotFile(order[0])), original);
}, { storage: DESKTOP });

suite.test('refusals: no waypoint mode, no plan, no slots (with what the device shows), nothing assigned', async (page) => {
  answerYes(page);
  const uploads = watch(page, '/api/rc/upload');
  const statuses = watch(page, '/api/rc/status');
  await openBox(page);
  await page.evaluate(() => { QVTest.CFG.confirm_upload = false; });
  await page.evaluate(() => QVTest.rcUpload());
  assert.equal((await levels(page))[0], 'crit Plan a mission first.');

  // No waypoint folder on the device: listed with no slots and what the device shows.
  let n = 0;
  const folders = ['dji.go.v5', 'dji.go.v6'].map((app) => path.join(APPS, app, 'files', 'waypoint'));
  for (const f of folders) fs.renameSync(f, `${f}.away`);
  try {
    await page.evaluate(() => { QVTest.poi = L.marker([47.3769, 8.5417]); QVTest.P.mission_type = 'orbit'; QVTest.render(); QVTest.replan(); });
    n = (await planned(page, 2)).missions.length;
    await detect(page, '0 DJI Fly missions found');
    const listing = await serverPost(page, '/api/rc/slots', { method: 'adb', serial: 'R5CT1234567' });
    assert.equal(await page.locator('#rcBox .rcdiag').textContent(), listing.diag);
    assert.match(await page.locator('#rcBox').textContent(), /No mission files found in DJI Fly's folders\. Make sure the missions are saved in DJI Fly/);
    assert.equal(await page.locator('#rcBox .rcwarn').first().textContent(),
      `Need ${n} slots but only 0 exist – create ${n} more dummy waypoint missions in DJI Fly, then Detect again.`);
    const before = statuses.length;
    await page.locator('#rcUp').click();
    await page.waitForFunction(() => QVTest.MSG.log[0] && QVTest.MSG.log[0].text.startsWith('No RC slots'), null, { timeout: 60000 });
    assert.equal(statuses.length, before + 1);
    assert.equal((await levels(page))[0], 'crit No RC slots found – see “Remote controller” in the sidebar.');
  } finally {
    for (const f of folders) fs.renameSync(`${f}.away`, f);
  }

  await detect(page, '2 DJI Fly missions found');
  for (let i = 0; i < n; i++) await page.locator(`#rcBox [data-rcm="${i}"]`).selectOption('');
  await page.locator('#rcUp').click();
  assert.equal((await levels(page))[0], 'crit Assign at least one mission to a slot.');

  // Every drone of the catalogue has a waypoint mode: the page's copy of one loses it.
  const plain = await page.evaluate(() => { QVTest.DRONES[QVTest.P.drone].waypoints = false; return QVTest.P.drone; });
  await page.locator('#rcBox [data-rcm="0"]').selectOption(SLOT_A);
  await page.locator('#rcUp').click();
  const name = await page.evaluate((id) => QVTest.DRONES[id].name, plain);
  assert.equal((await levels(page))[0], `crit ${name} has no waypoint mode in DJI Fly, so nothing can be uploaded to it. Use Export ZIP and fly the KMZ with a third-party app (Litchi, Dronelink …).`);
  assert.equal(uploads.length, 0);
}, { storage: DESKTOP });

suite.test('without adb: MTP slots, then "Install ADB tools" installs them and detects again', async (page) => {
  fs.rmSync(path.join(BIN, 'adb'), { force: true });
  fs.rmSync(path.join(suite.appDir(), 'platform-tools'), { recursive: true, force: true });
  try {
    await openBox(page);
    await detect(page, 'missions found');
    const listing = await serverPost(page, '/api/rc/slots', { method: 'mtp', serial: '' });
    assert.equal(await page.locator('#rcBox .rcst').textContent(),
      `${listing.device} · Windows file transfer (MTP) · ${listing.slots.length} DJI Fly missions found`);
    assert.equal(await page.locator('#rcRe').count(), 0);
    assert.equal(await page.locator('#rcTp').count(), 1);
    assert.equal(await page.locator('#rcAdb').textContent(), 'Install ADB tools');

    const installed = page.waitForResponse((r) => r.url().endsWith('/api/rc/install'), { timeout: 60000 });
    await page.locator('#rcAdb').click();
    assert.deepEqual(await (await installed).json(), { path: path.join(suite.appDir(), 'platform-tools', 'adb') });
    await page.waitForFunction(() => !QVTest.RC.busy && QVTest.RC.method === 'adb', null, { timeout: 60000 });
    assert.match(await page.locator('#rcBox .rcst').textContent(), /· USB debugging \(ADB\) · 2 DJI Fly missions found$/);
    assert.equal(await page.locator('#rcAdb').count(), 0);
    assert.equal(await page.locator('#rcRe').count(), 1);
  } finally {
    fs.rmSync(path.join(suite.appDir(), 'platform-tools'), { recursive: true, force: true });
    fs.symlinkSync(path.join(ROOT, 'tests', 'fake_device', 'adb'), path.join(BIN, 'adb'));
  }
}, { storage: DESKTOP });

suite.test('the texts of a write that went wrong: other bytes on the RC, the retry over the broken file, a slot without a whole KMZ', async (page) => {
  answerYes(page);
  await openBox(page);
  await page.evaluate(() => { QVTest.CFG.confirm_upload = false; });
  await page.evaluate(() => { QVTest.poi = L.marker([47.3769, 8.5417]); QVTest.P.mission_type = 'orbit'; QVTest.render(); QVTest.replan(); });
  const n = (await planned(page, 2)).missions.length;
  // A third slot whose file is the head of a mission, with no backup of it.
  const junk = path.join(WAYPOINT, SLOT_D, `${SLOT_D}.kmz`);
  fs.mkdirSync(path.dirname(junk), { recursive: true });
  fs.writeFileSync(junk, fs.readFileSync(slotFile(SLOT_A)).subarray(0, 300));
  const original = fs.readFileSync(slotFile(SLOT_A));
  const switches = path.join(STATE, 'switches');
  try {
    await detect(page, '3 DJI Fly missions found');
    const rows = [
      { slot: SLOT_A, switches: 'push-garble', ok: false,
        msg: 'The mission on the remote controller does not match what was sent - press Restore, check the cable and try again.' },
      { slot: SLOT_A, switches: '', ok: true,
        msg: /^uploaded \(\d+ KB\) - The slot held an incomplete mission file, so no backup was made of it; Restore brings back the mission from before the failed upload\.$/ },
      { slot: SLOT_D, switches: '', ok: false,
        msg: 'The mission file in this slot is not a complete KMZ (300 bytes) - open it once in DJI Fly, or pick another slot.' },
    ];
    for (const row of rows) {
      fs.writeFileSync(switches, row.switches);
      for (let i = 0; i < n; i++) await page.locator(`#rcBox [data-rcm="${i}"]`).selectOption(i === 0 ? row.slot : '');
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/rc/upload'), { timeout: 120000 });
      await page.locator('#rcUp').click();
      const reply = await (await answered).json();
      await page.waitForFunction(() => !QVTest.RC.busy, null, { timeout: 60000 });
      const first = reply.results[0];
      assert.equal(first.ok, row.ok, first.msg);
      if (typeof row.msg === 'string') assert.equal(first.msg, row.msg);
      else assert.match(first.msg, row.msg);
      // Shown as every other answer is: the box's result line and the message log.
      assert.equal(await page.locator('#rcBox .rcres li').first().textContent(), `${row.ok ? '✓' : '✗'} M1: ${first.msg}`);
      assert.ok((await levels(page)).includes(`${row.ok ? 'good' : 'crit'} M1: ${first.msg}`));
    }
    await page.locator('#rcBox .rcres').scrollIntoViewIfNeeded();
    await shot(page, 'rc-box-write-faults-1440x900');

    // One Restore brings back the mission from before the failed upload.
    const restored = page.waitForResponse((r) => r.url().endsWith('/api/rc/restore'), { timeout: 60000 });
    await page.locator('#rcBox .rcslots summary').click();
    await page.locator(`#rcBox [data-rcr="${SLOT_A}"]`).click();
    const back = await (await restored).json();
    await page.waitForFunction(() => !QVTest.RC.busy, null, { timeout: 60000 });
    assert.ok((await levels(page)).includes(`good Restored ${back.file}`));
    assert.deepEqual(fs.readFileSync(slotFile(SLOT_A)), original);
  } finally {
    fs.writeFileSync(switches, '');
    fs.rmSync(path.dirname(junk), { recursive: true, force: true });
  }
}, { storage: DESKTOP });

suite.test('a push that leaves no file: the box still offers Restore for that slot, and Restore brings the file back', async (page) => {
  answerYes(page);
  await openBox(page);
  await page.evaluate(() => { QVTest.CFG.confirm_upload = false; });
  await page.evaluate(() => { QVTest.poi = L.marker([47.3769, 8.5417]); QVTest.P.mission_type = 'orbit'; QVTest.render(); QVTest.replan(); });
  const n = (await planned(page, 2)).missions.length;
  const original = fs.readFileSync(slotFile(SLOT_B));
  const switches = path.join(STATE, 'switches');
  try {
    await detect(page, '2 DJI Fly missions found');
    // Half of the new file lands, then the device drops it.
    fs.writeFileSync(switches, 'push-vanish');
    for (let i = 0; i < n; i++) await page.locator(`#rcBox [data-rcm="${i}"]`).selectOption(i === 0 ? SLOT_B : '');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/rc/upload'), { timeout: 120000 });
    await page.locator('#rcUp').click();
    const reply = await (await answered).json();
    await page.waitForFunction(() => !QVTest.RC.busy, null, { timeout: 60000 });
    fs.writeFileSync(switches, '');
    assert.equal(reply.results[0].ok, false, reply.results[0].msg);
    assert.equal(fs.existsSync(slotFile(SLOT_B)), false);

    // The listing has no file for the slot; the box still names it with a Restore button.
    assert.match(await page.locator('#rcBox .rcst').textContent(), /^Uploaded 0\/1/);
    await page.locator('#rcBox .rcslots summary').click();
    assert.equal(await page.locator('#rcBox .rcslots summary').textContent(), 'Slots on RC (1) · restore backups');
    const away = page.locator('#rcBox .rcslot').filter({ has: page.locator(`[data-rcr="${SLOT_B}"]`) });
    assert.equal(await away.count(), 1);
    assert.equal(await away.locator('small').textContent(), 'not on the RC now - Restore puts the old mission back');
    assert.equal(await away.locator('span').textContent(), SLOT_B.slice(0, 8));
    // Uploads still choose among the listed slots only.
    assert.equal(await page.locator('#rcBox [data-rcm="0"] option').evaluateAll((els, id) => els.some((e) => e.value === id), SLOT_B), false);
    await away.scrollIntoViewIfNeeded();
    await shot(page, 'rc-box-slot-without-file-1440x900');

    const restored = page.waitForResponse((r) => r.url().endsWith('/api/rc/restore'), { timeout: 60000 });
    await away.locator('button').click();
    const back = await (await restored).json();
    await page.waitForFunction(() => !QVTest.RC.busy, null, { timeout: 60000 });
    assert.equal(typeof back.file, 'string', JSON.stringify(back));
    assert.ok((await levels(page)).includes(`good Restored ${back.file}`));
    assert.deepEqual(fs.readFileSync(slotFile(SLOT_B)), original);
    // Listed again with its file: the mark is gone.
    assert.equal(await page.locator('#rcBox .rcslots summary').textContent(), 'Slots on RC (2) · restore backups');
    assert.doesNotMatch(await page.locator('#rcBox .rcslots').textContent(), /not on the RC now/);
  } finally {
    fs.writeFileSync(switches, '');
  }
}, { storage: DESKTOP });

// A Restore that cannot read the mission it is about to replace, and whose
// push then fails too: the pilot reads the failure and the warning that the
// replaced mission was not kept, with its cause (no word of freeing space).
suite.test('a restore whose push fails still says that the mission it replaced could not be kept, and why', async (page) => {
  answerYes(page);
  await openBox(page);
  // A backup of slot A, seeded: the test is about the restore alone.
  const backup = path.join(suite.appDir(), 'rc_backups', SLOT_A, '29991231-235959.kmz');
  fs.mkdirSync(path.dirname(backup), { recursive: true });
  fs.writeFileSync(backup, 'PK\x03\x04 a backup');
  const before = fs.readFileSync(slotFile(SLOT_A));
  const switches = path.join(STATE, 'switches');
  try {
    await detect(page, 'missions found');
    await page.locator('#rcBox .rcslots summary').click();
    fs.writeFileSync(switches, 'cat-error-till-push\nfail-push');
    const restored = page.waitForResponse((r) => r.url().endsWith('/api/rc/restore'), { timeout: 60000 });
    await page.locator(`#rcBox [data-rcr="${SLOT_A}"]`).click();
    const back = await (await restored).json();
    await page.waitForFunction(() => !QVTest.RC.busy, null, { timeout: 60000 });
    assert.match(back.error, /^adb: error: failed to copy /);
    // The slot still holds the mission byte for byte (checked below): the warning says it may, never that it is gone.
    assert.match(back.warning, /^The mission in the slot could not be kept: reading it from the controller failed.*the slot may still hold that mission/);
    assert.doesNotMatch(back.warning, /free space|gone/);
    const logged = await levels(page);
    assert.ok(logged.includes(`crit ${back.error}`), logged.join('\n'));
    assert.ok(logged.includes(`crit ${back.warning}`), logged.join('\n'));
    assert.deepEqual(fs.readFileSync(slotFile(SLOT_A)), before);
  } finally {
    fs.writeFileSync(switches, '');
    fs.rmSync(backup, { force: true });
  }
}, { storage: DESKTOP });

// The planner opened again in another window: this page keeps nothing, and
// its controller box is dimmed with the plan; an upload pressed there is
// refused before the device is touched, and the refusal reads in the colour
// of a failure, not in the green of the good listing it replaces.
suite.test('a page opened again elsewhere: the controller box is dimmed and its refused upload is not green', async (page) => {
  answerYes(page);
  await openBox(page);
  await threeMissions(page);
  await detect(page, 'missions found');
  assert.equal(await page.locator('#rcBox .rcst.ok').count(), 1, 'a good listing is green');
  const slots = [SLOT_A, SLOT_B].map((id) => fs.readFileSync(slotFile(id)));
  const other = await suite.openPage({ storage: DESKTOP });
  try {
    await panelReady(other.page);
    await page.locator('#rcUp').click();
    await page.waitForFunction(() => !QVTest.RC.busy && /opened again/.test(document.querySelector('#rcBox .rcst').textContent));
    const look = await page.evaluate(() => {
      const line = document.querySelector('#rcBox .rcst');
      const probe = document.createElement('span');
      probe.style.color = 'var(--bad)';
      line.append(probe);
      const bad = getComputedStyle(probe).color;
      probe.remove();
      return { ok: line.classList.contains('ok'), colour: getComputedStyle(line).color === bad,
        box: Number(getComputedStyle(document.getElementById('rcBox')).opacity), cards: document.getElementById('cards').classList.contains('stale') };
    });
    assert.deepEqual(look, { ok: false, colour: true, box: 0.4, cards: true });
    assert.deepEqual([SLOT_A, SLOT_B].map((id) => fs.readFileSync(slotFile(id)).equals(slots.shift())), [true, true], 'the slots are as they were');
    await page.locator('#rcBox').scrollIntoViewIfNeeded();
    await shot(page, 'reach-rc-opened-again');
  } finally {
    await other.context.close();
  }
}, { storage: DESKTOP, allow: [/\/api\/rc\/upload$/] });
