// How fast the Registers page draws a large register table in Debian's chromium.
//
//   node bench/ui/registers_bench.mjs [--devices 500] [--registers 10] [--refreshes 5] [--synthetic]
//                                     [--profile refreshes.cpuprofile]
//                                     [--max-first-ms 3000] [--max-refresh-ms 1000]
//
// Environment: KESTOR_DAEMON (default build/kestor-modbus-server), KESTOR_FRONTEND_DIR (default
// frontend/), KESTOR_CHROMIUM (default /usr/bin/chromium).
//
// The daemon gets a generated configuration of N devices with M registers each (int16 with a
// factor, float32, uint32, "@age", "@now", a downlink; half the devices have a staleAfter) and a
// mosquitto broker, to which an uplink per device is published first. With --synthetic the page's
// /api/registers and /api/status answers are generated here instead (the daemon only serves the
// page), which measures the page alone.
//
// Printed: first render (a click on "Registers" until every row is drawn, wall time in the page,
// the first fetch included), then per refresh (one device's uplink between two polls) the main
// thread's busy time (chromium's TaskDuration) and the page's JS heap. Exits 1 when the first
// render or the median refresh is over its bound (defaults fit a loaded 2-core VM).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import {
  canConnect,
  freePort,
  launchBrowser,
  loadChromium,
  openPage,
  runProcess,
  startProcess,
  tearDown,
  waitFor,
} from '../../tests/browser/ui/harness.mjs';
import { countAnswers, loginToken, reportBounds, runBench, timeFromClick } from './bench_page.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { values: opts } = parseArgs({
  options: {
    devices: { type: 'string', default: '500' },
    registers: { type: 'string', default: '10' },
    refreshes: { type: 'string', default: '5' },
    synthetic: { type: 'boolean', default: false },
    profile: { type: 'string' },
    'max-first-ms': { type: 'string', default: '3000' },
    'max-refresh-ms': { type: 'string', default: '1000' },
  },
});
const DEVICES = Number(opts.devices);
const PER_DEVICE = Number(opts.registers);
const REFRESHES = Number(opts.refreshes);
const daemonPath = process.env.KESTOR_DAEMON || path.join(root, 'build', 'kestor-modbus-server');
const frontendDir = process.env.KESTOR_FRONTEND_DIR || path.join(root, 'frontend');
const PASSWORD = 'bench-Pa55';
const STEP_MS = 120000;

const eui = (i) => `70b3d57e${i.toString(16).padStart(8, '0')}`;
// The register kinds, repeated to fill a device's PER_DEVICE entries.
const KINDS = [
  { type: 'int16', value: 'object.temperature', factor: 10, count: 1 },
  { type: 'float32', value: 'object.temperature', factor: 0, count: 2 },
  { type: 'uint32', value: 'fCnt', factor: 0, count: 2 },
  { type: 'uint16', value: '@age', factor: 0, count: 1 },
  { type: 'uint16', value: '@now', factor: 0, count: 1 },
  { type: 'uint16', value: 'object.humidity', factor: 0, count: 1 },
  { type: 'int16', value: 'object.battery', factor: 0, count: 1 },
  { type: 'downlink', value: '0x0101', factor: 0, count: 1 },
];
function deviceEntries(i) {
  const entries = [];
  let addr = i * PER_DEVICE * 2;
  for (let k = 0; k < PER_DEVICE; k++) {
    const kind = KINDS[k % KINDS.length];
    entries.push({ ...kind, address: addr });
    addr += kind.count;
  }
  return entries;
}

