// The server's state: accounts, devices, identities, channels, messages and uploads,
// with the seed, the state file and the per-user views the API answers.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");
const { passwordKeys } = require("./public/link.js");

const FORMAT = 1;

const SEED_ORGS = [
  { id: 1, name: "Harbor Analytics", personal: false },
  { id: 2, name: "Omar Haddad", personal: true },
];
const SEED_USERS = [
  { id: 1, name: "Ada Lind", email: "ada@harbor.test", org: 1 },
  { id: 2, name: "Ben Ortiz", email: "ben@harbor.test", org: 1 },
  { id: 3, name: "Cleo Park", email: "cleo@harbor.test", org: 1 },
  { id: 4, name: "Omar Haddad", email: "omar@outside.test", org: 2 },
];

const now = () => new Date().toISOString();
const sha256hex = (data) => crypto.createHash("sha256").update(data).digest("hex");

function defaultPrefs() {
  return { notify_default: "mentions", show_preview: true, play_sound: true };
}

// SHA-256 of the 32 auth-key bytes, as hex: what an account keeps instead of a password.
async function authHash(email, password) {
  const keys = await passwordKeys(email, password);
  return sha256hex(Buffer.from(keys.auth));
}

async function seedData(demoPassword) {
  const hashes = await Promise.all(SEED_USERS.map((u) => authHash(u.email, demoPassword)));
  return {
    format: FORMAT,
    next: { user: SEED_USERS.length + 1, org: SEED_ORGS.length + 1, channel: 1, message: 1, device: 1 },
    orgs: SEED_ORGS.map((o) => ({ ...o })),
    users: SEED_USERS.map((u, i) => ({
      ...u, auth_hash: hashes[i], prefs: defaultPrefs(), lookups: [], identities: [],
    })),
    devices: [],
    channels: [],
    messages: [],
    attachments: [],
  };
}

function initials(name) {
  const words = String(name).trim().split(/\s+/).filter(Boolean);
  if (!words.length) return "";
  const first = [...words[0]][0] || "";
  const last = words.length > 1 ? [...words[words.length - 1]][0] || "" : "";
  return (first + last).toUpperCase();
}

class Store {
  constructor(data, blobDir) {
    this.blobDir = blobDir; // null: blobs live in memory
    this.memoryBlobs = new Map();
    this.load(data);
  }

  load(data) {
    this.data = data;
    this.orgs = new Map(data.orgs.map((o) => [o.id, o]));
    this.users = new Map(data.users.map((u) => [u.id, u]));
    this.devices = new Map(data.devices.map((d) => [d.id, d]));
    this.tokens = new Map(data.devices.map((d) => [d.token_hash, d]));
    this.channels = new Map(data.channels.map((c) => [c.id, c]));
    this.messages = new Map();
    this.byChannel = new Map(data.channels.map((c) => [c.id, []]));
    this.dedupe = new Map();
    for (const m of data.messages) this.indexMessage(m);
    this.attachments = new Map(data.attachments.map((a) => [a.id, a]));
  }

  indexMessage(m) {
    this.messages.set(m.id, m);
    this.byChannel.get(m.channel).push(m);
    if (m.client_id) this.dedupe.set(`${m.channel}|${m.sender}|${m.client_id}`, m);
  }

  // ---- users and reach

  user(id) { return this.users.get(id) || null; }
  userByEmail(email) {
    for (const u of this.users.values()) if (u.email === email) return u;
    return null;
  }
  identity(user) { return user.identities.length ? user.identities[user.identities.length - 1] : null; }
  identityVersion(userId) {
    const u = this.user(userId);
    const id = u && this.identity(u);
    return id ? id.version : 0;
  }

  userRecord(u) {
    const out = { id: u.id, name: u.name, email: u.email, initials: initials(u.name) };
    if (u.org) out.org = u.org;
    const id = this.identity(u);
    if (id) out.identity = { version: id.version, ecdh: id.ecdh, sign: id.sign };
    return out;
  }

