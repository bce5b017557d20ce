// The engine publishes once into a Janus video room through its WHIP peer, and browsers watch
// from Janus: a Janus started by the test with a loopback-only configuration of its own, one
// engine (a manual probe over the bundled fixtures), one Chromium. Runs inside the test
// network namespace (scripts/netns): Janus gathers no loopback candidate, so the engine's WHIP
// peer gathers on the namespace's 10.99.0.1 beside 127.0.0.1, and the browser reaches Janus
// there too.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { Browser } = require('../../engine/tests/browser/lib/browser');
const { waitFor, sleep } = require('../../engine/tests/browser/lib/wait');
const { Engine } = require('../dist');
const { binary, filesScene } = require('./helpers');
const { JanusServer } = require('./lib/janus-server');
const { watchThroughJanus, LightReceiver } = require('./lib/janus-viewers');
const { publishToJanus, listPublishers, kWhipClientId } = require('../dist');

const kRoom = 4242;
const kRefused = 'WHIP probe requires local ICE and no input data lane';
const kLocalAddress = '10.99.0.1';

// Every peer the engine reports state for while fn runs (peerState comes every 2 s per peer).
async function peersDuring(engine, fn) {
  const seen = new Set();
  const listener = (data) => seen.add(data.clientId);
  engine.on('peerState', listener);
  try {
    await fn();
  } finally {
    engine.off('peerState', listener);
  }
  return seen;
}

// Whether Janus still knows a session: a keepalive for a destroyed one is refused with 458.
async function sessionAlive(url, id) {
  const response = await fetch(`${url}/${id}`, {
    method: 'POST',
    body: JSON.stringify({ janus: 'keepalive', transaction: 'alive' }),
  });
  const reply = await response.json();
  return reply.janus === 'ack';
}

async function decodesComposedPicture(viewer, folder, name) {
  const stats = await viewer.waitStats(
    (s) => s.connectionState === 'connected' && s.framesDecoded >= 30,
    90000,
    'connected through Janus with 30 decoded frames',
  );
  assert.equal(stats.codec, 'video/H264');
  assert.equal(stats.frameWidth, 640);
  assert.equal(stats.frameHeight, 360);
  // The overlay clock and the inputs move: two frames a while apart differ.
  const first = path.join(folder, `${name}-1.png`);
  const second = path.join(folder, `${name}-2.png`);
  assert.deepEqual(await viewer.screenshot(first), { width: 640, height: 360 });
  await sleep(1500);
  await viewer.screenshot(second);
  assert.notDeepEqual(fs.readFileSync(first), fs.readFileSync(second), 'the picture does not move');
}

