// The composer: what a send carries (text, mentions, the everyone flag, files), what it refuses
// to send, the retry after a changed key and "Try again", files over the limit and still
// encrypting, editing and deleting, typed mentions, the assistant's mention rule, and the
// mention menu.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { openWorld } = require('./support/chat-world');

const LIMIT = { timeout: 120000 };
const NOT_FOUND = { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };

let browser, site;
pageSuite({}, (parts) => ({ browser, site } = parts));

// The world's channel 10 opened in the composer; `api` answers every request.
async function composerPage(api) {
  const world = await openWorld(browser, site);
  world.bridge.on('api', (args) => api(args) || NOT_FOUND);
  await world.page.evaluate(() => {
    const app = window.__app;
    app.state.users.get(2).email = 'ben.ortiz@harbor.test';
    app.state.users.set(3, { id: 3, name: 'Ben Cole', email: 'bcole@harbor.test' });
    app.state.channels.get(10).members.push({ user: 3, role: 'member' });
    const entry = app.conv(10);
    entry.loaded = true;
    entry.hasMore = false;
    app.selectChannel(10);
  });
  return world;
}

// The server's answer to a message post: the saved record.
function saved(args, id) {
  return { status: 200, body: { id, channel: 10, kind: args.body.kind, sender: 1, sender_identity_version: 1, key_version: args.body.key_version,
    client_id: args.body.client_id, iv: args.body.iv, ct: args.body.ct, sig: args.body.sig, attachments: args.body.attachments,
    created_at: '2026-03-10T09:00:00.000Z', edited_at: null, deleted: false } };
}

const posts = (bridge) => bridge.callsTo('api').filter((c) => c.args.method === 'POST' && c.args.path === 'channels/10/messages').map((c) => c.args.body);

test('a send: trailing white space goes, leading stays; mentions picked and typed, the everyone flag; nothing for white space alone', LIMIT, async () => {
  let next = 500;
  const { page, bridge, close } = await composerPage((args) => (args.method === 'POST' && args.path === 'channels/10/messages' ? saved(args, ++next) : null));
  try {
    await page.fill('#composer-input', '   \n ');
    await page.press('#composer-input', 'Enter');
    assert.equal(posts(bridge).length, 0, 'white space alone sends nothing');
    await page.evaluate(() => {
      window.__app.mentionPicks.set('@Ben Cole', 3);
      localStorage.setItem('lumra-chat:draft:http://127.0.0.1:9:1:10', JSON.stringify('draft'));
    });
    await page.fill('#composer-input', '  hey @Ben Cole and @ben.ortiz, ping @everyone  \n');
    await page.press('#composer-input', 'Enter');
    await page.waitForFunction(() => !document.querySelector('#timeline .msg.pending') && document.querySelectorAll('#timeline .msg').length === 1);
    const [body] = posts(bridge);
    assert.deepEqual(Object.keys(body), ['client_id', 'key_version', 'sender_identity_version', 'iv', 'ct', 'sig', 'attachments', 'kind', 'notify']);
    assert.deepEqual([body.key_version, body.sender_identity_version, body.attachments, body.kind, body.notify], [1, 1, [], 'message', { m: [3, 2], e: true }]);
    const seen = await page.evaluate(() => {
      const app = window.__app;
      const item = app.conv(10).items.find((i) => i.kind === 'message');
      return {
        payload: Object.keys(item.payload), t: item.payload.t, id: item.id, pending: item.pending, lastId: app.conv(10).lastId,
        read: app.state.channels.get(10).last_read_id, last: app.state.channels.get(10).last_message_id,
        field: document.getElementById('composer-input').value, draft: localStorage.getItem('lumra-chat:draft:http://127.0.0.1:9:1:10'), picks: app.mentionPicks.size,
      };
    });
    assert.deepEqual(seen, {
      // After the Part's keys, the message's place: this device's stream, its number there, the time it was sealed.
      payload: ['t', 'm', 'e', 'ts', 'sd', 'sq', 'sw'], t: '  hey @Ben Cole and @ben.ortiz, ping @everyone', id: 501, pending: false, lastId: 501, read: 501, last: 501,
      field: '', draft: null, picks: 0,
    });
    // The sealed text opens with the channel key under the post's client id.
    const opened = await page.evaluate(async (b) => {
      const app = window.__app;
      const key = await app.channelKey(app.state.channels.get(10), 1);
      const me = app.state.users.get(1).identity;
      return (await window.LumraCrypto.open({
        key, kind: 'msg', channelId: app.state.channels.get(10).uid, version: 1, senderId: 1, senderIdv: 1, itemId: b.client_id,
        iv: b.iv, ct: b.ct, sig: b.sig, signPublic: (await window.LumraCrypto.importPublic(me)).sign,
      })).t;
    }, body);
    assert.equal(opened, '  hey @Ben Cole and @ben.ortiz, ping @everyone');
  } finally {
    await close();
  }
});

