// The client against the real engine: every command family through the typed surface, result
// and event shapes held against the protocol module, the command window under a burst of 200,
// failure responses, stop(), and two engines in one process.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Engine, CommandError, CommandNotSentError, shapes } = require('..');
const { binary, filesScene, assignedScene } = require('./helpers');

const keys = (value) => Object.keys(value).sort();
const shape = (name) => [...shapes[name]].sort();

function hasShape(value, name) {
  assert.deepEqual(keys(value), shape(name), `${name} has the protocol's keys`);
}

async function until(what, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('a files runtime through the typed surface', { timeout: 300000 }, async (t) => {
  const engine = await Engine.start({ binary, mode: 'publish-probe', launchDocument: filesScene('families') });
  t.after(() => engine.kill());
  const protocolErrors = [];
  engine.on('protocolError', (e) => protocolErrors.push(e));
  const media = await engine.mediaReady;
  hasShape(media, 'mediaReady');
  assert.deepEqual(media, { codec: 'video/H264', encoder: 'openh264enc' });

  await t.test('scene: status, sources, and an update that swaps the inputs', async () => {
    const status = await until('a rendered frame', async () => {
      const s = await engine.command('scene.status');
      return s.framesRendered > 0 && s;
    });
    hasShape(status, 'scene.status');
    assert.equal(status.width, 640);
    const sources = await engine.command('scene.sources');
    assert.equal(sources.length, 2);
    for (const source of sources) hasShape(source, 'scene.sources[]');
    const update = await engine.command('scene.update', {
      revision: status.revision + 1,
      swap_sources: true,
      width: 640,
      height: 360,
      pip_rect: [420, 20, 200, 112],
      model_rect: [20, 130, 160, 160],
      logo_rect: [560, 290, 64, 48],
      text_rect: [20, 300, 400, 48],
      quaternion: [0, 0, 0.3826834, 0.9238795],
    });
    hasShape(update, 'scene.update');
    assert.equal(update.revision, status.revision + 1);
    const stale = await engine.command('scene.update', {
      revision: status.revision + 1,
      swap_sources: false,
      width: 640,
      height: 360,
      pip_rect: [420, 20, 200, 112],
      model_rect: [20, 130, 160, 160],
      logo_rect: [560, 290, 64, 48],
      text_rect: [20, 300, 400, 48],
      quaternion: [0, 0, 0.3826834, 0.9238795],
    });
    assert.deepEqual(stale, { ignored: true, reason: 'staleSceneRevision' });
    const swapped = await until('the swap drawn', async () => {
      const s = await engine.command('scene.status');
      return s.renderedRevision === update.revision && s;
    });
    assert.equal(swapped.swapSources, true);
  });

  await t.test('overlay: measure, frame, status and state', async () => {
    const config = { overlayEnabled: true, fields: ['depth'], overlayOneText: 'hello', overlayColor: '#fff', overlayFontSize: 24 };
    const data = { depth: 12.5 };
    const measured = await engine.command('overlay.measure', { config, data });
    hasShape(measured, 'overlay.measure');
    for (const item of measured.items) hasShape(item, 'overlay.measure.items[]');
    assert.deepEqual(measured.items.map((i) => i.key), ['depth', 'overlayOneText', '$clock']);
    const layout = {
      items: measured.items.map((item, index) => ({ key: item.key, x: 0.02, y: 0.02 + index * 0.12, w: item.w, h: item.h, lines: item.lines })),
    };
    const applied = await engine.command('overlay.frame.set', { config, data, layout });
    hasShape(applied, 'overlay.frame.set');
    assert.equal(applied.applied, true);
    hasShape(await engine.command('overlay.status'), 'overlay.status');
    const state = await engine.command('overlay.state.get');
    hasShape(state, 'overlay.state.get');
    assert.deepEqual(state.overlay.config, config);
  });

  await t.test('snapshot: capture, status until ready, release', async () => {
    const accepted = await engine.command('snapshot.capture', { captureId: 1, quality: 80 });
    hasShape(accepted, 'snapshot.capture');
    const ready = await until('the snapshot', async () => {
      const s = await engine.command('snapshot.status', { captureId: 1 });
      assert.ok(!('failed' in s), JSON.stringify(s));
      return s.ready && s;
    });
    hasShape(ready, 'snapshot.status(ready)');
    assert.equal(fs.readFileSync(ready.path).subarray(0, 2).toString('hex'), 'ffd8');
    const released = await engine.command('snapshot.release', { captureId: 1 });
    hasShape(released, 'snapshot.release');
    assert.equal(fs.existsSync(ready.path), false);
  });

  await t.test('peer: create, offer and candidates, status commands, close', async () => {
    const peer = { clientId: 'typed', generation: 1 };
    const offer = engine.waitFor('offer', (d) => d.clientId === 'typed');
    const created = await engine.command('peer.create', { ...peer, turnServers: [], relayOnly: false, orderedInput: true });
    assert.deepEqual(created, { accepted: true });
    const offered = await offer;
    hasShape(offered.detail, 'offer.detail');
    const status = await engine.command('peer.encodingStatus', peer);
    hasShape(status, 'peer.encodingStatus');
    assert.deepEqual(await engine.command('peer.keyframe', peer), { requested: true });
    const local = await engine.command('peer.localDescription', peer);
    assert.equal(typeof local.sdp, 'string');
    assert.deepEqual(await engine.command('peer.answer', { ...peer, generation: 2, sdp: 'v=0' }), {
      ignored: true,
      reason: 'stalePeerGeneration',
    });
    await assert.rejects(engine.command('peer.tier', { ...peer, tier: 'low' }), (e) => {
      assert.ok(e instanceof CommandError);
      return true;
    });
    const closed = engine.waitFor('peerClosed', (d) => d.clientId === 'typed');
    assert.deepEqual(await engine.command('peer.close', peer), { closed: true });
    const event = await closed;
    hasShape(event, 'peerClosed');
    assert.equal(event.detail.reason, 'requested');
  });

  await t.test('support: a source that is not acquired, and a release', async () => {
    await assert.rejects(
      engine.command('support.prepare', { sourceId: 'none', generation: 1, maxWidth: 320, maxHeight: 180, maxBitrate: 500000 }),
      (e) => e instanceof CommandError && e.engineMessage === 'support source is not acquired',
    );
    assert.deepEqual(await engine.command('support.release', { key: 'none:1' }), { released: true });
  });

  await t.test('a failure response rejects with the engine text and the channel goes on', async () => {
    const cases = [
      ['snapshot.capture', { captureId: 2, quality: 101 }, 'snapshot requires a fresh captureId and quality 0\u2013100'],
      ['composition.status', {}, 'generic assignment runtime is absent'],
      ['input.status', {}, 'native input pool is not composed'],
      ['output.configure', { width: 640, height: 360, maxBitrate: 1000000, generation: 1, revision: 0 }, 'generic output runtime is absent'],
    ];
    for (const [name, args, text] of cases) {
      const error = await engine.command(name, args).then(
        () => assert.fail(`${name} succeeded`),
        (e) => e,
      );
      assert.ok(error instanceof CommandError, String(error));
      assert.equal(error.command, name);
      assert.equal(error.engineMessage, text);
      assert.ok(error.message.includes(text));
    }
    assert.equal((await engine.command('overlay.status')).renderedRevision >= 0, true);
  });

  await t.test('200 commands at once complete in order without a queue failure', async () => {
    const order = [];
    const all = Array.from({ length: 200 }, (_, i) =>
      engine.command(i % 2 ? 'scene.status' : 'overlay.status').then((result) => {
        order.push(i);
        return result;
      }),
    );
    const results = await Promise.all(all);
    assert.deepEqual(order, Array.from({ length: 200 }, (_, i) => i));
    assert.ok(results.every((r, i) => (i % 2 ? 'framesRendered' in r : 'renderedRevision' in r)));
    assert.equal(engine.exitCode, null, engine.stderrTail());
  });

  await t.test('stop: answered, then a clean exit; later commands are refused by the client', async () => {
    assert.deepEqual(protocolErrors, []);
    assert.deepEqual(await engine.command('stop'), { stopping: true });
    const status = await engine.stop();
    assert.deepEqual(status, { code: 0, signal: null });
    assert.match(engine.stderrTail(), /Publication probe stopped cleanly/);
    await assert.rejects(engine.command('scene.status'), CommandNotSentError);
  });
});

test('two engines in one process: an assigned runtime beside a files runtime', { timeout: 300000 }, async (t) => {
  const [files, assigned] = await Promise.all([
    Engine.start({ binary, mode: 'publish-probe', launchDocument: filesScene('pair') }),
    Engine.start({ binary, mode: 'engine', launchDocument: assignedScene('pair-assigned') }),
  ]);
  t.after(() => Promise.all([files.kill(), assigned.kill()]));
  assert.notEqual(files.pid, assigned.pid);

  const status = await assigned.command('composition.status');
  hasShape(status, 'composition.status');
  const committed = await assigned.command('composition.commit', {
    generation: 1,
    revision: 1,
    mainSourceId: null,
    pip: [],
    mediaDemand: false,
    inputGenerations: {},
  });
  hasShape(committed, 'composition.commit');
  const drawn = await until('the composition drawn', async () => {
    const s = await assigned.command('composition.status');
    return s.renderedRevision === committed.renderRevision && s;
  });
  const configured = await assigned.command('output.configure', {
    width: 480,
    height: 270,
    maxBitrate: 1000000,
    generation: 1,
    revision: drawn.assignment.revision,
    mainSourceId: null,
  });
  hasShape(configured, 'output.configure');
  await t.test('input: status, diagnostics, and an opened input offering over events', async () => {
    assert.deepEqual(await assigned.command('input.status', { includeRecovery: true }), []);
    hasShape(await assigned.command('input.diagnostics'), 'input.diagnostics');
    const offered = assigned.waitFor('input.description', (d) => d.sourceId === 'cam' && d.type === 'offer');
    const opened = await assigned.command('input.open', {
      sourceId: 'cam',
      generation: 1,
      jitterBufferMs: 50,
      freezeThresholdMs: 5000,
      transport: { kind: 'webrtc', turnServers: [], relayOnly: false },
    });
    hasShape(opened, 'input.open');
    assert.deepEqual(await assigned.command('input.offer', { sourceId: 'cam', generation: 1 }), { accepted: true });
    const offer = await offered;
    assert.match(offer.sdp, /H264/);
    const [status] = await assigned.command('input.status', { includeRecovery: true });
    hasShape(status, 'input.status[]');
    assert.deepEqual(await assigned.command('input.close', { sourceId: 'cam', generation: 1 }), { closed: true });
  });

  // Each engine answers its own ids: the files runtime has no assignment.
  await assert.rejects(files.command('composition.status'), /generic assignment runtime is absent/);
  assert.equal((await files.command('scene.status')).width, 640);
  assert.deepEqual(await Promise.all([files.stop(), assigned.stop()]), [
    { code: 0, signal: null },
    { code: 0, signal: null },
  ]);
});
