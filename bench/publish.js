// Publication benchmarks with real Chromium viewers, run inside a network namespace by
// bench/publish.sh:
//   fanout       engine CPU per second with 8 viewers against 1 (the engine's own rusage)
//   cc           time for the viewer's received rate to reach 90 % of the shaped link, and
//                the loss on the way: engine -> Chromium against Chromium -> Chromium. With
//                BENCH_CC_TIERS="high,mid,low" (kbit/s) the engine publishes three remote tiers
//                and its run also reports the tier it settles on and the time to 90 % of that
//                tier's rate; without it the main encoder's fixed rate is the only stream
//                (cc-notier in bench/publish.sh).
//   first-frame  peer.create to first decoded frame (median of 5) against the same for a
//                Chromium sender (offer to first decoded frame)
// Each prints lines "name: value unit (ratio x.xx vs baseline)". A part whose engine does
// not publish yet prints its baseline only and says so.
'use strict';

const path = require('node:path');
const lib = path.join(__dirname, '..', 'engine', 'tests', 'browser', 'lib');
const { Browser } = require(path.join(lib, 'browser'));
const fs = require('node:fs');
const { Engine, scene, publicationAvailable } = require(path.join(lib, 'engine'));
const { relay, ChromiumOfferer, EngineOfferer, watchEngine } = require(path.join(lib, 'relay'));
const { ramp, firstFrame, median } = require(path.join(lib, 'measure'));
const { sleep } = require(path.join(lib, 'wait'));

const kLinkBps = Number(process.env.BENCH_LINK_BPS || 2e6);
const kCamera = process.env.BENCH_CAMERA_FILE || ''; // y4m for the fake camera
const kCameraSize = (process.env.BENCH_CAMERA_SIZE || '640x360').split('x').map(Number);
const kSeconds = Number(process.env.BENCH_WINDOW_SECONDS || 20);
const holdSeconds = 5;
const kRuns = Number(process.env.BENCH_CC_RUNS || 3);
// Tier rates in kbit/s (high, mid, low), empty for an untiered engine.
const kTiers = (process.env.BENCH_CC_TIERS || '').split(',').filter(Boolean).map(Number);
const kTierNames = ['high', 'mid', 'low'];
// How long an engine run watches the viewer when its rate never reaches the link's.
const kSettleSeconds = Number(process.env.BENCH_SETTLE_SECONDS || 30);

const ratio = (value, base) => (base > 0 ? (value / base).toFixed(2) : 'n/a');
const pct = (x) => (x === null || x === undefined ? 'n/a' : `${(x * 100).toFixed(2)} %`);

// The bench scene with the remote tiers of kTiers; the plain scene without them.
function benchScene(seconds) {
  const file = scene(seconds);
  if (kTiers.length === 0) return file;
  const document = JSON.parse(fs.readFileSync(file, 'utf8'));
  document.h264_level = '4';
  const keys = ['remote_output', 'remote_mid_output', 'remote_low_output'];
  const sizes = [[640, 360], [480, 270], [320, 180]];
  kTiers.forEach((kbps, i) => {
    document[keys[i]] = { width: sizes[i][0], height: sizes[i][1], bitrate_kbps: kbps };
  });
  const tiered = file.replace(/\.json$/, '-tiered.json');
  fs.writeFileSync(tiered, JSON.stringify(document));
  return tiered;
}

async function engineOrNull(seconds) {
  const gate = await publicationAvailable(scene(10));
  if (!gate.available) {
    console.log(`engine part skipped: ${gate.reason}`);
    return null;
  }
  const engine = await Engine.start(benchScene(seconds));
  await engine.waitEvent((e) => e.event === 'mediaReady', 60000, 'mediaReady');
  return engine;
}

function cameraArgs() {
  return kCamera ? [`--use-file-for-fake-video-capture=${kCamera}`] : [];
}

// Chromium -> Chromium over the same link: the reference sender.
async function chromiumRamp() {
  const browser = await Browser.launch({ camera: true, extraArgs: cameraArgs() });
  try {
    const sender = await browser.page();
    const viewer = await browser.page();
    const [width, height] = kCameraSize;
    const session = await relay(new ChromiumOfferer(sender, { width, height, maxBitrate: 2 * kLinkBps }), viewer);
    const result = await ramp(viewer, { linkBps: kLinkBps, timeoutMs: 90000, holdMs: holdSeconds * 1000 });
    session.stop();
    return result;
  } finally {
    await browser.close();
  }
}

