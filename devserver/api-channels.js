// Channel endpoints: creation, rename, notification level, read points, key rotation,
// envelopes and membership.
"use strict";

const v = require("./validate.js");
const { ApiError, bad, notFound, forbidden } = v;
const { now } = require("./store.js");

const keyChanged = () => new ApiError(409, "key_changed", "Someone else replaced this conversation's key first.");
const identityChanged = () => new ApiError(409, "identity_changed", "Your keys changed on another device. Try again.");
const rotationNeeded = () => new ApiError(409, "rotation_needed", "This conversation's key has to be replaced first.");

// The caller's channel, or 404 for an unknown channel and for one the caller is not in.
function memberChannel(store, id, userId) {
  const channel = store.channel(id);
  if (!channel || !store.member(channel, userId)) throw notFound("You are not in that conversation.");
  return channel;
}

function ownerOf(store, channel, userId, message) {
  if (store.member(channel, userId).role !== "owner") throw forbidden(message);
}

function requireIdentity(store, userId) {
  const idv = store.identityVersion(userId);
  if (!idv) throw bad("Set up your keys before starting a conversation.");
  return idv;
}

// Checks a list of envelopes: shapes first, then versions and identities. Answers the copies to store.
// A recipient outside `recipients` is a conflict (someone left meanwhile) unless `strict`.
function checkEnvelopes(store, raw, { lo, hi, recipients, caller, removed = null, strict = false }) {
  if (!Array.isArray(raw)) throw bad("The member \"envelopes\" must be a list.");
  if (raw.length > 10000) throw bad("Too many envelopes.");
  const list = raw.map((e) => v.envelopeShape(e));
  const callerIdv = store.identityVersion(caller);
  for (const e of list) {
    if (removed !== null && e.recipient === removed) throw bad("The new key must not be wrapped for the person being removed.");
    if (e.version < lo || e.version > hi) {
      throw bad(lo === hi ? `An envelope's version must be ${lo}.` : `An envelope's version must be between ${lo} and ${hi}.`);
    }
    if (!recipients.has(e.recipient)) {
      if (strict) throw bad("An envelope is addressed to someone else.");
      throw keyChanged();
    }
    if (e.recipient_identity_version !== store.identityVersion(e.recipient)) throw keyChanged();
    if (!callerIdv || e.wrapper_identity_version !== callerIdv) throw identityChanged();
  }
  return list.map((e) => ({ ...e, wrapped_by: caller }));
}

// Stores new copies (the first copy of a version, recipient and identity version wins) and
// settles versions owed to their recipients.
function storeEnvelopes(channel, list) {
  for (const e of list) {
    const dup = channel.envelopes.some((x) => x.version === e.version && x.recipient === e.recipient &&
      x.recipient_identity_version === e.recipient_identity_version);
    if (!dup) channel.envelopes.push(e);
    const m = channel.members.find((x) => x.user === e.recipient);
    if (m && m.awaiting_keys) {
      m.awaiting_keys = m.awaiting_keys.filter((k) => k !== e.version);
      if (!m.awaiting_keys.length) m.awaiting_keys = null;
    }
  }
}

// A membership statement, sealed and signed by the member who made the change. The server only
// keeps it, in order, with the sender's id and identity version; every page checks it.
function statementOf(store, raw, userId) {
  v.object(raw, ["v", "id", "iv", "ct", "sig"], "The statement");
  const version = v.int(raw, "v");
  const id = v.text(raw, "id", { min: 1, max: 64 });
  const s = v.sealed({ iv: raw.iv, ct: raw.ct, sig: raw.sig }, "The statement");
  return { v: version, id, by: userId, idv: store.identityVersion(userId), iv: s.iv, ct: s.ct, sig: s.sig };
}

function keepStatement(channel, statement) {
  if (!statement) return;
  if (!channel.statements) channel.statements = [];
  if (channel.statements.length >= 10000) throw bad("This conversation holds too many membership statements.");
  channel.statements.push(statement);
}

function sealedMeta(store, payload, version, userId) {
  const s = v.sealed(payload, "The member \"meta\"");
  return { v: version, by: userId, idv: store.identityVersion(userId), iv: s.iv, ct: s.ct, sig: s.sig };
}

