// Sign-in and device linking

let pendingLink = null;
let handedVault = null;
let handoffProblem = '';

// A sign-in starting over forgets the keys and the problem of the last hand-over.
function forgetHandoff() {
  handedVault = null;
  handoffProblem = '';
}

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
