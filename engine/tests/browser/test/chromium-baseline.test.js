// Chromium to Chromium through the same relay the engine tests use: a fake-camera page offers
// H.264 42e01f and the engine's two data channels, a viewer page answers. Proves the namespace,
// the page, the relay and the measurements before any engine is involved, and is the
// reference sender of the congestion-control benchmark.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Browser } = require('../lib/browser');
const { relay, ChromiumOfferer } = require('../lib/relay');
const { waitFor } = require('../lib/wait');

test('Chromium viewer receives a Chromium fake camera inside the namespace', async (t) => {
  const browser = await Browser.launch({ camera: true });
  t.after(() => browser.close());
  const sender = await browser.page();
  const viewer = await browser.page();

  const session = await relay(new ChromiumOfferer(sender), viewer);
  t.after(() => session.stop());
  assert.match(session.offerSdp, /a=rtpmap:\d+ H264\/90000/);
  assert.match(session.offerSdp, /profile-level-id=42e01f/);
  assert.match(session.answerSdp, /a=recvonly/);

  await t.test('connects and decodes the camera at its size', async () => {
    const stats = await viewer.waitStats(
      (s) => s.connectionState === 'connected' && s.framesDecoded >= 30,
      60000,
      'connected with 30 decoded frames',
    );
    assert.equal(stats.codec, 'video/H264');
    assert.equal(stats.frameWidth, 640);
    assert.equal(stats.frameHeight, 480);
    assert.equal(typeof stats.roundTripTime, 'number');
    assert.deepEqual(session.errors, []);
  });

  await t.test('every candidate stays on the namespace addresses', () => {
    const all = [...sender.candidates, ...viewer.candidates];
    assert.ok(all.length > 0);
    for (const c of all) {
      const address = c.candidate.split(' ')[4];
      assert.match(address, /^10\.99\.0\.[12]$/, c.candidate);
    }
  });

  await t.test('data channels from the offerer carry messages both ways', async () => {
    const lanes = await waitFor(
      () => viewer.channels(),
      (c) => c.length === 2 && c.every((lane) => lane.readyState === 'open'),
      20000,
      'two open data channels on the viewer',
    );
    const byLabel = Object.fromEntries(lanes.map((lane) => [lane.label, lane]));
    assert.equal(byLabel.kvsDataChannel.ordered, false);
    assert.equal(byLabel.remoteInput.ordered, true);

    assert.equal(await viewer.send('remoteInput', JSON.stringify({ key: 'a' })), true);
    assert.equal(await sender.send('kvsDataChannel', JSON.stringify({ telemetry: 1 })), true);
    const atSender = await waitFor(() => sender.messages(), (m) => m.length >= 1, 10000, 'message');
    const atViewer = await waitFor(() => viewer.messages(), (m) => m.length >= 1, 10000, 'message');
    assert.deepEqual(atSender[0], { label: 'remoteInput', data: '{"key":"a"}', binary: false });
    assert.deepEqual(atViewer[0], { label: 'kvsDataChannel', data: '{"telemetry":1}', binary: false });
  });

  await t.test('closing the offerer closes the viewer\'s channels', async () => {
    await sender.close();
    await waitFor(
      () => viewer.channels(),
      (c) => c.every((lane) => lane.readyState === 'closed'),
      30000,
      'viewer channels closed',
    );
  });
});