// The shape and accept-once rule of a rotation; answers what applyRotation needs.
function checkRotation(store, channel, body, caller, removed = null) {
  v.object(body, ["version", "envelopes", "meta"], "The rotation");
  const version = v.int(body, "version");
  const envelopes = v.list(body, "envelopes");
  let meta = null;
  if (channel.kind === "channel") {
    if (body.meta === undefined) throw bad("A channel's new key needs its sealed name.");
    v.sealed(body.meta, "The member \"meta\"");
  }
  if (version !== channel.key_version + 1) throw keyChanged();
  const recipients = new Set(channel.members.map((m) => m.user).filter((u) => u !== removed));
  const list = checkEnvelopes(store, envelopes, { lo: version, hi: version, recipients, caller, removed });
  if (channel.kind === "channel") meta = sealedMeta(store, body.meta, version, caller);
  return { version, list, meta };
}

function applyRotation(store, channel, rotation) {
  channel.key_version = rotation.version;
  channel.rotation_needed = false;
  if (rotation.meta) channel.meta = rotation.meta;
  for (const m of channel.members) {
    if (!store.identityVersion(m.user)) m.awaiting_keys = [...(m.awaiting_keys || []), rotation.version];
  }
  storeEnvelopes(channel, rotation.list);
}

function view(ctx, channel, userId) {
  return ctx.store.view(channel, userId, ctx.calls.record(channel.id));
}

// ---- handlers

function listChannels(ctx, req) {
  return { channels: ctx.store.channelsOf(req.user).map((c) => view(ctx, c, req.user)) };
}

function getChannel(ctx, req) {
  return view(ctx, memberChannel(ctx.store, req.params.id, req.user), req.user);
}

function createChannel(ctx, req) {
  const { store, hub } = ctx;
  const body = v.object(req.body, ["kind", "uid", "members", "envelopes", "everyone", "meta", "statement"]);
  const kind = v.text(body, "kind");
  if (kind !== "channel" && kind !== "direct") throw bad("The member \"kind\" must be \"channel\" or \"direct\".");
  const uid = v.text(body, "uid");
  if (!v.UUID.test(uid)) throw bad("The member \"uid\" must be a UUID.");
  const rawMembers = v.list(body, "members", { max: 1000 });
  const envelopes = v.list(body, "envelopes");
  const everyone = v.bool(body, "everyone", { optional: true }) === true;
  if (kind === "channel" && body.meta === undefined) throw bad("A channel needs its sealed name.");
  if (kind === "channel") v.sealed(body.meta, "The member \"meta\"");
  for (const c of store.channels.values()) if (c.uid === uid) throw bad("Another conversation already uses that uid.");
  requireIdentity(store, req.user);
  const reach = store.reach(req.user);
  const members = [];
  for (const id of rawMembers) {
    if (!v.isInt(id)) throw bad("The member \"members\" must list user ids.");
    if (!store.user(id) || !reach.has(id)) throw notFound("One of those people was not found.");
    if (id !== req.user && !members.includes(id)) members.push(id);
  }
  const creator = store.user(req.user);
  const org = creator.org ? store.orgs.get(creator.org) : null;
  if (kind === "direct") {
    if (members.length !== 1) throw bad("A direct conversation is with exactly one other person.");
    if (everyone) throw bad("Only a channel can be for everyone.");
    if (!store.identityVersion(members[0])) throw bad("That person has not set up their keys yet.");
    for (const c of store.channels.values()) {
      if (c.kind === "direct" && c.members.length === 2 && store.member(c, req.user) && store.member(c, members[0])) {
        return view(ctx, c, req.user);
      }
    }
  }
  if (everyone && (!org || org.personal)) throw bad("A channel for everyone needs an organization.");
  const list = checkEnvelopes(store, envelopes, { lo: 1, hi: 1, recipients: new Set([req.user, ...members]), caller: req.user, strict: true });
  const statement = body.statement === undefined ? null : statementOf(store, body.statement, req.user);

  const at = now();
  const channel = {
    id: store.data.next.channel++, uid, kind, created_at: at, key_version: 1, rotation_needed: false,
    everyone, organization: everyone ? org.id : null, meta: kind === "channel" ? sealedMeta(store, body.meta, 1, req.user) : null,
    members: [req.user, ...members].map((user, i) => ({
      user, role: i === 0 ? "owner" : "member", awaiting_keys: store.identityVersion(user) ? null : [1], read: 0, notify: "default",
    })),
    envelopes: [], last_message_id: null, last_message_at: null,
  };
  store.addChannel(channel);
  storeEnvelopes(channel, list);
  keepStatement(channel, statement);
  const msg = kind === "channel" ? store.systemMessage(channel, "created", req.user, { statement: statement && statement.id }) : null;
  for (const m of channel.members) m.read = store.newestId(channel.id);
  hub.channelChanged(channel);
  if (msg) hub.message(channel, msg);
  ctx.changed();
  return view(ctx, channel, req.user);
}