test('a changed key: one refresh and one more try, then "Not sent."; "Try again" reuses the client id and the time', LIMIT, async () => {
  let refuse = true;
  const { page, bridge, close } = await composerPage((args) => {
    if (args.method === 'POST' && args.path === 'channels/10/messages') {
      return refuse ? { status: 409, body: { error: { code: 'key_changed', message: 'The channel key changed. Try again.' } } } : saved(args, 700);
    }
    if (args.method === 'GET' && args.path === 'channels/10') return { status: 200, body: page.__record };
    return null;
  });
  try {
    page.__record = await page.evaluate(() => {
      const c = window.__app.state.channels.get(10);
      return { ...c, mentions: undefined };
    });
    await page.fill('#composer-input', 'hello');
    await page.press('#composer-input', 'Enter');
    await page.waitForFunction(() => document.querySelector('#timeline .msg.failed'));
    assert.equal(posts(bridge).length, 2);
    assert.equal(bridge.callsTo('api').filter((c) => c.args.path === 'channels/10').length, 1, 'exactly one refresh');
    const failed = await page.evaluate(() => ({
      text: document.querySelector('#timeline .msg.failed .msg-failed').textContent,
      toasts: Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.textContent),
    }));
    assert.deepEqual(failed, { text: 'Not sent. Try again', toasts: ['The channel key changed. Try again.'] });
    refuse = false;
    await page.click('#timeline .msg.failed .msg-failed button');
    await page.waitForFunction(() => !document.querySelector('#timeline .msg.failed') && !document.querySelector('#timeline .msg.pending'));
    const [first, , third] = posts(bridge);
    assert.equal(third.client_id, first.client_id);
    const ts = await page.evaluate(() => window.__app.conv(10).items.find((i) => i.kind === 'message').payload.ts);
    assert.ok(Number.isInteger(ts));
    assert.equal(await page.evaluate(() => window.__app.conv(10).items.filter((i) => i.kind === 'message').length), 1);
  } finally {
    await close();
  }
});

// A server may announce any limit; a file goes only when this device could download it again,
// which is never past 1 GiB. The sizes are told to the page rather than built.
test('files: a limit past what a download takes is held to it, on both sides of the bound', LIMIT, async () => {
  const { page, bridge, close } = await composerPage(() => null);
  try {
    bridge.hold('upload');
    const cases = [
      { limit: 2 ** 40, size: 2 ** 30 + 1, toast: 'huge.bin is over 1024.0 MB.' },
      { limit: 2 ** 40, size: 2 ** 30, toast: null },
      { limit: 2 ** 29, size: 2 ** 29 + 1, toast: 'huge.bin is over 512.0 MB.' },
      { limit: 2 ** 29, size: 2 ** 29, toast: null },
    ];
    for (const c of cases) {
      const seen = await page.evaluate(({ limit, size }) => {
        const app = window.__app;
        document.getElementById('toasts').replaceChildren();
        app.state.limits.attachment_bytes = limit;
        const before = document.querySelectorAll('#attachments .pending-file').length;
        const file = new File(['x'], 'huge.bin');
        Object.defineProperty(file, 'size', { value: size });
        app.addFiles([file]);
        return {
          toasts: Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.textContent),
          added: document.querySelectorAll('#attachments .pending-file').length - before,
        };
      }, c);
      assert.deepEqual(seen, { toasts: c.toast ? [c.toast] : [], added: c.toast ? 0 : 1 }, JSON.stringify(c));
    }
  } finally {
    await close();
  }
});

