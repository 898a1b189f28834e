// A server that repeats and re-dates what Ben said, in two real programs on one development
// server inside a loopback-only network namespace: the server sends Ben's signed answer again
// under a new id after Ada's next question, and later sends one of Ben's messages again with a
// date three days back. Ada's program draws the answer once and marks the re-dated message; Ben's
// edit and deletion reach Ada unmarked. Screenshots: build/screens/e2e-order-*.png.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer } = require('../../devserver/app.js');
const { Person, loopbackOnly, until, evaluate, messageTool } = require('./support/people');

const PASSWORD = 'lumra-demo-2025';
const BOUND_MS = 30000;
const REDATED = 'The server\'s time for this message differs from the sender\'s';

const A = new Person('A', 'ada@harbor.test', 'Ada Lind');
const B = new Person('B', 'ben@harbor.test', 'Ben Ortiz');
let server = null;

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
  return [text ? text.textContent : ''].concat(Array.from(row.querySelectorAll('.tag.warn')).map((t) => t.textContent));
}));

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
  for (const person of [B, A]) await person.start(server.origins.base + '/');
});

test.after(async () => {
  for (const person of [A, B]) await person.stop().catch(() => {});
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

    // The server sends Ben's answer again, under a new id.
    const state = await hook('state', undefined, 'GET');
    const ada = state.users.find((u) => u.email === A.email).id;
    const ben = state.users.find((u) => u.email === B.email).id;
    const answer = state.messages.find((m) => m.sender === ben && m.kind === 'message');
    const replayId = Math.max(...state.messages.map((m) => m.id)) + 100;
    await hook('frames', { user: ada, frame: { type: 'message', channel: answer.channel, message: { ...answer, id: replayId } } });
    await until('A to merge the repeat', () => evaluate(A, ([c, n]) => {
      const entry = window.LumraApp.state.convs.get(c);
      return Boolean(entry) && entry.lastId >= n;
    }, [answer.channel, replayId]), BOUND_MS, 50);
    await write(B, 'Anything else?');
    await sees(A, 'Ben\'s next message', (r) => r.some((row) => row[0] === 'Anything else?'));
    assert.deepEqual(await rows(A), [['Pay the invoice?'], ['Yes, pay it.'], ['And the second one?'], ['Anything else?']], 'the repeat is not drawn');
    await shots('repeat');

    // The server sends Ben's latest message again, dated three days back.
    const latest = (await hook('state', undefined, 'GET')).messages.filter((m) => m.sender === ben).pop();
    await hook('frames', { user: ada, frame: { type: 'message', channel: latest.channel, message: { ...latest, created_at: new Date(Date.now() - 3 * 86400000).toISOString() } } });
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
