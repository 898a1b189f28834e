// A small DevTools-protocol client over `ws`: commands with answers, and events.
'use strict';

const WebSocket = require('ws');

class CdpSession {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 0;
    this.pending = new Map();
    this.waiters = [];
    this.events = [];
    socket.on('message', (data) => this.onMessage(JSON.parse(String(data))));
    socket.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('DevTools connection closed'));
      this.pending.clear();
    });
  }

  static connect(url, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url, { perMessageDeflate: false, handshakeTimeout: timeoutMs });
      socket.once('open', () => resolve(new CdpSession(socket)));
      socket.once('error', reject);
    });
  }

  onMessage(message) {
    if (message.id !== undefined) {
      const call = this.pending.get(message.id);
      if (!call) return;
      this.pending.delete(message.id);
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    this.events.push(message);
    this.waiters = this.waiters.filter((waiter) => {
      if (waiter.method !== message.method || !waiter.match(message.params)) return true;
      clearTimeout(waiter.timer);
      waiter.resolve(message.params);
      return false;
    });
  }

  send(method, params = {}, timeoutMs = 15000) {
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no answer within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, {
        method,
        resolve: (value) => { clearTimeout(timer); resolve(value); },
        reject: (error) => { clearTimeout(timer); reject(error); },
      });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  // Resolves with the params of the first event `method` (already seen or coming) that matches.
  waitFor(method, match = () => true, timeoutMs = 15000) {
    const seen = this.events.find((event) => event.method === method && match(event.params));
    if (seen) return Promise.resolve(seen.params);
    return new Promise((resolve, reject) => {
      const waiter = { method, match, resolve };
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no ${method} event within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }

  // Evaluates `expression` in the page (awaiting a promise) and answers its value; a thrown
  // error or rejection becomes an Error whose message is the page's.
  async evaluate(expression, timeoutMs = 15000) {
    const result = await this.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
      userGesture: true,
    }, timeoutMs);
    if (result.exceptionDetails) {
      const details = result.exceptionDetails;
      const text = details.exception && (details.exception.description || details.exception.value);
      throw new Error(String(text !== undefined ? text : details.text));
    }
    return result.result.value;
  }

  close() {
    this.socket.close();
  }
}

module.exports = { CdpSession };
