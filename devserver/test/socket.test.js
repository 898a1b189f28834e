// The live socket: bearer checks and 4401, revocation, one socket per device, presence,
// typing, and the call road with its frame order, grace period and signal relay.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { peopleSuite, call, hook, signIn, setIdentity, envelope, connect, settle, delay } = require("./support.js");

let server, ada, ben, cleo, direct;
peopleSuite({ direct: true }, (w) => ({ server, ada, ben, cleo, direct } = w));

async function open(session) {
  const c = connect(server, session.token);
  await c.opened;
  await settle(c);
  return c;
}

test("a missing, unknown or revoked token is closed with 4401 after the upgrade", async () => {
  const rows = [["no token", undefined], ["an unknown token", "A".repeat(43)]];
  for (const [name, token] of rows) {
    const c = connect(server, token);
    await c.opened;
    assert.deepEqual(await c.closedWith, { code: 4401, reason: "signed out" }, name);
  }
  await hook(server, "PATCH", "options", { socket_auth_failure: "refuse" });
  const refused = connect(server, "A".repeat(43));
  await assert.rejects(refused.opened, /401/);
});

test("a device revoked from another device hears signed_out, then 4401, and its token stops", async () => {
  const ada2 = await signIn(server, "ada@harbor.test", "Other computer");
  const victim = await open(ada2);
  const devices = (await call(server, "GET", "devices", { token: ada.token })).body.devices;
  assert.deepEqual(devices.map((d) => [d.id, d.current]), [[ada.device, true], [ada2.device, false]]);
  const res = await call(server, "DELETE", `devices/${ada2.device}`, { token: ada.token });
  assert.deepEqual(res.body, {});
  const closed = await victim.closedWith;
  assert.deepEqual(closed, { code: 4401, reason: "signed out" });
  assert.equal(victim.frames[victim.frames.length - 1].type, "signed_out", "signed_out is the last frame before the close");
  const after = await call(server, "GET", "bootstrap", { token: ada2.token });
  assert.equal(after.status, 401);
  assert.deepEqual(after.body.error, { code: "unauthorized", message: "Sign in to Lumra Chat again.", details: {} });
  const again = connect(server, ada2.token);
  await again.opened;
  assert.equal((await again.closedWith).code, 4401);
  assert.equal((await call(server, "DELETE", `devices/${ben.device}`, { token: ada.token })).status, 404, "only one's own devices");
});

test("signing out revokes the own token at once without a signed_out frame", async () => {
  const live = await open(ada);
  await call(server, "DELETE", `devices/${ada.device}`, { token: ada.token });
  assert.equal((await call(server, "GET", "bootstrap", { token: ada.token })).status, 401);
  await delay(100);
  assert.equal(live.closed, null, "the socket is left for the client to close");
  assert.ok(!live.frames.some((f) => f.type === "signed_out"));
  await live.close();
});

test("the revoke hook closes with or without signed_out", async () => {
  for (const notify of [true, false]) {
    const session = await signIn(server, "cleo@harbor.test");
    const live = await open(session);
    await hook(server, "POST", `devices/${session.device}/revoke`, { notify });
    assert.equal((await live.closedWith).code, 4401);
    assert.equal(live.frames.some((f) => f.type === "signed_out"), notify);
  }
});

test("a newer socket for the same device replaces the older one without a presence change", async () => {
  const watcher = await open(ben);
  const first = await open(ada);
  await watcher.next("presence", (f) => f.user === 1 && f.online);
  const second = await open(ada);
  assert.deepEqual(await first.closedWith, { code: 1000, reason: "replaced by a newer connection" });
  await settle(watcher);
  assert.equal(watcher.frames.filter((f) => f.type === "presence" && f.user === 1 && f.online).length, 1);
  await second.close();
  await watcher.next("presence", (f) => f.user === 1 && !f.online);
  await watcher.close();
});

test("a new socket gets a presence snapshot of everyone in reach", async () => {
  const benLive = await open(ben);
  const adaLive = await open(ada);
  const snapshot = adaLive.frames.filter((f) => f.type === "presence").map((f) => [f.user, f.online]);
  assert.deepEqual(snapshot.sort(), [[2, true], [3, false]], "Omar is not in Ada's reach");
  const boot = (await call(server, "GET", "bootstrap", { token: ada.token })).body;
  assert.deepEqual(boot.online.sort(), [1, 2]);
  await Promise.all([benLive.close(), adaLive.close()]);
});