  // U, U's organization unless personal, everyone sharing a channel, U's lookups.
  reach(userId) {
    const u = this.user(userId);
    const out = new Set([userId]);
    if (!u) return out;
    const org = u.org && this.orgs.get(u.org);
    if (org && !org.personal) for (const v of this.users.values()) if (v.org === org.id) out.add(v.id);
    for (const c of this.channels.values()) {
      if (c.members.some((m) => m.user === userId)) for (const m of c.members) out.add(m.user);
    }
    for (const id of u.lookups) out.add(id);
    return out;
  }

  // Whether a message of a channel U is a member of names the person: its sender, or the doer
  // or subject of a system message.
  namedToMember(userId, otherId) {
    for (const m of this.data.messages) {
      const c = this.channel(m.channel);
      if (!c || !c.members.some((x) => x.user === userId)) continue;
      if (m.sender === otherId || (m.system && (m.system.by === otherId || m.system.user === otherId))) return true;
    }
    return false;
  }

  watchers(userId) {
    const out = [];
    for (const v of this.users.values()) if (v.id !== userId && this.reach(v.id).has(userId)) out.push(v.id);
    return out;
  }

  usersInReach(userId) {
    return [...this.reach(userId)].sort((a, b) => a - b).map((id) => this.userRecord(this.user(id)));
  }

  // ---- devices and tokens

  newDevice(userId, name) {
    const id = "d" + this.data.next.device++;
    const token = crypto.randomBytes(32).toString("base64url");
    const at = now();
    const device = { id, user: userId, name, token_hash: sha256hex(token), created_at: at, last_seen_at: at };
    this.data.devices.push(device);
    this.devices.set(id, device);
    this.tokens.set(device.token_hash, device);
    return { device, token };
  }

  deviceByToken(token) {
    if (typeof token !== "string" || !token) return null;
    return this.tokens.get(sha256hex(token)) || null;
  }

  removeDevice(id) {
    const d = this.devices.get(id);
    if (!d) return;
    this.devices.delete(id);
    this.tokens.delete(d.token_hash);
    this.data.devices = this.data.devices.filter((x) => x.id !== id);
  }

