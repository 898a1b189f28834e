// Discovery, the move to the alternate origin (421 and 4421), and the test hooks that
// script failures, count requests, reset and change passwords.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { start, call, hook, signIn, connect, settle, pkce } = require("./support.js");
const { passwordKeys, b64url } = require("../public/link.js");

let server;
let ada;
test.before(async () => { server = await start(); });
test.after(async () => { await server.close(); });
test.beforeEach(async () => {
  await hook(server, "POST", "reset", {});
  ada = await signIn(server, "ada@harbor.test");
});

const discover = async () => (await fetch(`${server.origins.base}/api/chat/v1/server`)).json();

test("moving the chat origin: discovery follows, the old origin answers 421 and closes sockets with 4421", async () => {
  assert.deepEqual(await discover(), { origin: server.origins.base });
  const before = connect(server, ada.token, server.origins.base);
  await before.opened;
  assert.deepEqual(await hook(server, "POST", "move", { to: "alt" }), { origin: server.origins.alt });
  assert.deepEqual(await before.closedWith, { code: 4421, reason: "moved" });
  assert.deepEqual(await discover(), { origin: server.origins.alt });
  const old = await call(server, "GET", "bootstrap", { token: ada.token, origin: server.origins.base });
  assert.equal(old.status, 421);
  assert.deepEqual(old.body.error, { code: "moved", message: "Lumra Chat has moved to another address.", details: {} });
  const moved = await call(server, "GET", "bootstrap", { token: ada.token, origin: server.origins.alt });
  assert.equal(moved.status, 200, "the same session works on the new origin");
  const late = connect(server, ada.token, server.origins.base);
  await late.opened;
  assert.equal((await late.closedWith).code, 4421);
  const live = connect(server, ada.token, server.origins.alt);
  await live.opened;
  await settle(live);
  const page = await fetch(`${server.origins.alt}/account/link/`);
  assert.equal(page.status, 404, "the sign-in pages stay on the base origin");
  await hook(server, "POST", "move", { to: "base" });
  assert.equal((await live.closedWith).code, 4421);
  assert.equal((await call(server, "GET", "bootstrap", { token: ada.token, origin: server.origins.base })).status, 200);
});

test("failure rules answer before authentication, count down, match prefixes and methods", async () => {
  await hook(server, "POST", "fail", { path: "bootstrap", status: 503, count: 2 });
  const first = await call(server, "GET", "bootstrap", {});
  assert.equal(first.status, 503, "no token, and still the scripted failure");
  assert.deepEqual(first.body.error, { code: "test_failure", message: "The development server was told to fail this request.", details: {} });
  assert.equal((await call(server, "GET", "bootstrap", { token: ada.token })).status, 503);
  assert.equal((await call(server, "GET", "bootstrap", { token: ada.token })).status, 200);

  await hook(server, "POST", "fail", { path: "channels*", method: "POST", status: 500, code: "boom", message: "Boom." });
  assert.equal((await call(server, "GET", "channels", { token: ada.token })).status, 200, "another method");
  const hit = await call(server, "POST", "channels/5/read", { token: ada.token, body: { message: 1 } });
  assert.deepEqual([hit.status, hit.body.error.code, hit.body.error.message], [500, "boom", "Boom."]);

  await hook(server, "POST", "fail", { path: "server", status: 502 });
  assert.equal((await fetch(`${server.origins.base}/api/chat/v1/server`)).status, 502);
  await hook(server, "POST", "fail", { path: "ws", status: 503 });
  const refused = connect(server, ada.token);
  await assert.rejects(refused.opened, /503/);
  await hook(server, "POST", "fail", { path: "link/exchange", status: 500, count: 5 });
  await hook(server, "DELETE", "fail");
  const { verifier, challenge } = pkce();
  const { code } = await hook(server, "POST", "link/code", { email: "ben@harbor.test", challenge });
  assert.equal((await call(server, "POST", "link/exchange", { body: { code, device_name: "x", verifier } })).status, 200);
});

test("request counts are keyed by path with ids written {id}", async () => {
  await hook(server, "DELETE", "requests");
  await call(server, "GET", "channels/12/messages?after=3&limit=200", { token: ada.token });
  await call(server, "GET", "channels/13/messages", { token: ada.token });
  await call(server, "GET", `attachments/${crypto.randomUUID()}`, { token: ada.token });
  const live = connect(server, ada.token);
  await live.opened;
  await settle(live);
  const seen = await hook(server, "GET", "requests");
  assert.equal(seen.counts["GET channels/{id}/messages"], 2);
  assert.equal(seen.counts["GET attachments/{id}"], 1);
  assert.equal(seen.frames_in.ping, 1);
  const last = seen.log.filter((e) => e.path.startsWith("/api/")).slice(-1)[0];
  assert.deepEqual([last.method, last.status, last.user, last.device], ["GET", 404, 1, ada.device]);
  await live.close();
});

