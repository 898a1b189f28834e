// Test hooks under /__test/, present only when the server was started with --test:
// push frames, withhold frames, post a burst of sealed messages, rewrite or forget a kept message,
// close or drop sockets, script failures, move the chat origin, count requests, revoke devices,
// issue sign-in codes and handoffs, take many messages at once, make many accounts at once, and
// reset.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const v = require("./validate.js");
const { ApiError, bad, notFound } = v;
const { Store, authHash, defaultPrefs, readStateFile } = require("./store.js");
const { passwordKeys, makeHandoff, normalEmail } = require("./public/link.js");
const { frameText } = require("./hub.js");
const { identityShape, storeIdentity, revokeDevice } = require("./api-account.js");
const { defaultOptions } = require("./app-options.js");
const { memberChannel } = require("./api-channels.js");
const { acceptPost } = require("./api-messages.js");

const MESSAGES_AT_ONCE = 5000;
const ACCOUNTS_AT_ONCE = 5000;

function targets(ctx, body) {
  const user = v.int(body, "user");
  const device = v.text(body, "device", { optional: true });
  return ctx.hub.entriesOf(user).filter((e) => device === undefined || e.device === device);
}

function reset(ctx, body) {
  v.object(body || {}, ["from"]);
  const fromFile = body && body.from === "file";
  if (body && body.from !== undefined && !fromFile) throw bad("\"from\" can only be \"file\".");
  if (fromFile && !ctx.settings.stateFile) throw bad("The server runs without a state file.");
  const data = fromFile ? readStateFile(ctx.settings.stateFile) : JSON.parse(ctx.seedText);
  ctx.hub.closeAll(1012, "reset");
  ctx.calls.reset();
  ctx.codes.clear();
  ctx.endPending();
  ctx.failRules = [];
  ctx.withheld = [];
  ctx.errors = [];
  ctx.resetCounters();
  ctx.options = defaultOptions(ctx.settings);
  ctx.current = "base";
  if (!fromFile && ctx.blobDir) fs.rmSync(ctx.blobDir, { recursive: true, force: true });
  ctx.store = new Store(data, ctx.blobDir);
  ctx.changed();
  return {};
}

function frames(ctx, body) {
  v.object(body, ["user", "device", "frame", "text"]);
  let text;
  if (body.text !== undefined) text = v.text(body, "text");
  else {
    const frame = v.required(body, "frame");
    if (!frame || typeof frame !== "object" || Array.isArray(frame)) throw bad("\"frame\" must be an object.");
    const { type, ...rest } = frame;
    text = typeof type === "string" ? frameText(type, rest) : JSON.stringify(frame);
  }
  const list = targets(ctx, body);
  for (const e of list) e.ws.send(text);
  return { sent: list.length };
}

// The next `count` frames of `type` about `channel` that would go to `user` (any of their
// devices) are not sent: the server hides from that person that something happened.
function withhold(ctx, body) {
  v.object(body, ["user", "type", "channel", "count"]);
  const rule = {
    user: v.int(body, "user"),
    type: v.text(body, "type", { min: 1 }),
    channel: v.int(body, "channel"),
    count: v.int(body, "count", { optional: true, min: 1 }) ?? 1,
  };
  ctx.withheld.push(rule);
  return {};
}

function keptMessage(ctx, id) {
  const msg = /^[1-9][0-9]{0,14}$/.test(id) ? ctx.store.messages.get(Number(id)) : null;
  if (!msg) throw notFound("No such message.");
  return msg;
}

// The server keeps other fields for a message from now on and serves them in pages (no frame
// goes out): an older edit put back, a deleted message served again, two messages swapped.
const REWRITABLE = ["client_id", "key_version", "sender_identity_version", "iv", "ct", "sig", "created_at", "edited_at", "deleted"];

