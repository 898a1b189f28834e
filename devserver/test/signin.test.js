// Sign-in: the password derivation against an independent node:crypto oracle, the sign-in
// page and its password check, the code-and-verifier exchange, and the vault handoff as
// the client's encryption library opens it.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { start, call, hook, pkce } = require("./support.js");
const { passwordKeys, makeHandoff, b64url } = require("../public/link.js");

const SOURCE_DIR = process.env.LUMRA_SOURCE_DIR || path.resolve(__dirname, "..", "..");
const PASSWORD = "lumra-demo-2025";

// The derivation written out with node:crypto alone.
function oracleKeys(email, password, iterations = 600000) {
  const salt = Buffer.from("nemro/loginkdf/v1|" + email.trim().toLowerCase(), "utf8");
  const root = crypto.pbkdf2Sync(Buffer.from(password.normalize("NFKC"), "utf8"), salt, iterations, 32, "sha256");
  const hk = (info) => Buffer.from(crypto.hkdfSync("sha256", root, Buffer.alloc(0), Buffer.from(info), 32));
  return { auth: hk("lumra/auth/v1"), vault: hk("lumra/vault/v1") };
}

// Opens a handoff value with node:crypto, given the recipient's private key.
function oracleOpen(value, privateKey) {
  const [e, epk, iv, ct] = value.split(".").map((p) => Buffer.from(p, "base64url"));
  const email = e.toString("utf8").trim().toLowerCase();
  const ephemeral = crypto.createPublicKey({ key: epk, format: "der", type: "spki" });
  const z = crypto.diffieHellman({ privateKey, publicKey: ephemeral });
  const salt = crypto.createHash("sha256").update(epk).digest();
  const kek = Buffer.from(crypto.hkdfSync("sha256", z, salt, Buffer.from("lumra/vault-handoff/v1"), 32));
  const d = crypto.createDecipheriv("aes-256-gcm", kek, iv);
  d.setAAD(Buffer.from("lumra/vault-handoff/v1|" + email));
  d.setAuthTag(ct.subarray(ct.length - 16));
  return { email, vault: Buffer.concat([d.update(ct.subarray(0, ct.length - 16)), d.final()]) };
}

function loadClientCrypto() {
  const file = path.join(SOURCE_DIR, "ui/crypto.js");
  const source = fs.readFileSync(file, "utf8");
  if (!/handoffOpen/.test(source)) return null;
  const sandbox = { crypto: globalThis.crypto, TextEncoder, TextDecoder, atob, btoa, console, setTimeout, clearTimeout };
  sandbox.globalThis = sandbox;
  vm.runInNewContext(source, sandbox, { filename: file });
  return sandbox.LumraCrypto;
}

let server;
test.before(async () => { server = await start(); });
test.after(async () => { await server.close(); });

test("passwordKeys follows the derivation exactly and ignores address case and Unicode form", async () => {
  const expected = oracleKeys("ada@harbor.test", "pa\u00dfw\u00f6rd", 1000);
  const rows = [
    ["the plain address", "ada@harbor.test", "pa\u00dfw\u00f6rd"],
    ["another case and spaces", "  Ada@HARBOR.test\n", "pa\u00dfw\u00f6rd"],
    ["a decomposed password", "ada@harbor.test", "pa\u00dfwo\u0308rd"],
  ];
  for (const [name, email, password] of rows) {
    const keys = await passwordKeys(email, password, 1000);
    assert.equal(Buffer.from(keys.auth).toString("hex"), expected.auth.toString("hex"), name);
    assert.equal(Buffer.from(keys.vault).toString("hex"), expected.vault.toString("hex"), name);
  }
  const full = await passwordKeys("ben@harbor.test", PASSWORD);
  assert.equal(full.iterations, 600000);
  assert.deepEqual(Buffer.from(full.auth), oracleKeys("ben@harbor.test", PASSWORD).auth);
});

