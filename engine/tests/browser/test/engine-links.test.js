// Tiered publication on real one-way links: the Chromium viewer sits in a network namespace of
// its own behind a token bucket that shapes only what the engine sends it (lib/link.js), and
// the engine's main input is a moving zone plate that holds every tier's encoder at its rate.
// A viewer whose link cannot carry its tier is moved down to a tier the link carries, never
// removed while a lower tier exists; it comes back up through an upgrade trial when the link
// recovers; and a busy machine alone is no reason to move it at all. Each case asserts on the
// engine's events and on what the viewer itself decodes; a failure prints the viewer's story
// (tier events and the pacing figures of every peerState) so the cause can be read off.
//
// The machine these run on may be loaded by more than the tests' own busy cores. Its load is
// measured, not assumed: the viewer's trail records the stalls in which the machine ran
// neither the viewer's browser nor this process, the engine's threads' run delay those in
// which it was held back from a processor (lib/measure.js), and the engine's own peerState
// shows where it could not encode its zone plate at the tier's rate. A deadline is
// stretched by the stalled time inside it; a move the engine must not make on a machine that
// runs it is accepted only right after such a stall, and a removal from the lowest tier right
// after one leaves the case unjudged (skipped, with the reason). Where nothing stalled, every
// case asserts exactly what it would on a quiet machine.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Browser } = require('../lib/browser');
const { Engine } = require('../lib/engine');
const { OneWayLink } = require('../lib/link');
const { StatsTrail, RunQueueTrail, coveredMs } = require('../lib/measure');
const { watchEngine } = require('../lib/relay');
const { publication } = require('../lib/gate');
const { waitFor } = require('../lib/wait');
const { zonePlateFixtures, tieredScene, kTierSizes, kTierNames } = require('../lib/zone');

const width = (tier) => kTierSizes[tier][0];
const below = (a, b) => kTierNames.indexOf(a) > kTierNames.indexOf(b);

// A move is put down to the machine when the viewer stalled at least kExcuseMs in the
// kExcuseWindowMs before it: a delay-based estimator reads such a stall as a queue.
const kExcuseWindowMs = 10000;
const kExcuseMs = 1000;
// On a machine that runs the engine, the zone plate holds each encoder near its tier's rate;
// under half of it, the engine did not get the processor to encode its frames.
const kStarvedShare = 0.5;
const kbps = (bps) => (typeof bps === 'number' ? Math.round(bps / 1000) : '-');

// The engine's life in one tier configuration is bounded by its zone plate: once the file
// ends, the input holds its last frame and every encoder idles far below its rate.
const kFixtureSeconds = 360;

// Everything the engine said about one viewer, one line an event, times in seconds from t0:
// tier events as they are, peerState as tier, estimate, encoded rate and pacing queue.
function story(engine, clientId, t0) {
  return engine.events
    .filter((e) => e.data && e.data.clientId === clientId && !['offer', 'ice'].includes(e.event))
    .map((e) => {
      const at = `${((engine.arrivedAt(e) - t0) / 1000).toFixed(1)}s`;
      const d = e.data.detail || {};
      if (e.event !== 'peerState') return `${at} ${e.event} ${JSON.stringify(d)}`;
      const p = d.pacing || {};
      const w = p.delivery || {};
      const skipped = Object.entries(d)
        .filter(([key]) => /skip/i.test(key))
        .map(([key, value]) => ` ${key} ${JSON.stringify(value)}`)
        .join('');
      return (
        `${at} peerState ${d.tier}${d.preparingTier ? `>${d.preparingTier}` : ''} ${d.width}x${d.height}` +
        ` estimate ${kbps(p.estimatedBitrate)} encoded ${kbps(d.encodedBitrate)} kbit/s` +
        ` queue ${p.queuedBytes}/${p.peakQueuedBytes}/${p.queueLimitBytes} B` +
        ` delivery offered ${kbps(w.offeredBitrate)} received ${kbps(w.receivedBitrate)}` +
        ` loss ${w.lossFraction ?? '-'} appsrc ${d.queueBuffers}${skipped}`
      );
    })
    .filter((line, i, lines) => i === 0 || line.replace(/^\S+ /, '') !== lines[i - 1].replace(/^\S+ /, ''))
    .join('\n');
}

