// A camera's uplink as its own sender sees it (lib/camera.js stats()): the rate it sends, the
// rate its encoder aims at, and how many packets come back per frame it sends. A camera
// receives no media, so what comes back is reports and congestion feedback; the receiving
// side sends transport-wide feedback with every frame, receiver reports alone come about
// once a second.
'use strict';

const { sleep } = require('./wait');

// Samples camera.stats() every intervalMs for durationMs from the first frame sent (waiting
// at most startMs for it). Resolves to the samples, `at` counted from that first frame.
async function follow(camera, { durationMs = 10000, intervalMs = 250, startMs = 30000 } = {}) {
  const deadline = Date.now() + startMs;
  let first = await camera.stats();
  while (first.framesSent === 0) {
    if (Date.now() > deadline) throw new Error('the camera sent no frame');
    await sleep(100);
    first = await camera.stats();
  }
  const samples = [{ ...first, at: 0 }];
  while (samples[samples.length - 1].at < durationMs) {
    await sleep(intervalMs);
    const s = await camera.stats();
    samples.push({ ...s, at: s.at - first.at });
  }
  return samples;
}

// The last sample at or before t (ms from the first frame).
function before(samples, t) {
  let found = samples[0];
  for (const s of samples) if (s.at <= t) found = s;
  return found;
}

// Figures over [fromMs, toMs]: sent bit/s, packets back per frame sent, and the encoder's
// target at both ends.
function window(samples, fromMs, toMs) {
  const from = before(samples, fromMs);
  const to = before(samples, toMs);
  const seconds = (to.at - from.at) / 1000;
  const frames = to.framesSent - from.framesSent;
  return {
    sentBps: seconds > 0 ? ((to.bytesSent - from.bytesSent) * 8) / seconds : 0,
    backPerFrame: frames > 0 ? (to.packetsReceived - from.packetsReceived) / frames : 0,
    targetFrom: from.targetBitrate,
    targetTo: to.targetBitrate,
  };
}

module.exports = { follow, window };
