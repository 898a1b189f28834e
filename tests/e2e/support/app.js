// Starts the real lumra-chat under its own Xvfb, with a temporary home and remote debugging on
// 127.0.0.1, and finds its page over the DevTools protocol.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { CdpSession } = require('./cdp');

const buildDir = process.env.LUMRA_BUILD_DIR || path.resolve(__dirname, '../../../build');
const binary = path.join(buildDir, 'lumra-chat');

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function until(what, check, timeoutMs = 20000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await delay(stepMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// Starts Xvfb on a display it picks itself; resolves with { display, process }.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display')), 15000);
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve({ display: `:${text.trim()}`, process: xvfb });
      }
    });
    xvfb.once('error', (error) => { clearTimeout(timer); reject(error); });
  });
}

// A port on 127.0.0.1 that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function getJson(port, route) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: route, timeout: 3000 }, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => {
        try { resolve(JSON.parse(body)); } catch (error) { reject(error); }
      });
    });
    request.on('error', reject);
    request.on('timeout', () => request.destroy(new Error('timeout')));
  });
}

// Launches the program. `options.env` adds variables; `options.home` reuses a home folder;
// `options.startTimeoutMs` bounds the wait for its page (20 s by default).
async function launchApp(options = {}) {
  if (!fs.existsSync(binary)) throw new Error(`${binary} is missing; build the lumra-chat target first`);
  const home = options.home || fs.mkdtempSync(path.join(os.tmpdir(), 'lumra-e2e-'));
  const xvfb = await startXvfb();
  const port = await freePort();
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: home,
    DISPLAY: xvfb.display,
    QT_QPA_PLATFORM: 'xcb',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    LUMRA_CHAT_BASE_URL: 'http://127.0.0.1:9/',
    // The background update check (30 s after start) stays on loopback too.
    LUMRA_UPDATES_URL: 'https://127.0.0.1:9',
    ...options.env,
  };
  const started = Date.now();
  // The program runs in the temporary home, so a stray relative path stays inside it.
  const cwd = options.cwd || home;
  const child = spawn(binary, [], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const app = { child, xvfb, home, cwd, env, started, stderr: '', stdout: '', exited: null, port, cdp: null };
  child.stdout.on('data', (chunk) => { app.stdout += chunk; });
  child.stderr.on('data', (chunk) => { app.stderr += chunk; });
  app.exit = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      app.exited = { code, signal };
      resolve(app.exited);
    });
  });
  if (options.waitForPage === false) return app;

  try {
    await connectPage(app, options.startTimeoutMs);
    await app.cdp.send('Runtime.enable');
    await until('the page to finish loading', () => app.cdp.evaluate('document.readyState === "complete"'), options.startTimeoutMs);
  } catch (error) {
    await stopApp(app);
    throw error;
  }
  return app;
}

// A DevTools session (`app.cdp`) on the program's page once its target is there, asked for
// every `stepMs`.
async function connectPage(app, timeoutMs, stepMs = 100) {
  const target = await until('the page target', async () => {
    if (app.exited) throw new Error(`lumra-chat exited early: ${JSON.stringify(app.exited)}\n${app.stderr}`);
    const targets = await getJson(app.port, '/json/list');
    return targets.find((t) => t.type === 'page' && t.url.startsWith('lumra://app/'));
  }, timeoutMs, stepMs);
  app.target = target;
  app.cdp = await CdpSession.connect(target.webSocketDebuggerUrl);
  return app.cdp;
}

async function stopApp(app) {
  if (!app) return;
  if (app.cdp) app.cdp.close();
  if (!app.exited) {
    app.child.kill('SIGTERM');
    const ended = await Promise.race([app.exit, delay(5000).then(() => null)]);
    if (!ended) {
      app.child.kill('SIGKILL');
      await app.exit;
    }
  }
  app.xvfb.process.kill('SIGTERM');
}

// Runs an X11 helper (tests/e2e/support/x11.py) against the program's display.
function x11(app, ...args) {
  const output = execFileSync('/usr/bin/python3', [path.join(__dirname, 'x11.py'), ...args.map(String)], {
    env: { ...process.env, DISPLAY: app.xvfb.display },
    timeout: 10000,
  });
  return JSON.parse(String(output));
}

// Waits for the program's window "Lumra Chat" to be mapped on its display (and, where `also` is
// given, to pass that check too) and resolves with what x11.py found out about it.
function mainWindow(app, what = 'window "main" on the display', also = () => true) {
  return until(what, () => {
    const found = x11(app, 'find', 'Lumra Chat');
    return found && found.mapped && also(found) ? found : null;
  });
}

// A picture of the program's display around `box` ({x, y, width, height}), `margin` pixels wider
// on each side, as build/screens/`name`.png.
function picture(app, name, box, margin = 20) {
  const folder = path.join(buildDir, 'screens');
  fs.mkdirSync(folder, { recursive: true });
  execFileSync('import', ['-display', app.xvfb.display, '-window', 'root', '-crop',
    `${box.width + 2 * margin}x${box.height + 2 * margin}+${Math.max(0, box.x - margin)}+${Math.max(0, box.y - margin)}`,
    path.join(folder, `${name}.png`)]);
}

// The program's DevTools targets: the pages of its windows.
function devtoolsTargets(app) {
  return getJson(app.port, '/json/list');
}

// The sign-in window's account page as a DevTools session of its own, once the window loaded it
// (and, with `form`, once the development server's sign-in form is there).
async function accountPage(app, { form = true, timeoutMs = 20000 } = {}) {
  const target = await until('the account page', async () =>
    (await devtoolsTargets(app)).find((t) => t.type === 'page' && t.url.includes('/account/link/?')), timeoutMs);
  const session = await CdpSession.connect(target.webSocketDebuggerUrl);
  if (form) {
    await until('the sign-in form', () => session.evaluate("document.readyState === 'complete' && Boolean(document.querySelector('#submit'))"));
  }
  return session;
}

module.exports = { launchApp, connectPage, stopApp, until, delay, x11, mainWindow, picture, devtoolsTargets, accountPage, binary };
