// Page tests' browser: Debian's Chromium through playwright-core, and ui/ served on loopback.
//
//   const { launchBrowser, serveUi, openPage } = require('./support/browser');
//   const browser = await launchBrowser();
//   const site = await serveUi();               // http://127.0.0.1:<port>/, with the page's CSP
//   const { page, errors } = await openPage(browser, site, { bridge });  // loads index.html
//   ... await page.close(); await site.close(); await browser.close();
//
// The server sends the content security policy from configuration/ (the same text the shell puts
// in front of the page) when one is configured, so the page runs under the rules it ships with.
// `serveUi({ replace: { 'app.js': '...' } })` serves other content under a page file's name.
// app.js is assembled from ui/app/ on each request (tools/page/assemble.js), as the build does;
// `pageFile(name)` gives a page file's text as served.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { assemble, nameSources } = require('../../../tools/page/assemble.js');

const SOURCE_DIR = process.env.LUMRA_SOURCE_DIR || path.resolve(__dirname, '..', '..', '..');
const UI_DIR = path.join(SOURCE_DIR, 'ui');
const PAGE_SOURCES = path.join(UI_DIR, 'app');
const CONFIGURATION_DIR = path.join(SOURCE_DIR, 'configuration');
const CHROMIUM = '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// Playwright gives every launch a fresh, temporary profile (user-data-dir) of its own.
// `extraArgs` adds flags a suite needs, e.g. fake media devices for calls.
function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    timeout: 30000,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...extraArgs,
    ],
  });
}

// The first text in configuration/*.json that is a content security policy, else null.
function configuredPolicy() {
  let names;
  try {
    names = fs.readdirSync(CONFIGURATION_DIR).filter((name) => name.endsWith('.json')).sort();
  } catch {
    return null;
  }
  const find = (value) => {
    if (typeof value === 'string') return value.startsWith('default-src ') ? value : null;
    if (value !== null && typeof value === 'object') {
      for (const item of Object.values(value)) {
        const found = find(item);
        if (found) return found;
      }
    }
    return null;
  };
  for (const name of names) {
    try {
      const found = find(JSON.parse(fs.readFileSync(path.join(CONFIGURATION_DIR, name), 'utf8')));
      if (found) return found;
    } catch {
      // not JSON: not ours to read
    }
  }
  return null;
}

function serveUi({ csp = configuredPolicy(), replace = {} } = {}) {
  const server = http.createServer((request, response) => {
    const { pathname } = new URL(request.url, 'http://127.0.0.1');
    const name = pathname === '/' ? 'index.html' : pathname.slice(1);
    if (name === 'favicon.ico') {
      response.writeHead(204).end();
      return;
    }
    // Only the page's own files, by plain name: no folders, no dot segments.
    if (request.method !== 'GET' || !/^[a-z][a-z0-9-]*\.[a-z]+$/.test(name)) {
      response.writeHead(404).end();
      return;
    }
    let body = Object.prototype.hasOwnProperty.call(replace, name) ? replace[name] : null;
    if (body === null) {
      try {
        body = pageFile(name);
      } catch {
        response.writeHead(404).end();
        return;
      }
    }
    const headers = { 'Content-Type': TYPES[path.extname(name)] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (csp) headers['Content-Security-Policy'] = csp;
    response.writeHead(200, headers).end(body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        csp,
        close: () => new Promise((done) => {
          server.closeAllConnections();
          server.close(() => done());
        }),
      });
    });
  });
}

// A fresh context and page with the bridge attached (when given), loaded on index.html.
// A page file's text as the page gets it: app.js assembled from its sources, the others from ui/.
function pageFile(name) {
  if (name === 'app.js') return assemble(PAGE_SOURCES).text;
  return fs.readFileSync(path.join(UI_DIR, name), 'utf8');
}

// Where in ui/app/ an uncaught error of app.js was thrown, from its stack's first app.js frame.
function errorPlace(error) {
  const frame = /\bapp\.js:\d+:\d+/.exec(String(error.stack || ''));
  if (!frame) return '';
  return ' (at ' + nameSources(assemble(PAGE_SOURCES), frame[0], 'ui/app/') + ')';
}

// `errors` collects uncaught page errors (with the source file and line of an app.js error) and
// console errors.
// `init` is a function (or a list of them, run in order) run in the page at document creation,
// before the page's own scripts.
async function openPage(browser, site, { bridge = null, init = null, path: pagePath = '', viewport = { width: 1120, height: 760 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  // Waits are for events; the suite's own limit bounds them, not the machine's speed.
  page.setDefaultTimeout(45000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message + errorPlace(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  for (const script of [].concat(init || [])) await page.addInitScript(script);
  if (bridge) await bridge.attach(page);
  await page.goto(site.url + pagePath, { waitUntil: 'load' });
  const close = () => context.close();
  return { context, page, errors, close };
}

// Resolves once every finite animation and transition running on the page (or under `selector`) has
// ended, however slowly the machine draws: reading the style's final values does not race a clock.
function animationsSettled(page, selector = null) {
  return page.evaluate((sel) => {
    const root = sel ? document.querySelector(sel) : document;
    const running = root.getAnimations(sel ? { subtree: true } : undefined)
      .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity);
    return Promise.all(running.map((a) => a.finished.catch(() => null))).then(() => running.length);
  }, selector);
}

module.exports = { launchBrowser, serveUi, openPage, pageFile, animationsSettled, configuredPolicy, SOURCE_DIR, UI_DIR };
