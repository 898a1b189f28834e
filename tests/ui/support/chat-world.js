// A page with a small world of its own and no server behind it: me (Ada, user 1) and Ben
// (user 2, identity version 4) with real keys, channel 10 whose first key Ben wrapped for me,
// and window.__fromBen, which seals a message of Ben's as the server would send it.
'use strict';

const { openPage } = require('./browser');
const { NativeBridge } = require('./native-bridge');
const { internals, people } = require('./page-hooks');

// Runs in the page: me (1) and Ben (2, identity version 4) with real keys, channel 10 whose
// version 1 Ben wrapped for me, and a sealer of Ben's messages.
function worldHelpers() {
  window.__world = async () => {
    const app = window.__app;
    const lc = window.LumraCrypto;
    const me = await window.__person(1, 1);
    const ben = await window.__person(2, 4);
    const s = app.state;
    s.config = { origin: 'http://127.0.0.1:9', device_kind: 'computer', platform: 'linux' };
    s.me = { id: 1, name: 'Ada Lind', email: 'ada@harbor.test' };
    s.identity = { version: 1 };
    s.keys = me.keys;
    s.pkcs8 = me.pkcs8;
    s.users = new Map([[1, { id: 1, name: 'Ada Lind', initials: 'AL', identity: me.identity }], [2, { id: 2, name: 'Ben Ortiz', initials: 'BO', identity: ben.identity }]]);
    s.pins = {};
    await app.reviewPins();
    const key = await lc.newChannelKey();
    const uid = lc.uuid();
    const envelope = await lc.wrapKey({
      channelKey: key, channelId: uid, version: 1, recipientId: 1, recipientIdv: 1, recipientEcdh: (await lc.importPublic(me.identity)).ecdh,
      wrapperIdv: 4, signPrivate: ben.keys.sign,
    });
    envelope.wrapped_by = 2;
    const channel = {
      id: 10, uid, kind: 'channel', key_version: 1, role: 'member', unread: 0, mentions: 0,
      members: [{ user: 1, role: 'member' }, { user: 2, role: 'owner' }], envelopes: [envelope], meta: null,
    };
    s.channels = new Map([[10, channel]]);
    document.getElementById('gate').hidden = true;
    document.getElementById('shell').hidden = false;
    let next = 100;
    // A record of Ben's as the server would send it; `otherKey` seals under another key,
    // `clientId` under a client id of the test's choosing.
    window.__fromBen = async (payload, extra = {}) => {
      const clientId = extra.clientId || lc.uuid();
      const sealed = await lc.seal({
        key: extra.otherKey ? await lc.newChannelKey() : key, kind: 'msg', channelId: uid, version: 1, senderId: 2, senderIdv: 4,
        itemId: clientId, payload, signPrivate: ben.keys.sign,
      });
      next += 1;
      return {
        id: next, channel: 10, kind: 'message', sender: 2, sender_identity_version: 4, key_version: 1, client_id: clientId, attachments: [],
        created_at: new Date().toISOString(), edited_at: null, deleted: false, ...sealed, ...(extra.set || {}),
      };
    };
  };
}

async function openWorld(browser, site) {
  const bridge = new NativeBridge();
  bridge.answer('config', { platform: 'linux', device_kind: 'computer', origin: 'http://127.0.0.1:9', environment: '', signed_in: false });
  bridge.answer('set_badge', null);
  bridge.on('api', () => ({ status: 404, body: { error: { code: 'not_found', message: 'No such identity.' } } }));
  const opened = await openPage(browser, site, { bridge, init: [internals, people, worldHelpers] });
  await opened.page.waitForFunction(() => document.body.dataset.screen === 'gate');
  await opened.page.evaluate(() => window.__world());
  return { page: opened.page, bridge, errors: opened.errors, close: async () => { await opened.close(); await bridge.close(); } };
}

module.exports = { worldHelpers, openWorld };