test('files: over the limit, still encrypting, ready and failed; the message carries the ready one and the tray empties', LIMIT, async () => {
  let next = 800;
  const { page, bridge, close } = await composerPage((args) => (args.method === 'POST' && args.path === 'channels/10/messages' ? saved(args, ++next) : null));
  try {
    const upload = bridge.hold('upload');
    bridge.refuseOnce('upload', 'That file is too large for this server.');
    await page.evaluate(() => {
      const app = window.__app;
      app.state.limits.attachment_bytes = 10;
      app.addFiles([new File(['0123456789a'], 'big.bin'), new File(['0123456789'], 'fits.txt', { type: 'text/plain' })]);
    });
    const tray = () => page.evaluate(() => Array.from(document.querySelectorAll('#attachments .pending-file span')).map((s) => s.textContent));
    assert.deepEqual(await tray(), ['fits.txt · encrypting']);
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).map((t) => t.textContent)), ['big.bin is over 10 B.']);
    await bridge.waitForCall('upload');
    await page.fill('#composer-input', 'with a file');
    await page.press('#composer-input', 'Enter');
    assert.equal(posts(bridge).length, 0, 'nothing goes while a file encrypts');
    assert.equal(await page.evaluate(() => document.getElementById('composer-input').value), 'with a file');
    upload.resolve({ status: 200, body: { id: 'f-1' } });
    await page.waitForFunction(() => document.querySelector('#attachments .pending-file span').textContent === 'fits.txt');
    await page.evaluate(() => window.__app.addFiles([new File(['x'], 'broken.txt')]));
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#attachments .pending-file span')).some((s) => s.textContent === 'broken.txt · failed'));
    await page.press('#composer-input', 'Enter');
    await page.waitForFunction(() => !document.querySelector('#timeline .msg.pending') && document.querySelectorAll('#timeline .msg').length === 1);
    const [body] = posts(bridge);
    assert.deepEqual(body.attachments, ['f-1']);
    const file = await page.evaluate(() => window.__app.conv(10).items[0].payload.f);
    assert.deepEqual(file.map((f) => [f.id, f.n, f.s, f.y, typeof f.k, typeof f.h]), [['f-1', 'fits.txt', 10, 'text/plain', 'string', 'string']]);
    assert.deepEqual(await tray(), []);
    assert.equal(await page.evaluate(() => document.getElementById('attachments').hidden), true);
    // The uploaded blob is the encrypted file, which the record's key and hash open.
    const blob = bridge.callsTo('upload')[0].bytes;
    const plain = await page.evaluate(async ({ bytes, f }) => new TextDecoder().decode(await window.LumraCrypto.decryptFile(new Uint8Array(bytes), f.k, f.h)),
      { bytes: Array.from(blob), f: file[0] });
    assert.equal(plain, '0123456789');
    assert.equal(blob.headers, undefined);
    assert.equal(bridge.callsTo('upload')[0].headers['x-channel'], '10');
  } finally {
    await close();
  }
});

