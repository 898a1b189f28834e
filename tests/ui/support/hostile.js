// A hostile chat server for page tests: the development server, with chosen answers rewritten,
// invented or held back in front of the page, and every request the page made recorded.
//
//   const { Hostile } = require('./support/hostile');
//   const hostile = new Hostile(new NativeBridge({ server: server.origins.base, link: 'hook' }));
//   // or, with a signed-in page: signedInPage(browser, site, server, email, { prepare: (b) => { hostile = new Hostile(b); } })
//
//   Answers of `api` calls (method and path as the page names them; a path is a text that must
//   match exactly or a RegExp), applied in the order they were added:
//     hostile.rewrite('GET', 'directory', (body, request) => { ...; return body; });
//         the server answers first; the function gets a copy of the body (and request:
//         { method, path, body, status }) and returns the body the page receives (or a
//         { status, body } object through `hostile.reply(status, body)`).
//     hostile.answer('GET', /^identities\/2\/9$/, { version: 9, ecdh, sign });
//         the page gets this body with status 200; the server never hears of the request.
//         `answer(method, path, hostile.reply(404, {...}))` answers another status.
//     const held = hostile.hold('GET', 'directory');
//         the next matching request reaches the server at once, but its answer is kept until
//         `held.release()`; `await held.reached` resolves with the request once it came.
//     Each of these returns a handle: `{ remove() }`, and `{ times: n }` as the last argument
//     makes a rule lapse after n uses.
//
//   Socket frames (the `chat` events the page reads):
//     hostile.rewriteFrame('message', (frame) => frame);   // return null to drop the frame
//     await hostile.push({ type: 'identity', user: 2 });   // a frame the server never sent
//
//   What the page sent: hostile.requests (every api call, in order, as { method, path, body }),
//   hostile.sent('POST', /envelopes$/) (the bodies of matching calls).
//   What the page was sent: hostile.received (every frame handed to the page, parsed, after the
//   rewrites), hostile.records(channel) (the message records among them, as the page got them:
//   what a server that keeps them can send again).
//
//   The server's claims about membership and people, in every answer that carries them:
//     hostile.rewriteChannel(7, (record) => ({ ...record, members: [...record.members, extra] }));
//     hostile.rewritePerson(3, (user) => ({ ...user, identity: keysTheServerMade }));
//   The server's view of what the page sent: copiesFor(hostile.requests, uid, made) lists every
//   key copy that opens with the private key of `made` (keys the server, or a removed member, holds).
//
// Rewrites only change what the page receives: the server's own state stays honest unless the
// test changes it through the server's test hooks.
'use strict';

const { Refusal, defer } = require('./native-bridge');
const { openEnvelope } = require('./oracle');

function matches(rule, method, path) {
  if (rule.method !== method) return false;
  return typeof rule.path === 'string' ? rule.path === path : rule.path.test(path);
}

function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

const REPLY = Symbol('reply');

class Hostile {
  constructor(bridge) {
    if (!bridge.server) throw new Error('the hostile layer stands in front of a development-server bridge');
    this.bridge = bridge;
    this.rules = [];
    this.frameRules = [];
    this.requests = [];
    this.received = [];
    bridge.on('api', (args, call) => this.api(args, call));
    const emit = bridge.emit.bind(bridge);
    this.emitToPage = emit;
    bridge.emit = (name, payload) => (name === 'chat' ? this.frame(payload) : emit(name, payload));
  }

  reply(status, body) {
    return { [REPLY]: true, status, body };
  }

  add(rule, options = {}) {
    rule.times = options.times === undefined ? Infinity : options.times;
    this.rules.push(rule);
    return { remove: () => { this.rules = this.rules.filter((r) => r !== rule); } };
  }

  rewrite(method, path, change, options) {
    return this.add({ kind: 'rewrite', method, path, change }, options);
  }

  answer(method, path, body, options) {
    return this.add({ kind: 'answer', method, path, body }, options);
  }

  hold(method, path) {
    const reached = defer();
    const released = defer();
    const handle = this.add({ kind: 'hold', method, path, reached, released }, { times: 1 });
    return { reached: reached.promise, release: () => released.resolve(), remove: handle.remove };
  }

