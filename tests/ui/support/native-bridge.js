// LumraNativeBridge: the stand-in for the native side that page tests put into the page.
//
// The page's bridge (ui/bridge.js) uses window.LumraNativeBridge when no desktop shell is
// present. This module installs that object in a Playwright page before any page script runs
// and answers its calls from Node, in one of two ways:
//
//   Scripted (the default): every call is recorded and answered by what the test scripted.
//
//     const bridge = new NativeBridge();
//     await bridge.attach(page);                       // before page.goto
//     bridge.answer('config', { platform: 'linux' });  // every later `config` call
//     bridge.answerOnce('api', { status: 200, body: {} });  // the next `api` call only
//     bridge.refuse('socket_connect', 'Sign in to Lumra Chat again.');  // rejects with that text
//     bridge.on('download', (args, call) => Buffer.from('bytes'));  // bytes arrive as an ArrayBuffer
//     const held = bridge.hold('api');                 // answer later: held.resolve(v) / held.reject(v)
//     await bridge.emit('socket', { state: 'open' });  // native event, payload as data
//     await bridge.emitBatch('chat', [t1, t2]);        // one native batch: one event per text, the
//                                                      // last marked with the batch's number
//     bridge.taken / await bridge.waitForTaken(n)      // the batch numbers the page acknowledged
//     bridge.calls / bridge.callsTo('api') / await bridge.waitForCall('api')
//     const ready = await bridge.quit();              // the shell's event `quit`: resolves with the
//                                                      // page's `quit_ready` call
//     bridge.desktop = { colorScheme: 'dark', sessionSealed: false };  // what desktop() answers
//     (default { colorScheme: 'none', sessionSealed: true }); a change is told with
//     await bridge.emit('desktop', bridge.desktop), as the shell tells it
//     bridge.answerNotifications();                    // `notify` answered as the shell does
//     await bridge.notificationAction(id, 'answer');   // the user picked an action of notification `id`
//
//     A handler answers a value (JSON), bytes (Buffer, Uint8Array, ArrayBuffer) or a promise of
//     either; it refuses by throwing `new Refusal(value)`; any other throw refuses with the
//     error's message and lands in `bridge.handlerErrors`. Once-handlers run before the
//     standing handler of a command. A command with no handler refuses with "The test harness
//     has no answer for <command>." (or answers null with `new NativeBridge({ unscripted: 'null' })`).
//     A name that is not one of the program's commands and has no handler is refused with the
//     shell's own text, `There is no command named "<name>".`
//
//   The shell's own command `quit_ready` (the page's answer to the event `quit`) is answered null,
//     as the shell answers it, unless the test scripted it.
//
//   Development server: `new NativeBridge({ server: 'http://127.0.0.1:8787' })` performs
//     config, api, upload, download, link_start, link_finish, sign_out, device_secret,
//     socket_connect and socket_send against devserver/ over real HTTP and WebSocket, the way
//     the native side does (see native-devserver.js). Scripted handlers still take precedence,
//     so a test can override one command and leave the rest to the server.
//
// `answerNotifications()` answers each `notify` with a fresh identifier of the shell's form
// ("lumrachat.<channel>.<16 hex digits>") and keeps { id, args } in `bridge.notified`;
// `notificationAction(id, action)` emits the shell's event `notification`, { id, action }, for
// the user's pick of "default" (the notification itself), "answer" or "decline" (a call's).
//
// A recorded call is { command, args, bytes, headers, page }: `args` is the JSON value the
// page sent (null when it sent bytes), `bytes` a Buffer (null when it sent JSON), `headers`
// the options' headers (an empty object when none). `bridge.listened` lists the event names the
// page listened to, in order.
//
// Events reach the page as data through page.evaluate arguments, never as script source, and
// each page's events are delivered one at a time in the order they were emitted. As with the
// shell, a listener of a batch's last event gets a second argument { batch: n }, and the page
// acknowledges the batch with LumraNativeBridge.taken(n); batches are numbered from 1 per
// bridge.
'use strict';

const { randomBytes } = require('node:crypto');
const { DevServerLink } = require('./native-devserver');
const { shellRefusal, PROGRAM_COMMANDS } = require('./shell-refusals');

// Commands the shell answers itself, besides the program's; each with the shell's answer.
const SHELL_COMMANDS = new Map([['quit_ready', null]]);
const INVOKE_BINDING = '__lumraHarnessInvoke';
const EMIT_HOOK = '__lumraHarnessEmit';

// A refusal of a native command: the page's promise rejects with `value` (normally a text).
class Refusal extends Error {
  constructor(value) {
    super(typeof value === 'string' ? value : 'refusal');
    this.value = value;
  }
}

