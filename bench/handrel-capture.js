// handrel capture benchmark: captureScreen() of the whole screen against the honest floor, a
// bare MIT-SHM read followed by one copy of the pixels into a freshly allocated buffer (what
// any API returning an owned bitmap must do), both measured in the same run on the same
// display, alternating in rounds (bench/handrel-capture.c times the floor). captureScreen is
// timed twice: called back to back in one synchronous loop, and once per turn of the event
// loop (as a host that captures on a timer or per frame calls it). Prints the median time per
// call of each and its ratio to the floor, and the bare read for reference; then the CPU time
// per call of this process and of the floor's (the X server's share, the same for both, is in
// neither), which other load on the machine disturbs less than wall time.
'use strict';

const { execFileSync } = require('node:child_process');
const path = require('node:path');

const handrel = require(path.join(__dirname, '..', 'addon', 'index.js'));
const baseline = process.argv[2];
const calls = 50;
const rounds = 5;

function medianOf(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function timedCapture() {
  const start = process.hrtime.bigint();
  const bitmap = handrel.captureScreen();
  const elapsed = Number(process.hrtime.bigint() - start);
  if (bitmap.image.length !== bitmap.byteWidth * bitmap.height) throw new Error('short image');
  return elapsed;
}

// CPU time of this process, in nanoseconds.
function cpuNs() {
  const { user, system } = process.cpuUsage();
  return (user + system) * 1000;
}

// Median wall time and mean CPU time per call.
function backToBack() {
  handrel.captureScreen(); // warm-up
  const times = [];
  const cpu = cpuNs();
  for (let i = 0; i < calls; i++) times.push(timedCapture());
  return { wall: medianOf(times), cpu: (cpuNs() - cpu) / calls };
}

async function perTurn() {
  handrel.captureScreen(); // warm-up
  const times = [];
  let cpu = 0;
  for (let i = 0; i < calls; i++) {
    await new Promise((resolve) => setImmediate(resolve));
    const start = cpuNs();
    times.push(timedCapture());
    cpu += cpuNs() - start;
  }
  return { wall: medianOf(times), cpu: cpu / calls };
}

async function main() {
  const { width, height } = handrel.getScreenSize();
  const tight = [];
  const turns = [];
  const bare = [];
  const floor = [];
  for (let round = 0; round < rounds; round++) {
    tight.push(backToBack());
    turns.push(await perTurn());
    const [b, wall, cpu] = execFileSync(baseline, [String(calls)]).toString().trim().split(' ').map(Number);
    bare.push(b);
    floor.push({ wall, cpu });
  }
  const ms = (ns) => (ns / 1e6).toFixed(3);
  for (const kind of ['wall', 'cpu']) {
    const f = medianOf(floor.map((r) => r[kind]));
    const line = (name, ns) => console.log(
      `${name} ${width}x${height}, ${kind === 'wall' ? 'time' : 'CPU time'}: ${ms(ns)} ms (ratio ${(ns / f).toFixed(2)} vs baseline)`);
    line('baseline MIT-SHM capture and one copy into a fresh buffer', f);
    if (kind === 'wall') line('bare MIT-SHM capture, no copy', medianOf(bare));
    line('handrel captureScreen, one call per event-loop turn', medianOf(turns.map((r) => r[kind])));
    line('handrel captureScreen, back to back', medianOf(tight.map((r) => r[kind])));
  }
}

main();
