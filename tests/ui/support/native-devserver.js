// The development-server mode of the page tests' native stand-in (see native-bridge.js).
//
// Performs the native side's server commands from Node against devserver/ (or any server that
// speaks the chat API) over real HTTP and WebSocket: it keeps the bearer token away from the
// page, applies the native side's argument checks and refusal texts, answers `api` and
// `upload` as ApiReply objects, follows one 421 with a rediscovery, and reports the socket
// through the `socket` and `chat` events.
//
// Options (besides `server`, the base URL): `deviceName` (the computer's name, default
// "Test Computer"), `link` ("popup": link_start opens the account page in a separate browser
// context and watches for the completion address; "hook": link_start only records the attempt
// and the test calls `bridge.server.completeLink({ email, password })`, which uses the
// server's test hooks), `pingMs` (25,000), `silenceMs` (75,000), `handshakeMs` (15,000).
'use strict';

const crypto = require('node:crypto');
const http = require('node:http');
const https = require('node:https');
const WebSocket = require('ws');
const { shellRefusal, describeArgument } = require('./shell-refusals');

const API_PREFIX = '/api/chat/v1/';
const VERSION = '0.17.0-build.23';
const BODY_LIMIT = 41943040;
// A download reads up to the announced attachment limit and the encryption's overhead (never
// less than BODY_LIMIT, never more than the ceiling), and refuses a longer answer.
const FILE_OVERHEAD = 28;
const DOWNLOAD_CEILING = 1073741824;
const FILE_TOO_LARGE = 'That file is larger than this server allows.';

function downloadBound(limit) {
  if (!Number.isInteger(limit) || limit <= 0) return BODY_LIMIT;
  return Math.max(BODY_LIMIT, Math.min(limit, DOWNLOAD_CEILING) + FILE_OVERHEAD);
}
const OFFLINE = 'Lumra Chat cannot reach its server. Check your connection.';
const SIGN_IN_AGAIN = 'Sign in to Lumra Chat again.';
const NOT_ALLOWED = 'That request is not allowed.';
const SIGN_IN_UNFINISHED = 'Sign-in did not finish. Try again.';
const DEVICE_SECRET_KEY = 'lumra-harness:device-secret';
const METHODS = new Set(['GET', 'PUT', 'POST', 'PATCH', 'DELETE']);
const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

const COMMANDS = new Set([
  'config', 'api', 'upload', 'download', 'link_start', 'link_finish', 'sign_out',
  'device_secret', 'socket_connect', 'socket_send',
]);

function refuse(value) {
  // Loaded lazily: native-bridge.js requires this module.
  const { Refusal } = require('./native-bridge');
  return new Refusal(value);
}

function validApiPath(path) {
  return Buffer.byteLength(path) >= 1 && Buffer.byteLength(path) <= 299 && !path.startsWith('/') &&
    !path.includes('..') && !path.includes('//') && /^[A-Za-z0-9/_\-?=&.]+$/.test(path);
}

// Objects with their members in ascending key order at every level, as the native side writes them.
function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = sortKeys(value[key]);
    return out;
  }
  return value;
}

function parseBody(buffer) {
  if (!buffer || buffer.length === 0) return null;
  try {
    return sortKeys(JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(buffer)));
  } catch {
    return null;
  }
}

// One HTTP exchange on a connection of its own. Node's fetch repeats a 421 by itself, which
// would hide the rediscovery road, so requests go through node:http.
// With `bound`, a longer answer fails with `tooLong` set instead of being cut at BODY_LIMIT.
function exchange(url, method, headers, body, limitMs = 0, bound = 0) {
  const client = url.protocol === 'https:' ? https : http;
  const sent = body === null ? headers : { ...headers, 'Content-Length': String(body.length) };
  return new Promise((resolve, reject) => {
    const request = client.request(url, { method, headers: sent, agent: false }, (response) => {
      const chunks = [];
      let size = 0;
      const most = bound || BODY_LIMIT;
      response.on('data', (chunk) => {
        if (size < most) chunks.push(chunk.subarray(0, most - size));
        size += chunk.length;
        if (bound && size > bound) {
          const error = new Error('the answer is too long');
          error.tooLong = true;
          request.destroy(error);
        }
      });
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks) }));
      response.on('error', reject);
    });
    request.setTimeout(90000, () => request.destroy(new Error('timed out')));
    if (limitMs) setTimeout(() => request.destroy(new Error('timed out')), limitMs).unref();
    request.on('error', reject);
    request.end(body === null ? undefined : body);
  });
}

function serverLabel(url) {
  const host = url.hostname;
  if (host === 'localhost' || host === '127.0.0.1' || host === '[::1]' || host.endsWith('.localhost')) return 'Local';
  if (host === '' || host === 'app.lumra.example' || host === 'www.app.lumra.example') return '';
  return host;
}

