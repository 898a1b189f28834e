// call.js: voice and video calls, published as the global LumraCalls.
//
// Sections, in the order a reader meets them: the call session (starting, joining, the call
// frames, leaving, socket drops), peer connections and sealed signalling, incoming calls and
// call sounds, and the call stage with its media controls, which ends with LumraCalls.
//
// The script loads before app.js and reaches the application only through window.LumraApp,
// looked up at each use. Where LumraApp lacks a member this script needs, the call goes on
// without it (see `need`), and the console says once which member was missing.
//
// The page tests reach the script's inner functions through the test-only block at its end; the
// program's embedded copy of this file leaves that block out.
(function (root) {
  'use strict';

  const bridge = root.LumraBridge;
  const lc = root.LumraCrypto;

  const RING_MS = 45000;
  const RING_REPEAT_MS = 2200;
  const RINGBACK_REPEAT_MS = 6000;
  const CLOCK_MS = 1000;
  const SIGNAL_WINDOW_MS = 120000;
  const TILE_RATIO = 16 / 9;

  const SWITCH_TITLE = 'Switch calls';
  const SWITCH_TEXT = 'You are already on a call. Leave it and join this one?';
  const NO_MICROPHONE = 'Lumra Chat could not open the microphone.';
  const NO_CALL_KEY = 'You do not have this conversation\'s current key, so the call cannot start.';
  const NO_RING_KEY = 'You do not have this conversation\'s current key, so you cannot join.';
  const RECONNECTING = 'Lumra Chat is reconnecting. Try the call again in a moment.';
  const CALL_ENDED = 'The call ended.';
  const JOIN_FAILED = 'Could not join the call.';
  const NO_MEDIA_HERE = 'Lumra Chat cannot open a microphone here.';
  const CAMERA_FALLBACK = 'The camera is unavailable, so you joined with audio only.';
  const NEEDS_MICROPHONE = 'Lumra Chat needs the microphone. Allow it in your system settings, under Privacy, Microphone.';
  const NEEDS_CAMERA = 'Lumra Chat needs the camera. Allow it in your system settings, under Privacy, Camera.';
  const NO_SCREEN_SHARE = 'Screen sharing is not available here.';
  const SCREEN_FAILED = 'Lumra Chat could not share your screen.';
  const SIGNATURE_WARNING = 'dropped a call message that failed its signature check';
  const UNCHECKED_KEYS = ' is on the call with keys nobody here has checked, so the call does not connect to them. Check their fingerprint in Details.';

  const AUDIO = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
  const CALL_VIDEO = { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } };
  const LATER_CAMERA = { width: { ideal: 1280 }, height: { ideal: 720 } };

  let session = null;
  let starting = false;
  // The start or join whose capture is opening: {channelId, given}. `given` is set when the call
  // is given up meanwhile (a hang-up, a failed start-up, the channel's removal).
  let opening = null;
  let refSeq = 0;
  const abandoned = new Set();
  const incoming = new Map();
  let ringer = null;
  let soundCtx = null;

  // ============================================================================================
  // Reaching the application

  function app() {
    return root.LumraApp || null;
  }

  function appState() {
    const a = app();
    return a && a.state ? a.state : null;
  }

  const reportedMissing = new Set();

  // A member of LumraApp, or null (said once on the console) when the application lacks it.
  function need(name) {
    const a = app();
    if (a && typeof a[name] === 'function') return a[name];
    if (!reportedMissing.has(name)) {
      reportedMissing.add(name);
      console.warn('Lumra Chat calls: the application has no ' + name + '; going on without it');
    }
    return null;
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function myDevice() {
    const st = appState();
    return st && typeof st.device === 'string' ? st.device : '';
  }

  function myId() {
    const st = appState();
    return st && st.me ? st.me.id : null;
  }

  function channelOf(id) {
    const st = appState();
    return st && st.channels && typeof st.channels.get === 'function' ? st.channels.get(id) || null : null;
  }

  function toast(message, tone) {
    const fn = need('toast');
    if (fn) fn(message, tone);
  }

  function userName(id) {
    const fn = need('userName');
    return fn ? fn(id) : 'Someone';
  }

  function otherMember(channel) {
    const fn = need('otherMember');
    return fn ? fn(channel) : null;
  }

  function renderHeader() {
    const fn = need('renderHeader');
    if (fn) fn();
  }

  function hasCurrentKey(channel) {
    const fn = need('hasCurrentKey');
    return fn ? Boolean(fn(channel)) : false;
  }

  // The channel's notification level by the application's rule; without it every call rings.
  function effectiveNotify(channel) {
    const fn = need('effectiveNotify');
    return fn ? fn(channel) : 'all';
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function icon(name) {
    const fn = need('icon');
    return fn ? fn(name) : null;
  }

  // The user's avatar as the application draws it, or an empty node without it.
  function avatar(userId, size) {
    const fn = need('avatar');
    return fn ? fn(userId, size) : document.createTextNode('');
  }

  function send(frame) {
    return bridge.socketSend(frame);
  }

  // Settles once the native side has taken the frame or refused it.
  function sendQuietly(frame) {
    return send(frame).catch(function () {});
  }

  // ============================================================================================
  // Call session

  function newRef() {
    refSeq += 1;
    return 'call-' + refSeq;
  }

  function inCall(channelId) {
    return session !== null && session.channelId === channelId;
  }

  function start(channelId, video) {
    const channel = channelOf(channelId);
    const call = channel && isObject(channel.call) ? channel.call : null;
    return begin(channelId, call && call.id !== undefined && call.id !== null ? call.id : null, video);
  }

  function join(channelId, callId, video) {
    return begin(channelId, callId, video);
  }

  async function begin(channelId, callId, video) {
    if (starting) return;
    const wanted = callId === undefined || callId === null ? null : callId;
    if (session) {
      if (session.channelId === channelId && (wanted === null || session.callId === wanted)) return;
      // Without the key nothing could start: the call on now is not left for it.
      const target = channelOf(channelId);
      if (target && !hasCurrentKey(target)) {
        toast(NO_CALL_KEY, 'error');
        return;
      }
      const confirm = need('confirmDialog');
      if (!confirm || !(await confirm(SWITCH_TITLE, SWITCH_TEXT, 'Switch'))) return;
      // Another start may have opened the capture while the question was on screen.
      if (starting) return;
      leave();
    }
    const channel = channelOf(channelId);
    if (!channel) return;
    if (!hasCurrentKey(channel)) {
      toast(NO_CALL_KEY, 'error');
      return;
    }
    const attempt = { channelId: channelId, given: false };
    opening = attempt;
    starting = true;
    let stream;
    try {
      // A copy that merely exists is not enough: the key must open before the microphone does.
      const keyOf = need('channelKey');
      if (!keyOf || !(await keyOf(channel, channel.key_version))) {
        if (!attempt.given) toast(NO_CALL_KEY, 'error');
        return;
      }
      stream = await media(Boolean(video), attempt);
    } catch (error) {
      if (!attempt.given) toast(error && error.message ? error.message : NO_MICROPHONE, 'error');
      return;
    } finally {
      if (opening === attempt) {
        opening = null;
        starting = false;
      }
    }
    // Given up while the microphone opened: the capture closes at once and nothing is sent.
    if (attempt.given) {
      stopTracks(stream);
      return;
    }
    const ref = newRef();
    const cameraTrack = stream.getVideoTracks()[0] || null;
    const s = {
      channelId: channelId,
      callId: wanted,
      ref: ref,
      placed: wanted === null,
      local: stream,
      camera: cameraTrack,
      screen: null,
      muted: false,
      cameraOff: cameraTrack === null,
      peers: new Map(),
      inbound: new Map(),
      startedAt: Date.now(),
      minimized: false,
      live: false,
      ringing: null,
    };
    session = s;
    render();
    const frame = wanted !== null ? { type: 'call.join', call: wanted, ref: ref } : { type: 'call.start', channel: channelId, video: Boolean(video), ref: ref };
    try {
      await send(frame);
    } catch (error) {
      if (session === s) {
        toast(RECONNECTING, 'error');
        teardown();
      }
    }
  }

  function onJoined(frame) {
    const call = isObject(frame.call) ? frame.call : null;
    if (abandoned.has(frame.ref)) {
      abandoned.delete(frame.ref);
      if (call) sendQuietly({ type: 'call.leave', call: call.id });
      return;
    }
    const s = session;
    if (!s || frame.ref !== s.ref || !call) return;
    if (!s.chimedJoin) {
      s.chimedJoin = true;
      chime('join');
    }
    s.callId = call.id;
    s.live = true;
    dismiss(call.id);
    syncParticipants(call, true);
    if (session === s && s.placed && !s.hadCompany) {
      const channel = channelOf(s.channelId);
      if (channel && channel.kind === 'direct') startRingback();
    }
    renderHeader();
  }

  function syncParticipants(record, initiate) {
    const s = session;
    if (!s || !isObject(record) || !Array.isArray(record.participants)) return;
    const mine = myDevice();
    const present = new Set();
    const listed = new Map();
    const doubtful = new Set();
    for (const p of record.participants) {
      if (!isObject(p) || typeof p.device !== 'string' || p.device === mine) continue;
      present.add(p.device);
      if (listed.has(p.device) && listed.get(p.device) !== p.user) doubtful.add(p.device);
      else listed.set(p.device, p.user);
    }
    // A device the list gives to two people speaks for neither.
    for (const device of doubtful) listed.delete(device);
    s.listed = listed;
    if (initiate) {
      for (const entry of listed) if (mayTalk(s, entry[0], entry[1])) ensurePeer(entry[0], entry[1], true);
    }
    // A peer goes with its device, and when the list now gives the device to someone else.
    for (const entry of Array.from(s.peers)) {
      if (listed.get(entry[0]) !== entry[1].user) {
        closePeer(entry[1]);
        s.peers.delete(entry[0]);
      }
    }
    let arrived = false;
    let went = false;
    if (s.present) {
      for (const d of present) if (!s.present.has(d)) arrived = true;
      for (const d of s.present) if (!present.has(d)) went = true;
    }
    s.present = present;
    if (present.size > 0) {
      s.hadCompany = true;
      stopRingback();
    } else if (s.hadCompany) {
      const channel = channelOf(s.channelId);
      if (channel && channel.kind === 'direct') {
        toast(userName(otherMember(channel)) + ' left the call.');
        leave();
        return;
      }
    }
    if (arrived) chime('join');
    else if (went) chime('leave');
    render();
  }

  function onCallState(frame) {
    if (!isObject(frame)) return;
    const call = isObject(frame.call) ? frame.call : null;
    const me = myId();
    for (const entry of Array.from(incoming)) {
      if (entry[1].channel !== frame.channel) continue;
      const answeredElsewhere = call !== null && Array.isArray(call.participants) &&
        call.participants.some(function (p) {
          return isObject(p) && p.user === me;
        });
      if (call === null || call.id !== entry[0] || answeredElsewhere) dismiss(entry[0]);
    }
    const s = session;
    if (!s || s.channelId !== frame.channel) return;
    if (call === null || (s.callId !== null && call.id !== s.callId)) {
      if (s.callId !== null) {
        toast(CALL_ENDED);
        teardown();
      }
      return;
    }
    if (call.id === s.callId) {
      s.live = true;
      syncParticipants(call, false);
      render();
    }
  }

  function onDeclined(frame) {
    if (frame.user === myId()) {
      dismiss(frame.call);
      return;
    }
    const s = session;
    if (!s || s.callId === null || s.callId !== frame.call) return;
    toast(userName(frame.user) + ' declined.');
    const channel = channelOf(s.channelId);
    if (channel && channel.kind === 'direct' && s.peers.size === 0) leave();
  }

  function onEvent(frame) {
    if (!isObject(frame)) return;
    if (frame.type === 'call.ring') onRing(frame);
    else if (frame.type === 'call.declined') onDeclined(frame);
    else if (frame.type === 'call.joined') onJoined(frame);
    else if (frame.type === 'signal') onSignal(frame);
  }

  function onError(frame) {
    const s = session;
    if (!s || !isObject(frame) || typeof frame.ref !== 'string' || frame.ref !== s.ref) return false;
    toast(typeof frame.message === 'string' && frame.message ? frame.message : JOIN_FAILED, 'error');
    teardown();
    return true;
  }

  // Gives up the start or join whose capture is opening (of that channel, when one is named).
  function giveUpOpening(channelId) {
    if (!opening || (channelId !== undefined && opening.channelId !== channelId)) return;
    opening.given = true;
    opening = null;
    starting = false;
  }

  function stopTracks(stream) {
    for (const track of stream.getTracks()) track.stop();
  }

  // Settles once the leave frame, when there is one, has been handed to the native side.
  function leave() {
    giveUpOpening();
    const s = session;
    if (!s) return Promise.resolve();
    if (s.callId === null) abandoned.add(s.ref);
    teardown();
    if (s.callId !== null) return sendQuietly({ type: 'call.leave', call: s.callId });
    return Promise.resolve();
  }

  function teardown() {
    const s = session;
    if (!s) return;
    stopRingback();
    if (s.callId !== null) chime('leave');
    for (const peer of s.peers.values()) closePeer(peer);
    stopTracks(s.local);
    if (s.screen) s.screen.stop();
    if (s.clock) clearInterval(s.clock);
    if (s.resize) s.resize.disconnect();
    session = null;
    render();
    renderHeader();
  }

  function socketLost() {
    if (session) session.needsRejoin = true;
  }

  function socketBack() {
    const s = session;
    if (!s || !s.needsRejoin || s.callId === null) return;
    s.needsRejoin = false;
    s.ref = newRef();
    sendQuietly({ type: 'call.join', call: s.callId, ref: s.ref });
  }

  function channelGone(channelId) {
    giveUpOpening(channelId);
    if (session && session.channelId === channelId) teardown();
  }

  // ============================================================================================
  // Peer connections and sealed signalling

  function signalItem(callId, fromDevice, toDevice) {
    return callId + '|' + fromDevice + '|' + toDevice;
  }

  function ensurePeer(device, user, initiator) {
    const s = session;
    if (!s) return null;
    if (s.peers.has(device)) return s.peers.get(device);
    const st = appState();
    const pc = new RTCPeerConnection({ iceServers: st && Array.isArray(st.ice) ? st.ice : [], bundlePolicy: 'max-bundle' });
    const peer = {
      device: device,
      user: user,
      pc: pc,
      polite: myDevice() > device,
      makingOffer: false,
      ignoreOffer: false,
      stream: null,
      seqOut: 0,
      seqIn: 0,
      // The sender's clock on signals taken from the device: the latest, and the first of the
      // count now running (a device that restarts counts from 1 again).
      lastTs: 0,
      countSince: 0,
      // What the device says of its own microphone and picture (media-state signals).
      remote: { muted: false, video: true, screen: false },
      outbound: Promise.resolve(),
      connection: 'new',
      tile: null,
      tracksAdded: false,
      call: s,
    };
    s.peers.set(device, peer);
    pc.addEventListener('negotiationneeded', async function () {
      try {
        peer.makingOffer = true;
        await pc.setLocalDescription();
        signal(peer, { d: pc.localDescription.toJSON() });
        signal(peer, { m: mediaState(s) });
      } catch (error) {
        console.warn('offer', error);
      } finally {
        peer.makingOffer = false;
      }
    });
    pc.addEventListener('icecandidate', function (event) {
      if (event.candidate) signal(peer, { c: event.candidate.toJSON() });
    });
    pc.addEventListener('track', function (event) {
      const named = event.streams && event.streams[0] ? event.streams[0] : null;
      const stream = named || peer.stream || new MediaStream();
      if (!named && stream.getTracks().indexOf(event.track) < 0) stream.addTrack(event.track);
      peer.stream = stream;
      event.track.addEventListener('mute', render);
      event.track.addEventListener('unmute', render);
      event.track.addEventListener('ended', render);
      render();
    });
    pc.addEventListener('connectionstatechange', function () {
      peer.connection = pc.connectionState;
      if (pc.connectionState === 'failed' && typeof pc.restartIce === 'function') pc.restartIce();
      render();
    });
    // The device's tile, with its person's name, is on the stage before any track of this
    // device goes on the connection.
    render();
    if (initiator) addTracks(peer);
    return peer;
  }

  function addTracks(peer) {
    if (peer.tracksAdded) return;
    peer.tracksAdded = true;
    const s = peer.call;
    for (const track of s.local.getTracks()) peer.pc.addTrack(track, s.local);
    if (s.screen) peer.pc.addTrack(s.screen, s.local);
  }

  function closePeer(peer) {
    try {
      peer.pc.close();
    } catch (error) {
      // already closed
    }
    if (peer.tile) peer.tile.remove();
    peer.tile = null;
  }

  // What this device sends: whether its microphone is muted, whether it shows a picture and
  // whether that picture is its screen.
  function mediaState(s) {
    return { muted: s.muted, video: Boolean(s.screen) || Boolean(s.camera && !s.cameraOff), screen: Boolean(s.screen) };
  }

  // Tells every peer this device's media state after a change of it.
  function announceMedia(s) {
    for (const peer of s.peers.values()) if (peer.tracksAdded) signal(peer, { m: mediaState(s) });
  }

  function signal(peer, body) {
    const s = peer.call;
    peer.outbound = peer.outbound.then(async function () {
      // A peer that was closed or replaced says nothing more.
      if (session !== s || s.callId === null || s.peers.get(peer.device) !== peer) return;
      try {
        const st = appState();
        const channel = channelOf(s.channelId);
        if (!channel) throw new Error('no channel record for the call');
        const keyOf = need('channelKey');
        const version = channel.key_version;
        const key = keyOf ? await keyOf(channel, version) : null;
        if (!key) return;
        peer.seqOut += 1;
        const payload = { s: peer.seqOut, ts: Date.now() };
        if (body.d) payload.d = body.d;
        else if (body.c) payload.c = body.c;
        else payload.m = body.m;
        const idv = st.identity.version;
        const sealed = await lc.seal({
          key: key, kind: 'signal', channelId: channel.uid, version: version, senderId: st.me.id, senderIdv: idv,
          itemId: signalItem(s.callId, myDevice(), peer.device), payload: payload, signPrivate: st.keys.sign,
        });
        await send({ type: 'signal', call: s.callId, to: peer.device, payload: { v: version, idv: idv, iv: sealed.iv, ct: sealed.ct, sig: sealed.sig } });
      } catch (error) {
        console.warn('signal', error);
      }
    });
  }

  function onSignal(frame) {
    const s = session;
    if (!s || s.callId === null || frame.call !== s.callId || typeof frame.from_device !== 'string') return;
    const before = s.inbound.get(frame.from_device) || Promise.resolve();
    s.inbound.set(frame.from_device, before.then(function () {
      return takeSignal(s, frame);
    }));
  }

  function isMember(channel, userId) {
    return Array.isArray(channel.members) && channel.members.some(function (m) {
      return isObject(m) && m.user === userId;
    });
  }

  // Whether this call talks with `device` as `user`'s: only a device of the call's own list,
  // for the member the list names. The server relays signals and could pass on those of any
  // device that holds a member's keys, though the call shows nobody else; nothing from a device
  // the stage does not show is answered, so no media goes to it.
  function mayTalk(s, device, user) {
    if (!s.listed || !s.listed.has(device) || s.listed.get(device) !== user) return false;
    const channel = channelOf(s.channelId);
    return Boolean(channel) && isMember(channel, user);
  }

  // Says once per call and person that the call is not connected to a device of theirs whose
  // keys nobody here has checked.
  function uncheckedKeys(s, user) {
    if (!s.keyWarned) s.keyWarned = new Set();
    if (s.keyWarned.has(user)) return;
    s.keyWarned.add(user);
    toast(userName(user) + UNCHECKED_KEYS, 'error');
  }

  async function takeSignal(s, frame) {
    if (session !== s) return;
    try {
      const channel = channelOf(s.channelId);
      if (!channel) throw new Error('no channel record for the call');
      const sealed = frame.payload;
      if (!isObject(sealed)) throw new Error('a signal without a payload');
      // Only a device on the call's own list, for the member listed with it and the user it
      // began with.
      const known = s.peers.get(frame.from_device);
      if (!mayTalk(s, frame.from_device, frame.from_user)) {
        console.warn('signal in', new Error('a signal from a device that is not on the call'));
        return;
      }
      if (known && known.user !== frame.from_user) {
        console.warn('signal in', new Error('a signal from someone who is not that device\'s user'));
        return;
      }
      const keyOf = need('channelKey');
      const key = keyOf ? await keyOf(channel, sealed.v) : null;
      if (!key) return;
      // Keys this device has pinned or checked, or its own: a device signing with keys under a
      // warning, or never seen here, is not connected.
      let signer;
      try {
        const lookUp = need('signalKeys');
        if (!lookUp) throw new Error('no public keys');
        signer = await lookUp(frame.from_user, sealed.idv);
      } catch (error) {
        console.warn('signal in', error);
        const code = error && error.message;
        if (session === s && (code === 'key-unchecked' || code === 'key-mismatch')) uncheckedKeys(s, frame.from_user);
        return;
      }
      let payload;
      try {
        payload = await lc.open({
          key: key, kind: 'signal', channelId: channel.uid, version: sealed.v, senderId: frame.from_user, senderIdv: sealed.idv,
          itemId: signalItem(s.callId, frame.from_device, myDevice()), iv: sealed.iv, ct: sealed.ct, sig: sealed.sig, signPublic: signer.sign,
        });
      } catch (error) {
        console.warn(SIGNATURE_WARNING);
        return;
      }
      if (session !== s || !isObject(payload)) return;
      if (typeof payload.ts !== 'number' || !(Math.abs(Date.now() - payload.ts) <= SIGNAL_WINDOW_MS)) return;
      if (typeof payload.s !== 'number' || !Number.isFinite(payload.s)) return;
      // The list may have changed while the signal opened.
      if (!mayTalk(s, frame.from_device, frame.from_user)) return;
      const offered = isObject(payload.d) && payload.d.type === 'offer';
      let peer = s.peers.get(frame.from_device) || null;
      // The first signal taken from a device begins its count.
      let newCount = !peer || peer.lastTs === 0;
      if (peer && !(payload.s > peer.seqIn)) {
        // Not a new number. Sealed before the latest signal taken, it is a replay. Sealed after
        // it, the device counts from the start again: it made a new connection for this device
        // (it restarted and rejoined). Its offer replaces the connection kept for the old one.
        if (!(payload.ts > peer.lastTs)) return;
        newCount = true;
        if (offered) {
          closePeer(peer);
          s.peers.delete(frame.from_device);
          peer = null;
        }
      }
      // Sealed before the count now running began: from the device's earlier connection.
      if (peer && !newCount && payload.ts < peer.countSince) return;
      if (!peer) peer = ensurePeer(frame.from_device, frame.from_user, false);
      if (newCount) peer.countSince = payload.ts;
      peer.seqIn = payload.s;
      peer.lastTs = Math.max(peer.lastTs, payload.ts);
      if (isObject(payload.d)) {
        const collides = offered && (peer.makingOffer || peer.pc.signalingState !== 'stable');
        peer.ignoreOffer = !peer.polite && collides;
        if (peer.ignoreOffer) return;
        await peer.pc.setRemoteDescription(payload.d);
        if (offered) {
          addTracks(peer);
          await peer.pc.setLocalDescription();
          signal(peer, { d: peer.pc.localDescription.toJSON() });
          signal(peer, { m: mediaState(s) });
        }
      } else if (isObject(payload.c)) {
        try {
          await peer.pc.addIceCandidate(payload.c);
        } catch (error) {
          if (!peer.ignoreOffer) console.warn('candidate', error);
        }
      } else if (isObject(payload.m)) {
        peer.remote = { muted: payload.m.muted === true, video: payload.m.video !== false, screen: payload.m.screen === true };
        render();
      }
    } catch (error) {
      console.warn('signal in', error);
    }
  }

  // ============================================================================================
  // Incoming calls and call sounds

  function onRing(frame) {
    const channel = channelOf(frame.channel);
    if (!channel) return;
    if (session && session.callId !== null && session.callId === frame.call) return;
    if (effectiveNotify(channel) === 'none') return;
    // One card per call: a repeated ring keeps the card already on screen.
    if (incoming.has(frame.call)) return;
    const caller = userName(frame.from);
    const line = caller + ' is calling';
    const titleFn = need('channelTitle');
    const kindText = frame.video ? 'video call' : 'voice call';
    const where = channel.kind === 'direct'
      ? (frame.video ? 'Video call' : 'Voice call')
      : '#' + (titleFn ? titleFn(channel) : '') + ' · ' + kindText;
    const card = el('div', 'incoming');
    card.setAttribute('role', 'alertdialog');
    card.setAttribute('aria-label', line);
    card.appendChild(avatar(frame.from));
    const text = el('div', 'incoming-text');
    text.appendChild(el('strong', null, line));
    text.appendChild(el('span', null, where));
    card.appendChild(text);
    const actions = el('div', 'incoming-actions');
    const callId = frame.call;
    const channelId = frame.channel;
    // A call in a conversation whose current key this device cannot open: the card says so, and
    // Join says why nothing starts, leaving the card to Decline.
    let locked = false;
    const lock = function () {
      if (locked) return;
      locked = true;
      text.appendChild(el('span', 'incoming-locked', NO_RING_KEY));
    };
    const joinable = function () {
      if (!locked) return true;
      toast(NO_CALL_KEY, 'error');
      return false;
    };
    if (!hasCurrentKey(channel)) {
      lock();
    } else {
      const keyOf = need('channelKey');
      Promise.resolve(keyOf ? keyOf(channel, channel.key_version) : null).then(function (key) {
        if (!key) lock();
      }, lock);
    }
    actions.appendChild(roundButton('round danger', 'Decline', 'Decline', 'leave', function () {
      decline(callId);
    }));
    const joinWithAudio = function () {
      if (!joinable()) return;
      dismiss(callId);
      join(channelId, callId, false);
    };
    actions.appendChild(roundButton('round ok', 'Join with audio', 'Join with audio', 'phone', joinWithAudio));
    actions.appendChild(roundButton('round ok', 'Join with video', 'Join with video', 'video', function () {
      if (!joinable()) return;
      dismiss(callId);
      // Who answers with video expects to see the call: its conversation opens once joined.
      join(channelId, callId, true).then(function () {
        const st = appState();
        if (!session || session.channelId !== channelId || session.callId !== callId || !st || st.active === channelId) return;
        const select = need('selectChannel');
        if (select) select(channelId);
      });
    }));
    card.appendChild(actions);
    const stack = document.getElementById('incoming');
    if (stack) stack.appendChild(card);
    const timer = setTimeout(function () {
      if (incoming.has(callId) && incoming.get(callId).card === card) dismiss(callId);
    }, RING_MS);
    const entry = { card: card, channel: channelId, timer: timer, answer: joinWithAudio, note: null };
    incoming.set(callId, entry);
    startRing();
    // The notification's Answer and Decline do what the card's buttons do, while this card rings.
    bridge.notify({ title: line, body: where, channel: channelId, sound: true, kind: 'call' }).then(function (id) {
      if (typeof id === 'string' && id) entry.note = id;
    }).catch(function () {});
    bridge.attention().catch(function () {});
  }

  function dismiss(callId) {
    const entry = incoming.get(callId);
    if (!entry) return;
    clearTimeout(entry.timer);
    entry.card.remove();
    incoming.delete(callId);
    stopRing();
  }

  function decline(callId) {
    dismiss(callId);
    sendQuietly({ type: 'call.decline', call: callId });
  }

  // An action on a notification (app.js passes on those that are not a message's): only a call
  // still ringing here owns one, matched by the notification's identifier; the rest are stale.
  function onNotificationAction(id, action) {
    if (typeof id !== 'string' || !id) return;
    for (const [callId, entry] of incoming) {
      if (entry.note !== id) continue;
      if (action === 'answer') {
        entry.answer();
      } else if (action === 'decline') {
        decline(callId);
      } else if (action === 'default') {
        const select = need('selectChannel');
        if (select && channelOf(entry.channel)) select(entry.channel);
      }
      return;
    }
  }

  function sounds() {
    const Context = root.AudioContext || root.webkitAudioContext;
    if (!soundCtx || soundCtx.state === 'closed') {
      if (!Context) throw new Error('no audio here');
      soundCtx = new Context();
    }
    if (soundCtx.state === 'suspended') {
      try {
        soundCtx.resume().catch(function () {});
      } catch (error) {
        // resuming is only a wish
      }
    }
    return soundCtx;
  }

  function unlockSound() {
    let done;
    try {
      done = sounds().state === 'running';
    } catch (error) {
      done = true;
    }
    if (done) {
      document.removeEventListener('pointerdown', unlockSound, true);
      document.removeEventListener('keydown', unlockSound, true);
    }
  }

  // One envelope through a gain node: [level, seconds after t] pairs, the first set, the rest ramped.
  function voice(ctx, out, freqs, t, stopAt, points) {
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(points[0][0], t + points[0][1]);
    for (let i = 1; i < points.length; i++) gain.gain.exponentialRampToValueAtTime(points[i][0], t + points[i][1]);
    gain.connect(out);
    for (const f of freqs) {
      const osc = ctx.createOscillator();
      osc.type = 'sine';
      osc.frequency.value = f;
      osc.connect(gain);
      osc.start(t);
      osc.stop(stopAt);
    }
  }

  function ringBeep(ctx, out) {
    const now = ctx.currentTime;
    const notes = [[880, now], [660, now + 0.28]];
    for (const note of notes) voice(ctx, out, [note[0]], note[1], note[1] + 0.26, [[0.0001, 0], [0.12, 0.02], [0.0001, 0.24]]);
  }

  function ringbackBurst(ctx, out) {
    const t = ctx.currentTime + 0.02;
    voice(ctx, out, [440, 480], t, t + 2.02, [[0.0001, 0], [0.05, 0.03], [0.05, 1.97], [0.0001, 2]]);
  }

  function startRing() {
    if (ringer) return;
    try {
      const ctx = sounds();
      const out = ctx.createGain();
      out.connect(ctx.destination);
      ringBeep(ctx, out);
      const timer = setInterval(function () {
        try {
          ringBeep(ctx, out);
        } catch (error) {
          // a silent beep
        }
      }, RING_REPEAT_MS);
      ringer = { out: out, timer: timer };
    } catch (error) {
      ringer = null;
    }
  }

  function stopRing() {
    if (incoming.size > 0 || !ringer) return;
    clearInterval(ringer.timer);
    try {
      ringer.out.disconnect();
    } catch (error) {
      // already disconnected
    }
    ringer = null;
  }

  function startRingback() {
    const s = session;
    if (!s || s.ringing) return;
    const channel = channelOf(s.channelId);
    const ringing = { timer: null, tone: null };
    ringing.timer = setTimeout(function () {
      if (session !== s || s.ringing !== ringing) return;
      toast((channel ? userName(otherMember(channel)) : 'They') + ' didn\'t answer.');
      leave();
    }, RING_MS);
    s.ringing = ringing;
    try {
      const ctx = sounds();
      const out = ctx.createGain();
      out.connect(ctx.destination);
      ringbackBurst(ctx, out);
      const timer = setInterval(function () {
        try {
          ringbackBurst(ctx, out);
        } catch (error) {
          // a silent burst
        }
      }, RINGBACK_REPEAT_MS);
      ringing.tone = { out: out, timer: timer };
    } catch (error) {
      ringing.tone = null;
    }
    render();
  }

  function stopRingback() {
    const s = session;
    if (!s || !s.ringing) return;
    const ringing = s.ringing;
    s.ringing = null;
    clearTimeout(ringing.timer);
    if (ringing.tone) {
      clearInterval(ringing.tone.timer);
      try {
        ringing.tone.out.disconnect();
      } catch (error) {
        // already disconnected
      }
    }
  }

  function chime(kind) {
    const st = appState();
    if (!st || !st.prefs || st.prefs.play_sound === false) return;
    try {
      const ctx = sounds();
      const notes = kind === 'join' ? [523.25, 783.99] : [783.99, 523.25];
      const now = ctx.currentTime;
      for (let i = 0; i < notes.length; i++) {
        const t = now + 0.02 + i * 0.13;
        voice(ctx, ctx.destination, [notes[i]], t, t + 0.34, [[0.0001, 0], [0.09, 0.015], [0.0001, 0.32]]);
      }
    } catch (error) {
      // no sound here
    }
  }

  // ============================================================================================
  // Call stage and media controls

  function devices() {
    return root.navigator && root.navigator.mediaDevices ? root.navigator.mediaDevices : null;
  }

  function canShareScreen() {
    const md = devices();
    return Boolean(md && typeof md.getDisplayMedia === 'function');
  }

  // `attempt` (optional) is the start it opens for; once that is given up, no audio-only retry.
  async function media(video, attempt) {
    const md = devices();
    if (!md || typeof md.getUserMedia !== 'function') throw new Error(NO_MEDIA_HERE);
    try {
      return await md.getUserMedia(video ? { audio: AUDIO, video: CALL_VIDEO } : { audio: AUDIO, video: false });
    } catch (error) {
      if (!video) throw new Error(NEEDS_MICROPHONE);
    }
    if (attempt && attempt.given) throw new Error(NO_MICROPHONE);
    toast(CAMERA_FALLBACK);
    return md.getUserMedia({ audio: AUDIO, video: false });
  }

  function toggleMute() {
    const s = session;
    if (!s) return;
    s.muted = !s.muted;
    for (const track of s.local.getAudioTracks()) track.enabled = !s.muted;
    announceMedia(s);
    render();
  }

  async function toggleCamera() {
    const s = session;
    if (!s) return;
    if (s.camera) {
      s.cameraOff = !s.cameraOff;
      s.camera.enabled = !s.cameraOff;
      announceMedia(s);
      render();
      return;
    }
    let stream;
    try {
      const md = devices();
      if (!md || typeof md.getUserMedia !== 'function') throw new Error(NO_MEDIA_HERE);
      stream = await md.getUserMedia({ video: LATER_CAMERA });
    } catch (error) {
      toast(NEEDS_CAMERA, 'error');
      return;
    }
    const track = stream.getVideoTracks()[0] || null;
    // The call may have ended, or got a camera, while the prompt was open: the late track goes.
    if (session !== s || s.camera || !track) {
      for (const t of stream.getTracks()) t.stop();
      return;
    }
    s.camera = track;
    s.cameraOff = false;
    s.local.addTrack(track);
    for (const peer of s.peers.values()) if (peer.tracksAdded) peer.pc.addTrack(track, s.local);
    announceMedia(s);
    render();
  }

  async function toggleScreen() {
    const s = session;
    if (!s) return;
    if (s.screen) {
      stopScreen();
      return;
    }
    if (!canShareScreen()) {
      toast(NO_SCREEN_SHARE, 'error');
      return;
    }
    s.screenSource = null;
    let display;
    try {
      display = await devices().getDisplayMedia({ video: true, audio: false });
    } catch (error) {
      console.warn('screen', error);
      // A cancelled picker or a refusal is the user's answer and needs no word; a capture
      // that broke does.
      const refused = error && error.name === 'NotAllowedError';
      if (session === s && !refused) toast(SCREEN_FAILED, 'error');
      return;
    }
    const track = display.getVideoTracks()[0] || null;
    if (session !== s || s.screen || !track) {
      for (const t of display.getTracks()) t.stop();
      return;
    }
    s.screen = track;
    s.screenStream = new MediaStream([track]);
    track.addEventListener('ended', function () {
      if (session === s && s.screen === track) stopScreen();
    });
    for (const peer of s.peers.values()) {
      if (!peer.tracksAdded) continue;
      const sender = peer.pc.getSenders().find(function (x) {
        return x.track && x.track.kind === 'video';
      });
      if (sender) sender.replaceTrack(track).catch(function (error) {
        console.warn('screen', error);
      });
      else peer.pc.addTrack(track, s.local);
    }
    announceMedia(s);
    render();
  }

  function stopScreen() {
    const s = session;
    if (!s || !s.screen) return;
    const track = s.screen;
    s.screen = null;
    s.screenStream = null;
    s.screenSource = null;
    track.stop();
    for (const peer of s.peers.values()) {
      for (const sender of peer.pc.getSenders()) {
        if (sender.track === track) sender.replaceTrack(s.camera || null).catch(function (error) {
          console.warn('screen', error);
        });
      }
    }
    announceMedia(s);
    render();
  }

  // The desktop's picker says what the user chose ("share": {kind "screen" or "window", name})
  // as the capture starts; the event and the capture's track may come in either order.
  function onShared(source) {
    const s = session;
    if (!s || !source || typeof source.name !== 'string') return;
    if (source.kind !== 'screen' && source.kind !== 'window') return;
    s.screenSource = { kind: source.kind, name: source.name };
    render();
  }

  // The banner's words for what is shared: the picker's name for it, else the capture's kind.
  function sharingText(s) {
    const source = s.screenSource;
    if (source && source.kind === 'window') return 'You are sharing the window \u201c' + source.name + '\u201d';
    if (source) return 'You are sharing \u201c' + source.name + '\u201d';
    let surface = '';
    try {
      surface = String((s.screen.getSettings() || {}).displaySurface || '');
    } catch (error) {
      surface = '';
    }
    return surface === 'window' ? 'You are sharing a window' : surface === 'browser' ? 'You are sharing a tab' : 'You are sharing your screen';
  }

  // `still`: a muted track counts too. The engine mutes a shared screen whose picture does not
  // change, though its last frame is what the screen shows.
  function liveVideoTracks(stream, still) {
    if (!stream) return [];
    return stream.getVideoTracks().filter(function (t) {
      return t.readyState === 'live' && (still || !t.muted) && t.enabled;
    });
  }

  function hasLiveVideo(stream) {
    return liveVideoTracks(stream).length > 0;
  }

  // The picture a tile shows: the newest live video track. A partner's stream keeps the track of
  // a share that ended without a camera to return to (its last frame frozen) next to the camera
  // added after it.
  function pictureTrack(stream, still) {
    const live = liveVideoTracks(stream, still);
    return live.length ? live[live.length - 1] : null;
  }

  function tile(kind, userId, stream, muted, label) {
    const node = el('div', kind === 'me' ? 'tile tile-me' : 'tile');
    const video = el('video');
    video.autoplay = true;
    video.playsInline = true;
    video.muted = true;
    video.setAttribute('playsinline', '');
    node.appendChild(video);
    let audio = null;
    if (kind !== 'me') {
      audio = el('audio');
      audio.autoplay = true;
      node.appendChild(audio);
    }
    const face = el('div', 'tile-face');
    face.appendChild(avatar(userId, 'xl'));
    node.appendChild(face);
    const name = el('span', 'tile-name');
    node.appendChild(name);
    // `picture`: "off" when the person says they show none (camera off, share ended), whatever
    // the track still carries; "screen" while they share their screen.
    let shown = null;
    node._update = function (nextStream, nextMuted, text, connecting, picture) {
      const source = nextStream || null;
      if (audio && audio.srcObject !== source) audio.srcObject = source;
      const track = picture === 'off' ? null : pictureTrack(source, picture === 'screen');
      if (track !== shown) {
        shown = track;
        video.srcObject = track ? new MediaStream([track]) : null;
      }
      video.hidden = !track;
      face.hidden = Boolean(track);
      name.textContent = text + (nextMuted ? ' (muted)' : '') + (connecting ? ' · connecting' : '');
    };
    node._update(stream, muted, label, false);
    return node;
  }

  function pixels(value) {
    const n = parseFloat(value);
    return Number.isFinite(n) ? n : 0;
  }

  // The best tile size for `count` tiles in a usable area, with one gap between columns and rows.
  function bestTile(count, width, height, gap) {
    let best = null;
    for (let columns = 1; columns <= count; columns++) {
      const rows = Math.ceil(count / columns);
      let w = (width - gap * (columns - 1)) / columns;
      let h = w / TILE_RATIO;
      if (h * rows + gap * (rows - 1) > height) {
        h = (height - gap * (rows - 1)) / rows;
        w = h * TILE_RATIO;
      }
      if (w > 0 && (best === null || w > best.width)) best = { width: w, height: h };
    }
    return best;
  }

  function layoutGrid() {
    const s = session;
    if (!s || !s.grid) return;
    const grid = s.grid;
    const count = grid.children.length;
    let style = null;
    try {
      style = getComputedStyle(grid);
    } catch (error) {
      style = null;
    }
    const gap = style ? pixels(style.columnGap) : 0;
    const width = grid.clientWidth - (style ? pixels(style.paddingLeft) + pixels(style.paddingRight) : 0);
    const height = grid.clientHeight - (style ? pixels(style.paddingTop) + pixels(style.paddingBottom) : 0);
    if (count === 0 || width <= 0 || height <= 0) return;
    const best = bestTile(count, width, height, gap);
    if (!best) return;
    grid.style.setProperty('--tile-w', Math.floor(best.width) + 'px');
    grid.style.setProperty('--tile-h', Math.floor(best.height) + 'px');
  }

  function clockText() {
    const s = session;
    const seconds = s ? Math.max(0, Math.floor((Date.now() - s.startedAt) / 1000)) : 0;
    const rest = seconds % 60;
    return Math.floor(seconds / 60) + ':' + (rest < 10 ? '0' : '') + rest;
  }

  function roundButton(className, title, label, iconName, action) {
    const button = el('button', className);
    button.type = 'button';
    if (title) button.title = title;
    button.setAttribute('aria-label', label);
    const glyph = iconName ? icon(iconName) : null;
    if (glyph) button.appendChild(glyph);
    button.addEventListener('click', action);
    return button;
  }

  function buildStage(s) {
    s.stage = el('div', 'call-stage');
    const head = el('header', 'call-head');
    const lock = el('span', 'call-lock');
    lock.title = 'End-to-end encrypted';
    const lockIcon = icon('lock');
    if (lockIcon) lock.appendChild(lockIcon);
    s.title = el('span', 'call-title');
    s.clockNode = el('span', 'call-clock');
    head.appendChild(lock);
    head.appendChild(s.title);
    head.appendChild(s.clockNode);
    s.grid = el('div', 'call-grid');
    s.meTile = tile('me', myId(), s.local, false, 'You');
    s.controls = el('div', 'call-controls');
    s.sharing = el('p', 'call-sharing');
    s.sharing.hidden = true;
    const screenIcon = icon('screen');
    if (screenIcon) s.sharing.appendChild(screenIcon);
    s.sharingText = el('span');
    s.sharing.appendChild(s.sharingText);
    s.stage.appendChild(head);
    s.stage.appendChild(s.sharing);
    s.stage.appendChild(s.grid);
    s.stage.appendChild(s.controls);
    if (typeof root.ResizeObserver === 'function') {
      s.resize = new root.ResizeObserver(function () {
        layoutGrid();
      });
      s.resize.observe(s.grid);
    }
    s.clock = setInterval(function () {
      if (session === s && s.clockNode) s.clockNode.textContent = clockText();
    }, CLOCK_MS);
  }

  function callTitle(s, channel) {
    let text;
    if (!channel) text = 'Call';
    else if (channel.kind === 'direct') text = userName(otherMember(channel));
    else {
      const titleFn = need('channelTitle');
      text = '#' + (titleFn ? titleFn(channel) : '');
    }
    return text + (s.live ? '' : ' · connecting');
  }

  function renderControls(s, here) {
    const controls = s.controls;
    while (controls.firstChild) controls.removeChild(controls.firstChild);
    controls.appendChild(roundButton('round' + (s.muted ? ' off' : ''), s.muted ? 'Unmute' : 'Mute', s.muted ? 'Unmute' : 'Mute',
      s.muted ? 'micOff' : 'mic', toggleMute));
    controls.appendChild(roundButton('round' + (s.cameraOff ? ' off' : ''), s.cameraOff ? 'Turn camera on' : 'Turn camera off', 'Camera',
      s.cameraOff ? 'videoOff' : 'video', toggleCamera));
    if (canShareScreen()) {
      controls.appendChild(roundButton('round' + (s.screen ? ' on' : ''), s.screen ? 'Stop sharing' : 'Share your screen', 'Share screen',
        'screen', toggleScreen));
    }
    if (here) {
      controls.appendChild(roundButton('round', s.minimized ? 'Expand' : 'Minimize', s.minimized ? 'Expand call' : 'Minimize call',
        s.minimized ? 'expand' : 'minimize', function () {
          if (session !== s) return;
          s.minimized = !s.minimized;
          render();
        }));
    } else {
      const go = el('button', 'pill', 'Go to call');
      go.type = 'button';
      go.addEventListener('click', function () {
        const select = need('selectChannel');
        if (select) select(s.channelId);
      });
      controls.appendChild(go);
    }
    controls.appendChild(roundButton('round danger', 'Leave call', 'Leave call', 'leave', leave));
  }

  function render() {
    const section = document.getElementById('call');
    if (!section) return;
    const s = session;
    if (!s) {
      section.hidden = true;
      while (section.firstChild) section.removeChild(section.firstChild);
      document.body.classList.remove('in-call');
      return;
    }
    const st = appState();
    const here = Boolean(st) && st.active === s.channelId;
    section.hidden = false;
    document.body.classList.add('in-call');
    section.className = 'call' + (s.minimized || !here ? ' minimized' : '');
    if (!s.stage) {
      buildStage(s);
      section.appendChild(s.stage);
      const stick = need('stickToBottom');
      if (stick) stick();
    }
    s.title.textContent = callTitle(s, channelOf(s.channelId));
    s.clockNode.textContent = clockText();
    s.sharing.hidden = !s.screen;
    s.sharingText.textContent = s.screen ? sharingText(s) : '';
    s.meTile._update(s.screen ? s.screenStream : s.local, s.muted, 'You', false, s.screen ? 'screen' : undefined);
    for (const peer of s.peers.values()) {
      const name = userName(peer.user);
      if (!peer.tile) peer.tile = tile('peer', peer.user, peer.stream, false, name);
      const picture = !peer.remote.video ? 'off' : peer.remote.screen ? 'screen' : undefined;
      peer.tile._update(peer.stream, peer.remote.muted, name, peer.connection !== 'connected', picture);
    }
    const tiles = [s.meTile];
    for (const peer of s.peers.values()) tiles.push(peer.tile);
    for (const t of tiles) if (t.parentNode !== s.grid) s.grid.appendChild(t);
    s.grid.dataset.count = String(s.grid.children.length);
    layoutGrid();
    if (!s.waiting) {
      s.waiting = el('p', 'call-waiting');
      s.stage.insertBefore(s.waiting, s.controls);
    }
    s.waiting.textContent = s.ringing ? 'Ringing…' : s.live ? 'Waiting for others to join…' : 'Connecting…';
    s.waiting.hidden = s.grid.children.length >= 2;
    renderControls(s, here);
  }

  function diagnostics() {
    const s = session;
    if (!s) return null;
    const peers = [];
    for (const peer of s.peers.values()) {
      const pc = peer.pc;
      peers.push({
        device: peer.device,
        polite: peer.polite,
        connection: pc.connectionState,
        signaling: pc.signalingState,
        ice: pc.iceConnectionState,
        receiving: pc.getReceivers().map(function (r) {
          return r.track ? r.track.kind + (r.track.muted ? ' (muted)' : '') : 'none';
        }),
        sending: pc.getSenders().map(function (x) {
          return x.track ? x.track.kind : 'none';
        }),
      });
    }
    return { call: s.callId, live: s.live, peers: peers };
  }

  // A page that goes away (a reload, a sign-out) leaves its call first, so that the others do not
  // keep its tile until the server's grace period ends.
  root.addEventListener('pagehide', leave);
  document.addEventListener('pointerdown', unlockSound, true);
  document.addEventListener('keydown', unlockSound, true);

  root.LumraCalls = {
    diagnostics: diagnostics,
    start: start,
    join: join,
    leave: leave,
    render: render,
    inCall: inCall,
    onCallState: onCallState,
    onEvent: onEvent,
    onError: onError,
    socketLost: socketLost,
    socketBack: socketBack,
    channelGone: channelGone,
    onShared: onShared,
    onNotificationAction: onNotificationAction,
  };

  // test-only: begin
  if (typeof root.LumraCallsInternalsHook === 'function') {
    root.LumraCallsInternalsHook({
      session: function () {
        return session;
      },
      starting: function () {
        return starting;
      },
      opening: function () {
        return opening;
      },
      refSeq: function () {
        return refSeq;
      },
      abandoned: abandoned, incoming: incoming,
      ringer: function () {
        return ringer;
      },
      RING_MS: RING_MS, TILE_RATIO: TILE_RATIO,
      begin: begin, teardown: teardown, syncParticipants: syncParticipants, onRing: onRing, dismiss: dismiss, decline: decline,
      onNotificationAction: onNotificationAction, startRing: startRing, stopRing: stopRing, startRingback: startRingback, stopRingback: stopRingback, chime: chime,
      sounds: sounds, unlockSound: unlockSound, ensurePeer: ensurePeer, addTracks: addTracks, closePeer: closePeer,
      signalItem: signalItem, signal: signal, onSignal: onSignal, mediaState: mediaState, media: media, toggleMute: toggleMute,
      toggleCamera: toggleCamera, toggleScreen: toggleScreen, stopScreen: stopScreen, onShared: onShared, hasLiveVideo: hasLiveVideo, tile: tile,
      bestTile: bestTile, layoutGrid: layoutGrid, clockText: clockText,
    });
  }
  // test-only: end
})(window);
