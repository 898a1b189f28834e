// Channels and accounts: creation and member order, direct conversations made once,
// channels for everyone, who hears which change, and what others may read of one's keys.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { peopleSuite, call, hook, signIn, setIdentity, envelope, sealed, connect, settle } = require("./support.js");

let server, ada, ben, cleo, omar;
peopleSuite({ omar: true }, (w) => ({ server, ada, ben, cleo, omar } = w));

async function open(session) {
  const c = connect(server, session.token);
  await c.opened;
  await settle(c);
  return c;
}

function create(session, body) {
  return call(server, "POST", "channels", { token: session.token, body: { uid: crypto.randomUUID(), envelopes: [], ...body } });
}

test("a new channel lists its creator first as owner, tells every member, and starts read at its creation", async () => {
  const benLive = await open(ben);
  const res = await create(ada, { kind: "channel", members: [3, 2, 3, 1], meta: sealed(),
    envelopes: [envelope(1, 1, 1, 1), envelope(1, 2, 1, 1)] });
  assert.equal(res.status, 200);
  const view = res.body;
  assert.deepEqual(view.members.map((m) => [m.user, m.role]), [[1, "owner"], [3, "member"], [2, "member"]]);
  assert.equal(view.role, "owner");
  assert.deepEqual([view.key_version, view.rotation_needed, view.everyone, view.missing_members, view.call, view.notify],
    [1, false, false, [], null, "default"]);
  assert.ok(!("organization" in view));
  assert.match(view.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  const changed = await benLive.next("channel.changed");
  assert.deepEqual(changed, { type: "channel.changed", channel: view.id }, "the frame names the channel by its id");
  const created = await benLive.next("message");
  assert.ok(benLive.frames.indexOf(changed) < benLive.frames.indexOf(created), "the channel before its first message");
  assert.deepEqual(created.message.system, { event: "created", by: 1, user: 1, video: false, seconds: 0 });
  const benView = (await call(server, "GET", `channels/${view.id}`, { token: ben.token })).body;
  assert.deepEqual([benView.role, benView.unread, benView.last_read_id, benView.last_message_id],
    ["member", 0, created.message.id, created.message.id]);
  await benLive.close();
});

test("a direct conversation between two people is made once and needs the other's keys", async () => {
  const first = await create(ada, { kind: "direct", members: [2], envelopes: [envelope(1, 1, 1, 1)] });
  assert.equal(first.status, 200);
  assert.equal(first.body.meta, null);
  const again = await create(ben, { kind: "direct", members: [1] });
  assert.equal(again.body.id, first.body.id, "the existing conversation is answered");
  assert.equal(again.body.uid, first.body.uid);
  const rows = [
    ["someone without keys", { kind: "direct", members: [3] }, 400],
    ["two people", { kind: "direct", members: [2, 3] }, 400],
    ["for everyone", { kind: "direct", members: [2], everyone: true }, 400],
  ];
  for (const [name, body, status] of rows) assert.equal((await create(ada, body)).status, status, name);
  const page = (await call(server, "GET", `channels/${first.body.id}/messages`, { token: ada.token })).body;
  assert.deepEqual(page.messages, [], "no system message for a direct conversation");
});

test("a channel for everyone covers the organization: missing members, no leaving, no removing its people", async () => {
  const noKeys = await create(cleo, { kind: "channel", members: [], meta: sealed() });
  assert.equal(noKeys.status, 400, "keys come first");
  assert.equal((await create(omar, { kind: "channel", members: [], meta: sealed(), everyone: true })).status, 400,
    "a personal account has no organization");
  await call(server, "POST", "people", { token: ada.token, body: { email: "omar@outside.test" } });
  const res = await create(ada, { kind: "channel", members: [2, 4], meta: sealed(), everyone: true, envelopes: [envelope(1, 1, 1, 1)] });
  assert.equal(res.status, 200);
  assert.deepEqual(res.body.organization, { id: 1, name: "Harbor Analytics", personal: false });
  assert.deepEqual(res.body.missing_members, [3]);
  const id = res.body.id;
  const leave = await call(server, "DELETE", `channels/${id}/members/2`, { token: ben.token, body: {} });
  assert.deepEqual([leave.status, leave.body.error.code], [403, "cannot_leave"]);
  assert.equal(leave.body.error.message, "Everyone at your organization is in this channel, so it cannot be left.");
  const rotation = { version: 2, meta: sealed(), envelopes: [envelope(2, 1, 1, 1)] };
  const remove = await call(server, "DELETE", `channels/${id}/members/2`, { token: ada.token, body: { rotation } });
  assert.deepEqual([remove.status, remove.body.error.code], [403, "cannot_remove"]);
  const guest = await call(server, "DELETE", `channels/${id}/members/4`, { token: ada.token, body: { rotation } });
  assert.equal(guest.status, 200, "a guest from outside can be removed");
  const added = await call(server, "POST", `channels/${id}/members`, { token: ada.token, body: { members: [{ user: 3, history: true }] } });
  assert.deepEqual(added.body.missing_members, []);
});

test("leaving tells the leaver first, the rest next, then the message, then the call", async () => {
  const made = await create(ada, { kind: "channel", members: [2], meta: sealed(), envelopes: [envelope(1, 1, 1, 1), envelope(1, 2, 1, 1)] });
  const id = made.body.id;
  const adaLive = await open(ada);
  const benLive = await open(ben);
  benLive.send({ type: "call.start", channel: id, video: false, ref: "r" });
  await benLive.next("call.joined");
  await adaLive.next("call", (f) => f.call);
  const mark = adaLive.frames.length;
  const left = await call(server, "DELETE", `channels/${id}/members/2`, { token: ben.token, body: {} });
  assert.deepEqual(left.body, {});
  assert.deepEqual(await benLive.next("channel.removed"), { type: "channel.removed", channel: id, reason: "left" });
  await adaLive.next("message", (f) => f.message.system && f.message.system.event === "call_ended");
  const seen = adaLive.frames.slice(mark).map((f) => (f.type === "message" ? f.message.system.event : f.type));
  assert.deepEqual(seen, ["channel.changed", "member_left", "call", "call_ended"]);
  await settle(benLive);
  assert.ok(!benLive.frames.some((f) => f.type === "message" && f.message.system && f.message.system.event === "member_left"),
    "the leaver no longer hears the channel");
  const direct = await create(ada, { kind: "direct", members: [2] });
  const stay = await call(server, "DELETE", `channels/${direct.body.id}/members/1`, { token: ada.token, body: {} });
  assert.deepEqual([stay.status, stay.body.error.code], [403, "cannot_leave"]);
  await Promise.all([adaLive.close(), benLive.close()]);
});

test("preferences and notification levels reach the caller's other devices only", async () => {
  const made = await create(ada, { kind: "channel", members: [2], meta: sealed(), envelopes: [envelope(1, 1, 1, 1)] });
  const ada2 = await signIn(server, "ada@harbor.test");
  const here = await open(ada);
  const there = await open(ada2);
  const benLive = await open(ben);
  const prefs = await call(server, "PUT", "prefs", { token: ada.token, body: { notify_default: "all" } });
  assert.deepEqual(prefs.body, { notify_default: "all", show_preview: true, play_sound: true });
  assert.deepEqual(await there.next("prefs"), { type: "prefs", prefs: prefs.body });
  const level = await call(server, "PUT", `channels/${made.body.id}/notify`, { token: ada.token, body: { notify: "mentions" } });
  assert.equal(level.body.notify, "mentions");
  const changed = await there.next("channel.changed");
  assert.equal(changed.channel, made.body.id);
  assert.equal((await call(server, "GET", `channels/${made.body.id}`, { token: ada2.token })).body.notify, "mentions");
  await Promise.all([settle(here), settle(benLive)]);
  assert.ok(!here.frames.some((f) => f.type === "prefs" || f.type === "channel.changed"), "not to the requesting device");
  const benView = (await call(server, "GET", `channels/${made.body.id}`, { token: ben.token })).body;
  assert.equal(benView.notify, "default", "levels are per person");
  await Promise.all([here, there, benLive].map((c) => c.close()));
});

test("an identity is read whole by its owner and without its sealed part by others", async () => {
  await hook(server, "POST", "users/3/identity", { record: { ecdh: server.store.identity(server.store.user(1)).ecdh,
    sign: server.store.identity(server.store.user(1)).sign, sealed: "AAAA", kdf: { alg: "PBKDF2-SHA256", salt: "c2FsdA==", iterations: 1000 } } });
  const own = await call(server, "GET", "identities/3/1", { token: cleo.token });
  assert.deepEqual([own.body.sealed, own.body.kdf], ["AAAA", { alg: "PBKDF2-SHA256", salt: "c2FsdA==", iterations: 1000 }]);
  const other = await call(server, "GET", "identities/3/1", { token: omar.token });
  assert.deepEqual(Object.keys(other.body).sort(), ["ecdh", "kdf", "sign", "version"]);
  assert.deepEqual(other.body.kdf, { alg: "PBKDF2-SHA256" });
  assert.equal((await call(server, "GET", "identities/3/2", { token: omar.token })).status, 404);
  const boot = (await call(server, "GET", "bootstrap", { token: cleo.token })).body;
  assert.equal(boot.identity.sealed, "AAAA");
  const directory = (await call(server, "GET", "directory", { token: ada.token })).body.users;
  assert.deepEqual(directory.find((u) => u.id === 3).identity, { version: 1, ecdh: other.body.ecdh, sign: other.body.sign });
  assert.deepEqual(directory.find((u) => u.id === 1).initials, "AL");
  assert.ok(!directory.some((u) => "trust" in u || "fingerprint" in u));
});

test("a look-up by address is normalised and puts the person in reach", async () => {
  const before = (await call(server, "GET", "directory", { token: ada.token })).body.users.map((u) => u.id);
  assert.deepEqual(before, [1, 2, 3]);
  const missing = await call(server, "POST", "people", { token: ada.token, body: { email: "nobody@outside.test" } });
  assert.deepEqual([missing.status, missing.body.error.message], [404, "No account uses that address."]);
  const found = await call(server, "POST", "people", { token: ada.token, body: { email: "  OMAR@outside.test " } });
  assert.equal(found.body.id, 4);
  assert.equal(found.body.org, 2, "Omar's personal organization is named");
  const after = (await call(server, "GET", "directory", { token: ada.token })).body.users.map((u) => u.id);
  assert.deepEqual(after, [1, 2, 3, 4]);
  const omarSees = (await call(server, "GET", "directory", { token: omar.token })).body.users.map((u) => u.id);
  assert.deepEqual(omarSees, [4], "a look-up does not put the looker in the other's reach");
});

test("only an owner renames a channel, with the current key and no rotation pending", async () => {
  const made = (await create(ada, { kind: "channel", members: [2], meta: sealed(),
    envelopes: [envelope(1, 1, 1, 1), envelope(1, 2, 1, 1)] })).body;
  const rename = (session, keyVersion) => call(server, "PATCH", `channels/${made.id}`, { token: session.token,
    body: { key_version: keyVersion, meta: sealed() } });
  assert.equal((await rename(ben, 1)).status, 403);
  const stale = await rename(ada, 2);
  assert.deepEqual([stale.status, stale.body.error.code], [409, "key_changed"]);
  const ok = await rename(ada, 1);
  assert.equal(ok.status, 200);
  assert.deepEqual([ok.body.meta.v, ok.body.meta.by, ok.body.meta.idv], [1, 1, 1]);
  const page = (await call(server, "GET", `channels/${made.id}/messages`, { token: ben.token })).body.messages;
  assert.deepEqual(page.map((m) => m.system.event), ["created", "renamed"]);
  await call(server, "POST", `channels/${made.id}/members`, { token: ada.token, body: { members: [{ user: 3, history: false }] } });
  await call(server, "DELETE", `channels/${made.id}/members/3`, { token: cleo.token, body: {} });
  const blocked = await rename(ada, 1);
  assert.deepEqual([blocked.status, blocked.body.error.code], [409, "rotation_needed"]);
});

test("one person by id: to those who share a conversation with them, then or now; 404 for strangers and for nobody", async () => {
  const read = async (session, id) => {
    const res = await call(server, "GET", `users/${id}`, { token: session.token });
    return res.status === 200 ? res.body.name : res.status;
  };
  // Omar, of another company, is nobody Ben knows yet; nor is an id no account has.
  assert.deepEqual([await read(ben, 4), await read(ben, 99), await read(omar, 1)], [404, 404, 404]);
  assert.equal((await call(server, "POST", "people", { token: ada.token, body: { email: "omar@outside.test" } })).status, 200);
  const made = await create(ada, { kind: "channel", members: [2, 4], meta: sealed(), envelopes: [envelope(1, 1, 1, 1), envelope(1, 2, 1, 1)] });
  assert.equal(made.status, 200);
  assert.deepEqual([await read(ben, 4), await read(omar, 1), await read(omar, 2)], ["Omar Haddad", "Ada Lind", "Ben Ortiz"]);
  // Omar leaves: the messages of the channel still name him, so its members still read him.
  assert.equal((await call(server, "DELETE", `channels/${made.body.id}/members/4`, { token: omar.token, body: {} })).status, 200);
  assert.deepEqual([await read(ben, 4), await read(omar, 2)], ["Omar Haddad", 404]);
  const record = (await call(server, "GET", "users/4", { token: ben.token })).body;
  assert.deepEqual(Object.keys(record).sort(), ["email", "id", "identity", "initials", "name", "org"]);
});