test("makeHandoff seals the vault key to the one-time key, bound to the normalised address", async () => {
  const { privateKey, publicKey } = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  const vaultPk = publicKey.export({ type: "spki", format: "der" }).toString("base64url");
  assert.equal(vaultPk.length, 122);
  const vault = crypto.randomBytes(32);
  const value = await makeHandoff("  Cleo@Harbor.TEST ", vault, vaultPk);
  const parts = value.split(".");
  assert.equal(parts.length, 4);
  assert.ok(parts.every((p) => /^[A-Za-z0-9_-]+$/.test(p)), "base64url without padding");
  assert.equal(Buffer.from(parts[0], "base64url").toString(), "cleo@harbor.test");
  assert.equal(Buffer.from(parts[3], "base64url").length, 48);
  const opened = oracleOpen(value, privateKey);
  assert.deepEqual(opened.vault, vault);
  // Another pair's private key cannot open it.
  const other = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" }).privateKey;
  assert.throws(() => oracleOpen(value, other));
});

test("the sign-in page accepts only well-formed sign-in links", async () => {
  const base = server.origins.base;
  const { challenge } = pkce();
  const state = b64url(crypto.randomBytes(24));
  const pk = "A".repeat(122);
  const rows = [
    ["a complete link", `challenge=${challenge}&state=${state}&device=Ada%27s+laptop&vault_pk=${pk}&prompt=login`, 200],
    ["no vault key", `challenge=${challenge}&state=${state}&device=x`, 200],
    ["a short challenge", `challenge=${challenge.slice(1)}&state=${state}`, 400],
    ["a challenge with +", `challenge=${challenge.slice(1)}%2B&state=${state}`, 400],
    ["a 15-character state", `challenge=${challenge}&state=${"s".repeat(15)}`, 400],
    ["a 129-character state", `challenge=${challenge}&state=${"s".repeat(129)}`, 400],
    ["a 128-character state", `challenge=${challenge}&state=${"s".repeat(128)}`, 200],
    ["a 121-character vault key", `challenge=${challenge}&state=${state}&vault_pk=${pk.slice(1)}`, 400],
    ["no query", "", 400],
  ];
  for (const [name, query, status] of rows) {
    const res = await fetch(`${base}/account/link/?${query}`);
    const text = await res.text();
    assert.equal(res.status, status, name);
    assert.equal(res.headers.get("content-security-policy"), "default-src 'self'", name);
    if (status === 400) assert.match(text, /This sign-in link is not valid\./, name);
    else assert.match(text, /<form id="signin"/, name);
  }
  const script = await fetch(`${base}/account/link/link.js`);
  assert.equal(script.status, 200);
  assert.match(script.headers.get("content-type"), /javascript/);
  const done = await fetch(`${base}/account/link/done/?code=x&state=y`);
  assert.match(await done.text(), /You can close this window\./);
});

