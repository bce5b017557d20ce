// Tiered publication on one-way shaped links, against Chromium as sender on the same link, run
// inside a network namespace by bench/links.sh. For each link rate, runs of the engine -> Chromium
// and Chromium -> Chromium alternate (their order flips every run), so both meet the same load;
// the viewer always sits behind the same token bucket (lib/link.js), which shapes only what is
// sent to it. Both senders get a moving zone plate at 640x360. The engine publishes three tiers
// bracketing the link (high above it, mid and low below), with a fresh viewer every run.
// Figures a run, from the viewer's own statistics with t = 0 at its first decoded frame:
//   decoded bitrate  media bytes (inbound-rtp bytesReceived less retransmitted bytes; padding is
//                    never counted there) from 5 s to 35 s
//   freezes          Chromium's totalFreezesDuration at 35 s (runs whose viewer was removed
//                    are left out: Chromium counts no freeze once frames stop for good)
//   loss             packetsLost at 35 s
//   removals         peerClosed events for the engine's viewer
//   settle           the time of the last change of the decoded frame width (a tier switch for
//                    the engine, a resolution step of Chromium's own adaptation)
// Each prints "name: value unit (ratio x.xx vs Chromium ...)".
// A second case dips the link and restores it (2 -> 1 -> 2 Mbit/s, engine tiers 1500/750/350,
// Chromium's ceiling 1500 kbit/s), interleaved the same way; figures a run:
//   back on high     from the restore until the viewer's frame width is high's for good (0 if
//                    it never left high; n/a if it is not back by the end), and until it is
//                    first high's again (n/a if never)
//   decoded bitrate  media bytes from 5 s after the restore to the end, and over the whole run
//                    from 5 s after the first frame
//   removals         peerClosed events for the engine's viewer
// BENCH_CASES=rates,dip picks the cases (both by default).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const lib = path.join(__dirname, '..', 'engine', 'tests', 'browser', 'lib');
const { Browser } = require(path.join(lib, 'browser'));
const { Engine, publicationAvailable, scene } = require(path.join(lib, 'engine'));
const { OneWayLink } = require(path.join(lib, 'link'));
const { StatsTrail, median } = require(path.join(lib, 'measure'));
const { relay, ChromiumOfferer, watchEngine } = require(path.join(lib, 'relay'));
const { sleep, waitFor } = require(path.join(lib, 'wait'));
const { zonePlateFixtures, zonePlateCamera, tieredScene, kTierSizes } = require(path.join(lib, 'zone'));

const kRuns = Number(process.env.BENCH_RUNS || 5);
const kRates = (process.env.BENCH_RATES || '1,2,4').split(',').map(Number); // Mbit/s
const kFrom = 5000;
const kTo = 35000;
// Tier rates against the link: high above it, mid and low below.
const kTierShares = [1.5, 0.75, 0.35];
const kCases = (process.env.BENCH_CASES || 'rates,dip').split(',');
// The dip: its tiers, and the link's rate (kbit/s) from each phase's start, ms after the
// first decoded frame; the run ends at kDipEnd.
const kDipTiers = [1500, 750, 350];
const kDipPhases = [[0, 2000], [20000, 1000], [50000, 2000]];
const kDipRestore = kDipPhases[2][0];
const kDipEnd = 90000;

const mean = (values) => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : null);
const media = (s) => s.bytesReceived - (s.retransmittedBytesReceived || 0);

// The figures of one viewer's trail; null figures where the viewer never decoded.
function figures(trail) {
  const first = trail.first((s) => s.framesDecoded > 0);
  if (!first) return { decodedBps: 0, freezeSeconds: null, packetsLost: null, settleMs: null, widths: [] };
  const from = trail.before(first.at + kFrom) || first;
  const to = trail.before(first.at + kTo) || trail.last();
  const seconds = (to.at - from.at) / 1000;
  let settleMs = 0;
  const widths = [];
  let width = null;
  for (const s of trail.samples) {
    if (s.at > first.at + kTo || !s.frameWidth) continue;
    if (s.frameWidth !== width) {
      if (width !== null) settleMs = s.at - first.at;
      width = s.frameWidth;
      widths.push(width);
    }
  }
  return {
    decodedBps: seconds > 0 ? ((media(to) - media(from)) * 8) / seconds : 0,
    freezeSeconds: to.totalFreezesDuration,
    packetsLost: to.packetsLost,
    packetsReceived: to.packetsReceived,
    settleMs,
    widths,
  };
}

