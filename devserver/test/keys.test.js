// Channel keys: the accept-once rotation, each member seeing only their own copies, the
// versions owed to people added before they had keys, and leaving and removal.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { peopleSuite, call, hook, signIn, setIdentity, envelope, sealed, connect } = require("./support.js");

let server, ada, ben, cleo;
peopleSuite({}, (w) => ({ server, ada, ben, cleo } = w));

async function makeChannel(members = [2, 3]) {
  const recipients = [1, ...members].filter((u) => server.store.identityVersion(u));
  const res = await call(server, "POST", "channels", {
    token: ada.token,
    body: { kind: "channel", uid: crypto.randomUUID(), members, meta: sealed(),
      envelopes: recipients.map((u) => envelope(1, u, server.store.identityVersion(u), 1)) },
  });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return res.body;
}

function rotation(channel, version, { to = [1, 2], idv = {} } = {}) {
  return {
    version, meta: sealed(),
    envelopes: to.map((u) => envelope(version, u, idv[u] ?? server.store.identityVersion(u), server.store.identityVersion(1))),
  };
}

const memberMap = (view) => Object.fromEntries(view.members.map((m) => [m.user, [m.needs_key, m.awaiting_keys]]));

test("a channel record carries only the caller's copies, sorted by version", async () => {
  const channel = await makeChannel();
  await call(server, "POST", `channels/${channel.id}/keys`, { token: ada.token, body: rotation(channel, 2) });
  for (const session of [ada, ben]) {
    const view = (await call(server, "GET", `channels/${channel.id}`, { token: session.token })).body;
    assert.deepEqual(view.envelopes.map((e) => [e.version, e.recipient, e.wrapped_by]), [[1, session.user, 1], [2, session.user, 1]]);
  }
  const cleoView = (await call(server, "GET", `channels/${channel.id}`, { token: cleo.token })).body;
  assert.deepEqual(cleoView.envelopes, []);
  assert.deepEqual(channel.meta && [channel.meta.v, channel.meta.by, channel.meta.idv], [1, 1, 1]);
});

test("a rotation is accepted once: racing pages get one winner and key_changed for the rest", async () => {
  const channel = await makeChannel();
  const tries = await Promise.all([ada, ben, ada, ben, ada].map((s) =>
    call(server, "POST", `channels/${channel.id}/keys`, { token: s.token, body: rotation(channel, 2) })));
  const statuses = tries.map((r) => r.status).sort();
  assert.deepEqual(statuses, [200, 409, 409, 409, 409]);
  for (const r of tries.filter((x) => x.status === 409)) {
    assert.deepEqual(r.body.error, { code: "key_changed", message: "Someone else replaced this conversation's key first.", details: {} });
  }
  const winner = tries.find((r) => r.status === 200).body;
  assert.equal(winner.key_version, 2);
  assert.equal(winner.meta.v, 2);
  assert.equal(winner.envelopes.filter((e) => e.version === 2).length, 1, "the losers' envelopes were not stored");
  for (const [name, version, status] of [["the same version again", 2, 409], ["skipping a version", 4, 409],
    ["going back", 1, 409], ["the next version", 3, 200]]) {
    const res = await call(server, "POST", `channels/${channel.id}/keys`, { token: ben.token, body: rotation(channel, version) });
    assert.equal(res.status, status, name);
    if (status === 409) assert.equal(res.body.error.code, "key_changed", name);
  }
});

test("awaiting_keys is a list for a member added before having keys, and null once settled", async () => {
  const channel = await makeChannel();
  assert.deepEqual(memberMap(channel), { 1: [false, null], 2: [false, null], 3: [true, [1]] });
  await call(server, "POST", `channels/${channel.id}/keys`, { token: ada.token, body: rotation(channel, 2) });
  let view = (await call(server, "GET", `channels/${channel.id}`, { token: ada.token })).body;
  assert.deepEqual(memberMap(view)[3], [true, [1, 2]]);

  const idv = (await setIdentity(server, cleo)).version;
  const share = (versions) => call(server, "POST", `channels/${channel.id}/envelopes`, {
    token: ada.token, body: { envelopes: versions.map((v) => envelope(v, 3, idv, 1)) } });
  view = (await share([1])).body;
  assert.deepEqual(memberMap(view)[3], [true, [2]], "the current version is still owed");
  view = (await share([2])).body;
  assert.deepEqual(memberMap(view)[3], [false, null], "an emptied list becomes null, never []");
  const again = (await share([2])).body;
  assert.deepEqual(again.envelopes.map((e) => [e.version, e.recipient]), [[1, 1], [2, 1]], "ada's view holds only her own copies");
  const cleoView = (await call(server, "GET", `channels/${channel.id}`, { token: cleo.token })).body;
  assert.equal(cleoView.envelopes.length, 2, "a repeated copy is not stored twice");
});

test("members added with history are owed every version; without history only the current one", async () => {
  const channel = await makeChannel([2]);
  await call(server, "POST", `channels/${channel.id}/keys`, { token: ada.token, body: rotation(channel, 2) });
  await call(server, "POST", "people", { token: ada.token, body: { email: "omar@outside.test" } });
  const res = await call(server, "POST", `channels/${channel.id}/members`, {
    token: ada.token, body: { members: [{ user: 3, history: true }, { user: 4, history: false }] } });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  assert.deepEqual(memberMap(res.body), { 1: [false, null], 2: [false, null], 3: [true, [1, 2]], 4: [true, [2]] });
  const twice = await call(server, "POST", `channels/${channel.id}/members`, {
    token: ada.token, body: { members: [{ user: 3, history: true }] } });
  assert.equal(twice.status, 409);
  assert.equal(twice.body.error.code, "already_member");
});