// Each run is its own viewer (clientId), so that a run whose peer the engine removed for a
// failure (and holds in its cooldown) does not refuse the next one.
async function engineRamp(engine, run) {
  const clientId = `cc${run}`;
  const browser = await Browser.launch();
  try {
    const { viewer, session } = await watchEngine(engine, browser, clientId, 1);
    const created = session.createResponse;
    if (!created || !created.success || created.result.accepted !== true) {
      console.log(`cc engine->chromium run ${run}: peer.create not accepted: ${JSON.stringify(created)}`);
    }
    const tiered = kTiers.length > 0;
    const result = await ramp(viewer, {
      linkBps: kLinkBps,
      timeoutMs: kSettleSeconds * 1000, // three runs stay within the engine's 170 s
      holdMs: holdSeconds * 1000,
      thresholds: kTiers.map((kbps) => kbps * 1000),
    });
    // The tier the viewer ended on: the last change, else the one it started on (the highest).
    const changes = engine.peerEvents('tierChanged', clientId, 1).map((e) => e.data.detail.tier);
    result.tierPath = [kTierNames[0], ...changes];
    result.tier = result.tierPath[result.tierPath.length - 1];
    const settled = kTiers[kTierNames.indexOf(result.tier)];
    result.settled = settled ? { bps: settled * 1000, ...result.at.get(settled * 1000) } : null;
    if (tiered) {
      // The estimate the tier pass judged by, from the engine's periodic peerState reports.
      const trail = engine
        .peerEvents('peerState', clientId, 1)
        .map((e) => e.data.detail)
        .filter((d) => d.pacing && d.pacing.estimatedBitrate !== undefined)
        .map((d) => `${d.tier}:${Math.round(d.pacing.estimatedBitrate / 1000)}`);
      console.log(`cc engine->chromium run ${run}: tier:estimate kbit/s [${trail.join(' ')}]`);
    }
    // A peer the engine removed on the way (its reason says why the rate never came).
    // Such a run's rate is no result: the figures count it as not reached.
    for (const closed of engine.peerEvents('peerClosed', clientId, 1)) {
      console.log(
        `cc engine->chromium run ${run}: engine removed the peer: ${closed.data.detail.reason}` +
          ` (rate reached 90 % of the link at ${result.reachedMs === null ? '-' : (result.reachedMs / 1000).toFixed(2)} s` +
          ` before it, peak ${(result.peakBps / 1e6).toFixed(2)} Mbit/s, tiers ${result.tierPath.join('>')})`,
      );
      result.reachedMs = null;
      result.settled = null;
      result.tier = `removed on ${result.tier}`;
    }
    await session.stop();
    return result;
  } finally {
    await browser.close();
  }
}

function printRamp(name, r, base) {
  const reached =
    (r.reachedMs === null ? 'not reached' : `${(r.reachedMs / 1000).toFixed(2)} s`) +
    ` median of ${r.each.length} [${r.each.map((ms) => (ms === null ? '-' : (ms / 1000).toFixed(2))).join(', ')}]`;
  const vs = base && base.reachedMs && r.reachedMs ? ` (ratio ${ratio(r.reachedMs, base.reachedMs)} vs Chromium)` : '';
  console.log(`${name} time to 90 % of ${kLinkBps / 1e6} Mbit/s: ${reached}${vs}`);
  console.log(
    `${name} link loss (token bucket drops) until then: ${pct(r.linkLossAtReach)}, ` +
      `with ${holdSeconds} s more: ${pct(r.linkLossTotal)} (mean; ${r.linkDropped} packets dropped in all)`,
  );
  console.log(
    `${name} viewer-counted loss until then: ${pct(r.lossAtReach)}, with ${holdSeconds} s more: ` +
      `${pct(r.lossTotal)}; peak ${(r.peakBps / 1e6).toFixed(2)} Mbit/s`,
  );
}

// The tiered engine's own figures: the tier each run settled on, and the time to 90 % of
// that tier's rate with the loss until then.
function printSettled(name, r, base) {
  if (kTiers.length === 0) return;
  const runs = r.runs.filter((run) => run.settled);
  const times = r.runs.map((run) => (run.settled ? run.settled.reachedMs : null));
  const reached = times.length === 0 || times.includes(null) ? null : median(times);
  const each = times.map((ms) => (ms === null ? '-' : (ms / 1000).toFixed(2))).join(', ');
  console.log(
    `${name} tiers ${kTiers.map((k, i) => `${kTierNames[i]} ${k}`).join(', ')} kbit/s; settled on ` +
      `[${r.runs.map((run) => `${run.tier} (${run.tierPath.join('>')})`).join(', ')}]`,
  );
  const vs = base && base.reachedMs && reached ? ` (ratio ${ratio(reached, base.reachedMs)} vs Chromium's time to 90 % of the link)` : '';
  console.log(
    `${name} time to 90 % of the settled tier's rate: ${reached === null ? 'not reached' : `${(reached / 1000).toFixed(2)} s`} ` +
      `median of ${times.length} [${each}]${vs}`,
  );
  const mean = (values) => {
    const v = values.filter((x) => x !== null && x !== undefined);
    return v.length ? v.reduce((a, b) => a + b, 0) / v.length : null;
  };
  console.log(
    `${name} loss until the settled rate: link ${pct(mean(runs.map((run) => run.settled.linkLossAtReach)))}, ` +
      `viewer-counted ${pct(mean(runs.map((run) => run.settled.lossAtReach)))}`,
  );
}

