// One browser, the page's files on loopback and, where a suite asks, a development server, shared
// by every test of a suite file and closed after the last one.
//
//   let browser, site, server;
//   pageSuite({ server: { pageSize: 3 } }, (parts) => ({ browser, site, server } = parts));
//
// `browserArgs` adds Chromium flags (fake media devices for calls), `ui` is handed to serveUi, and
// `server` (true or extra options) starts the development server with its test hooks.
'use strict';

const { before, after } = require('node:test');
const { launchBrowser, serveUi } = require('./browser');
const { startServer } = require('../../../devserver/app.js');

const LIMIT = { timeout: 180000 };
// Fake camera and microphone, granted without asking, and sound without a gesture.
const FAKE_MEDIA = [
  '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required',
];
// Peer connections between two pages on loopback (the call suites run in a loopback-only namespace).
const LOOPBACK_PEERS = '--allow-loopback-in-peer-connection';

function pageSuite({ browserArgs = [], ui = {}, server = false } = {}, take = () => {}) {
  const parts = { browser: null, site: null, server: null };
  before(async () => {
    parts.browser = await launchBrowser(browserArgs);
    parts.site = await serveUi(ui);
    if (server) {
      const extra = server === true ? {} : server;
      parts.server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet', ...extra });
    }
    take(parts);
  }, LIMIT);
  after(async () => {
    if (parts.server) await parts.server.close();
    if (parts.site) await parts.site.close();
    if (parts.browser) await parts.browser.close();
  }, LIMIT);
  return parts;
}

module.exports = { pageSuite, FAKE_MEDIA, LOOPBACK_PEERS };