test("envelopes for an outdated identity are refused and change nothing", async () => {
  const channel = await makeChannel([2]);
  const before = JSON.stringify(server.store.channel(channel.id));
  const rows = [
    ["a recipient identity that is not current", [envelope(1, 2, 7, 1)], "key_changed"],
    ["a wrapper identity that is not the caller's", [envelope(1, 2, 1, 9)], "identity_changed"],
    ["a recipient who is not a member", [envelope(1, 3, 1, 1)], "key_changed"],
    ["one good copy with a stale one", [envelope(1, 2, 1, 1), envelope(1, 2, 3, 1)], "key_changed"],
  ];
  for (const [name, envelopes, code] of rows) {
    const res = await call(server, "POST", `channels/${channel.id}/envelopes`, { token: ada.token, body: { envelopes } });
    assert.equal(res.status, 409, name);
    assert.equal(res.body.error.code, code, name);
    assert.equal(JSON.stringify(server.store.channel(channel.id)), before, name);
  }
});

test("a reset identity needs a new copy; the old copies stay, sorted by identity version", async () => {
  const channel = await makeChannel([2]);
  const live = connect(server, ada.token);
  await live.opened;
  const second = await setIdentity(server, ben, true);
  assert.equal(second.version, 2);
  await live.next("identity", (f) => f.user === 2);
  let view = (await call(server, "GET", `channels/${channel.id}`, { token: ada.token })).body;
  assert.deepEqual(memberMap(view)[2], [true, null]);
  await call(server, "POST", `channels/${channel.id}/envelopes`, { token: ada.token, body: { envelopes: [envelope(1, 2, 2, 1)] } });
  view = (await call(server, "GET", `channels/${channel.id}`, { token: ben.token })).body;
  assert.deepEqual(memberMap(view)[2], [false, null]);
  assert.deepEqual(view.envelopes.map((e) => [e.version, e.recipient_identity_version]), [[1, 1], [1, 2]]);
  const exists = await call(server, "POST", "identity", { token: ben.token,
    body: { ecdh: view.envelopes[0].epk, sign: view.envelopes[0].epk, sealed: "", kdf: { alg: "lumra-identity/v1" } } });
  assert.equal(exists.status, 409);
  assert.equal(exists.body.error.code, "identity_exists");
  await live.close();
});

test("leaving sets rotation_needed, which blocks writing until someone rotates", async () => {
  const channel = await makeChannel([2]);
  const benLive = connect(server, ben.token);
  await benLive.opened;
  const left = await call(server, "DELETE", `channels/${channel.id}/members/1`, { token: ada.token, body: {} });
  assert.equal(left.status, 200);
  assert.equal((await call(server, "GET", `channels/${channel.id}`, { token: ada.token })).status, 404);
  await benLive.next("channel.changed", (f) => f.channel === channel.id);
  const changed = { channel: (await call(server, "GET", `channels/${channel.id}`, { token: ben.token })).body };
  assert.equal(changed.channel.rotation_needed, true);
  assert.equal(changed.channel.role, "owner", "the first remaining member becomes owner");
  const post = () => call(server, "POST", `channels/${channel.id}/messages`, { token: ben.token, body: {
    client_id: crypto.randomUUID(), key_version: changed.channel.key_version, sender_identity_version: 1,
    ...sealed(), attachments: [], kind: "message", notify: { m: [], e: false } } });
  const blocked = await post();
  assert.equal(blocked.status, 409);
  assert.equal(blocked.body.error.code, "rotation_needed");
  const rotated = await call(server, "POST", `channels/${channel.id}/keys`, { token: ben.token, body: {
    version: 2, meta: sealed(), envelopes: [envelope(2, 2, 1, 1)] } });
  assert.equal(rotated.body.rotation_needed, false);
  assert.equal(rotated.body.meta.by, 2);
  assert.equal((await post()).status, 409, "the old key version is stale now");
  await benLive.close();
});

test("removing someone rotates the key without them and tells them why", async () => {
  const channel = await makeChannel([2, 3]);
  const benLive = connect(server, ben.token);
  await benLive.opened;
  const body = (envs) => ({ rotation: { version: 2, meta: sealed(), envelopes: envs } });
  const rows = [
    ["a copy for the removed person", body([envelope(2, 1, 1, 1), envelope(2, 2, 1, 1)]), 400],
    ["no rotation", {}, 400],
    ["a stale version", { rotation: { ...rotation(channel, 1, { to: [1] }) } }, 409],
  ];
  for (const [name, b, status] of rows) {
    const res = await call(server, "DELETE", `channels/${channel.id}/members/2`, { token: ada.token, body: b });
    assert.equal(res.status, status, name);
  }
  const byMember = await call(server, "DELETE", `channels/${channel.id}/members/1`, { token: ben.token, body: body([]) });
  assert.equal(byMember.status, 403);
  const res = await call(server, "DELETE", `channels/${channel.id}/members/2`, { token: ada.token, body: body([envelope(2, 1, 1, 1)]) });
  assert.equal(res.status, 200);
  assert.equal(res.body.key_version, 2);
  assert.deepEqual(res.body.members.map((m) => m.user), [1, 3]);
  const removed = await benLive.next("channel.removed");
  assert.deepEqual(removed, { type: "channel.removed", channel: channel.id, reason: "removed" });
  await benLive.close();
});
