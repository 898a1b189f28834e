// A hostile middle for the built programs: a loopback proxy in front of an honest development
// server, through which one program reaches the chat server. It forwards every HTTP request and
// the chat socket unchanged unless a test rewrites them, and it names itself in the discovery
// answer, so the program keeps talking through it.
//
//   const proxy = await startProxy(server.origins.base);
//   await person.start(proxy.origin + '/');
//
//   Answers of the chat API (method and path under /api/chat/v1/; a path is a text that must
//   match exactly or a RegExp), applied in the order they were added:
//     proxy.rewrite('GET', /^channels\/\d+$/, (body, request) => ({ ...body, rotation_needed: true }));
//   the function gets the server's body (parsed JSON) and the request ({ method, path, status,
//   body }) and returns the body the program receives, or proxy.reply(status, body) for another
//   status as well.
//   rewriteChannel(id, change) and rewritePerson(userId, change) rewrite every answer that
//   carries that channel record or that person. `{ times: n }` as the last argument makes a rule
//   lapse after n uses; each call returns `{ remove() }`.
//
//   Socket frames from the server, as the program reads them:
//     proxy.rewriteFrame('message', (frame) => frame);   // return null to drop the frame
//     proxy.push({ type: 'message', channel, message });  // a frame the server never sent
//
//   What went through: proxy.requests (every API request, as { method, path, body }, the body
//   parsed when it is JSON), proxy.sent(method, path) (the bodies of matching requests),
//   proxy.received (every frame handed to the program, after the rewrites).
//
// Only what the program receives changes: the server's own state stays honest.
'use strict';

const http = require('node:http');
const { WebSocket, WebSocketServer } = require('ws');

const PREFIX = '/api/chat/v1/';
const REPLY = Symbol('reply');
// Headers that belong to one hop, or that a rewritten body makes wrong.
const HOP = new Set(['connection', 'keep-alive', 'transfer-encoding', 'content-length', 'upgrade']);

function matches(rule, method, path) {
  if (rule.method !== method) return false;
  return typeof rule.path === 'string' ? rule.path === path : rule.path.test(path);
}

function parsed(bytes) {
  if (!bytes.length) return undefined;
  try {
    return JSON.parse(bytes.toString('utf8'));
  } catch {
    return null;
  }
}

function readAll(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => resolve(Buffer.concat(chunks)));
    stream.on('error', reject);
  });
}

function lapse(rules) {
  return rules.filter((rule) => rule.times > 0);
}

class Proxy {
  constructor(target) {
    this.target = new URL(target);
    this.rules = [];
    this.frameRules = [];
    this.requests = [];
    this.received = [];
    this.sockets = new Set();
    this.origin = null;
  }

  async listen() {
    this.wss = new WebSocketServer({ noServer: true });
    this.http = http.createServer((req, res) => {
      this.forward(req, res).catch(() => {
        if (!res.headersSent) res.writeHead(502);
        res.end();
      });
    });
    this.http.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
    this.http.on('clientError', (_e, socket) => socket.destroy());
    await new Promise((resolve, reject) => {
      this.http.once('error', reject);
      this.http.listen(0, '127.0.0.1', () => resolve());
    });
    this.origin = `http://127.0.0.1:${this.http.address().port}`;
    // The discovery answer names the proxy wherever the server names itself.
    this.rewrite('GET', 'server', (body) => (body && body.origin === this.target.origin ? { ...body, origin: this.origin } : body));
    return this;
  }

  add(list, rule, options = {}) {
    rule.times = options.times === undefined ? Infinity : options.times;
    this[list].push(rule);
    return { remove: () => { this[list] = this[list].filter((r) => r !== rule); } };
  }

  reply(status, body) {
    return { [REPLY]: true, status, body };
  }

  rewrite(method, path, change, options) {
    return this.add('rules', { method, path, change }, options);
  }

  rewriteFrame(type, change, options) {
    return this.add('frameRules', { type, change }, options);
  }

  rewriteChannel(id, change) {
    const one = (record) => (record && record.id === id ? change(record) : record);
    const handles = [
      this.rewrite('GET', `channels/${id}`, (body) => one(body)),
      this.rewrite('GET', 'channels', (body) => (body && Array.isArray(body.channels) ? { ...body, channels: body.channels.map(one) } : body)),
      this.rewrite('GET', 'bootstrap', (body) => (body && Array.isArray(body.channels) ? { ...body, channels: body.channels.map(one) } : body)),
    ];
    return { remove: () => handles.forEach((h) => h.remove()) };
  }

  rewritePerson(userId, change) {
    const users = (body) => (body && Array.isArray(body.users) ? { ...body, users: body.users.map((u) => (u.id === userId ? change(u) : u)) } : body);
    const handles = [
      this.rewrite('GET', 'directory', users),
      this.rewrite('GET', 'bootstrap', users),
    ];
    return { remove: () => handles.forEach((h) => h.remove()) };
  }

  sent(method, path) {
    return this.requests.filter((r) => matches({ method, path }, r.method, r.path)).map((r) => r.body);
  }

