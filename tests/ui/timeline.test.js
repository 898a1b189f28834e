// Opening and merging messages, and drawing the timeline: two people exchanging messages on the
// development server (each sees the other's decrypted, in order, and their own once, whichever
// of the send's answer and its live copy comes first); forged, locked, deleted and system
// records; message text marks; grouping, days and the "New" marker; reactions.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pageSuite } = require('./support/suite');
const { hook, signedInPage, makeChannel, typeAndSend, timelineTexts } = require('./support/chat-pages');
const { openWorld } = require('./support/chat-world');

const LIMIT = { timeout: 120000 };

let browser, site, server;
pageSuite({ server: true }, (parts) => ({ browser, site, server } = parts));

test('two people exchange messages: each sees the other\'s decrypted and in order, and their own once, in both echo orders', LIMIT, async () => {
  for (const order of ['frame_first', 'answer_first']) {
    await hook(server, 'reset', {});
    await hook(server, 'options', { echo_order: order, echo_gap_ms: order === 'answer_first' ? 150 : 0 }, 'PATCH');
    const ada = await signedInPage(browser, site, server, 'ada@harbor.test');
    const ben = await signedInPage(browser, site, server, 'ben@harbor.test');
    try {
      const id = await makeChannel(ada, [2], { name: 'Pair', others: [ben] });
      for (const chat of [ada, ben]) {
        await chat.page.evaluate((channelId) => window.__app.selectChannel(channelId), id);
        await chat.page.waitForFunction(() => !document.getElementById('composer-input').disabled);
      }
      await typeAndSend(ada, 'hello <b>Ben</b>');
      await ben.page.waitForFunction(() => document.querySelectorAll('#timeline .msg').length === 1);
      await typeAndSend(ben, 'hi Ada');
      await typeAndSend(ada, 'how are you?');
      await typeAndSend(ben, 'fine');
      const want = ['hello <b>Ben</b>', 'hi Ada', 'how are you?', 'fine'];
      for (const chat of [ada, ben]) {
        await chat.page.waitForFunction((n) => document.querySelectorAll('#timeline .msg').length >= n &&
          !document.querySelector('#timeline .msg.pending'), want.length);
        // Give a late own copy time to arrive; it must merge into the saved item.
        await new Promise((r) => setTimeout(r, 400));
        const seen = await chat.page.evaluate((channelId) => {
          const entry = window.__app.conv(channelId);
          const messages = entry.items.filter((i) => i.kind === 'message');
          return {
            ids: messages.map((i) => i.id), pending: messages.filter((i) => i.pending || i.failed).length,
            byClient: entry.byClient.size, bold: document.querySelectorAll('#timeline .msg-text b').length,
            mine: Array.from(document.querySelectorAll('#timeline .msg')).map((r) => r.classList.contains('mine')),
          };
        }, id);
        assert.deepEqual(await timelineTexts(chat), want, `${order}: texts`);
        assert.equal(seen.pending, 0, order);
        assert.equal(new Set(seen.ids).size, 4, `${order}: four distinct saved messages`);
        assert.deepEqual(seen.ids, [...seen.ids].sort((a, b) => a - b), `${order}: in id order`);
        assert.equal(seen.bold, 0, 'message text never becomes markup');
        const mineWanted = chat === ada ? [true, false, true, false] : [false, true, false, true];
        assert.deepEqual(seen.mine, mineWanted, order);
      }
      assert.deepEqual([...ada.errors, ...ben.errors].filter((e) => !e.includes('Failed to load resource')), []);
    } finally {
      await ada.close();
      await ben.close();
    }
  }
  await hook(server, 'options', { echo_order: 'frame_first', echo_gap_ms: 0 }, 'PATCH');
});