// Records the viewer until 35 s after its first decoded frame (or 90 s without one).
async function record(viewer) {
  const trail = new StatsTrail(viewer, { intervalMs: 250, maxMs: 150000 });
  const start = Date.now();
  await waitFor(() => trail.last(), (s) => s && s.framesDecoded > 0, 90000, 'first frame', 250).catch(() => {});
  const first = trail.first((s) => s.framesDecoded > 0);
  await sleep(Math.max(0, (first ? first.at : start) + kTo + 500 - Date.now()));
  await trail.stop();
  return trail;
}

async function chromiumRun(sender, viewers, ceilingBps) {
  const page = await sender.page();
  const viewer = await viewers.page();
  try {
    const session = await relay(new ChromiumOfferer(page, { width: 640, height: 360, maxBitrate: ceilingBps }), viewer);
    const trail = await record(viewer);
    session.stop();
    return { ...figures(trail), removals: 0 };
  } finally {
    await page.page.close().catch(() => {});
    await viewer.page.close().catch(() => {});
  }
}

async function engineRun(engine, viewers, clientId) {
  const { viewer, session } = await watchEngine(engine, viewers, clientId, 1);
  try {
    const trail = await record(viewer);
    const tiers = engine.peerEvents('tierChanged', clientId, 1).map((e) => e.data.detail.tier);
    const removed = engine.peerEvents('peerClosed', clientId, 1).map((e) => e.data.detail.reason);
    return { ...figures(trail), removals: removed.length, reasons: removed, tiers: ['high', ...tiers] };
  } finally {
    await session.stop().catch(() => {});
    await viewer.page.close().catch(() => {});
  }
}

// Plays the dip's phases on link from the viewer's first decoded frame to kDipEnd; returns
// the trail and the restore's Date.now() time (null if the viewer never decoded).
async function dipRecord(viewer, link) {
  link.shape(`${kDipPhases[0][1]}kbit`);
  const trail = new StatsTrail(viewer, { intervalMs: 250, maxMs: 200000 });
  await waitFor(() => trail.last(), (s) => s && s.framesDecoded > 0, 90000, 'first frame', 250).catch(() => {});
  const first = trail.first((s) => s.framesDecoded > 0);
  let restoreAt = null;
  if (first) {
    for (const [from, kbit] of kDipPhases.slice(1)) {
      await sleep(Math.max(0, first.at + from - Date.now()));
      link.shape(`${kbit}kbit`);
      if (from === kDipRestore) restoreAt = Date.now();
    }
    await sleep(Math.max(0, first.at + kDipEnd - Date.now()));
  }
  await trail.stop();
  return { trail, restoreAt };
}

function dipFigures({ trail, restoreAt }) {
  const first = trail.first((s) => s.framesDecoded > 0);
  if (!first || restoreAt === null) return { backMs: null, firstBackMs: null, afterBps: 0, runBps: 0, left: false };
  const high = kTierSizes.high[0];
  const last = trail.last();
  const rate = (from, to) => ((media(to) - media(from)) * 8 * 1000) / Math.max(1, to.at - from.at);
  // The last sample below high's width; the viewer is back on high from the one after it.
  const dipAt = first.at + kDipPhases[1][0];
  const narrow = trail.samples.filter((s) => s.at >= dipAt && s.frameWidth && s.frameWidth < high);
  let backMs = 0;
  let firstBackMs = 0;
  if (narrow.length) {
    const again = trail.first((s) => s.frameWidth === high, Math.max(restoreAt, narrow[0].at));
    firstBackMs = again ? Math.max(0, again.at - restoreAt) : null;
    const lastNarrow = narrow[narrow.length - 1];
    const back = trail.first((s) => s.frameWidth === high, lastNarrow.at + 1);
    backMs = back ? Math.max(0, back.at - restoreAt) : null;
  }
  return {
    backMs,
    firstBackMs,
    left: narrow.length > 0,
    afterBps: rate(trail.before(restoreAt + 5000) || first, last),
    runBps: rate(trail.before(first.at + 5000) || first, last),
  };
}

async function dipChromiumRun(sender, viewers, link) {
  const page = await sender.page();
  const viewer = await viewers.page();
  try {
    const session = await relay(new ChromiumOfferer(page, { width: 640, height: 360, maxBitrate: kDipTiers[0] * 1000 }), viewer);
    const recorded = await dipRecord(viewer, link);
    session.stop();
    return { ...dipFigures(recorded), removals: 0 };
  } finally {
    await page.page.close().catch(() => {});
    await viewer.page.close().catch(() => {});
  }
}

