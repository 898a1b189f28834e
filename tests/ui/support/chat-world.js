// Pages with a small world of their own and no server behind them: me (Ada, user 1) and Ben
// (user 2, identity version 4) with real keys, channel 10 whose first key Ben wrapped for me,
// and window.__fromBen, which seals a message of Ben's as the server would send it; or, for
// the call suites, three people without keys in three conversations.
'use strict';

const { openPage } = require('./browser');
const { NativeBridge } = require('./native-bridge');
const { internals, people } = require('./page-hooks');

// Runs in the page: `__world(shape)` makes me (1) and Ben (2, identity version 4) with real
// keys, channel 10 whose version 1 Ben wrapped for me, and `__fromBen`, a sealer of Ben's
// messages; it answers (and keeps as `__w`) { me, ben, key, uid, envelope, channel, raw }.
// By default I am Ada Lind, a member of a channel Ben owns without a name, and the app column
// shows; `shape` may name us otherwise (`me`: name, email, initials; `ben`: name, initials),
// give the channel to me (`owner: 1`), put other record fields on it (`fields`), have Ben seal
// it a name (`name`: { name, topic }) and leave the signed-out card up (`shell: false`).
function worldHelpers() {
  window.__world = async ({
    me: mine = { name: 'Ada Lind', email: 'ada@harbor.test', initials: 'AL' },
    ben: his = { name: 'Ben Ortiz', initials: 'BO' },
    owner = 2,
    fields = { role: 'member', unread: 0, mentions: 0 },
    name = null,
    shell = true,
  } = {}) => {
    const app = window.__app;
    const lc = window.LumraCrypto;
    const me = await window.__person(1, 1);
    const ben = await window.__person(2, 4);
    const shown = (id, { email, ...seen }, identity) => ({ id, ...seen, identity });
    const s = app.state;
    s.config = { origin: 'http://127.0.0.1:9', device_kind: 'computer', platform: 'linux' };
    s.me = { id: 1, name: mine.name, email: mine.email };
    s.identity = { version: 1 };
    s.keys = me.keys;
    s.pkcs8 = me.pkcs8;
    s.users = new Map([[1, shown(1, mine, me.identity)], [2, shown(2, his, ben.identity)]]);
    s.pins = {};
    s.channelKeys = new Map();
    s.meta = new Map();
    s.oldIdentities = new Map();
    await app.reviewPins();
    const key = await lc.newChannelKey();
    const uid = lc.uuid();
    const envelope = await lc.wrapKey({
      channelKey: key, channelId: uid, version: 1, recipientId: 1, recipientIdv: 1, recipientEcdh: (await lc.importPublic(me.identity)).ecdh,
      wrapperIdv: 4, signPrivate: ben.keys.sign,
    });
    envelope.wrapped_by = 2;
    const meta = name === null ? null : {
      v: 1, by: 2, idv: 4,
      ...await lc.seal({ key, kind: 'meta', channelId: uid, version: 1, senderId: 2, senderIdv: 4, itemId: '', payload: name, signPrivate: ben.keys.sign }),
    };
    const role = (user) => (user === owner ? 'owner' : 'member');
    const channel = {
      id: 10, uid, kind: 'channel', key_version: 1, ...fields,
      members: [{ user: 1, role: role(1) }, { user: 2, role: role(2) }], envelopes: [envelope], meta,
    };
    s.channels = new Map([[10, channel]]);
    if (shell) {
      document.getElementById('gate').hidden = true;
      document.getElementById('shell').hidden = false;
    }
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
    window.__w = { me, ben, key, uid, envelope, channel, raw: await lc.exportRaw(key) };
    return window.__w;
  };
}

// Runs in the page, for the call suites: `__world(shape)` makes me (user 1, device d5), Ben (2)
// and Cleo (3) without keys; a direct conversation 7 with Ben, a channel 8 with both and a
// channel 9 of mine at key version 2, with copies of the key only as far as the current-key
// check looks; conversation 7 open. A call starts only once the current key opens; afterwards
// the app's key answers nothing, so calls carry no signalling (peers would seal signals: with no
// key they are dropped before sealing). `shape` may add preferences (`prefs`), fields of a
// conversation by id (`channels`), show the app column (`shell: true`) and give conversations
// titles by id (`titles`, '*' for the rest).
function callWorldHelpers() {
  window.__world = ({ prefs = {}, channels = {}, shell = false, titles = null } = {}) => {
    const app = window.__app;
    app.state.me = { id: 1, name: 'Me', email: 'me@harbor.test' };
    app.state.identity = { version: 1 };
    app.state.device = 'd5';
    Object.assign(app.state.prefs, { play_sound: true }, prefs);
    app.state.users = new Map([[1, { id: 1, name: 'Me' }], [2, { id: 2, name: 'Ben' }], [3, { id: 3, name: 'Cleo' }]]);
    const envelopes = [{ version: 1, recipient: 1, recipient_identity_version: 1 }];
    const conversations = [
      { id: 7, uid: 'u7', kind: 'direct', key_version: 1, members: [{ user: 1 }, { user: 2 }] },
      { id: 8, uid: 'u8', kind: 'channel', key_version: 1, members: [{ user: 1 }, { user: 2 }, { user: 3 }], notify: 'default' },
      { id: 9, uid: 'u9', kind: 'channel', key_version: 2, members: [{ user: 1 }] },
    ];
    app.state.channels = new Map(conversations.map((c) => [c.id, { ...c, envelopes, call: null, ...(channels[c.id] || {}) }]));
    app.state.active = 7;
    if (shell) {
      document.getElementById('gate').hidden = true;
      document.getElementById('shell').hidden = false;
    }
    window.LumraApp.channelKey = () => Promise.resolve(window.__calls.session() ? null : {});
    if (titles) window.LumraApp.channelTitle = (c) => (Object.prototype.hasOwnProperty.call(titles, c.id) ? titles[c.id] : titles['*']);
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

module.exports = { worldHelpers, callWorldHelpers, openWorld };
