// What the browser tests share: free loopback ports, starting and stopping peer processes with a
// deadline on readiness, and Debian's chromium through playwright-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';

export const chromiumPath = process.env.KESTOR_CHROMIUM || '/usr/bin/chromium';

export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, host, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canBind(host, port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, host, () => srv.close(() => resolve(true)));
  });
}

// A loopback address of its own whose given ports are free (a peer with fixed ports, like the
// simulator's network-server port 8000, can then run beside other tests).
export async function freeLoopbackHost(ports) {
  for (let attempt = 0; attempt < 200; attempt++) {
    const host = `127.${1 + Math.floor(Math.random() * 250)}.${Math.floor(Math.random() * 250)}.${2 + Math.floor(Math.random() * 250)}`;
    const free = await Promise.all(ports.map((p) => canBind(host, p)));
    if (free.every(Boolean)) return host;
  }
  throw new Error(`no loopback address with free ports ${ports.join(', ')}`);
}

export function canConnect(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.setTimeout(1000);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
    socket.once('timeout', () => {
      socket.destroy();
      resolve(false);
    });
  });
}

// Polls check() until it gives a truthy value; fails with what() after timeoutMs.
export async function waitFor(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`not within ${timeoutMs} ms: ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A child process whose output is kept; stop() ends it (SIGTERM, then SIGKILL after 15 s).
const started = new Set();
process.on('exit', () => {
  for (const p of started) if (p.child.exitCode === null) p.child.kill('SIGKILL');
});

export function startProcess(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const proc = {
    child,
    output: '',
    running: () => child.exitCode === null && child.signalCode === null,
    stop() {
      started.delete(proc);
      if (!proc.running()) return Promise.resolve();
      return new Promise((resolve) => {
        const kill = setTimeout(() => child.kill('SIGKILL'), 15000);
        child.once('exit', () => {
          clearTimeout(kill);
          resolve();
        });
        child.kill('SIGTERM');
      });
    },
  };
  child.stdout.on('data', (d) => (proc.output += d));
  child.stderr.on('data', (d) => (proc.output += d));
  child.on('error', (e) => (proc.output += `\n${e}`));
  started.add(proc);
  return proc;
}

// Runs a command to its end; resolves with its exit status and output.
export function runProcess(command, args, timeoutMs = 15000) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: timeoutMs });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('error', (e) => resolve({ status: -1, output: `${output}${e}` }));
    child.on('close', (status) => resolve({ status, output }));
  });
}

export function loadChromium(frontendDir) {
  return createRequire(path.join(frontendDir, 'package.json'))('playwright-core').chromium;
}

export function launchBrowser(chromium, profileDir) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
  });
}

// The browser's one page, which may ask only the daemon at base.
export async function openPage(context, base, timeoutMs) {
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(timeoutMs);
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    return url.origin === base ? route.continue() : route.abort();
  });
  return page;
}

// A mosquitto broker on a free loopback port (anonymous, no persistence), its files in dir:
// { proc, port }. A port just found free may be taken meanwhile: then another one is tried.
export async function startMosquitto(dir) {
  const conf = path.join(dir, 'mosquitto.conf');
  let proc;
  for (let attempt = 0; attempt < 20; attempt++) {
    const port = await freePort();
    fs.writeFileSync(conf, `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stdout\n`);
    proc = startProcess('/usr/sbin/mosquitto', ['-c', conf]);
    const up = await waitFor(async () => (await canConnect('127.0.0.1', port)) || !proc.running(), 10000, 'mosquitto listens');
    if (up && proc.running()) return { proc, port };
    await proc.stop();
  }
  throw new Error(`mosquitto does not start:\n${proc.output}`);
}

// Publishes a ChirpStack v3 uplink of the device to the broker on brokerPort (mosquitto_pub).
export async function publishUplink(brokerPort, devEui, uplink) {
  const r = await runProcess('mosquitto_pub', [
    '-h', '127.0.0.1', '-p', String(brokerPort), '-t', `application/1/device/${devEui}/event/up`, '-m', JSON.stringify(uplink),
  ]);
  if (r.status !== 0) throw new Error(`mosquitto_pub failed: ${r.output}`);
}

// The ChirpStack simulator on a loopback address of its own, ready: { proc, host }.
export async function startSimulator(simPath) {
  const host = await freeLoopbackHost([8080, 8000]);
  const proc = startProcess(simPath, ['--listen', `${host}:8080`, '--activate-on-keys']);
  await waitFor(() => proc.output.includes('chirpstack-sim ready') || !proc.running(), 20000, () => proc.output);
  if (!proc.running()) throw new Error(`chirpstack-sim does not start:\n${proc.output}`);
  return { proc, host };
}

// The daemon with the configuration file, once it has subscribed to the uplinks and serves HTTP.
// Started by hand, also when the tests run under a service manager: a restart is then one in
// place, not an exit for the manager.
export async function startDaemon(daemonPath, config, cwd, httpPort) {
  const env = { ...process.env, INVOCATION_ID: '', NOTIFY_SOCKET: '' };
  const daemon = startProcess(daemonPath, ['--config', config], { cwd, env });
  await waitFor(
    () => daemon.output.includes("Subscribed to topic: 'application/+/device/+/event/up'") || !daemon.running(),
    30000,
    () => `the daemon subscribes:\n${daemon.output}`,
  );
  if (!daemon.running()) throw new Error(`the daemon ended:\n${daemon.output}`);
  await waitFor(() => canConnect('127.0.0.1', httpPort), 30000, () => `the daemon serves HTTP:\n${daemon.output}`);
  return daemon;
}

// The end of a test file: the browser closed, the processes stopped, the folder removed.
export async function tearDown(context, procs, dir) {
  if (context) await context.close().catch(() => {});
  for (const p of procs) if (p) await p.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

// Opens the page at #/route, logs in on the login page it is sent to and waits for the route's
// page (its heading `heading`).
export async function logInAt(page, base, route, password, heading) {
  await page.goto(`${base}/#/${route}`);
  await page.fill('input[placeholder="Password"]', password);
  await page.click('button[type="submit"]');
  await page.waitForURL(`${base}/#/${route}`);
  await page.getByRole('heading', { name: heading }).waitFor();
}
