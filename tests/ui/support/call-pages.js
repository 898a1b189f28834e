// Two people's pages on the development server for the call suites: each signs in through the
// stand-in's hook road and lets its own start-up set up the identity and enter the app, so the
// page's live sync hands every call frame to the calls script itself. A page can be started
// again with the same device (its program ended and was opened again).
//
// `isolated(file, minimum)` runs a suite again inside a network namespace that has only the
// loopback interface, where this process may make one (root, with unshare), so no packet of a
// call can leave the machine; it answers true when it did, and the file should stop there.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { openPage } = require('./browser');
const { NativeBridge } = require('./native-bridge');
const { signInByLink, makeChannel } = require('./chat-pages');
const { internals, warnings, callLook } = require('./page-hooks');

const LIMIT = { timeout: 570000 };

function canIsolate() {
  if (process.env.LUMRA_CALLS_ISOLATED === '1' || typeof process.getuid !== 'function' || process.getuid() !== 0) return false;
  return spawnSync('unshare', ['--net', 'true'], { stdio: 'ignore' }).status === 0;
}

function isolated(file, minimum) {
  if (!canIsolate()) return false;
  test('calls between pages, in a network namespace with only loopback', LIMIT, () => {
    const env = { ...process.env, LUMRA_CALLS_ISOLATED: '1' };
    delete env.NODE_TEST_CONTEXT; // a test run of its own, not a file of this one
    const run = spawnSync('unshare', ['--net', 'sh', '-c', 'ip link set lo up && exec "$0" --test-reporter=tap "$1"', process.execPath, file], {
      env, encoding: 'utf8', timeout: LIMIT.timeout - 10000,
    });
    process.stderr.write(run.stdout + run.stderr);
    assert.equal(run.status, 0, 'the isolated run passed (its report is above)');
    const passed = /^# pass (\d+)$/m.exec(run.stdout);
    assert.ok(passed && Number(passed[1]) >= minimum && /^# fail 0$/m.test(run.stdout), 'the isolated run ran the tests');
  });
  return true;
}

// Runs in the page before its scripts, on every load.
function pageHooks() {
  // A record of every frame the page was given; the page's own live sync routes them.
  window.__frames = [];
  document.addEventListener('DOMContentLoaded', () => {
    window.LumraBridge.listen('chat', (text) => {
      window.__frames.push(typeof text === 'string' ? JSON.parse(text) : text);
    });
  });
  // Bytes that arrived on each peer connection, by kind, from the connections' own statistics.
  window.__received = async () => {
    const out = [];
    for (const peer of window.__calls.session().peers.values()) {
      const bytes = { audio: 0, video: 0 };
      (await peer.pc.getStats()).forEach((r) => {
        if (r.type === 'inbound-rtp') bytes[r.kind] += r.bytesReceived;
      });
      out.push(bytes);
    }
    return out;
  };
}

const ready = (page) => page.waitForFunction(() => document.body.dataset.screen === 'app' && window.__app.state.socket === 'open' &&
  window.__app.state.keys, null, { timeout: 60000 });

// Signs `email` in; resolves once the app is entered with the user's keys and the socket is open.
// `prepare(bridge)` runs before the page loads (e.g. to put the hostile layer in front of it).
async function callPage(browser, site, server, email, { prepare } = {}) {
  const bridge = new NativeBridge({ server: server.origins.base, link: 'hook' });
  if (prepare) prepare(bridge);
  const opened = await openPage(browser, site, { bridge, init: [internals, warnings, callLook, pageHooks] });
  const { page } = opened;
  await page.waitForFunction(() => document.body.dataset.screen === 'gate');
  await signInByLink(page, bridge, email);
  await ready(page);
  const side = {
    page, bridge, errors: opened.errors,
    frames: (type) => bridge.callsTo('socket_send').filter((c) => c.page === side.page).map((c) => JSON.parse(c.args.text)).filter((f) => !type || f.type === type),
    close: async () => { await opened.close(); await bridge.close(); },
  };
  return side;
}

// The program of `side` ends without a word to anyone (its socket simply goes) and is opened
// again: the same device, its keys from the copy kept on this device, no call.
async function restart(side) {
  side.bridge.server.dropSocket();
  await side.page.reload({ waitUntil: 'load', timeout: 60000 });
  await ready(side.page);
}

// Ada and Ben, each signed in on one page, and a direct conversation between them on screen.
// `prepare` goes to Ada's page (see callPage).
async function pair(browser, site, server, { prepare } = {}) {
  const ada = await callPage(browser, site, server, 'ada@harbor.test', { prepare });
  const ben = await callPage(browser, site, server, 'ben@harbor.test');
  const benId = await ben.page.evaluate(() => window.__app.state.me.id);
  const channel = await makeChannel(ada, [benId], { kind: 'direct', others: [ben] });
  for (const side of [ada, ben]) await show(side, channel);
  const names = { ada: await ada.page.evaluate(() => window.__app.state.me.name), ben: await ben.page.evaluate(() => window.__app.state.me.name) };
  return { ada, ben, channel, names };
}

async function show(side, channel) {
  await side.page.evaluate((id) => window.LumraApp.selectChannel(id), channel);
  await side.page.waitForFunction((id) => window.__app.state.active === id, channel);
}

const look = (side) => side.page.evaluate(() => window.__look());

// Waits until `side` has `peers` connected peers, each receiving live tracks of `kinds`.
async function connected(side, peers = 1, kinds = null) {
  await side.page.waitForFunction(([count, want]) => {
    const seen = window.__look();
    return seen && seen.peers.length === count && seen.peers.every((p) => p.connection === 'connected' &&
      (want === null || JSON.stringify(p.receiving) === JSON.stringify(want)));
  }, [peers, kinds], { timeout: 40000 });
}

// Waits until media really flows into `side` on every peer: bytes of each kind keep arriving.
async function flowing(side, kinds, timeoutMs = 40000) {
  const first = await side.page.evaluate(() => window.__received());
  const end = Date.now() + timeoutMs;
  let now = first;
  while (Date.now() < end) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    now = await side.page.evaluate(() => window.__received());
    if (now.length === first.length && now.every((bytes, i) => kinds.every((kind) => bytes[kind] > first[i][kind]))) return;
  }
  assert.fail(`no ${kinds.join(' and ')} arrived: ${JSON.stringify(first)} then ${JSON.stringify(now)}`);
}

module.exports = { LIMIT, isolated, callPage, restart, pair, show, look, connected, flowing };
