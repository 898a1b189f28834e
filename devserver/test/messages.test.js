// Messages: paging in ascending order, client_id dedupe, the sender's own devices
// receiving their frames in either merge order, edits and deletions, read points,
// attachments and the assistant.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { peopleSuite, call, hook, signIn, setIdentity, envelope, sealed, connect, settle, delay } = require("./support.js");

let server, ada, ben, cleo, direct;
peopleSuite({ direct: true }, (w) => ({ server, ada, ben, cleo, direct } = w));

function messageBody(extra = {}) {
  return { client_id: crypto.randomUUID(), key_version: 1, sender_identity_version: 1, ...sealed(),
    attachments: [], kind: "message", notify: { m: [], e: false }, ...extra };
}

async function post(session, extra = {}, channel = direct.id) {
  return call(server, "POST", `channels/${channel}/messages`, { token: session.token, body: messageBody(extra) });
}

test("pages come in ascending id order with has_more for before, after and limit", async () => {
  await hook(server, "PATCH", "options", { page_size: 5 });
  const ids = [];
  for (let i = 0; i < 12; i += 1) ids.push((await post(i % 2 ? ben : ada)).body.id);
  const rows = [
    ["the newest page", "", ids.slice(7), true],
    ["before the eighth", `?before=${ids[7]}`, ids.slice(2, 7), true],
    ["before the third", `?before=${ids[2]}`, ids.slice(0, 2), false],
    ["after nothing, five", "?after=0&limit=5", ids.slice(0, 5), true],
    ["after the seventh", `?after=${ids[6]}&limit=200`, ids.slice(7), false],
    ["after the last", `?after=${ids[11]}&limit=100`, [], false],
    ["after without a limit", `?after=${ids[9]}`, ids.slice(10), false],
    ["exactly the rest", `?after=${ids[6]}&limit=5`, ids.slice(7), false],
  ];
  for (const [name, query, expected, more] of rows) {
    const res = await call(server, "GET", `channels/${direct.id}/messages${query}`, { token: ben.token });
    assert.equal(res.status, 200, name);
    assert.deepEqual(res.body.messages.map((m) => m.id), expected, name);
    assert.equal(res.body.has_more, more, name);
  }
  for (const [name, query] of [["before and after", "?before=5&after=1"], ["a zero limit", "?after=1&limit=0"],
    ["a limit alone", "?limit=5"], ["a word", "?after=abc"], ["an unknown key", "?since=3"], ["a repeated key", "?after=1&after=2"]]) {
    const res = await call(server, "GET", `channels/${direct.id}/messages${query}`, { token: ben.token });
    assert.equal(res.status, 400, name);
    assert.equal(res.body.error.code, "bad_request", name);
  }
});

