// The watch page: one WebRTC viewer of the engine's composed stream. Signalling and the
// operator's controls travel over one WebSocket to zeltrane-watch, which relays them to the
// engine; the page shows the engine's figures for this viewer ("peerState", "peerStats")
// beside its own decoder's. When zeltrane-watch publishes into a Janus room, the same
// signalling reaches Janus instead (the server subscribes for the page): the engine has no
// peer for this page, so its per-peer figures and tiers do not apply and are hidden.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const video = $('video');
  const figures = {};
  for (const dd of document.querySelectorAll('[data-figure]')) figures[dd.dataset.figure] = dd;

  const state = {
    clientId: null,
    janusRoom: null,
    enginePeers: null,
    limit: null,
    generation: 0,
    pc: null,
    remoteSet: null, // resolves once the offer is applied; candidates wait for it
    refused: null,
    closed: null,
    peerState: null,
    peerStats: null,
    local: null, // this browser's own receiving figures
    updates: 0,
    snapshot: null,
  };

  // The secret from the page's own address goes with the socket (after a reload at "/" the
  // cookie that the first load set stands in for it).
  const token = new URLSearchParams(location.search).get('token');
  const query = token ? `?token=${encodeURIComponent(token)}` : '';
  const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/signal${query}`);
  const send = (message) => socket.readyState === WebSocket.OPEN && socket.send(JSON.stringify(message));

  const rate = (bits) => (typeof bits === 'number' ? `${(bits / 1e6).toFixed(2)} Mbit/s` : '–');
  const show = (name, text) => {
    figures[name].textContent = text;
  };
  const status = (text) => {
    $('status').textContent = text;
  };
  const notice = (text) => {
    $('notice').hidden = !text;
    $('notice').textContent = text || '';
  };
  const result = (text, bad = false) => {
    $('control-result').textContent = text;
    $('control-result').classList.toggle('bad', bad);
  };

  function closePeer() {
    if (state.pc) state.pc.close();
    state.pc = null;
  }

  async function onOffer({ generation, sdp }) {
    closePeer();
    state.generation = generation;
    state.local = null; // the new connection's decoder starts from nothing
    state.refused = null;
    state.closed = null;
    notice('');
    const pc = new RTCPeerConnection({ iceServers: [] });
    state.pc = pc;
    pc.ontrack = ({ track, streams }) => {
      if (track.kind !== 'video') return;
      video.srcObject = streams[0] || new MediaStream([track]);
      video.play().catch(() => {});
    };
    pc.onicecandidate = ({ candidate }) => {
      if (!candidate || !candidate.candidate) return;
      send({
        type: 'ice',
        generation,
        candidate: candidate.candidate,
        sdpMLineIndex: candidate.sdpMLineIndex,
        usernameFragment: candidate.usernameFragment,
      });
    };
    pc.onconnectionstatechange = () => show('connection', pc.connectionState);
    state.remoteSet = pc.setRemoteDescription({ type: 'offer', sdp });
    await state.remoteSet;
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    send({ type: 'answer', generation, sdp: pc.localDescription.sdp });
    const through = state.janusRoom === null ? '' : ` through Janus room ${state.janusRoom}`;
    status(`watching as ${state.clientId}${through}, generation ${generation}`);
  }

  async function onIce(message) {
    if (message.generation !== state.generation || !state.pc) return;
    const pc = state.pc;
    await state.remoteSet;
    await pc.addIceCandidate({ candidate: message.candidate, sdpMLineIndex: message.sdpMLineIndex, sdpMid: message.sdpMid ?? undefined });
  }

  function onState(detail) {
    state.peerState = detail;
    state.updates += 1;
    const delivery = detail.pacing && detail.pacing.delivery;
    show('tier', detail.tier || 'single stream');
    show('estimated', rate(detail.pacing ? detail.pacing.estimatedBitrate : null));
    show('received', rate(delivery ? delivery.receivedBitrate : null));
    show('framesSent', String(detail.encodedFramesSubmitted));
    show('connection', detail.connectionState);
    renderLosses();
  }

  function onStats(stats) {
    state.peerStats = stats;
    state.updates += 1;
    if (typeof stats.currentRoundTripTime === 'number') show('rtt', `${(stats.currentRoundTripTime * 1000).toFixed(1)} ms`);
    renderLosses();
  }

  function renderLosses() {
    const delivery = state.peerState && state.peerState.pacing && state.peerState.pacing.delivery;
    const parts = [];
    if (state.peerStats && typeof state.peerStats.packetsLost === 'number') parts.push(`${state.peerStats.packetsLost} packets`);
    if (delivery) parts.push(`${(delivery.lossFraction * 100).toFixed(1)} %`);
    if (parts.length) show('losses', parts.join(' · '));
  }

  // A viewer that the engine dropped for its delivery (a queue over its limit, too little
  // bandwidth) comes back by itself after the engine's 2 s cool-down, at most twice in 30 s
  // (the engine's own re-admission limit); other closings wait for the person.
  const kRetried = new Set(['rtxQueueLimit', 'pacingQueueLimit', 'peerQueueOrPrimaryChannelFailed', 'insufficientBandwidth', 'tierSwitchTimeout', 'transportClosed']);
  const retries = [];
  function retryLater(reason) {
    const now = Date.now();
    while (retries.length && now - retries[0] > 30000) retries.shift();
    if (!kRetried.has(reason) || retries.length >= 2) return false;
    retries.push(now);
    notice(`The engine dropped this viewer (${reason}); reconnecting…`);
    setTimeout(() => send({ type: 'reconnect' }), 2500);
    return true;
  }

  // The page asks for a peer once it is shown: a tab opened in the background takes none of
  // the engine's places until someone looks at it.
  let asked = false;
  function watchWhenVisible() {
    if (asked || !state.clientId || document.visibilityState !== 'visible') return;
    asked = true;
    send({ type: 'watch' });
  }
  document.addEventListener('visibilitychange', watchWhenVisible);

  function refusedText(reason) {
    if (/resource limit/.test(reason)) {
      return `Refused: the engine already serves its limit of ${state.limit} viewers (${reason}). Close another watch page, then press Reconnect.`;
    }
    return `Refused: ${reason}.`;
  }

  function onMessage(message) {
    switch (message.type) {
      case 'hello':
        state.clientId = message.clientId;
        state.limit = message.limit;
        state.janusRoom = message.janus ? message.janus.room : null;
        for (const element of document.querySelectorAll('[data-direct]')) element.hidden = state.janusRoom !== null;
        for (const element of document.querySelectorAll('[data-janus]')) element.hidden = state.janusRoom === null;
        show('route', state.janusRoom === null ? 'the engine directly' : `Janus room ${state.janusRoom}`);
        renderTiers(message.tiers);
        status(`connecting as ${message.clientId}…`);
        watchWhenVisible();
        break;
      case 'offer':
        onOffer(message).catch((error) => result(`offer: ${error.message}`, true));
        break;
      case 'ice':
        onIce(message).catch((error) => result(`candidate: ${error.message}`, true));
        break;
      case 'state':
        if (message.generation === state.generation) onState(message.state);
        break;
      case 'stats':
        if (message.generation === state.generation) onStats(message.stats);
        break;
      case 'closed':
        if (message.generation !== state.generation) break;
        state.closed = message.reason;
        closePeer();
        status(`stream closed (${message.reason})`);
        if (!retryLater(message.reason)) {
          notice(
            message.reason === 'connectTimeout'
              ? 'The stream did not connect in time, so its place was given back. Press Reconnect to try again.'
              : `The engine closed this viewer: ${message.reason}. Press Reconnect to watch again.`,
          );
        }
        break;
      case 'refused':
        state.refused = message.reason;
        status('refused');
        notice(refusedText(message.reason));
        break;
      case 'enginePeers':
        state.enginePeers = message.peers;
        show('enginePeers', message.peers.join(', ') || 'none');
        break;
      case 'error':
        result(message.message, true);
        break;
      case 'control':
        if (message.ok) result(`${message.action}: done`);
        else result(`${message.action}: ${message.error}`, true);
        for (const button of document.querySelectorAll('button')) button.disabled = false;
        break;
      case 'snapshot':
        state.snapshot = { width: message.width, height: message.height, sceneRevision: message.sceneRevision };
        $('snapshot-image').src = message.dataUrl;
        $('snapshot-caption').textContent = `${message.width}×${message.height}, scene revision ${message.sceneRevision}`;
        $('snapshot-figure').hidden = false;
        break;
    }
  }

  function renderTiers(tiers) {
    const box = $('tiers');
    box.textContent = '';
    for (const tier of tiers) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = tier;
      button.dataset.tier = tier;
      button.addEventListener('click', () => control({ type: 'tier', tier }));
      box.append(button);
    }
    if (!tiers.length) {
      box.textContent = 'No remote tiers in this launch document.';
      box.classList.add('dim');
    }
  }

  function control(message) {
    result(`${message.type}…`);
    send(message);
  }

  socket.addEventListener('message', (event) => onMessage(JSON.parse(event.data)));
  socket.addEventListener('close', ({ code, reason }) => {
    status(code === 1006 ? 'the watch server went away' : `the watch server closed this page: ${reason || code}`);
    closePeer();
  });
  $('swap').addEventListener('click', () => control({ type: 'swap' }));
  $('snapshot').addEventListener('click', () => control({ type: 'snapshot' }));
  $('overlay').addEventListener('submit', (event) => {
    event.preventDefault();
    control({ type: 'overlay', text: $('overlay-text').value });
  });
  $('reconnect').addEventListener('click', () => {
    state.refused = null;
    state.closed = null;
    notice('');
    asked = true;
    send({ type: 'reconnect' });
  });

  // This browser's own decoder figures, once a second.
  setInterval(async () => {
    if (!state.pc) return;
    const report = await state.pc.getStats();
    report.forEach((entry) => {
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') {
        state.local = {
          framesDecoded: entry.framesDecoded || 0,
          frameWidth: entry.frameWidth || 0,
          frameHeight: entry.frameHeight || 0,
          packetsLost: entry.packetsLost || 0,
        };
        show('framesDecoded', String(state.local.framesDecoded));
        if (state.local.frameWidth) show('size', `${state.local.frameWidth}×${state.local.frameHeight}`);
      }
    });
  }, 1000);

  // For tests and the curious: what the page knows.
  window.watch = {
    snapshot: () => ({
      clientId: state.clientId,
      janusRoom: state.janusRoom,
      enginePeers: state.enginePeers,
      generation: state.generation,
      refused: state.refused,
      closed: state.closed,
      notice: $('notice').hidden ? null : $('notice').textContent,
      updates: state.updates,
      peerState: state.peerState,
      peerStats: state.peerStats,
      local: state.local,
      videoWidth: video.videoWidth,
      videoHeight: video.videoHeight,
      snapshot: state.snapshot,
      snapshotSrc: $('snapshot-figure').hidden ? null : $('snapshot-image').src,
      controlResult: $('control-result').textContent,
      figures: Object.fromEntries(Object.entries(figures).map(([k, dd]) => [k, dd.textContent])),
    }),
  };
})();
