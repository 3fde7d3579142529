// The web UI in Debian's chromium (driven by playwright-core) against the real daemon on loopback.
//
// Environment: KESTOR_DAEMON (the daemon binary), KESTOR_FRONTEND_DIR (where playwright-core is
// installed), KESTOR_BROWSER_OUT (screenshots; default: a folder under the system temp dir).
// The daemon gets a generated configuration in a temp folder: modbus disabled, the ChirpStack
// peers on closed loopback ports, and a stand-in "reboot" first in its PATH.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { freePort, launchBrowser, loadChromium, openPage } from './harness.mjs';

const daemonPath = process.env.KESTOR_DAEMON;
const frontendDir = process.env.KESTOR_FRONTEND_DIR;
const outDir = process.env.KESTOR_BROWSER_OUT || path.join(os.tmpdir(), 'kestor-browser-output');
assert.ok(daemonPath && fs.existsSync(daemonPath), `KESTOR_DAEMON not found: ${daemonPath}`);
assert.ok(frontendDir, 'KESTOR_FRONTEND_DIR not set');
const chromium = loadChromium(frontendDir);

const USER = 'admin';
const PASSWORD = 'ui-test-Pa55';
// Generous: the test checks what the pages do, not how fast a busy machine serves them.
const STEP_MS = 60000;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestor-browser-'));
const files = {
  config: path.join(tmp, 'modbus-server.yaml'),
  network: path.join(tmp, 'dhcpcd.conf'),
  deviceData: path.join(tmp, 'data', 'ui-devicedata.json'),
  registerMap: path.join(tmp, 'data', 'ui-register-map.json'),
  localConf: path.join(tmp, 'packet_forwarder', 'local_conf.json'), // never created
  rebootLog: path.join(tmp, 'reboot.log'),
  rebootExit: path.join(tmp, 'reboot.exit'),
};

let daemon;
let daemonOutput = '';
let base;
let context;
let page;

async function fetchJson(url, options = {}) {
  const r = await fetch(url, { ...options, signal: AbortSignal.timeout(5000) });
  return { status: r.status, body: await r.json().catch(() => null) };
}

