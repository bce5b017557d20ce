// Headless Debian Chromium driven by playwright-core, with the test page served over HTTP
// from 127.0.0.1 (a secure context, so media devices exist). Runs inside the test's network
// namespace: Chromium's host candidates are then the namespace's 10.99.0.x addresses. A
// browser behind a one-way link (lib/link.js) runs in the link's viewer namespace instead and
// loads its page from the test side of the link.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { EventEmitter } = require('node:events');
const { chromium } = require('playwright-core');

const kChromium = process.env.ZELTRANE_CHROMIUM || '/usr/bin/chromium';
const kPageScript = fs.readFileSync(path.join(__dirname, 'page.js'));
const kPageHtml = `<!doctype html>
<html><head><meta charset="utf-8"><title>zeltrane viewer</title></head>
<body style="margin:0;background:#000">
<video id="video" autoplay muted playsinline style="display:block"></video>
<script src="/page.js"></script>
</body></html>`;

const kFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Host candidates as IP addresses: libnice cannot resolve mDNS ".local" names.
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];
const kCameraFlags = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'];

// Serves the page on host at a port the kernel picks; resolves to {url, close}.
function serve(host = '127.0.0.1') {
  const server = http.createServer((request, response) => {
    if (request.url === '/page.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' });
      response.end(kPageScript);
    } else if (request.url === '/' || request.url.startsWith('/?')) {
      response.writeHead(200, { 'content-type': 'text/html' });
      response.end(kPageHtml);
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      resolve({
        url: `http://${host}:${port}/`,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}

// One page with one RTCPeerConnection. Emits 'candidate', 'message', 'channel' and
// 'connectionState' as the page reports them.
class PeerPage extends EventEmitter {
  constructor(page) {
    super();
    this.page = page;
    this.candidates = [];
  }

  static async open(context, url) {
    const page = await context.newPage();
    const peer = new PeerPage(page);
    await page.exposeFunction('__peerEvent', ({ kind, data }) => {
      if (kind === 'candidate') peer.candidates.push(data);
      peer.emit(kind, data);
    });
    page.on('pageerror', (error) => peer.emit('pageerror', error));
    await page.goto(url);
    await page.waitForFunction(() => window.peer !== undefined, null, { timeout: 10000 });
    return peer;
  }

  answer(sdp) {
    return this.page.evaluate((offer) => window.peer.answer(offer), sdp);
  }
  offer(options = {}) {
    return this.page.evaluate((o) => window.peer.offer(o), options);
  }
  acceptAnswer(sdp) {
    return this.page.evaluate((answer) => window.peer.accept_answer(answer), sdp);
  }
  addCandidate(candidate) {
    return this.page.evaluate((c) => window.peer.add_candidate(c), candidate);
  }
  // data: a string, or {binaryLength: n} for a binary message of n zero bytes.
  send(label, data) {
    return this.page.evaluate(([l, d]) => window.peer.send(l, d), [label, data]);
  }
  // Sends text on label in a tight loop for ms, with at most maxBuffered bytes unsent;
  // resolves to the number of messages sent.
  flood(label, text, ms, maxBuffered = 1 << 20) {
    return this.page.evaluate(([l, t, m, b]) => window.peer.flood(l, t, m, b), [label, text, ms, maxBuffered]);
  }
  stats() {
    return this.page.evaluate(() => window.peer.stats());
  }
  channels() {
    return this.page.evaluate(() => window.peer.channels());
  }
  messages() {
    return this.page.evaluate(() => window.peer.messages());
  }
  close() {
    return this.page.evaluate(() => window.peer.close());
  }

  // Polls the page's statistics until predicate(stats) holds; bounded by timeoutMs.
  async waitStats(predicate, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    let last = null;
    while (Date.now() < deadline) {
      last = await this.stats();
      if (predicate(last)) return last;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    throw new Error(`viewer: timed out waiting for ${what}; last stats ${JSON.stringify(last)}`);
  }

  // Writes the video as the viewer shows it to file (PNG); returns its size.
  async screenshot(file) {
    const url = await this.page.evaluate(() => window.peer.frame_png());
    if (url) {
      fs.writeFileSync(file, Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
    } else {
      await this.page.locator('#video').screenshot({ path: file });
    }
    return this.page.evaluate(() => {
      const video = document.getElementById('video');
      return { width: video.videoWidth, height: video.videoHeight };
    });
  }
}

// Process IDs of this process's direct children whose program is Chromium.
function chromiumChildren() {
  const found = new Set();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const name = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      if (ppid === process.pid && name.startsWith('chromium')) found.add(Number(entry));
    } catch {
      // The process ended while the list was read.
    }
  }
  return found;
}

// Where a browser behind a one-way link is started from: a wrapper that runs Chromium inside
// the link's viewer namespace.
const kInNamespace = path.join(__dirname, 'chromium-in-namespace');

// A Chromium with the test page served beside it. camera = true adds the fake capture device;
// link (a OneWayLink) puts the browser in the link's viewer namespace, with the page served
// on the link's test-side address (treated as a secure origin, as 127.0.0.1 would be).
class Browser {
  static async launch({ camera = false, extraArgs = [], link = null } = {}) {
    if (!process.env.ZELTRANE_NETNS) {
      throw new Error('browser peers run only inside the test network namespace (scripts/netns)');
    }
    const self = new Browser();
    self.server = await serve(link ? link.localAddress : '127.0.0.1');
    const placement = link
      ? {
          executablePath: kInNamespace,
          env: { ...process.env, ZELTRANE_VIEWER_NETNS: link.namespace, ZELTRANE_CHROMIUM: kChromium },
          args: [`--unsafely-treat-insecure-origin-as-secure=${self.server.url.replace(/\/$/, '')}`],
        }
      : { executablePath: kChromium, args: [] };
    const before = chromiumChildren();
    try {
      self.browser = await chromium.launch({
        executablePath: placement.executablePath,
        ...(placement.env ? { env: placement.env } : {}),
        headless: true,
        args: [...kFlags, ...placement.args, ...(camera ? kCameraFlags : []), ...extraArgs],
        timeout: 60000,
      });
      self.pid = [...chromiumChildren()].find((pid) => !before.has(pid)) ?? null;
      self.context = await self.browser.newContext();
    } catch (error) {
      await self.server.close();
      throw error;
    }
    return self;
  }

  page() {
    return PeerPage.open(this.context, this.server.url);
  }

  // Ends the browser's main process at once (SIGKILL): a viewer that vanishes without a
  // goodbye. Its helper processes follow when their parent's pipes close.
  kill() {
    if (!this.pid) throw new Error('browser process ID unknown');
    process.kill(this.pid, 'SIGKILL');
  }

  async close() {
    try {
      await this.browser.close();
    } catch {
      // Already gone (killed on purpose); nothing left to close.
    }
    await this.server.close();
  }
}

module.exports = { Browser, PeerPage };