function renameChannel(ctx, req) {
  const { store, hub } = ctx;
  const channel = memberChannel(store, req.params.id, req.user);
  const body = v.object(req.body, ["key_version", "meta"]);
  const version = v.int(body, "key_version");
  v.sealed(v.required(body, "meta"), "The member \"meta\"");
  ownerOf(store, channel, req.user, "Only an owner can rename this channel.");
  if (channel.kind !== "channel") throw bad("A direct conversation has no name.");
  if (channel.rotation_needed) throw rotationNeeded();
  if (version !== channel.key_version) throw keyChanged();
  requireIdentity(store, req.user);
  channel.meta = sealedMeta(store, body.meta, version, req.user);
  const msg = store.systemMessage(channel, "renamed", req.user);
  hub.channelChanged(channel);
  hub.message(channel, msg);
  ctx.changed();
  return view(ctx, channel, req.user);
}

function setNotify(ctx, req) {
  const { store, hub } = ctx;
  const channel = memberChannel(store, req.params.id, req.user);
  const body = v.object(req.body, ["notify"]);
  const level = v.text(body, "notify");
  if (!["default", "all", "mentions", "none"].includes(level)) throw bad("The level must be default, all, mentions or none.");
  store.member(channel, req.user).notify = level;
  const fresh = view(ctx, channel, req.user);
  hub.sendUser(req.user, "channel.changed", { channel: channel.id }, req.device);
  ctx.changed();
  return fresh;
}

function markRead(ctx, req) {
  const { store, hub } = ctx;
  const channel = memberChannel(store, req.params.id, req.user);
  const body = v.object(req.body, ["message"]);
  const id = v.int(body, "message", { min: 0 });
  const me = store.member(channel, req.user);
  const point = Math.max(me.read, Math.min(id, store.newestId(channel.id)));
  if (point !== me.read) {
    me.read = point;
    hub.sendUser(req.user, "read", { channel: channel.id, message: point }, req.device);
    ctx.changed();
  }
  return view(ctx, channel, req.user);
}

function rotateKey(ctx, req) {
  const { store, hub } = ctx;
  const channel = memberChannel(store, req.params.id, req.user);
  const rotation = checkRotation(store, channel, req.body, req.user);
  applyRotation(store, channel, rotation);
  hub.channelChanged(channel);
  ctx.changed();
  return view(ctx, channel, req.user);
}

function addEnvelopes(ctx, req) {
  const { store, hub } = ctx;
  const channel = memberChannel(store, req.params.id, req.user);
  const body = v.object(req.body, ["envelopes"]);
  const recipients = new Set(channel.members.map((m) => m.user));
  const list = checkEnvelopes(store, v.list(body, "envelopes"), { lo: 1, hi: channel.key_version, recipients, caller: req.user });
  storeEnvelopes(channel, list);
  hub.channelChanged(channel);
  ctx.changed();
  return view(ctx, channel, req.user);
}

function addMembers(ctx, req) {
  const { store, hub } = ctx;
  const channel = memberChannel(store, req.params.id, req.user);
  const body = v.object(req.body, ["members", "statement"]);
  const entries = v.list(body, "members", { max: 1000 });
  const statement = body.statement === undefined ? null : statementOf(ctx.store, body.statement, req.user);
  if (!entries.length) throw bad("Name at least one person to add.");
  ownerOf(store, channel, req.user, "Only an owner can add people to this channel.");
  if (channel.kind !== "channel") throw bad("People cannot be added to a direct conversation.");
  const reach = store.reach(req.user);
  const seen = new Set();
  const plans = [];
  for (const entry of entries) {
    v.object(entry, ["user", "envelopes", "history"], "A member entry");
    const user = v.int(entry, "user");
    const hasEnvelopes = entry.envelopes !== undefined;
    if (hasEnvelopes === (entry.history !== undefined)) throw bad("A member entry holds either envelopes or history.");
    if (!hasEnvelopes) v.bool(entry, "history");
    if (seen.has(user)) throw bad("A person is named twice.");
    seen.add(user);
    plans.push({ user, entry, hasEnvelopes });
  }
  for (const p of plans) if (!store.user(p.user) || !reach.has(p.user)) throw notFound("One of those people was not found.");
  for (const p of plans) {
    if (store.member(channel, p.user)) throw new ApiError(409, "already_member", "That person is already in this conversation.");
  }
  for (const p of plans) {
    p.list = p.hasEnvelopes
      ? checkEnvelopes(store, p.entry.envelopes, { lo: 1, hi: channel.key_version, recipients: new Set([p.user]), caller: req.user, strict: true })
      : [];
  }
  const msgs = [];
  for (const p of plans) {
    let awaiting = null;
    if (!p.hasEnvelopes) {
      awaiting = p.entry.history ? Array.from({ length: channel.key_version }, (_, i) => i + 1) : [channel.key_version];
    }
    channel.members.push({ user: p.user, role: "member", awaiting_keys: awaiting, read: 0, notify: "default" });
    storeEnvelopes(channel, p.list);
    msgs.push(store.systemMessage(channel, "member_added", req.user, { user: p.user, statement: statement && statement.id }));
    store.member(channel, p.user).read = store.newestId(channel.id);
  }
  keepStatement(channel, statement);
  hub.channelChanged(channel);
  for (const msg of msgs) hub.message(channel, msg);
  ctx.changed();
  return view(ctx, channel, req.user);
}

