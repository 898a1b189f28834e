// Timeline order marks: where the server placed each sender's numbered messages, kept per conversation as items change.

// Each stream (a device's numbers, in id order) is judged by one rule: a message is out of
// order when an earlier message of its stream has a higher number or a later one a lower
// number, so both sides of a swap, and every message of a rotation, are marked, whichever of
// them moved. A message in order has messages missing before it when its number skips more than
// the sender's messages that did not open (deleted, locked) since the one before can stand for.
// Past a sync point not yet caught up on, what is missing may still come, so no gap is judged
// there; a missing message that comes later under its own id fills the gap and the mark goes.
//
// The book of a conversation holds, per sender, each stream's numbered items and the items that
// did not open, in id order (held items with ids stand in id order, see keepOrder). It is told
// of every item that enters, changes or leaves (index, removeItem), and a change judges again
// only the stretch of its stream it can move: between the nearest items on either side that are
// in order and stay so. Items in order bound what a change reaches: one stands above everything
// before it and below everything after it.
const ORDER_BOOK = Symbol('order marks');

function orderBook(entry) {
  let book = entry[ORDER_BOOK];
  if (!book) {
    book = { entries: new Map(), senders: new Map(), serial: 0 };
    Object.defineProperty(entry, ORDER_BOOK, { value: book });
  }
  return book;
}

// What the rule reads of an item: 'n' numbered, 'u' did not open, null neither (a reaction, a
// system event, an unsaved item, an opened message without a number).
function orderClass(item) {
  if (item.kind === 'reaction' || item.kind === 'system' || !isId(item.id)) return null;
  const p = item.payload;
  if (!p || item.deleted || item.error || item.rolledBack) return 'u';
  return p.sd ? 'n' : null;
}

// An item entered or changed: its place in the book follows what it now says.
function noteOrder(entry, item) {
  const book = orderBook(entry);
  const kind = orderClass(item);
  const p = item.payload;
  let held = book.entries.get(item);
  if (held && held.kind === kind && held.id === item.id && held.sender === item.sender &&
    (kind !== 'n' || (held.sd === p.sd && held.sq === p.sq))) return;
  if (held) unplace(book, held);
  if (!kind) {
    if (held) book.entries.delete(item);
    return;
  }
  if (!held) {
    // The serial orders items under one id (a server that repeats an id) as they came.
    held = { item: item, serial: book.serial++, kind: null, id: 0, sender: null, sd: null, sq: 0, out: false, gap: false };
    book.entries.set(item, held);
  }
  held.kind = kind;
  held.id = item.id;
  held.sender = item.sender;
  held.sd = kind === 'n' ? p.sd : null;
  held.sq = kind === 'n' ? p.sq : 0;
  held.out = false;
  held.gap = false;
  place(book, held);
}

// An item left the conversation.
function forgetOrder(entry, item) {
  const book = entry[ORDER_BOOK];
  const held = book ? book.entries.get(item) : null;
  if (!held) return;
  unplace(book, held);
  book.entries.delete(item);
}

// The item's mark for its row: 'b' out of order, 'g' messages missing before it, else ''.
function orderMark(entry, item) {
  const book = entry[ORDER_BOOK];
  const held = book ? book.entries.get(item) : null;
  if (!held || held.kind !== 'n') return '';
  if (held.out) return 'b';
  const settled = entry.syncFrom === null || entry.syncFrom === undefined ? Infinity : entry.syncFrom;
  return held.gap && held.id <= settled ? 'g' : '';
}

function senderBook(book, sender) {
  let own = book.senders.get(sender);
  if (!own) {
    own = { streams: new Map(), unopened: [] };
    book.senders.set(sender, own);
  }
  return own;
}

function beforeInBook(a, b) {
  return a.id < b.id || (a.id === b.id && a.serial < b.serial);
}

// How many of the list stand before `held`.
function countBefore(list, held) {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (beforeInBook(list[mid], held)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function place(book, held) {
  const own = senderBook(book, held.sender);
  if (held.kind === 'u') {
    const at = countBefore(own.unopened, held);
    own.unopened.splice(at, 0, held);
    unopenedMoved(own, held);
    return;
  }
  let stream = own.streams.get(held.sd);
  if (!stream) {
    stream = [];
    own.streams.set(held.sd, stream);
  }
  const at = countBefore(stream, held);
  stream.splice(at, 0, held);
  // The nearest items in order on either side that the new number leaves in order.
  let lo = at - 1;
  while (lo >= 0 && (stream[lo].out || stream[lo].sq > held.sq)) lo--;
  let hi = at + 1;
  while (hi < stream.length && (stream[hi].out || stream[hi].sq < held.sq)) hi++;
  judge(own, stream, lo, hi);
}

function unplace(book, held) {
  const own = book.senders.get(held.sender);
  if (held.kind === 'u') {
    const at = countBefore(own.unopened, held);
    own.unopened.splice(at, 1);
    unopenedMoved(own, held);
    return;
  }
  const stream = own.streams.get(held.sd);
  const at = countBefore(stream, held);
  stream.splice(at, 1);
  if (!stream.length) {
    own.streams.delete(held.sd);
    return;
  }
  // Taking a number away puts nothing out of order; what it held out of order lies between the
  // nearest items in order on either side.
  let lo = at - 1;
  while (lo >= 0 && stream[lo].out) lo--;
  let hi = at;
  while (hi < stream.length && stream[hi].out) hi++;
  judge(own, stream, lo, hi);
}

// Judges the stream's items between lo and hi (items in order, or the stream's ends, -1 and its
// length) again, and the gap of hi, whose message before it may have changed.
function judge(own, stream, lo, hi) {
  let low = hi < stream.length ? stream[hi].sq : Infinity;
  for (let i = hi - 1; i > lo; i--) {
    stream[i].out = stream[i].sq > low;
    if (stream[i].sq < low) low = stream[i].sq;
  }
  let high = lo >= 0 ? stream[lo].sq : -Infinity;
  for (let i = lo + 1; i < hi; i++) {
    if (stream[i].sq < high) stream[i].out = true;
    else high = stream[i].sq;
  }
  judgeGaps(own, stream, lo, Math.min(hi, stream.length - 1));
}

// The gaps of the items after `lo` (an item in order, or -1) up to `last`: an item in order
// is compared with the latest item before it that no earlier one outnumbers, which holds the
// highest number so far.
function judgeGaps(own, stream, lo, last) {
  let top = lo >= 0 ? stream[lo] : null;
  for (let i = lo + 1; i <= last; i++) {
    const held = stream[i];
    if (top && held.sq < top.sq) {
      held.gap = false;
      continue;
    }
    held.gap = Boolean(top) && !held.out && held.sq > top.sq + 1 + unopenedBetween(own, top, held);
    top = held;
  }
}

function unopenedBetween(own, from, to) {
  return countBefore(own.unopened, to) - countBefore(own.unopened, from);
}

// A message of the sender that did not open came or went: in each stream, the first item past
// it that no earlier one outnumbers may stand for it, or no longer, in its gap.
function unopenedMoved(own, held) {
  for (const stream of own.streams.values()) {
    const at = countBefore(stream, held);
    let lo = at - 1;
    while (lo >= 0 && stream[lo].out) lo--;
    let last = at;
    while (last < stream.length - 1 && stream[last].out) last++;
    if (at < stream.length) judgeGaps(own, stream, lo, last);
  }
}
