// The Registers page in Debian's chromium against the real daemon, a mosquitto broker and the
// ChirpStack simulator, all on loopback: live values after an uplink, filter, stale device,
// uplink detail, the points-list download and the end of the session on a refused token.
//
// Environment: KESTOR_DAEMON, KESTOR_SIM (the chirpstack-sim binary), KESTOR_FRONTEND_DIR,
// KESTOR_BROWSER_OUT (screenshots and the downloaded list).
import assert from 'node:assert/strict';
import fs from 'node:fs';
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
  startDaemon,
  startMosquitto,
  startSimulator,
  tearDown,
  waitFor,
} from './harness.mjs';

const daemonPath = process.env.KESTOR_DAEMON;
const simPath = process.env.KESTOR_SIM;
const frontendDir = process.env.KESTOR_FRONTEND_DIR;
const outDir = path.join(
  process.env.KESTOR_BROWSER_OUT || path.join(os.tmpdir(), 'kestor-browser-output'),
  'registers',
);
assert.ok(daemonPath && fs.existsSync(daemonPath), `KESTOR_DAEMON not found: ${daemonPath}`);
assert.ok(simPath && fs.existsSync(simPath), `KESTOR_SIM not found: ${simPath}`);
assert.ok(frontendDir, 'KESTOR_FRONTEND_DIR not set');
const chromium = loadChromium(frontendDir);

const USER = 'admin';
const PASSWORD = 'admin'; // the simulator's default user, also the daemon's login
const ROOM = '0011223344556677';
const METER = '70b3d57ed0000002';
const CSV_HEADER = 'address,count,type,word_order,factor,access,device_name,dev_eui,source,port';
// Generous: the test checks what the page does, not how fast a busy machine serves it.
const STEP_MS = 60000;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestor-registers-'));
let broker;
let brokerPort;
let sim;
let daemon;
let base;
let context;
let page;

async function publish(devEui, uplink) {
  await publishUplink(brokerPort, devEui, uplink);
}

async function shot(name) {
  await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });
}

function group(eui) {
  return page.locator(`tbody.device-group[data-eui="${eui}"]`);
}

// The cells of the register row at an address, as texts.
async function rowCells(eui, address) {
  const rows = group(eui).locator('tr.register-row');
  const n = await rows.count();
  for (let i = 0; i < n; i++) {
    const cells = await rows.nth(i).locator('td').allTextContents();
    if (cells[0] === String(address)) return cells;
  }
  return null;
}

async function waitForCell(eui, address, column, expected) {
  let cells = null;
  try {
    await waitFor(async () => {
      cells = await rowCells(eui, address);
      return cells && cells[column] === expected;
    }, STEP_MS, '');
  } catch {
    assert.fail(`row ${address} of ${eui}: column ${column} is not ${expected}; the row reads ${JSON.stringify(cells)}`);
  }
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  fs.mkdirSync(path.join(tmp, 'data'));
  ({ proc: broker, port: brokerPort } = await startMosquitto(tmp));
  const { proc: simProc, host: simHost } = await startSimulator(simPath);
  sim = simProc;

  const httpPort = await freePort();
  base = `http://127.0.0.1:${httpPort}`;
  const config = path.join(tmp, 'modbus-server.yaml');
  fs.writeFileSync(
    config,
    [
      `dataDir: ${path.join(tmp, 'data')}`,
      'http:',
      `  listenAddr: "127.0.0.1:${httpPort}"`,
      '  tokenSecret: registers-test-secret-0123456789abcdef',
      'chirpstack:',
      `  server: http://${simHost}:8080`,
      `  broker: tcp://127.0.0.1:${brokerPort}`,
      `  username: ${USER}`,
      `  password: ${PASSWORD}`,
      'modbus:',
      '  disabled: true',
      'files:',
      `  localConf: ${path.join(tmp, 'local_conf.json')}`,
      'mapping:',
      `  - devEUI: "${ROOM}"`,
      '    appKey: "2b7e151628aed2a6abf7158809cf4f3c"',
      '    devProfile: temp-sensor-otaa',
      '    devName: room-1',
      '    staleAfter: "1h"',
      '    register:',
      '      - {addr: 0, port: 2, type: int16, value: object.temperature, factor: 10}',
      '      - {addr: 1, type: uint16, value: "@age"}',
      '      - {addr: 2, type: uint32, value: fCnt}',
      `  - devEUI: "${METER}"`,
      '    appKey: "000102030405060708090a0b0c0d0e0f"',
      '    devProfile: power-meter-abp',
      '    devName: meter-never',
      '    staleAfter: "1s"',
      '    register:',
      '      - {addr: 20, port: 3, type: int32, value: object.power}',
      '',
    ].join('\n'),
  );
  fs.writeFileSync(path.join(tmp, 'local_conf.json'), '{"gateway_conf": {"gateway_ID": "B827EBFFFE6C3A11"}}');
  daemon = await startDaemon(daemonPath, config, tmp, httpPort);

  context = await launchBrowser(chromium, path.join(tmp, 'chromium-profile'));
  page = await openPage(context, base, STEP_MS);
});