function removeMember(ctx, req) {
  const { store, hub, calls } = ctx;
  const channel = memberChannel(store, req.params.id, req.user);
  const target = req.params.user;
  const leaving = target === req.user;
  let rotation = null;
  let statement = null;
  if (leaving) {
    const body = req.body === undefined ? {} : v.object(req.body, ["statement"]);
    if (body.statement !== undefined) statement = statementOf(store, body.statement, req.user);
    if (channel.everyone) {
      throw new ApiError(403, "cannot_leave", "Everyone at your organization is in this channel, so it cannot be left.");
    }
    if (channel.kind === "direct") throw new ApiError(403, "cannot_leave", "A direct conversation cannot be left.");
  } else {
    const body = v.object(req.body === undefined ? {} : req.body, ["rotation", "statement"]);
    ownerOf(store, channel, req.user, "Only an owner can remove people from this channel.");
    if (channel.kind !== "channel") throw forbidden("Nobody can be removed from a direct conversation.");
    if (!store.member(channel, target)) throw notFound("That person is not in this conversation.");
    const user = store.user(target);
    if (channel.everyone && user && user.org === channel.organization) {
      throw new ApiError(403, "cannot_remove", "Everyone at the organization belongs in this channel, so they cannot be removed.");
    }
    if (body.rotation === undefined) throw bad("Removing someone needs a new key for the others.");
    rotation = checkRotation(store, channel, body.rotation, req.user, target);
    if (body.statement !== undefined) statement = statementOf(store, body.statement, req.user);
  }

  channel.members = channel.members.filter((m) => m.user !== target);
  if (channel.members.length && !channel.members.some((m) => m.role === "owner")) channel.members[0].role = "owner";
  if (rotation) applyRotation(store, channel, rotation);
  else if (channel.members.length) channel.rotation_needed = true;
  keepStatement(channel, statement);
  const call = calls.detachUser(channel.id, target);
  const msg = store.systemMessage(channel, leaving ? "member_left" : "member_removed", req.user, { user: target, statement: statement && statement.id });
  for (const d of hub.entriesOf(target)) hub.send(d, "channel.removed", { channel: channel.id, reason: leaving ? "left" : "removed" });
  hub.channelChanged(channel);
  hub.message(channel, msg);
  if (call) calls.publish(call);
  ctx.changed();
  return leaving ? {} : view(ctx, channel, req.user);
}

// A statement on its own: a member confirming someone the server listed.
function addStatement(ctx, req) {
  const { store, hub } = ctx;
  const channel = memberChannel(store, req.params.id, req.user);
  const body = v.object(req.body, ["statement"]);
  keepStatement(channel, statementOf(store, v.required(body, "statement"), req.user));
  hub.channelChanged(channel);
  ctx.changed();
  return view(ctx, channel, req.user);
}

const routes = [
  ["GET", "channels", listChannels],
  ["POST", "channels", createChannel],
  ["GET", "channels/:id", getChannel],
  ["PATCH", "channels/:id", renameChannel],
  ["PUT", "channels/:id/notify", setNotify],
  ["POST", "channels/:id/read", markRead],
  ["POST", "channels/:id/keys", rotateKey],
  ["POST", "channels/:id/envelopes", addEnvelopes],
  ["POST", "channels/:id/members", addMembers],
  ["POST", "channels/:id/statements", addStatement],
  ["DELETE", "channels/:id/members/:user", removeMember],
];

module.exports = { routes, memberChannel, keyChanged, identityChanged, rotationNeeded };