function rewriteMessage(ctx, msg, body) {
  v.object(body, REWRITABLE);
  const next = { ...msg };
  for (const key of REWRITABLE) {
    if (body[key] === undefined) continue;
    if (key === "deleted") next.deleted = v.bool(body, key);
    else if (key === "key_version" || key === "sender_identity_version") next[key] = v.int(body, key);
    else if (key === "edited_at") next.edited_at = body.edited_at === null ? null : v.text(body, key);
    else next[key] = v.text(body, key, { min: key === "client_id" ? 1 : 0 });
  }
  const dedupe = ctx.store.dedupe;
  const before = `${msg.channel}|${msg.sender}|${msg.client_id}`;
  if (dedupe.get(before) === msg) dedupe.delete(before);
  Object.assign(msg, next);
  if (msg.client_id) dedupe.set(`${msg.channel}|${msg.sender}|${msg.client_id}`, msg);
  ctx.changed();
  return msg;
}

// The server forgets a message: it is in no page from now on, and nobody is told.
function forgetMessage(ctx, msg) {
  const { store } = ctx;
  store.messages.delete(msg.id);
  store.data.messages = store.data.messages.filter((m) => m !== msg);
  const list = store.byChannel.get(msg.channel);
  list.splice(list.indexOf(msg), 1);
  const key = `${msg.channel}|${msg.sender}|${msg.client_id}`;
  if (store.dedupe.get(key) === msg) store.dedupe.delete(key);
  const channel = store.channel(msg.channel);
  if (channel && channel.last_message_id === msg.id) {
    const last = list.filter((m) => m.kind !== "reaction").pop();
    channel.last_message_id = last ? last.id : 0;
    channel.last_message_at = last ? last.created_at : channel.created_at;
  }
  ctx.changed();
  return {};
}

// A burst from one user: the bodies (each as POST channels/:id/messages takes it, sealed by the
// caller) are checked and stored in order, and each goes to the members as a message frame like a
// post does (the sender's devices included), spread evenly over `over_ms` in steps of about 10 ms.
// Answers once the last frame is sent, with its time.
function burst(ctx, body) {
  v.object(body, ["user", "channel", "bodies", "over_ms"]);
  const user = v.int(body, "user");
  const channel = memberChannel(ctx.store, v.int(body, "channel"), user);
  const bodies = v.list(body, "bodies", { max: 100000 });
  const overMs = v.int(body, "over_ms", { optional: true, min: 0 }) ?? 0;
  const steps = Math.max(1, Math.min(bodies.length, Math.round(overMs / 10)));
  const started = Date.now();
  let next = 0;
  return new Promise((resolve, reject) => {
    const step = (n) => {
      try {
        const until = Math.round((bodies.length * (n + 1)) / steps);
        for (; next < until; next++) {
          const { record, repeat } = acceptPost(ctx.store, channel, user, bodies[next]);
          if (repeat) continue;
          ctx.changed();
          ctx.hub.message(channel, record);
        }
      } catch (error) {
        reject(error);
        return;
      }
      if (next >= bodies.length) resolve({ posted: bodies.length, last_at: Date.now() });
      else setTimeout(() => step(n + 1), Math.max(0, started + (overMs * (n + 1)) / steps - Date.now()));
    };
    step(0);
  });
}

function closeSockets(ctx, body) {
  v.object(body, ["user", "device", "code", "reason", "mode"]);
  const code = v.int(body, "code", { optional: true, min: 1000 }) ?? 1000;
  const reason = v.text(body, "reason", { optional: true }) ?? "";
  const sendable = (code <= 1014 && ![1004, 1005, 1006].includes(code)) || (code >= 3000 && code <= 4999);
  if (!sendable) throw bad("That close code cannot be sent in a close frame; use mode \"empty\" or \"drop\".");
  if (Buffer.byteLength(reason) > 123) throw bad("A close reason holds at most 123 bytes.");
  const mode = v.text(body, "mode", { optional: true }) ?? "close";
  if (!["close", "empty", "drop"].includes(mode)) throw bad("\"mode\" is close, empty or drop.");
  const list = targets(ctx, body);
  for (const e of list) ctx.hub.close(e, code, reason, mode);
  return { closed: list.length };
}