async function dipEngineRun(engine, viewers, link, clientId) {
  const { viewer, session } = await watchEngine(engine, viewers, clientId, 1);
  try {
    const recorded = await dipRecord(viewer, link);
    const changes = engine.peerEvents('tierChanged', clientId, 1);
    const removed = engine.peerEvents('peerClosed', clientId, 1).map((e) => e.data.detail.reason);
    const at = (e) => ((engine.arrivedAt(e) - (recorded.restoreAt ?? 0)) / 1000).toFixed(1);
    return {
      ...dipFigures(recorded),
      removals: removed.length,
      reasons: removed,
      tiers: ['high', ...changes.map((e) => `${e.data.detail.tier}@${at(e)}s`)],
    };
  } finally {
    await session.stop().catch(() => {});
    await viewer.page.close().catch(() => {});
  }
}

function dipReport(ours, base) {
  const name = 'links dip 2 -> 1 -> 2 Mbit/s';
  const list = (runs, f) => `[${runs.map(f).join(', ')}]`;
  const ratio = (a, b) => (a !== null && b ? (a / b).toFixed(2) : 'n/a');
  const mbps = (bps) => (bps / 1e6).toFixed(2);
  const secs = (ms) => (ms === null ? 'n/a' : (ms / 1000).toFixed(1));
  console.log(`${name}: engine tiers ${kDipTiers.join('/')} kbit/s, ${ours.length} runs each; engine tier paths ` +
    `(times from the restore) ${list(ours, (r) => `${r.tiers.join('>')}${r.reasons.length ? ` removed ${r.reasons.join(',')}` : ''}`)}`);
  const backs = ours.map((r) => r.backMs);
  const back = backs.includes(null) ? null : median(backs);
  console.log(`${name} back on high after the restore: ${secs(back)} s median ${list(ours, (r) => secs(r.backMs))} ` +
    `(${ours.filter((r) => r.backMs === null).length} runs never back; Chromium ${list(base, (r) => (r.left ? secs(r.backMs) : 'kept high'))}; goal <= 20 s)`);
  console.log(`${name} first back on high after the restore: ${list(ours, (r) => secs(r.firstBackMs))} ` +
    `(Chromium ${list(base, (r) => (r.left ? secs(r.firstBackMs) : 'kept high'))})`);
  for (const [key, what] of [['afterBps', 'after the restore'], ['runBps', 'over the run']]) {
    const o = median(ours.map((r) => r[key]));
    const b = median(base.map((r) => r[key]));
    console.log(`${name} decoded bitrate ${what}: ${mbps(o)} Mbit/s median ${list(ours, (r) => mbps(r[key]))} ` +
      `(ratio ${ratio(o, b)} vs Chromium ${mbps(b)} ${list(base, (r) => mbps(r[key]))}; goal >= 0.90)`);
  }
  const removals = ours.reduce((a, r) => a + r.removals, 0);
  console.log(`${name} removals: ${removals} of ${ours.length} runs (Chromium 0; goal 0)`);
}

// Runs of both senders through the dip, alternating their order every run, on an engine of
// the dip's tiers.
async function dipCase(folder, sender, viewers, link) {
  const seconds = kRuns * 220 + 60;
  const engine = await Engine.start(tieredScene(folder, kDipTiers, seconds, 'tiers-dip'), { mode: '--engine' });
  const ours = [];
  const base = [];
  try {
    await engine.waitEvent((e) => e.event === 'mediaReady', 90000, 'mediaReady');
    for (let run = 0; run < kRuns; run += 1) {
      const engineTurn = () => dipEngineRun(engine, viewers, link, `dip-${run}`).then((r) => ours.push(r));
      const chromiumTurn = () => dipChromiumRun(sender, viewers, link).then((r) => base.push(r));
      const turns = run % 2 === 0 ? [engineTurn, chromiumTurn] : [chromiumTurn, engineTurn];
      for (const turn of turns) {
        await turn();
        await sleep(2000); // the bucket's queue drains between turns
      }
      console.error(`links dip run ${run + 1}/${kRuns}: engine ${JSON.stringify(ours[ours.length - 1])} ` +
        `chromium ${JSON.stringify(base[base.length - 1])}`);
    }
  } finally {
    await engine.stop();
  }
  dipReport(ours, base);
}

