// Account endpoints: bootstrap, identities, the directory, look-ups, preferences,
// devices and error reports.
"use strict";

const v = require("./validate.js");
const { ApiError, bad, notFound } = v;
const { normalEmail } = require("./public/link.js");

const KDF_ALGS = ["lumra-identity/v1", "lumra-password/v1", "PBKDF2-SHA256"];

function ownIdentity(record) {
  return record ? { version: record.version, ecdh: record.ecdh, sign: record.sign, sealed: record.sealed, kdf: record.kdf } : null;
}

function bootstrap(ctx, req) {
  const { store, hub, settings, options } = ctx;
  const me = store.user(req.user);
  const org = me.org ? store.orgs.get(me.org) : null;
  const users = store.usersInReach(req.user);
  return {
    me: { id: me.id, name: me.name, email: me.email },
    organization: org ? { id: org.id, name: org.name, personal: org.personal } : null,
    identity: ownIdentity(store.identity(me)),
    device: req.device,
    prefs: { ...me.prefs },
    ice_servers: settings.iceServers,
    limits: { attachment_bytes: settings.attachmentBytes, call_participants: settings.callParticipants },
    ai: { available: options.ai_available },
    users,
    online: users.map((u) => u.id).filter((id) => hub.isOnline(id)),
    channels: store.channelsOf(req.user).map((c) => store.view(c, req.user, ctx.calls.record(c.id))),
  };
}

// Checks an identity record's members; answers the record to store (without a version).
function identityShape(body) {
  const ecdh = v.spki(body, "ecdh");
  const sign = v.spki(body, "sign");
  const sealed = v.text(body, "sealed", { max: 65536 });
  if (sealed && (!/^[A-Za-z0-9+/]*={0,2}$/.test(sealed) || sealed.length % 4)) throw bad("The member \"sealed\" must be standard base64.");
  const kdfIn = v.object(v.required(body, "kdf"), ["alg", "iterations", "salt"], "The member \"kdf\"");
  const alg = v.text(kdfIn, "alg");
  if (!KDF_ALGS.includes(alg)) throw bad("That key derivation is not known.");
  const kdf = { alg };
  if (alg !== "lumra-identity/v1") kdf.iterations = v.int(kdfIn, "iterations");
  else if (kdfIn.iterations !== undefined || kdfIn.salt !== undefined) throw bad("A derived identity takes no iterations or salt.");
  if (alg === "PBKDF2-SHA256") kdf.salt = v.b64(kdfIn, "salt");
  else if (kdfIn.salt !== undefined) throw bad("Only the legacy derivation takes a salt.");
  return { ecdh, sign, sealed, kdf };
}

// Stores the next identity version and tells the user's devices and everyone who sees them.
function storeIdentity(ctx, userId, record) {
  const { store, hub } = ctx;
  const user = store.user(userId);
  const version = (user.identities.length ? user.identities[user.identities.length - 1].version : 0) + 1;
  const stored = { version, ...record };
  user.identities.push(stored);
  hub.sendUser(userId, "identity", { user: userId });
  for (const w of store.watchers(userId)) hub.sendUser(w, "identity", { user: userId });
  ctx.changed();
  return ownIdentity(stored);
}

function postIdentity(ctx, req) {
  const body = v.object(req.body, ["ecdh", "sign", "sealed", "kdf", "reset", "version"]);
  const reset = v.bool(body, "reset", { optional: true }) === true;
  const record = identityShape(body);
  if (!reset && ctx.store.identity(ctx.store.user(req.user))) {
    throw new ApiError(409, "identity_exists", "You already have keys on this account.");
  }
  return storeIdentity(ctx, req.user, record);
}

function getIdentity(ctx, req) {
  const user = ctx.store.user(req.params.user);
  const record = user && user.identities.find((r) => r.version === req.params.version);
  if (!record) throw notFound("Those keys were not found.");
  if (user.id === req.user) return ownIdentity(record);
  return { version: record.version, ecdh: record.ecdh, sign: record.sign, kdf: { alg: record.kdf.alg } };
}

function directory(ctx, req) {
  return { users: ctx.store.usersInReach(req.user) };
}

