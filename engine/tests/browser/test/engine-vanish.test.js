// A viewer that vanishes without a goodbye (its whole browser killed) while another keeps
// watching: the engine notices, either because the transport falls silent ("transportClosed")
// or because the lost viewer's missing feedback overflows its pacing or retransmission queue
// first, removes the lost peer, and goes on serving the other viewer.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Browser } = require('../lib/browser');
const { Engine, scene } = require('../lib/engine');
const { watchEngine } = require('../lib/relay');
const { publication } = require('../lib/gate');

test('a vanished viewer is removed and the other keeps watching', { timeout: 300000 }, async (t) => {
  if (!(await publication(t))) return;
  const engine = new Engine(scene(170));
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

  lost.kill();
  const closed = await engine.waitPeerEvent('peerClosed', 'lost', 1, 120000);
  assert.ok(
    ['transportClosed', 'pacingQueueLimit', 'rtxQueueLimit'].includes(closed.data.detail.reason),
    `removal reason ${JSON.stringify(closed.data.detail)}`,
  );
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
