// The Mappings page in Debian's chromium against the real daemon, a mosquitto broker and the
// ChirpStack simulator, all on loopback: entries added through the form with a live preview from
// the last uplink, a wrong path and a wrong address flagged before saving, overlapping rows marked,
// "Apply now" restarting the daemon with the preview's values then read over Modbus TCP by mbpoll,
// and a saved configuration that fails to start rolled back with the page saying so.
//
// Environment: KESTOR_DAEMON, KESTOR_SIM (the chirpstack-sim binary), KESTOR_FRONTEND_DIR,
// KESTOR_BROWSER_OUT (screenshots).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  freePort,
  launchBrowser,
  logInAt,
  loadChromium,
  openPage,
  publishUplink,
  runProcess,
  startDaemon,
  startMosquitto,
  startSimulator,
  tearDown,
  waitFor,
} from './harness.mjs';

const daemonPath = process.env.KESTOR_DAEMON;
const simPath = process.env.KESTOR_SIM;
const frontendDir = process.env.KESTOR_FRONTEND_DIR;
const outDir = path.join(process.env.KESTOR_BROWSER_OUT || path.join(os.tmpdir(), 'kestor-browser-output'), 'mappings');
assert.ok(daemonPath && fs.existsSync(daemonPath), `KESTOR_DAEMON not found: ${daemonPath}`);
assert.ok(simPath && fs.existsSync(simPath), `KESTOR_SIM not found: ${simPath}`);
assert.ok(frontendDir, 'KESTOR_FRONTEND_DIR not set');
const chromium = loadChromium(frontendDir);

const PASSWORD = 'admin';
const ROOM = '0011223344556677';
// Sends uplinks before the configuration maps it: the device being commissioned.
const NEW = '0011223344556688';
const STEP_MS = 60000;
const UPLINK = { devEUI: NEW, fPort: 2, fCnt: 7, object: { temperature: 21.5, humidity: 40.25, count: 70000 } };

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestor-mappings-'));
let broker;
let brokerPort;
let sim;
let daemon;
let base;
let httpPort;
let tcpPort;
let configPath;
let context;
let page;

async function publish(uplink) {
  await publishUplink(brokerPort, uplink.devEUI, uplink);
}

async function shot(name) {
  await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });
}

// The page's own token, for the calls the test makes beside it.
async function apiCall(method, route, body) {
  const token = await page.evaluate(() => window.localStorage.getItem('token'));
  return fetch(`${base}/${route}`, { method, headers: { Authorization: `Bearer ${token}` }, body });
}

// The holding registers from `start`, as 16-bit words, read by an independent master.
async function readWords(start, count) {
  const r = await runProcess('mbpoll', ['-m', 'tcp', '-p', String(tcpPort), '-a', '1', '-0', '-1', '-r', String(start), '-c', String(count), '-t', '4:hex', '127.0.0.1']);
  assert.equal(r.status, 0, r.output);
  return [...r.output.matchAll(/^\[(\d+)\]:\s+0x([0-9A-Fa-f]{4})/gm)].map((m) => parseInt(m[2], 16));
}

// The new device is the second of the list.
const entryInput = (j, key) => page.locator(`input[data-path="mapping[1].register[${j}].${key}"]`);
const previewCell = (j) => page.locator(`td.preview-cell[data-path="mapping[1].register[${j}]"]`);

async function addEntry(addr, type) {
  const j = await page.locator('tr.entry-row').count();
  await page.click('button.add-entry');
  await entryInput(j, 'addr').fill(addr);
  await entryInput(j, 'type').fill(type);
  return j;
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  fs.mkdirSync(path.join(tmp, 'data'));
  ({ proc: broker, port: brokerPort } = await startMosquitto(tmp));
  const { proc: simProc, host: simHost } = await startSimulator(simPath);
  sim = simProc;

  httpPort = await freePort();
  tcpPort = await freePort();
  base = `http://127.0.0.1:${httpPort}`;
  configPath = path.join(tmp, 'modbus-server.yaml');
  fs.writeFileSync(
    configPath,
    [
      '# the box in the hall',
      `dataDir: ${path.join(tmp, 'data')}`,
      'http:',
      `  listenAddr: "127.0.0.1:${httpPort}"  # the web UI`,
      '  tokenSecret: mappings-test-secret-0123456789abcdef',
      'chirpstack:',
      `  server: http://${simHost}:8080`,
      `  broker: tcp://127.0.0.1:${brokerPort}`,
      '  username: admin',
      `  password: ${PASSWORD}`,
      'modbus:',
      '  disabled: true',
      '  tcp:',
      `    listenAddr: "127.0.0.1:${tcpPort}"`,
      'mapping:',
      `  - devEUI: "${ROOM}"`,
      '    devName: room-1',
      '    register:',
      '      - {addr: 0, type: uint16, value: "@age"}',
      '# kept below the list',
      'spam: false',
      '',
    ].join('\n'),
  );
  daemon = await startDaemon(daemonPath, configPath, tmp, httpPort);
  await publish(UPLINK);
  await waitFor(() => daemon.output.includes('Saving json data') || !daemon.running(), 30000, () => daemon.output);

  context = await launchBrowser(chromium, path.join(tmp, 'chromium-profile'));
  page = await openPage(context, base, STEP_MS);
});