function configText(dir, httpPort, brokerPort, closedPort) {
  const lines = [
    `dataDir: ${path.join(dir, 'data')}`,
    'http:',
    `  listenAddr: "127.0.0.1:${httpPort}"`,
    '  tokenSecret: bench-secret-0123456789abcdef0123',
    'chirpstack:',
    `  server: http://127.0.0.1:${closedPort}`,
    `  broker: tcp://127.0.0.1:${brokerPort}`,
    '  username: admin',
    `  password: ${PASSWORD}`,
    'modbus:',
    '  disabled: true',
    'mapping:',
  ];
  for (let i = 0; i < DEVICES; i++) {
    lines.push(`  - devEUI: "${eui(i)}"`, '    appKey: "2b7e151628aed2a6abf7158809cf4f3c"', '    devProfile: bench');
    lines.push(`    devName: room-${i}`);
    if (i % 2 === 1) lines.push('    staleAfter: "1h"');
    lines.push('    register:');
    for (const e of deviceEntries(i)) {
      const port = e.type === 'downlink' ? 'port: 10, ' : '';
      lines.push(`      - {addr: ${e.address}, ${port}type: ${e.type}, value: "${e.value}", factor: ${e.factor}}`);
    }
  }
  return `${lines.join('\n')}\n`;
}

function uplink(i, n) {
  return {
    devEUI: eui(i), fPort: 2, fCnt: n,
    object: { temperature: 20 + ((i + n) % 50) / 10, humidity: 40 + (i % 20), battery: 90 },
    rxInfo: [{ gatewayID: 'b827ebfffe6c3a11', rssi: -70 - (i % 30), loRaSNR: 7.5 }],
  };
}

// The answers of the synthetic mode, in the web API's form; `round` moves one device's values.
function syntheticRegisters(round) {
  const start = Date.parse('2026-12-16T03:50:00Z');
  const now = new Date(start + round * 2000);
  const iso = (ms) => new Date(ms).toISOString();
  const devices = [];
  const registers = [];
  for (let i = 0; i < DEVICES; i++) {
    const heard = i % 10 !== 9;
    const n = i === round % DEVICES ? round + 1 : 1;
    // One device per round has a new uplink; the others keep theirs.
    const last = heard ? (n > 1 ? now.getTime() : start - ((i * 7000) % 7200000)) : null;
    devices.push({
      devEui: eui(i), name: `room-${i}`, lastUplink: heard ? iso(last) : null,
      ageSeconds: heard ? Math.floor((now - last) / 1000) : null, fPort: heard ? 2 : null, fCnt: heard ? n : null,
      rssi: heard ? -70 - (i % 30) : null, snr: heard ? 7.5 : null, uplinkCount: heard ? n : 0,
      staleAfterSeconds: i % 2 ? 3600 : null, stale: i % 2 === 1 && (!heard || now - last > 3600000),
    });
    for (const e of deviceEntries(i)) {
      const raw = Array.from({ length: e.count }, (_, w) => (heard ? (n * 31 + e.address + w) % 65536 : 0));
      registers.push({
        address: e.address, count: e.count, devEui: eui(i), name: `room-${i}`,
        source: e.value.startsWith('@') ? e.value : e.type === 'downlink' ? 'downlink' : 'path',
        value: e.value, type: e.type, factor: e.factor, port: e.type === 'downlink' ? 10 : 0, len: 0, raw,
        decoded: heard && e.type !== 'downlink' ? raw[0] / (e.factor || 1) : null,
        updatedAt: heard ? iso(last) : null, neverSet: !heard, access: e.type === 'downlink' ? 'read/write' : 'read',
      });
    }
  }
  return { now: now.toISOString(), devices, registers };
}

