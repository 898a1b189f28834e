// The sign-in page in a real browser: typing the address and password derives the keys
// with WebCrypto, and the page lands on the completion address with a code the exchange
// accepts and a vault handoff that the client's encryption library opens.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { launchBrowser } = require("../../tests/ui/support/browser.js");
const { start, call, pkce } = require("./support.js");

const SOURCE_DIR = process.env.LUMRA_SOURCE_DIR || path.resolve(__dirname, "..", "..");
const CHROMIUM = "/usr/bin/chromium";

function clientCrypto() {
  const file = path.join(SOURCE_DIR, "ui/crypto.js");
  const sandbox = { crypto: globalThis.crypto, TextEncoder, TextDecoder, atob, btoa, console, setTimeout, clearTimeout };
  sandbox.globalThis = sandbox;
  vm.runInNewContext(fs.readFileSync(file, "utf8"), sandbox, { filename: file });
  return sandbox.LumraCrypto;
}

let server;
let browser;
test.before(async () => {
  server = await start();
  if (!fs.existsSync(CHROMIUM)) return;
  browser = await launchBrowser();
});
test.after(async () => {
  if (browser) await browser.close();
  await server.close();
});

async function openSignIn(query) {
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  // Failed loads (the wrong password's 401, the favicon) are not script faults.
  page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) problems.push(m.text()); });
  await page.goto(`${server.origins.base}/account/link/?${new URLSearchParams(query)}`);
  return { page, problems };
}

test("signing in on the page hands over a code and the vault key", { skip: !fs.existsSync(CHROMIUM) && "no Chromium here" }, async () => {
  const C = clientCrypto();
  const vaultPk = await C.handoffStart();
  const { verifier, challenge } = pkce();
  const state = crypto.randomBytes(24).toString("base64url");
  const { page, problems } = await openSignIn({ challenge, state, device: "Ada's desk", vault_pk: vaultPk, prompt: "login" });
  assert.equal(await page.textContent("#demo-password"), "lumra-demo-2025", "the page names the demo password");
  await page.fill("#email", "  Ada@Harbor.Test ");
  await page.fill("#password", "wrong password");
  await page.click("#submit");
  await page.waitForFunction(() => document.getElementById("problem").textContent !== "");
  assert.equal(await page.textContent("#problem"), "That e-mail address and password do not match.");
  assert.equal(await page.isEnabled("#submit"), true);

  await page.fill("#password", "lumra-demo-2025");
  await Promise.all([page.waitForURL(/\/account\/link\/done\//, { timeout: 20000 }), page.click("#submit")]);
  const done = new URL(page.url());
  assert.equal(done.searchParams.get("state"), state);
  const code = done.searchParams.get("code");
  assert.match(code, /^[A-Za-z0-9_-]{43}$/);
  assert.ok(done.hash.startsWith("#vault="));
  assert.match(await page.textContent("body"), /You can close this window\./);
  assert.deepEqual(problems, []);

  const session = await call(server, "POST", "link/exchange", { body: { code, device_name: "", verifier } });
  assert.equal(session.status, 200);
  assert.equal(session.body.user, 1);
  const devices = await call(server, "GET", "devices", { token: session.body.token });
  assert.equal(devices.body.devices[0].name, "Ada's desk", "the link's device name when the exchange sends none");
  const opened = await C.handoffOpen(done.hash.slice("#vault=".length));
  assert.equal(opened.email, "ada@harbor.test");
  const theirs = await C.passwordKeys("ada@harbor.test", "lumra-demo-2025");
  const probe = new TextEncoder().encode("same vault");
  const iv = crypto.randomBytes(12);
  const sealedByHandoff = await globalThis.crypto.subtle.encrypt({ name: "AES-GCM", iv }, opened.key, probe);
  const back = await globalThis.crypto.subtle.decrypt({ name: "AES-GCM", iv }, theirs.vault, sealedByHandoff);
  assert.equal(new TextDecoder().decode(back), "same vault", "the handed key is the password's vault key");
  await page.close();
});

test("without a handoff key the page completes without a vault fragment", { skip: !fs.existsSync(CHROMIUM) && "no Chromium here" }, async () => {
  const { challenge } = pkce();
  const state = crypto.randomBytes(24).toString("base64url");
  const { page } = await openSignIn({ challenge, state, device: "x" });
  await page.fill("#email", "ben@harbor.test");
  await page.fill("#password", "lumra-demo-2025");
  await Promise.all([page.waitForURL(/\/account\/link\/done\//, { timeout: 20000 }), page.click("#submit")]);
  const done = new URL(page.url());
  assert.equal(done.hash, "");
  assert.match(done.searchParams.get("code"), /^[A-Za-z0-9_-]{43}$/);
  await page.close();
});

test("the sign-in page names the demo password as text, whatever it holds", async () => {
  const odd = await start({ demoPassword: `<img src=x onerror="alert(1)">&'` });
  try {
    const { challenge } = pkce();
    const query = new URLSearchParams({ challenge, state: crypto.randomBytes(24).toString("base64url") });
    const res = await fetch(`${odd.origins.base}/account/link/?${query}`);
    const html = await res.text();
    assert.equal(res.status, 200);
    assert.match(html, /<code id="demo-password">&lt;img src=x onerror=&quot;alert\(1\)&quot;&gt;&amp;&#39;<\/code>/);
    assert.doesNotMatch(html, /\{\{demo-password\}\}/);
  } finally {
    await odd.close();
  }
});
