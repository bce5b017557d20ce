// Chromium cameras feed the engine's input pool in engine mode, this test being the parent
// that relays SDP and ICE: one camera offers (with Opus), one answers the engine's offer;
// frames and audio show in "input.status"; a camera whose video stops fails on its freeze
// budget while the other keeps delivering; close and reopen with a higher generation; a
// stale generation is refused. A "vessor" input opened by command negotiates through the
// Vessor test server with a camera page registered there, and ends its session on close.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Browser } = require('../lib/browser');
const { Engine, kCleanStop } = require('../lib/engine');
const { Camera, assignedScene } = require('../lib/camera');
const { publication } = require('../lib/gate');
const { waitFor, sleep } = require('../lib/wait');
const { VessorServer, becomeCamera, cameraState } = require('../lib/vessor');

test('Chromium cameras feed the input pool', { timeout: 240000 }, async (t) => {
  if (!(await publication(t))) return;
  const engine = await Engine.start(assignedScene(), { mode: '--engine' });
  t.after(() => engine.stop());
  await engine.waitEvent((e) => e.event === 'processReady', 60000, 'processReady');
  const browser = await Browser.launch({ camera: true });
  t.after(() => browser.close());

  const status = async (sourceId) =>
    (await engine.ok('input.status', { includeRecovery: true })).find((s) => s.sourceId === sourceId);
  const framesOf = (sourceId, atLeast, what) =>
    waitFor(() => status(sourceId), (s) => s && s.frames >= atLeast, 60000, what);

  const front = await Camera.open(browser, engine, 'front', 1);
  t.after(() => front.close());
  let back = await Camera.open(browser, engine, 'back', 1);
  t.after(() => back.close());

  await t.test('a camera that offers is answered and its video and Opus arrive', async () => {
    assert.deepEqual((await front.open()).result, { opened: true, sourceId: 'front', generation: 1 });
    await front.cameraOffers(true);
    const s = await framesOf('front', 10, 'ten frames from front');
    assert.equal(s.hasFrame, true);
    assert.equal(s.failed, false);
    assert.equal(s.continuous, false);
    assert.deepEqual([s.width, s.height], [640, 480]);
    assert.equal(s.decoder, 'openh264dec');
    assert.equal(s.memory, 'GLMemory/RGBA');
    assert.equal(s.recovery.rtp.jitterBuffers >= 1, true);
    const audio = await waitFor(() => status('front'), (x) => x.audioPackets > 0, 30000, 'Opus');
    assert.equal(audio.audioCodec, 'audio/opus');
    const ice = engine.events.filter((e) => e.event === 'input.ice' && e.data.sourceId === 'front');
    assert.ok(ice.length > 0, 'the engine sent its own candidates');
    for (const e of ice) assert.equal(typeof e.data.mid, 'string');
  });

  await t.test('a camera answers the engine offer', async () => {
    const opened = await back.open({ continuous: true });
    assert.equal(opened.success, true, JSON.stringify(opened));
    await back.engineOffers();
    const set = await engine.waitEvent(
      (e) => e.event === 'input.remoteDescriptionSet' && e.data.sourceId === 'back',
      30000,
      'input.remoteDescriptionSet of back',
    );
    assert.deepEqual(set.data, { sourceId: 'back', generation: 1 });
    const s = await framesOf('back', 10, 'ten frames from back');
    assert.deepEqual([s.width, s.height, s.continuous], [640, 480, true]);
  });

  await t.test('a stopped camera fails on its freeze budget; the other keeps delivering', async () => {
    const before = (await status('front')).frames;
    const stoppedAt = Date.now();
    await back.stopVideo();
    const failed = await engine.waitEvent(
      (e) => e.event === 'input.failed' && e.data.sourceId === 'back',
      15000,
      'input.failed of back',
    );
    // The budget is 2 s after the last frame; ticks run every few milliseconds.
    assert.ok(Date.now() - stoppedAt < 6000, `failed after ${Date.now() - stoppedAt} ms`);
    assert.deepEqual(failed.data, {
      sourceId: 'back',
      generation: 1,
      reason: 'native input did not deliver fresh video within its freeze budget',
    });
    const s = await status('back');
    assert.deepEqual([s.failed, s.hasFrame], [true, false]);
    await sleep(1000);
    const front = await status('front');
    assert.equal(front.failed, false);
    assert.ok(front.frames > before + 10, `front went from ${before} to ${front.frames} frames`);
    const diagnostics = await engine.ok('input.diagnostics', null);
    assert.equal(diagnostics.activeInputs, 2);
    assert.equal(diagnostics.decoderElements, 2);
  });

  await t.test('a failed input is closed and reopened with a higher generation', async () => {
    const stale = await engine.command('input.ice', {
      sourceId: 'back', generation: 1, index: 0, candidate: 'candidate:1 1 UDP 1 10.99.0.1 9 typ host',
    });
    assert.equal(stale.error, 'input generation is stale or unavailable');
    assert.deepEqual(await engine.ok('input.close', { sourceId: 'back', generation: 1 }), { closed: true });
    assert.equal((await status('back')), undefined);
    const again = await engine.command('input.open', {
      sourceId: 'back', generation: 1, jitterBufferMs: 50, freezeThresholdMs: 2000,
      transport: { kind: 'webrtc', turnServers: [], relayOnly: false },
    });
    assert.equal(again.error, 'native input already active or generation retired');
    await back.close();
    back = await Camera.open(browser, engine, 'back', 2);
    assert.equal((await back.open({ continuous: true })).success, true);
    await back.engineOffers();
    const s = await framesOf('back', 10, 'ten frames from back, generation 2');
    assert.deepEqual([s.generation, s.failed], [2, false]);
  });

  let rov = null; // the camera page registered with the Vessor test server
  await t.test('a "vessor" input negotiates through the server, ends its session on close and reopens', async () => {
    const server = await VessorServer.start();
    t.after(() => server.stop());
    rov = await browser.page();
    await becomeCamera(rov, server.url, 'camera-rov');
    const open = (generation) =>
      engine.command('input.open', {
        sourceId: 'rov',
        generation,
        jitterBufferMs: 50,
        freezeThresholdMs: 2000,
        transport: {
          kind: 'vessor',
          host: server.host,
          port: server.port,
          streamId: 'camera-rov',
          localAddresses: [],
        },
      });

    assert.deepEqual((await open(1)).result, { opened: true, sourceId: 'rov', generation: 1 });
    const first = await framesOf('rov', 10, 'ten frames from rov');
    assert.deepEqual([first.generation, first.width, first.height, first.failed], [1, 640, 480, false]);
    // The server carried the negotiation: the parent sees no SDP or ICE of this input.
    const negotiation = ['input.description', 'input.ice', 'input.remoteDescriptionSet'];
    const relayed = engine.events.filter((e) => negotiation.includes(e.event) && e.data.sourceId === 'rov');
    assert.deepEqual(relayed.map((e) => e.event), []);

    assert.deepEqual(await engine.ok('input.close', { sourceId: 'rov', generation: 1 }), { closed: true });
    assert.equal(await status('rov'), undefined);
    const ended = await waitFor(() => cameraState(rov), (c) => c.ended.length === 1, 15000, 'end of session-1');
    assert.deepEqual(ended.errors, []);
    assert.deepEqual(ended.ended, [{ session: ended.sessions[0], reason: 'Finite native probe finished' }]);
    await waitFor(
      async () => server.records.filter((r) => r.event === 'consumer-closed').length,
      (n) => n === 1,
      15000,
      'the client leaving the server',
    );

    assert.deepEqual((await open(2)).result, { opened: true, sourceId: 'rov', generation: 2 });
    const second = await framesOf('rov', 10, 'ten frames from rov, generation 2');
    assert.deepEqual([second.generation, second.failed], [2, false]);
    const camera = await cameraState(rov);
    assert.equal(camera.sessions.length, 2);
    assert.deepEqual(camera.ended.length, 1);
    assert.equal((await status('front')).failed, false);
  });

  await t.test('end of input closes the inputs and stops cleanly', async () => {
    engine.closeInput();
    const exit = await engine.exited;
    assert.equal(exit.code, 0, engine.tail());
    assert.ok(engine.stderr.includes(kCleanStop), engine.tail());
    if (rov) {
      // The reopened "vessor" input ended its session on the way out.
      const camera = await waitFor(() => cameraState(rov), (c) => c.ended.length === 2, 15000, 'end of session-2');
      assert.deepEqual(camera.ended[1], { session: camera.sessions[1], reason: 'Finite native probe finished' });
    }
  });
});
