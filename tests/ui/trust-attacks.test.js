// A chat server that lies about keys: every answer it rewrites in front of the page must leave
// nothing shared with, sealed to or shown as trusted from keys this device never checked.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { hook, signedInPage } = require('./support/chat-pages');
const { Hostile } = require('./support/hostile');

const LIMIT = { timeout: 120000 };

let browser, site, server;
pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

async function hostilePage(email) {
  let hostile;
  const chat = await signedInPage(browser, site, server, email, { prepare: (bridge) => { hostile = new Hostile(bridge); } });
  return { ...chat, hostile };
}

test('the hostile layer rewrites, invents and holds answers, and rewrites or invents frames', LIMIT, async () => {
  await hook(server, 'reset', {});
  const ada = await hostilePage('ada@harbor.test');
  try {
    const { page, hostile } = ada;
    const renamed = hostile.rewrite('GET', 'directory', (body) => ({ users: body.users.map((u) => (u.id === 2 ? { ...u, name: 'Mallory' } : u)) }));
    await page.evaluate(() => window.__app.refreshDirectory());
    assert.equal(await page.evaluate(() => window.__app.state.users.get(2).name), 'Mallory');
    renamed.remove();
    await page.evaluate(() => window.__app.refreshDirectory());
    assert.equal(await page.evaluate(() => window.__app.state.users.get(2).name), 'Ben Ortiz', 'a removed rule no longer applies');

    hostile.answer('GET', /^identities\/2\/\d+$/, hostile.reply(404, { error: { code: 'not_found', message: 'No.' } }));
    assert.deepEqual(await page.evaluate(() => window.LumraBridge.api('GET', 'identities/2/1').then(() => 'opened', (e) => String(e.message || e))), 'No.');

    const held = hostile.hold('GET', 'directory');
    const done = page.evaluate(() => window.__app.refreshDirectory().then(() => 'done'));
    const request = await held.reached;
    assert.equal(request.path, 'directory');
    const early = await Promise.race([done, new Promise((resolve) => setTimeout(() => resolve('waiting'), 300))]);
    assert.equal(early, 'waiting');
    held.release();
    assert.equal(await done, 'done');

    hostile.rewriteFrame('presence', (frame) => ({ ...frame, user: 3 }), { times: 1 });
    await hook(server, 'frames', { user: 1, frame: { type: 'presence', user: 2, online: true } });
    await page.waitForFunction(() => window.__app.state.online.has(3));
    assert.equal(await page.evaluate(() => window.__app.state.online.has(2)), false);
    await hostile.push({ type: 'presence', user: 2, online: true });
    await page.waitForFunction(() => window.__app.state.online.has(2));
    assert.ok(hostile.sent('GET', 'directory').length >= 3);
  } finally {
    await ada.close();
  }
});
