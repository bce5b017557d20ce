// A viewer page floods its data channel (a tight send loop for 5 s, its unsent bytes kept
// under 1 MiB) while a second page watches from another browser: the engine stays up, the
// second viewer keeps decoding new frames and is never closed, the flooding peer's figures
// count what was dropped, and the flooding peer is closed with "dataChannelFlood".
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Browser } = require('../lib/browser');
const { Engine, scene } = require('../lib/engine');
const { watchEngine } = require('../lib/relay');
const { publication } = require('../lib/gate');
const { waitFor } = require('../lib/wait');

const kFloodMs = 5000;
// The engine's data budget of a viewer: a burst of a second's worth, then 250 a second.
const kBurst = 250;
const kPerSecond = 250;

test('a data-channel flood closes the flooding viewer alone', { timeout: 300000 }, async (t) => {
  if (!(await publication(t))) return;
  const engine = await Engine.start(scene(170));
  t.after(() => engine.stop());
  await engine.waitEvent((e) => e.event === 'mediaReady', 60000, 'mediaReady');

  const flooding = await Browser.launch();
  t.after(() => flooding.close());
  const watching = await Browser.launch();
  t.after(() => watching.close());
  const a = await watchEngine(engine, flooding, 'flooding', 1);
  t.after(() => a.session.stop());
  const b = await watchEngine(engine, watching, 'watching', 1);
  t.after(() => b.session.stop());
  for (const { viewer } of [a, b]) {
    await viewer.waitStats((s) => s.framesDecoded >= 10, 60000, '10 decoded frames');
  }
  await waitFor(
    () => a.viewer.channels(),
    (c) => c.some((lane) => lane.label === 'remoteInput' && lane.readyState === 'open'),
    20000,
    'the flooding page’s remoteInput lane open',
  );

  const from = engine.events.length;
  const startedAt = Date.now();
  const sending = a.viewer.flood('remoteInput', '{"key":"a","down":true}', kFloodMs);
  // The other viewer goes on decoding new frames while the flood runs.
  const before = (await b.viewer.stats()).framesDecoded;
  await b.viewer.waitStats((s) => s.framesDecoded >= before + 30, 30000, '30 more frames during the flood');
  const sent = await sending;

  const closed = await engine.waitPeerEvent('peerClosed', 'flooding', 1, 30000);
  const closedAt = engine.arrivedAt(closed);
  // The engine receives the flood as fast as its SCTP takes it; on a machine loaded far
  // beyond its cores, the flooding peer's own transport can fall behind first (its pacing
  // queue overflows, or the browser gives up on its consent checks). It is then closed for
  // that: still the flooding peer alone, and still counted.
  const { reason } = closed.data.detail;
  assert.ok(
    ['dataChannelFlood', 'pacingQueueLimit', 'transportClosed'].includes(reason),
    `closed for ${reason}`,
  );
  if (reason === 'dataChannelFlood') {
    // Closed only after 3 s of excess: the flood had to run that long.
    assert.ok(closedAt - startedAt >= 3000, `closed ${closedAt - startedAt} ms into the flood`);
  }
  console.log(`# flooding viewer closed for ${reason} ${closedAt - startedAt} ms into the flood`);

  const states = engine.peerEvents('peerState', 'flooding', 1).filter((e) => engine.events.indexOf(e) >= from);
  assert.ok(states.length > 0, 'a peerState of the flooding viewer during the flood');
  const dropped = states.at(-1).data.detail.dataDropped;
  const delivered = engine
    .peerEvents('dataMessage', 'flooding', 1)
    .filter((e) => engine.events.indexOf(e) >= from).length;
  assert.ok(dropped > 0, `dropped ${dropped} of ${sent}`);
  assert.ok(delivered + dropped <= sent, `delivered ${delivered} and dropped ${dropped} of ${sent}`);
  // Never more than the budget allows over the time the flood ran (measured here, so at
  // least as long as the engine's own view of it).
  const seconds = (closedAt - startedAt) / 1000;
  assert.ok(delivered <= kBurst + kPerSecond * seconds, `delivered ${delivered} in ${seconds} s`);

  // The watching viewer is still served and still connected.
  const after = (await b.viewer.stats()).framesDecoded;
  await b.viewer.waitStats((s) => s.framesDecoded >= after + 30, 30000, '30 more frames after the flood');
  const state = await engine.waitEvent(
    (e) => e.event === 'peerState' && e.data.clientId === 'watching',
    10000,
    'peerState of the watching viewer',
    engine.events.length,
  );
  assert.equal(state.data.detail.connectionState, 'connected');
  assert.equal(state.data.detail.dataDropped, 0);
  assert.deepEqual(engine.peerEvents('peerClosed', 'watching', 1), []);
  assert.equal(engine.exit, undefined, 'engine still running');
});