  // Sends a frame to every program socket open through the proxy; resolves with how many.
  push(frame) {
    const text = typeof frame === 'string' ? frame : JSON.stringify(frame);
    this.received.push(typeof frame === 'string' ? text : JSON.parse(text));
    let count = 0;
    for (const ws of this.sockets) {
      if (ws.readyState !== WebSocket.OPEN) continue;
      ws.send(text);
      count += 1;
    }
    return count;
  }

  async forward(req, res) {
    const url = new URL(req.url, this.target);
    const body = await readAll(req);
    const api = url.pathname.startsWith(PREFIX);
    const path = api ? url.pathname.slice(PREFIX.length) + url.search : null;
    if (api) this.requests.push({ method: req.method, path, body: parsed(body) ?? null });
    const headers = { ...req.headers };
    delete headers['content-length'];
    if (body.length) headers['content-length'] = String(body.length);
    const upstream = await new Promise((resolve, reject) => {
      const out = http.request(url, { method: req.method, headers }, resolve);
      out.on('error', reject);
      out.end(body);
    });
    const rules = api ? this.rules.filter((rule) => rule.times > 0 && matches(rule, req.method, path)) : [];
    if (!rules.length) {
      res.writeHead(upstream.statusCode, upstream.headers);
      upstream.pipe(res);
      return;
    }
    for (const rule of rules) rule.times -= 1;
    this.rules = lapse(this.rules);
    let answer = parsed(await readAll(upstream));
    let status = upstream.statusCode;
    for (const rule of rules) {
      const out = await rule.change(answer, { method: req.method, path, status, body: parsed(body) });
      if (out && out[REPLY]) {
        status = out.status;
        answer = out.body;
      } else {
        answer = out;
      }
    }
    const text = Buffer.from(JSON.stringify(answer));
    const out = {};
    for (const [name, value] of Object.entries(upstream.headers)) if (!HOP.has(name)) out[name] = value;
    out['content-length'] = String(text.length);
    res.writeHead(status, out);
    res.end(text);
  }

  // The program's socket, accepted once the server accepted the proxy's own; what the server
  // refuses is refused to the program with the same status, and a close goes on with its code.
  upgrade(req, socket, head) {
    socket.on('error', () => {});
    const headers = {};
    for (const name of ['authorization', 'origin', 'user-agent']) if (req.headers[name]) headers[name] = req.headers[name];
    const url = new URL(req.url, this.target);
    url.protocol = 'ws:';
    const upstream = new WebSocket(url, { headers, perMessageDeflate: false });
    let program = null;
    const early = [];
    upstream.on('error', () => {
      if (!program) socket.destroy();
    });
    upstream.on('unexpected-response', (_request, response) => {
      socket.end(`HTTP/1.1 ${response.statusCode} ${response.statusMessage}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      response.resume();
    });
    // Frames reach the program in the order the server sent them, whatever a rewrite waits for.
    let turn = Promise.resolve();
    const pass = (ws, data, binary) => {
      turn = turn.then(() => this.deliver(ws, data, binary)).catch(() => {});
    };
    upstream.on('message', (data, binary) => {
      if (program) pass(program, data, binary);
      else early.push([data, binary]);
    });
    upstream.on('close', (code, reason) => {
      if (!program) {
        socket.destroy();
        return;
      }
      if (code >= 1000 && code !== 1005 && code !== 1006) program.close(code, reason);
      else program.terminate();
    });
    upstream.on('open', () => {
      this.wss.handleUpgrade(req, socket, head, (ws) => {
        program = ws;
        this.sockets.add(ws);
        ws.on('message', (data, binary) => {
          if (upstream.readyState === WebSocket.OPEN) upstream.send(data, { binary });
        });
        ws.on('close', (code) => {
          this.sockets.delete(ws);
          if (upstream.readyState === WebSocket.OPEN) upstream.close(code >= 1000 && code !== 1005 && code !== 1006 ? code : 1000);
        });
        ws.on('error', () => {});
        for (const [data, binary] of early.splice(0)) pass(ws, data, binary);
      });
    });
  }

  async deliver(ws, data, binary) {
    if (binary) {
      ws.send(data, { binary });
      return;
    }
    let frame;
    try {
      frame = JSON.parse(data.toString('utf8'));
    } catch {
      ws.send(data.toString('utf8'));
      return;
    }
    const rules = this.frameRules.filter((rule) => rule.times > 0 && frame && rule.type === frame.type);
    for (const rule of rules) {
      rule.times -= 1;
      frame = await rule.change(JSON.parse(JSON.stringify(frame)));
      if (frame === null || frame === undefined) break;
    }
    this.frameRules = lapse(this.frameRules);
    if (frame === null || frame === undefined) return;
    this.received.push(frame);
    if (ws.readyState === WebSocket.OPEN) ws.send(rules.length ? JSON.stringify(frame) : data.toString('utf8'));
  }

  async close() {
    for (const ws of this.sockets) ws.terminate();
    this.wss.close();
    this.http.closeAllConnections();
    await new Promise((resolve) => this.http.close(() => resolve()));
  }
}

async function startProxy(target) {
  return new Proxy(target).listen();
}

module.exports = { startProxy };