  deviceRecords(userId, currentId) {
    return this.data.devices
      .filter((d) => d.user === userId)
      .sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0))
      .map((d) => ({ id: d.id, name: d.name, current: d.id === currentId, last_seen_at: d.last_seen_at, created_at: d.created_at }));
  }

  // ---- channels

  channel(id) { return this.channels.get(id) || null; }
  member(channel, userId) { return channel.members.find((m) => m.user === userId) || null; }
  channelsOf(userId) {
    return [...this.channels.values()].filter((c) => this.member(c, userId)).sort((a, b) => a.id - b.id);
  }

  addChannel(c) {
    this.data.channels.push(c);
    this.channels.set(c.id, c);
    this.byChannel.set(c.id, []);
  }

  hasCopy(channel, userId) {
    const idv = this.identityVersion(userId);
    if (!idv) return false;
    return channel.envelopes.some((e) => e.version === channel.key_version && e.recipient === userId &&
      e.recipient_identity_version === idv);
  }

  missingMembers(channel) {
    if (!channel.everyone) return [];
    const out = [];
    for (const u of this.users.values()) {
      if (u.org === channel.organization && !this.member(channel, u.id)) out.push(u.id);
    }
    return out.sort((a, b) => a - b);
  }

  unread(channel, m) {
    let n = 0;
    for (const msg of this.byChannel.get(channel.id)) {
      if (msg.id > m.read && msg.kind === "message" && !msg.deleted && msg.sender !== m.user) n += 1;
    }
    return n;
  }

  newestId(channelId) {
    const list = this.byChannel.get(channelId);
    return list.length ? list[list.length - 1].id : 0;
  }

  view(channel, userId, call) {
    const me = this.member(channel, userId);
    const envelopes = channel.envelopes
      .filter((e) => e.recipient === userId)
      .sort((a, b) => a.version - b.version || a.recipient_identity_version - b.recipient_identity_version);
    const out = {
      id: channel.id,
      uid: channel.uid,
      kind: channel.kind,
      role: me.role,
      members: channel.members.map((m) => ({
        user: m.user, role: m.role, needs_key: !this.hasCopy(channel, m.user),
        awaiting_keys: m.awaiting_keys && m.awaiting_keys.length ? [...m.awaiting_keys] : null,
      })),
      envelopes,
      key_version: channel.key_version,
      meta: channel.meta,
      statements: (channel.statements || []).map((st) => ({ ...st })),
      notify: me.notify,
      unread: this.unread(channel, me),
      last_read_id: me.read,
      last_message_id: channel.last_message_id,
      last_message_at: channel.last_message_at,
      created_at: channel.created_at,
      rotation_needed: channel.rotation_needed,
      everyone: channel.everyone,
      missing_members: this.missingMembers(channel),
      call: call || null,
    };
    if (channel.everyone) {
      const org = this.orgs.get(channel.organization);
      out.organization = { id: org.id, name: org.name, personal: org.personal };
    }
    return out;
  }

  // ---- messages

  addMessage(record) {
    const channel = this.channel(record.channel);
    record.id = this.data.next.message++;
    this.data.messages.push(record);
    this.indexMessage(record);
    if (record.kind !== "reaction") {
      channel.last_message_id = record.id;
      channel.last_message_at = record.created_at;
    }
    return record;
  }

  systemMessage(channel, event, by, extra = {}) {
    return this.addMessage({
      id: 0,
      channel: channel.id,
      kind: "system",
      sender: by,
      sender_identity_version: 0,
      key_version: channel.key_version,
      client_id: "",
      iv: "", ct: "", sig: "",
      attachments: [],
      created_at: now(),
      edited_at: null,
      deleted: false,
      system: {
        event, by, user: extra.user ?? by, video: extra.video ?? false, seconds: extra.seconds ?? 0,
        ...(extra.statement ? { statement: extra.statement } : {}),
      },
    });
  }

  // ---- attachments

  blobPath(id) { return path.join(this.blobDir, id); }

  putBlob(id, bytes) {
    if (this.blobDir) {
      fs.mkdirSync(this.blobDir, { recursive: true, mode: 0o700 });
      fs.writeFileSync(this.blobPath(id), bytes, { mode: 0o600 });
    } else {
      this.memoryBlobs.set(id, Buffer.from(bytes));
    }
  }

  getBlob(id) {
    if (!this.blobDir) return this.memoryBlobs.get(id) || null;
    try { return fs.readFileSync(this.blobPath(id)); } catch (_) { return null; }
  }

  deleteAttachment(id) {
    this.attachments.delete(id);
    this.data.attachments = this.data.attachments.filter((a) => a.id !== id);
    if (this.blobDir) fs.rmSync(this.blobPath(id), { force: true });
    else this.memoryBlobs.delete(id);
  }

  // ---- state file

  snapshot() { return JSON.stringify(this.data); }
}

// Reads a state file; throws with a sentence when it is unusable.
function readStateFile(file) {
  const data = JSON.parse(fs.readFileSync(file, "utf8"));
  if (!data || data.format !== FORMAT) {
    throw new Error(`${file} was written in another format (${data && data.format}); move it away to start afresh.`);
  }
  return data;
}

// Replaces the file atomically, readable by the owner only.
function writeStateFile(file, text) {
  fs.mkdirSync(path.dirname(path.resolve(file)), { recursive: true });
  const temp = `${file}.${process.pid}.tmp`;
  const fd = fs.openSync(temp, "w", 0o600);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temp, file);
}

module.exports = { Store, seedData, defaultPrefs, authHash, readStateFile, writeStateFile, SEED_USERS, now, sha256hex, initials };
