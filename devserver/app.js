// The development server itself: two loopback origins sharing one state, the chat API
// and socket, the sign-in pages, discovery, the state file and (optionally) the test hooks.
"use strict";

const http = require("node:http");
const https = require("node:https");
const fs = require("node:fs");
const { WebSocketServer } = require("ws");
const { Store, seedData, readStateFile, writeStateFile } = require("./store.js");
const { ApiError, bad, notFound } = require("./validate.js");
const { Hub } = require("./hub.js");
const { Calls } = require("./calls.js");
const account = require("./account.js");
const { Reply, sweepUploads } = require("./api-messages.js");
const hooks = require("./hooks.js");
const { defaultOptions } = require("./app-options.js");

const PREFIX = "/api/chat/v1/";
const JSON_LIMIT = 8 * 1024 * 1024;
const SOCKET_PAYLOAD_LIMIT = 1024 * 1024;
const SAVE_DELAY_MS = 200;

const ROUTES = [
  ...require("./api-account.js").routes,
  ...require("./api-channels.js").routes,
  ...require("./api-messages.js").routes,
  ["POST", "link/exchange", account.exchange, { public: true }],
].map(([method, pattern, handler, flags = {}]) => ({ method, pattern, parts: pattern.split("/"), handler, ...flags }));

const TEXT_PARAMS = new Set(["device", "file"]);
const ID = /^[1-9][0-9]{0,14}$/;

// Answers {route, params}, {methods} for a known path with another method, or null.
function matchRoute(method, rel) {
  const parts = rel.split("/");
  const methods = [];
  for (const route of ROUTES) {
    if (route.parts.length !== parts.length) continue;
    const params = {};
    let ok = true;
    for (let i = 0; i < parts.length && ok; i += 1) {
      const want = route.parts[i];
      if (want.startsWith(":")) {
        const name = want.slice(1);
        if (TEXT_PARAMS.has(name)) ok = /^[A-Za-z0-9_-]{1,64}$/.test(parts[i]) && ((params[name] = parts[i]), true);
        else ok = ID.test(parts[i]) && ((params[name] = Number(parts[i])), true);
      } else ok = want === parts[i];
    }
    if (!ok) continue;
    if (route.method === method) return { route, params };
    methods.push(route.method);
  }
  return methods.length ? { methods } : null;
}

// "GET channels/{id}/messages": the key requests are counted under.
function countKey(method, rel) {
  return `${method} ${rel.split("/").map((p) => (/^[0-9]+$/.test(p) || /^[0-9a-f-]{36}$/i.test(p) ? "{id}" : p)).join("/")}`;
}

function errorBody(code, message) {
  return { error: { code, message, details: {} } };
}

function sendJson(res, status, body, done) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", "Cache-Control": "no-store" });
  res.end(text, done);
}

function sendError(res, error) {
  if (res.headersSent) { res.destroy(); return; }
  // The rest of an oversized body is never read, so the connection cannot be reused.
  if (error instanceof ApiError && error.status === 413) res.setHeader("Connection", "close");
  if (error instanceof ApiError) sendJson(res, error.status, errorBody(error.code, error.message));
  else sendJson(res, 500, errorBody("internal", "The development server failed to handle that request."));
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers["content-length"] || 0);
    if (declared > limit) { reject(new ApiError(413, "too_large", "That is larger than the server accepts.")); return; }
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new ApiError(413, "too_large", "That is larger than the server accepts."));
        req.pause();
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function parseJson(bytes) {
  if (!bytes.length) return undefined;
  try {
    return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
  } catch (_) {
    throw bad("The request body is not valid JSON.");
  }
}

// Requests must name a loopback host, so a web page that rebinds its own name to
// 127.0.0.1 cannot reach the server with the browser's help.
function loopbackHost(req) {
  const host = String(req.headers.host || "");
  const m = /^(\[::1\]|localhost|127(?:\.[0-9]{1,3}){3})(?::[0-9]{1,5})?$/i.exec(host);
  return m !== null;
}

function bearer(req) {
  const h = req.headers.authorization;
  if (typeof h !== "string" || !h.startsWith("Bearer ")) return "";
  return h.slice(7).trim();
}

