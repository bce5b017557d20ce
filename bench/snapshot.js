// Driver of bench/snapshot.sh: runs the engine twice for the same time (--publish-probe), once
// idle and once taking snapshots back to back over its control channel, then times cjpeg on
// the picture of one snapshot. Prints "name: value unit (ratio x.xx vs baseline)" lines.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { Engine } = require(path.join(__dirname, '..', 'engine', 'tests', 'browser', 'lib', 'client'));

const [work, qualityText] = process.argv.slice(2);
const quality = Number(qualityText);
const engineBin = process.env.ZELTRANE_BIN;
const scene = path.join(work, 'scene.json');
const shots = path.join(work, 'shots');

// A publication probe through the client; its standard error is kept for the diagnostics.
async function startRun() {
  const run = { stderr: '' };
  run.engine = await Engine.start({
    binary: engineBin,
    mode: 'publish-probe',
    launchDocument: scene,
    onStderr: (text) => {
      run.stderr += text;
    },
  });
  await run.engine.mediaReady;
  return run;
}

// The steady phase's seconds and encoded frames, from the run diagnostics once it has ended.
async function steady(run) {
  const exit = await run.engine.exited;
  const match = run.stderr.match(/Steady phase: ([0-9.]+) seconds; .* encoded=([0-9]+) /);
  if (exit.code !== 0 || !match) throw new Error(`engine failed (${JSON.stringify(exit)}):\n${run.stderr.slice(-2000)}`);
  return { seconds: Number(match[1]), encoded: Number(match[2]) };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const ms = (start) => Number(process.hrtime.bigint() - start) / 1e6;

// One capture: request, then status until the file is finished; the milliseconds taken.
async function capture(engine, captureId, q) {
  const start = process.hrtime.bigint();
  const requestedAt = Date.now();
  await engine.command('snapshot.capture', { captureId, quality: q });
  for (;;) {
    const status = await engine.command('snapshot.status', { captureId });
    if (status.failed) throw new Error(JSON.stringify(status));
    if (status.ready) {
      const total = ms(start);
      // The frame's hand-over time (after its readback) splits the wait for a drawn frame
      // from the encoding and the data sync on the worker.
      const handedOver = Math.max(0, status.timestamp - requestedAt);
      return { ms: total, toFrame: handedOver, toFile: total - handedOver, status };
    }
  }
}

async function main() {
  const idle = await startRun();
  const baseline = await steady(idle);

  const busy = await startRun();
  const times = [];
  const toFrame = [];
  const toFile = [];
  let id = 0;
  let kept = null;
  const readyAt = Date.now();
  const seconds = JSON.parse(fs.readFileSync(scene, 'utf8')).duration_seconds;
  // Back to back until shortly before the run's end; the first picture is kept for cjpeg.
  while (Date.now() - readyAt < (seconds - 1.5) * 1000) {
    id += 1;
    const taken = await capture(busy.engine, id, quality);
    times.push(taken.ms);
    toFrame.push(taken.toFrame);
    toFile.push(taken.toFile);
    if (kept === null) kept = taken.status;
    else await busy.engine.command('snapshot.release', { captureId: id });
  }
  const during = await steady(busy);

  // The same picture for cjpeg: the kept snapshot decoded to PPM.
  const ppm = path.join(work, 'picture.ppm');
  const decoded = spawnSync('djpeg', ['-pnm', '-outfile', ppm, kept.path]);
  if (decoded.status !== 0) throw new Error(`djpeg: ${decoded.stderr}`);
  // cjpeg alone, and cjpeg followed by the data sync that a snapshot file gets too.
  const cjpeg = [];
  const synced = [];
  for (let i = 0; i < Math.max(times.length, 10); i += 1) {
    const out = path.join(work, `cjpeg-${i}.jpg`);
    const start = process.hrtime.bigint();
    const run = spawnSync('cjpeg', ['-quality', String(quality), '-outfile', out, ppm]);
    cjpeg.push(ms(start));
    if (run.status !== 0) throw new Error(`cjpeg: ${run.stderr}`);
    spawnSync('sync', ['--data', out]);
    synced.push(ms(start));
    fs.rmSync(out);
  }

  const fps = JSON.parse(fs.readFileSync(scene, 'utf8')).fps;
  const rate = (r) => r.encoded / r.seconds;
  const request = median(times);
  const reference = median(cjpeg);
  console.log(
    `snapshot request to file (1920x1080, quality ${quality}): ${request.toFixed(1)} ms median of ` +
      `${times.length} (ratio ${(request / reference).toFixed(2)} vs cjpeg ${reference.toFixed(1)} ms)`,
  );
  console.log(
    `  of which request to frame read back: ${median(toFrame).toFixed(1)} ms median; ` +
      `read back to finished file: ${median(toFile).toFixed(1)} ms median ` +
      `(ratio ${(median(toFile) / reference).toFixed(2)} vs cjpeg; ` +
      `${(median(toFile) / median(synced)).toFixed(2)} vs cjpeg and sync --data ${median(synced).toFixed(1)} ms)`,
  );
  console.log(
    `encoded rate while capturing: ${rate(during).toFixed(2)} frames/s over ${during.seconds} s ` +
      `(ratio ${(rate(during) / fps).toFixed(2)} vs ${fps} fps; ` +
      `${(rate(during) / rate(baseline)).toFixed(2)} vs ${rate(baseline).toFixed(2)} frames/s without captures)`,
  );
  console.log(`snapshot files left behind: ${fs.readdirSync(shots).length} (the kept one)`);
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
