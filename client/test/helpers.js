// Shared pieces of the client tests: the engine binary, the bundled probe fixtures (made once
// per run) and launch documents written from them for each kind of runtime.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const kRoot = path.resolve(__dirname, '../..');
const binary = process.env.ZELTRANE_BIN || path.join(kRoot, 'build', 'zeltrane');

let folder = process.env.ZELTRANE_CLIENT_FIXTURES || null;
// The probe fixtures (two MP4 test patterns, a logo, scene.json): one minute at a small size.
function fixtures() {
  if (folder) return folder;
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zeltrane-client-'));
  const made = spawnSync(path.join(kRoot, 'scripts', 'make-probe-fixtures'), [folder, '320', '180', '1800'], {
    stdio: ['ignore', 'ignore', 'pipe'],
    encoding: 'utf8',
    timeout: 300000,
  });
  if (made.status !== 0) throw new Error(`make-probe-fixtures failed: ${made.stderr}`);
  return folder;
}

function write(name, document) {
  const file = path.join(fixtures(), name);
  fs.writeFileSync(file, JSON.stringify(document, null, 2));
  return file;
}

// A "files" runtime (the demo's scene) with a snapshot folder of its own.
function filesScene(name = 'files', { seconds = 120, ...extra } = {}) {
  const document = JSON.parse(fs.readFileSync(path.join(fixtures(), 'scene.json'), 'utf8'));
  const snapshots = fs.mkdtempSync(path.join(fixtures(), `${name}-snapshots-`));
  return write(`${name}.json`, { ...document, duration_seconds: seconds, snapshot_directory: snapshots, ...extra });
}

// An assigned-input runtime (examples/engine.json filled in): inputs opened by command.
function assignedScene(name = 'assigned') {
  const folder = fixtures();
  const snapshots = fs.mkdtempSync(path.join(folder, `${name}-snapshots-`));
  const text = fs
    .readFileSync(path.join(kRoot, 'examples', 'engine.json'), 'utf8')
    .replace('@MODEL_PATH@', '/usr/share/assimp/models/FBX/box.fbx')
    .replace('@FONT_PATH@', '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf')
    .replace('@LOGO_PATH@', path.join(folder, 'logo.png'))
    .replace('@SAMPLE_PATH@', path.join(folder, `${name}-sample.png`))
    .replace('@SNAPSHOT_DIRECTORY@', snapshots);
  return write(`${name}.json`, JSON.parse(text));
}

// An executable wrapper around the engine, written from a script body; returns its path.
function wrapper(name, body) {
  const file = path.join(fixtures(), name);
  fs.writeFileSync(file, body, { mode: 0o755 });
  return file;
}

module.exports = { binary, fixtures, filesScene, assignedScene, wrapper, kRoot };