test('records that do not open: forged, pinned keys contradicted, no key, unknown sender keys; deleted and system records are not opened', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    const seen = await page.evaluate(async () => {
      const app = window.__app;
      const good = await window.__fromBen({ t: 'fine', m: [], e: false, ts: 1 });
      const tampered = await window.__fromBen({ t: 'secret', m: [], e: false, ts: 1 });
      tampered.ct = (tampered.ct[0] === 'A' ? 'B' : 'A') + tampered.ct.slice(1);
      const otherKey = await window.__fromBen({ t: 'x', m: [], e: false, ts: 1 }, { otherKey: true });
      const noCopy = await window.__fromBen({ t: 'x', m: [], e: false, ts: 1 }, { set: { key_version: 2 } });
      const unknownSender = await window.__fromBen({ t: 'x', m: [], e: false, ts: 1 }, { set: { sender_identity_version: 3 } });
      const deleted = { id: 150, channel: 10, kind: 'message', sender: 2, deleted: true, created_at: new Date().toISOString() };
      const system = { id: 151, channel: 10, kind: 'system', sender: 2, system: { event: 'member_added', by: 2, user: 1 }, created_at: new Date().toISOString() };
      const channel = app.state.channels.get(10);
      const open = async (msg) => {
        const item = await app.decryptMessage(channel, msg);
        return [item.error || null, item.payload ? item.payload.t : null];
      };
      const out = {};
      out.items = [await open(good), await open(tampered), await open(otherKey), await open(noCopy), await open(unknownSender), await open(deleted), await open(system)];
      // Ben's identity version 4 pinned with another fingerprint: his signature is no longer believed.
      app.state.pins[2].seen['4'] = 'AAAA';
      out.contradicted = await open(good);
      delete app.state.pins[2].seen['4'];
      app.state.pins[2].seen['4'] = app.state.users.get(2).fingerprint;
      // Drawn: the warnings in place of any content.
      app.state.active = 10;
      const entry = app.conv(10);
      entry.loaded = true;
      entry.hasMore = false;
      for (const msg of [good, tampered, noCopy, deleted, system]) await app.addMessage(channel, msg, false);
      out.rows = Array.from(document.querySelectorAll('#timeline .msg-text, #timeline .system span')).map((el) => el.textContent);
      out.tools = Array.from(document.querySelectorAll('#timeline .msg')).map((r) => Boolean(r.querySelector('.msg-tools')));
      return out;
    });
    assert.deepEqual(seen.items, [
      [null, 'fine'], ['forged', null], ['locked', null], ['locked', null], ['locked', null], [null, null], [null, null],
    ]);
    assert.deepEqual(seen.contradicted, ['forged', null]);
    assert.deepEqual(seen.rows, [
      'fine',
      ' This message failed its signature check and is hidden. It may have been changed after it was sent.',
      ' Encrypted with a key you do not have.',
      'Message deleted',
      'The server reports that Ben Ortiz added Ada Lind.',
    ]);
    assert.deepEqual(seen.tools, [true, false, false, false], 'only an opened, saved message offers tools');
    assert.ok(bridge.callsTo('api').some((c) => c.args.path === 'identities/2/3'), 'unknown sender keys are asked for');
  } finally {
    await close();
  }
});

test('message text: code, bold, emphasis, links and mentions, as elements and text only', LIMIT, async () => {
  const { page, close } = await openWorld(browser, site);
  try {
    // [payload, the drawn body as tag:text pieces]
    const cases = [
      [{ t: 'see https://example.test/a?b=1. next' }, ['a:https://example.test/a?b=1', '#:. next', '#:see ']],
      [{ t: 'a_b_c and _word_ here' }, ['#:a_b_c and ', 'em:word', '#: here']],
      [{ t: 'use `x<y>` and **strong** <script>x</script>' }, ['#:use ', 'code:x<y>', '#: and ', 'strong:strong', '#: <script>x</script>']],
      // "Ben" (user 3) is the start of "Ben Ortiz" (user 2): the longer name wins where it follows.
      [{ t: 'hi @Ben Ortiz! and @Ben and @Bence', m: [2, 3] }, ['#:hi ', 'span.mention:@Ben Ortiz', '#:! and ', 'span.mention:@Ben', '#: and @Bence']],
      [{ t: 'not @Ben Ortiz here', m: [] }, ['#:not @Ben Ortiz here']],
      [{ t: 'to @everyone and @Ada Lind', m: [1], e: true }, ['#:to ', 'span.mention mention-self:@everyone', '#: and ', 'span.mention mention-self:@Ada Lind']],
      [{ t: 'ask @Lumra AI now', a: true }, ['#:ask ', 'span.mention mention-ai:@Lumra AI', '#: now']],
      [{ t: 'before\n```\nconst a = 1;\nstill code' }, ['#:before', 'br:', 'pre:const a = 1;\nstill code']],
      [{ t: 'x (https://a.test/p) y' }, ['#:x (', 'a:https://a.test/p', '#:) y']],
    ];
    const drawn = await page.evaluate((list) => {
      const app = window.__app;
      app.state.users.set(3, { id: 3, name: 'Ben' });
      return list.map(([payload]) => {
        const body = app.renderText({ m: [], e: false, ...payload });
        return Array.from(body.childNodes).map((n) => (n.nodeType === 3 ? '#:' + n.textContent
          : n.tagName.toLowerCase() + (n.tagName === 'SPAN' ? '.' + n.className : '') + ':' + n.textContent));
      });
    }, cases);
    cases.forEach(([payload, want], i) => {
      // The first case's pieces are compared as a set: the text before the link comes first in the page.
      if (i === 0) assert.deepEqual([...drawn[i]].sort(), [...want].sort(), payload.t);
      else assert.deepEqual(drawn[i], want, payload.t);
    });
    const link = await page.evaluate(() => {
      const a = window.__app.renderText({ t: 'go https://example.test/x', m: [] }).querySelector('a');
      return [a.className, a.getAttribute('href')];
    });
    assert.deepEqual(link, ['link-out', 'https://example.test/x']);
  } finally {
    await close();
  }
});