// The dispatcher's refusals of a text argument, in its own words.
function needText(command, args, key) {
  const given = args !== null && typeof args === 'object' && !Array.isArray(args) && Object.prototype.hasOwnProperty.call(args, key);
  if (!given) throw refuse(shellRefusal('missing argument `{key}` for command `{command}`', { key, command }));
  if (typeof args[key] !== 'string') {
    throw refuse(shellRefusal('invalid argument `{key}` for command `{command}`: {detail}',
      { key, command, detail: `expected a string, found ${describeArgument(args[key])}` }));
  }
  return args[key];
}

class DevServerLink {
  constructor(bridge, options) {
    this.bridge = bridge;
    this.base = new URL(options.server);
    this.current = new URL(this.base.origin + '/');
    this.deviceName = options.deviceName || 'Test Computer';
    this.linkMode = options.link || 'popup';
    this.pingMs = options.pingMs || 25000;
    this.silenceMs = options.silenceMs || 75000;
    this.handshakeMs = options.handshakeMs || 15000;
    this.session = null;
    this.socket = null;
    this.generation = 0;
    this.attempt = 0;
    this.link = null;
  }

  handles(command) {
    return COMMANDS.has(command);
  }

  perform(call) {
    switch (call.command) {
      case 'config': return this.config();
      case 'api': return this.api(call.args);
      case 'upload': return this.upload(call);
      case 'download': return this.download(call.args);
      case 'link_start': return this.linkStart(call);
      case 'link_finish': return this.linkFinish(call.args);
      case 'sign_out': return this.signOut();
      case 'device_secret': return this.deviceSecret(call.page);
      case 'socket_connect': return this.socketConnect();
      case 'socket_send': return this.socketSend(call.args);
      default: throw refuse(`The test harness has no answer for ${call.command}.`);
    }
  }

  // Asks the base server for the chat server's current origin; true when it changed.
  async rediscover() {
    try {
      const reply = await exchange(new URL(API_PREFIX + 'server', this.base), 'GET', {}, null, 6000);
      if (reply.status >= 400) return false;
      const body = JSON.parse(reply.body.toString('utf8'));
      if (!body || typeof body.origin !== 'string') return false;
      const named = new URL(body.origin);
      if (named.protocol !== 'http:' && named.protocol !== 'https:') return false;
      const next = new URL(named.origin + '/');
      if (next.href === this.current.href) return false;
      this.current = next;
      return true;
    } catch {
      return false;
    }
  }

  async request(method, path, { body = null, contentType = '', authenticated = true, bound = 0 } = {}) {
    const url = new URL(API_PREFIX + path, this.current);
    if (!url.pathname.startsWith(API_PREFIX) || url.origin !== this.current.origin) return { failure: NOT_ALLOWED };
    const headers = {};
    if (authenticated) {
      if (!this.session) return { failure: 'signed-out' };
      headers.Authorization = 'Bearer ' + this.session.token;
    }
    if (body !== null) headers['Content-Type'] = contentType;
    try {
      return await exchange(url, method, headers, body, 0, bound);
    } catch (error) {
      return { failure: error && error.tooLong ? FILE_TOO_LARGE : OFFLINE };
    }
  }

  async call(method, path, options) {
    const first = await this.request(method, path, options);
    if (first.status === 421 && await this.rediscover()) return this.request(method, path, options);
    return first;
  }

  static apiReply(outcome) {
    if (outcome.failure === 'signed-out') {
      return { status: 401, body: { error: { code: 'unauthorized', message: SIGN_IN_AGAIN } } };
    }
    if (outcome.failure) return { status: 0, body: { error: { code: 'offline', message: OFFLINE } } };
    return { status: outcome.status, body: parseBody(outcome.body) };
  }

  async config() {
    await this.rediscover();
    return sortKeys({
      base: this.base.href,
      origin: this.base.origin,
      api: this.current.href,
      environment: serverLabel(this.base),
      version: VERSION,
      signed_in: Boolean(this.session),
      platform: 'linux',
      updates: true,
      device_kind: 'computer',
    });
  }

  async api(args) {
    const method = needText('api', args, 'method');
    const path = needText('api', args, 'path');
    if (!METHODS.has(method) || !validApiPath(path)) throw refuse(NOT_ALLOWED);
    const body = args.body === undefined || args.body === null ? null : Buffer.from(JSON.stringify(sortKeys(args.body)));
    return DevServerLink.apiReply(await this.call(method, path, { body, contentType: 'application/json' }));
  }

