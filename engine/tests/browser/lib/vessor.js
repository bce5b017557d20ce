// Camera inputs on the Vessor test server: the server (engine/tests/vessor/server.py) as a
// child process, Chromium pages that register as its camera producers and answer its
// sessions with the fake capture device, and a launch document whose inputs are "vessor".
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { fixtures } = require('./engine');

const kRoot = path.resolve(__dirname, '../../../..');
const kServer = path.join(kRoot, 'engine', 'tests', 'vessor', 'server.py');
// The namespace's first address (scripts/netns): Chromium gathers candidates on it.
const kHost = '10.99.0.1';

class VessorServer {
  // Resolves once the server listens on host at a port of the kernel's choosing.
  static start(host = kHost) {
    const self = new VessorServer();
    self.host = host;
    self.records = [];
    self.child = spawn('/usr/bin/python3', [kServer, '--host', host], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    self.child.stdin.on('error', () => {});
    self.exited = new Promise((resolve) => self.child.on('exit', resolve));
    return new Promise((resolve, reject) => {
      readline.createInterface({ input: self.child.stdout }).on('line', (line) => {
        const record = JSON.parse(line);
        record.receivedAt = Date.now();
        self.records.push(record);
        if (record.event === 'listening') {
          self.port = record.port;
          self.url = `ws://${host}:${record.port}`;
          resolve(self);
        }
      });
      self.child.on('exit', (code) => reject(new Error(`Vessor test server exited (${code})`)));
    });
  }

  // What consumers (the engine's clients) sent, in order.
  consumerMessages() {
    return this.records.filter((r) => r.event === 'consumer').map((r) => r.message);
  }

  async stop() {
    this.child.kill('SIGTERM');
    await this.exited;
  }
}

// Makes the page a camera producer: it registers `producerId` with the server and, for
// every session the server starts, offers the fake device's video as H.264 42e01f,
// trickles its candidates and applies the engine's answer and candidates.
function becomeCamera(peer, url, producerId) {
  return peer.page.evaluate(
    async ({ url, producerId }) => {
      const camera = (window.camera = { sessions: [], ended: [], errors: [], offers: [], answers: [] });
      const stream = await navigator.mediaDevices.getUserMedia({
        video: { width: 640, height: 480 },
        audio: false,
      });
      const socket = new WebSocket(url);
      await new Promise((resolve, reject) => {
        socket.onopen = resolve;
        socket.onerror = () => reject(new Error(`camera could not reach ${url}`));
      });
      const send = (message) => socket.send(JSON.stringify(message));
      const sessions = new Map(); // session id -> {pc, remoteSet, early}
      socket.onmessage = async ({ data }) => {
        const m = JSON.parse(data);
        try {
          if (m.type === 'start') {
            const pc = new RTCPeerConnection({ iceServers: [] });
            const session = { pc, remoteSet: false, early: [] };
            sessions.set(m.session_id, session);
            camera.sessions.push(m.session_id);
            pc.onicecandidate = ({ candidate }) => {
              if (!candidate || !candidate.candidate) return;
              send({
                type: 'ice',
                session_id: m.session_id,
                candidate: candidate.candidate,
                sdpMLineIndex: candidate.sdpMLineIndex,
              });
            };
            const [track] = stream.getVideoTracks();
            const transceiver = pc.addTransceiver(track, { direction: 'sendonly', streams: [stream] });
            transceiver.setCodecPreferences(
              RTCRtpSender.getCapabilities('video').codecs.filter(
                (c) =>
                  c.mimeType === 'video/H264' &&
                  /profile-level-id=42e01f/.test(c.sdpFmtpLine || '') &&
                  /packetization-mode=1/.test(c.sdpFmtpLine || ''),
              ),
            );
            await pc.setLocalDescription(await pc.createOffer());
            camera.offers.push(pc.localDescription.sdp);
            send({ type: 'offer', session_id: m.session_id, sdp: pc.localDescription.sdp });
          } else if (m.type === 'answer') {
            const session = sessions.get(m.session_id);
            camera.answers.push(m.sdp);
            await session.pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
            session.remoteSet = true;
            for (const candidate of session.early.splice(0)) await session.pc.addIceCandidate(candidate);
          } else if (m.type === 'ice') {
            const session = sessions.get(m.session_id);
            const candidate = {
              candidate: m.candidate,
              sdpMLineIndex: m.sdpMLineIndex,
              sdpMid: m.sdpMid,
            };
            if (session.remoteSet) await session.pc.addIceCandidate(candidate);
            else session.early.push(candidate);
          } else if (m.type === 'end') {
            camera.ended.push({ session: m.session_id, reason: m.reason });
            const session = sessions.get(m.session_id);
            if (session) session.pc.close();
          }
        } catch (error) {
          camera.errors.push(String(error));
        }
      };
      send({ type: 'register', producer_id: producerId });
    },
    { url, producerId },
  );
}

function cameraState(peer) {
  return peer.page.evaluate(() => window.camera);
}

// A copy of the fixtures' scene.json with "vessor" inputs on the server; returns its path.
function vessorScene(server, { seconds = 6, main = 'camera-main', pip = 'camera-pip', name = 'vessor' } = {}) {
  const folder = fixtures();
  const document = JSON.parse(fs.readFileSync(path.join(folder, 'scene.json'), 'utf8'));
  document.inputs = {
    kind: 'vessor',
    host: server.host,
    port: server.port,
    main_stream_id: main,
    pip_stream_id: pip,
    local_host_addresses: [],
  };
  document.duration_seconds = seconds;
  document.sample_path = path.join(folder, `${name}-sample.png`);
  for (const file of [document.sample_path, document.sample_path.replace(/\.png$/, '.reference.png')]) {
    fs.rmSync(file, { force: true });
  }
  const file = path.join(folder, `${name}-scene.json`);
  fs.writeFileSync(file, JSON.stringify(document, null, 2));
  return { file, sample: document.sample_path, reference: document.sample_path.replace(/\.png$/, '.reference.png') };
}

// Mean and standard deviation of the luma, and the mean of each colour, of a rectangle of a PNG file, decoded by the page.
function regionStats(peer, file, [x, y, width, height]) {
  const url = `data:image/png;base64,${fs.readFileSync(file).toString('base64')}`;
  return peer.page.evaluate(
    async ({ url, x, y, width, height }) => {
      const image = new Image();
      image.src = url;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const { data } = context.getImageData(x, y, width, height);
      let sum = 0;
      let squares = 0;
      const channels = [0, 0, 0];
      const n = width * height;
      for (let i = 0; i < data.length; i += 4) {
        for (let c = 0; c < 3; c++) channels[c] += data[i + c] / n;
        const luma = 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
        sum += luma;
        squares += luma * luma;
      }
      const mean = sum / n;
      return {
        width: image.width,
        height: image.height,
        mean,
        deviation: Math.sqrt(squares / n - mean * mean),
        red: channels[0],
        green: channels[1],
        blue: channels[2],
      };
    },
    { url, x, y, width, height },
  );
}

module.exports = { VessorServer, becomeCamera, cameraState, vessorScene, regionStats, kHost };
