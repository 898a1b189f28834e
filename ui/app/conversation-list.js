// Conversation list

const CONNECTING_GRACE_MS = 800;
const SIDEBAR_SOON_MS = 30;
const SIDEBAR_ROWS_AT_ONCE = 120;
// How long one go at the rest of a long list may make rows: rows out of view cost little more
// than their making (their blocks are neither laid out nor painted), so a list of 1,000 is
// made whole in one go, below a long task.
const SIDEBAR_SLICE_MS = 40;
// A section's rows go in blocks of this many, each laid out and painted only near the view: a row
// changed in a long list lays out and paints its block, not the whole list.
const LIST_BLOCK_ROWS = 40;
const MENU_MARGIN_PX = 8;
const NOTIFICATIONS_DISMISSED = STORAGE_PREFIX + 'notifications-off-dismissed';
const metaLoading = new Set();
let openMenu = null;
let menuListeners = null;
let lastBadge = -1;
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
  filterChanged('');
}

// A new filter text: the pick goes back to the first match.
function filterChanged(text) {
  state.filter = text;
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
const sidebarView = { list: null, drawn: [], banner: null, bannerSig: '', sections: {}, none: null, rows: new Map(), inView: 0, namesHeld: false, namesWait: null, namesDeadline: null };

function sectionOf(title, action, label, emptyText) {
  const head = h('header', { class: 'conv-group-head' }, h('span', { text: title }),
    h('button', { class: 'icon-button small', type: 'button', title: label, 'aria-label': label, onclick: function () { action(); } }, icon('plus')));
  return {
    section: h('section', { class: 'conv-group' }, head),
    head: head,
    blocks: [],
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

// `rows` placed in the section's blocks in order, LIST_BLOCK_ROWS to a block; the blocks in use.
// A block keeps the height it last had while out of view, and is taken at its rows' least height
// until it was first drawn.
function rowBlocks(parts, rows) {
  const count = Math.ceil(rows.length / LIST_BLOCK_ROWS);
  while (parts.blocks.length < count) parts.blocks.push(h('div', { class: 'conv-block' }));
  const used = parts.blocks.slice(0, count);
  used.forEach(function (block, i) {
    const slice = rows.slice(i * LIST_BLOCK_ROWS, (i + 1) * LIST_BLOCK_ROWS);
    placeChildren(block, null, slice);
    const least = 'auto ' + slice.length * CONV_ROW_MIN_PX + 'px';
    if (block.style.containIntrinsicHeight !== least) block.style.containIntrinsicHeight = least;
  });
  return used;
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

function listFilter() {
  return String(state.filter || '').trim().toLowerCase();
}

// The conversations the list shows under `filter`, in its order.
function listedChannels(filter) {
  return sortedChannels().filter(function (c) {
    return filter === '' || channelTitleSync(c).toLowerCase().indexOf(filter) >= 0;
  });
}

function renderSidebar() {
  cancelSidebarSoon();
  const list = $('conversations');
  if (!list) return;
  const view = sidebarView;
  if (view.list !== list || view.drawn.some(function (node) { return node.parentNode !== list; })) {
    clear(list);
    answerRows(list);
    view.list = list;
    view.drawn = [];
    view.banner = null;
    view.rows = new Map();
    view.sections = {
      channel: sectionOf('Channels', newChannelDialog, 'New channel', 'Start a channel'),
      direct: sectionOf('Direct messages', newDirectDialog, 'New message', 'Message a teammate'),
    };
    view.none = h('p', { class: 'conv-none', text: 'No conversations match' });
    rowsWait.until = 0;
    rowsWait.done = false;
    // Measured once, at the first drawing, while the list is empty and costs little to lay out
    // (a list emptied later would have its old rows laid out away first).
    if (view.inView === 0) view.inView = rowsInView(list);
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
  const filter = listFilter();
  const shown = listedChannels(filter);
  // Rows whose conversation is gone or filtered out go first, so that they hold no place.
  const wanted = new Set();
  for (const c of shown) wanted.add(c.id);
  for (const entry of Array.from(view.rows.entries())) {
    if (wanted.has(entry[0])) continue;
    if (entry[1].node.parentNode) entry[1].node.parentNode.removeChild(entry[1].node);
    view.rows.delete(entry[0]);
  }
  // A long list made from nothing makes its first rows at once and the rest at the next frames,
  // each of which goes on making rows for a share of the frame. Only new rows count: rows made
  // again because a name opened never hold the rest back.
  const continuing = view.rows.size > 0;
  const began = performance.now();
  let made = 0;
  let more = false;
  const rowsOf = function (kind) {
    const rows = [];
    for (const channel of shown) {
      if (channel.kind !== kind) continue;
      let held = view.rows.get(channel.id);
      if (!held && (more || (made >= SIDEBAR_ROWS_AT_ONCE && !(continuing && performance.now() - began < SIDEBAR_SLICE_MS)))) {
        more = true;
        continue;
      }
      const sig = conversationRowSignature(channel);
      if (!held || held.sig !== sig) {
        if (!held) made++;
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
    placeChildren(parts.section, parts.head, !rows.length && filter === '' ? [parts.empty] : rowBlocks(parts, rows));
    top.push(parts.section);
  };
  if (filter === '' || channelRows.length) place(view.sections.channel, channelRows);
  if (filter === '' || directRows.length) place(view.sections.direct, directRows);
  if (filter !== '' && !channelRows.length && !directRows.length) top.push(view.none);
  placeChildren(list, null, top);
  view.drawn = top;
  // Names are opened a few at a time, the open conversation's first and then in the order of
  // the list, so that the rows in view and the open conversation are not kept waiting behind
  // a long list. While a long list is being made only the names of the rows the list shows are
  // asked for, and the rest once the whole list was on screen with them: opening them all takes
  // the main thread long enough to hold back the frames that make and show the remaining rows.
  const active = state.channels.get(state.active);
  queueNames((active ? [active] : []).concat(shown.slice(0, view.inView)));
  if (more) view.namesHeld = true;
  else if (view.namesHeld) releaseNamesAfterFrame();
  else queueNames(shown.concat(Array.from(state.channels.values())));
  openNamesSoon();
  // The rest of a long list made from nothing waits while those names open, once: each of
  // their steps needs the main thread between frames, which frames making rows would take (at
  // most ROWS_WAIT_MS).
  if (more && metaOpening > 0 && !rowsWait.done) holdRowsForNames();
  else if (more) renderSidebarSoon();
  updateBadge();
}

const ROWS_WAIT_MS = 150;
// `until`: when the wait of the list being made runs out (0 before it began); `done`: it ended.
const rowsWait = { timer: null, until: 0, done: false };

// However often the list is drawn meanwhile, the wait ends ROWS_WAIT_MS after it began.
function holdRowsForNames() {
  if (rowsWait.timer !== null) return;
  if (rowsWait.until === 0) rowsWait.until = performance.now() + ROWS_WAIT_MS;
  rowsWait.timer = setTimeout(rowsGoOn, Math.max(0, rowsWait.until - performance.now()));
}

function rowsGoOn() {
  if (rowsWait.timer === null) return;
  clearTimeout(rowsWait.timer);
  rowsWait.timer = null;
  rowsWait.done = true;
  // The names in view have opened (or the wait ran out): the rest of the rows at once.
  renderSidebar();
}

const META_AT_ONCE = 40;
// The style sheet's smallest row height.
const CONV_ROW_MIN_PX = 40;
// A hidden window gets no frames: the held names go after this long instead.
const NAMES_HIDDEN_MS = 250;
// However the first names went, the rest are asked for this long after the list was whole.
const NAMES_HELD_MAX_MS = 1500;

// At most how many rows `list` shows at once (as many as the window's height holds when the
// list has no height of its own yet).
function rowsInView(list) {
  const height = list.clientHeight > 0 ? list.clientHeight : window.innerHeight;
  return Math.ceil(Math.max(height, 0) / CONV_ROW_MIN_PX) + 1;
}

function queueNames(channels) {
  for (const channel of channels) {
    if (!metaPending(channel) || metaLoading.has(channel.id)) continue;
    metaLoading.add(channel.id);
    metaQueue.push(channel);
  }
}

// The names held back while a long list was made are asked for once the names asked for first
// have opened and a frame after the last drawing showed them (the last of them draws the list
// again, which comes back here), or after NAMES_HELD_MAX_MS however those went.
function releaseNamesAfterFrame() {
  const view = sidebarView;
  if (view.namesDeadline === null) view.namesDeadline = setTimeout(releaseNames, NAMES_HELD_MAX_MS);
  cancelNamesFrame();
  const wait = { frame: 0, timer: null };
  const next = function () {
    if (view.namesWait !== wait) return;
    cancelNamesFrame();
    if (metaOpening === 0) releaseNames();
  };
  wait.frame = requestAnimationFrame(function () {
    setTimeout(next, 0);
  });
  wait.timer = setTimeout(next, NAMES_HIDDEN_MS);
  view.namesWait = wait;
}

function cancelNamesFrame() {
  const wait = sidebarView.namesWait;
  if (!wait) return;
  cancelAnimationFrame(wait.frame);
  clearTimeout(wait.timer);
  sidebarView.namesWait = null;
}

function releaseNames() {
  const view = sidebarView;
  clearTimeout(view.namesDeadline);
  view.namesDeadline = null;
  if (!view.namesHeld) return;
  view.namesHeld = false;
  queueNames(listedChannels(listFilter()).concat(Array.from(state.channels.values())));
  openNamesSoon();
  for (const work of listShownWork.splice(0)) work();
}

// Runs `work` once the list is shown: at once, or when a long list being made is whole with
// the names of the rows in view opened (or NAMES_HELD_MAX_MS after it was whole).
const listShownWork = [];
function whenListShown(work) {
  if (sidebarView.namesHeld) listShownWork.push(work);
  else work();
}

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
      // The row shows its name at once (under a filter, which the name may change, the list is
      // drawn whole at the next frame).
      if (listFilter() === '') renderSidebarRows([id]);
      else renderSidebarSoon();
      if (metaOpening === 0) rowsGoOn();
      // The names held back while a long list was made wait for these to open.
      if (sidebarView.namesHeld && !listBeingMade()) releaseNamesAfterFrame();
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
// again when what it shows changed. Without a complete drawing, the whole list is drawn; a
// drawing already due at the next frame (a long list being made, a burst) makes the rows that
// are not there yet.
function renderSidebarRows(ids) {
  const view = sidebarView;
  const list = $('conversations');
  // Under a filter a changed name may change what matches: the list is drawn whole.
  if (!list || view.list !== list || view.drawn.some(function (node) { return node.parentNode !== list; }) || listFilter() !== '') {
    renderSidebar();
    return;
  }
  for (const id of ids) {
    const channel = state.channels.get(id);
    const held = view.rows.get(id);
    if (!channel) continue;
    if (!held) {
      if (listBeingMade()) continue;
      // A row that should be there and is not: the list is drawn whole.
      if (listFilter() === '') {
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

// `ids`, when given, are the only conversations whose rows may have changed (not their
// places): a read mark, someone's presence, a call. Whatever is asked before the next frame (or
// SIDEBAR_SOON_MS in a hidden window, which gets no frames) is drawn together then; a complete
// drawing asked for by anyone covers the rows.
const sidebarDue = { frame: 0, timer: null, whole: false, ids: new Set() };

function renderSidebarSoon(ids) {
  if (ids === undefined) sidebarDue.whole = true;
  else if (rowsWait.timer !== null) return;
  else for (const id of ids) sidebarDue.ids.add(id);
  if (sidebarDue.timer !== null || (!sidebarDue.whole && !sidebarDue.ids.size)) return;
  const run = function () {
    if (sidebarDue.timer === null) return;
    const whole = sidebarDue.whole;
    const due = Array.from(sidebarDue.ids);
    forgetSidebarDue();
    if (whole) renderSidebar();
    else renderSidebarRows(due);
  };
  sidebarDue.frame = requestAnimationFrame(run);
  sidebarDue.timer = setTimeout(run, SIDEBAR_SOON_MS);
}

function forgetSidebarDue() {
  sidebarDue.whole = false;
  sidebarDue.ids.clear();
  if (sidebarDue.timer === null) return;
  cancelAnimationFrame(sidebarDue.frame);
  clearTimeout(sidebarDue.timer);
  sidebarDue.timer = null;
}

// A drawing is due that makes the rows not there yet (and draws every row again).
function listBeingMade() {
  return (sidebarDue.timer !== null && sidebarDue.whole) || rowsWait.timer !== null;
}

function cancelSidebarSoon() {
  forgetSidebarDue();
  if (rowsWait.timer === null) return;
  clearTimeout(rowsWait.timer);
  rowsWait.timer = null;
}

// The direct conversations with `userId`, whose rows show their presence.
function directsWith(userId) {
  const ids = [];
  for (const channel of state.channels.values()) {
    if (channel.kind === 'direct' && otherMember(channel) === userId) ids.push(channel.id);
  }
  return ids;
}

function conversationRow(channel) {
  const unread = Number(channel.unread) > 0;
  let cls = 'conv-row';
  if (channel.id === state.active) cls += ' active';
  if (unread) cls += ' unread';
  if (effectiveNotify(channel) === 'none') cls += ' muted';
  let row;
  if (channel.kind === 'direct') {
    row = h('button', { class: cls, type: 'button' }, avatar(otherMember(channel), 'sm'), h('span', { class: 'conv-name', text: channelTitleSync(channel) }));
  } else {
    row = channelRowShell();
    row.className = cls;
    row.lastChild.textContent = channelTitleSync(channel);
  }
  if (channel.id === state.active) row.setAttribute('aria-current', 'true');
  if (channel.call) row.appendChild(h('span', { class: 'conv-call', title: 'Call in progress' }, icon('phone')));
  if (Number(channel.mentions) > 0) row.appendChild(h('span', { class: 'badge', text: String(channel.mentions) }));
  else if (unread) row.appendChild(h('span', { class: 'dot', 'aria-label': 'Unread' }));
  rowChannels.set(row, channel);
  return row;
}

// A channel's row is copied from one made once, then named (a long list makes hundreds).
let channelRowTemplate = null;

function channelRowShell() {
  if (!channelRowTemplate) channelRowTemplate = h('button', { class: 'conv-row', type: 'button' }, h('span', { class: 'conv-hash mark' }), h('span', { class: 'conv-name' }));
  return channelRowTemplate.cloneNode(true);
}

// The record each row was drawn from; the list answers its rows' clicks and menus itself.
const rowChannels = new WeakMap();
const listsAnswering = new WeakSet();

function answerRows(list) {
  if (listsAnswering.has(list)) return;
  listsAnswering.add(list);
  const channelOf = function (event) {
    const row = event.target instanceof Element ? event.target.closest('.conv-row') : null;
    return row && list.contains(row) ? rowChannels.get(row) : undefined;
  };
  list.addEventListener('click', function (event) {
    const channel = channelOf(event);
    if (channel) selectChannel(channel.id);
  });
  // A kept row outlives the record it was drawn from: the menu is made from the current one.
  list.addEventListener('contextmenu', function (event) {
    const channel = channelOf(event);
    if (!channel) return;
    event.preventDefault();
    openContextMenu(event, channelMenuItems(state.channels.get(channel.id) || channel));
  });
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
  const kept = takeFreshRecord(fresh).kept;
  renderSidebarSoon();
  if (state.active === kept.id) {
    renderHeader();
    renderDetails();
    renderComposerState();
  }
  if (kept.rotation_needed === true) scheduleRotation(kept.id);
  if (kept.everyone) fillEveryoneChannels(kept);
  if (kept.role === 'owner') shareWithInvited(kept);
  return kept;
}

// Keeps a fresh record from the server, whichever road it came by: a changed key version or
// set of copies empties the key cache, and a conversation read while this device held no copy
// of its current key holds records it could not open, so once the copy is here what was read
// is dropped and read again (at once when the conversation is open). Answers the kept record
// and whether it is read again.
function takeFreshRecord(fresh) {
  const old = state.channels.get(fresh.id);
  if (keysChanged(old, fresh)) state.channelKeys.delete(fresh.id);
  const hadKey = old ? hasCurrentKey(old) : true;
  const kept = keepChannel(fresh);
  const readAgain = Boolean(old) && !hadKey && hasCurrentKey(kept);
  if (readAgain) reloadConversation(kept.id);
  return { kept: kept, readAgain: readAgain };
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
      const taken = takeFreshRecord(fresh);
      if (taken.readAgain) continue;
      const kept = taken.kept;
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
    retryFailedPeople();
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