test('editing keeps the time, files and preview and recomputes the mentions; an empty edit of a text message is refused; deleting asks first', LIMIT, async () => {
  const { page, bridge, close } = await composerPage((args) => {
    if (args.method === 'PATCH' && args.path === 'messages/42') {
      return { status: 200, body: { ...page.__saved, ...args.body, edited_at: '2026-03-10T10:00:00.000Z' } };
    }
    if (args.method === 'DELETE' && args.path === 'messages/42') return { status: 200, body: { ...page.__saved, deleted: true, iv: '', ct: '', sig: '' } };
    return null;
  });
  try {
    page.__saved = await page.evaluate(async () => {
      const app = window.__app;
      const lc = window.LumraCrypto;
      const channel = app.state.channels.get(10);
      const key = await app.channelKey(channel, 1);
      const clientId = lc.uuid();
      const payload = { t: 'old @Ben Cole on https://a.test', m: [3], e: false, ts: 1234, lp: { u: 'https://a.test', t: 'A', d: '', s: 'a.test' } };
      const sealed = await lc.seal({ key, kind: 'msg', channelId: channel.uid, version: 1, senderId: 1, senderIdv: 1, itemId: clientId, payload, signPrivate: app.state.keys.sign });
      const record = { id: 42, channel: 10, kind: 'message', sender: 1, sender_identity_version: 1, key_version: 1, client_id: clientId, attachments: [],
        created_at: new Date().toISOString(), edited_at: null, deleted: false, ...sealed };
      await app.addMessage(channel, record, false);
      return record;
    });
    assert.equal(await page.evaluate(() => document.querySelector('#timeline .link-card .link-card-title').textContent), 'A');
    const dialog = async () => {
      await page.evaluate(() => window.__app.editNewestOwn());
      await page.waitForSelector('#dialogs .dialog textarea');
    };
    await dialog();
    await page.fill('#dialogs .dialog textarea', '   ');
    await page.click('#dialogs .dialog .primary');
    assert.ok(await page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'A message cannot be empty. Delete it instead.')));
    assert.equal(bridge.callsTo('api').filter((c) => c.args.method === 'PATCH').length, 0);
    await page.fill('#dialogs .dialog textarea', ' new for @ben.ortiz ');
    await page.click('#dialogs .dialog .primary');
    await page.waitForFunction(() => !document.querySelector('#dialogs .dialog'));
    const patch = bridge.callsTo('api').find((c) => c.args.method === 'PATCH').args.body;
    assert.deepEqual(Object.keys(patch), ['key_version', 'sender_identity_version', 'iv', 'ct', 'sig']);
    const edited = await page.evaluate(() => {
      const item = window.__app.conv(10).byId.get(42);
      return { payload: item.payload, edited: document.querySelector('#timeline .msg .edited').textContent, rows: document.querySelectorAll('#timeline .msg').length };
    });
    // The edit is signed as the first edit, with its own time; the message keeps its own time.
    const { et, ...kept } = edited.payload;
    assert.ok(Number.isSafeInteger(et) && Math.abs(et - Date.now()) < 60000, `the edit's time: ${et}`);
    assert.deepEqual({ ...edited, payload: kept }, {
      payload: { t: 'new for @ben.ortiz', m: [2], e: false, ts: 1234, ev: 1, lp: { u: 'https://a.test', t: 'A', d: '', s: 'a.test' } }, edited: '(edited)', rows: 1,
    });

    await page.evaluate(() => {
      window.__app.deleteMessage(window.__app.conv(10).byId.get(42));
    });
    await page.waitForSelector('#dialogs .dialog .danger');
    const copy = await page.evaluate(() => [document.querySelector('#dialogs .dialog h2').textContent, document.querySelector('#dialogs .dialog .dialog-copy').textContent]);
    assert.deepEqual(copy, ['Delete message', 'It is removed for everyone. Files attached to it are deleted from the server too.']);
    await page.click('#dialogs .dialog .danger');
    await page.waitForFunction(() => document.querySelector('#timeline .msg .msg-text.removed'));
    assert.equal(await page.evaluate(() => document.querySelector('#timeline .msg .msg-text').textContent), 'Message deleted');
  } finally {
    await close();
  }
});

test('typed mentions, the everyone words and the assistant\'s mention rule', LIMIT, async () => {
  const { page, close } = await composerPage(() => null);
  try {
    const people = [
      { id: 2, name: 'Ben Ortiz', email: 'ben.ortiz@harbor.test' },
      { id: 3, name: 'Ben Cole', email: 'bcole@harbor.test' },
      { id: 4, name: 'Cleo Park', email: 'cleo@harbor.test' },
      { id: 5, name: 'A.J. (Ops)', email: '' },
    ];
    // [text, ids mentioned]
    const cases = [
      ['no at sign Ben Ortiz', []],
      ['@Ben alone is shared by two', []],
      ['@ben ortiz, @CLEO!', [2, 4]],
      ['mail@Cleo is an address', []],
      ['@cleoo is someone else', []],
      ['@bcole and @ben.ortiz', [2, 3]],
      ['(@A.J. (Ops)) hi', [5]],
    ];
    const typed = await page.evaluate(({ list, ps }) => list.map(([t]) => window.__app.typedMentions(t, ps)), { list: cases, ps: people });
    cases.forEach(([text, want], i) => assert.deepEqual(typed[i], want, text));
    const flags = await page.evaluate(() => {
      const app = window.__app;
      const e = ['@channel', 'hi @here.', 'x@everyone', '@everyones', '@Everyone'].map((t) => app.composeMentions(t, app.state.channels.get(10)).e);
      const ask = (on) => {
        app.state.ai = on;
        return ['@lumra ai', '@LumraAI what', 'hey @Lumra  AI', 'x@lumra ai', '@lumra aix', '(@lumra ai)'].map(app.asksLumraAI);
      };
      return { e, on: ask(true), off: ask(false) };
    });
    assert.deepEqual(flags.e, [true, true, false, false, false]);
    assert.deepEqual(flags.on, [true, true, false, false, false, true]);
    assert.deepEqual(flags.off, [false, false, false, false, false, false]);
  } finally {
    await close();
  }
});

