// Measurements taken at a viewer for the publication benchmarks: the received bit rate's
// ramp-up against a link rate, with the loss on the way, and the time to the first decoded
// frame. All from the viewer's own getStats, polled at a fixed short interval.
'use strict';

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { sleep } = require('./wait');

// Packets sent and dropped so far by the root qdisc on the namespace's lo (the shaped link),
// or null where lo has no token bucket.
function linkCounters() {
  try {
    const text = execFileSync('tc', ['-s', 'qdisc', 'show', 'dev', 'lo'], { encoding: 'utf8' });
    if (!/qdisc tbf/.test(text)) return null;
    const m = text.match(/Sent (\d+) bytes (\d+) pkt \(dropped (\d+)/);
    return m ? { bytes: Number(m[1]), sent: Number(m[2]), dropped: Number(m[3]) } : null;
  } catch {
    return null;
  }
}

function linkLoss(from, to) {
  if (!from || !to) return null;
  const sent = to.sent - from.sent;
  const dropped = to.dropped - from.dropped;
  return sent + dropped > 0 ? dropped / (sent + dropped) : 0;
}

// Polls viewer every intervalMs from now on. The received rate is the transport's received
// bytes (all SRTP: media, retransmissions and padding) over a sliding window of windowMs.
// Resolves when the rate first reaches fraction × linkBps, or at timeoutMs, to
// {reachedMs (from the first poll at which the viewer was connected, or null), peakBps,
//  lossAtReach, lossTotal, samples}. Each of thresholds (further rates in bit/s, e.g. the
// sender's possible encoder rates) gets its own entry in `at`: {reachedMs, lossAtReach,
// linkLossAtReach} at its first reach of fraction × that rate.
async function ramp(
  viewer,
  { linkBps, fraction = 0.9, windowMs = 1000, intervalMs = 100, timeoutMs = 60000, holdMs = 0, thresholds = [] },
) {
  const link0 = linkCounters();
  const at = new Map(thresholds.map((bps) => [bps, { reachedMs: null, lossAtReach: null, linkLossAtReach: null }]));
  const samples = [];
  const start = Date.now();
  let linkAtReach = null;
  let connectedAt = null;
  let reachedMs = null;
  let lossAtReach = null;
  let peakBps = 0;
  let last = null;
  while (Date.now() - start < timeoutMs) {
    const s = await viewer.stats();
    const now = Date.now();
    last = s;
    if (connectedAt === null && s.connectionState === 'connected') connectedAt = now;
    samples.push({ at: now, bytes: s.transportBytesReceived, lost: s.packetsLost, received: s.packetsReceived });
    // The oldest sample still inside the window gives the rate.
    let first = samples.length - 1;
    while (first > 0 && now - samples[first - 1].at <= windowMs) first -= 1;
    const base = samples[first > 0 ? first - 1 : 0];
    const span = now - base.at;
    if (connectedAt !== null && span >= windowMs * 0.8) {
      const bps = ((s.transportBytesReceived - base.bytes) * 8 * 1000) / span;
      peakBps = Math.max(peakBps, bps);
      for (const [target, entry] of at) {
        if (entry.reachedMs === null && bps >= fraction * target) {
          entry.reachedMs = now - connectedAt;
          entry.lossAtReach = lossRatio(s);
          entry.linkLossAtReach = linkLoss(link0, linkCounters());
        }
      }
      if (reachedMs === null && bps >= fraction * linkBps) {
        reachedMs = now - connectedAt;
        lossAtReach = lossRatio(s);
        linkAtReach = linkCounters();
        if (holdMs === 0) break;
      }
      if (reachedMs !== null && now - connectedAt - reachedMs >= holdMs) break;
    }
    await sleep(intervalMs);
  }
  const linkEnd = linkCounters();
  return {
    reachedMs,
    linkLossAtReach: linkLoss(link0, linkAtReach),
    linkLossTotal: linkLoss(link0, linkEnd),
    linkDropped: linkEnd && link0 ? linkEnd.dropped - link0.dropped : null,
    peakBps,
    at,
    lossAtReach,
    lossTotal: last ? lossRatio(last) : null,
    packetsLost: last ? last.packetsLost : null,
    packetsReceived: last ? last.packetsReceived : null,
  };
}

function lossRatio(s) {
  const total = s.packetsReceived + s.packetsLost;
  return total > 0 ? Math.max(0, s.packetsLost) / total : 0;
}

// Milliseconds from t0 (a Date.now() value) until viewer has decoded its first frame.
async function firstFrame(viewer, t0, timeoutMs = 60000, intervalMs = 20) {
  while (Date.now() - t0 < timeoutMs) {
    const s = await viewer.stats();
    if (s.framesDecoded > 0) return Date.now() - t0;
    await sleep(intervalMs);
  }
  throw new Error('no decoded frame in time');
}

// A gap between two polls longer than the interval by this much means the machine did not
// run the viewer's browser or this process for that long; a round trip this long on links
// whose queue holds at most 200 ms means one end's network thread did not run.
const kStallMs = 500;
const kStallRoundTripS = 1;

// The viewer's statistics, polled every intervalMs in the background until stop() (or maxMs),
// each sample stamped with its Date.now() time in `at`. The trail also measures how long the
// machine kept the viewer from running (stalls()): a loaded machine's delay, which no sender
// can be blamed for, so that tests can tell it from the engine's own.
class StatsTrail {
  constructor(viewer, { intervalMs = 250, maxMs = 600000 } = {}) {
    this.viewer = viewer;
    this.intervalMs = intervalMs;
    this.samples = [];
    this.error = null;
    this.running = true;
    const start = Date.now();
    this.done = (async () => {
      while (this.running && Date.now() - start < maxMs) {
        try {
          const s = await viewer.stats();
          this.samples.push({ ...s, at: Date.now() });
        } catch (error) {
          this.error = error; // the page went away
          return;
        }
        await sleep(intervalMs);
      }
    })();
  }

  async stop() {
    this.running = false;
    await this.done;
    return this;
  }

  // The first sample at or after `from` (a Date.now() value) that satisfies predicate.
  first(predicate, from = 0) {
    return this.samples.find((s) => s.at >= from && predicate(s));
  }

  // The last sample at or before `to`.
  before(to) {
    let found;
    for (const s of this.samples) {
      if (s.at > to) break;
      found = s;
    }
    return found;
  }

  last() {
    return this.samples[this.samples.length - 1];
  }

  // The stalls seen so far as [{from, to, why}] (Date.now() values): polls late by more than
  // kStallMs (getStats through the browser's threads, or this process's own timers), and
  // round trips over kStallRoundTripS.
  stalls() {
    const found = [];
    for (let i = 1; i < this.samples.length; i += 1) {
      const [a, b] = [this.samples[i - 1], this.samples[i]];
      if (b.at - a.at - this.intervalMs > kStallMs) found.push({ from: a.at, to: b.at, why: 'poll' });
      if (b.roundTripTime > kStallRoundTripS) {
        found.push({ from: b.at - b.roundTripTime * 1000, to: b.at, why: `round trip ${b.roundTripTime} s` });
      }
    }
    return found;
  }

  // Milliseconds within [from, to] covered by at least one stall.
  stalledMs(from, to) {
    return coveredMs(this.stalls(), from, to);
  }
}

// How long the threads of process pid waited for a processor while ready to run (the
// kernel's schedstat run delay), sampled every intervalMs until stop(): how many of its threads
// the machine held back, on average, in each span. A span in which kWaitingThreads or more
// waited all along is a stall: the engine wanted a whole machine's worth of processors more
// than it got, which no sender's logic causes. The tests' own busy cores hold its threads back
// too, but for less than that.
const kWaitingThreads = 2;

class RunQueueTrail {
  constructor(pid, { intervalMs = 500 } = {}) {
    this.pid = pid;
    this.spans = [];
    let previous = this.read();
    this.timer = setInterval(() => {
      const now = this.read();
      if (previous && now) {
        let waitedNs = 0;
        for (const [tid, delay] of now.delays) {
          if (previous.delays.has(tid)) waitedNs += delay - previous.delays.get(tid);
        }
        this.spans.push({ from: previous.at, to: now.at, threads: waitedNs / 1e6 / Math.max(1, now.at - previous.at) });
      }
      previous = now;
    }, intervalMs);
    this.timer.unref();
  }

  // {at, delays: Map(tid -> run delay in ns)}, or null once the process is gone.
  read() {
    try {
      const delays = new Map();
      for (const tid of fs.readdirSync(`/proc/${this.pid}/task`)) {
        try {
          const fields = fs.readFileSync(`/proc/${this.pid}/task/${tid}/schedstat`, 'utf8').split(' ');
          delays.set(tid, Number(fields[1]));
        } catch {
          // The thread ended between the listing and the read.
        }
      }
      return { at: Date.now(), delays };
    } catch {
      return null;
    }
  }

  stalls() {
    return this.spans
      .filter((x) => x.threads >= kWaitingThreads)
      .map((x) => ({ from: x.from, to: x.to, why: `${x.threads.toFixed(1)} engine threads waiting` }));
  }

  // "mean M, max X threads waiting" over the spans within [from, to].
  summary(from = 0, to = Infinity) {
    const inside = this.spans.filter((x) => x.from >= from && x.to <= to).map((x) => x.threads);
    if (!inside.length) return 'no samples';
    const mean = inside.reduce((a, b) => a + b, 0) / inside.length;
    return `mean ${mean.toFixed(2)}, max ${Math.max(...inside).toFixed(2)} threads waiting`;
  }

  stop() {
    clearInterval(this.timer);
  }
}

// Milliseconds within [from, to] covered by at least one of spans ([{from, to}]).
function coveredMs(spans, from, to) {
  const clipped = spans
    .map((s) => [Math.max(from, s.from), Math.min(to, s.to)])
    .filter(([a, b]) => b > a)
    .sort((x, y) => x[0] - y[0]);
  let total = 0;
  let end = -Infinity;
  for (const [a, b] of clipped) {
    if (b <= end) continue;
    total += b - Math.max(a, end);
    end = b;
  }
  return total;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

module.exports = { ramp, firstFrame, median, lossRatio, linkCounters, StatsTrail, RunQueueTrail, coveredMs };
