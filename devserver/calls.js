// The call road: one call per channel, participants by device, a grace period for
// dropped devices, and the relay of sealed signals between listed devices.
"use strict";

class Calls {
  constructor(ctx) {
    this.ctx = ctx;
    this.byChannel = new Map(); // channel id -> call
    this.byDevice = new Map(); // device id -> call
    this.next = 1;
  }

  get hub() { return this.ctx.hub; }
  get store() { return this.ctx.store; }

  record(channelId) {
    const call = this.byChannel.get(channelId);
    return call ? { id: call.id, participants: call.participants.map((p) => ({ device: p.device, user: p.user })) } : null;
  }

  find(id) {
    if (typeof id !== "string") return null;
    for (const call of this.byChannel.values()) if (call.id === id) return call;
    return null;
  }

  // Starts and joins without a ref are malformed and ignored, so every refusal names one.
  refuse(entry, ref, message) {
    this.hub.send(entry, "error", { ref, message });
  }

  start(entry, frame) {
    if (typeof frame.ref !== "string" || !frame.ref) return;
    const channel = Number.isSafeInteger(frame.channel) ? this.store.channel(frame.channel) : null;
    if (!channel || !this.store.member(channel, entry.user)) {
      this.refuse(entry, frame.ref, "You are not in that conversation.");
      return;
    }
    const running = this.byChannel.get(channel.id);
    if (running) {
      this.join(entry, { call: running.id, ref: frame.ref });
      return;
    }
    this.leaveCurrent(entry.device);
    const video = frame.video === true;
    const call = {
      id: "c" + this.next++, channel: channel.id, participants: [{ device: entry.device, user: entry.user }],
      started: Date.now(), starter: entry.user, video, grace: new Map(),
    };
    this.byChannel.set(channel.id, call);
    this.byDevice.set(entry.device, call);
    this.hub.send(entry, "call.joined", { ref: frame.ref, call: this.record(channel.id) });
    this.hub.sendMembers(channel, "call", { channel: channel.id, call: this.record(channel.id) });
    for (const m of channel.members) {
      if (m.user !== entry.user) this.hub.sendUser(m.user, "call.ring", { channel: channel.id, call: call.id, from: entry.user, video });
    }
    const msg = this.store.systemMessage(channel, "call_started", entry.user, { video });
    this.hub.message(channel, msg);
    this.ctx.changed();
  }

  join(entry, frame) {
    if (typeof frame.ref !== "string" || !frame.ref) return;
    const call = this.find(frame.call);
    const channel = call && this.store.channel(call.channel);
    if (!call || !channel || !this.store.member(channel, entry.user)) {
      this.refuse(entry, frame.ref, "That call has ended.");
      return;
    }
    const listed = call.participants.some((p) => p.device === entry.device);
    if (listed) {
      clearTimeout(call.grace.get(entry.device));
      call.grace.delete(entry.device);
    } else {
      if (call.participants.length >= this.ctx.settings.callParticipants) {
        this.refuse(entry, frame.ref, "This call is full.");
        return;
      }
      this.leaveCurrent(entry.device);
      call.participants.push({ device: entry.device, user: entry.user });
      this.byDevice.set(entry.device, call);
    }
    this.hub.send(entry, "call.joined", { ref: frame.ref, call: this.record(channel.id) });
    this.hub.sendMembers(channel, "call", { channel: channel.id, call: this.record(channel.id) });
  }

  leave(entry, frame) {
    const call = this.find(frame.call);
    if (!call || this.byDevice.get(entry.device) !== call) return;
    this.detach(entry.device);
    this.publish(call);
  }

  decline(entry, frame) {
    const call = this.find(frame.call);
    const channel = call && this.store.channel(call.channel);
    if (!channel || !this.store.member(channel, entry.user)) return;
    this.hub.sendMembers(channel, "call.declined", { call: call.id, user: entry.user });
  }

  signal(entry, frame) {
    const call = this.find(frame.call);
    if (!call || typeof frame.to !== "string" || !frame.payload || typeof frame.payload !== "object") return;
    const from = call.participants.some((p) => p.device === entry.device);
    const to = call.participants.some((p) => p.device === frame.to);
    if (!from || !to || call.grace.has(frame.to) || !this.hub.connected(frame.to)) return;
    this.hub.sendDevice(frame.to, "signal", {
      call: call.id, from_device: entry.device, from_user: entry.user, payload: frame.payload,
    });
  }

  // ---- removal, grace and ending

  // Takes a device off its call without telling anyone yet; answers the call it was on.
  detach(deviceId) {
    const call = this.byDevice.get(deviceId);
    if (!call) return null;
    this.byDevice.delete(deviceId);
    clearTimeout(call.grace.get(deviceId));
    call.grace.delete(deviceId);
    call.participants = call.participants.filter((p) => p.device !== deviceId);
    return call;
  }

  // Sends the new participant list, or ends the call when nobody is left.
  publish(call) {
    const channel = this.store.channel(call.channel);
    if (this.byChannel.get(call.channel) !== call) return;
    if (call.participants.length) {
      if (channel) this.hub.sendMembers(channel, "call", { channel: channel.id, call: this.record(channel.id) });
      return;
    }
    this.byChannel.delete(call.channel);
    for (const t of call.grace.values()) clearTimeout(t);
    if (!channel) return;
    this.hub.sendMembers(channel, "call", { channel: channel.id, call: null });
    const seconds = Math.floor((Date.now() - call.started) / 1000);
    const msg = this.store.systemMessage(channel, "call_ended", call.starter, { seconds });
    this.hub.message(channel, msg);
    this.ctx.changed();
  }

  leaveCurrent(deviceId) {
    const call = this.detach(deviceId);
    if (call) this.publish(call);
  }

  // Takes every device of `userId` off the call of `channelId` at once; answers the call when it changed.
  detachUser(channelId, userId) {
    const call = this.byChannel.get(channelId);
    if (!call) return null;
    const devices = call.participants.filter((p) => p.user === userId).map((p) => p.device);
    for (const d of devices) this.detach(d);
    return devices.length ? call : null;
  }

  dropped(deviceId) {
    const call = this.byDevice.get(deviceId);
    if (!call) return;
    clearTimeout(call.grace.get(deviceId)); // a second drop before rejoining starts the period afresh
    const timer = setTimeout(() => {
      if (this.byDevice.get(deviceId) !== call || call.grace.get(deviceId) !== timer) return;
      this.detach(deviceId);
      this.publish(call);
    }, this.ctx.options.call_grace_ms);
    timer.unref();
    call.grace.set(deviceId, timer);
  }

  reset() {
    for (const call of this.byChannel.values()) for (const t of call.grace.values()) clearTimeout(t);
    this.byChannel.clear();
    this.byDevice.clear();
    this.next = 1;
  }
}

module.exports = { Calls };
