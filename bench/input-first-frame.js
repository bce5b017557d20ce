// Time from "input.open" to the first decoded camera frame in the input's slot, median of
// 5, against Chromium -> Chromium for the same fake camera (the camera's offer to the
// viewer's first decoded frame). Both sides are polled every 20 ms: the engine through
// "input.status", the viewer through getStats. Run inside a network namespace by
// bench/input-first-frame.sh; prints "name: value unit (ratio x.xx vs baseline)".
'use strict';

const path = require('node:path');
const lib = path.join(__dirname, '..', 'engine', 'tests', 'browser', 'lib');
const { Browser } = require(path.join(lib, 'browser'));
const { Engine } = require(path.join(lib, 'engine'));
const { Camera, assignedScene } = require(path.join(lib, 'camera'));
const { relay, ChromiumOfferer } = require(path.join(lib, 'relay'));
const { firstFrame, median } = require(path.join(lib, 'measure'));
const { sleep } = require(path.join(lib, 'wait'));

const kRuns = 5;
const kPollMs = 20;
// The input's jitter buffer, as the parent would ask for it.
const kJitterMs = Number(process.env.BENCH_JITTER_MS || 50);

async function chromiumBaseline() {
  const times = [];
  const browser = await Browser.launch({ camera: true });
  try {
    for (let i = 0; i < kRuns; i += 1) {
      const sender = await browser.page();
      const viewer = await browser.page();
      const t0 = Date.now();
      const session = await relay(new ChromiumOfferer(sender), viewer);
      times.push(await firstFrame(viewer, t0, 60000, kPollMs));
      session.stop();
      await sender.page.close();
      await viewer.page.close();
    }
  } finally {
    await browser.close();
  }
  return times;
}

async function engineInputs() {
  const times = [];
  const engine = await Engine.start(assignedScene(), { mode: '--engine' });
  const browser = await Browser.launch({ camera: true });
  try {
    await engine.waitEvent((e) => e.event === 'processReady', 60000, 'processReady');
    for (let i = 0; i < kRuns; i += 1) {
      const camera = await Camera.open(browser, engine, `bench-${i}`, 1);
      const t0 = Date.now();
      const opened = await camera.open({ continuous: true, jitterBufferMs: kJitterMs });
      if (!opened.success) throw new Error(`input.open refused: ${opened.error}`);
      await camera.cameraOffers(false);
      const answered = Date.now() - t0;
      while (true) {
        const listed = await engine.ok('input.status', null);
        const entry = listed.find((s) => s.sourceId === `bench-${i}`);
        if (entry && entry.frames > 0) break;
        if (Date.now() - t0 > 60000) throw new Error('no decoded frame in time');
        await sleep(kPollMs);
      }
      times.push(Date.now() - t0);
      if (process.env.BENCH_VERBOSE) console.log(`  run ${i}: answer applied at ${answered} ms`);
      await engine.ok('input.close', { sourceId: `bench-${i}`, generation: 1 });
      await camera.close();
    }
  } finally {
    await browser.close();
    await engine.stop();
  }
  return times;
}

(async () => {
  const base = await chromiumBaseline();
  const baseMedian = median(base);
  console.log(
    `input first frame chromium->chromium (offer to decode): ${baseMedian} ms median of ${kRuns} [${base.join(', ')}]`,
  );
  const ours = await engineInputs();
  const ourMedian = median(ours);
  console.log(
    `input first frame engine (input.open to slot, jitter buffer ${kJitterMs} ms): ${ourMedian} ms median of ${kRuns} [${ours.join(', ')}] ` +
      `(ratio ${(ourMedian / baseMedian).toFixed(2)} vs baseline)`,
  );
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
