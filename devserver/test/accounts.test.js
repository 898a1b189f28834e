// The test hook that makes many accounts of one organization at once.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { start, call, hook, signIn, spki } = require("./support.js");

let server;
test.before(async () => { server = await start(); });
test.after(async () => { await server.close(); });
test.beforeEach(async () => { await hook(server, "POST", "reset", {}); });

const identity = () => ({ ecdh: spki(), sign: spki(), sealed: "", kdf: { alg: "lumra-identity/v1" } });

test("made accounts join the organization's directory with their keys and sign in through a code", async () => {
  const keys = identity();
  const { ids } = await hook(server, "POST", "users", {
    org: 1,
    users: [{ name: "Dana Reyes", email: " Dana@Harbor.test ", identity: keys }, { name: "Eli Moss", email: "eli@harbor.test" }],
  });
  assert.deepEqual(ids, [5, 6], "numbered after the seed's accounts, in the order given");
  const ada = await signIn(server, "ada@harbor.test");
  const seen = (await call(server, "GET", "directory", { token: ada.token })).body.users;
  const dana = seen.find((u) => u.id === 5);
  assert.deepEqual(dana, { id: 5, name: "Dana Reyes", email: "dana@harbor.test", initials: "DR", org: 1, identity: { version: 1, ecdh: keys.ecdh, sign: keys.sign } });
  assert.equal(seen.find((u) => u.id === 6).identity, undefined, "no identity unless one is given");

  const session = await signIn(server, "dana@harbor.test");
  const boot = (await call(server, "GET", "bootstrap", { token: session.token })).body;
  assert.equal(boot.me.id, 5);
  assert.deepEqual(boot.identity, { version: 1, ...keys });
  assert.ok(boot.users.some((u) => u.id === 1), "the organization is in the new account's reach");
  // Their next identity follows the one the hook stored.
  const next = await call(server, "POST", "identity", { token: session.token, body: { ...identity(), reset: true } });
  assert.equal(next.status, 200);
  assert.equal(next.body.version, 2);
});

test("a refused list makes no account at all", async () => {
  const ok = { name: "Dana Reyes", email: "dana@harbor.test" };
  const cases = [
    ["an organization that does not exist", { org: 9, users: [ok] }, 404],
    ["a personal organization", { org: 2, users: [ok] }, 404],
    ["an address already taken", { org: 1, users: [ok, { name: "Ada again", email: "ADA@harbor.test" }] }, 400],
    ["one address twice", { org: 1, users: [ok, { ...ok, name: "Dana twice" }] }, 400],
    ["no address", { org: 1, users: [ok, { name: "Nobody", email: "nobody" }] }, 400],
    ["an empty name", { org: 1, users: [ok, { name: "", email: "e@harbor.test" }] }, 400],
    ["keys that are not keys", { org: 1, users: [ok, { name: "Eli", email: "eli@harbor.test", identity: { ...identity(), ecdh: "AAAA" } }] }, 400],
    ["an unknown field", { org: 1, users: [{ ...ok, password: "x" }] }, 400],
    ["no list", { org: 1, users: ok }, 400],
  ];
  for (const [label, body, status] of cases) {
    const res = await fetch(`${server.origins.base}/__test/users`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    assert.equal(res.status, status, label);
    const state = await hook(server, "GET", "state");
    assert.deepEqual(state.users.map((u) => u.id), [1, 2, 3, 4], `${label}: nothing made`);
    assert.equal(state.next.user, 5, label);
  }
});
