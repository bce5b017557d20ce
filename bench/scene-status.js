// Driver of bench/scene-status.sh: for each engine given as LABEL=PATH, in turn, one assigned
// engine (--engine): first its CPU while it does nothing but compose (no peer, no input, no
// command), then "scene.status" sent at a fixed rate over its control channel (through
// zeltrane-client), each round trip timed from the call to its answer. The baseline in the same run is a peer
// command for a viewer that does not exist (the router's cheapest answer), sent at the same
// rate. Prints p50/p99 and their ratios; with two engines, the last against the first.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { Engine } = require(path.join(__dirname, '..', 'engine', 'tests', 'browser', 'lib', 'client'));

const [work, rateText, secondsText, ...engines] = process.argv.slice(2);
const rate = Number(rateText);
const seconds = Number(secondsText);
const idleSeconds = 10;

// One engine run through the client, its standard error kept in a file for a failure.
async function start(label, bin) {
  const errPath = path.join(work, `engine-${label}.err`);
  const err = fs.openSync(errPath, 'w');
  const engine = await Engine.start({
    binary: bin,
    mode: 'engine',
    launchDocument: path.join(work, 'scene.json'),
    startTimeoutMs: 90000, // generous: a loaded machine starts slowly
    onStderr: (text) => fs.writeSync(err, text),
  });
  engine.exited.then(() => fs.closeSync(err));
  return engine;
}

// User plus system CPU seconds of a process so far, from /proc (clock ticks of 1/100 s).
// With `thread`, of that thread alone (the main thread's id is the process's).
function cpuSeconds(pid, thread) {
  const file = thread ? `/proc/${pid}/task/${thread}/stat` : `/proc/${pid}/stat`;
  const stat = fs.readFileSync(file, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

let skipped = 0;
let outstanding = 0;
// One command's round trip in milliseconds, from the call to its answer through the client.
async function send(engine, command, args) {
  const begin = process.hrtime.bigint();
  outstanding += 1;
  try {
    await engine.command(command, args);
    return Number(process.hrtime.bigint() - begin) / 1e6;
  } finally {
    outstanding -= 1;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
};

// Commands at `rate` per second for `seconds`, paced against the clock (no catching up in
// bursts: a late tick sends one command).
async function series(engine, command, args) {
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
    if (outstanding >= 32) {
      skipped += 1;
      continue;
    }
    pending.push(send(engine, command, args).then((ms) => trips.push(ms)));
  }
  await Promise.all(pending);
  return trips;
}

// Idle CPU (nothing but composing: no peer, no input, no command), then the round trips.
async function measure(label, bin) {
  const engine = await start(label, bin);
  await engine.mediaReady;
  await sleep(2000);  // past the first frames' renegotiation, which holds the main loop
  const pid = engine.pid;
  const cpuBefore = cpuSeconds(pid);
  const loopBefore = cpuSeconds(pid, pid);
  const idleBegin = performance.now();
  await sleep(idleSeconds * 1000);
  const elapsed = (performance.now() - idleBegin) / 1000;
  const idleCpu = (cpuSeconds(pid) - cpuBefore) / elapsed;
  const loopCpu = (cpuSeconds(pid, pid) - loopBefore) / elapsed;
  skipped = 0;
  await series(engine, 'scene.status', {});  // warm-up, not counted
  const baseline = await series(engine, 'peer.close', { clientId: 'nobody', generation: 1 });
  const status = await series(engine, 'scene.status', {});
  const exit = await engine.stop();
  if (exit.code !== 0) {
    console.error(`engine ${JSON.stringify(exit)}:\n${engine.stderrTail(40)}`);
    process.exit(1);
  }
  const figures = {
    b50: percentile(baseline, 50), b99: percentile(baseline, 99),
    s50: percentile(status, 50), s99: percentile(status, 99), idleCpu, loopCpu,
  };
  console.log(`[${label}] round trips: ${status.length} scene.status, ${baseline.length} baseline at ` +
    `${rate}/s; ${skipped} sends skipped with 32 commands outstanding`);
  console.log(`[${label}] baseline (stale peer.close): p50 ${figures.b50.toFixed(3)} ms; ` +
    `p99 ${figures.b99.toFixed(3)} ms`);
  console.log(`[${label}] scene.status: p50 ${figures.s50.toFixed(3)} ms (ratio ` +
    `${(figures.s50 / figures.b50).toFixed(2)} vs baseline); p99 ${figures.s99.toFixed(3)} ms ` +
    `(ratio ${(figures.s99 / figures.b99).toFixed(2)} vs baseline)`);
  console.log(`[${label}] idle engine CPU: ${figures.idleCpu.toFixed(4)} CPU s/s over ${idleSeconds} s, ` +
    `of which the main loop's thread ${figures.loopCpu.toFixed(4)}`);
  return figures;
}

(async () => {
  const results = [];
  for (const spec of engines) {
    const at = spec.indexOf('=');
    results.push([spec.slice(0, at), await measure(spec.slice(0, at), spec.slice(at + 1))]);
  }
  const [label, last] = results[results.length - 1];
  console.log(`scene.status p99 (${label}): ${last.s99.toFixed(3)} ms (goal <= 1 ms: ` +
    `${last.s99 <= 1 ? 'met' : 'missed'})`);
  if (results.length > 1) {
    const [oldLabel, old] = results[0];
    console.log(`scene.status p99: ${last.s99.toFixed(3)} ms (ratio ${(last.s99 / old.s99).toFixed(2)} ` +
      `vs ${oldLabel} ${old.s99.toFixed(3)} ms)`);
    console.log(`idle engine CPU: ${last.idleCpu.toFixed(4)} CPU s/s (ratio ` +
      `${(last.idleCpu / old.idleCpu).toFixed(2)} vs ${oldLabel} ${old.idleCpu.toFixed(4)}; goal <= 0.50: ` +
      `${last.idleCpu / old.idleCpu <= 0.5 ? 'met' : 'missed'})`);
    console.log(`idle main-loop thread CPU: ${last.loopCpu.toFixed(4)} CPU s/s (ratio ` +
      `${(last.loopCpu / old.loopCpu).toFixed(2)} vs ${oldLabel} ${old.loopCpu.toFixed(4)})`);
  }
})().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
