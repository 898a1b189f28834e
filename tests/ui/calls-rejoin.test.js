// A device whose program ends in the middle of a call and is opened again rejoins within the
// server's grace period: its new connection replaces the one its partner kept for the old run,
// whichever of the two has the smaller device id, and signals of the old run stay dropped.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const support = require('./support/call-pages');

if (support.isolated(__filename, 2)) return;

const { pageSuite, FAKE_MEDIA, LOOPBACK_PEERS } = require('./support/suite');
const { startServer } = require('../../devserver/app.js');
const { LIMIT, restart, pair, show, connected, flowing } = support;

let browser, site;
pageSuite({ browserArgs: [...FAKE_MEDIA, LOOPBACK_PEERS] }, (parts) => ({ browser, site } = parts));

const peerOf = (side, expression) => side.page.evaluate(`(() => { const peer = window.__calls.session().peers.values().next().value; return ${expression}; })()`);

// [which device's program ends and comes back]
for (const restarting of ['smaller', 'greater']) {
  test(`the device with the ${restarting} id restarts and rejoins: the partner replaces the old connection and media flows both ways again`, LIMIT, async () => {
    const server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
    let sides;
    try {
      sides = await pair(browser, site, server);
      const { ada, ben, channel } = sides;
      await ada.page.evaluate((id) => window.LumraCalls.start(id, true), channel);
      await ben.page.waitForSelector('#incoming .incoming');
      await ben.page.click('#incoming .incoming button[title="Join with video"]');
      await connected(ada, 1, ['audio', 'video']);
      await connected(ben, 1, ['audio', 'video']);
      const callId = await ada.page.evaluate(() => window.__calls.session().callId);

      const devices = { ada: await ada.page.evaluate(() => window.__app.state.device), ben: await ben.page.evaluate(() => window.__app.state.device) };
      const adaSmaller = devices.ada < devices.ben;
      const [gone, partner] = (restarting === 'smaller') === adaSmaller ? [ada, ben] : [ben, ada];
      // A signal the partner took from the old run, kept to be replayed later.
      const oldSignal = await partner.page.evaluate(() => window.__frames.filter((f) => f.type === 'signal').pop());
      await partner.page.evaluate(() => {
        window.__old = window.__calls.session().peers.values().next().value;
      });

      const joinsBefore = gone.frames('call.join').length;
      await restart(gone);
      assert.equal(await gone.page.evaluate(() => window.__calls.session()), null, 'the new run starts without a call');
      await show(gone, channel);
      // The conversation still lists the old run's device on the call: the header offers to join it.
      const join = await gone.page.waitForSelector('#conv-actions .join-call:not([disabled])');
      assert.equal(await join.textContent(), 'Join call · 2');
      await join.click();

      await connected(gone, 1, ['audio', 'video']);
      await connected(partner, 1, ['audio']);
      await flowing(gone, ['audio', 'video']);
      await flowing(partner, ['audio']);
      assert.deepEqual(gone.frames('call.join').slice(joinsBefore).map((f) => [f.call, f.ref]), [[callId, 'call-1']], 'the new run joined with its first reference');
      const replaced = await partner.page.evaluate(() => {
        const s = window.__calls.session();
        return {
          peers: s.peers.size,
          fresh: s.peers.values().next().value !== window.__old,
          oldState: window.__old.pc.connectionState,
          tiles: document.querySelectorAll('#call .tile').length,
          callId: s.callId,
        };
      });
      assert.deepEqual(replaced, { peers: 1, fresh: true, oldState: 'closed', tiles: 2, callId }, 'one connection, the new one; the old one closed');

      // The old run's signal again: sealed before the new run began, it is dropped without a word.
      const taken = await peerOf(partner, 'peer.seqIn');
      const warned = await partner.page.evaluate(() => window.__warnings.length);
      await partner.page.evaluate((f) => window.LumraCalls.onEvent(f), oldSignal);
      await partner.page.waitForTimeout(500);
      assert.equal(await peerOf(partner, 'peer.seqIn'), taken);
      assert.deepEqual(await partner.page.evaluate((n) => window.__warnings.slice(n), warned), []);
      assert.equal(await peerOf(partner, 'peer.pc.connectionState'), 'connected');
    } finally {
      if (sides) {
        await sides.ada.close();
        await sides.ben.close();
      }
      await server.close();
    }
  });
}