after(() => tearDown(context, [daemon, sim, broker], tmp));

test('a device and entries added through the form preview what its last uplink gives; mistakes show before saving', async () => {
  await logInAt(page, base, 'mappings', PASSWORD, 'Mappings');
  await page.locator(`.device-list [data-eui="${ROOM}"]`).waitFor();
  await page.click('button.add-device');
  await page.locator('input[data-path="mapping[1].devEUI"]').fill(NEW);
  await page.locator('input[data-path="mapping[1].devName"]').fill('hall-new');
  // Not mapped by the running configuration, but its uplink is kept: the leaves show.
  await page.locator('tr.uplink-leaf[data-leaf="object.humidity"]').waitFor();

  // A float32 whose source is a click on the uplink's leaf.
  const hum = await addEntry('1', 'float32');
  await page.click('tr.uplink-leaf[data-leaf="object.humidity"]');
  assert.equal(await entryInput(hum, 'value').inputValue(), 'object.humidity');
  await previewCell(hum).getByText('40.25').waitFor();

  // A uint32 typed by hand.
  const count = await addEntry('3', 'uint32');
  await entryInput(count, 'value').fill('object.count');
  await previewCell(count).getByText('70000').waitFor();

  // A path that finds nothing is flagged by the preview before anything is saved.
  const temp = await addEntry('5', 'int16');
  await entryInput(temp, 'value').fill('object.temprature');
  await previewCell(temp).getByText('not in the uplink').waitFor();
  await entryInput(temp, 'value').fill('object.temperature');
  await entryInput(temp, 'factor').fill('100');
  await previewCell(temp).getByText('21.5').waitFor();

  // An address the start refuses: the field says why, and Save waits.
  await entryInput(temp, 'addr').fill('70000');
  await page.locator('input.is-invalid[data-path="mapping[1].register[2].addr"]').waitFor();
  assert.ok(await page.locator('button:has-text("Save")').isDisabled());
  // An overlap: the float32 at 1 claims 2 as well.
  await entryInput(temp, 'addr').fill('2');
  await page.locator('tr.entry-row.table-danger[data-path="mapping[1].register[2]"]').waitFor();
  await page.locator('tr.entry-row.table-danger[data-path="mapping[1].register[0]"]').waitFor();
  await shot('mappings-overlap');
  await entryInput(temp, 'addr').fill('5');
  await page.locator('tr.entry-row.table-danger').first().waitFor({ state: 'detached' });
  await page.locator('input.is-invalid').first().waitFor({ state: 'detached' });
  await shot('mappings-preview');
});

