// A scene probe whose two inputs are Chromium fake cameras reached through the Vessor test
// server: both signalling clients negotiate, the composed output is qualified, both PNGs
// are written and show the cameras, and each camera hears that its session ended.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Browser } = require('../lib/browser');
const { SceneProbe } = require('../lib/probe');
const { within } = require('../lib/wait');
const { VessorServer, becomeCamera, cameraState, vessorScene, regionStats } = require('../lib/vessor');

test('a scene probe composes two Vessor cameras', { timeout: 240000 }, async (t) => {
  const server = await VessorServer.start();
  t.after(() => server.stop());
  const browser = await Browser.launch({ camera: true });
  t.after(() => browser.close());
  const main = await browser.page();
  const pip = await browser.page();
  await becomeCamera(main, server.url, 'camera-main');
  await becomeCamera(pip, server.url, 'camera-pip');

  const scene = vessorScene(server, { seconds: 6 });
  const engine = new SceneProbe(scene.file);
  t.after(() => engine.stop());
  const exit = await within(engine.exited, 120000);
  if (process.env.VESSOR_KEEP_SAMPLE) fs.copyFileSync(scene.sample, process.env.VESSOR_KEEP_SAMPLE);
  assert.notEqual(exit, 'timeout', `the probe did not finish: ${engine.tail()}`);

  await t.test('the probe qualifies its output and writes both files', () => {
    assert.deepEqual(exit, { code: 0, signal: null }, engine.tail());
    assert.match(engine.stderr, /PSNR=\d+\.\d\d dB against pre-encode readback/);
    assert.match(engine.stderr, /Native probe completed; sample: .*vessor-sample\.png\. Publication probe=false/);
    assert.ok(fs.existsSync(scene.sample) && fs.existsSync(scene.reference));
  });

  await t.test('the decoded sample shows both cameras, not black', async (st) => {
    // Away from the overlays: the main camera's upper left and the picture-in-picture.
    for (const [what, rect] of [
      ['main camera', [20, 20, 380, 100]],
      ['picture-in-picture camera', [430, 30, 180, 90]],
    ]) {
      const stats = await regionStats(main, scene.sample, rect);
      st.diagnostic(`${what}: ${JSON.stringify(stats)}`);
      assert.equal(stats.width, 640);
      assert.ok(stats.mean > 12 && stats.deviation > 3, `${what} is flat: ${JSON.stringify(stats)}`);
      // Chromium's fake capture device draws on green: neither black nor the placeholder.
      assert.ok(stats.green > 1.5 * Math.max(stats.red, stats.blue), `${what} is not the camera`);
    }
  });

  await t.test('each camera negotiated once and heard the end of its session', async () => {
    const answers = server
      .consumerMessages()
      .filter((m) => m.type === 'negotiation' && m.content.type === 'mediaNegotiation')
      .map((m) => m.content.content.producer_id)
      .sort();
    assert.deepEqual(answers, ['camera-main', 'camera-pip']);
    for (const page of [main, pip]) {
      const camera = await cameraState(page);
      assert.deepEqual(camera.errors, []);
      assert.equal(camera.sessions.length, 1);
      assert.deepEqual(camera.ended, [{ session: camera.sessions[0], reason: 'Finite native probe finished' }]);
    }
  });
});
