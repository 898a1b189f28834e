// Timeline reactions: the reaction bar, the picker and taking a reaction back.

const QUICK_REACTIONS = ['\u{1F44D}', '\u2764\uFE0F', '\u{1F602}', '\u{1F389}', '\u{1F62E}', '\u{1F64F}'];

// The reactions to each message, as a scan of the items in their order would find them: the
// first of each sender's for an emoji counts. Only the reactions held under a message (see
// indexReaction) are read, when its row asks, so a drawing costs the rows drawn.
function reactionsFor(entry) {
  const out = new Map();
  const groups = entry.reactionsTo;
  return {
    get: function (to) {
      if (out.has(to)) return out.get(to);
      const group = groups ? groups.get(to) : undefined;
      const held = [];
      if (group) {
        for (const item of group) {
          if (item.kind !== 'reaction' || !isObject(item.payload) || item.payload.to !== to) continue;
          const kept = isId(item.id) ? entry.byId.get(item.id) : entry.byClient.get(item.client_id);
          if (kept === item) held.push(item);
        }
      }
      // The order of the items: saved ones by id, then unsaved ones as they came.
      held.sort(function (a, b) {
        const ia = isId(a.id);
        const ib = isId(b.id);
        return ia && ib ? a.id - b.id : ia === ib ? 0 : ia ? -1 : 1;
      });
      let byEmoji;
      for (const item of held) {
        if (item.deleted || item.failed) continue;
        const emoji = item.payload.r;
        if (typeof emoji !== 'string' || !emoji) continue;
        if (!byEmoji) byEmoji = new Map();
        if (!byEmoji.has(emoji)) byEmoji.set(emoji, []);
        const list = byEmoji.get(emoji);
        if (list.some(function (r) { return r.sender === item.sender; })) continue;
        list.push(item);
      }
      out.set(to, byEmoji);
      return byEmoji;
    },
  };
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
