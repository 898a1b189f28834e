// The signed-out card and the sign-in road of app.js against the development server: the
// account page in its own window, the one-time codes, the handoff of the vault key.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { openPage } = require('./support/browser');
const { pageSuite } = require('./support/suite');
const { NativeBridge } = require('./support/native-bridge');
const { internals } = require('./support/page-hooks');

const LIMIT = { timeout: 120000 };
const PASSWORD = 'lumra-demo-2025';
const SIGN_IN = 'Sign in to Lumra Chat';

let browser, site, server;
pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

async function hook(path, body) {
  const reply = await fetch(`${server.origins.base}/__test/${path}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(reply.status, 200, `hook ${path}`);
  return reply.json();
}

// A page on the signed-out card that its own start-up drew, listening for `link` as the wiring does.
function withCard(fn, { link = 'hook' } = {}) {
  return async () => {
    await hook('reset', {});
    const bridge = new NativeBridge({ server: server.origins.base, link });
    const opened = await openPage(browser, site, { bridge, init: internals });
    try {
      await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate');
      assert.deepEqual(bridge.listened.filter((name) => name === 'link'), ['link']);
      await fn(opened.page, bridge, opened);
    } finally {
      await opened.close();
      await bridge.close();
    }
  };
}

const card = (page) => page.evaluate(() => {
  const el = document.getElementById('gate-card');
  const button = el.querySelector('button');
  const error = el.querySelector('.gate-error');
  return {
    button: [button.textContent, button.disabled, button.className],
    error: error.hidden ? '' : error.textContent,
  };
});

const signInState = (page) => page.evaluate(() => {
  const s = window.__app.signIn();
  return { pending: Boolean(s.pendingLink), vault: s.handedVault && s.handedVault.email, problem: s.handoffProblem };
});

async function press(page, bridge) {
  const before = bridge.callsTo('link_start').length;
  await page.click('#gate-card button');
  await bridge.waitForCall('link_start', { count: before + 1 });
  return bridge.callsTo('link_start')[before].args;
}

// The account page's window; a loaded machine can take many seconds to open it.
async function signInWindow(bridge) {
  for (const end = Date.now() + 60000; Date.now() < end;) {
    const w = bridge.server.link && bridge.server.link.window;
    if (w && w.pages().length) {
      const page = w.pages()[0];
      await page.waitForSelector('#email');
      return page;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('no sign-in window opened');
}

test('the signed-out card names this device and the server; closing the sign-in window leaves no error', LIMIT, withCard(async (page, bridge) => {
  const shape = await page.evaluate(() => {
    const el = document.getElementById('gate-card');
    return [document.body.dataset.screen, el.querySelector('h1').textContent, el.querySelector('.gate-copy').textContent,
      el.querySelector('.gate-foot').textContent];
  });
  assert.deepEqual(shape, ['gate', 'Welcome to Lumra Chat',
    'Encrypted chat and calls for your Lumra organization. Sign in with your Lumra account to link this computer; your encryption key comes along, so there is nothing else to unlock.',
    'Server: Local']);
  await press(page, bridge);
  assert.deepEqual((await card(page)).button, ['Waiting for sign-in…', true, 'primary wide']);
  await (await signInWindow(bridge)).close();
  await page.waitForFunction(() => !document.querySelector('#gate-card button').disabled);
  assert.deepEqual(await card(page), { button: [SIGN_IN, false, 'primary wide'], error: '' });
  assert.equal((await signInState(page)).pending, false);
  assert.equal(bridge.callsTo('link_finish').length, 0);
}, { link: 'popup' }));

test('a full sign-in on the account page: PKCE pair, state and handoff key in their forms, the vault key taken, start-up run', LIMIT, withCard(async (page, bridge) => {
  const started = await press(page, bridge);
  const account = await signInWindow(bridge);
  await account.fill('#email', 'ada@harbor.test');
  await account.fill('#password', PASSWORD);
  await account.click('#submit');
  await bridge.waitForCall('link_finish', { timeout: 20000 });
  await page.waitForFunction(() => window.__app.signIn().handedVault !== null, null, { timeout: 20000 });
  const finish = bridge.callsTo('link_finish')[0].args;
  assert.equal(started.challenge.length, 43);
  assert.equal(started.state.length, 32);
  assert.equal(started.vaultPk.length, 122);
  assert.equal(started.prompt, '');
  for (const value of [started.challenge, started.state, started.vaultPk, finish.verifier]) assert.match(value, /^[A-Za-z0-9_-]+$/);
  assert.equal(finish.verifier.length, 64);
  assert.equal(crypto.createHash('sha256').update(finish.verifier).digest('base64url'), started.challenge, 'the challenge is the verifier\'s digest');
  assert.deepEqual(await signInState(page), { pending: false, vault: 'ada@harbor.test', problem: '' });
  // Start-up asked for the configuration again and found the device signed in.
  await page.waitForFunction(() => window.__app.state.config && window.__app.state.config.signed_in === true);
  const configs = bridge.calls.map((c) => c.command).filter((c) => c === 'config' || c === 'link_finish');
  assert.deepEqual(configs, ['config', 'link_finish', 'config']);
}, { link: 'popup' }));

test('a completion without a vault still links and starts; an empty value keeps an earlier handoff problem', LIMIT, withCard(async (page, bridge) => {
  // First a handoff value that is not made of four parts.
  let started = await press(page, bridge);
  let { code } = await hook('link/code', { email: 'ben@harbor.test', challenge: started.challenge });
  await bridge.emit('link', { code, state: started.state, vault: 'not.a.handoff' });
  await page.waitForFunction(() => window.__app.signIn().handoffProblem !== '');
  const bad = 'Lumra handed a key over, but it was not wrapped for this computer (the sign-in was started elsewhere, or started twice).';
  assert.deepEqual(await signInState(page), { pending: false, vault: null, problem: bad });

  // Then a completion that carried no vault: the exchange and start-up run, the problem stays.
  await page.evaluate(() => window.__app.showSignedOut());
  const finishes = bridge.callsTo('link_finish').length;
  const configs = bridge.callsTo('config').length;
  started = await press(page, bridge);
  ({ code } = await hook('link/code', { email: 'ben@harbor.test', challenge: started.challenge }));
  await bridge.emit('link', { code, state: started.state, vault: '' });
  await bridge.waitForCall('config', { count: configs + 1 });
  assert.equal(bridge.callsTo('link_finish').length, finishes + 1);
  assert.deepEqual(await signInState(page), { pending: false, vault: null, problem: bad });
}));

test('a handoff made for another page\'s key is refused with the bad-handoff sentence', LIMIT, withCard(async (page, bridge) => {
  const started = await press(page, bridge);
  const { publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const otherPk = publicKey.export({ type: 'spki', format: 'der' }).toString('base64url');
  const { vault } = await hook('link/handoff', { email: 'cleo@harbor.test', password: PASSWORD, vault_pk: otherPk });
  assert.equal(vault.split('.').length, 4);
  const { code } = await hook('link/code', { email: 'cleo@harbor.test', challenge: started.challenge });
  await bridge.emit('link', { code, state: started.state, vault });
  await page.waitForFunction(() => window.__app.signIn().handoffProblem !== '');
  assert.deepEqual(await signInState(page), {
    pending: false, vault: null,
    problem: 'Lumra handed a key over, but it was not wrapped for this computer (the sign-in was started elsewhere, or started twice).',
  });
}));

test('the server checks the verifier: a code issued for another challenge is refused and shown', LIMIT, withCard(async (page, bridge) => {
  const started = await press(page, bridge);
  const { code } = await hook('link/code', { email: 'ada@harbor.test', challenge: 'x'.repeat(43) });
  await bridge.emit('link', { code, state: started.state, vault: '' });
  await page.waitForFunction(() => !document.querySelector('#gate-card button').disabled);
  assert.deepEqual(await card(page), {
    button: [SIGN_IN, false, 'primary wide'],
    error: 'This sign-in has expired or was already used. Sign in again.',
  });
  assert.equal((await page.evaluate(() => window.LumraBridge.config())).signed_in, false);
}));

test('events with no sign-in pending are ignored; a foreign state ends the wait without an exchange; a repeated event runs the exchange once', LIMIT, withCard(async (page, bridge) => {
  // No sign-in pending: nothing happens.
  await bridge.emit('link', { code: 'c', state: 's'.repeat(32), vault: '' });
  await bridge.emit('link', 'not an object');
  await page.waitForTimeout(50);
  assert.equal(bridge.callsTo('link_finish').length, 0);

  // The window is gone once any completion arrived: a state the page did not make cannot
  // finish, and the card comes back so that the user can start again.
  for (const foreign of ['another-state-entirely', undefined, 42]) {
    await press(page, bridge);
    await bridge.emit('link', { code: 'c', state: foreign, vault: '' });
    await page.waitForFunction(() => !document.querySelector('#gate-card button').disabled);
    assert.deepEqual(await card(page), { button: [SIGN_IN, false, 'primary wide'], error: 'Sign-in did not finish. Try again.' }, String(foreign));
    assert.equal((await signInState(page)).pending, false);
  }
  assert.equal(bridge.callsTo('link_finish').length, 0);

  const started = await press(page, bridge);
  assert.equal((await card(page)).error, '', 'a new attempt clears the failure');
  const { code } = await hook('link/code', { email: 'ada@harbor.test', challenge: started.challenge });
  await bridge.emit('link', { code, state: started.state, vault: '' });
  await bridge.emit('link', { code, state: started.state, vault: '' });
  await page.waitForFunction(() => window.__app.state.config.signed_in === true);
  await page.waitForTimeout(50);
  assert.equal(bridge.callsTo('link_finish').length, 1);
}));

test('a second sign-in replaces the first; a refused link_start is shown and the button comes back', LIMIT, withCard(async (page, bridge) => {
  const first = await press(page, bridge);
  const second = await page.evaluate(async () => {
    window.__app.linkThisDevice('login');
    return null;
  });
  assert.equal(second, null);
  await bridge.waitForCall('link_start', { count: 2 });
  const replacing = bridge.callsTo('link_start')[1].args;
  assert.notEqual(replacing.state, first.state);
  assert.notEqual(replacing.challenge, first.challenge);
  assert.equal(replacing.prompt, 'login');
  const { code } = await hook('link/code', { email: 'ada@harbor.test', challenge: first.challenge });
  await bridge.emit('link', { code, state: first.state, vault: '' });
  await page.waitForTimeout(50);
  assert.equal(bridge.callsTo('link_finish').length, 0, 'the replaced attempt cannot finish');

  await page.evaluate(() => window.__app.showSignedOut('Your session ended.'));
  assert.equal((await card(page)).error, 'Your session ended.');
  bridge.refuse('link_start', 'The sign-in window could not be opened.');
  await page.click('#gate-card button');
  await page.waitForFunction(() => !document.querySelector('#gate-card button').disabled);
  assert.deepEqual(await card(page), { button: [SIGN_IN, false, 'primary wide'], error: 'The sign-in window could not be opened.' });
}));

test('a device that starts signed out because its keyring lost the key says so on its welcome card', LIMIT, async () => {
  const KEYRING = 'Lumra Chat could not open its saved sign-in because the keyring no longer holds its key ' +
    '(the keyring was reset or replaced). Sign in again.';
  // [what the configuration adds, what the card says besides its usual text]
  const rows = [
    [{ signed_out_reason: KEYRING }, KEYRING],
    [{}, ''],
    [{ signed_out_reason: '' }, ''],
    [{ signed_out_reason: { text: KEYRING } }, ''],
  ];
  for (const [extra, said] of rows) {
    const bridge = new NativeBridge({ unscripted: 'null' });
    bridge.answer('config', Object.assign({ api: 'http://127.0.0.1:1/', environment: 'Local', platform: 'linux',
      signed_in: false }, extra));
    const opened = await openPage(browser, site, { bridge });
    try {
      await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate' &&
        Boolean(document.querySelector('#gate-card h1')));
      const shown = await opened.page.evaluate(() => {
        const el = document.getElementById('gate-card');
        const error = el.querySelector('.gate-error');
        return { title: el.querySelector('h1').textContent, button: el.querySelector('button').textContent,
          said: error && !error.hidden ? error.textContent : '' };
      });
      assert.deepEqual(shown, { title: 'Welcome to Lumra Chat', button: SIGN_IN, said }, JSON.stringify(extra));
    } finally {
      await opened.close();
      await bridge.close();
    }
  }
});

test('without an environment the card has no footer', LIMIT, async () => {
  const bridge = new NativeBridge();
  const opened = await openPage(browser, site, { bridge, init: internals });
  try {
    const feet = await opened.page.evaluate(() => {
      const app = window.__app;
      const out = [];
      for (const config of [null, { environment: '' }, { environment: 'Staging <b>' }]) {
        app.state.config = config;
        app.showSignedOut();
        const foot = document.querySelector('#gate-card .gate-foot');
        out.push(foot ? foot.textContent : null);
      }
      return out;
    });
    assert.deepEqual(feet, [null, null, 'Server: Staging <b>']);
    assert.equal(await opened.page.evaluate(() => window.__app.resumeWebLink()), false);
  } finally {
    await opened.close();
    await bridge.close();
  }
});
