// The watch page with zeltrane-watch --janus: the engine publishes once into a Janus room (a
// Janus of the test's own, loopback configuration in a temporary folder) and every page
// watches from there through the watch server's relay. Runs inside the test network namespace
// (scripts/netns): Janus gathers no loopback candidate, so the engine's WHIP peer also
// gathers on the namespace's 10.99.0.1, where Chromium reaches Janus too.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { chromium } = require('playwright-core');
const WebSocket = require('ws');
const { JanusServer } = require('./lib/janus-server');
const { kFlags, poll, signalUrl, startWatch, stopWatch } = require('./lib/watch-cli');
const { kWhipClientId } = require('../dist');

const kRoom = 4343;
const kPages = 9; // one more than the engine's own limit of direct viewers
const view = (page) => page.evaluate(() => window.watch.snapshot());

test('the watch page through Janus', { timeout: 600000 }, async (t) => {
  const janus = await JanusServer.start();
  t.after(() => janus.stop());
  const watch = await startWatch(['--janus', janus.url, '--janus-room', String(kRoom), '--local-address', '10.99.0.1']);
  t.after(() => stopWatch(watch));
  const browser = await chromium.launch({ executablePath: process.env.ZELTRANE_CHROMIUM || '/usr/bin/chromium', headless: true, args: kFlags });
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const pages = [];
  for (let i = 0; i < kPages; i += 1) {
    const page = await context.newPage();
    await page.goto(watch.url);
    await page.waitForFunction(() => window.watch !== undefined, null, { timeout: 20000 });
    pages.push(page);
  }

  await t.test(`${kPages} pages play the composed stream from Janus while the engine has only its WHIP peer`, async () => {
    const playing = [];
    for (const page of pages) {
      playing.push(
        await poll(
          'decoded frames through Janus',
          async () => {
            const v = await view(page);
            return { ok: v.local !== null && v.local.framesDecoded >= 30 && v.videoWidth > 0, value: v };
          },
          120000,
        ),
      );
    }
    for (const [i, page] of pages.entries()) {
      const v = await poll(
        'more decoded frames',
        async () => {
          const now = await view(page);
          return { ok: now.local.framesDecoded >= playing[i].local.framesDecoded + 30, value: now };
        },
        60000,
      );
      assert.equal(v.janusRoom, kRoom);
      assert.deepEqual([v.videoWidth, v.videoHeight], [640, 360]);
      assert.equal(v.figures.route, `Janus room ${kRoom}`);
      assert.equal(v.refused, null);
      assert.equal(v.peerState, null, 'no engine peer of its own');
      assert.equal(await page.isVisible('[data-figure=tier]'), false, 'the tier figure is hidden');
    }
    // Reported after every page plays (the engine reports each peer every 2 s, the server
    // keeps those seen in the last 5 s): one peer, the WHIP publisher.
    const reported = await poll(
      'a list of engine peers',
      async () => {
        const v = await view(pages[0]);
        return { ok: v.enginePeers !== null, value: v };
      },
      20000,
    );
    await new Promise((resolve) => setTimeout(resolve, 4500)); // two more rounds of reports
    const settled = await view(pages[0]);
    assert.deepEqual(reported.enginePeers, [kWhipClientId]);
    assert.deepEqual(settled.enginePeers, [kWhipClientId]);
    assert.equal(settled.figures.enginePeers, kWhipClientId);
  });

  await t.test("the operator's controls act on the engine; a tier request is declined", async () => {
    const page = pages[1];
    const done = (action) =>
      poll(
        `${action} done`,
        async () => {
          const v = await view(page);
          return { ok: v.controlResult.startsWith(`${action}: `) && !v.controlResult.endsWith('…'), value: v };
        },
        60000,
      );
    await page.click('#snapshot');
    const shot = await poll('a snapshot on the page', async () => {
      const v = await view(page);
      return { ok: v.snapshot !== null, value: v };
    }, 60000);
    assert.deepEqual([shot.snapshot.width, shot.snapshot.height], [640, 360]);
    await page.click('#swap');
    assert.equal((await done('swap')).controlResult, 'swap: done');
    // The page offers no tiers here; a client that asks anyway is told why.
    const socket = new WebSocket(signalUrl(watch.url));
    t.after(() => socket.close());
    const replies = [];
    socket.on('message', (raw) => replies.push(JSON.parse(String(raw))));
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    socket.send(JSON.stringify({ type: 'tier', tier: 'low' }));
    const declined = await poll('the tier reply', async () => {
      const reply = replies.find((m) => m.type === 'control');
      return { ok: reply !== undefined, value: replies };
    }, 20000);
    const hello = declined.find((m) => m.type === 'hello');
    assert.deepEqual([hello.limit, hello.tiers, hello.janus], [null, [], { room: kRoom }]);
    assert.deepEqual(declined.find((m) => m.type === 'control'), {
      type: 'control',
      action: 'tier',
      ok: false,
      error: 'tiers do not apply: this page watches through Janus',
    });
  });

  await t.test('a reconnect flood opens few Janus sessions and leaves none behind', async () => {
    // Janus logs each session it creates and destroys: the difference is how many are open.
    const sessions = () => {
      const log = fs.readFileSync(janus.log, 'utf8');
      const created = (log.match(/Creating new session/g) ?? []).length;
      return { created, open: created - (log.match(/Destroying session/g) ?? []).length };
    };
    const before = sessions();
    assert.ok(before.created > kPages, `Janus logs its sessions: ${JSON.stringify(before)}`);
    const socket = new WebSocket(signalUrl(watch.url));
    const closed = new Promise((resolve) => socket.on('close', (code) => resolve(code)));
    await new Promise((resolve, reject) => {
      socket.once('message', resolve); // the hello
      socket.once('error', reject);
    });
    socket.send(JSON.stringify({ type: 'watch' }));
    for (let i = 0; i < 2000 && socket.readyState === WebSocket.OPEN; i += 1) socket.send(JSON.stringify({ type: 'reconnect' }));
    assert.equal(await closed, 1008);
    const after = await poll(
      "the flood socket's sessions closed",
      async () => {
        const now = sessions();
        return { ok: now.open <= before.open, value: now };
      },
      30000,
    );
    assert.ok(after.created - before.created <= 6, `${after.created - before.created} sessions created`);
    for (const page of pages) assert.equal((await view(page)).closed, null);
  });

  await t.test('Janus restarted: the stream is republished and every page plays again by itself', async () => {
    const before = await Promise.all(pages.map(view));
    await janus.restart();
    for (const [i, page] of pages.entries()) {
      const again = await poll(
        'decoded frames on a new subscription',
        async () => {
          const v = await view(page);
          return { ok: v.generation > before[i].generation && v.local !== null && v.local.framesDecoded >= 30 && v.refused === null, value: v };
        },
        120000,
      );
      assert.deepEqual([again.videoWidth, again.videoHeight], [640, 360]);
    }
  });
});
