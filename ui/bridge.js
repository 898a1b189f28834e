// The page's one way out: native commands, their refusals, and native events (LumraBridge).
//
// The desktop shell places its API object in the window before any page script runs; when it
// is absent, a test harness may stand in as window.LumraNativeBridge. Both are looked up once,
// here, and kept for the life of the page.
(function () {
  'use strict';

  // The shell's injected API object: invoke(command, args, options) and listen(event, callback).
  var SHELL_OBJECT_NAME = 'lumraShell';
  var HARNESS_OBJECT_NAME = 'LumraNativeBridge';

  var OUTSIDE_THE_APP = 'Lumra Chat runs inside its desktop app.';
  var NO_ANSWER = 'Lumra Chat cannot reach its server.';

  function usable(candidate) {
    return candidate !== null && typeof candidate === 'object' &&
      typeof candidate.invoke === 'function' && typeof candidate.listen === 'function';
  }

  function lookUp(name) {
    try {
      var candidate = window[name];
      return usable(candidate) ? candidate : null;
    } catch (e) {
      return null;
    }
  }

  var shell = lookUp(SHELL_OBJECT_NAME);
  var harness = shell ? null : lookUp(HARNESS_OBJECT_NAME);

  // Refusals of this program's commands are texts; callers always get error objects.
  function refusalToError(reason) {
    return typeof reason === 'string' ? new Error(reason) : reason;
  }

  function desktopRecord(value) {
    var record = value && typeof value === 'object' ? value : {};
    return {
      colorScheme: record.colorScheme === 'dark' || record.colorScheme === 'light' ? record.colorScheme : 'none',
      sessionSealed: typeof record.sessionSealed === 'boolean' ? record.sessionSealed : null,
    };
  }

  // Runs fn and answers its outcome as a promise, so that a synchronous throw becomes a rejection.
  function settle(fn) {
    try {
      return Promise.resolve(fn());
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function invoke(command, args, options) {
    var target = shell || harness;
    if (!target) return Promise.reject(new Error(OUTSIDE_THE_APP));
    var payload = args === undefined || args === null ? {} : args;
    return settle(function () {
      return target.invoke(command, payload, options);
    }).then(null, function (reason) {
      throw refusalToError(reason);
    });
  }

  // The native side reads no further from the chat server while a few `chat` batches wait to
  // be acknowledged. The last frame of a batch comes with the batch's number, which goes back
  // once that frame was handed to the listener, whatever the listener did with it.
  function acknowledge(target, batch) {
    if (typeof batch !== 'number' || typeof target.taken !== 'function') return;
    try {
      target.taken(batch);
    } catch (e) {
      console.error(e);
    }
  }

  function listen(name, handler) {
    if (shell) {
      return settle(function () {
        return shell.listen(name, function (event) {
          try {
            handler(event ? event.payload : undefined);
          } finally {
            if (event) acknowledge(shell, event.batch);
          }
        });
      });
    }
    if (harness) {
      return settle(function () {
        return harness.listen(name, function (payload, meta) {
          try {
            handler(payload);
          } finally {
            if (meta) acknowledge(harness, meta.batch);
          }
        });
      });
    }
    return Promise.resolve(function () {});
  }

  // The error for a server answer outside 200..299 (or for no answer at all, status 0).
  function ApiError(status, body) {
    var info = body !== null && typeof body === 'object' && body.error !== null &&
      typeof body.error === 'object' ? body.error : {};
    var error = new Error(typeof info.message === 'string' ? info.message : NO_ANSWER);
    error.status = status;
    error.code = typeof info.code === 'string' ? info.code : (status !== 0 ? 'http_' + status : 'offline');
    error.details = info.details !== null && typeof info.details === 'object' ? info.details : {};
    return error;
  }

  function fromApiReply(reply) {
    var status = reply !== null && typeof reply === 'object' && typeof reply.status === 'number' ? reply.status : 0;
    var body = reply !== null && typeof reply === 'object' && reply.body !== undefined ? reply.body : null;
    if (status >= 200 && status <= 299) return body;
    throw ApiError(status, body);
  }

  function asBytes(answer) {
    if (answer instanceof Uint8Array) return answer;
    if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
    if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
    throw new TypeError('download answered something other than bytes');
  }

  function nothing() {
    return undefined;
  }

  function orEmpty(text) {
    return text === undefined || text === null ? '' : text;
  }

  var bridge = {
    available: Boolean(shell || harness),
    invoke: invoke,
    listen: listen,
    config: function () {
      return invoke('config');
    },
    api: function (method, path, body) {
      return invoke('api', { method: method, path: path, body: body === undefined ? null : body }).then(fromApiReply);
    },
    upload: function (channelId, bytes) {
      return invoke('upload', bytes, { headers: { 'x-channel': String(channelId) } }).then(fromApiReply);
    },
    // `limit`: the attachment size the server announced, which the native side then reads in
    // full (with the encryption's overhead).
    download: function (id, limit) {
      return invoke('download', limit === undefined ? { id: id } : { id: id, limit: limit }).then(asBytes);
    },
    linkStart: function (challenge, state, vaultPk, prompt) {
      return invoke('link_start', {
        challenge: challenge, state: state, vaultPk: orEmpty(vaultPk), prompt: orEmpty(prompt),
      }).then(nothing);
    },
    linkFinish: function (code, verifier) {
      return invoke('link_finish', { code: code, verifier: verifier });
    },
    signOut: function () {
      return invoke('sign_out').then(nothing);
    },
    deviceSecret: function () {
      return invoke('device_secret');
    },
    socketConnect: function () {
      return invoke('socket_connect').then(nothing);
    },
    socketSend: function (frame) {
      return settle(function () {
        return JSON.stringify(frame);
      }).then(function (text) {
        return invoke('socket_send', { text: text });
      }).then(nothing);
    },
    // Answers the notification's identifier (null when none came), which the native event
    // `notification` ({ id, action }) names when the user picks one of its actions.
    notify: function (note) {
      return invoke('notify', note).then(function (id) {
        return typeof id === 'string' && id ? id : null;
      });
    },
    notificationPermission: function () {
      return invoke('notification_permission');
    },
    requestNotifications: function () {
      return invoke('notification_request');
    },
    openNotificationSettings: function () {
      return invoke('notification_settings').then(nothing);
    },
    setBadge: function (count) {
      return invoke('set_badge', { count: count }).then(nothing);
    },
    attention: function () {
      return invoke('attention').then(nothing);
    },
    setTheme: function (choice) {
      if (!shell) return Promise.resolve();
      return invoke('set_theme', { choice: choice }).then(nothing);
    },
    openExternal: function (url) {
      return invoke('open_external', { url: url }).then(nothing);
    },
    linkPreview: function (url) {
      if (!shell) return Promise.resolve(null);
      return invoke('link_preview', { url: url });
    },
    saveDownload: function (name, bytes) {
      return settle(function () {
        return encodeURIComponent(name);
      }).then(function (encoded) {
        return invoke('save_download', bytes, { headers: { 'x-name': encoded } });
      });
    },
    showWindow: function () {
      return invoke('show_window').then(nothing);
    },
    checkForUpdates: function () {
      return invoke('check_for_updates').then(nothing);
    },
    // The answer to the shell's event `quit`: the page has left what it was in.
    readyToQuit: function () {
      return invoke('quit_ready').then(nothing);
    },
    // The desktop's colour scheme ("dark", "light" or "none") and whether the stored session
    // is sealed by the keyring (true, false, or null while unknown); the event `desktop`
    // carries the same record when the scheme changes.
    desktop: function () {
      var target = shell || harness;
      return settle(function () {
        return target && typeof target.desktop === 'function' ? target.desktop() : null;
      }).then(desktopRecord, function () {
        return desktopRecord(null);
      });
    },
  };

  window.LumraBridge = Object.freeze(bridge);
})();
