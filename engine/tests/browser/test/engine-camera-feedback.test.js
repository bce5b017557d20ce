// Cameras feeding the engine's inputs learn what their link carries: every negotiation (a
// Chromium camera offering, the engine offering to one, a camera of the Vessor test server
// offering through it) carries the transport-wide sequence extension under the id the offer
// gave it together with transport-cc feedback, and the camera then receives that feedback
// (packets coming back with about every frame it sends) and raises its encoder's target.
// At the end the engine's stop report counts the frames of the inputs it composed, an
// assigned input as main and a "vessor" input as picture-in-picture.
// How close a camera comes to its direct-call rate is a benchmark (bench/camera-feedback.sh).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Browser } = require('../lib/browser');
const { Engine, kCleanStop, fixtures } = require('../lib/engine');
const { Camera, assignedScene } = require('../lib/camera');
const { publication } = require('../lib/gate');
const { section, feedback, payloadTypes } = require('../lib/sdp');
const { follow, window } = require('../lib/uplink');
const { waitFor } = require('../lib/wait');
const { VessorServer, becomeCamera, cameraState } = require('../lib/vessor');
const { zonePlateCamera } = require('../lib/zone');

const kCapBps = 2500000;

test('camera inputs negotiate and receive congestion feedback', { timeout: 300000 }, async (t) => {
  if (!(await publication(t))) return;
  // A moving zone plate keeps the cameras' encoders at whatever rate they are given.
  const clip = zonePlateCamera(path.join(fixtures(), 'zone-camera-640x480.y4m'), 640, 480);
  const engine = await Engine.start(assignedScene(), { mode: '--engine' });
  t.after(() => engine.stop());
  await engine.waitEvent((e) => e.event === 'processReady', 60000, 'processReady');
  const browser = await Browser.launch({ camera: true, extraArgs: [`--use-file-for-fake-video-capture=${clip}`] });
  t.after(() => browser.close());
  const server = await VessorServer.start();
  t.after(() => server.stop());

  const status = async (sourceId) =>
    (await engine.ok('input.status', { includeRecovery: false })).find((s) => s.sourceId === sourceId);
  const framesOf = (sourceId, what) =>
    waitFor(() => status(sourceId), (s) => s && s.frames >= 10, 60000, what);

  const front = await Camera.open(browser, engine, 'front', 1);
  t.after(() => front.close());
  let frontStart = null; // the camera's first figures once it sends

  await t.test('every negotiation carries the extension under the offered id and the feedback', async (table) => {
    const cases = [
      {
        name: 'a Chromium camera offers',
        negotiate: async () => {
          await front.open();
          const descriptions = await front.cameraOffers(false, kCapBps);
          frontStart = await waitFor(() => front.stats(), (x) => x.framesSent > 0, 30000, 'a frame sent by front');
          return descriptions;
        },
      },
      {
        name: 'the engine offers to a Chromium camera',
        negotiate: async () => {
          const back = await Camera.open(browser, engine, 'back', 1);
          t.after(() => back.close());
          await back.open();
          const descriptions = await back.engineOffers();
          await framesOf('back', 'ten frames from back');
          // Only its negotiation is wanted here: it stops loading the machine.
          await engine.ok('input.close', { sourceId: 'back', generation: 1 });
          await back.close();
          return descriptions;
        },
      },
      {
        name: 'a camera of the Vessor test server offers',
        negotiate: async () => {
          const rov = await browser.page();
          await becomeCamera(rov, server.url, 'camera-rov');
          const opened = await engine.ok('input.open', {
            sourceId: 'rov', generation: 1, jitterBufferMs: 50, freezeThresholdMs: 2000,
            transport: { kind: 'vessor', host: server.host, port: server.port, streamId: 'camera-rov', localAddresses: [] },
          });
          assert.equal(opened.opened, true);
          const camera = await waitFor(() => cameraState(rov), (c) => c.answers.length === 1, 30000, 'the answer at rov');
          return { offer: camera.offers[0], answer: camera.answers[0] };
        },
      },
    ];
    // Each case is a test of its own: one that fails leaves the cameras of the others running.
    for (const c of cases) {
      await table.test(c.name, async () => {
        const { offer, answer } = await c.negotiate();
        const offered = feedback(section(offer, 'video'));
        const answered = feedback(section(answer, 'video'));
        assert.notEqual(offered.id, null, `the offer carries the extension\n${offer}`);
        assert.equal(answered.id, offered.id, `the answer takes the offered id\n${answer}`);
        const answeredTypes = payloadTypes(section(answer, 'video'));
        assert.ok(answeredTypes.length > 0, `the answer accepts video\n${answer}`);
        for (const pt of answeredTypes) {
          assert.ok(answered.payloads.includes(pt), `transport-cc feedback for ${pt}\n${answer}`);
        }
      });
    }
    await framesOf('front', 'ten frames from front');
    await framesOf('rov', 'ten frames from rov');
  });

  await t.test('feedback reaches the camera and its target rises', async () => {
    const samples = await follow(front, { durationMs: 5000 });
    const figures = window(samples, 0, 5000);
    // Feedback comes with about every frame; receiver reports alone are about one a second,
    // a few hundredths of a packet a frame.
    assert.ok(figures.backPerFrame >= 0.5, `packets back per frame sent: ${JSON.stringify(figures)}`);
    // Chromium starts its estimate low; without feedback it was still far below its cap
    // half a minute on. The wait is a bound, not a measure: the benchmark times the climb.
    const risen = await waitFor(() => front.stats(), (x) => x.targetBitrate >= 0.6 * kCapBps, 30000,
      `the camera's target rising from ${frontStart.targetBitrate} bit/s towards ${kCapBps}`);
    assert.ok(risen.targetBitrate > frontStart.targetBitrate);
  });

  await t.test('the stop report counts the assigned and the "vessor" input it composed', async () => {
    const committed = await engine.ok('composition.commit', {
      generation: 1,
      revision: 1,
      mainSourceId: 'front',
      pip: [{ sourceId: 'rov', position: { x: 0.6, y: 0.55, scale: 0.3 } }],
      mediaDemand: true,
      inputGenerations: { front: 1, rov: 1 },
    });
    assert.equal(committed.applied, true);
    await waitFor(
      () => engine.ok('composition.status', {}),
      (s) => s.renderedRevision === s.renderRevision,
      20000,
      'the composition drawn',
    );
    const delivered = { main: (await status('front')).frames, pip: (await status('rov')).frames };
    engine.closeInput();
    const exit = await engine.exited;
    assert.equal(exit.code, 0, engine.tail());
    assert.ok(engine.stderr.includes(kCleanStop), engine.tail());
    const counts = engine.stderr.match(/^Input frames: main=(\d+) pip=(\d+);/m);
    assert.ok(counts, engine.tail(20));
    assert.ok(Number(counts[1]) >= delivered.main, `main=${counts[1]} against ${delivered.main} reported before`);
    assert.ok(Number(counts[2]) >= delivered.pip, `pip=${counts[2]} against ${delivered.pip} reported before`);
    for (const label of ['main', 'pip']) {
      const gaps = engine.stderr.match(new RegExp(`^Source ${label} arrival gaps: mean=([0-9.]+) ms`, 'm'));
      assert.ok(gaps && Number(gaps[1]) > 0, `${label} arrival gaps: ${gaps && gaps[0]}`);
    }
  });
});