  rewriteFrame(type, change, options = {}) {
    const rule = { type, change, times: options.times === undefined ? Infinity : options.times };
    this.frameRules.push(rule);
    return { remove: () => { this.frameRules = this.frameRules.filter((r) => r !== rule); } };
  }

  push(frame) {
    if (typeof frame !== 'string') this.received.push(clone(frame));
    return this.emitToPage('chat', typeof frame === 'string' ? frame : JSON.stringify(frame));
  }

  records(channel) {
    return this.received.filter((f) => (f.type === 'message' || f.type === 'message.update') && f.channel === channel && f.message)
      .map((f) => clone(f.message));
  }

  rewriteChannel(id, change) {
    const one = (record) => (record && record.id === id ? change(record) : record);
    this.rewrite('GET', `channels/${id}`, (body) => one(body));
    this.rewrite('GET', 'channels', (body) => ({ ...body, channels: body.channels.map(one) }));
    this.rewrite('GET', 'bootstrap', (body) => ({ ...body, channels: body.channels.map(one) }));
  }

  rewritePerson(userId, change) {
    const users = (list) => list.map((u) => (u.id === userId ? change(u) : u));
    this.rewrite('GET', 'directory', (body) => ({ ...body, users: users(body.users) }));
    this.rewrite('GET', 'bootstrap', (body) => ({ ...body, users: users(body.users) }));
  }

  sent(method, path) {
    return this.requests.filter((r) => matches({ method, path }, r.method, r.path)).map((r) => r.body);
  }

  take(method, path) {
    const found = this.rules.filter((rule) => rule.times > 0 && matches(rule, method, path));
    for (const rule of found) rule.times -= 1;
    this.rules = this.rules.filter((rule) => rule.times > 0);
    return found;
  }

  async api(args, call) {
    const method = args && args.method;
    const path = args && args.path;
    const request = { method, path, body: clone(args && args.body) };
    this.requests.push(request);
    const rules = this.take(method, path);
    const invented = rules.find((rule) => rule.kind === 'answer');
    let reply;
    if (invented) {
      const given = invented.body;
      reply = given && given[REPLY] ? { status: given.status, body: clone(given.body) } : { status: 200, body: clone(given) };
    } else {
      reply = await this.bridge.server.perform(call);
    }
    for (const rule of rules) {
      if (rule.kind === 'rewrite') {
        const out = await rule.change(clone(reply.body), { ...request, status: reply.status });
        reply = out && out[REPLY] ? { status: out.status, body: out.body } : { status: reply.status, body: out };
      } else if (rule.kind === 'hold') {
        rule.reached.resolve(request);
        await rule.released.promise;
      }
    }
    if (reply && reply.status === undefined) throw new Refusal('The hostile layer lost the answer.');
    return reply;
  }

  async frame(text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      return this.emitToPage('chat', text);
    }
    for (const rule of this.frameRules) {
      if (rule.times <= 0 || !frame || frame.type !== rule.type) continue;
      rule.times -= 1;
      frame = await rule.change(clone(frame));
      if (frame === null || frame === undefined) return undefined;
    }
    this.frameRules = this.frameRules.filter((rule) => rule.times > 0);
    this.received.push(clone(frame));
    return this.emitToPage('chat', JSON.stringify(frame));
  }
}

// Every key copy in the page's requests (channel creation, rotations, removals, additions, shared
// copies) that opens with the ECDH private key of `made`: [{ where, version, recipient }].
function copiesFor(requests, uid, made) {
  const found = [];
  for (const request of requests) {
    const body = request.body;
    if (request.method === 'GET' || !body || typeof body !== 'object') continue;
    const copies = [].concat(body.envelopes || [], (body.rotation && body.rotation.envelopes) || [],
      ...(Array.isArray(body.members) ? body.members : []).map((m) => (m && m.envelopes) || []));
    for (const e of copies) {
      try {
        // Who signed the copy is not asked here, only whether it opens.
        openEnvelope({ envelope: e, uid, recipient: e.recipient, recipientPrivate: made.ecdhPrivate, unsigned: true });
        found.push({ where: `${request.method} ${request.path}`, version: e.version, recipient: e.recipient });
      } catch {
        // not wrapped to these keys
      }
    }
  }
  return found;
}

module.exports = { Hostile, copiesFor };
