// Keep-alive and stalls, on a server started with short intervals: ping control frames
// (switchable), a silent socket given up, a signed-out device's socket closed late, and
// an upgrade that is never answered.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { start, call, hook, signIn, connect, delay } = require("./support.js");

let server;
test.before(async () => { server = await start({ socketPingMs: 100, socketSilenceMs: 400, selfRevokeCloseMs: 300 }); });
test.after(async () => { await server.close(); });
test.beforeEach(async () => { await hook(server, "POST", "reset", {}); });

test("the server pings every socket unless told not to", async () => {
  const ada = await signIn(server, "ada@harbor.test");
  const c = connect(server, ada.token);
  await c.opened;
  let pings = 0;
  c.ws.on("ping", () => { pings += 1; });
  await delay(600);
  assert.ok(pings >= 2, `pinged ${pings} times`);
  await hook(server, "PATCH", "options", { server_pings: false });
  const seen = pings;
  await delay(250);
  assert.ok(pings <= seen + 1, "no pings once switched off");
  await c.close();
});

test("a socket that sends nothing is given up, one that answers pings is kept", async () => {
  const ada = await signIn(server, "ada@harbor.test");
  const ben = await signIn(server, "ben@harbor.test");
  const quiet = connect(server, ada.token);
  const lively = connect(server, ben.token);
  await Promise.all([quiet.opened, lively.opened]);
  quiet.ws.pong = () => {}; // ws answers pings through pong(): this one stays silent
  const closed = await Promise.race([quiet.closedWith, delay(2000).then(() => null)]);
  assert.ok(closed, "the silent socket was terminated");
  assert.equal(closed.code, 1006);
  assert.equal(lively.closed, null, "the answering socket stays");
  await lively.close();
});

test("signing out closes the device's own socket with 4401 after the grace", async () => {
  const ada = await signIn(server, "ada@harbor.test");
  const c = connect(server, ada.token);
  await c.opened;
  await call(server, "DELETE", `devices/${ada.device}`, { token: ada.token });
  assert.deepEqual(await c.closedWith, { code: 4401, reason: "signed out" });
  assert.ok(!c.frames.some((f) => f.type === "signed_out"));
});

test("a stalled upgrade is never answered until a reset", async () => {
  const ada = await signIn(server, "ada@harbor.test");
  await hook(server, "PATCH", "options", { socket_stall: true });
  const c = connect(server, ada.token);
  const outcome = await Promise.race([c.opened.then(() => "open", () => "failed"), delay(300).then(() => "waiting")]);
  assert.equal(outcome, "waiting");
  await hook(server, "POST", "reset", {});
  assert.equal(await c.opened.then(() => "open", () => "failed"), "failed");
});
