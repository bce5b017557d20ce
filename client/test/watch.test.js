// The watch page in a real Chromium, inside the network namespace that scripts/test makes
// (Chromium gathers no loopback candidates): zeltrane-watch on the bundled scene, one engine
// and one browser shared by every case. The page plays the composed stream at its size, its
// figures follow the engine's reports, a swap from the page shows in a snapshot taken from the
// page, and a ninth viewer is told that it was refused and why.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const WebSocket = require('ws');

const { kFlags, poll, signalUrl, startWatch, stopWatch } = require('./lib/watch-cli');

// A signalling client that asks to watch, takes a viewer's place and never answers its offer.
function holdPlace(url) {
  const socket = new WebSocket(signalUrl(url));
  const holder = { socket, closed: null };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no offer for a place holder')), 60000);
    socket.on('message', (raw) => {
      const message = JSON.parse(String(raw));
      if (message.type === 'hello') socket.send(JSON.stringify({ type: 'watch' }));
      else if (message.type === 'offer') {
        clearTimeout(timer);
        resolve(holder);
      } else if (message.type === 'closed') holder.closed = message.reason;
      else if (message.type === 'refused') reject(new Error(`place holder refused: ${message.reason}`));
    });
    socket.on('error', reject);
  });
}

const view = (page) => page.evaluate(() => window.watch.snapshot());

// Mean colourfulness (max - min channel) of a band of the snapshot's picture clear of the
// overlay items and left of the picture-in-picture: the main source's own pixels. The colour
// bars are saturated; the ball pattern is white on black.
const mainColour = (page) =>
  page.evaluate(async () => {
    const image = document.getElementById('snapshot-image');
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(200, 60, 200, 60);
    let sum = 0;
    for (let i = 0; i < data.length; i += 4) {
      sum += Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]);
    }
    return sum / (data.length / 4);
  });