  async upload(call) {
    if (!call.bytes) throw refuse('Expected the encrypted file.');
    const channel = call.headers['x-channel'];
    if (typeof channel !== 'string' || !/^[+-]?[0-9]+$/.test(channel) ||
        BigInt(channel) < INT64_MIN || BigInt(channel) > INT64_MAX) {
      throw refuse('Missing the conversation.');
    }
    const path = `channels/${BigInt(channel)}/attachments`;
    return DevServerLink.apiReply(await this.call('POST', path, { body: call.bytes, contentType: 'application/octet-stream' }));
  }

  async download(args) {
    const id = needText('download', args, 'id');
    if (!/^[0-9A-Fa-f-]{36}$/.test(id)) throw refuse('Unknown file.');
    const outcome = await this.call('GET', 'attachments/' + id, { bound: downloadBound(args.limit) });
    if (outcome.failure) throw refuse(outcome.failure);
    if (outcome.status !== 200) throw refuse('That file is no longer available.');
    return outcome.body;
  }

  async linkStart(call) {
    const args = call.args || {};
    const challenge = needText('link_start', args, 'challenge');
    const state = needText('link_start', args, 'state');
    const vaultPk = needText('link_start', args, 'vaultPk');
    const prompt = needText('link_start', args, 'prompt');
    const plain = (text) => /^[A-Za-z0-9_-]*$/.test(text);
    if (challenge.length !== 43 || state.length < 16 || state.length > 128 ||
        (vaultPk.length !== 0 && vaultPk.length !== 122) || ![challenge, state, vaultPk].every(plain)) {
      throw refuse('That sign-in request is malformed.');
    }
    this.attempt += 1;
    if (this.link && this.link.window) await this.link.window.close().catch(() => {});
    this.link = { n: this.attempt, challenge, state, vaultPk, prompt, finished: false, window: null };
    if (this.linkMode === 'popup') await this.openSignInWindow(this.link, call.page);
    return null;
  }

  signInAddress(link) {
    const url = new URL('/account/link/', this.base);
    url.searchParams.set('challenge', link.challenge);
    url.searchParams.set('state', link.state);
    url.searchParams.set('device', this.deviceName);
    if (link.vaultPk) url.searchParams.set('vault_pk', link.vaultPk);
    if (link.prompt === 'login') url.searchParams.set('prompt', 'login');
    return url.href;
  }

  // The sign-in window: its own browser context (no harness, no shared storage).
  async openSignInWindow(link, opener) {
    const context = await opener.context().browser().newContext();
    const page = await context.newPage();
    link.window = context;
    page.on('framenavigated', (frame) => {
      if (frame !== page.mainFrame() || link.finished) return;
      const url = new URL(frame.url());
      if (url.origin !== this.base.origin || url.pathname !== '/account/link/done/') return;
      const code = url.searchParams.get('code');
      const state = url.searchParams.get('state');
      if (code === null || state === null) return;
      link.finished = true;
      const vault = url.hash.startsWith('#vault=') ? url.hash.slice(7) : '';
      context.close().catch(() => {});
      if (link.n === this.attempt) this.bridge.emit('link', { code, state, vault });
    });
    page.on('close', () => {
      if (!link.finished && link.n === this.attempt) {
        link.finished = true;
        this.bridge.emit('link', { error: 'cancelled' });
      }
    });
    // link_start answers at once; the window loads on its own.
    page.goto(this.signInAddress(link)).catch(() => {});
  }

