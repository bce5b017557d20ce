// The publication limits and refusals over one running engine: malformed arguments, stale and
// retired generations, the ninth peer, re-admission after a requested close, and the
// answer/ICE/data bounds on a peer whose offer is out. Each refusal gets its exact error or
// "ignored" answer, and the engine keeps running through all of them.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Browser } = require('../lib/browser');
const { Engine, scene } = require('../lib/engine');
const { watchEngine } = require('../lib/relay');
const { publication } = require('../lib/gate');

const create = (clientId, generation, extra = {}) => ({
  clientId,
  generation,
  turnServers: [],
  relayOnly: false,
  orderedInput: true,
  ...extra,
});

// A response matcher: {result} for a success with exactly that result, {error} for a failure
// whose message equals a string or matches a pattern (the JSON reader adds line and column).
function expectResponse(response, expected, label) {
  assert.ok(response, `${label}: engine gave no response`);
  if ('result' in expected) {
    assert.equal(response.success, true, `${label}: ${response.error}`);
    assert.deepEqual(response.result, expected.result, label);
  } else {
    assert.equal(response.success, false, `${label}: ${JSON.stringify(response.result)}`);
    if (expected.error instanceof RegExp) assert.match(response.error, expected.error, label);
    else assert.equal(response.error, expected.error, label);
  }
}

async function runTable(engine, cases) {
  for (const c of cases) {
    const response = await engine.command(c.command, c.args);
    expectResponse(response, c, c.name);
  }
}

const identity = 'explicit peer identity/generation required';

