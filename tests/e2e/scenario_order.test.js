// A server that repeats, re-dates, rolls back, brings back, swaps and drops what Ben said, in two
// real programs on one development server inside a loopback-only network namespace. First the
// server sends Ben's signed answer again under a new id after Ada's next question, and later one
// of Ben's messages again with a date three days back: Ada's program draws the answer once and
// marks the re-dated message; Ben's edit and deletion reach Ada unmarked. Then the server sends
// an older edit of Ben's answer again and one answer of his under the other's id, and keeps one
// of his messages from Ada; after Ada reloads it serves that older edit, a deleted message as it
// was before, Ben's two answers under each other's ids and a history without the message it kept
// from Ada. Ada's program keeps the newer text (and hides the older one after the reload), keeps
// each answer's words and the deletion, marks the message after the gap live, and after the
// reload marks both swapped answers and the gap again. Ada's program reaches the server through
// a loopback proxy that plays what the server sends live (tests/e2e/support/proxy.js); what the
// server keeps and serves after the reload is rewritten through its test hooks.
// Screenshots: build/screens/e2e-order-*.png.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('../../devserver/app.js');
const { Person, loopbackOnly, until, evaluate, messageTool } = require('./support/people');
const { startProxy } = require('./support/proxy');

const PASSWORD = 'lumra-demo-2025';
const BOUND_MS = 30000;
const REDATED = 'The server\'s time for this message differs from the sender\'s';
const OUT_OF_ORDER = 'The server put this message out of order';
const MISSING = 'Earlier messages from this person are missing here';
const OLDER = 'The server sent an older version of this message, so it is hidden.';

const A = new Person('A', 'ada@harbor.test', 'Ada Lind');
const B = new Person('B', 'ben@harbor.test', 'Ben Ortiz');
let server = null;
// Ada's program reaches the server only through this middle, which plays the server's lies.
let proxy = null;

async function shots(step) {
  for (const person of [A, B]) if (person.app) await person.screenshot(`order-${step}`).catch(() => {});
}

