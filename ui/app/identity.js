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
  state.pkcs8 = opened.pkcs8;
  state.channelKeys.clear();
  const carried = [];
  let stored;
  try {
    for (const channel of Array.from(state.channels.values())) {
      const versions = [];
      const last = Number.isInteger(channel.key_version) ? channel.key_version : 0;
      for (let version = 1; version <= last; version++) {
        // Carried over, a current key from unchecked keys would look like my own.
        const key = version === last ? await trustedKey(channel, version) : await channelKey(channel, version);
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
    await keepLocalCopy(await lc.storeLocal(pkcs8, secret, state.me.id, record.version));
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
  const copy = await keptLocalCopy();
  if (!isObject(copy) || !isObject(state.identity) || copy.v !== state.identity.version) return false;
  let secret;
  try {
    secret = await bridge.deviceSecret();
  } catch (error) {
    // Without the secret the copy cannot be judged; it stays for a launch that has it.
    console.warn('Lumra Chat: the device secret is not available; asking Lumra for the key again', error);
    return false;
  }
  try {
    const opened = await lc.loadLocal(copy, secret, state.me.id);
    state.pkcs8 = opened.pkcs8;
    state.keys = opened.keys;
    state.channelKeys.clear();
    return true;
  } catch (error) {
    console.warn('Lumra Chat: the keys kept on this device would not open; asking Lumra for the key again', error);
    await forgetLocalCopy();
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
          await linkThisDevice('login');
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
        forgetHandoff();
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
