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

// Each icon is made once and copied after (a long list draws one per row).
const iconTemplates = new Map();

// An icon's path, empty for a name it does not know.
function iconPath(name) {
  return Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '';
}

// An icon as a CSS image of its path, which the style sheet paints in the text's colour through
// a mask: the channel rows' mark, so that a list of a thousand rows copies, lays out and keeps no
// SVG in each of them.
function iconMask(name) {
  const path = iconPath(name);
  const svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16' fill='none' stroke='black' " +
    "stroke-width='1.5' stroke-linecap='round' stroke-linejoin='round'><path d='" + path + "'/></svg>";
  return 'url("data:image/svg+xml,' + encodeURIComponent(svg) + '")';
}

function icon(name, extra) {
  const key = name + '\u0001' + (extra || '');
  let template = iconTemplates.get(key);
  if (!template) {
    template = document.createElementNS(SVG_NS, 'svg');
    template.setAttribute('viewBox', '0 0 16 16');
    template.setAttribute('aria-hidden', 'true');
    template.setAttribute('class', extra ? 'icon ' + extra : 'icon');
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', iconPath(name));
    template.appendChild(path);
    iconTemplates.set(key, template);
  }
  return template.cloneNode(true);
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

// The desktop's own preference, as the shell reads it from the desktop ("dark", "light" or
// "none"); the web view's media query does not follow the desktop on every system.
let desktopScheme = 'none';

function applyTheme() {
  const choice = themeChoice();
  let dark = choice === 'dark';
  if (choice === 'system' && desktopScheme !== 'none') {
    dark = desktopScheme === 'dark';
  } else if (choice === 'system') {
    try {
      dark = window.matchMedia(DARK_QUERY).matches;
    } catch (e) {
      dark = false;
    }
  }
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  bridge.setTheme(choice).catch(function () {});
}

// What the shell tells of the desktop (the event "desktop" and `desktop()`): its scheme.
function followDesktop(record) {
  const scheme = record && (record.colorScheme === 'dark' || record.colorScheme === 'light') ? record.colorScheme : 'none';
  if (scheme === desktopScheme) return;
  desktopScheme = scheme;
  applyTheme();
}

// The calls script's published object, and a call into it that never throws.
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
