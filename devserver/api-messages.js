// Message endpoints (paging, sending, editing, deleting), attachments and the assistant.
"use strict";

const crypto = require("node:crypto");
const v = require("./validate.js");
const { ApiError, bad, notFound, forbidden } = v;
const { now } = require("./store.js");
const { memberChannel, keyChanged, identityChanged, rotationNeeded } = require("./api-channels.js");

const MAX_AFTER = 200;

// A reply whose HTTP answer and the sending device's echo may be ordered on purpose.
class Reply {
  constructor(body, { status = 200, raw = null, delayMs = 0, after = null } = {}) {
    Object.assign(this, { body, status, raw, delayMs, after });
  }
}

function decimal(text, name, min) {
  if (!/^[0-9]{1,15}$/.test(text)) throw bad(`The query value "${name}" must be a whole number.`);
  const n = Number(text);
  if (n < min) throw bad(`The query value "${name}" must be at least ${min}.`);
  return n;
}

function listMessages(ctx, req) {
  const { store } = ctx;
  const channel = memberChannel(store, req.params.id, req.user);
  const q = req.query;
  for (const key of q.keys()) {
    if (!["before", "after", "limit"].includes(key) || q.getAll(key).length > 1) throw bad("That page query is not understood.");
  }
  const all = store.byChannel.get(channel.id);
  if (q.has("before") && q.has("after")) throw bad("Ask for messages before or after an id, not both.");
  if (q.has("limit") && !q.has("after")) throw bad("A limit goes with after.");
  if (q.has("after")) {
    const after = decimal(q.get("after"), "after", 0);
    const limit = q.has("limit") ? Math.min(decimal(q.get("limit"), "limit", 1), MAX_AFTER) : MAX_AFTER;
    const newer = all.filter((m) => m.id > after);
    return { messages: newer.slice(0, limit), has_more: newer.length > limit };
  }
  const size = ctx.options.page_size;
  const before = q.has("before") ? decimal(q.get("before"), "before", 1) : Infinity;
  const older = all.filter((m) => m.id < before);
  return { messages: older.slice(Math.max(0, older.length - size)), has_more: older.length > size };
}

function sealedFields(body) {
  return {
    key_version: v.int(body, "key_version"),
    sender_identity_version: v.int(body, "sender_identity_version"),
    iv: v.b64(body, "iv", { bytes: 12 }),
    ct: v.b64(body, "ct"),
    sig: v.b64(body, "sig"),
  };
}

function versionChecks(store, channel, fields, userId) {
  if (channel.rotation_needed) throw rotationNeeded();
  if (fields.key_version !== channel.key_version) throw keyChanged();
  if (fields.sender_identity_version !== store.identityVersion(userId)) throw identityChanged();
}

// Checks a sealed message or reaction from `user` and stores it. Answers { record, fresh }: a
// repeated client id gives the record stored the first time, not fresh.
function storeMessage(ctx, channel, user, reqBody) {
  const { store } = ctx;
  const body = v.object(reqBody, ["client_id", "key_version", "sender_identity_version", "iv", "ct", "sig",
    "attachments", "kind", "notify"]);
  const clientId = v.text(body, "client_id", { min: 1, max: 64 });
  const fields = sealedFields(body);
  const attachments = v.list(body, "attachments", { max: 100 });
  for (const a of attachments) if (typeof a !== "string") throw bad("The member \"attachments\" must list file ids.");
  const kind = v.text(body, "kind");
  if (kind !== "message" && kind !== "reaction") throw bad("The member \"kind\" must be \"message\" or \"reaction\".");
  const notify = v.object(v.required(body, "notify"), ["m", "e"], "The member \"notify\"");
  const mentioned = v.list(notify, "m");
  if (!mentioned.every(v.isInt)) throw bad("The mentioned people must be user ids.");
  v.bool(notify, "e");

  const repeat = store.dedupe.get(`${channel.id}|${user}|${clientId}`);
  if (repeat) return { record: repeat, fresh: false };
  versionChecks(store, channel, fields, user);
  const uploads = attachments.map((id) => store.attachments.get(id.toLowerCase()));
  const distinct = new Set(attachments.map((id) => id.toLowerCase()));
  if (distinct.size !== attachments.length ||
      uploads.some((a) => !a || a.user !== user || a.channel !== channel.id || a.message !== null)) {
    throw bad("A file of this message was not uploaded to this conversation, or is already used.");
  }

  const record = store.addMessage({
    id: 0, channel: channel.id, kind, sender: user, ...fields, client_id: clientId,
    attachments: [...attachments], created_at: now(), edited_at: null, deleted: false,
  });
  for (const a of uploads) a.message = record.id;
  store.member(channel, user).read = record.id;
  ctx.changed();
  return { record, fresh: true };
}