test('grouping, days, the "New" marker and system sentences', LIMIT, async () => {
  const { page, close } = await openWorld(browser, site);
  try {
    const seen = await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const at = (minutes) => new Date(Date.UTC(2026, 2, 10, 9, 0) + minutes * 60000).toISOString();
      const msgs = [];
      const add = async (t, minutes, extra) => msgs.push(await window.__fromBen({ t, m: [], e: false, ts: 1 }, { set: { created_at: at(minutes), ...extra } }));
      await add('one', 0);
      await add('two', 4);
      await add('three', 10);
      // My own message right after the read point: the marker goes past it (it opens as locked
      // here, since it was sealed with Ben's key).
      await add('mine', 11, { sender: 1 });
      msgs.push({ id: 0, channel: 10, kind: 'system', sender: 2, system: { event: 'call_ended', seconds: 59 }, created_at: at(11) });
      await add('four', 12);
      await add('five', 24 * 60 + 14);
      const entry = app.conv(10);
      entry.loaded = true;
      entry.hasMore = false;
      app.state.active = 10;
      // Ids are given in order; the marker point is "three", and my own message is skipped.
      for (const [i, m] of msgs.entries()) m.id = 300 + i;
      channel.unreadMarkerFrom = 302;
      for (const m of msgs) await app.addMessage(channel, m, false);
      app.renderTimeline(true);
      const rows = Array.from(document.getElementById('timeline').children).map((el) => {
        if (el.classList.contains('msg')) return (el.classList.contains('grouped') ? 'g:' : 'm:') + (el.querySelector('.msg-text') ? el.querySelector('.msg-text').textContent : '');
        return el.className + ':' + (el.classList.contains('day') ? '' : el.firstChild.textContent);
      });
      const sentences = [
        { event: 'created', by: 2 }, { event: 'renamed', by: 2 }, { event: 'member_removed', by: 2, user: 9 }, { event: 'member_left', user: 2 },
        { event: 'call_started', by: 1, video: true }, { event: 'call_ended' }, { event: 'call_ended', seconds: 5400 }, { event: 'unknown' },
      ].map((system) => app.systemText({ system }));
      const durations = [1, 59, 60, 89, 90, 3570, 5400].map(app.duration);
      return { rows, sentences, durations };
    });
    assert.match(seen.rows[0], /^timeline-start:/);
    assert.deepEqual(seen.rows.slice(1), [
      'day:', 'm:one', 'g:two', 'm:three', 'm: Encrypted with a key you do not have.', 'system:Call ended after 59 seconds.',
      'new-marker:New', 'm:four', 'day:', 'm:five',
    ]);
    assert.deepEqual(seen.sentences, [
      'The server reports that Ben Ortiz created this channel.', 'Ben Ortiz changed the channel name or topic.', 'The server reports that Ben Ortiz removed Former staff member.',
      'The server reports that Ben Ortiz left.', 'Ada Lind started a video call.', 'Call ended.', 'Call ended after 1h 30m.', '',
    ]);
    assert.deepEqual(seen.durations, ['1 second', '59 seconds', '1 minute', '1 minute', '2 minutes', '1h 0m', '1h 30m']);
  } finally {
    await close();
  }
});

