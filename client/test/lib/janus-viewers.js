// Browser viewers that watch through Janus rather than from the engine: each is a Janus
// subscriber whose offer a Chromium page answers. A full viewer shows and decodes the video
// (the browser tests' viewer page); a light receiver only takes the RTP in, attaching the
// track to nothing, so that a dozen of them fit in one test run.
'use strict';

const { JanusSubscription } = require('../../dist');

// A viewer page of browser subscribed to the room's publisher. Resolves to {viewer, subscription}.
async function watchThroughJanus(browser, url, room) {
  const viewer = await browser.page();
  const subscription = await JanusSubscription.open({ url, room });
  const pending = [];
  viewer.on('candidate', (c) =>
    pending.push(subscription.trickle({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex })),
  );
  const answer = await viewer.answer(subscription.offer);
  await subscription.start(answer);
  await Promise.allSettled(pending);
  return { viewer, subscription };
}

// The page side of a light receiver: answers with every candidate inside (no trickle), and
// reports inbound RTP counters.
const kReceiver = {
  answer: async (offer) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.receiver = pc;
    await pc.setRemoteDescription({ type: 'offer', sdp: offer });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      const timer = setTimeout(resolve, 10000);
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') {
          clearTimeout(timer);
          resolve();
        }
      });
    });
    return pc.localDescription.sdp;
  },
  stats: async () => {
    const out = { connectionState: window.receiver.connectionState, packetsReceived: 0, bytesReceived: 0 };
    (await window.receiver.getStats()).forEach((entry) => {
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') {
        out.packetsReceived = entry.packetsReceived || 0;
        out.bytesReceived = entry.bytesReceived || 0;
      }
    });
    return out;
  },
};

class LightReceiver {
  static async open(browser, url, room) {
    const self = new LightReceiver();
    self.page = await browser.context.newPage();
    await self.page.goto(browser.server.url);
    self.subscription = await JanusSubscription.open({ url, room });
    const answer = await self.page.evaluate(kReceiver.answer, self.subscription.offer);
    await self.subscription.start(answer);
    return self;
  }

  stats() {
    return this.page.evaluate(kReceiver.stats);
  }

  async close() {
    await this.subscription.close();
    await this.page.close().catch(() => {});
  }
}

module.exports = { watchThroughJanus, LightReceiver };