test('the mention menu: members by name, "channel", the assistant first for a term; keys move, wrap and pick', LIMIT, async () => {
  const { page, close } = await composerPage(() => null);
  try {
    const options = () => page.evaluate(() => Array.from(document.querySelectorAll('#mention-menu .mention-option')).map((o) =>
      (o.classList.contains('active') ? '*' : '') + o.querySelector('span:not(.avatar):not(.conv-hash)').textContent));
    await page.evaluate(() => {
      window.__app.state.ai = true;
    });
    await page.click('#composer-input');
    await page.keyboard.type('hi @');
    assert.deepEqual(await options(), ['*Ben Ortiz', 'Ben Cole', 'channel', 'Lumra AI']);
    await page.keyboard.type('l');
    assert.deepEqual(await options(), ['*Lumra AI', 'Ben Cole'], 'the assistant first once a term is typed');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('c');
    assert.deepEqual(await options(), ['*Ben Cole', 'channel']);
    await page.keyboard.press('Backspace');
    await page.keyboard.type('be');
    assert.deepEqual(await options(), ['*Ben Ortiz', 'Ben Cole']);
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await options(), ['Ben Ortiz', '*Ben Cole'], 'up from the first wraps to the last');
    await page.keyboard.press('Enter');
    const picked = await page.evaluate(() => ({
      value: document.getElementById('composer-input').value, open: window.__app.mentionMenu.open,
      picks: Array.from(window.__app.mentionPicks), caret: document.getElementById('composer-input').selectionStart,
    }));
    assert.deepEqual(picked, { value: 'hi @Ben Cole ', open: false, picks: [['@Ben Cole', 3]], caret: 13 });
    await page.keyboard.type('@zz');
    assert.deepEqual(await options(), []);
    assert.equal(await page.evaluate(() => document.getElementById('mention-menu').hidden), true);
    assert.equal(await page.evaluate(() => document.getElementById('ai-hint').hidden), true);
    await page.keyboard.type(' @lumra ai');
    assert.equal(await page.evaluate(() => document.getElementById('ai-hint').hidden), false, 'the hint shows while the text asks the assistant');
  } finally {
    await close();
  }
});

test('a link preview starts while the link is typed, for the last link, so the send finds it ready; the send keeps its own bound', LIMIT, async () => {
  let next = 500;
  const { page, bridge, close } = await composerPage((args) => {
    if (args.method === 'GET' && args.path === 'channels/10/messages') return { status: 200, body: { messages: [], has_more: false } };
    if (args.method === 'POST' && args.path === 'channels/10/messages') return saved(args, ++next);
    return null;
  });
  const preview = { u: 'https://slow.example/a', t: 'Slow site', d: 'It takes its time', s: 'slow.example' };
  // The native preview as the page reaches it: known links answer, any other never does.
  await page.evaluate((known) => {
    window.__asked = [];
    window.__app.usePreviewSource((url) => {
      window.__asked.push(url);
      return url === known.u ? Promise.resolve(known) : new Promise(() => {});
    });
  }, preview);
  const asked = () => page.evaluate(() => window.__asked.slice());
  try {
    await page.fill('#composer-input', 'see https://slow.example/a');
    // Asked for once the typing paused, before any send.
    await page.waitForFunction(() => window.__asked.length === 1);
    assert.deepEqual(await asked(), ['https://slow.example/a']);
    assert.equal(posts(bridge).length, 0);
    await page.press('#composer-input', 'Enter');
    await page.waitForFunction(() => !document.querySelector('#timeline .msg.pending'));
    const lp = await page.evaluate(() => window.__app.conv(10).items.find((i) => i.kind === 'message').payload.lp);
    assert.deepEqual(lp, preview);
    assert.deepEqual(await asked(), ['https://slow.example/a'], 'the send used the preview asked for while typing');

    // Of two links the last is asked for while typing; the send asks for the first, as always,
    // and waits for it no longer than its bound.
    await page.fill('#composer-input', 'one https://first.example/x then https://second.example/y');
    await page.waitForFunction(() => window.__asked.length === 2);
    await page.press('#composer-input', 'Enter');
    await page.waitForFunction(() => window.__app.conv(10).items.filter((i) => i.kind === 'message' && i.id).length === 2, null, { timeout: 10000 });
    assert.deepEqual((await asked()).slice(1), ['https://second.example/y', 'https://first.example/x']);
    assert.equal(await page.evaluate(() => window.__app.conv(10).items.filter((i) => i.kind === 'message')[1].payload.lp), undefined);
  } finally {
    await close();
  }
});
