// Timeline rows: laying out an entry's items as rows and drawing the window of them in view.

const SELF_MENTIONS = ['channel', 'here', 'everyone'];
const LUMRA_AI = 'Lumra AI';
const GROUP_MS = 300000;
const NEAR_BOTTOM_PX = 120;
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
// A new run lays out from nothing.
function forgetLaidOutRows() {
  laidOutRows.length = 0;
}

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
    const flags = orderMark(entry, item) + (item.redated ? 't' : '');
    rows[count++] = markedRow(mark, 'msg', item, grouped, date, flags);
    lastAuthor = author;
    lastTime = date.getTime();
  }
  rows.length = count;
  return rows;
}

// The key of an item's own row (a message or a system event), as itemMark makes it.
function isItemRowKey(key) {
  return key.charAt(0) === 'i';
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
  // A window that neither follows nor reaches the end needs the rows only a little past it:
  // past its items' rows, which keep their keys whatever comes in (a day's row takes the key of
  // the day's first item, which an older page changes, and is found again among them).
  const near = !follow && !view.atEnd && view.keys.length
    ? { keys: new Set(view.keys.filter(isItemRowKey)), beyond: REVEAL_ROWS + WINDOW_SLACK } : null;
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
