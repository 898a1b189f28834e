// The server as scripts/run starts it: flags, the loopback-only rule, the start-up banner
// and a state file that carries a demo across a restart.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { pkce, spki, envelope, sealed } = require("./support.js");

const SERVER = path.resolve(__dirname, "..", "server.js");

// Starts the program and resolves once its banner names the base URL.
function launch(args, env = {}) {
  const child = spawn(process.execPath, [SERVER, "--port", "0", "--log", "quiet", ...args], {
    env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const ready = new Promise((resolve, reject) => {
    const timer = setInterval(() => {
      const m = /LUMRA_CHAT_BASE_URL=(\S+)/.exec(out);
      if (m) { clearInterval(timer); resolve(m[1]); }
    }, 20);
    exited.then((code) => { clearInterval(timer); reject(new Error(`exited with ${code}: ${err}`)); });
  });
  ready.catch(() => {}); // a refused start is awaited through `exited`
  return { child, ready, exited, output: () => out, errors: () => err };
}

async function stop(p) {
  p.child.kill("SIGTERM");
  return p.exited;
}

async function api(base, method, p, { token, body } = {}) {
  const headers = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(`${base}/api/chat/v1/${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, body: await res.json().catch(() => null) };
}

test("non-loopback addresses are refused before anything listens", async () => {
  for (const host of ["0.0.0.0", "192.168.1.10", "::", "example.test"]) {
    const p = launch(["--host", host]);
    assert.equal(await p.exited, 2, host);
    assert.match(p.errors(), /loopback addresses only/, host);
  }
  const bad = launch(["--no-such-flag"]);
  assert.equal(await bad.exited, 2);
  assert.match(bad.errors(), /Unknown flag "--no-such-flag"/);
});

test("the banner names the base URL and the demo accounts with their password", async () => {
  const p = launch(["--host", "127.0.0.2", "--test"], { LUMRA_DEV_DEMO_PASSWORD: "another-demo-word" });
  const base = await p.ready;
  assert.match(base, /^http:\/\/127\.0\.0\.2:[0-9]+$/);
  const out = p.output();
  for (const email of ["ada@harbor.test", "ben@harbor.test", "cleo@harbor.test", "omar@outside.test"]) assert.match(out, new RegExp(email));
  assert.match(out, /password "another-demo-word"/);
  assert.match(out, /Test hooks: http:\/\/127\.0\.0\.2:[0-9]+\/__test\//);
  const found = await fetch(`${base}/api/chat/v1/server`).then((r) => r.json());
  assert.deepEqual(found, { origin: base });
  assert.equal(await stop(p), 0);
});

test("a state file keeps accounts, sessions, messages and files across a restart", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "devserver-state-"));
  const file = path.join(dir, "state.json");
  try {
    let p = launch(["--state", file, "--test"]);
    let base = await p.ready;
    const { verifier, challenge } = pkce();
    const hook = (h, body) => fetch(`${base}/__test/${h}`, { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body) }).then((r) => r.json());
    const { code } = await hook("link/code", { email: "ada@harbor.test", challenge });
    const session = (await api(base, "POST", "link/exchange", { body: { code, device_name: "Desk", verifier } })).body;
    const prefs = await api(base, "PUT", "prefs", { token: session.token, body: { play_sound: false } });
    assert.equal(prefs.status, 200);
    assert.equal((await api(base, "POST", "people", { token: session.token, body: { email: "omar@outside.test" } })).status, 200);
    await api(base, "POST", "identity", { token: session.token, body: { ecdh: spki(), sign: spki(), sealed: "", kdf: { alg: "lumra-identity/v1" } } });
    const channel = (await api(base, "POST", "channels", { token: session.token, body: { kind: "channel", uid: crypto.randomUUID(),
      members: [], meta: sealed(), envelopes: [envelope(1, 1, 1, 1)] } })).body;
    const bytes = crypto.randomBytes(64);
    const upload = await fetch(`${base}/api/chat/v1/channels/${channel.id}/attachments`, { method: "POST",
      headers: { Authorization: `Bearer ${session.token}`, "Content-Type": "application/octet-stream" }, body: bytes }).then((r) => r.json());
    const sent = await api(base, "POST", `channels/${channel.id}/messages`, { token: session.token, body: { client_id: "m1", key_version: 1,
      sender_identity_version: 1, ...sealed(), attachments: [upload.id], kind: "message", notify: { m: [], e: false } } });
    assert.equal(sent.status, 200);
    assert.equal(await stop(p), 0);

    const mode = fs.statSync(file).mode & 0o777;
    assert.equal(mode, 0o600);
    const text = fs.readFileSync(file, "utf8");
    assert.ok(!text.includes(session.token), "the token itself is not stored");
    assert.ok(!text.includes("lumra-demo-2025"), "no password is stored");

    p = launch(["--state", file, "--demo-password", "not-the-first-one"]);
    base = await p.ready;
    assert.match(p.output(), /ada@harbor\.test +Ada Lind {2}\(password changed in the state file\)/,
      "the banner does not claim a password the accounts no longer have");
    const boot = await api(base, "GET", "bootstrap", { token: session.token });
    assert.equal(boot.status, 200, "the session survived");
    assert.equal(boot.body.prefs.play_sound, false);
    assert.ok(boot.body.users.some((u) => u.email === "omar@outside.test"), "the look-up survived");
    const page = await api(base, "GET", `channels/${channel.id}/messages`, { token: session.token });
    assert.deepEqual(page.body.messages.map((m) => [m.kind, m.client_id]), [["system", ""], ["message", "m1"]]);
    const blob = await fetch(`${base}/api/chat/v1/attachments/${upload.id}`, { headers: { Authorization: `Bearer ${session.token}` } });
    assert.deepEqual(Buffer.from(await blob.arrayBuffer()), bytes, "the file survived");
    const next = await api(base, "POST", `channels/${channel.id}/messages`, { token: session.token, body: { client_id: "m2", key_version: 1,
      sender_identity_version: 1, ...sealed(), attachments: [], kind: "message", notify: { m: [], e: false } } });
    assert.ok(next.body.id > sent.body.id, "the id counter survived");
    assert.equal(await stop(p), 0);

    p = launch(["--state", file, "--seed"]);
    base = await p.ready;
    assert.equal((await api(base, "GET", "bootstrap", { token: session.token })).status, 401, "--seed starts afresh");
    assert.equal(await stop(p), 0);

    fs.writeFileSync(file, JSON.stringify({ format: 99 }));
    p = launch(["--state", file]);
    assert.equal(await p.exited, 1);
    assert.match(p.errors(), /another format/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("a change is stored before it is answered: a killed server keeps what it acknowledged and never hands an id out twice", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "devserver-kill-"));
  const file = path.join(dir, "state.json");
  try {
    let p = launch(["--state", file, "--test"]);
    let base = await p.ready;
    const { verifier, challenge } = pkce();
    const { code } = await fetch(`${base}/__test/link/code`, { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: "ada@harbor.test", challenge }) }).then((r) => r.json());
    const session = (await api(base, "POST", "link/exchange", { body: { code, device_name: "Desk", verifier } })).body;
    await api(base, "POST", "identity", { token: session.token, body: { ecdh: spki(), sign: spki(), sealed: "", kdf: { alg: "lumra-identity/v1" } } });
    const channel = (await api(base, "POST", "channels", { token: session.token, body: { kind: "channel", uid: crypto.randomUUID(),
      members: [], meta: sealed(), envelopes: [envelope(1, 1, 1, 1)] } })).body;
    const post = (b, clientId) => api(b, "POST", `channels/${channel.id}/messages`, { token: session.token, body: { client_id: clientId,
      key_version: 1, sender_identity_version: 1, ...sealed(), attachments: [], kind: "message", notify: { m: [], e: false } } });
    const acknowledged = [];
    for (const clientId of ["k1", "k2", "k3"]) acknowledged.push((await post(base, clientId)).body.id);
    // Killed at once after the last answer: no chance to write anything later.
    p.child.kill("SIGKILL");
    await p.exited;

    p = launch(["--state", file]);
    base = await p.ready;
    const page = await api(base, "GET", `channels/${channel.id}/messages`, { token: session.token });
    assert.equal(page.status, 200, "the session and the channel survived");
    assert.deepEqual(page.body.messages.filter((m) => m.kind === "message").map((m) => [m.id, m.client_id]),
      [[acknowledged[0], "k1"], [acknowledged[1], "k2"], [acknowledged[2], "k3"]]);
    const next = await post(base, "k4");
    assert.ok(next.body.id > acknowledged[2], `a fresh id after the restart (${next.body.id} after ${acknowledged[2]})`);
    assert.equal(await stop(p), 0);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("request lines name paths and people, never tokens, codes or verifiers", async () => {
  const p = launch(["--test", "--log", "requests"]);
  const base = await p.ready;
  const { verifier, challenge } = pkce();
  const { code } = await fetch(`${base}/__test/link/code`, { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: "ben@harbor.test", challenge }) }).then((r) => r.json());
  const session = (await api(base, "POST", "link/exchange", { body: { code, device_name: "Desk", verifier } })).body;
  await api(base, "GET", "bootstrap", { token: session.token });
  await fetch(`${base}/account/link/?challenge=${challenge}&state=${"s".repeat(20)}`);
  assert.equal(await stop(p), 0);
  const out = p.output();
  assert.match(out, /base GET \/api\/chat\/v1\/bootstrap 200 [0-9]+ms user 2 device d1/);
  for (const secret of [session.token, code, verifier, challenge]) assert.ok(!out.includes(secret));
});
