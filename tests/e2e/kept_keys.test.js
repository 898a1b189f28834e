// The real program against the development server: once the app is shown after a sign-in, the
// copy of the keys this computer keeps is on disk. The program is killed (SIGKILL, no chance to
// write anything more) 0 to 4 seconds after the app appeared; the next launch of the same home
// must unlock from the kept copy instead of asking for the password again ("One more step"),
// and local storage holds the copy again.
// The first round registers the identity; the later ones sign in to the existing identity, so
// both roads that keep a copy are covered.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Person, until, delay } = require('./support/people');
const { startServer } = require('../../devserver/app.js');

const PASSWORD = 'lumra-demo-2025';
// Seconds between the app appearing and the kill; LUMRA_KILL_DELAYS overrides the list.
const DELAYS = (process.env.LUMRA_KILL_DELAYS || '0,1,2,3,4').split(',').map(Number);

let server;
test.before(async () => {
  server = await startServer({ port: 0, altPort: 0, testHooks: true, log: 'quiet' });
  const reply = await fetch(`${server.origins.base}/__test/reset`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
  });
  assert.equal(reply.status, 200);
});
test.after(async () => {
  if (server) await server.close();
});

// What the page of a launch settles on: the app, or a card's title.
async function settledScreen(person) {
  return until('the app or a card', async () => {
    const screen = await person.screen();
    if (screen === 'app') return 'app';
    const title = await person.page.evaluate("(document.querySelector('#gate-card h1') || {}).textContent || ''");
    return screen === 'gate' && title && title !== 'Lumra Chat' ? title : null;
  }, 60000);
}

test('the kept copy of the keys survives the program being killed in the seconds after sign-in', async () => {
  const outcomes = [];
  for (const seconds of DELAYS) {
    const person = new Person(`kill${seconds}`, 'ada@harbor.test', 'Ada Lind');
    try {
      await person.start(`${server.origins.base}/`);
      await person.signIn(PASSWORD, 60000);
      await delay(seconds * 1000);
      person.app.child.kill('SIGKILL');
      await person.app.exit;
      await person.stop();

      await person.start(`${server.origins.base}/`);
      const screen = await settledScreen(person);
      await person.screenshot('kept-keys');
      const copies = await person.page.evaluate("Object.keys(localStorage).filter((k) => k.startsWith('lumra-chat:keys:')).length");
      outcomes.push({ seconds, screen, copies });
    } finally {
      await person.stop().catch(() => {});
      fs.rmSync(person.home, { recursive: true, force: true });
    }
  }
  console.log(`kill after the app appeared, then the next launch: ${JSON.stringify(outcomes)}`);
  // The launch that unlocked also put the copy back where the page reads it first.
  assert.deepEqual(outcomes, DELAYS.map((seconds) => ({ seconds, screen: 'app', copies: 1 })));
});