  // Test-hook road: finishes the current attempt as if the password had been typed.
  async completeLink({ email, password }) {
    const link = this.link;
    if (!link || link.finished) throw new Error('no sign-in attempt is open');
    const hook = async (path, body) => {
      const reply = await fetch(new URL(path, this.base), {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      if (!reply.ok) throw new Error(`${path} answered ${reply.status}`);
      return reply.json();
    };
    const { code } = await hook('/__test/link/code', { email, challenge: link.challenge, device: this.deviceName });
    let vault = '';
    if (link.vaultPk) vault = (await hook('/__test/link/handoff', { email, password, vault_pk: link.vaultPk })).vault;
    link.finished = true;
    await this.bridge.emit('link', { code, state: link.state, vault });
  }

  async cancelLink() {
    if (!this.link || this.link.finished) return;
    this.link.finished = true;
    await this.bridge.emit('link', { error: 'cancelled' });
  }

  async linkFinish(args) {
    const code = needText('link_finish', args, 'code');
    const verifier = needText('link_finish', args, 'verifier');
    const body = Buffer.from(JSON.stringify(sortKeys({ code, verifier, device_name: this.deviceName })));
    const outcome = await this.call('POST', 'link/exchange', { body, contentType: 'application/json', authenticated: false });
    if (outcome.failure) throw refuse(outcome.failure);
    const reply = parseBody(outcome.body);
    if (outcome.status !== 200) {
      const message = reply && reply.error && typeof reply.error.message === 'string' ? reply.error.message : SIGN_IN_UNFINISHED;
      throw refuse(message);
    }
    if (!reply || typeof reply.token !== 'string' || reply.token === '') throw refuse(SIGN_IN_UNFINISHED);
    this.session = {
      token: reply.token,
      device: typeof reply.device === 'string' ? reply.device : '',
      user: Number.isInteger(reply.user) ? reply.user : 0,
    };
    return { user: this.session.user };
  }

  async signOut() {
    if (this.session) await this.call('DELETE', 'devices/' + this.session.device);
    this.session = null;
    this.generation += 1;
    this.dropSocket();
    return null;
  }

  // Kept in the page's localStorage, so it lasts as long as the browser profile does.
  async deviceSecret(page) {
    const fresh = crypto.randomBytes(32).toString('base64');
    return page.evaluate(({ key, value }) => {
      const held = (localStorage.getItem(key) || '').trim();
      if (held) return held;
      localStorage.setItem(key, value);
      return value;
    }, { key: DEVICE_SECRET_KEY, value: fresh });
  }

  async socketConnect() {
    if (this.socket && !this.socket.ended) {
      this.bridge.emit('socket', { state: 'open' });
      return null;
    }
    if (!this.session) throw refuse(SIGN_IN_AGAIN);
    this.generation += 1;
    this.openSocket(this.generation, this.session.token);
    return null;
  }

  async socketSend(args) {
    const text = needText('socket_send', args, 'text');
    if (!this.socket || this.socket.ended) throw refuse('Lumra Chat is reconnecting.');
    if (this.socket.ws.readyState === WebSocket.OPEN) this.socket.ws.send(text);
    else this.socket.queue.push(text);
    return null;
  }

  openSocket(generation, token) {
    const url = new URL(API_PREFIX + 'ws', this.current);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(url.href, { headers: { Authorization: 'Bearer ' + token } });
    const socket = { ws, queue: [], ended: false, failure: '', heard: Date.now(), timers: [] };
    this.socket = socket;
    const handshake = setTimeout(() => {
      socket.failure = `the server did not answer within ${this.handshakeMs / 1000} seconds`;
      ws.terminate();
    }, this.handshakeMs);
    socket.timers.push(handshake);
    ws.on('error', (error) => {
      // ws reports an HTTP answer to the upgrade as "Unexpected server response: <status>".
      const refused = /^Unexpected server response: (\d+)$/.exec(error.message);
      if (!socket.failure) socket.failure = refused ? `the server refused the socket (HTTP ${refused[1]})` : error.message;
    });
    ws.on('open', () => {
      clearTimeout(handshake);
      socket.heard = Date.now();
      if (generation === this.generation) this.bridge.emit('socket', { state: 'open' });
      for (const text of socket.queue.splice(0)) ws.send(text);
      const ping = () => {
        if (Date.now() - socket.heard > this.silenceMs) {
          socket.silent = true;
          ws.terminate();
          return;
        }
        ws.send(JSON.stringify({ type: 'ping' }));
      };
      ping();
      socket.timers.push(setInterval(ping, this.pingMs));
    });
    ws.on('ping', () => {
      socket.heard = Date.now();
    });
    ws.on('pong', () => {
      socket.heard = Date.now();
    });
    ws.on('message', (data, isBinary) => {
      socket.heard = Date.now();
      if (!isBinary && generation === this.generation) this.bridge.emit('chat', data.toString('utf8'));
    });
    ws.on('close', async (code, reason) => {
      socket.ended = true;
      for (const timer of socket.timers) clearTimeout(timer);
      if (socket.silenced) return;
      let report;
      if (socket.silent) report = { code: 4000, reason: '' };
      else if (socket.closedByUs) report = { code: 1000, reason: '' };
      else if (code === 1006) report = { code: 1006, reason: socket.failure };
      else if (code === 1005) report = { code: 1000, reason: '' };
      else report = { code, reason: reason.toString('utf8') };
      if (report.code === 4421) await this.rediscover();
      if (generation === this.generation) this.bridge.emit('socket', { state: 'closed', ...report });
    });
  }

  // Ends the socket without a report to the page (sign-out).
  dropSocket() {
    if (!this.socket) return;
    this.socket.silenced = true;
    this.socket.ended = true;
    for (const timer of this.socket.timers) clearTimeout(timer);
    this.socket.ws.terminate();
    this.socket = null;
  }

  async close() {
    this.generation += 1;
    this.dropSocket();
    if (this.link && this.link.window) await this.link.window.close().catch(() => {});
  }
}

module.exports = { DevServerLink, validApiPath, sortKeys };
