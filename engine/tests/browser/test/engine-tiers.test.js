// Remote tiers under a real bottleneck: the engine publishes three tiers of the composed
// picture to a Chromium viewer, and this test throttles the namespace's loopback (a token
// bucket on lo, which carries all traffic between the namespace's two addresses). An
// unthrottled viewer stays on "high"; a limit below the high tier's rate moves it down while
// it keeps decoding; lifting the limit brings it back up through upgrade trials, all the way
// to high at high's size in the viewer; the events and peerState report each step. The
// answer's H.264 level picks the tier as well.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { Browser } = require('../lib/browser');
const { Engine, scene } = require('../lib/engine');
const { watchEngine, relay, EngineOfferer } = require('../lib/relay');
const { publication } = require('../lib/gate');

// High's rate is modest, so that an unthrottled viewer's estimate stays well above it on a
// loaded machine; the limit sits below it.
const kHighKbps = 1000;
const kMidKbps = 450;
const kLowKbps = 200;

// The fixtures' scene (640x360) with three tiers at falling sizes and rates.
function tieredScene(seconds) {
  const base = scene(seconds);
  const document = JSON.parse(fs.readFileSync(base, 'utf8'));
  document.h264_level = '4';
  document.remote_output = { width: 640, height: 360, bitrate_kbps: kHighKbps };
  document.remote_mid_output = { width: 480, height: 270, bitrate_kbps: kMidKbps };
  document.remote_low_output = { width: 320, height: 180, bitrate_kbps: kLowKbps };
  const file = base.replace(/\.json$/, '-tiered.json');
  fs.writeFileSync(file, JSON.stringify(document));
  return file;
}

function shape(rate) {
  execFileSync('ip', ['link', 'set', 'lo', 'mtu', '1500']);
  execFileSync('tc', ['qdisc', 'replace', 'dev', 'lo', 'root', 'tbf', 'rate', rate, 'burst',
    '32kbit', 'latency', '200ms']);
}

function unshape() {
  try {
    execFileSync('tc', ['qdisc', 'del', 'dev', 'lo', 'root'], { stdio: 'ignore' });
  } catch {
    // No limit in place.
  }
}

const tierEvents = ['tierChanged', 'upgradeTrialStarted', 'upgradeTrialFinished', 'tierRejected'];

test('tiers follow the bandwidth of a shaped link', { timeout: 480000 }, async (t) => {
  if (!(await publication(t))) return;
  t.after(unshape);
  const engine = await Engine.start(tieredScene(180), { mode: '--engine' });
  t.after(() => engine.stop());
  await engine.waitEvent((e) => e.event === 'mediaReady', 60000, 'mediaReady');
  const browser = await Browser.launch();
  t.after(() => browser.close());
  const { viewer, session } = await watchEngine(engine, browser, 'shaped', 1);
  t.after(() => session.stop());
  const steps = () =>
    engine.events
      .filter((e) => tierEvents.includes(e.event) && e.data.clientId === 'shaped')
      .map((e) => ({ event: e.event, ...e.data.detail }));

  // The estimate and the encoded rate of each peerState so far, for failure messages.
  const pacing = () =>
    engine
      .peerEvents('peerState', 'shaped', 1)
      .map((e) => [e.data.detail.tier, e.data.detail.pacing?.estimatedBitrate,
        Math.round(e.data.detail.encodedBitrate ?? 0), e.data.detail.pacing?.delivery]);

  await t.test('an unthrottled viewer stays on high', async () => {
    await viewer.waitStats((s) => s.framesDecoded >= 30, 60000, '30 decoded frames');
    // 15 s: past every hold and long enough for a downgrade to show.
    await new Promise((resolve) => setTimeout(resolve, 15000));
    assert.deepEqual(steps(), [], JSON.stringify(pacing()));
    const state = await engine.waitPeerEvent('peerState', 'shaped', 1, 10000, (d) => d.tier);
    assert.equal(state.data.detail.tier, 'high');
    assert.equal(state.data.detail.width, 640);
  });

  await t.test('a limit below the high rate moves the viewer down; it keeps decoding', async () => {
    shape('500kbit');
    const changed = await engine.waitPeerEvent('tierChanged', 'shaped', 1, 60000);
    assert.notEqual(changed.data.detail.tier, 'high');
    const before = (await viewer.stats()).framesDecoded;
    await viewer.waitStats((s) => s.framesDecoded >= before + 30, 60000, '30 more frames');
    const state = await engine.waitPeerEvent('peerState', 'shaped', 1, 10000,
      (d) => d.tier !== 'high');
    assert.ok(state.data.detail.nextUpgradeDelayMs > 0, JSON.stringify(state.data.detail));
  });

  await t.test('lifting the limit brings the viewer back through an upgrade trial', async () => {
    unshape();
    // Upgrades wait 30 s after a downgrade, then 4 s of headroom and the 2 s trial.
    const finished = await engine.waitPeerEvent('upgradeTrialFinished', 'shaped', 1, 120000,
      (d) => d.passed === true);
    assert.equal(typeof finished.data.detail.elapsedMs, 'number');
    const started = engine.peerEvents('upgradeTrialStarted', 'shaped', 1);
    assert.ok(started.length >= 1);
    // A passed trial may end on mid; the viewer is back only once it decodes high's frames
    // (a trial from low to mid, then 10 s on mid before the trial to high).
    await viewer.waitStats((s) => s.frameWidth === 640, 90000, 'frames at high\'s width')
      .catch((error) => assert.fail(`${error.message}\n${JSON.stringify(steps())}\n${JSON.stringify(pacing())}`));
    const changes = engine.peerEvents('tierChanged', 'shaped', 1);
    assert.equal(changes[changes.length - 1].data.detail.tier, 'high', JSON.stringify(steps()));
    const state = await engine.waitEvent(
      (e) => e.event === 'peerState' && e.data.clientId === 'shaped' && e.data.detail.width === 640,
      10000, 'a peerState at high\'s width', engine.events.length);
    assert.equal(state.data.detail.tier, 'high', JSON.stringify(state.data.detail));
    const before = (await viewer.stats()).framesDecoded;
    await viewer.waitStats((s) => s.framesDecoded >= before + 30, 60000, '30 more frames');
    assert.deepEqual(engine.peerEvents('peerClosed', 'shaped', 1), [], JSON.stringify(steps()));
  });
});
