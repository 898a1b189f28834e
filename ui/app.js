// app.js: the page's application script, published as the global LumraApp.
//
// Sections, in the order a reader meets them: the toolkit (elements, icons, device wording,
// formats, storage, theme, names, toasts, error wording), dialogs and the gate card, sign-in,
// identity set-up and recovery, start-up and entering the app, settings, server records, trust
// on first use, channel keys, the details panel, the conversation list, channel creation,
// conversation entries and history, message opening and merging, the timeline, live sync, the
// composer, mentions and the assistant, read marks and notifications, and the page wiring,
// which ends with the load sequence (theme, LumraApp, wiring, start-up).
//
// The page tests reach the script's inner functions through the test-only block before the load
// sequence; the program's embedded copy of this file leaves that block out.
(function () {
  'use strict';

  const bridge = window.LumraBridge;
  const lc = window.LumraCrypto;

  // ============================================================================================
  // Page toolkit

  const state = {
    config: null,
    me: null,
    identity: null,
    keys: null,
    pkcs8: null,
    device: '',
    prefs: { notify_default: 'mentions', show_preview: true, play_sound: true },
    ai: false,
    users: new Map(),
    channels: new Map(),
    active: null,
    convs: new Map(),
    online: new Set(),
    typing: new Map(),
    ice: [],
    limits: { attachment_bytes: 26214400, call_participants: 8 },
    socket: 'closed',
    socketDetail: '',
    socketFailures: 0,
    socketDownSince: 0,
    notificationPermission: 'unknown',
    detailsOpen: false,
    filter: '',
    pins: {},
    oldIdentities: new Map(),
    channelKeys: new Map(),
    meta: new Map(),
  };

  const ICONS = {
    sun: 'M10.8 8a2.8 2.8 0 1 1-5.6 0 2.8 2.8 0 0 1 5.6 0zM8 1.5v1.6M8 12.9v1.6M1.5 8h1.6M12.9 8h1.6M3.4 3.4l1.1 1.1M11.5 11.5l1.1 1.1M12.6 3.4l-1.1 1.1M4.5 11.5l-1.1 1.1',
    plus: 'M8 3.5v9M3.5 8h9',
    hash: 'M6.5 2.5 5 13.5M11 2.5 9.5 13.5M3 6h10.5M2.5 10h10.5',
    phone: 'M5.6 2.5H3.8a1.3 1.3 0 0 0-1.3 1.4c.5 5.2 4.4 9.1 9.6 9.6a1.3 1.3 0 0 0 1.4-1.3v-1.8l-2.6-1.1-1.5 1.4a7.6 7.6 0 0 1-3.2-3.2l1.4-1.5z',
    video: 'M3 4.5h6.5A1.5 1.5 0 0 1 11 6v4a1.5 1.5 0 0 1-1.5 1.5H3A1.5 1.5 0 0 1 1.5 10V6A1.5 1.5 0 0 1 3 4.5zM11 7l3.5-2v6L11 9',
    info: 'M13.5 8a5.5 5.5 0 1 1-11 0 5.5 5.5 0 0 1 11 0zM8 7.2V11M8 5h.01',
    gear: 'M10.4 8a2.4 2.4 0 1 1-4.8 0 2.4 2.4 0 0 1 4.8 0zM8 2v2M8 12v2M2 8h2M12 8h2M3.76 3.76l1.41 1.41M10.83 10.83l1.41 1.41M12.24 3.76l-1.41 1.41M5.17 10.83l-1.41 1.41',
    clip: 'M11 5.5v5.25a3 3 0 0 1-6 0V4.25a2 2 0 0 1 4 0v6.25a1 1 0 0 1-2 0V5.5',
    send: 'M14 2 2 7l5 2 2 5 5-12zM7 9l7-7',
    lock: 'M4 7h8a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V8a1 1 0 0 1 1-1zM5.5 7V5a2.5 2.5 0 0 1 5 0v2',
    close: 'M4 4l8 8M12 4l-8 8',
    mic: 'M8 2a2 2 0 0 1 2 2v3.5a2 2 0 0 1-4 0V4a2 2 0 0 1 2-2zM4.5 7.5a3.5 3.5 0 0 0 7 0M8 11v3M6 14h4',
    micOff: 'M8 2a2 2 0 0 1 2 2v3.5a2 2 0 0 1-4 0V4a2 2 0 0 1 2-2zM4.5 7.5a3.5 3.5 0 0 0 7 0M8 11v3M6 14h4M2.5 2.5l11 11',
    videoOff: 'M3 4.5h6.5A1.5 1.5 0 0 1 11 6v4a1.5 1.5 0 0 1-1.5 1.5H3A1.5 1.5 0 0 1 1.5 10V6A1.5 1.5 0 0 1 3 4.5zM11 7l3.5-2v6L11 9M1.5 2.5l12 11',
    screen: 'M2 3h12v8H2zM6 14h4M8 11v3',
    leave: 'M2 9.5c3.6-3.1 8.4-3.1 12 0l-1.3 1.8-2.4-1V8.6a7.5 7.5 0 0 0-4.6 0v1.7l-2.4 1z',
    minimize: 'M3.5 10.5h9',
    back: 'M10 3.5 5.5 8l4.5 4.5',
    expand: 'M2.5 6V2.5H6M10 2.5h3.5V6M13.5 10v3.5H10M6 13.5H2.5V10',
    download: 'M8 2.5v8M4.8 7.3 8 10.5l3.2-3.2M3 13.5h10',
    file: 'M4 1.5h5L12.5 5v9.5H4zM9 1.5V5h3.5',
    reply: 'M6.5 4 2.5 8l4 4M2.5 8h7a4 4 0 0 1 4 4v1',
    edit: 'M10.5 2.5l3 3-8 8H2.5v-3zM9 4l3 3',
    trash: 'M2.5 4.5h11M6 4.5v-2h4v2M4 4.5l.7 9h6.6l.7-9M6.5 7v4M9.5 7v4',
    shield: 'M8 1.5 13 3.5v4c0 3-2.1 5.6-5 7-2.9-1.4-5-4-5-7v-4z',
    bell: 'M4 11V7a4 4 0 0 1 8 0v4l1.5 1.5h-11zM6.5 14h3',
    bellOff: 'M4 11V7a4 4 0 0 1 8 0v4l1.5 1.5h-11zM6.5 14h3M2.5 2.5l11 11',
    user: 'M10.5 5a2.5 2.5 0 1 1-5 0 2.5 2.5 0 0 1 5 0zM3 14c.6-2.8 2.6-4.5 5-4.5s4.4 1.7 5 4.5',
    search: 'M11.4 7a4.4 4.4 0 1 1-8.8 0 4.4 4.4 0 0 1 8.8 0zM10.2 10.2l3.3 3.3',
    check: 'M3.2 8.4 6.4 11.4 12.8 4.6',
    warn: 'M8 2 14.5 13.5h-13zM8 6.5V10M8 12h.01',
    smile: 'M14 8A6 6 0 1 1 2 8a6 6 0 0 1 12 0zM5.5 9.5c1.3 1.6 3.7 1.6 5 0M6 6.2h.01M10 6.2h.01',
    sparkle: 'M7 3.5c.5 2.6 1.9 4 4.5 4.5-2.6.5-4 1.9-4.5 4.5-.5-2.6-1.9-4-4.5-4.5 2.6-.5 4-1.9 4.5-4.5zM12.5 1.5c.2 1 .8 1.6 1.8 1.8-1 .2-1.6.8-1.8 1.8-.2-1-.8-1.6-1.8-1.8 1-.2 1.6-.8 1.8-1.8z',
  };

  const SVG_NS = 'http://www.w3.org/2000/svg';

  // --- Elements

  function append(node, child) {
    if (child === null || child === undefined || child === false) return node;
    if (Array.isArray(child)) {
      for (const item of child) append(node, item);
      return node;
    }
    if (typeof child === 'string' || typeof child === 'number') {
      node.appendChild(document.createTextNode(String(child)));
      return node;
    }
    node.appendChild(child);
    return node;
  }

  function h(tag, attrs) {
    const el = document.createElement(tag);
    if (attrs) {
      for (const key of Object.keys(attrs)) {
        const value = attrs[key];
        if (value === null || value === undefined || value === false) continue;
        if (key === 'class') el.className = value;
        else if (key === 'text') el.textContent = value;
        else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
        else if (key === 'dataset') {
          for (const name of Object.keys(value)) el.dataset[name] = value[name];
        } else if (value === true) el.setAttribute(key, '');
        else el.setAttribute(key, value);
      }
    }
    for (let i = 2; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  }

  function $(id) {
    return document.getElementById(id);
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  function icon(name, extra) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('class', extra ? 'icon ' + extra : 'icon');
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '');
    svg.appendChild(path);
    return svg;
  }

  // --- Device wording

  function deviceKind() {
    const kind = state.config && state.config.device_kind;
    return typeof kind === 'string' && kind !== '' ? kind : 'computer';
  }

  function thisDevice() {
    return 'this ' + deviceKind();
  }

  function isWeb() {
    return Boolean(state.config) && state.config.platform === 'web';
  }

  function onThisDevice() {
    return (isWeb() ? 'in ' : 'on ') + thisDevice();
  }

  function systemName() {
    const kind = deviceKind();
    if (kind === 'Mac') return 'macOS';
    if (kind === 'iPhone' || kind === 'iPad') return 'iOS';
    return 'your system';
  }

  // --- Formats

  const timeFormat = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });
  const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' });
  const shortDayFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
  const DAY_MS = 86400000;

  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  function dayLabel(date) {
    const now = new Date();
    if (sameDay(date, now)) return 'Today';
    if (sameDay(date, new Date(now.getTime() - DAY_MS))) return 'Yesterday';
    return dayFormat.format(date);
  }

  function shortTime(iso) {
    if (!iso) return '';
    const date = new Date(iso);
    if (isNaN(date.getTime())) return '';
    return sameDay(date, new Date()) ? timeFormat.format(date) : shortDayFormat.format(date);
  }

  function formatBytes(size) {
    if (size < 1024) return size + ' B';
    if (size < 1048576) return (size / 1024).toFixed(0) + ' KB';
    return (size / 1048576).toFixed(1) + ' MB';
  }

  function debounce(fn, wait) {
    let timer = null;
    return function () {
      const args = arguments;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(function () {
        timer = null;
        fn.apply(null, args);
      }, wait);
    };
  }

  // --- Storage

  const STORAGE_PREFIX = 'lumra-chat:';
  const THEME_KEY = STORAGE_PREFIX + 'theme';

  function store(key, value) {
    try {
      if (value === undefined) window.localStorage.removeItem(key);
      else window.localStorage.setItem(key, JSON.stringify(value));
    } catch (e) {
      // Storage is a convenience: a refused write is dropped.
    }
  }

  function load(key, fallback) {
    try {
      const text = window.localStorage.getItem(key);
      if (text === null || text === '') return fallback;
      return JSON.parse(text);
    } catch (e) {
      return fallback;
    }
  }

  function configOrigin() {
    return state.config && typeof state.config.origin === 'string' ? state.config.origin : '';
  }

  function pinKey() {
    return STORAGE_PREFIX + 'pins:' + configOrigin() + ':' + (state.me ? state.me.id : '');
  }

  function localKeysKey() {
    return STORAGE_PREFIX + 'keys:' + configOrigin() + ':' + (state.me ? state.me.id : '');
  }

  // The kept copy of the keys. localStorage reaches the disk some seconds after a write, so a
  // program that ends in those seconds loses it; the same copy is therefore also written to the
  // key store, under the same name, in a transaction that completes once the write is on disk.
  // The key store's entry is the one to trust: it is never older than localStorage's.
  async function keepLocalCopy(copy) {
    const key = localKeysKey();
    store(key, copy);
    try {
      await lc.vault.withStore('readwrite', function (keys) {
        return keys.put(copy, key);
      }, 'strict');
    } catch (error) {
      console.warn('Lumra Chat: the kept keys are not yet on disk; they are lost if the program stops now', error);
    }
  }

  async function keptLocalCopy() {
    const key = localKeysKey();
    const stored = load(key, null);
    let durable = null;
    try {
      durable = await lc.vault.withStore('readonly', function (keys) {
        return keys.get(key);
      });
    } catch (error) {
      console.warn('Lumra Chat: the key store could not be read', error);
    }
    if (!isObject(durable)) return stored;
    if (JSON.stringify(stored) !== JSON.stringify(durable)) store(key, durable);
    return durable;
  }

  async function forgetLocalCopy() {
    const key = localKeysKey();
    store(key, undefined);
    try {
      await lc.vault.withStore('readwrite', function (keys) {
        return keys.delete(key);
      }, 'strict');
    } catch (error) {
      console.warn('Lumra Chat: the kept keys could not be removed from the key store', error);
    }
  }

  // --- Theme

  const THEMES = ['light', 'dark', 'system'];
  const DARK_QUERY = '(prefers-color-scheme: dark)';

  function themeChoice() {
    const choice = load(THEME_KEY, 'system');
    return THEMES.indexOf(choice) >= 0 ? choice : 'system';
  }

  function applyTheme() {
    const choice = themeChoice();
    let dark = choice === 'dark';
    if (choice === 'system') {
      try {
        dark = window.matchMedia(DARK_QUERY).matches;
      } catch (e) {
        dark = false;
      }
    }
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
    bridge.setTheme(choice).catch(function () {});
  }

  // --- Names and toasts

  const FORMER_STAFF = 'Former staff member';

  function userName(id) {
    const user = state.users.get(id);
    return user && typeof user.name === 'string' ? user.name : FORMER_STAFF;
  }

  const TOAST_LEAVING_MS = 4200;
  const TOAST_GONE_MS = 4600;

  function toast(message, tone) {
    const el = h('div', { role: 'status', class: tone ? 'toast toast-' + tone : 'toast' }, message);
    $('toasts').appendChild(el);
    setTimeout(function () {
      el.classList.add('leaving');
    }, TOAST_LEAVING_MS);
    setTimeout(function () {
      el.remove();
    }, TOAST_GONE_MS);
    return el;
  }

  // --- Error wording

  const SOMETHING_WENT_WRONG = 'Something went wrong on our side, and the Lumra team has been told.';
  const OFFLINE = 'Lumra Chat cannot reach its server. Check your connection.';
  const REFERENCE_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
  const DEVELOPER_SENTENCES = [
    'Refusing to keep', 'Unknown command', 'That request is not allowed', 'Not used in a browser',
    'Lumra Chat runs inside its desktop app',
  ];
  // The shell's and the dispatcher's own refusals: faults of the program, never for the user.
  // A name in braces is text the call supplied.
  const SHELL_REFUSALS = [
    'The command "{command}" is not allowed from this page.',
    'There is no command named "{command}".',
    'The command "{command}" ended without an answer.',
    'The call of "{command}" carried a body that could not be read.',
    'The answer\'s bytes could not be read.',
    'The shell sent an answer that could not be read.',
    'Lumra Chat cannot reach its native side from this page.',
    'missing argument `{key}` for command `{command}`',
    'invalid argument `{key}` for command `{command}`: {detail}',
    'command `{command}` needs the client state `chat`, which is not available',
    'the command failed unexpectedly',
  ].map(function (pattern) {
    const parts = pattern.split(/\{[a-z]+\}/).map(function (part) {
      return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    });
    return new RegExp('^' + parts.join('[^]*') + '$');
  });

  function newReference() {
    const bytes = lc.random(10);
    let out = '';
    for (let i = 0; i < bytes.length; i++) {
      if (i === 5) out += '-';
      out += REFERENCE_ALPHABET.charAt(bytes[i] % 32);
    }
    return out;
  }

  function messageOf(error) {
    if (error === null || typeof error !== 'object') return '';
    return error.message === undefined || error.message === null ? '' : String(error.message);
  }

  function writtenForPeople(error) {
    if (error === null || typeof error !== 'object' || error.name !== 'Error') return false;
    const message = messageOf(error);
    if (!/\s/.test(message)) return false;
    return !DEVELOPER_SENTENCES.some(function (start) {
      return message.startsWith(start);
    }) && !SHELL_REFUSALS.some(function (pattern) {
      return pattern.test(message);
    });
  }

  function reportSource() {
    const platform = state.config ? state.config.platform : 'macos';
    if (platform === 'web') return 'browser';
    if (platform === 'ios') return 'ios';
    return 'desktop';
  }

  function reportError(error, shown, where) {
    const reference = newReference();
    try {
      const named = error !== null && typeof error === 'object' && typeof error.name === 'string' && error.name !== '';
      const name = named ? error.name : 'Error';
      const message = messageOf(error);
      let text = message;
      if (!text) {
        try {
          text = String(error);
        } catch (e) {
          text = '';
        }
      }
      const stack = error !== null && typeof error === 'object' && typeof error.stack === 'string' ? error.stack : '';
      bridge.api('POST', 'errors', {
        reference: reference,
        detail: name + ': ' + text,
        kind: name,
        message_shown: shown,
        stack: stack,
        source: reportSource(),
        where: where || '',
      }).catch(function () {});
    } catch (e) {
      // The user still sees the apology with its reference.
    }
    return reference;
  }

  function explain(error, where) {
    try {
      if (!error) return SOMETHING_WENT_WRONG;
      if (typeof error === 'object' && error.code === 'offline') return OFFLINE;
      if (typeof error === 'object' && error.status !== undefined && error.status !== null && error.status !== 0) {
        return messageOf(error) || SOMETHING_WENT_WRONG;
      }
      if (writtenForPeople(error)) return messageOf(error);
      console.error('Lumra Chat:', error);
      return SOMETHING_WENT_WRONG + ' Reference: ' + reportError(error, SOMETHING_WENT_WRONG, where) + '.';
    } catch (e) {
      return SOMETHING_WENT_WRONG;
    }
  }

  // An error whose message is an internal code (callers branch on it).
  function fail(code) {
    return new Error(code);
  }

  // ============================================================================================
  // Dialogs and gate card

  const FOCUS_DELAY_MS = 30;
  const dialogStack = [];

  function openDialog(options) {
    const title = options.title || '';
    const body = h('div', { class: 'dialog-body' });
    const closeButton = h('button', { class: 'icon-button', type: 'button', 'aria-label': 'Close' }, icon('close'));
    const panel = h('div', {
      class: options.wide ? 'dialog dialog-wide' : 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title,
    }, h('header', { class: 'dialog-head' }, h('h2', { text: title }), closeButton), body);
    const backdrop = h('div', { class: 'dialog-backdrop' }, panel);
    // Focus goes back where it came from: what had it, else the composer.
    const opener = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;

    function close() {
      backdrop.remove();
      document.removeEventListener('keydown', keepFocus, true);
      const at = dialogStack.indexOf(close);
      if (at >= 0) dialogStack.splice(at, 1);
      // Focus that was in the dialog fell to the body; focus the dialog's action gave elsewhere stays.
      if (!document.activeElement || document.activeElement === document.body) returnFocus(opener);
      if (options.onClose) options.onClose();
    }

    // Tab and Shift+Tab go round the fields of the dialog on top and never leave it.
    function keepFocus(event) {
      if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
      if (dialogStack[dialogStack.length - 1] !== close) return;
      const stops = focusStops(panel);
      if (!stops.length) return;
      const at = stops.indexOf(document.activeElement);
      let next = null;
      if (at < 0) next = event.shiftKey ? stops[stops.length - 1] : stops[0];
      else if (event.shiftKey && at === 0) next = stops[stops.length - 1];
      else if (!event.shiftKey && at === stops.length - 1) next = stops[0];
      if (!next) return;
      event.preventDefault();
      next.focus();
    }
    document.addEventListener('keydown', keepFocus, true);

    closeButton.addEventListener('click', close);
    // A press that starts on the panel never closes it, wherever it is released.
    backdrop.addEventListener('mousedown', function (event) {
      if (event.target === backdrop) close();
    });
    $('dialogs').appendChild(backdrop);
    dialogStack.push(close);
    if (options.render) options.render(body, close);
    setTimeout(function () {
      const target = panel.querySelector('input, textarea, select, button.primary');
      if (target) target.focus();
    }, FOCUS_DELAY_MS);
    return close;
  }

  // The elements inside `root` that Tab stops at, in document order.
  function focusStops(root) {
    const found = root.querySelectorAll('a[href], button, input, select, textarea, [tabindex]');
    return Array.prototype.filter.call(found, function (el) {
      if (el.disabled || el.tabIndex < 0 || el.type === 'hidden') return false;
      return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    });
  }

  function returnFocus(opener) {
    const composer = $('composer-input');
    const usable = function (el) {
      return el && el.isConnected && !el.disabled && el.getClientRects().length > 0 && !el.closest('[hidden]');
    };
    const target = usable(opener) ? opener : (usable(composer) ? composer : null);
    if (target) target.focus();
  }

  function confirmDialog(title, message, action, tone) {
    return new Promise(function (resolve) {
      let answered = false;
      openDialog({
        title: title,
        render: function (body, close) {
          append(body, typeof message === 'string' ? h('p', { class: 'dialog-copy', text: message }) : message);
          body.appendChild(h('div', { class: 'dialog-actions' },
            h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: close }),
            h('button', {
              class: tone === 'danger' ? 'danger' : 'primary', type: 'button', text: action,
              onclick: function () {
                answered = true;
                close();
              },
            })));
        },
        onClose: function () {
          resolve(answered);
        },
      });
    });
  }

  function onEscape(event) {
    if (event.key !== 'Escape' || dialogStack.length === 0) return;
    event.preventDefault();
    dialogStack[dialogStack.length - 1]();
  }

  function showGate(options) {
    document.body.dataset.screen = 'gate';
    $('shell').hidden = true;
    $('gate').hidden = false;
    const card = clear($('gate-card'));
    card.appendChild(h('div', { class: 'gate-mark' }, h('img', { src: 'mark.svg', alt: '' })));
    card.appendChild(h('h1', { text: options.title || '' }));
    if (options.copy) card.appendChild(h('p', { class: 'gate-copy', text: options.copy }));
    const errorLine = h('p', { class: 'gate-error', role: 'alert', hidden: true });
    function setError(message) {
      errorLine.textContent = message || '';
      errorLine.hidden = !message;
    }
    if (options.render) options.render(card, setError);
    card.appendChild(errorLine);
    if (options.footer) {
      card.appendChild(typeof options.footer === 'string' ? h('p', { class: 'gate-foot', text: options.footer })
        : h('p', { class: 'gate-foot' }, options.footer));
    }
    setTimeout(function () {
      const target = card.querySelector('input, button');
      if (target) target.focus();
    }, FOCUS_DELAY_MS);
  }

  function busy(button, on, label) {
    if (on) {
      button.dataset.label = button.textContent;
      button.textContent = label || 'Working…';
      button.disabled = true;
    } else {
      if (button.dataset.label !== undefined) {
        button.textContent = button.dataset.label;
        delete button.dataset.label;
      }
      button.disabled = false;
    }
  }

  // ============================================================================================
  // Sign-in and device linking

  let pendingLink = null;
  let handedVault = null;
  let handoffProblem = '';

  const SIGN_IN_LABEL = 'Sign in to Lumra Chat';
  const SIGN_IN_UNFINISHED = 'Sign-in did not finish. Try again.';

  function showSignedOut(message) {
    const environment = state.config && typeof state.config.environment === 'string' ? state.config.environment : '';
    showGate({
      title: 'Welcome to Lumra Chat',
      copy: 'Encrypted chat and calls for your Lumra organization. Sign in with your Lumra account to link ' +
        thisDevice() + '; your encryption key comes along, so there is nothing else to unlock.',
      render: function (card, setError) {
        const button = h('button', { class: 'primary wide', type: 'button', text: SIGN_IN_LABEL });
        button.addEventListener('click', async function () {
          setError('');
          busy(button, true, 'Waiting for sign-in…');
          try {
            await linkThisDevice();
          } catch (error) {
            setError(error && error.message === 'cancelled' ? '' : explain(error, 'sign-in'));
            busy(button, false);
          }
        });
        card.appendChild(button);
        if (message) setError(message);
      },
      footer: environment ? 'Server: ' + environment : null,
    });
  }

  async function linkThisDevice(prompt) {
    const verifier = lc.b64url(lc.random(48));
    const challenge = lc.b64url(await lc.sha256(verifier));
    const linkState = lc.b64url(lc.random(24));
    const link = { verifier: verifier, state: linkState, resolve: null, reject: null };
    const settled = new Promise(function (resolve, reject) {
      link.resolve = resolve;
      link.reject = reject;
    });
    pendingLink = link;
    let vaultPk = '';
    try {
      vaultPk = await lc.handoffStart();
    } catch (e) {
      vaultPk = '';
    }
    await bridge.linkStart(challenge, linkState, vaultPk, prompt || '');
    return settled;
  }

  async function onLink(payload) {
    const link = pendingLink;
    if (!link || payload === null || typeof payload !== 'object') return;
    if (payload.error !== undefined && payload.error !== null) {
      pendingLink = null;
      link.reject(new Error(String(payload.error)));
      return;
    }
    // Cleared before the exchange, so a repeated event cannot run it twice.
    pendingLink = null;
    // The window closes at any completion, so a completion for another attempt ends this wait
    // too: nothing else would ever come, and the user must be able to start again.
    if (payload.state !== link.state) {
      link.reject(new Error(SIGN_IN_UNFINISHED));
      return;
    }
    try {
      await bridge.linkFinish(payload.code, link.verifier);
      await takeHandoff(payload.vault);
      link.resolve();
      await start();
    } catch (error) {
      link.reject(error);
    }
  }

  async function takeHandoff(value) {
    if (!value) return;
    handoffProblem = '';
    try {
      const opened = await lc.handoffOpen(value);
      if (!opened) return;
      handedVault = { email: opened.email, key: opened.key, hkdf: opened.hkdf };
    } catch (error) {
      console.warn('Lumra Chat: vault handoff failed', error);
      handoffProblem = error && error.message === 'bad-handoff'
        ? 'Lumra handed a key over, but it was not wrapped for ' + thisDevice() +
          ' (the sign-in was started elsewhere, or started twice).'
        : 'Lumra handed a key over, but ' + thisDevice() + ' could not keep it: ' + explain(error, 'handoff');
    }
  }

  // The browser build's return from a sign-in page; the desktop window's address never carries
  // a code, and the browser road itself is not part of this build.
  function resumeWebLink() {
    try {
      if (!new URLSearchParams(window.location.search).get('code')) return false;
    } catch (e) {
      return false;
    }
    return false;
  }

  // ============================================================================================
  // Identity set-up, recovery and migration

  // A previous password is always stretched with the full count, whatever the record says.
  const PREVIOUS_PASSWORD_ROUNDS = 600000;

  function hasSealed(record) {
    return isObject(record) && typeof record.sealed === 'string' && record.sealed !== '';
  }

  // The vault key handed over at this sign-in, when it belongs to the signed-in user.
  function keptVault() {
    if (!handedVault || !state.me) return null;
    if (lc.normalEmail(handedVault.email) !== lc.normalEmail(state.me.email)) return null;
    return { key: handedVault.key, hkdf: handedVault.hkdf };
  }

  // What the server stored in answer to a new identity must be exactly the keys this page made.
  function storedIdentity(answer, made) {
    if (!isObject(answer) || !Number.isInteger(answer.version) || !lc.sameKeys(answer, made)) throw fail('key-mismatch');
    return answer;
  }

  async function postIdentity(derived, reset) {
    const body = reset ? Object.assign({ reset: true }, derived.record) : derived.record;
    return storedIdentity(await bridge.api('POST', 'identity', body), derived.record);
  }

  async function resolveKeys(vault) {
    const derived = await lc.deriveIdentity(vault.hkdf);
    const held = state.identity;
    if (!isObject(held)) {
      const stored = await postIdentity(derived, false);
      await adoptKeys(stored, derived.pkcs8, await lc.keysFrom(derived.pkcs8));
      return enterApp();
    }
    if (lc.sameKeys(held, derived.record)) {
      await adoptKeys(held, derived.pkcs8, await lc.keysFrom(derived.pkcs8));
      return enterApp();
    }
    if (lc.isLegacy(held)) return showMigrate(vault);
    if (hasSealed(held)) {
      let opened;
      try {
        opened = await lc.unlockIdentity(held, vault.key, state.me.id);
      } catch (error) {
        if (messageOf(error) === 'wrong-password') return showRecovery(vault);
        throw error;
      }
      return migrateKeys(opened, derived);
    }
    return showRecovery(vault);
  }

  async function openPrevious(password, formerEmail) {
    const current = state.me.email;
    const names = [current];
    if (formerEmail && lc.normalEmail(formerEmail) !== lc.normalEmail(current)) names.push(formerEmail);
    const record = state.identity;
    for (const name of names) {
      const made = await lc.passwordKeys(name, password, PREVIOUS_PASSWORD_ROUNDS);
      if (hasSealed(record)) {
        try {
          return await lc.unlockIdentity(record, made.vault, state.me.id);
        } catch (error) {
          if (messageOf(error) === 'wrong-password') continue;
          throw error;
        }
      }
      if (!isObject(record)) continue;
      const derived = await lc.deriveIdentity(made.hkdf);
      if (lc.sameKeys(derived.record, record)) return { pkcs8: derived.pkcs8, keys: await lc.keysFrom(derived.pkcs8) };
    }
    throw fail('wrong-password');
  }

  async function migrateKeys(opened, derived) {
    const previousVersion = myIdentityVersion();
    const heldKeys = state.keys;
    const heldPkcs8 = state.pkcs8;
    // Unwrapping works with the previous keys while the state still holds the previous record.
    state.keys = opened.keys;
    state.pkcs8 = opened.pkcs8;
    state.channelKeys.clear();
    const carried = [];
    let stored;
    try {
      for (const channel of Array.from(state.channels.values())) {
        const versions = [];
        const last = Number.isInteger(channel.key_version) ? channel.key_version : 0;
        for (let version = 1; version <= last; version++) {
          // Carried over, a current key from unchecked keys would look like my own.
          const key = version === last ? await trustedKey(channel, version) : await channelKey(channel, version);
          if (key) versions.push({ version: version, key: key });
        }
        if (versions.length) carried.push({ id: channel.id, versions: versions });
      }
      stored = await postIdentity(derived, true);
    } catch (error) {
      // Nothing changed on the server: the screen stays locked and usable.
      state.keys = heldKeys;
      state.pkcs8 = heldPkcs8;
      state.channelKeys.clear();
      throw error;
    }
    await adoptKeys(stored, derived.pkcs8, await lc.keysFrom(derived.pkcs8));
    let moved = 0;
    let failed = 0;
    for (const item of carried) {
      try {
        const channel = state.channels.get(item.id);
        if (!channel) throw new Error('The conversation is gone.');
        const envelopes = [];
        for (const v of item.versions) envelopes.push(await wrapFor(state.me.id, channel, v.key, v.version));
        keepChannel(await bridge.api('POST', 'channels/' + item.id + '/envelopes', { envelopes: envelopes }));
        moved += 1;
      } catch (error) {
        failed += 1;
        console.warn('Lumra Chat: could not carry over channel', item.id, error);
      }
    }
    await enterApp();
    if (failed) {
      toast(failed + ' conversation' + (failed === 1 ? '' : 's') + ' could not be carried over (keys from version ' +
        previousVersion + '). Someone in each can restore your access.', 'error');
    } else if (moved) {
      toast('Your conversations were carried over to your new keys.');
    }
  }

  async function adoptKeys(record, pkcs8, keys) {
    state.identity = record;
    state.pkcs8 = pkcs8;
    state.keys = keys;
    state.channelKeys.clear();
    try {
      const secret = await bridge.deviceSecret();
      await keepLocalCopy(await lc.storeLocal(pkcs8, secret, state.me.id, record.version));
    } catch (error) {
      console.warn('Lumra Chat: keys could not be kept on this device', error);
      toast('Your keys could not be kept ' + onThisDevice() + ', so the next launch signs in to Lumra again. ' +
        explain(error, 'keys'), 'error');
    }
    const mine = state.users.get(state.me.id);
    if (mine) mine.identity = { version: record.version, ecdh: record.ecdh, sign: record.sign };
    const fp = await fingerprintOf(record);
    const old = pinFor(state.me.id);
    const seen = old && isObject(old.seen) ? Object.assign({}, old.seen) : {};
    seen[record.version] = fp;
    state.pins[state.me.id] = { v: record.version, fp: fp, verified: true, seen: seen };
    savePins();
  }

  async function restoreLocalKeys() {
    const copy = await keptLocalCopy();
    if (!isObject(copy) || !isObject(state.identity) || copy.v !== state.identity.version) return false;
    let secret;
    try {
      secret = await bridge.deviceSecret();
    } catch (error) {
      // Without the secret the copy cannot be judged; it stays for a launch that has it.
      console.warn('Lumra Chat: the device secret is not available; asking Lumra for the key again', error);
      return false;
    }
    try {
      const opened = await lc.loadLocal(copy, secret, state.me.id);
      state.pkcs8 = opened.pkcs8;
      state.keys = opened.keys;
      state.channelKeys.clear();
      return true;
    } catch (error) {
      console.warn('Lumra Chat: the keys kept on this device would not open; asking Lumra for the key again', error);
      await forgetLocalCopy();
      return false;
    }
  }

  function passwordField(placeholder, autocomplete) {
    return h('input', {
      type: 'password', required: true, placeholder: placeholder, 'aria-label': placeholder,
      autocomplete: autocomplete || 'current-password',
    });
  }

  function linkButton(label, action) {
    return h('button', { class: 'link', type: 'button', text: label, onclick: action });
  }

  // A gate form whose submit runs `work` with the button busy; `words` turns a failure into the
  // error line's text.
  function gateForm(fields, button, busyLabel, setError, work, words) {
    const form = h('form', { class: 'gate-form' }, fields, button);
    form.addEventListener('submit', async function (event) {
      event.preventDefault();
      if (button.disabled) return;
      setError('');
      busy(button, true, busyLabel);
      try {
        await work();
      } catch (error) {
        setError(words(error));
        busy(button, false);
      }
    });
    return form;
  }

  const NEEDS_KEY_COPY = 'Lumra Chat needs the key that unlocks your messages, and Lumra did not have it to hand over. ' +
    'Sign in to Lumra once more with your password, and it will. Signed in with a passkey? Set a password in Lumra Tavrin first.';

  function showNeedsKey(note) {
    const lead = note || handoffProblem;
    showGate({
      title: 'One more step',
      copy: lead ? lead + ' Sign in to Lumra once more with your password to hand the key over again.' : NEEDS_KEY_COPY,
      render: function (card, setError) {
        const button = h('button', { class: 'primary wide', type: 'button', text: 'Sign in to Lumra with your password' });
        button.addEventListener('click', async function () {
          setError('');
          busy(button, true, 'Waiting for Lumra…');
          try {
            // This device is linked afresh, so its earlier link ends first.
            await bridge.signOut().catch(function () {});
            await linkThisDevice('login');
          } catch (error) {
            setError(messageOf(error) === 'cancelled' ? '' : explain(error, 'sign-in'));
            busy(button, false);
          }
        });
        card.appendChild(button);
      },
    });
  }

  function showRecovery(vault) {
    showGate({
      title: 'Your password changed',
      copy: 'Your encryption keys come from the password you had before. Enter that previous password once and every ' +
        'conversation is carried over to the keys your new password makes. If your username changed instead, enter your ' +
        'password and the username you used before. If you no longer know it, you can start over with new keys.',
      render: function (card, setError) {
        const password = passwordField('Previous password');
        const former = h('input', {
          type: 'email', autocomplete: 'off', autocapitalize: 'off', spellcheck: 'false',
          placeholder: 'Username you used before (only if it changed)', 'aria-label': 'Username you used before, only if it changed',
        });
        const button = h('button', { class: 'primary wide', type: 'submit', text: 'Carry my keys over' });
        card.appendChild(gateForm([password, former], button, 'Opening keys…', setError, async function () {
          const opened = await openPrevious(password.value, former.value.trim());
          await migrateKeys(opened, await lc.deriveIdentity(vault.hkdf));
        }, function (error) {
          return messageOf(error) === 'wrong-password' ? 'That password does not open your keys either.' : explain(error, 'recovery');
        }));
        card.appendChild(linkButton('Start over with new keys', function () {
          showReset(vault);
        }));
        card.appendChild(linkButton('Sign in to Lumra again', function () {
          handedVault = null;
          showNeedsKey('If the password Lumra has for you is not the one these keys were sealed with, sign in to Lumra ' +
            'again with your current password and try once more.');
        }));
      },
    });
  }

  function showMigrate(vault) {
    showGate({
      title: 'Move your keys to your password',
      copy: 'Your encryption keys were sealed with a separate passphrase. Enter it one last time; from now on your Lumra ' +
        'Chat password unlocks them, and nothing asks for it again on this ' + deviceKind() + '.',
      render: function (card, setError) {
        const passphrase = passwordField('Previous passphrase');
        const button = h('button', { class: 'primary wide', type: 'submit', text: 'Move my keys' });
        card.appendChild(gateForm([passphrase], button, 'Opening keys…', setError, async function () {
          const opened = await lc.unlockLegacy(state.identity, passphrase.value, state.me.id);
          await migrateKeys(opened, await lc.deriveIdentity(vault.hkdf));
        }, function (error) {
          return messageOf(error) === 'wrong-passphrase' ? 'That passphrase does not unlock your keys.' : explain(error, 'migration');
        }));
        card.appendChild(linkButton('I forgot my passphrase', function () {
          showReset(vault);
        }));
      },
    });
  }

  function showReset(vault) {
    showGate({
      title: 'Start over with new keys',
      copy: 'New keys cannot read anything sent before. Each channel appears locked until a teammate in it restores your ' +
        'access, and they will see that your keys changed. Your direct messages need the other person to restore them too.',
      render: function (card, setError) {
        const button = h('button', { class: 'danger wide', type: 'button', text: 'Replace my keys' });
        button.addEventListener('click', async function () {
          if (button.disabled) return;
          setError('');
          busy(button, true, 'Replacing keys…');
          try {
            const derived = await lc.deriveIdentity(vault.hkdf);
            const stored = await postIdentity(derived, true);
            await adoptKeys(stored, derived.pkcs8, await lc.keysFrom(derived.pkcs8));
            await enterApp();
          } catch (error) {
            setError(explain(error, 'reset'));
            busy(button, false);
          }
        });
        card.appendChild(button);
        card.appendChild(linkButton('Back', function () {
          resolveKeys(vault).catch(function (error) {
            showNeedsKey(explain(error, 'keys'));
          });
        }));
      },
    });
  }

  // ============================================================================================
  // Start-up and entering the app

  const TYPING_TICK_MS = 1000;
  const NARROW_QUERY = '(max-width: 700px)';
  const SIGNED_OUT_401 = ' was signed out. Sign in again to keep chatting.';
  // Set when another device signed this one out, for the welcome card after the reload.
  const SIGNED_OUT_ELSEWHERE_KEY = STORAGE_PREFIX + 'signed-out-elsewhere';
  const SIGNED_OUT_ELSEWHERE = ' was signed out from another device. Sign in again to keep chatting.';
  let started = false;
  let typingTicker = null;

  function setScreen(name) {
    document.body.dataset.screen = name;
  }

  function environment() {
    return state.config && typeof state.config.environment === 'string' ? state.config.environment : '';
  }

  function activeKey() {
    return STORAGE_PREFIX + 'active:' + configOrigin();
  }

  // A media query's list is made once and read as the window changes (each arrival asks).
  const mediaLists = new Map();
  function mediaMatches(query) {
    if (!mediaLists.has(query)) {
      let list = null;
      try {
        list = window.matchMedia(query);
      } catch (e) {
        list = null;
      }
      mediaLists.set(query, list);
    }
    const list = mediaLists.get(query);
    return list ? list.matches : null;
  }

  function narrowWindow() {
    const narrow = mediaMatches(NARROW_QUERY);
    return narrow === null ? window.innerWidth <= 700 : narrow;
  }

  function retryButton() {
    return h('button', {
      class: 'primary wide', type: 'button', text: 'Try again',
      onclick: function () {
        start();
      },
    });
  }

  async function start() {
    setScreen('loading');
    // Every run begins locked: nothing acts on keys until this run unlocks them.
    state.keys = null;
    state.pkcs8 = null;
    state.channelKeys.clear();
    openedRecords.clear();
    laidOutRows.length = 0;
    let config;
    try {
      config = await bridge.config();
      if (!isObject(config)) throw new Error('The configuration could not be read.');
    } catch (error) {
      showGate({ title: 'Lumra Chat', copy: explain(error, 'config') });
      return;
    }
    state.config = config;
    if (environment()) document.body.dataset.environment = environment();
    document.documentElement.dataset.platform = typeof config.platform === 'string' && config.platform ? config.platform : 'macos';
    if (resumeWebLink()) return;
    if (!config.signed_in) {
      const elsewhere = load(SIGNED_OUT_ELSEWHERE_KEY, false) === true;
      store(SIGNED_OUT_ELSEWHERE_KEY, undefined);
      showSignedOut(elsewhere ? 'This ' + deviceKind() + SIGNED_OUT_ELSEWHERE : undefined);
      return;
    }
    let boot;
    try {
      boot = await bridge.api('GET', 'bootstrap');
    } catch (error) {
      if (error && error.status === 401) {
        forgetLocalText();
        await bridge.signOut().catch(function () {});
        showSignedOut('This ' + deviceKind() + SIGNED_OUT_401);
        return;
      }
      const words = explain(error, 'bootstrap');
      showGate({
        title: 'Lumra Chat', copy: words,
        render: function (card) {
          card.appendChild(retryButton());
        },
      });
      return;
    }
    try {
      applyBootstrap(boot);
      if (!state.me) throw new Error('The server did not say who is signed in.');
      loadPins();
      if (isObject(state.identity) && await restoreLocalKeys()) {
        await enterApp();
        return;
      }
      const vault = keptVault();
      if (!vault) {
        showNeedsKey();
        return;
      }
      await resolveKeys(vault);
    } catch (error) {
      showStartFailure(error);
    }
  }

  function showStartFailure(error) {
    console.error('Lumra Chat: start-up failed', error);
    if (window.LumraCalls && typeof window.LumraCalls.leave === 'function') {
      try {
        window.LumraCalls.leave();
      } catch (e) {
        // Leaving is best effort; the card shows regardless.
      }
    }
    const words = explain(error, 'start-up');
    const env = environment();
    showGate({
      title: 'Lumra Chat could not open',
      copy: words,
      render: function (card) {
        card.appendChild(retryButton());
        card.appendChild(linkButton('Sign in to Lumra again', function () {
          handedVault = null;
          handoffProblem = '';
          showNeedsKey('Lumra Chat could not open with the keys ' + onThisDevice() + ' (' + words + ').');
        }));
      },
      footer: env ? 'Server: ' + env : null,
    });
  }

  async function enterApp() {
    setScreen('app');
    const env = environment();
    const brand = document.querySelector('.brand');
    if (env && brand && !brand.querySelector('.env-tag')) brand.appendChild(h('span', { class: 'env-tag', text: env }));
    $('gate').hidden = true;
    $('shell').hidden = false;
    // The socket first, so that something is trying to connect whatever the drawing does.
    if (!started) {
      started = true;
      connectSocket();
      typingTicker = setInterval(tickTyping, TYPING_TICK_MS);
    } else if (state.socket === 'closed' && !reconnectScheduled()) {
      connectSocket();
    }
    await reviewPins();
    await restoreDrafts();
    // Members the bootstrap did not describe are named before the first drawing.
    const asking = knowPeople(peopleOfChannels(state.channels.values()));
    if (asking) await asking;
    renderMe();
    try {
      renderSidebar();
      const remembered = load(activeKey(), null);
      const first = sortedChannels()[0];
      const pick = state.channels.has(remembered) ? remembered : (first ? first.id : null);
      if (narrowWindow()) showList();
      else if (pick !== null) await selectChannel(pick);
      else renderEmptyConversation();
    } catch (error) {
      console.error('Lumra Chat: the conversation list did not render', error);
      toast('Part of Lumra Chat did not load: ' + explain(error, 'sidebar'), 'error');
    }
    background(refreshNotificationPermission);
    background(countUnreadMentions);
    for (const channel of Array.from(state.channels.values())) {
      if (channel.rotation_needed === true) scheduleRotation(channel.id);
    }
    background(fillEveryoneChannels);
    background(shareWithInvitedEverywhere);
  }

  // Starts work that guards itself; a failure there never holds up entering.
  function background(work) {
    Promise.resolve().then(work).catch(function (error) {
      console.warn('Lumra Chat: background work failed', error);
    });
  }

  // ============================================================================================
  // Settings

  const SETTINGS_TABS = [
    ['notifications', 'Notifications', 'bell'], ['appearance', 'Appearance', 'sun'], ['security', 'Security', 'shield'], ['devices', 'Devices', 'user'],
  ];
  const NOTIFY_CHOICES = [
    ['mentions', 'Mentions and direct messages', 'When someone @mentions you or @channel, and every direct message. Recommended.'],
    ['all', 'All messages', 'Every message in every conversation, unless you change a conversation in its Details.'],
    ['none', 'Direct messages only', 'Only direct messages, which always notify. Unread counts still show.'],
  ];
  const PERMISSION_CARDS = {
    granted: ['Notifications are on', 'Banners show for what you choose below, with Lumra Chat in front or not.'],
    denied: ['Notifications are off for Lumra Chat', 'Your desktop keeps Lumra Chat from showing banners. Allow them for Lumra Chat in your system\'s notification settings.'],
    default: ['Notifications aren\'t on yet', 'Allow them to get banners for new messages and calls.'],
    unsupported: ['This copy of Lumra Chat can\'t show notifications', 'No notification service answers on this desktop.'],
    unknown: ['Checking notifications…', ''],
  };

  function offersUpdateCheck() {
    const c = state.config;
    return Boolean(c) && c.platform !== 'web' && c.platform !== 'ios' && c.updates === true && c.platform !== 'macos';
  }

  function notificationsOff() {
    return state.notificationPermission === 'denied' || state.notificationPermission === 'default';
  }

  async function refreshNotificationPermission() {
    let permission;
    try {
      permission = await bridge.notificationPermission();
    } catch (error) {
      permission = 'unsupported';
    }
    if (typeof permission !== 'string') permission = 'unsupported';
    if (permission === state.notificationPermission) return;
    state.notificationPermission = permission;
    if (permission === 'granted') store(NOTIFICATIONS_DISMISSED, undefined);
    if (holdsPrivateKeys()) renderSidebar();
  }

  async function turnOnNotifications() {
    if (state.notificationPermission === 'denied') {
      try {
        await bridge.openNotificationSettings();
      } catch (error) {
        toast(explain(error), 'error');
      }
      return;
    }
    try {
      const answer = await bridge.requestNotifications();
      if (typeof answer === 'string') state.notificationPermission = answer;
    } catch (error) {
      // The permission stays as it was.
    }
    if (state.notificationPermission === 'granted') store(NOTIFICATIONS_DISMISSED, undefined);
    renderSidebar();
  }

  function notificationsOffBanner() {
    return h('div', { class: 'callout warn conv-callout notifications-off', role: 'status' }, icon('bellOff'),
      h('div', { class: 'callout-text' }, h('b', { text: 'Notifications are off' }), h('span', { text: 'You won\'t get banners for new messages or calls.' }),
        h('button', {
          class: 'link', type: 'button', text: state.notificationPermission === 'denied' ? 'Turn on in system settings' : 'Turn on notifications',
          onclick: function () { turnOnNotifications(); },
        })),
      h('button', {
        class: 'icon-button small', type: 'button', title: 'Dismiss', 'aria-label': 'Dismiss',
        onclick: function () {
          store(NOTIFICATIONS_DISMISSED, true);
          renderSidebar();
        },
      }, icon('close')));
  }

  function notifyOptions() {
    return [
      ['default', 'Use my default (' + defaultLevelName(state.prefs.notify_default) + ')'], ['all', 'All messages'],
      ['mentions', 'Mentions and direct messages'], ['none', 'Nothing'],
    ];
  }

  async function savePrefs(change) {
    try {
      const answer = await bridge.api('PUT', 'prefs', change);
      state.prefs = readPrefs(answer, state.prefs);
      renderSidebar();
      toast('Saved.');
    } catch (error) {
      toast(explain(error), 'error');
    }
  }

  function choice(type, group, value, title, description, checked, onchange) {
    const input = h('input', { type: type, name: group, value: value, checked: checked });
    input.addEventListener('change', onchange);
    return h('label', { class: 'choice' }, input, h('span', {}, h('b', { text: title }), h('small', { text: description })));
  }

  function permissionCard() {
    const permission = Object.prototype.hasOwnProperty.call(PERMISSION_CARDS, state.notificationPermission) ? state.notificationPermission : 'unknown';
    const words = PERMISSION_CARDS[permission];
    const calm = permission === 'granted' || permission === 'unknown';
    const actions = h('div', { class: 'callout-actions' });
    const card = h('div', { class: 'callout' + (calm ? '' : ' warn'), role: 'status' }, icon(permission === 'granted' ? 'bell' : 'bellOff'),
      h('div', { class: 'callout-text' }, h('b', { text: words[0] }), words[1] ? h('span', { text: words[1] }) : null, actions));
    const body = actions;
    if (permission === 'granted') {
      body.appendChild(h('button', {
        class: 'secondary small', type: 'button', text: 'Send a test notification',
        onclick: function () {
          Promise.resolve().then(function () {
            return bridge.notify({ title: 'Lumra Chat', body: 'Notifications are working.', channel: 0, sound: state.prefs.play_sound !== false });
          }).catch(function () {});
          toast('Sent. It should appear in a moment.');
        },
      }));
    } else if (permission === 'denied') {
      body.appendChild(h('button', { class: 'secondary small', type: 'button', text: 'Open system settings', onclick: function () { turnOnNotifications(); } }));
    } else if (permission === 'default') {
      body.appendChild(h('button', {
        class: 'primary small', type: 'button', text: 'Allow notifications',
        onclick: async function () {
          await turnOnNotifications();
          card.replaceWith(permissionCard());
        },
      }));
    }
    return card;
  }

  function notificationsTab(pane, redraw) {
    let card = permissionCard();
    pane.appendChild(card);
    refreshNotificationPermission().then(function () {
      const fresh = permissionCard();
      card.replaceWith(fresh);
      card = fresh;
    });
    pane.appendChild(h('h3', { text: 'Notify me about' }));
    for (const c of NOTIFY_CHOICES) {
      pane.appendChild(choice('radio', 'notify_default', c[0], c[1], c[2], state.prefs.notify_default === c[0], function () {
        savePrefs({ notify_default: c[0] });
      }));
    }
    pane.appendChild(h('h3', { text: 'Banners' }));
    pane.appendChild(choice('checkbox', 'show_preview', 'show_preview', 'Show message text',
      'Off shows "New encrypted message" instead, so nothing readable appears on screen.', state.prefs.show_preview === true, function (event) {
        savePrefs({ show_preview: event.target.checked });
      }));
    pane.appendChild(choice('checkbox', 'play_sound', 'play_sound', 'Play sounds',
      'Notification sounds, and a chime when you or anyone else joins or leaves a call.', state.prefs.play_sound === true, function (event) {
        savePrefs({ play_sound: event.target.checked });
      }));
    pane.appendChild(h('p', { class: 'form-note', text: 'Direct messages always notify you and their calls always ring; other calls ring unless the conversation is set to Nothing.' }));
    pane.appendChild(h('h3', { text: 'Channels with their own setting' }));
    const own = sortedChannels().filter(function (c) { return c.kind === 'channel' && c.notify && c.notify !== 'default'; });
    if (!own.length) pane.appendChild(h('p', { class: 'form-note', text: 'None. Every channel follows your choice above.' }));
    for (const channel of own) {
      const title = channelTitleSync(channel);
      const select = h('select', { 'aria-label': 'Notifications for ' + title });
      for (const option of notifyOptions()) select.appendChild(h('option', { value: option[0], text: option[1], selected: option[0] === channel.notify }));
      select.addEventListener('change', async function () {
        await setChannelNotify(channel, select.value);
        redraw();
      });
      pane.appendChild(h('div', { class: 'notify-row' }, h('b', { text: '#' + title }), select));
    }
    pane.appendChild(h('p', { class: 'form-note', text: 'Give a channel its own setting from its Details, or by right-clicking it in the list.' }));
  }

  function appearanceTab(pane) {
    pane.appendChild(h('h3', { text: 'Theme' }));
    const current = themeChoice();
    const themes = [
      ['system', 'Match system', 'Light or dark with ' + systemName() + ', switching when it does. The default.'],
      ['light', 'Light', 'White paper, black ink.'], ['dark', 'Dark', 'Black throughout.'],
    ];
    for (const t of themes) {
      pane.appendChild(choice('radio', 'theme', t[0], t[1], t[2], current === t[0], function () {
        store(THEME_KEY, t[0]);
        applyTheme();
      }));
    }
    pane.appendChild(h('p', { class: 'form-note', text: 'Kept on ' + thisDevice() + ' only.' }));
  }

  function securityTab(pane) {
    const mine = state.me ? state.users.get(state.me.id) : null;
    pane.appendChild(h('h3', { text: 'Your fingerprint' }));
    pane.appendChild(h('p', { class: 'form-note', text: 'Teammates compare this with what their Lumra Chat shows for you.' }));
    // The keys held on this device; the server's record of them is only compared.
    const code = h('code', { class: 'fingerprint-large', text: myFingerprint });
    pane.appendChild(code);
    if (mine && trustOf(mine) === 'mismatch') pane.appendChild(h('p', { class: 'form-note', text: ownKeysDisputed() }));
    myPublicIdentity().then(function () {
      code.textContent = myFingerprint;
    });
    pane.appendChild(h('h3', { text: 'Your password' }));
    pane.appendChild(h('p', { class: 'form-note', text: 'Your Lumra password seals these keys. Change it in Lumra Tavrin; the next time a device signs in, Lumra Chat asks for the previous password once and carries the keys over.' }));
    pane.appendChild(h('h3', { text: 'What the server can see' }));
    pane.appendChild(h('ul', { class: 'plain-list' },
      h('li', { text: 'Who is in each conversation, and when messages and calls happen.' }),
      h('li', { text: 'Never message text, file contents, channel names or topics, your password, or your keys.' }),
      h('li', { text: 'Call audio and video go directly between devices, encrypted end to end.' })));
  }

  async function devicesTab(pane, redraw) {
    pane.appendChild(h('h3', { text: 'Linked devices' }));
    const list = h('div', { class: 'device-list', text: 'Loading…' });
    pane.appendChild(list);
    try {
      const reply = await bridge.api('GET', 'devices');
      clear(list);
      for (const device of isObject(reply) && Array.isArray(reply.devices) ? reply.devices.filter(isObject) : []) {
        const name = String(device.name || '');
        const row = h('div', { class: 'device-row' }, h('div', { class: 'person-text' },
          h('b', { text: name + (device.current ? ' (' + thisDevice() + ')' : '') }),
          h('small', { text: 'Last used ' + shortTime(device.last_seen_at || device.created_at) })));
        if (!device.current) {
          row.appendChild(h('button', {
            class: 'secondary small', type: 'button', text: 'Sign out',
            onclick: async function () {
              if (!(await confirmDialog('Sign out ' + name, 'It has to sign in again, and needs your password to read anything.', 'Sign out', 'danger'))) return;
              try {
                await bridge.api('DELETE', 'devices/' + device.id);
                redraw();
              } catch (error) {
                toast(explain(error), 'error');
              }
            },
          }));
        }
        list.appendChild(row);
      }
    } catch (error) {
      list.textContent = explain(error);
    }
    pane.appendChild(h('button', {
      class: 'danger', type: 'button', text: 'Sign out of ' + thisDevice(),
      onclick: async function () {
        if (!(await confirmDialog('Sign out of Lumra Chat', 'This ' + deviceKind() + ' forgets your keys. Signing in again asks for your password.', 'Sign out', 'danger'))) return;
        await forgetLocalCopy();
        signOutAndReload();
      },
    }));
    const version = state.config && typeof state.config.version === 'string' ? state.config.version : '';
    if (version) pane.appendChild(h('p', { class: 'form-note', text: 'Lumra Chat ' + version + (environment() ? ' · ' + environment() : '') }));
  }

  function aboutTab(pane) {
    const version = state.config && typeof state.config.version === 'string' && state.config.version ? state.config.version : 'unknown';
    pane.appendChild(h('h3', { text: 'Lumra Chat' }));
    pane.appendChild(h('p', { class: 'form-note', text: 'Version ' + version + '. Lumra Chat checks for updates on its own every few hours; check now to get a new version straight away.' }));
    const button = h('button', { class: 'secondary', type: 'button', text: 'Check for Updates' });
    button.addEventListener('click', async function () {
      busy(button, true, 'Checking…');
      try {
        await bridge.checkForUpdates();
      } catch (error) {
        toast(explain(error), 'error');
      }
      busy(button, false);
      button.textContent = 'Check for Updates';
    });
    pane.appendChild(button);
  }

  function openSettings(tab) {
    const tabs = SETTINGS_TABS.slice();
    if (offersUpdateCheck()) tabs.push(['about', 'About', 'info']);
    openDialog({
      title: 'Settings', wide: true,
      render: function (body) {
        const nav = h('nav', { class: 'settings-nav', 'aria-label': 'Settings sections' });
        let pane = h('div', { class: 'settings-pane' });
        // Every showing of a tab draws into a pane of its own: what a tab finishes after the user
        // moved on (a slow device list, a saved level) lands in its own pane, which is gone.
        const show = function (key) {
          for (const b of nav.querySelectorAll('button')) b.classList.toggle('active', b.dataset.tab === key);
          const mine = h('div', { class: 'settings-pane' });
          pane.replaceWith(mine);
          pane = mine;
          const redraw = function () {
            if (pane === mine && mine.isConnected) show(key);
          };
          if (key === 'notifications') notificationsTab(mine, redraw);
          else if (key === 'appearance') appearanceTab(mine);
          else if (key === 'security') securityTab(mine);
          else if (key === 'about') aboutTab(mine);
          else devicesTab(mine, redraw);
        };
        for (const t of tabs) {
          nav.appendChild(h('button', { type: 'button', dataset: { tab: t[0] }, onclick: function () { show(t[0]); } }, icon(t[2]), h('span', { text: t[1] })));
        }
        body.appendChild(h('div', { class: 'settings' }, nav, pane));
        show(typeof tab === 'string' && tab ? tab : 'notifications');
      },
    });
  }

  // ============================================================================================
  // Server records

  const DEFAULT_LIMITS = { attachment_bytes: 26214400, call_participants: 8 };
  const DEFAULT_PREFS = { notify_default: 'mentions', show_preview: true, play_sound: true };
  const NOTIFY_DEFAULTS = ['mentions', 'all', 'none'];

  function isId(value) {
    return Number.isSafeInteger(value) && value > 0;
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // The largest file the native side downloads, whatever a server announces.
  const RECEIVABLE_BYTES = 1073741824;

  // A server's limits replace the defaults member by member, and only with positive integers.
  function readLimits(value) {
    const limits = { attachment_bytes: DEFAULT_LIMITS.attachment_bytes, call_participants: DEFAULT_LIMITS.call_participants };
    if (!isObject(value)) return limits;
    if (isId(value.attachment_bytes)) limits.attachment_bytes = value.attachment_bytes;
    if (isId(value.call_participants)) limits.call_participants = value.call_participants;
    return limits;
  }

  function readPrefs(value, base) {
    const held = base || DEFAULT_PREFS;
    const prefs = { notify_default: held.notify_default, show_preview: held.show_preview, play_sound: held.play_sound };
    if (!isObject(value)) return prefs;
    if (NOTIFY_DEFAULTS.indexOf(value.notify_default) >= 0) prefs.notify_default = value.notify_default;
    if (typeof value.show_preview === 'boolean') prefs.show_preview = value.show_preview;
    if (typeof value.play_sound === 'boolean') prefs.play_sound = value.play_sound;
    return prefs;
  }

  function isUserRecord(value) {
    return isObject(value) && isId(value.id);
  }

  function isChannelRecord(value) {
    return isObject(value) && isId(value.id);
  }

  // Adds or replaces one person; the fresh record carries no trust until it is reviewed.
  function putUser(record) {
    if (!isUserRecord(record)) return null;
    state.users.set(record.id, record);
    return record;
  }

  // People a conversation names (its members, the senders and subjects of its messages) whom the
  // page has no record of are asked for by id, so that everyone on the page is named, placed at
  // their company and reviewed like anyone in the directory. A person the server answers 404 for
  // no longer exists and stays "Former staff member"; any other failure (or an answer about
  // someone else) is asked again after the next resync, not at every message that names them.
  const peopleAsked = new Map();
  const peopleGone = new Set();
  const peopleFailed = new Set();

  function unknownPeople(ids) {
    return ids.filter(function (id, i) {
      return isId(id) && ids.indexOf(id) === i && !state.users.has(id) && !peopleGone.has(id) && !peopleFailed.has(id);
    });
  }

  function askForPerson(id) {
    let asked = peopleAsked.get(id);
    if (asked) return asked;
    asked = bridge.api('GET', 'users/' + id).then(function (record) {
      // An answer about someone else is no answer.
      if (!isUserRecord(record) || record.id !== id) {
        peopleFailed.add(id);
        return false;
      }
      if (!state.users.has(id)) putUser(record);
      return true;
    }, function (error) {
      if (error && error.status === 404) peopleGone.add(id);
      else peopleFailed.add(id);
      return false;
    }).then(function (found) {
      peopleAsked.delete(id);
      return found;
    });
    peopleAsked.set(id, asked);
    return asked;
  }

  // Null when everyone named is known (or known to be gone): nothing to wait for. A server that
  // names thousands of strangers gets a bounded number of questions at a time; the rest wait
  // for a later occasion.
  const PEOPLE_ASKED_MAX = 64;

  function knowPeople(ids) {
    const missing = unknownPeople(ids).filter(function (id) { return peopleAsked.has(id); })
      .concat(unknownPeople(ids).filter(function (id) { return !peopleAsked.has(id); }).slice(0, Math.max(0, PEOPLE_ASKED_MAX - peopleAsked.size)));
    if (!missing.length) return null;
    return Promise.all(missing.map(askForPerson)).then(async function (found) {
      if (found.indexOf(true) < 0) return;
      await reviewPins();
      if (!started) return;
      renderSidebarSoon();
      if (state.active !== null && state.active !== undefined) {
        renderHeader();
        renderDetails();
        renderComposerState();
        renderTimeline(nearBottom());
      }
    }).catch(function (error) {
      console.warn('Lumra Chat: could not look people up', error);
    });
  }

  function peopleOfMessage(msg) {
    const ids = [msg.sender];
    if (isObject(msg.system)) ids.push(msg.system.by, msg.system.user);
    return ids;
  }

  function peopleOfChannels(channels) {
    const ids = [];
    for (const channel of channels) {
      for (const m of Array.isArray(channel.members) ? channel.members : []) if (isObject(m)) ids.push(m.user);
    }
    return ids;
  }

  // A fresh channel record keeps only the held record's mention count.
  function decorate(fresh) {
    const old = state.channels.get(fresh.id);
    fresh.mentions = old && Number.isInteger(old.mentions) ? old.mentions : 0;
    noteFirstSight(fresh);
    return fresh;
  }

  function keepChannel(fresh) {
    if (!isChannelRecord(fresh)) return null;
    const kept = decorate(fresh);
    state.channels.set(kept.id, kept);
    return kept;
  }

  function applyBootstrap(reply) {
    const body = isObject(reply) ? reply : {};
    const me = isObject(body.me) && isId(body.me.id) ? body.me : null;
    state.me = me ? { id: me.id, name: typeof me.name === 'string' ? me.name : '', email: typeof me.email === 'string' ? me.email : '' } : null;
    state.organization = isObject(body.organization) ? body.organization : null;
    state.identity = isObject(body.identity) ? body.identity : null;
    state.device = typeof body.device === 'string' ? body.device : '';
    state.prefs = readPrefs(body.prefs);
    state.ai = isObject(body.ai) && body.ai.available === true;
    state.ice = Array.isArray(body.ice_servers) ? body.ice_servers : [];
    state.limits = readLimits(body.limits);
    state.users = new Map();
    for (const record of Array.isArray(body.users) ? body.users : []) putUser(record);
    state.online = new Set((Array.isArray(body.online) ? body.online : []).filter(isId));
    const fresh = new Map();
    for (const record of Array.isArray(body.channels) ? body.channels : []) {
      if (isChannelRecord(record)) fresh.set(record.id, decorate(record));
    }
    state.channels = fresh;
  }

  // ============================================================================================
  // Trust on first use and identity lookup

  const UNDER_WARNING = ['reset', 'mismatch'];
  const TRUSTED = ['new', 'ok', 'verified'];
  const fingerprints = new Map();
  // People whose copies, names or messages were signed by a newer identity version than the one
  // pinned here, one the directory never presented: user id -> { version, identity, fp }.
  const keyChanges = new Map();
  const disputedOwnKeys = new Set();
  let myPublic = null;
  let myFingerprint = '';

  function hasIdentity(user) {
    return isObject(user) && isObject(user.identity) && Number.isInteger(user.identity.version) &&
      typeof user.identity.ecdh === 'string' && typeof user.identity.sign === 'string';
  }

  function identityTag(identity) {
    return identity.version + '|' + identity.ecdh + '|' + identity.sign;
  }

  async function fingerprintOf(identity) {
    const id = identity.ecdh + '|' + identity.sign;
    if (!fingerprints.has(id)) fingerprints.set(id, await lc.fingerprint(identity));
    return fingerprints.get(id);
  }

  function pinFor(userId) {
    const pin = Object.prototype.hasOwnProperty.call(state.pins, userId) ? state.pins[userId] : null;
    return isObject(pin) && Number.isInteger(pin.v) && typeof pin.fp === 'string' ? pin : null;
  }

  // The fingerprint this device saw for an identity version of a person, or null.
  function seenFingerprint(pin, version) {
    if (isObject(pin.seen) && typeof pin.seen[version] === 'string') return pin.seen[version];
    return pin.v === version ? pin.fp : null;
  }

  function loadPins() {
    const pins = load(pinKey(), {});
    state.pins = isObject(pins) ? pins : {};
  }

  function savePins() {
    if (!state.me) return;
    store(pinKey(), state.pins);
  }

  // My public keys as the keys held on this device make them, with my identity version; null
  // while no keys are unlocked. The server's record of my keys is only ever compared with these.
  function myPublicIdentity() {
    const pkcs8 = state.pkcs8;
    const version = myIdentityVersion();
    if (!isObject(pkcs8) || version === null) return Promise.resolve(null);
    if (!myPublic || myPublic.pkcs8 !== pkcs8 || myPublic.version !== version) {
      const held = { pkcs8: pkcs8, version: version };
      held.promise = lc.publicOf(pkcs8).then(async function (keys) {
        const identity = { version: version, ecdh: keys.ecdh, sign: keys.sign };
        const fp = await fingerprintOf(identity);
        if (myPublic === held) myFingerprint = fp;
        return identity;
      }, function () {
        return null;
      });
      myPublic = held;
    }
    return myPublic.promise;
  }

  // A key change seen in something a person signed, while nobody here has pinned it yet.
  function pendingChange(userId) {
    const change = keyChanges.get(userId);
    if (!change) return null;
    const pin = pinFor(userId);
    const user = state.users.get(userId);
    if ((pin && seenFingerprint(pin, change.version) === change.fp) || (hasIdentity(user) && user.identity.version >= change.version)) {
      keyChanges.delete(userId);
      return null;
    }
    return change;
  }

  // The one reader of trust: a record's trust holds only for the identity it was reviewed with,
  // and a key change seen in what the person signed puts them under "reset" until it is pinned.
  function trustOf(user) {
    if (!hasIdentity(user)) return 'none';
    if (user.reviewedAs !== identityTag(user.identity)) return 'unreviewed';
    if (user.trust !== 'mismatch' && pendingChange(user.id)) return 'reset';
    return user.trust;
  }

  function isTrusted(user) {
    return TRUSTED.indexOf(trustOf(user)) >= 0;
  }

  function noteKeyChange(userId, version, identity, fp) {
    const held = keyChanges.get(userId);
    if (held && held.version >= version) return;
    keyChanges.set(userId, { version: version, identity: { version: version, ecdh: identity.ecdh, sign: identity.sign }, fp: fp });
    console.warn('Lumra Chat: signed by identity version ' + version + ' of user ' + userId + ', which this device never saw');
    renderSidebarSoon();
    renderDetails();
  }

  // My own record as the server lists it must hold the keys of this device: other keys under my
  // current version are a mismatch (answers true); matching ones go on to the pins as anyone's.
  async function reviewOwn(record, tag) {
    const mine = await myPublicIdentity();
    if (!mine || record.identity.version !== mine.version || lc.sameKeys(record.identity, mine)) return false;
    record.trust = 'mismatch';
    record.reviewedAs = tag;
    if (!disputedOwnKeys.has(tag)) {
      disputedOwnKeys.add(tag);
      console.warn('Lumra Chat: the server lists other keys for the signed-in user than the ones on this device');
      toast(ownKeysDisputed(), 'error');
    }
    return true;
  }

  function ownKeysDisputed() {
    return 'The server lists other keys for you than the ones ' + onThisDevice() + '. Nothing is shared with them; ' +
      'compare your fingerprint in Settings, Security with your teammates.';
  }

  // How far this device vouches for one identity version of a person:
  //   "own"       the keys held on this device;
  //   "trusted"   pinned here, or seen here as the person's current keys;
  //   "reset"     the person's current keys after a reset nobody here has accepted yet;
  //   "changed"   newer than the pinned version and not the person's reviewed current one: a key
  //               change, noted so the person's trust moves to "reset";
  //   "unchecked" a version this device never saw (older than the pinned one, or a person never
  //               pinned here): readable, but never the key to send with;
  //   "mismatch"  keys that contradict what this device saw for that version.
  async function keyStanding(userId, version) {
    if (!isId(userId) || !isId(version)) return 'unchecked';
    if (state.me && userId === state.me.id) {
      const mine = await myPublicIdentity();
      if (mine && version === mine.version) return 'own';
    }
    const user = state.users.get(userId);
    await reviewIfNeeded(user);
    const pin = pinFor(userId);
    if (!pin) return 'unchecked';
    const record = await identityRecord(userId, version);
    if (!record) return 'unchecked';
    let fp;
    try {
      fp = await fingerprintOf(record);
    } catch (e) {
      return 'mismatch';
    }
    const seen = seenFingerprint(pin, version);
    if (seen !== null) return seen === fp ? 'trusted' : 'mismatch';
    if (version < pin.v) return 'unchecked';
    const current = hasIdentity(user) ? user.identity.version : 0;
    if (version === current && trustOf(user) === 'reset') return 'reset';
    if (version > current) noteKeyChange(userId, version, record, fp);
    return 'changed';
  }

  // Reviews one record; answers whether a pin was added.
  async function reviewUser(record) {
    if (!hasIdentity(record)) {
      record.trust = 'none';
      record.reviewedAs = '';
      return false;
    }
    const identity = record.identity;
    const tag = identityTag(identity);
    let fp;
    try {
      fp = await fingerprintOf(identity);
    } catch (e) {
      // Keys that cannot even be read are never trusted.
      record.trust = 'mismatch';
      record.reviewedAs = tag;
      return false;
    }
    record.fingerprint = fp;
    if (state.me && record.id === state.me.id && await reviewOwn(record, tag)) return false;
    const version = identity.version;
    const pin = pinFor(record.id);
    let added = false;
    let trust;
    if (!pin) {
      const seen = {};
      seen[version] = fp;
      state.pins[record.id] = { v: version, fp: fp, verified: false, seen: seen };
      trust = 'new';
      added = true;
    } else if (pin.v === version) {
      trust = pin.fp === fp ? (pin.verified === true ? 'verified' : 'ok') : 'mismatch';
    } else if (version > pin.v) {
      const seen = seenFingerprint(pin, version);
      trust = seen !== null && seen !== fp ? 'mismatch' : 'reset';
    } else {
      trust = 'mismatch';
    }
    record.trust = trust;
    record.reviewedAs = tag;
    return added;
  }

  async function reviewPins() {
    let added = false;
    for (const record of Array.from(state.users.values())) {
      if (await reviewUser(record)) added = true;
    }
    if (added) savePins();
  }

  async function reviewIfNeeded(user) {
    if (hasIdentity(user) && trustOf(user) === 'unreviewed' && await reviewUser(user)) savePins();
  }

  async function reviewMembers(channel) {
    for (const id of memberIds(channel)) await reviewIfNeeded(state.users.get(id));
  }

  // What a dialog shows of a person: the identity as reviewed (or the newer one a key change
  // showed), or null when it is not current.
  function shownIdentity(user) {
    if (!hasIdentity(user) || user.reviewedAs !== identityTag(user.identity) || typeof user.fingerprint !== 'string') return null;
    const change = user.trust !== 'mismatch' ? pendingChange(user.id) : null;
    if (change) return { tag: identityTag(change.identity), version: change.version, fp: change.fp, changed: true };
    return { tag: user.reviewedAs, version: user.identity.version, fp: user.fingerprint };
  }

  function stillShown(userId, shown) {
    const current = state.users.get(userId);
    if (!shown || !hasIdentity(current)) return false;
    if (shown.changed) {
      const change = pendingChange(userId);
      return Boolean(change) && identityTag(change.identity) === shown.tag;
    }
    return identityTag(current.identity) === shown.tag;
  }

  // Pins exactly the identity that was shown; false when the person's keys changed meanwhile.
  function pinShown(userId, shown, verified) {
    const current = state.users.get(userId);
    if (!stillShown(userId, shown)) return false;
    const old = pinFor(userId);
    const seen = {};
    if (old) {
      if (isObject(old.seen)) Object.assign(seen, old.seen);
      else seen[old.v] = old.fp;
    }
    seen[shown.version] = shown.fp;
    state.pins[userId] = { v: shown.version, fp: shown.fp, verified: verified, seen: seen };
    keyChanges.delete(userId);
    if (shown.changed) {
      // The directory still lists other keys: the next review compares them with the new pin.
      current.reviewedAs = '';
    } else {
      current.fingerprint = shown.fp;
      current.reviewedAs = shown.tag;
      current.trust = verified ? 'verified' : 'ok';
    }
    // Names that did not open under the keys now accepted are tried again.
    for (const entry of Array.from(state.meta.entries())) if (entry[1] === null) state.meta.delete(entry[0]);
    return true;
  }

  function changedAgain(names) {
    return new Error('The keys of ' + names + ' changed again meanwhile. Check the new fingerprint before sharing anything.');
  }

  function acceptNewKeys(user, shown) {
    const ok = pinShown(user.id, shown || shownIdentity(user), false);
    if (ok) savePins();
    return ok;
  }

  function markVerified(user, shown) {
    const ok = pinShown(user.id, shown || shownIdentity(user), true);
    if (ok) savePins();
    return ok;
  }

  function identityRecord(userId, version) {
    const user = state.users.get(userId);
    if (hasIdentity(user) && user.identity.version === version) return Promise.resolve(user.identity);
    // Ids come from server records and end up in a request path: only plain numbers go.
    if (!isId(userId) || !isId(version)) return Promise.resolve(null);
    const key = userId + ':' + version;
    let pending = state.oldIdentities.get(key);
    if (!pending) {
      const forget = function () {
        if (state.oldIdentities.get(key) === pending) state.oldIdentities.delete(key);
        return null;
      };
      pending = bridge.api('GET', 'identities/' + userId + '/' + version).then(function (record) {
        return isObject(record) && typeof record.ecdh === 'string' && typeof record.sign === 'string' ? record : forget();
      }, forget);
      state.oldIdentities.set(key, pending);
    }
    return pending;
  }

  async function publicKeys(userId, version) {
    if (state.me && userId === state.me.id) {
      const mine = await myPublicIdentity();
      if (mine && version === mine.version) return lc.importPublic(mine);
    }
    const record = await identityRecord(userId, version);
    if (!record) throw fail('unknown-key');
    const user = state.users.get(userId);
    if (hasIdentity(user) && user.identity.version === version) {
      await reviewIfNeeded(user);
      if (trustOf(user) === 'mismatch') throw fail('key-mismatch');
    }
    // A version seen before must keep the keys it was seen with.
    const pin = pinFor(userId);
    const seen = pin ? seenFingerprint(pin, version) : null;
    if (seen !== null) {
      let fp;
      try {
        fp = await fingerprintOf(record);
      } catch (e) {
        throw fail('key-mismatch');
      }
      if (fp !== seen) throw fail('key-mismatch');
    }
    return lc.importPublic(record);
  }

  function memberIds(channel) {
    const members = channel && Array.isArray(channel.members) ? channel.members : [];
    const ids = [];
    for (const m of members) if (isObject(m) && isId(m.user)) ids.push(m.user);
    return ids;
  }

  function untrustedMembers(channel, excludeId) {
    const out = [];
    for (const id of memberIds(channel)) {
      if ((state.me && id === state.me.id) || id === excludeId) continue;
      const user = state.users.get(id);
      if (user && UNDER_WARNING.indexOf(trustOf(user)) >= 0) out.push(user);
    }
    return out;
  }

  function namesOf(people) {
    return people.map(function (p) {
      return userName(p.id);
    }).join(', ');
  }

  async function confirmNewKeys(people) {
    const mismatched = people.filter(function (p) {
      return trustOf(p) === 'mismatch';
    });
    if (mismatched.length) {
      throw new Error('The keys the server gave for ' + namesOf(mismatched) +
        ' changed without a reset. Check their fingerprint in Details before sharing anything.');
    }
    const shown = people.map(function (p) {
      return { user: p, identity: shownIdentity(p) };
    });
    const body = h('div', null,
      h('p', {
        class: 'dialog-copy',
        text: namesOf(people) + (people.length === 1 ? ' has' : ' have') + ' new keys. Check each fingerprint with them before your ' +
          deviceKind() + ' shares the channel key.',
      }),
      shown.map(function (s) {
        return h('div', { class: 'fingerprint-row' }, h('span', { text: userName(s.user.id) }),
          h('code', { text: s.identity ? s.identity.fp : '' }));
      }));
    const agreed = await confirmDialog('Keys changed', body, 'Share the key');
    if (!agreed) throw new Error('cancelled');
    const moved = shown.filter(function (s) {
      return !stillShown(s.user.id, s.identity);
    });
    if (moved.length) throw changedAgain(namesOf(moved.map(function (s) { return s.user; })));
    for (const s of shown) pinShown(s.user.id, s.identity, false);
    savePins();
  }

  function verifyDialog(user) {
    const name = userName(user.id);
    const shown = shownIdentity(user);
    const trust = trustOf(user);
    let copy;
    if (trust === 'mismatch') {
      copy = 'The server handed out different keys for ' + name + ' without a reset. That should never happen. ' +
        'Do not share anything with them until the fingerprint below matches what they see on their own ' + deviceKind() + '.';
    } else if (trust === 'reset') {
      copy = name + ' reset their keys. Check the new fingerprint with them before trusting it.';
    } else {
      copy = 'Ask ' + name + ' to open Settings, Security in Lumra Chat and read out their fingerprint. If it matches, mark them verified.';
    }
    return openDialog({
      title: 'Verify ' + name,
      render: function (body, close) {
        body.appendChild(h('p', { class: 'dialog-copy', text: copy }));
        body.appendChild(h('code', { class: 'fingerprint-large', text: shown ? shown.fp : '' }));
        body.appendChild(h('div', { class: 'dialog-actions' },
          h('button', { class: 'secondary', type: 'button', text: 'Not now', onclick: close }),
          h('button', {
            class: 'primary', type: 'button', text: 'It matches',
            onclick: function () {
              const pinned = markVerified(user, shown);
              close();
              if (!pinned) toast(changedAgain(name).message, 'error');
              renderDetails();
            },
          })));
      },
    });
  }

  // ============================================================================================
  // Channel keys and key rotation

  const KEY_RETRY_MS = 30000;
  const ROTATION_DELAY_MS = 400;
  const ROTATION_SPREAD_MS = 2400;
  const ROTATION_RETRY_MS = 60000;
  const rotating = new Set();
  const rotationRetryAt = new Map();

  function myIdentityVersion() {
    return state.identity && Number.isInteger(state.identity.version) ? state.identity.version : null;
  }

  // My copy of a key version for my current identity; copies addressed to anyone else are ignored.
  function myEnvelope(channel, version) {
    const idv = myIdentityVersion();
    if (idv === null || !state.me || !Array.isArray(channel.envelopes)) return null;
    for (const e of channel.envelopes) {
      if (isObject(e) && e.version === version && e.recipient_identity_version === idv && e.recipient === state.me.id) return e;
    }
    return null;
  }

  function channelKey(channel, version) {
    let map = state.channelKeys.get(channel.id);
    if (!map) {
      map = new Map();
      state.channelKeys.set(channel.id, map);
    }
    if (map.has(version)) return map.get(version);
    const envelope = myEnvelope(channel, version);
    if (!envelope) return Promise.resolve(null);
    const pending = (async function () {
      try {
        const signer = await publicKeys(envelope.wrapped_by, envelope.wrapper_identity_version);
        const key = await lc.unwrapKey({
          envelope: envelope, channelId: channel.uid, recipientId: state.me.id, myEcdh: state.keys.ecdh, wrapperSign: signer.sign,
        });
        // Readable whoever wrapped it; a wrapper's key change is noted here, and whether the key
        // may be sent with is decided by `trustedKey`.
        await keyStanding(envelope.wrapped_by, envelope.wrapper_identity_version);
        return key;
      } catch (error) {
        console.warn('channel key', channel.id, version, error);
        setTimeout(function () {
          const current = state.channelKeys.get(channel.id);
          if (current && current.get(version) === pending) current.delete(version);
        }, KEY_RETRY_MS);
        return null;
      }
    })();
    map.set(version, pending);
    return pending;
  }

  function hasCurrentKey(channel) {
    return myEnvelope(channel, channel.key_version) !== null;
  }

  // The key of a version when my copy opens and was wrapped by my own keys or by keys this
  // device trusts; a copy from keys it never checked is read, but never sent with or passed on.
  async function trustedKey(channel, version) {
    const key = await channelKey(channel, version);
    if (!key) return null;
    const envelope = myEnvelope(channel, version);
    if (!envelope) return null;
    const standing = await keyStanding(envelope.wrapped_by, envelope.wrapper_identity_version);
    return standing === 'own' || standing === 'trusted' ? key : null;
  }

  // The record to write to once its current key may be sent with: a copy wrapped by someone whose
  // keys changed goes through the "Keys changed" dialog; one wrapped by keys this device never
  // checked is replaced by a new key version first. Fails when no copy of the current key opens.
  async function keyedForWriting(channel) {
    let record = channel;
    for (let attempt = 0; attempt < 2; attempt++) {
      if (!hasCurrentKey(record) || !(await channelKey(record, record.key_version))) throw new Error(NO_CURRENT_KEY);
      if (await trustedKey(record, record.key_version)) return record;
      const envelope = myEnvelope(record, record.key_version);
      const wrapper = state.users.get(envelope.wrapped_by);
      const standing = await keyStanding(envelope.wrapped_by, envelope.wrapper_identity_version);
      if (wrapper && (standing === 'reset' || standing === 'changed')) {
        await confirmNewKeys([wrapper]);
        if (await trustedKey(record, record.key_version)) return record;
      }
      if (standing === 'mismatch' && wrapper) {
        throw new Error('The keys the server gave for ' + userName(wrapper.id) + ' changed without a reset. Check their fingerprint in Details before sharing anything.');
      }
      try {
        return await rotateKey(record, null);
      } catch (error) {
        if (!(error && error.code === 'key_changed')) throw error;
        record = (await refreshChannel(record.id)) || record;
      }
    }
    throw new Error(NO_CURRENT_KEY);
  }

  // What the calls script gets as `channelKey`: it seals its signalling under the current
  // version, so that key comes only from a copy this device may send with; older versions, which
  // only open signals, come as they open.
  function keyForCalls(channel, version) {
    return channel && version === channel.key_version ? trustedKey(channel, version) : channelKey(channel, version);
  }

  // What the calls script gets as `signalKeys`: the public keys that open a call signal, given
  // only for my own keys or keys this device pinned or checked. A call's media goes to whoever
  // holds them, so keys under a warning or never seen here ("key-unchecked"), like keys that
  // contradict a pin ("key-mismatch"), connect nothing.
  async function keysForSignals(userId, version) {
    const keys = await publicKeys(userId, version);
    const standing = await keyStanding(userId, version);
    if (standing === 'mismatch') throw fail('key-mismatch');
    if (standing !== 'own' && standing !== 'trusted') throw fail('key-unchecked');
    return keys;
  }

  function metaCacheKey(channel) {
    const meta = channel && channel.meta;
    if (!isObject(meta) || typeof meta.ct !== 'string' || meta.ct === '') return null;
    return channel.id + ':' + meta.ct.slice(0, 32);
  }

  function metaPending(channel) {
    if (!channel || channel.kind === 'direct') return false;
    const key = metaCacheKey(channel);
    return key !== null && !state.meta.has(key);
  }

  async function channelMeta(channel) {
    if (!channel || channel.kind === 'direct') return null;
    const key = metaCacheKey(channel);
    if (key === null) return null;
    if (state.meta.has(key)) return state.meta.get(key);
    let result = null;
    try {
      const m = channel.meta;
      const channelKeyOfMeta = await channelKey(channel, m.v);
      if (channelKeyOfMeta) {
        const signer = await publicKeys(m.by, m.idv);
        if (await keyStanding(m.by, m.idv) === 'changed') throw fail('key-mismatch');
        const plain = await lc.open({
          key: channelKeyOfMeta, kind: 'meta', channelId: channel.uid, version: m.v, senderId: m.by, senderIdv: m.idv,
          itemId: '', iv: m.iv, ct: m.ct, sig: m.sig, signPublic: signer.sign,
        });
        if (isObject(plain) && typeof plain.name === 'string') {
          result = { name: plain.name, topic: typeof plain.topic === 'string' ? plain.topic : '' };
        }
      }
    } catch (e) {
      result = null;
    }
    state.meta.set(key, result);
    return result;
  }

  function sealMeta(channel, key, version, meta) {
    return lc.seal({
      key: key, kind: 'meta', channelId: channel.uid, version: version, senderId: state.me.id,
      senderIdv: myIdentityVersion(), itemId: '', payload: { name: meta.name, topic: meta.topic || '' }, signPrivate: state.keys.sign,
    });
  }

  function otherMember(channel) {
    const me = state.me ? state.me.id : null;
    for (const id of memberIds(channel)) if (id !== me) return id;
    return me;
  }

  function channelTitleSync(channel) {
    if (channel.kind === 'direct') return userName(otherMember(channel));
    const key = metaCacheKey(channel);
    if (key !== null && !state.meta.has(key)) return 'Decrypting…';
    const meta = key !== null ? state.meta.get(key) : null;
    return meta && meta.name ? meta.name : 'Locked channel';
  }

  function channelTopic(channel) {
    const key = metaCacheKey(channel);
    const meta = key !== null ? state.meta.get(key) : null;
    return meta && meta.topic ? meta.topic : '';
  }

  // `options.trustedOnly` (automatic sharing): refuses everyone whose keys are not trusted now.
  async function wrapFor(userId, channel, key, version, options) {
    const name = userName(userId);
    let identity;
    if (state.me && userId === state.me.id) {
      // My copy is wrapped to the keys held on this device, whatever the server lists for me.
      identity = await myPublicIdentity();
      if (!identity) throw new Error('Your keys are not unlocked ' + onThisDevice() + '.');
    } else {
      const user = state.users.get(userId);
      if (!hasIdentity(user)) throw new Error(name + ' has not set up Lumra Chat yet.');
      await reviewIfNeeded(user);
      const trust = trustOf(user);
      if (trust === 'mismatch') {
        throw new Error('The keys the server gave for ' + name + ' changed without a reset. Check their fingerprint before sharing anything.');
      }
      if (trust === 'unreviewed' || (options && options.trustedOnly && !isTrusted(user))) {
        throw new Error('The keys of ' + name + ' have not been checked ' + onThisDevice() + ' yet.');
      }
      identity = user.identity;
    }
    const pub = await lc.importPublic(identity);
    return lc.wrapKey({
      channelKey: key, channelId: channel.uid, version: version, recipientId: userId, recipientIdv: identity.version,
      recipientEcdh: pub.ecdh, wrapperIdv: myIdentityVersion(), signPrivate: state.keys.sign,
    });
  }

  function sleep(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  function scheduleRotation(channelId) {
    if (rotating.has(channelId)) return;
    const retryAt = rotationRetryAt.get(channelId);
    if (retryAt !== undefined && retryAt > Date.now()) return;
    rotating.add(channelId);
    (async function () {
      try {
        await sleep(ROTATION_DELAY_MS + Math.random() * ROTATION_SPREAD_MS);
        const channel = state.channels.get(channelId);
        if (!channel || !channel.rotation_needed || !hasCurrentKey(channel)) return;
        await reviewMembers(channel);
        if ((await warnedMembers(channel)).length) return;
        await rotateKey(channel, null, { ask: false });
      } catch (error) {
        rotationRetryAt.set(channelId, Date.now() + ROTATION_RETRY_MS);
        if (error && error.code === 'key_changed') await refreshChannel(channelId);
      } finally {
        rotating.delete(channelId);
      }
    })();
  }

  async function ensureRotated(channel) {
    if (!channel.rotation_needed) return hasCurrentKey(channel) ? keyedForWriting(channel) : channel;
    if (!hasCurrentKey(channel)) throw new Error('You do not have this conversation\'s current key.');
    await reviewMembers(channel);
    const warned = await warnedMembers(channel);
    if (warned.length) await confirmNewKeys(warned);
    let record;
    try {
      record = await rotateKey(channel, null);
    } catch (error) {
      if (!(error && error.code === 'key_changed')) throw error;
      record = (await refreshChannel(channel.id)) || channel;
    }
    return hasCurrentKey(record) ? keyedForWriting(record) : record;
  }

  async function rotateKey(channel, removeUserId, options) {
    const ask = !options || options.ask !== false;
    const pinnedBefore = pinnedNow();
    const members = memberIds(channel).filter(function (id) {
      return id !== removeUserId;
    });
    if (members.some(function (id) { return !hasIdentity(state.users.get(id)); })) {
      try {
        await refreshDirectory();
      } catch (e) {
        // The members without keys are owed the new version later.
      }
      markAutomaticSightings(pinnedBefore);
    }
    // The new key goes only to people a statement or this device put here, never to someone
    // the server alone lists, nor to anyone removed.
    await reviewMembers(channel);
    const roster = await rosterOf(channel);
    const remaining = members.filter(function (id) {
      return hasIdentity(state.users.get(id)) && mayReceive(roster, id, pinnedBefore);
    });
    // The directory may have brought changed keys: whoever is now under a warning is asked about
    // (or, for the automatic rotation, stops it) before anything is wrapped for them.
    const warned = untrustedMembers(channel, removeUserId).filter(function (u) { return remaining.indexOf(u.id) >= 0; });
    if (warned.length) {
      if (!ask) throw new Error('cancelled');
      await confirmNewKeys(warned);
    }
    const version = channel.key_version + 1;
    const key = await lc.newChannelKey();
    // Every member's copy is wrapped at once; the first failure in member order is the one told.
    const wrapped = await Promise.allSettled(remaining.map(function (id) { return wrapFor(id, channel, key, version); }));
    const envelopes = [];
    for (const result of wrapped) {
      if (result.status === 'rejected') throw result.reason;
      envelopes.push(result.value);
    }
    const rotation = { version: version, envelopes: envelopes };
    if (channel.kind !== 'direct') {
      const meta = await channelMeta(channel);
      if (!meta) throw new Error('The channel name could not be decrypted, so the key was not changed.');
      rotation.meta = await sealMeta(channel, key, version, meta);
    }
    const removing = removeUserId !== null && removeUserId !== undefined;
    let fresh;
    if (removing) {
      // The removal is signed under the new key, which the removed person never gets.
      const n = statementCount(channel);
      const statement = await makeStatement(channel, key, version, 'remove', [removeUserId], n);
      fresh = await bridge.api('DELETE', 'channels/' + channel.id + '/members/' + removeUserId, { rotation: rotation, statement: statement });
      rosterMemory(channel).removed[removeUserId] = n;
      saveRosterMemory(channel);
    } else {
      fresh = await bridge.api('POST', 'channels/' + channel.id + '/keys', rotation);
    }
    let map = state.channelKeys.get(channel.id);
    if (!map) {
      map = new Map();
      state.channelKeys.set(channel.id, map);
    }
    map.set(version, Promise.resolve(key));
    return keepChannel(fresh) || channel;
  }

  // ============================================================================================
  // Membership statements
  //
  // Who may hold a conversation's key is read from statements its members signed, never from the
  // server's member list alone. The member who changes membership seals a statement under a key
  // version of the channel (kind "member", the statement's id as item id) with the payload
  // {op: "create", "add", "remove" or "leave"; users: [{user, idv, fp}], the people concerned
  // with the identity version and fingerprint of their keys then, where they had keys; n: the
  // number of statements before it; ts: the signer's clock}. The server keeps them in order in
  // the channel record's `statements`, each as {v, id, by, idv, iv, ct, sig}. A statement counts
  // only when it opens under a key this device holds, its signer's keys are not contradicted, it
  // does not go back in order, and its signer may make it: the creator is the first owner, an
  // owner adds and removes, anyone leaves. A channel made before statements existed starts from
  // the people it listed when this device first saw it. People removed by a signed removal
  // or by this device stay out here, whatever the server lists later.

  const MEMBER_OPS = ['create', 'add', 'remove', 'leave'];
  // Statements past this count are not read: a list the server inflates costs nothing more.
  const MAX_STATEMENTS = 5000;
  const rosterMemories = new Map();
  const rosters = new Map();

  function rosterKey(channel) {
    return STORAGE_PREFIX + 'roster:' + configOrigin() + ':' + (state.me ? state.me.id : '') + ':' + channel.uid;
  }

  // What this device remembers of a channel's membership: the base taken at first sight, who was
  // removed (and at which statement count), and the people the user confirmed by fingerprint.
  function rosterMemory(channel) {
    const key = rosterKey(channel);
    let memory = rosterMemories.get(key);
    if (!memory) {
      const kept = load(key, null);
      const ids = function (list) { return Array.isArray(list) ? list.filter(isId) : []; };
      memory = {
        base: isObject(kept) && Array.isArray(kept.base) ? ids(kept.base) : null,
        owners: isObject(kept) ? ids(kept.owners) : [],
        removed: isObject(kept) && isObject(kept.removed) ? kept.removed : {},
        confirmed: isObject(kept) && isObject(kept.confirmed) ? kept.confirmed : {},
      };
      rosterMemories.set(key, memory);
    }
    return memory;
  }

  function saveRosterMemory(channel) {
    store(rosterKey(channel), rosterMemory(channel));
    rosters.delete(channel.id);
  }

  // The first record of a channel this device sees sets its base, as the first keys seen of a
  // person are pinned: the people it lists then; in a direct conversation only me and the other
  // person. Only a channel without a creation statement that opens here is read from its base.
  function noteFirstSight(channel) {
    if (!state.me || typeof channel.uid !== 'string' || channel.uid === '') return;
    const memory = rosterMemory(channel);
    if (memory.base !== null) return;
    const me = state.me.id;
    const entries = (Array.isArray(channel.members) ? channel.members : []).filter(function (m) {
      return isObject(m) && isId(m.user);
    });
    let base = entries.map(function (m) { return m.user; });
    if (channel.kind === 'direct') {
      const other = otherMember(channel);
      base = base.filter(function (id) { return id === me || id === other; });
    }
    if (base.indexOf(me) < 0) base.unshift(me);
    memory.base = base;
    memory.owners = entries.filter(function (m) { return m.role === 'owner'; }).map(function (m) { return m.user; });
    store(rosterKey(channel), memory);
  }

  function statementCount(channel) {
    return channel && Array.isArray(channel.statements) ? channel.statements.length : 0;
  }

  async function personEntry(userId) {
    const mine = state.me && userId === state.me.id;
    const identity = mine ? await myPublicIdentity() : (hasIdentity(state.users.get(userId)) ? state.users.get(userId).identity : null);
    if (!identity) return { user: userId };
    return { user: userId, idv: identity.version, fp: await fingerprintOf(identity) };
  }

  // A statement of mine about `userIds`, sealed under that key and version of the channel.
  async function makeStatement(channel, key, version, op, userIds, n) {
    const users = [];
    for (const id of userIds) users.push(await personEntry(id));
    const id = lc.uuid();
    const sealed = await lc.seal({
      key: key, kind: 'member', channelId: channel.uid, version: version, senderId: state.me.id, senderIdv: myIdentityVersion(),
      itemId: id, payload: { op: op, users: users, n: n, ts: Date.now() }, signPrivate: state.keys.sign,
    });
    return { v: version, id: id, iv: sealed.iv, ct: sealed.ct, sig: sealed.sig };
  }

  async function openStatement(channel, s) {
    if (!isObject(s) || !isId(s.v) || !isId(s.by) || !isId(s.idv) || typeof s.id !== 'string' || s.id.length > 64) return null;
    try {
      const key = await channelKey(channel, s.v);
      if (!key) return null;
      const signer = await publicKeys(s.by, s.idv);
      const standing = await keyStanding(s.by, s.idv);
      if (standing === 'mismatch' || standing === 'changed') return null;
      const p = await lc.open({
        key: key, kind: 'member', channelId: channel.uid, version: s.v, senderId: s.by, senderIdv: s.idv, itemId: s.id,
        iv: s.iv, ct: s.ct, sig: s.sig, signPublic: signer.sign,
      });
      if (!isObject(p) || MEMBER_OPS.indexOf(p.op) < 0 || !Array.isArray(p.users) || !Number.isInteger(p.n) || p.n < 0) return null;
      const users = p.users.filter(function (u) { return isObject(u) && isId(u.user); }).map(function (u) {
        return { user: u.user, idv: isId(u.idv) ? u.idv : null, fp: typeof u.fp === 'string' ? u.fp : null };
      });
      return { op: p.op, users: users, n: p.n, by: s.by, v: s.v, id: s.id };
    } catch (e) {
      return null;
    }
  }

  // Replays the statements in the server's order. Answers {members: user id -> {idv, fp, n},
  // owners, deeds: [{op, by, user}], removed, confirmed}.
  async function buildRoster(channel) {
    if (rosterMemory(channel).base === null) noteFirstSight(channel);
    const memory = rosterMemory(channel);
    const direct = channel.kind === 'direct';
    const members = new Map();
    const owners = new Set();
    const deeds = [];
    let started = false;
    let lastN = -1;
    let removedNow = false;
    const fromBase = function () {
      started = true;
      for (const id of memory.base || (state.me ? [state.me.id] : [])) members.set(id, { idv: null, fp: null, n: -1 });
      for (const id of memory.owners) if (members.has(id)) owners.add(id);
    };
    for (const raw of Array.isArray(channel.statements) ? channel.statements.slice(0, MAX_STATEMENTS) : []) {
      const s = await openStatement(channel, raw);
      if (!s || s.n < lastN) continue;
      if (s.op === 'create') {
        if (started || s.v !== 1 || s.n !== 0) continue;
        started = true;
        owners.add(s.by);
        members.set(s.by, { idv: null, fp: null, n: 0 });
        const others = s.users.filter(function (u) { return u.user !== s.by; });
        for (const u of direct ? others.slice(0, 1) : others) members.set(u.user, { idv: u.idv, fp: u.fp, n: 0 });
        deeds.push({ op: 'create', by: s.by, user: s.by, id: s.id });
      } else {
        if (!started) fromBase();
        if (s.op === 'leave') {
          if (!members.has(s.by)) continue;
          members.delete(s.by);
          owners.delete(s.by);
          deeds.push({ op: 'leave', by: s.by, user: s.by, id: s.id });
        } else {
          if (direct || !owners.has(s.by) || !members.has(s.by)) continue;
          for (const u of s.users) {
            if (u.user === s.by) continue;
            if (s.op === 'add') {
              members.set(u.user, { idv: u.idv, fp: u.fp, n: s.n });
            } else {
              members.delete(u.user);
              owners.delete(u.user);
              const held = memory.removed[u.user];
              if (!(Number.isInteger(held) && held >= s.n)) {
                memory.removed[u.user] = s.n;
                removedNow = true;
              }
            }
            deeds.push({ op: s.op, by: s.by, user: u.user, id: s.id });
          }
        }
      }
      lastN = s.n;
    }
    if (!started) fromBase();
    if (removedNow) store(rosterKey(channel), memory);
    // A removal stands until an owner's later statement adds the person again.
    for (const key of Object.keys(memory.removed)) {
      const id = Number(key);
      const entry = members.get(id);
      if (entry && entry.n <= memory.removed[key]) members.delete(id);
    }
    return { members: members, owners: owners, deeds: deeds, removed: memory.removed, confirmed: memory.confirmed };
  }

  function rosterTag(channel) {
    const list = Array.isArray(channel.statements) ? channel.statements : [];
    const last = list.length && isObject(list[list.length - 1]) ? String(list[list.length - 1].ct).slice(0, 32) : '';
    return list.length + ':' + last + ':' + envelopeCount(channel) + ':' + channel.key_version + ':' + channel.uid;
  }

  // The channel's signed membership, once per set of statements and keys; the panel and the
  // timeline are drawn again when a new one is ready.
  function rosterOf(channel) {
    const tag = rosterTag(channel);
    const held = rosters.get(channel.id);
    if (held && held.tag === tag) return held.promise;
    const memo = { tag: tag, value: null, previous: held ? held.value || held.previous : null };
    memo.promise = buildRoster(channel).then(function (roster) {
      memo.value = roster;
      if (rosters.get(channel.id) === memo && state.active === channel.id) {
        renderDetails();
        renderTimelineSoon(false);
      }
      return roster;
    });
    rosters.set(channel.id, memo);
    return memo.promise;
  }

  // For drawing: the roster as far as it is known now (starts working it out when it is not).
  function rosterNow(channel) {
    if (!channel || typeof channel.uid !== 'string') return null;
    const held = rosters.get(channel.id);
    if (held && held.tag === rosterTag(channel) && held.value) return held.value;
    rosterOf(channel);
    const fresh = rosters.get(channel.id);
    return fresh ? fresh.value || fresh.previous : null;
  }

  // What covers a person's place in the channel: my own membership, a statement, or my confirmation
  // of the keys they hold now. Null for someone only the server lists.
  function coverOf(roster, userId) {
    if (state.me && userId === state.me.id) return { idv: null, fp: null };
    if (!roster) return null;
    const entry = roster.members.get(userId);
    if (entry) return entry;
    const fp = roster.confirmed[userId];
    const user = state.users.get(userId);
    if (typeof fp === 'string' && user && user.fingerprint === fp && hasIdentity(user)) return { idv: user.identity.version, fp: fp, confirmed: true };
    return null;
  }

  // Whether automatic work (rotation, sharing) may wrap a key for this person now: covered, and
  // their keys either the ones the covering statement names or pinned here before this run began,
  // so a first sight during the run itself never counts.
  function mayReceive(roster, userId, pinnedBefore) {
    if (state.me && userId === state.me.id) return true;
    const cover = coverOf(roster, userId);
    if (!cover) return false;
    const user = state.users.get(userId);
    if (!hasIdentity(user)) return false;
    if (cover.fp !== null && cover.fp === user.fingerprint) return true;
    const pin = pinFor(userId);
    return pinnedBefore.has(String(userId)) && Boolean(pin) && pin.auto !== true;
  }

  // The members under a warning who would receive a new key: someone only the server lists
  // neither stops a rotation nor is asked about.
  async function warnedMembers(channel, excludeId) {
    const roster = await rosterOf(channel);
    return untrustedMembers(channel, excludeId).filter(function (u) { return coverOf(roster, u.id) !== null; });
  }

  function pinnedNow() {
    return new Set(Object.keys(state.pins || {}));
  }

  // Pins that a directory read inside automatic work made are marked, so that no later automatic
  // run takes them as reviewed either; a person's own look in a dialog replaces the pin.
  function markAutomaticSightings(pinnedBefore) {
    let marked = false;
    for (const id of Object.keys(state.pins || {})) {
      if (!pinnedBefore.has(id) && isObject(state.pins[id]) && state.pins[id].auto !== true) {
        state.pins[id].auto = true;
        marked = true;
      }
    }
    if (marked) savePins();
  }

  // The people the server lists whom nothing here covers, in member order (me left out).
  function unconfirmedMembers(channel) {
    const roster = rosterNow(channel);
    if (!roster) return [];
    return memberIds(channel).filter(function (id) {
      return !(state.me && id === state.me.id) && !coverOf(roster, id);
    });
  }

  function memberNotice(channel) {
    const ids = unconfirmedMembers(channel);
    if (!ids.length) return null;
    const names = ids.map(userName).join(', ');
    if (channel.kind === 'direct') {
      return names + (ids.length === 1 ? ' was' : ' were') + ' added by the server, not confirmed. A direct conversation is between two people, so nothing is shared with them.';
    }
    return names + (ids.length === 1 ? ' was' : ' were') + ' added by the server, not confirmed. Nothing is shared with them until someone here confirms them in Details.';
  }

  // Whether a member's deed, as the server's system record tells it, is backed: the record names
  // a statement that counted here and says the same deed.
  function backedDeed(channel, system) {
    const op = { created: 'create', member_added: 'add', member_removed: 'remove', member_left: 'leave' }[system.event];
    if (!op || typeof system.statement !== 'string') return false;
    const roster = rosterNow(channel);
    if (!roster) return false;
    return roster.deeds.some(function (d) {
      return d.id === system.statement && d.op === op && d.by === system.by && (op === 'create' || d.user === system.user);
    });
  }

  function companyOf(user) {
    if (!user) return '';
    if (state.organization && user.org === state.organization.id && state.organization.name) return state.organization.name;
    const email = typeof user.email === 'string' ? user.email : '';
    const at = email.lastIndexOf('@');
    return at >= 0 ? email.slice(at + 1) : '';
  }

  // The company of someone outside the signed-in user's organization (their address's domain),
  // or an empty text for a colleague.
  function guestCompany(user) {
    if (!isObject(user) || (state.me && user.id === state.me.id)) return '';
    if (state.organization && !state.organization.personal && user.org === state.organization.id) return '';
    const email = typeof user.email === 'string' ? user.email : '';
    const at = email.lastIndexOf('@');
    return at >= 0 ? email.slice(at + 1) : '';
  }

  // The user confirms someone only the server listed, by their name, company and fingerprint:
  // the keys shown are pinned and remembered for this channel; an owner's page also signs an
  // addition for everyone else; then the person gets the versions they are owed.
  async function confirmMember(channel, userId) {
    const user = state.users.get(userId);
    const name = userName(userId);
    const shown = shownIdentity(user);
    if (!user || !shown) {
      toast(name + ' has not set up Lumra Chat yet, so there is nothing to confirm.', 'error');
      return;
    }
    const company = companyOf(user);
    const body = h('div', {},
      h('p', { class: 'dialog-copy', text: 'The server lists ' + name + (company ? ' (' + company + ')' : '') + ' in this conversation, but no member added them here. ' +
        'Confirm only if they belong here and the fingerprint below matches what they see in Lumra Chat under Settings, Security.' }),
      h('code', { class: 'fingerprint-large', text: shown.fp }));
    if (!(await confirmDialog('Confirm ' + name, body, 'Confirm ' + name))) return;
    try {
      if (!acceptNewKeys(user, shown)) throw changedAgain(name);
      const current = await keyedForWriting(state.channels.get(channel.id) || channel);
      const memory = rosterMemory(current);
      memory.confirmed[userId] = shown.fp;
      delete memory.removed[userId];
      saveRosterMemory(current);
      const roster = await rosterOf(current);
      let record = current;
      if (current.kind !== 'direct' && roster.owners.has(state.me.id)) {
        const key = await trustedKey(current, current.key_version);
        if (key) {
          const statement = await makeStatement(current, key, current.key_version, 'add', [userId], statementCount(current));
          record = keepChannel(await bridge.api('POST', 'channels/' + current.id + '/statements', { statement: statement })) || current;
        }
      }
      const entry = (record.members || []).find(function (m) { return isObject(m) && m.user === userId; });
      const versions = entry && Array.isArray(entry.awaiting_keys) ? entry.awaiting_keys.filter(Number.isInteger)
        : entry && entry.needs_key ? [record.key_version] : [];
      const envelopes = await envelopesFor(record, userId, versions);
      if (envelopes.length) keepChannel(await bridge.api('POST', 'channels/' + record.id + '/envelopes', { envelopes: envelopes }));
      afterFresh(record.id);
      toast(name + ' is confirmed in this conversation.');
    } catch (error) {
      if (!(error && error.message === 'cancelled')) toast(explain(error), 'error');
    }
  }

  // ============================================================================================
  // Details panel, invitations and member access

  const filling = new Set();
  const sharingInvited = new Set();

  function notifyLabel(level) {
    return defaultLevelName(level);
  }

  function range(from, to) {
    const out = [];
    for (let v = from; v <= to; v++) out.push(v);
    return out;
  }

  // Automatic sharing reaches only people whose keys were reviewed and are trusted now.
  function usableNow(userId) {
    return isTrusted(state.users.get(userId));
  }

  // Envelopes for one person of every listed version this page holds. The current version is
  // passed on only from a copy this device trusts; `options` goes to `wrapFor`.
  async function envelopesFor(channel, userId, versions, options) {
    const out = [];
    for (const version of versions) {
      const key = version === channel.key_version ? await trustedKey(channel, version) : await channelKey(channel, version);
      if (key) out.push(await wrapFor(userId, channel, key, version, options));
    }
    return out;
  }

  function afterFresh(channelId) {
    renderSidebarSoon();
    if (state.active === channelId) {
      renderHeader();
      renderDetails();
    }
  }

  function fillEveryoneChannels() {
    const me = state.me ? state.me.id : null;
    for (const channel of Array.from(state.channels.values())) {
      if (channel.everyone && channel.role === 'owner' && Array.isArray(channel.missing_members) && channel.missing_members.length && me !== null) {
        addMissingMembers(channel.id);
      }
    }
  }

  async function addMissingMembers(channelId) {
    if (filling.has(channelId)) return;
    filling.add(channelId);
    try {
      const channel = state.channels.get(channelId);
      if (!channel || !hasCurrentKey(channel)) return;
      const pinnedBefore = pinnedNow();
      const missing = Array.isArray(channel.missing_members) ? channel.missing_members.filter(isId) : [];
      if (missing.some(function (id) { return !state.users.has(id); })) {
        await refreshDirectory();
        markAutomaticSightings(pinnedBefore);
      }
      // This page adds them by its own signed statement, as an owner of the channel, naming the
      // keys it wraps for: only people of the channel's organization, pinned before this run,
      // and not removed before.
      const roster = await rosterOf(channel);
      if (!state.me || !roster.owners.has(state.me.id)) return;
      const org = isObject(channel.organization) ? channel.organization.id : null;
      const ready = missing.filter(function (id) {
        const user = state.users.get(id);
        const pin = pinFor(id);
        return usableNow(id) && pinnedBefore.has(String(id)) && pin && pin.auto !== true && user && org !== null && user.org === org &&
          !Object.prototype.hasOwnProperty.call(roster.removed, id);
      });
      if (!ready.length) return;
      const key = await trustedKey(channel, channel.key_version);
      if (!key) return;
      const members = [];
      for (const id of ready) members.push({ user: id, envelopes: await envelopesFor(channel, id, range(1, channel.key_version), { trustedOnly: true }) });
      const statement = await makeStatement(channel, key, channel.key_version, 'add', ready, statementCount(channel));
      keepChannel(await bridge.api('POST', 'channels/' + channelId + '/members', { members: members, statement: statement }));
      afterFresh(channelId);
    } catch (error) {
      if (!(error && error.status === 409)) console.warn('Lumra Chat: could not add newcomers to an everyone-channel', error);
    } finally {
      filling.delete(channelId);
    }
  }

  function owedMembers(channel) {
    return (Array.isArray(channel.members) ? channel.members : []).filter(function (m) {
      return isObject(m) && Array.isArray(m.awaiting_keys) && m.awaiting_keys.length && usableNow(m.user);
    });
  }

  function shareWithInvitedEverywhere() {
    for (const channel of Array.from(state.channels.values())) {
      if (channel.role === 'owner' && owedMembers(channel).length) shareWithInvited(channel.id);
    }
  }

  async function shareWithInvited(channelOrId) {
    const channelId = isObject(channelOrId) ? channelOrId.id : channelOrId;
    if (sharingInvited.has(channelId)) return;
    sharingInvited.add(channelId);
    try {
      const channel = state.channels.get(channelId);
      if (!channel || channel.role !== 'owner') return;
      const pinnedBefore = pinnedNow();
      const roster = await rosterOf(channel);
      const envelopes = [];
      for (const member of owedMembers(channel)) {
        if (!mayReceive(roster, member.user, pinnedBefore)) continue;
        for (const e of await envelopesFor(channel, member.user, member.awaiting_keys.filter(Number.isInteger), { trustedOnly: true })) envelopes.push(e);
      }
      if (!envelopes.length) return;
      keepChannel(await bridge.api('POST', 'channels/' + channelId + '/envelopes', { envelopes: envelopes }));
      afterFresh(channelId);
    } catch (error) {
      if (!(error && error.status === 409)) console.warn('Lumra Chat: could not share a channel key with someone new', error);
    } finally {
      sharingInvited.delete(channelId);
    }
  }

  async function restoreAccess(channel, userId) {
    const name = userName(userId);
    const user = state.users.get(userId);
    const copy = h('div', {}, h('p', { class: 'dialog-copy', text: name + ' has new keys. Before you share this conversation with them, confirm the fingerprint below matches what they see in Lumra Chat under Settings, Security.' }),
      h('code', { class: 'fingerprint-large', text: user && user.fingerprint ? user.fingerprint : '' }));
    const shown = shownIdentity(user);
    if (!coverOf(await rosterOf(state.channels.get(channel.id) || channel), userId)) {
      confirmMember(channel, userId);
      return;
    }
    if (!(await confirmDialog('Restore access for ' + name, copy, 'Share with ' + name))) return;
    try {
      // Only the keys whose fingerprint was on screen are pinned and shared with.
      if (!user || !acceptNewKeys(user, shown)) throw changedAgain([name]);
      const current = await keyedForWriting(state.channels.get(channel.id) || channel);
      const entry = (current.members || []).find(function (m) { return isObject(m) && m.user === userId; });
      const versions = entry && Array.isArray(entry.awaiting_keys) ? entry.awaiting_keys : range(1, current.key_version);
      const envelopes = await envelopesFor(current, userId, versions);
      keepChannel(await bridge.api('POST', 'channels/' + current.id + '/envelopes', { envelopes: envelopes }));
      renderDetails();
      toast(name + ' can read this conversation again.');
    } catch (error) {
      if (!(error && error.message === 'cancelled')) toast(explain(error), 'error');
    }
  }

  async function removeMember(channel, userId) {
    const name = userName(userId);
    const ok = await confirmDialog('Remove ' + name, 'They stop receiving messages at once. Your ' + deviceKind() +
      ' makes a new channel key and shares it with everyone else, so nothing sent from now on can be read with the key they had.', 'Remove', 'danger');
    if (!ok) return;
    try {
      const current = state.channels.get(channel.id) || channel;
      const warned = await warnedMembers(current, userId);
      if (warned.length) await confirmNewKeys(warned);
      await rotateKey(current, userId);
      renderSidebar();
      renderHeader();
      renderDetails();
    } catch (error) {
      if (!(error && error.message === 'cancelled')) toast(explain(error), 'error');
    }
  }

  async function leaveChannel(channel) {
    const ok = await confirmDialog('Leave ' + channelTitleSync(channel), 'You lose access to its messages on every device. Someone has to add you again to come back.', 'Leave', 'danger');
    if (!ok) return;
    try {
      const current = state.channels.get(channel.id) || channel;
      const key = hasCurrentKey(current) ? await channelKey(current, current.key_version) : null;
      // Signed, so the others read "left" as my act; without a key the server's word is all they get.
      const body = key ? { statement: await makeStatement(current, key, current.key_version, 'leave', [state.me.id], statementCount(current)) } : {};
      await bridge.api('DELETE', 'channels/' + channel.id + '/members/' + state.me.id, body);
      removeChannelLocally(channel.id, 'You left the channel.');
    } catch (error) {
      toast(explain(error), 'error');
    }
  }

  function renameDialog(channel) {
    openDialog({
      title: 'Name and topic',
      render: function (body, close) {
        const name = h('input', { type: 'text', maxlength: '80', required: true });
        const topic = h('input', { type: 'text', maxlength: '200' });
        const save = h('button', { class: 'primary', type: 'submit', text: 'Save' });
        const form = h('form', { class: 'form' }, labelled('Name', name), labelled('Topic', topic),
          h('div', { class: 'dialog-actions' }, h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: function () { close(); } }), save));
        channelMeta(channel).then(function (meta) {
          name.value = meta ? meta.name : '';
          topic.value = meta ? meta.topic : '';
          name.focus();
        });
        form.addEventListener('submit', async function (event) {
          event.preventDefault();
          const title = name.value.trim();
          if (!title || save.disabled) return;
          busy(save, true, 'Encrypting…');
          try {
            const record = await ensureRotated(state.channels.get(channel.id) || channel);
            const key = await channelKey(record, record.key_version);
            if (!key) throw new Error(NO_CURRENT_KEY);
            const meta = await sealMeta(record, key, record.key_version, { name: title, topic: topic.value.trim() });
            const fresh = keepChannel(await bridge.api('PATCH', 'channels/' + record.id, { key_version: record.key_version, meta: meta })) || record;
            await channelMeta(fresh);
            renderSidebar();
            renderHeader();
            renderDetails();
            close();
          } catch (error) {
            if (!(error && error.message === 'cancelled')) toast(explain(error), 'error');
            busy(save, false);
          }
        });
        body.appendChild(form);
      },
    });
  }

  function inviteDialog(channel) {
    openDialog({
      title: 'Add people',
      render: function (body, close) {
        const picker = peoplePicker(memberIds(channel));
        const history = h('input', { type: 'checkbox', checked: true });
        const add = h('button', { class: 'primary', type: 'submit', text: 'Add' });
        const form = h('form', { class: 'form' }, picker.node, h('label', { class: 'check' }, history, h('span', { text: 'Let them read earlier messages' })),
          h('p', { class: 'form-note' }, icon('lock'), ' Your ' + deviceKind() + ' shares the channel key with each person you add, encrypted to their own key. Someone who has not opened Lumra Chat yet gets it when they do.'),
          h('div', { class: 'dialog-actions' }, h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: function () { close(); } }), add));
        form.addEventListener('submit', async function (event) {
          event.preventDefault();
          const chosen = picker.selected();
          if (!chosen.length || add.disabled) return;
          busy(add, true, 'Sharing keys…');
          try {
            const current = await keyedForWriting(state.channels.get(channel.id) || channel);
            const versions = history.checked ? range(1, current.key_version) : [current.key_version];
            const members = [];
            for (const id of chosen) {
              if (!hasIdentity(state.users.get(id))) members.push({ user: id, history: history.checked });
              else members.push({ user: id, envelopes: await envelopesFor(current, id, versions) });
            }
            const key = await trustedKey(current, current.key_version);
            if (!key) throw new Error(NO_CURRENT_KEY);
            const statement = await makeStatement(current, key, current.key_version, 'add', chosen, statementCount(current));
            keepChannel(await bridge.api('POST', 'channels/' + current.id + '/members', { members: members, statement: statement }));
            renderSidebar();
            renderHeader();
            renderDetails();
            close();
          } catch (error) {
            if (!(error && error.message === 'cancelled')) toast(explain(error), 'error');
            busy(add, false);
          }
        });
        body.appendChild(form);
      },
    });
  }

  function section(title) {
    return h('section', { class: 'details-section' }, h('h3', { text: title }));
  }

  // A panel of many members draws its first rows at once and the rest in the frames after, a
  // share at a time, so that no drawing holds the page for long.
  const DETAILS_ROWS_AT_ONCE = 80;
  let detailsDrawing = 0;

  function drawDetailsRows(rows, generation) {
    const share = rows.splice(0, DETAILS_ROWS_AT_ONCE);
    for (const row of share) row.parent.insertBefore(row.make(), row.before);
    if (!rows.length) return;
    let done = false;
    const next = function () {
      if (done) return;
      done = true;
      clearTimeout(timer);
      cancelAnimationFrame(frame);
      if (generation === detailsDrawing) drawDetailsRows(rows, generation);
    };
    const frame = requestAnimationFrame(next);
    // A hidden window gets no frames.
    const timer = setTimeout(next, 50);
  }

  function renderDetails() {
    const panel = $('details');
    const channel = state.channels.get(state.active);
    const generation = ++detailsDrawing;
    if (!state.detailsOpen || !channel) {
      panel.hidden = true;
      return;
    }
    clear(panel);
    panel.hidden = false;
    const owner = channel.role === 'owner';
    const named = channel.kind === 'channel';
    const me = state.me ? state.me.id : null;
    const orgName = isObject(channel.organization) && channel.organization.name ? channel.organization.name : 'the organization';
    panel.appendChild(h('header', { class: 'details-head' }, h('h2', { text: 'Details' }),
      h('button', {
        class: 'icon-button', type: 'button', 'aria-label': 'Close details',
        onclick: function () {
          state.detailsOpen = false;
          renderHeader();
          renderDetails();
        },
      }, icon('close'))));
    if (named) {
      const about = section('About');
      about.appendChild(h('p', { class: 'details-name', text: channelTitleSync(channel) }));
      about.appendChild(h('p', { class: 'details-copy', text: channelTopic(channel) || 'No topic' }));
      if (channel.everyone) {
        about.appendChild(h('p', { class: 'details-copy' }, h('span', { class: 'tag ok', text: 'Everyone at ' + orgName }), ' New people are added as they set up Lumra Chat.'));
      }
      if (owner && hasCurrentKey(channel)) {
        about.appendChild(h('button', { class: 'secondary small', type: 'button', text: 'Edit name and topic', onclick: function () { renameDialog(channel); } }));
      }
      panel.appendChild(about);
    }
    const notes = section('Notifications');
    if (!named) {
      notes.appendChild(h('p', { class: 'details-copy', text: 'Direct messages always notify you, and their calls always ring.' }));
    } else {
      const select = h('select', { 'aria-label': 'Notifications for this conversation' });
      for (const option of notifyOptions()) select.appendChild(h('option', { value: option[0], text: option[1], selected: option[0] === (channel.notify || 'default') }));
      select.addEventListener('change', function () { setChannelNotify(channel, select.value); });
      notes.appendChild(select);
    }
    panel.appendChild(notes);
    const members = Array.isArray(channel.members) ? channel.members.filter(isObject) : [];
    const people = section('People · ' + members.length);
    const roster = rosterNow(channel);
    const currentKey = hasCurrentKey(channel);
    const memberRows = [];
    const fingerprintRows = [];
    for (const m of members) memberRows.push({ parent: people, before: null, make: function () {
      const user = state.users.get(m.user);
      const trust = trustOf(user);
      const self = m.user === me;
      const warned = UNDER_WARNING.indexOf(trust) >= 0;
      // Someone only the server lists gets nothing until a person here confirms them; a third
      // person in a direct conversation cannot be confirmed at all.
      const unconfirmed = !self && roster !== null && !coverOf(roster, m.user);
      // Keys first seen during automatic work wait for a person here to look at them.
      const autoSeen = Boolean(pinFor(m.user)) && pinFor(m.user).auto === true;
      const invited = !unconfirmed && !autoSeen && m.needs_key && m.awaiting_keys !== null && m.awaiting_keys !== undefined && !self && !warned;
      const restorable = !unconfirmed && !invited && m.needs_key && hasIdentity(user) && !self && currentKey;
      let role = m.role === 'owner' ? 'Owner' : 'Member';
      const company = guestCompany(user);
      if (company) role += ' · ' + company;
      if (unconfirmed) role += ' · added by the server, not confirmed';
      else if (invited) role += hasIdentity(user) ? ' · getting access' : ' · gets access when they first open Lumra Chat';
      const tools = h('div', { class: 'member-tools' });
      if (unconfirmed) {
        if (named && hasIdentity(user) && currentKey) {
          tools.appendChild(h('button', { class: 'secondary small', type: 'button', text: 'Confirm', 'aria-label': 'Confirm ' + userName(m.user), onclick: function () { confirmMember(channel, m.user); } }));
        } else {
          tools.appendChild(h('span', { class: 'tag warn', text: 'Not confirmed' }));
        }
      } else if (restorable) tools.appendChild(h('button', { class: 'secondary small', type: 'button', text: 'Restore access', onclick: function () { restoreAccess(channel, m.user); } }));
      else if (!invited && m.needs_key && !self) tools.appendChild(h('span', { class: 'tag warn', text: 'Locked' }));
      if (trust === 'mismatch') tools.appendChild(h('span', { class: 'tag danger', text: 'Key warning' }));
      const sameOrg = channel.everyone && isObject(channel.organization) && user && user.org === channel.organization.id;
      if (owner && !self && named && !sameOrg) {
        tools.appendChild(h('button', {
          class: 'icon-button small', type: 'button', title: 'Remove', 'aria-label': 'Remove ' + userName(m.user),
          onclick: function () { removeMember(channel, m.user); },
        }, icon('close')));
      }
      return h('div', { class: 'member-row' }, avatar(m.user, 'sm'),
        h('div', { class: 'person-text' }, h('b', { text: userName(m.user) + (self ? ' (you)' : '') }), h('small', { text: role })), tools);
    } });
    if (owner && named && currentKey) {
      const add = h('button', { class: 'secondary small', type: 'button', onclick: function () { inviteDialog(channel); } }, icon('plus'), ' Add people');
      people.appendChild(add);
      for (const row of memberRows) row.before = add;
    }
    panel.appendChild(people);
    const crypto = section('Encryption');
    crypto.appendChild(h('p', { class: 'details-copy', text: 'Key version ' + channel.key_version + '. Compare fingerprints with a teammate in person or on a call to be sure nobody is in the middle.' }));
    for (const m of members) {
      const user = state.users.get(m.user);
      // My own row shows the keys held on this device, never the server's claim about them.
      const fp = m.user === me ? myFingerprint : user && user.fingerprint;
      if (!user || !fp) continue;
      fingerprintRows.push({ parent: crypto, before: null, make: function () {
      const row = h('div', { class: 'fingerprint-row' }, h('span', { text: userName(m.user) }), h('code', { text: fp }));
      if (m.user !== me) {
        const trust = trustOf(user);
        if (trust === 'verified') row.appendChild(h('span', { class: 'tag ok', text: 'Verified' }));
        else {
          row.appendChild(h('button', {
            class: 'link small', type: 'button', text: UNDER_WARNING.indexOf(trust) >= 0 ? 'Review' : 'Verify',
            onclick: function () { verifyDialog(user); },
          }));
        }
      }
      return row;
      } });
    }
    panel.appendChild(crypto);
    if (named) {
      const out = h('section', { class: 'details-section' });
      if (channel.everyone) out.appendChild(h('p', { class: 'details-copy', text: 'This channel includes everyone at ' + orgName + ', so it cannot be left.' }));
      else out.appendChild(h('button', { class: 'danger-link', type: 'button', text: 'Leave channel', onclick: function () { leaveChannel(channel); } }));
      panel.appendChild(out);
    }
    drawDetailsRows(memberRows.concat(fingerprintRows), generation);
  }

  // ============================================================================================
  // Small hand-overs: the menu's "New message", the resume event and the calls script.

  function newMessageDialog() {
    newDirectDialog();
  }
  // Back from a sleep or a lost network: the wait starts over, and an open socket catches up.
  function onResume() {
    socketBackoff = BACKOFF_START_MS;
    if (state.socket !== 'open') {
      connectSocket();
      return;
    }
    markSyncPoints();
    resync();
  }

  function calls() {
    return window.LumraCalls && typeof window.LumraCalls === 'object' ? window.LumraCalls : null;
  }

  function callsDo(name) {
    const c = calls();
    if (!c || typeof c[name] !== 'function') return undefined;
    try {
      return c[name].apply(c, Array.prototype.slice.call(arguments, 1));
    } catch (error) {
      console.warn('Lumra Chat: the calls script failed in ' + name, error);
      return undefined;
    }
  }

  // ============================================================================================
  // Conversation list

  const CONNECTING_GRACE_MS = 800;
  const SIDEBAR_SOON_MS = 30;
  const SIDEBAR_ROWS_AT_ONCE = 120;
  const MENU_MARGIN_PX = 8;
  const NOTIFICATIONS_DISMISSED = STORAGE_PREFIX + 'notifications-off-dismissed';
  const metaLoading = new Set();
  let openMenu = null;
  let menuListeners = null;
  let lastBadge = -1;
  let sidebarTimer = null;
  let sidebarFrame = 0;
  // The filter's matches in the order shown, and the one Enter opens (the first unless the user
  // moved with the arrow keys).
  let filterMatches = [];
  let filterPick = 0;

  // Rows are kept between drawings, so the last pick's mark is taken off before the next.
  let filterMarked = null;

  function markFilterPick(shown, rows, filter) {
    filterMatches = [];
    if (filterMarked) filterMarked.classList.remove('filter-pick');
    filterMarked = null;
    if (filter === '') return;
    const order = shown.filter(function (c) { return c.kind === 'channel'; })
      .concat(shown.filter(function (c) { return c.kind === 'direct'; }));
    filterMatches = order.map(function (c) { return c.id; });
    if (!filterMatches.length) return;
    filterPick = Math.min(Math.max(filterPick, 0), filterMatches.length - 1);
    const row = rows[filterPick];
    if (!row) return;
    row.classList.add('filter-pick');
    filterMarked = row;
  }

  function onFilterKey(event) {
    const input = event.target;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      if (!filterMatches.length) return;
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      filterPick = (filterPick + step + filterMatches.length) % filterMatches.length;
      renderSidebar();
    } else if (event.key === 'Enter') {
      if (!filterMatches.length) return;
      event.preventDefault();
      const id = filterMatches[filterPick];
      clearFilter(input);
      selectChannel(id);
    } else if (event.key === 'Escape') {
      if (input.value === '') return;
      event.preventDefault();
      clearFilter(input);
    }
  }

  function clearFilter(input) {
    input.value = '';
    state.filter = '';
    filterPick = 0;
    renderSidebar();
  }

  // Newest activity first; equal keys put the larger id first.
  function sortedChannels() {
    const keyOf = function (c) {
      if (typeof c.last_message_at === 'string' && c.last_message_at) return c.last_message_at;
      return typeof c.created_at === 'string' ? c.created_at : '';
    };
    return Array.from(state.channels.values()).sort(function (a, b) {
      const ka = keyOf(a);
      const kb = keyOf(b);
      if (ka !== kb) return ka < kb ? 1 : -1;
      return b.id - a.id;
    });
  }

  function effectiveNotify(channel) {
    if (channel.kind === 'direct') return 'all';
    if (channel.notify === 'all' || channel.notify === 'mentions' || channel.notify === 'none') return channel.notify;
    return state.prefs.notify_default;
  }

  function avatarHue(userId) {
    const n = Number(userId);
    return ' hue-' + (Number.isInteger(n) ? Math.abs(n) % 8 : 0);
  }

  function avatar(userId, size) {
    const user = state.users.get(userId);
    const initials = user && typeof user.initials === 'string' && user.initials ? user.initials : '?';
    const el = h('span', { class: 'avatar' + (size ? ' avatar-' + size : '') + avatarHue(userId), 'aria-hidden': 'true' }, initials);
    // While this device is offline nobody's presence is known: who was online shows grey.
    if (state.online.has(userId)) el.appendChild(h('span', { class: state.socket === 'open' ? 'presence' : 'presence unknown' }));
    return el;
  }

  function renderMe() {
    const me = $('me');
    if (!me) return;
    clear(me);
    const id = state.me ? state.me.id : null;
    me.appendChild(avatar(id));
    me.appendChild(h('span', { class: 'me-text' }, h('b', { text: state.me ? state.me.name : '' })));
    if (state.socket === 'open') {
      state.socketDownSince = 0;
      return;
    }
    const now = Date.now();
    if (state.socketDownSince === 0) state.socketDownSince = now;
    let tip = 'Connecting…';
    if (state.socketFailures >= 3 && state.socketDetail) tip += ' (' + state.socketDetail + ')';
    const spinner = h('span', { class: 'connecting', role: 'status', 'aria-label': 'Connecting', title: tip });
    const wait = Math.max(0, CONNECTING_GRACE_MS - (now - state.socketDownSince));
    spinner.style.animationDelay = wait + 'ms, 0ms';
    me.appendChild(spinner);
  }

  // The list keeps its nodes between drawings: a section per kind, and a row per conversation
  // with what it showed, so a change redraws only the rows it concerns. Whoever empties the list
  // (a new screen) gets a complete drawing at the next call.
  const sidebarView = { list: null, drawn: [], banner: null, bannerSig: '', sections: {}, none: null, rows: new Map() };

  function sectionOf(title, action, label, emptyText) {
    const head = h('header', { class: 'conv-group-head' }, h('span', { text: title }),
      h('button', { class: 'icon-button small', type: 'button', title: label, 'aria-label': label, onclick: function () { action(); } }, icon('plus')));
    return {
      section: h('section', { class: 'conv-group' }, head),
      head: head,
      empty: h('button', { class: 'conv-empty', type: 'button', onclick: function () { action(); } }, emptyText),
    };
  }

  // Makes `nodes` the children of `parent` after `after` (all of them when it is null), moving only
  // what is out of place and removing whatever else is there.
  function placeChildren(parent, after, nodes) {
    let cursor = after ? after.nextSibling : parent.firstChild;
    for (const node of nodes) {
      if (node === cursor) cursor = cursor.nextSibling;
      else parent.insertBefore(node, cursor);
    }
    while (cursor) {
      const next = cursor.nextSibling;
      parent.removeChild(cursor);
      cursor = next;
    }
  }

  // Everything a row shows, as one text: the row is made again only when this changes.
  function conversationRowSignature(channel) {
    const parts = [channel.kind, channel.id === state.active ? 1 : 0, Number(channel.unread) > 0 ? 1 : 0, effectiveNotify(channel) === 'none' ? 1 : 0,
      channelTitleSync(channel), channel.call ? 1 : 0, Number(channel.mentions) > 0 ? String(channel.mentions) : ''];
    if (channel.kind === 'direct') {
      const other = otherMember(channel);
      const user = state.users.get(other);
      parts.push(avatarHue(other), user && typeof user.initials === 'string' && user.initials ? user.initials : '?', state.online.has(other) ? 1 : 0);
    }
    return parts.join('\u0001');
  }

  function renderSidebar() {
    cancelSidebarSoon();
    const list = $('conversations');
    if (!list) return;
    const view = sidebarView;
    if (view.list !== list || view.drawn.some(function (node) { return node.parentNode !== list; })) {
      clear(list);
      view.list = list;
      view.drawn = [];
      view.banner = null;
      view.rows = new Map();
      view.sections = {
        channel: sectionOf('Channels', newChannelDialog, 'New channel', 'Start a channel'),
        direct: sectionOf('Direct messages', newDirectDialog, 'New message', 'Message a teammate'),
      };
      view.none = h('p', { class: 'conv-none', text: 'No conversations match' });
    }
    const top = [];
    if (notificationsOff() && load(NOTIFICATIONS_DISMISSED, false) !== true) {
      const sig = String(state.notificationPermission);
      if (!view.banner || view.bannerSig !== sig) {
        view.banner = notificationsOffBanner();
        view.bannerSig = sig;
      }
      top.push(view.banner);
    }
    const filter = String(state.filter || '').trim().toLowerCase();
    const shown = sortedChannels().filter(function (c) {
      return filter === '' || channelTitleSync(c).toLowerCase().indexOf(filter) >= 0;
    });
    // Rows whose conversation is gone or filtered out go first, so that they hold no place.
    const wanted = new Set();
    for (const c of shown) wanted.add(c.id);
    for (const entry of Array.from(view.rows.entries())) {
      if (wanted.has(entry[0])) continue;
      if (entry[1].node.parentNode) entry[1].node.parentNode.removeChild(entry[1].node);
      view.rows.delete(entry[0]);
    }
    // A long list made from nothing makes its first rows at once and the rest at the next frames.
    let made = 0;
    let more = false;
    const rowsOf = function (kind) {
      const rows = [];
      for (const channel of shown) {
        if (channel.kind !== kind) continue;
        const sig = conversationRowSignature(channel);
        let held = view.rows.get(channel.id);
        if (!held && made >= SIDEBAR_ROWS_AT_ONCE) {
          more = true;
          continue;
        }
        if (!held || held.sig !== sig) {
          made++;
          const fresh = { node: conversationRow(channel), sig: sig };
          if (held && held.node.parentNode) held.node.parentNode.replaceChild(fresh.node, held.node);
          held = fresh;
          view.rows.set(channel.id, held);
        }
        rows.push(held.node);
      }
      return rows;
    };
    const channelRows = rowsOf('channel');
    const directRows = rowsOf('direct');
    markFilterPick(shown, channelRows.concat(directRows), filter);
    // Under a filter a section without matches is left out, and a filter that matches nothing says so.
    const place = function (parts, rows) {
      placeChildren(parts.section, parts.head, !rows.length && filter === '' ? [parts.empty] : rows);
      top.push(parts.section);
    };
    if (filter === '' || channelRows.length) place(view.sections.channel, channelRows);
    if (filter === '' || directRows.length) place(view.sections.direct, directRows);
    if (filter !== '' && !channelRows.length && !directRows.length) top.push(view.none);
    placeChildren(list, null, top);
    view.drawn = top;
    if (more) renderSidebarSoon();
    // Names are opened a few at a time, the open conversation's first and then in the order of
    // the list, so that the rows in view and the open conversation are not kept waiting behind
    // a long list.
    const active = state.channels.get(state.active);
    for (const channel of (active ? [active] : []).concat(shown, Array.from(state.channels.values()))) {
      if (!metaPending(channel) || metaLoading.has(channel.id)) continue;
      metaLoading.add(channel.id);
      metaQueue.push(channel);
    }
    openNamesSoon();
    updateBadge();
  }

  const META_AT_ONCE = 40;
  const metaQueue = [];
  let metaOpening = 0;

  function openNamesSoon() {
    while (metaOpening < META_AT_ONCE && metaQueue.length) {
      const queued = metaQueue.shift();
      const id = queued.id;
      const channel = state.channels.get(id) || queued;
      metaOpening++;
      const opened = function () {
        metaOpening--;
        metaLoading.delete(id);
        renderSidebarSoon();
        if (state.active === id) {
          renderHeader();
          renderComposerState();
          renderDetails();
        }
        openNamesSoon();
      };
      channelMeta(channel).then(opened, opened);
    }
  }

  // Changes that come in bursts are drawn once, at the next frame (or after SIDEBAR_SOON_MS in
  // a hidden window, which gets no frames).
  // Only these conversations' rows may have changed, not their places (a switch): each is made
  // again when what it shows changed. Without a complete drawing, the whole list is drawn.
  function renderSidebarRows(ids) {
    const view = sidebarView;
    const list = $('conversations');
    if (!list || view.list !== list || sidebarTimer !== null || view.drawn.some(function (node) { return node.parentNode !== list; })) {
      renderSidebar();
      return;
    }
    for (const id of ids) {
      const channel = state.channels.get(id);
      const held = view.rows.get(id);
      if (!channel) continue;
      if (!held) {
        // A row that should be there and is not: the list is drawn whole.
        if (String(state.filter || '').trim() === '') {
          renderSidebar();
          return;
        }
        continue;
      }
      const sig = conversationRowSignature(channel);
      if (sig === held.sig) continue;
      const fresh = { node: conversationRow(channel), sig: sig };
      if (held.node.parentNode) held.node.parentNode.replaceChild(fresh.node, held.node);
      view.rows.set(id, fresh);
    }
    updateBadge();
  }

  function renderSidebarSoon() {
    if (sidebarTimer !== null) return;
    const run = function () {
      if (sidebarTimer === null) return;
      renderSidebar();
    };
    sidebarFrame = requestAnimationFrame(run);
    sidebarTimer = setTimeout(run, SIDEBAR_SOON_MS);
  }

  function cancelSidebarSoon() {
    if (sidebarTimer === null) return;
    cancelAnimationFrame(sidebarFrame);
    clearTimeout(sidebarTimer);
    sidebarTimer = null;
  }

  function conversationRow(channel) {
    const unread = Number(channel.unread) > 0;
    let cls = 'conv-row';
    if (channel.id === state.active) cls += ' active';
    if (unread) cls += ' unread';
    if (effectiveNotify(channel) === 'none') cls += ' muted';
    const row = h('button', { class: cls, type: 'button' },
      channel.kind === 'direct' ? avatar(otherMember(channel), 'sm') : h('span', { class: 'conv-hash' }, icon('hash')),
      h('span', { class: 'conv-name', text: channelTitleSync(channel) }));
    if (channel.id === state.active) row.setAttribute('aria-current', 'true');
    if (channel.call) row.appendChild(h('span', { class: 'conv-call', title: 'Call in progress' }, icon('phone')));
    if (Number(channel.mentions) > 0) row.appendChild(h('span', { class: 'badge', text: String(channel.mentions) }));
    else if (unread) row.appendChild(h('span', { class: 'dot', 'aria-label': 'Unread' }));
    row.addEventListener('click', function () {
      selectChannel(channel.id);
    });
    // A kept row outlives the record it was drawn from: the menu is made from the current one.
    row.addEventListener('contextmenu', function (event) {
      event.preventDefault();
      openContextMenu(event, channelMenuItems(state.channels.get(channel.id) || channel));
    });
    return row;
  }

  function openContextMenu(event, items) {
    closeContextMenu();
    const menu = h('div', { class: 'context-menu', role: 'menu' });
    for (const item of items) {
      if (item === '-') {
        menu.appendChild(h('div', { class: 'context-sep', role: 'separator' }));
      } else if (item.heading) {
        menu.appendChild(h('div', { class: 'context-heading', text: item.heading }));
      } else {
        const button = h('button', {
          class: 'context-item' + (item.checked ? ' checked' : '') + (item.danger ? ' danger' : ''),
          type: 'button', role: 'menuitem', disabled: Boolean(item.disabled),
        }, item.icon ? icon(item.icon) : h('span', { class: 'context-icon' }), h('span', { text: item.label }));
        button.addEventListener('click', function () {
          closeContextMenu();
          item.action();
        });
        menu.appendChild(button);
      }
    }
    document.body.appendChild(menu);
    let x = event.clientX;
    let y = event.clientY;
    const width = menu.offsetWidth;
    const height = menu.offsetHeight;
    if (x + width > window.innerWidth - MENU_MARGIN_PX) x = Math.max(MENU_MARGIN_PX, window.innerWidth - width - MENU_MARGIN_PX);
    if (y + height > window.innerHeight - MENU_MARGIN_PX) y = Math.max(MENU_MARGIN_PX, window.innerHeight - height - MENU_MARGIN_PX);
    menu.style.left = x + 'px';
    menu.style.top = y + 'px';
    openMenu = menu;
    menuListeners = {
      down: function (e) {
        if (openMenu && !openMenu.contains(e.target)) closeContextMenu();
      },
      key: function (e) {
        if (e.key === 'Escape') {
          e.preventDefault();
          closeContextMenu();
        }
      },
      away: function () {
        closeContextMenu();
      },
    };
    document.addEventListener('mousedown', menuListeners.down, true);
    document.addEventListener('keydown', menuListeners.key, true);
    window.addEventListener('blur', menuListeners.away);
    window.addEventListener('resize', menuListeners.away);
    const first = menu.querySelector('button:not([disabled])');
    if (first) first.focus();
  }

  function closeContextMenu() {
    if (!openMenu) return;
    openMenu.remove();
    openMenu = null;
    document.removeEventListener('mousedown', menuListeners.down, true);
    document.removeEventListener('keydown', menuListeners.key, true);
    window.removeEventListener('blur', menuListeners.away);
    window.removeEventListener('resize', menuListeners.away);
    menuListeners = null;
  }

  function defaultLevelName(level) {
    if (level === 'all') return 'All messages';
    if (level === 'none') return 'Direct messages only';
    return 'Mentions and DMs';
  }

  function channelMenuItems(channel) {
    const items = [
      { label: 'Open', icon: 'hash', action: function () { selectChannel(channel.id); } },
      {
        label: 'Details', action: function () {
          state.detailsOpen = true;
          selectChannel(channel.id);
          renderHeader();
          renderDetails();
        },
      },
    ];
    if (Number(channel.unread) > 0) items.push({ label: 'Mark as read', action: function () { markChannelRead(channel); } });
    if (channel.kind === 'direct') return items;
    items.push('-', { heading: 'Notifications' });
    const levels = [
      ['default', 'My default (' + defaultLevelName(state.prefs.notify_default) + ')'],
      ['all', 'All messages'], ['mentions', 'Mentions and direct messages'], ['none', 'Nothing (mute)'],
    ];
    for (const level of levels) {
      items.push({ label: level[1], checked: channel.notify === level[0], action: function () { setChannelNotify(channel, level[0]); } });
    }
    items.push('-');
    if (channel.role === 'owner' && hasCurrentKey(channel)) {
      items.push({ label: 'Edit name and topic', action: function () { renameDialog(channel); } });
      items.push({ label: 'Add people', icon: 'plus', action: function () { inviteDialog(channel); } });
    }
    if (!channel.everyone) {
      items.push({ label: 'Leave ' + channelTitleSync(channel), danger: true, action: function () { leaveChannel(channel); } });
    }
    return items;
  }

  async function setChannelNotify(channel, level) {
    try {
      const fresh = await bridge.api('PUT', 'channels/' + channel.id + '/notify', { notify: level });
      keepChannel(fresh);
      renderSidebar();
      if (state.active === channel.id) renderDetails();
    } catch (error) {
      toast(explain(error), 'error');
    }
  }

  async function markChannelRead(channel) {
    const current = state.channels.get(channel.id) || channel;
    if (!current.last_message_id) return;
    try {
      await bridge.api('POST', 'channels/' + current.id + '/read', { message: current.last_message_id });
      current.unread = 0;
      current.mentions = 0;
      current.last_read_id = current.last_message_id;
      renderSidebar();
    } catch (error) {
      toast(explain(error), 'error');
    }
  }

  function updateBadge() {
    let count = 0;
    for (const channel of state.channels.values()) count += Number.isInteger(channel.mentions) ? channel.mentions : 0;
    if (count === lastBadge) return;
    lastBadge = count;
    Promise.resolve().then(function () {
      return bridge.setBadge(count);
    }).catch(function () {});
  }

  function envelopeCount(channel) {
    return channel && Array.isArray(channel.envelopes) ? channel.envelopes.length : 0;
  }

  function keysChanged(old, fresh) {
    return !old || old.key_version !== fresh.key_version || envelopeCount(old) !== envelopeCount(fresh);
  }

  async function refreshChannel(id) {
    let fresh;
    try {
      fresh = await bridge.api('GET', 'channels/' + id);
    } catch (error) {
      if (error && error.status === 404) removeChannelLocally(id);
      return null;
    }
    if (!isChannelRecord(fresh)) return null;
    const asking = knowPeople(peopleOfChannels([fresh]));
    if (asking) await asking;
    const old = state.channels.get(fresh.id);
    if (keysChanged(old, fresh)) state.channelKeys.delete(fresh.id);
    const hadKey = old ? hasCurrentKey(old) : true;
    const kept = keepChannel(fresh);
    renderSidebarSoon();
    if (state.active === kept.id) {
      renderHeader();
      renderDetails();
      renderComposerState();
      if (old && !hadKey && hasCurrentKey(kept)) reloadConversation(kept.id);
    }
    if (kept.rotation_needed === true) scheduleRotation(kept.id);
    if (kept.everyone) fillEveryoneChannels(kept);
    if (kept.role === 'owner') shareWithInvited(kept);
    return kept;
  }

  function removeChannelLocally(id, message) {
    if (!state.channels.has(id)) return;
    state.channels.delete(id);
    state.convs.delete(id);
    state.channelKeys.delete(id);
    callsDo('channelGone', id);
    if (state.active === id) {
      state.active = null;
      if (isPhone()) {
        showList();
      } else {
        const next = sortedChannels()[0];
        if (next) selectChannel(next.id);
        else renderEmptyConversation();
      }
    }
    renderSidebar();
    if (message) toast(message);
  }

  // A channel list answer: every entry a channel record, or nothing usable at all.
  function channelList(reply) {
    if (!isObject(reply) || !Array.isArray(reply.channels)) return null;
    return reply.channels.every(isChannelRecord) ? reply.channels : null;
  }

  async function resync() {
    const mark = socketMark();
    try {
      // An answer that is not a channel list is a failed refresh: it changes nothing here.
      const list = channelList(await bridge.api('GET', 'channels'));
      if (!list) return;
      const seen = new Set();
      for (const fresh of list) {
        seen.add(fresh.id);
        const old = state.channels.get(fresh.id);
        if (old && keysChanged(old, fresh)) state.channelKeys.delete(fresh.id);
        const kept = keepChannel(fresh);
        const entry = state.convs.get(kept.id);
        if (entry && entry.loaded) {
          const point = entry.syncFrom !== null ? entry.syncFrom : entry.lastId;
          if ((Number(kept.last_message_id) || 0) > point) fetchNewer(kept.id);
          else if (entry.syncFrom !== null && openSince(mark)) entry.syncFrom = null;
          if (entry.stale && mark.open) rereadWindow(kept.id);
        }
      }
      for (const id of Array.from(state.channels.keys())) {
        if (!seen.has(id)) removeChannelLocally(id);
      }
      await refreshDirectory();
      peopleFailed.clear();
      const asking = knowPeople(peopleOfChannels(state.channels.values()));
      if (asking) await asking;
      renderSidebar();
      if (state.active !== null && state.active !== undefined) {
        renderHeader();
        renderDetails();
      }
    } catch (error) {
      return;
    }
    background(countUnreadMentions);
    background(fillEveryoneChannels);
    background(shareWithInvitedEverywhere);
  }

  // ============================================================================================
  // Channel creation and people picker

  const LOOKUP_WAIT_MS = 350;
  const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

  // Everyone at my organization whom this device can share a key with now.
  function organizationMembers() {
    const org = state.organization;
    const me = state.me ? state.me.id : null;
    return Array.from(state.users.values()).filter(function (u) {
      return org && u.id !== me && u.org === org.id && isTrusted(u);
    }).map(function (u) { return u.id; });
  }

  async function createChannel(kind, members, meta, options) {
    const uid = lc.uuid();
    const key = await lc.newChannelKey();
    const me = state.me.id;
    let wrap = [me].concat(members.filter(function (id) { return id !== me; }));
    if (kind === 'channel') wrap = wrap.filter(function (id) { return id === me || hasIdentity(state.users.get(id)); });
    const envelopes = [];
    for (const id of wrap) envelopes.push(await wrapFor(id, { uid: uid }, key, 1));
    const others = members.filter(function (id) { return id !== me; });
    const body = { kind: kind, uid: uid, members: members, envelopes: envelopes, statement: await makeStatement({ uid: uid }, key, 1, 'create', [me].concat(others), 0) };
    if (options && options.everyone) body.everyone = true;
    if (meta && meta.name) body.meta = await sealMeta({ uid: uid }, key, 1, { name: meta.name, topic: meta.topic || '' });
    const record = await bridge.api('POST', 'channels', body);
    if (!isChannelRecord(record)) throw new Error('The server did not answer with the new conversation.');
    if (record.uid === uid) state.channelKeys.set(record.id, new Map([[1, Promise.resolve(key)]]));
    const kept = keepChannel(record);
    renderSidebar();
    return kept;
  }

  async function openDirect(userId) {
    for (const channel of state.channels.values()) {
      if (channel.kind === 'direct' && memberIds(channel).indexOf(userId) >= 0) return channel;
    }
    return createChannel('direct', [userId], null);
  }

  // A look-up of a person at another company by their full address, once an address and a
  // moment after the typing stops: `status` says how it goes, `found(record)` runs once the
  // person's keys were reviewed, and `redraw()` follows whatever the outcome.
  function addressLookup(status, found, redraw) {
    const looked = new Set();
    let timer = null;
    return function (address) {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(async function () {
        timer = null;
        if (looked.has(address)) return;
        looked.add(address);
        status.hidden = false;
        status.textContent = 'Looking up ' + address + '…';
        try {
          const record = putUser(await bridge.api('POST', 'people', { email: address }));
          if (!record) throw new Error('The server did not answer with a person.');
          await reviewPins();
          status.hidden = true;
          found(record);
        } catch (error) {
          looked.delete(address);
          status.hidden = false;
          status.textContent = error && error.status === 404 ? 'No Lumra Chat account uses ' + address + '.' : explain(error);
        }
        redraw();
      }, LOOKUP_WAIT_MS);
    };
  }

  function peoplePicker(leaveOut) {
    const chosen = [];
    const me = state.me ? state.me.id : null;
    const search = h('input', { type: 'search', placeholder: 'Name, or an email address', autocomplete: 'off' });
    const status = h('p', { class: 'picker-status', hidden: true });
    const list = h('div', { class: 'people-list compact' });
    const node = h('div', { class: 'picker' }, search, status, list);
    const lookUp = addressLookup(status, function (record) {
      const user = state.users.get(record.id);
      if (trustOf(user) !== 'mismatch' && chosen.indexOf(user.id) < 0) chosen.push(user.id);
      if (!hasIdentity(user)) {
        status.hidden = false;
        status.textContent = userName(user.id) + ' has not opened Lumra Chat yet. Add them now and they get access when they do.';
      }
    }, function () {
      if (node.isConnected) draw(true);
    });

    function draw(afterLookup) {
      clear(list);
      const term = search.value.trim().toLowerCase();
      const address = EMAIL.test(term);
      if (address && !afterLookup) lookUp(term);
      if (term === '') status.hidden = true;
      const rows = Array.from(state.users.values()).filter(function (u) {
        if (u.id === me || (leaveOut || []).indexOf(u.id) >= 0) return false;
        const text = (String(u.name || '') + ' ' + String(u.email || '')).toLowerCase();
        return term === '' || text.indexOf(term) >= 0 || chosen.indexOf(u.id) >= 0;
      });
      if (!rows.length && term !== '' && !address) {
        list.appendChild(h('p', { class: 'people-none', text: 'Nobody by that name here. To reach someone at another company, type their full email address.' }));
      }
      for (const u of rows) {
        const mismatch = trustOf(u) === 'mismatch';
        const box = h('input', { type: 'checkbox', disabled: mismatch, checked: chosen.indexOf(u.id) >= 0 });
        box.addEventListener('change', function () {
          const at = chosen.indexOf(u.id);
          if (box.checked && at < 0) chosen.push(u.id);
          if (!box.checked && at >= 0) chosen.splice(at, 1);
        });
        const note = !hasIdentity(u) ? 'Not in Lumra Chat yet: gets access when they first open it'
          : mismatch ? 'Key warning: check their fingerprint' : String(u.email || '');
        list.appendChild(h('label', { class: 'person' + (mismatch ? ' disabled' : '') }, box, avatar(u.id, 'sm'),
          h('span', { class: 'person-text' }, h('b', { text: userName(u.id) }), h('small', { text: note }))));
      }
    }

    search.addEventListener('input', function () { draw(false); });
    search.addEventListener('keydown', function (event) {
      if (event.key === 'Enter' && EMAIL.test(search.value.trim().toLowerCase())) {
        event.preventDefault();
        draw(false);
      }
    });
    draw(false);
    refreshDirectory().then(function () {
      if (node.isConnected) draw(true);
    });
    return { node: node, selected: function () { return chosen.slice(); } };
  }

  function labelled(label, control) {
    return h('label', { class: 'field' }, h('span', { text: label }), control);
  }

  // A field whose content holds labels of its own (the picker's rows): a label may not hold
  // another, so the label stands beside the content and names its first input.
  function grouped(label, content) {
    const input = content.querySelector('input');
    if (input && !input.id) input.id = 'field-' + lc.uuid();
    return h('div', { class: 'field' }, h('label', { for: input ? input.id : null, text: label }), content);
  }

  function newChannelDialog() {
    openDialog({
      title: 'New channel',
      render: function (body, close) {
        const name = h('input', { type: 'text', maxlength: '80', placeholder: 'incident-response', required: true });
        const topic = h('input', { type: 'text', maxlength: '200', placeholder: 'What it is for (optional)' });
        const picker = peoplePicker([]);
        const peopleField = grouped('People', picker.node);
        const org = state.organization;
        let everyone = null;
        const error = h('p', { class: 'form-error', role: 'alert', hidden: true });
        const submit = h('button', { class: 'primary', type: 'submit', text: 'Create channel' });
        const form = h('form', { class: 'form' }, labelled('Name', name), labelled('Topic', topic));
        if (org && !org.personal) {
          everyone = h('input', { type: 'checkbox' });
          everyone.addEventListener('change', function () { peopleField.hidden = everyone.checked; });
          form.appendChild(h('label', { class: 'check' }, everyone, h('span', { text: 'Everyone at ' + org.name + '. People who join later are added automatically.' })));
        }
        form.appendChild(peopleField);
        form.appendChild(h('p', { class: 'form-note' }, icon('lock'), 'The name, topic and every message are encrypted. The server sees who is in the channel, not what it is called.'));
        form.appendChild(error);
        form.appendChild(h('div', { class: 'dialog-actions' }, h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: function () { close(); } }), submit));
        form.addEventListener('submit', async function (event) {
          event.preventDefault();
          error.hidden = true;
          const title = name.value.trim();
          if (!title || submit.disabled) return;
          busy(submit, true, 'Encrypting…');
          const all = Boolean(everyone && everyone.checked);
          try {
            const record = await createChannel('channel', all ? organizationMembers() : picker.selected(), { name: title, topic: topic.value.trim() }, { everyone: all });
            close();
            selectChannel(record.id);
          } catch (e) {
            error.textContent = explain(e);
            error.hidden = false;
            busy(submit, false);
          }
        });
        body.appendChild(form);
      },
    });
  }

  function newDirectDialog() {
    openDialog({
      title: 'New message',
      render: function (body, close) {
        const search = h('input', { type: 'search', placeholder: 'Find a teammate, or type an email address' });
        const status = h('p', { class: 'picker-status', hidden: true });
        const list = h('div', { class: 'people-list' });
        const me = state.me ? state.me.id : null;
        // Someone at another company is found by their full address, as in the people picker.
        const lookUp = addressLookup(status, function () {}, function () {
          if (list.isConnected) draw(true);
        });
        const draw = function (afterLookup) {
          clear(list);
          const term = search.value.trim().toLowerCase();
          if (term === '') status.hidden = true;
          const known = Array.from(state.users.values()).some(function (u) { return String(u.email || '').toLowerCase() === term; });
          if (EMAIL.test(term) && !known && afterLookup !== true) lookUp(term);
          for (const u of state.users.values()) {
            if (u.id === me) continue;
            if (term && (String(u.name || '') + ' ' + String(u.email || '')).toLowerCase().indexOf(term) < 0) continue;
            const ready = hasIdentity(u);
            list.appendChild(h('button', {
              class: 'person', type: 'button', disabled: !ready,
              onclick: async function () {
                try {
                  const channel = await openDirect(u.id);
                  close();
                  selectChannel(channel.id);
                } catch (error) {
                  toast(explain(error), 'error');
                }
              },
            }, avatar(u.id, 'sm'), h('span', { class: 'person-text' }, h('b', { text: userName(u.id) }), h('small', { text: ready ? String(u.email || '') : 'Has not set up Lumra Chat yet' }))));
          }
        };
        search.addEventListener('input', function () { draw(false); });
        body.appendChild(search);
        body.appendChild(status);
        body.appendChild(list);
        draw(false);
        refreshDirectory().then(function () {
          if (list.isConnected) draw(true);
        });
      },
    });
  }

  // ============================================================================================
  // Conversation entries and history loading

  const NOT_IN_CONVERSATION = 'You are no longer in that conversation.';
  const CATCH_UP_PAGE = 200;

  function conv(channelId) {
    let entry = state.convs.get(channelId);
    if (!entry) {
      entry = {
        id: channelId, items: [], byId: new Map(), byClient: new Map(), bySigned: new Map(), hasMore: true, loaded: false, loading: false,
        lastId: 0, syncFrom: null, stale: false, rereading: false,
      };
      state.convs.set(channelId, entry);
    }
    return entry;
  }

  function isPhone() {
    return narrowWindow();
  }

  function setView(view) {
    document.body.dataset.view = view;
  }

  function showList() {
    flushRead();
    setView('list');
    renderSidebar();
  }

  function conversationVisible() {
    return !isPhone() || document.body.dataset.view === 'conversation';
  }

  function selectChannel(channelId) {
    const channel = state.channels.get(channelId);
    if (!channel) return;
    if (state.active !== channelId) flushRead();
    setView('conversation');
    const previous = state.active;
    state.active = channelId;
    store(activeKey(), channelId);
    channel.unreadMarkerFrom = Number(channel.unread) > 0 ? channel.last_read_id : null;
    channel.mentions = 0;
    renderSidebarRows([previous, channelId]);
    renderHeader();
    renderDetails();
    renderComposerState();
    const entry = conv(channelId);
    if (!entry.loaded) loadOlder(channelId, true);
    else renderTimeline(true);
    maybeMarkRead();
    callsDo('render');
    const input = $('composer-input');
    if (input && !input.disabled) input.focus();
  }

  function renderEmptyConversation() {
    flushRead();
    state.active = null;
    const title = clear($('conv-title'));
    title.appendChild(h('b', { text: 'Lumra Chat' }));
    clear($('conv-actions'));
    const timeline = clear($('timeline'));
    timeline.appendChild(h('div', { class: 'timeline-empty' },
      h('img', { src: 'logo.svg', alt: '' }),
      h('h2', { text: 'Welcome to Lumra Chat' }),
      h('p', { text: 'Start a channel for a team or an incident, or message someone directly. Everything is encrypted ' + onThisDevice() + ' before it is sent.' }),
      h('div', { class: 'empty-actions' },
        h('button', { class: 'primary', type: 'button', text: 'New channel', onclick: function () { newChannelDialog(); } }),
        h('button', { class: 'secondary', type: 'button', text: 'New message', onclick: function () { newDirectDialog(); } }))));
    $('composer').hidden = true;
    $('details').hidden = true;
  }

  function renderHeader() {
    const channel = state.channels.get(state.active);
    if (!channel) return;
    const shown = $('conv-title').querySelector('.conv-title-text b');
    const before = shown ? { channel: $('conv-title').dataset.channel, text: shown.textContent } : null;
    const title = clear($('conv-title'));
    title.dataset.channel = String(channel.id);
    title.appendChild(h('button', { class: 'icon-button back-button', type: 'button', 'aria-label': 'Conversations', onclick: function () { showList(); } }, icon('back')));
    let sub;
    if (channel.kind === 'direct') {
      const other = otherMember(channel);
      const user = state.users.get(other);
      sub = state.online.has(other) && state.socket === 'open' ? 'Active now' : (user && typeof user.email === 'string' ? user.email : '');
      title.appendChild(avatar(other, 'sm'));
    } else {
      const topic = channelTopic(channel);
      const count = memberIds(channel).length;
      sub = topic !== '' ? topic : count + (count === 1 ? ' person' : ' people');
      title.appendChild(h('span', { class: 'conv-hash large' }, icon('hash')));
    }
    const name = channelTitleSync(channel);
    title.appendChild(h('span', { class: 'conv-title-text' }, h('b', { text: name }), h('span', { class: 'conv-sub', text: sub })));
    // A new name (a rename, or a sealed name that opened) also reaches the composer's placeholder
    // and the timeline's first row.
    if (before && before.channel === String(channel.id) && before.text !== name) {
      renderComposerState();
      renderTimelineSoon();
    }
    const actions = clear($('conv-actions'));
    const canCall = state.socket === 'open' && hasCurrentKey(channel);
    const c = calls();
    const inCall = c && typeof c.inCall === 'function' ? Boolean(callsDo('inCall', channel.id)) : false;
    if (channel.call && !inCall) {
      const devices = Array.isArray(channel.call.participants) ? channel.call.participants.length : 0;
      actions.appendChild(h('button', {
        class: 'join-call', type: 'button', disabled: !canCall,
        onclick: function () { callsDo('join', channel.id, channel.call.id, false); },
      }, icon('phone'), 'Join call · ' + devices));
    } else {
      actions.appendChild(h('button', {
        class: 'icon-button', type: 'button', title: 'Start a voice call', 'aria-label': 'Start a voice call', disabled: !canCall,
        onclick: function () { callsDo('start', channel.id, false); },
      }, icon('phone')));
      actions.appendChild(h('button', {
        class: 'icon-button', type: 'button', title: 'Start a video call', 'aria-label': 'Start a video call', disabled: !canCall,
        onclick: function () { callsDo('start', channel.id, true); },
      }, icon('video')));
    }
    actions.appendChild(h('button', {
      class: 'icon-button' + (state.detailsOpen ? ' pressed' : ''), type: 'button', title: 'Details', 'aria-label': 'Details',
      onclick: function () {
        state.detailsOpen = !state.detailsOpen;
        renderHeader();
        renderDetails();
      },
    }, icon('info')));
  }

  // The records of a page of messages: only those with a valid id.
  function pageRecords(reply) {
    return isObject(reply) && Array.isArray(reply.messages) ? reply.messages.filter(function (msg) { return isObject(msg) && isId(msg.id); }) : [];
  }

  // A page of opened items, in the server's order, merged through the one merge in front of
  // what the entry held: held copies keep their objects, and what the page does not hold
  // (live messages, my unsaved items) keeps its place after it.
  function mergePage(entry, opened) {
    const front = [];
    const taken = new Set();
    let anyHeld = false;
    for (const item of opened) {
      recall(entry.id, item);
      const own = ownUnsaved(entry, item);
      const byId = entry.byId.get(item.id);
      const held = own || byId;
      let kept = item;
      if (held) {
        if (own && byId && own !== byId) removeItem(entry, byId);
        if (supersedes(held, item)) {
          if (item.deleted && !held.deleted) rememberTakenBack(entry.id, held);
          replaceFields(held, item);
        }
        kept = held;
        anyHeld = true;
      } else {
        // A repeat of a signed item under another id: the lower id stands, as in the live merge.
        const twin = signedTwin(entry, item);
        if (twin && twin.id < item.id) continue;
        if (twin) {
          removeItem(entry, twin);
          if (taken.delete(twin)) front.splice(front.indexOf(twin), 1);
        }
      }
      if (taken.has(kept)) continue;
      taken.add(kept);
      front.push(kept);
      index(entry, kept);
    }
    // A page of items none of which was held (an older page, as a rule) goes in front as it is;
    // the order is checked only where the page meets what was held, which is in order already.
    if (!anyHeld) {
      const rest = entry.items;
      const joins = !front.length || !rest.length || (isId(rest[0].id) && rest[0].id > front[front.length - 1].id);
      rest.unshift.apply(rest, front);
      if (!joins || !inIdOrder(front)) keepOrder(entry);
      saveLedger();
      return;
    }
    entry.items = front.concat(entry.items.filter(function (item) { return !taken.has(item); }));
    keepOrder(entry);
    saveLedger();
  }

  // Whether every item is saved and the ids rise.
  function inIdOrder(items) {
    for (let i = 0; i < items.length; i++) {
      if (!isId(items[i].id) || (i > 0 && items[i].id <= items[i - 1].id)) return false;
    }
    return true;
  }

  async function loadOlder(channelId, initial) {
    const entry = conv(channelId);
    if (entry.loading || (!initial && !entry.hasMore)) return;
    entry.loading = true;
    try {
      const first = entry.items[0];
      const cursor = first && isId(first.id) ? first.id : null;
      const mark = socketMark();
      const reply = await bridge.api('GET', 'channels/' + channelId + '/messages' + (cursor !== null ? '?before=' + cursor : ''));
      // An older page holds only what is older than the cursor; one that holds nothing older ends the history.
      const records = pageRecords(reply).filter(function (msg) { return cursor === null || msg.id < cursor; });
      const channel = state.channels.get(channelId);
      const opened = await Promise.all(records.map(function (msg) {
        return decryptMessage(channel, msg);
      }));
      if (state.convs.get(channelId) !== entry) return;
      mergePage(entry, opened);
      entry.hasMore = isObject(reply) && reply.has_more === true && (cursor === null || records.length > 0);
      entry.loaded = true;
      const newest = opened.reduce(function (top, item) { return Math.max(top, item.id); }, 0);
      entry.lastId = Math.max(entry.lastId, newest);
      const unbroken = openSince(mark);
      if (!unbroken) entry.stale = true;
      if (initial && entry.syncFrom === null && !unbroken) entry.syncFrom = newest;
      for (const item of opened) {
        if (isOutboxed(channelId, item)) forgetUnsent(item.client_id);
      }
      if (initial) restoreUnsent(channelId, entry);
      if (state.active === channelId) {
        // An older page goes in above; the drawing keeps the rows in view where they were.
        renderTimeline(initial);
        maybeMarkRead();
      }
      // A first page fetched while the socket was not open throughout may miss what came
      // meanwhile; once the socket is open, what is newer is fetched at once. (While it is
      // down, the resync of the next open does it.)
      if (initial && entry.syncFrom !== null && state.socket === 'open') catchUp(channelId);
    } catch (error) {
      if (error && error.status === 404) removeChannelLocally(channelId, NOT_IN_CONVERSATION);
      else toast(explain(error), 'error');
    } finally {
      entry.loading = false;
    }
  }

  function loadOlderIfDue(channelId) {
    const entry = state.convs.get(channelId);
    if (entry && entry.loaded && entry.hasMore) loadOlder(channelId, false);
  }

  async function fetchNewer(channelId) {
    const entry = state.convs.get(channelId);
    if (!entry || !entry.loaded) return;
    const mark = socketMark();
    let cursor = entry.syncFrom !== null ? entry.syncFrom : entry.lastId;
    try {
      for (;;) {
        const reply = await bridge.api('GET', 'channels/' + channelId + '/messages?after=' + cursor + '&limit=' + CATCH_UP_PAGE);
        // Only records after the cursor count, at most a page of them; a page that does not
        // move the cursor ends the catch-up, whatever `has_more` says.
        const records = pageRecords(reply).filter(function (msg) { return msg.id > cursor; })
          .sort(function (a, b) { return a.id - b.id; }).slice(0, CATCH_UP_PAGE);
        const channel = state.channels.get(channelId);
        if (!channel) return;
        // A page's records are opened together and enter in id order, drawn once.
        const opened = await Promise.all(records.map(function (msg) { return decryptMessage(channel, msg); }));
        if (state.convs.get(channelId) !== entry) return;
        let mine = false;
        for (const item of opened) {
          takeMessage(channel, item, false, false);
          mine = mine || isMine(item);
        }
        if (opened.length && state.active === channelId && entry.loaded) {
          renderTimeline(nearBottom() || mine);
          maybeMarkRead();
        }
        if (opened.length) renderSidebarSoon();
        if (!records.length) break;
        cursor = records[records.length - 1].id;
        if (!(isObject(reply) && reply.has_more === true)) break;
      }
      if (entry.syncFrom !== null) entry.syncFrom = openSince(mark) ? null : Math.max(entry.syncFrom, cursor);
    } catch (error) {
      // The sync point stays; the next resync fetches the same range again.
    }
  }

  // Edits, deletions and reactions taken back while the socket was not open never arrive as
  // frames, and the API has no "changed since": the loaded window up to the sync point is read
  // again, newest page first, down to the oldest item held, and merged (newer copies only).
  async function rereadWindow(channelId) {
    const entry = state.convs.get(channelId);
    if (!entry || !entry.loaded || entry.rereading) return;
    const oldest = entry.items.find(function (item) { return isId(item.id); });
    const mark = socketMark();
    entry.rereading = true;
    try {
      if (oldest) {
        const top = entry.syncFrom !== null ? entry.syncFrom : entry.lastId;
        let cursor = top + 1;
        while (cursor > oldest.id) {
          const reply = await bridge.api('GET', 'channels/' + channelId + '/messages?before=' + cursor);
          const records = pageRecords(reply).filter(function (msg) { return msg.id < cursor && msg.id >= oldest.id; });
          const channel = state.channels.get(channelId);
          const opened = await Promise.all(records.map(function (msg) { return decryptMessage(channel, msg); }));
          if (state.convs.get(channelId) !== entry) return;
          for (const item of opened) {
            if (entry.byId.has(item.id)) mergeItem(entry, item);
          }
          if (!records.length || !(isObject(reply) && reply.has_more === true)) break;
          cursor = records.reduce(function (low, msg) { return Math.min(low, msg.id); }, cursor);
        }
        if (state.active === channelId) renderTimeline(false);
      }
      if (openSince(mark)) entry.stale = false;
    } catch (error) {
      // Stays stale: the next open reads it again.
    } finally {
      entry.rereading = false;
    }
  }

  // After the socket is back: what is newer than the sync point, and the loaded window again
  // when it may have changed unseen.
  function catchUp(channelId) {
    const entry = state.convs.get(channelId);
    if (!entry || !entry.loaded) return;
    fetchNewer(channelId);
    if (entry.stale && state.socket === 'open') rereadWindow(channelId);
  }

  function reloadConversation(channelId) {
    state.convs.delete(channelId);
    if (state.active === channelId) {
      renderComposerState();
      loadOlder(channelId, true);
    }
  }

  // ============================================================================================
  // Message decryption and merging

  let countingMentions = false;
  const RECORD_KINDS = ['message', 'reaction', 'system'];
  const DEFAULT_FILE_TYPE = 'application/octet-stream';
  const MAX_TIME_MS = 8640000000000000;
  // How far the server's time of a message may be from the time its sender sealed it.
  const TIME_SLACK_MS = 300000;

  // My own items are the only ones a client id finds: another member's record that reuses one
  // of my client ids never takes the place of my message. Every saved item is also found by its
  // sender and client id together, the id its sender signed, so a repeat under another id is known.
  function index(entry, item) {
    if (isId(item.id)) entry.byId.set(item.id, item);
    if (typeof item.client_id === 'string' && item.client_id && isMine(item)) entry.byClient.set(item.client_id, item);
    const signed = signedKey(item);
    if (signed && isId(item.id) && entry.bySigned) entry.bySigned.set(signed, item);
  }

  // The sender and the item id the sender signed (the client id): one signed item, whatever id the server gives it.
  function signedKey(item) {
    return isId(item.sender) && typeof item.client_id === 'string' && item.client_id ? item.sender + ':' + item.client_id : null;
  }

  // A held copy of the same signed item saved under another id.
  function signedTwin(entry, item) {
    const signed = signedKey(item);
    const twin = signed && entry.bySigned ? entry.bySigned.get(signed) : undefined;
    return twin && twin !== item && isId(twin.id) && twin.id !== item.id && entry.byId.get(twin.id) === twin ? twin : null;
  }

  function isMine(item) {
    return Boolean(state.me) && item.sender === state.me.id;
  }

  function textOr(value, fallback) {
    return typeof value === 'string' ? value : fallback;
  }

  function isCount(value) {
    return Number.isSafeInteger(value) && value >= 0;
  }

  // A record as the page keeps it: the record's own members, each of its type; anything else
  // the server put in (page fields such as `pending` or `payload` included) is left out. The
  // sealed text (iv, ct, sig) is read only to open it, from the record, and is not kept on the
  // item: a long history would hold every message twice, sealed and opened.
  function readRecord(msg) {
    const item = {};
    if (isId(msg.id)) item.id = msg.id;
    if (isId(msg.channel)) item.channel = msg.channel;
    item.kind = RECORD_KINDS.indexOf(msg.kind) >= 0 ? msg.kind : 'message';
    if (isId(msg.sender)) item.sender = msg.sender;
    if (Number.isSafeInteger(msg.sender_identity_version)) item.sender_identity_version = msg.sender_identity_version;
    if (Number.isSafeInteger(msg.key_version)) item.key_version = msg.key_version;
    if (typeof msg.client_id === 'string') item.client_id = msg.client_id;
    item.attachments = Array.isArray(msg.attachments) ? msg.attachments.filter(function (a) { return typeof a === 'string'; }) : [];
    if (typeof msg.created_at === 'string') item.created_at = msg.created_at;
    item.edited_at = typeof msg.edited_at === 'string' ? msg.edited_at : null;
    item.deleted = msg.deleted === true;
    if (item.kind === 'system') {
      const s = isObject(msg.system) ? msg.system : {};
      item.system = {
        event: textOr(s.event, ''), by: isId(s.by) ? s.by : null, user: isId(s.user) ? s.user : null,
        video: s.video === true, seconds: isCount(s.seconds) ? s.seconds : 0,
        // The membership statement the server says this record tells of (checked when drawn).
        statement: typeof s.statement === 'string' && s.statement.length <= 64 ? s.statement : null,
      };
    }
    return item;
  }

  function isSignedTime(value) {
    return Number.isSafeInteger(value) && value > 0 && value <= MAX_TIME_MS;
  }

  function readFile(file) {
    if (!isObject(file) || typeof file.id !== 'string' || typeof file.k !== 'string' || typeof file.h !== 'string') return null;
    return { id: file.id, n: textOr(file.n, ''), s: isCount(file.s) ? file.s : 0, y: textOr(file.y, DEFAULT_FILE_TYPE), k: file.k, h: file.h };
  }

  // What a sender sealed, checked once here: members of the wrong type are dropped, so nothing
  // drawn later meets a value of a type it does not expect. A payload that is not an object
  // does not open.
  function readPayload(kind, value) {
    if (!isObject(value)) throw new Error('bad-payload');
    const out = {};
    if (kind === 'reaction') {
      if (typeof value.r === 'string') out.r = value.r;
      if (isId(value.to)) out.to = value.to;
      if (Number.isSafeInteger(value.ts)) out.ts = value.ts;
      return out;
    }
    out.t = textOr(value.t, '');
    out.m = Array.isArray(value.m) ? value.m.filter(isId) : [];
    out.e = value.e === true;
    if (Number.isSafeInteger(value.ts)) out.ts = value.ts;
    // The sender's place: its device's stream, the number in that stream, the time it was sealed;
    // and which version of the message this is (an edit's number and time).
    if (typeof value.sd === 'string' && value.sd && value.sd.length <= 64 && isCount(value.sq) && value.sq > 0) {
      out.sd = value.sd;
      out.sq = value.sq;
    }
    if (isSignedTime(value.sw)) out.sw = value.sw;
    if (isCount(value.ev) && value.ev > 0) out.ev = value.ev;
    if (isSignedTime(value.et)) out.et = value.et;
    if (value.a === true) out.a = true;
    if (isObject(value.ai) && isId(value.ai.q)) out.ai = { q: value.ai.q };
    const files = Array.isArray(value.f) ? value.f.map(readFile).filter(Boolean) : [];
    if (files.length) out.f = files;
    const lp = value.lp;
    if (isObject(lp) && typeof lp.u === 'string' && typeof lp.t === 'string') {
      out.lp = { u: lp.u, t: lp.t, d: textOr(lp.d, ''), s: textOr(lp.s, '') };
    }
    return out;
  }

  // A record that was opened is not verified and decrypted again when the same record comes
  // back (a page read again, a catch-up that overlaps): the payload as read is kept per id
  // together with every input of the opening and the record's kind it was read for, and used
  // only when all of them are the same. The item takes that same payload object (it is never
  // changed once read), so an opened message is held once.
  const OPENED_KEPT = 20000;
  const openedRecords = new Map();
  const SEALED_FIELDS = ['key', 'kind', 'channelId', 'version', 'senderId', 'senderIdv', 'itemId', 'iv', 'ct', 'sig', 'signPublic'];

  async function openOnce(id, kind, sealed) {
    const held = isId(id) ? openedRecords.get(id) : undefined;
    if (held && held.kind === kind && SEALED_FIELDS.every(function (field) { return held.sealed[field] === sealed[field]; })) return held.payload;
    const payload = readPayload(kind, await lc.open(sealed));
    if (isId(id)) {
      openedRecords.delete(id);
      openedRecords.set(id, { sealed: sealed, kind: kind, payload: payload });
      if (openedRecords.size > OPENED_KEPT) openedRecords.delete(openedRecords.keys().next().value);
    }
    return payload;
  }

  function sealedText(msg, key) {
    return typeof msg[key] === 'string' ? msg[key] : undefined;
  }

  async function decryptMessage(channel, msg) {
    const item = readRecord(msg);
    const iv = sealedText(msg, 'iv');
    const ct = sealedText(msg, 'ct');
    const sig = sealedText(msg, 'sig');
    if (item.kind === 'system' || item.deleted) return item;
    try {
      const key = channel ? await channelKey(channel, item.key_version) : null;
      if (!key) {
        item.error = 'locked';
        return item;
      }
      const signer = await publicKeys(item.sender, item.sender_identity_version);
      const standing = await keyStanding(item.sender, item.sender_identity_version);
      if (standing === 'changed' || standing === 'mismatch') throw fail('key-mismatch');
      if (standing === 'unchecked') item.unchecked = true;
      const sealed = {
        key: key, kind: 'msg', channelId: channel.uid, version: item.key_version, senderId: item.sender,
        senderIdv: item.sender_identity_version, itemId: typeof item.client_id === 'string' ? item.client_id : '',
        iv: iv, ct: ct, sig: sig, signPublic: signer.sign,
      };
      item.payload = await openOnce(item.id, item.kind, sealed);
      const stored = typeof item.created_at === 'string' ? Date.parse(item.created_at) : NaN;
      if (item.payload.sw && !isNaN(stored) && Math.abs(stored - item.payload.sw) > TIME_SLACK_MS) item.redated = true;
    } catch (error) {
      const code = error && error.message;
      item.error = code === 'bad-signature' || code === 'key-mismatch' ? 'forged' : 'locked';
      delete item.payload;
      delete item.unchecked;
      delete item.redated;
    }
    return item;
  }

  function mentionsMe(channel, item) {
    if (!item.payload || !state.me || item.sender === state.me.id) return false;
    if (channel.kind === 'direct') return true;
    return item.payload.e === true || (Array.isArray(item.payload.m) && item.payload.m.indexOf(state.me.id) >= 0);
  }

  function sortItems(entry) {
    const withIds = entry.items.map(function (item, i) { return [item, i]; });
    withIds.sort(function (a, b) {
      const ia = isId(a[0].id);
      const ib = isId(b[0].id);
      if (ia && ib) return a[0].id - b[0].id || a[1] - b[1];
      if (ia !== ib) return ia ? -1 : 1;
      return a[1] - b[1];
    });
    entry.items = withIds.map(function (pair) { return pair[0]; });
  }

  // Saved items stand in id order, unsaved ones after them; every device shows the same order.
  function keepOrder(entry) {
    let last = 0;
    let unsaved = false;
    for (const item of entry.items) {
      if (!isId(item.id)) {
        unsaved = true;
      } else if (unsaved || item.id < last) {
        sortItems(entry);
        return;
      } else {
        last = item.id;
      }
    }
  }

  function removeItem(entry, item) {
    entry.items = entry.items.filter(function (other) { return other !== item; });
    if (isId(item.id) && entry.byId.get(item.id) === item) entry.byId.delete(item.id);
    if (item.client_id && entry.byClient.get(item.client_id) === item) entry.byClient.delete(item.client_id);
    const signed = signedKey(item);
    if (signed && entry.bySigned && entry.bySigned.get(signed) === item) entry.bySigned.delete(signed);
  }

  // My own item that a server copy of it stands for: same sender (me), same client id, not yet saved.
  function ownUnsaved(entry, item) {
    if (!isMine(item) || typeof item.client_id !== 'string' || !item.client_id) return undefined;
    const held = entry.byClient.get(item.client_id);
    return held && !isId(held.id) && isMine(held) ? held : undefined;
  }

  function editTime(item) {
    const time = typeof item.edited_at === 'string' ? Date.parse(item.edited_at) : NaN;
    return isNaN(time) ? 0 : time;
  }

  // Which of two opened copies of a message is the later version, by what its sender signed: the
  // edit's number, then the edit's time; 0 when that does not tell them apart.
  function versionOrder(a, b) {
    if (!a.payload || !b.payload || a.kind === 'reaction' || b.kind === 'reaction') return 0;
    return ((a.payload.ev || 0) - (b.payload.ev || 0)) || ((a.payload.et || 0) - (b.payload.et || 0));
  }

  // A copy replaces a saved item only when it is not older: a deletion is final, and an edit
  // never goes back to an earlier version. The signed version decides; the server's edit time
  // only between copies that the signed one does not tell apart (messages of older pages).
  function supersedes(held, item) {
    if (!isId(held.id)) return true;
    if (held.deleted) return false;
    if (item.deleted) return true;
    const order = versionOrder(item, held);
    if (order) return order > 0;
    return editTime(item) >= editTime(held);
  }

  // What this device remembers of each conversation across reloads, so that the server cannot
  // take it back by serving an older copy: messages deleted (by the sender and client id), the
  // latest version of each edited message, and per person, message and emoji the time of the
  // newest reaction taken back. Kept per server and user as [conversation, key, number] triples,
  // the newest last, at most LEDGER_KEPT of them.
  const LEDGER_KEPT = 4000;
  let ledgerCache = null;

  function ledgerKey() {
    return STORAGE_PREFIX + 'ledger:' + configOrigin() + ':' + (state.me ? state.me.id : '');
  }

  function ledger() {
    const key = ledgerKey();
    if (!ledgerCache || ledgerCache.key !== key) {
      const held = load(key, []);
      const entries = new Map();
      for (const e of Array.isArray(held) ? held : []) {
        if (Array.isArray(e) && e.length === 3 && isId(e[0]) && typeof e[1] === 'string' && isCount(e[2])) entries.set(e[0] + ' ' + e[1], e);
      }
      ledgerCache = { key: key, entries: entries, dirty: false };
    }
    return ledgerCache;
  }

  function remembered(channelId, name) {
    const e = ledger().entries.get(channelId + ' ' + name);
    return e ? e[2] : 0;
  }

  function remember(channelId, name, value) {
    const book = ledger();
    const at = channelId + ' ' + name;
    const held = book.entries.get(at);
    if (held && held[2] >= value) return;
    book.entries.delete(at);
    book.entries.set(at, [channelId, name, value]);
    while (book.entries.size > LEDGER_KEPT) book.entries.delete(book.entries.keys().next().value);
    book.dirty = true;
  }

  function saveLedger() {
    const book = ledgerCache;
    if (!book || !book.dirty) return;
    book.dirty = false;
    store(book.key, Array.from(book.entries.values()));
  }

  function reactionName(sender, payload) {
    return 'r' + sender + ':' + payload.to + ':' + payload.r;
  }

  // The item reads as deleted: what it said is gone.
  function asDeleted(item) {
    item.deleted = true;
    delete item.payload;
    delete item.error;
    delete item.unchecked;
    delete item.redated;
    delete item.rolledBack;
  }

  // A freshly opened copy meets what this device remembers: a deletion stays, a reaction taken
  // back stays taken back unless the sender signed it again later, and an older version of an
  // edited message is marked as such. What the copy shows first is remembered in turn.
  function recall(channelId, item) {
    const signed = signedKey(item);
    if (!signed || !isId(item.id) || !isId(channelId) || item.kind === 'system') return;
    if (item.deleted) {
      remember(channelId, 'd' + signed, 1);
      return;
    }
    if (remembered(channelId, 'd' + signed)) {
      asDeleted(item);
      return;
    }
    const p = item.payload;
    if (!p) return;
    if (item.kind === 'reaction') {
      const back = typeof p.r === 'string' && isId(p.to) ? remembered(channelId, reactionName(item.sender, p)) : 0;
      if (back && !(p.ts > back)) asDeleted(item);
      return;
    }
    const version = p.ev || 0;
    const seen = remembered(channelId, 'v' + signed);
    if (version < seen) item.rolledBack = true;
    else if (version > seen) remember(channelId, 'v' + signed, version);
    if (p.sd && isMine(item) && p.sd === myStream().id) noteSequence(channelId, p.sq);
  }

  // A held item that a deleted copy replaces: its deletion, and for a reaction the time it was
  // signed, are remembered under what its sender signed.
  function rememberTakenBack(channelId, held) {
    if (!isId(channelId)) return;
    const signed = signedKey(held);
    if (signed && isId(held.id)) remember(channelId, 'd' + signed, 1);
    const p = held.payload;
    if (held.kind === 'reaction' && p && typeof p.r === 'string' && isId(p.to) && isCount(p.ts) && p.ts > 0) {
      remember(channelId, reactionName(held.sender, p), p.ts);
    }
  }

  // The stream in which this device numbers its messages, one per device and user (several devices
  // of a person never share one), and the last number the server took in each conversation. Kept
  // in browser storage; a device that lost it starts a new stream, which reads as a new device.
  let streamCache = null;

  function streamKey() {
    return STORAGE_PREFIX + 'stream:' + configOrigin() + ':' + (state.me ? state.me.id : '');
  }

  function myStream() {
    const key = streamKey();
    if (!streamCache || streamCache.key !== key) {
      const held = load(key, null);
      const ok = isObject(held) && typeof held.id === 'string' && /^[A-Za-z0-9-]{8,64}$/.test(held.id) && isObject(held.seq);
      streamCache = { key: key, id: ok ? held.id : lc.uuid(), seq: ok ? held.seq : {} };
      if (!ok) store(key, { id: streamCache.id, seq: streamCache.seq });
    }
    return streamCache;
  }

  function lastSequence(channelId) {
    const n = myStream().seq[channelId];
    return isCount(n) ? n : 0;
  }

  function noteSequence(channelId, n) {
    if (!isCount(n) || n <= lastSequence(channelId)) return;
    const stream = myStream();
    stream.seq[channelId] = n;
    store(stream.key, { id: stream.id, seq: stream.seq });
  }

  // My message's place, signed with it: the next number of this device's stream and the time it is sealed.
  function stampPlace(channelId, payload) {
    payload.sd = myStream().id;
    payload.sq = lastSequence(channelId) + 1;
    payload.sw = Date.now();
  }

  // Messages of one conversation are sealed and posted one after another, so the server takes
  // them in the order of their numbers.
  const sendTurns = new Map();

  function inTurn(channelId, work) {
    const before = sendTurns.get(channelId) || Promise.resolve();
    const run = before.then(work);
    const tail = run.then(function () {}, function () {});
    sendTurns.set(channelId, tail);
    tail.then(function () {
      if (sendTurns.get(channelId) === tail) sendTurns.delete(channelId);
    });
    return run;
  }

  function replaceFields(held, item) {
    for (const key of Object.keys(held)) delete held[key];
    Object.assign(held, item);
  }

  // The one road by which a server record enters a conversation: the held copy is found by id,
  // or, for my own unsaved item, by client id; it keeps its object and takes the new fields
  // when they are not older. Answers {item, held}: the item now held (null when the entry keeps
  // nothing) and whether a copy was held before.
  function mergeItem(entry, item) {
    const merged = mergeOne(entry, item);
    saveLedger();
    return merged;
  }

  function mergeOne(entry, item) {
    const own = ownUnsaved(entry, item);
    const byId = isId(item.id) ? entry.byId.get(item.id) : undefined;
    // A saved message stays the signed item it was held as: a copy under its id that names
    // another sender or item is the server putting other words in its place, and is not taken.
    const signed = signedKey(item);
    if (!own && byId && signed && signedKey(byId) && signed !== signedKey(byId)) return { item: byId, held: true };
    recall(entry.id, item);
    const held = own || byId;
    if (held) {
      // A copy that entered before my send was answered (a page) gives way to my own item.
      if (own && byId && own !== byId) removeItem(entry, byId);
      if (supersedes(held, item)) {
        if (item.deleted && !held.deleted) rememberTakenBack(entry.id, held);
        replaceFields(held, item);
        index(entry, held);
        keepOrder(entry);
      }
      return { item: held, held: true };
    }
    // The same signed item under another id is the server repeating it: the copy with the lower
    // id stands, the other is not kept.
    const twin = signedTwin(entry, item);
    if (twin) {
      if (twin.id < item.id) return { item: twin, held: true };
      removeItem(entry, twin);
    }
    if (!entry.loaded && !entry.loading) return { item: null, held: false };
    entry.items.push(item);
    index(entry, item);
    keepOrder(entry);
    return { item: item, held: Boolean(twin) };
  }

  // My item after the server took it: a copy of it held under the same id goes, and the item
  // moves to its place in id order.
  function settleOwn(entry, item, saved) {
    const other = entry.byId.get(saved.id);
    if (other && other !== item && isMine(other) && other.client_id === item.client_id) removeItem(entry, other);
    item.id = saved.id;
    if (typeof saved.created_at === 'string') item.created_at = saved.created_at;
    if (Number.isSafeInteger(saved.key_version)) item.key_version = saved.key_version;
    if (Number.isSafeInteger(saved.sender_identity_version)) item.sender_identity_version = saved.sender_identity_version;
    index(entry, item);
    keepOrder(entry);
  }

  async function addMessage(channel, msg, live) {
    if (!channel || !isObject(msg) || !isId(msg.id)) return;
    const asking = knowPeople(peopleOfMessage(msg));
    if (asking) await asking;
    const item = await decryptMessage(channel, msg);
    return takeMessage(channel, item, live, true);
  }

  // An opened record enters its conversation. Merged with no await before the change, so two
  // copies never both enter. With `draw` false the caller draws once for several records.
  function takeMessage(channel, item, live, draw) {
    const entry = conv(channel.id);
    const merged = mergeItem(entry, item);
    const held = merged.held;
    if (isOutboxed(channel.id, item)) forgetUnsent(item.client_id);
    entry.lastId = Math.max(entry.lastId, item.id);
    const record = state.channels.get(channel.id) || channel;
    if (item.kind !== 'reaction' && item.id >= (Number(record.last_message_id) || 0)) {
      record.last_message_id = item.id;
      record.last_message_at = item.created_at;
    }
    const mine = isMine(item);
    if (live) {
      const marks = state.typing.get(channel.id);
      if (marks) marks.delete(item.sender);
    }
    if (!held && live && item.kind === 'message' && !mine && !item.rolledBack) {
      if (state.active !== channel.id || !windowFocused()) {
        record.unread = (Number(record.unread) || 0) + 1;
        if (mentionsMe(record, item)) record.mentions = (Number(record.mentions) || 0) + 1;
      }
      maybeNotify(record, item);
    }
    if (!draw) return;
    if (state.active === channel.id && entry.loaded) {
      if (live) {
        // Live messages are drawn together in the next frame.
        renderSidebarSoon();
        return renderTimelineSoon(mine);
      }
      renderTimeline(nearBottom() || mine);
      maybeMarkRead();
    }
    renderSidebarSoon();
  }

  function applyUpdate(channel, msg) {
    if (!channel || !isObject(msg)) return;
    const entry = state.convs.get(channel.id);
    if (!entry || !entry.byId.has(msg.id)) return;
    return addMessage(channel, msg, false);
  }

  async function countUnreadMentions() {
    if (countingMentions) return;
    countingMentions = true;
    try {
      for (const channel of Array.from(state.channels.values())) {
        if (!(Number(channel.unread) > 0) || channel.id === state.active) continue;
        const after = Number(channel.last_read_id) || 0;
        const reply = await bridge.api('GET', 'channels/' + channel.id + '/messages?after=' + after + '&limit=100');
        const others = (isObject(reply) && Array.isArray(reply.messages) ? reply.messages : []).filter(function (msg) {
          return isObject(msg) && msg.kind === 'message' && msg.deleted !== true && !(state.me && msg.sender === state.me.id);
        });
        // The page's records are opened together.
        const opened = await Promise.all(others.map(function (msg) { return decryptMessage(channel, msg); }));
        channel.mentions = opened.filter(function (item) { return mentionsMe(channel, item); }).length;
      }
    } catch (error) {
      // The counts catch up with the next message.
    } finally {
      countingMentions = false;
      renderSidebar();
    }
  }

  // ============================================================================================
  // Timeline rendering, reactions and files

  const QUICK_REACTIONS = ['\u{1F44D}', '\u2764\uFE0F', '\u{1F602}', '\u{1F389}', '\u{1F62E}', '\u{1F64F}'];
  const SELF_MENTIONS = ['channel', 'here', 'everyone'];
  const LUMRA_AI = 'Lumra AI';
  const GROUP_MS = 300000;
  const NEAR_BOTTOM_PX = 120;
  const IMAGE_NEAR_BOTTOM_PX = 360;
  const INLINE_IMAGE_BYTES = 8388608;
  const INLINE_IMAGE = /^image\/(png|jpeg|jpg|gif|webp|heic)$/i;
  // An image is drawn inline only when its own header names the declared type and a size within
  // these bounds; beyond them it is offered as a file.
  const IMAGE_MAX_PIXELS = 40000000;
  const IMAGE_MAX_SIDE = 16384;
  // No image is kept decoded larger than this on either side: a larger one is drawn from a copy
  // scaled to it.
  const PREVIEW_SIDE = 1280;
  // Bidirectional controls and invisible format characters: never part of a file name shown or saved.
  const NAME_FORMAT_CHARS = /[\u00AD\u061C\u180E\u200B\u200E\u200F\u202A-\u202E\u2060-\u2064\u2066-\u206F\uFEFF\uFFF9-\uFFFB\u{E0000}-\u{E007F}]/gu;
  const imageCache = new Map();
  let previewQueue = Promise.resolve();
  const fullTimeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'short' });

  function nearBottom(slack) {
    const timeline = $('timeline');
    const room = slack === undefined ? NEAR_BOTTOM_PX : slack;
    return timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight < room;
  }

  function stickToBottom() {
    const timeline = $('timeline');
    timeline.scrollTop = timeline.scrollHeight;
  }

  // What laying out an item's rows asks for on every change, kept per item: its row keys, its
  // time and day (read from its created_at once and again only when that changes; an item
  // without a readable time is now, every time it is asked), and the rows last laid out for it,
  // used again while they say the same. It rides on the item under a symbol that is neither
  // listed nor copied (a long history is laid out item by item on every change, and a property
  // is found faster than a weak map's entry); a copy of the item starts afresh.
  const ITEM_MARK = Symbol('timeline rows');
  function itemMark(item) {
    let mark = item[ITEM_MARK];
    if (!mark) {
      mark = { key: 'i' + nextRowSerial++, when: null, row: null, dayRow: null };
      Object.defineProperty(item, ITEM_MARK, { value: mark });
    }
    return mark;
  }

  // The time a message shows is the one its sender sealed in it; the server's only where there is none.
  function shownTime(item) {
    const p = item.payload;
    return p && p.sw && item.kind === 'message' ? p.sw : item.created_at;
  }

  function markedWhen(item, mark) {
    const at = shownTime(item);
    if (mark.when && mark.when.at === at) return mark.when;
    const date = typeof at === 'string' || typeof at === 'number' ? new Date(at) : new Date(NaN);
    if (isNaN(date.getTime())) {
      const now = new Date();
      return { at: at, date: now, day: dayNumber(now) };
    }
    mark.when = { at: at, date: date, day: dayNumber(date) };
    return mark.when;
  }

  function itemWhen(item) {
    return markedWhen(item, itemMark(item));
  }

  function dayNumber(date) {
    return (date.getFullYear() * 12 + date.getMonth()) * 31 + date.getDate();
  }

  function itemDate(item) {
    return new Date(itemWhen(item).date.getTime());
  }

  function typingLine(channelId) {
    const marks = state.typing.get(channelId);
    const names = [];
    if (marks) {
      for (const userId of marks.keys()) names.push(userName(userId));
    }
    if (!names.length) return '';
    return names.join(', ') + (names.length === 1 ? ' is typing…' : ' are typing…');
  }

  // The timeline is laid out from the entry's items as a list of rows (top, notice, day
  // separators, the "New" marker, system events, messages) on every change, which is cheap; only
  // a window of those rows around the view is in the DOM. A row's node is kept while what it
  // shows is unchanged, so a change costs the rows it touches, and nodes far from the view are
  // dropped (their items stay) and built again when scrolled back to.
  const WINDOW_ROWS = 240;
  const WINDOW_SLACK = 80;
  const REVEAL_ROWS = 80;
  // A drawing from scratch, or one that follows the end, holds only this many rows at the end
  // (more than a screen and the reveal distance), and one past more new rows than FOLLOW_ROWS only
  // those; the rows above come back when scrolled to, or once arrivals stop if little is drawn
  // above the view.
  const END_ROWS = 80;
  const FOLLOW_ROWS = 40;
  const REVEAL_PX = 900;
  const rowSerials = new WeakMap();
  let nextRowSerial = 1;
  const view = { channelId: null, keys: [], nodes: new Map(), atStart: false, atEnd: false, reveal: 0 };
  let drawPending = null;

  function serialOf(object) {
    if (!object || typeof object !== 'object') return 0;
    let serial = rowSerials.get(object);
    if (!serial) {
      serial = nextRowSerial++;
      rowSerials.set(object, serial);
    }
    return serial;
  }

  function keyNotice(channel) {
    if (hasCurrentKey(channel)) return null;
    const idv = myIdentityVersion();
    const mine = Array.isArray(channel.envelopes) && state.me && channel.envelopes.some(function (e) {
      return isObject(e) && e.recipient === state.me.id;
    });
    return idv !== null && idv > 1 && mine
      ? 'Your keys changed, so this conversation is locked on your side. Someone in it can restore your access from its Details panel.'
      : 'This conversation\'s key has not been shared with your current keys yet. Someone in it can restore your access.';
  }

  // The rows a whole drawing of the entry gives, in order, without building any node. They are
  // written into one array kept for this, valid until the next call: laying out a long history
  // on every change leaves no garbage of its length behind. A row depends only on the items
  // before it, so with `until` ({keys, beyond}) the layout ends `beyond` rows after the last of
  // those keys: a view far from the end (paging back through a long history) costs the rows up to
  // it, not the whole history. `complete` says whether the layout reached the end.
  const laidOutRows = [];
  function timelineRows(channel, entry, until) {
    const rows = laidOutRows;
    rows.complete = true;
    let count = 0;
    if (entry.loaded && entry.hasMore) rows[count++] = { key: 'top', kind: 'more' };
    else if (entry.loaded) rows[count++] = { key: 'top', kind: 'start', title: channel.kind === 'direct' ? userName(otherMember(channel)) : channelTitleSync(channel) };
    const notice = keyNotice(channel);
    if (notice) rows[count++] = { key: 'notice', kind: 'notice', words: notice };
    const members = memberNotice(channel);
    if (members) rows[count++] = { key: 'members', kind: 'notice', words: members };
    let lastDay = null;
    let lastAuthor = null;
    let lastTime = 0;
    let markerDrawn = false;
    const marker = Number(channel.unreadMarkerFrom) || 0;
    // Each sender's streams as far as walked: the highest number seen and how many of the sender's
    // messages that did not open (deleted, locked) stood before it; a message may only be missing
    // where one of those stands for it. Past a sync point not yet caught up on, what is missing may
    // still come, so no gap is judged there.
    const streams = new Map();
    const unopened = new Map();
    const settled = entry.syncFrom === null || entry.syncFrom === undefined ? Infinity : entry.syncFrom;
    let scanned = 0;
    let seen = 0;
    let stopAt = -1;
    for (const item of entry.items) {
      if (until) {
        for (; scanned < count; scanned++) if (until.keys.has(rows[scanned].key)) seen++;
        if (stopAt < 0 && seen >= until.keys.size) stopAt = count + until.beyond;
        if (stopAt >= 0 && count >= stopAt) {
          rows.complete = false;
          break;
        }
      }
      if (item.kind === 'reaction') continue;
      const mark = itemMark(item);
      const when = markedWhen(item, mark);
      const date = when.date;
      if (lastDay === null || when.day !== lastDay) {
        if (!mark.dayRow || mark.dayRow.date !== date) mark.dayRow = { key: 'd' + mark.key, kind: 'day', date: date };
        rows[count++] = mark.dayRow;
        lastDay = when.day;
        lastAuthor = null;
      }
      if (!markerDrawn && marker && item.kind === 'message' && isId(item.id) && item.id > marker && !(state.me && item.sender === state.me.id)) {
        rows[count++] = { key: 'new', kind: 'new' };
        markerDrawn = true;
        lastAuthor = null;
      }
      if (item.kind === 'system') {
        if (systemText(item)) rows[count++] = markedRow(mark, 'system', item, false, date);
        lastAuthor = null;
        continue;
      }
      const author = item.payload && item.payload.ai ? 'lumra-ai' : String(item.sender);
      const grouped = lastAuthor === author && date.getTime() - lastTime < GROUP_MS;
      let flags = item.redated ? 't' : '';
      if (isId(item.id)) {
        const p = item.payload;
        if (!p || item.deleted || item.error || item.rolledBack) {
          unopened.set(item.sender, (unopened.get(item.sender) || 0) + 1);
        } else if (p.sd) {
          let own = streams.get(item.sender);
          if (!own) {
            own = new Map();
            streams.set(item.sender, own);
          }
          const before = unopened.get(item.sender) || 0;
          const last = own.get(p.sd);
          if (!last) {
            own.set(p.sd, { sq: p.sq, unopened: before });
          } else if (p.sq < last.sq) {
            flags = 'b' + flags;
          } else {
            if (p.sq > last.sq + 1 + before - last.unopened && item.id <= settled) flags = 'g' + flags;
            last.sq = p.sq;
            last.unopened = before;
          }
        }
      }
      rows[count++] = markedRow(mark, 'msg', item, grouped, date, flags);
      lastAuthor = author;
      lastTime = date.getTime();
    }
    rows.length = count;
    return rows;
  }

  // An item's row as laid out last time when it says the same, else a new one.
  function markedRow(mark, kind, item, grouped, date, flags) {
    const row = mark.row;
    const marks = flags || '';
    if (row && row.kind === kind && row.grouped === grouped && row.date === date && row.flags === marks) return row;
    mark.row = { key: mark.key, kind: kind, item: item, grouped: grouped, date: date, flags: marks };
    return mark.row;
  }

  // What a row's node shows, as text: the node is built again exactly when this changes.
  function rowSignature(channel, row, reactions, context) {
    switch (row.kind) {
      case 'more': return 'more';
      case 'start': return 'start\n' + row.title;
      case 'notice': return row.words;
      case 'day': return dayLabel(row.date);
      case 'new': return 'new';
      case 'system': return (systemText(row.item) || '') + '\n' + row.date.getTime();
      default: {
        const item = row.item;
        const own = isId(item.id) ? reactions.get(item.id) : null;
        let bar = '';
        if (own) {
          for (const pair of own) bar += pair[0] + ':' + pair[1].map(function (r) { return r.sender; }).join(',') + ';';
        }
        return [row.grouped ? 1 : 0, item.id, item.client_id, item.sender, shownTime(item), item.edited_at, item.deleted, item.error,
          item.pending, item.failed, item.thinking, item.aiFailed, serialOf(item.payload), userName(item.sender), bar, context, row.flags,
          item.rolledBack].join('\u0001');
      }
    }
  }

  function rowNode(channel, row, reactions) {
    switch (row.kind) {
      case 'more':
        return h('button', { class: 'load-older', type: 'button', text: 'Show earlier messages', onclick: function () { loadOlder(channel.id, false); } });
      case 'start':
        return h('div', { class: 'timeline-start' },
          h('span', { class: 'start-icon' }, icon('lock')),
          h('h2', { text: row.title }),
          h('p', { text: 'Messages and calls here are end-to-end encrypted. Only the people in this conversation can read them.' }));
      case 'notice':
        return h('div', { class: 'notice warn' }, icon('lock'), h('span', { text: row.words }));
      case 'day':
        return h('div', { class: 'day', text: dayLabel(row.date) });
      case 'new':
        return h('div', { class: 'new-marker', text: 'New' });
      case 'system':
        return h('div', { class: 'system' }, h('span', { text: systemText(row.item) }), timeNode(row.date));
      default:
        return safeMessageNode(channel, row.item, row.grouped, reactions, row.flags);
    }
  }

  // The first drawn node whose bottom is below the top of the view, and its distance from it.
  // The rows stand one below the other, so the search halves the drawn keys.
  function viewAnchor(timeline) {
    const top = timeline.getBoundingClientRect().top;
    const keys = view.keys;
    let lo = 0;
    let hi = keys.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (view.nodes.get(keys[mid]).node.getBoundingClientRect().bottom > top) hi = mid;
      else lo = mid + 1;
    }
    if (lo === keys.length) return null;
    // The first item in view holds the view: the rows above the items (the start of the history,
    // a notice) stay first when an older page comes in under them, and a day's mark takes the
    // key of the day's first item, which an older page may change.
    let at = lo;
    while (at < keys.length && keys[at].charAt(0) !== 'i') at++;
    if (at === keys.length) at = lo;
    return { key: keys[at], offset: view.nodes.get(keys[at]).node.getBoundingClientRect().top - top };
  }

  function resetView(timeline, channelId) {
    clear(timeline);
    view.channelId = channelId;
    view.keys = [];
    view.nodes = new Map();
    view.atStart = false;
    view.atEnd = false;
    view.reveal = 0;
  }

  function renderTimeline(scrollToEnd) {
    const follow = Boolean(scrollToEnd) || Boolean(drawPending && drawPending.stick);
    cancelTimelineDraw();
    const channel = state.channels.get(state.active);
    if (!channel) return;
    const timeline = $('timeline');
    wireTimelineWindow(timeline);
    const entry = conv(channel.id);
    const drawnFirst = view.keys.length ? view.nodes.get(view.keys[0]) : null;
    const fromScratch = view.channelId !== channel.id || !drawnFirst || drawnFirst.node.parentNode !== timeline;
    const lastDrawn = fromScratch ? null : view.keys[view.keys.length - 1];
    if (fromScratch) resetView(timeline, channel.id);
    // A window that neither follows nor reaches the end needs the rows only a little past it.
    const near = !follow && !view.atEnd && view.keys.length ? { keys: new Set(view.keys), beyond: REVEAL_ROWS + WINDOW_SLACK } : null;
    const rows = timelineRows(channel, entry, near);
    const reactions = reactionsFor(entry);
    const context = [hasCurrentKey(channel) ? 1 : 0, channel.role, channel.kind, state.me ? state.me.id + ' ' + state.me.name : ''].join(' ');
    const anchor = !follow && view.keys.length ? viewAnchor(timeline) : null;
    // The window: the rows of the drawn keys that still exist, grown to the start or the end
    // when it reached them before, moved by a pending reveal, and trimmed around the view.
    let lo = -1;
    let hi = -1;
    let anchorAt = -1;
    if (view.keys.length) {
      const drawn = new Set(view.keys);
      for (let i = 0; i < rows.length; i++) {
        if (!drawn.has(rows[i].key)) continue;
        if (lo < 0) lo = i;
        hi = i;
        if (anchor && rows[i].key === anchor.key) anchorAt = i;
      }
    }
    const last = rows.length - 1;
    if (lo < 0 || (follow && last - hi > FOLLOW_ROWS)) {
      hi = last;
      lo = Math.max(0, last - (lo < 0 ? END_ROWS : FOLLOW_ROWS) + 1);
      anchorAt = follow ? last : anchorAt;
    } else if (follow) {
      // The new rows join the drawn ones at the end, and a view that follows the end keeps no more
      // than END_ROWS: each change lays out every row drawn.
      hi = last;
      lo = Math.max(lo, last - END_ROWS + 1);
      anchorAt = last;
    } else {
      if (view.atStart) lo = 0;
      if (view.atEnd) hi = last;
      if (view.reveal < 0) lo = Math.max(0, lo - REVEAL_ROWS);
      if (view.reveal > 0) hi = Math.min(last, hi + REVEAL_ROWS);
      if (hi - lo + 1 > WINDOW_ROWS + WINDOW_SLACK) {
        const centre = anchorAt >= 0 ? anchorAt : (view.reveal < 0 ? lo : hi);
        if (view.reveal < 0 || (view.reveal === 0 && centre - lo < hi - centre)) hi = Math.min(hi, Math.max(centre, lo) + WINDOW_ROWS - 1);
        else lo = Math.max(lo, Math.min(centre, hi) - WINDOW_ROWS + 1);
      }
    }
    view.reveal = 0;
    const wanted = rows.length ? rows.slice(lo, hi + 1) : [];
    const keep = new Set();
    for (const row of wanted) keep.add(row.key);
    for (const key of view.keys) {
      if (keep.has(key)) continue;
      const held = view.nodes.get(key);
      if (held.node.parentNode === timeline) timeline.removeChild(held.node);
      view.nodes.delete(key);
    }
    let cursor = timeline.firstChild;
    const keys = [];
    for (const row of wanted) {
      const sig = rowSignature(channel, row, reactions, context);
      let held = view.nodes.get(row.key);
      if (held && held.sig !== sig) {
        const fresh = rowNode(channel, row, reactions);
        if (held.node === cursor) cursor = cursor.nextSibling;
        timeline.replaceChild(fresh, held.node);
        held = { node: fresh, sig: sig };
        view.nodes.set(row.key, held);
        keys.push(row.key);
        if (fresh.nextSibling !== cursor) timeline.insertBefore(fresh, cursor);
        continue;
      }
      if (!held) {
        held = { node: rowNode(channel, row, reactions), sig: sig };
        view.nodes.set(row.key, held);
      }
      keys.push(row.key);
      if (held.node === cursor) cursor = cursor.nextSibling;
      else timeline.insertBefore(held.node, cursor);
    }
    // Whatever else is in the timeline (another view's leftovers) goes.
    while (cursor) {
      const next = cursor.nextSibling;
      timeline.removeChild(cursor);
      cursor = next;
    }
    announceArrivalsOnly(timeline, fromScratch, lastDrawn, keys);
    view.keys = keys;
    view.atStart = rows.length > 0 && lo === 0;
    view.atEnd = rows.complete && rows.length > 0 && hi === last;
    renderTimelineTyping();
    if (follow) {
      stickToBottom();
      if (!view.atStart && timeline.scrollTop < REVEAL_PX) revealAboveSoon();
    } else if (anchor && view.nodes.has(anchor.key)) {
      const node = view.nodes.get(anchor.key).node;
      const moved = node.getBoundingClientRect().top - timeline.getBoundingClientRect().top - anchor.offset;
      if (moved) timeline.scrollTop += moved;
    }
  }

  // The timeline is a polite log, but a screen reader hears only what arrives: a drawing from
  // scratch (a conversation opened again), rows brought back above the view and rows drawn again
  // are not news, so the region is quiet for them and speaks when rows come after the last one.
  function announceArrivalsOnly(timeline, fromScratch, lastDrawn, keys) {
    let live = !fromScratch && lastDrawn !== undefined && lastDrawn !== null;
    if (live) {
      const at = keys.indexOf(lastDrawn);
      live = at >= 0 && at < keys.length - 1;
    }
    timeline.setAttribute('aria-live', live ? 'polite' : 'off');
  }

  // Live changes are drawn once per frame: the first asks for the frame, later ones only add
  // whether the view should follow to the end.
  function renderTimelineSoon(stick) {
    if (drawPending) {
      drawPending.stick = drawPending.stick || stick;
      return drawPending.done;
    }
    let settle;
    const pending = { stick: stick, frame: 0, timer: 0, done: new Promise(function (resolve) { settle = resolve; }), settle: null };
    pending.settle = settle;
    const run = function () {
      if (drawPending !== pending) return;
      const channel = state.channels.get(state.active);
      const entry = channel ? state.convs.get(channel.id) : null;
      if (entry && entry.loaded) {
        renderTimeline(pending.stick || nearBottom());
        maybeMarkRead();
      } else {
        cancelTimelineDraw();
      }
    };
    pending.frame = requestAnimationFrame(run);
    // A hidden window gets no frames; the change is drawn all the same.
    pending.timer = setTimeout(run, 100);
    drawPending = pending;
    return pending.done;
  }

  function cancelTimelineDraw() {
    const pending = drawPending;
    if (!pending) return;
    drawPending = null;
    cancelAnimationFrame(pending.frame);
    clearTimeout(pending.timer);
    pending.settle();
  }

  // Scrolling near either edge of the drawn window brings the next rows back.
  let timelineWindowWired = false;
  function wireTimelineWindow(timeline) {
    if (timelineWindowWired) return;
    timelineWindowWired = true;
    timeline.addEventListener('scroll', function () {
      if (!view.keys.length || view.channelId !== state.active) return;
      const below = timeline.scrollHeight - timeline.scrollTop - timeline.clientHeight;
      if (!view.atStart && timeline.scrollTop < REVEAL_PX) {
        // At the end, where arrivals are drawn, the rows above wait until they stop.
        if (view.atEnd && below < 2) {
          revealAboveSoon();
          return;
        }
        view.reveal = -1;
      } else if (!view.atEnd && below < REVEAL_PX) view.reveal = 1;
      else return;
      renderTimeline(false);
    });
  }

  // Rows above an end view with little drawn above it come back once no draw has been asked for
  // during a short while.
  let revealTimer = 0;
  function revealAboveSoon() {
    clearTimeout(revealTimer);
    revealTimer = setTimeout(function () {
      revealTimer = 0;
      if (drawPending) {
        revealAboveSoon();
        return;
      }
      const timeline = $('timeline');
      if (!view.keys.length || view.channelId !== state.active || view.atStart || timeline.scrollTop >= REVEAL_PX) return;
      view.reveal = -1;
      renderTimeline(false);
    }, 150);
  }

  // Older pages are asked for only once the drawn window reaches the first item held.
  function timelineAtStart() {
    return view.channelId !== state.active || view.atStart || !view.keys.length;
  }

  function renderTimelineTyping() {
    const line = $('typing');
    if (!line) return;
    line.textContent = state.active !== null && state.active !== undefined ? typingLine(state.active) : '';
  }

  function timeNode(date) {
    return h('time', { datetime: date.toISOString(), title: fullTimeFormat.format(date), text: timeFormat.format(date) });
  }

  function duration(seconds) {
    if (seconds < 60) return seconds + (seconds === 1 ? ' second' : ' seconds');
    const minutes = Math.floor(seconds / 60 + 0.5);
    if (minutes < 60) return minutes + (minutes === 1 ? ' minute' : ' minutes');
    return Math.floor(minutes / 60) + 'h ' + (minutes % 60) + 'm';
  }

  // The name a rename gave, where the page can tell: the newest rename of the loaded
  // conversation, done by whoever sealed the name the page opened (the server's "by" of a rename
  // is only its word; the opened name is signed).
  function renamedTo(channel, item) {
    if (!channel || channel.kind !== 'channel' || !isObject(channel.meta)) return '';
    const meta = state.meta.get(metaCacheKey(channel));
    if (!isObject(meta) || typeof meta.name !== 'string' || meta.name === '') return '';
    if (!isObject(item.system) || item.system.by !== channel.meta.by) return '';
    const entry = state.convs.get(channel.id);
    const items = entry ? entry.items : [];
    for (let i = items.length - 1; i >= 0; i--) {
      const other = items[i];
      if (other.kind === 'system' && isObject(other.system) && other.system.event === 'renamed') return other === item ? meta.name : '';
    }
    return '';
  }

  // A member named as the doer of a membership change only when their signed statement backs it;
  // otherwise the sentence is the server's report.
  function systemText(item) {
    const s = isObject(item.system) ? item.system : {};
    const by = s.by !== undefined && s.by !== null ? userName(s.by) : '';
    const channel = state.channels.get(item.channel);
    const backed = Boolean(channel) && backedDeed(channel, s);
    const reported = 'The server reports that ';
    switch (s.event) {
      case 'created': return (backed ? '' : reported) + by + ' created this channel.';
      case 'renamed': {
        const name = renamedTo(channel, item);
        return by + ' changed the channel name or topic.' + (name ? ' It is now called ' + name + '.' : '');
      }
      case 'member_added': return (backed ? '' : reported) + by + ' added ' + userName(s.user) + '.';
      case 'member_removed':
        return backed ? by + ' removed ' + userName(s.user) + '. The channel key was replaced.' : reported + by + ' removed ' + userName(s.user) + '.';
      case 'member_left': return (backed ? '' : reported) + userName(s.user) + ' left.';
      case 'call_started': return by + ' started a ' + (s.video ? 'video' : 'voice') + ' call.';
      case 'call_ended': {
        const seconds = Number.isInteger(s.seconds) ? s.seconds : 0;
        return 'Call ended' + (seconds !== 0 ? ' after ' + duration(seconds) : '') + '.';
      }
      default: return '';
    }
  }

  function isWordChar(c) {
    return c !== undefined && /[A-Za-z0-9_]/.test(c);
  }

  // The marks of one line, tried at each position in order: code, bold, emphasis, link, mention.
  function markAt(line, i, names) {
    const prev = i > 0 ? line[i - 1] : undefined;
    let m;
    if (line[i] === '`') {
      m = /`([^`]+)`/y;
      m.lastIndex = i;
      const found = m.exec(line);
      if (found) return { end: m.lastIndex, node: h('code', { text: found[1] }) };
    }
    if (line[i] === '*') {
      m = /\*\*([^*]+)\*\*/y;
      m.lastIndex = i;
      const found = m.exec(line);
      if (found) return { end: m.lastIndex, node: h('strong', { text: found[1] }) };
    }
    if (line[i] === '_' && !isWordChar(prev)) {
      m = /_([^_]+)_(?![A-Za-z0-9_])/y;
      m.lastIndex = i;
      const found = m.exec(line);
      if (found) return { end: m.lastIndex, node: h('em', { text: found[1] }) };
    }
    if (line[i] === 'h' && !isWordChar(prev)) {
      m = /https?:\/\/[^\s<>"')\]]+/y;
      m.lastIndex = i;
      const found = m.exec(line);
      if (found) {
        const url = found[0].replace(/[.,;:!?]+$/, '');
        if (/^https?:\/\/./.test(url)) {
          const link = h('a', { class: 'link-out', href: url, text: url });
          link.addEventListener('click', function (event) {
            event.preventDefault();
            Promise.resolve().then(function () { return bridge.openExternal(url); }).catch(function (error) {
              toast(explain(error), 'error');
            });
          });
          return { end: i + url.length, node: link };
        }
      }
    }
    if (line[i] === '@') {
      for (const name of names) {
        if (!line.startsWith(name, i + 1) || isWordChar(line[i + 1 + name.length])) continue;
        let node;
        if (name === LUMRA_AI) {
          node = h('span', { class: 'mention mention-ai' }, icon('sparkle', 'ai-spark'), '@' + LUMRA_AI);
        } else {
          const self = (state.me && name === state.me.name) || SELF_MENTIONS.indexOf(name) >= 0;
          node = h('span', { class: 'mention' + (self ? ' mention-self' : ''), text: '@' + name });
        }
        return { end: i + 1 + name.length, node: node };
      }
    }
    return null;
  }

  function renderInline(line, names, parent) {
    // Each name once: a message naming one person thousands of times costs what naming them once does.
    const sorted = Array.from(new Set(names.filter(function (n) { return typeof n === 'string' && n !== ''; }))).sort(function (a, b) { return b.length - a.length; });
    let text = '';
    let i = 0;
    while (i < line.length) {
      const mark = markAt(line, i, sorted);
      if (mark) {
        if (text) parent.appendChild(document.createTextNode(text));
        text = '';
        parent.appendChild(mark.node);
        i = mark.end;
      } else {
        text += line[i];
        i += 1;
      }
    }
    if (text) parent.appendChild(document.createTextNode(text));
    return parent;
  }

  function renderText(payload) {
    const names = (Array.isArray(payload.m) ? payload.m : []).map(userName);
    if (payload.e) names.push.apply(names, SELF_MENTIONS);
    if (payload.a) names.push(LUMRA_AI);
    const body = h('div', { class: 'msg-text' });
    const pieces = String(payload.t).split('```');
    pieces.forEach(function (piece, n) {
      if (n % 2 === 1) {
        body.appendChild(h('pre', {}, h('code', { text: piece.replace(/^\r?\n/, '') })));
        return;
      }
      const lines = piece.split('\n');
      lines.forEach(function (line, k) {
        if (k > 0) body.appendChild(h('br'));
        renderInline(line, names, body);
      });
    });
    return body;
  }

  // One row that cannot be drawn never stops the rows after it.
  function safeMessageNode(channel, item, grouped, reactions, flags) {
    try {
      return messageNode(channel, item, grouped, reactions, flags);
    } catch (error) {
      console.warn('Lumra Chat: a message could not be drawn', error);
      return h('article', { class: 'msg', 'data-id': isId(item.id) ? String(item.id) : '', tabindex: '-1' },
        h('div', { class: 'msg-main' }, h('div', { class: 'msg-text removed' }, icon('lock'), ' Encrypted with a key you do not have.')));
    }
  }

  // Whether the pointer cannot hover (a touch screen).
  function hoverless() {
    return mediaMatches('(hover: none)') === true;
  }

  function mayDelete(channel, item) {
    return Boolean(state.me) && (item.sender === state.me.id || channel.role === 'owner');
  }

  // Marks of a message whose place or time the server gave wrongly (see timelineRows).
  const PLACE_MARKS = {
    g: 'Earlier messages from this person are missing here',
    b: 'The server put this message out of order',
    t: 'The server\'s time for this message differs from the sender\'s',
  };

  function messageNode(channel, item, grouped, reactions, flags) {
    const payload = item.payload;
    const ai = Boolean(payload && payload.ai);
    const mine = Boolean(state.me) && item.sender === state.me.id;
    let cls = 'msg';
    if (mine && !ai) cls += ' mine';
    if (ai) cls += ' ai';
    if (grouped) cls += ' grouped';
    if (item.pending && !item.thinking) cls += ' pending';
    if (item.failed) cls += ' failed';
    if (channel.kind !== 'direct' && !ai && mentionsMe(channel, item)) cls += ' mentions-me';
    // A row takes focus from the arrow keys (see onTimelineKey); its tools show while it has it.
    const row = h('article', { class: cls, 'data-id': isId(item.id) ? String(item.id) : '', tabindex: '-1' });
    const date = itemDate(item);
    if (grouped) row.appendChild(h('span', { class: 'msg-gutter-time', text: timeFormat.format(date) }));
    else if (ai) row.appendChild(aiAvatar());
    else row.appendChild(avatar(item.sender));
    const main = h('div', { class: 'msg-main' });
    row.appendChild(main);
    if (!grouped) {
      if (ai) {
        const asker = mine ? 'you' : userName(item.sender).split(' ')[0];
        main.appendChild(h('div', { class: 'msg-head' }, icon('sparkle', 'ai-spark'), h('b', { class: 'ai-name', text: LUMRA_AI }),
          h('span', { class: 'ai-asked', text: 'asked by ' + asker }), timeNode(date)));
      } else {
        main.appendChild(h('div', { class: 'msg-head' }, h('b', { text: userName(item.sender) }), timeNode(date)));
      }
    }
    const opened = !item.deleted && !item.error && !item.rolledBack && payload;
    if (item.thinking) {
      main.appendChild(h('div', { class: 'msg-text ai-thinking' },
        h('span', { class: 'ai-dots', 'aria-hidden': 'true' }, h('span'), h('span'), h('span')), 'Thinking about your message…'));
    } else if (item.aiFailed) {
      main.appendChild(h('div', { class: 'msg-failed' }, String(item.aiFailed) + ' ',
        h('button', { class: 'link', type: 'button', text: 'Try again', onclick: function () { retryLumraAI(channel, item); } })));
    } else if (item.deleted) {
      main.appendChild(h('div', { class: 'msg-text removed', text: 'Message deleted' }));
    } else if (item.error === 'forged') {
      main.appendChild(h('div', { class: 'msg-text warn' }, icon('warn'),
        ' This message failed its signature check and is hidden. It may have been changed after it was sent.'));
    } else if (item.error || !payload) {
      main.appendChild(h('div', { class: 'msg-text removed' }, icon('lock'), ' Encrypted with a key you do not have.'));
    } else if (item.rolledBack) {
      main.appendChild(h('div', { class: 'msg-text warn' }, icon('warn'),
        ' The server sent an older version of this message, so it is hidden.'));
    } else {
      const textNode = typeof payload.t === 'string' && payload.t !== '' ? renderText(payload) : null;
      if (textNode) main.appendChild(textNode);
      const lp = payload.lp;
      // A card only for an address the text itself links, so it cannot stand for another one.
      const linked = textNode ? Array.from(textNode.querySelectorAll('a.link-out'), function (a) { return a.getAttribute('href'); }) : [];
      if (isObject(lp) && lp.t && typeof lp.u === 'string' && /^https?:\/\//.test(lp.u) && linked.indexOf(lp.u) >= 0) {
        const card = linkCard(lp);
        if (card) main.appendChild(card);
      }
      for (const file of Array.isArray(payload.f) ? payload.f : []) {
        if (isObject(file)) main.appendChild(fileNode(channel, file));
      }
      if (item.edited_at) main.appendChild(h('span', { class: 'edited', text: '(edited)' }));
      if (item.unchecked) {
        main.appendChild(h('span', { class: 'tag warn', text: 'Signed with keys never checked on ' + thisDevice() }));
      }
    }
    for (const flag of typeof flags === 'string' ? flags : '') {
      if (PLACE_MARKS[flag]) main.appendChild(h('span', { class: 'tag warn', text: PLACE_MARKS[flag] }));
    }
    if (item.failed) {
      main.appendChild(h('div', { class: 'msg-failed' }, 'Not sent. ',
        h('button', { class: 'link', type: 'button', text: 'Try again', onclick: function () { retrySend(channel, item); } })));
    }
    const mine_ = isId(item.id) ? reactions.get(item.id) : null;
    if (mine_ && mine_.size && !item.deleted) main.appendChild(reactionBar(channel, item, mine_));
    if (hoverless()) {
      row.addEventListener('click', function (event) {
        if (event.target.closest('a, button, img, code, pre')) return;
        const showing = row.classList.contains('show-tools');
        document.querySelectorAll('.msg.show-tools').forEach(function (other) { other.classList.remove('show-tools'); });
        if (!showing) row.classList.add('show-tools');
      });
    }
    if (isId(item.id) && !item.pending && opened) {
      const tools = h('div', { class: 'msg-tools' });
      if (hasCurrentKey(channel)) tools.appendChild(reactButton(channel, item));
      if (mine && !ai) {
        tools.appendChild(h('button', { class: 'icon-button small', type: 'button', title: 'Edit', 'aria-label': 'Edit', onclick: function () { editMessage(channel, item); } }, icon('edit')));
      }
      if (mayDelete(channel, item)) {
        tools.appendChild(h('button', { class: 'icon-button small', type: 'button', title: 'Delete', 'aria-label': 'Delete', onclick: function () { deleteMessage(channel, item); } }, icon('trash')));
      }
      if (tools.firstChild) row.appendChild(tools);
    }
    return row;
  }

  function reactionsFor(entry) {
    const out = new Map();
    for (const item of entry.items) {
      if (item.kind !== 'reaction' || item.deleted || item.failed || !isObject(item.payload)) continue;
      const emoji = item.payload.r;
      const to = item.payload.to;
      if (typeof emoji !== 'string' || !emoji || !isId(to)) continue;
      if (!out.has(to)) out.set(to, new Map());
      const byEmoji = out.get(to);
      if (!byEmoji.has(emoji)) byEmoji.set(emoji, []);
      const list = byEmoji.get(emoji);
      if (list.some(function (r) { return r.sender === item.sender; })) continue;
      list.push(item);
    }
    return out;
  }

  function reactionBar(channel, item, reactions) {
    const bar = h('div', { class: 'reactions' });
    for (const pair of reactions) {
      const emoji = pair[0];
      const senders = pair[1].map(function (r) { return r.sender; });
      const mine = Boolean(state.me) && senders.indexOf(state.me.id) >= 0;
      const names = senders.map(function (id) { return state.me && id === state.me.id ? 'You' : userName(id); });
      bar.appendChild(h('button', {
        class: 'reaction' + (mine ? ' mine' : ''), type: 'button', 'aria-pressed': mine ? 'true' : 'false',
        title: names.join(', ') + ' reacted with ' + emoji,
        onclick: function () { toggleReaction(channel, item, emoji); },
      }, h('span', { class: 'reaction-emoji', text: emoji }), h('span', { class: 'reaction-count', text: String(senders.length) })));
    }
    return bar;
  }

  function closePickers() {
    document.querySelectorAll('.react-picker').forEach(function (p) { p.hidden = true; });
  }

  // A popup that would reach past the window's edge (a long message puts the tools near the right
  // edge) is moved back inside by the overflow.
  const POPUP_MARGIN_PX = 8;

  function keepInWindow(popup) {
    popup.style.transform = '';
    const box = popup.getBoundingClientRect();
    const width = document.documentElement.clientWidth || window.innerWidth;
    let shift = 0;
    if (box.right > width - POPUP_MARGIN_PX) shift = width - POPUP_MARGIN_PX - box.right;
    if (box.left + shift < POPUP_MARGIN_PX) shift = POPUP_MARGIN_PX - box.left;
    if (shift !== 0) popup.style.transform = 'translateX(' + Math.round(shift) + 'px)';
  }

  // The picker's buttons are made the first time it opens; most messages never need them.
  function reactButton(channel, item) {
    let picker = null;
    const button = h('button', { class: 'icon-button small', type: 'button', title: 'React', 'aria-label': 'React', 'aria-haspopup': 'menu' }, icon('smile'));
    const holder = h('div', { class: 'react' }, button);
    button.addEventListener('click', function (event) {
      event.stopPropagation();
      const wasHidden = !picker || picker.hidden;
      closePickers();
      if (!picker) {
        picker = h('div', { class: 'react-picker', role: 'menu', hidden: true });
        for (const emoji of QUICK_REACTIONS) {
          picker.appendChild(h('button', {
            type: 'button', role: 'menuitem', title: 'React with ' + emoji, text: emoji,
            onclick: function (clicked) {
              clicked.stopPropagation();
              picker.hidden = true;
              toggleReaction(channel, item, emoji);
            },
          }));
        }
        holder.appendChild(picker);
      }
      picker.hidden = !wasHidden;
      if (!picker.hidden) keepInWindow(picker);
    });
    return holder;
  }

  async function toggleReaction(channel, target, emoji) {
    const entry = conv(channel.id);
    const me = state.me ? state.me.id : null;
    const own = entry.items.filter(function (item) {
      return item.kind === 'reaction' && item.sender === me && !item.deleted && !item.failed && isObject(item.payload) &&
        item.payload.to === target.id && item.payload.r === emoji;
    });
    if (own.length) {
      for (const item of own) {
        if (item.pending || !isId(item.id)) continue;
        try {
          const answer = await bridge.api('DELETE', 'messages/' + item.id);
          await addMessage(state.channels.get(channel.id) || channel, answer, false);
        } catch (error) {
          toast(explain(error), 'error');
        }
      }
      return;
    }
    const item = {
      client_id: lc.uuid(), sender: me, kind: 'reaction', created_at: new Date().toISOString(),
      payload: { r: emoji, to: target.id, ts: Date.now() }, pending: true, attachments: [],
    };
    entry.items.push(item);
    index(entry, item);
    if (state.active === channel.id) renderTimeline(nearBottom());
    await deliver(state.channels.get(channel.id) || channel, item);
  }

  async function fetchFile(file) {
    const blob = await bridge.download(file.id, state.limits.attachment_bytes);
    return lc.decryptFile(blob, file.k, file.h);
  }

  // The width and height an image's own header gives, with the type it is by its first bytes
  // ("png", "jpeg", "gif" or "webp"); null when the bytes are none of them or the header is cut short.
  // For GIF and WebP the size covers every frame, as the decoders draw a frame beyond the screen.
  function imageHeader(bytes) {
    const n = bytes.length;
    const u16be = function (i) { return (bytes[i] << 8) | bytes[i + 1]; };
    const u16le = function (i) { return bytes[i] | (bytes[i + 1] << 8); };
    const u24le = function (i) { return bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16); };
    const u32be = function (i) { return ((bytes[i] << 24) >>> 0) + ((bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3]); };
    const ascii = function (i, text) {
      for (let k = 0; k < text.length; k++) if (bytes[i + k] !== text.charCodeAt(k)) return false;
      return true;
    };
    const sized = function (type, width, height) {
      return width > 0 && height > 0 ? { type: type, width: width, height: height } : null;
    };
    if (n >= 24 && ascii(0, '\x89PNG\r\n\x1a\n') && ascii(12, 'IHDR')) return sized('png', u32be(16), u32be(20));
    if (n >= 4 && bytes[0] === 0xFF && bytes[1] === 0xD8) {
      let i = 2;
      let turned = false;
      while (i + 3 < n) {
        if (bytes[i] !== 0xFF) return null;
        const marker = bytes[i + 1];
        if (marker === 0xFF) {
          i += 1;
          continue;
        }
        if (marker === 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
          i += 2;
          continue;
        }
        if (marker === 0xD9 || marker === 0xDA) return null;
        if (marker >= 0xC0 && marker <= 0xCF && marker !== 0xC4 && marker !== 0xC8 && marker !== 0xCC) {
          const head = i + 8 < n ? sized('jpeg', u16be(i + 7), u16be(i + 5)) : null;
          if (head) head.turned = turned;
          return head;
        }
        if (marker === 0xE1 && ascii(i + 4, 'Exif\0\0')) turned = exifTurned(bytes, i + 10, Math.min(n, i + 2 + u16be(i + 2)));
        i += 2 + u16be(i + 2);
      }
      return null;
    }
    if (n >= 13 && (ascii(0, 'GIF87a') || ascii(0, 'GIF89a'))) {
      let width = u16le(6);
      let height = u16le(8);
      const subBlocks = function (i) {
        while (i < n && bytes[i] !== 0) i += bytes[i] + 1;
        return i + 1;
      };
      let i = 13 + (bytes[10] & 0x80 ? 3 << ((bytes[10] & 7) + 1) : 0);
      while (i < n) {
        if (bytes[i] === 0x21) {
          i = subBlocks(i + 2);
        } else if (bytes[i] === 0x2C && i + 9 < n) {
          width = Math.max(width, u16le(i + 1) + u16le(i + 5));
          height = Math.max(height, u16le(i + 3) + u16le(i + 7));
          i = subBlocks(i + 11 + (bytes[i + 9] & 0x80 ? 3 << ((bytes[i + 9] & 7) + 1) : 0));
        } else {
          break;
        }
      }
      return sized('gif', width, height);
    }
    if (n >= 16 && ascii(0, 'RIFF') && ascii(8, 'WEBP')) {
      let width = 0;
      let height = 0;
      const cover = function (w, h) {
        width = Math.max(width, w);
        height = Math.max(height, h);
      };
      let i = 12;
      while (i + 8 <= n) {
        const size = (bytes[i + 4] | (bytes[i + 5] << 8) | (bytes[i + 6] << 16)) + bytes[i + 7] * 16777216;
        const d = i + 8;
        if (ascii(i, 'VP8 ') && d + 10 <= n && bytes[d + 3] === 0x9D && bytes[d + 4] === 0x01 && bytes[d + 5] === 0x2A) {
          cover(u16le(d + 6) & 0x3FFF, u16le(d + 8) & 0x3FFF);
        } else if (ascii(i, 'VP8L') && d + 5 <= n && bytes[d] === 0x2F) {
          const bits = u16le(d + 1) + u16le(d + 3) * 65536;
          cover((bits & 0x3FFF) + 1, (Math.floor(bits / 16384) & 0x3FFF) + 1);
        } else if (ascii(i, 'VP8X') && d + 10 <= n) {
          cover(u24le(d + 4) + 1, u24le(d + 7) + 1);
        } else if (ascii(i, 'ANMF') && d + 12 <= n) {
          cover(u24le(d) * 2 + u24le(d + 6) + 1, u24le(d + 3) * 2 + u24le(d + 9) + 1);
        }
        // A frame holds the chunks of its picture after its own 16 bytes.
        i = ascii(i, 'ANMF') ? d + 16 : d + size + (size & 1);
      }
      return sized('webp', width, height);
    }
    return null;
  }

  // Whether the Exif block at `start` (a TIFF header) turns the picture by a quarter, so that it
  // is shown with its width and height exchanged (orientations 5 to 8).
  function exifTurned(bytes, start, end) {
    if (start + 8 > end) return false;
    const little = bytes[start] === 0x49;
    const u16 = function (i) { return little ? bytes[i] | (bytes[i + 1] << 8) : (bytes[i] << 8) | bytes[i + 1]; };
    const ifd = start + (little ? u16(start + 4) + u16(start + 6) * 65536 : u16(start + 6) + u16(start + 4) * 65536);
    if (ifd + 2 > end) return false;
    const count = u16(ifd);
    for (let k = 0; k < count && ifd + 2 + k * 12 + 12 <= end; k++) {
      const entry = ifd + 2 + k * 12;
      if (u16(entry) === 0x0112) return u16(entry + 8) >= 5 && u16(entry + 8) <= 8;
    }
    return false;
  }

  // A copy of an image scaled to fit PREVIEW_SIDE, as a PNG; one made at a time, so a single
  // full-size decode is in memory at once.
  function scaledImage(blob, head) {
    const scale = PREVIEW_SIDE / Math.max(head.width, head.height);
    // The decoder turns the picture as its Exif block says before it scales it.
    const width = Math.max(1, Math.round((head.turned ? head.height : head.width) * scale));
    const height = Math.max(1, Math.round((head.turned ? head.width : head.height) * scale));
    const made = previewQueue.then(async function () {
      const bitmap = await createImageBitmap(blob, { resizeWidth: width, resizeHeight: height, resizeQuality: 'high' });
      try {
        const canvas = new OffscreenCanvas(width, height);
        canvas.getContext('2d').drawImage(bitmap, 0, 0);
        return await canvas.convertToBlob({ type: 'image/png' });
      } finally {
        bitmap.close();
      }
    });
    previewQueue = made.catch(function () {});
    return made;
  }

  // The object URL to draw a decrypted image from, or null when it is to be offered as a file:
  // the bytes are not as many as declared, their header is not of the declared type, or the
  // image is larger than the bounds.
  async function inlineImage(file, bytes) {
    if (bytes.length !== Number(file.s) || bytes.length > INLINE_IMAGE_BYTES) return null;
    const declared = file.y.toLowerCase() === 'image/jpg' ? 'image/jpeg' : file.y.toLowerCase();
    const head = imageHeader(bytes);
    if (!head || 'image/' + head.type !== declared) return null;
    if (head.width > IMAGE_MAX_SIDE || head.height > IMAGE_MAX_SIDE || head.width * head.height > IMAGE_MAX_PIXELS) return null;
    const blob = new Blob([bytes], { type: declared });
    if (head.width <= PREVIEW_SIDE && head.height <= PREVIEW_SIDE) return URL.createObjectURL(blob);
    try {
      return URL.createObjectURL(await scaledImage(blob, head));
    } catch (error) {
      return null;
    }
  }

  // Resolves to the object URL of the image to draw, or to null for one offered as a file; the
  // promise carries its answer as `url` once settled, so a later drawing needs no wait.
  function loadImage(file) {
    if (imageCache.has(file.id)) return imageCache.get(file.id);
    const pending = fetchFile(file).then(function (bytes) {
      return inlineImage(file, bytes);
    });
    pending.then(function (url) { pending.url = url; }, function () {});
    imageCache.set(file.id, pending);
    return pending;
  }

  // A file name as shown and saved: without bidirectional controls or invisible format characters.
  function fileName(file) {
    return String(file.n).replace(NAME_FORMAT_CHARS, '');
  }

  async function saveFile(file) {
    try {
      const bytes = await fetchFile(file);
      const where = await bridge.saveDownload(fileName(file), bytes);
      if (where) toast('Saved to ' + where);
    } catch (error) {
      toast(error && error.message === 'file-changed' ? 'That file was changed on the server and was not opened.' : explain(error), 'error');
    }
  }

  function fileChip(file, size) {
    return h('button', { class: 'file-chip', type: 'button', onclick: function () { saveFile(file); } }, icon('file'),
      h('span', { class: 'file-text' }, h('b', {}, h('bdi', { text: fileName(file) })), h('span', { text: formatBytes(size) + ' · encrypted' })),
      icon('download'));
  }

  function fileNode(channel, file) {
    const size = Number(file.s) || 0;
    if (typeof file.y === 'string' && INLINE_IMAGE.test(file.y) && size <= INLINE_IMAGE_BYTES) {
      const loading = loadImage(file);
      if (loading.url === null) return fileChip(file, size);
      const box = h('div', { class: 'msg-image' }, h('span', { class: 'msg-image-wait', text: 'Decrypting image…' }));
      loading.then(function (url) {
        if (url === null) {
          box.replaceWith(fileChip(file, size));
          return;
        }
        const stick = nearBottom(IMAGE_NEAR_BOTTOM_PX);
        const img = h('img', { src: url, alt: 'Click to save ' + fileName(file), title: 'Click to save ' + fileName(file), onclick: function () { saveFile(file); } });
        img.addEventListener('load', function () {
          if (stick) stickToBottom();
        });
        clear(box).appendChild(img);
      }, function () {
        clear(box).appendChild(document.createTextNode('Could not decrypt this image.'));
      });
      return box;
    }
    return fileChip(file, size);
  }

  // ============================================================================================
  // Live sync

  const BACKOFF_START_MS = 1000;
  const BACKOFF_MAX_MS = 30000;
  const POLL_MS = 15000;
  const TYPING_MARK_MS = 5000;
  let socketBackoff = BACKOFF_START_MS;
  let reconnectTimer = null;
  let pollTimer = null;
  let everOpened = false;
  let socketEpoch = 0;

  const CLOSE_WORDS = {
    1000: 'closed',
    1001: 'the server or the network closed the connection',
    1006: 'the connection dropped before the server answered',
    1011: 'the server hit an error',
    1012: 'the server is restarting',
    1013: 'the server is restarting',
    4000: 'the server stopped answering',
    4008: 'fell behind the server',
    4408: 'fell behind the server',
    4421: 'Lumra Chat has moved to another address',
    4429: 'too many requests',
  };

  function describeClose(code) {
    if (Object.prototype.hasOwnProperty.call(CLOSE_WORDS, code)) return CLOSE_WORDS[code];
    if (code) return 'closed with code ' + code;
    return 'could not connect';
  }

  function connectSocket() {
    if (reconnectTimer !== null) {
      clearTimeout(reconnectTimer);
      reconnectTimer = null;
    }
    state.socket = 'connecting';
    Promise.resolve().then(function () {
      return bridge.socketConnect();
    }).catch(function (error) {
      const words = explain(error, 'socket');
      onSocketState({ state: 'closed', code: /sign in/i.test(words) ? 4401 : 1006, reason: words });
    });
  }

  function reconnectScheduled() {
    return reconnectTimer !== null;
  }

  function socketMark() {
    return { epoch: socketEpoch, open: state.socket === 'open' };
  }

  function openSince(mark) {
    return mark.open && state.socket === 'open' && socketEpoch === mark.epoch;
  }

  function markSyncPoints() {
    for (const entry of state.convs.values()) {
      if (!entry.loaded) continue;
      if (entry.syncFrom === null) entry.syncFrom = entry.lastId;
      entry.stale = true;
    }
  }

  function onSocketState(payload) {
    if (!isObject(payload) || typeof payload.state !== 'string') return;
    state.socket = payload.state;
    // Presence drawn so far follows at once; what is drawn later asks `avatar`.
    for (const dot of document.querySelectorAll('.presence')) dot.classList.toggle('unknown', state.socket !== 'open');
    if (payload.state === 'open') {
      socketBackoff = BACKOFF_START_MS;
      state.socketFailures = 0;
      state.socketDetail = '';
      if (pollTimer !== null) {
        clearInterval(pollTimer);
        pollTimer = null;
      }
      // Before the main screen was first entered there is no list to bring up to date.
      if (started) {
        resync();
        background(flushWaitingSends);
      }
      everOpened = true;
      callsDo('socketBack');
    } else if (payload.state === 'closed') {
      socketEpoch += 1;
      markSyncPoints();
      const code = typeof payload.code === 'number' && isFinite(payload.code) ? payload.code : 0;
      const reason = typeof payload.reason === 'string' ? payload.reason.trim() : '';
      if (code === 4401) {
        signOutAndReload();
        return;
      }
      state.socketFailures += 1;
      state.socketDetail = reason || describeClose(code);
      console.warn('Lumra Chat: socket closed (' + code + ')' + (reason ? ': ' + reason : ''));
      callsDo('socketLost');
      if (started) renderSidebarSoon();
      if (reconnectTimer !== null) clearTimeout(reconnectTimer);
      reconnectTimer = setTimeout(function () {
        reconnectTimer = null;
        connectSocket();
      }, socketBackoff);
      socketBackoff = Math.min(socketBackoff * 2, BACKOFF_MAX_MS);
      if (pollTimer === null) {
        pollTimer = setInterval(function () {
          if (!started) return;
          resync();
          background(flushWaitingSends);
        }, POLL_MS);
      }
      if (state.socketFailures === 3) {
        toast(everOpened
          ? 'Lumra Chat lost its connection to the server and is reconnecting.'
          : 'Lumra Chat cannot connect to its server: ' + state.socketDetail + '. Messages still load, but nothing arrives live until it does.', 'error');
      }
    }
    if (state.me) renderMe();
    if (state.active !== null && state.active !== undefined) renderHeader();
  }

  function onSocketEvent(frame) {
    if (!holdsPrivateKeys() || !isObject(frame)) return;
    const channel = state.channels.get(frame.channel);
    switch (frame.type) {
      case 'message':
        if (channel) {
          addMessage(channel, frame.message, true);
        } else if (isId(frame.channel)) {
          refreshChannel(frame.channel).then(function (fresh) {
            if (fresh) return addMessage(fresh, frame.message, true);
            return null;
          });
        }
        return;
      case 'message.update':
        applyUpdate(channel, frame.message);
        return;
      case 'channel.changed': {
        // The channel's id; a server that sends its view of the channel instead names it by `id`.
        const id = isId(frame.channel) ? frame.channel : isObject(frame.channel) && isId(frame.channel.id) ? frame.channel.id : null;
        if (id !== null) refreshChannel(id);
        return;
      }
      case 'channel.removed':
        removeChannelLocally(frame.channel, frame.reason === 'left' ? 'You left the channel.' : 'You were removed from a conversation.');
        return;
      case 'read':
        if (channel && isId(frame.message)) {
          channel.last_read_id = Math.max(Number(channel.last_read_id) || 0, frame.message);
          if ((Number(channel.last_message_id) || 0) <= channel.last_read_id) {
            channel.unread = 0;
            channel.mentions = 0;
          }
          renderSidebarSoon();
        }
        return;
      case 'typing':
        if (isId(frame.channel) && isId(frame.user)) {
          if (!state.typing.has(frame.channel)) state.typing.set(frame.channel, new Map());
          state.typing.get(frame.channel).set(frame.user, Date.now() + TYPING_MARK_MS);
          if (state.active === frame.channel) renderTimelineTyping();
        }
        return;
      case 'presence':
        if (isId(frame.user)) {
          if (frame.online === true) state.online.add(frame.user);
          else state.online.delete(frame.user);
          renderSidebarSoon();
          if (state.active !== null && state.active !== undefined) renderHeader();
        }
        return;
      case 'identity':
        if (state.me && frame.user === state.me.id) checkMyKeys();
        else resync();
        return;
      case 'prefs':
        state.prefs = readPrefs(frame.prefs, state.prefs);
        renderSidebarSoon();
        return;
      case 'signed_out':
        store(SIGNED_OUT_ELSEWHERE_KEY, true);
        forgetLocalCopy().then(signOutAndReload);
        return;
      case 'call':
        if (channel) {
          channel.call = isObject(frame.call) ? frame.call : null;
          renderSidebarSoon();
          if (state.active === channel.id) renderHeader();
        }
        callsDo('onCallState', frame);
        return;
      case 'call.ring':
      case 'call.declined':
      case 'call.joined':
      case 'signal':
        callsDo('onEvent', frame);
        return;
      case 'error':
        if (callsDo('onError', frame) !== true) {
          toast(typeof frame.message === 'string' && frame.message ? frame.message : 'Something went wrong.', 'error');
        }
        return;
      default:
        return;
    }
  }

  function onChatFrame(frame) {
    onSocketEvent(frame);
  }

  function tickTyping() {
    const now = Date.now();
    let changed = false;
    for (const pair of state.typing) {
      for (const mark of Array.from(pair[1])) {
        if (mark[1] <= now) {
          pair[1].delete(mark[0]);
          if (pair[0] === state.active) changed = true;
        }
      }
      if (!pair[1].size) state.typing.delete(pair[0]);
    }
    if (changed) renderTimelineTyping();
  }

  // Adds or replaces people, then reviews every pin; a failure keeps the people already known.
  async function refreshDirectory() {
    try {
      const reply = await bridge.api('GET', 'directory');
      for (const record of isObject(reply) && Array.isArray(reply.users) ? reply.users : []) putUser(record);
      await reviewPins();
    } catch (error) {
      // The users already known stay usable.
    }
  }

  async function checkMyKeys() {
    try {
      const reply = await bridge.api('GET', 'directory');
      const users = isObject(reply) && Array.isArray(reply.users) ? reply.users : [];
      const mine = users.find(function (u) { return isObject(u) && state.me && u.id === state.me.id; });
      if (!mine || !isObject(mine.identity) || !Number.isInteger(mine.identity.version)) return;
      if (mine.identity.version === myIdentityVersion()) return;
      state.keys = null;
      callsDo('leave');
      start();
    } catch (error) {
      // The next identity frame checks again.
    }
  }

  function signOutAndReload() {
    // A call is left before the session goes, so nobody keeps seeing this device in it.
    callsDo('leave');
    const forgotten = forgetLocalText();
    Promise.resolve(forgotten).then(function () {
      return bridge.signOut();
    }).catch(function () {}).then(function () {
      window.location.reload();
    });
  }

  // ============================================================================================
  // Composer and sending

  const NO_CURRENT_KEY = 'You do not have this conversation\'s current key.';
  const RETRY_CODES = ['key_changed', 'identity_changed', 'rotation_needed'];
  const PREVIEW_WAIT_MS = 2500;
  const FIELD_MAX_PX = 220;
  const PREVIEW_LINK = /(?:^|\b)(https?:\/\/[^\s<>"')\]]+)/;
  let pendingFiles = [];

  function autosize() {
    const input = $('composer-input');
    input.style.height = 'auto';
    input.style.height = Math.min(input.scrollHeight, FIELD_MAX_PX) + 'px';
  }

  function renderComposerState() {
    const composer = $('composer');
    const channel = state.channels.get(state.active);
    if (!channel) {
      composer.hidden = true;
      return;
    }
    composer.hidden = false;
    const input = $('composer-input');
    const locked = !hasCurrentKey(channel);
    input.disabled = locked;
    $('attach').disabled = locked;
    $('send').disabled = locked;
    input.placeholder = locked
      ? 'Waiting for a teammate to share this conversation\'s key with you'
      : 'Message ' + (channel.kind === 'direct' ? userName(otherMember(channel)) : '#' + channelTitleSync(channel));
    if (input.dataset.channel !== String(channel.id)) {
      const draft = load(draftKey(channel.id), '');
      input.value = typeof draft === 'string' ? draft : '';
      input.dataset.channel = String(channel.id);
      mentionPicks.clear();
      pendingFiles = [];
      renderPendingFiles();
      autosize();
      updateAIHint();
    }
  }

  function composerChanged() {
    autosize();
    updateAIHint();
    updateMentionMenu();
    sendTyping();
    if (PREVIEW_LINK.test($('composer-input').value)) previewWhileTyping($('composer-input').value);
  }

  function renderPendingFiles() {
    const tray = clear($('attachments'));
    tray.hidden = pendingFiles.length === 0;
    for (const entry of pendingFiles) {
      const suffix = entry.state === 'uploading' ? ' · encrypting' : entry.state === 'error' ? ' · failed' : '';
      tray.appendChild(h('div', { class: 'pending-file' + (entry.state === 'error' ? ' failed' : '') }, icon('file'),
        h('span', { text: entry.name + suffix }),
        h('button', {
          class: 'icon-button small', type: 'button', title: 'Remove', 'aria-label': 'Remove',
          onclick: function () {
            pendingFiles = pendingFiles.filter(function (e) { return e !== entry; });
            renderPendingFiles();
          },
        }, icon('close'))));
    }
  }

  function readBytes(file) {
    if (typeof file.arrayBuffer === 'function') {
      return file.arrayBuffer().then(function (buffer) { return new Uint8Array(buffer); });
    }
    return new Promise(function (resolve, reject) {
      const reader = new FileReader();
      reader.onload = function () { resolve(new Uint8Array(reader.result)); };
      reader.onerror = function () { reject(reader.error); };
      reader.readAsArrayBuffer(file);
    });
  }

  function addFiles(fileList) {
    const channel = state.channels.get(state.active);
    if (!channel || !hasCurrentKey(channel)) return;
    const channelId = channel.id;
    for (const file of Array.from(fileList || [])) {
      // A file is sent only when this device can download it again.
      const most = Math.min(state.limits.attachment_bytes, RECEIVABLE_BYTES);
      if (file.size > most) {
        toast(file.name + ' is over ' + formatBytes(most) + '.', 'error');
        continue;
      }
      const entry = { name: file.name, state: 'uploading', meta: null };
      pendingFiles.push(entry);
      renderPendingFiles();
      (async function () {
        try {
          const bytes = await readBytes(file);
          const sealed = await lc.encryptFile(bytes);
          const stored = await bridge.upload(channelId, sealed.data);
          entry.meta = {
            id: stored.id, n: file.name, s: bytes.length, y: file.type || 'application/octet-stream', k: sealed.key, h: sealed.sha,
          };
          entry.state = 'ready';
        } catch (error) {
          entry.state = 'error';
          toast(explain(error), 'error');
        }
        renderPendingFiles();
      })();
    }
  }

  // Previews asked for while the link was typed, so that sending usually finds one ready. A
  // preview that did not come is forgotten, so the send asks again under its own bound.
  const PREVIEW_EARLY_MS = 700;
  const PREVIEW_EARLY_MAX = 16;
  const PREVIEW_LINKS = new RegExp(PREVIEW_LINK.source, 'g');
  const earlyPreviews = new Map();
  let previewSource = function (url) {
    return bridge.linkPreview(url);
  };

  function askPreview(url) {
    const held = earlyPreviews.get(url);
    if (held) return held;
    const asked = Promise.resolve().then(function () {
      return previewSource(url);
    }).catch(function () {
      return null;
    }).then(function (preview) {
      if (!isObject(preview) && earlyPreviews.get(url) === asked) earlyPreviews.delete(url);
      return preview;
    });
    earlyPreviews.set(url, asked);
    while (earlyPreviews.size > PREVIEW_EARLY_MAX) earlyPreviews.delete(earlyPreviews.keys().next().value);
    return asked;
  }

  // The last link of the text, once the typing paused.
  const previewWhileTyping = debounce(function (text) {
    let last = null;
    for (const found of String(text).matchAll(PREVIEW_LINKS)) last = found[1];
    if (last) askPreview(linkAddress(last));
  }, PREVIEW_EARLY_MS);

  // A link as the timeline draws it: without the punctuation that ends the sentence.
  function linkAddress(found) {
    return found.replace(/[.,;:!?]+$/, '');
  }

  function previewFor(text) {
    const found = PREVIEW_LINK.exec(text);
    if (!found) return Promise.resolve(null);
    // The address as the timeline draws the link, which is the only address a card may carry.
    const url = linkAddress(found[1]);
    const asked = askPreview(url).then(function (preview) {
      return isObject(preview) ? Object.assign({}, preview, { u: url }) : preview;
    });
    const timer = new Promise(function (resolve) {
      setTimeout(function () { resolve(null); }, PREVIEW_WAIT_MS);
    });
    return Promise.race([asked, timer]);
  }

  async function sendCurrent() {
    const channel = state.channels.get(state.active);
    if (!channel || !hasCurrentKey(channel) || !state.me) return;
    const input = $('composer-input');
    const text = input.value.replace(/\s+$/, '');
    const live = pendingFiles.filter(function (f) { return f.state === 'ready' || f.state === 'uploading'; });
    if (text === '' && !live.length) return;
    if (pendingFiles.some(function (f) { return f.state === 'uploading'; })) {
      toast('Wait for the files to finish encrypting.');
      return;
    }
    const files = pendingFiles.filter(function (f) { return f.state === 'ready'; }).map(function (f) { return f.meta; });
    const mentions = composeMentions(text, channel);
    const payload = { t: text, m: mentions.m, e: mentions.e, ts: Date.now() };
    if (asksLumraAI(text)) payload.a = true;
    if (files.length) payload.f = files;
    const item = {
      client_id: lc.uuid(), sender: state.me.id, kind: 'message', created_at: new Date().toISOString(), payload: payload,
      pending: true, attachments: files.map(function (f) { return f.id; }),
    };
    // The text is kept until the server has it, so a failed send survives a reload.
    keepUnsent(channel.id, item);
    input.value = '';
    keepDraft(draftKey(channel.id), '');
    mentionPicks.clear();
    pendingFiles = [];
    renderPendingFiles();
    autosize();
    updateAIHint();
    closeMentionMenu();
    const entry = conv(channel.id);
    entry.items.push(item);
    index(entry, item);
    if (state.active === channel.id) renderTimeline(true);
    const preview = await previewFor(text);
    if (isObject(preview) && typeof preview.t === 'string' && preview.t !== '') {
      payload.lp = {
        u: preview.u, t: preview.t, d: typeof preview.d === 'string' ? preview.d : '', s: typeof preview.s === 'string' ? preview.s : '',
      };
    }
    await deliver(channel, item);
  }

  // Messages not yet taken by the server, kept in browser storage per server and user:
  // {channel, client_id, created_at, payload, attachments}.
  let unsentCache = null;

  function unsentKey() {
    return STORAGE_PREFIX + 'unsent:' + configOrigin() + ':' + (state.me ? state.me.id : '');
  }

  function unsentList() {
    const key = unsentKey();
    if (!unsentCache || unsentCache.key !== key) {
      const held = load(key, []);
      unsentCache = {
        key: key,
        list: (Array.isArray(held) ? held : []).filter(function (u) {
          return isObject(u) && isId(u.channel) && typeof u.client_id === 'string' && u.client_id && isObject(u.payload);
        }),
      };
    }
    return unsentCache.list;
  }

  function saveUnsent(list) {
    unsentCache = { key: unsentKey(), list: list };
    store(unsentCache.key, list.length ? list : undefined);
  }

  function keepUnsent(channelId, item) {
    saveUnsent(unsentList().concat([{
      channel: channelId, client_id: item.client_id, created_at: item.created_at, payload: item.payload, attachments: item.attachments,
    }]));
  }

  function forgetUnsent(clientId) {
    const list = unsentList();
    const rest = list.filter(function (u) { return u.client_id !== clientId; });
    if (rest.length !== list.length) saveUnsent(rest);
  }

  function isOutboxed(channelId, item) {
    return isMine(item) && typeof item.client_id === 'string' && unsentList().some(function (u) {
      return u.channel === channelId && u.client_id === item.client_id;
    });
  }

  // Unsent messages of a conversation come back as "Not sent." items once it is loaded;
  // "Try again" sends them under their own client id.
  function restoreUnsent(channelId, entry) {
    if (!state.me) return;
    for (const u of unsentList()) {
      if (u.channel !== channelId || entry.byClient.has(u.client_id)) continue;
      const item = {
        client_id: u.client_id, sender: state.me.id, kind: 'message', created_at: typeof u.created_at === 'string' ? u.created_at : new Date().toISOString(),
        payload: u.payload, pending: false, failed: true, attachments: Array.isArray(u.attachments) ? u.attachments : [],
      };
      entry.items.push(item);
      index(entry, item);
    }
  }

  // Every text this device kept for the signed-in user: drafts and unsent messages.
  function forgetLocalText() {
    try {
      const keys = [];
      for (let i = 0; i < window.localStorage.length; i++) keys.push(window.localStorage.key(i));
      for (const key of keys) {
        if (key && (key.indexOf(STORAGE_PREFIX + 'draft:') === 0 || key.indexOf(STORAGE_PREFIX + 'unsent:') === 0)) window.localStorage.removeItem(key);
      }
    } catch (e) {
      // No storage: nothing was kept.
    }
    unsentCache = null;
    return forgetDurableDrafts();
  }

  function sendComposer() {
    return sendCurrent();
  }

  function sealPayload(record, key, clientId, payload) {
    return lc.seal({
      key: key, kind: 'msg', channelId: record.uid, version: record.key_version, senderId: state.me.id, senderIdv: myIdentityVersion(),
      itemId: clientId, payload: payload, signPrivate: state.keys.sign,
    });
  }

  // What was written while the server could not be reached waits here, per conversation in the
  // order written, shown as sending; it goes out when the connection is back. Only a refusal by
  // the server makes a message "Not sent.".
  const waitingSends = new Map();
  const flushingSends = new Set();
  const WAITING_RETRY_MS = 5000;

  function unreachable(error) {
    return Boolean(error) && error.code === 'offline';
  }

  async function flushWaitingSends() {
    for (const id of Array.from(waitingSends.keys())) {
      if (flushingSends.has(id)) continue;
      flushingSends.add(id);
      try {
        const queue = waitingSends.get(id);
        while (queue && queue.length) {
          const item = queue[0];
          const channel = state.channels.get(id);
          if (!channel) {
            // The conversation is gone: what waited for it cannot be sent.
            for (const left of queue) {
              left.pending = false;
              left.failed = true;
            }
            queue.length = 0;
            break;
          }
          await deliver(channel, item, false, true);
          if (item.waiting) {
            // The socket is back but the server did not answer yet: try again a little later.
            if (state.socket === 'open') setTimeout(function () { background(flushWaitingSends); }, WAITING_RETRY_MS);
            break;
          }
          queue.shift();
        }
        if (queue && !queue.length) waitingSends.delete(id);
      } finally {
        flushingSends.delete(id);
      }
    }
  }

  // Seals an item's payload under the conversation's current key and posts it; the saved copy
  // keeps the item object, so a live copy that arrives first or later merges into it.
  async function deliver(channel, item, retried, fromQueue) {
    const id = channel.id;
    const queue = waitingSends.get(id);
    if (!fromQueue && queue && queue.length) {
      // Behind what is already waiting, so that messages arrive in the order written.
      item.pending = true;
      item.failed = false;
      item.waiting = true;
      queue.push(item);
      if (state.active === id) renderTimeline(nearBottom());
      return;
    }
    item.waiting = false;
    try {
      const record = await ensureRotated(state.channels.get(id) || channel);
      const key = await channelKey(record, record.key_version);
      if (!key) throw new Error(NO_CURRENT_KEY);
      const payload = item.payload || {};
      const post = async function () {
        const sealed = await sealPayload(record, key, item.client_id, item.payload);
        return bridge.api('POST', 'channels/' + id + '/messages', {
          client_id: item.client_id, key_version: record.key_version, sender_identity_version: myIdentityVersion(),
          iv: sealed.iv, ct: sealed.ct, sig: sealed.sig,
          attachments: Array.isArray(item.attachments) ? item.attachments : [],
          kind: item.kind === 'reaction' ? 'reaction' : 'message',
          notify: { m: Array.isArray(payload.m) ? payload.m : [], e: payload.e === true },
        });
      };
      // A message takes the next number of this device's stream when it is sealed, each attempt
      // again; the number is used up only once the server took the message, so a send that failed
      // leaves no gap. (Equal numbers, from an answer lost after the server took it, are no alarm.)
      const saved = item.kind === 'reaction' || !isObject(item.payload) ? await post() : await inTurn(id, async function () {
        stampPlace(id, item.payload);
        const answer = await post();
        noteSequence(id, item.payload.sq);
        return answer;
      });
      item.pending = false;
      item.failed = false;
      const entry = conv(id);
      if (isObject(saved) && isId(saved.id)) settleOwn(entry, item, saved);
      else index(entry, item);
      forgetUnsent(item.client_id);
      const live = state.channels.get(id);
      if (isId(item.id)) {
        entry.lastId = Math.max(entry.lastId, item.id);
        if (live) {
          live.last_read_id = Math.max(Number(live.last_read_id) || 0, item.id);
          if (item.kind !== 'reaction' && item.id >= (Number(live.last_message_id) || 0)) {
            live.last_message_id = item.id;
            live.last_message_at = item.created_at;
          }
        }
      }
      if (payload.a === true && !payload.ai && !item.askedLumraAI) {
        item.askedLumraAI = true;
        askLumraAI(live || record, item);
      }
    } catch (error) {
      if (!retried && error && RETRY_CODES.indexOf(error.code) >= 0) {
        const fresh = await refreshChannel(id);
        if (fresh) return deliver(fresh, item, true, fromQueue);
      }
      if (unreachable(error)) {
        item.pending = true;
        item.failed = false;
        item.waiting = true;
        if (!fromQueue) {
          if (!waitingSends.has(id)) waitingSends.set(id, []);
          waitingSends.get(id).push(item);
        }
      } else {
        item.pending = false;
        item.failed = true;
        if (!(error && error.message === 'cancelled')) toast(explain(error), 'error');
      }
    }
    if (state.active === id) renderTimeline(nearBottom());
    renderSidebarSoon();
  }

  function retrySend(channel, item) {
    item.failed = false;
    item.pending = true;
    if (state.active === channel.id) renderTimeline(false);
    return deliver(state.channels.get(channel.id) || channel, item);
  }

  // The newest of my saved messages that the timeline offers to edit.
  function editNewestOwn() {
    const channel = state.channels.get(state.active);
    const entry = channel ? state.convs.get(channel.id) : null;
    if (!entry || !state.me) return false;
    for (let i = entry.items.length - 1; i >= 0; i--) {
      const item = entry.items[i];
      if (item.sender === state.me.id && item.kind === 'message' && isId(item.id) && item.payload && !item.deleted && !item.rolledBack && !item.payload.ai) {
        editMessage(channel, item);
        return true;
      }
    }
    return false;
  }

  function editMessage(channel, item) {
    openDialog({
      title: 'Edit message',
      render: function (body, close) {
        const field = h('textarea', { rows: '5', 'aria-label': 'Message' });
        field.value = item.payload && typeof item.payload.t === 'string' ? item.payload.t : '';
        const save = h('button', { class: 'primary', type: 'button', text: 'Save' });
        save.addEventListener('click', async function () {
          const text = field.value.trim();
          const files = item.payload && Array.isArray(item.payload.f) ? item.payload.f : [];
          if (text === '' && !files.length) {
            toast('A message cannot be empty. Delete it instead.', 'error');
            return;
          }
          busy(save, true, 'Encrypting…');
          try {
            const record = await ensureRotated(state.channels.get(channel.id) || channel);
            const key = await channelKey(record, record.key_version);
            if (!key) throw new Error(NO_CURRENT_KEY);
            const mentions = composeMentions(text, record);
            // Each edit is signed with its number and time, so no copy of an earlier version can take its place.
            const signed = signedKey(item);
            const version = Math.max(item.payload && isCount(item.payload.ev) ? item.payload.ev : 0, signed ? remembered(channel.id, 'v' + signed) : 0) + 1;
            const payload = Object.assign({}, item.payload, { t: text, m: mentions.m, e: mentions.e, ev: version, et: Date.now() });
            const sealed = await sealPayload(record, key, item.client_id, payload);
            const answer = await bridge.api('PATCH', 'messages/' + item.id, {
              key_version: record.key_version, sender_identity_version: myIdentityVersion(), iv: sealed.iv, ct: sealed.ct, sig: sealed.sig,
            });
            await addMessage(state.channels.get(channel.id) || record, answer, false);
            close();
          } catch (error) {
            if (!(error && error.message === 'cancelled')) toast(explain(error), 'error');
            busy(save, false, 'Save');
          }
        });
        body.appendChild(h('div', { class: 'form' }, field, h('div', { class: 'dialog-actions' },
          h('button', { class: 'secondary', type: 'button', text: 'Cancel', onclick: function () { close(); } }), save)));
        setTimeout(function () { field.focus(); }, 0);
      },
    });
  }

  async function deleteMessage(channelOrItem, maybeItem) {
    const item = maybeItem || channelOrItem;
    const ok = await confirmDialog('Delete message', 'It is removed for everyone. Files attached to it are deleted from the server too.', 'Delete', 'danger');
    if (!ok) return;
    try {
      const answer = await bridge.api('DELETE', 'messages/' + item.id);
      const target = isObject(answer) ? state.channels.get(answer.channel) : null;
      if (target) await addMessage(target, answer, false);
    } catch (error) {
      toast(explain(error), 'error');
    }
  }

  // The site line names the host of the card's own address; the site name the sender gave can
  // only stand beside it, isolated, so it cannot reorder the host.
  function linkCardSite(lp) {
    let host = '';
    try {
      host = new URL(lp.u).host;
    } catch (error) {
      return null;
    }
    const named = typeof lp.s === 'string' ? lp.s.trim() : '';
    const beside = named !== '' && named.toLowerCase() !== host.toLowerCase();
    return h('span', { class: 'link-card-site' }, h('bdi', { text: host }), beside ? ' · ' : null, beside ? h('bdi', { text: named }) : null);
  }

  function linkCard(lp) {
    const site = linkCardSite(lp);
    if (site === null) return null;
    const card = h('a', { class: 'link-card', href: lp.u, title: lp.u }, site,
      h('b', { class: 'link-card-title', text: String(lp.t) }),
      typeof lp.d === 'string' && lp.d !== '' ? h('span', { class: 'link-card-text', text: lp.d }) : null);
    card.addEventListener('click', function (event) {
      event.preventDefault();
      Promise.resolve().then(function () { return bridge.openExternal(lp.u); }).catch(function (error) {
        toast(explain(error), 'error');
      });
    });
    return card;
  }

  // ============================================================================================
  // Mentions, typing and the assistant

  const TYPING_SEND_MS = 3000;
  const MENU_LIMIT = 8;
  const EVERYONE_WORDS = /(?:^|\s)@(?:channel|here|everyone)(?![A-Za-z0-9_])/;
  const LUMRA_AI_MENTION = /(?:^|[^\p{L}\p{N}_@])@lumra\s?ai(?![\p{L}\p{N}_])/iu;
  const MENU_TERM = /(?:^|\s)@([A-Za-z0-9_.'-]{0,30})$/;
  const mentionPicks = new Map();
  const mentionMenu = { open: false, items: [], index: 0, start: 0 };
  let lastTypingSent = 0;

  function escapePattern(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  function typedMentions(text, people) {
    if (text.indexOf('@') < 0) return [];
    const firstOf = function (p) { return String(p.name || '').trim().split(/\s+/)[0] || ''; };
    const counts = new Map();
    for (const p of people) {
      const first = firstOf(p).toLowerCase();
      counts.set(first, (counts.get(first) || 0) + 1);
    }
    const found = [];
    for (const p of people) {
      const first = firstOf(p);
      const local = String(p.email || '').split('@')[0];
      const candidates = [String(p.name || '').trim(), counts.get(first.toLowerCase()) === 1 ? first : '', local].filter(function (c) { return c !== ''; });
      const hit = candidates.some(function (c) {
        return new RegExp('(?:^|[^\\p{L}\\p{N}_@])@' + escapePattern(c) + '(?![\\p{L}\\p{N}_])', 'iu').test(text);
      });
      if (hit) found.push(p.id);
    }
    return found;
  }

  function composeMentions(text, channel) {
    const m = [];
    for (const pair of mentionPicks) {
      if (text.indexOf(pair[0]) >= 0 && m.indexOf(pair[1]) < 0) m.push(pair[1]);
    }
    const me = state.me ? state.me.id : null;
    const people = memberIds(channel).filter(function (id) { return id !== me && state.users.has(id); }).map(function (id) {
      const u = state.users.get(id);
      return { id: id, name: typeof u.name === 'string' ? u.name : '', email: typeof u.email === 'string' ? u.email : '' };
    });
    for (const id of typedMentions(text, people)) if (m.indexOf(id) < 0) m.push(id);
    return { m: m, e: EVERYONE_WORDS.test(text) };
  }

  function asksLumraAI(text) {
    return state.ai === true && LUMRA_AI_MENTION.test(text);
  }

  function updateAIHint() {
    const hint = $('ai-hint');
    if (hint) hint.hidden = !asksLumraAI($('composer-input').value);
  }

  function aiAvatar(size) {
    return h('span', { class: 'avatar avatar-ai' + (size ? ' avatar-' + size : ''), 'aria-hidden': 'true' }, icon('sparkle', 'ai-spark'));
  }

  function closeMentionMenu() {
    mentionMenu.open = false;
    mentionMenu.items = [];
    const menu = $('mention-menu');
    if (menu) {
      clear(menu);
      menu.hidden = true;
    }
  }

  function mentionMenuOpen() {
    return mentionMenu.open;
  }

  function updateMentionMenu() {
    const input = $('composer-input');
    const channel = state.channels.get(state.active);
    const before = input.value.slice(0, input.selectionStart);
    const found = MENU_TERM.exec(before);
    if (!found || !channel) {
      closeMentionMenu();
      return;
    }
    const term = found[1].toLowerCase();
    const me = state.me ? state.me.id : null;
    const options = memberIds(channel).filter(function (id) { return id !== me; }).map(function (id) {
      return { id: id, name: userName(id) };
    }).filter(function (o) { return term === '' || o.name.toLowerCase().indexOf(term) >= 0; });
    if (channel.kind === 'channel' && 'channel'.startsWith(term)) options.push({ id: 0, name: 'channel', note: 'Notify everyone here' });
    if (state.ai === true && ['lumra', 'ai', 'lumraai'].some(function (w) { return w.startsWith(term); })) {
      const ai = { id: 0, ai: true, name: LUMRA_AI, note: 'Answers this message' };
      if (term === '') options.push(ai);
      else options.unshift(ai);
    }
    if (!options.length) {
      closeMentionMenu();
      return;
    }
    mentionMenu.open = true;
    mentionMenu.items = options.slice(0, MENU_LIMIT);
    mentionMenu.index = 0;
    mentionMenu.start = before.length - found[1].length - 1;
    drawMentionMenu();
  }

  function drawMentionMenu() {
    const menu = clear($('mention-menu'));
    menu.hidden = false;
    mentionMenu.items.forEach(function (option, i) {
      const badge = option.ai ? aiAvatar('sm') : option.id ? avatar(option.id, 'sm') : h('span', { class: 'conv-hash' }, icon('hash'));
      const button = h('button', { class: 'mention-option' + (i === mentionMenu.index ? ' active' : ''), type: 'button', role: 'option' },
        badge, h('span', { text: option.name }), option.note ? h('small', { text: option.note }) : null);
      button.addEventListener('mousedown', function (event) {
        event.preventDefault();
        pickMention(option);
      });
      menu.appendChild(button);
    });
  }

  function mentionMenuKey(key) {
    const count = mentionMenu.items.length;
    if (key === 'ArrowDown') mentionMenu.index = (mentionMenu.index + 1) % count;
    else if (key === 'ArrowUp') mentionMenu.index = (mentionMenu.index - 1 + count) % count;
    else if (key === 'Enter' || key === 'Tab') {
      pickMention(mentionMenu.items[mentionMenu.index]);
      return;
    } else if (key === 'Escape') {
      closeMentionMenu();
      return;
    }
    drawMentionMenu();
  }

  function pickMention(option) {
    const input = $('composer-input');
    const caret = input.selectionStart;
    const token = '@' + option.name;
    const before = input.value.slice(0, mentionMenu.start) + token + ' ';
    input.value = before + input.value.slice(caret);
    input.selectionStart = input.selectionEnd = before.length;
    if (option.id) mentionPicks.set(token, option.id);
    closeMentionMenu();
    updateAIHint();
    input.focus();
  }

  function sendTyping() {
    const now = Date.now();
    if (now - lastTypingSent < TYPING_SEND_MS || state.socket !== 'open' || state.active === null || state.active === undefined) return;
    lastTypingSent = now;
    Promise.resolve().then(function () {
      return bridge.socketSend({ type: 'typing', channel: state.active });
    }).catch(function () {});
  }

  async function askLumraAI(channel, question) {
    const entry = conv(channel.id);
    const answer = {
      client_id: lc.uuid(), sender: state.me.id, kind: 'message', created_at: new Date().toISOString(),
      payload: { t: '', ai: { q: question.id }, ts: Date.now() }, pending: true, thinking: true, question: question, attachments: [],
    };
    entry.items.push(answer);
    index(entry, answer);
    if (state.active === channel.id) renderTimeline(nearBottom());
    let reply;
    try {
      const body = await bridge.api('POST', 'ai/reply', { channel: channel.id, message: question.id, text: question.payload.t });
      if (!isObject(body) || typeof body.reply !== 'string') throw new Error('The assistant gave no answer.');
      reply = body.reply;
    } catch (error) {
      answer.thinking = false;
      answer.pending = false;
      answer.aiFailed = explain(error);
      if (state.active === channel.id) renderTimeline(nearBottom());
      return;
    }
    answer.payload.t = reply;
    answer.thinking = false;
    answer.created_at = new Date().toISOString();
    await deliver(state.channels.get(channel.id) || channel, answer);
  }

  function retryLumraAI(channel, answer) {
    const entry = conv(channel.id);
    entry.items = entry.items.filter(function (i) { return i !== answer; });
    if (entry.byClient.get(answer.client_id) === answer) entry.byClient.delete(answer.client_id);
    return askLumraAI(state.channels.get(channel.id) || channel, answer.question);
  }

  // ============================================================================================
  // Read marks and notifications

  const READ_WAIT_MS = 700;
  const NOTE_LIMIT = 180;
  // Notifications of one conversation: one request at most every NOTE_GAP_MS (those in between
  // are merged into the next one), one sound at most every NOTE_SOUND_MS.
  const NOTE_GAP_MS = 2000;
  const NOTE_SOUND_MS = 5000;
  // Per conversation id: { read (its read point when the count began), count, title, body, sentAt, soundAt, timer }.
  const noteRuns = new Map();
  let readTimer = null;
  let readSeen = null;

  function windowFocused() {
    return document.visibilityState === 'visible' && document.hasFocus() && conversationVisible();
  }

  // The newest id the user can have seen in a conversation: past a sync point there may be a
  // gap that is not drawn yet, so the read point never goes beyond it.
  function readPoint(entry) {
    if (!entry) return 0;
    return entry.syncFrom !== null ? Math.min(entry.lastId, entry.syncFrom) : entry.lastId;
  }

  function markChannelSeen(channelId) {
    const channel = state.channels.get(channelId);
    if (!channel) return;
    const lastId = readPoint(state.convs.get(channelId));
    if (!lastId || lastId <= (Number(channel.last_read_id) || 0)) {
      if (channel.unread || channel.mentions) {
        channel.unread = 0;
        channel.mentions = 0;
        renderSidebar();
      }
      return;
    }
    channel.last_read_id = lastId;
    channel.unread = 0;
    channel.mentions = 0;
    renderSidebar();
    Promise.resolve().then(function () {
      return bridge.api('POST', 'channels/' + channel.id + '/read', { message: lastId });
    }).catch(function () {});
  }

  function markRead() {
    if (readTimer !== null) clearTimeout(readTimer);
    // The conversation looked at now: leaving it before the wait ends still marks it read.
    readSeen = windowFocused() ? state.active : null;
    readTimer = setTimeout(function () {
      readTimer = null;
      readSeen = null;
      const channel = state.channels.get(state.active);
      if (!channel || !windowFocused()) return;
      markChannelSeen(channel.id);
    }, READ_WAIT_MS);
  }

  // Called as the user leaves the open conversation (another one, the list, the end of the page).
  function flushRead() {
    if (readTimer === null) return;
    clearTimeout(readTimer);
    readTimer = null;
    const seen = readSeen;
    readSeen = null;
    if (seen !== null && seen !== undefined) markChannelSeen(seen);
  }

  function maybeMarkRead() {
    if (state.channels.has(state.active) && nearBottom()) markRead();
  }

  function markReadIfDue() {
    maybeMarkRead();
  }

  function plainText(text) {
    return String(text === undefined || text === null ? '' : text)
      .replace(/```[\s\S]*?```/g, '[code]')
      .replace(/`([^`\n]+)`/g, '$1')
      .replace(/\*\*([^*\n]+)\*\*/g, '$1')
      .replace(/\b_([^_\n]+)_\b/g, '$1')
      .replace(/\s+/g, ' ')
      .trim()
      .slice(0, NOTE_LIMIT);
  }

  // Hands a conversation's notification to the native side, which shows it in place of the
  // conversation's previous one: the newest text, with the count of messages it stands for.
  function sendNote(channelId) {
    const run = noteRuns.get(channelId);
    if (!run) return;
    run.timer = null;
    if (run.count === 0 || (state.active === channelId && windowFocused())) return;
    const now = Date.now();
    const sound = Boolean(state.prefs.play_sound) && now - run.soundAt >= NOTE_SOUND_MS;
    if (sound) run.soundAt = now;
    run.sentAt = now;
    const body = run.count > 1 ? run.count + ' new messages · ' + run.body : run.body;
    Promise.resolve().then(function () {
      return bridge.notify({ title: run.title, body: body, channel: channelId, sound: sound, kind: 'message' });
    }).catch(function () {});
  }

  // One more message for a conversation's notification; the count starts again once the
  // conversation was read or looked at.
  function queueNote(channel, title, body) {
    const read = Number(channel.last_read_id) || 0;
    let run = noteRuns.get(channel.id);
    if (!run) {
      run = { read: read, count: 0, title: '', body: '', sentAt: -Infinity, soundAt: -Infinity, timer: null };
      noteRuns.set(channel.id, run);
    }
    if (run.read !== read) {
      run.read = read;
      run.count = 0;
    }
    run.count += 1;
    run.title = title;
    run.body = body;
    if (run.timer !== null) return;
    const wait = run.sentAt + NOTE_GAP_MS - Date.now();
    if (wait <= 0) sendNote(channel.id);
    else run.timer = setTimeout(function () { sendNote(channel.id); }, wait);
  }

  function maybeNotify(channel, item) {
    if (!item.payload || (state.me && item.sender === state.me.id)) return;
    if (state.active === channel.id && windowFocused()) {
      const run = noteRuns.get(channel.id);
      if (run) run.count = 0;
      return;
    }
    const level = effectiveNotify(channel);
    if (level === 'none') return;
    if (level !== 'all' && !mentionsMe(channel, item)) return;
    const ai = Boolean(item.payload.ai);
    const sender = ai ? LUMRA_AI : userName(item.sender);
    let title = sender;
    if (channel.kind !== 'direct' || ai) {
      title += ' in ' + (channel.kind === 'direct' ? userName(otherMember(channel)) : '#' + channelTitleSync(channel));
    }
    let body = 'New encrypted message';
    if (state.prefs.show_preview) {
      body = plainText(item.payload.t);
      if (!body) body = Array.isArray(item.payload.f) && item.payload.f.length ? 'Sent a file' : 'New message';
    }
    queueNote(channel, title, body);
  }

  function focusChannelFromNotification(payload) {
    const id = isObject(payload) ? Number(payload.channel) : 0;
    if (id && state.channels.has(id)) selectChannel(id);
  }

  function listenForLink() {
    return bridge.listen('link', onLink);
  }

  // ============================================================================================
  // Page wiring

  const TOP_LOAD_PX = 60;
  const MENTION_CLOSE_MS = 150;

  function fitViewport() {
    const viewport = window.visualViewport;
    const height = viewport ? viewport.height : window.innerHeight;
    document.documentElement.style.setProperty('--app-height', Math.round(height) + 'px');
    if (viewport && (viewport.offsetTop !== 0 || window.scrollY !== 0)) window.scrollTo(0, 0);
  }

  // Drafts belong to one server and one user.
  function draftKey(id) {
    return STORAGE_PREFIX + 'draft:' + configOrigin() + ':' + (state.me ? state.me.id : '') + ':' + id;
  }

  // localStorage reaches the disk some seconds after a write, so a program that ends in those
  // seconds loses the draft; like the kept keys, each draft is therefore also written to the key
  // store, whose "strict" transactions complete once the write is on disk. One write per draft
  // runs at a time, and the newest text follows when it ends, so fast typing costs no more than
  // one write in flight. The key store's copy is the one the next start trusts.
  const draftWrites = new Map();

  function keepDraft(key, text) {
    store(key, text === '' ? undefined : text);
    let slot = draftWrites.get(key);
    if (!slot) {
      slot = { text: text, due: true, running: false };
      draftWrites.set(key, slot);
    }
    slot.text = text;
    slot.due = true;
    if (!slot.running) writeDraft(key, slot);
  }

  async function writeDraft(key, slot) {
    slot.running = true;
    while (slot.due) {
      slot.due = false;
      const text = slot.text;
      try {
        await lc.vault.withStore('readwrite', function (keys) {
          return text === '' ? keys.delete(key) : keys.put(text, key);
        }, 'strict');
      } catch (error) {
        // No key store here (or it refused): localStorage's copy is all there is.
        break;
      }
    }
    slot.running = false;
    if (draftWrites.get(key) === slot && !slot.due) draftWrites.delete(key);
  }

  // Before the first conversation opens: drafts the key store holds win over localStorage's,
  // which may have missed the last writes before the program ended.
  async function restoreDrafts() {
    const prefix = draftKey('');
    let names = null;
    let texts = null;
    try {
      await lc.vault.withStore('readonly', function (keys) {
        const range = IDBKeyRange.bound(prefix, prefix + '\uffff');
        names = keys.getAllKeys(range);
        texts = keys.getAll(range);
        return null;
      });
    } catch (error) {
      return;
    }
    const found = Array.isArray(names.result) ? names.result : [];
    for (let i = 0; i < found.length; i++) {
      const text = texts.result[i];
      if (typeof text === 'string' && text !== '' && !draftWrites.has(found[i])) store(String(found[i]), text);
    }
  }

  // Sign-out: the key store forgets every draft too.
  function forgetDurableDrafts() {
    const prefix = STORAGE_PREFIX + 'draft:';
    return lc.vault.withStore('readwrite', function (keys) {
      return keys.delete(IDBKeyRange.bound(prefix, prefix + '\uffff'));
    }, 'strict').catch(function () {});
  }

  function holdsPrivateKeys() {
    return state.keys !== null && state.keys !== undefined;
  }

  function droppedFiles(list) {
    return list && list.length ? Array.from(list) : [];
  }

  function onComposerKey(event) {
    if (mentionMenuOpen()) {
      if (['ArrowDown', 'ArrowUp', 'Enter', 'Tab', 'Escape'].indexOf(event.key) >= 0) {
        event.preventDefault();
        mentionMenuKey(event.key);
        return;
      }
    }
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      sendComposer();
      return;
    }
    if (event.key === 'ArrowUp' && event.target.value === '') {
      if (editNewestOwn()) event.preventDefault();
    }
  }

  function onComposerInput(event) {
    composerChanged(event.target);
    if (state.active === null || state.active === undefined) return;
    keepDraft(draftKey(state.active), event.target.value);
  }

  function onShortcut(event) {
    if (!holdsPrivateKeys() || dialogStack.length || !(event.metaKey || event.ctrlKey)) return;
    if (event.key === 'k') {
      event.preventDefault();
      $('filter').focus();
    } else if (event.key === 'n') {
      event.preventDefault();
      newMessageDialog();
    } else if (event.key === ',') {
      event.preventDefault();
      openSettings();
    }
  }

  function onMenu(id) {
    if (!holdsPrivateKeys()) return;
    if (id === 'settings') openSettings();
    else if (id === 'new-channel') newChannelDialog();
    else if (id === 'new-message') newMessageDialog();
    else if (id === 'find') $('filter').focus();
  }

  function onChat(payload) {
    try {
      onChatFrame(typeof payload === 'string' ? JSON.parse(payload) : payload);
    } catch (error) {
      console.warn('Lumra Chat: a live frame was dropped', error);
    }
  }

  function onNotification(payload) {
    focusChannelFromNotification(payload);
  }

  // Up and Down move between the timeline's messages; from the timeline itself they start at the
  // last message in view (Up) or the first (Down). Page keys and Home and End scroll it as a
  // focused scroller does.
  function onTimelineKey(event) {
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const timeline = $('timeline');
    const row = event.target.classList && event.target.classList.contains('msg') ? event.target : null;
    if (event.target !== timeline && !row) return;
    const rows = Array.from(timeline.querySelectorAll('.msg'));
    let next = null;
    if (row) {
      next = rows[rows.indexOf(row) + (event.key === 'ArrowDown' ? 1 : -1)] || null;
    } else {
      const box = timeline.getBoundingClientRect();
      const shown = rows.filter(function (r) {
        const b = r.getBoundingClientRect();
        return b.bottom > box.top && b.top < box.bottom;
      });
      const pool = shown.length ? shown : rows;
      next = (event.key === 'ArrowUp' ? pool[pool.length - 1] : pool[0]) || null;
    }
    event.preventDefault();
    if (next) next.focus();
  }

  // Page Up and Page Down in the composer scroll the timeline above it.
  function onComposerPageKey(event) {
    if (event.key !== 'PageUp' && event.key !== 'PageDown') return;
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const timeline = $('timeline');
    event.preventDefault();
    timeline.scrollBy(0, (event.key === 'PageUp' ? -1 : 1) * Math.round(timeline.clientHeight * 0.9));
  }

  function wire() {
    fitViewport();
    if (window.visualViewport) {
      window.visualViewport.addEventListener('resize', fitViewport);
      window.visualViewport.addEventListener('scroll', fitViewport);
    }
    window.addEventListener('resize', fitViewport);
    const input = $('composer-input');
    input.addEventListener('keydown', onComposerKey);
    input.addEventListener('keydown', onComposerPageKey);
    input.addEventListener('input', onComposerInput);
    input.addEventListener('blur', function () {
      setTimeout(closeMentionMenu, MENTION_CLOSE_MS);
    });
    input.addEventListener('paste', function (event) {
      const files = droppedFiles(event.clipboardData && event.clipboardData.files);
      if (!files.length) return;
      event.preventDefault();
      addFiles(files);
    });
    $('composer').addEventListener('submit', function (event) {
      event.preventDefault();
      sendComposer();
    });
    $('attach').addEventListener('click', function () {
      $('file-input').click();
    });
    $('file-input').addEventListener('change', function (event) {
      addFiles(droppedFiles(event.target.files));
      event.target.value = '';
    });
    const conversation = $('conversation');
    conversation.addEventListener('dragover', function (event) {
      event.preventDefault();
      conversation.classList.add('dropping');
    });
    conversation.addEventListener('dragleave', function (event) {
      if (event.target === conversation) conversation.classList.remove('dropping');
    });
    conversation.addEventListener('drop', function (event) {
      event.preventDefault();
      conversation.classList.remove('dropping');
      const files = droppedFiles(event.dataTransfer && event.dataTransfer.files);
      if (files.length) addFiles(files);
    });
    const timeline = $('timeline');
    timeline.addEventListener('keydown', onTimelineKey);
    timeline.addEventListener('scroll', function () {
      if (state.active !== null && state.active !== undefined && timeline.scrollTop < TOP_LOAD_PX && timelineAtStart()) loadOlderIfDue(state.active);
      markReadIfDue();
    });
    $('filter').addEventListener('input', function (event) {
      state.filter = event.target.value;
      filterPick = 0;
      renderSidebar();
    });
    $('filter').addEventListener('keydown', onFilterKey);
    $('settings').addEventListener('click', function () {
      openSettings();
    });
    window.addEventListener('focus', markReadIfDue);
    window.addEventListener('blur', flushRead);
    window.addEventListener('pagehide', flushRead);
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible') markReadIfDue();
      else flushRead();
    });
    document.addEventListener('keydown', onShortcut);
    bridge.listen('socket', onSocketState);
    bridge.listen('chat', onChat);
    listenForLink();
    bridge.listen('resume', function () {
      if (holdsPrivateKeys()) onResume();
    });
    bridge.listen('notification', onNotification);
    window.addEventListener('focus', refreshNotificationPermission);
    bridge.listen('menu', onMenu);
    bridge.listen('share', function (source) {
      callsDo('onShared', source);
    });
    document.addEventListener('click', function (event) {
      if (!(event.target instanceof Element) || !event.target.closest('.react')) closePickers();
    });
  }

  // ============================================================================================
  // Publishing and the load sequence: the theme, LumraApp, the wiring, start-up.

  applyTheme();
  try {
    window.matchMedia(DARK_QUERY).addEventListener('change', applyTheme);
  } catch (e) {
    // No media queries: the stored choice alone decides.
  }
  document.addEventListener('keydown', onEscape);

  window.LumraApp = {
    state: state,
    h: h,
    icon: icon,
    avatar: avatar,
    toast: toast,
    explain: explain,
    userName: userName,
    channelKey: keyForCalls,
    publicKeys: publicKeys,
    signalKeys: keysForSignals,
    channelTitle: channelTitleSync,
    otherMember: otherMember,
    effectiveNotify: effectiveNotify,
    selectChannel: selectChannel,
    renderHeader: renderHeader,
    stickToBottom: stickToBottom,
    hasCurrentKey: hasCurrentKey,
    confirmDialog: confirmDialog,
  };

  // test-only: begin
  // A function that a page test left in window.LumraAppInternalsHook before this script ran
  // receives the inner functions once, at load time.
  if (typeof window.LumraAppInternalsHook === 'function') {
    window.LumraAppInternalsHook({
      state: state, ICONS: ICONS, h: h, append: append, $: $, clear: clear, icon: icon,
      deviceKind: deviceKind, thisDevice: thisDevice, onThisDevice: onThisDevice, systemName: systemName, isWeb: isWeb,
      sameDay: sameDay, dayLabel: dayLabel, shortTime: shortTime, formatBytes: formatBytes, debounce: debounce,
      store: store, load: load, pinKey: pinKey, localKeysKey: localKeysKey, themeChoice: themeChoice, applyTheme: applyTheme,
      userName: userName, toast: toast, explain: explain, reportError: reportError, newReference: newReference,
      writtenForPeople: writtenForPeople,
      openDialog: openDialog, confirmDialog: confirmDialog, dialogStack: dialogStack, showGate: showGate, busy: busy,
      showSignedOut: showSignedOut, linkThisDevice: linkThisDevice, onLink: onLink, takeHandoff: takeHandoff,
      resumeWebLink: resumeWebLink, listenForLink: listenForLink,
      signIn: function () {
        return { pendingLink: pendingLink, handedVault: handedVault, handoffProblem: handoffProblem };
      },
      readLimits: readLimits, readPrefs: readPrefs, applyBootstrap: applyBootstrap, putUser: putUser, decorate: decorate,
      keepChannel: keepChannel, fetchChannel: refreshChannel, refreshDirectory: refreshDirectory,
      reviewPins: reviewPins, acceptNewKeys: acceptNewKeys, markVerified: markVerified, identityRecord: identityRecord,
      publicKeys: publicKeys, untrustedMembers: untrustedMembers, confirmNewKeys: confirmNewKeys, verifyDialog: verifyDialog,
      loadPins: loadPins, trustOf: trustOf, isTrusted: isTrusted, keyStanding: keyStanding, myPublicIdentity: myPublicIdentity,
      trustedKey: trustedKey, keyedForWriting: keyedForWriting, keyForCalls: keyForCalls, keysForSignals: keysForSignals, usableNow: usableNow,
      envelopesFor: envelopesFor, organizationMembers: organizationMembers,
      channelKey: channelKey, hasCurrentKey: hasCurrentKey, channelMeta: channelMeta, sealMeta: sealMeta,
      metaCacheKey: metaCacheKey, metaPending: metaPending, channelTitleSync: channelTitleSync, channelTopic: channelTopic,
      otherMember: otherMember, wrapFor: wrapFor, scheduleRotation: scheduleRotation, ensureRotated: ensureRotated,
      rotateKey: rotateKey, rotating: rotating, rotationRetryAt: rotationRetryAt,
      keptVault: keptVault, resolveKeys: resolveKeys, openPrevious: openPrevious, migrateKeys: migrateKeys,
      adoptKeys: adoptKeys, restoreLocalKeys: restoreLocalKeys, showNeedsKey: showNeedsKey, showRecovery: showRecovery,
      showMigrate: showMigrate, showReset: showReset, passwordField: passwordField,
      start: start, showStartFailure: showStartFailure, enterApp: enterApp, sortedChannels: sortedChannels,
      fitViewport: fitViewport, wire: wire,
      effectiveNotify: effectiveNotify, avatar: avatar, avatarHue: avatarHue, renderMe: renderMe, renderSidebar: renderSidebar,
      renderSidebarSoon: renderSidebarSoon, conversationRow: conversationRow, openContextMenu: openContextMenu,
      closeContextMenu: closeContextMenu, channelMenuItems: channelMenuItems, setChannelNotify: setChannelNotify,
      markChannelRead: markChannelRead, updateBadge: updateBadge, refreshChannel: refreshChannel,
      removeChannelLocally: removeChannelLocally, resync: resync,
      conv: conv, selectChannel: selectChannel, renderEmptyConversation: renderEmptyConversation, renderHeader: renderHeader,
      loadOlder: loadOlder, fetchNewer: fetchNewer, reloadConversation: reloadConversation, isPhone: isPhone, setView: setView,
      showList: showList, conversationVisible: conversationVisible,
      index: index, decryptMessage: decryptMessage, mentionsMe: mentionsMe, addMessage: addMessage, sortItems: sortItems,
      applyUpdate: applyUpdate, countUnreadMentions: countUnreadMentions,
      renderTimeline: renderTimeline, nearBottom: nearBottom, renderText: renderText, renderInline: renderInline,
      systemText: systemText, duration: duration, messageNode: messageNode, reactionsFor: reactionsFor,
      timelineRows: timelineRows, rowNode: rowNode, drawnTimelineKeys: function () { return view.keys.slice(); },
      toggleReaction: toggleReaction, fileNode: fileNode, fetchFile: fetchFile, loadImage: loadImage, saveFile: saveFile,
      connectSocket: connectSocket, onSocketState: onSocketState, onSocketEvent: onSocketEvent, describeClose: describeClose,
      socketMark: socketMark, openSince: openSince, markSyncPoints: markSyncPoints, tickTyping: tickTyping,
      checkMyKeys: checkMyKeys, deliver: deliver, sendComposer: sendComposer, renderComposerState: renderComposerState,
      sendCurrent: sendCurrent, retrySend: retrySend, editMessage: editMessage, deleteMessage: deleteMessage, addFiles: addFiles,
      renderPendingFiles: renderPendingFiles, linkCard: linkCard, editNewestOwn: editNewestOwn,
      composeMentions: composeMentions, typedMentions: typedMentions, asksLumraAI: asksLumraAI, updateMentionMenu: updateMentionMenu,
      pickMention: pickMention, mentionMenu: mentionMenu, mentionPicks: mentionPicks, sendTyping: sendTyping,
      askLumraAI: askLumraAI, retryLumraAI: retryLumraAI,
      openSettings: openSettings, offersUpdateCheck: offersUpdateCheck, refreshNotificationPermission: refreshNotificationPermission,
      turnOnNotifications: turnOnNotifications, notificationsOff: notificationsOff, savePrefs: savePrefs, notifyOptions: notifyOptions,
      rosterOf: rosterOf, rosterNow: rosterNow, coverOf: coverOf, confirmMember: confirmMember, makeStatement: makeStatement,
      unconfirmedMembers: unconfirmedMembers, rosterMemory: rosterMemory,
      renderDetails: renderDetails, addMissingMembers: addMissingMembers, shareWithInvited: shareWithInvited, range: range,
      restoreAccess: restoreAccess, removeMember: removeMember, leaveChannel: leaveChannel, renameDialog: renameDialog, inviteDialog: inviteDialog,
      windowFocused: windowFocused, newChannelDialog: newChannelDialog, newDirectDialog: newDirectDialog, openDirect: openDirect,
      createChannel: createChannel, peoplePicker: peoplePicker, organizationMembers: organizationMembers, markRead: markRead, maybeMarkRead: maybeMarkRead, maybeNotify: maybeNotify, plainText: plainText,
      restoreDrafts: restoreDrafts, forgetLocalText: forgetLocalText, signOutAndReload: signOutAndReload,
      usePreviewSource: function (fn) {
        previewSource = fn;
      },
      pendingFiles: function () {
        return pendingFiles;
      },
      socketTimers: function () {
        return { backoff: socketBackoff, reconnect: reconnectTimer !== null, poll: pollTimer !== null, epoch: socketEpoch };
      },
      setHandedVault: function (vault) {
        handedVault = vault;
      },
      startup: function () {
        return { started: started, ticking: typingTicker !== null };
      },
    });
  }
  // test-only: end

  wire();
  start().catch(showStartFailure);
})();