function report(mbit, tiers, ours, base) {
  const name = `links ${mbit} Mbit/s`;
  const list = (runs, f) => `[${runs.map(f).join(', ')}]`;
  const ratio = (a, b) => (a !== null && b ? (a / b).toFixed(2) : 'n/a');
  const oursBps = median(ours.map((r) => r.decodedBps));
  const baseBps = median(base.map((r) => r.decodedBps));
  const mbps = (bps) => (bps / 1e6).toFixed(2);
  console.log(`${name}: engine tiers ${tiers.join('/')} kbit/s, ${ours.length} runs each; engine tier paths ` +
    list(ours, (r) => `${r.tiers.join('>')}${r.reasons.length ? ` removed ${r.reasons.join(',')}` : ''}`));
  console.log(`${name} decoded bitrate s5-35: ${mbps(oursBps)} Mbit/s median ${list(ours, (r) => mbps(r.decodedBps))} ` +
    `(ratio ${ratio(oursBps, baseBps)} vs Chromium ${mbps(baseBps)} ${list(base, (r) => mbps(r.decodedBps))}; goal >= 0.80)`);
  // A removed viewer's frames stop for good, which Chromium never counts as a freeze: such
  // runs are left out of the mean (their count is the removals line).
  const freeze = (runs) => mean(runs.filter((r) => !r.removals).map((r) => r.freezeSeconds).filter((x) => x !== null));
  const of = freeze(ours);
  const bf = freeze(base);
  const kept = ours.filter((r) => !r.removals).length;
  console.log(`${name} total freezes: ${of === null ? 'n/a' : of.toFixed(2)} s mean of ${kept} runs not removed ${list(ours, (r) => r.freezeSeconds?.toFixed(2))} ` +
    `(ratio ${ratio(of, bf)} vs Chromium ${bf === null ? 'n/a' : bf.toFixed(2)} s ${list(base, (r) => r.freezeSeconds?.toFixed(2))}; goal <= Chromium + 0.5 s)`);
  const lost = (runs) => mean(runs.map((r) => r.packetsLost).filter((x) => x !== null));
  const ol = lost(ours);
  const bl = lost(base);
  console.log(`${name} packets lost: ${ol === null ? 'n/a' : ol.toFixed(1)} mean ${list(ours, (r) => r.packetsLost)} ` +
    `(ratio ${ratio(ol, bl)} vs Chromium ${bl === null ? 'n/a' : bl.toFixed(1)} ${list(base, (r) => r.packetsLost)}; goal <= Chromium)`);
  const removals = ours.reduce((a, r) => a + r.removals, 0);
  console.log(`${name} removals: ${removals} of ${ours.length} runs (Chromium 0; goal 0)`);
  const os_ = median(ours.map((r) => r.settleMs));
  const bs = median(base.map((r) => r.settleMs));
  console.log(`${name} time to settle (last frame size change): ${(os_ / 1000).toFixed(1)} s median ` +
    `${list(ours, (r) => (r.settleMs / 1000).toFixed(1))} (ratio ${ratio(os_, bs)} vs Chromium ${(bs / 1000).toFixed(1)} s ` +
    `${list(base, (r) => (r.settleMs / 1000).toFixed(1))}; Chromium sizes ${list(base, (r) => r.widths.join('>'))})`);
}

(async () => {
  const gate = await publicationAvailable(scene(10));
  if (!gate.available) throw new Error(`the engine does not publish: ${gate.reason}`);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltrane-links-bench-'));
  const link = new OneWayLink(null);
  let sender = null;
  let viewers = null;
  try {
    // Each engine lives through its case's runs (both senders' turns: about 45 s each for a
    // rate, 100 s each for the dip).
    const seconds = kRuns * (kCases.includes('dip') ? 220 : 100) + 60;
    zonePlateFixtures(folder, seconds);
    const camera = zonePlateCamera(path.join(folder, 'camera.y4m'));
    sender = await Browser.launch({ camera: true, extraArgs: [`--use-file-for-fake-video-capture=${camera}`] });
    viewers = await Browser.launch({ link });
    for (const mbit of kCases.includes('rates') ? kRates : []) {
      link.shape(`${mbit * 1000}kbit`);
      const tiers = kTierShares.map((share) => Math.round(mbit * 1000 * share));
      const engine = await Engine.start(tieredScene(folder, tiers, seconds), { mode: '--engine' });
      const ours = [];
      const base = [];
      try {
        await engine.waitEvent((e) => e.event === 'mediaReady', 90000, 'mediaReady');
        for (let run = 0; run < kRuns; run += 1) {
          const engineTurn = () => engineRun(engine, viewers, `links${mbit}-${run}`).then((r) => ours.push(r));
          const chromiumTurn = () => chromiumRun(sender, viewers, tiers[0] * 1000).then((r) => base.push(r));
          const turns = run % 2 === 0 ? [engineTurn, chromiumTurn] : [chromiumTurn, engineTurn];
          for (const turn of turns) {
            await turn();
            await sleep(2000); // the bucket's queue drains between turns
          }
          console.error(`links ${mbit} Mbit/s run ${run + 1}/${kRuns}: engine ${JSON.stringify(ours[ours.length - 1])} ` +
            `chromium ${JSON.stringify(base[base.length - 1])}`);
        }
      } finally {
        await engine.stop();
      }
      report(mbit, tiers, ours, base);
    }
    if (kCases.includes('dip')) await dipCase(folder, sender, viewers, link);
  } finally {
    if (viewers) await viewers.close();
    if (sender) await sender.close();
    await link.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