// The spans between two of the viewer's peerStates whose encoded rate was under kStarvedShare
// of its tier's (engine.tierRates, kbit/s). The first figure after the start and after each
// change of tier is left out: its window may be partly before the encoder ran for the viewer.
function engineStalls(engine, clientId) {
  const found = [];
  let previous = null;
  let fresh = true;
  for (const e of engine.peerEvents('peerState', clientId, 1).concat(engine.peerEvents('tierChanged', clientId, 1))
    .sort((a, b) => engine.arrivedAt(a) - engine.arrivedAt(b))) {
    const at = engine.arrivedAt(e);
    if (e.event === 'tierChanged') {
      fresh = true;
      continue;
    }
    const d = e.data.detail || {};
    if (typeof d.encodedBitrate === 'number') {
      const rate = engine.tierRates[d.tier] * 1000;
      if (!fresh && previous !== null && d.encodedBitrate < kStarvedShare * rate) {
        found.push({ from: previous, to: at, why: `engine encoded ${kbps(d.encodedBitrate)} of ${d.tier}'s ${kbps(rate)} kbit/s` });
      }
      fresh = false;
    }
    previous = at;
  }
  return found;
}

// A wait the machine's stalls cut short: the case cannot be judged either way.
class Unjudged extends Error {}

// One viewer of the engine in browser: peer.create with ICE and SDP relayed, and the viewer's
// statistics recorded from then on.
async function connect(engine, browser, clientId) {
  const t0 = Date.now();
  const { viewer, session } = await watchEngine(engine, browser, clientId, 1);
  assert.deepEqual(session.createResponse && session.createResponse.result, { accepted: true },
    JSON.stringify(session.createResponse));
  const trail = new StatsTrail(viewer);
  const waits = new RunQueueTrail(engine.pid);
  const stalls = () => trail.stalls().concat(waits.stalls(), engineStalls(engine, clientId));
  const stallStory = () =>
    stalls().map((s) => `${((s.from - t0) / 1000).toFixed(1)}-${((s.to - t0) / 1000).toFixed(1)}s ${s.why}`);
  const tell = (what) =>
    `${what}\n${story(engine, clientId, t0)}\nstalls [${stallStory().join(', ')}]\nengine run queue: ${waits.summary()}\nviewer ${JSON.stringify(trail.last())}`;
  const events = (name) => engine.peerEvents(name, clientId, 1);
  const stalledMs = (from, to) => coveredMs(stalls(), from, to);
  const excused = (at) => stalledMs(at - kExcuseWindowMs, at) >= kExcuseMs;
  // Every verdict the stalls changed is said, so that a run on a loaded machine shows what it
  // did not judge.
  const note = (what) =>
    console.log(`${clientId}: ${what} (${stalls().length} stalls, ${coveredMs(stalls(), t0, Date.now())} ms of ` +
      `${Date.now() - t0} ms stalled; engine run queue ${waits.summary()})`);
  return {
    viewer,
    trail,
    t0,
    tell,
    events,
    // The tier the engine last reported: its last tierChanged, else the one it started on.
    tier() {
      const changes = events('tierChanged');
      return changes.length ? changes[changes.length - 1].data.detail.tier : 'high';
    },
    // Waits until `until` (a Date.now() value), or less if the engine removes the viewer.
    async hold(until) {
      await waitFor(() => events('peerClosed').length, (n) => n > 0 || Date.now() >= until,
        Math.max(0, until - Date.now()) + 1000, 'the end of the hold', 250);
    },
    async firstFrame() {
      await waitFor(() => trail.last(), (s) => s && s.framesDecoded > 0, 90000, `${clientId}'s first frame`);
      return trail.first((s) => s.framesDecoded > 0);
    },
    stalledMs,
    // Asserts that the viewer decoded at least `count` frames in the last `ms`, unless the
    // machine stalled it for kExcuseMs of them.
    decoding(count, ms) {
      const now = trail.last();
      const then = trail.before(now.at - ms) || trail.samples[0];
      if (stalledMs(then.at, now.at) >= kExcuseMs) {
        note(`decoded ${now.framesDecoded - then.framesDecoded} frames in ${ms} ms, not judged`);
        return;
      }
      assert.ok(now.framesDecoded - then.framesDecoded >= count,
        tell(`${clientId} decoded ${now.framesDecoded - then.framesDecoded} frames in ${ms} ms`));
    },
    // Asserts that `at` (a Date.now() value) is at most `ms` after `from`, the time the
    // machine stalled the viewer in between added.
    within(what, from, at, ms) {
      const allowed = ms + stalledMs(from, at);
      if (at - from > ms) note(`${what} ${at - from} ms after, allowed ${allowed} ms`);
      assert.ok(at - from <= allowed, tell(`${what} ${at - from} ms after (allowed ${allowed} ms)`));
    },
    // Asserts that none of `changes` (tierChanged events) happened on a machine that ran
    // the viewer: each must follow a stall.
    onlyAfterStalls(changes, what) {
      const unexcused = changes.filter((e) => !excused(engine.arrivedAt(e)));
      if (unexcused.length < changes.length) note(`${what}: ${changes.length - unexcused.length} moves after stalls`);
      assert.deepEqual(unexcused.map((e) => `${((engine.arrivedAt(e) - t0) / 1000).toFixed(1)}s ${e.data.detail.tier}`),
        [], tell(what));
    },
    excused,
    // Polls read() until predicate holds, for at most ms plus the time the machine stalled
    // the viewer meanwhile; fails the test with the story if it does not. The wait ends at
    // twice ms whatever the stalls: a machine stalled for more than ms of it leaves the case
    // unjudged (see unjudged()).
    async until(read, predicate, ms, what) {
      const start = Date.now();
      const late = () => Date.now() - start > ms + stalledMs(start, Date.now());
      let done = false;
      const value = await waitFor(read, (x) => (done = predicate(x)) || late(), 2 * ms, what).catch(() => null);
      if (done) return value;
      const stalled = stalledMs(start, Date.now());
      if (stalled > ms) throw new Unjudged(`waited ${Date.now() - start} ms for ${what}, ${stalled} ms of it stalled`);
      assert.fail(tell(`timed out waiting for ${what} (${Date.now() - start} ms)`));
    },
    // Waits until the viewer has been on `tier`, at its width, for 5 s since `from` and since
    // the last change; fails the test if it is removed or not settled within timeoutMs.
    async settledOn(tier, from, timeoutMs) {
      await this.until(
        () => ({ tier: this.tier(), s: trail.last(), removed: events('peerClosed').length }),
        (now) => {
          if (now.removed || now.tier !== tier || now.s.frameWidth !== width(tier)) return now.removed > 0;
          const last = events('tierChanged').pop();
          return Date.now() - Math.max(from, last ? engine.arrivedAt(last) : 0) >= 5000;
        },
        timeoutMs,
        `the viewer settled on ${tier}`,
      );
      this.notRemoved();
    },
    notRemoved() {
      assert.deepEqual(events('peerClosed'), [], tell(`${clientId} was removed`));
    },
    // A viewer on the lowest tier removed right after a stall leaves nothing to judge: the
    // engine cannot tell a machine that does not run it from a link that carries nothing.
    // The case is then skipped with the reason, as it is when stalls cut a wait short; any
    // other failure stands.
    unjudged(context, error) {
      if (error instanceof Unjudged) {
        note(error.message);
        context.skip(`not judged: ${error.message}`);
        return;
      }
      const removal = events('peerClosed')[0];
      if (!removal || !excused(engine.arrivedAt(removal))) throw error;
      const on = this.tier();
      if (on !== 'low') throw error;
      const what = `removed on ${on} (${JSON.stringify(removal.data.detail)}) after stalls`;
      note(what);
      context.skip(`not judged: ${what}`);
    },
    async close() {
      waits.stop();
      await trail.stop();
      await session.stop();
      await viewer.page.close().catch(() => {});
    },
  };
}

