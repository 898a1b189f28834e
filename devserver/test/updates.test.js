// The update server's stand-in: https with a certificate the caller brings, every check of the
// product's update path answered 204 (no update), anything else 404.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const https = require("node:https");
const os = require("node:os");
const path = require("node:path");
const { start } = require("./support.js");
const { parseSettings } = require("../settings.js");

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "lumra-dev-tls-"));
const file = (name) => path.join(dir, name);
const openssl = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });

let server;
test.before(async () => {
  openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=test authority",
    "-keyout", file("ca.key"), "-out", file("ca.pem"));
  openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", file("server.key"), "-out", file("server.csr"));
  fs.writeFileSync(file("server.ext"), "subjectAltName=IP:127.0.0.1\n");
  openssl("x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial",
    "-days", "1", "-extfile", file("server.ext"), "-out", file("server.pem"));
  server = await start({ updatesPort: 0, tlsCert: file("server.pem"), tlsKey: file("server.key") });
});
test.after(async () => {
  if (server) await server.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

function request(method, route, ca) {
  return new Promise((resolve, reject) => {
    const req = https.request(server.origins.updates + route, { method, ca, timeout: 5000 }, (res) => {
      let body = "";
      res.on("data", (chunk) => { body += chunk; });
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

test("update checks are answered 204 over https; other requests 404", async () => {
  assert.match(server.origins.updates, /^https:\/\/127\.0\.0\.1:\d+$/);
  const ca = fs.readFileSync(file("ca.pem"));
  const cases = [
    ["GET", "/api/updates/lumra-chat/linux/x86_64/0.17.0-build.23?build=23", 204],
    ["GET", "/api/updates/lumra-chat/linux/x86_64/0.17.0", 204],
    ["GET", "/api/updates/other-product/linux/x86_64/0.17.0", 404],
    ["GET", "/api/updates/lumra-chat/linux/x86_64", 404],
    ["POST", "/api/updates/lumra-chat/linux/x86_64/0.17.0", 404],
    ["GET", "/api/chat/v1/server", 404],
  ];
  for (const [method, route, status] of cases) {
    const answer = await request(method, route, ca);
    assert.deepEqual(answer, { status, body: "" }, `${method} ${route}`);
  }
});

test("a client that does not trust the authority is refused the connection", async () => {
  await assert.rejects(request("GET", "/api/updates/lumra-chat/linux/x86_64/0.17.0"), /self.signed|unable to (verify|get)/i);
});

test("the update listener needs its certificate and key", () => {
  assert.throws(() => parseSettings(["--updates-port", "9100"], {}), /--updates-port needs --tls-cert and --tls-key/);
  assert.throws(() => parseSettings(["--updates-port", "9100", "--tls-cert", "c.pem"], {}), /needs --tls-cert and --tls-key/);
  const settings = parseSettings(["--updates-port", "9100", "--tls-cert", "c.pem", "--tls-key", "k.pem"], {});
  assert.deepEqual([settings.updatesPort, settings.tlsCert, settings.tlsKey], [9100, "c.pem", "k.pem"]);
  assert.equal(parseSettings([], {}).updatesPort, null, "off unless asked for");
});
