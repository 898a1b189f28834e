// Bad input: each malformed, ill-typed, unknown, oversized or out-of-reach request gets a
// ServerErrorBody with a sentence and the right status, and leaves the state as it was.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { start, call, signIn, setIdentity, envelope, sealed } = require("./support.js");

let server;
let ada;
let mine;
let theirs;

test.before(async () => {
  server = await start();
  ada = await signIn(server, "ada@harbor.test");
  const ben = await signIn(server, "ben@harbor.test");
  const cleo = await signIn(server, "cleo@harbor.test");
  await setIdentity(server, ada);
  await setIdentity(server, ben);
  await setIdentity(server, cleo);
  const make = (session, members, envs) => call(server, "POST", "channels", { token: session.token, body: {
    kind: "channel", uid: crypto.randomUUID(), members, meta: sealed(), envelopes: envs } });
  mine = (await make(ada, [2], [envelope(1, 1, 1, 1)])).body;
  theirs = (await make(ben, [3], [envelope(1, 2, 1, 1)])).body;
});
test.after(async () => { await server.close(); });

// The state, without the last-seen times every authenticated request refreshes.
function state() {
  const data = JSON.parse(server.store.snapshot());
  for (const d of data.devices) delete d.last_seen_at;
  return JSON.stringify(data);
}

function message(extra = {}) {
  return { client_id: crypto.randomUUID(), key_version: 1, sender_identity_version: 1, ...sealed(),
    attachments: [], kind: "message", notify: { m: [], e: false }, ...extra };
}

