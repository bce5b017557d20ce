// The parent composes the engine's output from two Chromium cameras opened through
// "input.open": one fills the frame, the other sits in its picture-in-picture rectangle;
// swapped; no main source leaves the placeholder's black. Snapshots of the drawn frames are
// read back through the page. Then "output.configure" resizes the output while a Chromium
// viewer watches: its decoded size follows and the viewer stays.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Browser } = require('../lib/browser');
const { Engine } = require('../lib/engine');
const { Camera, assignedScene } = require('../lib/camera');
const { watchEngine } = require('../lib/relay');
const { publication } = require('../lib/gate');
const { waitFor } = require('../lib/wait');

const kRed = [230, 30, 30];
const kBlue = [30, 30, 230];
const kBlack = [0, 0, 0];

// Replaces the page's camera with a canvas of one colour, repainted every frame so that the
// stream keeps moving (a canvas stream only carries frames when the canvas changes).
function solidCamera([r, g, b]) {
  const canvas = document.createElement('canvas');
  canvas.width = 640;
  canvas.height = 480;
  const context = canvas.getContext('2d');
  let tick = 0;
  setInterval(() => {
    tick = (tick + 1) % 2;
    context.fillStyle = `rgb(${r}, ${g + tick}, ${b})`;
    context.fillRect(0, 0, 640, 480);
  }, 33);
  navigator.mediaDevices.getUserMedia = async () => canvas.captureStream(30);
}

// Decodes a JPEG file in the page and returns a reader of its pixels.
async function pixels(page, file) {
  const data = fs.readFileSync(file).toString('base64');
  const image = await page.evaluate(async (base64) => {
    const bitmap = await createImageBitmap(
      await (await fetch(`data:image/jpeg;base64,${base64}`)).blob(),
    );
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    const bytes = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
    return { width: bitmap.width, height: bitmap.height, bytes: Array.from(bytes) };
  }, data);
  return {
    width: image.width,
    height: image.height,
    at: (x, y) => image.bytes.slice((y * image.width + x) * 4, (y * image.width + x) * 4 + 3),
  };
}

function near(image, x, y, expected, what) {
  const got = image.at(x, y);
  const close = got.every((v, i) => Math.abs(v - expected[i]) <= 48);
  assert.ok(close, `${what}: pixel (${x}, ${y}) is ${got}, expected about ${expected}`);
}

test('the parent composes the output from two cameras', { timeout: 240000 }, async (t) => {
  if (!(await publication(t))) return;
  const sceneFile = assignedScene();
  const shots = JSON.parse(fs.readFileSync(sceneFile, 'utf8')).snapshot_directory;
  const engine = await Engine.start(sceneFile, { mode: '--engine' });
  t.after(() => engine.stop());
  await engine.waitEvent((e) => e.event === 'mediaReady', 60000, 'mediaReady');
  const browser = await Browser.launch({ camera: true });
  t.after(() => browser.close());

  const front = await Camera.open(browser, engine, 'front', 1);
  t.after(() => front.close());
  const rear = await Camera.open(browser, engine, 'rear', 1);
  t.after(() => rear.close());
  await front.page.evaluate(solidCamera, kRed);
  await rear.page.evaluate(solidCamera, kBlue);
  for (const camera of [front, rear]) {
    assert.equal((await camera.open()).success, true);
    await camera.cameraOffers(false);
  }
  await waitFor(
    () => engine.ok('input.status', {}),
    (all) => all.filter((s) => s.frames >= 10).length === 2,
    60000,
    'frames from both cameras',
  );

  let revision = 0;
  let captureId = 0;
  // Commits, waits for its frame, and returns a snapshot of the next drawn frame.
  const compose = async (mainSourceId, pip) => {
    revision += 1;
    const committed = await engine.ok('composition.commit', {
      generation: 1,
      revision,
      mainSourceId,
      pip,
      mediaDemand: true,
      inputGenerations: { front: 1, rear: 1 },
    });
    assert.equal(committed.applied, true);
    await waitFor(
      () => engine.ok('composition.status', {}),
      (s) => s.renderedRevision === s.renderRevision,
      20000,
      'the composition drawn',
    );
    captureId += 1;
    await engine.ok('snapshot.capture', { captureId, quality: 95 });
    const status = await waitFor(
      () => engine.ok('snapshot.status', { captureId }),
      (s) => s.ready || s.failed,
      20000,
      'the snapshot',
    );
    assert.equal(status.ready, true, JSON.stringify(status));
    return pixels(front.page, path.isAbsolute(status.path) ? status.path : path.join(shots, status.path));
  };
  // On 640x360 a PiP of scale 0.3 from a 640x480 camera is 192x144 at (384, 198).
  const pipAt = (sourceId) => [{ sourceId, position: { x: 0.6, y: 0.55, scale: 0.3 } }];
  const inPip = [480, 270];
  const outside = [300, 60]; // clear of the PiP, the logo, the model and the text

  await t.test('the main camera fills the frame and the other sits in the PiP rectangle', async () => {
    const image = await compose('front', pipAt('rear'));
    assert.deepEqual([image.width, image.height], [640, 360]);
    near(image, ...outside, kRed, 'main');
    near(image, ...inPip, kBlue, 'PiP');
    near(image, 390, 204, kBlue, 'PiP top-left corner');
    near(image, 378, 192, kRed, 'just outside the PiP');
  });

  await t.test('swapped, each takes the other place', async () => {
    const image = await compose('rear', pipAt('front'));
    near(image, ...outside, kBlue, 'main');
    near(image, ...inPip, kRed, 'PiP');
  });

  await t.test('without a main source the placeholder black remains under the PiP', async () => {
    const image = await compose(null, pipAt('front'));
    near(image, ...outside, kBlack, 'background');
    near(image, ...inPip, kRed, 'PiP');
  });

  await t.test('output.configure while a viewer watches', async () => {
    const { viewer, session } = await watchEngine(engine, browser, 'viewer-resize', 1);
    t.after(() => session.stop());
    await viewer.waitStats(
      (s) => s.connectionState === 'connected' && s.frameWidth === 640 && s.framesDecoded >= 10,
      60000,
      'the viewer decoding 640x360',
    );
    const configured = await engine.ok('output.configure', {
      width: 480,
      height: 270,
      maxBitrate: 800000,
      generation: 1,
      revision,
      mainSourceId: null,
    });
    assert.deepEqual(configured, { height: 270, renderRevision: revision + 1, updated: true, width: 480 });
    revision += 1;
    const stats = await viewer.waitStats(
      (s) => s.frameWidth === 480 && s.frameHeight === 270,
      30000,
      'the viewer decoding 480x270',
    );
    const decoded = stats.framesDecoded;
    await viewer.waitStats((s) => s.framesDecoded >= decoded + 10, 30000, 'frames after the resize');
    const closed = engine.events.filter(
      (e) => e.event === 'peerClosed' && e.data.clientId === 'viewer-resize',
    );
    assert.deepEqual(closed, []);
    const image = await compose('front', pipAt('rear'));
    assert.deepEqual([image.width, image.height], [480, 270]);
    near(image, 225, 45, kRed, 'main at the new size');
  });
});