const SYNTHETIC_STATUS = {
  now: '2026-12-16T03:50:00Z', services: [], mqtt: { connected: true, since: '2026-12-16T03:00:00Z' },
  modbus: { open: true, lastRequest: '2026-12-16T03:49:59Z' },
  stateSave: { last: '2026-12-16T03:49:00Z', durationMs: 3.2, error: null },
  provisioning: { last: null, ok: null, error: null }, activationSync: { last: null, ok: null, error: null },
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestor-registers-bench-'));
  fs.mkdirSync(path.join(dir, 'data'));
  const procs = [];
  let context;
  try {
    const [httpPort, brokerPort, closedPort] = [await freePort(), await freePort(), await freePort()];
    const base = `http://127.0.0.1:${httpPort}`;
    fs.writeFileSync(path.join(dir, 'mosquitto.conf'), `listener ${brokerPort} 127.0.0.1\nallow_anonymous true\npersistence false\n`);
    procs.push(startProcess('/usr/sbin/mosquitto', ['-c', path.join(dir, 'mosquitto.conf')]));
    await waitFor(() => canConnect('127.0.0.1', brokerPort), 10000, 'mosquitto listens');
    fs.writeFileSync(path.join(dir, 'config.yaml'), configText(dir, httpPort, brokerPort, closedPort));
    const daemon = startProcess(daemonPath, ['--config', path.join(dir, 'config.yaml')], { cwd: dir });
    procs.push(daemon);
    await waitFor(
      () => daemon.output.includes('Subscribed to topic') || !daemon.running(),
      60000,
      () => daemon.output,
    );
    if (!daemon.running()) throw new Error(`daemon exited:\n${daemon.output}`);

    const publish = async (i, n) => {
      const r = await runProcess('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(brokerPort), '-t',
        `application/1/device/${eui(i)}/event/up`, '-m', JSON.stringify(uplink(i, n))]);
      if (r.status !== 0) throw new Error(r.output);
    };
    if (!opts.synthetic) {
      // Nine devices in ten heard once; the tenth never (their rows stay never set).
      for (let i = 0; i < DEVICES; i += 20) {
        await Promise.all(
          Array.from({ length: 20 }, (_, k) => i + k).filter((d) => d < DEVICES && d % 10 !== 9).map((d) => publish(d, 1)),
        );
      }
    }

    const token = await loginToken(base, PASSWORD);

    context = await launchBrowser(loadChromium(frontendDir), path.join(dir, 'chromium-profile'));
    const page = await openPage(context, base, STEP_MS);
    page.on('pageerror', (e) => console.error('page error:', e.message));
    let round = 0;
    if (opts.synthetic) {
      await page.route(/\/api\/registers$/, (route) => route.fulfill({ json: syntheticRegisters(round) }));
      await page.route(/\/api\/status$/, (route) => route.fulfill({ json: SYNTHETIC_STATUS }));
    }
    // The page counts the register answers it has received in full.
    await countAnswers(page, 'api\\/registers$', 'benchLoads', token);
    const answered = () => page.evaluate(() => window.benchLoads);
    await page.goto(`${base}/#/system`);
    await page.getByRole('heading', { name: 'System' }).waitFor();

    const rows = DEVICES * PER_DEVICE;
    const firstRender = await timeFromClick(
      page,
      'Registers',
      (n) => document.querySelectorAll('tr.register-row').length === n,
      rows,
    );

    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const taskSeconds = async () =>
      (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const perRefresh = [];
    if (opts.profile) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    for (let k = 0; k < REFRESHES; k++) {
      // Between two polls: one device's new uplink, then the next answer drawn.
      const seen = await answered();
      await waitFor(async () => (await answered()) > seen, STEP_MS, 'a poll');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      const before = await taskSeconds();
      const device = (k * 37) % DEVICES;
      if (opts.synthetic) round += 1;
      else await publish(device, 100 + k);
      const next = await answered();
      await waitFor(async () => (await answered()) > next, STEP_MS, 'the next poll');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      perRefresh.push((await taskSeconds()) - before);
    }
    if (opts.profile) fs.writeFileSync(opts.profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    const heap = (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize').value;

    const mode = opts.synthetic ? 'synthetic answers' : 'real daemon';
    console.log(`registers page, ${DEVICES} devices x ${PER_DEVICE} registers (${rows} rows), ${mode}`);
    console.log(`first render (click to all rows drawn): ${firstRender.toFixed(0)} ms`);
    console.log(
      `one refresh, main thread busy: median ${(median(perRefresh) * 1000).toFixed(0)} ms, ` +
        `max ${(Math.max(...perRefresh) * 1000).toFixed(0)} ms over ${perRefresh.length} refreshes`,
    );
    console.log(`JS heap used: ${(heap / 1048576).toFixed(1)} MiB`);
    const [maxFirst, maxRefresh] = [Number(opts['max-first-ms']), Number(opts['max-refresh-ms'])];
    reportBounds(
      firstRender > maxFirst || median(perRefresh) * 1000 > maxRefresh,
      `first render ${maxFirst} ms, refresh ${maxRefresh} ms`,
    );
  } finally {
    await tearDown(context, procs.reverse(), dir);
  }
}

runBench(main);
