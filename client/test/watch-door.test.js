// The watch server against strangers and broken or hostile pages: zeltrane-watch on the
// bundled scene with a real engine and a real Chromium page watching (inside the test network
// namespace, as watch.test.js), and raw HTTP and WebSocket clients that set their own Host,
// Origin and secret. Only the page's own origin, at the server's own address, with the
// printed secret gets in; a frame that is not a page message closes only its own socket; a
// flood is cut short; sockets that do not watch hold none of the engine's places; and through
// all of it the server and the engine stay up and the good page keeps playing.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { chromium } = require('playwright-core');
const WebSocket = require('ws');

const { kFlags, poll, startWatch, stopWatch } = require('./lib/watch-cli');

const kConnectTimeoutSeconds = 10;
const view = (page) => page.evaluate(() => window.watch.snapshot());

// The printed address taken apart: where to connect, the secret, the page's own origin.
function parts(url) {
  const parsed = new URL(url);
  return { host: parsed.host, port: Number(parsed.port), token: parsed.searchParams.get('token'), origin: parsed.origin };
}

// Request options with exactly these headers (fetch does not let a caller set Host); Host null:
// none at all.
function exactly(headers) {
  const { Host, ...rest } = headers;
  return Host === null ? { headers: rest, setHost: false } : { headers };
}

// A GET with exactly these headers; resolves the status and any cookie set.
function get(port, path, headers) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path, agent: false, ...exactly(headers) }, (response) => {
      response.resume();
      resolve({ status: response.statusCode, cookie: response.headers['set-cookie'] });
    });
    request.setTimeout(10000, () => request.destroy(new Error('no answer within 10 s')));
    request.on('error', reject);
  });
}