test('a rename names the new name where the page opened it: the newest rename, by whoever sealed that name', LIMIT, async () => {
  const { page, close } = await openWorld(browser, site);
  try {
    const seen = await page.evaluate(() => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const entry = app.conv(10);
      const rename = (id, by) => ({ id, channel: 10, kind: 'system', system: { event: 'renamed', by } });
      // [case, the meta's sealer, whether its name opened, the renames in order; the sentence of each]
      const cases = [
        ['opened, by the newest renamer', 2, true, [rename(1, 2), rename(2, 2)]],
        ['opened, but sealed by someone else', 1, true, [rename(1, 2)]],
        ['not opened', 2, false, [rename(1, 2)]],
      ];
      return cases.map(([name, by, opened, items]) => {
        channel.meta = { v: 1, by, idv: 1, iv: 'x', ct: (name + 'ct').padEnd(40, 'z'), sig: 'x' };
        app.state.meta.set(app.metaCacheKey(channel), opened ? { name: 'launch-review', topic: '' } : null);
        entry.items = items;
        return [name, items.map((item) => app.systemText(item))];
      });
    });
    assert.deepEqual(seen, [
      ['opened, by the newest renamer', ['Ben Ortiz changed the channel name or topic.', 'Ben Ortiz changed the channel name or topic. It is now called launch-review.']],
      ['opened, but sealed by someone else', ['Ben Ortiz changed the channel name or topic.']],
      ['not opened', ['Ben Ortiz changed the channel name or topic.']],
    ]);
  } finally {
    await close();
  }
});

test('the reaction picker of a long message stays inside the window', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    bridge.on('api', (args) => (args.path === 'channels/10/messages' ? { status: 200, body: { messages: [], has_more: false } } : { status: 404, body: {} }));
    await page.evaluate(async () => {
      const app = window.__app;
      await app.selectChannel(10);
      const record = await window.__fromBen({ t: 'A long line that fills the bubble to its widest '.repeat(12), m: [], e: false, ts: Date.now() });
      await app.addMessage(app.state.channels.get(10), record, true);
      app.renderTimeline(true);
    });
    // The tools show on focus as on hover; a focused row keeps them whatever the pointer does.
    await page.focus('#timeline .msg:last-child');
    await page.click('#timeline .msg:last-child button[aria-label="React"]');
    const box = await page.evaluate(() => {
      const r = document.querySelector('#timeline .react-picker:not([hidden])').getBoundingClientRect();
      return { left: r.left, right: r.right, width: document.documentElement.clientWidth };
    });
    assert.ok(box.left >= 0 && box.right <= box.width, JSON.stringify(box));
  } finally {
    await close();
  }
});

test('reactions: one per person and emoji, my own pressed, a pending one is not sent twice, a failed one leaves the bar', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    let answer = null;
    bridge.on('api', (args) => {
      if (args.method === 'POST' && args.path === 'channels/10/messages') return answer ? answer(args) : new Promise(() => {});
      return { status: 404, body: { error: { code: 'not_found', message: 'Nothing here.' } } };
    });
    const bar = () => page.evaluate(() => Array.from(document.querySelectorAll('#timeline .reaction')).map((b) =>
      [b.querySelector('.reaction-emoji').textContent, b.querySelector('.reaction-count').textContent, b.getAttribute('aria-pressed'), b.title]));
    await page.evaluate(async () => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const entry = app.conv(10);
      entry.loaded = true;
      entry.hasMore = false;
      app.state.active = 10;
      const target = await window.__fromBen({ t: 'ship it', m: [], e: false, ts: 1 });
      await app.addMessage(channel, target, false);
      for (const r of ['👍', '👍', '🎉']) await app.addMessage(channel, await window.__fromBen({ r, to: target.id, ts: 2 }, { set: { kind: 'reaction' } }), false);
      window.__target = target;
    });
    assert.deepEqual(await bar(), [['👍', '1', 'false', 'Ben Ortiz reacted with 👍'], ['🎉', '1', 'false', 'Ben Ortiz reacted with 🎉']]);
    // My 👍 goes out and stays pending: it counts at once; a second click sends nothing more.
    await page.evaluate(() => {
      const app = window.__app;
      app.toggleReaction(app.state.channels.get(10), window.__target, '👍');
    });
    await page.waitForFunction(() => document.querySelector('#timeline .reaction .reaction-count').textContent === '2');
    await page.evaluate(() => window.__app.toggleReaction(window.__app.state.channels.get(10), window.__target, '👍'));
    assert.deepEqual((await bar())[0], ['👍', '2', 'true', 'Ben Ortiz, You reacted with 👍']);
    assert.equal(bridge.callsTo('api').filter((c) => c.args.path === 'channels/10/messages').length, 1);
    const posted = bridge.callsTo('api').find((c) => c.args.path === 'channels/10/messages').args.body;
    assert.deepEqual([posted.kind, posted.attachments, posted.notify], ['reaction', [], { m: [], e: false }]);
    // A 🎉 whose send fails disappears from my side of the bar.
    answer = () => ({ status: 403, body: { error: { code: 'forbidden', message: 'You cannot post here.' } } });
    await page.evaluate(() => window.__app.toggleReaction(window.__app.state.channels.get(10), window.__target, '🎉'));
    assert.deepEqual((await bar())[1], ['🎉', '1', 'false', 'Ben Ortiz reacted with 🎉']);
    assert.ok(await page.evaluate(() => Array.from(document.querySelectorAll('#toasts .toast')).some((t) => t.textContent === 'You cannot post here.')));
  } finally {
    await close();
  }
});