test("a reset closes sockets with 1012 and returns to the seed", async () => {
  const live = connect(server, ada.token);
  await live.opened;
  await hook(server, "PATCH", "options", { page_size: 3 });
  await hook(server, "POST", "reset", {});
  assert.deepEqual(await live.closedWith, { code: 1012, reason: "reset" });
  assert.equal((await call(server, "GET", "bootstrap", { token: ada.token })).status, 401, "devices are gone");
  assert.equal(server.options.page_size, 50);
  const fresh = await signIn(server, "ada@harbor.test");
  const boot = (await call(server, "GET", "bootstrap", { token: fresh.token })).body;
  assert.deepEqual(boot.users.map((u) => u.email), ["ada@harbor.test", "ben@harbor.test", "cleo@harbor.test"]);
  assert.deepEqual(boot.organization, { id: 1, name: "Harbor Analytics", personal: false });
  assert.deepEqual(boot.limits, { attachment_bytes: 26214400, call_participants: 8 });
  assert.equal(boot.identity, null);
  assert.deepEqual(boot.prefs, { notify_default: "mentions", show_preview: true, play_sound: true });
});

test("a changed password takes effect at the next sign-in", async () => {
  await hook(server, "PUT", "users/2/password", { password: "new secret" });
  const authorize = async (password) => {
    const keys = await passwordKeys("ben@harbor.test", password);
    const res = await fetch(`${server.origins.base}/account/link/authorize`, { method: "POST",
      body: JSON.stringify({ email: "ben@harbor.test", auth: b64url(keys.auth), challenge: pkce().challenge, state: "s".repeat(20) }) });
    return res.status;
  };
  assert.equal(await authorize("lumra-demo-2025"), 401);
  assert.equal(await authorize("new secret"), 200);
});

test("without --test the hooks do not exist", async () => {
  const plain = await start({ testHooks: false });
  try {
    const res = await fetch(`${plain.origins.base}/__test/reset`, { method: "POST", body: "{}" });
    assert.equal(res.status, 404);
    assert.equal((await res.json()).error.code, "not_found");
  } finally {
    await plain.close();
  }
});

test("requests naming another host, and hooks without JSON, are refused", async () => {
  const http = require("node:http");
  const { port } = new URL(server.origins.base);
  const ask = (host, path, method = "GET", headers = {}) => new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path, method, headers: { Host: host, ...headers } }, (res) => {
      let text = "";
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolve({ status: res.statusCode, text }));
    });
    req.on("error", reject);
    req.end(method === "POST" ? "{}" : undefined);
  });
  const rows = [
    ["a rebound name", "attacker.example:80", 403],
    ["a private address", "127.0.0.2.example", 403],
    ["the loopback address", `127.0.0.1:${port}`, 200],
    ["localhost", `localhost:${port}`, 200],
  ];
  for (const [name, host, status] of rows) {
    const res = await ask(host, "/api/chat/v1/server");
    assert.equal(res.status, status, name);
  }
  const plain = await ask(`127.0.0.1:${port}`, "/__test/reset", "POST", { "Content-Type": "text/plain" });
  assert.equal(plain.status, 400, "a cross-site simple request cannot reach a hook");
});

test("a hanging rule never answers until a reset; error reports are kept for the hooks", async () => {
  await hook(server, "POST", "fail", { path: "directory", status: 500, hang: true });
  const pending = call(server, "GET", "directory", { token: ada.token });
  const outcome = await Promise.race([pending.then(() => "answered", () => "ended"), new Promise((r) => setTimeout(() => r("waiting"), 300))]);
  assert.equal(outcome, "waiting");
  await hook(server, "POST", "reset", {});
  assert.equal(await pending.then(() => "answered", () => "ended"), "ended", "the reset ends the hanging request");
  const fresh = await signIn(server, "ada@harbor.test");
  const report = { reference: "R-1234", detail: "TypeError: x", kind: "TypeError", message_shown: "Oops.", stack: "", source: "desktop", where: "send" };
  assert.deepEqual((await call(server, "POST", "errors", { token: fresh.token, body: report })).body, {});
  const { errors } = await hook(server, "GET", "errors");
  assert.deepEqual(errors.map((e) => [e.reference, e.kind, e.user]), [["R-1234", "TypeError", 1]]);
});

test("a reset can return to the state file instead of the seed; ICE servers reach the bootstrap", async () => {
  const fs = require("node:fs");
  const os = require("node:os");
  const path = require("node:path");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "devserver-reset-"));
  const ice = [{ urls: "turn:127.0.0.1:3478", username: "u", credential: "c" }];
  const withFile = await start({ stateFile: path.join(dir, "state.json"), iceServers: ice });
  try {
    const file = path.join(dir, "state.json");
    const kept = await signIn(withFile, "ada@harbor.test");
    const before = fs.readFileSync(file);
    const lost = await signIn(withFile, "ben@harbor.test");
    clearTimeout(withFile.saveTimer);
    withFile.saveTimer = null;
    fs.writeFileSync(file, before); // the file as it was before ben's device
    await hook(withFile, "POST", "reset", { from: "file" });
    const boot = await call(withFile, "GET", "bootstrap", { token: kept.token });
    assert.equal(boot.status, 200, "the saved device is back");
    assert.deepEqual(boot.body.ice_servers, ice);
    assert.equal((await call(withFile, "GET", "bootstrap", { token: lost.token })).status, 401, "the unsaved one is not");
  } finally {
    await withFile.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
