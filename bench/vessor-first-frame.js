// Vessor first-frame benchmark, run inside a network namespace by bench/vessor-first-frame.sh.
// Engine: a scene probe with two "vessor" inputs; from the server receiving its first
// question (signalling starts) to its evidence line, printed once the first composed frame
// holding a decoded camera frame is encoded (so a little after the frame reached the slot).
// Baseline: a Chromium page as the consumer of the same camera through the same server, from
// its first question to its first decoded frame (requestVideoFrameCallback).
// Prints "name: median ms (ratio x.xx vs baseline)"; goal: ratio at most 1.2.
'use strict';

const path = require('node:path');
const lib = path.join(__dirname, '..', 'engine', 'tests', 'browser', 'lib');
const { Browser } = require(path.join(lib, 'browser'));
const { SceneProbe } = require(path.join(lib, 'probe'));
const { within } = require(path.join(lib, 'wait'));
const { VessorServer, becomeCamera, vessorScene } = require(path.join(lib, 'vessor'));

const kRuns = Number(process.env.BENCH_RUNS || 5);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// The consumer side of the protocol in a page: ms from its first question to a decoded frame.
function chromiumConsumer(peer, url, producerId) {
  return peer.page.evaluate(
    async ({ url, producerId }) => {
      const socket = new WebSocket(url);
      await new Promise((resolve) => (socket.onopen = resolve));
      const send = (type, kind, content) =>
        socket.send(JSON.stringify({ type, content: content ? { type: kind, content } : { type: kind } }));
      const pc = new RTCPeerConnection({ iceServers: [] });
      const video = document.getElementById('video');
      let peerId = null;
      let sessionId = null;
      const firstFrame = new Promise((resolve) => {
        pc.ontrack = ({ track }) => {
          video.srcObject = new MediaStream([track]);
          video.requestVideoFrameCallback(() => resolve(performance.now()));
          video.play().catch(() => {});
        };
      });
      pc.onicecandidate = ({ candidate }) => {
        if (!candidate || !candidate.candidate) return;
        send('negotiation', 'iceNegotiation', {
          consumer_id: peerId,
          producer_id: producerId,
          session_id: sessionId,
          ice: { candidate: candidate.candidate, sdpMLineIndex: candidate.sdpMLineIndex, sdpMid: candidate.sdpMid },
        });
      };
      socket.onmessage = async ({ data }) => {
        const m = JSON.parse(data);
        const inner = m.content && m.content.content;
        if (m.type === 'answer' && m.content.type === 'peerId') {
          peerId = inner.id;
          send('question', 'startSession', { consumer_id: peerId, producer_id: producerId });
        } else if (m.type === 'answer' && m.content.type === 'startSession') {
          sessionId = inner.session_id;
        } else if (m.type === 'negotiation' && m.content.type === 'mediaNegotiation') {
          sessionId = inner.session_id;
          await pc.setRemoteDescription(inner.sdp);
          await pc.setLocalDescription(await pc.createAnswer());
          send('negotiation', 'mediaNegotiation', {
            consumer_id: peerId,
            producer_id: producerId,
            session_id: sessionId,
            sdp: { type: 'answer', sdp: pc.localDescription.sdp },
          });
        } else if (m.type === 'negotiation' && m.content.type === 'iceNegotiation') {
          await pc.addIceCandidate(inner.ice);
        }
      };
      const started = performance.now();
      send('question', 'peerId');
      const elapsed = (await firstFrame) - started;
      send('question', 'endSession', { consumer_id: peerId, producer_id: producerId, session_id: sessionId, reason: 'done' });
      pc.close();
      socket.close();
      return elapsed;
    },
    { url, producerId },
  );
}

async function engineRun(server, index) {
  const scene = vessorScene(server, { seconds: 3, name: `bench-${index}` });
  const from = server.records.length;
  const engine = new SceneProbe(scene.file);
  let evidenceAt = null;
  engine.child.stderr.on('data', () => {
    if (evidenceAt === null && engine.stderr.includes('Native render/encode evidence ready')) evidenceAt = Date.now();
  });
  const exit = await within(engine.exited, 120000);
  if (exit === 'timeout' || exit.code !== 0 || evidenceAt === null) {
    throw new Error(`engine run failed: ${engine.tail()}`);
  }
  const first = server.records.slice(from).find((r) => r.event === 'consumer');
  return evidenceAt - first.receivedAt;
}

async function main() {
  const server = await VessorServer.start();
  const browser = await Browser.launch({ camera: true });
  try {
    const main = await browser.page();
    const pip = await browser.page();
    await becomeCamera(main, server.url, 'camera-main');
    await becomeCamera(pip, server.url, 'camera-pip');
    const viewer = await browser.page();
    const engineTimes = [];
    const chromiumTimes = [];
    for (let i = 0; i < kRuns; i++) {
      chromiumTimes.push(await chromiumConsumer(viewer, server.url, 'camera-main'));
      engineTimes.push(await engineRun(server, i));
    }
    const base = median(chromiumTimes);
    const value = median(engineTimes);
    console.log(`runs: engine ${engineTimes.map(Math.round).join(' ')} ms; chromium ${chromiumTimes.map(Math.round).join(' ')} ms`);
    console.log(`chromium-to-chromium first frame: ${base.toFixed(0)} ms (baseline)`);
    console.log(`vessor signalling start to first camera frame: ${value.toFixed(0)} ms (ratio ${(value / base).toFixed(2)} vs baseline)`);
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
