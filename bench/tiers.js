// Remote tier benchmarks with a real Chromium viewer, run inside a network namespace by
// bench/tiers.sh:
//   switch  the viewer's longest gap between decoded frames across a switch down (high to
//           low) and across a switch up (low to high), median of 5 each, against the
//           key-frame interval (1 s: the tier encoders' GOP is the frame rate)
//   cpu     engine CPU per second with three tiers in use (three viewers, one per tier)
//           against the main encoder alone, same engine run
//   warm    engine CPU per second with one viewer on high while the next lower tier is kept
//           warm (tiers high, mid, low configured) against the same viewer with high as the
//           only tier (nothing below it to keep warm); runs interleaved, BENCH_WARM_RUNS each
// Prints lines "name: value unit (ratio x.xx vs baseline)".
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const lib = path.join(__dirname, '..', 'engine', 'tests', 'browser', 'lib');
const { Browser } = require(path.join(lib, 'browser'));
const { Engine, scene } = require(path.join(lib, 'engine'));
const { watchEngine } = require(path.join(lib, 'relay'));
const { median } = require(path.join(lib, 'measure'));
const { sleep } = require(path.join(lib, 'wait'));

const kRuns = Number(process.env.BENCH_SWITCHES || 5);
const kKeyframeMs = 1000;
const kCpuSeconds = Number(process.env.BENCH_WINDOW_SECONDS || 20);
const ratio = (value, base) => (base > 0 ? (value / base).toFixed(2) : 'n/a');

function tieredScene(highOnly = false) {
  const base = scene(180);
  const document = JSON.parse(fs.readFileSync(base, 'utf8'));
  document.h264_level = '4';
  document.remote_output = { width: 640, height: 360, bitrate_kbps: 1500 };
  if (!highOnly) {
    document.remote_mid_output = { width: 480, height: 270, bitrate_kbps: 600 };
    document.remote_low_output = { width: 320, height: 180, bitrate_kbps: 250 };
  }
  const file = base.replace(/\.json$/, highOnly ? '-high.json' : '-tiered.json');
  fs.writeFileSync(file, JSON.stringify(document));
  return file;
}

async function startEngine(highOnly = false) {
  const engine = await Engine.start(tieredScene(highOnly), { mode: '--engine' });
  await engine.waitEvent((e) => e.event === 'mediaReady', 60000, 'mediaReady');
  return engine;
}

// Polls framesDecoded every 20 ms for `ms` and returns the longest time without a new frame.
async function longestGap(viewer, ms) {
  const end = Date.now() + ms;
  let last = (await viewer.stats()).framesDecoded;
  let lastAt = Date.now();
  let longest = 0;
  while (Date.now() < end) {
    await sleep(20);
    const frames = (await viewer.stats()).framesDecoded;
    const now = Date.now();
    if (frames > last) {
      longest = Math.max(longest, now - lastAt);
      last = frames;
      lastAt = now;
    }
  }
  return Math.max(longest, Date.now() - lastAt);
}

async function switchGaps() {
  const engine = await startEngine();
  const browser = await Browser.launch();
  try {
    const { viewer, session } = await watchEngine(engine, browser, 'bench', 1);
    await viewer.waitStats((s) => s.framesDecoded >= 30, 60000, '30 decoded frames');
    const gaps = { down: [], up: [] };
    for (let i = 0; i < kRuns; ++i) {
      for (const [direction, tier] of [['down', 'low'], ['up', 'high']]) {
        const measured = longestGap(viewer, 4000);
        await sleep(500);
        const response = await engine.command('peer.tier', { clientId: 'bench', generation: 1, tier });
        if (!response.success) throw new Error(`peer.tier ${tier}: ${JSON.stringify(response)}`);
        gaps[direction].push(await measured);
        // The window must have held the switch itself.
        const changed = engine.peerEvents('tierChanged', 'bench', 1);
        if (changed.length !== 2 * i + (direction === 'down' ? 1 : 2)) {
          throw new Error(`switch to ${tier} did not happen within the window`);
        }
      }
    }
    await session.stop();
    for (const direction of ['down', 'up']) {
      const value = median(gaps[direction]);
      console.log(`tier switch ${direction}: longest frame gap ${value} ms median of ${kRuns} ` +
        `[${gaps[direction].join(', ')}] (ratio ${ratio(value, kKeyframeMs)} vs key-frame interval)`);
    }
  } finally {
    await browser.close();
    await engine.stop();
  }
}

async function cpuPerSecond(engine) {
  const before = engine.cpuSeconds();
  await sleep(kCpuSeconds * 1000);
  return (engine.cpuSeconds() - before) / kCpuSeconds;
}

async function tierCpu() {
  const engine = await startEngine();
  const browser = await Browser.launch();
  try {
    // No viewer: no tier runs, only the main encoder.
    await sleep(3000);
    const alone = await cpuPerSecond(engine);
    const sessions = [];
    for (const tier of ['high', 'mid', 'low']) {
      const { viewer, session } = await watchEngine(engine, browser, `cpu-${tier}`, 1, { maxTier: tier });
      await viewer.waitStats((s) => s.framesDecoded >= 30, 60000, `${tier}: 30 decoded frames`);
      sessions.push(session);
    }
    await sleep(3000);
    const tiered = await cpuPerSecond(engine);
    console.log(`main encoder alone: ${alone.toFixed(3)} CPU s/s`);
    console.log(`three tiers running (three viewers): ${tiered.toFixed(3)} CPU s/s ` +
      `(ratio ${ratio(tiered, alone)} vs main encoder alone)`);
    for (const session of sessions) await session.stop();
  } finally {
    await browser.close();
    await engine.stop();
  }
}

// Engine CPU per second with one viewer on high, in an engine with or without tiers below.
async function oneViewerOnHigh(highOnly) {
  const engine = await startEngine(highOnly);
  const browser = await Browser.launch();
  try {
    const { viewer, session } = await watchEngine(engine, browser, 'warm', 1);
    await viewer.waitStats((s) => s.framesDecoded >= 30, 60000, '30 decoded frames');
    await sleep(3000);
    const cpu = await cpuPerSecond(engine);
    // A move down (the machine's load can overflow the pacing queue) spoils the comparison:
    // it is reported beside the figure.
    const moves = engine.peerEvents('tierChanged', 'warm', 1).map((e) => e.data.detail.tier);
    if (moves.length > 0) console.error(`warning: the viewer moved to ${moves.join(', ')}`);
    await session.stop();
    return cpu;
  } finally {
    await browser.close();
    await engine.stop();
  }
}

async function warmCost() {
  const runs = Number(process.env.BENCH_WARM_RUNS || 2);
  const warm = [];
  const alone = [];
  for (let i = 0; i < runs; ++i) {
    warm.push(await oneViewerOnHigh(false));
    alone.push(await oneViewerOnHigh(true));
  }
  const w = median(warm);
  const a = median(alone);
  console.log(`one viewer on high, high as the only tier: ${a.toFixed(3)} CPU s/s median of ${runs} ` +
    `[${alone.map((v) => v.toFixed(3)).join(', ')}]`);
  console.log(`one viewer on high, mid kept warm: ${w.toFixed(3)} CPU s/s median of ${runs} ` +
    `[${warm.map((v) => v.toFixed(3)).join(', ')}] (ratio ${ratio(w, a)} vs high as the only tier)`);
}

(async () => {
  const which = process.argv[2] || 'all';
  if (which === 'warm' || which === 'all') await warmCost();
  if (which === 'switch' || which === 'all') await switchGaps();
  if (which === 'cpu' || which === 'all') await tierCpu();
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
