// Every way the engine can end under the client: killed with commands in flight, its standard
// output closed while it runs, failing before "processReady", never starting; and lines on its
// output that are not protocol, which are reported rather than dropped.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Engine, EngineExitError, EngineStartError, CommandNotSentError } = require('..');
const { binary, filesScene, wrapper, fixtures } = require('./helpers');
const path = require('node:path');
const fs = require('node:fs');

test('killed mid-command: everything in flight or waiting rejects with the signal and stderr tail', { timeout: 120000 }, async (t) => {
  const engine = await Engine.start({ binary, mode: 'publish-probe', launchDocument: filesScene('killed') });
  t.after(() => engine.kill());
  // More than the window, so some wait in the client and some are in the engine's queue.
  const pending = Array.from({ length: 100 }, () => engine.command('scene.status'));
  process.kill(engine.pid, 'SIGKILL');
  const outcomes = await Promise.allSettled(pending);
  const rejected = outcomes.filter((o) => o.status === 'rejected');
  assert.ok(rejected.length > 0, 'some commands were still in flight');
  // Answers that came before the kill stay answers; every other one names the signal.
  for (const { reason } of rejected) {
    assert.ok(reason instanceof EngineExitError, String(reason));
    assert.deepEqual(reason.status, { code: null, signal: 'SIGKILL' });
    assert.match(reason.message, /signal SIGKILL before answering scene\.status \(id \d+\)/);
    assert.ok(reason.stderrTail.length > 0, 'the engine wrote to standard error before the kill');
    assert.ok(reason.message.includes(reason.stderrTail));
  }
  assert.deepEqual(await engine.exited, { code: null, signal: 'SIGKILL' });
  await assert.rejects(engine.command('scene.status'), CommandNotSentError);
  await assert.rejects(engine.waitFor('peerState'), EngineExitError);
});

test('the engine closing its standard output rejects what is in flight while it still runs', { timeout: 120000 }, async (t) => {
  // Passes the engine's first line (processReady) on, then closes the pipe to the client
  // and keeps the engine running with its own output going nowhere.
  const closer = wrapper(
    'close-stdout.js',
    `#!/usr/bin/env node
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const child = spawn(${JSON.stringify(binary)}, process.argv.slice(2), { stdio: ['inherit', 'pipe', 'inherit'] });
let text = '';
const onData = (chunk) => {
  text += chunk;
  const end = text.indexOf('\\n');
  if (end < 0) return;
  child.stdout.off('data', onData);
  child.stdout.resume();
  fs.writeSync(1, text.slice(0, end + 1));
  fs.closeSync(1);
  process.stderr.write('wrapper: standard output closed\\n');
};
child.stdout.on('data', onData);
child.on('exit', (code, signal) => process.exit(signal ? 1 : code));
`,
  );
  const engine = await Engine.start({ binary: closer, mode: 'publish-probe', launchDocument: filesScene('closed') });
  t.after(() => engine.kill());
  const error = await engine.command('scene.status').then(
    () => assert.fail('answered through a closed pipe'),
    (e) => e,
  );
  assert.ok(error instanceof EngineExitError, String(error));
  assert.equal(error.status, null);
  assert.match(error.message, /closed its standard output while running/);
  assert.match(error.message, /wrapper: standard output closed/);
  // The client ended the engine's input, so the engine stops by itself.
  const status = await engine.stop();
  assert.equal(status.signal, null);
});

test('a start that fails says why', { timeout: 120000 }, async (t) => {
  const cases = [
    {
      name: 'a launch document the engine refuses',
      options: () => {
        const bad = path.join(fixtures(), 'bad.json');
        fs.writeFileSync(bad, '{"width": 640}');
        return { binary, mode: 'engine', launchDocument: bad };
      },
      expect: (e) => e.status?.code === 1 && /exited with code 1 before "processReady"/.test(e.message) && /zeltrane: /.test(e.stderrTail),
    },
    {
      name: 'a program that does not exist',
      options: () => ({ binary: path.join(fixtures(), 'no-such-engine'), mode: 'engine', launchDocument: '/dev/null' }),
      expect: (e) => /ENOENT/.test(e.message),
    },
    {
      name: 'a program that never says processReady',
      options: () => ({ binary: wrapper('silent.sh', '#!/bin/sh\nexec sleep 30\n'), mode: 'engine', launchDocument: '/dev/null', startTimeoutMs: 500 }),
      expect: (e) => /no "processReady" within 500 ms/.test(e.message),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const error = await Engine.start(c.options()).then(
        () => assert.fail('started'),
        (e) => e,
      );
      assert.ok(error instanceof EngineStartError, String(error));
      assert.ok(c.expect(error), error.message);
    });
  }
});

test('lines that are not protocol are reported, not dropped', { timeout: 120000 }, async (t) => {
  const noisy = wrapper(
    'noisy.sh',
    `#!/bin/sh
echo 'not json at all'
echo '[1,2]'
echo '{"type":"response","id":999,"success":true,"result":null}'
echo '{"type":"response","id":1,"success":"yes"}'
echo '{"type":"event","data":1}'
exec ${JSON.stringify(binary)} "$@"
`,
  );
  const seen = [];
  const lines = [];
  const announced = [];
  const engine = await Engine.start({
    binary: noisy,
    mode: 'publish-probe',
    launchDocument: filesScene('noisy'),
    listeners: { line: (text) => lines.push(text), processReady: (data) => announced.push(data) },
  });
  t.after(() => engine.kill());
  engine.on('protocolError', (e) => seen.push(e));
  const noise = [
    'not json at all',
    '[1,2]',
    '{"type":"response","id":999,"success":true,"result":null}',
    '{"type":"response","id":1,"success":"yes"}',
    '{"type":"event","data":1}',
  ];
  // The lines came before processReady: the record keeps them for listeners added later.
  assert.deepEqual(engine.protocolErrors.map((e) => e.line), noise);
  for (const e of engine.protocolErrors) assert.ok(e.reason.length > 0);
  // Listeners given at start heard every line from the first on, and "processReady" itself.
  assert.deepEqual(lines.slice(0, noise.length), noise);
  assert.deepEqual(JSON.parse(lines[noise.length]), { type: 'event', event: 'processReady', data: { protocolVersion: 1 } });
  assert.deepEqual(announced, [{ protocolVersion: 1 }]);
  // The channel itself goes on.
  assert.equal((await engine.command('scene.status')).width, 640);
  assert.deepEqual(seen, []);
  assert.deepEqual(await engine.stop(), { code: 0, signal: null });
});