class Server {
  constructor(settings) {
    this.settings = settings;
    this.options = defaultOptions(settings);
    this.current = "base";
    this.origins = {};
    this.codes = new account.Codes();
    this.errors = [];
    this.failRules = [];
    this.withheld = [];
    this.nextRule = 1;
    this.pending = new Set(); // hanging requests and stalled upgrades, ended by a reset
    this.resetCounters();
    this.hub = new Hub(this);
    this.calls = new Calls(this);
    this.saveTimer = null;
    this.dirty = false;
    this.inRequest = false;
    this.blobDir = settings.stateFile ? `${settings.stateFile}.d/attachments` : null;
  }

  async init() {
    this.seedText = JSON.stringify(await seedData(this.settings.demoPassword));
    const file = this.settings.stateFile;
    let data;
    if (file && fs.existsSync(file) && !this.settings.reseed) data = readStateFile(file);
    else data = JSON.parse(this.seedText);
    this.seeded = !data.devices.length && !data.channels.length;
    this.store = new Store(data, this.blobDir);
    if (file) this.saveNow();
    this.sweeper = setInterval(() => sweepUploads(this), 60000);
    this.sweeper.unref();
  }

  resetCounters() {
    this.counts = {};
    this.framesIn = {};
    this.requestLog = [];
  }

  // ---- state file

  // A change is on disk before anyone hears of it: inside a request the answer and the frames
  // wait for the write (see route); outside one it is written at once.
  changed() {
    if (!this.settings.stateFile) return;
    this.dirty = true;
    if (!this.inRequest) this.flush();
  }

  // Bookkeeping that may be lost (when a device was last seen) is written a little later.
  touched() {
    if (!this.settings.stateFile || this.saveTimer) return;
    this.saveTimer = setTimeout(() => { this.saveTimer = null; this.saveNow(); }, SAVE_DELAY_MS);
    this.saveTimer.unref();
  }

  flush() {
    if (!this.dirty) return;
    this.dirty = false;
    this.saveNow();
  }

  saveNow() {
    if (!this.settings.stateFile) return;
    try {
      writeStateFile(this.settings.stateFile, this.store.snapshot());
    } catch (error) {
      this.log(`could not write ${this.settings.stateFile}: ${error.message}`);
    }
  }

  // ---- logging (never bodies, tokens, codes or passwords)

  log(line) {
    if (this.settings.log !== "quiet") process.stdout.write(`devserver: ${line}\n`);
  }

  logFrame(type, n) {
    if (this.settings.log === "frames") this.log(`frame ${type} to ${n}`);
  }

  countFrame(type) {
    this.framesIn[type] = (this.framesIn[type] || 0) + 1;
  }

  record(entry) {
    this.requestLog.push(entry);
    if (this.requestLog.length > 1000) this.requestLog.shift();
    if (this.settings.log !== "quiet") {
      const q = entry.path.startsWith("/account/") ? "" : entry.query;
      this.log(`${entry.origin} ${entry.method} ${entry.path}${q} ${entry.status} ${entry.ms}ms` +
        (entry.user ? ` user ${entry.user} device ${entry.device}` : ""));
    }
  }

  // ---- failure rules set by the test hooks

  failRule(rel, method) {
    for (const rule of this.failRules) {
      if (rule.count <= 0) continue;
      if (rule.method && rule.method !== method) continue;
      const hit = rule.path.endsWith("*") ? rel.startsWith(rule.path.slice(0, -1)) : rel === rule.path;
      if (hit) { rule.count -= 1; return rule; }
    }
    return null;
  }

  applyFailRule(rule, res) {
    if (rule.hang) { this.pending.add(res); res.on("close", () => this.pending.delete(res)); return; }
    const answer = () => sendJson(res, rule.status, errorBody(rule.code, rule.message));
    if (rule.delay_ms > 0) setTimeout(answer, rule.delay_ms); else answer();
  }

  // ---- HTTP

