// Mentions, typing and the assistant

const TYPING_SEND_MS = 3000;
const MENU_LIMIT = 8;
const EVERYONE_WORDS = /(?:^|\s)@(?:channel|here|everyone)(?![A-Za-z0-9_])/;
const LUMRA_AI_MENTION = /(?:^|[^\p{L}\p{N}_@])@lumra\s?ai(?![\p{L}\p{N}_])/iu;
const MENU_TERM = /(?:^|\s)@([A-Za-z0-9_.'-]{0,30})$/;
const mentionPicks = new Map();
function forgetMentionPicks() {
  mentionPicks.clear();
}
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
