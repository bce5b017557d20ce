// A viewer that vanishes without a goodbye (its whole browser killed) while another keeps
// watching: the engine notices that the transport fell silent for 10 s ("transportClosed",
// which leaves the client free to come back at once, unlike a queue-limit removal with its
// cool-down), removes the lost peer, and goes on serving the other viewer.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Browser } = require('../lib/browser');
const { Engine, scene } = require('../lib/engine');
const { watchEngine } = require('../lib/relay');
const { publication } = require('../lib/gate');

const kSilenceMs = 10000;
const kRemovalBoundMs = 30000;

test('a vanished viewer is removed and the other keeps watching', { timeout: 300000 }, async (t) => {
  if (!(await publication(t))) return;
  const engine = await Engine.start(scene(170));
  t.after(() => engine.stop());
  await engine.waitEvent((e) => e.event === 'mediaReady', 60000, 'mediaReady');

  const lost = await Browser.launch();
  t.after(() => lost.close());
  const kept = await Browser.launch();
  t.after(() => kept.close());
  const a = await watchEngine(engine, lost, 'lost', 1);
  t.after(() => a.session.stop());
  const b = await watchEngine(engine, kept, 'kept', 1);
  t.after(() => b.session.stop());
  for (const { viewer } of [a, b]) {
    await viewer.waitStats((s) => s.framesDecoded >= 10, 60000, '10 decoded frames');
  }

  const killedAt = Date.now();
  lost.kill();
  const closed = await engine.waitPeerEvent('peerClosed', 'lost', 1, 120000);
  const delayMs = Date.now() - killedAt;
  assert.deepEqual(closed.data.detail, { reason: 'transportClosed' });
  // 10 s without a packet from the viewer; the upper bound is generous for a loaded machine.
  assert.ok(delayMs >= kSilenceMs - 1000 && delayMs <= kRemovalBoundMs, `removed after ${delayMs} ms`);
  // The other viewer still decodes new frames, and the engine still reports it connected.
  const before = (await b.viewer.stats()).framesDecoded;
  await b.viewer.waitStats((s) => s.framesDecoded >= before + 30, 30000, '30 more frames');
  const from = engine.events.length;
  const state = await engine.waitEvent(
    (e) => e.event === 'peerState' && e.data.clientId === 'kept',
    10000,
    'peerState of the kept viewer',
    from,
  );
  assert.equal(state.data.detail.connectionState, 'connected');
  assert.deepEqual(engine.peerEvents('peerClosed', 'kept', 1), []);
  assert.equal(engine.exit, undefined, 'engine still running');
});