test('the engine publishes into Janus and browsers watch from there', { timeout: 600000 }, async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltrane-janus-test-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const janus = await JanusServer.start();
  t.after(() => janus.stop());
  const engine = await Engine.start({ binary, mode: 'manual-probe', launchDocument: filesScene('janus', { seconds: 600 }) });
  t.after(() => engine.stop());
  const browser = await Browser.launch();
  t.after(() => browser.close());
  // Janus gathers no loopback candidate: the WHIP peer also gathers on the namespace's address.
  const publish = (options = {}) => publishToJanus(engine, { url: janus.url, room: kRoom, localAddress: kLocalAddress, ...options });

  await t.test('the WHIP peer refuses relay-only, TURN and ordered input, leaving Janus empty', async () => {
    const cases = [
      { name: 'relay-only', options: { relayOnly: true } },
      { name: 'TURN', options: { turnServers: ['turn:user:secret@10.99.0.2:3478'] } },
      { name: 'ordered input', options: { orderedInput: true } },
    ];
    for (const { name, options } of cases) {
      await assert.rejects(
        publish(options),
        (error) => error.name === 'CommandError' && error.command === 'peer.create' && error.engineMessage === kRefused,
        name,
      );
      assert.deepEqual(await listPublishers(janus.url, kRoom), [], name);
    }
  });

  await t.test('a Chromium viewer through Janus decodes the composed picture; twelve receivers while the engine has one peer', async () => {
    const publication = await publish();
    try {
      await waitFor(() => listPublishers(janus.url, kRoom), (list) => list.length === 1, 20000, 'the publisher up in Janus');
      const { viewer, subscription } = await watchThroughJanus(browser, janus.url, kRoom);
      try {
        await decodesComposedPicture(viewer, folder, 'first');
        const stats = await viewer.stats();
        assert.match(stats.remoteCandidateAddress, /^10\.99\.0\.1$/);
      } finally {
        await subscription.close();
        await viewer.page.close();
      }
      // Twelve receivers at once, more than the engine's own limit of 8, while it has one peer.
      const receivers = [];
      const peers = await peersDuring(engine, async () => {
        try {
          for (let i = 0; i < 12; i += 1) receivers.push(await LightReceiver.open(browser, janus.url, kRoom));
          const first = await Promise.all(receivers.map((r) => r.stats()));
          await waitFor(
            () => Promise.all(receivers.map((r) => r.stats())),
            (now) => now.every((s, i) => s.connectionState === 'connected' && s.bytesReceived > first[i].bytesReceived + 10000),
            90000,
            'every receiver connected and taking in media',
          );
          await sleep(4500); // at least two peerState rounds with all twelve receiving
        } finally {
          await Promise.all(receivers.map((r) => r.close()));
        }
      });
      assert.deepEqual([...peers], [kWhipClientId]);
    } finally {
      await publication.unpublish();
    }
  });

  await t.test('Janus killed and restarted: republished with a new generation, a new subscriber decodes again', async () => {
    const publication = await publish();
    try {
      assert.equal(publication.state, 'publishing');
      assert.ok(publication.feedId > 0);
      const before = publication.generation;
      const republished = new Promise((resolve) => publication.once('published', resolve));
      const enginePid = engine.pid;
      await janus.restart();
      const info = await Promise.race([
        republished,
        sleep(60000).then(() => assert.fail(`no republication: ${publication.state} ${publication.endReason}`)),
      ]);
      assert.ok(info.generation > before, `generation ${info.generation} after ${before}`);
      await waitFor(() => listPublishers(janus.url, kRoom), (list) => list.length === 1, 20000, 'the publisher up again');
      const again = await watchThroughJanus(browser, janus.url, kRoom);
      try {
        await decodesComposedPicture(again.viewer, folder, 'restarted');
      } finally {
        await again.subscription.close();
        await again.viewer.page.close();
      }
      assert.equal(engine.exitCode, null, 'the engine stays up');
      assert.equal(engine.pid, enginePid);
    } finally {
      await publication.unpublish();
    }
  });

  await t.test("the engine closing its WHIP peer ends the Janus side", async () => {
    const publication = await publish();
    const ended = new Promise((resolve) => publication.once('ended', resolve));
    await engine.command('peer.close', { clientId: kWhipClientId, generation: publication.generation });
    const { reason } = await Promise.race([ended, sleep(20000).then(() => assert.fail('publication did not end'))]);
    assert.match(reason, /engine closed its WHIP peer \(requested\)/);
    assert.equal(await sessionAlive(janus.url, publication.sessionId), false);
  });

  await t.test('unpublish leaves the room and closes the engine peer', async () => {
    const again = await publish();
    assert.equal(await sessionAlive(janus.url, again.sessionId), true);
    const closed = new Promise((resolve) => {
      const listener = (data) => {
        if (data.clientId !== kWhipClientId || data.generation !== again.generation) return;
        engine.off('peerClosed', listener);
        resolve(data.detail.reason);
      };
      engine.on('peerClosed', listener);
    });
    await again.unpublish();
    assert.equal(again.state, 'ended');
    assert.equal(await Promise.race([closed, sleep(20000).then(() => 'none')]), 'requested');
    assert.equal(await sessionAlive(janus.url, again.sessionId), false);
  });
});
