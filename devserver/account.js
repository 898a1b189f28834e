// The account service's side of device linking: the sign-in page, its password check,
// one-time sign-in codes, and the exchange of a code and verifier for a device session.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");
const v = require("./validate.js");
const { ApiError } = v;
const { normalEmail } = require("./public/link.js");
const { sha256hex } = require("./store.js");

const CODE_TTL_MS = 300000;
const TOKEN_TEXT = /^[A-Za-z0-9_-]+$/;
const PAGE_DIR = path.join(__dirname, "public");
const ASSETS = {
  "/account/link/": ["link.html", "text/html; charset=utf-8"],
  "/account/link/link.js": ["link.js", "text/javascript; charset=utf-8"],
  "/account/link/link.css": ["link.css", "text/css; charset=utf-8"],
};

const invalidGrant = () => new ApiError(400, "invalid_grant", "This sign-in has expired or was already used. Sign in again.");

function tokenText(value, min, max) {
  return typeof value === "string" && value.length >= min && value.length <= max && TOKEN_TEXT.test(value);
}

// The query the native side opens the sign-in window with.
function validLinkQuery(q) {
  const vaultPk = q.get("vault_pk");
  return tokenText(q.get("challenge"), 43, 43) && tokenText(q.get("state"), 16, 128) &&
    (vaultPk === null || tokenText(vaultPk, 122, 122));
}

class Codes {
  constructor() { this.map = new Map(); }

  issue(userId, challenge, device) {
    const code = crypto.randomBytes(32).toString("base64url");
    this.map.set(code, { user: userId, challenge, device, expires: Date.now() + CODE_TTL_MS });
    return code;
  }

  // Used up by the first attempt, right or wrong.
  take(code) {
    const entry = typeof code === "string" ? this.map.get(code) : undefined;
    if (!entry) return null;
    this.map.delete(code);
    return entry.expires >= Date.now() ? entry : null;
  }

  clear() { this.map.clear(); }
}

function page(res, status, type, body, extra = {}) {
  res.writeHead(status, {
    "Content-Type": type,
    "Content-Security-Policy": "default-src 'self'",
    "Cache-Control": "no-store",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    ...extra,
  });
  res.end(body);
}

function simplePage(res, status, sentence) {
  const html = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Lumra</title>` +
    `<link rel="stylesheet" href="/account/link/link.css"></head><body><main><p>${sentence}</p></main></body></html>`;
  page(res, status, "text/html; charset=utf-8", html);
}

// GET pages of /account/link/; answers false when the path is not one of them.
function servePage(ctx, res, method, pathname, query) {
  if (pathname === "/account/link/done/") {
    simplePage(res, 200, "You can close this window.");
    return true;
  }
  const asset = ASSETS[pathname];
  if (!asset) return false;
  if (method !== "GET" && method !== "HEAD") {
    simplePage(res, 405, "That is not how this page is used.");
    return true;
  }
  if (pathname === "/account/link/" && !validLinkQuery(query)) {
    simplePage(res, 400, "This sign-in link is not valid.");
    return true;
  }
  let body = fs.readFileSync(path.join(PAGE_DIR, asset[0]));
  // The sign-in page names the demo accounts' password, so nobody has to find it in a terminal.
  if (asset[0] === "link.html") body = body.toString("utf8").replace("{{demo-password}}", escapeHtml(ctx.settings.demoPassword));
  page(res, 200, asset[1], body);
  return true;
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// POST /account/link/authorize: the page sends the derived auth key, never the password.
function authorize(ctx, body) {
  v.object(body, ["email", "auth", "challenge", "state", "device"]);
  const email = normalEmail(v.text(body, "email", { max: 320 }));
  const auth = v.text(body, "auth", { max: 64 });
  const challenge = v.text(body, "challenge");
  const state = v.text(body, "state");
  const device = v.text(body, "device", { optional: true, max: 1000 }) || "";
  if (!tokenText(challenge, 43, 43) || !tokenText(state, 16, 128)) throw v.bad("This sign-in link is not valid.");
  const user = ctx.store.userByEmail(email);
  const given = tokenText(auth, 43, 43) ? Buffer.from(sha256hex(Buffer.from(auth, "base64url")), "hex") : Buffer.alloc(32);
  const stored = Buffer.from(user ? user.auth_hash : "00".repeat(32), "hex");
  if (!user || !crypto.timingSafeEqual(given, stored)) {
    throw new ApiError(401, "wrong_password", "That e-mail address and password do not match.");
  }
  return { code: ctx.codes.issue(user.id, challenge, device) };
}

// POST link/exchange: code plus verifier (S256 against the challenge) gives a device session.
function exchange(ctx, req) {
  const body = req.body;
  if (!body || typeof body !== "object" || Array.isArray(body)) throw invalidGrant();
  v.object(body, ["code", "device_name", "verifier"]);
  const code = v.text(body, "code", { max: 256 });
  const verifier = v.text(body, "verifier", { max: 256 });
  const deviceName = v.text(body, "device_name", { optional: true, max: 10000 }) || "";
  const entry = ctx.codes.take(code);
  if (!entry) throw invalidGrant();
  const expected = crypto.createHash("sha256").update(verifier, "utf8").digest("base64url");
  const a = Buffer.from(expected);
  const b = Buffer.from(entry.challenge);
  if (a.length !== b.length || !crypto.timingSafeEqual(a, b)) throw invalidGrant();
  const cut = (text) => [...text.trim()].slice(0, 100).join("");
  const name = cut(deviceName) || cut(entry.device) || "Computer";
  const { device, token } = ctx.store.newDevice(entry.user, name);
  ctx.changed();
  return { token, device: device.id, user: entry.user };
}

module.exports = { Codes, servePage, authorize, exchange, validLinkQuery };