function defer() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// Runs inside the page at document creation. Only the shell's operations and the emit hook exist.
function installInPage(names) {
  const listeners = new Map();
  let invokeBinding = null;

  function toBase64(view) {
    let text = '';
    for (let i = 0; i < view.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function fromBase64(b64) {
    const text = atob(b64);
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out.buffer;
  }

  function send(message) {
    if (!invokeBinding) invokeBinding = window[names.invoke];
    return invokeBinding(message);
  }

  function invoke(command, args, options) {
    let message;
    try {
      const headers = options && options.headers ? Object.assign({}, options.headers) : {};
      if (args instanceof ArrayBuffer) {
        message = { kind: 'invoke', command, bytes: toBase64(new Uint8Array(args)), headers };
      } else if (ArrayBuffer.isView(args)) {
        message = {
          kind: 'invoke', command, headers,
          bytes: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)),
        };
      } else {
        message = { kind: 'invoke', command, json: JSON.stringify(args === undefined ? null : args), headers };
      }
    } catch (e) {
      return Promise.reject(e);
    }
    return send(message).then((answer) => {
      if (!answer.ok) throw JSON.parse(answer.refusal);
      if (answer.bytes !== undefined) return fromBase64(answer.bytes);
      return answer.json === undefined ? null : JSON.parse(answer.json);
    });
  }

  function listen(name, handler) {
    if (!listeners.has(name)) listeners.set(name, []);
    const entry = { handler };
    listeners.get(name).push(entry);
    send({ kind: 'listen', name }).catch(() => {});
    return Promise.resolve(() => {
      const list = listeners.get(name) || [];
      const at = list.indexOf(entry);
      if (at >= 0) list.splice(at, 1);
    });
  }

  // As the shell's: a whole number from 1 up, beyond the last one given; anything else is ignored.
  let lastTaken = 0;
  function taken(batch) {
    if (!Number.isSafeInteger(batch) || batch <= lastTaken) return;
    lastTaken = batch;
    send({ kind: 'taken', batch }).catch(() => {});
  }

  function deliverOne(name, payload, meta) {
    for (const entry of (listeners.get(name) || []).slice()) {
      try {
        if (meta) entry.handler(payload, meta);
        else entry.handler(payload);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  }

  Object.defineProperty(window, names.emit, {
    value(name, payload, batch) {
      if (batch === undefined || batch === null) {
        deliverOne(name, payload);
        return;
      }
      payload.forEach((one, index) => deliverOne(name, one, index === payload.length - 1 ? { batch } : undefined));
    },
  });
  function desktop() {
    return send({ kind: 'desktop' });
  }

  window.LumraNativeBridge = { invoke, listen, taken, desktop };
}

function isBytes(value) {
  return Buffer.isBuffer(value) || value instanceof Uint8Array || value instanceof ArrayBuffer;
}

class NativeBridge {
  constructor(options = {}) {
    this.calls = [];
    this.listened = [];
    this.desktop = { colorScheme: 'none', sessionSealed: true };
    this.taken = [];
    this.batches = 0;
    this.notified = [];
    this.handlerErrors = [];
    this.pages = [];
    this.handlers = new Map();
    this.onceHandlers = new Map();
    this.waiters = [];
    this.unscripted = options.unscripted || 'refuse';
    this.deliveries = new Map();
    this.server = options.server ? new DevServerLink(this, options) : null;
  }

  // Installs LumraNativeBridge in the page; call it before the page navigates.
  async attach(page) {
    this.pages.push(page);
    this.deliveries.set(page, Promise.resolve());
    page.on('close', () => {
      this.pages = this.pages.filter((p) => p !== page);
      this.deliveries.delete(page);
    });
    await page.exposeBinding(INVOKE_BINDING, (source, message) => this.receive(source.page, message));
    await page.addInitScript(installInPage, { invoke: INVOKE_BINDING, emit: EMIT_HOOK });
  }

  on(command, handler) {
    this.handlers.set(command, handler);
    return this;
  }

  once(command, handler) {
    if (!this.onceHandlers.has(command)) this.onceHandlers.set(command, []);
    this.onceHandlers.get(command).push(handler);
    return this;
  }

  off(command) {
    this.handlers.delete(command);
    this.onceHandlers.delete(command);
    return this;
  }

  answer(command, value) {
    return this.on(command, () => value);
  }

  answerOnce(command, value) {
    return this.once(command, () => value);
  }

  refuse(command, value) {
    return this.on(command, () => {
      throw new Refusal(value);
    });
  }

  refuseOnce(command, value) {
    return this.once(command, () => {
      throw new Refusal(value);
    });
  }

  // The next call of `command` waits until the test settles it: resolve(answer) or reject(refusal).
  hold(command) {
    const held = defer();
    this.once(command, () => held.promise.catch((value) => {
      throw new Refusal(value);
    }));
    return { resolve: held.resolve, reject: held.reject };
  }

  answerNotifications() {
    return this.on('notify', (args) => {
      const id = 'lumrachat.' + String(args && args.channel) + '.' + randomBytes(8).toString('hex');
      this.notified.push({ id, args });
      return id;
    });
  }

  notificationAction(id, action) {
    return this.emit('notification', { id, action });
  }

  callsTo(command) {
    return this.calls.filter((call) => call.command === command);
  }

  lastCall(command) {
    const list = this.callsTo(command);
    return list.length ? list[list.length - 1] : null;
  }

  // Resolves with the n-th (1-based) call of `command`, waiting for it when it has not come yet.
  waitForCall(command, { count = 1, timeout = 5000 } = {}) {
    const have = this.callsTo(command);
    if (have.length >= count) return Promise.resolve(have[count - 1]);
    return new Promise((resolve, reject) => {
      const waiter = { command, count, resolve };
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no call ${count} of ${command} within ${timeout} ms`));
      }, timeout);
      this.waiters.push(waiter);
    });
  }

  // The program quits: the event `quit` goes to the pages, and the page's `quit_ready` is awaited.
  // The shell waits 2 s (kQuitPageBound in src/shell/quit.hpp); the default here leaves room
  // for a loaded machine.
  async quit({ timeout = 10000 } = {}) {
    const answered = this.waitForCall('quit_ready', { count: this.callsTo('quit_ready').length + 1, timeout });
    await this.emit('quit', {});
    return answered;
  }

  // Sends a native event to every attached page, in order, the payload as data.
  async emit(name, payload) {
    await Promise.all(this.pages.map((page) => this.deliver(page, name, payload)));
  }

  // Sends one batch of payloads to every attached page, as the shell hands over the socket's
  // frames; answers the batch's number.
  async emitBatch(name, payloads) {
    const batch = ++this.batches;
    await Promise.all(this.pages.map((page) => this.deliver(page, name, payloads, batch)));
    return batch;
  }

  // Resolves once the page acknowledged batch `batch` (or a later one).
  waitForTaken(batch, { timeout = 5000 } = {}) {
    if (this.taken.some((n) => n >= batch)) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const waiter = { taken: batch, resolve };
      waiter.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`batch ${batch} was not acknowledged within ${timeout} ms`));
      }, timeout);
      this.waiters.push(waiter);
    });
  }

  deliver(page, name, payload, batch = null) {
    const previous = this.deliveries.get(page) || Promise.resolve();
    const next = previous.then(() => page.evaluate(
      ({ hook, event, data, number }) => window[hook](event, data, number),
      { hook: EMIT_HOOK, event: name, data: payload === undefined ? null : payload, number: batch },
    )).catch(() => {});
    this.deliveries.set(page, next);
    return next;
  }

  clear() {
    this.calls = [];
    this.listened = [];
    this.taken = [];
    this.notified = [];
    this.handlers.clear();
    this.onceHandlers.clear();
  }

  async close() {
    for (const waiter of this.waiters) clearTimeout(waiter.timer);
    this.waiters = [];
    if (this.server) await this.server.close();
  }

  async receive(page, message) {
    if (message.kind === 'listen') {
      this.listened.push(message.name);
      return null;
    }
    if (message.kind === 'desktop') return this.desktop;
    if (message.kind === 'taken') {
      this.taken.push(message.batch);
      for (const waiter of this.waiters.slice()) {
        if (waiter.taken !== undefined && message.batch >= waiter.taken) {
          clearTimeout(waiter.timer);
          this.waiters = this.waiters.filter((w) => w !== waiter);
          waiter.resolve();
        }
      }
      return null;
    }
    const call = {
      command: message.command,
      args: message.json !== undefined ? JSON.parse(message.json) : null,
      bytes: message.bytes !== undefined ? Buffer.from(message.bytes, 'base64') : null,
      headers: message.headers || {},
      page,
    };
    this.calls.push(call);
    this.wake(call.command);
    try {
      return this.encode(await this.dispatch(call));
    } catch (e) {
      if (!(e instanceof Refusal)) this.handlerErrors.push(e);
      const value = e instanceof Refusal ? e.value : (e && e.message) || String(e);
      return { ok: false, refusal: JSON.stringify(value === undefined ? null : value) };
    }
  }

  wake(command) {
    const count = this.callsTo(command).length;
    for (const waiter of this.waiters.slice()) {
      if (waiter.command === command && waiter.count <= count) {
        clearTimeout(waiter.timer);
        this.waiters = this.waiters.filter((w) => w !== waiter);
        waiter.resolve(this.callsTo(command)[waiter.count - 1]);
      }
    }
  }

  encode(answer) {
    if (isBytes(answer)) {
      const buffer = answer instanceof ArrayBuffer ? Buffer.from(answer) : Buffer.from(answer.buffer, answer.byteOffset, answer.byteLength);
      return { ok: true, bytes: buffer.toString('base64') };
    }
    return { ok: true, json: JSON.stringify(answer === undefined ? null : answer) };
  }

  async dispatch(call) {
    const queued = this.onceHandlers.get(call.command);
    if (queued && queued.length) return queued.shift()(call.args, call);
    const handler = this.handlers.get(call.command);
    if (handler) return handler(call.args, call);
    if (SHELL_COMMANDS.has(call.command)) return SHELL_COMMANDS.get(call.command);
    if (!PROGRAM_COMMANDS.has(call.command)) {
      throw new Refusal(shellRefusal('There is no command named "{command}".', { command: call.command }));
    }
    if (this.server && this.server.handles(call.command)) return this.server.perform(call);
    if (this.unscripted === 'null') return null;
    throw new Refusal(`The test harness has no answer for ${call.command}.`);
  }
}

module.exports = { NativeBridge, Refusal, defer };