after(() => tearDown(context, [daemon, sim, broker], tmp));

test('log in, open Registers: devices, never-set rows and stale devices', async () => {
  await logInAt(page, base, 'registers', PASSWORD, 'Registers');
  assert.equal(await page.locator('.nav-pills .nav-link.active').innerText(), 'Registers');

  await group(ROOM).waitFor();
  assert.deepEqual(
    await page.locator('tbody.device-group').evaluateAll((els) => els.map((e) => e.dataset.eui)),
    [ROOM, METER],
  );
  // Never heard: every row is marked never set, the "@age" row reads 65535.
  assert.equal(await group(ROOM).locator('tr.register-row.never-set').count(), 3);
  assert.deepEqual((await rowCells(ROOM, 1)).slice(0, 8), ['1', '1', 'uint16', '@age', '0', '65535', 'never set', 'never']);

  // staleAfter "1s" and no uplink: stale.
  const meterRow = group(METER).locator('tr.device-row');
  await meterRow.locator('.stale-badge').waitFor();
  assert.match(await meterRow.innerText(), /meter-never/);
  assert.match(await meterRow.innerText(), /last uplink: never/);
  // A staleAfter of an hour counts a device never heard as stale, too.
  await group(ROOM).locator('tr.device-row .stale-badge').waitFor();
  await shot('registers-never-heard');
});

test('the status strip shows the broker connection, the line and provisioning', async () => {
  const strip = page.getByTestId('status-strip');
  await strip.getByText(/^MQTT connected/).waitFor();
  await strip.getByText('Modbus line closed, no request yet').waitFor();
  // The simulator accepts the devices: provisioning ends well.
  await strip.getByText(/^Provisioning ok/).waitFor();
});

test('an uplink published to the broker shows up without a reload', async () => {
  await page.evaluate(() => (window.kestorMarker = 'same page'));
  await publish(ROOM, {
    devEUI: ROOM, fPort: 2, fCnt: 70000, object: { temperature: 21.5 },
    rxInfo: [{ gatewayID: 'b827ebfffe6c3a11', rssi: -71, loRaSNR: 9.5 }],
  });
  await waitForCell(ROOM, 0, 6, '21.5');
  await group(ROOM).locator('.stale-badge').waitFor({ state: 'detached' });
  const cells = await rowCells(ROOM, 0);
  assert.deepEqual(cells.slice(0, 6), ['0', '1', 'int16', 'object.temperature', '10', '215']);
  // 70000 = 0x00011170, low word first.
  await waitForCell(ROOM, 2, 5, '4464 1');
  assert.equal((await rowCells(ROOM, 2))[6], '70000');
  const header = await group(ROOM).locator('tr.device-row').innerText();
  assert.match(header, /fPort 2/);
  assert.match(header, /fCnt 70000/);
  assert.match(header, /-71 dBm \/ SNR 9\.5 dB/);

  await publish(ROOM, { devEUI: ROOM, fPort: 2, fCnt: 70001, object: { temperature: -3.2 } });
  await waitForCell(ROOM, 0, 6, '-3.2');
  assert.equal((await rowCells(ROOM, 0))[5], '65504');
  assert.equal(await page.evaluate(() => window.kestorMarker), 'same page');
  await shot('registers-after-uplink');
});