async function waitForDaemon(url, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (daemon.exitCode !== null) {
      throw new Error(`daemon exited with ${daemon.exitCode}:\n${daemonOutput}`);
    }
    try {
      const r = await fetchJson(`${url}/version`);
      if (r.status === 200) return r.body;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      throw new Error(`daemon does not serve ${url}/version after ${timeoutMs} ms:\n${daemonOutput}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

function stopDaemon() {
  if (!daemon || daemon.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => daemon.kill('SIGKILL'), 15000);
    daemon.once('exit', () => {
      clearTimeout(kill);
      resolve();
    });
    daemon.kill('SIGTERM');
  });
}
process.on('exit', () => {
  if (daemon && daemon.exitCode === null) daemon.kill('SIGKILL');
});

// The editor of a page, by the name given to react-ace (also the id of its element).
function editorText(id) {
  return page.evaluate((el) => document.getElementById(el).env.editor.getValue(), id);
}

async function waitForEditorText(id, predicate, what) {
  const deadline = Date.now() + STEP_MS;
  let text = '';
  while (Date.now() < deadline) {
    text = await editorText(id).catch(() => '');
    if (predicate(text)) return text;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`editor ${id}: ${what}; it shows:\n${text}`);
}

async function appendToEditor(id, text) {
  await page.click(`#${id} .ace_content`);
  await page.keyboard.press('Control+End');
  await page.keyboard.insertText(text);
}

function alerts() {
  return page.locator('.alert-list .alert');
}

async function shot(name) {
  await page.screenshot({ path: path.join(outDir, `${name}.png`), fullPage: true });
}

async function login(password) {
  await page.fill('input[placeholder="User"]', USER);
  await page.fill('input[placeholder="Password"]', password);
  await page.click('button[type="submit"]');
}

before(async () => {
  fs.mkdirSync(outDir, { recursive: true });
  fs.mkdirSync(path.join(tmp, 'data'));
  fs.mkdirSync(path.join(tmp, 'bin'));
  const [httpPort, closedPort] = [await freePort(), await freePort()];
  base = `http://127.0.0.1:${httpPort}`;

  fs.writeFileSync(
    files.config,
    [
      '# kestor-modbus-server for the browser test',
      `dataDir: ${path.join(tmp, 'data')}`,
      'http:',
      `  listenAddr: "127.0.0.1:${httpPort}"`,
      '  tokenSecret: browser-test-secret-0123456789abcdef',
      'chirpstack:',
      `  server: http://127.0.0.1:${closedPort}`,
      `  broker: tcp://127.0.0.1:${closedPort}`,
      `  username: ${USER}`,
      `  password: ${PASSWORD}`,
      'modbus:',
      '  disabled: true',
      'files:',
      `  network: ${files.network}`,
      '  deviceData: ui-devicedata.json',
      '  registerMap: ui-register-map.json',
      `  localConf: ${files.localConf}`,
      '',
    ].join('\n'),
  );
  fs.writeFileSync(files.network, '# dhcpcd.conf of the browser test\ninterface eth0\nstatic ip_address=192.168.7.2/24\n');
  fs.writeFileSync(files.deviceData, '{"zeta": {"temp": 21.5, "list": [1, 2]}, "alpha": "a<b"}');
  fs.writeFileSync(files.registerMap, '[{"addr": 0}, {"addr": 1}]');
  fs.writeFileSync(
    path.join(tmp, 'bin', 'reboot'),
    `#!/bin/sh\necho "$@" >> '${files.rebootLog}'\nexit "$(cat '${files.rebootExit}' 2>/dev/null || echo 0)"\n`,
    { mode: 0o755 },
  );

  daemon = spawn(daemonPath, ['--config', files.config], {
    cwd: tmp,
    env: { ...process.env, PATH: `${path.join(tmp, 'bin')}:${process.env.PATH}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  daemon.stdout.on('data', (d) => (daemonOutput += d));
  daemon.stderr.on('data', (d) => (daemonOutput += d));
  await waitForDaemon(base, 30000);

  context = await launchBrowser(chromium, path.join(tmp, 'chromium-profile'));
  page = await openPage(context, base, STEP_MS);
});

after(async () => {
  if (context) await context.close().catch(() => {});
  await stopDaemon();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('a page asked for without login shows the login, which returns there', async () => {
  await page.goto(`${base}/#/logs`);
  await page.waitForSelector('input[placeholder="User"]');
  assert.equal(new URL(page.url()).hash, '#/login');
  assert.equal(await page.title(), 'React App');
  assert.equal(await page.inputValue('input[placeholder="User"]'), USER);

  const version = (await fetchJson(`${base}/version`)).body.version;
  assert.ok(version, 'the daemon reports a version');
  await page.getByTestId('version').filter({ hasText: `v${version}` }).waitFor();
  await page.getByText('LoRaWAN Modbus Gateway').waitFor();
  assert.equal(await page.locator('img[src="/logo.png"]').evaluate((img) => img.naturalWidth), 340);

  await page.fill('input[placeholder="User"]', '');
  await page.click('button[type="submit"]');
  await page.getByText('User is required').waitFor();
  await page.getByText('Password is required').waitFor();

  await login('wrong-password');
  await page.getByText('Login Failed!').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
  await shot('login-failed');

  await login(PASSWORD);
  await page.waitForURL(`${base}/#/logs`);
  await page.getByRole('heading', { name: 'Logs' }).waitFor();
  const stored = await page.evaluate(() => ({
    token: localStorage.getItem('token'),
    refresh: localStorage.getItem('refresh_token'),
  }));
  assert.equal(stored.refresh, null);
  const claims = JSON.parse(Buffer.from(stored.token.split('.')[1], 'base64url').toString());
  assert.equal(claims.sub, USER);

  const nav = await page.locator('.nav-pills .nav-link').allTextContents();
  assert.deepEqual(nav, ['Config', 'Network', 'Logs', 'System', 'Registers', 'Mappings']);
  await page.getByText('Navigation', { exact: true }).waitFor();
});

test('config: loads the file, saves an edit, restores from the server', async () => {
  await page.goto(`${base}/#/`);
  await page.waitForURL(`${base}/#/config`);
  const original = fs.readFileSync(files.config, 'utf8');
  await waitForEditorText('editor-config', (t) => t === original, 'shows the config file');
  const cursor = await page.evaluate(
    () => document.getElementById('editor-config').env.editor.getCursorPosition(),
  );
  assert.deepEqual(cursor, { row: 0, column: 0 });

  const edited = `${original}# saved from the browser\n`;
  await appendToEditor('editor-config', '# saved from the browser\n');
  assert.equal(await editorText('editor-config'), edited);
  await page.click('button:has-text("Save")');
  await alerts().filter({ hasText: 'File saved' }).waitFor();
  assert.equal(fs.readFileSync(files.config, 'utf8'), edited);
  await shot('config');

  await appendToEditor('editor-config', 'unsaved: true\n');
  assert.notEqual(await editorText('editor-config'), edited);
  await page.click('button:has-text("Restore")');
  await waitForEditorText('editor-config', (t) => t === edited, 'shows the saved file again');
});

test('config: invalid YAML is refused with the server text and the edit stays', async () => {
  const before = fs.readFileSync(files.config, 'utf8');
  await appendToEditor('editor-config', 'broken: [unclosed\n');
  const edited = await editorText('editor-config');
  assert.equal(edited, `${before}broken: [unclosed\n`);
  await page.click('button:has-text("Save")');
  const alert = alerts().filter({ hasText: 'Failed to save file' });
  await alert.waitFor();
  assert.match(await alert.innerText(), /validation failed: \S/);
  assert.equal(await alert.evaluate((el) => el.classList.contains('alert-danger')), true);
  assert.equal(await editorText('editor-config'), edited);
  assert.equal(fs.readFileSync(files.config, 'utf8'), before);
  await shot('config-invalid-yaml');

  await page.click('button:has-text("Restore")');
  await waitForEditorText('editor-config', (t) => t === before, 'discards the invalid edit');
});

test('network: shows the network file and the reboot note', async () => {
  await page.click('.nav-pills >> text=Network');
  await page.waitForURL(`${base}/#/network`);
  await page.getByRole('heading', { name: 'Network' }).waitFor();
  const original = fs.readFileSync(files.network, 'utf8');
  await waitForEditorText('editor-network', (t) => t === original, 'shows the network file');
  const note = page.locator('.card.bg-warning');
  assert.equal(await note.locator('.card-header').innerText(), 'Note');
  assert.equal(
    (await note.locator('.card-body').innerText()).trim(),
    'Network settings require a reboot to be active.',
  );

  await appendToEditor('editor-network', 'nohook lookup-hostname\n');
  await page.click('button:has-text("Save")');
  await alerts().filter({ hasText: 'File saved' }).waitFor();
  assert.equal(fs.readFileSync(files.network, 'utf8'), `${original}nohook lookup-hostname\n`);
  await shot('network');
});

test('logs: three read-only tabs, a missing file shows the failed query', async () => {
  await page.click('.nav-pills >> text=Logs');
  await page.waitForURL(`${base}/#/logs`);
  const tabs = await page.locator('#logs-tabs .nav-link').allTextContents();
  assert.deepEqual(tabs, ['devicedata.json', 'register-map.json', 'local_conf.json']);

  const token = await page.evaluate(() => localStorage.getItem('token'));
  const fromServer = async (key) =>
    (await fetchJson(`${base}/api/file?key=${key}`, { headers: { Authorization: `Bearer ${token}` } })).body;

  const deviceData = (await fromServer('deviceData')).text;
  assert.equal(typeof deviceData, 'string');
  await waitForEditorText('log-deviceData', (t) => t === deviceData, "shows the server's text");
  const readOnly = await page.evaluate(() => document.getElementById('log-deviceData').env.editor.getReadOnly());
  assert.equal(readOnly, true);
  await shot('logs');

  await page.click('#logs-tabs >> text=register-map.json');
  const registerMap = (await fromServer('registerMap')).text;
  await waitForEditorText('log-registerMap', (t) => t === registerMap, "shows the server's text");

  await page.click('#logs-tabs >> text=local_conf.json');
  const missing = (await fromServer('localConf')).error;
  assert.match(missing, /local_conf\.json/);
  await waitForEditorText(
    'log-localConf',
    (t) => t === `Failed to query GET ${base}/api/file?key=localConf\n${missing}`,
    'shows the failed query with the server text',
  );
  await shot('logs-missing-file');
});

test('system: reboot runs the command; failures alert; at most three alerts', async () => {
  await page.click('.nav-pills >> text=System');
  await page.waitForURL(`${base}/#/system`);
  await page.getByRole('heading', { name: 'System' }).waitFor();

  await page.click('button:has-text("Reboot")');
  await alerts().filter({ hasText: 'System restart triggered' }).waitFor();
  assert.equal(fs.readFileSync(files.rebootLog, 'utf8'), '--reboot\n');
  await shot('system');

  fs.writeFileSync(files.rebootExit, '3');
  await page.click('button:has-text("Reboot")');
  const failed = alerts().filter({ hasText: 'Failed to query POST' });
  await failed.first().waitFor();
  const text = await failed.first().innerText();
  assert.match(text, /Request failed with status code 500/);
  assert.ok(text.includes(`Failed to query POST ${base}/api/system/restart\n`), text);
  assert.match(text, /exit status 3/);
  await shot('system-reboot-failed');

  for (let i = 2; i <= 3; i++) {
    await page.click('button:has-text("Reboot")');
    await page.waitForFunction(
      (n) => document.querySelectorAll('.alert-list .alert-danger').length === n,
      i,
    );
  }
  assert.equal(await alerts().count(), 3);
  assert.equal(await alerts().filter({ hasText: 'System restart triggered' }).count(), 0);
  assert.equal(fs.readFileSync(files.rebootLog, 'utf8'), '--reboot\n'.repeat(4));
});

test('logout clears the token and every page asks for the login again', async () => {
  await page.click('button:has-text("Logout")');
  await page.waitForURL(`${base}/#/login`);
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
  assert.equal(await page.locator('button:has-text("Logout")').count(), 0);
  await page.goto(`${base}/#/config`);
  await page.waitForSelector('input[placeholder="Password"]');
  assert.equal(new URL(page.url()).hash, '#/login');
  await shot('logged-out');
});

test('a token the server refuses ends the session: back to the login, with the message', async () => {
  const claims = Buffer.from(JSON.stringify({ sub: USER, exp: 1 })).toString('base64url');
  await page.evaluate((t) => localStorage.setItem('token', t), `eyJhbGciOiJIUzUxMiJ9.${claims}.c2lnbmF0dXJl`);
  // The page reads the stored token when it loads.
  await page.reload();
  await page.goto(`${base}/#/logs`);
  await page.getByText('Your session has expired. Please log in again.').waitFor();
  assert.equal(new URL(page.url()).hash, '#/login');
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
  assert.equal(await page.locator('button:has-text("Logout")').count(), 0);
  await shot('refused-token');

  // Logging in again returns to the page the session ended on.
  await login(PASSWORD);
  await page.waitForURL(`${base}/#/logs`);
  await page.getByRole('heading', { name: 'Logs' }).waitFor();
  assert.equal(await page.getByText('Your session has expired.').count(), 0);
});