// One person by id: anyone in the caller's reach, or named by a message of one of the caller's
// conversations (a member who has left since). Anyone else, and an account that no longer
// exists, is 404, so ids cannot be walked through to read the names of strangers.
function getUser(ctx, req) {
  const { store } = ctx;
  const user = store.user(req.params.user);
  if (!user || !(store.reach(req.user).has(user.id) || store.namedToMember(req.user, user.id))) {
    throw notFound("No such person.");
  }
  return store.userRecord(user);
}

function people(ctx, req) {
  const body = v.object(req.body, ["email"]);
  const email = normalEmail(v.text(body, "email", { max: 320 }));
  const found = ctx.store.userByEmail(email);
  if (!found) throw notFound("No account uses that address.");
  const me = ctx.store.user(req.user);
  if (found.id !== me.id && !me.lookups.includes(found.id)) {
    me.lookups.push(found.id);
    ctx.changed();
  }
  return ctx.store.userRecord(found);
}

const PREF_TYPES = { notify_default: ["mentions", "all", "none"], show_preview: "boolean", play_sound: "boolean" };

function putPrefs(ctx, req) {
  const body = v.object(req.body, Object.keys(PREF_TYPES));
  const keys = Object.keys(body);
  if (!keys.length) throw bad("Name at least one preference.");
  for (const key of keys) {
    const rule = PREF_TYPES[key];
    const ok = Array.isArray(rule) ? rule.includes(body[key]) : typeof body[key] === rule;
    if (!ok) throw bad(`The preference "${key}" has a value it cannot take.`);
  }
  const me = ctx.store.user(req.user);
  Object.assign(me.prefs, body);
  ctx.hub.sendUser(req.user, "prefs", { prefs: { ...me.prefs } }, req.device);
  ctx.changed();
  return { ...me.prefs };
}

function listDevices(ctx, req) {
  return { devices: ctx.store.deviceRecords(req.user, req.device) };
}

// Revokes a device: its token stops at once; its sockets are told and closed.
function revokeDevice(ctx, deviceId, { notify, self }) {
  const { store, hub, calls } = ctx;
  store.removeDevice(deviceId);
  const call = calls.detach(deviceId);
  if (call) calls.publish(call);
  if (self) {
    // The socket open now, not whatever later holds the same id (ids restart after a reset).
    const entry = hub.byDevice.get(deviceId);
    if (entry) {
      const t = setTimeout(() => { if (hub.byDevice.get(deviceId) === entry) hub.close(entry, 4401, "signed out"); }, ctx.settings.selfRevokeCloseMs);
      t.unref();
    }
  } else {
    hub.revoke(deviceId, notify);
  }
  ctx.changed();
}

function deleteDevice(ctx, req) {
  if (req.body !== undefined && req.body !== null) v.object(req.body, []);
  const device = ctx.store.devices.get(req.params.device);
  if (!device || device.user !== req.user) throw notFound("That device was not found.");
  revokeDevice(ctx, device.id, { notify: true, self: device.id === req.device });
  return {};
}

const REPORT_KEYS = ["reference", "detail", "kind", "message_shown", "stack", "source", "where"];

function postError(ctx, req) {
  const body = v.object(req.body, REPORT_KEYS, "The error report");
  for (const key of REPORT_KEYS) v.text(body, key, { optional: true, max: 65536 });
  ctx.errors.push({ ...body, user: req.user, device: req.device, at: new Date().toISOString() });
  if (ctx.errors.length > 500) ctx.errors.splice(0, ctx.errors.length - 500);
  ctx.log(`error report ${JSON.stringify(body.reference || "")} kind ${JSON.stringify(body.kind || "")}`);
  return {};
}

const routes = [
  ["GET", "bootstrap", bootstrap],
  ["POST", "identity", postIdentity],
  ["GET", "identities/:user/:version", getIdentity],
  ["GET", "directory", directory],
  ["GET", "users/:user", getUser],
  ["POST", "people", people],
  ["PUT", "prefs", putPrefs],
  ["GET", "devices", listDevices],
  ["DELETE", "devices/:device", deleteDevice],
  ["POST", "errors", postError],
];

module.exports = { routes, storeIdentity, identityShape, revokeDevice };