test('a click on a device shows its last uplink document', async () => {
  await group(ROOM).locator('tr.device-row').click();
  const detail = page.getByTestId(`uplink-${ROOM}`);
  await waitFor(async () => {
    try {
      return JSON.parse(await detail.innerText()).fCnt === 70001;
    } catch {
      return false;
    }
  }, STEP_MS, 'the detail row shows the uplink with fCnt 70001');
  assert.deepEqual(JSON.parse(await detail.innerText()).object, { temperature: -3.2 });
  await shot('registers-detail');
  await group(ROOM).locator('tr.device-row').click();
  await detail.waitFor({ state: 'detached' });

  // Never heard: the server's refusal stands in the detail row.
  await group(METER).locator('tr.device-row').click();
  await page.getByTestId(`uplink-${METER}`).getByText('no uplink from this device yet').waitFor();
  await group(METER).locator('tr.device-row').click();
});

test('the filter narrows the table by device, address and source', async () => {
  const filter = page.getByPlaceholder(/^Filter/);
  const shownEuis = () => page.locator('tbody.device-group').evaluateAll((els) => els.map((e) => e.dataset.eui));
  for (const [query, euis, rows] of [
    ['meter', [METER], 1],
    ['room-1', [ROOM], 3],
    ['21', [METER], 1], // address 21 is the int32's second word
    ['@age', [ROOM], 1],
    ['nothing like this', [], 0],
  ]) {
    await filter.fill(query);
    await waitFor(async () => JSON.stringify(await shownEuis()) === JSON.stringify(euis), STEP_MS, `filter ${query}`);
    assert.equal(await page.locator('tr.register-row').count(), rows, `rows for ${query}`);
  }
  await shot('registers-filtered');
  await filter.fill('');
  await waitFor(async () => (await shownEuis()).length === 2, STEP_MS, 'all devices again');
});

test('"Download points list" saves the CSV with its header', async () => {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: /Download points list/ }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'points.csv');
  const file = path.join(outDir, 'points.csv');
  await download.saveAs(file);
  const lines = fs.readFileSync(file, 'utf8').split('\r\n');
  assert.equal(lines[0], CSV_HEADER);
  assert.equal(lines.filter((l) => l !== '').length, 1 + 4);
  assert.match(lines[1], /^0,1,int16,,10,read,room-1,0011223344556677,object\.temperature,2$/);
  // A source a spreadsheet would take for a formula is defused.
  assert.match(lines[2], /^1,1,uint16,,0,read,room-1,0011223344556677,"'@age",0$/);
  assert.match(lines[4], /^20,2,int32,low-word-first,0,read,meter-never,70b3d57ed0000002,object\.power,3$/);
});

test('a token the server refuses ends the session on the Registers page', async () => {
  const claims = Buffer.from(JSON.stringify({ sub: USER, exp: 1 })).toString('base64url');
  await page.evaluate((t) => localStorage.setItem('token', t), `eyJhbGciOiJIUzUxMiJ9.${claims}.c2lnbmF0dXJl`);
  // The next refresh carries the refused token.
  await page.getByText('Your session has expired. Please log in again.').waitFor();
  assert.equal(new URL(page.url()).hash, '#/login');
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
  await shot('registers-session-expired');
});