// Several ramps of one sender; the figure is the median time, and the loss the mean.
async function ramps(measure) {
  const runs = [];
  for (let i = 0; i < kRuns; i += 1) runs.push(await measure());
  const reached = runs.map((r) => r.reachedMs);
  const mean = (key) => {
    const values = runs.map((r) => r[key]).filter((v) => v !== null);
    return values.length ? values.reduce((a, b) => a + b, 0) / values.length : null;
  };
  return {
    reachedMs: reached.includes(null) ? null : median(reached),
    each: reached,
    linkLossAtReach: mean('linkLossAtReach'),
    linkLossTotal: mean('linkLossTotal'),
    linkDropped: runs.reduce((a, r) => a + (r.linkDropped || 0), 0),
    lossAtReach: mean('lossAtReach'),
    lossTotal: mean('lossTotal'),
    peakBps: Math.max(...runs.map((r) => r.peakBps)),
    runs,
  };
}

async function cc() {
  const base = await ramps(chromiumRamp);
  printRamp('cc chromium->chromium', base);
  const engine = await engineOrNull(170);
  if (!engine) return;
  try {
    let run = 0;
    const ours = await ramps(() => engineRamp(engine, (run += 1)));
    printRamp('cc engine->chromium', ours, base);
    printSettled('cc engine->chromium', ours, base);
    if (kTiers.length === 0 && ours.reachedMs === null) {
      console.log(
        'cc engine->chromium: without remote tiers the viewer gets the main encoder at its fixed ' +
          'rate; above the link the pacer queue fills and the peer is removed (pacingQueueLimit)',
      );
    }
  } finally {
    await engine.stop();
  }
}

async function fanout() {
  const engine = await engineOrNull(170);
  if (!engine) return;
  const browser = await Browser.launch();
  try {
    const viewers = [];
    const connect = async (i) => {
      const { viewer } = await watchEngine(engine, browser, `fan${i}`, 1);
      viewers.push(viewer);
    };
    // Engine CPU over a window, per second and per composed frame (frames pushed into the
    // main fan-out, from the census): per frame stays fair if the loaded machine slows it.
    const frames = async () =>
      (await engine.ok('peer.encodingStatus', { clientId: 'fan0', generation: 1 })).frames;
    const window = async () => {
      for (const v of viewers) await v.waitStats((s) => s.framesDecoded >= 10, 60000, 'frames');
      await sleep(3000); // past the connection's key frame and ramp
      const cpu0 = engine.cpuSeconds();
      const f0 = await frames();
      const t0 = Date.now();
      await sleep(kSeconds * 1000);
      const cpu = engine.cpuSeconds() - cpu0;
      const seconds = (Date.now() - t0) / 1000;
      const count = (await frames()) - f0;
      return { perSecond: cpu / seconds, perFrameMs: count > 0 ? (cpu * 1000) / count : null, fps: count / seconds };
    };
    await connect(0);
    const one = await window();
    for (let i = 1; i < 8; i += 1) await connect(i);
    const eight = await window();
    const line = (n, w, base) =>
      `fanout engine CPU, ${n} viewer${n > 1 ? 's' : ''}: ${w.perSecond.toFixed(3)} s/s, ` +
      `${w.perFrameMs === null ? 'n/a' : w.perFrameMs.toFixed(2)} ms/frame at ${w.fps.toFixed(1)} frames/s` +
      (base ? ` (ratio ${ratio(w.perSecond, base.perSecond)} per second, ${ratio(w.perFrameMs, base.perFrameMs)} per frame vs 1 viewer)` : '');
    console.log(line(1, one));
    console.log(line(8, eight, one));
  } finally {
    await browser.close();
    await engine.stop();
  }
}

async function firstFrameBench() {
  const runs = 5;
  const base = [];
  const browser = await Browser.launch({ camera: true, extraArgs: cameraArgs() });
  try {
    for (let i = 0; i < runs; i += 1) {
      const sender = await browser.page();
      const viewer = await browser.page();
      const t0 = Date.now();
      const session = await relay(new ChromiumOfferer(sender), viewer);
      base.push(await firstFrame(viewer, t0));
      session.stop();
      await sender.page.close();
      await viewer.page.close();
    }
  } finally {
    await browser.close();
  }
  const baseMedian = median(base);
  console.log(`first frame chromium->chromium (offer to decode): ${baseMedian} ms median of ${runs} [${base.join(', ')}]`);
  const engine = await engineOrNull(170);
  if (!engine) return;
  const ours = [];
  const viewers = await Browser.launch();
  try {
    for (let i = 0; i < runs; i += 1) {
      const viewer = await viewers.page();
      const t0 = Date.now();
      const session = await relay(new EngineOfferer(engine, 'ff', i + 1), viewer);
      ours.push(await firstFrame(viewer, t0));
      await session.stop();
      await viewer.page.close();
    }
  } finally {
    await viewers.close();
    await engine.stop();
  }
  const oursMedian = median(ours);
  console.log(
    `first frame engine (peer.create to decode): ${oursMedian} ms median of ${runs} [${ours.join(', ')}] ` +
      `(ratio ${ratio(oursMedian, baseMedian)} vs Chromium)`,
  );
}

const parts = { cc, fanout, 'first-frame': firstFrameBench };
(async () => {
  const which = process.argv[2];
  if (!parts[which]) throw new Error(`usage: publish.js ${Object.keys(parts).join('|')}`);
  await parts[which]();
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