test("the many-messages hook keeps each post as POST would, in order, and tells members once", async () => {
  const live = connect(server, ben.token);
  await live.opened;
  const bodies = Array.from({ length: 300 }, () => messageBody());
  const kept = await hook(server, "POST", `channels/${direct.id}/messages`, { user: 1, messages: bodies });
  assert.equal(kept.ids.length, 300);
  assert.ok(kept.ids.every((id, i) => i === 0 || id > kept.ids[i - 1]), "ascending ids");
  const page = (await call(server, "GET", `channels/${direct.id}/messages?after=0&limit=200`, { token: ben.token })).body;
  assert.deepEqual(page.messages.map((m) => m.client_id), bodies.slice(0, 200).map((b) => b.client_id));
  page.messages.forEach((m, i) => assert.deepEqual([m.sender, m.kind, m.iv, m.ct, m.sig], [1, "message", bodies[i].iv, bodies[i].ct, bodies[i].sig]));
  const repeat = await call(server, "POST", `channels/${direct.id}/messages`, { token: ada.token, body: bodies[5] });
  assert.equal(repeat.body.id, kept.ids[5], "a later POST of the same client id is a repeat");
  await settle(live);
  assert.equal(live.frames.filter((f) => f.type === "message").length, 0, "no message frames");
  assert.deepEqual(live.frames.filter((f) => f.type === "channel.changed"), [{ type: "channel.changed", channel: direct.id }]);
  await live.close();

  const raw = async (channel, body) => {
    const res = await fetch(`${server.origins.base}/__test/channels/${channel}/messages`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    return { status: res.status, body: await res.json() };
  };
  const before = (await call(server, "GET", `channels/${direct.id}/messages`, { token: ben.token })).body.messages.at(-1).id;
  const refused = [
    ["a non-member", direct.id, { user: 3, messages: [messageBody()] }, 404],
    ["an old key version", direct.id, { user: 1, messages: [messageBody({ key_version: 9 })] }, 409],
    ["a bad iv", direct.id, { user: 1, messages: [messageBody({ iv: "AAAA" })] }, 400],
    ["no list", direct.id, { user: 1, messages: {} }, 400],
    ["an unknown member", direct.id, { user: 1, messages: [], extra: 1 }, 400],
  ];
  for (const [name, channel, body, status] of refused) {
    const res = await raw(channel, body);
    assert.equal(res.status, status, name);
  }
  const after = (await call(server, "GET", `channels/${direct.id}/messages`, { token: ben.token })).body.messages.at(-1).id;
  assert.equal(after, before, "nothing refused was kept");
  const partly = await raw(direct.id, { user: 1, messages: [messageBody(), messageBody({ sig: "!" }), messageBody()] });
  assert.equal(partly.status, 400, "a bad record in the middle stops there");
  const newest = (await call(server, "GET", `channels/${direct.id}/messages`, { token: ben.token })).body.messages;
  assert.equal(newest.length - newest.findIndex((m) => m.id === after) - 1, 1, "the records before it are kept");
});

test("a catch-up of 450 messages takes three pages of at most 200", async () => {
  for (let i = 0; i < 450; i += 1) await post(ada);
  let after = 0;
  let requests = 0;
  const seen = [];
  for (;;) {
    const res = (await call(server, "GET", `channels/${direct.id}/messages?after=${after}&limit=1000`, { token: ben.token })).body;
    requests += 1;
    assert.ok(res.messages.length <= 200);
    seen.push(...res.messages.map((m) => m.id));
    if (!res.has_more) break;
    after = res.messages[res.messages.length - 1].id;
  }
  assert.equal(requests, 3);
  assert.equal(seen.length, 450);
  assert.ok(seen.every((id, i) => i === 0 || id > seen[i - 1]), "strictly ascending");
});

test("a repeated client_id answers the stored record without a second frame, even after a rotation", async () => {
  const live = connect(server, ben.token);
  await live.opened;
  const body = messageBody();
  const first = await call(server, "POST", `channels/${direct.id}/messages`, { token: ada.token, body });
  await call(server, "POST", `channels/${direct.id}/keys`, { token: ada.token,
    body: { version: 2, envelopes: [envelope(2, 1, 1, 1), envelope(2, 2, 1, 1)] } });
  const again = await call(server, "POST", `channels/${direct.id}/messages`, { token: ada.token, body });
  assert.equal(again.status, 200);
  assert.deepEqual(again.body, first.body);
  const fromBen = await post(ben, { client_id: body.client_id, key_version: 2 });
  assert.notEqual(fromBen.body.id, first.body.id, "the same client_id from another sender is another message");
  await settle(live);
  assert.equal(live.frames.filter((f) => f.type === "message" && f.message.client_id === body.client_id).length, 2);
  await live.close();
});

test("every member device gets the message frame, the sender's own devices included", async () => {
  const ada2 = await signIn(server, "ada@harbor.test", "Second computer");
  const sockets = [connect(server, ada.token), connect(server, ada2.token), connect(server, ben.token)];
  await Promise.all(sockets.map((s) => s.opened));
  const sent = await post(ada);
  for (const s of sockets) {
    const f = await s.next("message", (x) => x.message.client_id === sent.body.client_id);
    assert.deepEqual(f, { type: "message", channel: direct.id, message: sent.body });
  }
  await Promise.all(sockets.map((s) => s.close()));
});

test("test hooks withhold a frame from one person, rewrite a kept message and forget one, without telling anyone", async () => {
  const adaLive = connect(server, ada.token);
  const benLive = connect(server, ben.token);
  await Promise.all([adaLive.opened, benLive.opened]);
  const first = (await post(ben)).body;
  await hook(server, "POST", "frames/withhold", { user: 1, type: "message", channel: direct.id });
  const withheld = (await post(ben)).body;
  const after = (await post(ben)).body;
  await adaLive.next("message", (f) => f.message.id === after.id);
  await benLive.next("message", (f) => f.message.id === after.id);
  assert.deepEqual(adaLive.frames.filter((f) => f.type === "message").map((f) => f.message.id), [first.id, after.id], "one frame withheld from Ada");
  assert.deepEqual(benLive.frames.filter((f) => f.type === "message").map((f) => f.message.id), [first.id, withheld.id, after.id], "Ben hears them all");

  const page = async () => (await call(server, "GET", `channels/${direct.id}/messages`, { token: ada.token })).body.messages;
  const fields = (m) => ({ client_id: m.client_id, iv: m.iv, ct: m.ct, sig: m.sig, created_at: m.created_at });
  await hook(server, "PUT", `messages/${first.id}`, fields(after));
  await hook(server, "PUT", `messages/${after.id}`, { ...fields(first), edited_at: "2026-01-02T03:04:05.000Z" });
  await hook(server, "DELETE", `messages/${withheld.id}`);
  const served = await page();
  assert.deepEqual(served.map((m) => [m.id, m.client_id, m.ct]), [[first.id, after.client_id, after.ct], [after.id, first.client_id, first.ct]], "swapped, one forgotten");
  assert.equal(served[1].edited_at, "2026-01-02T03:04:05.000Z");
  const repeat = await call(server, "POST", `channels/${direct.id}/messages`, { token: ben.token, body: messageBody({ client_id: first.client_id }) });
  assert.equal(repeat.body.id, after.id, "a repeat of a client id answers the record that now holds it");
  for (const [name, path, body] of [["an unknown field", `messages/${first.id}`, { sender: 1 }], ["a wrong type", `messages/${first.id}`, { deleted: "no" }]]) {
    const res = await fetch(`${server.origins.base}/__test/${path}`, { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    assert.equal(res.status, 400, name);
  }
  const gone = await fetch(`${server.origins.base}/__test/messages/${withheld.id}`, { method: "DELETE", headers: { "Content-Type": "application/json" } });
  assert.equal(gone.status, 404, "a forgotten message is not found again");
  await settle(adaLive);
  assert.ok(!adaLive.frames.some((f) => f.type === "message.update"), "no frame for a rewrite");
  await Promise.all([adaLive.close(), benLive.close()]);
});

test("the burst hook stores sealed bodies in order, spread over the time asked, each sent as a message frame", async () => {
  const live = connect(server, ben.token);
  await live.opened;
  const bodies = Array.from({ length: 40 }, () => messageBody());
  const started = Date.now();
  const answer = await hook(server, "POST", "burst", { user: ada.user, channel: direct.id, bodies, over_ms: 200 });
  assert.equal(answer.posted, 40);
  assert.ok(answer.last_at - started >= 150, `spread over the time asked (${answer.last_at - started} ms)`);
  await settle(live);
  const got = live.frames.filter((f) => f.type === "message");
  assert.deepEqual(got.map((f) => f.message.client_id), bodies.map((b) => b.client_id));
  assert.ok(got.every((f, i) => f.message.sender === ada.user && (i === 0 || f.message.id === got[i - 1].message.id + 1)));
  const page = await call(server, "GET", `channels/${direct.id}/messages?after=${got[0].message.id - 1}&limit=200`, { token: ben.token });
  assert.deepEqual(page.body.messages.map((m) => m.client_id), bodies.map((b) => b.client_id));
  // A body the post would refuse is refused here too; the ones before it stay posted once.
  const refused = [
    ["a stale key version", { key_version: 9 }],
    ["a short iv", { iv: "AAAA" }],
  ];
  for (const [name, change] of refused) {
    await assert.rejects(hook(server, "POST", "burst", { user: ada.user, channel: direct.id, bodies: [messageBody(change)] }), /400|409/, name);
  }
  await assert.rejects(hook(server, "POST", "burst", { user: cleo.user, channel: direct.id, bodies: [messageBody()] }), /404/, "not a member");
  const again = await hook(server, "POST", "burst", { user: ada.user, channel: direct.id, bodies: bodies.slice(0, 2) });
  assert.equal(again.posted, 2);
  await settle(live);
  assert.equal(live.frames.filter((f) => f.type === "message").length, 40, "a repeated client id sends no frame");
  await live.close();
});

test("either merge order can be forced: echo before or after the answer", async () => {
  const live = connect(server, ada.token);
  await live.opened;
  const echoed = (res) => live.frames.some((f) => f.type === "message" && f.message.id === res.body.id);
  await hook(server, "PATCH", "options", { echo_order: "answer_first", echo_gap_ms: 800 });
  const late = await post(ada);
  assert.equal(echoed(late), false, "the answer came before the echo");
  await live.next("message", (f) => f.message.id === late.body.id);
  await hook(server, "PATCH", "options", { echo_order: "frame_first", echo_gap_ms: 800 });
  const early = await post(ada);
  assert.equal(echoed(early), true, "the echo came before the answer");
  await live.close();
});

test("edits and deletions follow who may do them, and deletion empties the record", async () => {
  const live = connect(server, ben.token);
  await live.opened;
  const msg = (await post(ada)).body;
  const edit = (session, id, extra = {}) => call(server, "PATCH", `messages/${id}`, { token: session.token,
    body: { key_version: 1, sender_identity_version: 1, ...sealed(), ...extra } });
  assert.equal((await edit(ben, msg.id)).status, 403, "only the sender edits");
  assert.equal((await edit(cleo, msg.id)).status, 404, "a non-member does not learn of it");
  const edited = await edit(ada, msg.id);
  assert.equal(edited.status, 200);
  assert.equal(edited.body.client_id, msg.client_id);
  assert.ok(edited.body.edited_at >= msg.created_at);
  await live.next("message.update", (f) => f.message.id === msg.id && f.message.edited_at);
  const reaction = (await post(ben, { kind: "reaction" })).body;
  assert.equal((await edit(ben, reaction.id)).status, 400, "reactions are not edited");
  assert.equal((await call(server, "DELETE", `messages/${reaction.id}`, { token: cleo.token })).status, 404);
  const removed = await call(server, "DELETE", `messages/${msg.id}`, { token: ada.token });
  assert.equal(removed.status, 200);
  assert.equal(removed.body.channel, direct.id);
  assert.deepEqual([removed.body.deleted, removed.body.iv, removed.body.ct, removed.body.sig, removed.body.attachments], [true, "", "", "", []]);
  await live.next("message.update", (f) => f.message.id === msg.id && f.message.deleted);
  const twice = await call(server, "DELETE", `messages/${msg.id}`, { token: ada.token });
  assert.deepEqual(twice.body, removed.body);
  assert.equal((await edit(ada, msg.id)).status, 404, "a deleted message is not edited");
  await settle(live);
  assert.equal(live.frames.filter((f) => f.type === "message.update" && f.message.deleted).length, 1, "no frame for the second delete");
  const view = (await call(server, "GET", `channels/${direct.id}`, { token: ada.token })).body;
  assert.equal(view.last_message_id, msg.id, "the last message stays after a deletion");
  await live.close();
});

test("unread counts others' undeleted messages past the read point, which never moves back", async () => {
  const benOther = await signIn(server, "ben@harbor.test", "Phone-sized computer");
  const live = connect(server, benOther.token);
  await live.opened;
  const m1 = (await post(ada)).body;
  await post(ada, { kind: "reaction" });
  const m3 = (await post(ada)).body;
  const own = (await post(ben)).body;
  let view = (await call(server, "GET", `channels/${direct.id}`, { token: ben.token })).body;
  assert.equal(view.unread, 0, "sending moved ben's read point to his own message");
  assert.equal(view.last_read_id, own.id);
  assert.equal(view.last_message_id, own.id);
  await call(server, "POST", `channels/${direct.id}/read`, { token: ben.token, body: { message: m1.id } });
  view = (await call(server, "GET", `channels/${direct.id}`, { token: ben.token })).body;
  assert.equal(view.last_read_id, own.id, "the read point does not move back");
  const m5 = (await post(ada)).body;
  await post(ada);
  await call(server, "DELETE", `messages/${m3.id}`, { token: ada.token });
  view = (await call(server, "GET", `channels/${direct.id}`, { token: ben.token })).body;
  assert.equal(view.unread, 2);
  await call(server, "POST", `channels/${direct.id}/read`, { token: ben.token, body: { message: m5.id } });
  const read = await live.next("read");
  assert.deepEqual(read, { type: "read", channel: direct.id, message: m5.id });
  view = (await call(server, "GET", `channels/${direct.id}`, { token: ben.token })).body;
  assert.equal(view.unread, 1);
  await call(server, "POST", `channels/${direct.id}/read`, { token: ben.token, body: { message: 999999 } });
  view = (await call(server, "GET", `channels/${direct.id}`, { token: ben.token })).body;
  assert.equal(view.last_read_id, server.store.newestId(direct.id), "capped at the newest message");
  await live.close();
});

test("attachments: members only, ids without regard to case, one message each, gone with it", async () => {
  const bytes = crypto.randomBytes(300);
  const up = await call(server, "POST", `channels/${direct.id}/attachments`, { token: ada.token, raw: bytes });
  assert.equal(up.status, 200);
  assert.match(up.body.id, /^[0-9a-f-]{36}$/);
  assert.equal(up.body.size, 300);
  const down = await call(server, "GET", `attachments/${up.body.id.toUpperCase()}`, { token: ben.token });
  assert.equal(down.status, 200);
  assert.deepEqual(down.bytes, bytes);
  assert.equal((await call(server, "GET", `attachments/${up.body.id}`, { token: cleo.token })).status, 404);
  const empty = await call(server, "POST", `channels/${direct.id}/attachments`, { token: ada.token, raw: Buffer.alloc(0) });
  assert.equal(empty.body.size, 0);
  assert.equal((await call(server, "POST", `channels/${direct.id}/attachments`, { token: cleo.token, raw: bytes })).status, 404);
  assert.equal((await post(ben, { attachments: [up.body.id] })).status, 400, "another person's upload");
  const msg = await post(ada, { attachments: [up.body.id] });
  assert.equal(msg.status, 200);
  assert.equal((await post(ada, { attachments: [up.body.id] })).status, 400, "already attached");
  await call(server, "DELETE", `messages/${msg.body.id}`, { token: ada.token });
  assert.equal((await call(server, "GET", `attachments/${up.body.id}`, { token: ben.token })).status, 404);

  const limit = server.settings.attachmentBytes;
  server.settings.attachmentBytes = 100;
  try {
    const fits = await call(server, "POST", `channels/${direct.id}/attachments`, { token: ada.token, raw: Buffer.alloc(128) });
    assert.equal(fits.status, 200, "the file plus 28 bytes fits");
    const over = await call(server, "POST", `channels/${direct.id}/attachments`, { token: ada.token, raw: Buffer.alloc(129) });
    assert.equal(over.status, 413);
    assert.equal(over.body.error.code, "too_large");
  } finally {
    server.settings.attachmentBytes = limit;
  }
});

test("the assistant answers about the caller's own message, and not when switched off", async () => {
  await hook(server, "PATCH", "options", { ai_delay_ms: 0 });
  const msg = (await post(ada)).body;
  const other = (await post(ben)).body;
  const ask = (id, text = "x".repeat(250)) => call(server, "POST", "ai/reply", { token: ada.token, body: { channel: direct.id, message: id, text } });
  const ok = await ask(msg.id);
  assert.equal(ok.status, 200);
  assert.equal(ok.body.reply, `Lumra AI (development server) read your message: "${"x".repeat(200)}"`);
  assert.equal((await ask(other.id)).status, 404, "someone else's message");
  assert.equal((await ask(msg.id, "y".repeat(8001))).status, 400);
  await hook(server, "PATCH", "options", { ai_available: false });
  const off = await ask(msg.id);
  assert.equal(off.status, 503);
  assert.equal(off.body.error.code, "ai_unavailable");
  assert.equal((await call(server, "GET", "bootstrap", { token: ada.token })).body.ai.available, false);
});

test("stale versions of a message are refused with the codes the page retries on", async () => {
  await setIdentity(server, ada, true);
  const rows = [
    ["an old identity version", { sender_identity_version: 1, key_version: 1 }, "identity_changed"],
    ["a key version that is not current", { sender_identity_version: 2, key_version: 2 }, "key_changed"],
  ];
  for (const [name, extra, code] of rows) {
    const res = await post(ada, extra);
    assert.equal(res.status, 409, name);
    assert.equal(res.body.error.code, code, name);
  }
  assert.equal((await post(ada, { sender_identity_version: 2 })).status, 200);
  await delay(0);
});

test("uploads never attached to a message are swept after their hour; attached ones stay", async () => {
  const { sweepUploads } = require("../api-messages.js");
  const loose = (await call(server, "POST", `channels/${direct.id}/attachments`, { token: ada.token, raw: Buffer.from("a") })).body;
  const used = (await call(server, "POST", `channels/${direct.id}/attachments`, { token: ada.token, raw: Buffer.from("b") })).body;
  await post(ada, { attachments: [used.id] });
  assert.equal(sweepUploads(server), 0, "nothing is an hour old yet");
  assert.equal(sweepUploads(server, -60000), 1, "as if an hour had passed");
  assert.equal((await call(server, "GET", `attachments/${loose.id}`, { token: ada.token })).status, 404);
  assert.equal((await call(server, "GET", `attachments/${used.id}`, { token: ada.token })).status, 200);
});
