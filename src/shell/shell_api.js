// The shell's API object, injected into window "main" before any script of the page runs.
//
// The shell concatenates the Qt WebChannel client library and this file inside one function
// scope, so `QWebChannel` below is that library's constructor and nothing else leaks into the
// page except the one object defined here:
//
//   window.lumraShell (read-only, frozen):
//     invoke(command, args, options) -> Promise
//       command  text, the command's name
//       args     a plain object (sent as JSON; undefined sends {}), or bytes
//                (ArrayBuffer or any typed array / DataView) sent as the call's raw body
//       options  optional { headers: { name: value } }; names are sent in lower case
//       resolves with the JSON answer as a parsed value, or with an ArrayBuffer for a
//       raw-bytes answer; rejects with the refusal value itself (for this program a text).
//     listen(event, callback) -> Promise<function stop()>
//       callback receives an event record { event, id, payload } where payload is the
//       value the native side emitted (parsed JSON), for `chat` one text of a batch the
//       native side emitted as { frames: [texts], batch: n }; the record of a batch's last
//       text also carries `batch`, the batch's number. stop() ends the listening.
//     taken(batch) -> undefined
//       the page dispatched the texts of every `chat` batch up to number `batch` (a whole
//       number from 1 up; anything else, or a number not beyond one already given, is
//       ignored). The native side reads no further from the chat server while a few batches
//       wait for this; a batch that reaches no listener counts as taken at once.
//     desktop() -> Promise<{ colorScheme, sessionSealed }>
//       colorScheme    "dark" | "light" | "none": the desktop's preferred scheme
//       sessionSealed  true | false | null: whether the stored session is sealed by the
//                      desktop's keyring (false: stored unencrypted), null while unknown
//       the event `desktop` carries the same record whenever the colour scheme changes.
//     One command answer and one event concern the desktop's notifications: `notify` answers
//     the notification's identifier (text), and the event `notification` carries
//     { id: that identifier, action: "default" | "answer" | "decline" } when the user picks
//     the notification itself or an incoming call's Answer or Decline.
//
// Under the hood every call goes to the page's bridge object over the web channel:
// bridge.invoke(callId, command, "json" | "bytes", jsonText | base64, headersJson) (a large raw
// body goes ahead in base64 pieces through bridge.put_bytes(callId, length, piece), each
// answered true while the body is taken, and the call then names the kind "chunks" and the
// length), and
// the bridge answers with its signal answered(callId, "json" | "bytes" | "reject", data):
// "json" carries the answer's JSON text, "bytes" a one-time token whose bytes are read once
// from lumra://app/.shell/bytes/<token>, "json-bytes" such a token for a large answer's JSON
// text (UTF-8), parsed here once, "reject" the refusal value as JSON text. Events
// arrive through the signal emitted(event, payloadJson). `taken` becomes bridge.taken(batch),
// and bridge.taken(0) goes once the channel is up: a new page waits for no batch sent before.
//
// Besides the program's commands the shell answers one of its own: when the program quits (by
// any road: Ctrl+Q, the menu, SIGTERM, the session ending), window "main" gets the event `quit`
// with payload {}; the page leaves what it is in (its call's leave goes out over the socket) and
// then calls invoke('quit_ready') (no arguments; answered null). The shell closes the socket
// and ends only after that answer, or once the page has had 2 s.
(function installShellApi() {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'lumraShell')) return;

  var BYTES_BASE = 'lumra://app/.shell/bytes/';
  var transport = window.qt && window.qt.webChannelTransport;
  var instance = randomHex(8);
  var nextCall = 0;
  var pending = new Map();
  var listeners = new Map();
  var nextListener = 0;
  var nextEvent = 0;
  var lastTaken = 0;
  var readyResolve;
  var ready = new Promise(function (resolve) { readyResolve = resolve; });

  function randomHex(count) {
    var bytes = new Uint8Array(count);
    window.crypto.getRandomValues(bytes);
    return Array.prototype.map.call(bytes, function (b) { return (b + 0x100).toString(16).slice(1); }).join('');
  }

  // Base64 by table, two symbols per lookup, written as character codes and read back as
  // one text: several times faster than btoa over a binary string, and with no copies beyond
  // the codes themselves.
  var ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  var PAIRS = new Uint16Array(4096);
  (function () {
    var little = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
    for (var i = 0; i < 4096; i++) {
      var first = ALPHABET.charCodeAt(i >> 6);
      var second = ALPHABET.charCodeAt(i & 63);
      PAIRS[i] = little ? first | (second << 8) : (first << 8) | second;
    }
  })();
  var asciiText = new TextDecoder('utf-8');
  var utf8Text = new TextDecoder('utf-8');

  // The codes of one piece are written into the same scratch block every time: a fresh block
  // per piece costs its allocation, its zeroing and its page faults.
  var scratch = new ArrayBuffer(0);

  function toBase64(view) {
    var bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
    var whole = bytes.length - bytes.length % 3;
    var length = Math.ceil(bytes.length / 3) * 4;
    if (scratch.byteLength < length) scratch = new ArrayBuffer(length);
    var codes = new Uint8Array(scratch, 0, length);
    var pairs = new Uint16Array(scratch, 0, length >> 1);
    var o = 0;
    for (var i = 0; i < whole; i += 3) {
      var n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      pairs[o++] = PAIRS[n >> 12];
      pairs[o++] = PAIRS[n & 4095];
    }
    if (whole < bytes.length) {
      var two = bytes.length - whole === 2;
      var last = (bytes[whole] << 16) | (two ? bytes[whole + 1] << 8 : 0);
      var at = o * 2;
      codes[at] = ALPHABET.charCodeAt(last >> 18);
      codes[at + 1] = ALPHABET.charCodeAt((last >> 12) & 63);
      codes[at + 2] = two ? ALPHABET.charCodeAt((last >> 6) & 63) : 61;
      codes[at + 3] = 61;
    }
    return asciiText.decode(codes);
  }

  function readBytes(token) {
    return new Promise(function (resolve, reject) {
      var xhr = new XMLHttpRequest();
      xhr.open('GET', BYTES_BASE + encodeURIComponent(token));
      // Read straight into an ArrayBuffer: through a Blob the bytes were copied once more, a
      // few milliseconds for an answer of a megabyte.
      xhr.responseType = 'arraybuffer';
      xhr.onload = function () {
        if ((xhr.status === 200 || xhr.status === 0) && xhr.response instanceof ArrayBuffer) resolve(xhr.response);
        else reject('The answer\'s bytes could not be read.');
      };
      xhr.onerror = function () { reject('The answer\'s bytes could not be read.'); };
      xhr.send();
    });
  }

  function settle(callId, kind, data) {
    var call = pending.get(callId);
    if (!call) return;
    pending.delete(callId);
    var value;
    try {
      if (kind === 'bytes') {
        readBytes(data).then(call.resolve, call.reject);
        return;
      }
      if (kind === 'json-bytes') {
        readBytes(data).then(function (buffer) {
          var parsed;
          try {
            parsed = JSON.parse(utf8Text.decode(buffer));
          } catch (e) {
            call.reject('The shell sent an answer that could not be read.');
            return;
          }
          call.resolve(parsed);
        }, call.reject);
        return;
      }
      value = JSON.parse(data);
    } catch (e) {
      call.reject('The shell sent an answer that could not be read.');
      return;
    }
    if (kind === 'json') call.resolve(value);
    else call.reject(value);
  }

  function isBatchNumber(value) {
    return typeof value === 'number' && Number.isSafeInteger(value) && value >= 1;
  }

  function taken(batch) {
    if (!isBatchNumber(batch) || batch <= lastTaken) return;
    lastTaken = batch;
    ready.then(function (shell) {
      if (shell) shell.bridge.taken(batch);
    });
  }

  function deliverEvent(event, payloadText) {
    var payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    // The native side hands the socket's frames over in batches: one `chat` event whose payload
    // is { frames: [texts], batch: n }. Listeners get one event per frame, in order, the last
    // one marked with the batch's number, for the page's bridge to acknowledge.
    var batch = null;
    var payloads = [payload];
    if (event === 'chat' && payload !== null && typeof payload === 'object' && Array.isArray(payload.frames)) {
      payloads = payload.frames;
      batch = isBatchNumber(payload.batch) ? payload.batch : null;
    }
    var group = listeners.get(event);
    if (!group || group.size === 0 || payloads.length === 0) {
      if (batch !== null) taken(batch);
      return;
    }
    var callbacks = Array.from(group.values());
    payloads.forEach(function (one, index) {
      var record = { event: event, id: ++nextEvent, payload: one };
      if (batch !== null && index === payloads.length - 1) record.batch = batch;
      callbacks.forEach(function (callback) {
        try { callback(record); } catch (e) { console.error(e); }
      });
    });
  }

  if (transport) {
    new QWebChannel(transport, function (channel) {
      var bridge = channel.objects.bridge;
      bridge.answered.connect(settle);
      bridge.emitted.connect(deliverEvent);
      bridge.taken(0);
      readyResolve({ bridge: bridge, channel: channel });
    });
  } else {
    readyResolve(null);
  }

  // A large raw body goes ahead in pieces of this many bytes (a multiple of 3, so that every
  // piece is base64 of its own), each encoded only when it is sent, with at most
  // PIECES_IN_FLIGHT of them sent and not yet taken in by the native side. The body's bytes
  // are read as they go: the caller leaves them as they are until the call settles.
  // A piece's text and its message stay under 128 KiB, the largest string the engine makes in
  // its young generation, whose memory is used again and again; a larger text takes fresh
  // pages of its own, which costs more than the many more calls (measured on a 25 MiB save:
  // 3 × 30 KiB pieces about 1.5 times as fast as 3 × 256 KiB ones).
  var PIECE_BYTES = 3 * 30 * 1024;
  var PIECES_IN_FLIGHT = 8;
  var nextPiece = 0;

  // One piece, as the channel's own call of bridge.put_bytes would send it, but with the message
  // written around the piece's text: base64 needs no escapes, so the text is never scanned and
  // copied again into a second one.
  function putPiece(shell, callId, total, piece, taken) {
    var id = 'piece:' + (++nextPiece);
    shell.channel.execCallbacks[id] = taken;
    shell.channel.send('{"type":' + QWebChannelMessageTypes.invokeMethod + ',"object":"bridge","method":"put_bytes","args":[' +
      JSON.stringify(callId) + ',' + total + ',"' + piece + '"],"id":"' + id + '"}');
  }

  function sendBytes(shell, callId, command, view, headersJson) {
    var bridge = shell.bridge;
    var bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
    if (bytes.length <= PIECE_BYTES) {
      bridge.invoke(callId, command, 'bytes', toBase64(bytes), headersJson);
      return;
    }
    var offset = 0;
    var inFlight = 0;
    var refused = false;
    var called = false;
    function pump() {
      while (!refused && offset < bytes.length && inFlight < PIECES_IN_FLIGHT) {
        var piece = toBase64(bytes.subarray(offset, offset + PIECE_BYTES));
        offset += PIECE_BYTES;
        inFlight++;
        putPiece(shell, callId, bytes.length, piece, taken);
      }
      // The call itself goes once every piece is in (or one was refused, which it then is too).
      if (!called && inFlight === 0 && (refused || offset >= bytes.length)) {
        called = true;
        bridge.invoke(callId, command, 'chunks', String(bytes.length), headersJson);
      }
    }
    function taken(ok) {
      inFlight--;
      if (ok !== true) refused = true;
      pump();
    }
    pump();
  }

  function invoke(command, args, options) {
    return new Promise(function (resolve, reject) {
      var kind = 'json';
      var body;
      if (args instanceof ArrayBuffer) {
        kind = 'bytes';
        body = new Uint8Array(args);
      } else if (ArrayBuffer.isView(args)) {
        kind = 'bytes';
        body = args;
      } else {
        body = JSON.stringify(args === undefined ? {} : args);
        if (body === undefined) body = 'null';
      }
      var headers = {};
      var given = options && options.headers;
      if (given && typeof given === 'object') {
        Object.keys(given).forEach(function (name) { headers[name.toLowerCase()] = String(given[name]); });
      }
      var callId = instance + ':' + (++nextCall);
      ready.then(function (shell) {
        if (!shell) {
          reject('Lumra Chat cannot reach its native side from this page.');
          return;
        }
        pending.set(callId, { resolve: resolve, reject: reject });
        if (kind === 'bytes') sendBytes(shell, callId, String(command), body, JSON.stringify(headers));
        else shell.bridge.invoke(callId, String(command), kind, body, JSON.stringify(headers));
      });
    });
  }

  function listen(event, callback) {
    var name = String(event);
    var key = ++nextListener;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(key, callback);
    return Promise.resolve(function stop() {
      var group = listeners.get(name);
      if (group) group.delete(key);
    });
  }

  var NO_DESKTOP = { colorScheme: 'none', sessionSealed: null };

  function desktopRecord(value) {
    if (!value || typeof value !== 'object') return Object.assign({}, NO_DESKTOP);
    return {
      colorScheme: value.colorScheme === 'dark' || value.colorScheme === 'light' ? value.colorScheme : 'none',
      sessionSealed: typeof value.sessionSealed === 'boolean' ? value.sessionSealed : null,
    };
  }

  function desktop() {
    return ready.then(function (shell) {
      if (!shell) return desktopRecord(null);
      return new Promise(function (resolve) {
        shell.bridge.desktop_state(function (text) {
          var value = null;
          try { value = JSON.parse(text); } catch (e) { value = null; }
          resolve(desktopRecord(value));
        });
      });
    });
  }

  Object.defineProperty(window, 'lumraShell', {
    value: Object.freeze({ invoke: invoke, listen: listen, taken: taken, desktop: desktop }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
