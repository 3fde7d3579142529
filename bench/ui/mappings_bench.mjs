// How the Mappings page keeps up with a large configuration in Debian's chromium.
//
//   node bench/ui/mappings_bench.mjs [--devices 500] [--entries 10] [--keys 20]
//                                    [--max-first-ms 3000] [--max-key-ms 100]
//
// Environment: KESTOR_DAEMON (default build/kestor-modbus-server), KESTOR_FRONTEND_DIR (default
// frontend/), KESTOR_CHROMIUM (default /usr/bin/chromium).
//
// The daemon gets a generated configuration of N devices with M entries each and a mosquitto
// broker. Printed: first render (a click on "Mappings" until the device list and the first
// device's entry rows are drawn, and until the first check of the whole text is answered), then
// typing in an entry's source field: per key the time from the key to the next drawn frame
// (median and max), and from the last key to the check's answer drawn (the text is checked once
// typing pauses). Exits 1 when the first render or the median key is over its bound.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import {
  freePort,
  launchBrowser,
  loadChromium,
  openPage,
  startDaemon,
  startMosquitto,
  tearDown,
  waitFor,
} from '../../tests/browser/ui/harness.mjs';
import { countAnswers, loginToken, reportBounds, runBench, timeFromClick } from './bench_page.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { values: opts } = parseArgs({
  options: {
    devices: { type: 'string', default: '500' },
    entries: { type: 'string', default: '10' },
    keys: { type: 'string', default: '20' },
    'max-first-ms': { type: 'string', default: '3000' },
    'max-key-ms': { type: 'string', default: '100' },
  },
});
const DEVICES = Number(opts.devices);
const ENTRIES = Number(opts.entries);
const daemonPath = process.env.KESTOR_DAEMON || path.join(root, 'build', 'kestor-modbus-server');
const frontendDir = process.env.KESTOR_FRONTEND_DIR || path.join(root, 'frontend');
const PASSWORD = 'bench-Pa55';
const STEP_MS = 120000;
const TYPES = ['int16', 'uint16', 'float32', 'uint32'];

function configText(dir, httpPort, brokerPort, closedPort) {
  const lines = [
    '# generated for the Mappings page benchmark',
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
  let addr = 0;
  for (let i = 0; i < DEVICES; i++) {
    lines.push(`  - devEUI: "70b3d57e${i.toString(16).padStart(8, '0')}"`, `    devName: room-${i}`, '    register:');
    for (let k = 0; k < ENTRIES; k++) {
      const type = TYPES[k % TYPES.length];
      lines.push(`      - {addr: ${addr}, type: ${type}, value: "object.v${k}", factor: 10}`);
      addr += type.endsWith('32') ? 2 : 1;
    }
  }
  return `${lines.join('\n')}\n`;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestor-mappings-bench-'));
  fs.mkdirSync(path.join(dir, 'data'));
  const procs = [];
  let context;
  try {
    const broker = await startMosquitto(dir);
    procs.push(broker.proc);
    const [httpPort, closedPort] = [await freePort(), await freePort()];
    const base = `http://127.0.0.1:${httpPort}`;
    fs.writeFileSync(path.join(dir, 'config.yaml'), configText(dir, httpPort, broker.port, closedPort));
    procs.push(await startDaemon(daemonPath, path.join(dir, 'config.yaml'), dir, httpPort));

    const token = await loginToken(base, PASSWORD);
    context = await launchBrowser(loadChromium(frontendDir), path.join(dir, 'chromium-profile'));
    const page = await openPage(context, base, STEP_MS);
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await countAnswers(page, 'api\\/config\\/check$', 'benchChecks', token);
    await page.goto(`${base}/#/system`);
    await page.getByRole('heading', { name: 'System' }).waitFor();

    const firstRender = await timeFromClick(
      page,
      'Mappings',
      (n) => document.querySelectorAll('tr.entry-row').length === n && !!document.querySelector('.device-list .active'),
      ENTRIES,
    );
    await waitFor(() => page.evaluate(() => window.benchChecks > 0), STEP_MS, 'the first check');
    const firstCheck = await page.evaluate(() => window.benchChecksAt - window.benchClick);

    // Typing: each key's time to the next frame, then the check once typing pauses.
    const field = page.locator('input[data-path="mapping[0].register[0].value"]');
    await field.click();
    await page.keyboard.press('End');
    await page.evaluate(() => {
      window.benchKeys = [];
      document.addEventListener(
        'keydown',
        () => {
          const t0 = performance.now();
          requestAnimationFrame(() => setTimeout(() => window.benchKeys.push(performance.now() - t0), 0));
        },
        { capture: true },
      );
    });
    const checksBefore = await page.evaluate(() => window.benchChecks);
    const typed = 'abcdefghijklmnopqrstuvwxyz'.repeat(4).slice(0, Number(opts.keys));
    for (const ch of typed) await page.keyboard.press(ch);
    const lastKey = await page.evaluate(() => performance.now());
    await waitFor(() => page.evaluate((n) => window.benchChecks > n, checksBefore), STEP_MS, 'the check after typing');
    const checkAfterTyping = await page.evaluate((t) => window.benchChecksAt - t, lastKey);
    const keys = await page.evaluate(() => window.benchKeys);
    const value = await field.inputValue();
    if (!value.endsWith(typed)) throw new Error(`the field reads ${value}`);

    console.log(`mappings page, ${DEVICES} devices x ${ENTRIES} entries, real daemon`);
    console.log(`first render (click to list and first device's rows drawn): ${firstRender.toFixed(0)} ms`);
    console.log(`first check of the whole text answered: ${firstCheck.toFixed(0)} ms after the click`);
    console.log(
      `typing, key to next frame: median ${median(keys).toFixed(0)} ms, max ${Math.max(...keys).toFixed(0)} ms over ${keys.length} keys`,
    );
    console.log(`last key to the check's answer: ${checkAfterTyping.toFixed(0)} ms (250 ms of it the pause the page waits for)`);
    const [maxFirst, maxKey] = [Number(opts['max-first-ms']), Number(opts['max-key-ms'])];
    reportBounds(firstRender > maxFirst || median(keys) > maxKey, `first render ${maxFirst} ms, key ${maxKey} ms`);
  } finally {
    await tearDown(context, procs.reverse(), dir);
  }
}

runBench(main);