test("typing reaches the other members only, and only from a member", async () => {
  const adaLive = await open(ada);
  const ada2Live = await open(await signIn(server, "ada@harbor.test"));
  const benLive = await open(ben);
  const cleoLive = await open(cleo);
  adaLive.send({ type: "typing", channel: direct.id });
  cleoLive.send({ type: "typing", channel: direct.id });
  adaLive.send({ type: "nonsense" });
  adaLive.ws.send("{not json");
  assert.deepEqual(await benLive.next("typing"), { type: "typing", channel: direct.id, user: 1 });
  await Promise.all([settle(adaLive), settle(ada2Live), settle(benLive), settle(cleoLive)]);
  assert.equal(benLive.frames.filter((f) => f.type === "typing").length, 1);
  for (const c of [adaLive, ada2Live, cleoLive]) assert.ok(!c.frames.some((f) => f.type === "typing" || f.type === "error"));
  await Promise.all([adaLive, ada2Live, benLive, cleoLive].map((c) => c.close()));
});

test("the call road: joined before call, rings for others, signals after the list names the joiner", async () => {
  const ben2 = await signIn(server, "ben@harbor.test", "Ben's other computer");
  const a = await open(ada);
  const b = await open(ben);
  const b2 = await open(ben2);
  const a2 = await open(await signIn(server, "ada@harbor.test"));
  a.send({ type: "call.start", channel: direct.id, video: false, ref: "call-1" });
  const joined = await a.next("call.joined");
  assert.equal(joined.ref, "call-1");
  assert.match(joined.call.id, /^c[0-9]+$/);
  assert.deepEqual(joined.call.participants, [{ device: ada.device, user: 1 }]);
  const callId = joined.call.id;
  await a.next("call", (f) => f.call && f.call.id === callId);
  assert.ok(a.frames.findIndex((f) => f.type === "call.joined") < a.frames.findIndex((f) => f.type === "call"));
  for (const c of [b, b2]) assert.deepEqual(await c.next("call.ring"), { type: "call.ring", channel: direct.id, call: callId, from: 1, video: false });
  await settle(a2);
  assert.ok(!a2.frames.some((f) => f.type === "call.ring"), "the caller's own devices do not ring");
  assert.ok(a2.frames.some((f) => f.type === "call"), "but they hear of the call");
  const started = await b.next("message", (f) => f.message.kind === "system");
  assert.deepEqual(started.message.system, { event: "call_started", by: 1, user: 1, video: false, seconds: 0 });

  b.send({ type: "call.join", call: callId, ref: "call-9" });
  const benJoined = await b.next("call.joined");
  assert.deepEqual(benJoined.call.participants.map((p) => p.device), [ada.device, ben.device]);
  const listed = await a.next("call", (f) => f.call && f.call.participants.length === 2);
  b.send({ type: "signal", call: callId, to: ada.device, payload: { v: 1, idv: 1, iv: "aa", ct: "bb", sig: "cc" } });
  const signal = await a.next("signal");
  assert.ok(a.frames.indexOf(listed) < a.frames.indexOf(signal), "the list names the joiner before its first signal");
  assert.deepEqual(signal, { type: "signal", call: callId, from_device: ben.device, from_user: 2,
    payload: { v: 1, idv: 1, iv: "aa", ct: "bb", sig: "cc" } });
  b2.send({ type: "signal", call: callId, to: ada.device, payload: { v: 1 } });
  b2.send({ type: "call.decline", call: callId });
  assert.deepEqual(await a.next("call.declined"), { type: "call.declined", call: callId, user: 2 });
  await settle(a);
  assert.equal(a.frames.filter((f) => f.type === "signal").length, 1, "a device not on the call cannot signal");

  b.send({ type: "call.leave", call: callId });
  await a.next("call", (f) => f.call && f.call.participants.length === 1);
  a.send({ type: "call.leave", call: callId });
  assert.deepEqual(await b.next("call", (f) => f.call === null), { type: "call", channel: direct.id, call: null });
  const ended = await b.next("message", (f) => f.message.system && f.message.system.event === "call_ended");
  assert.equal(ended.message.system.by, 1);
  a.send({ type: "call.join", call: callId, ref: "late" });
  assert.deepEqual(await a.next("error"), { type: "error", ref: "late", message: "That call has ended." });
  await Promise.all([a, b, b2, a2].map((c) => c.close()));
});

