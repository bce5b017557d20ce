// The answer's H.264 level against three published tiers, with Chromium viewers: each
// viewer's answer has its profile-level-id rewritten on the way to the engine, as a page
// that caps its decoder would send it. A level the high tier fits keeps the viewer on high;
// a lower one moves it to the highest tier the level allows, where Chromium decodes at that
// tier's size; a level no tier fits removes the viewer with "negotiatedCodecUnavailable".
// What the engine sends a remaining viewer never exceeds the level its answer accepts.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Browser } = require('../lib/browser');
const { Engine, scene } = require('../lib/engine');
const { relay, EngineOfferer } = require('../lib/relay');
const { publication } = require('../lib/gate');

// openh264 raises the level with the bit rate: the high tier at 15 Mbit/s encodes at level
// 3.1, the two small tiers at a few hundred kbit/s stay at 1.x.
function tieredScene(seconds) {
  const base = scene(seconds);
  const document = JSON.parse(fs.readFileSync(base, 'utf8'));
  document.h264_level = '4';
  document.remote_output = { width: 320, height: 240, bitrate_kbps: 15000 };
  document.remote_mid_output = { width: 240, height: 180, bitrate_kbps: 300 };
  document.remote_low_output = { width: 160, height: 120, bitrate_kbps: 150 };
  const file = base.replace(/\.json$/, '-levels.json');
  fs.writeFileSync(file, JSON.stringify(document));
  return file;
}

// The engine as offerer, with the level byte of every profile-level-id in the answer
// replaced by level (two hex digits); Chromium keeps its own, unchanged answer.
class LevelCappedOfferer extends EngineOfferer {
  constructor(engine, clientId, level) {
    super(engine, clientId, 1);
    this.level = level;
  }

  rewriteAnswer(sdp) {
    this.sentAnswer = sdp.replace(
      /profile-level-id=([0-9a-fA-F]{4})[0-9a-fA-F]{2}/g,
      (_, profile) => `profile-level-id=${profile}${this.level}`,
    );
    return this.sentAnswer;
  }
}

const rows = [
  { client: 'level-31', level: '1f', tier: 'high', width: 320, height: 240 },
  { client: 'level-30', level: '1e', tier: 'mid', width: 240, height: 180 },
  // Below level 1.0: no tier is low enough.
  { client: 'level-below-1', level: '09', closed: 'negotiatedCodecUnavailable' },
];

test('the answer level picks the tier for Chromium viewers', { timeout: 180000 }, async (t) => {
  if (!(await publication(t))) return;
  const engine = await Engine.start(tieredScene(120), { mode: '--publish-probe' });
  t.after(() => engine.stop());
  await engine.waitEvent((e) => e.event === 'mediaReady', 60000, 'mediaReady');
  const browser = await Browser.launch();
  t.after(() => browser.close());

  // Every event about one client, for failure messages.
  const kept = (client) =>
    JSON.stringify(engine.events.filter((e) => e.data && e.data.clientId === client));

  for (const [index, row] of rows.entries()) {
    await t.test(`answer level 0x${row.level}`, async () => {
      const viewer = await browser.page();
      const offerer = new LevelCappedOfferer(engine, row.client, row.level);
      const session = await relay(offerer, viewer);
      t.after(() => session.stop());
      assert.deepEqual(session.createResponse.result, { accepted: true });
      assert.match(offerer.sentAnswer, new RegExp(`profile-level-id=[0-9a-fA-F]{4}${row.level}`));

      if (row.closed) {
        const closed = await engine.waitPeerEvent('peerClosed', row.client, 1, 30000);
        assert.deepEqual(closed.data.detail, { reason: row.closed }, kept(row.client));
        return;
      }

      if (row.tier !== 'high') {
        const changed = await engine.waitPeerEvent('tierChanged', row.client, 1, 30000);
        assert.deepEqual(changed.data.detail, { tier: row.tier }, kept(row.client));
      }
      const decoded = await viewer.waitStats(
        (s) => s.framesDecoded >= 10 && s.frameWidth === row.width,
        60000,
        `frames of ${row.width}x${row.height}`,
      );
      assert.equal(decoded.frameHeight, row.height);
      const state = await engine.waitPeerEvent('peerState', row.client, 1, 30000,
        (d) => d.width === row.width);
      const detail = state.data.detail;
      assert.equal(detail.tier, row.tier, kept(row.client));
      assert.equal(detail.negotiatedLevel, parseInt(row.level, 16), JSON.stringify(detail));
      // What the peer is sent never exceeds what its answer accepts.
      assert.ok(detail.encodedLevel <= detail.negotiatedLevel, JSON.stringify(detail));
      if (row.tier === 'high') {
        // The rows below mean something only if the high tier needs more than level 3.0.
        assert.ok(detail.encodedLevel > 0x1e, JSON.stringify(detail));
      }
      assert.deepEqual(engine.peerEvents('peerClosed', row.client, 1), []);

      if (index === 0) {
        // The first viewer moves to mid and stays there, so that mid runs already when the
        // next viewer falls back to it: a tier started from cold on a loaded machine can
        // miss the time a switch may take.
        const moved = await engine.ok('peer.tier', { clientId: row.client, generation: 1,
          tier: 'mid' });
        assert.deepEqual(moved, { accepted: true });
        await engine.waitPeerEvent('tierChanged', row.client, 1, 30000);
      }
    });
  }
});