test('the watch page', { timeout: 600000 }, async (t) => {
  // The place holders below never connect: a connect timeout longer than the test keeps them.
  const watch = await startWatch(['--connect-timeout', '600']);
  t.after(() => stopWatch(watch));
  const browser = await chromium.launch({ executablePath: process.env.ZELTRANE_CHROMIUM || '/usr/bin/chromium', headless: true, args: kFlags });
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const open = async () => {
    const page = await context.newPage();
    await page.goto(watch.url);
    await page.waitForFunction(() => window.watch !== undefined, null, { timeout: 20000 });
    return page;
  };
  const first = await open();

  await t.test('plays the composed stream at the composed size', async () => {
    const playing = await poll(
      'decoded frames',
      async () => {
        const v = await view(first);
        return { ok: v.local && v.local.framesDecoded >= 30 && v.videoWidth > 0, value: v };
      },
      120000,
    );
    assert.equal(playing.videoWidth, 640);
    assert.equal(playing.videoHeight, 360);
    const later = await poll(
      'more decoded frames',
      async () => {
        const v = await view(first);
        return { ok: v.local.framesDecoded >= playing.local.framesDecoded + 30, value: v };
      },
      60000,
    );
    assert.equal(later.figures.size, '640×360');
  });

  await t.test("the figures follow the engine's reports", async () => {
    const before = await view(first);
    const after = await poll(
      'two more reports with a round-trip time',
      async () => {
        const v = await view(first);
        return { ok: v.updates >= before.updates + 2 && v.figures.rtt !== '–', value: v };
      },
      60000,
    );
    assert.equal(after.peerState.connectionState, 'connected');
    assert.equal(after.figures.connection, 'connected');
    assert.equal(after.figures.tier, 'single stream');
    assert.match(after.figures.rtt, /^\d+\.\d ms$/);
    assert.match(after.figures.estimated, /^\d+\.\d\d Mbit\/s$/);
    assert.ok(Number(after.figures.framesSent) > 0);
    assert.ok(after.peerState.encodedFramesSubmitted >= before.peerState.encodedFramesSubmitted);
  });

  await t.test('a swap from the page shows in a snapshot taken from the page', async () => {
    const shoot = async (previous) => {
      await first.click('#snapshot');
      return poll(
        'a snapshot on the page',
        async () => {
          const v = await view(first);
          return { ok: v.snapshot && (!previous || v.snapshot.sceneRevision > previous.sceneRevision || v.snapshotSrc !== previous.src), value: v };
        },
        60000,
      ).then((v) => ({ ...v.snapshot, src: v.snapshotSrc }));
    };
    const before = await shoot(null);
    assert.deepEqual([before.width, before.height], [640, 360]);
    const barsColour = await mainColour(first);
    await first.click('#swap');
    await poll(
      'the swap done',
      async () => {
        const v = await view(first);
        return { ok: /^swap: /.test(v.controlResult) && !/…$/.test(v.controlResult), value: v };
      },
      60000,
    );
    assert.equal((await view(first)).controlResult, 'swap: done');
    const after = await shoot(before);
    assert.ok(after.sceneRevision > before.sceneRevision, `revision ${before.sceneRevision} -> ${after.sceneRevision}`);
    const ballColour = await mainColour(first);
    // The main picture was the colour bars; after the swap it is the ball on black.
    assert.ok(barsColour > 80, `bars colourfulness ${barsColour}`);
    assert.ok(ballColour < 30, `ball colourfulness ${ballColour}`);
  });

  await t.test('overlay text from the page is accepted', async () => {
    await first.fill('#overlay-text', 'dive 7');
    await first.click('#overlay button[type=submit]');
    const v = await poll(
      'the overlay applied',
      async () => {
        const s = await view(first);
        return { ok: /^overlay: (done|.*[^…])$/.test(s.controlResult), value: s };
      },
      30000,
    );
    assert.equal(v.controlResult, 'overlay: done');
  });

  await t.test('several browsers watch at once; a ninth viewer is told it was refused and why', async () => {
    // A second browser watches beside the first; six signalling clients that never answer
    // their offers hold the remaining places (a created peer counts, connected or not), so
    // that eight decoders do not share this machine's two cores with the engine.
    const others = [await open()];
    for (const page of others) {
      await poll('frames on another page', async () => {
        const v = await view(page);
        return { ok: v.local !== null && v.local.framesDecoded >= 10, value: v };
      }, 120000);
    }
    const holders = [];
    for (let i = 0; i < 6; i += 1) holders.push(await holdPlace(watch.url));
    // The engine may drop a viewer of this loaded machine (a pacing queue over its limit, for
    // one); the page then offers Reconnect, which is what a person would press.
    for (const page of [first, ...others]) {
      await poll('a live viewer on every page', async () => {
        const v = await view(page);
        if (v.closed !== null) await page.click('#reconnect');
        return { ok: v.closed === null && v.refused === null, value: v };
      }, 60000);
    }
    const live = async () => {
      const pages = await Promise.all([first, ...others].map(view));
      return { pages: pages.map((v) => v.closed), holders: holders.map((h) => h.closed) };
    };
    const ninth = await open();
    const refused = await poll(
      'the refusal',
      async () => {
        const v = await view(ninth);
        return { ok: v.refused !== null, value: { ...v, peerState: undefined, live: await live() } };
      },
      60000,
    );
    assert.equal(refused.refused, 'native peer resource limit reached');
    assert.match(refused.notice, /limit of 8 viewers/);
    assert.match(refused.notice, /Reconnect/);
    // One viewer leaves: the ninth gets in on its next try.
    holders.pop().socket.close();
    await poll(
      'a place freed',
      async () => {
        const v = await view(ninth);
        if (v.refused !== null) await ninth.click('#reconnect');
        return { ok: v.refused === null && v.generation >= 1, value: v };
      },
      60000,
    );
    for (const holder of holders) holder.socket.close();
  });
});
