// The page side of a browser peer, loaded into Chromium from the test server. One
// RTCPeerConnection per page, as a viewer (answers an offer, shows the received video) or as
// a fake-camera sender (offers H.264 42e01f and the same two data channels the engine opens).
// Node drives it through window.peer and hears candidates and messages through bindings.
'use strict';

(() => {
  const notify = (kind, data) => {
    if (typeof window.__peerEvent === 'function') window.__peerEvent({ kind, data });
  };

  const state = {
    pc: null,
    channels: new Map(), // label -> RTCDataChannel
    messages: [], // {label, data, binary}
    channelEvents: [], // {label, event, ordered}
    states: [], // connectionState history
  };

  function track_channel(channel) {
    state.channels.set(channel.label, channel);
    const record = (event) => {
      state.channelEvents.push({ label: channel.label, event, ordered: channel.ordered });
      notify('channel', { label: channel.label, event, ordered: channel.ordered });
    };
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => record('open');
    channel.onclose = () => record('close');
    channel.onmessage = (message) => {
      const binary = typeof message.data !== 'string';
      const data = binary ? message.data.byteLength : message.data;
      state.messages.push({ label: channel.label, data, binary });
      notify('message', { label: channel.label, data, binary });
    };
    if (channel.readyState === 'open') record('open');
  }

  function make_connection() {
    const pc = new RTCPeerConnection({ iceServers: [] });
    state.pc = pc;
    pc.onicecandidate = ({ candidate }) => {
      if (!candidate || !candidate.candidate) return;
      notify('candidate', {
        candidate: candidate.candidate,
        sdpMLineIndex: candidate.sdpMLineIndex,
        sdpMid: candidate.sdpMid,
        usernameFragment: candidate.usernameFragment,
      });
    };
    pc.onconnectionstatechange = () => {
      state.states.push(pc.connectionState);
      notify('connectionState', pc.connectionState);
    };
    pc.ondatachannel = ({ channel }) => track_channel(channel);
    return pc;
  }

  // Viewer: receive-only video and whatever data channels the offerer opens.
  async function answer(offer_sdp) {
    const pc = state.pc || make_connection();
    pc.ontrack = ({ track, streams }) => {
      if (track.kind === 'audio') {
        // Played on an element of its own, so that the video element keeps its stream.
        const sound = new Audio();
        sound.srcObject = new MediaStream([track]);
        sound.play().catch(() => {});
        return;
      }
      const video = document.getElementById('video');
      video.srcObject = streams[0] || new MediaStream([track]);
      video.play().catch(() => {});
    };
    await pc.setRemoteDescription({ type: 'offer', sdp: offer_sdp });
    for (const transceiver of pc.getTransceivers()) {
      if (transceiver.receiver.track.kind === 'video') transceiver.direction = 'recvonly';
    }
    const local = await pc.createAnswer();
    await pc.setLocalDescription(local);
    return pc.localDescription.sdp;
  }

  // Sender: the fake camera through H.264 constrained baseline only, plus the engine's lanes.
  async function offer({ width = 640, height = 480, maxBitrate = 0 } = {}) {
    const pc = make_connection();
    const stream = await navigator.mediaDevices.getUserMedia({
      video: { width: { exact: width }, height: { exact: height }, frameRate: 30 },
      audio: false,
    });
    const [track] = stream.getVideoTracks();
    const transceiver = pc.addTransceiver(track, { direction: 'sendonly', streams: [stream] });
    const h264 = RTCRtpSender.getCapabilities('video').codecs.filter(
      (codec) =>
        codec.mimeType === 'video/H264' &&
        /profile-level-id=42e01f/.test(codec.sdpFmtpLine || '') &&
        /packetization-mode=1/.test(codec.sdpFmtpLine || ''),
    );
    if (h264.length === 0) throw new Error('this Chromium offers no H.264 42e01f');
    transceiver.setCodecPreferences(h264);
    if (maxBitrate > 0) {
      const parameters = transceiver.sender.getParameters();
      if (!parameters.encodings || parameters.encodings.length === 0) parameters.encodings = [{}];
      parameters.encodings[0].maxBitrate = maxBitrate;
      await transceiver.sender.setParameters(parameters);
    }
    track_channel(pc.createDataChannel('kvsDataChannel', { ordered: false }));
    track_channel(pc.createDataChannel('remoteInput', { ordered: true }));
    const local = await pc.createOffer();
    await pc.setLocalDescription(local);
    return pc.localDescription.sdp;
  }

  async function accept_answer(sdp) {
    await state.pc.setRemoteDescription({ type: 'answer', sdp });
  }

  async function add_candidate(candidate) {
    await state.pc.addIceCandidate(candidate);
  }

  function send(label, data) {
    const channel = state.channels.get(label);
    if (!channel || channel.readyState !== 'open') return false;
    if (typeof data === 'string') channel.send(data);
    else channel.send(new Uint8Array(data.binaryLength));
    return true;
  }

  // Sends text on label as fast as the channel takes it for ms milliseconds, waiting whenever
  // more than maxBuffered bytes sit unsent (the browser closes a channel whose buffer
  // overflows); stops early if the channel closes. Resolves to the number of messages sent.
  async function flood(label, text, ms, maxBuffered) {
    const channel = state.channels.get(label);
    if (!channel || channel.readyState !== 'open') return 0;
    const end = performance.now() + ms;
    let sent = 0;
    while (performance.now() < end && channel.readyState === 'open') {
      if (channel.bufferedAmount > maxBuffered) {
        await new Promise((resolve) => setTimeout(resolve, 1));
        continue;
      }
      try {
        channel.send(text);
      } catch {
        break;
      }
      sent += 1;
      // Let the page's own work (and the test's calls into it) run now and then.
      if (sent % 512 === 0) await new Promise((resolve) => setTimeout(resolve, 0));
    }
    return sent;
  }

  // One flat snapshot of what the viewer sees and what the transport carries.
  async function stats() {
    const pc = state.pc;
    const out = {
      connectionState: pc ? pc.connectionState : 'none',
      iceConnectionState: pc ? pc.iceConnectionState : 'none',
      framesDecoded: 0,
      framesReceived: 0,
      audioPacketsReceived: 0,
      audioLevel: 0,
      totalAudioEnergy: 0,
      frameWidth: null,
      frameHeight: null,
      bytesReceived: 0,
      headerBytesReceived: 0,
      packetsReceived: 0,
      packetsLost: 0,
      // Retransmitted media is a part of bytesReceived; padding never is.
      retransmittedBytesReceived: 0,
      freezeCount: 0,
      totalFreezesDuration: 0,
      framesDropped: 0,
      keyFramesDecoded: 0,
      nackCount: 0,
      pliCount: 0,
      transportBytesReceived: 0,
      transportBytesSent: 0,
      bytesSent: 0,
      headerBytesSent: 0,
      packetsSent: 0,
      retransmittedBytesSent: 0,
      roundTripTime: null,
      availableOutgoingBitrate: null,
      codec: null,
      localCandidateAddress: null,
      remoteCandidateAddress: null,
      timestamp: performance.timeOrigin + performance.now(),
    };
    if (!pc) return out;
    const report = await pc.getStats();
    const byId = new Map();
    report.forEach((entry) => byId.set(entry.id, entry));
    let pair = null;
    report.forEach((entry) => {
      if (entry.type === 'inbound-rtp' && entry.kind === 'audio') {
        out.audioPacketsReceived = entry.packetsReceived || 0;
        out.audioLevel = entry.audioLevel || 0;
        out.totalAudioEnergy = entry.totalAudioEnergy || 0;
      }
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') {
        out.framesDecoded = entry.framesDecoded || 0;
        out.framesReceived = entry.framesReceived || 0;
        out.frameWidth = entry.frameWidth ?? null;
        out.frameHeight = entry.frameHeight ?? null;
        out.bytesReceived = entry.bytesReceived || 0;
        out.headerBytesReceived = entry.headerBytesReceived || 0;
        out.packetsReceived = entry.packetsReceived || 0;
        out.packetsLost = entry.packetsLost || 0;
        out.retransmittedBytesReceived = entry.retransmittedBytesReceived || 0;
        out.freezeCount = entry.freezeCount || 0;
        out.totalFreezesDuration = entry.totalFreezesDuration || 0;
        out.framesDropped = entry.framesDropped || 0;
        out.keyFramesDecoded = entry.keyFramesDecoded || 0;
        out.nackCount = entry.nackCount || 0;
        out.pliCount = entry.pliCount || 0;
        if (entry.codecId && byId.has(entry.codecId)) out.codec = byId.get(entry.codecId).mimeType;
      } else if (entry.type === 'outbound-rtp' && entry.kind === 'video') {
        out.bytesSent = entry.bytesSent || 0;
        out.headerBytesSent = entry.headerBytesSent || 0;
        out.packetsSent = entry.packetsSent || 0;
        out.retransmittedBytesSent = entry.retransmittedBytesSent || 0;
      } else if (entry.type === 'transport') {
        out.transportBytesReceived = entry.bytesReceived || 0;
        out.transportBytesSent = entry.bytesSent || 0;
        if (entry.selectedCandidatePairId) pair = byId.get(entry.selectedCandidatePairId) || pair;
      }
    });
    if (!pair) {
      report.forEach((entry) => {
        if (entry.type === 'candidate-pair' && entry.nominated && entry.state === 'succeeded')
          pair = entry;
      });
    }
    if (pair) {
      out.roundTripTime = pair.currentRoundTripTime ?? null;
      out.availableOutgoingBitrate = pair.availableOutgoingBitrate ?? null;
      const local = byId.get(pair.localCandidateId);
      const remote = byId.get(pair.remoteCandidateId);
      out.localCandidateAddress = local ? local.address || local.ip || null : null;
      out.remoteCandidateAddress = remote ? remote.address || remote.ip || null : null;
    }
    return out;
  }

  // The current video frame as the viewer shows it, at the stream's own size, as a PNG data URL.
  function frame_png() {
    const video = document.getElementById('video');
    if (!video.videoWidth) return null;
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    canvas.getContext('2d').drawImage(video, 0, 0);
    return canvas.toDataURL('image/png');
  }

  function close() {
    if (state.pc) state.pc.close();
  }

  window.peer = {
    answer,
    offer,
    accept_answer,
    add_candidate,
    send,
    flood,
    stats,
    frame_png,
    close,
    channels: () =>
      [...state.channels.values()].map((c) => ({
        label: c.label,
        ordered: c.ordered,
        readyState: c.readyState,
      })),
    messages: () => state.messages.slice(),
    states: () => state.states.slice(),
  };
})();