test("bad requests get an error body with a sentence, and change nothing", async () => {
  const rows = () => [
    ["malformed JSON", "POST", "channels", { text: "{not json" }, 400, "bad_request"],
    ["a list where an object belongs", "POST", "people", { text: "[]" }, 400, "bad_request"],
    ["bytes that are not UTF-8", "POST", "people", { text: Buffer.from([0x7b, 0xff, 0x7d]) }, 400, "bad_request"],
    ["a missing body", "POST", "people", {}, 400, "bad_request"],
    ["an unknown member", "POST", "channels", { body: { kind: "channel", uid: crypto.randomUUID(), members: [], envelopes: [],
      meta: sealed(), colour: "red" } }, 400, "bad_request"],
    ["a number for a kind", "POST", "channels", { body: { kind: 5, uid: crypto.randomUUID(), members: [], envelopes: [] } }, 400, "bad_request"],
    ["a uid that is not a UUID", "POST", "channels", { body: { kind: "channel", uid: "x", members: [], envelopes: [], meta: sealed() } }, 400, "bad_request"],
    ["a direct conversation with a stranger", "POST", "channels", { body: { kind: "direct", uid: crypto.randomUUID(), members: [4], envelopes: [] } }, 404, "not_found"],
    ["a long client_id", "POST", `channels/${mine.id}/messages`, { body: message({ client_id: "x".repeat(65) }) }, 400, "bad_request"],
    ["a text key version", "POST", `channels/${mine.id}/messages`, { body: message({ key_version: "1" }) }, 400, "bad_request"],
    ["a fractional key version", "POST", `channels/${mine.id}/messages`, { body: message({ key_version: 1.5 }) }, 400, "bad_request"],
    ["an unknown kind of message", "POST", `channels/${mine.id}/messages`, { body: message({ kind: "poll" }) }, 400, "bad_request"],
    ["an iv that is not base64", "POST", `channels/${mine.id}/messages`, { body: message({ iv: "***" }) }, 400, "bad_request"],
    ["an unknown file", "POST", `channels/${mine.id}/messages`, { body: message({ attachments: [crypto.randomUUID()] }) }, 400, "bad_request"],
    ["a message to a channel the caller is not in", "POST", `channels/${theirs.id}/messages`, { body: message() }, 404, "not_found"],
    ["reading a channel the caller is not in", "GET", `channels/${theirs.id}`, {}, 404, "not_found"],
    ["paging a channel the caller is not in", "GET", `channels/${theirs.id}/messages`, {}, 404, "not_found"],
    ["rotating a channel the caller is not in", "POST", `channels/${theirs.id}/keys`, { body: { version: 2, envelopes: [], meta: sealed() } }, 404, "not_found"],
    ["an unknown channel", "GET", "channels/999999", {}, 404, "not_found"],
    ["a channel id that is not a number", "GET", "channels/abc", {}, 404, "not_found"],
    ["a negative read point", "POST", `channels/${mine.id}/read`, { body: { message: -1 } }, 400, "bad_request"],
    ["an unknown level", "PUT", `channels/${mine.id}/notify`, { body: { notify: "loud" } }, 400, "bad_request"],
    ["a preference of the wrong type", "PUT", "prefs", { body: { show_preview: "yes" } }, 400, "bad_request"],
    ["an unknown preference", "PUT", "prefs", { body: { theme: "dark" } }, 400, "bad_request"],
    ["no preference", "PUT", "prefs", { body: {} }, 400, "bad_request"],
    ["a key that is not P-256", "POST", "identity", { body: { ecdh: "AAAA", sign: "AAAA", sealed: "", kdf: { alg: "lumra-identity/v1" }, reset: true } }, 400, "bad_request"],
    ["an unknown key derivation", "POST", "identity", { body: { ecdh: mine.envelopes[0].epk, sign: mine.envelopes[0].epk, sealed: "",
      kdf: { alg: "md5" }, reset: true } }, 400, "bad_request"],
    ["a query where none belongs", "GET", "bootstrap?x=1", {}, 400, "bad_request"],
    ["a known path with another method", "DELETE", "channels", {}, 405, "method_not_allowed"],
    ["an unknown path", "GET", "nothing/here", {}, 404, "not_found"],
    ["adding someone out of reach", "POST", `channels/${mine.id}/members`, { body: { members: [{ user: 4, history: true }] } }, 404, "not_found"],
    ["a member entry with both forms", "POST", `channels/${mine.id}/members`, { body: { members: [{ user: 3, history: true, envelopes: [] }] } }, 400, "bad_request"],
    ["an oversized body", "POST", "errors", { text: JSON.stringify({ stack: "x".repeat(9 * 1024 * 1024) }) }, 413, "too_large"],
    ["no token", "GET", "bootstrap", { token: null }, 401, "unauthorized"],
    ["a wrong token", "GET", "channels", { token: "B".repeat(43) }, 401, "unauthorized"],
    ["malformed JSON without a token", "POST", "channels", { text: "{not json", token: null }, 401, "unauthorized"],
  ];
  for (const [name, method, path, opts, status, code] of rows()) {
    const before = state();
    const token = opts.token === undefined ? ada.token : opts.token || undefined;
    const res = opts.text !== undefined
      ? await fetch(server.origins.base + "/api/chat/v1/" + path, { method, headers: { Authorization: `Bearer ${token}`,
        "Content-Type": "application/json" }, body: opts.text }).then(async (r) => ({ status: r.status, body: await r.json() }))
      : await call(server, method, path, { token, body: opts.body });
    assert.equal(res.status, status, name);
    assert.equal(res.body.error.code, code, name);
    assert.match(res.body.error.message, /^[A-Z].*\.$/, `${name}: a sentence`);
    assert.deepEqual(res.body.error.details, {}, name);
    assert.equal(state(), before, `${name}: state unchanged`);
  }
});

test("the same requests well formed do succeed, so the table above tests the input", async () => {
  assert.equal((await call(server, "POST", `channels/${mine.id}/messages`, { token: ada.token, body: message() })).status, 200);
  assert.equal((await call(server, "PUT", "prefs", { token: ada.token, body: { show_preview: false } })).status, 200);
  assert.equal((await call(server, "PUT", `channels/${mine.id}/notify`, { token: ada.token, body: { notify: "none" } })).status, 200);
  assert.equal((await call(server, "POST", "people", { token: ada.token, body: { email: "omar@outside.test" } })).status, 200);
  assert.equal((await call(server, "POST", `channels/${mine.id}/members`, { token: ada.token,
    body: { members: [{ user: 4, history: true }] } })).status, 200, "omar is in reach after the look-up");
  assert.equal((await call(server, "POST", "errors", { token: ada.token, body: { reference: "R1", kind: "Error" } })).status, 200);
});
