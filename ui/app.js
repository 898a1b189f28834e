// app.js: the page's application script, published as the global LumraApp.
//
// Sections, in the order a reader meets them: the toolkit (elements, icons, device wording,
// formats, storage, theme, names, toasts, error wording), dialogs and the gate card, sign-in,
// identity set-up and recovery, start-up and entering the app, server records, trust on first
// use, channel keys, the hand-over points for the rest of the page, and the page wiring, which
// ends with the load sequence (theme, LumraApp, wiring, start-up).
//
// Tests (and nothing else) may leave a function in window.LumraAppInternalsHook before this
// script runs; it receives the script's inner functions once, at load time.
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
    return typeof kind === 'string' && kind !== '' ? kind : 'Mac';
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
    'Lumra Chat runs inside the Mac app',
  ];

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

    function close() {
      backdrop.remove();
      const at = dialogStack.indexOf(close);
      if (at >= 0) dialogStack.splice(at, 1);
      if (options.onClose) options.onClose();
    }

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
            await linkThisMac();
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

  async function linkThisMac(prompt) {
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
    if (payload.state !== link.state) return;
    // Cleared before the exchange, so a repeated event cannot run it twice.
    pendingLink = null;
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
    state.channelKeys.clear();
    const carried = [];
    let stored;
    try {
      for (const channel of Array.from(state.channels.values())) {
        const versions = [];
        const last = Number.isInteger(channel.key_version) ? channel.key_version : 0;
        for (let version = 1; version <= last; version++) {
          const key = await channelKey(channel, version);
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
      store(localKeysKey(), await lc.storeLocal(pkcs8, secret, state.me.id, record.version));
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
    const copy = load(localKeysKey(), null);
    if (!isObject(copy) || !isObject(state.identity) || copy.v !== state.identity.version) return false;
    try {
      const secret = await bridge.deviceSecret();
      const opened = await lc.loadLocal(copy, secret, state.me.id);
      state.pkcs8 = opened.pkcs8;
      state.keys = opened.keys;
      state.channelKeys.clear();
      return true;
    } catch (error) {
      console.warn('Lumra Chat: the keys kept on this device would not open; asking Lumra for the key again', error);
      store(localKeysKey(), undefined);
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
            await linkThisMac('login');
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

  function narrowWindow() {
    try {
      return window.matchMedia(NARROW_QUERY).matches;
    } catch (e) {
      return window.innerWidth <= 700;
    }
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
      showSignedOut();
      return;
    }
    let boot;
    try {
      boot = await bridge.api('GET', 'bootstrap');
    } catch (error) {
      if (error && error.status === 401) {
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
  // Server records

  const DEFAULT_LIMITS = { attachment_bytes: 26214400, call_participants: 8 };
  const DEFAULT_PREFS = { notify_default: 'mentions', show_preview: true, play_sound: true };
  const NOTIFY_DEFAULTS = ['mentions', 'all', 'none'];

  function isId(value) {
    return Number.isInteger(value) && value > 0;
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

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

  // A fresh channel record keeps only the held record's mention count.
  function decorate(fresh) {
    const old = state.channels.get(fresh.id);
    fresh.mentions = old && Number.isInteger(old.mentions) ? old.mentions : 0;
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
    const held = state.channels;
    state.channels = new Map();
    for (const record of Array.isArray(body.channels) ? body.channels : []) {
      if (!isChannelRecord(record)) continue;
      const old = held.get(record.id);
      record.mentions = old && Number.isInteger(old.mentions) ? old.mentions : 0;
      state.channels.set(record.id, record);
    }
  }

  // The conversation list's fetch of one channel; a 404 drops the conversation.
  async function fetchChannel(id) {
    let fresh;
    try {
      fresh = await bridge.api('GET', 'channels/' + id);
    } catch (error) {
      if (error && error.status === 404) {
        state.channels.delete(id);
        state.channelKeys.delete(id);
        return null;
      }
      throw error;
    }
    if (!isChannelRecord(fresh)) return null;
    const old = state.channels.get(fresh.id);
    if (old && (old.key_version !== fresh.key_version ||
        (Array.isArray(old.envelopes) ? old.envelopes.length : 0) !== (Array.isArray(fresh.envelopes) ? fresh.envelopes.length : 0))) {
      state.channelKeys.delete(fresh.id);
    }
    return keepChannel(fresh);
  }

  // The live sync's directory read: adds or replaces people, then reviews every pin.
  async function refreshDirectory() {
    const reply = await bridge.api('GET', 'directory');
    for (const record of isObject(reply) && Array.isArray(reply.users) ? reply.users : []) putUser(record);
    await reviewPins();
  }

  // ============================================================================================
  // Trust on first use and identity lookup

  const UNDER_WARNING = ['reset', 'mismatch'];
  const fingerprints = new Map();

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

  // A record's trust holds only for the identity it was reviewed with.
  function trustOf(user) {
    if (!hasIdentity(user)) return 'none';
    return user.reviewedAs === identityTag(user.identity) ? user.trust : 'unreviewed';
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

  // What a dialog shows of a person: the identity as reviewed, or null when it is not current.
  function shownIdentity(user) {
    if (!hasIdentity(user) || user.reviewedAs !== identityTag(user.identity) || typeof user.fingerprint !== 'string') return null;
    return { tag: user.reviewedAs, version: user.identity.version, fp: user.fingerprint };
  }

  // Pins exactly the identity that was shown; false when the person's keys changed meanwhile.
  function pinShown(userId, shown, verified) {
    const current = state.users.get(userId);
    if (!shown || !hasIdentity(current) || identityTag(current.identity) !== shown.tag) return false;
    const old = pinFor(userId);
    const seen = {};
    if (old) {
      if (isObject(old.seen)) Object.assign(seen, old.seen);
      else seen[old.v] = old.fp;
    }
    seen[shown.version] = shown.fp;
    state.pins[userId] = { v: shown.version, fp: shown.fp, verified: verified, seen: seen };
    current.fingerprint = shown.fp;
    current.reviewedAs = shown.tag;
    current.trust = verified ? 'verified' : 'ok';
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
      const current = state.users.get(s.user.id);
      return !s.identity || !hasIdentity(current) || identityTag(current.identity) !== s.identity.tag;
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
        return await lc.unwrapKey({
          envelope: envelope, channelId: channel.uid, recipientId: state.me.id, myEcdh: state.keys.ecdh, wrapperSign: signer.sign,
        });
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

  async function wrapFor(userId, channel, key, version) {
    const user = state.users.get(userId);
    const name = userName(userId);
    if (!hasIdentity(user)) throw new Error(name + ' has not set up Lumra Chat yet.');
    await reviewIfNeeded(user);
    if (trustOf(user) === 'mismatch') {
      throw new Error('The keys the server gave for ' + name + ' changed without a reset. Check their fingerprint before sharing anything.');
    }
    const pub = await lc.importPublic(user.identity);
    return lc.wrapKey({
      channelKey: key, channelId: channel.uid, version: version, recipientId: userId, recipientIdv: user.identity.version,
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
        if (untrustedMembers(channel).length) return;
        await rotateKey(channel, null, { ask: false });
      } catch (error) {
        rotationRetryAt.set(channelId, Date.now() + ROTATION_RETRY_MS);
        if (error && error.code === 'key_changed') await fetchChannel(channelId).catch(function () {});
      } finally {
        rotating.delete(channelId);
      }
    })();
  }

  async function ensureRotated(channel) {
    if (!channel.rotation_needed) return channel;
    if (!hasCurrentKey(channel)) throw new Error('You do not have this conversation\'s current key.');
    await reviewMembers(channel);
    const warned = untrustedMembers(channel);
    if (warned.length) await confirmNewKeys(warned);
    try {
      return await rotateKey(channel, null);
    } catch (error) {
      if (error && error.code === 'key_changed') return (await fetchChannel(channel.id)) || channel;
      throw error;
    }
  }

  async function rotateKey(channel, removeUserId, options) {
    const ask = !options || options.ask !== false;
    const members = memberIds(channel).filter(function (id) {
      return id !== removeUserId;
    });
    if (members.some(function (id) { return !hasIdentity(state.users.get(id)); })) {
      try {
        await refreshDirectory();
      } catch (e) {
        // The members without keys are owed the new version later.
      }
    }
    const remaining = members.filter(function (id) {
      return hasIdentity(state.users.get(id));
    });
    // The directory may have brought changed keys: whoever is now under a warning is asked about
    // (or, for the automatic rotation, stops it) before anything is wrapped for them.
    await reviewMembers(channel);
    const warned = untrustedMembers(channel, removeUserId);
    if (warned.length) {
      if (!ask) throw new Error('cancelled');
      await confirmNewKeys(warned);
    }
    const version = channel.key_version + 1;
    const key = await lc.newChannelKey();
    const envelopes = [];
    for (const id of remaining) envelopes.push(await wrapFor(id, channel, key, version));
    const rotation = { version: version, envelopes: envelopes };
    if (channel.kind !== 'direct') {
      const meta = await channelMeta(channel);
      if (!meta) throw new Error('The channel name could not be decrypted, so the key was not changed.');
      rotation.meta = await sealMeta(channel, key, version, meta);
    }
    const fresh = removeUserId !== null && removeUserId !== undefined
      ? await bridge.api('DELETE', 'channels/' + channel.id + '/members/' + removeUserId, { rotation: rotation })
      : await bridge.api('POST', 'channels/' + channel.id + '/keys', rotation);
    let map = state.channelKeys.get(channel.id);
    if (!map) {
      map = new Map();
      state.channelKeys.set(channel.id, map);
    }
    map.set(version, Promise.resolve(key));
    return keepChannel(fresh) || channel;
  }

  // ============================================================================================
  // Hand-over points for the parts of the page built on top of this script: the details panel,
  // the conversation list, the timeline, the composer, live sync, notifications, settings and
  // the dialogs that create conversations. Each is called where the page needs it and does
  // nothing (or the least the callers rely on) until its part lands.

  function renderDetails() {}
  function renderMe() {}
  function renderSidebar() {}
  function showList() {}
  function tickTyping() {}
  function refreshNotificationPermission() {}
  function countUnreadMentions() {}
  function fillEveryoneChannels() {}
  function shareWithInvitedEverywhere() {}
  function markReadIfDue() {}
  function openSettings() {}
  function newChannelDialog() {}
  function newMessageDialog() {}
  function mentionMenuOpen() {
    return false;
  }
  function mentionMenuKey() {}
  function closeMentionMenuSoon() {}
  function sendComposer() {}
  function editNewestOwn() {}
  function composerChanged() {}
  function addFiles() {}
  function loadOlderIfDue() {}
  function onChatFrame() {}
  function onResume() {}

  // The live socket: connecting, and the state the native side reports.
  function connectSocket() {
    bridge.socketConnect().catch(function (error) {
      console.warn('Lumra Chat: the live connection did not start', error);
    });
  }

  function reconnectScheduled() {
    return false;
  }

  function onSocketState(payload) {
    if (isObject(payload) && typeof payload.state === 'string') state.socket = payload.state;
  }

  function selectChannel(id) {
    state.active = state.channels.has(id) ? id : null;
    if (state.active !== null) store(activeKey(), id);
  }

  function renderEmptyConversation() {
    state.active = null;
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

  function stickToBottom() {
    const timeline = $('timeline');
    timeline.scrollTop = timeline.scrollHeight;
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

  function draftKey(id) {
    return STORAGE_PREFIX + 'draft:' + id;
  }

  function unlocked() {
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
    const text = event.target.value;
    if (text === '') store(draftKey(state.active), undefined);
    else store(draftKey(state.active), text);
  }

  function onShortcut(event) {
    if (!unlocked() || dialogStack.length || !(event.metaKey || event.ctrlKey)) return;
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
    if (!unlocked()) return;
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
    if (isObject(payload) && state.channels.has(payload.channel)) selectChannel(payload.channel);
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
    input.addEventListener('input', onComposerInput);
    input.addEventListener('blur', function () {
      setTimeout(closeMentionMenuSoon, MENTION_CLOSE_MS);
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
    timeline.addEventListener('scroll', function () {
      if (state.active !== null && state.active !== undefined && timeline.scrollTop < TOP_LOAD_PX) loadOlderIfDue(state.active);
      markReadIfDue();
    });
    $('filter').addEventListener('input', function (event) {
      state.filter = event.target.value;
      renderSidebar();
    });
    $('settings').addEventListener('click', function () {
      openSettings();
    });
    window.addEventListener('focus', markReadIfDue);
    document.addEventListener('visibilitychange', function () {
      if (document.visibilityState === 'visible') markReadIfDue();
    });
    document.addEventListener('keydown', onShortcut);
    bridge.listen('socket', onSocketState);
    bridge.listen('chat', onChat);
    listenForLink();
    bridge.listen('resume', function () {
      if (unlocked()) onResume();
    });
    bridge.listen('notification', onNotification);
    window.addEventListener('focus', refreshNotificationPermission);
    bridge.listen('menu', onMenu);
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
    toast: toast,
    explain: explain,
    userName: userName,
    channelKey: channelKey,
    publicKeys: publicKeys,
    channelTitle: channelTitleSync,
    otherMember: otherMember,
    selectChannel: selectChannel,
    stickToBottom: stickToBottom,
    hasCurrentKey: hasCurrentKey,
    confirmDialog: confirmDialog,
  };

  if (typeof window.LumraAppInternalsHook === 'function') {
    window.LumraAppInternalsHook({
      state: state, ICONS: ICONS, h: h, append: append, $: $, clear: clear, icon: icon,
      deviceKind: deviceKind, thisDevice: thisDevice, onThisDevice: onThisDevice, systemName: systemName, isWeb: isWeb,
      sameDay: sameDay, dayLabel: dayLabel, shortTime: shortTime, formatBytes: formatBytes, debounce: debounce,
      store: store, load: load, pinKey: pinKey, localKeysKey: localKeysKey, themeChoice: themeChoice, applyTheme: applyTheme,
      userName: userName, toast: toast, explain: explain, reportError: reportError, newReference: newReference,
      writtenForPeople: writtenForPeople,
      openDialog: openDialog, confirmDialog: confirmDialog, dialogStack: dialogStack, showGate: showGate, busy: busy,
      showSignedOut: showSignedOut, linkThisMac: linkThisMac, onLink: onLink, takeHandoff: takeHandoff,
      resumeWebLink: resumeWebLink, listenForLink: listenForLink,
      signIn: function () {
        return { pendingLink: pendingLink, handedVault: handedVault, handoffProblem: handoffProblem };
      },
      readLimits: readLimits, readPrefs: readPrefs, applyBootstrap: applyBootstrap, putUser: putUser, decorate: decorate,
      keepChannel: keepChannel, fetchChannel: fetchChannel, refreshDirectory: refreshDirectory,
      reviewPins: reviewPins, acceptNewKeys: acceptNewKeys, markVerified: markVerified, identityRecord: identityRecord,
      publicKeys: publicKeys, untrustedMembers: untrustedMembers, confirmNewKeys: confirmNewKeys, verifyDialog: verifyDialog,
      loadPins: loadPins, trustOf: trustOf,
      channelKey: channelKey, hasCurrentKey: hasCurrentKey, channelMeta: channelMeta, sealMeta: sealMeta,
      metaCacheKey: metaCacheKey, metaPending: metaPending, channelTitleSync: channelTitleSync, channelTopic: channelTopic,
      otherMember: otherMember, wrapFor: wrapFor, scheduleRotation: scheduleRotation, ensureRotated: ensureRotated,
      rotateKey: rotateKey, rotating: rotating, rotationRetryAt: rotationRetryAt,
      keptVault: keptVault, resolveKeys: resolveKeys, openPrevious: openPrevious, migrateKeys: migrateKeys,
      adoptKeys: adoptKeys, restoreLocalKeys: restoreLocalKeys, showNeedsKey: showNeedsKey, showRecovery: showRecovery,
      showMigrate: showMigrate, showReset: showReset, passwordField: passwordField,
      start: start, showStartFailure: showStartFailure, enterApp: enterApp, sortedChannels: sortedChannels,
      fitViewport: fitViewport, wire: wire,
      setHandedVault: function (vault) {
        handedVault = vault;
      },
      startup: function () {
        return { started: started, ticking: typingTicker !== null };
      },
    });
  }

  wire();
  start().catch(showStartFailure);
})();