  async onRequest(origin, req, res) {
    const started = Date.now();
    let url;
    try { url = new URL(req.url, "http://127.0.0.1"); } catch (_) { url = new URL("http://127.0.0.1/"); }
    const entry = { at: new Date().toISOString(), origin, method: req.method, path: url.pathname, query: url.search,
      status: 0, user: null, device: null, ms: 0 };
    res.on("finish", () => { entry.status = res.statusCode; entry.ms = Date.now() - started; this.record(entry); });
    try {
      await this.route(origin, req, res, url, entry);
    } catch (error) {
      if (!(error instanceof ApiError)) this.log(`internal failure on ${req.method} ${url.pathname}: ${error.message}`);
      sendError(res, error);
    }
  }

  async route(origin, req, res, url, entry) {
    const path = url.pathname;
    if (!loopbackHost(req)) throw new ApiError(403, "forbidden", "The development server answers only requests for a loopback address.");
    if (origin === "base" && path.startsWith("/__test/") && this.settings.testHooks) {
      // JSON only: a cross-site form or simple request cannot send this content type.
      if (req.method !== "GET" && !/^application\/json\b/i.test(String(req.headers["content-type"] || ""))) {
        throw bad("Test hooks take a JSON body (Content-Type: application/json).");
      }
      const body = parseJson(await readBody(req, JSON_LIMIT));
      const answer = await hooks.handle(this, req.method, path.slice("/__test/".length), body);
      this.log(`test hook ${req.method} ${path}`);
      sendJson(res, 200, answer);
      return;
    }
    if (origin === "base" && path.startsWith("/account/link/")) {
      if (path === "/account/link/authorize") {
        if (req.method !== "POST") throw new ApiError(405, "method_not_allowed", "That address takes POST.");
        sendJson(res, 200, account.authorize(this, parseJson(await readBody(req, JSON_LIMIT))));
        return;
      }
      if (account.servePage(this, res, req.method, path, url.searchParams)) return;
    }
    if (!path.startsWith(PREFIX)) throw notFound("There is nothing at that address.");
    const rel = path.slice(PREFIX.length);
    const key = countKey(req.method, rel);
    this.counts[key] = (this.counts[key] || 0) + 1;
    const rule = this.failRule(rel, req.method);
    if (rule) { this.applyFailRule(rule, res); return; }
    if (origin === "base" && rel === "server") {
      if (req.method !== "GET") throw new ApiError(405, "method_not_allowed", "Discovery takes GET.");
      sendJson(res, 200, { origin: this.origins[this.current] });
      return;
    }
    if (origin !== this.current) throw new ApiError(421, "moved", "Lumra Chat has moved to another address.");
    const found = matchRoute(req.method, rel);
    if (!found) throw notFound("There is nothing at that address.");
    if (found.methods) throw new ApiError(405, "method_not_allowed", `That address takes ${found.methods.join(", ")}.`);
    const { route, params } = found;
    const query = url.searchParams;
    if (url.search && route.pattern !== "channels/:id/messages") throw bad("That address takes no query.");
    const limit = route.raw ? this.settings.attachmentBytes + 28 : JSON_LIMIT;
    const bytes = await readBody(req, limit);
    const call = { params, query, user: null, device: null, raw: route.raw ? bytes : null, body: undefined };
    if (!route.public) {
      const device = this.store.deviceByToken(bearer(req));
      if (!device) throw new ApiError(401, "unauthorized", "Sign in to Lumra Chat again.");
      device.last_seen_at = new Date().toISOString();
      call.user = entry.user = device.user;
      call.device = entry.device = device.id;
      this.touched();
    }
    if (!route.raw) call.body = parseJson(bytes);
    // The handler's frames are held until its changes are stored, and so is its answer.
    let answer;
    this.inRequest = true;
    this.hub.hold();
    try {
      answer = route.handler(this, call);
    } finally {
      this.inRequest = false;
      this.flush();
      this.hub.release();
    }
    this.answer(res, answer);
  }

  answer(res, answer) {
    const reply = answer instanceof Reply ? answer : new Reply(answer);
    const write = () => {
      if (reply.raw) {
        res.writeHead(reply.status, { "Content-Type": "application/octet-stream", "Content-Length": reply.raw.length });
        res.end(reply.raw, reply.after || undefined);
      } else {
        sendJson(res, reply.status, reply.body, reply.after || undefined);
      }
    };
    if (reply.delayMs > 0) setTimeout(write, reply.delayMs); else write();
  }