test('"Apply now" restarts on the saved file and Modbus reads what the preview showed', async () => {
  const pid = daemon.child.pid;
  // What the form previews now, before anything is saved.
  const preview = [await previewCell(0).innerText(), await previewCell(1).innerText(), await previewCell(2).innerText()];
  assert.deepEqual(preview, ['40.25', '70000', '21.5']);
  await page.click('button:has-text("Save")');
  await page.getByText('Saved.').waitFor();
  const saved = fs.readFileSync(configPath, 'utf8');
  // Comments and key order outside the list stay as they were.
  assert.ok(saved.startsWith('# the box in the hall\n'), saved);
  assert.match(saved, /listenAddr: "127\.0\.0\.1:\d+"  # the web UI\n/);
  assert.match(saved, /\n# kept below the list\nspam: false\n$/);
  assert.match(saved, /- \{addr: 1, type: "float32", value: "object.humidity"\}/);

  await page.click('button:has-text("Apply now")');
  await page.locator('.restarting').waitFor();
  await page.locator('.restarting').waitFor({ state: 'detached' });
  assert.equal(daemon.child.pid, pid);
  assert.ok(daemon.running(), daemon.output);
  await waitFor(() => daemon.output.split("Subscribed to topic: 'application/+/device/+/event/up'").length > 2, STEP_MS, () => daemon.output);

  // The same uplink once more: the new entries take their values.
  await publish({ ...UPLINK, fCnt: 8 });
  // The previewed values as the entries encode them: float32 and uint32 low word first (the
  // default word order), int16 times its factor 100.
  const f32 = new DataView(new ArrayBuffer(4));
  f32.setFloat32(0, Number(preview[0]));
  const u32 = Number(preview[1]);
  const want = [f32.getUint16(2), f32.getUint16(0), u32 & 0xffff, u32 >>> 16, Math.round(Number(preview[2]) * 100)];
  let words = [];
  await waitFor(async () => {
    words = await readWords(1, 5);
    return JSON.stringify(words) === JSON.stringify(want);
  }, STEP_MS, () => `Modbus reads ${JSON.stringify(words)}, the preview stands for ${JSON.stringify(want)}`);
});

test('a 50-row points list imports as a diff, applies, and the export then equals it', async () => {
  const before = await (await apiCall('GET', 'api/registers.csv')).text();
  const lines = before.split('\r\n').filter((l) => l !== '');
  const header = lines[0];
  // The device already mapped keeps its rows; four new devices bring the rest, as the export
  // writes rows (by address, CRLF).
  const rows = lines.slice(1);
  let addr = 100;
  for (let d = 0; rows.length < 50; d++) {
    const eui = `70b3d57e0000000${d}`;
    for (let k = 0; k < 12 && rows.length < 50; k++) {
      rows.push(
        k % 2 === 0
          ? `${addr},1,int16,,10,read,meter-${d},${eui},object.t${k},0`
          : `${addr},2,uint32,low-word-first,0,read,meter-${d},${eui},object.c${k},0`,
      );
      addr += k % 2 === 0 ? 1 : 2;
    }
  }
  const csv = `${[header, ...rows].join('\r\n')}\r\n`;
  const kept = lines.length - 1;

  await page.setInputFiles('input.import-file', { name: 'points.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
  const summary = page.locator('.import-summary');
  await summary.waitFor();
  assert.equal(await summary.innerText(), `${kept} unchanged, ${50 - kept} added`);
  await page.click('button.apply-import');
  await page.locator(`.device-list [data-eui="70b3d57e00000003"]`).waitFor();
  await waitFor(async () => !(await page.locator('button:has-text("Save")').isDisabled()), STEP_MS, 'Save enabled');
  await page.click('button:has-text("Save")');
  // "Apply now" is enabled once the save is through.
  await page.click('button:has-text("Apply now")');
  await page.locator('.restarting').waitFor();
  await page.locator('.restarting').waitFor({ state: 'detached' });
  assert.equal(await (await apiCall('GET', 'api/registers.csv')).text(), csv);

  // Importing the export again changes nothing.
  await page.setInputFiles('input.import-file', { name: 'points.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
  await waitFor(async () => (await summary.innerText()) === '50 unchanged', STEP_MS, () => 'the import shows no change');
  await page.click('button:has-text("Cancel")');
  await shot('mappings-imported');
});

test('a saved configuration that fails to start rolls back and the page says so', async () => {
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  const taken = holder.address().port;
  try {
    const text = fs.readFileSync(configPath, 'utf8').replace(`127.0.0.1:${httpPort}`, `127.0.0.1:${taken}`);
    const r = await apiCall('POST', 'api/file?key=config', text);
    assert.equal(r.status, 200, await r.text());
    await page.reload();
    await page.getByRole('heading', { name: 'Mappings' }).waitFor();
    await page.locator(`.device-list [data-eui="${ROOM}"]`).waitFor();
    await page.click('button:has-text("Apply now")');
    const alert = page.locator('.alert.rolled-back');
    await alert.waitFor();
    assert.match(await alert.innerText(), /failed to start/);
    assert.match(await alert.innerText(), /address already in use/);
    assert.match(daemon.output, /starting again on the last known-good copy/);
    await shot('mappings-rolled-back');
  } finally {
    holder.close();
  }
});