function postMessage(ctx, req) {
  const { hub } = ctx;
  const channel = memberChannel(ctx.store, req.params.id, req.user);
  const { record, fresh } = storeMessage(ctx, channel, req.user, req.body);
  if (!fresh) return record;

  const { echo_order: order, echo_gap_ms: gap } = ctx.options;
  if (order === "answer_first") {
    hub.sendMembers(channel, "message", { channel: channel.id, message: record }, req.device);
    return new Reply(record, {
      after: () => {
        const send = () => hub.sendDevice(req.device, "message", { channel: channel.id, message: record });
        if (gap > 0) setTimeout(send, gap); else send();
      },
    });
  }
  hub.message(channel, record);
  return new Reply(record, { delayMs: gap });
}

function messageOf(ctx, req) {
  const msg = ctx.store.messages.get(req.params.id);
  if (!msg) throw notFound("That message was not found.");
  const channel = memberChannel(ctx.store, msg.channel, req.user);
  return { msg, channel };
}

function editMessage(ctx, req) {
  const { store, hub } = ctx;
  const { msg, channel } = messageOf(ctx, req);
  const body = v.object(req.body, ["key_version", "sender_identity_version", "iv", "ct", "sig"]);
  const fields = sealedFields(body);
  if (msg.sender !== req.user) throw forbidden("Only the sender can edit a message.");
  if (msg.kind !== "message") throw bad("Only messages can be edited.");
  if (msg.deleted) throw notFound("That message was deleted.");
  versionChecks(store, channel, fields, req.user);
  Object.assign(msg, fields, { edited_at: now() });
  hub.message(channel, msg, "message.update");
  ctx.changed();
  return msg;
}

function deleteMessage(ctx, req) {
  const { store, hub } = ctx;
  const { msg, channel } = messageOf(ctx, req);
  if (req.body !== undefined && req.body !== null) v.object(req.body, []);
  if (msg.sender !== req.user && store.member(channel, req.user).role !== "owner") {
    throw forbidden("Only the sender or an owner can delete this message.");
  }
  if (msg.deleted) return msg;
  for (const id of msg.attachments) store.deleteAttachment(id.toLowerCase());
  Object.assign(msg, { deleted: true, iv: "", ct: "", sig: "", attachments: [] });
  hub.message(channel, msg, "message.update");
  ctx.changed();
  return msg;
}

// ---- attachments

function upload(ctx, req) {
  const { store } = ctx;
  const channel = memberChannel(store, req.params.id, req.user);
  const id = crypto.randomUUID();
  const record = { id, channel: channel.id, user: req.user, size: req.raw.length, created_at: now(), message: null };
  store.putBlob(id, req.raw);
  store.data.attachments.push(record);
  store.attachments.set(id, record);
  ctx.changed();
  return { id, size: record.size, created_at: record.created_at };
}

function download(ctx, req) {
  const { store } = ctx;
  const a = store.attachments.get(req.params.file.toLowerCase());
  const channel = a && store.channel(a.channel);
  if (!channel || !store.member(channel, req.user)) throw notFound("That file is no longer available.");
  const bytes = store.getBlob(a.id);
  if (!bytes) throw notFound("That file is no longer available.");
  return new Reply(null, { raw: bytes });
}

// Uploads never attached to a message go after an hour.
function sweepUploads(ctx, maxAgeMs = 3600000) {
  const limit = new Date(Date.now() - maxAgeMs).toISOString();
  let removed = 0;
  for (const a of [...ctx.store.attachments.values()]) {
    if (a.message === null && a.created_at < limit) { ctx.store.deleteAttachment(a.id); removed += 1; }
  }
  if (removed) ctx.changed();
  return removed;
}

// ---- the assistant

function aiReply(ctx, req) {
  const { store } = ctx;
  const body = v.object(req.body, ["channel", "message", "text"]);
  const channelId = v.int(body, "channel");
  const messageId = v.int(body, "message");
  const text = v.text(body, "text", { max: 8000 });
  if (!ctx.options.ai_available) throw new ApiError(503, "ai_unavailable", "The assistant is not available on this server.");
  const channel = memberChannel(store, channelId, req.user);
  const msg = store.messages.get(messageId);
  if (!msg || msg.channel !== channel.id || msg.sender !== req.user || msg.kind !== "message") {
    throw notFound("That message was not found.");
  }
  const quoted = [...text].slice(0, 200).join("");
  return new Reply({ reply: `Lumra AI (development server) read your message: "${quoted}"` }, { delayMs: ctx.options.ai_delay_ms });
}

const routes = [
  ["GET", "channels/:id/messages", listMessages],
  ["POST", "channels/:id/messages", postMessage],
  ["PATCH", "messages/:id", editMessage],
  ["DELETE", "messages/:id", deleteMessage],
  ["POST", "channels/:id/attachments", upload, { raw: true }],
  ["GET", "attachments/:file", download],
  ["POST", "ai/reply", aiReply],
];

module.exports = { routes, Reply, sweepUploads, storeMessage };