  // ---- socket upgrades

  onUpgrade(origin, req, socket, head) {
    socket.on("error", () => {});
    let url;
    try { url = new URL(req.url, "http://127.0.0.1"); } catch (_) { url = null; }
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    };
    if (!loopbackHost(req)) { refuse(403, "Forbidden"); return; }
    if (!url || url.pathname !== PREFIX + "ws") { refuse(404, "Not Found"); return; }
    const rule = this.failRule("ws", "GET");
    if (rule) {
      if (rule.hang) { this.pending.add(socket); socket.on("close", () => this.pending.delete(socket)); return; }
      refuse(rule.status, "Refused");
      return;
    }
    if (this.options.socket_stall) { this.pending.add(socket); socket.on("close", () => this.pending.delete(socket)); return; }
    const token = bearer(req);
    if (!this.store.deviceByToken(token) && this.options.socket_auth_failure === "refuse") { refuse(401, "Unauthorized"); return; }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      // Looked up again here, in the turn that registers the socket.
      const device = this.store.deviceByToken(token);
      if (origin !== this.current) { ws.close(4421, "moved"); return; }
      if (!device) { ws.close(4401, "signed out"); return; }
      this.hub.register(ws, device, origin);
    });
  }

  // ---- lifecycle

  async listen() {
    this.wss = new WebSocketServer({ noServer: true, maxPayload: SOCKET_PAYLOAD_LIMIT });
    const { host, port, altPort } = this.settings;
    this.http = {};
    for (const [origin, p] of [["base", port], ["alt", altPort]]) {
      const server = http.createServer((req, res) => { this.onRequest(origin, req, res); });
      server.on("upgrade", (req, socket, head) => this.onUpgrade(origin, req, socket, head));
      server.on("clientError", (_e, socket) => socket.destroy());
      await new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(p, host, () => { server.off("error", reject); resolve(); });
      });
      const shown = host.includes(":") ? `[${host}]` : host;
      this.origins[origin] = `http://${shown}:${server.address().port}`;
      this.http[origin] = server;
    }
    if (this.settings.updatesPort !== null && this.settings.updatesPort !== undefined) await this.listenForUpdates();
  }

  // The update server's stand-in, over https as the client's updater demands: every check of
  // the product's update path is answered 204, there is no update.
  async listenForUpdates() {
    const { host, updatesPort, tlsCert, tlsKey } = this.settings;
    const options = { cert: fs.readFileSync(tlsCert), key: fs.readFileSync(tlsKey) };
    const server = https.createServer(options, (req, res) => {
      const url = new URL(req.url, "https://updates.invalid");
      const check = req.method === "GET" && /^\/api\/updates\/lumra-chat\/[^/]+\/[^/]+\/[^/]+$/.test(url.pathname);
      if (this.settings.log !== "quiet") process.stdout.write(`[updates] ${req.method} ${url.pathname} ${check ? 204 : 404}\n`);
      res.writeHead(check ? 204 : 404);
      res.end();
    });
    server.on("clientError", (_e, socket) => socket.destroy());
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(updatesPort, host, () => { server.off("error", reject); resolve(); });
    });
    const shown = host.includes(":") ? `[${host}]` : host;
    this.origins.updates = `https://${shown}:${server.address().port}`;
    this.http.updates = server;
  }

  endPending() {
    for (const p of this.pending) p.destroy();
    this.pending.clear();
  }

  async close() {
    clearInterval(this.sweeper);
    clearTimeout(this.saveTimer);
    this.saveTimer = null;
    this.hub.closeAll(1001, "server shutting down");
    this.hub.stop();
    this.calls.reset();
    this.endPending();
    if (this.settings.stateFile && this.store) this.saveNow();
    this.dirty = false;
    for (const server of Object.values(this.http || {})) {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(() => resolve()));
    }
  }
}

// Starts a server; `settings` is what parseSettings answers (tests pass a few overrides).
async function startServer(overrides = {}) {
  const { parseSettings } = require("./settings.js");
  const settings = { ...parseSettings([], {}), ...overrides };
  const server = new Server(settings);
  await server.init();
  await server.listen();
  return server;
}

module.exports = { startServer, Server, matchRoute, countKey };
