// A Chromium page as a camera of the engine's input pool, and this test process as the
// parent that relays SDP and ICE between it and the engine's "input.*" commands and events.
// The camera's code is installed into an ordinary test page, beside the viewer's.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { fixtures } = require('./engine');

// Runs inside the page: window.camera with offer/answer/accept/addCandidate/stopVideo.
function install() {
  const state = { pc: null, stream: null };
  const notify = (data) => window.__cameraCandidate && window.__cameraCandidate(data);
  const h264 = () =>
    RTCRtpSender.getCapabilities('video').codecs.filter(
      (c) =>
        c.mimeType === 'video/H264' &&
        /profile-level-id=42e01f/.test(c.sdpFmtpLine || '') &&
        /packetization-mode=1/.test(c.sdpFmtpLine || ''),
    );
  async function connection(audio) {
    const pc = new RTCPeerConnection({ iceServers: [] });
    pc.onicecandidate = ({ candidate }) => {
      if (candidate && candidate.candidate) {
        notify({ candidate: candidate.candidate, index: candidate.sdpMLineIndex });
      }
    };
    state.pc = pc;
    state.stream = await navigator.mediaDevices.getUserMedia({
      video: { width: { exact: 640 }, height: { exact: 480 }, frameRate: 30 },
      audio,
    });
    return pc;
  }
  // maxBitrate (bit/s) caps the video encoding; 0 leaves it to the camera's estimate alone.
  const encodings = (maxBitrate) => (maxBitrate > 0 ? [{ maxBitrate }] : undefined);
  window.camera = {
    // The camera offers: H.264 42e01f only, Opus when audio is on.
    async offer(audio, maxBitrate = 0) {
      const pc = await connection(audio);
      for (const track of state.stream.getTracks()) {
        const video = track.kind === 'video';
        const init = { direction: 'sendonly', sendEncodings: video ? encodings(maxBitrate) : undefined };
        const transceiver = pc.addTransceiver(track, init);
        if (video) transceiver.setCodecPreferences(h264());
      }
      await pc.setLocalDescription(await pc.createOffer());
      return pc.localDescription.sdp;
    },
    // The same camera calling a receiver in this page directly (its baseline): offer, answer
    // and candidates pass inside the page; stats() then reads this call.
    async direct(maxBitrate = 0) {
      const pc = await connection(false);
      const viewer = new RTCPeerConnection({ iceServers: [] });
      state.viewer = viewer;
      pc.onicecandidate = ({ candidate }) => candidate && viewer.addIceCandidate(candidate);
      viewer.onicecandidate = ({ candidate }) => candidate && pc.addIceCandidate(candidate);
      const [track] = state.stream.getVideoTracks();
      const transceiver = pc.addTransceiver(track, { direction: 'sendonly', sendEncodings: encodings(maxBitrate) });
      transceiver.setCodecPreferences(h264());
      await pc.setLocalDescription(await pc.createOffer());
      await viewer.setRemoteDescription(pc.localDescription);
      await viewer.setLocalDescription(await viewer.createAnswer());
      await pc.setRemoteDescription(viewer.localDescription);
    },
    // The sending side's own figures: what its encoder aims at and has sent, and how many
    // packets came back to it (reports and feedback: it receives no media).
    async stats() {
      const out = { targetBitrate: 0, bytesSent: 0, framesSent: 0, packetsReceived: 0, at: Date.now() };
      if (!state.pc) return out;
      for (const s of (await state.pc.getStats()).values()) {
        if (s.type === 'outbound-rtp' && s.kind === 'video') {
          out.targetBitrate = s.targetBitrate || 0;
          out.bytesSent = s.bytesSent || 0;
          out.framesSent = s.framesSent || 0;
        }
        if (s.type === 'transport') out.packetsReceived = s.packetsReceived || 0;
        if (s.type === 'candidate-pair' && s.nominated) out.availableOutgoingBitrate = s.availableOutgoingBitrate;
      }
      return out;
    },
    // The engine offers: its receive-only video is answered with the camera's track.
    async answer(sdp) {
      const pc = await connection(false);
      await pc.setRemoteDescription({ type: 'offer', sdp });
      const [track] = state.stream.getVideoTracks();
      const transceiver = pc.getTransceivers().find((t) => t.receiver.track.kind === 'video');
      transceiver.direction = 'sendonly';
      await transceiver.sender.replaceTrack(track);
      await pc.setLocalDescription(await pc.createAnswer());
      return pc.localDescription.sdp;
    },
    accept: (sdp) => state.pc.setRemoteDescription({ type: 'answer', sdp }),
    addCandidate: (c) => state.pc.addIceCandidate(c),
    // The track ends: nothing more is sent, the connection stays up.
    stopVideo() {
      for (const track of state.stream.getVideoTracks()) track.stop();
    },
    close() {
      if (state.pc) state.pc.close();
      if (state.viewer) state.viewer.close();
    },
  };
}

