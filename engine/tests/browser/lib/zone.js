// Content for link tests and benchmarks: a moving zone plate, which keeps every encoder at the
// rate it is given (a static pattern fits any link, so nothing would be tested; raw noise makes
// openh264 overshoot its rate about tenfold). The engine reads it as its main input; a y4m
// clip of it serves as a Chromium sender's fake camera.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { makeFixtures } = require('./engine');

const kPattern = ['pattern=zone-plate', 'kx2=20', 'ky2=20', 'kt=1'];
const kSegmentSeconds = 10;

// The three tiers' sizes, high to low.
const kTierSizes = { high: [640, 360], mid: [480, 270], low: [320, 180] };
const kTierNames = ['high', 'mid', 'low'];

function gst(args) {
  execFileSync('gst-launch-1.0', ['-q', ...args], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 600000 });
}

function raw(width, height) {
  return `video/x-raw,format=I420,width=${width},height=${height},framerate=30/1`;
}

// Makes the probe fixtures in folder with a zone plate of at least `seconds` as main.mp4
// (640x360, written at 4 Mbit/s): ten seconds are encoded once and repeated, which costs a
// remux instead of minutes of encoding on a loaded machine. Returns folder.
function zonePlateFixtures(folder, seconds) {
  makeFixtures(folder, { width: 320, height: 180, frames: 30 });
  const segment = path.join(folder, 'zone-segment.mp4');
  gst(['videotestsrc', `num-buffers=${kSegmentSeconds * 30}`, ...kPattern, '!', raw(640, 360), '!',
    'openh264enc', 'bitrate=4000000', '!', 'h264parse', '!', 'mp4mux', '!', 'filesink',
    `location=${segment}`]);
  const parts = Math.max(1, Math.ceil(seconds / kSegmentSeconds));
  const partFolder = path.join(folder, 'zone-parts');
  fs.mkdirSync(partFolder, { recursive: true });
  for (let i = 0; i < parts; i += 1) {
    fs.symlinkSync(segment, path.join(partFolder, `part${String(i).padStart(4, '0')}.mp4`));
  }
  // splitmuxsrc plays the parts as one stream with running timestamps.
  gst(['splitmuxsrc', `location=${path.join(partFolder, 'part*.mp4')}`, '!', 'h264parse', '!',
    'mp4mux', '!', 'filesink', `location=${path.join(folder, 'main.mp4')}`]);
  fs.rmSync(partFolder, { recursive: true, force: true });
  fs.rmSync(segment, { force: true });
  return folder;
}

// Two seconds of the zone plate at width x height as a y4m clip (Chromium loops it).
function zonePlateCamera(file, width = 640, height = 360) {
  gst(['videotestsrc', 'num-buffers=60', ...kPattern, '!', raw(width, height), '!', 'y4menc', '!',
    'filesink', `location=${file}`]);
  return file;
}

// A copy of folder's scene.json that runs for `seconds` with three remote tiers of rates
// [high, mid, low] kbit/s at the sizes of kTierSizes; returns its path.
function tieredScene(folder, rates, seconds, name = `tiers-${rates.join('-')}`) {
  const document = JSON.parse(fs.readFileSync(path.join(folder, 'scene.json'), 'utf8'));
  document.duration_seconds = seconds;
  document.h264_level = '4';
  const keys = ['remote_output', 'remote_mid_output', 'remote_low_output'];
  rates.forEach((kbps, i) => {
    const [width, height] = kTierSizes[kTierNames[i]];
    document[keys[i]] = { width, height, bitrate_kbps: kbps };
  });
  const file = path.join(folder, `${name}.json`);
  fs.writeFileSync(file, JSON.stringify(document));
  return file;
}

module.exports = { zonePlateFixtures, zonePlateCamera, tieredScene, kTierSizes, kTierNames };
