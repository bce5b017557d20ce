// Publication through Janus against direct viewers, in one run with one engine, one Janus and
// one Chromium (inside the namespace that bench/janus.sh makes):
//   engine CPU per second with 16 viewers through Janus / with one direct viewer (goal <= 1.05)
//   Janus CPU per viewer per second (16 receivers against the publisher alone)
//   first frame of a subscriber through Janus / of a direct viewer (median of BENCH_RUNS each)
// CPU is each process's own rusage (utime + stime from /proc) over a window of
// BENCH_WINDOW_SECONDS (default 20).
'use strict';

const path = require('node:path');
const lib = path.join(__dirname, '..', 'engine', 'tests', 'browser', 'lib');
const { Browser } = require(path.join(lib, 'browser'));
const { Engine, scene } = require(path.join(lib, 'engine'));
const { watchEngine } = require(path.join(lib, 'relay'));
const { firstFrame, median } = require(path.join(lib, 'measure'));
const { sleep } = require(path.join(lib, 'wait'));
const client = path.join(__dirname, '..', 'client');
const { JanusServer } = require(path.join(client, 'test', 'lib', 'janus-server'));
const { watchThroughJanus, LightReceiver } = require(path.join(client, 'test', 'lib', 'janus-viewers'));
const { publishToJanus } = require(path.join(lib, 'client'));

const kSeconds = Number(process.env.BENCH_WINDOW_SECONDS || 20);
const kRuns = Number(process.env.BENCH_RUNS || 3);
const kViewers = Number(process.env.BENCH_JANUS_VIEWERS || 16);
const kRoom = 77;

const ratio = (a, b) => (a !== null && b ? (a / b).toFixed(2) : 'n/a');

// CPU seconds per wall second of each process over one window.
async function cpuWindow(processes) {
  const before = processes.map((p) => p.cpuSeconds());
  const t0 = Date.now();
  await sleep(kSeconds * 1000);
  const seconds = (Date.now() - t0) / 1000;
  return processes.map((p, i) => (p.cpuSeconds() - before[i]) / seconds);
}

async function main() {
  const janus = await JanusServer.start();
  const engine = await Engine.start(scene(900), { mode: 'manual-probe' });
  await engine.waitEvent((e) => e.event === 'mediaReady', 120000, 'mediaReady');
  const browser = await Browser.launch();
  try {
    // First frames of direct viewers: peer.create to the first decoded frame.
    const direct = [];
    for (let i = 0; i < kRuns; i += 1) {
      const t0 = Date.now();
      const { viewer, session } = await watchEngine(engine, browser, 'direct-ff', i + 1);
      direct.push(await firstFrame(viewer, t0));
      await session.stop();
      await viewer.page.close();
    }

    // Engine CPU with one direct viewer.
    const { viewer: one, session } = await watchEngine(engine, browser, 'direct', 1);
    await one.waitStats((s) => s.framesDecoded >= 30, 60000, 'direct viewer decoding');
    await sleep(3000);
    const [engineDirect] = await cpuWindow([engine]);
    await session.stop();
    await one.page.close();

    // The publisher alone in Janus, then first frames of subscribers (subscriber open to the
    // first decoded frame, the publication already live).
    // Janus gathers no loopback candidate: the WHIP peer also gathers on the namespace's address.
    const publication = await publishToJanus(engine.client, { url: janus.url, room: kRoom, localAddress: '10.99.0.1' });
    await sleep(3000);
    const [, janusAlone] = await cpuWindow([engine, janus]);
    const through = [];
    for (let i = 0; i < kRuns; i += 1) {
      const t0 = Date.now();
      const { viewer, subscription } = await watchThroughJanus(browser, janus.url, kRoom);
      through.push(await firstFrame(viewer, t0));
      await subscription.close();
      await viewer.page.close();
    }

    // Many receivers through Janus.
    const receivers = [];
    for (let i = 0; i < kViewers; i += 1) receivers.push(await LightReceiver.open(browser, janus.url, kRoom));
    await sleep(5000);
    const [engineJanus, janusMany] = await cpuWindow([engine, janus]);
    const received = await Promise.all(receivers.map((r) => r.stats()));
    const receiving = received.filter((s) => s.bytesReceived > 0).length;
    await Promise.all(receivers.map((r) => r.close()));
    await publication.unpublish();

    const perViewer = (janusMany - janusAlone) / kViewers;
    console.log(`janus engine CPU, 1 direct viewer: ${engineDirect.toFixed(3)} s/s`);
    console.log(
      `janus engine CPU, ${kViewers} viewers through Janus (${receiving} receiving): ${engineJanus.toFixed(3)} s/s ` +
        `(ratio ${ratio(engineJanus, engineDirect)} vs 1 direct viewer)`,
    );
    console.log(
      `janus Janus CPU per viewer: ${perViewer.toFixed(4)} s/s (${janusMany.toFixed(3)} s/s with ${kViewers}, ` +
        `${janusAlone.toFixed(3)} s/s with the publisher alone; ratio ${ratio(perViewer, engineDirect)} vs the engine with 1 direct viewer)`,
    );
    console.log(
      `janus first frame through Janus (subscribe to decode): ${median(through)} ms median of ${kRuns} [${through.join(', ')}] ` +
        `(ratio ${ratio(median(through), median(direct))} vs direct ${median(direct)} ms [${direct.join(', ')}])`,
    );
  } finally {
    await browser.close();
    await engine.stop();
    await janus.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
