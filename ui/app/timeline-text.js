// Timeline text: times, system sentences and the inline marks of message text.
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