class Camera {
  // One camera page of `browser` (launched with camera: true) feeding source/generation.
  static async open(browser, engine, sourceId, generation) {
    const page = await browser.context.newPage();
    const camera = new Camera(page, engine, sourceId, generation);
    await page.exposeFunction('__cameraCandidate', (c) => camera.onCandidate(c));
    await page.goto(browser.server.url);
    await page.evaluate(`(${install.toString()})()`);
    return camera;
  }

  constructor(page, engine, sourceId, generation) {
    this.page = page;
    this.engine = engine;
    this.key = { sourceId, generation };
    this.pending = []; // the camera's candidates, sent once the input is open
    this.opened = false;
    this.onEvent = (event) => {
      const data = event.data;
      if (!data || data.sourceId !== sourceId || data.generation !== generation) return;
      if (event.event === 'input.ice') {
        const candidate = { candidate: data.candidate, sdpMLineIndex: data.index };
        if (data.mid !== null) candidate.sdpMid = data.mid;
        this.page.evaluate((c) => window.camera.addCandidate(c), candidate).catch(() => {});
      }
    };
    // A camera calling a page directly has no engine.
    if (engine) engine.on('event', this.onEvent);
  }

  onCandidate({ candidate, index }) {
    if (!this.opened) {
      this.pending.push({ candidate, index });
      return;
    }
    this.engine
      .command('input.ice', { ...this.key, index, candidate })
      .catch(() => {}); // a closed engine answers nothing; the tests read the status instead
  }

  flush() {
    this.opened = true;
    for (const c of this.pending.splice(0)) this.onCandidate(c);
  }

  // input.open with the given extra fields over a "webrtc" transport.
  open(extra = {}) {
    return this.engine.command('input.open', {
      ...this.key,
      jitterBufferMs: 50,
      freezeThresholdMs: 2000,
      transport: { kind: 'webrtc', turnServers: [], relayOnly: false },
      ...extra,
    });
  }

  waitDescription(type, timeoutMs = 30000) {
    return this.engine.waitEvent(
      (e) =>
        e.event === 'input.description' &&
        e.data.sourceId === this.key.sourceId &&
        e.data.generation === this.key.generation &&
        e.data.type === type,
      timeoutMs,
      `input.description ${type} of ${this.key.sourceId}/${this.key.generation}`,
    );
  }

  // The camera offers; the engine answers. Candidates of both sides flow meanwhile, the
  // camera's ahead of the engine's remote description (the early queue takes them).
  // Resolves to both descriptions, { offer, answer }.
  async cameraOffers(audio, maxBitrate = 0) {
    const sdp = await this.page.evaluate(([a, m]) => window.camera.offer(a, m), [audio, maxBitrate]);
    this.flush();
    await this.engine.ok('input.description', { ...this.key, type: 'offer', sdp });
    const answer = await this.waitDescription('answer');
    await this.page.evaluate((s) => window.camera.accept(s), answer.data.sdp);
    return { offer: sdp, answer: answer.data.sdp };
  }

  // The engine offers; the camera answers. Resolves to both descriptions.
  async engineOffers() {
    await this.engine.ok('input.offer', this.key);
    const offer = await this.waitDescription('offer');
    const sdp = await this.page.evaluate((s) => window.camera.answer(s), offer.data.sdp);
    await this.engine.ok('input.description', { ...this.key, type: 'answer', sdp });
    this.flush();
    return { offer: offer.data.sdp, answer: sdp };
  }

  stats() {
    return this.page.evaluate(() => window.camera.stats());
  }

  direct(maxBitrate = 0) {
    return this.page.evaluate((m) => window.camera.direct(m), maxBitrate);
  }

  stopVideo() {
    return this.page.evaluate(() => window.camera.stopVideo());
  }

  async close() {
    if (this.engine) this.engine.off('event', this.onEvent);
    await this.page.evaluate(() => window.camera.close()).catch(() => {});
    await this.page.close().catch(() => {});
  }
}

// The bundled fixtures' scene turned into an engine-mode document with assigned inputs.
function assignedScene() {
  const folder = fixtures();
  const document = JSON.parse(fs.readFileSync(path.join(folder, 'scene.json'), 'utf8'));
  document.inputs = { kind: 'assigned' };
  document.runtime_generation = 1;
  document.snapshot_directory = path.join(folder, 'snapshots');
  document.duration_seconds = 0;
  fs.mkdirSync(document.snapshot_directory, { recursive: true });
  const file = path.join(folder, 'scene-assigned.json');
  fs.writeFileSync(file, JSON.stringify(document));
  return file;
}

module.exports = { Camera, assignedScene };