// A WebSocket to the signalling path with these headers: resolves {status} when the upgrade
// is refused, or {socket, messages, closed} once the server's hello has arrived.
function connect(port, path, headers = {}) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}${path}`, exactly(headers));
  const messages = [];
  const closed = new Promise((resolve) => socket.on('close', (code, reason) => resolve({ code, reason: String(reason) })));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('neither hello nor refusal within 20 s')), 20000);
    socket.on('unexpected-response', (request, response) => {
      clearTimeout(timer);
      response.resume();
      socket.terminate();
      resolve({ status: response.statusCode });
    });
    socket.on('error', () => {});
    socket.on('message', (raw) => {
      const message = JSON.parse(String(raw));
      messages.push(message);
      if (message.type === 'hello') {
        clearTimeout(timer);
        resolve({ socket, messages, closed });
      }
    });
  });
}

const within = (promise, ms, what) =>
  Promise.race([promise, new Promise((resolve, reject) => setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms))]);

test('the watch server admits only its own page', { timeout: 600000 }, async (t) => {
  const watch = await startWatch(['--connect-timeout', String(kConnectTimeoutSeconds)]);
  t.after(() => stopWatch(watch));
  const { host, port, token, origin } = parts(watch.url);
  const own = { Host: host, Origin: origin };
  const signal = `/signal?token=${token}`;
  const browser = await chromium.launch({ executablePath: process.env.ZELTRANE_CHROMIUM || '/usr/bin/chromium', headless: true, args: kFlags });
  t.after(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const open = async () => {
    const page = await context.newPage();
    await page.goto(watch.url);
    await page.waitForFunction(() => window.watch !== undefined, null, { timeout: 20000 });
    return page;
  };
  const good = await open();
  const decoded = async (page, atLeast, what) =>
    poll(
      what,
      async () => {
        const v = await view(page);
        return { ok: v.local !== null && v.local.framesDecoded >= atLeast && v.closed === null, value: v };
      },
      120000,
    );
  await decoded(good, 30, 'the good page playing');
  // Still the same process, and the good page decodes 30 more frames (on a new generation if
  // the engine dropped it for its delivery on this loaded machine and the page came back).
  const stillUp = async (what) => {
    assert.equal(watch.child.exitCode, null, `zeltrane-watch ended:\n${watch.output()}`);
    const before = await view(good);
    await poll(
      `the good page still playing after ${what}`,
      async () => {
        const v = await view(good);
        const more = v.generation === before.generation ? (before.local?.framesDecoded ?? 0) + 30 : 30;
        return { ok: v.closed === null && v.local !== null && v.local.framesDecoded >= more, value: v };
      },
      120000,
    );
  };

  const wrongToken = token.slice(0, -1) + (token.endsWith('A') ? 'B' : 'A');
  const cookie = `zeltrane-watch-${port}=${token}`;
  // [name, path, headers, status]. A name that a stranger's DNS points at 127.0.0.1
  // ("localhost" included) is not the address the server printed. A plain request without
  // Host is refused by Node's HTTP server itself (400).
  const doors = [
    ['the printed address', `/?token=${token}`, { Host: host }, 200],
    ['the page with its own origin', `/?token=${token}`, own, 200],
    ['the cookie of the first load', '/watch.js', { Host: host, Cookie: cookie }, 200],
    ['no secret', '/', { Host: host }, 403],
    ['a wrong secret of the right length', `/?token=${wrongToken}`, { Host: host }, 403],
    ['an empty secret', '/?token=', { Host: host }, 403],
    ['a wrong cookie', '/watch.js', { Host: host, Cookie: `zeltrane-watch-${port}=${wrongToken}` }, 403],
    ['a rebound name', `/?token=${token}`, { Host: `rebind.example:${port}` }, 403],
    ['localhost', `/?token=${token}`, { Host: `localhost:${port}` }, 403],
    ['another port', `/?token=${token}`, { Host: `127.0.0.1:${port + 1}` }, 403],
    ['no Host', `/?token=${token}`, { Host: null }, 400],
    ['a foreign origin', `/?token=${token}`, { Host: host, Origin: 'http://evil.example' }, 403],
    ['another port as origin', `/?token=${token}`, { Host: host, Origin: `http://127.0.0.1:${port + 1}` }, 403],
    ['an opaque origin', `/?token=${token}`, { Host: host, Origin: 'null' }, 403],
  ];

  await t.test('HTTP: only the printed address with its secret is served', async () => {
    for (const [name, path, headers, expected] of doors) {
      const { status, cookie: set } = await get(port, path, headers);
      assert.equal(status, expected, name);
      if (expected === 200 && path.includes('token')) assert.match(set[0], /HttpOnly; SameSite=Strict/, name);
    }
    // A refusal names no secret in the server's log.
    assert.doesNotMatch(watch.output().replace(watch.url, ''), new RegExp(token));
  });

  await t.test('WebSocket upgrade: the same door', async () => {
    for (const [name, path, headers, expected] of doors) {
      const upgrade = path.replace(/^\/(watch\.js)?/, '/signal');
      const result = await connect(port, upgrade, headers);
      if (expected === 200) {
        assert.ok(result.socket, `${name}: ${JSON.stringify(result)}`);
        assert.equal(result.messages[0].type, 'hello', name);
        result.socket.close();
      } else {
        // Node leaves an upgrade without Host to the server: the door refuses it too.
        assert.equal(result.status, 403, name);
      }
    }
  });

  await t.test('a frame that is not a page message closes only its own socket', async () => {
    const big = JSON.stringify({ type: 'overlay', text: 'x'.repeat(1024 * 1024) });
    // [name, frame, close code]: 1007 not a message of the protocol, 1003 binary, 1009 too big.
    const hostile = [
      ['null', 'null', 1007],
      ['a number', '1', 1007],
      ['an array', '[]', 1007],
      ['a null type', '{"type":null}', 1007],
      ['an unknown type', '{"type":"shutdown"}', 1007],
      ['not JSON', '{"type":', 1007],
      ['overlay text as an object', '{"type":"overlay","text":{"toString":1}}', 1007],
      ['overlay text too long', JSON.stringify({ type: 'overlay', text: 'x'.repeat(513) }), 1007],
      ['an unknown tier', '{"type":"tier","tier":"top"}', 1007],
      ['a field too many', '{"type":"watch","clientId":"local-whip"}', 1007],
      ['an answer without its generation', '{"type":"answer","sdp":"v=0"}', 1007],
      ['a binary frame', Buffer.from('{"type":"swap"}'), 1003],
      ['a 1 MiB message', big, 1009],
    ];
    for (const [name, frame, code] of hostile) {
      const page = await connect(port, signal, own);
      assert.ok(page.socket, `${name}: ${JSON.stringify(page)}`);
      page.socket.send(frame, { binary: Buffer.isBuffer(frame) });
      const closed = await within(page.closed, 20000, `close after ${name}`);
      assert.equal(closed.code, code, `${name}: ${closed.reason}`);
      // From a foreign origin the same frame never gets as far as a socket.
      assert.equal((await connect(port, signal, { Host: host, Origin: 'http://evil.example' })).status, 403, name);
    }
    const closings = watch.output().match(/page watch-\d+ closed: /g) ?? [];
    assert.ok(closings.length >= hostile.length, 'each closing is logged');
    await stillUp('hostile frames');
  });

  await t.test('a flood is cut short: few peers created, few controls run, the socket closed', async () => {
    // [message, how many were acted on at most]. Each watch or reconnect creates an engine peer
    // with the next generation, so the highest generation the socket hears is how many
    // peer.create commands it caused.
    const floods = [
      [{ type: 'reconnect' }, (messages) => Math.max(0, ...messages.map((m) => m.generation ?? 0)), 6],
      [{ type: 'overlay', text: 'flood' }, (messages) => messages.filter((m) => m.type === 'control' && m.ok).length, 12],
    ];
    for (const [message, acted, most] of floods) {
      const page = await connect(port, signal, own);
      for (let i = 0; i < 2000 && page.socket.readyState === WebSocket.OPEN; i += 1) page.socket.send(JSON.stringify(message));
      const closed = await within(page.closed, 20000, `close after a ${message.type} flood`);
      assert.equal(closed.code, 1008, closed.reason);
      await new Promise((resolve) => setTimeout(resolve, 2000)); // replies to what was let through
      assert.ok(acted(page.messages) <= most, `${message.type}: ${acted(page.messages)} acted on`);
      assert.ok(page.messages.some((m) => m.type === 'refused' || (m.type === 'control' && !m.ok)), 'told before being closed');
    }
    await stillUp('floods');
  });

  await t.test('sockets that do not watch hold no places; peers that never connect give theirs back', async () => {
    // Eight sockets that never ask to watch: a second browser page still gets a peer.
    const idle = [];
    for (let i = 0; i < 8; i += 1) idle.push(await connect(port, signal, own));
    const second = await open();
    await decoded(second, 30, 'a second page beside eight idle sockets');
    await second.close();
    // Eight that ask and never answer their offers: they take the free places (one or two are
    // refused: the good page holds one), then lose them after the connect timeout.
    for (const page of idle) page.socket.send(JSON.stringify({ type: 'watch' }));
    const outcome = (page) => page.messages.find((m) => m.type === 'refused' || (m.type === 'closed' && m.reason === 'connectTimeout'));
    const ended = await poll(
      'every holder refused or timed out',
      async () => ({ ok: idle.every(outcome), value: idle.map((page) => page.messages.map((m) => m.type)) }),
      (kConnectTimeoutSeconds + 40) * 1000,
    );
    assert.ok(ended.length === 8);
    assert.ok(idle.filter((page) => page.messages.some((m) => m.type === 'offer')).length >= 6, 'most holders got a peer first');
    const late = await open();
    await decoded(late, 30, 'a page after the holders timed out');
    for (const page of idle) page.socket.close();
    await late.close();
    await stillUp('place holders');
  });
});