test("a dropped call device keeps its place for the grace period, then leaves", async () => {
  await hook(server, "PATCH", "options", { call_grace_ms: 300 });
  const a = await open(ada);
  let b = await open(ben);
  a.send({ type: "call.start", channel: direct.id, video: true, ref: "r1" });
  const callId = (await a.next("call.joined")).call.id;
  b.send({ type: "call.join", call: callId, ref: "r2" });
  await b.next("call.joined");
  await hook(server, "POST", "sockets/close", { user: 2, mode: "drop" });
  assert.equal((await b.closedWith).code, 1006);
  b = await open(ben);
  b.send({ type: "call.join", call: callId, ref: "r3" });
  const rejoined = await b.next("call.joined");
  assert.deepEqual(rejoined.call.participants.map((p) => p.device), [ada.device, ben.device], "the rejoin keeps its place");
  const mark = a.frames.length;
  await delay(450);
  await settle(a);
  assert.ok(!a.frames.slice(mark).some((f) => f.type === "call" && f.call && f.call.participants.length === 1), "no removal after the rejoin");
  await hook(server, "POST", "sockets/close", { user: 2, code: 4000 });
  await b.closedWith;
  const left = await a.next("call", (f) => f.call && f.call.participants.length === 1, { timeout: 2000 });
  assert.deepEqual(left.call.participants, [{ device: ada.device, user: 1 }]);
  await a.close();
});

test("a call is full at the participant limit, and start in a running call joins it", async () => {
  const limit = server.settings.callParticipants;
  server.settings.callParticipants = 1;
  try {
    const a = await open(ada);
    const b = await open(ben);
    a.send({ type: "call.start", channel: direct.id, video: false, ref: "r1" });
    const callId = (await a.next("call.joined")).call.id;
    b.send({ type: "call.start", channel: direct.id, video: false, ref: "r2" });
    assert.deepEqual(await b.next("error"), { type: "error", ref: "r2", message: "This call is full." });
    const c = await open(cleo);
    c.send({ type: "call.start", channel: direct.id, video: false, ref: "r3" });
    assert.deepEqual(await c.next("error"), { type: "error", ref: "r3", message: "You are not in that conversation." });
    assert.ok(callId);
    await Promise.all([a, b, c].map((x) => x.close()));
  } finally {
    server.settings.callParticipants = limit;
  }
});

test("the frames and sockets hooks reach one device or all of a user's", async () => {
  const a = await open(ada);
  const ada2 = await signIn(server, "ada@harbor.test");
  const a2 = await open(ada2);
  assert.deepEqual(await hook(server, "POST", "frames", { user: 1, frame: { type: "custom", n: 1 } }), { sent: 2 });
  assert.deepEqual(await a.next("custom"), { type: "custom", n: 1 });
  await a2.next("custom");
  assert.deepEqual(await hook(server, "POST", "sockets/close", { user: 1, device: ada2.device, code: 4321, reason: "why" }), { closed: 1 });
  assert.deepEqual(await a2.closedWith, { code: 4321, reason: "why" });
  await hook(server, "POST", "sockets/close", { user: 1, mode: "empty" });
  assert.deepEqual(await a.closedWith, { code: 1005, reason: "" }, "a close frame without a code");
});

test("pings are answered with pong unless the option says otherwise", async () => {
  const a = await open(ada);
  await hook(server, "PATCH", "options", { answer_pings: false });
  a.send({ type: "ping" });
  await assert.rejects(a.next("pong", () => true, { timeout: 300 }));
  await hook(server, "PATCH", "options", { answer_pings: true });
  a.send({ type: "ping" });
  assert.deepEqual(await a.next("pong"), { type: "pong" });
  await a.close();
});

test("call frames without a ref or with unknown calls are ignored without an error frame", async () => {
  const a = await open(ada);
  a.send({ type: "call.start", channel: direct.id, video: false });
  a.send({ type: "call.join", call: "c999" });
  a.send({ type: "call.leave", call: "c999" });
  a.send({ type: "call.decline", call: 7 });
  a.send({ type: "signal", call: "c999", to: ben.device, payload: {} });
  await settle(a);
  assert.deepEqual(a.frames.filter((f) => f.type !== "presence" && f.type !== "pong"), []);
  assert.equal(server.calls.record(direct.id), null, "no call was started");
  await a.close();
});