async function authorize(body) {
  const res = await fetch(`${server.origins.base}/account/link/authorize`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

test("the password check answers a one-time code only for the right auth key", async () => {
  const { challenge } = pkce();
  const state = "s".repeat(32);
  const right = b64url(oracleKeys("ada@harbor.test", PASSWORD).auth);
  const wrong = b64url(oracleKeys("ada@harbor.test", "not the password", 1000).auth);
  const rows = [
    ["a wrong password", { email: "ada@harbor.test", auth: wrong }, 401],
    ["an unknown address", { email: "nobody@harbor.test", auth: right }, 401],
    ["ben's address with ada's key", { email: "ben@harbor.test", auth: right }, 401],
    ["a malformed key", { email: "ada@harbor.test", auth: "short" }, 401],
  ];
  for (const [name, fields, status] of rows) {
    const res = await authorize({ ...fields, challenge, state, device: "Laptop" });
    assert.equal(res.status, status, name);
    assert.deepEqual(res.body.error, { code: "wrong_password", message: "That e-mail address and password do not match.", details: {} }, name);
  }
  const ok = await authorize({ email: "ADA@harbor.test ", auth: right, challenge, state, device: "Laptop" });
  assert.equal(ok.status, 200);
  assert.match(ok.body.code, /^[A-Za-z0-9_-]{43}$/);
  const extra = await authorize({ email: "ada@harbor.test", auth: right, challenge, state, password: PASSWORD });
  assert.equal(extra.status, 400, "the page never sends the password, and the server refuses one");
});

test("the exchange turns a code and the right verifier into a session, once", async () => {
  const { verifier, challenge } = pkce();
  const { code } = await hook(server, "POST", "link/code", { email: "ben@harbor.test", challenge, device: "Ben's laptop" });
  const wrongFirst = await hook(server, "POST", "link/code", { email: "ben@harbor.test", challenge });
  const expired = await hook(server, "POST", "link/code", { email: "ben@harbor.test", challenge });
  server.codes.map.get(expired.code).expires = Date.now() - 1;

  const ok = await call(server, "POST", "link/exchange", { body: { code, device_name: "  Work laptop  ", verifier } });
  assert.equal(ok.status, 200);
  assert.match(ok.body.token, /^[A-Za-z0-9_-]{43}$/);
  assert.match(ok.body.device, /^d[0-9]+$/);
  assert.equal(ok.body.user, 2);
  const boot = await call(server, "GET", "bootstrap", { token: ok.body.token });
  assert.equal(boot.status, 200);
  assert.equal(boot.body.device, ok.body.device);
  assert.equal(boot.body.me.email, "ben@harbor.test");
  const devices = await call(server, "GET", "devices", { token: ok.body.token });
  assert.deepEqual(devices.body.devices.map((d) => [d.name, d.current]), [["Work laptop", true]]);

  const refused = { error: { code: "invalid_grant", message: "This sign-in has expired or was already used. Sign in again.", details: {} } };
  const rows = [
    ["the same code again", { code, device_name: "x", verifier }],
    ["a wrong verifier", { code: wrongFirst.code, device_name: "x", verifier: verifier + "x" }],
    ["that code with the right verifier afterwards", { code: wrongFirst.code, device_name: "x", verifier }],
    ["an expired code", { code: expired.code, device_name: "x", verifier }],
    ["an unknown code", { code: "A".repeat(43), device_name: "x", verifier }],
  ];
  for (const [name, body] of rows) {
    const res = await call(server, "POST", "link/exchange", { body });
    assert.equal(res.status, 400, name);
    assert.deepEqual(res.body, refused, name);
  }
});

test("a device is named from the exchange, else from the sign-in link, else Computer", async () => {
  const rows = [
    ["the exchange's name, cut to 100 characters", "é".repeat(120), "link name", "é".repeat(100)],
    ["the link's name when the exchange's is blank", "   ", " link name ", "link name"],
    ["Computer when both are blank", "", "", "Computer"],
  ];
  for (const [name, exchanged, linked, expected] of rows) {
    const { verifier, challenge } = pkce();
    const { code } = await hook(server, "POST", "link/code", { email: "cleo@harbor.test", challenge, device: linked });
    const res = await call(server, "POST", "link/exchange", { body: { code, device_name: exchanged, verifier } });
    const devices = await call(server, "GET", "devices", { token: res.body.token });
    assert.equal(devices.body.devices.find((d) => d.current).name, expected, name);
  }
});

test("the vault handoff opened by crypto.js's handoffOpen", async (t) => {
  const C = loadClientCrypto();
  if (!C || typeof C.handoffStart !== "function") {
    t.skip("ui/crypto.js does not offer handoffStart and handoffOpen yet");
    return;
  }
  const vaultPk = await C.handoffStart();
  assert.equal(vaultPk.length, 122);
  const { vault } = await hook(server, "POST", "link/handoff", { email: " Omar@Outside.test", password: PASSWORD, vault_pk: vaultPk });
  const opened = await C.handoffOpen(vault);
  assert.equal(opened.email, "omar@outside.test");
  // The handle holds the derived vault bytes: what it seals, the oracle's bytes open.
  const expected = oracleKeys("omar@outside.test", PASSWORD).vault;
  const iv = crypto.randomBytes(12);
  const sealedBytes = Buffer.from(await globalThis.crypto.subtle.encrypt({ name: "AES-GCM", iv }, opened.key, Buffer.from("probe")));
  const d = crypto.createDecipheriv("aes-256-gcm", expected, iv);
  d.setAuthTag(sealedBytes.subarray(sealedBytes.length - 16));
  assert.equal(Buffer.concat([d.update(sealedBytes.subarray(0, sealedBytes.length - 16)), d.final()]).toString(), "probe");
  // The client's own derivation gives the auth key the server checks.
  const theirs = await C.passwordKeys("omar@outside.test", PASSWORD);
  assert.equal(theirs.auth, b64url(oracleKeys("omar@outside.test", PASSWORD).auth));
  // A value for an earlier pair does not open with the next one.
  await C.handoffStart();
  await assert.rejects(C.handoffOpen(vault), /bad-handoff/);
});
