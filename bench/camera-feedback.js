// A Chromium camera's uplink rate into the engine against the same camera calling a Chromium
// receiver directly, run inside a network namespace by bench/camera-feedback.sh. Both calls cap
// the camera's video at the same rate (its encoding's maxBitrate) and show it the same moving
// zone plate at 640x480; runs of the two alternate (their order flips every run) so both meet
// the same load. Into the engine the camera offers to an assigned input (engine mode), this
// process relaying the descriptions as the parent.
// Figures a run, from the camera's own statistics with t = 0 at its first frame sent:
//   sent bitrate    outbound-rtp bytesSent from 7 s to 10 s (what it reached within 10 s)
//   target bitrate  its encoder's targetBitrate at 10 s
//   frame rate      framesSent from 7 s to 10 s
//   packets back    transport packetsReceived per frame sent from 0 to 10 s (reports and
//                   feedback; about one a frame when the receiver sends congestion feedback)
// Each prints "name: value unit (ratio x.xx vs direct call)", medians over the runs.
'use strict';

const path = require('node:path');
const lib = path.join(__dirname, '..', 'engine', 'tests', 'browser', 'lib');
const { Browser } = require(path.join(lib, 'browser'));
const { Engine, publicationAvailable, scene, fixtures } = require(path.join(lib, 'engine'));
const { Camera, assignedScene } = require(path.join(lib, 'camera'));
const { follow, window } = require(path.join(lib, 'uplink'));
const { median } = require(path.join(lib, 'measure'));
const { zonePlateCamera } = require(path.join(lib, 'zone'));

const kRuns = Number(process.env.BENCH_RUNS || 3);
const kCapBps = Number(process.env.BENCH_CAP_BPS || 2500000);

function figures(samples) {
  const late = window(samples, 7000, 10000);
  const whole = window(samples, 0, 10000);
  const from = samples.find((s) => s.at >= 7000) || samples[0];
  const to = samples[samples.length - 1];
  return {
    sentBps: late.sentBps,
    targetBps: late.targetTo,
    fps: ((to.framesSent - from.framesSent) * 1000) / Math.max(1, to.at - from.at),
    backPerFrame: whole.backPerFrame,
  };
}

async function intoEngine(browser, run) {
  const engine = await Engine.start(assignedScene(), { mode: '--engine' });
  try {
    await engine.waitEvent((e) => e.event === 'processReady', 60000, 'processReady');
    const camera = await Camera.open(browser, engine, 'camera', run + 1);
    try {
      await camera.open();
      await camera.cameraOffers(false, kCapBps);
      return figures(await follow(camera, { durationMs: 10000 }));
    } finally {
      await camera.close();
    }
  } finally {
    await engine.stop();
  }
}

async function direct(browser) {
  const camera = await Camera.open(browser, null, 'direct', 1);
  try {
    await camera.direct(kCapBps);
    return figures(await follow(camera, { durationMs: 10000 }));
  } finally {
    await camera.close();
  }
}

async function main() {
  const { available, reason } = await publicationAvailable(scene(10));
  if (!available) throw new Error(`the engine does not publish: ${reason}`);
  const clip = zonePlateCamera(path.join(fixtures(), 'zone-camera-640x480.y4m'), 640, 480);
  const browser = await Browser.launch({ camera: true, extraArgs: [`--use-file-for-fake-video-capture=${clip}`] });
  const results = { engine: [], direct: [] };
  try {
    for (let run = 0; run < kRuns; run += 1) {
      const order = run % 2 === 0 ? ['engine', 'direct'] : ['direct', 'engine'];
      for (const which of order) {
        const f = which === 'engine' ? await intoEngine(browser, run) : await direct(browser);
        results[which].push(f);
        console.error(`run ${run + 1} ${which}: ${JSON.stringify(f)}`);
      }
    }
  } finally {
    await browser.close();
  }
  const line = (name, key, unit, scale) => {
    const e = median(results.engine.map((f) => f[key]));
    const d = median(results.direct.map((f) => f[key]));
    const ratio = d > 0 ? (e / d).toFixed(2) : 'n/a';
    console.log(`${name}: ${(e / scale).toFixed(unit === 'fps' ? 1 : 0)} ${unit} (ratio ${ratio} vs direct call ${(d / scale).toFixed(unit === 'fps' ? 1 : 0)} ${unit})`);
  };
  line(`camera sent bitrate 7-10 s, cap ${kCapBps / 1000} kbit/s`, 'sentBps', 'kbit/s', 1000);
  line('camera target bitrate at 10 s', 'targetBps', 'kbit/s', 1000);
  line('camera frame rate 7-10 s', 'fps', 'fps', 1);
  const back = (list) => median(list.map((f) => f.backPerFrame));
  console.log(`packets back per frame sent: ${back(results.engine).toFixed(2)} (direct call ${back(results.direct).toFixed(2)})`);
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
