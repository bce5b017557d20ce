// A real Chromium watches the engine's composed stream end to end: a publication probe over
// the bundled "files" fixtures, this test as its parent on the JSON control channel, offer,
// answer and ICE relayed both ways, frames decoded at the composed size, peer state and
// statistics reported, data channels used both ways under their rules, the peer closed on
// request, and end of input stopping the engine cleanly.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Browser } = require('../lib/browser');
const { Engine, scene, kCleanStop } = require('../lib/engine');
const { watchEngine } = require('../lib/relay');
const { publication } = require('../lib/gate');
const { waitFor, within } = require('../lib/wait');

const kId = 'viewer-e2e';
const kGen = 1;
// What the engine may send (peer.send) and reads as one message.
const kLimit = 163840;
// What the offer lets the viewer send: GStreamer 1.22's SCTP hands longer messages up in
// pieces with nothing to join them by, so the browser is asked to stay within 64 KiB.
const kAdvertised = 65536;

test('engine publishes the composed stream to a Chromium viewer', { timeout: 300000 }, async (t) => {
  if (!(await publication(t))) return;
  const engine = await Engine.start(scene(120));
  t.after(() => engine.stop());
  const browser = await Browser.launch();
  t.after(() => browser.close());
  const peer = (extra = {}) => ({ clientId: kId, generation: kGen, ...extra });

  await t.test('announces the process and then the media', async () => {
    const ready = await engine.waitEvent((e) => e.event === 'processReady', 60000, 'processReady');
    assert.deepEqual(ready, { type: 'event', event: 'processReady', data: { protocolVersion: 1 } });
    const media = await engine.waitEvent((e) => e.event === 'mediaReady', 60000, 'mediaReady');
    assert.deepEqual(media.data, { codec: 'video/H264', encoder: 'openh264enc' });
  });

  const { viewer, session } = await watchEngine(engine, browser, kId, kGen);
  t.after(() => session.stop());

  await t.test('offers H.264 with TWCC and bounded SCTP messages', () => {
    assert.deepEqual(session.createResponse.result, { accepted: true });
    const sdp = session.offerSdp;
    assert.match(sdp, /a=rtpmap:96 H264\/90000/);
    assert.match(sdp, /a=fmtp:96 .*packetization-mode=1/);
    assert.match(sdp, /a=fmtp:96 .*profile-level-id=42[0-9a-f]{4}/);
    assert.match(sdp, /transport-wide-cc-extensions-01/);
    assert.deepEqual(sdp.match(/a=max-message-size:\d+/g), [`a=max-message-size:${kAdvertised}`]);
  });

  await t.test('the viewer connects and decodes frames of the composed size', async () => {
    await engine.waitPeerEvent('answerApplied', kId, kGen, 30000);
    const applied = engine.peerEvents('answerApplied', kId, kGen)[0];
    assert.deepEqual(Object.keys(applied.data).sort(), ['clientId', 'generation']);
    const stats = await viewer.waitStats(
      (s) => s.connectionState === 'connected' && s.framesDecoded >= 30,
      60000,
      'connected with 30 decoded frames',
    );
    assert.equal(stats.codec, 'video/H264');
    assert.equal(stats.frameWidth, 640);
    assert.equal(stats.frameHeight, 360);
    assert.equal(typeof stats.roundTripTime, 'number');
    for (const address of [stats.localCandidateAddress, stats.remoteCandidateAddress]) {
      assert.match(address, /^10\.99\.0\.[12]$/);
    }
    assert.deepEqual(session.errors, []);
  });

  await t.test('peerState and peerStats report the session', async () => {
    const state = await engine.waitPeerEvent(
      'peerState',
      kId,
      kGen,
      30000,
      (d) =>
        d.connectionState === 'connected' &&
        d.lanes?.kvsDataChannel?.state === 'open' &&
        d.encodedFramesSubmitted > 0,
    );
    const detail = state.data.detail;
    assert.equal(detail.width, 640);
    assert.equal(detail.height, 360);
    assert.equal(detail.tier, null);
    assert.equal(detail.encoderImplementation, 'openh264enc');
    assert.deepEqual(detail.lanes.kvsDataChannel, {
      state: 'open',
      ordered: false,
      bufferedAmount: detail.lanes.kvsDataChannel.bufferedAmount,
      retries: 0,
    });
    assert.equal(detail.lanes.remoteInput.ordered, true);
    assert.notEqual(detail.pacing, null);
    const stats = await engine.waitPeerEvent('peerStats', kId, kGen, 15000, (d) => d.bytesSent > 0);
    assert.ok(stats.data.detail.packetsSent > 0);
    assert.match(stats.data.detail.localCandidateAddress, /^10\.99\.0\.[12]$/);
    assert.equal(stats.data.detail.localCandidateLoopback, false);
  });

  await t.test('peer commands on the connected peer', async () => {
    assert.deepEqual(await engine.ok('peer.keyframe', peer()), { requested: true });
    const census = await engine.ok('peer.encodingStatus', peer());
    assert.equal(census.encoderFactory, 'openh264enc');
    assert.equal(census.mainSourceFlow, 'Ok(Ok)');
    assert.ok(census.frames > 0 && census.keyframes > 0);
    assert.ok(census.keyframeRequestAttempts >= 1);
    assert.equal(census.activeEncoders, census.encoderElements.length);
    assert.deepEqual(census.activeRemoteTiers, []);
    const local = await engine.ok('peer.localDescription', peer());
    assert.equal(typeof local.gatheringComplete, 'boolean');
    assert.match(local.sdp, /^v=0/);
    // The answer was applied: another one has no offer to answer.
    assert.deepEqual(await engine.ok('peer.answer', peer({ sdp: session.answerSdp })), {
      ignored: true,
      reason: 'noPendingOffer',
    });
  });

  await t.test('data channels carry objects both ways and reject everything else', async () => {
    const lanes = await waitFor(
      () => viewer.channels(),
      (c) => c.length === 2 && c.every((lane) => lane.readyState === 'open'),
      20000,
      'two open lanes on the viewer',
    );
    assert.deepEqual(
      Object.fromEntries(lanes.map((l) => [l.label, l.ordered])),
      { kvsDataChannel: false, remoteInput: true },
    );

    // Viewer to engine: objects become dataMessage, anything else dataRejected. A message of
    // the advertised size arrives whole, on either lane.
    const largest = JSON.stringify({ p: 'x'.repeat(kAdvertised - 8) });
    assert.equal(largest.length, kAdvertised);
    const incoming = [
      { label: 'remoteInput', data: '{"key":"a","down":true}', payload: { key: 'a', down: true } },
      { label: 'kvsDataChannel', data: '[1,2]' },
      { label: 'kvsDataChannel', data: 'not json' },
      { label: 'kvsDataChannel', data: '"a string"' },
      { label: 'kvsDataChannel', data: { binaryLength: 16 } },
      { label: 'remoteInput', data: largest, payload: JSON.parse(largest) },
      { label: 'kvsDataChannel', data: largest, payload: JSON.parse(largest) },
    ];
    const exchange = async (item) => {
      const from = engine.events.length;
      assert.equal(await viewer.send(item.label, item.data), true);
      const event = await engine.waitEvent(
        (e) =>
          (e.event === 'dataMessage' || e.event === 'dataRejected') && e.data?.clientId === kId,
        10000,
        `reply to ${JSON.stringify(item.data).slice(0, 40)}`,
        from,
      );
      if (item.payload) {
        assert.equal(event.event, 'dataMessage', `${item.label} ${item.data.length} bytes`);
        assert.deepEqual(event.data.detail, { label: item.label, payload: item.payload });
      } else {
        assert.deepEqual(event, {
          type: 'event',
          event: 'dataRejected',
          data: { clientId: kId, generation: kGen },
        });
      }
    };
    for (const item of incoming) await exchange(item);
    // One byte more is refused by the browser itself, as the offer asked.
    const over = JSON.stringify({ p: 'x'.repeat(kAdvertised - 7) });
    const before = engine.events.length;
    await assert.rejects(viewer.send('remoteInput', over), /size/i);
    // The lane stays open and the next message still arrives.
    await exchange({ label: 'remoteInput', data: '{"after":1}', payload: { after: 1 } });
    assert.equal(
      engine.events.slice(before).filter((e) => e.event === 'dataRejected').length,
      0,
      'nothing of the refused message reached the engine',
    );

    // Engine to viewer.
    const sent = await engine.ok('peer.send', peer({ label: 'kvsDataChannel', payload: { x: 1 } }));
    assert.deepEqual(sent, { sent: true });
    const got = await waitFor(
      () => viewer.messages(),
      (m) => m.some((x) => x.data === '{"x":1}'),
      10000,
      'engine message at the viewer',
    );
    assert.equal(got.find((x) => x.data === '{"x":1}').label, 'kvsDataChannel');

    const refusals = [
      [{ label: 'kvsDataChannel', payload: [1] }, 'data channel payload must be an object within 160 KiB'],
      [{ label: 'kvsDataChannel', payload: { p: 'x'.repeat(kLimit) } }, 'data channel payload must be an object within 160 KiB'],
      [{ label: 'nope', payload: {} }, 'data channel is unavailable'],
      [{ label: 7, payload: {} }, 'data channel label required'],
    ];
    for (const [args, error] of refusals) {
      const response = await engine.command('peer.send', peer(args));
      assert.equal(response.success, false, JSON.stringify(args).slice(0, 60));
      assert.equal(response.error, error);
    }
  });

  await t.test('peer.close ends the session with its event', async () => {
    assert.deepEqual(await engine.ok('peer.close', peer()), { closed: true });
    const closed = await engine.waitPeerEvent('peerClosed', kId, kGen, 10000);
    assert.deepEqual(closed.data.detail, { reason: 'requested' });
    // The viewer's transport then loses its peer (ICE consent fails) and stops decoding.
    const stats = await viewer.waitStats(
      (s) => ['disconnected', 'failed', 'closed'].includes(s.connectionState),
      60000,
      'the viewer to lose its connection',
    );
    const after = await viewer.stats();
    assert.equal(after.framesDecoded, stats.framesDecoded);
    // The peer is gone: its commands are now about a stale generation.
    assert.deepEqual(await engine.ok('peer.keyframe', peer()), {
      ignored: true,
      reason: 'stalePeerGeneration',
    });
  });

  await t.test('end of input stops the engine cleanly', async () => {
    engine.closeInput();
    const exit = await within(engine.exited, 60000);
    assert.deepEqual(exit, { code: 0, signal: null }, engine.tail());
    assert.ok(engine.stderr.includes(`${kCleanStop}\n`), engine.tail());
    // Standard output carried nothing but JSON lines.
    for (const line of engine.lines) assert.doesNotThrow(() => JSON.parse(line), line);
  });
});
