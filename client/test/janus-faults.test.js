// The Janus route against a Janus that misbehaves: a stand-in in front of a real Janus answers
// chosen requests with garbage (null, [null], a body that is not JSON, HTTP 500, a body cut
// short) or lets the real Janus die as its answer to the engine's offer goes out.
// The host process takes no unhandled rejection, errors name Janus, its address and the cause,
// and the publication republishes, to the point that the engine's WHIP peer connects with
// Janus again. Runs inside the test network namespace (scripts/netns), as janus.test.js does.
'use strict';

const net = require('node:net');
const test = require('node:test');
const assert = require('node:assert/strict');
const { Engine, publishToJanus, listPublishers, kWhipClientId } = require('..');
const { binary, filesScene } = require('./helpers');
const { JanusServer, JanusProxy } = require('./lib/janus-server');

const kRoom = 4343;
const kLocalAddress = '10.99.0.1';

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// What the client says about each kind of garbage, given the address and what was asked.
const kGarbage = [
  { kind: 'null', says: (at, what) => `^Janus at ${at} answered ${what} with null, which is no Janus message$` },
  { kind: '[null]', says: (at, what) => `^Janus at ${at} answered ${what} with \\[null\\], which is no Janus message$` },
  { kind: 'not JSON', says: (at, what) => `^Janus at ${at} answered ${what} with a body that is not JSON \\(.+\\): "<html>` },
  { kind: 'HTTP 500', says: (at, what) => `^Janus at ${at} answered ${what} with HTTP 500: "Internal Server Error"$` },
  { kind: 'truncated body', says: (at, what) => `^Janus at ${at} broke off its answer to ${what}: (other side closed|terminated)` },
];

function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function sessionAlive(url, id) {
  const response = await fetch(`${url}/${id}`, {
    method: 'POST',
    body: JSON.stringify({ janus: 'keepalive', transaction: 'alive' }),
  });
  return (await response.json()).janus === 'ack';
}

function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const once = (emitter, name) => new Promise((resolve) => emitter.once(name, resolve));
const isPoll = (request) => request.method === 'GET';

// The publication is live for real: Janus knows its session, the room has its one publisher
// and the engine's WHIP peer of its generation is connected (media flows to Janus).
async function live(engine, janus, publication) {
  const connected = engine.waitFor(
    'peerState',
    (d) => d.clientId === kWhipClientId && d.generation === publication.generation && d.detail.connectionState === 'connected',
    30000,
  );
  await connected;
  assert.equal(publication.state, 'publishing');
  assert.equal(await sessionAlive(janus.url, publication.sessionId), true, 'Janus knows the session');
  const publishers = await listPublishers(janus.url, kRoom);
  assert.deepEqual(publishers.map((p) => p.id), [publication.feedId]);
}

test('the Janus route survives a Janus that answers garbage or dies mid-negotiation', { timeout: 600000 }, async (t) => {
  const rejections = [];
  const onRejection = (error) => rejections.push(error);
  process.on('unhandledRejection', onRejection);
  t.after(() => process.off('unhandledRejection', onRejection));
  const janus = await JanusServer.start();
  t.after(() => janus.stop());
  const proxy = await JanusProxy.start(janus.url);
  t.after(() => proxy.stop());
  const engine = await Engine.start({ binary, mode: 'manual-probe', launchDocument: filesScene('janus-faults', { seconds: 600 }) });
  t.after(() => engine.stop());
  const publish = (url = proxy.url) =>
    publishToJanus(engine, { url, room: kRoom, localAddress: kLocalAddress, retryIntervalMs: 250 });

  await t.test('garbage for the session create, or nothing listening: publishToJanus rejects and says why', async () => {
    const port = await closedPort();
    const nowhere = `http://127.0.0.1:${port}/janus`;
    const cases = [
      ...kGarbage.map(({ kind, says }) => ({ kind, url: proxy.url, says: says(escape(proxy.url), 'session create') })),
      { kind: 'nothing listening', url: nowhere, says: `^Janus at ${escape(nowhere)} could not be reached: connect ECONNREFUSED 127\\.0\\.0\\.1:${port}$` },
    ];
    for (const { kind, url, says } of cases) {
      if (url === proxy.url) proxy.garble(kind, (request) => request.body?.janus === 'create');
      const error = await publish(url).then(
        () => assert.fail(`${kind}: published`),
        (e) => e,
      );
      assert.equal(error.name, 'JanusError', `${kind}: ${error.stack}`);
      assert.match(error.message, new RegExp(says), kind);
    }
    assert.deepEqual(await listPublishers(janus.url, kRoom).catch(() => []), []);
    assert.deepEqual(rejections, []);
  });

  await t.test('garbage on the event poll while publishing: the session ends and the stream is republished', async (st) => {
    const publication = await publish();
    st.after(() => publication.unpublish());
    await live(engine, janus, publication);
    for (const { kind, says } of kGarbage) {
      const before = { generation: publication.generation, sessionId: publication.sessionId };
      const republishing = once(publication, 'republishing');
      const published = once(publication, 'published');
      proxy.garble(kind, isPoll);
      const { reason } = await within(republishing, 40000, `republishing after ${kind}`);
      assert.match(reason, new RegExp(says(escape(proxy.url), 'the event poll')), kind);
      const info = await within(published, 60000, `republication after ${kind}`);
      assert.ok(info.generation > before.generation, `${kind}: generation ${info.generation} after ${before.generation}`);
      await live(engine, janus, publication);
      assert.equal(await sessionAlive(janus.url, before.sessionId), false, `${kind}: the old session is left`);
      assert.deepEqual(rejections, [], kind);
    }
  });

  await t.test('Janus killed while the engine applies its answer: republished on a Janus started afterwards', async (st) => {
    const publication = await publish();
    st.after(() => publication.unpublish());
    await live(engine, janus, publication);
    // The next republication's answer reaches the engine from a Janus that has just died. The
    // engine is held (SIGSTOP) from then until the client has found Janus gone, and resumed a
    // moment later, so that the session ends while the engine's answer is still being applied
    // however loaded the machine is.
    let killed = null;
    const resume = () => process.kill(engine.pid, 'SIGCONT');
    st.after(resume);
    const answer = (request) => isPoll(request) && [request.reply].flat().some((message) => message?.jsep?.type === 'answer');
    proxy.before(answer, async () => {
      killed = janus.kill();
      await killed;
      process.kill(engine.pid, 'SIGSTOP');
      proxy.unreachable(() => setTimeout(resume, 200));
    });
    const republishing = once(publication, 'republishing');
    proxy.garble('null', isPoll);
    await within(republishing, 40000, 'republishing');
    await within(
      (async () => {
        while (!killed) await new Promise((resolve) => setTimeout(resolve, 50));
        await killed;
      })(),
      60000,
      'Janus killed as its answer went out',
    );
    // Janus stays down for a while: no publication can stand on a dead Janus meanwhile.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.notEqual(publication.state, 'ended', publication.endReason);
    await janus.launch();
    await within(
      (async () => {
        while (publication.state !== 'publishing' || !(await sessionAlive(janus.url, publication.sessionId))) {
          await new Promise((resolve) => setTimeout(resolve, 250));
        }
      })(),
      60000,
      `a publication on the new Janus (state ${publication.state})`,
    );
    await live(engine, janus, publication);
    assert.equal(engine.exitCode, null, 'the engine stays up');
    assert.deepEqual(rejections, []);
  });
});