function fail(ctx, body) {
  v.object(body, ["path", "method", "status", "count", "code", "message", "delay_ms", "hang"]);
  const rule = {
    id: ctx.nextRule++,
    path: v.text(body, "path", { min: 1 }),
    method: v.text(body, "method", { optional: true }) ?? null,
    status: v.int(body, "status", { min: 100 }),
    count: v.int(body, "count", { optional: true }) ?? 1,
    code: v.text(body, "code", { optional: true }) ?? "test_failure",
    message: v.text(body, "message", { optional: true }) ?? "The development server was told to fail this request.",
    delay_ms: v.int(body, "delay_ms", { optional: true, min: 0 }) ?? 0,
    hang: v.bool(body, "hang", { optional: true }) ?? false,
  };
  if (rule.status > 599) throw bad("\"status\" must be an HTTP status.");
  ctx.failRules.push(rule);
  return { id: rule.id };
}

function move(ctx, body) {
  v.object(body, ["to"]);
  const to = v.text(body, "to");
  if (to !== "alt" && to !== "base") throw bad("\"to\" is alt or base.");
  ctx.current = to;
  ctx.hub.closeOrigin(to === "alt" ? "base" : "alt");
  return { origin: ctx.origins[to] };
}

function setOptions(ctx, body) {
  const known = defaultOptions(ctx.settings);
  v.object(body, Object.keys(known), "The options");
  const next = { ...ctx.options };
  for (const [key, value] of Object.entries(body)) {
    if (typeof value !== typeof known[key]) throw bad(`The option "${key}" has the wrong type.`);
    next[key] = value;
  }
  if (!["close", "refuse"].includes(next.socket_auth_failure)) throw bad("\"socket_auth_failure\" is close or refuse.");
  if (!["frame_first", "answer_first"].includes(next.echo_order)) throw bad("\"echo_order\" is frame_first or answer_first.");
  if (next.page_size < 1) throw bad("\"page_size\" must be at least 1.");
  ctx.options = next;
  return { ...next };
}

function linkCode(ctx, body) {
  v.object(body, ["email", "challenge", "device"]);
  const user = ctx.store.userByEmail(normalEmail(v.text(body, "email")));
  if (!user) throw notFound("No account uses that address.");
  return { code: ctx.codes.issue(user.id, v.text(body, "challenge"), v.text(body, "device", { optional: true }) ?? "") };
}

async function linkHandoff(ctx, body) {
  v.object(body, ["email", "password", "vault_pk"]);
  const email = v.text(body, "email");
  const keys = await passwordKeys(email, v.text(body, "password"));
  try {
    return { vault: await makeHandoff(email, keys.vault, v.text(body, "vault_pk")) };
  } catch (error) {
    throw bad(`That handoff key could not be used: ${error.message}`);
  }
}

// Many messages sealed and signed by a member's page, kept as if the member had posted each
// with POST channels/{id}/messages (the same checks, in order); for filling a long history
// quickly. No message frames go out: the members hear one channel.changed at the end.
function postMessages(ctx, channelId, body) {
  v.object(body, ["user", "messages"]);
  const user = v.int(body, "user");
  const list = v.list(body, "messages", { max: MESSAGES_AT_ONCE });
  const channel = memberChannel(ctx.store, channelId, user);
  const ids = [];
  try {
    for (const message of list) ids.push(acceptPost(ctx.store, channel, user, message).record.id);
  } finally {
    if (ids.length) {
      ctx.changed();
      ctx.hub.channelChanged(channel);
    }
  }
  return { ids };
}

// Many accounts of one organization at once, each with its first identity when one is given
// (public keys as POST identity takes them). They have no password: their devices are linked
// through the sign-in code hook. No frames go out: signed-in devices see them at their next
// directory read.
function makeAccounts(ctx, body) {
  v.object(body, ["org", "users"]);
  const { store } = ctx;
  const org = store.orgs.get(v.int(body, "org"));
  if (!org || org.personal) throw notFound("No such organization.");
  const list = v.list(body, "users", { max: ACCOUNTS_AT_ONCE });
  const taken = new Set(Array.from(store.users.values(), (u) => u.email));
  const made = list.map((entry) => {
    v.object(entry, ["name", "email", "identity"], "An account");
    const name = v.text(entry, "name", { min: 1, max: 80 });
    const email = normalEmail(v.text(entry, "email", { min: 3, max: 254 }));
    if (!email.includes("@")) throw bad("An account needs an email address.");
    if (taken.has(email)) throw bad(`The address ${email} is taken.`);
    taken.add(email);
    const identities = entry.identity === undefined ? [] : [{ version: 1, ...identityShape(entry.identity) }];
    return { name, email, org: org.id, auth_hash: crypto.randomBytes(32).toString("hex"), prefs: defaultPrefs(), lookups: [], identities };
  });
  const ids = [];
  for (const user of made) {
    user.id = store.data.next.user++;
    store.data.users.push(user);
    store.users.set(user.id, user);
    ids.push(user.id);
  }
  if (ids.length) ctx.changed();
  return { ids };
}