async function hook(path, body, method = 'POST') {
  const reply = await fetch(`${server.origins.base}/__test/${path}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(reply.status, 200, `hook ${path}`);
  return reply.json();
}

// The message rows as [text, marks...].
const rows = (person) => evaluate(person, () => Array.from(document.querySelectorAll('#timeline .msg')).map((row) => {
  const text = row.querySelector('.msg-text');
  return [text ? text.textContent.trim() : ''].concat(Array.from(row.querySelectorAll('.tag.warn')).map((t) => t.textContent));
}));

// Notes the sealed text of every record the page has finished opening (or failed to), in the
// order they finish; the page is not changed. What the page does with a record it opened
// happens before the next task, so a probe that sees a record here sees its outcome too.
function watchOpens() {
  if (window.__opened) return;
  const crypto = window.LumraCrypto;
  const real = crypto.open;
  window.__opened = [];
  crypto.open = function (sealed) {
    return real.apply(this, arguments).finally(() => window.__opened.push(sealed && sealed.ct));
  };
}

async function sees(person, what, check) {
  await until(`${person.label} to see ${what}`, async () => check(await rows(person)), BOUND_MS, 50);
}

async function write(person, text) {
  await person.hands.type(text);
  await person.hands.press('Enter');
}

test.before(async () => {
  assert.ok(loopbackOnly(), 'the suite runs inside a loopback-only network namespace (see tests/CMakeLists.txt)');
  server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  proxy = await startProxy(server.origins.base);
  await B.start(server.origins.base + '/');
  await A.start(proxy.origin + '/');
});

test.after(async () => {
  for (const person of [A, B]) await person.stop().catch(() => {});
  if (proxy) await proxy.close();
  if (server) await server.close();
});

test('a repeated answer is drawn once, a re-dated message is marked, and an edit and a deletion arrive unmarked', async () => {
  try {
    await B.signIn(PASSWORD, 30000);
    await A.signIn(PASSWORD, 30000);
    await A.hands.click('#conversations button[aria-label="New message"]');
    await A.hands.fill('#dialogs input[type="search"]', 'Ben');
    await A.hands.click('#dialogs .person', 'Ben Ortiz');
    await until('the conversation with Ben to open', async () => (await evaluate(A, () => document.getElementById('conv-title').textContent)).includes('Ben Ortiz'));
    await A.hands.fill('#composer-input', 'Pay the invoice?');
    await A.hands.press('Enter');
    await B.hands.click('#conversations .conv-name', 'Ada Lind', { timeoutMs: BOUND_MS });
    await sees(B, 'the question', (r) => r.some((row) => row[0] === 'Pay the invoice?'));
    await B.hands.click('#composer-input');
    await write(B, 'Yes, pay it.');
    await sees(A, 'the answer', (r) => r.some((row) => row[0] === 'Yes, pay it.'));
    await A.hands.click('#composer-input');
    await write(A, 'And the second one?');
    await sees(B, 'the second question', (r) => r.some((row) => row[0] === 'And the second one?'));

    // The server sends Ben's answer again, under a new id: the record it passed to Ada before.
    const ada = await evaluate(A, () => window.LumraApp.state.me.id);
    const passed = proxy.received.filter((f) => f.type === 'message' && f.message && f.message.kind === 'message').map((f) => f.message);
    const answer = passed.find((m) => m.sender !== ada);
    assert.ok(answer && answer.ct, 'Ben\'s sealed answer went through the middle');
    const ben = answer.sender;
    const replayId = Math.max(...passed.map((m) => m.id)) + 100;
    assert.equal(proxy.push({ type: 'message', channel: answer.channel, message: { ...answer, id: replayId } }), 1);
    await until('A to merge the repeat', () => evaluate(A, ([c, n]) => {
      const entry = window.LumraApp.state.convs.get(c);
      return Boolean(entry) && entry.lastId >= n;
    }, [answer.channel, replayId]), BOUND_MS, 50);
    await write(B, 'Anything else?');
    await sees(A, 'Ben\'s next message', (r) => r.some((row) => row[0] === 'Anything else?'));
    assert.deepEqual(await rows(A), [['Pay the invoice?'], ['Yes, pay it.'], ['And the second one?'], ['Anything else?']], 'the repeat is not drawn');
    await shots('repeat');

    // The server sends Ben's latest message again, dated three days back.
    const latest = proxy.received.filter((f) => f.type === 'message' && f.message && f.message.sender === ben).pop().message;
    proxy.push({ type: 'message', channel: latest.channel, message: { ...latest, created_at: new Date(Date.now() - 3 * 86400000).toISOString() } });
    await sees(A, 'the re-dated message marked', (r) => r.some((row) => row[0] === 'Anything else?' && row.includes(REDATED)));
    const days = await evaluate(A, () => Array.from(document.querySelectorAll('#timeline .day')).map((d) => d.textContent));
    assert.deepEqual(days, ['Today'], 'the time shown is the one Ben sealed');
    await shots('redated');

    // Ben edits his answer and deletes his last message: both reach Ada, unmarked.
    await messageTool(B, 'Yes, pay it.', 'Edit');
    await B.hands.click('#dialogs textarea');
    await B.hands.clearField();
    await B.hands.type('Yes, pay both.');
    await B.hands.click('#dialogs .dialog-actions .primary', 'Save');
    await sees(A, 'the edit', (r) => r.some((row) => row[0] === 'Yes, pay both.'));
    await messageTool(B, 'Anything else?', 'Delete');
    await B.hands.click('#dialogs .dialog-actions .danger', 'Delete');
    await sees(A, 'the deletion', (r) => r.some((row) => row[0] === 'Message deleted'));
    assert.deepEqual(await rows(A), [['Pay the invoice?'], ['Yes, pay both.'], ['And the second one?'], ['Message deleted']]);
    assert.deepEqual(await rows(B), [['Pay the invoice?'], ['Yes, pay both.'], ['And the second one?'], ['Message deleted']]);
    await shots('after');
  } catch (error) {
    await shots('failure');
    throw error;
  }
});

// Ben's kept messages in the conversation, oldest first, as the server holds them.
async function bensRecords() {
  const state = await hook('state', undefined, 'GET');
  const ben = state.users.find((u) => u.email === B.email).id;
  return { state, ben, list: state.messages.filter((m) => m.sender === ben && m.kind === 'message') };
}

// The fields that make a kept record say what another one said.
const sealedOf = (m) => ({
  client_id: m.client_id, key_version: m.key_version, sender_identity_version: m.sender_identity_version,
  iv: m.iv, ct: m.ct, sig: m.sig, created_at: m.created_at, edited_at: m.edited_at, deleted: m.deleted,
});

test('an older edit, a deletion served again, swapped answers and a dropped message: the newer text and the deletion stay, the swap and the gap are marked, live and after a reload', async () => {
  try {
    const first = await bensRecords();
    const answer = first.list[0];
    const channel = answer.channel;
    await evaluate(A, watchOpens);

    // Ben edits his answer once more; the server then sends the edit before it again, live,
    // under an edit time of its own later than Ben's last edit.
    const older = { ...answer };
    await messageTool(B, 'Yes, pay both.', 'Edit');
    await B.hands.click('#dialogs textarea');
    await B.hands.clearField();
    await B.hands.type('Yes, pay both today.');
    await B.hands.click('#dialogs .dialog-actions .primary', 'Save');
    await sees(A, 'the second edit', (r) => r.some((row) => row[0] === 'Yes, pay both today.'));
    older.edited_at = new Date(Date.now() + 60000).toISOString();
    proxy.push({ type: 'message.update', channel, message: older });
    await until('A to open the older edit', () => evaluate(A, (ct) => window.__opened.includes(ct), older.ct), BOUND_MS, 50);
    assert.equal(await evaluate(A, ([c, id]) => window.LumraApp.state.convs.get(c).byId.get(id).payload.t, [channel, answer.id]),
      'Yes, pay both today.', 'the older edit does not replace the newer text');
    await A.hands.settled();
    assert.ok((await rows(A)).some((row) => row[0] === 'Yes, pay both today.'), 'the newer text is still drawn');

    // Ben writes and deletes a message; the server will serve it again as it was.
    await B.hands.click('#composer-input');
    await write(B, 'Call me after lunch.');
    await sees(A, 'Ben\'s note', (r) => r.some((row) => row[0] === 'Call me after lunch.'));
    const note = (await bensRecords()).list.pop();
    await messageTool(B, 'Call me after lunch.', 'Delete');
    await B.hands.click('#dialogs .dialog-actions .danger', 'Delete');
    await sees(A, 'the note deleted', (r) => !r.some((row) => row[0] === 'Call me after lunch.') &&
      r.filter((row) => row[0] === 'Message deleted').length === 2);

    // Two questions, two answers.
    await A.hands.click('#composer-input');
    await write(A, 'Is the office open on Friday?');
    await sees(B, 'the first question', (r) => r.some((row) => row[0] === 'Is the office open on Friday?'));
    await B.hands.click('#composer-input');
    await write(B, 'Yes.');
    await sees(A, 'the first answer', (r) => r.some((row) => row[0] === 'Yes.'));
    await A.hands.click('#composer-input');
    await write(A, 'And on Sunday?');
    await sees(B, 'the second question', (r) => r.some((row) => row[0] === 'And on Sunday?'));
    await B.hands.click('#composer-input');
    await write(B, 'No.');
    await sees(A, 'the second answer', (r) => r.some((row) => row[0] === 'No.'));

    // Live, the server sends Ben's second answer again under the first answer's id.
    const [yesNow, noNow] = (await bensRecords()).list.slice(-2);
    const moved = { ...noNow, id: yesNow.id, edited_at: new Date(Date.now() + 60000).toISOString() };
    proxy.push({ type: 'message.update', channel, message: moved });
    await until('A to open the moved answer', () => evaluate(A, (ct) => window.__opened.filter((c) => c === ct).length >= 2, noNow.ct), BOUND_MS, 50);
    assert.equal(await evaluate(A, ([c, id]) => window.LumraApp.state.convs.get(c).byId.get(id).payload.t, [channel, yesNow.id]),
      'Yes.', 'the first answer keeps its words');
    await A.hands.settled();
    assert.deepEqual((await rows(A)).slice(-4), [['Is the office open on Friday?'], ['Yes.'], ['And on Sunday?'], ['No.']], 'each answer once, in its place');

    // The server keeps Ben's next message from Ada and forgets it; Ben's message after it comes.
    let kept = false;
    const keeping = proxy.rewriteFrame('message', (frame) => {
      if (kept || frame.channel !== channel) return frame;
      kept = true;
      return null;
    });
    const before = (await bensRecords()).list.length;
    await write(B, 'The second invoice is late.');
    await until('the server to keep the late note', async () => (await bensRecords()).list.length > before, BOUND_MS, 50);
    const dropped = (await bensRecords()).list.pop();
    keeping.remove();
    await hook(`messages/${dropped.id}`, undefined, 'DELETE');
    await write(B, 'Done for today.');
    await sees(A, 'the message after the gap, marked', (r) => r.some((row) => row[0] === 'Done for today.' && row.includes(MISSING)));
    assert.ok(!(await rows(A)).some((row) => row[0] === 'The second invoice is late.'));
    await shots('gap');

    // What the server serves from now on: the older edit, the note undeleted, the two answers
    // under each other's ids, and nothing of the late note.
    const records = (await bensRecords()).list;
    const [yes, no] = records.slice(-3, -1);
    await hook(`messages/${answer.id}`, sealedOf(older), 'PUT');
    await hook(`messages/${note.id}`, sealedOf(note), 'PUT');
    await hook(`messages/${yes.id}`, sealedOf(no), 'PUT');
    await hook(`messages/${no.id}`, sealedOf(yes), 'PUT');
    await A.page.send('Page.reload');
    await until('A in the app again', async () => (await A.screen()) === 'app', BOUND_MS);
    await A.hands.click('#conversations .conv-name', 'Ben Ortiz', { timeoutMs: BOUND_MS });
    await sees(A, 'the history again', (r) => r.some((row) => row[0] === 'Done for today.'));
    await A.hands.settled();
    assert.deepEqual(await rows(A), [
      ['Pay the invoice?'], [OLDER], ['And the second one?'], ['Message deleted'], ['Message deleted'],
      ['Is the office open on Friday?'], ['No.', OUT_OF_ORDER], ['And on Sunday?'], ['Yes.', OUT_OF_ORDER], ['Done for today.', MISSING],
    ], 'after the reload');
    await shots('reloaded');
  } catch (error) {
    await shots('failure');
    throw error;
  }
});
