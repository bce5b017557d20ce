// The client's queue of commands waiting for a place in the engine's queue, against a stand-in
// engine that holds answers on demand, with a hand-set clock: commandTimeoutMs counts from the
// call (waiting included), a command that runs out of time while waiting is never sent, and
// a full queue refuses at once with its own error.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Engine, CommandTimeoutError, CommandQueueFullError, CommandNotSentError } = require('..');

const kStandIn = path.join(__dirname, 'lib', 'standin-engine.js');

// The stand-in's engine with the clock in the test's hand; `received` lists the commands the
// stand-in has read, in order, and `reads(name)` resolves when it reads the next of that name.
async function standIn(t, options) {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const engine = await Engine.start({ binary: kStandIn, mode: 'engine', launchDocument: 'none.json', ...options });
  t.after(() => engine.kill());
  const received = [];
  const readers = [];
  engine.on('event', (name, data) => {
    if (name !== 'standin.received') return;
    received.push(data.command);
    for (const reader of readers.splice(0)) reader(data.command);
  });
  const reads = (command) =>
    new Promise((resolve) => {
      const check = (got) => (got === command ? resolve() : readers.push(check));
      readers.push(check);
    });
  const release = () => process.kill(engine.pid, 'SIGUSR1');
  return { engine, received, reads, release };
}

const settled = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));

test('commandTimeoutMs counts from the call, the wait for a place included', { timeout: 30000 }, async (t) => {
  await t.test('a command out of time while waiting is dropped and never sent', async (t) => {
    const { engine, received, reads, release } = await standIn(t, { maxInFlight: 1, commandTimeoutMs: 1000 });
    const held = settled(engine.rawCommand('hold', {}));
    await reads('hold');
    const waiting = settled(engine.rawCommand('waiting', {}));
    t.mock.timers.tick(1000);
    const { error } = await waiting;
    assert.ok(error instanceof CommandTimeoutError, String(error));
    assert.equal(error.sent, false);
    assert.match(error.message, /waiting \(id \d+\) waited 1000 ms for a place in the engine's command queue and was not sent/);
    assert.equal((await held).error.sent, true, 'the held command timed out after it was sent');
    // Its answer still frees the place; the next command goes, the dropped one never does.
    release();
    assert.deepEqual((await settled(engine.rawCommand('after', {}))).value, { answered: 'after' });
    assert.deepEqual(received, ['hold', 'after']);
  });

  await t.test('a command sent late keeps the time left from its call', async (t) => {
    const { engine, reads, release } = await standIn(t, { maxInFlight: 1, commandTimeoutMs: 1000 });
    const first = engine.rawCommand('hold', {});
    await reads('hold');
    const second = settled(engine.rawCommand('hold', {}));
    t.mock.timers.tick(600);
    const sent = reads('hold');
    release();
    assert.deepEqual(await first, { released: true });
    await sent;
    // 400 ms after it was sent, 1000 ms after it was called.
    t.mock.timers.tick(400);
    const { error } = await second;
    assert.ok(error instanceof CommandTimeoutError, String(error));
    assert.equal(error.sent, true);
    assert.match(error.message, /engine did not answer hold \(id \d+\) within 1000 ms/);
  });
});

test('a full queue of waiting commands refuses the next one at once, unsent', { timeout: 30000 }, async (t) => {
  const { engine, received, reads, release } = await standIn(t, { maxInFlight: 1, maxQueued: 2, commandTimeoutMs: 0 });
  const held = engine.rawCommand('hold', {});
  await reads('hold');
  const queued = [engine.rawCommand('queued-1', {}), engine.rawCommand('queued-2', {})];
  const { error } = await settled(engine.rawCommand('refused', {}));
  assert.ok(error instanceof CommandQueueFullError, String(error));
  assert.ok(error instanceof CommandNotSentError, 'a refusal is a CommandNotSentError too');
  assert.equal(error.limit, 2);
  assert.equal(error.message, "refused was not sent: 2 commands are already waiting for a place in the engine's queue");
  release();
  assert.deepEqual(await held, { released: true });
  assert.deepEqual(await Promise.all(queued), [{ answered: 'queued-1' }, { answered: 'queued-2' }]);
  // Room again once they have gone.
  assert.deepEqual(await engine.rawCommand('again', {}), { answered: 'again' });
  assert.deepEqual(received, ['hold', 'queued-1', 'queued-2', 'again']);
  assert.deepEqual(await engine.stop(), { code: 0, signal: null });
});