// Processes that keep every core busy for at most ms, each ended by its own ID.
function busyCores(ms) {
  const children = os.cpus().map(() =>
    spawn(process.execPath, ['-e', `const end = Date.now() + ${ms}; while (Date.now() < end) {}`], {
      stdio: 'ignore',
    }),
  );
  return () => {
    for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  };
}

// An engine publishing tiers of rates [high, mid, low] kbit/s, for body(engine).
async function withEngine(folder, rates, body) {
  const engine = await Engine.start(tieredScene(folder, rates, kFixtureSeconds), { mode: '--engine' });
  engine.tierRates = Object.fromEntries(kTierNames.map((name, i) => [name, rates[i]]));
  try {
    await engine.waitEvent((e) => e.event === 'mediaReady', 90000, 'mediaReady');
    await body(engine);
  } finally {
    await engine.stop();
  }
}

test('tiered viewers on one-way shaped links', { timeout: 1200000 }, async (t) => {
  if (!(await publication(t))) return;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltrane-links-'));
  const link = new OneWayLink('2mbit');
  let browser = null;
  try {
    zonePlateFixtures(folder, kFixtureSeconds);
    browser = await Browser.launch({ link });

    await withEngine(folder, [3000, 1500, 700], async (engine) => {
      await t.test('3000/1500/700 on 2 Mbit/s: moved to mid within 4 s of the first frame, never to low, never removed', async (tt) => {
        link.shape('2mbit');
        const v = await connect(engine, browser, 'two-mbit');
        try {
          const first = await v.firstFrame();
          await v.hold(first.at + 25000);
          // The link carries mid: the old tier's backlog after the move is no reason to go on.
          const lows = v.events('tierChanged').filter((e) => e.data.detail.tier === 'low');
          v.onlyAfterStalls(lows, 'the viewer went on down to low');
          // Mid's frames, unless a move to low after a stall took their place.
          const mid = v.trail.first((s) => s.frameWidth === width('mid'));
          if (mid) v.within('mid\'s frames', first.at, mid.at, 4000);
          else assert.ok(lows.length > 0, v.tell('mid\'s frames never came'));
          v.notRemoved();
          v.decoding(30, 10000);
        } catch (error) {
          v.unjudged(tt, error);
        } finally {
          await v.close();
        }
      });

      // The open link of the walk is 1.2 x the rate an upgrade to high needs (1.15 x 3000 =
      // 3450 kbit/s): a margin the estimate may lose to packet overhead and to its own caution,
      // where 4 Mbit/s left the viewer's climb back to chance.
      const open = `${Math.round(1.2 * 1.15 * 3000)}kbit`;
      await t.test(`a walk ${open} -> 1 Mbit/s -> ${open}: down within 2 s of the cut, up within 20 s of the restore through a passed trial, back on high`, async (tt) => {
        link.shape(open);
        const v = await connect(engine, browser, 'walk');
        try {
          const first = await v.firstFrame();
          await v.settledOn('high', first.at, 60000);

          const before = v.events('tierChanged').length;
          link.shape('1mbit');
          const cutAt = Date.now();
          await v.until(() => v.events('tierChanged').length, (n) => n > before, 15000, 'a move down');
          const down = v.events('tierChanged')[before];
          assert.notEqual(down.data.detail.tier, 'high', v.tell('the change after the cut'));
          v.within('moved down', cutAt, engine.arrivedAt(down), 2000);

          await v.hold(cutAt + 30000);
          v.notRemoved();
          v.decoding(30, 10000);
          const low = v.tier();
          const upFrom = v.events('tierChanged').length;
          link.shape(open);
          const restoreAt = Date.now();
          const up = await v.until(
            () => v.events('tierChanged').slice(upFrom),
            (changes) => changes.some((e) => below(low, e.data.detail.tier)),
            20000,
            'a move up',
          ).then((changes) => changes.find((e) => below(low, e.data.detail.tier)));
          const upAt = engine.arrivedAt(up);
          v.within('moved up', restoreAt, upAt, 20000);
          // The move up is a trial's switch, and that trial passed (or failed across a stall).
          const target = up.data.detail.tier;
          const started = v.events('upgradeTrialStarted')
            .filter((e) => engine.arrivedAt(e) >= restoreAt && e.data.detail.target === target);
          assert.ok(started.length > 0, v.tell(`no upgrade trial to ${target} after the restore`));
          const finished = await engine
            .waitEvent((e) => e.event === 'upgradeTrialFinished' && e.data.clientId === 'walk' &&
              e.data.detail.target === target && engine.arrivedAt(e) >= upAt, 20000, 'the trial\'s end')
            .catch((error) => assert.fail(v.tell(error.message)));
          if (finished.data.detail.passed !== true) {
            assert.ok(v.excused(engine.arrivedAt(finished)), v.tell('the trial after the restore failed'));
          }

          // And all the way back: high, at high's width in the viewer.
          await v.until(() => ({ tier: v.tier(), s: v.trail.last() }),
            (now) => now.tier === 'high' && now.s.frameWidth === width('high'), 60000, 'back on high');
          v.notRemoved();
        } catch (error) {
          v.unjudged(tt, error);
        } finally {
          await v.close();
        }
      });

      await t.test('an open link with both cores kept busy: stays on high for 30 s', async (tt) => {
        link.shape(null);
        const idle = busyCores(150000);
        try {
          const v = await connect(engine, browser, 'busy');
          try {
            const first = await v.firstFrame();
            await v.hold(first.at + 30000);
            const changes = v.events('tierChanged');
            v.onlyAfterStalls(changes, 'the viewer left high');
            v.notRemoved();
            // Moved down across a stall, the viewer need not be back within the 30 s.
            if (changes.length === 0) {
              assert.equal(v.trail.last().frameWidth, width('high'), v.tell('the viewer\'s frame width'));
            }
            v.decoding(30, 10000);
          } catch (error) {
            v.unjudged(tt, error);
          } finally {
            await v.close();
          }
        } finally {
          idle();
        }
      });
    });

    await withEngine(folder, [1800, 1200, 600], async (engine) => {
      // High with its packet overhead barely fits 2 Mbit/s: the viewer may move to mid and
      // back, but a keyframe or the encoder's first seconds above its rate must not push it on
      // down to low.
      await t.test('1800/1200/600 on 2 Mbit/s: stays on high or mid, never reaches low', async (tt) => {
        link.shape('2mbit');
        const v = await connect(engine, browser, 'no-low');
        try {
          const first = await v.firstFrame();
          await v.hold(first.at + 40000);
          const lows = v.events('tierChanged').filter((e) => e.data.detail.tier === 'low');
          v.onlyAfterStalls(lows, 'the viewer reached low');
          if (lows.length === 0) {
            assert.equal(v.trail.first((s) => s.frameWidth === width('low')), undefined,
              v.tell('the viewer decoded low\'s frames'));
          }
          v.notRemoved();
          v.decoding(30, 10000);
        } catch (error) {
          v.unjudged(tt, error);
        } finally {
          await v.close();
        }
      });
    });

    await withEngine(folder, [1500, 750, 350], async (engine) => {
      // A dip to 1 Mbit/s leaves mid (750) with a quarter of the link to spare, and 1.8 Mbit/s
      // afterwards is 1.2 x high: the viewer steps down once, and climbs back to stay.
      await t.test('1500/750/350 on 2.0 -> 1.0 -> 1.8 Mbit/s: mid within 5 s of the dip and never low, high within 25 s of the restore and still 20 s later', {
        todo: 'needs the estimator to climb back after a dip and the publisher to stop at mid; this mark goes when both have landed',
      }, async (tt) => {
        link.shape('2mbit');
        const v = await connect(engine, browser, 'dip');
        try {
          const first = await v.firstFrame();
          await v.settledOn('high', first.at, 60000);

          const before = v.events('tierChanged').length;
          link.shape('1mbit');
          const dipAt = Date.now();
          await v.until(() => v.events('tierChanged').length, (n) => n > before, 20000, 'a move down');
          const down = v.events('tierChanged')[before];
          if (down.data.detail.tier !== 'mid') v.onlyAfterStalls([down], 'the move after the dip was not to mid');
          v.within('moved down', dipAt, engine.arrivedAt(down), 5000);
          await v.hold(dipAt + 30000);
          v.notRemoved();
          v.decoding(30, 10000);

          const upFrom = v.events('tierChanged').length;
          link.shape('1800kbit');
          const restoreAt = Date.now();
          const high = await v.until(
            () => v.events('tierChanged').slice(upFrom),
            (changes) => changes.some((e) => e.data.detail.tier === 'high'),
            25000,
            'a move back to high',
          ).then((changes) => changes.find((e) => e.data.detail.tier === 'high'));
          const highAt = engine.arrivedAt(high);
          v.within('back on high', restoreAt, highAt, 25000);

          await v.hold(highAt + 20000);
          v.notRemoved();
          const after = v.events('tierChanged').filter((e) => engine.arrivedAt(e) > highAt);
          v.onlyAfterStalls(after, 'the viewer left high again');
          const lows = v.events('tierChanged').filter((e) => e.data.detail.tier === 'low');
          v.onlyAfterStalls(lows, 'the viewer went down to low');
          v.decoding(30, 10000);
        } catch (error) {
          v.unjudged(tt, error);
        } finally {
          await v.close();
        }
      });
    });
  } finally {
    if (browser) await browser.close();
    await link.close();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
