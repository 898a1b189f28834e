// The live sockets: registration, fan-out, presence, keep-alive and the frames clients send.
"use strict";

// One text frame, its `type` member first.
function frameText(type, fields) {
  return JSON.stringify({ type, ...fields });
}

class Hub {
  constructor(ctx) {
    this.ctx = ctx;
    this.byDevice = new Map(); // device id -> entry {ws, device, user, origin, lastIn}
    this.timer = setInterval(() => this.keepAlive(), ctx.settings.socketPingMs);
    this.timer.unref();
  }

  get store() { return this.ctx.store; }

  // Runs inside the upgrade callback, in the same turn as the 101: nothing can slip between.
  register(ws, device, origin) {
    const old = this.byDevice.get(device.id);
    const hadSocket = this.isOnline(device.user);
    const entry = { ws, device: device.id, user: device.user, origin, lastIn: Date.now(), replaced: false };
    this.byDevice.set(device.id, entry);
    device.last_seen_at = new Date().toISOString();
    this.ctx.touched();
    if (old) {
      old.replaced = true;
      old.ws.close(1000, "replaced by a newer connection");
    }
    ws.on("message", (data, isBinary) => {
      entry.lastIn = Date.now();
      if (isBinary || this.byDevice.get(entry.device) !== entry) return;
      this.inbound(entry, data.toString("utf8"));
    });
    ws.on("pong", () => { entry.lastIn = Date.now(); });
    ws.on("close", () => this.closed(entry));
    ws.on("error", () => {});
    for (const id of this.store.reach(device.user)) {
      if (id !== device.user) this.send(entry, "presence", { user: id, online: this.isOnline(id) });
    }
    if (!hadSocket && !old) this.presence(device.user, true);
  }

  closed(entry) {
    if (this.byDevice.get(entry.device) !== entry) return;
    this.byDevice.delete(entry.device);
    if (entry.replaced) return;
    if (!this.isOnline(entry.user)) this.presence(entry.user, false);
    this.ctx.calls.dropped(entry.device);
  }

  presence(userId, online) {
    for (const v of this.store.watchers(userId)) this.sendUser(v, "presence", { user: userId, online });
  }

  isOnline(userId) {
    for (const e of this.byDevice.values()) if (e.user === userId) return true;
    return false;
  }

  connected(deviceId) { return this.byDevice.has(deviceId); }

  entriesOf(userId) {
    return [...this.byDevice.values()].filter((e) => e.user === userId);
  }

  // ---- fan-out: each helper sends one frame to a set of sockets and logs it once

  // While held (a request whose changes are not stored yet), frames and closes wait in order.
  hold() { this.holding = []; }

  release() {
    const waiting = this.holding || [];
    this.holding = null;
    for (const action of waiting) action();
  }

  deliver(entries, type, fields) {
    if (this.holding) { this.holding.push(() => this.deliver(entries, type, fields)); return; }
    const text = frameText(type, fields);
    const withheld = this.withheldFrom(entries, type, fields);
    let n = 0;
    for (const e of entries) {
      if (e.ws.readyState !== 1 || withheld.has(e.user)) continue;
      e.ws.send(text);
      n += 1;
    }
    this.ctx.logFrame(type, n);
  }

  // The people a test hook says this frame is withheld from; each rule counts the frames it took.
  withheldFrom(entries, type, fields) {
    const out = new Set();
    const rules = this.ctx.withheld;
    if (!rules || !rules.length) return out;
    for (const rule of rules) {
      if (rule.count < 1 || rule.type !== type || rule.channel !== fields.channel || out.has(rule.user)) continue;
      if (!entries.some((e) => e.user === rule.user)) continue;
      out.add(rule.user);
      rule.count -= 1;
    }
    this.ctx.withheld = rules.filter((rule) => rule.count > 0);
    return out;
  }

  send(entry, type, fields) { this.deliver([entry], type, fields); }

  sendDevice(deviceId, type, fields) {
    const e = this.byDevice.get(deviceId);
    if (e) this.deliver([e], type, fields);
  }

  sendUser(userId, type, fields, exceptDevice = null) {
    this.deliver(this.entriesOf(userId).filter((e) => e.device !== exceptDevice), type, fields);
  }

  sendMembers(channel, type, fields, exceptDevice = null) {
    const users = new Set(channel.members.map((m) => m.user));
    this.deliver([...this.byDevice.values()].filter((e) => users.has(e.user) && e.device !== exceptDevice), type, fields);
  }

  // `channel.changed` names the channel by its id; each member's page fetches its own view.
  channelChanged(channel) {
    this.sendMembers(channel, "channel.changed", { channel: channel.id });
  }

  message(channel, record, type = "message") {
    this.sendMembers(channel, type, { channel: channel.id, message: record });
  }

  // ---- closing

  close(entry, code, reason = "", mode = "close") {
    if (this.holding) { this.holding.push(() => this.close(entry, code, reason, mode)); return; }
    if (mode === "drop") entry.ws.terminate();
    else if (mode === "empty") entry.ws.close();
    else entry.ws.close(code, reason);
  }

  // Revoked from elsewhere: `signed_out` first, then 4401.
  revoke(deviceId, notify) {
    const e = this.byDevice.get(deviceId);
    if (!e) return;
    if (notify) this.send(e, "signed_out", {});
    this.close(e, 4401, "signed out");
  }

  closeOrigin(origin) {
    for (const e of [...this.byDevice.values()]) if (e.origin === origin) this.close(e, 4421, "moved");
  }

  closeAll(code, reason) {
    for (const e of [...this.byDevice.values()]) {
      e.replaced = true; // no presence or call effects from a shutdown or reset
      this.byDevice.delete(e.device);
      this.close(e, code, reason);
    }
  }

  keepAlive() {
    const limit = Date.now() - this.ctx.settings.socketSilenceMs;
    for (const e of [...this.byDevice.values()]) {
      if (e.lastIn < limit) { e.ws.terminate(); continue; }
      if (this.ctx.options.server_pings && e.ws.readyState === 1) e.ws.ping();
    }
  }

  stop() { clearInterval(this.timer); }

  // ---- frames from clients: malformed or unknown frames are ignored silently

  inbound(entry, text) {
    let frame;
    try { frame = JSON.parse(text); } catch (_) { return; }
    if (!frame || typeof frame !== "object" || Array.isArray(frame) || typeof frame.type !== "string") return;
    this.ctx.countFrame(frame.type);
    const calls = this.ctx.calls;
    switch (frame.type) {
      case "ping":
        if (this.ctx.options.answer_pings) this.send(entry, "pong", {});
        break;
      case "typing": this.typing(entry, frame); break;
      case "call.start": calls.start(entry, frame); break;
      case "call.join": calls.join(entry, frame); break;
      case "call.leave": calls.leave(entry, frame); break;
      case "call.decline": calls.decline(entry, frame); break;
      case "signal": calls.signal(entry, frame); break;
      default: break;
    }
  }

  typing(entry, frame) {
    const channel = Number.isSafeInteger(frame.channel) ? this.store.channel(frame.channel) : null;
    if (!channel || !this.store.member(channel, entry.user)) return;
    for (const m of channel.members) {
      if (m.user !== entry.user) this.sendUser(m.user, "typing", { channel: channel.id, user: entry.user });
    }
  }
}

module.exports = { Hub, frameText };
