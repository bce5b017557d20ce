// Driver of bench/scene-status.sh: one assigned engine (--engine), "scene.status" sent at a
// fixed rate over its control channel, each round trip timed from the write to its response
// line. The baseline in the same run is a peer command for a viewer that does not exist (the
// router's cheapest answer), sent at the same rate. Prints p50/p99 and their ratios.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const [work, rateText, secondsText] = process.argv.slice(2);
const rate = Number(rateText);
const seconds = Number(secondsText);
const errPath = path.join(work, 'engine.err');
const child = spawn(process.env.ZELTRANE_BIN, ['--engine', path.join(work, 'scene.json')], {
  stdio: ['pipe', 'pipe', fs.openSync(errPath, 'w')],
});
child.stdin.on('error', () => {
  console.error(`engine stopped early:\n${fs.readFileSync(errPath, 'utf8').slice(-2000)}`);
  process.exit(1);
});
const waiting = new Map();
let ready;
const mediaReady = new Promise((resolve) => (ready = resolve));
readline.createInterface({ input: child.stdout }).on('line', (line) => {
  const at = process.hrtime.bigint();
  const message = JSON.parse(line);
  if (message.type === 'event' && message.event === 'mediaReady') ready();
  if (message.type === 'response' && waiting.has(message.id)) {
    waiting.get(message.id)(at, message);
    waiting.delete(message.id);
  }
});

let nextId = 1;
let skipped = 0;
function send(command, args) {
  const id = nextId++;
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    waiting.set(id, (at, message) => resolve({ ms: Number(at - start) / 1e6, message }));
    child.stdin.write(JSON.stringify({ id, command, args }) + '\n');
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
};

// Commands at `rate` per second for `seconds`, paced against the clock (no catching up in
// bursts: a late tick sends one command).
async function series(command, args) {
  const trips = [];
  const interval = 1000 / rate;
  const begin = performance.now();
  const pending = [];
  for (let i = 0; i < rate * seconds; i++) {
    const due = begin + i * interval;
    // Yielding to the event loop while waiting lets responses be read (and timed) on arrival.
    while (performance.now() < due) await new Promise((resolve) => setImmediate(resolve));
    // The engine's command queue holds 64 lines and overflowing it ends the run; a stalled
    // main loop therefore costs skipped sends here, which are counted, not a dead engine.
    if (waiting.size >= 32) {
      skipped += 1;
      continue;
    }
    pending.push(send(command, args).then(({ ms, message }) => {
      if (!message.success && command === 'scene.status') throw new Error(JSON.stringify(message));
      trips.push(ms);
    }));
  }
  await Promise.all(pending);
  return trips;
}

(async () => {
  const timeout = setTimeout(() => { console.error('engine not ready'); process.exit(2); }, 30000);
  await mediaReady;
  clearTimeout(timeout);
  await sleep(2000);  // past the first frames' renegotiation, which holds the main loop
  await series('scene.status', {});  // warm-up, not counted
  const baseline = await series('peer.close', { clientId: 'nobody', generation: 1 });
  const status = await series('scene.status', {});
  child.stdin.end();
  const [b50, b99, s50, s99] = [percentile(baseline, 50), percentile(baseline, 99),
    percentile(status, 50), percentile(status, 99)];
  console.log(`round trips: ${status.length} scene.status, ${baseline.length} baseline at ${rate}/s; ` +
    `${skipped} sends skipped with 32 commands outstanding`);
  console.log(`baseline (stale peer.close): p50 ${b50.toFixed(3)} ms; p99 ${b99.toFixed(3)} ms`);
  console.log(`scene.status: p50 ${s50.toFixed(3)} ms (ratio ${(s50 / b50).toFixed(2)} vs baseline); ` +
    `p99 ${s99.toFixed(3)} ms (ratio ${(s99 / b99).toFixed(2)} vs baseline; goal p99 <= 2 ms: ` +
    `${s99 <= 2 ? 'met' : 'missed'})`);
  const code = await new Promise((resolve) => child.on('exit', resolve));
  if (code !== 0) {
    console.error(fs.readFileSync(errPath, 'utf8').slice(-2000));
    process.exit(1);
  }
})();
