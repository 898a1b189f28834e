// Names, toasts and error wording: what the user reads when something fails.

const FORMER_STAFF = 'Former staff member';

function userName(id) {
  const user = state.users.get(id);
  return user && typeof user.name === 'string' ? user.name : FORMER_STAFF;
}

const TOAST_LEAVING_MS = 4200;
const TOAST_GONE_MS = 4600;

// A failure the user is told of as a toast, unless it is their own "cancel" of a confirmation.
function toastUnlessCancelled(error) {
  if (!(error && error.message === 'cancelled')) toast(explain(error), 'error');
}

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
