// Shared pieces of the development server's tests: an in-process server on loopback,
// signed-in clients over real HTTP and WebSocket, and well-formed key material.
"use strict";

const crypto = require("node:crypto");
const WebSocket = require("ws");
const { startServer } = require("../app.js");

const PREFIX = "/api/chat/v1/";

async function start(overrides = {}) {
  return startServer({ port: 0, altPort: 0, testHooks: true, log: "quiet", ...overrides });
}

async function call(server, method, path, { token, body, raw, headers = {}, origin } = {}) {
  const base = origin || server.origins[server.current];
  const h = { ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  let payload;
  if (raw !== undefined) { payload = raw; h["Content-Type"] = "application/octet-stream"; }
  else if (body !== undefined) { payload = typeof body === "string" ? body : JSON.stringify(body); h["Content-Type"] = "application/json"; }
  const res = await fetch(base + PREFIX + path, { method, headers: h, body: payload, redirect: "manual" });
  const bytes = Buffer.from(await res.arrayBuffer());
  let json = null;
  try { json = bytes.length ? JSON.parse(bytes.toString("utf8")) : null; } catch (_) { json = null; }
  return { status: res.status, body: json, bytes, headers: res.headers };
}

async function hook(server, method, path, body) {
  const res = await fetch(`${server.origins.base}/__test/${path}`, {
    method, headers: { "Content-Type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (res.status !== 200) throw new Error(`hook ${path}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

function pkce() {
  const verifier = crypto.randomBytes(48).toString("base64url");
  const challenge = crypto.createHash("sha256").update(verifier).digest("base64url");
  return { verifier, challenge };
}

// Links a new device for `email` through a hook-issued code and the real exchange.
async function signIn(server, email, deviceName = "Test computer") {
  const { verifier, challenge } = pkce();
  const { code } = await hook(server, "POST", "link/code", { email, challenge });
  const res = await call(server, "POST", "link/exchange", { body: { code, device_name: deviceName, verifier } });
  if (res.status !== 200) throw new Error(`exchange failed: ${JSON.stringify(res.body)}`);
  return res.body; // {token, device, user}
}

function spki() {
  const { publicKey } = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  return publicKey.export({ type: "spki", format: "der" }).toString("base64");
}

const rand64 = (n) => crypto.randomBytes(n).toString("base64");

async function setIdentity(server, session, reset = false) {
  const body = { ecdh: spki(), sign: spki(), sealed: "", kdf: { alg: "lumra-identity/v1" } };
  if (reset) body.reset = true;
  const res = await call(server, "POST", "identity", { token: session.token, body });
  if (res.status !== 200) throw new Error(`identity failed: ${JSON.stringify(res.body)}`);
  return res.body;
}

function envelope(version, recipient, riv, wiv) {
  return {
    version, recipient, recipient_identity_version: riv, wrapper_identity_version: wiv,
    epk: spki(), iv: rand64(12), wrapped: rand64(48), signature: rand64(64),
  };
}

function sealed() {
  return { iv: rand64(12), ct: rand64(40), sig: rand64(64) };
}

// A live socket that keeps every frame it receives.
function connect(server, token, origin) {
  const base = (origin || server.origins[server.current]).replace(/^http/, "ws");
  const ws = new WebSocket(base + PREFIX + "ws", { headers: token ? { Authorization: `Bearer ${token}` } : {} });
  const client = {
    ws, frames: [], taken: new Set(), waiters: [], closed: null,
    opened: new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); }),
    send(frame) { ws.send(JSON.stringify(frame)); },
    // Resolves with the first frame of that type matching `match` that no earlier call took,
    // whether it has already arrived or arrives within the time-out.
    next(type, match = () => true, { timeout = 3000 } = {}) {
      const kept = client.frames.find((f) => !client.taken.has(f) && f.type === type && match(f));
      if (kept) { client.taken.add(kept); return Promise.resolve(kept); }
      return new Promise((resolve, reject) => {
        const w = { type, match, resolve };
        client.waiters.push(w);
        setTimeout(() => {
          const i = client.waiters.indexOf(w);
          if (i >= 0) { client.waiters.splice(i, 1); reject(new Error(`no ${type} frame within ${timeout} ms`)); }
        }, timeout).unref();
      });
    },
    types() { return client.frames.map((f) => f.type); },
    closedWith: new Promise((resolve) => ws.once("close", (code, reason) => {
      client.closed = { code, reason: reason.toString() };
      resolve(client.closed);
    })),
    close() { ws.close(); return client.closedWith; },
  };
  ws.on("message", (data) => {
    const frame = JSON.parse(data.toString());
    client.frames.push(frame);
    for (const w of [...client.waiters]) {
      if (!client.taken.has(frame) && w.type === frame.type && w.match(frame)) {
        client.waiters.splice(client.waiters.indexOf(w), 1);
        client.taken.add(frame);
        w.resolve(frame);
      }
    }
  });
  ws.on("error", () => {});
  return client;
}

// Waits until the server has handled everything sent so far on `client` (a ping round trip).
async function settle(client) {
  client.send({ type: "ping" });
  await client.next("pong");
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Registers a suite's server and, before each of its tests, a fresh world: Ada, Ben and Cleo
// signed in, Ada and Ben with identities; `omar` adds Omar of another organization (with an
// identity), `direct` Ada and Ben's direct conversation. `take` receives the world each time.
function peopleSuite({ omar = false, direct = false } = {}, take = () => {}) {
  const test = require("node:test");
  const world = { server: null };
  test.before(async () => { world.server = await start(); });
  test.after(async () => { await world.server.close(); });
  test.beforeEach(async () => {
    const server = world.server;
    await hook(server, "POST", "reset", {});
    world.ada = await signIn(server, "ada@harbor.test");
    world.ben = await signIn(server, "ben@harbor.test");
    world.cleo = await signIn(server, "cleo@harbor.test");
    if (omar) world.omar = await signIn(server, "omar@outside.test");
    for (const s of [world.ada, world.ben, world.omar]) if (s) await setIdentity(server, s);
    if (direct) {
      world.direct = (await call(server, "POST", "channels", { token: world.ada.token, body: {
        kind: "direct", uid: crypto.randomUUID(), members: [2], envelopes: [envelope(1, 1, 1, 1), envelope(1, 2, 1, 1)] } })).body;
    }
    take(world);
  });
  return world;
}

module.exports = { peopleSuite, start, call, hook, pkce, signIn, spki, setIdentity, envelope, sealed, connect, settle, delay, rand64 };