test('files: small images inline with one download per file, larger ones and other files as chips; a changed blob is never opened', LIMIT, async () => {
  const { page, bridge, close } = await openWorld(browser, site);
  try {
    const sealed = await page.evaluate(async () => {
      const png = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='), (c) => c.charCodeAt(0));
      const out = await window.LumraCrypto.encryptFile(png);
      return { data: Array.from(out.data), key: out.key, sha: out.sha, size: png.length };
    });
    const blob = Buffer.from(sealed.data);
    bridge.on('download', (args) => (args.id === 'changed' ? Buffer.concat([blob, Buffer.from([0])]) : blob));
    bridge.on('save_download', () => 'Downloads/pixel.png');
    const seen = await page.evaluate(async (s) => {
      const app = window.__app;
      const channel = app.state.channels.get(10);
      const image = { id: 'img', n: 'pixel.png', s: s.size, y: 'image/PNG', k: s.key, h: s.sha };
      const nodes = [app.fileNode(channel, image), app.fileNode(channel, image)];
      const waiting = nodes[0].textContent;
      document.getElementById('timeline').append(...nodes);
      await new Promise((r) => setTimeout(r, 300));
      const big = app.fileNode(channel, { ...image, id: 'big', s: 8388609 });
      const doc = app.fileNode(channel, { id: 'doc', n: 'notes.txt', s: 2048, y: 'text/plain', k: s.key, h: s.sha });
      const broken = app.fileNode(channel, { ...image, id: 'changed' });
      document.getElementById('timeline').append(broken);
      await new Promise((r) => setTimeout(r, 300));
      await app.saveFile({ id: 'changed', n: 'x.png', k: s.key, h: s.sha });
      await app.saveFile({ id: 'img', n: 'pixel.png', k: s.key, h: s.sha });
      return {
        waiting,
        images: nodes.map((n) => [n.className, n.querySelector('img') ? n.querySelector('img').getAttribute('alt') : null, n.querySelector('img') ? n.querySelector('img').src.startsWith('blob:') : false]),
        big: [big.tagName, big.className], doc: [doc.className, doc.textContent], broken: broken.textContent,
        toasts: Array.from(document.querySelectorAll('#toasts .toast')).map((t) => [t.textContent, t.className]),
      };
    }, sealed);
    assert.equal(seen.waiting, 'Decrypting image…');
    assert.deepEqual(seen.images, [['msg-image', 'Click to save pixel.png', true], ['msg-image', 'Click to save pixel.png', true]]);
    assert.deepEqual(seen.big, ['BUTTON', 'file-chip'], 'one byte over 8 MiB is offered as a file');
    assert.deepEqual(seen.doc, ['file-chip', 'notes.txt2 KB · encrypted']);
    assert.equal(seen.broken, 'Could not decrypt this image.');
    assert.deepEqual(seen.toasts, [['That file was changed on the server and was not opened.', 'toast toast-error'], ['Saved to Downloads/pixel.png', 'toast']]);
    assert.deepEqual(bridge.callsTo('download').map((c) => c.args.id), ['img', 'changed', 'changed', 'img'], 'the two rows of one image share one download');
    const saved = bridge.callsTo('save_download')[0];
    assert.equal(saved.headers['x-name'], 'pixel.png');
    assert.equal(saved.bytes.subarray(1, 4).toString(), 'PNG', 'the decrypted bytes are saved');
  } finally {
    await close();
  }
});
