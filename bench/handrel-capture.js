// handrel capture benchmark: captureScreen() of the whole screen against the bare MIT-SHM read
// of bench/handrel-capture.c, measured in the same run on the same display, alternating in
// rounds. Prints the median time per call of each and their ratio, and, for comparison, the
// bare read followed by one copy of the pixels into memory of the caller's own.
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

function captureNs() {
  handrel.captureScreen(); // warm-up
  const times = [];
  for (let i = 0; i < calls; i++) {
    const start = process.hrtime.bigint();
    const bitmap = handrel.captureScreen();
    times.push(Number(process.hrtime.bigint() - start));
    if (bitmap.image.length !== bitmap.byteWidth * bitmap.height) throw new Error('short image');
  }
  return medianOf(times);
}

const { width, height } = handrel.getScreenSize();
const ours = [];
const bare = [];
const copied = [];
for (let round = 0; round < rounds; round++) {
  ours.push(captureNs());
  const [b, c] = execFileSync(baseline, [String(calls)]).toString().trim().split(' ').map(Number);
  bare.push(b);
  copied.push(c);
}
const ms = (ns) => (ns / 1e6).toFixed(3);
const o = medianOf(ours);
const b = medianOf(bare);
console.log(`baseline MIT-SHM capture ${width}x${height}: ${ms(b)} ms (ratio 1.00 vs baseline)`);
const c = medianOf(copied);
console.log(`MIT-SHM capture and one copy out ${width}x${height}: ${ms(c)} ms (ratio ${(c / b).toFixed(2)} vs baseline)`);
console.log(`handrel captureScreen ${width}x${height}: ${ms(o)} ms (ratio ${(o / b).toFixed(2)} vs baseline)`);
