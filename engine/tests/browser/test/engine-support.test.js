// A remote-support session end to end: a Chromium fake camera with Opus feeds the engine's
// input pool, "support.prepare" encodes that camera alone at the receiver's limits, and a
// Chromium receiver naming the session as its supportSource decodes it at that size with the
// camera's sound playing. Releasing the session, and closing the input under a second one,
// each end the receiver with its reason; a closed session takes no new receivers.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Browser } = require('../lib/browser');
const { Engine } = require('../lib/engine');
const { Camera, assignedScene } = require('../lib/camera');
const { watchEngine } = require('../lib/relay');
const { publication } = require('../lib/gate');
const { waitFor } = require('../lib/wait');

const kLimits = { maxWidth: 320, maxHeight: 240, maxBitrate: 500000 };

test('remote-support session of a Chromium camera', { timeout: 240000 }, async (t) => {
  if (!(await publication(t))) return;
  const engine = await Engine.start(assignedScene(), { mode: '--engine' });
  t.after(() => engine.stop());
  await engine.waitEvent((e) => e.event === 'processReady', 60000, 'processReady');
  const browser = await Browser.launch({ camera: true });
  t.after(() => browser.close());
  const status = async () =>
    (await engine.ok('input.status', {})).find((s) => s.sourceId === 'front');

  const camera = await Camera.open(browser, engine, 'front', 1);
  t.after(() => camera.close());
  await camera.open();
  await camera.cameraOffers(true);
  await waitFor(status, (s) => s && s.frames >= 10 && s.audioPackets > 0, 60000, 'video and Opus');

  await t.test('prepare refuses what it cannot serve and answers the session size', async () => {
    const refusals = [
      [{ sourceId: 'front' }, 'support generation required'],
      [{ sourceId: 'rear', generation: 1, ...kLimits }, 'support source is not acquired'],
      [{ sourceId: 'front', generation: 1, maxWidth: 320 }, 'support video limit missing'],
      [{ sourceId: 'front', generation: 1, ...kLimits, maxBitrate: 1999 },
        'remote support requires backend video limits'],
      [{ sourceId: 'front', generation: 2, ...kLimits }, 'remote-support input generation unavailable'],
    ];
    for (const [args, error] of refusals) {
      assert.equal((await engine.command('support.prepare', args)).error, error, JSON.stringify(args));
    }
    const prepared = await engine.ok('support.prepare', { sourceId: 'front', generation: 1, ...kLimits });
    assert.deepEqual(prepared, { key: 'front:1', width: 320, height: 240, audio: true });
  });

  const { viewer, session } = await watchEngine(engine, browser, 'helper', 1, { supportSource: 'front:1' });
  t.after(() => session.stop());

  await t.test('the receiver decodes the camera alone at the limit size with its sound', async () => {
    const stats = await viewer.waitStats(
      (s) => s.connectionState === 'connected' && s.framesDecoded >= 30 && s.totalAudioEnergy > 0,
      90000,
      'support video and audio',
    );
    assert.deepEqual([stats.frameWidth, stats.frameHeight], [320, 240]);
    assert.ok(stats.audioPacketsReceived > 0);
  });

  await t.test('releasing the session ends its receiver', async () => {
    assert.deepEqual(await engine.ok('support.release', { key: 'front:1' }), { released: true });
    const closed = await engine.waitPeerEvent('peerClosed', 'helper', 1, 15000);
    assert.equal(closed.data.detail.reason, 'supportReleased');
  });

  await t.test('closing the input ends the receiver of a new session', async () => {
    assert.deepEqual(await engine.ok('support.prepare', { sourceId: 'front', generation: 1, ...kLimits }),
      { key: 'front:1', width: 320, height: 240, audio: true });
    const second = await watchEngine(engine, browser, 'helper', 2, { supportSource: 'front:1' });
    t.after(() => second.session.stop());
    await second.viewer.waitStats(
      (s) => s.connectionState === 'connected' && s.framesDecoded >= 10,
      90000,
      'second receiver decoding',
    );
    assert.deepEqual(await engine.ok('input.close', { sourceId: 'front', generation: 1 }), { closed: true });
    const closed = await engine.waitPeerEvent('peerClosed', 'helper', 2, 15000);
    assert.equal(closed.data.detail.reason, 'supportSourceEnded');
    const gone = await engine.command('peer.create', {
      clientId: 'late', generation: 1, turnServers: [], relayOnly: false, orderedInput: false,
      supportSource: 'front:1',
    });
    assert.equal(gone.error, 'remote-support source unavailable');
  });
});