test('publication refusals over a running engine', { timeout: 600000 }, async (t) => {
  if (!(await publication(t))) return;
  const engine = await Engine.start(scene(170));
  t.after(() => engine.stop());
  await engine.waitEvent((e) => e.event === 'mediaReady', 60000, 'mediaReady');

  await t.test('malformed peer.create and peer commands', async () => {
    await runTable(engine, [
      { name: 'generation 0', command: 'peer.create', args: create('a', 0), error: identity },
      { name: 'empty clientId', command: 'peer.create', args: create('', 1), error: identity },
      { name: 'clientId of 257 bytes', command: 'peer.create', args: create('x'.repeat(257), 1), error: identity },
      { name: 'missing turnServers', command: 'peer.create', args: { clientId: 'a', generation: 1, relayOnly: false, orderedInput: true }, error: /^missing field `turnServers`/ },
      { name: 'unknown key', command: 'peer.create', args: create('a', 1, { extra: 1 }), error: /^unknown field `extra`/ },
      { name: 'negative generation', command: 'peer.create', args: create('a', -1), error: /^invalid value: integer `-1`, expected u64/ },
      { name: 'string generation', command: 'peer.create', args: create('a', '1'), error: /^invalid type: string "1", expected u64/ },
      { name: 'args not an object', command: 'peer.create', args: [1], error: /^invalid type: sequence, expected/ },
      { name: 'unknown tier name', command: 'peer.create', args: create('a', 1, { maxTier: 'ultra' }), error: /^unknown variant `ultra`/ },
      { name: 'WHIP with relay-only', command: 'peer.create', args: create('a', 1, { whip: true, relayOnly: true, orderedInput: false }), error: 'WHIP probe requires local ICE and no input data lane' },
      { name: 'WHIP with an input lane', command: 'peer.create', args: create('a', 1, { whip: true }), error: 'WHIP probe requires local ICE and no input data lane' },
      { name: 'tier that is not configured', command: 'peer.create', args: create('a', 1, { maxTier: 'low' }), error: 'requested remote tier is unavailable' },
      { name: 'relay-only without TURN', command: 'peer.create', args: create('r', 50, { relayOnly: true }), error: 'relay-only peer requires supplied TURN servers' },
      { name: 'peer command without clientId', command: 'peer.close', args: { generation: 1 }, error: 'peer clientId required' },
      { name: 'peer command with numeric clientId', command: 'peer.close', args: { clientId: 5, generation: 1 }, error: 'peer clientId required' },
      { name: 'peer command without generation', command: 'peer.close', args: { clientId: 'a' }, error: 'peer generation required' },
      { name: 'peer command with negative generation', command: 'peer.keyframe', args: { clientId: 'a', generation: -1 }, error: 'peer generation required' },
      { name: 'peer command for no peer', command: 'peer.keyframe', args: { clientId: 'nobody', generation: 1 }, result: { ignored: true, reason: 'stalePeerGeneration' } },
      { name: 'unknown command family', command: 'nonsense', args: { clientId: 'nobody', generation: 1 }, result: { ignored: true, reason: 'stalePeerGeneration' } },
    ]);
  });

  // A peer whose offer is out but never answered: the bounds of answer, ICE and send.
  await t.test('bounds on an offered peer', async () => {
    const id = { clientId: 'offered', generation: 3 };
    expectResponse(await engine.command('peer.create', create(id.clientId, id.generation)), { result: { accepted: true } }, 'create');
    await engine.waitPeerEvent('offer', id.clientId, id.generation, 30000);
    await runTable(engine, [
      { name: 'unknown peer command', command: 'peer.fly', args: id, error: 'unknown publication command' },
      { name: 'tier name not a tier', command: 'peer.tier', args: { ...id, tier: 'ultra' }, error: /^unknown variant `ultra`/ },
      { name: 'answer of 131073 bytes', command: 'peer.answer', args: { ...id, sdp: 'v'.repeat(131073) }, error: 'bounded answer SDP required' },
      { name: 'answer not a string', command: 'peer.answer', args: { ...id, sdp: 5 }, error: 'bounded answer SDP required' },
      { name: 'candidate of 8193 bytes', command: 'peer.ice', args: { ...id, ice: { candidate: 'c'.repeat(8193), sdpMLineIndex: 0 } }, error: 'ICE candidate exceeds limit' },
      { name: 'candidate of 8192 bytes queued', command: 'peer.ice', args: { ...id, ice: { candidate: 'c'.repeat(8192), sdpMLineIndex: 0 } }, result: { accepted: true } },
      { name: 'ice without candidate', command: 'peer.ice', args: { ...id, ice: { sdpMLineIndex: 0 } }, error: /^missing field `candidate`/ },
      { name: 'send on a lane not yet open', command: 'peer.send', args: { ...id, label: 'kvsDataChannel', payload: {} }, result: { sent: false, reason: 'channelNotOpen' } },
      { name: 'send a non-object payload', command: 'peer.send', args: { ...id, label: 'kvsDataChannel', payload: 'text' }, error: 'data channel payload must be an object within 160 KiB' },
    ]);
    // Up to 64 viewer candidates wait for the answer (one is queued above); the 65th is refused.
    for (let i = 2; i <= 64; i += 1) {
      const ice = { candidate: `candidate:${i} 1 udp 1 10.99.0.1 ${9000 + i} typ host`, sdpMLineIndex: 0 };
      expectResponse(await engine.command('peer.ice', { ...id, ice }), { result: { accepted: true } }, `queued candidate ${i}`);
    }
    const ice = { candidate: 'candidate:65 1 udp 1 10.99.0.1 9065 typ host', sdpMLineIndex: 0 };
    expectResponse(await engine.command('peer.ice', { ...id, ice }), { error: 'pending ICE limit exceeded' }, '65th queued candidate');
    expectResponse(await engine.command('peer.close', id), { result: { closed: true } }, 'close');
    const closed = await engine.waitPeerEvent('peerClosed', id.clientId, id.generation, 10000);
    assert.deepEqual(closed.data.detail, { reason: 'requested' });
  });

  await t.test('stale generations, replacement and re-admission', async () => {
    await runTable(engine, [
      { name: 'first create', command: 'peer.create', args: create('s', 5), result: { accepted: true } },
      { name: 'same generation', command: 'peer.create', args: create('s', 5), result: { ignored: true, reason: 'stalePeerGeneration' } },
      { name: 'lower generation', command: 'peer.create', args: create('s', 4), result: { ignored: true, reason: 'stalePeerGeneration' } },
      { name: 'close with a stale generation', command: 'peer.close', args: { clientId: 's', generation: 4 }, result: { ignored: true, reason: 'stalePeerGeneration' } },
      { name: 'higher generation replaces', command: 'peer.create', args: create('s', 6), result: { accepted: true } },
    ]);
    const replaced = await engine.waitPeerEvent('peerClosed', 's', 5, 10000);
    assert.deepEqual(replaced.data.detail, { reason: 'replaced' });
    await runTable(engine, [
      { name: 'requested close', command: 'peer.close', args: { clientId: 's', generation: 6 }, result: { closed: true } },
      // A requested close is not a failure: no cool-down, no retry window.
      { name: 're-create at once', command: 'peer.create', args: create('s', 7), result: { accepted: true } },
      { name: 're-create again', command: 'peer.create', args: create('s', 8), result: { accepted: true } },
      { name: 'and again', command: 'peer.create', args: create('s', 9), result: { accepted: true } },
      { name: 'close', command: 'peer.close', args: { clientId: 's', generation: 9 }, result: { closed: true } },
    ]);
  });

  await t.test('the ninth peer is refused; a known clientId may still be replaced', async () => {
    const ids = Array.from({ length: 8 }, (_, i) => `p${i}`);
    for (const id of ids) {
      expectResponse(await engine.command('peer.create', create(id, 10)), { result: { accepted: true } }, id);
    }
    await runTable(engine, [
      { name: 'ninth clientId', command: 'peer.create', args: create('p8', 10), error: 'native peer resource limit reached' },
      { name: 'replace one of the eight', command: 'peer.create', args: create('p3', 11), result: { accepted: true } },
      { name: 'still no ninth', command: 'peer.create', args: create('p8', 10), error: 'native peer resource limit reached' },
    ]);
    for (const id of ids) {
      const generation = id === 'p3' ? 11 : 10;
      expectResponse(await engine.command('peer.close', { clientId: id, generation }), { result: { closed: true } }, `close ${id}`);
    }
    expectResponse(await engine.command('peer.create', create('p8', 10)), { result: { accepted: true } }, 'ninth after the others left');
    expectResponse(await engine.command('peer.close', { clientId: 'p8', generation: 10 }), { result: { closed: true } }, 'close p8');
  });

  await t.test('a full admission history retires the lowest generation', async () => {
    // Fill the history to 128 entries with closed clients; "h-low" holds the lowest generation
    // (the entries made so far: "r" 50, "offered" 3, "s" 9, "p0".."p8" 10 or 11).
    const known = new Set(['r', 'offered', 's', ...Array.from({ length: 9 }, (_, i) => `p${i}`)]);
    const fill = ['h-low'];
    for (let i = 0; known.size + fill.length < 128; i += 1) fill.push(`h${i}`);
    for (const [index, id] of fill.entries()) {
      const generation = id === 'h-low' ? 1 : 1000 + index;
      const created = await engine.command('peer.create', create(id, generation));
      expectResponse(created, { result: { accepted: true } }, `fill ${id}`);
      expectResponse(await engine.command('peer.close', { clientId: id, generation }), { result: { closed: true } }, `close ${id}`);
    }
    await runTable(engine, [
      // The 129th clientId evicts the entry of the lowest generation and retires it.
      { name: 'new clientId evicts', command: 'peer.create', args: create('newcomer', 2000), result: { accepted: true } },
      { name: 'evicted client at the watermark', command: 'peer.create', args: create('h-low', 1), result: { ignored: true, reason: 'retiredPeerGeneration' } },
      // Above the watermark it is a new client again; its entry evicts the next lowest,
      // "offered" (generation 3), which raises the watermark to 3.
      { name: 'evicted client above it', command: 'peer.create', args: create('h-low', 2), result: { accepted: true } },
      { name: 'any client at the raised watermark', command: 'peer.create', args: create('fresh', 3), result: { ignored: true, reason: 'retiredPeerGeneration' } },
    ]);
    for (const [id, generation] of [['newcomer', 2000], ['h-low', 2]]) {
      expectResponse(await engine.command('peer.close', { clientId: id, generation }), { result: { closed: true } }, `close ${id}`);
    }
  });

  await t.test('a real viewer connects after all refusals, and stop ends the run', async () => {
    const browser = await Browser.launch();
    t.after(() => browser.close());
    const { viewer, session } = await watchEngine(engine, browser, 'after', 100000);
    t.after(() => session.stop());
    assert.deepEqual(session.createResponse.result, { accepted: true });
    await viewer.waitStats((s) => s.framesDecoded >= 10, 60000, '10 decoded frames');
    expectResponse(await engine.command('stop', {}), { result: { stopping: true } }, 'stop');
    const exit = await engine.exited;
    assert.deepEqual(exit, { code: 0, signal: null }, engine.tail());
    assert.deepEqual(engine.peerEvents('peerClosed', 'after', 100000).map((e) => e.data.detail), [{ reason: 'publicationStopped' }]);
  });
});