function userOf(ctx, id) {
  const user = /^[1-9][0-9]*$/.test(id) ? ctx.store.user(Number(id)) : null;
  if (!user) throw notFound("No such user.");
  return user;
}

async function setPassword(ctx, user, body) {
  v.object(body, ["password"]);
  user.auth_hash = await authHash(user.email, v.text(body, "password"));
  ctx.changed();
  return {};
}

function fixtureIdentity(ctx, user, body) {
  v.object(body, ["record"]);
  const record = v.object(v.required(body, "record"), ["ecdh", "sign", "sealed", "kdf", "version"], "The record");
  return storeIdentity(ctx, user.id, identityShape(record));
}

// The state without hashes or blobs, for looking at while debugging.
function stateView(ctx) {
  const data = JSON.parse(ctx.store.snapshot());
  for (const u of data.users) delete u.auth_hash;
  for (const d of data.devices) delete d.token_hash;
  return { ...data, current: ctx.current, origins: ctx.origins };
}

async function handle(ctx, method, path, body) {
  const route = `${method} ${path}`;
  let m;
  switch (route) {
    case "POST reset": return reset(ctx, body);
    case "POST frames": return frames(ctx, body);
    case "POST frames/withhold": return withhold(ctx, body);
    case "DELETE frames/withhold": ctx.withheld = []; return {};
    case "POST burst": return burst(ctx, body);
    case "POST sockets/close": return closeSockets(ctx, body);
    case "POST fail": return fail(ctx, body);
    case "DELETE fail": ctx.failRules = []; return {};
    case "POST move": return move(ctx, body);
    case "GET requests": return { counts: { ...ctx.counts }, frames_in: { ...ctx.framesIn }, log: [...ctx.requestLog] };
    case "DELETE requests": ctx.resetCounters(); return {};
    case "PATCH options": return setOptions(ctx, body);
    case "POST link/code": return linkCode(ctx, body);
    case "POST link/handoff": return linkHandoff(ctx, body);
    case "GET errors": return { errors: [...ctx.errors] };
    case "GET state": return stateView(ctx);
    case "POST users": return makeAccounts(ctx, body);
    default: break;
  }
  if (method === "POST" && (m = /^devices\/([A-Za-z0-9_-]+)\/revoke$/.exec(path))) {
    v.object(body || {}, ["notify"]);
    if (!ctx.store.devices.has(m[1])) throw notFound("No such device.");
    revokeDevice(ctx, m[1], { notify: body?.notify !== false, self: false });
    return {};
  }
  if (method === "POST" && (m = /^channels\/([1-9][0-9]{0,14})\/messages$/.exec(path))) return postMessages(ctx, Number(m[1]), body);
  if (method === "PUT" && (m = /^messages\/([^/]+)$/.exec(path))) return rewriteMessage(ctx, keptMessage(ctx, m[1]), body);
  if (method === "DELETE" && (m = /^messages\/([^/]+)$/.exec(path))) return forgetMessage(ctx, keptMessage(ctx, m[1]));
  if (method === "PUT" && (m = /^users\/([^/]+)\/password$/.exec(path))) return setPassword(ctx, userOf(ctx, m[1]), body);
  if (method === "POST" && (m = /^users\/([^/]+)\/identity$/.exec(path))) return fixtureIdentity(ctx, userOf(ctx, m[1]), body);
  throw new ApiError(404, "not_found", "There is no such test hook.");
}

module.exports = { handle };
