// The viewer half of the demo: a publication probe over the fixtures in the given folder, one
// headless Chromium viewer, and a report of what that viewer sees: a screenshot of its video,
// frames decoded, resolution and round-trip time. Runs inside scripts/netns.
'use strict';

const path = require('node:path');
const { Browser } = require('./lib/browser');
const { Engine, scene, kCleanStop } = require('./lib/engine');
const { watchEngine } = require('./lib/relay');
const { within } = require('./lib/wait');

async function main(folder) {
  const engine = await Engine.start(scene(60));
  const browser = await Browser.launch();
  try {
    await engine.waitEvent((e) => e.event === 'mediaReady', 60000, 'mediaReady');
    const { viewer, session } = await watchEngine(engine, browser, 'demo-viewer', 1);
    if (session.createResponse && session.createResponse.success === false) {
      throw new Error(`peer.create refused: ${session.createResponse.error}`);
    }
    const stats = await viewer.waitStats(
      (s) => s.connectionState === 'connected' && s.framesDecoded >= 60 && s.roundTripTime !== null,
      60000,
      'a connected viewer with 60 decoded frames',
    );
    const shot = path.join(folder, 'viewer.png');
    const size = await viewer.screenshot(shot);
    await session.stop();
    engine.closeInput();
    const exit = await within(engine.exited, 60000);
    console.log(`viewer screenshot: ${shot}`);
    console.log(`viewer frames decoded: ${stats.framesDecoded}`);
    console.log(`viewer resolution: ${size.width}x${size.height} (stream ${stats.frameWidth}x${stats.frameHeight})`);
    console.log(`viewer round-trip time: ${(stats.roundTripTime * 1000).toFixed(1)} ms`);
    console.log(`viewer path: ${stats.localCandidateAddress} <- ${stats.remoteCandidateAddress} (${stats.codec})`);
    if (exit === 'timeout' || exit.code !== 0 || !engine.stderr.includes(kCleanStop)) {
      throw new Error(`engine did not stop cleanly (${JSON.stringify(exit)}):\n${engine.tail()}`);
    }
  } finally {
    await browser.close();
    await engine.stop();
  }
}

main(process.argv[2]).catch((error) => {
  console.error(`demo viewer failed: ${error.message}`);
  process.exit(1);
});
